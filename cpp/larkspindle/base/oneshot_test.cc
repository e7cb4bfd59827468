/*
 * Checks the one-value channel from both ends: delivery, either half going away, and a receive
 * that times out. The waiting tests spawn a coroutine that owns the receiver while the test thread
 * acts as the sender.
 */
#include "larkspindle/base/oneshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"

namespace larkspindle::base {
namespace {

using namespace std::chrono_literals;

TEST(Oneshot, DeliversOneValueAcrossThreads) {
  auto [tx, rx] = oneshot<std::string>();
  // The receiver is passed as a parameter because the coroutine frame keeps parameters; a capture
  // would die with the temporary lambda.
  auto waiter = spawn([](OneshotReceiver<std::string> r) -> Task<std::string> {
    co_return (co_await r.recv()).value_or("closed");
  }(std::move(rx)));
  // Gives the task time to park, so that send takes the wake-up path; the result is the same if it
  // has not.
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(tx.send("reply"));
  EXPECT_FALSE(tx.valid()) << "a sender sends once";
  EXPECT_EQ(waiter.blocking_join().value(), "reply");
}

TEST(Oneshot, EndsWhenEitherSideGoesAway) {
  {
    // Sender dropped without sending: the receiver learns it (the intercept's "reply channel
    // dropped" case).
    auto [tx, rx] = oneshot<int>();
    auto waiter = spawn([](OneshotReceiver<int> r) -> Task<bool> {
      auto v = co_await r.recv();
      co_return !v && v.error() == OneshotError::kClosed;
    }(std::move(rx)));
    std::this_thread::sleep_for(2ms);
    { auto gone = std::move(tx); }
    EXPECT_TRUE(waiter.blocking_join().value());
  }
  {
    // Receiver gone: the value comes back.
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    // A move-only type shows that the refused value is moved back through the error, not copied.
    auto r = tx.send(std::make_unique<int>(4));
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error(), 4);
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.try_recv().error(), OneshotError::kEmpty);
    ASSERT_TRUE(tx.send(1));
    EXPECT_EQ(rx.try_recv().value(), 1);
    // Sending also marks the sender as done, so once the value is taken the state reads closed,
    // not empty.
    EXPECT_EQ(rx.try_recv().error(), OneshotError::kClosed);
  }
}

TEST(Oneshot, ATimedOutRecvLeavesALaterValueForTheNextRecv) {
  auto [tx, rx] = oneshot<int>();
  auto r = block_on(timeout(1ms, rx.recv()));
  EXPECT_FALSE(r);
  // No waiter is left after the timeout, so 9 stays in the shared state until blocking_recv takes
  // it.
  ASSERT_TRUE(tx.send(9));
  EXPECT_EQ(rx.blocking_recv().value(), 9);
}

}  // namespace
}  // namespace larkspindle::base
