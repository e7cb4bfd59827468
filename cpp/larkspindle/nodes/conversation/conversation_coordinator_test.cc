/*
 * Feeds the coordinator one input at a time on a hand-moved clock and checks what comes back
 * through three windows: the outputs given to the callback, the stored session state, and the
 * envelopes on the node's tap. Tests that look at envelopes or barge publishes first build a
 * harness, which has to exist before the input is streamed because its constructor registers the
 * session and subscribes the tap. The harness and the streamed inputs must use the same session
 * name; inputs sent without a name are read back under "default". State carries over from one
 * input to the next within a test, so the order of the calls is part of what is tested.
 */
#include "larkspindle/nodes/conversation/conversation_coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/control/session_control_bus.h"
#include "larkspindle/nodes/conversation/conversation_test_support.h"
#include "larkspindle/types/tagged_text.h"

namespace larkspindle::nodes::conversation {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::stream;
using types::RuntimeData;

// Untagged text counts as the reply channel; the side-channel test tags its text with
// encode_tagged_text instead.
RuntimeData tts(std::string text) { return RuntimeData::text(std::move(text)); }
// The text must be valid JSON, since the parse result is dereferenced without a check.
RuntimeData json(const char* text) { return RuntimeData::json(*base::parse_json(text)); }
const RuntimeData kStart = RuntimeData::json({{"is_speech_start", true}});
const RuntimeData kEnd = RuntimeData::json({{"is_speech_end", true}});

// A session on the process-wide bus whose router input and coordinator tap the test reads.
class SessionHarness {
 public:
  explicit SessionHarness(std::string session) : session_(std::move(session)) {
    control::SessionControlBus::install_global(control::SessionControlBus::create());
    control_ = control::SessionControl::create(session_);
    control::SessionControlBus::global()->register_control(control_);
    auto [tx, rx] = base::channel<control::RouterInput>(64);
    router_rx_.emplace(std::move(rx));
    // Attaching is a task, so it is run to its end here; the router input is then in place before
    // a test can cause a barge publish.
    base::block_on(control_->attach_router_input(std::move(tx)));
    // The address has to carry the node id that make() uses, or the tap would stay empty.
    tap_ = control_->subscribe_any(control::ControlAddress::out("coord"));
  }
  ~SessionHarness() { control::SessionControlBus::global()->unregister(session_); }

  // The envelopes emitted so far, as (phase or kind, turn, cancelled, error).
  std::vector<nlohmann::json> envelopes() {
    // Drains the tap without waiting, so a second call returns just what was emitted since the
    // first. This relies on the envelopes being on the tap by the time the input's call has
    // returned, unlike the barge publishes, which next_publish has to wait for.
    std::vector<nlohmann::json> out;
    while (auto v = tap_.try_recv()) out.push_back(v->get_if<RuntimeData::Json>()->value);
    return out;
  }
  // The next publish into the router (waits for the spawned publish task).
  control::RouterInput next_publish() { return *base::block_on(router_rx_->recv()); }

