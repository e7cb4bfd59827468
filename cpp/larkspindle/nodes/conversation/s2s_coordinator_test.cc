/*
 * Drives the coordinator through its streaming calls, its tick and its factory, and compares the
 * outputs as short labels. Time comes from a manual clock that moves only when a test advances it,
 * so the limits can be checked to the millisecond without sleeping. The number given to an audio
 * is its single sample, which shows in the label which utterance came out. Calls without a session
 * land in the one named "default".
 */
#include "larkspindle/nodes/conversation/s2s_coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/nodes/conversation/conversation_test_support.h"

namespace larkspindle::nodes::conversation {
namespace {

using ::testing::ElementsAre;
using testing::stream;
using types::RuntimeData;

// One sample is enough, since the coordinator forwards audio without looking inside it. Whole
// numbers suit the labels, which cut the marker to an int.
RuntimeData audio(float marker) { return RuntimeData::audio(std::vector<float>{marker}, 16000, 1); }
// Dereferences the parse result unchecked, so the text must be valid JSON. Malformed input is
// tested through Text values instead.
RuntimeData decision(const char* text) { return RuntimeData::json(*base::parse_json(text)); }

// Each output as a short label: the envelope's method (with its args) or "audio:<marker>".
std::vector<std::string> labels(const testing::Streamed& s) {
  std::vector<std::string> out;
  for (const auto& v : s.outputs) {
    if (const auto* a = v.get_if<RuntimeData::Audio>()) {
      out.push_back("audio:" + std::to_string(static_cast<int>(a->samples.as_slice()[0])));
    } else {
      // Whatever is not audio is taken to be an envelope: Text that parses as JSON and has the
      // expected keys.
      auto env = *base::parse_json(v.get_if<RuntimeData::Text>()->text);
      std::string label = env["__aux_port__"];
      // Only the first argument is shown, which covers set_context; barge_in and reset_history
      // have empty args and appear as the bare method name.
      if (!env["payload"]["args"].empty())
        label += "(" + env["payload"]["args"][0].get<std::string>() + ")";
      out.push_back(label);
    }
  }
  return out;
}

TEST(S2SCoordinator, PairsAudioWithDecisionsFirstInFirstOut) {
  base::ManualClock clock;
  S2SCoordinatorNode node(S2SCoordinatorConfig{}, clock);
  // Queued without a decision, so the call succeeds with zero outputs.
  EXPECT_EQ(*stream(node, audio(1)).result, 0u);
  auto paired = stream(node, decision(R"({"context":"Patient X is in Ward 5."})"));
  // Two context envelopes and the audio.
  EXPECT_EQ(*paired.result, 3u);
  EXPECT_THAT(labels(paired),
              ElementsAre("set_context(Patient X is in Ward 5.)", "reset_history", "audio:1"));
  EXPECT_EQ(
      paired.outputs[0].get_if<RuntimeData::Text>()->text,
      R"({"__aux_port__":"set_context","payload":{"args":["Patient X is in Ward 5."],"kwargs":{}}})");
  // A decision without context, then audio: the audio alone.
  stream(node, decision(R"({"context":null})"));
  // The decision arrived first and waited; the audio completes the pair and triggers the output in
  // its own call.
  EXPECT_THAT(labels(stream(node, audio(2))), ElementsAre("audio:2"));
  // Decisions as Text; two decisions ahead of two audios pair in order.
  stream(node, RuntimeData::text(R"( {"context":"a"} )"));
  stream(node, RuntimeData::text(R"({"context":""})"));
  stream(node, decision(R"({"context":5})"));
  // Three decisions are waiting: "a", the empty text and one with no context. Audios 3, 4 and 5
  // take them in that order.
  EXPECT_THAT(labels(stream(node, audio(3))),
              ElementsAre("set_context(a)", "reset_history", "audio:3"));
  // An empty context text is still a context; a value that is no text is none.
  EXPECT_THAT(labels(stream(node, audio(4))),
              ElementsAre("set_context()", "reset_history", "audio:4"));
  EXPECT_THAT(labels(stream(node, audio(5))), ElementsAre("audio:5"));
  // Not decisions: dropped with result 0, nothing queued.
  for (const char* text : {"not json", R"({"tool":"x"})", "[1]"})
    EXPECT_EQ(*stream(node, RuntimeData::text(text)).result, 0u) << text;
  // Both queues are empty: all five audios found their decisions, and the rejected texts left
  // nothing behind.
  EXPECT_EQ(node.pending("default"), std::make_pair(std::size_t{0}, std::size_t{0}));
}

TEST(S2SCoordinator, LateDecisionTimesOutTheAudio) {
  base::ManualClock clock;
  S2SCoordinatorNode node(S2SCoordinatorConfig{}, clock);
  base::LogCapture logs("warn");
  stream(node, audio(1));
  clock.advance(std::chrono::milliseconds(700));
  auto out = stream(node, audio(2));
  // Audio 1 has waited 700 ms against the default 600 and leaves without envelopes. Audio 2 has
  // just arrived with a wait of 0 and stays, hence the pending count of one.
  EXPECT_THAT(labels(out), ElementsAre("audio:1"));
  EXPECT_EQ(node.pending("default"), std::make_pair(std::size_t{1}, std::size_t{0}));
  bool warned = false;
  for (const auto& r : logs.records()) {
    if (r.message == "tool_path_timeout — emitting audio with no context") {
      warned = true;
      EXPECT_EQ(r.field("waited_ms"), "700");
      // Ids count from 0, so the first audio is utterance 0 although its marker is 1.
      EXPECT_EQ(r.field("utterance_id"), "0");
    }
  }
  EXPECT_TRUE(warned);

  S2SCoordinatorConfig forever;
  // With the limit off, an hour of waiting releases nothing, and the decision that finally comes
  // goes to the older of the two audios.
  forever.decision_timeout_ms = 0;
  S2SCoordinatorNode patient(forever, clock);
  stream(patient, audio(5));
  clock.advance(std::chrono::hours(1));
  EXPECT_TRUE(stream(patient, audio(6)).outputs.empty());
  EXPECT_THAT(labels(stream(patient, decision(R"({"context":"c"})"))),
              ElementsAre("set_context(c)", "reset_history", "audio:5"));
}

// Between inputs, the deadline tick sends the overdue audio of its own session, and only that.
TEST(S2SCoordinator, DeadlineTickSendsOverdueAudioWithoutContext) {
  base::ManualClock clock;
  S2SCoordinatorNode node(S2SCoordinatorConfig{}, clock);
  std::vector<RuntimeData> got;
  // Ticks one session through a new callback each time; outputs of all ticks gather in `got`, so
  // its size also shows when a tick sent nothing.
  auto tick = [&](std::optional<std::string> session) {
    node::OutputCallback cb = [&got](RuntimeData v) -> types::Result<void> {
      got.push_back(std::move(v));
      return {};
    };
    return base::block_on(node.tick(node::Tick{}, std::move(session), std::move(cb)));
  };
  stream(node, audio(1));
  stream(node, audio(2), "other");
  // One millisecond short of the default 600, so the first tick must find nothing; the next step
  // lands exactly on the limit, where the audio is due.
  clock.advance(std::chrono::milliseconds(599));
  ASSERT_TRUE(tick(std::nullopt));
  EXPECT_TRUE(got.empty());
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(tick(std::nullopt));
  ASSERT_EQ(got.size(), 1u);
  // The audio comes out equal to what went in, with no envelope before it.
  EXPECT_EQ(got[0], audio(1));
  EXPECT_EQ(node.pending("default"), std::make_pair(std::size_t{0}, std::size_t{0}));
  // This audio is just as overdue, but it waits for a tick of its own session.
  EXPECT_EQ(node.pending("other"), std::make_pair(std::size_t{1}, std::size_t{0}));
  // A session the node never saw is not created by a tick.
  ASSERT_TRUE(tick("unknown"));
  EXPECT_EQ(got.size(), 1u);

  // The node object asks for the deadline tick only while there is a time-out to watch.
  auto timed = create_s2s_coordinator("c", nlohmann::json::object(), std::nullopt);
  ASSERT_TRUE(timed);
  EXPECT_EQ((*timed)->pacing_mode(), node::PacingMode::source_wall(kDeadlineTickHz));
  auto forever = create_s2s_coordinator("c", {{"decision_timeout_ms", 0}}, std::nullopt);
  ASSERT_TRUE(forever);
  EXPECT_EQ((*forever)->pacing_mode(), node::PacingMode::reactive());
}

TEST(S2SCoordinator, BargeInWindowAndSessionsApart) {
  base::ManualClock clock;
  S2SCoordinatorConfig config;
  // The first emission is at 0 ms. The second follows 499 ms later, inside the window, and gets a
  // barge_in. The third comes 500 ms after the second, which is already outside, as the gap is
  // counted from the latest emission and not from the first.
  config.barge_in_window_ms = 500;
  S2SCoordinatorNode node(config, clock);
  stream(node, decision(R"({"context":null})"), "a");
  EXPECT_THAT(labels(stream(node, audio(1), "a")), ElementsAre("audio:1"));  // first: never
  clock.advance(std::chrono::milliseconds(499));
  stream(node, decision(R"({"context":null})"), "a");
  EXPECT_THAT(labels(stream(node, audio(2), "a")), ElementsAre("barge_in", "audio:2"));
  clock.advance(std::chrono::milliseconds(500));
  stream(node, decision(R"({"context":null})"), "a");
  EXPECT_THAT(labels(stream(node, audio(3), "a")), ElementsAre("audio:3"));  // not strictly less
  // Session "b" never pairs with "a".
  stream(node, decision(R"({"context":"b only"})"), "b");
  // "a" now holds an audio and "b" a decision; a queue shared by both sessions would have paired
  // them and left nothing pending.
  stream(node, audio(4), "a");
  EXPECT_EQ(node.pending("a"), std::make_pair(std::size_t{1}, std::size_t{0}));
  EXPECT_EQ(node.pending("b"), std::make_pair(std::size_t{0}, std::size_t{1}));
}

TEST(S2SCoordinator, FailingCallbackLosesOnlyTheUtteranceBeingEmitted) {
  base::ManualClock clock;
  S2SCoordinatorNode node(S2SCoordinatorConfig{}, clock);
  stream(node, audio(1));
  stream(node, audio(2));
  stream(node, decision(R"({"context":"x"})"));  // pairs with audio 1
  // Now two audios wait with one decision: make the callback fail on the first set_context.
  stream(node, audio(3));
  // Completes the pair of audio 2 and "y". Both have left their queues by the time the callback
  // refuses output 0, the set_context, so neither can come back.
  auto failed = stream(node, decision(R"({"context":"y"})"), std::nullopt, /*fail_at=*/0);
  ASSERT_FALSE(failed.result.has_value());
  // Audio 2 and "y" are lost; audio 3 still waits.
  EXPECT_EQ(node.pending("default"), std::make_pair(std::size_t{1}, std::size_t{0}));
  // The clock has not moved, so audio 3 is still within its limit and pairs normally with the next
  // decision.
  EXPECT_THAT(labels(stream(node, decision(R"({"context":null})"))), ElementsAre("audio:3"));
}

TEST(S2SCoordinator, QueuesAreCapped) {
  base::ManualClock clock;
  S2SCoordinatorConfig config;
  // Turns the time-out off, so the cap is the only thing that can release audio.
  config.decision_timeout_ms = 0;
  S2SCoordinatorNode node(config, clock);
  std::size_t emitted = 0;
  // Runs 65 times: the first 64 audios fill the queue, and the 65th pushes the oldest one out.
  for (std::size_t i = 0; i <= kMaxPendingPerSession; ++i)
    emitted += stream(node, audio(1)).outputs.size();
  EXPECT_EQ(emitted, 1u);  // the oldest went out without context
  EXPECT_EQ(node.pending("default").first, kMaxPendingPerSession);
}

TEST(S2SCoordinator, OutputsAreNotDeliveredUnderTheNodeLock) {
  base::ManualClock clock;
  S2SCoordinatorNode node(S2SCoordinatorConfig{}, clock);
  // Queued in advance so that the audio below pairs at once and its callback really runs.
  stream(node, decision(R"({"context":null})"), "slow");
  // While session "slow" is inside its callback, another session's input completes.
  std::atomic<bool> other_done{false};
  auto slow = base::block_on(node.process_streaming(
      audio(1), std::string("slow"), [&](const RuntimeData&) -> types::Result<void> {
        // Sends the second input from inside the callback, on another thread. If the node held its
        // lock here, that thread would block on it while this one waits in join, and the test
        // would hang instead of reporting a failure.
        std::thread t([&] {
          base::CurrentThreadRuntime rt;
          // This audio has no decision and is only queued, so the inner callback is not needed; a
          // successful return already proves that the lock could be taken.
          auto r = rt.block_on(
              node.process_streaming(audio(2), std::string("fast"),
                                     [](const RuntimeData&) -> types::Result<void> { return {}; }));
          other_done = r.has_value();
        });
        // Joined before the callback returns, so other_done is settled and the captured references
        // are still alive.
        t.join();
        return {};
      }));
  EXPECT_TRUE(other_done);
  // The decision had no context, so the audio is the only output.
  EXPECT_EQ(*slow, 1u);
}

TEST(S2SCoordinator, ParamsAndNonStreamingCalls) {
  struct Case {
    const char* params;
    const char* error;  // nullptr: created
  };
  // Covers both spellings of the keys, an array in place of an object, the same field given under
  // both names, a negative number and null. The errors are compared in full, so the prefix added
  // by the factory is checked as well.
  const std::vector<Case> cases = {
      {"{}", nullptr},
      {R"({"decisionTimeoutMs":0,"barge_in_window_ms":5})", nullptr},
      {"[100]", nullptr},
      {R"({"decision_timeout_ms":1,"decisionTimeoutMs":2})",
       "Execution error: S2SCoordinatorNode params: duplicate field `decision_timeout_ms`"},
      {R"({"decision_timeout_ms":-1})",
       "Execution error: S2SCoordinatorNode params: invalid value: integer `-1`, expected u64"},
      {"null",
       "Execution error: S2SCoordinatorNode params: invalid type: null, expected struct "
       "S2SCoordinatorConfig"},
  };
  for (const auto& c : cases) {
    auto got = create_s2s_coordinator("s", *base::parse_json(c.params), std::nullopt);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.params;
    } else {
      ASSERT_FALSE(got.has_value()) << c.params;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  auto node = create_s2s_coordinator("s", nlohmann::json::object(), std::nullopt);
  // A plain process call on the created object must give the error text that the node passes to
  // its streaming-only base.
  EXPECT_EQ(base::block_on((*node)->process(audio(1))).error().message(),
            "Execution error: S2SCoordinatorNode requires streaming mode — factory must declare "
            "is_multi_output_streaming=true");
  EXPECT_EQ(rpc_envelope("barge_in", nlohmann::json::array()).get_if<RuntimeData::Text>()->text,
            R"({"__aux_port__":"barge_in","payload":{"args":[],"kwargs":{}}})");
  // The braces make a one-element array for args. The quote and the line break must come out
  // escaped, which keeps the envelope valid JSON on a single line.
  EXPECT_EQ(rpc_envelope("set_context", {"a\"b\nc"}).get_if<RuntimeData::Text>()->text,
            R"({"__aux_port__":"set_context","payload":{"args":["a\"b\nc"],"kwargs":{}}})");
}

}  // namespace
}  // namespace larkspindle::nodes::conversation
