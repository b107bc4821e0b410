#include "transfer/buffer_pool.h"

#include <condition_variable>

#include "base/mutex.h"

namespace ctrimg::transfer {

// The idle buffers and the count of bytes out, shared with the loans so
// that a buffer returned late finds them, or finds them gone.
struct BufferPool::Loan::Shelf {
  size_t size;
  size_t keep;
  size_t limit;
  Mutex mu;
  std::condition_variable_any returned;
  std::vector<std::unique_ptr<std::string>> free GUARDED_BY(mu);
  size_t out GUARDED_BY(mu) = 0;      // capacity of the buffers handed out and not back
  size_t waiting GUARDED_BY(mu) = 0;  // callers of Get waiting for the limit

  void Put(std::unique_ptr<std::string> buf) {
    if (!buf) return;
    MutexLock lock(mu);
    out -= std::min(out, buf->capacity());
    if (free.size() < keep && buf->capacity() >= size) free.push_back(std::move(buf));
    // Several waiters may fit in what came back; only then is anyone woken.
    if (waiting > 0) returned.notify_all();
  }
};

BufferPool::BufferPool(size_t size, size_t keep, size_t limit)
    : size_(size), shelf_(std::make_shared<Loan::Shelf>()) {
  shelf_->size = size;
  shelf_->keep = keep;
  shelf_->limit = limit;
}

std::unique_ptr<std::string> BufferPool::Get() { return Get(size_, {}); }

std::unique_ptr<std::string> BufferPool::Get(size_t want, std::stop_token stop) {
  want = std::min(want, size_);
  std::unique_ptr<std::string> b;
  {
    Loan::Shelf& s = *shelf_;
    MutexLock lock(s.mu);
    const bool pooled = want == size_;
    auto fits = [&]() REQUIRES(s.mu) {
      const size_t need = pooled && !s.free.empty() ? s.free.back()->capacity() : want;
      return s.out == 0 || s.out + need <= s.limit;
    };
    if (!fits()) {
      ++s.waiting;
      const bool ok = s.returned.wait(lock.native(), stop, fits);
      --s.waiting;
      if (!ok) return nullptr;
    }
    if (pooled && !s.free.empty()) {
      b = std::move(s.free.back());
      s.free.pop_back();
    } else {
      b = std::make_unique<std::string>();
      b->reserve(want);
    }
    s.out += b->capacity();
  }
  // Outside the lock: filling a new buffer touches every page.
  b->resize(want);
  return b;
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
  static BufferPool pool(kPieceSize, 16, kSharedLimit);
  return pool;
}

}  // namespace ctrimg::transfer
