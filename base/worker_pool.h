// A bounded set of threads that runs jobs in the order they were submitted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>

#include "base/mutex.h"

namespace ctrimg {

// Runs submitted jobs first come, first served, at most `parallelism` at
// once. A job whose thread waits for other jobs (inside a Blocking scope)
// does not count while it waits: one more job may run meanwhile, on an idle
// thread or on a new one, as long as the pool has fewer than `limit`
// threads. So a job that waits for jobs queued behind it does not hold them
// back, and the pool never has more than `limit` threads. Threads start when
// a job needs one and end after `idle_end` without work.
//
// Jobs must not throw. The pool's threads are its own: they are joined when
// they end and, at the latest, by the destructor.
class WorkerPool {
 public:
  WorkerPool(size_t parallelism, size_t limit,
             std::chrono::milliseconds idle_end = std::chrono::seconds(5));
  // Runs the jobs still queued, then joins every thread. Must not be called
  // from a job of the pool.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process's pool, sized from the machine: parallelism twice the
  // hardware threads, at least 8 and at most 12 (the jobs it is for mostly
  // wait for the network or the daemon), and room for 16 waiting jobs
  // beside them. It is never destroyed: its idle threads end with the
  // process.
  static WorkerPool& Shared();

  // Queues `job`; safe from any thread, also from a job of this pool.
  void Submit(std::function<void()> job);

  // Threads the pool has now.
  size_t threads() const;
  // The most threads it had at once.
  size_t peak_threads() const;
  size_t parallelism() const { return parallelism_; }
  size_t limit() const { return limit_; }

  // While it lives, the calling thread counts as waiting for other jobs,
  // when it is running a job of a pool; elsewhere it does nothing. Nested
  // scopes count once.
  class Blocking {
   public:
    Blocking();
    ~Blocking();
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

   private:
    WorkerPool* pool_ = nullptr;
  };

 private:
  using Threads = std::list<std::thread>;
  void Loop(Threads::iterator self);
  // Whether a queued job may start now.
  bool Startable() const REQUIRES(mu_);
  // Wakes an idle thread or starts a new one when a queued job may start.
  void Dispatch() REQUIRES(mu_);
  // Takes the threads that ended, to be joined outside mu_.
  Threads TakeEnded() REQUIRES(mu_);
  // Joins the threads that ended and keeps the others from ending idle.
  void JoinEndedForExit();

  const size_t parallelism_;
  const size_t limit_;
  const std::chrono::milliseconds idle_end_;
  mutable Mutex mu_;
  std::condition_variable work_;  // a job may start, or the pool stops
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;  // jobs running and not inside a Blocking scope
  size_t idle_ GUARDED_BY(mu_) = 0;     // threads without a job (those just started included)
  size_t peak_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool keep_idle_ GUARDED_BY(mu_) = false;  // idle threads wait for work without end
  Threads threads_ GUARDED_BY(mu_);  // live
  Threads ended_ GUARDED_BY(mu_);    // ended, not yet joined
};

}  // namespace ctrimg
