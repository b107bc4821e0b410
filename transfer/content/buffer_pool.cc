/*
 * Keeps returned buffers on a mutex-guarded shelf and hands out the most recently returned one
 * first, allocating when the shelf is empty. The pool owns the shelf, while a loan holds only a
 * weak reference, so an outstanding loan does not keep idle buffers alive.
 */
#include "transfer/content/buffer_pool.h"

namespace ctrimg::transfer {

// The idle buffers, shared with the loans so that a buffer returned late
// finds them, or finds them gone.
struct BufferPool::Loan::Shelf {
  size_t size;
  size_t keep;
  std::mutex mu;
  std::vector<std::unique_ptr<std::string>> free;

  void Put(std::unique_ptr<std::string> buf) {
    if (!buf) return;
    std::lock_guard<std::mutex> lock(mu);
    // A buffer that is not shelved is freed with `buf`.
    if (free.size() < keep && buf->capacity() >= size) free.push_back(std::move(buf));
  }
};

BufferPool::BufferPool(size_t size, size_t keep)
    : size_(size), shelf_(std::make_shared<Loan::Shelf>()) {
  shelf_->size = size;
  shelf_->keep = keep;
}

std::unique_ptr<std::string> BufferPool::Get() {
  {
    std::lock_guard<std::mutex> lock(shelf_->mu);
    if (!shelf_->free.empty()) {
      std::unique_ptr<std::string> b = std::move(shelf_->free.back());
      shelf_->free.pop_back();
      // A holder may have shortened it; shelved capacity is at least `size`, so this does not
      // reallocate.
      b->resize(size_);
      return b;
    }
  }
  return std::make_unique<std::string>(size_, '\0');
}

void BufferPool::Put(std::unique_ptr<std::string> buf) { shelf_->Put(std::move(buf)); }

BufferPool::Loan* BufferPool::Lend(std::unique_ptr<std::string> buf) {
  return new Loan(std::move(buf), shelf_);
}

void BufferPool::Loan::Return(void* loan) {
  std::unique_ptr<Loan> l(static_cast<Loan*>(loan));
  if (auto shelf = l->shelf_.lock()) shelf->Put(std::move(l->buf_));
}

BufferPool& BufferPool::Shared() {
  static BufferPool pool;
  return pool;
}

}  // namespace ctrimg::transfer
