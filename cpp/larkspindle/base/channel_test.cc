#include "larkspindle/base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/base/time.h"

namespace larkspindle::base {
namespace {

using namespace std::chrono_literals;

// Drains the receiver until the channel ends.
template <class T>
Task<std::vector<T>> drain(Receiver<T>& rx) {
  std::vector<T> out;
  while (auto v = co_await rx.recv()) out.push_back(std::move(*v));
  co_return out;
}

TEST(Channel, EndsOnlyAfterEveryAcceptedValueWasReceived) {
  // Asio's own channel drops buffered values on close; ours must deliver them first.
  struct Case {
    const char* name;
    bool explicit_close;  // receiver closes instead of the senders going away
  };
  for (const Case& c : {Case{"all senders dropped", false}, Case{"receiver close()", true}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<int>(8);
    auto tx2 = tx;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.try_send(i));
    if (c.explicit_close) {
      rx.close();
      auto refused = tx2.try_send(99);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().is_closed());
      EXPECT_EQ(refused.error().value, 99);
      EXPECT_TRUE(tx.is_closed());
    } else {
      tx.reset();
      tx2.reset();
    }
    auto got = block_on(drain(rx));
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::kDisconnected);
  }
}

TEST(Channel, TrySendAnswersFullOrClosedAndGivesTheValueBack) {
  auto [tx, rx] = channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
  EXPECT_EQ(tx.capacity(), 0u);
  auto full = tx.try_send(std::make_unique<int>(2));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is_full());
  ASSERT_NE(full.error().value, nullptr);
  EXPECT_EQ(*full.error().value, 2);

  EXPECT_EQ(rx.try_recv().value() != nullptr, true);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::kEmpty);
  { auto gone = std::move(rx); }
  auto closed = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is_closed());
  EXPECT_EQ(*closed.error().value, 3);
}

TEST(Channel, OverfillPlacesPastTheBoundAndRoomComesBackOnlyBelowIt) {
  // A sender that must not wait places its value anyway; the channel then counts as full until
  // the receiver has taken it below its bound again, and a waiting sender is served after the
  // overfilled values, in order.
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.try_send(0));
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.overfill(2));
  ASSERT_TRUE(tx.overfill(3));
  EXPECT_EQ(tx.capacity(), 0U);
  EXPECT_TRUE(tx.try_send(4).error().is_full());
  auto waiting =
      spawn([](Sender<int> t) -> Task<bool> { co_return (co_await t.send(4)).has_value(); }(tx));
  ASSERT_TRUE(eventually([&] { return tx.send_waiter_count() == 1; }));
  EXPECT_EQ(rx.try_recv().value(), 0);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(tx.send_waiter_count(), 1U) << "still at the bound: no room for the waiting sender";
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_TRUE(waiting.blocking_join().value()) << "below the bound: the waiting sender goes in";
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.try_recv().value(), 4);
  { auto gone = std::move(rx); }
  auto refused = tx.overfill(5);
  ASSERT_FALSE(refused) << "a closed channel takes nothing, overfilled or not";
  EXPECT_EQ(refused.error().value, 5);
}

// With a byte bound the channel is full once its values weigh the limit, whatever their count;
// an empty channel still takes one value of any weight, so nothing heavier than the limit waits
// for ever.
TEST(Channel, ByteBoundLimitsTheBytesHeldAndAlwaysTakesOneValue) {
  ByteBound<std::string> bound{10, [](const std::string& s) { return s.size(); }};
  auto [tx, rx] = channel<std::string>(100, bound);
  ASSERT_TRUE(tx.try_send(std::string(6, 'a')));
  ASSERT_TRUE(tx.try_send(std::string(4, 'b')));  // exactly the limit
  auto full = tx.try_send(std::string(1, 'c'));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is_full());

  // A waiting send is placed once a receive made room for its bytes, not before.
  auto waiting = spawn([](Sender<std::string> t) -> Task<bool> {
    co_return (co_await t.send(std::string(5, 'd'))).has_value();
  }(tx));
  ASSERT_TRUE(eventually([&] { return rx.send_waiter_count() == 1; }));
  EXPECT_EQ(rx.try_recv().value(), std::string(6, 'a'));
  EXPECT_TRUE(waiting.blocking_join().value());
  EXPECT_EQ(rx.try_recv().value(), std::string(4, 'b'));
  EXPECT_EQ(rx.try_recv().value(), std::string(5, 'd'));

  // Heavier than the whole limit: taken when the channel is empty, refused next to another.
  ASSERT_TRUE(tx.try_send(std::string(50, 'e')));
  EXPECT_TRUE(tx.try_send(std::string(1, 'f')).error().is_full());
  EXPECT_EQ(rx.try_recv().value().size(), 50u);
  EXPECT_TRUE(tx.try_send(std::string(1, 'f')));
}

Task<void> send_all(Sender<int> tx, int from, int to) {
  for (int i = from; i < to; ++i) {
    auto r = co_await tx.send(i);
    if (!r) co_return;
  }
}