 private:
  std::string session_;
  std::shared_ptr<control::SessionControl> control_;
  std::optional<base::Receiver<control::RouterInput>> router_rx_;
  base::BroadcastReceiver<RuntimeData> tap_;
};

// An envelope of another kind appears under its kind name instead of being left out, so a stray
// display_text breaks the expected sequence.
std::vector<std::string> phases(const std::vector<nlohmann::json>& envs) {
  std::vector<std::string> out;
  out.reserve(envs.size());
  for (const auto& e : envs)
    out.push_back(e["kind"] == "turn_state" ? e["phase"].get<std::string>()
                                            : e["kind"].get<std::string>());
  return out;
}

// The node holds a mutex and can be neither copied nor moved; returning it as a temporary builds
// it directly in the caller's variable. The node keeps a reference to the clock, so tests declare
// the clock first.
ConversationCoordinatorNode make(base::Clock& clock,
                                 const ConversationCoordinatorConfig& config = {}) {
  return ConversationCoordinatorNode("coord", config, clock);
}

TEST(ConversationCoordinator, SplitsAReplyAndClosesItOnTheMarker) {
  SessionHarness h("coord-reply");
  base::ManualClock clock;
  auto node = make(clock);
  auto first = stream(node, tts("Hello there. How"), "coord-reply");
  EXPECT_THAT(first.texts(), ElementsAre("Hello there."));
  // The rest keeps its leading space in the buffer; the space is dropped when the sentence goes
  // out as "How are you?" below.
  EXPECT_EQ(node.session_state("coord-reply")->buffer, " How");
  auto second = stream(node, tts(" are you?<|text_end|>"), "coord-reply");
  EXPECT_THAT(second.texts(), ElementsAre("How are you?", "<|text_end|>"));
  // "Bye" has no boundary character. It still goes out, ahead of the marker, because
  // yield_partial_on_end is on by default.
  auto third = stream(node, tts("Bye<|text_end|>"), "coord-reply");
  EXPECT_THAT(third.texts(), ElementsAre("Bye", "<|text_end|>"));
  const auto envs = h.envelopes();
  // Reply text that arrives in Idle passes through AGENT_THINKING to AGENT_SPEAKING within one
  // input, so each of the two replies gives three envelopes.
  EXPECT_THAT(phases(envs), ElementsAre("AGENT_THINKING", "AGENT_SPEAKING", "IDLE",
                                        "AGENT_THINKING", "AGENT_SPEAKING", "IDLE"));
  // The clock is not advanced in this test, so the envelope's time can be compared exactly.
  const auto wall_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch())
          .count();
  // The whole object is compared: an extra key would fail, and the unused fields must be present
  // as null. The turn is 0 because no speech start has opened one.
  EXPECT_EQ(envs[0], nlohmann::json({{"kind", "turn_state"},
                                     {"turn_id", 0},
                                     {"phase", "AGENT_THINKING"},
                                     {"cancelled_turn_id", nullptr},
                                     {"error", nullptr},
                                     {"ts_ms", wall_ms}}));
  EXPECT_EQ(node.session_state("coord-reply")->phase, TurnPhase::kIdle);
}

TEST(ConversationCoordinator, WithoutPartialYieldTheRestWaitsForTheNextTurn) {
  base::ManualClock clock;
  ConversationCoordinatorConfig config;
  config.yield_partial_on_end = false;
  auto node = make(clock, config);
  // The marker is passed on even though the unfinished text before it is held back.
  EXPECT_THAT(stream(node, tts("Bye<|text_end|>")).texts(), ElementsAre("<|text_end|>"));
  EXPECT_EQ(node.session_state("default")->buffer, "Bye");
  stream(node, kStart);
  // Opening a turn empties the buffer, so "Bye" is discarded and does not run into the next reply.
  EXPECT_EQ(node.session_state("default")->buffer, "");
}

TEST(ConversationCoordinator, BargeInOpensATurnFansOutAndSwallowsTheStaleMarker) {
  SessionHarness h("coord-barge");
  base::ManualClock clock;
  auto node = make(clock);
  stream(node, kStart, "coord-barge");                     // turn 1, USER_SPEAKING
  stream(node, kEnd, "coord-barge");                       // AGENT_THINKING
  stream(node, tts("Let me think about"), "coord-barge");  // AGENT_SPEAKING
  // One second is past the 150 ms debounce and far below the 45 s silence limit, so neither
  // affects the speech start that follows.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(stream(node, kStart, "coord-barge").outputs.empty());  // barge-in: turn 2
  // One publish of Text "barge" per target, in the target's "barge_in" aux envelope.
  std::vector<std::string> targets;
  // There is one publish for each of the two default targets. They come from spawned tasks that
  // nobody awaits, so their order is not fixed and the names are collected first and compared
  // without order.
  for (int i = 0; i < 2; ++i) {
    control::RouterInput in = h.next_publish();
    targets.push_back(*in.target_node);
    EXPECT_EQ(in.data,
              RuntimeData::json({{"__aux_port__", "barge_in"}, {"payload", {{"text", "barge"}}}}));
  }
  EXPECT_THAT(targets, ::testing::UnorderedElementsAre("llm", "audio"));
  stream(node, kEnd, "coord-barge");  // AGENT_THINKING of turn 2
  // The cut-off reply's marker arrives late: dropped, turn 2 goes on.
  EXPECT_TRUE(stream(node, tts("<|text_end|>"), "coord-barge").outputs.empty());
  // The barge-in left a stale marker expected. Without that, the late marker would end turn 2
  // before its reply had begun.
  EXPECT_EQ(node.session_state("coord-barge")->phase, TurnPhase::kAgentThinking);
  // A second marker ends turn 2.
  EXPECT_THAT(stream(node, tts("<|text_end|>"), "coord-barge").texts(),
              ElementsAre("<|text_end|>"));
  const auto envs = h.envelopes();
  // The swallowed marker adds no envelope: AGENT_THINKING of turn 2 is followed directly by the
  // IDLE of the second marker.
  EXPECT_THAT(phases(envs), ElementsAre("USER_SPEAKING", "AGENT_THINKING", "AGENT_SPEAKING",
                                        "USER_SPEAKING", "AGENT_THINKING", "IDLE"));
  // The first speech start opened turn 1 from Idle and so cancelled nothing; the barge-in opened
  // turn 2 and names turn 1 as cut off.
  EXPECT_EQ(envs[3]["turn_id"], 2);
  EXPECT_EQ(envs[3]["cancelled_turn_id"], 1);
  EXPECT_EQ(envs[0]["cancelled_turn_id"], nullptr);
}

