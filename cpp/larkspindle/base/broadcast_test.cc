/*
 * Exercises the broadcast channel through its public handles: lag accounting, subscription
 * position, closing, waking across threads, cancellation and release of values. Most cases run on
 * the test thread with try_recv(), so the order of sends and receives is fixed and exact values
 * can be checked. The cases that need a parked receive go through block_on() or spawn tasks on the
 * runtime's workers.
 */
#include "larkspindle/base/broadcast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/base/time.h"

namespace larkspindle::base {
namespace {

using namespace std::chrono_literals;
using Kind = BroadcastRecvError::Kind;

TEST(Broadcast, ASlowReceiverLearnsHowManyItLostThenGetsTheOldestHeld) {
  // The control bus's taps: capacity 1024, 1030 sent to an idle subscriber.
  auto [tx, rx] = broadcast<int>(1024);
  for (int i = 0; i < 1030; ++i) ASSERT_EQ(tx.send(i).value(), 1u);
  EXPECT_EQ(rx.size(), 1024u);
  auto lag = rx.try_recv();
  ASSERT_FALSE(lag);
  // The receiver still stands at 0 while the oldest value held is 1030 - 1024 = 6. Reporting the
  // lag moves it to 6, so the loss is told once and the next receive succeeds.
  EXPECT_EQ(lag.error(), (BroadcastRecvError{Kind::kLagged, 6}));
  for (int i = 6; i < 1030; ++i) ASSERT_EQ(rx.try_recv().value(), i);
  EXPECT_EQ(rx.try_recv().error().kind, Kind::kEmpty);
  tx.reset();
  EXPECT_EQ(rx.try_recv().error().kind, Kind::kClosed);
}

TEST(Broadcast, LagCountsAtTheCapacityBoundary) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t lagged;  // 0: no lag reported
  };
  // The loss is sent minus capacity once that is positive: 9 sent into 4 loses 5, while exactly 4
  // sent loses none.
  for (const Case& c :
       {Case{4, 3, 0}, Case{4, 4, 0}, Case{4, 5, 1}, Case{4, 9, 5}, Case{1, 3, 2}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", sent " << c.sent);
    auto [tx, rx] = broadcast<int>(c.capacity);
    for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(tx.send(i));
    if (c.lagged != 0) {
      EXPECT_EQ(rx.try_recv().error(), (BroadcastRecvError{Kind::kLagged, c.lagged}));
    }
    // Then every value still held, oldest first, and nothing else.
    for (int i = static_cast<int>(c.lagged); i < c.sent; ++i) EXPECT_EQ(rx.try_recv().value(), i);
    EXPECT_EQ(rx.try_recv().error().kind, Kind::kEmpty);
  }
}

TEST(Broadcast, EveryReceiverSeesWhatWasSentAfterItSubscribed) {
  auto [tx, early] = broadcast<int>(8);
  ASSERT_TRUE(tx.send(1));
  // Starts at the current tail, so value 1 is never seen by this receiver nor counted as lag.
  auto late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  ASSERT_EQ(tx.send(2).value(), 2u);
  EXPECT_EQ(early.try_recv().value(), 1);
  EXPECT_EQ(early.try_recv().value(), 2);
  EXPECT_EQ(late.try_recv().value(), 2);
  EXPECT_EQ(late.try_recv().error().kind, Kind::kEmpty);

  // No receiver left: nothing is stored and the value comes back.
  { auto a = std::move(early), b = std::move(late); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto refused = tx.send(3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), 3);
  auto fresh = tx.subscribe();
  EXPECT_EQ(fresh.try_recv().error().kind, Kind::kEmpty) << "a refused value must not be stored";
}

TEST(Broadcast, ClosesForReceiversOnlyAfterTheyDrained) {
  auto [tx, rx] = broadcast<int>(4);
  // The copy counts as a second sender, which keeps the channel open after tx.reset().
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(1));
  tx.reset();
  ASSERT_TRUE(tx2.send(2));
  tx2.reset();
  auto got = block_on([](BroadcastReceiver<int>& r) -> Task<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto v = co_await r.recv();
      if (!v) {
        EXPECT_TRUE(v.error().is_closed());
        break;
      }
      out.push_back(*v);
    }
    co_return out;
  }(rx));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Broadcast, ParkedReceiversOnSeveralWorkersAreAllWoken) {
  auto [tx, rx] = broadcast<int>(16);
  std::vector<JoinHandle<int>> hs;
  hs.reserve(4);
  for (std::size_t w = 0; w < 4; ++w) {
    // The lambda captures nothing and takes the receiver by value, so the coroutine frame owns all
    // it uses after this statement ends.
    hs.push_back(spawn_on(Runtime::get().worker(w), [](BroadcastReceiver<int> r) -> Task<int> {
      int sum = 0;
      for (;;) {
        auto v = co_await r.recv();
        // A lag would also end the loop, and -1 makes it show up in the final sum check.
        if (!v) co_return v.error().is_closed() ? sum : -1;
        sum += *v;
      }
    }(tx.subscribe())));
  }
  { auto drop = std::move(rx); }
  ASSERT_TRUE(eventually([&] { return tx.waiter_count() == 4; }));  // all four parked
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(tx.send(i));
    // Pausing after 3, 6 and 9 gives the receivers a chance to drain and park again between sends.
    if (i % 3 == 0) std::this_thread::sleep_for(1ms);
  }
  tx.reset();
  // 1 + 2 + ... + 10 = 55; the ten values fit the capacity of 16, so even a slow worker cannot
  // lag.
  for (auto& h : hs) EXPECT_EQ(h.blocking_join().value(), 55);
}

TEST(Broadcast, CancelledRecvTakesNothing) {
  auto [tx, rx] = broadcast<int>(4);
  // Nothing has been sent, so the receive parks until the timeout cancels it, leaving the
  // receiver's position unchanged.
  auto r = block_on(timeout(2ms, rx.recv()));
  EXPECT_FALSE(r);
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(rx.try_recv().value(), 5);
}

TEST(Broadcast, ReleasesAValueOnceEveryReceiverTookIt) {
  auto [tx, a] = broadcast<std::shared_ptr<int>>(4);
  auto b = tx.subscribe();
  auto payload = std::make_shared<int>(1);
  std::weak_ptr<int> watch = payload;
  // Moving the pointer in leaves the channel as its only owner, so `watch` shows when the slot is
  // released.
  ASSERT_TRUE(tx.send(std::move(payload)));
  EXPECT_TRUE(a.try_recv().has_value());
  EXPECT_FALSE(watch.expired()) << "b has not taken it yet";
  { auto gone = std::move(b); }  // a receiver that leaves gives up its share
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace larkspindle::base
