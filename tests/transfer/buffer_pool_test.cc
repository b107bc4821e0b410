// The buffer pool's bound on buffers out at once: Get waits for a return
// beyond it, a stop ends the wait, and small pieces hold only their size.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "transfer/buffer_pool.h"

namespace ctrimg::transfer {
namespace {

using namespace std::chrono_literals;

TEST(BufferPool, GetWaitsWhileTheLimitIsOut) {
  constexpr size_t kSize = 64 * 1024;
  BufferPool pool(kSize, 4, 2 * kSize);
  auto a = pool.Get(kSize, {});
  auto b = pool.Get(kSize, {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), kSize);

  std::atomic<bool> got{false};
  std::unique_ptr<std::string> c;
  std::jthread waiter([&] {
    c = pool.Get(kSize, {});
    got = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got);
  // A buffer back from a transport, on another thread, lets the waiter go.
  BufferPool::Loan* loan = pool.Lend(std::move(a));
  BufferPool::Loan::Return(loan);
  waiter.join();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size(), kSize);

  // A stop ends the wait with no buffer.
  std::stop_source stop;
  std::unique_ptr<std::string> d = std::make_unique<std::string>("x");
  std::jthread stopped([&] { d = pool.Get(kSize, stop.get_token()); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(d, nullptr);

  pool.Put(std::move(b));
  pool.Put(std::move(c));
}

TEST(BufferPool, SmallPiecesHoldTheirOwnSize) {
  constexpr size_t kSize = 1 << 20;
  BufferPool pool(kSize, 4, kSize);
  auto small = pool.Get(1000, {});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), 1000u);
  EXPECT_LT(small->capacity(), kSize);
  // Room is left beside it for many more of its size, though not for a whole
  // buffer...
  auto more = pool.Get(1000, {});
  ASSERT_TRUE(more);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(pool.Get(kSize, stopped.get_token()), nullptr);
  pool.Put(std::move(more));
  pool.Put(std::move(small));
  // ...and a request the limit cannot hold beside anything is served once
  // nothing else is out.
  BufferPool tiny(kSize, 4, 1000);
  auto whole = tiny.Get(kSize, {});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), kSize);
}

}  // namespace
}  // namespace ctrimg::transfer
