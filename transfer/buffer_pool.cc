/*
 * Lends strings of size_ bytes and takes them back for reuse, with the free list guarded by mu_.
 */
#include "transfer/buffer_pool.h"

namespace ctrimg::transfer {

std::unique_ptr<std::string> BufferPool::Get() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      std::unique_ptr<std::string> b = std::move(free_.back());
      free_.pop_back();
      b->resize(size_);
      return b;
    }
  }
  return std::make_unique<std::string>(size_, '\0');
}

void BufferPool::Put(std::unique_ptr<std::string> buf) {
  if (!buf) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Beyond keep_ idle buffers, or with too little capacity for Get to resize without allocating,
  // the buffer is freed.
  if (free_.size() < keep_ && buf->capacity() >= size_) free_.push_back(std::move(buf));
}

BufferPool& BufferPool::Shared() {
  static BufferPool pool;
  return pool;
}

}  // namespace ctrimg::transfer
