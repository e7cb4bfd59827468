/*
 * Races small coroutines through select and select_fair and checks who wins and what becomes of
 * the rest. Most cases drive the race with block_on and inspect the returned variant's index or
 * the exception that comes out; the last one spawns the race as a task, aborts it and reads the
 * join result. Atomics owned by the test body record what happened inside branches.
 */
#include "larkspindle/base/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/base/time.h"

namespace larkspindle::base {
namespace {

using namespace std::chrono_literals;

Task<int> ready(int v) { co_return v; }

// Parks on a Notify that lives in its own frame, so no other code can signal it and the wait ends
// only by cancellation.
Task<int> never() {
  Notify n;
  co_await n.notified();
  co_return -1;
}

TEST(Select, BiasedPicksTheFirstReadyBranchInArgumentOrder) {
  auto r = block_on([]() -> Task<std::size_t> {
    auto [tx1, rx1] = channel<int>(4);
    auto [tx2, rx2] = channel<int>(4);
    (void)tx1.try_send(1);
    (void)tx2.try_send(2);
    auto first = co_await select(rx1.recv(), rx2.recv());
    EXPECT_EQ(std::get<0>(first), std::optional<int>(1));
    // The loser never ran: its value is still there, and nothing was lost.
    EXPECT_EQ(rx2.try_recv().value(), 2);
    co_return first.index();
  }());
  EXPECT_EQ(r, 0u);

  // The same holds however often it is asked.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(block_on([]() -> Task<std::size_t> {
                co_return (co_await select(ready(1), ready(2), ready(3))).index();
              }()),
              0u);
  }
}

TEST(Select, FairStartsFromARandomBranch) {
  std::set<std::size_t> winners;
  // 200 is only a cap, as the loop stops once all three indices have won. With a uniform start,
  // one given index would stay absent for 200 rounds with a chance of (2/3)^200, about 6e-36.
  for (int i = 0; i < 200 && winners.size() < 3; ++i) {
    winners.insert(block_on([]() -> Task<std::size_t> {
      co_return (co_await select_fair(ready(1), ready(2), ready(3))).index();
    }()));
  }
  EXPECT_EQ(winners.size(), 3u);
}

TEST(Select, TheFirstToFinishWinsAndLosersAreCancelled) {
  std::atomic<bool> loser_cancelled{false};
  // The flag is passed as a parameter because parameters are kept in the coroutine frame, while
  // captures would stay in the lambda object.
  auto r = block_on([](std::atomic<bool>& flag) -> Task<SelectResult<std::string, void>> {
    co_return co_await select(
        [](std::atomic<bool>& f) -> Task<std::string> {
          try {
            co_await sleep(10s);
          } catch (...) {
            // Runs after the sleep has already decided the race, so the rethrown exception reaches
            // SelectState::fail and is dropped there.
            f = is_cancellation(std::current_exception());
            throw;
          }
          co_return "slow";
        }(flag),
        sleep(1ms));
  }(loser_cancelled));
  EXPECT_EQ(r.index(), 1u);
  // select returns only after the loser has ended.
  EXPECT_TRUE(loser_cancelled.load());
}

TEST(Select, LosingRecvLeavesItsValueInTheChannel) {
  // Both branches park; the channel's value arrives after the other branch won.
  auto left = block_on([]() -> Task<int> {
    auto [tx, rx] = channel<int>(1);
    Notify go;
    auto r = co_await select(rx.recv(), go.notified(), [](Notify& g, Sender<int> s) -> Task<void> {
      co_await yield_now();
      g.notify_waiters();   // wins through branch 1 ...
      (void)s.try_send(5);  // ... while the value lands for branch 0, which has lost
      // Keeps this branch from finishing and competing as a third winner; it ends when the winner
      // cancels it.
      co_await never();
    }(go, tx));
    EXPECT_EQ(r.index(), 1u);
    // -1 would mean the channel was empty, that is, the losing recv had consumed the 5.
    co_return rx.try_recv().value_or(-1);
  }());
  EXPECT_EQ(left, 5);
}

TEST(Select, AWinnersExceptionIsRethrownALosersIsNot) {
  EXPECT_THROW(block_on([]() -> Task<void> {
                 (void)co_await select(
                     []() -> Task<int> {
                       co_await yield_now();
                       throw std::runtime_error("bad branch");
                     }(),
                     never());
               }()),
               std::runtime_error);
  EXPECT_EQ(block_on([]() -> Task<std::size_t> {
              co_return (co_await select(ready(4),
                                         []() -> Task<int> {
                                           co_await yield_now();
                                           throw std::runtime_error("loser");
                                         }()))
                  .index();
            }()),
            0u);
}

TEST(Select, CancellingTheCallerCancelsEveryBranch) {
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  auto body = [](std::atomic<int>& s, std::atomic<int>& n) -> Task<void> {
    auto branch = [](std::atomic<int>& in, std::atomic<int>& k) -> Task<int> {
      try {
        ++in;
        co_await sleep(10s);
      } catch (...) {
        ++k;
        throw;
      }
      co_return 0;
    };
    (void)co_await select(branch(s, n), branch(s, n), branch(s, n));
  };
  auto h = spawn(body(started, cancelled));
  ASSERT_TRUE(eventually([&] { return started.load() == 3; }));  // every branch is waiting
  // Aborting before all three had started could leave the cancelled count below 3.
  h.abort();
  // select ends only after its branches have, so the count read below is final.
  auto r = h.blocking_join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(cancelled.load(), 3);
}

}  // namespace
}  // namespace larkspindle::base
