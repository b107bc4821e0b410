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
  auto shared = std::make_shared<const std::string>(std::move(data));
  std::unique_lock l(mu_);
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

void IngestSink::Done() {
  std::lock_guard l(mu_);
  --unfinished_;
  cv_.notify_all();
}

void IngestSink::WriteLoop() {
  for (;;) {
    Chunk c;
    bool failed = false;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stop_ || !to_write_.empty(); });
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
    Done();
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
    hash_->Update(c.data->data(), c.data->size());
    Done();
  }
}

}  // namespace ctrimg::testenv::internal
