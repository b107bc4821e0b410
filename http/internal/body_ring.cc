/*
 * Keeps unread bytes in a circular buffer: Append writes behind them, Take copies from head_ and
 * advances it, and a copy that reaches the buffer's end continues at its start.
 */
#include "http/internal/body_ring.h"

#include <algorithm>
#include <cstring>

namespace ctrimg::transfer::internal {

void BodyRing::Append(const char* data, size_t len) {
  if (size_ + len > cap_) {
    const size_t cap = std::max({cap_ * 2, size_ + len, size_t{64 * 1024}});
    // Not zeroed: every byte is written before it is read.
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    // Needs the old cap_ and head_, so it runs before they change.
    Peek(bigger.get(), size_);
    buf_ = std::move(bigger);
    cap_ = cap;
    head_ = 0;
  }
  const size_t tail = (head_ + size_) % cap_;
  const size_t first = std::min(len, cap_ - tail);
  // With cap_ 65536, tail 65530 and len 10, 6 bytes go here and 4 to the start.
  std::memcpy(buf_.get() + tail, data, first);
  std::memcpy(buf_.get(), data + first, len - first);
  size_ += len;
}

void BodyRing::Peek(char* out, size_t n) const {
  // On the first growth buf_ is still null.
  if (n == 0) return;
  const size_t first = std::min(n, cap_ - head_);
  std::memcpy(out, buf_.get() + head_, first);
  std::memcpy(out + first, buf_.get(), n - first);
}

size_t BodyRing::Take(char* out, size_t n) {
  n = std::min(n, size_);
  if (n == 0) return 0;
  Peek(out, n);
  head_ = (head_ + n) % cap_;
  size_ -= n;
  if (size_ == 0) head_ = 0;
  return n;
}

void BodyRing::Drop() {
  buf_.reset();
  cap_ = head_ = size_ = 0;
}

}  // namespace ctrimg::transfer::internal
