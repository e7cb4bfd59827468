/*
 * Checks the system clock against real time and the manual clock against time that moves only when
 * a test moves it. The manual-clock tests spawn tasks that sleep on the clock, wait until their
 * timers are registered, and only then move the clock or abort the task. Without that wait the
 * clock could be moved before a task has gone to sleep.
 */
#include "larkspindle/base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"

namespace larkspindle::base {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, IsMonotonicAndSleepsForReal) {
  Clock& c = system_clock();
  auto t0 = c.now();
  block_on(sleep(2ms));
  EXPECT_GE(c.now() - t0, 2ms);
  auto wall = c.system_now();
  EXPECT_LT(std::chrono::abs(wall - std::chrono::system_clock::now()), 1s);
}

TEST(ManualClock, AdvancingFiresDueSleepersInDeadlineOrder) {
  ManualClock clock;
  const auto start = clock.now();
  const auto wall_start = clock.system_now();
  std::mutex m;
  std::vector<std::string> fired;
  auto sleeper = [](ManualClock& c, Duration d, std::string name, std::mutex& mu,
                    std::vector<std::string>& out) -> Task<void> {
    co_await sleep(d, c);
    std::lock_guard lock(mu);
    out.push_back(name);
  };
  // All on one worker, so the order of wake-ups is the order of running.
  Executor ex = Runtime::get().worker(0);
  std::vector<JoinHandle<void>> hs;
  hs.push_back(spawn_on(ex, sleeper(clock, 30s, "30s", m, fired)));
  hs.push_back(spawn_on(ex, sleeper(clock, 10s, "10s", m, fired)));
  hs.push_back(spawn_on(ex, sleeper(clock, 20s, "20s", m, fired)));
  // Shares its deadline with the task before it, so the list expected below also checks that
  // sleepers due at one instant wake in the order they were spawned.
  hs.push_back(spawn_on(ex, sleeper(clock, 20s, "20s-later", m, fired)));
  ASSERT_TRUE(clock.wait_for_sleepers(4));
  EXPECT_EQ(clock.next_deadline(), start + 10s);

  clock.advance(5s);
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(clock.sleepers(), 4u) << "nothing is due after 5 s";

  clock.advance(20s);  // 25 s: three are due
  // hs[0] is the 30 s sleeper, still asleep at 25 s, so the joins start at index 1; joining it
  // here would hang.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(hs[i + 1].blocking_join());
  {
    std::lock_guard lock(m);
    EXPECT_EQ(fired, (std::vector<std::string>{"10s", "20s", "20s-later"}));
  }
  EXPECT_EQ(clock.now() - start, 25s);
  EXPECT_EQ(clock.system_now() - wall_start, 25s);
  EXPECT_FALSE(hs[0].is_finished());
  clock.advance_to(start + 30s);
  EXPECT_TRUE(hs[0].blocking_join());
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, ACancelledSleeperLeavesTheTimerList) {
  ManualClock clock;
  auto h = spawn(sleep(1h, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  h.abort();
  EXPECT_TRUE(h.blocking_join().error().is_cancelled());
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_FALSE(clock.next_deadline().has_value());
}

TEST(ManualClock, BackoffLoopRunsInVirtualTime) {
  // A retry loop with doubling back-off, as the scheduler and the plugin fetcher have: one hour of
  // virtual waiting takes milliseconds of real time.
  ManualClock clock;
  auto start = clock.now();
  auto h = spawn([](ManualClock& c) -> Task<int> {
    Duration delay = 1s;
    int attempts = 0;
    while (delay < 1h) {
      ++attempts;
      co_await sleep(delay, c);
      delay *= 2;
    }
    co_return attempts;
  }(clock));
  while (!h.is_finished()) {
    // The wait is bounded so that the loop gets back to is_finished after the last sleep, when no
    // further sleeper registers.
    if (clock.wait_for_sleepers(1, 50ms)) clock.advance_to(*clock.next_deadline());
  }
  // The delays slept are 1, 2, 4 and so on up to 2048 s; 4096 s is over an hour and ends the loop,
  // so 12 sleeps add up to 4095 s.
  EXPECT_EQ(h.blocking_join().value(), 12);
  EXPECT_EQ(clock.now() - start, 4095s);
}

}  // namespace
}  // namespace larkspindle::base
