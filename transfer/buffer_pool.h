// Copy buffers shared by every content write of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace ctrimg::transfer {

// Hands out buffers of a fixed size and takes them back for reuse. Buffers
// are strings so that a filled one can be moved into a request message and
// recovered from it without a copy. At most `keep` idle buffers are held;
// further returns are freed, so an idle pool is bounded by keep × size.
//
// The buffers out at once (being filled, or held by a transport until sent)
// are bounded by `limit` bytes of capacity: Get waits for returns beyond
// it, so the copies of a pull hold about `limit` bytes however many blobs
// run at once. A holder never waits for another copy to return its buffer
// (it fills it from its source and hands it to the daemon's stream, which
// gives it back once sent), so a wait here always ends. Thread-safe.
class BufferPool {
 public:
  static constexpr size_t kPieceSize = 1 << 20;  // 1 MiB
  static constexpr size_t kNoLimit = SIZE_MAX;

  explicit BufferPool(size_t size = kPieceSize, size_t keep = 16, size_t limit = kNoLimit);

  // A buffer whose size() is the pool's buffer size.
  std::unique_ptr<std::string> Get();
  // A buffer whose size() is `want` (at most the pool's buffer size): a pooled
  // one when `want` is the buffer size, else one of that size, so that a
  // small blob does not hold a whole buffer. Waits while the limit is used
  // up (a request that alone passes it waits until nothing else is out);
  // null when `stop` is requested first.
  std::unique_ptr<std::string> Get(size_t want, std::stop_token stop);
  // Takes back a buffer from Get (null is ignored).
  void Put(std::unique_ptr<std::string> buf);

  // A buffer away for a time the caller does not control, such as bytes a
  // transport holds until it has sent them. Return gives it back from any
  // thread, or frees it when the pool is gone by then.
  class Loan {
   public:
    std::string& data() { return *buf_; }
    // Takes a Loan made by Lend (as void*, for C-style release callbacks).
    static void Return(void* loan);

   private:
    friend class BufferPool;
    struct Shelf;
    Loan(std::unique_ptr<std::string> buf, std::weak_ptr<Shelf> shelf)
        : buf_(std::move(buf)), shelf_(std::move(shelf)) {}
    std::unique_ptr<std::string> buf_;
    std::weak_ptr<Shelf> shelf_;
  };
  // Lends `buf` out; the Loan is owned by whoever calls Loan::Return.
  Loan* Lend(std::unique_ptr<std::string> buf);

  size_t buffer_size() const { return size_; }

  // The process-wide pool of 1 MiB buffers, at most kSharedLimit out at once.
  static constexpr size_t kSharedLimit = 16 * kPieceSize;
  static BufferPool& Shared();

 private:
  size_t size_;
  std::shared_ptr<Loan::Shelf> shelf_;
};

// A buffer on loan from a pool, returned when it goes out of scope.
class PooledBuffer {
 public:
  explicit PooledBuffer(BufferPool& pool) : pool_(pool), buf_(pool.Get()) {}
  // Null (see ok()) when `stop` came first.
  PooledBuffer(BufferPool& pool, size_t want, std::stop_token stop) : pool_(pool), buf_(pool.Get(want, stop)) {}
  ~PooledBuffer() {
    if (buf_) pool_.Put(std::move(buf_));
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  bool ok() const { return buf_ != nullptr; }
  std::string& operator*() { return *buf_; }
  std::string* operator->() { return buf_.get(); }
  // Hands the buffer over for good; the PooledBuffer is empty afterwards.
  std::unique_ptr<std::string> Take() { return std::move(buf_); }

 private:
  BufferPool& pool_;
  std::unique_ptr<std::string> buf_;
};

}  // namespace ctrimg::transfer
