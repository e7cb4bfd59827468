#include "larkspindle/node/session_state_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "larkspindle/base/log.h"

namespace larkspindle::node {
namespace {

constexpr std::string_view kTarget = "larkspindle_core::node::session_state_table_test";

TEST(SessionKey, AnIdIsItsOwnKeyAndNoIdIsDefault) {
  EXPECT_EQ(session_key(std::nullopt), "default");
  EXPECT_EQ(session_key(std::optional<std::string_view>("s1")), "s1");
  // An empty id is an id: only a missing one falls back.
  EXPECT_EQ(session_key(std::optional<std::string_view>("")), "");
  const std::optional<std::string> owned = "s2";
  EXPECT_EQ(session_key(owned), "s2");
}

TEST(SessionStateTable, KeepsStatePerSessionAndFindNeverCreates) {
  SessionStateTable<int> table("TestNode", kTarget);
  EXPECT_EQ(table.find("a"), nullptr);
  EXPECT_EQ(table.size(), 0u);
  table.get("a") = 1;
  table.get(session_key(std::nullopt)) = 2;
  EXPECT_EQ(table.get("a"), 1);
  ASSERT_NE(table.find("default"), nullptr);
  EXPECT_EQ(*table.find("default"), 2);
  EXPECT_EQ(table.size(), 2u);
}

// At the cap the oldest session (by first use, not by last use) is forgotten, with one warning
// naming the node type, the cap and the session.
TEST(SessionStateTable, AtTheCapTheOldestSessionIsForgottenWithAWarning) {
  base::LogCapture logs("warn");
  SessionStateTable<int> table("TestNode", kTarget, 2);
  table.get("first") = 1;
  table.get("second") = 2;
  table.get("first") = 10;  // a later use does not make it younger
  EXPECT_FALSE(logs.contains("forgetting"));
  table.get("third") = 3;
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.find("first"), nullptr);
  EXPECT_EQ(*table.find("second"), 2);
  EXPECT_EQ(*table.find("third"), 3);
  EXPECT_EQ(logs.count(base::LogLevel::kWarn,
                       "TestNode: 2 sessions held, the most one node keeps; forgetting the state "
                       "of session 'first'"),
            1u);
  // A forgotten session starts afresh.
  EXPECT_EQ(table.get("first"), 0);
  EXPECT_EQ(table.find("second"), nullptr);
}

TEST(SessionStateTable, DefaultCapAndACapOfZeroKeepsOne) {
  SessionStateTable<int> wide("TestNode", kTarget);
  for (std::size_t i = 0; i <= kMaxSessionsPerNode; ++i) wide.get(std::to_string(i));
  EXPECT_EQ(wide.size(), kMaxSessionsPerNode);
  EXPECT_EQ(wide.find("0"), nullptr);

  SessionStateTable<int> one("TestNode", kTarget, 0);
  one.get("a") = 1;
  one.get("b") = 2;
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(one.find("a"), nullptr);
}

// A session taken out is forgotten, its place in the eviction order too: a session made after
// it is not pushed out on its account.
TEST(SessionStateTable, TakeHandsTheStateOutAndForgetsIt) {
  SessionStateTable<std::string> table("TestNode", kTarget, 2);
  table.get("a", "made from args") += "!";
  EXPECT_EQ(table.get("a", "ignored once made"), "made from args!");
  table.get("b");
  EXPECT_EQ(table.take("a"), "made from args!");
  EXPECT_EQ(table.take("a"), std::nullopt);
  table.get("c");
  EXPECT_NE(table.find("b"), nullptr);
  EXPECT_EQ(table.size(), 2u);
}

TEST(SharedSessionStates, CopiesShareOneTableBehindOneLock) {
  auto shared = std::make_shared<SharedSessionStates<int>>();
  auto copy = shared;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
  shared->lock()["s"] = 5;
  {
    auto table = copy->lock();
    ASSERT_NE(table.find("s"), nullptr);
    EXPECT_EQ(table.try_emplace("s", 9), 5);
    table.unlock();
  }
  EXPECT_EQ(shared->lock().take("s"), 5);
  EXPECT_EQ(copy->lock().find("s"), nullptr);
}

}  // namespace
}  // namespace larkspindle::node
