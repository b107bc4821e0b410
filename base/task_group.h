// Groups of concurrent tasks that share one cancellation signal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/errors.h"

namespace ctrimg {

// A scope of tasks, each on a thread of its own. The group's stop signal is
// requested when the parent's is, when Cancel is called, and when the first
// task fails; that first failure is what Wait reports. Every thread is owned
// by the group and joined by Wait or, at the latest, the destructor, so no
// task outlives its scope. A task whose thread has not begun it by the time
// Wait reaches it runs on the waiting thread instead (its own thread then
// ends at once): a waiter never idles while a task it waits for sits
// unstarted behind a busy scheduler, and nothing runs later than its own
// thread would have run it.
class TaskGroup {
 public:
  explicit TaskGroup(std::stop_token parent = {});
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread with the group's stop token. Safe from any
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
  // Runs the task unless another thread has taken it.
  void Run(Task& task);
  void Fail(Error err);

  std::stop_source src_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
  std::mutex mu_;
  std::optional<Error> first_;
  std::vector<std::shared_ptr<Task>> tasks_;  // spawned, not yet reached by Wait
  std::vector<std::jthread> threads_;
};

// A one-shot signal that any number of threads can wait for.
class Notification {
 public:
  void Notify();
  bool HasBeenNotified() const;
  // Waits until notified or until `stop` is requested; gives whether it
  // was notified.
  bool WaitFor(std::stop_token stop) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool done_ = false;
};

}  // namespace ctrimg
