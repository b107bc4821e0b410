// Waiting in a test for something another thread or process does. Every wait
// has a deadline, so a fault that keeps the awaited thing from happening
// fails the test instead of hanging the suite.
#pragma once

#include <chrono>
#include <thread>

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

}  // namespace ctrimg::testing
