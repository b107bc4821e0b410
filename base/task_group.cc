/*
 * A spawned task is claimed by either its own thread or the waiter, whichever comes first. A
 * failure is stored under the mutex, then stops the group. Wait takes batches until it finds no
 * threads left.
 */
#include "base/task_group.h"

namespace ctrimg {

TaskGroup::TaskGroup(std::stop_token parent) {
  if (parent.stop_possible()) {
    // With a parent already stopped, the callback runs right here, so src_ must be constructed
    // before link_.
    link_.emplace(std::move(parent), std::function<void()>([this] { src_.request_stop(); }));
  }
}

TaskGroup::~TaskGroup() { (void)Wait(); }

struct TaskGroup::Task {
  std::function<Result<void>(std::stop_token)> fn;
  std::atomic<bool> taken{false};
};

void TaskGroup::Spawn(std::function<Result<void>(std::stop_token)> fn) {
  auto task = std::make_shared<Task>();
  task->fn = std::move(fn);
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.push_back(task);
  threads_.emplace_back([this, task] { Run(*task); });
}

void TaskGroup::Run(Task& task) {
  if (task.taken.exchange(true)) return;
  Result<void> r = task.fn(src_.get_token());
  if (!r.ok()) Fail(r.error());
}

void TaskGroup::Fail(Error err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!first_) first_ = std::move(err);
  }
  // Stop callbacks run inside this call, so mu_ must be free: one that calls Spawn would deadlock.
  src_.request_stop();
}

Result<void> TaskGroup::Wait() {
  for (;;) {
    std::vector<std::jthread> batch;
    std::vector<std::shared_ptr<Task>> tasks;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (threads_.empty()) break;
      // Swapped out so that the joins hold no lock: running tasks need mu_ to Spawn or Fail.
      batch.swap(threads_);
      tasks.swap(tasks_);
    }
    for (const auto& task : tasks) Run(*task);
    for (std::jthread& t : batch) t.join();
  }
  // Tasks are gone: no more stop requests can race with the link's removal.
  std::lock_guard<std::mutex> lock(mu_);
  if (first_) return *first_;
  return Ok();
}

void Notification::Notify() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool Notification::HasBeenNotified() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

bool Notification::WaitFor(std::stop_token stop) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Gives done_ as it stands on waking, so true even if stop was requested too.
  return cv_.wait(lock, stop, [this] { return done_; });
}

}  // namespace ctrimg
