// Waiting in a test for something another thread or process does. Every wait
// has a deadline, so a fault that keeps the awaited thing from happening
// fails the test instead of hanging the suite.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace ctrimg::testing {

// Long enough for a loaded machine, short enough to fail well inside ctest's
// limit.
inline constexpr std::chrono::seconds kWaitLimit{20};

// Polls `done` until it gives true or `limit` has passed; whether it did.
template <class Pred>
[[nodiscard]] bool WaitUntil(Pred&& done, std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Calls `on_expiry` from a thread of its own if `limit` passes before
// Disarm: a wait that a fault could make endless is then ended from outside
// (a stop request), so that the test fails instead of hanging.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds limit, std::function<void()> on_expiry)
      : thread_([this, limit, on_expiry = std::move(on_expiry)](std::stop_token disarmed) {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, disarmed, limit, [] { return false; });
          if (disarmed.stop_requested()) return;
          fired_ = true;
          on_expiry();
        }) {}
  // Ends the watch; whether it had fired.
  bool Disarm() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::atomic<bool> fired_ = false;
  std::jthread thread_;  // last: it uses the members above
};

}  // namespace ctrimg::testing
