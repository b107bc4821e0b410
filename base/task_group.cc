#include "base/task_group.h"

namespace ctrimg {

TaskGroup::TaskGroup(std::stop_token parent, WorkerPool& pool) : pool_(pool) {
  if (parent.stop_possible()) {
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
  WorkerPool& pool = pool_;
  {
    MutexLock lock(mu_);
    tasks_.push_back(task);
    ++unfinished_;
    ended_.notify_all();  // a Wait that sleeps runs it
  }
  // The pool's job touches the group only when it wins the task, which the
  // group then waits for; a job that loses holds only the task.
  pool.Submit([this, task] {
    if (Claim(*task)) RunClaimed(*task);
  });
}

bool TaskGroup::Claim(Task& task) { return !task.taken.exchange(true); }

void TaskGroup::RunClaimed(Task& task) {
  Result<void> r = task.fn(src_.get_token());
  task.fn = nullptr;  // what it holds goes while its group waits
  if (!r.ok()) {
    {
      MutexLock lock(mu_);
      if (!first_) first_ = r.error();
    }
    src_.request_stop();
  }
  MutexLock lock(mu_);
  --unfinished_;
  // Under the lock: a Wait woken by this may end the group once it is released.
  ended_.notify_all();
}

Result<void> TaskGroup::Wait() {
  MutexLock lock(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      std::vector<std::shared_ptr<Task>> batch;
      batch.swap(tasks_);
      lock.Unlock();
      for (const auto& task : batch) {
        if (Claim(*task)) RunClaimed(*task);
      }
      lock.Lock();
      continue;
    }
    if (unfinished_ == 0) break;
    // The rest runs elsewhere: while this thread sleeps, the pool may start
    // another task in its place.
    lock.Unlock();
    WorkerPool::Blocking blocked;
    lock.Lock();
    ended_.wait(lock.native(), [&]() REQUIRES(mu_) { return unfinished_ == 0 || !tasks_.empty(); });
  }
  // Tasks are gone: no more stop requests can race with the link's removal.
  if (first_) return *first_;
  return Ok();
}

void Notification::Notify() {
  {
    MutexLock lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool Notification::HasBeenNotified() const {
  MutexLock lock(mu_);
  return done_;
}

bool Notification::WaitFor(std::stop_token stop) const {
  if (HasBeenNotified()) return true;
  WorkerPool::Blocking blocked;
  MutexLock lock(mu_);
  return cv_.wait(lock.native(), stop, [this]() REQUIRES(mu_) { return done_; });
}

bool SleepUnlessStopped(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace ctrimg
