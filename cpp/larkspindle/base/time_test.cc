#include "larkspindle/base/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/test_throw_counter.h"
#include "larkspindle/base/testing.h"

namespace larkspindle::base {
namespace {

using namespace std::chrono_literals;

TEST(Timeout, GivesTheValueOrElapsedAndCancelsTheLoser) {
  ManualClock clock;
  // The task is ready before the deadline: its value.
  auto quick = block_on([](ManualClock& c) -> Task<TimeoutResult<int>> {
    co_return co_await timeout(
        1s, []() -> Task<int> { co_return 3; }(), c);
  }(clock));
  EXPECT_EQ(quick, TimeoutResult<int>(3));

  // A task that is ready at once wins even with a zero deadline.
  auto zero = block_on([](ManualClock& c) -> Task<TimeoutResult<int>> {
    co_return co_await timeout(
        0s, []() -> Task<int> { co_return 4; }(), c);
  }(clock));
  EXPECT_EQ(zero, TimeoutResult<int>(4));

  // The deadline comes first: Elapsed, and the parked task was cancelled, not left behind.
  auto [tx, rx] = channel<int>(1);
  auto h = spawn([](ManualClock& c, Receiver<int>& r) -> Task<TimeoutResult<std::optional<int>>> {
    co_return co_await timeout(500ms, r.recv(), c);
  }(clock, rx));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(499ms);
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(h.is_finished());
  clock.advance(1ms);
  auto r = h.blocking_join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::unexpected(Elapsed{}));
  // The cancelled recv took nothing: a later value is there for the next receive.
  ASSERT_TRUE(tx.try_send(8));
  EXPECT_EQ(rx.try_recv().value(), 8);
}

TEST(Timeout, CallerCancellationReachesTheTaskAndLeavesNoTimer) {
  ManualClock clock;
  auto [tx, rx] = channel<int>(1);
  auto h = spawn([](ManualClock& c, Receiver<int>& r) -> Task<TimeoutResult<std::optional<int>>> {
    co_return co_await timeout(1h, r.recv(), c);
  }(clock, rx));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  h.abort();
  auto r = h.blocking_join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled()) << "the caller's cancellation is not a timeout";
  EXPECT_EQ(clock.sleepers(), 0u);
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(rx.try_recv().value(), 5) << "the cancelled recv took nothing";

  // A task that finishes first disarms the deadline: advancing past it later does nothing.
  auto done = block_on([](ManualClock& c) -> Task<TimeoutResult<int>> {
    co_return co_await timeout(
        1s, []() -> Task<int> { co_return 6; }(), c);
  }(clock));
  EXPECT_EQ(done, TimeoutResult<int>(6));
  EXPECT_EQ(clock.sleepers(), 0u);
  clock.advance(2s);

  // An exception escaping the task reaches the caller.
  EXPECT_THROW((void)block_on([](ManualClock& c) -> Task<TimeoutResult<int>> {
                 co_return co_await timeout(
                     1s,
                     []() -> Task<int> {
                       throw std::runtime_error("boom");
                       co_return 0;
                     }(),
                     c);
               }(clock)),
               std::runtime_error);
}

TEST(Timeout, ACallThatWaitsAndEndsInTimeThrowsNothingAndLeavesNoTimer) {
  // On the test clock and on the real one (whose timer, cancelled, ends with an error).
  ManualClock manual;
  for (Clock* clock : {static_cast<Clock*>(&manual), &system_clock()}) {
    auto [tx, rx] = channel<int>(1);
    const std::uint64_t thrown_before = testing::thrown_exceptions();
    auto h = spawn([](Clock& c, Receiver<int>& r) -> Task<TimeoutResult<std::optional<int>>> {
      co_return co_await timeout(10s, r.recv(), c);
    }(*clock, rx));
    ASSERT_TRUE(eventually([&] { return rx.recv_waiter_count() == 1; }));  // it waits
    ASSERT_TRUE(tx.try_send(7));
    auto r = h.blocking_join();
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(**r, 7);
    EXPECT_EQ(testing::thrown_exceptions(), thrown_before);
  }
  EXPECT_EQ(manual.sleepers(), 0u);
}

TEST(Timeout, VoidTasksAndRealTime) {
  auto done = block_on(timeout(1s, sleep(1ms)));
  EXPECT_TRUE(done.has_value());
  auto late = block_on(timeout(1ms, sleep(10s)));
  EXPECT_FALSE(late.has_value());
}

