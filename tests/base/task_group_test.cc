// Task groups: the first failure is reported and cancels the rest, a
// parent's stop reaches the group, and nothing runs after Wait.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "base/task_group.h"
#include "tests/support/matchers.h"

namespace ctrimg::transfer {
namespace {

using namespace std::chrono_literals;
using ::ctrimg::testing::FailsWith;
using ::ctrimg::testing::IsOk;

// Blocks until stop is requested; gives "context canceled".
Result<void> UntilStopped(std::stop_token t) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, t, [] { return false; });
  return Error::OfClass(ErrorClass::kCancelled);
}

TEST(TaskGroup, FirstFailureCancelsTheRestAndIsReported) {
  std::atomic<int> ended{0};
  TaskGroup g;
  for (int i = 0; i < 4; ++i) {
    g.Spawn([&](std::stop_token t) {
      auto r = UntilStopped(t);
      ++ended;
      return r;
    });
  }
  g.Spawn([](std::stop_token) -> Result<void> {
    std::this_thread::sleep_for(10ms);
    return Errorf("boom");
  });
  auto r = g.Wait();
  ASSERT_THAT(r, FailsWith(ErrorClass::kNone, "boom"));
  EXPECT_EQ(ended.load(), 4);
  EXPECT_TRUE(g.cancelled());
}

TEST(TaskGroup, ParentStopReachesNestedGroups) {
  std::stop_source parent;
  TaskGroup outer(parent.get_token());
  outer.Spawn([](std::stop_token t) {
    TaskGroup inner(t);
    inner.Spawn(UntilStopped);
    return inner.Wait();
  });
  std::this_thread::sleep_for(5ms);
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
