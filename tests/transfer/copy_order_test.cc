// The order of a group of content copies: a copy waits while a lower rank
// has unanswered pieces, never for a higher one, and a stop ends the wait.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/wait.h"
#include "transfer/copy_order.h"

namespace ctrimg::transfer {
namespace {

using namespace std::chrono_literals;

// Runs member.WaitTurn on a thread of its own; passed() once it returned.
class Waiter {
 public:
  Waiter(CopyOrder::Member& m, std::stop_token stop)
      : thread_([this, &m, stop] {
          result_ = m.WaitTurn(stop);
          passed_ = true;
        }) {}
  bool passed() const { return passed_; }
  bool result() const { return result_; }
  // True once WaitTurn returned, within a generous bound.
  bool EventuallyPassed() {
    return ::ctrimg::testing::WaitUntil([&] { return passed_.load(); });
  }

 private:
  std::atomic<bool> passed_{false};
  std::atomic<bool> result_{false};
  std::jthread thread_;
};

TEST(CopyOrder, HigherRankWaitsForTheAnswersToLowerOnes) {
  CopyOrder order;
  CopyOrder::Member low(&order, 0);
  auto mid = std::make_unique<CopyOrder::Member>(&order, 1);
  CopyOrder::Member high(&order, 2);

  // Nothing unanswered: everyone may go.
  EXPECT_TRUE(high.WaitTurn({}));

  mid->Sent();
  low.Sent();
  // A lower rank never waits for a higher one.
  EXPECT_TRUE(low.WaitTurn({}));
  {
    Waiter w(high, {});
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(w.passed());
    low.Answered();  // mid still has a piece out
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(w.passed());
    mid.reset();  // a copy that ends no longer holds anyone back
    ASSERT_TRUE(w.EventuallyPassed());
    EXPECT_TRUE(w.result());
  }

  low.Sent();
  {
    std::stop_source stop;
    Waiter w(high, stop.get_token());
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(w.passed());
    stop.request_stop();
    ASSERT_TRUE(w.EventuallyPassed());
    EXPECT_FALSE(w.result());
  }
}

TEST(CopyOrder, CopyOutsideAGroupNeverWaits) {
  CopyOrder::Member alone(nullptr, 5);
  alone.Sent();
  EXPECT_TRUE(alone.WaitTurn({}));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(alone.WaitTurn(stop.get_token()));
}

}  // namespace
}  // namespace ctrimg::transfer