// The aux envelope is accepted both as JSON written inside a Text input and as a Json input; the
// test sends one of each.
TEST(ConversationCoordinator, AuxBargeInThroughTheControlPathAndReset) {
  SessionHarness h("coord-aux");
  base::ManualClock clock;
  ConversationCoordinatorConfig config;
  config.barge_in_targets = {"audio"};
  auto node = make(clock, config);
  // In Idle an aux barge-in only fans out.
  auto handled = base::block_on(node.process_control_message(
      RuntimeData::text(R"({"__aux_port__":"barge_in"})"), std::string("coord-aux")));
  ASSERT_TRUE(handled.has_value());
  EXPECT_TRUE(*handled);
  EXPECT_EQ(*h.next_publish().target_node, "audio");
  // No phase change is reported and the turn number stays at 0, which the cancelled_turn_id check
  // further down confirms.
  EXPECT_TRUE(h.envelopes().empty());
  // In an agent phase it cancels the turn.
  stream(node, tts("Sure, "), "coord-aux");
  // The outer dereference reads the handled flag itself, so this checks the answer and not just
  // that the call succeeded.
  EXPECT_TRUE(*base::block_on(node.process_control_message(json(R"({"__aux_port__":"barge_in"})"),
                                                           std::string("coord-aux"))));
  EXPECT_EQ(*h.next_publish().target_node, "audio");
  EXPECT_FALSE(*base::block_on(
      node.process_control_message(json(R"({"__aux_port__":"other"})"), std::string("coord-aux"))));
  // Reset: the next turn number, cancelled = the previous one, error "reset".
  stream(node, json(R"({"__aux_port__":"reset"})"), "coord-aux");
  const auto envs = h.envelopes();
  EXPECT_THAT(phases(envs),
              ElementsAre("AGENT_THINKING", "AGENT_SPEAKING", "USER_SPEAKING", "IDLE"));
  // The numbers run on: the aux barge-in cancels turn 0 and opens turn 1, then the reset cancels
  // turn 1 and opens turn 2.
  EXPECT_EQ(envs[2]["cancelled_turn_id"], 0);
  EXPECT_EQ(envs[3]["turn_id"], 2);
  EXPECT_EQ(envs[3]["cancelled_turn_id"], 1);
  EXPECT_EQ(envs[3]["error"], "reset");
}

TEST(ConversationCoordinator, DebouncesSpeechStartsWhileTheUserSpeaks) {
  base::ManualClock clock;
  auto node = make(clock);
  stream(node, kStart);
  // 100 ms is inside the 150 ms debounce, so the repeated start opens no turn.
  clock.advance(std::chrono::milliseconds(100));
  stream(node, kStart);
  EXPECT_EQ(node.session_state("default")->turn_id, 1u);
  // The third start comes 300 ms after the first and 200 ms after the ignored one, which is past
  // the debounce whichever of the two it is measured from.
  clock.advance(std::chrono::milliseconds(200));
  stream(node, kStart);
  EXPECT_EQ(node.session_state("default")->turn_id, 2u);
  // "true" as a string is not a speech start.
  stream(node, json(R"({"is_speech_start":"true"})"));
  EXPECT_EQ(node.session_state("default")->turn_id, 2u);
}

