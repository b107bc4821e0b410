// Task groups: the first failure is reported and cancels the rest, a
// parent's stop reaches the group, and nothing runs after Wait. The pool
// under them: bounded, first come first served, and free of deadlock when
// tasks wait for tasks queued behind them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/task_group.h"
#include "tests/support/matchers.h"
#include "tests/support/wait.h"

namespace ctrimg::transfer {
namespace {

using namespace std::chrono_literals;
using ::ctrimg::testing::FailsWith;
using ::ctrimg::testing::IsOk;
using ::ctrimg::testing::WaitUntil;

// Blocks until stop is requested; gives "context canceled".
Result<void> UntilStopped(std::stop_token t) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, t, [] { return false; });
  return Error::OfClass(ErrorClass::kCancelled);
}

TEST(TaskGroup, FirstFailureCancelsTheRestAndIsReported) {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  TaskGroup g;
  for (int i = 0; i < 4; ++i) {
    g.Spawn([&](std::stop_token t) {
      ++started;
      auto r = UntilStopped(t);
      ++ended;
      return r;
    });
  }
  // The failure comes once the others run, so that it has to stop them.
  g.Spawn([&](std::stop_token) -> Result<void> {
    EXPECT_TRUE(WaitUntil([&] { return started.load() == 4; }));
    return Errorf("boom");
  });
  auto r = g.Wait();
  ASSERT_THAT(r, FailsWith(ErrorClass::kNone, "boom"));
  EXPECT_EQ(ended.load(), 4);
  EXPECT_TRUE(g.cancelled());
}

TEST(TaskGroup, ParentStopReachesNestedGroups) {
  std::stop_source parent;
  std::atomic<bool> inner_started{false};
  TaskGroup outer(parent.get_token());
  outer.Spawn([&](std::stop_token t) {
    TaskGroup inner(t);
    inner.Spawn([&](std::stop_token it) {
      inner_started = true;
      return UntilStopped(it);
    });
    return inner.Wait();
  });
  EXPECT_TRUE(WaitUntil([&] { return inner_started.load(); }));
  parent.request_stop();
  auto r = outer.Wait();
  ASSERT_THAT(r, FailsWith(ErrorClass::kCancelled, "context canceled"));
}

TEST(TaskGroup, SpawnFromInsideIsJoinedToo) {
  std::atomic<bool> grandchild_done{false};
  TaskGroup g;
  g.Spawn([&](std::stop_token) -> Result<void> {
    g.Spawn([&](std::stop_token) -> Result<void> {
      std::this_thread::sleep_for(20ms);
      grandchild_done = true;
      return Ok();
    });
    return Ok();
  });
  EXPECT_THAT(g.Wait(), IsOk());
  EXPECT_TRUE(grandchild_done.load());
}

// Wait may run a task that its thread has not begun; each still runs once,
// and a task that the waiter runs can wait for a later one, which its own
// thread runs meanwhile.
TEST(TaskGroup, EveryTaskRunsOnceWhoeverRunsIt) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> runs{0};
    Notification later_ran;
    TaskGroup g;
    g.Spawn([&](std::stop_token) -> Result<void> {
      later_ran.WaitFor({});
      ++runs;
      return Ok();
    });
    g.Spawn([&](std::stop_token) -> Result<void> {
      later_ran.Notify();
      ++runs;
      return Ok();
    });
    for (int i = 0; i < 50; ++i) {
      g.Spawn([&](std::stop_token) -> Result<void> {
        ++runs;
        return Ok();
      });
    }
    EXPECT_THAT(g.Wait(), IsOk());
    EXPECT_EQ(runs.load(), 52);
  }
}

// Counts the tasks running at once and the most there were.
struct Concurrency {
  std::atomic<int> now{0}, most{0};
  void Enter() {
    const int n = ++now;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
  }
  void Leave() { --now; }
};

TEST(WorkerPool, RunsAtMostItsParallelism) {
  WorkerPool pool(2, 4);
  Concurrency c;
  std::atomic<int> ended{0};
  TaskGroup g({}, pool);
  for (int i = 0; i < 40; ++i) {
    g.Spawn([&](std::stop_token) -> Result<void> {
      c.Enter();
      std::this_thread::sleep_for(1ms);
      c.Leave();
      ++ended;
      return Ok();
    });
  }
  // Not Wait yet: it would run the rest on this thread.
  ASSERT_TRUE(WaitUntil([&] { return ended.load() == 40; }));
  EXPECT_THAT(g.Wait(), IsOk());
  EXPECT_EQ(c.most.load(), 2);
  EXPECT_EQ(pool.peak_threads(), 2u);
}

TEST(WorkerPool, StartsTasksInTheOrderSpawned) {
  WorkerPool pool(1, 1);
  std::vector<int> started;  // one thread appends
  std::atomic<int> ended{0};
  TaskGroup g({}, pool);
  for (int i = 0; i < 40; ++i) {
    g.Spawn([&, i](std::stop_token) -> Result<void> {
      started.push_back(i);
      ++ended;
      return Ok();
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return ended.load() == 40; }));
  EXPECT_THAT(g.Wait(), IsOk());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(started[static_cast<size_t>(i)], i);
}

