// Copy buffers shared by every content write of the process.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ctrimg::transfer {

// Hands out buffers of a fixed size and takes them back for reuse. Buffers
// are strings so that a filled one can be moved into a request message and
// recovered from it without a copy. At most `keep` idle buffers are held;
// further returns are freed, so an idle pool is bounded by keep × size.
// Thread-safe.
class BufferPool {
 public:
  static constexpr size_t kPieceSize = 1 << 20;  // 1 MiB

  explicit BufferPool(size_t size = kPieceSize, size_t keep = 16);

  // A buffer whose size() is the pool's buffer size.
  std::unique_ptr<std::string> Get();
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

  // The process-wide pool of 1 MiB buffers.
  static BufferPool& Shared();

 private:
  size_t size_;
  std::shared_ptr<Loan::Shelf> shelf_;
};

// A buffer on loan from a pool, returned when it goes out of scope.
class PooledBuffer {
 public:
  explicit PooledBuffer(BufferPool& pool) : pool_(pool), buf_(pool.Get()) {}
  ~PooledBuffer() {
    if (buf_) pool_.Put(std::move(buf_));
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  std::string& operator*() { return *buf_; }
  std::string* operator->() { return buf_.get(); }
  // Hands the buffer over for good; the PooledBuffer is empty afterwards.
  std::unique_ptr<std::string> Take() { return std::move(buf_); }

 private:
  BufferPool& pool_;
  std::unique_ptr<std::string> buf_;
};

}  // namespace ctrimg::transfer