TEST(ConversationCoordinator, SpeculativeFirstChunkStopsAtTheFirstSoftBoundary) {
  base::ManualClock clock;
  ConversationCoordinatorConfig config;
  config.first_chunk_min_chars = 10;
  auto node = make(clock, config);
  // Counting from 1, the comma is character 5 and the next spaces are 6 and 8, all before the
  // threshold of 10. The first soft boundary from there on is the space at 14, and it stays in the
  // chunk as its last character.
  EXPECT_THAT(stream(node, tts("Well, I think that we")).texts(), ElementsAre("Well, I think "));
  EXPECT_EQ(node.session_state("default")->buffer, "that we");
  // Later chunks of the reply use hard boundaries only.
  EXPECT_THAT(stream(node, tts(" could, maybe. Then")).texts(),
              ElementsAre("that we could, maybe."));
  // The space at character 3 ends the chunk " , ", whose leading space is then removed. Trimming
  // comes after the count, so leading white space still counts towards the threshold.
  EXPECT_EQ(soft_boundary_split(" , x", 3)->chunk, ", ");
  EXPECT_FALSE(soft_boundary_split("abc", 1).has_value());
  EXPECT_FALSE(soft_boundary_split(" x", 1).has_value());  // empty head: no chunk
  // The dash is one character but three bytes in UTF-8; it has to land in the chunk whole.
  EXPECT_EQ(soft_boundary_split("a\u2014b", 2)->chunk, "a\u2014");
}

TEST(ConversationCoordinator, WatchdogEndsASilentReplyBeforeTheInput) {
  SessionHarness h("coord-watch");
  base::ManualClock clock;
  auto node = make(clock);
  stream(node, tts("Half a sentence"), "coord-watch");
  // 46 s is just over the default silence limit of 45 s.
  clock.advance(std::chrono::seconds(46));
  auto out = stream(node, kStart, "coord-watch");
  // Both outputs come from the call that delivers the speech start: the watchdog first sends the
  // partial text and a marker the LLM never sent, then the start is applied. Without the watchdog
  // this start would be a barge-in and the half sentence would be lost.
  EXPECT_THAT(out.texts(), ElementsAre("Half a sentence", "<|text_end|>"));
  const auto envs = h.envelopes();
  EXPECT_THAT(phases(envs),
              ElementsAre("AGENT_THINKING", "AGENT_SPEAKING", "IDLE", "USER_SPEAKING"));
  EXPECT_EQ(envs[2]["error"], "llm_silence_timeout");
  EXPECT_EQ(envs[3]["cancelled_turn_id"], nullptr);  // handled in Idle: not a barge-in
}

TEST(ConversationCoordinator, SideChannelsOtherKindsAndCallbackErrors) {
  SessionHarness h("coord-misc");
  base::ManualClock clock;
  auto node = make(clock);
  auto think =
      stream(node, RuntimeData::text(types::encode_tagged_text("thinking…<|text_end|>", "think")),
             "coord-misc");
  EXPECT_TRUE(think.outputs.empty());
  auto envs = h.envelopes();
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0]["kind"], "display_text");
  EXPECT_EQ(envs[0]["channel"], "think");
  // The end marker is cut from side-channel text and does not end a reply; the phase stays Idle as
  // well.
  EXPECT_EQ(envs[0]["text"], "thinking…");
  EXPECT_EQ(node.session_state("coord-misc")->phase, TurnPhase::kIdle);
  // Audio, unknown JSON and tts text while the user speaks: dropped, the call succeeds with 0.
  auto audio =
      stream(node, RuntimeData::audio(std::vector<float>(4, 0.0F), 16000, 1), "coord-misc");
  EXPECT_EQ(*audio.result, 0u);
  EXPECT_EQ(*stream(node, json(R"({"hello":1})"), "coord-misc").result, 0u);
  stream(node, kStart, "coord-misc");
  // Neither the sentence nor the marker gets through while the user speaks.
  EXPECT_EQ(*stream(node, tts("Ignored. <|text_end|>"), "coord-misc").result, 0u);
  // A failing callback is the call's result; the state change stands.
  stream(node, kEnd, "coord-misc");
  // The speech end before this moves the session to AGENT_THINKING, where reply text is accepted
  // again. The callback then fails on the first output.
  auto failed = stream(node, tts("One. Two. "), "coord-misc", /*fail_at=*/0);
  ASSERT_FALSE(failed.result.has_value());
  EXPECT_EQ(failed.result.error().message(), "Execution error: downstream gone");
  // State is applied before outputs are handed over, so a failed delivery does not roll the phase
  // back.
  EXPECT_EQ(node.session_state("coord-misc")->phase, TurnPhase::kAgentSpeaking);
}

