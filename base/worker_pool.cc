#include "base/worker_pool.h"

#include <algorithm>
#include <cstdlib>

namespace ctrimg {
namespace {

// The pool whose job the calling thread runs, and whether it is inside a
// Blocking scope.
thread_local WorkerPool* current_pool = nullptr;
thread_local bool current_blocked = false;

}  // namespace

WorkerPool::WorkerPool(size_t parallelism, size_t limit, std::chrono::milliseconds idle_end)
    : parallelism_(std::max<size_t>(parallelism, 1)),
      limit_(std::max(limit, parallelism_)),
      idle_end_(idle_end) {}

WorkerPool::~WorkerPool() {
  Threads all;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    work_.notify_all();
  }
  // Threads end once the queue is empty; each moves itself to ended_.
  for (;;) {
    Threads ended;
    {
      MutexLock lock(mu_);
      ended = TakeEnded();
      if (ended.empty() && threads_.empty()) break;
      if (ended.empty()) {
        // Woken by the last thread to end (see Loop).
        work_.wait(lock.native(), [&]() REQUIRES(mu_) { return !ended_.empty() || threads_.empty(); });
        ended = TakeEnded();
      }
    }
    for (std::thread& t : ended) t.join();
  }
}

WorkerPool& WorkerPool::Shared() {
  static WorkerPool* pool = [] {
    const size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const size_t parallelism = std::clamp<size_t>(2 * hw, 8, 12);
    auto* p = new WorkerPool(parallelism, parallelism + 16);
    // The threads that ended are joined at exit, and no more end after
    // that: every thread of the pool is then either joined or still there.
    std::atexit([] { Shared().JoinEndedForExit(); });
    return p;
  }();
  return *pool;
}

void WorkerPool::JoinEndedForExit() {
  Threads ended;
  {
    MutexLock lock(mu_);
    keep_idle_ = true;
    work_.notify_all();
    ended = TakeEnded();
  }
  for (std::thread& t : ended) t.join();
}

bool WorkerPool::Startable() const { return !queue_.empty() && running_ < parallelism_; }

void WorkerPool::Dispatch() {
  if (!Startable()) return;
  const size_t startable = std::min(queue_.size(), parallelism_ - running_);
  if (idle_ > 0) work_.notify_one();
  if (startable > idle_ && threads_.size() < limit_) {
    ++idle_;
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    *self = std::thread([this, self] { Loop(self); });
    peak_ = std::max(peak_, threads_.size());
  }
}

WorkerPool::Threads WorkerPool::TakeEnded() {
  Threads out;
  out.splice(out.end(), ended_);
  return out;
}

void WorkerPool::Submit(std::function<void()> job) {
  Threads ended;
  {
    MutexLock lock(mu_);
    queue_.push_back(std::move(job));
    Dispatch();
    ended = TakeEnded();
  }
  for (std::thread& t : ended) t.join();
}

void WorkerPool::Loop(Threads::iterator self) {
  current_pool = this;
  MutexLock lock(mu_);
  for (;;) {
    auto go = [&]() REQUIRES(mu_) { return Startable() || (stopping_ && queue_.empty()); };
    bool timed_out = false;
    if (keep_idle_) {
      work_.wait(lock.native(), go);
    } else {
      timed_out = !work_.wait_for(lock.native(), idle_end_, [&]() REQUIRES(mu_) { return go() || keep_idle_; });
    }
    if (keep_idle_ && !go()) continue;  // from now on idle without end
    if (timed_out || !Startable()) break;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    ++running_;
    // Another job may start too: this thread was the one woken for it.
    Dispatch();
    lock.Unlock();
    job();
    job = nullptr;  // what the job holds goes before the job counts as ended
    lock.Lock();
    --running_;
    ++idle_;
  }
  --idle_;
  ended_.splice(ended_.end(), threads_, self);
  // The destructor may be waiting for the last thread.
  if (stopping_) work_.notify_all();
}

size_t WorkerPool::threads() const {
  MutexLock lock(mu_);
  return threads_.size();
}

size_t WorkerPool::peak_threads() const {
  MutexLock lock(mu_);
  return peak_;
}

WorkerPool::Blocking::Blocking() {
  if (current_pool == nullptr || current_blocked) return;
  pool_ = current_pool;
  current_blocked = true;
  MutexLock lock(pool_->mu_);
  --pool_->running_;
  pool_->Dispatch();
}

WorkerPool::Blocking::~Blocking() {
  if (pool_ == nullptr) return;
  current_blocked = false;
  MutexLock lock(pool_->mu_);
  ++pool_->running_;
}

}  // namespace ctrimg
