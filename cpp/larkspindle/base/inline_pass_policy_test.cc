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
  const auto cheap = kHandOverCost / 3;
  const auto costly = kHandOverCost * 2;
  const std::vector<Case> cases = {
      {"nothing in the way", {}, PassPlace::kSenderCharged},
      {"a heavy session goes to its worker even with the loop idle",
       {.session_heavy = true, .loop_idle = true},
       PassPlace::kWorker},
      {"an idle loop takes the pass past a spent budget and a busy thread",
       {.loop_idle = true, .budget_left = false, .busy_share = 1.0, .session_cost = costly},
       PassPlace::kSenderFree},
      {"a spent budget sends it away", {.budget_left = false}, PassPlace::kWorker},
      // Handing a cheap pass over costs the busy thread more than running it: no second state.
      {"a busy thread keeps a cheap pass",
       {.busy_share = 0.95, .session_cost = cheap},
       PassPlace::kSenderCharged},
      {"a busy thread hands a costly pass over",
       {.busy_share = 0.95, .session_cost = costly},
       PassPlace::kWorker},
      {"a thread under its limit keeps a costly pass",
       {.busy_share = kBusyLimit - 0.05, .session_cost = costly},
       PassPlace::kSenderCharged},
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

TEST(InlinePassPolicy, ASessionsCostFollowsItsRecentPasses) {
  InlinePassRecord record;
  EXPECT_EQ(record.cost(), 0ns);
  for (int i = 0; i < 32; ++i) record.passed(120us, true, false);
  EXPECT_GT(record.cost(), kHandOverCost);
  // One cheap pass does not make a costly session cheap; a run of them does.
  record.passed(5us, true, false);
  EXPECT_GT(record.cost(), kHandOverCost);
  for (int i = 0; i < 32; ++i) record.passed(5us, true, false);
  EXPECT_LT(record.cost(), kHandOverCost);
}

}  // namespace
}  // namespace larkspindle::base
