/*
 * Runs two passes over each chunk, a file write and a hash update, on separate threads. Append
 * puts the same shared buffer on both queues; each loop takes chunks in order, works on them
 * without the lock and hands them to Done, which lowers unfinished_. Drain waits for that count to
 * reach zero, and Append waits on it for room. One mutex guards the queues, spare buffers, count
 * and error, and one condition variable serves all the waits, hence notify_all.
 */
#include "testenv/daemon/ingest_sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ctrimg::testenv::internal {

IngestSink::IngestSink(int fd, Sha256* hash, std::int64_t offset)
    : fd_(fd), hash_(hash), next_offset_(offset) {
  writer_ = std::jthread([this] { WriteLoop(); });
  hasher_ = std::jthread([this] { HashLoop(); });
}

IngestSink::~IngestSink() {
  (void)Drain();
  {
    std::lock_guard l(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  writer_.join();
  hasher_.join();
}

void IngestSink::Append(std::string data) {
  if (data.empty()) return;
  auto shared = std::make_shared<std::string>(std::move(data));
  std::unique_lock l(mu_);
  // unfinished_ counts passes, so eight chunks untouched by either loop make 16 and block here; a
  // single finished pass lets the next chunk in.
  cv_.wait(l, [&] { return unfinished_ < 2 * kMaxQueued; });
  to_write_.push_back({shared, next_offset_});
  to_hash_.push_back({shared, next_offset_});
  next_offset_ += static_cast<std::int64_t>(shared->size());
  unfinished_ += 2;
  cv_.notify_all();
}

std::optional<std::string> IngestSink::Drain() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return unfinished_ == 0; });
  return error_;
}

std::string IngestSink::Recycled() {
  std::lock_guard l(mu_);
  if (spare_.empty()) return {};
  std::string s = std::move(spare_.back());
  spare_.pop_back();
  return s;
}

void IngestSink::Done(Chunk c) {
  std::lock_guard l(mu_);
  --unfinished_;
  // Only this holder is left once the other loop has dropped its copy of
  // the chunk (under the lock, so the two cannot both see a count of two).
  if (c.data.use_count() == 1 && spare_.size() < kMaxSpare) {
    c.data->clear();
    spare_.push_back(std::move(*c.data));
  }
  c.data.reset();
  cv_.notify_all();
}

void IngestSink::WriteLoop() {
  for (;;) {
    Chunk c;
    bool failed = false;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stop_ || !to_write_.empty(); });
      // A stop ends the loop only once its queue is empty, so queued chunks are not dropped.
      if (to_write_.empty()) return;
      c = std::move(to_write_.front());
      to_write_.pop_front();
      failed = error_.has_value();
    }
    std::size_t done = 0;
    while (!failed && done < c.data->size()) {
      const ssize_t n = ::pwrite(fd_, c.data->data() + done, c.data->size() - done,
                                 c.offset + static_cast<std::int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::lock_guard l(mu_);
        if (!error_) error_ = std::strerror(errno);
        failed = true;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // Reached after a write failure too: otherwise unfinished_ would never fall to zero and Drain
    // would hang.
    Done(std::move(c));
  }
}

void IngestSink::HashLoop() {
  for (;;) {
    Chunk c;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stop_ || !to_hash_.empty(); });
      if (to_hash_.empty()) return;
      c = std::move(to_hash_.front());
      to_hash_.pop_front();
    }
    // Chunks leave the queue in Append order, which the digest depends on.
    hash_->Update(c.data->data(), c.data->size());
    Done(std::move(c));
  }
}

}  // namespace ctrimg::testenv::internal