TEST(Channel, AwaitingSendWaitsForRoomAndKeepsOrder) {
  auto [tx, rx] = channel<int>(2);
  auto producer = spawn(send_all(std::move(tx), 0, 200));
  auto got = block_on([](Receiver<int>& r) -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await r.recv()) {
      out.push_back(*v);
      if (out.size() % 16 == 0) co_await sleep(100us);  // let the producer fill up and wait
    }
    co_return out;
  }(rx));
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
  EXPECT_TRUE(producer.blocking_join());
}

TEST(Channel, WaitingSendersAreServedInArrivalOrder) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  Executor ex = Runtime::get().worker(0);
  // Three senders park on the full channel one after the other (same worker, staggered).
  std::vector<JoinHandle<void>> senders;
  for (int i = 1; i <= 3; ++i) {
    senders.push_back(spawn_on(ex, send_all(tx, i, i + 1)));
    ASSERT_TRUE(eventually([&] { return tx.send_waiter_count() == static_cast<std::size_t>(i); }));
  }
  tx.reset();
  auto got = block_on(drain(rx));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  for (auto& s : senders) EXPECT_TRUE(s.blocking_join());
}

TEST(Channel, BlockingSendFromForeignThreadsReachesAWorkerReceiver) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  auto [tx, rx] = channel<std::pair<int, int>>(16);
  auto consumer = spawn([](Receiver<std::pair<int, int>> r) -> Task<std::vector<int>> {
    std::vector<int> next(kThreads, 0);
    int bad = 0;
    while (auto v = co_await r.recv()) {
      if (v->second != next[v->first]++) ++bad;  // per-sender order holds
    }
    next.push_back(bad);
    co_return next;
  }(std::move(rx)));
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, tx = tx]() mutable {
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(tx.blocking_send({t, i}));
    });
  }
  tx.reset();
  for (auto& th : threads) th.join();
  auto counts = consumer.blocking_join();
  ASSERT_TRUE(counts);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ((*counts)[t], kPerThread);
  EXPECT_EQ((*counts)[kThreads], 0) << "values of one sender arrived out of order";
}

TEST(Channel, OneNotifyWaitsOnSeveralChannelsWithoutMissingAValueOrTheEnd) {
  // Two channels of different types, fed by foreign threads and ended by their senders going;
  // the consumer parks on the shared Notify only, so a missed notification would hang it.
  constexpr int kCount = 5000;
  auto [itx, irx] = channel<int>(4);
  auto [stx, srx] = channel<std::string>(4);
  auto ready = std::make_shared<Notify>();
  irx.notify_on_ready(ready);
  srx.notify_on_ready(ready);
  struct Seen {
    int ints = 0;
    int strings = 0;
    int out_of_order = 0;
    int waits = 0;
  };
  auto consumer = spawn(
      [](Receiver<int> a, Receiver<std::string> b, std::shared_ptr<Notify> ready) -> Task<Seen> {
        Seen seen;
        bool a_open = true;
        bool b_open = true;
        while (a_open || b_open) {
          Notify::Waiter armed(*ready);
          bool took = false;
          if (a_open) {
            auto v = a.try_recv();
            if (v) {
              if (*v != seen.ints++) ++seen.out_of_order;
              took = true;
            } else if (v.error() == TryRecvError::kDisconnected) {
              a_open = false;
            }
          }
          if (b_open) {
            auto v = b.try_recv();
            if (v) {
              if (*v != std::to_string(seen.strings++)) ++seen.out_of_order;
              took = true;
            } else if (v.error() == TryRecvError::kDisconnected) {
              b_open = false;
            }
          }
          if (took || !(a_open || b_open)) continue;
          ++seen.waits;
          co_await armed.wait();
        }
        co_return seen;
      }(std::move(irx), std::move(srx), ready));
  std::thread ints([tx = std::move(itx)]() mutable {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.blocking_send(i));
  });
  std::thread strings([tx = std::move(stx)]() mutable {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.blocking_send(std::to_string(i)));
  });
  ints.join();
  strings.join();
  auto seen = consumer.blocking_join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->ints, kCount);
  EXPECT_EQ(seen->strings, kCount);
  EXPECT_EQ(seen->out_of_order, 0);
  EXPECT_GT(seen->waits, 0);  // it did park, so the notifications are what woke it
}

TEST(Channel, BlockingRecvOnForeignThreadSeesTheEnd) {
  auto [tx, rx] = channel<std::string>(4);
  auto producer = spawn([](Sender<std::string> s) -> Task<void> {
    for (int i = 0; i < 10; ++i) (void)co_await s.send(std::to_string(i));
  }(std::move(tx)));
  std::vector<std::string> got;
  while (auto v = rx.blocking_recv()) got.push_back(*v);
  EXPECT_EQ(got.size(), 10u);
  EXPECT_EQ(got.back(), "9");
  EXPECT_TRUE(producer.blocking_join());
}

