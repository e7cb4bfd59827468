#include "larkspindle/base/inline_pass_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace larkspindle::base {
namespace {

using namespace std::chrono_literals;

TEST(InlinePassPolicy, TheFirstRowThatAppliesDecides) {
  struct Case {
    std::string name;
    PassSignals signals;
    PassPlace place;
  };
  const std::vector<Case> cases = {
      {"nothing in the way", {}, PassPlace::kSenderCharged},
      {"a heavy session goes to its worker even with the loop idle",
       {.session_heavy = true, .loop_idle = true},
       PassPlace::kWorker},
      {"an idle loop takes the pass past a spent budget",
       {.loop_idle = true, .budget_left = false},
       PassPlace::kSenderFree},
      {"a spent budget sends it away", {.budget_left = false}, PassPlace::kWorker},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_inline_pass(c.signals), c.place) << c.name;
  }
}

TEST(InlinePassPolicy, HeavyPassesBackOffAndALightOneBringsTheSessionBack) {
  InlinePassRecord record;
  EXPECT_TRUE(record.worth_trying());
  // One heavy pass is forgiven; the next ones make the session skip 2, then 4 sends.
  record.passed(kPassBudget * 2, true, false);
  EXPECT_TRUE(record.worth_trying());
  EXPECT_TRUE(record.doubt()) << "the pass after a heavy one is timed by the CPU clock too";
  record.passed(kPassBudget * 2, true, false);
  EXPECT_FALSE(record.worth_trying());
  EXPECT_FALSE(record.worth_trying());
  EXPECT_TRUE(record.worth_trying());
  record.passed(kPassBudget * 2, true, false);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(record.worth_trying()) << i;
  EXPECT_TRUE(record.worth_trying());
  record.passed(10us, true, false);
  EXPECT_FALSE(record.doubt());
  EXPECT_TRUE(record.worth_trying());
  EXPECT_TRUE(record.worth_trying());
}

TEST(InlinePassPolicy, AnUnfinishedPassCountsAsHeavyUnlessItWaitedForAnotherProcess) {
  InlinePassRecord waited;
  waited.passed(10us, false, true);
  waited.passed(10us, false, true);
  EXPECT_TRUE(waited.worth_trying());
  InlinePassRecord left_work;
  left_work.passed(10us, false, false);
  left_work.passed(10us, false, false);
  EXPECT_FALSE(left_work.worth_trying());
}

// The thread's side: a budget that a burst of charged passes spends, with an idle loop taking
// passes past it uncharged, and a heavy session that stays away whatever the budget says.
TEST(InlinePassPolicy, TheBudgetSendsPassesAwayOnlyWhileTheLoopHasWork) {
  InlinePassPolicy policy;
  InlinePassRecord light;
  int loop_asked = 0;
  auto busy_loop = [&] {
    ++loop_asked;
    return false;
  };
  auto idle_loop = [&] {
    ++loop_asked;
    return true;
  };
  EXPECT_EQ(policy.decide(light, busy_loop), PassPlace::kSenderCharged);
  EXPECT_EQ(loop_asked, 0) << "the loop is read only where the budget would send the pass away";
  // Spend the whole burst at once (as a pass that ran long would), then more.
  policy.spent(kPassBurst * 4);
  EXPECT_EQ(policy.decide(light, busy_loop), PassPlace::kWorker);
  EXPECT_EQ(policy.decide(light, idle_loop), PassPlace::kSenderFree);
  EXPECT_EQ(loop_asked, 2);
  InlinePassRecord heavy;
  heavy.passed(kPassBudget * 2, true, false);
  heavy.passed(kPassBudget * 2, true, false);
  EXPECT_EQ(policy.decide(heavy, idle_loop), PassPlace::kWorker);
}

}  // namespace
}  // namespace larkspindle::base
