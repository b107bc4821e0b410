// Where the bytes of a Write stream go: appended to the ingest's file and
// hashed on two threads of their own, so that receiving the next message,
// writing and hashing overlap. Memory stays bounded: Append waits while
// kMaxQueued chunks are on their way.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "oci/digest.h"

namespace ctrimg::testenv::internal {

using ::ctrimg::transfer::Sha256;

class IngestSink {
 public:
  // Writes at `offset` onwards of `fd` and feeds `hash`; both must outlive
  // the sink and are not to be touched by anyone else until Drain returns.
  IngestSink(int fd, Sha256* hash, std::int64_t offset);
  ~IngestSink();  // drains
  IngestSink(const IngestSink&) = delete;
  IngestSink& operator=(const IngestSink&) = delete;

  // Queues `data` after what was queued before.
  void Append(std::string data);
  // A buffer of a chunk that is written and hashed, for the next message to
  // be received into without a fresh allocation; empty if none is free.
  std::string Recycled();
  // Waits until everything queued is written and hashed. The first write
  // failure (an errno text), if any; after one, nothing more is written.
  std::optional<std::string> Drain();

 private:
  struct Chunk {
    std::shared_ptr<std::string> data;
    std::int64_t offset;
  };
  static constexpr int kMaxQueued = 8;
  static constexpr std::size_t kMaxSpare = 2;

  void WriteLoop();
  void HashLoop();
  // One of the two loops finished `c`; the second to finish keeps its
  // buffer for reuse.
  void Done(Chunk c);

  const int fd_;
  Sha256* const hash_;
  std::int64_t next_offset_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> to_write_, to_hash_;
  std::vector<std::string> spare_;
  int unfinished_ = 0;  // chunk passes (two per chunk) not done yet
  bool stop_ = false;
  std::optional<std::string> error_;
  std::jthread writer_, hasher_;
};

}  // namespace ctrimg::testenv::internal
