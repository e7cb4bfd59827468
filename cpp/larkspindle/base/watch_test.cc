/*
 * Exercises the latest-value cell, first with reads that do not wait, then with a spawned task
 * that loops on changed() until the sender is gone.
 */
#include "larkspindle/base/watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"

namespace larkspindle::base {
namespace {

using namespace std::chrono_literals;

TEST(Watch, ReadersSeeTheLatestValueAndSkipIntermediates) {
  auto [tx, rx] = watch<std::string>("initial");
  EXPECT_EQ(rx.get(), "initial");
  EXPECT_FALSE(rx.has_changed());
  tx.send("a");
  tx.send("b");
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get_and_update(), "b");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(tx.send_replace("c"), "b");
  // The copy inherits the version seen at "b", so "c" counts as new for it.
  auto copy = rx;  // each copy tracks what it has seen
  EXPECT_TRUE(copy.has_changed());
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(Watch, ChangedWakesWaitersAndReportsTheEnd) {
  auto [tx, rx] = watch<int>(0);
  // The receiver is a parameter, not a capture: the coroutine frame keeps parameters, while the
  // lambda object dies with this statement.
  auto waiter = spawn([](WatchReceiver<int> r) -> Task<std::vector<int>> {
    std::vector<int> seen;
    while (co_await r.changed()) seen.push_back(r.get());
    co_return seen;
  }(rx));
  // The sleeps give the waiter time to see each value but cannot guarantee it, so the checks below
  // require just the last one.
  std::this_thread::sleep_for(2ms);
  tx.send(1);
  std::this_thread::sleep_for(2ms);
  tx.send(2);
  std::this_thread::sleep_for(2ms);
  { auto gone = std::move(tx); }
  auto seen = waiter.blocking_join().value();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 2);

  // A cancelled changed() leaves the receiver usable.
  auto [tx2, rx2] = watch<int>(0);
  EXPECT_FALSE(block_on(timeout(1ms, rx2.changed())));
  tx2.send(5);
  EXPECT_TRUE(block_on(rx2.changed()));
  EXPECT_EQ(rx2.get(), 5);
}

}  // namespace
}  // namespace larkspindle::base