TEST(Timeout, AForeverDeadlineDoesNotWrapIntoThePast) {
  // now + Duration::max() overflows; it must mean "no deadline", not "already expired".
  auto [tx, rx] = channel<int>(1);
  auto h = spawn([](Receiver<int>& r) -> Task<TimeoutResult<std::optional<int>>> {
    co_return co_await timeout(Duration::max(), r.recv());
  }(rx));
  // The receive parks (a deadline in the past would have ended it instead).
  ASSERT_TRUE(eventually([&] { return rx.recv_waiter_count() == 1; }));
  ASSERT_TRUE(tx.try_send(1));
  auto r = h.blocking_join().value();
  ASSERT_TRUE(r.has_value()) << "timed out at once";
  EXPECT_EQ(**r, 1);

  ManualClock clock;
  auto s = spawn(sleep(Duration::max(), clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(clock.next_deadline(), MonoTime::max());
  s.abort();
  EXPECT_TRUE(s.blocking_join().error().is_cancelled());
}

// timeout_with on a re-armed timer, on the test clock and on the real one: the same outcomes as
// timeout(), and a call that ends in time leaves no timer and throws nothing.
TEST(TimeoutWith, GivesTheValueOrElapsedOnOneReArmedTimer) {
  ManualClock clock;
  const Executor ex = Runtime::get().worker(0);
  std::unique_ptr<ClockTimer> timer = clock.make_timer(ex);

  // Ready at once: its value even with a deadline already passed, and no timer armed.
  auto at_once = spawn_on(ex, [](ManualClock& c, ClockTimer& t) -> Task<TimeoutResult<int>> {
    co_return co_await timeout_with(t, c.now(), []() -> Task<int> { co_return 4; }());
  }(clock, *timer));
  EXPECT_EQ(at_once.blocking_join().value(), TimeoutResult<int>(4));
  EXPECT_EQ(clock.sleepers(), 0u);

  // Calls that suspend and end in time, one after another on the same timer: each gets its
  // value, and the disarmed deadline fires nothing later.
  auto [tx, rx] = channel<int>(4);
  const std::uint64_t thrown_before = testing::thrown_exceptions();
  auto many = spawn_on(
      ex, [](ManualClock& c, ClockTimer& t, Receiver<int>& r, Sender<int>& s) -> Task<int> {
        int sum = 0;
        for (int i = 1; i <= 50; ++i) {
          auto feed = spawn([](Sender<int>& s, int v) -> Task<void> {
            co_await yield_now();
            (void)s.try_send(v);
          }(s, i));
          auto got = co_await timeout_with(t, c.now() + 1s, r.recv());
          if (!got || !*got) co_return -1;
          sum += **got;
        }
        co_return sum;
      }(clock, *timer, rx, tx));
  EXPECT_EQ(many.blocking_join().value(), 1275);
  EXPECT_EQ(testing::thrown_exceptions(), thrown_before) << "a call in time threw";
  EXPECT_EQ(clock.sleepers(), 0u);
  clock.advance(2s);

  // The deadline comes first: Elapsed, and the parked receive was cancelled, taking nothing.
  auto late = spawn_on(ex,
                       [](ManualClock& c, ClockTimer& t,
                          Receiver<int>& r) -> Task<TimeoutResult<std::optional<int>>> {
                         co_return co_await timeout_with(t, c.now() + 500ms, r.recv());
                       }(clock, *timer, rx));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(499ms);
  EXPECT_FALSE(late.is_finished());
  clock.advance(1ms);
  EXPECT_EQ(late.blocking_join().value(), std::unexpected(Elapsed{}));
  ASSERT_TRUE(tx.try_send(8));
  EXPECT_EQ(rx.try_recv().value(), 8);

  // The caller is cancelled: the call is cancelled too, the caller ends cancelled, no timer
  // stays behind and the receive took nothing.
  auto aborted = spawn_on(ex,
                          [](ManualClock& c, ClockTimer& t,
                             Receiver<int>& r) -> Task<TimeoutResult<std::optional<int>>> {
                            co_return co_await timeout_with(t, c.now() + 1h, r.recv());
                          }(clock, *timer, rx));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  aborted.abort();
  auto cancelled = aborted.blocking_join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  EXPECT_EQ(clock.sleepers(), 0u);
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(rx.try_recv().value(), 5);

  // An exception escaping the call reaches the caller.
  auto failing = spawn_on(ex, [](ManualClock& c, ClockTimer& t) -> Task<TimeoutResult<int>> {
    co_return co_await timeout_with(t, c.now() + 1s, []() -> Task<int> {
      co_await yield_now();
      throw std::runtime_error("boom");
    }());
  }(clock, *timer));
  auto failed = failing.blocking_join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, JoinError::Kind::kFailed);
  EXPECT_EQ(failed.error().message, "boom");
  timer.reset();
}

TEST(TimeoutWith, RealClockTimer) {
  const Executor ex = Runtime::get().worker(1);
  auto run = [](Duration limit, Duration nap) -> Task<TimeoutResult<void>> {
    std::unique_ptr<ClockTimer> timer =
        system_clock().make_timer(co_await asio::this_coro::executor);
    auto first = co_await timeout_with(*timer, deadline_after(system_clock(), limit), sleep(nap));
    // The same timer again, after its first use.
    auto second = co_await timeout_with(*timer, deadline_after(system_clock(), limit), sleep(nap));
    co_return first&& second ? first : std::unexpected(Elapsed{});
  };
  EXPECT_TRUE(spawn_on(ex, run(10s, 1ms)).blocking_join().value().has_value());
  EXPECT_FALSE(spawn_on(ex, run(1ms, 10s)).blocking_join().value().has_value());
}

TEST(Sleep, YieldAndExpiredSleepLetOthersRun) {
  // Two tasks on one worker take turns through yield_now().
  Executor ex = Runtime::get().worker(0);
  std::vector<int> order;
  std::mutex m;
  auto worker = [](int id, std::vector<int>& out, std::mutex& mu) -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      {
        std::lock_guard lock(mu);
        out.push_back(id);
      }
      co_await yield_now();
    }
  };
  // Both are spawned from one step of a task on that worker, so neither starts before the other
  // is queued.
  auto parent =
      spawn_on(ex, [](decltype(worker) w, std::vector<int>& out, std::mutex& mu) -> Task<void> {
        auto a = spawn(w(1, out, mu));
        auto b = spawn(w(2, out, mu));
        EXPECT_TRUE(co_await a.join());
        EXPECT_TRUE(co_await b.join());
      }(worker, order, m));
  EXPECT_TRUE(parent.blocking_join());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2, 1, 2}));

  ManualClock clock;
  EXPECT_NO_THROW(block_on(sleep(-5s, clock)));
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace larkspindle::base