TEST(Channel, CancelledRecvLosesNoValue) {
  auto [tx, rx] = channel<int>(4);
  // A receiver parked in recv is aborted; the value sent afterwards stays for the next recv.
  auto parked =
      spawn([](Receiver<int>& r) -> Task<int> { co_return (co_await r.recv()).value(); }(rx));
  ASSERT_TRUE(eventually([&] { return rx.recv_waiter_count() == 1; }));
  parked.abort();
  auto r = parked.blocking_join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(rx.recv_waiter_count(), 0u) << "the cancelled receive left the waiter list";
  ASSERT_TRUE(tx.try_send(7));
  EXPECT_EQ(rx.try_recv().value(), 7);

  // Many races between a timeout and a value arriving: every value is received exactly once.
  constexpr int kValues = 300;
  auto producer = spawn([](Sender<int> s) -> Task<void> {
    for (int i = 0; i < kValues; ++i) {
      (void)co_await s.send(i);
      if (i % 3 == 0) co_await sleep(20us);
    }
  }(std::move(tx)));
  auto got = block_on([](Receiver<int>& rcv) -> Task<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto t = co_await timeout(10us, rcv.recv());
      if (!t) continue;  // timed out: nothing may have been taken
      if (!*t) break;
      out.push_back(**t);
    }
    co_return out;
  }(rx));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
  for (int i = 0; i < kValues; ++i) EXPECT_EQ(got[i], i);
  EXPECT_TRUE(producer.blocking_join());
}

TEST(Channel, CancelledWaitingSendPlacesNothing) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto r = block_on([](Sender<int>& s) -> Task<TimeoutResult<std::expected<void, SendError<int>>>> {
    co_return co_await timeout(5ms, s.send(2));
  }(tx));
  EXPECT_FALSE(r) << "the send should have timed out on a full channel";
  tx.reset();
  EXPECT_EQ(block_on(drain(rx)), std::vector<int>{1});
}

TEST(Channel, DroppingTheReceiverFailsWaitingSendersWithTheirValues) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto waiting = spawn([](Sender<int> s) -> Task<int> {
    auto r = co_await s.send(42);
    co_return r ? -1 : r.error().value;
  }(tx));
  ASSERT_TRUE(eventually([&] { return tx.send_waiter_count() == 1; }));
  EXPECT_FALSE(waiting.is_finished());
  { auto gone = std::move(rx); }
  EXPECT_EQ(waiting.blocking_join().value(), 42);
  auto late = tx.blocking_send(5);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().value, 5);
}

TEST(Channel, ReceiverOnOneWorkerIsWokenBySenderOnAnother) {
  if (Runtime::get().worker_count() < 2) GTEST_SKIP() << "needs two workers";
  constexpr int kCount = 20000;
  auto [tx, rx] = channel<int>(16);
  auto consumer = spawn_on(Runtime::get().worker(0), [](Receiver<int> r) -> Task<long> {
    long sum = 0;
    while (auto v = co_await r.recv()) sum += *v;
    co_return sum;
  }(std::move(rx)));
  auto producer = spawn_on(Runtime::get().worker(1), send_all(std::move(tx), 0, kCount));
  EXPECT_TRUE(producer.blocking_join());
  EXPECT_EQ(consumer.blocking_join().value(), long{kCount} * (kCount - 1) / 2);
}

TEST(UnboundedChannel, SendNeverWaitsAndEndsAfterDrain) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(tx.send(i));
  auto tx2 = tx;
  tx.reset();
  ASSERT_TRUE(tx2.send(5000));
  tx2.reset();
  auto got = block_on(drain(rx));
  ASSERT_EQ(got.size(), 5001u);
  EXPECT_EQ(got.front(), 0);
  EXPECT_EQ(got.back(), 5000);
}

// The storage wraps around, grows while wrapped, and is let go of and taken again: values keep
// their order through all of it, and each one is released exactly once (on receipt, or when the
// receiver goes).
TEST(UnboundedChannel, KeepsOrderAndReleasesEachValueOnceAsItsStorageWrapsGrowsAndShrinks) {
  struct Value {
    int n;
    std::shared_ptr<int> live;  // every value holds the test's token: its use_count counts them
  };
  auto [tx, rx] = unbounded_channel<Value>();
  auto token = std::make_shared<int>(0);
  int sent = 0;
  int expected = 0;
  auto send = [&](int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(tx.send(Value{sent++, token}));
  };
  auto take = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto v = rx.try_recv();
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->n, expected++);
    }
  };
  // Wrapped (the oldest value is no longer in the first slot), then grown past several doublings.
  for (int round = 0; round < 3; ++round) {
    send(3);
    take(2);
    send(300);
    take(150);
    EXPECT_EQ(token.use_count(), 1 + (sent - expected));
    take(sent - expected);  // runs empty: the grown storage is let go of
    EXPECT_EQ(token.use_count(), 1);
  }
  // Values still held when the receiver goes are released with it.
  send(70);
  take(5);
  EXPECT_EQ(token.use_count(), 66);
  { Receiver<Value> gone = std::move(rx); }
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace larkspindle::base
