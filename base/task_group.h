// Groups of concurrent tasks that share one cancellation signal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/mutex.h"
#include "base/worker_pool.h"

namespace ctrimg {

// A scope of tasks, run on a bounded pool of threads (WorkerPool::Shared
// unless another is given), which starts them in the order spawned. The
// group's stop signal is requested when the parent's is, when Cancel is
// called, and when the first task fails; that first failure is what Wait
// reports. Wait, or at the latest the destructor, returns only once every
// task has ended, so no task outlives its scope. A task that the pool has not
// begun by the time Wait reaches it runs on the waiting thread instead: a
// waiter never idles while a task it waits for sits unstarted behind a busy
// pool, and nothing runs later than the pool would have run it. While Wait
// waits for tasks that run elsewhere, its thread does not count against the
// pool's parallelism, so nested groups do not starve the pool.
class TaskGroup {
 public:
  explicit TaskGroup(std::stop_token parent = {}, WorkerPool& pool = WorkerPool::Shared());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues fn on the pool, to run with the group's stop token. Safe from any
  // thread, also from inside a task of the group.
  void Spawn(std::function<Result<void>(std::stop_token)> fn);
  // Requests the group's stop signal; running tasks see it through their
  // token.
  void Cancel() { src_.request_stop(); }
  std::stop_token token() const { return src_.get_token(); }
  bool cancelled() const { return src_.stop_requested(); }

  // Joins every task, including those spawned meanwhile, running on the
  // calling thread those not begun yet, and gives the first failure. Must
  // not be called from a task of the group.
  Result<void> Wait();

 private:
  struct Task;
  // Takes the task for the calling thread; false when another took it.
  static bool Claim(Task& task);
  // Runs a task taken by Claim. The group may be gone once it returns.
  void RunClaimed(Task& task);

  WorkerPool& pool_;
  std::stop_source src_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
  Mutex mu_;
  std::condition_variable ended_;  // a task ended, or one was spawned while Wait waits
  std::optional<Error> first_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Task>> tasks_ GUARDED_BY(mu_);  // spawned, not yet reached by Wait
  size_t unfinished_ GUARDED_BY(mu_) = 0;                     // spawned and not ended
};

// A one-shot signal that any number of threads can wait for. A task of a
// pool that waits here does not count against the pool's parallelism.
class Notification {
 public:
  void Notify();
  bool HasBeenNotified() const;
  // Waits until notified or until `stop` is requested; gives whether it
  // was notified.
  bool WaitFor(std::stop_token stop) const;

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  bool done_ GUARDED_BY(mu_) = false;
};

// Sleeps for `d`, or less once `stop` is requested. Gives false when
// stopped, true when the whole time has passed.
bool SleepUnlessStopped(std::chrono::milliseconds d, std::stop_token stop);

}  // namespace ctrimg