TEST(ConversationCoordinator, WithoutABusTheTextStillFlows) {
  base::ManualClock clock;
  auto node = make(clock);
  // "no-such-session" is not on the bus: envelopes and the fan-out are skipped.
  auto out = stream(node, tts("Fine. "), "no-such-session");
  EXPECT_THAT(out.texts(), ElementsAre("Fine."));
  // The agent is speaking here, so this is a barge-in with both default targets, yet the call
  // succeeds with a count of 0.
  EXPECT_EQ(*stream(node, kStart, "no-such-session").result, 0u);
}

TEST(ConversationCoordinator, NonStreamingCallsAndParams) {
  auto node = create_conversation_coordinator("c", nlohmann::json::object(), std::nullopt);
  ASSERT_TRUE(node.has_value());
  auto single = base::block_on((*node)->process(tts("x")));
  EXPECT_EQ(single.error().message(),
            "Execution error: ConversationCoordinatorNode requires streaming mode — callers must "
            "use process_streaming()");
  // An empty input list gets its own error, not the one about streaming mode.
  EXPECT_EQ(base::block_on((*node)->process_multi({})).error().message(),
            "Execution error: No input data provided");

  struct Case {
    const char* params;
    std::uint64_t min_len;
    std::uint64_t timeout;
    std::vector<std::string> targets;
  };
  // Keys are read in camelCase or snake_case, and fields not given keep their defaults. An empty
  // target list stays empty and does not fall back to the default pair. An array is read by
  // position: "[.]" is the split pattern and 4 the minimum sentence length. The bare number 42
  // cannot be read as a record and gives the defaults.
  const std::vector<Case> cases = {
      {R"({"llmSilenceTimeoutMs":1000})", 2, 1000, {"llm", "audio"}},
      {R"({"min_sentence_length":5,"bargeInTargets":[]})", 5, 45000, {}},
      // A duplicate key (key and alias) or a wrong type: the whole default record.
      {R"({"barge_in_targets":["x"],"bargeInTargets":["y"]})", 2, 45000, {"llm", "audio"}},
      {R"({"min_sentence_length":"3"})", 2, 45000, {"llm", "audio"}},
      {R"(["[.]", 4])", 4, 45000, {"llm", "audio"}},
      {"42", 2, 45000, {"llm", "audio"}},
  };
  for (const auto& c : cases) {
    base::LogCapture logs("warn");
    const auto config = registry::read_config_or_defaults<ConversationCoordinatorConfig>(
        *base::parse_json(c.params), kConversationCoordinatorType, "c");
    EXPECT_EQ(config.min_sentence_length, c.min_len) << c.params;
    EXPECT_EQ(config.llm_silence_timeout_ms, c.timeout) << c.params;
    EXPECT_THAT(config.barge_in_targets, ElementsAreArray(c.targets)) << c.params;
  }
  // The schema lists the snake_case names, although params may use the camelCase ones too.
  const auto schema = conversation_coordinator_config_schema();
  EXPECT_EQ(schema["properties"]["min_sentence_length"]["default"], 2);
  // The descriptions are compared character for character. After C++ unescaping, the example
  // pattern holds two backslashes before the n and the default set holds one.
  EXPECT_EQ(schema["properties"]["split_pattern"]["description"],
            "Split pattern (boundary chars) for sentence detection, e.g. `\"[.!?;\\\\n]+\"`. If "
            "None, uses `.!?;\\n`.");
  EXPECT_EQ(schema["properties"]["barge_in_targets"]["description"],
            "Node IDs to fan a user-barge to as aux-port publishes on `<node>.in.barge_in`. Fires "
            "only when VAD `is_speech_start` arrives in an agent phase (i.e. a real cut-off, not "
            "the opening of a fresh turn). Empty list disables server-side fanout and the client "
            "retains responsibility for publishing barge-in.\n\nDefault `[\"llm\", \"audio\"]` "
            "matches the `zide_r2u_dezuza_zazove` manifest. For the single-node LFM2 pipeline set "
            "this to `[\"audio\"]`.");
}

}  // namespace
}  // namespace larkspindle::nodes::conversation
