// The bytes of one answer's body that have arrived and are not yet read.
// Internal to the HTTP client; not thread-safe (the transfer's lock guards it).
#pragma once

#include <cstddef>
#include <memory>

namespace ctrimg::transfer::internal {

// A ring that grows to hold what is appended and is then reused, so that
// a steady transfer allocates nothing per piece.
class BodyRing {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void Append(const char* data, size_t len);
  // Moves up to n bytes to out; gives how many.
  size_t Take(char* out, size_t n);
  // Frees the memory; the ring is empty afterwards.
  void Drop();

 private:
  // Copies the first n unread bytes to out, leaving them unread.
  void Peek(char* out, size_t n) const;

  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t head_ = 0;  // where the unread bytes start
  size_t size_ = 0;
};

}  // namespace ctrimg::transfer::internal
