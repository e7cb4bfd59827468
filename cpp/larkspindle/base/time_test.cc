#include "larkspindle/base/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/runtime.h"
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
  EXPECT_THROW(block_on([](ManualClock& c) -> Task<TimeoutResult<int>> {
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
