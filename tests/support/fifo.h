// FIFOs where a program expects files: what a careless or hostile input
// holds, and what an open for reading waits on until a writer comes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace ctrimg::testing {

// Opens the writing end of the FIFO `path` once `after` has passed, which
// ends an open for reading that waits for a writer: code that blocks on the
// FIFO then fails its test (see rescued()) instead of hanging the suite.
class FifoRescue {
 public:
  explicit FifoRescue(std::string path, std::chrono::seconds after = std::chrono::seconds(5))
      : thread_([this, path = std::move(path), after](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          if (cv.wait_for(lock, stop, after, [] { return false; }) || stop.stop_requested()) return;
          rescued_ = true;
          const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        }) {}

  // Whether something waited on the FIFO until the rescue came.
  bool rescued() const { return rescued_.load(); }

 private:
  std::atomic<bool> rescued_{false};
  std::jthread thread_;  // last: it uses rescued_
};

// Makes a FIFO at `path`; whether it could.
inline bool MakeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

}  // namespace ctrimg::testing
