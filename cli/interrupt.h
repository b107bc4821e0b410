// Interruption of the command line: SIGINT and SIGTERM stop the work in
// flight, and the program leaves with status 130.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "base/mutex.h"

namespace ctrimg::cli {

inline constexpr int kInterruptedStatus = 130;
// What an interrupted run says, on standard error and in its progress.
inline constexpr std::string_view kInterruptedMessage = "interrupted";

// What a run of the command line needs of interruption. Interrupts below is
// the process's; a test may bring one of its own.
class InterruptHooks {
 public:
  virtual ~InterruptHooks() = default;
  // What the first interruption runs (from any thread); replaceable, and
  // cleared with an empty function.
  virtual void OnStop(std::function<void()> stop) = 0;
  // Whether an interruption came.
  virtual bool interrupted() const = 0;
  // Says "interrupted" once and gives the status to leave with (130).
  virtual int Leave() = 0;
};

// While it lives, SIGINT and SIGTERM go to a thread of its own instead of
// ending the process. The first runs `stop` (on that thread) and gives the
// program `grace` to come back through interrupted() and leave; after that,
// or at a second signal, it writes "interrupted" to standard error and ends
// the process with status 130 at once. Make it before any other thread is
// started, so that every thread inherits the blocked signals.
class Interrupts : public InterruptHooks {
 public:
  explicit Interrupts(std::chrono::milliseconds grace);
  ~Interrupts() override;
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // What the first signal runs; replaceable while the program runs (the
  // image manager exists only after connecting). Without one, the first
  // signal ends the process as a second would.
  void OnStop(std::function<void()> stop) override;

  // Whether a signal came. The caller then writes "interrupted" through
  // Leave and exits with 130.
  bool interrupted() const override { return interrupted_.load(); }
  // Writes "interrupted" once (the signal thread may be about to) and gives
  // the status to leave with.
  int Leave() override;

 private:
  void Run();

  const std::chrono::milliseconds grace_;
  Mutex mu_;
  std::function<void()> stop_ GUARDED_BY(mu_);
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> told_{false};
  std::thread thread_;
};

}  // namespace ctrimg::cli