// A task that waits for one queued behind it gets a thread in its place:
// with room for one task at a time, the second still runs before anyone
// calls Wait (which would run it itself).
TEST(WorkerPool, AWaitingTaskLetsTheOneItWaitsForRun) {
  WorkerPool pool(1, 2);
  Notification second_ran;
  std::atomic<bool> first_done{false};
  TaskGroup g({}, pool);
  g.Spawn([&](std::stop_token t) -> Result<void> {
    if (!second_ran.WaitFor(t)) return Errorf("stopped");
    first_done = true;
    return Ok();
  });
  g.Spawn([&](std::stop_token) -> Result<void> {
    second_ran.Notify();
    return Ok();
  });
  EXPECT_TRUE(WaitUntil([&] { return first_done.load(); }));
  if (!first_done) g.Cancel();
  EXPECT_THAT(g.Wait(), IsOk());
  EXPECT_LE(pool.peak_threads(), 2u);
}

// Tasks that wait in nested groups, far more than the pool has threads,
// end: a group's Wait runs its unstarted tasks itself and, while it sleeps,
// frees its place. The thread limit holds throughout.
TEST(WorkerPool, NestedGroupsOnASmallPoolNeitherDeadlockNorGrow) {
  WorkerPool pool(2, 3);
  std::atomic<int> runs{0};
  std::function<Result<void>(int, std::stop_token)> node = [&](int depth,
                                                               std::stop_token t) -> Result<void> {
    ++runs;
    if (depth == 0) {
      std::this_thread::sleep_for(100us);
      return Ok();
    }
    TaskGroup children(t, pool);
    for (int i = 0; i < 4; ++i) {
      children.Spawn([&, depth](std::stop_token ct) { return node(depth - 1, ct); });
    }
    return children.Wait();
  };
  TaskGroup g({}, pool);
  g.Spawn([&](std::stop_token t) { return node(4, t); });
  EXPECT_THAT(g.Wait(), IsOk());
  EXPECT_EQ(runs.load(), 1 + 4 + 16 + 64 + 256);
  EXPECT_LE(pool.peak_threads(), 3u);
}

// Many tasks that all wait for one signal: the pool grows to its limit and
// no further, and the tasks left in the queue run once the first ones end.
TEST(WorkerPool, WaitingTasksStopAtTheThreadLimit) {
  WorkerPool pool(1, 3);
  Notification go;
  std::atomic<int> ended{0};
  TaskGroup g({}, pool);
  for (int i = 0; i < 10; ++i) {
    g.Spawn([&](std::stop_token t) -> Result<void> {
      if (!go.WaitFor(t)) return Errorf("stopped");
      ++ended;
      return Ok();
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return pool.threads() == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.peak_threads(), 3u);
  EXPECT_EQ(ended.load(), 0);
  go.Notify();
  EXPECT_TRUE(WaitUntil([&] { return ended.load() == 10; }));
  EXPECT_THAT(g.Wait(), IsOk());
}

// A failure cancels the tasks still queued: each starts with its token
// stopped, and Wait reports the failure.
TEST(WorkerPool, QueuedTasksStartCancelledAfterAFailure) {
  WorkerPool pool(1, 1);
  Notification gate;
  std::atomic<int> saw_stop{0}, ran{0};
  TaskGroup g({}, pool);
  // Holds the pool's one thread until everything below is queued.
  g.Spawn([&](std::stop_token) -> Result<void> {
    gate.WaitFor({});
    return Ok();
  });
  g.Spawn([](std::stop_token) -> Result<void> { return Errorf("boom"); });
  for (int i = 0; i < 10; ++i) {
    g.Spawn([&](std::stop_token t) -> Result<void> {
      if (t.stop_requested()) ++saw_stop;
      ++ran;
      return Ok();
    });
  }
  gate.Notify();
  // The pool runs them all, in order; Wait would run them here.
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 10; }));
  EXPECT_THAT(g.Wait(), FailsWith(ErrorClass::kNone, "boom"));
  EXPECT_EQ(saw_stop.load(), 10);
}

// What a task holds is released before Wait returns, wherever it ran; and
// idle threads end.
TEST(WorkerPool, TaskStateGoesBeforeWaitReturnsAndIdleThreadsEnd) {
  WorkerPool pool(2, 2, 50ms);
  for (int round = 0; round < 50; ++round) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    {
      TaskGroup g({}, pool);
      g.Spawn([held = std::move(held)](std::stop_token) -> Result<void> { return Ok(); });
      EXPECT_THAT(g.Wait(), IsOk());
      EXPECT_TRUE(watch.expired()) << "round " << round;
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return pool.threads() == 0; }));
}

TEST(Notification, WaitEndsOnNotifyOrStop) {
  Notification n;
  std::stop_source s;
  std::jthread t([&] {
    std::this_thread::sleep_for(5ms);
    n.Notify();
  });
  EXPECT_TRUE(n.WaitFor(s.get_token()));
  Notification never;
  s.request_stop();
  EXPECT_FALSE(never.WaitFor(s.get_token()));
}

}  // namespace
}  // namespace ctrimg::transfer
