// The speculative VAD gate's metrics record, its decision step and its load-time schema
// registration. (Forwarding and the lookback ring are covered with the other built-in nodes.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "larkspindle/base/clock.h"
#include "larkspindle/base/log.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/nodes/audio/stream_nodes.h"
#include "larkspindle/registry/schema_inventory.h"

namespace larkspindle::nodes::audio {
namespace {

using nlohmann::json;
using types::RuntimeData;

// Builds one-channel audio, so the number of samples equals the number of frames and the totals
// below can be read directly as sample positions.
RuntimeData mono(std::vector<float> samples) {
  return RuntimeData::audio(types::AudioSamples(std::move(samples)), 16000, 1);
}

// Streams one frame of n samples through the gate and discards whatever it forwards. ASSERT_TRUE
// leaves only this helper, which is why it returns void: the calling test carries on with the
// failure recorded.
void feed(const SpeculativeVADGate& gate, std::string_view key, size_t n) {
  node::OutputCallback sink = [](const RuntimeData&) -> types::Result<void> { return {}; };
  auto r = gate.process_streaming(mono(std::vector<float>(n, 0.25f)), key, sink);
  ASSERT_TRUE(r.has_value());
}

// The returned reference points into `out`, so the caller must keep that vector in a named
// variable while it uses the message. at(0) throws on an empty vector, so a missing message ends
// the test instead of reading past the end.
const RuntimeData::ControlMessage& only_message(const std::vector<RuntimeData>& out) {
  EXPECT_EQ(out.size(), 1u);
  const auto* msg = out.at(0).get_if<RuntimeData::ControlMessage>();
  EXPECT_NE(msg, nullptr);
  return *msg;
}

// Forwarding 480 audio samples leaves both the gauge and the record's samples() at 0, so samples()
// does not count audio. The gauge moves on confirmations, as the decision tests below show.
TEST(SpeculativeVadGateMetrics, NamedRecordAndGaugeUntouchedByForwarding) {
  SpeculativeVADGate gate(SpeculativeVADGateConfig{});
  ASSERT_NE(gate.metrics(), nullptr);
  EXPECT_EQ(gate.metrics()->name(), "speculative_vad_gate");
  feed(gate, "s", 480);
  EXPECT_EQ(gate.acceptance_gauge(), 0u);
  EXPECT_EQ(gate.metrics()->samples(), 0u);
}

TEST(SpeculativeVadGateDecision, FalsePositiveCancelsTheSegmentBySamplePosition) {
  // The wall time is pinned so that the message's timestamp_ms can be compared exactly. It is a
  // separate input from the steady time, whose value does not matter here.
  const auto wall = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'123));
  base::ManualClock clock(std::chrono::steady_clock::now(), wall);
  SpeculativeVADGate gate(SpeculativeVADGateConfig{}, clock);
  // The 1000 samples set the session's total, which is the position where the segment is taken to
  // end.
  feed(gate, "default", 1000);

  auto out = gate.emit_cancel_speculation(
      "default",
      {.duration_samples = 300, .confidence = 0.25f, .segment_ended = true, .confirmed = false});
  const auto& msg = only_message(out);
  const auto* cancel =
      std::get_if<types::ControlMessageType::CancelSpeculation>(&msg.message_type.value);
  ASSERT_NE(cancel, nullptr);
  // The range is counted back from the session total: 1000 - 300 = 700, up to 1000. Positions are
  // in samples, not milliseconds.
  EXPECT_EQ(cancel->from_timestamp, 700u);
  EXPECT_EQ(cancel->to_timestamp, 1000u);
  EXPECT_EQ(msg.segment_id, "default_0");
  EXPECT_EQ(msg.timestamp_ms, 1'700'000'123u);
  // 0.25 is exact in both float and double, so the config's float confidence still equals the
  // double in the expected JSON. A value such as 0.1 would differ after widening.
  EXPECT_EQ(msg.metadata, (json{{"reason", "vad_false_positive"},
                                {"vad_confidence", 0.25},
                                {"duration_samples", 300}}));

  // The ring is kept for a false positive; the next cancellation takes the next segment number.
  auto view = gate.session("default");
  EXPECT_EQ(view->ring.size(), 1000u);
  EXPECT_EQ(view->false_positive_count, 1u);
  EXPECT_EQ(gate.acceptance_gauge(), 0u);

  // Duration, confidence and `confirmed` are left at their defaults, and a cancellation still
  // comes out, so a segment counts as a false positive unless it is explicitly confirmed.
  auto again = gate.emit_cancel_speculation("default", {.segment_ended = true});
  EXPECT_EQ(only_message(again).segment_id, "default_1");
}

// The start position is clamped, but the reported duration is only raised to at least 1. With 100
// samples and a duration of 250, an unsigned 100 - 250 would wrap, so `from` stops at 0 while the
// metadata still says 250. With a duration of 0, the length becomes 1 and `from` is 100 - 1 = 99.
TEST(SpeculativeVadGateDecision, DurationEdgesClampToTheSession) {
  struct Case {
    uint64_t total;
    uint64_t duration;
    uint64_t from;
    uint64_t reported;
  };
  const Case cases[] = {
      {100, 0, 99, 1},     // a zero-length segment still cancels one sample
      {100, 250, 0, 250},  // longer than the session: from its start
      {0, 5, 0, 5},        // nothing forwarded yet
  };
  for (const auto& c : cases) {
    // Each case gets its own gate because they share the key "k"; with a shared gate the totals
    // would add up from case to case.
    SpeculativeVADGate gate(SpeculativeVADGateConfig{});
    // With a total of 0 nothing is fed, so the decision arrives for a key the gate has not seen
    // before and must still yield a message with the range 0 to 0.
    if (c.total > 0) feed(gate, "k", c.total);
    auto out = gate.emit_cancel_speculation(
        "k", {.duration_samples = c.duration, .segment_ended = true, .confirmed = false});
    const auto& msg = only_message(out);
    const auto& cancel =
        std::get<types::ControlMessageType::CancelSpeculation>(msg.message_type.value);
    EXPECT_EQ(cancel.from_timestamp, c.from) << c.duration;
    EXPECT_EQ(cancel.to_timestamp, c.total);
    EXPECT_EQ(msg.metadata.at("duration_samples"), c.reported);
  }
}

TEST(SpeculativeVadGateDecision, ConfirmationsEmptyTheRingAndSetTheAcceptanceGauge) {
  SpeculativeVADGate gate(SpeculativeVADGateConfig{});
  feed(gate, "s", 64);

  // A segment still running decides nothing.
  EXPECT_TRUE(gate.emit_cancel_speculation("s", {.confirmed = true}).empty());
  EXPECT_EQ(gate.session("s")->confirmed_count, 0u);
  EXPECT_EQ(gate.acceptance_gauge(), 0u);

  // The first confirmation makes 1 accepted of 1 decided, which the gauge states as 10000
  // (100.00%).
  EXPECT_TRUE(
      gate.emit_cancel_speculation("s", {.segment_ended = true, .confirmed = true}).empty());
  EXPECT_TRUE(gate.session("s")->ring.empty());
  // Emptying the ring must not reset the total: cancel ranges are computed from it, so positions
  // keep counting from the start of the session.
  EXPECT_EQ(gate.session("s")->total_samples, 64u);
  EXPECT_EQ(gate.acceptance_gauge(), 10000u);

  // The ring is already empty here, and the confirmation still counts: acceptance depends on
  // decisions, not on buffered audio.
  gate.emit_cancel_speculation("s", {.segment_ended = true, .confirmed = true});
  gate.emit_cancel_speculation("s", {.segment_ended = true, .confirmed = false});
  // 2 of 3 accepted: 66.66...% in hundredths of a percent, truncated.
  EXPECT_EQ(gate.acceptance_gauge(), 6666u);
  auto view = gate.session("s");
  EXPECT_EQ(view->confirmed_count, 2u);
  EXPECT_EQ(view->false_positive_count, 1u);
  // Three segments have ended but the counter is 1, because only the cancellation used up a
  // segment number.
  EXPECT_EQ(view->segment_counter, 1u);
}

// Bad params never stop the node from being made: it falls back to the default lookback of 150 ms
// and logs a warning. Null and an empty object give the same defaults silently, since nothing in
// them failed to read.
TEST(SpeculativeVadGateFactory, WarnsOnlyWhenGivenParamsFailToRead) {
  struct Case {
    const char* params;
    uint32_t lookback_ms;
    bool warned;
  } cases[] = {
      {"null", 150, false},
      {"{}", 150, false},
      {R"({"lookbackMs":300})", 300, false},
      {R"({"lookbackMs":"long"})", 150, true},
      {R"("fast")", 150, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // A fresh capture for each case keeps a warning logged by one from satisfying or spoiling the
    // check of the next.
    base::LogCapture capture;
    auto node = create_speculative_vad_gate("gate1", json::parse(c.params), std::nullopt);
    ASSERT_TRUE(node.has_value());
    // The factory returns the general node pointer, so the cast to the adapter is what gives
    // access to the gate's own config.
    const auto* adapter =
        dynamic_cast<const node::InlineNodeAdapter<SpeculativeVADGate>*>(node->get());
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->node().config().lookback_ms, c.lookback_ms);
    EXPECT_EQ(capture.contains(base::LogLevel::kWarn, "SpeculativeVADGate 'gate1': params"),
              c.warned);
  }
}

// The test makes no registration call itself; finding the entry shows that linking the node in is
// enough.
TEST(SpeculativeVadGateSchema, RegisteredAtLoadWithTheDefaultConfigAsParameters) {
  auto entry = registry::registered_schema("SpeculativeVADGate");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->default_params, (json{{"lookbackMs", 150},
                                         {"lookaheadMs", 50},
                                         {"sampleRate", 16000},
                                         {"vadThreshold", 0.5},
                                         {"minSpeechMs", 250},
                                         {"minSilenceMs", 100},
                                         {"padMs", 30}}));
  EXPECT_EQ(entry->schema, speculative_vad_gate_node_schema());
  EXPECT_EQ(entry->schema.description(), "Speculative VAD gate for low-latency voice interaction");
  EXPECT_EQ(entry->schema.category(), "audio");
  // ElementsAre also checks the order: audio first, then control messages.
  EXPECT_THAT(entry->schema.produces(),
              ::testing::ElementsAre(registry::RuntimeDataType::kAudio,
                                     registry::RuntimeDataType::kControlMessage));

  // The parameters agree with the schema's stated defaults and read back to the default config.
  const json& props = entry->schema.config_schema()->at("properties");
  // at() throws if a default parameter has no matching property. The size check after the loop
  // covers the other direction, a property without a default parameter.
  for (const auto& [key, value] : entry->default_params.items()) {
    EXPECT_EQ(props.at(key).at("default"), value) << key;
  }
  EXPECT_EQ(props.size(), entry->default_params.size());
  // The null pointer only carries the config type, to pick the right config_describe overload; no
  // config object is needed.
  auto read =
      config_describe(static_cast<SpeculativeVADGateConfig*>(nullptr)).read(entry->default_params);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(speculative_vad_gate_config_to_json(*read), entry->default_params);
}

TEST(SpeculativeVadGateSchema, ConfigSerialisesEveryField) {
  // Every value differs from its default and from the others, so a field that is dropped, or
  // swapped with another, shows up after the round trip.
  SpeculativeVADGateConfig c{.lookback_ms = 1,
                             .lookahead_ms = 2,
                             .sample_rate = 3,
                             .vad_threshold = 0.75f,
                             .min_speech_ms = 5,
                             .min_silence_ms = 6,
                             .pad_ms = 7};
  json j = speculative_vad_gate_config_to_json(c);
  auto back = config_describe(static_cast<SpeculativeVADGateConfig*>(nullptr)).read(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(speculative_vad_gate_config_to_json(*back), j);
  // A field the serialiser left out would be missing from both JSON values and still compare
  // equal, so two fields are also checked on the struct itself.
  EXPECT_EQ(back->pad_ms, 7u);
  EXPECT_EQ(back->vad_threshold, 0.75f);
}

}  // namespace
}  // namespace larkspindle::nodes::audio
