// The health emitter, the event correlator and the session health node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/nodes/health/event_correlator.h"
#include "larkspindle/nodes/health/event_figures.h"
#include "larkspindle/nodes/health/health_emitter.h"
#include "larkspindle/nodes/health/monitor_nodes.h"
#include "larkspindle/nodes/health/session_health.h"

namespace larkspindle::nodes::health {
namespace {

using types::RuntimeData;

// Dereferences the parse result without a check, so the text passed in must be valid JSON. The
// text "null" is valid and gives a Json null value, which is not the same as having no input.
RuntimeData json(const std::string& text) { return RuntimeData::json(*base::parse_json(text)); }

// The events of one emitter step as JSON texts with "ts" removed.
std::vector<nlohmann::json> events(const HealthEmitterNode& node, const RuntimeData& input) {
  auto out = node.step(input);
  // The time depends on the clock, so removing it lets callers compare whole events with fixed
  // values.
  for (auto& e : out) e.erase("ts");
  return out;
}

// Makes 320 silent mono samples at 16000 Hz, which is 320 / 16000 = 20 ms of sound, matching the
// 20000 µs steps used below. Media time and arrival time are separate arguments so that a caller
// can delay the arrival alone.
RuntimeData audio_frame(std::uint64_t ts_us, std::uint64_t arrival_us) {
  RuntimeData::Audio a;
  a.samples = std::vector<float>(320, 0.0F);
  a.sample_rate = 16000;
  a.channels = 1;
  a.timestamp_us = ts_us;
  a.arrival_ts_us = arrival_us;
  return a;
}

// One node takes all the inputs, and each expectation depends on the score and alerts left by the
// earlier ones, so the order of these steps matters.
TEST(HealthEmitter, UpstreamAlertsAndScores) {
  base::ManualClock clock;
  HealthEmitterNode node("he", HealthEmitterConfig{}, clock);
  using J = nlohmann::json;
  EXPECT_EQ(events(node, json(R"({"_schema":"clipping_event","is_clipping":true})")),
            std::vector<J>{J({{"type", "health"}, {"score", 1.0}, {"alerts", {"CLIPPING"}}})});
  // Repeating the same input changes neither the score nor the alert set, so nothing is emitted.
  EXPECT_TRUE(events(node, json(R"({"_schema":"clipping_event","is_clipping":true})")).empty());
  // Only the JSON value true raises; a string clears.
  EXPECT_EQ(events(node, json(R"({"_schema":"clipping_event","is_clipping":"yes"})")),
            std::vector<J>{J({{"type", "health"}, {"score", 1.0}, {"alerts", J::array()}})});
  EXPECT_EQ(events(node, json(R"({"_schema":"audio_level_event","health":0.4})"))[0]["score"], 0.4);
  // A schema's new score replaces its old one: after 0.4 the result is 0.9, with no trace of the
  // lower value.
  EXPECT_EQ(events(node, json(R"({"_schema":"audio_level_event","health":0.9})"))[0]["score"], 0.9);
  auto degraded = events(
      node,
      json(R"({"event_type":"session.health","_schema":"session_health_v1","state":"degraded"})"));
  EXPECT_EQ(degraded.at(0)["alerts"], J({"SESSION_DEGRADED"}));
  // The alert clears although this input has no "_schema", so "event_type" is enough to recognise
  // a session health event.
  EXPECT_EQ(events(node, json(R"({"event_type":"session.health","state":"ok"})")).at(0)["alerts"],
            J::array());
  // A change smaller than the threshold with unchanged alerts: nothing; exactly the threshold: an
  // event.
  EXPECT_TRUE(events(node, json(R"({"_schema":"audio_level_event","health":0.87})")).empty());
  // The change is measured from the last emitted score, not from the last one received: 0.9 to
  // 0.85 is 0.05 and emits, whereas 0.87 to 0.85 would be only 0.02. The quiet 0.87 step must
  // therefore leave the remembered score alone.
  EXPECT_EQ(events(node, json(R"({"_schema":"audio_level_event","health":0.85})")).size(), 1u);
  // Text and null: nothing.
  EXPECT_TRUE(node.step(RuntimeData::text("x")).empty());
  EXPECT_TRUE(node.step(RuntimeData::json(nullptr)).empty());
  // Where step gives an empty vector, process still has to return a value, so the ignored text
  // comes back as a successful Json null.
  auto value = base::block_on(node.process(RuntimeData::text("x")));
  EXPECT_TRUE(value->get_if<RuntimeData::Json>()->value.is_null());
}

TEST(HealthEmitter, MediaFramesScoreWithTheDriftTracker) {
  base::ManualClock clock;
  HealthEmitterNode node("he", HealthEmitterConfig{}, clock);
  // The first frame (warm-up) emits one health event with no alerts; a steady stream stays quiet.
  auto first = events(node, audio_frame(0, 1'000'000));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["type"], "health");
  EXPECT_EQ(first[0]["alerts"], nlohmann::json::array());
  std::size_t later = 0;
  // Media and arrival time both advance by 20000 µs per frame, so the distance between them stays
  // constant and the tracker has no cause to raise an alert.
  for (std::uint64_t i = 1; i < 100; ++i)
    later += node.step(audio_frame(i * 20000, 1'000'000 + i * 20000)).size();
  EXPECT_EQ(later, 0u);
  // A stream whose arrival jumps ahead raises a lead jump: a drift event before the health event.
  std::vector<nlohmann::json> seen;
  // Media time carries on evenly while every odd frame arrives 200 ms late, well past the 50 ms
  // lead threshold. Frame 101 arrives at 3220000 µs and frame 102 at 3040000 µs, so arrival times
  // even step backwards.
  for (std::uint64_t i = 100; i < 120; ++i) {
    const std::uint64_t jitter = (i % 2) * 200'000;
    for (auto& e : node.step(audio_frame(i * 20000, 1'000'000 + i * 20000 + jitter)))
      seen.push_back(e);
  }
  // Searches by type because this jitter may raise other alerts as well. The iterator stays valid
  // for the checks below since nothing is added to the vector after this point.
  auto drift =
      std::find_if(seen.begin(), seen.end(), [](const auto& e) { return e["type"] == "drift"; });
  ASSERT_NE(drift, seen.end());
  EXPECT_EQ((*drift)["threshold_ms"], 50);
  // "ts" has to be a string, as get<std::string> throws on a number, and its digits must end in
  // six zeros: "5000000" matches, "5000001" does not.
  EXPECT_TRUE(std::regex_match((*drift)["ts"].get<std::string>(), std::regex("[0-9]+000000")));
  // The drift event precedes the health event of the same step, which lists the raised alert.
  ASSERT_NE(drift + 1, seen.end());
  EXPECT_EQ((*(drift + 1))["type"], "health");
  EXPECT_THAT((*(drift + 1))["alerts"].get<std::vector<std::string>>(),
              ::testing::Contains("LEAD_JUMP"));
  // Streaming hands each event separately.
  std::size_t n = 0;
  // The callback accepts each event and counts its own calls, so the count that process_streaming
  // reports can be held against the real number of hand-overs.
  auto count = base::block_on(
      node.process_streaming(json(R"({"_schema":"clipping_event","is_clipping":true})"),
                             std::nullopt, [&](const RuntimeData&) -> types::Result<void> {
                               ++n;
                               return {};
                             }));
  EXPECT_EQ(*count, n);
}

// One unusable field discards the whole config, including its good fields, and creating the node
// still succeeds.
TEST(HealthEmitter, ConfigFallsBackAsAWhole) {
  struct Case {
    const char* params;
    std::int64_t lead;
    std::uint64_t freeze;
  };
  // A lead of -20 is kept because that field is signed. A freeze threshold of -20 does not fit its
  // unsigned field, so the valid lead of 7 is lost too and 50 comes back; the string "50" likewise
  // costs the freeze value 9. An array fills the fields in their declared order, giving lead 10
  // and freeze 20.
  const std::vector<Case> cases = {
      {"{}", 50, 500},
      {"null", 50, 500},
      {R"({"lead_threshold_ms":-20})", -20, 500},
      {R"({"freeze_threshold_ms":-20,"lead_threshold_ms":7})", 50, 500},
      {R"({"lead_threshold_ms":"50","freeze_threshold_ms":9})", 50, 500},
      {"[10, 20]", 10, 20},
  };
  for (const auto& c : cases) {
    auto node = create_health_emitter("he", *base::parse_json(c.params), std::nullopt);
    ASSERT_TRUE(node.has_value());
    // Only objects and arrays go through the config reader; for null the expected values are
    // simply those of a default-constructed config.
    HealthEmitterConfig config =
        base::parse_json(c.params)->is_object() || base::parse_json(c.params)->is_array()
            ? registry::read_config_or_defaults<HealthEmitterConfig>(*base::parse_json(c.params),
                                                                     "HealthEmitterNode", "he")
            : HealthEmitterConfig{};
    EXPECT_EQ(config.lead_threshold_ms, c.lead) << c.params;
    EXPECT_EQ(config.freeze_threshold_ms, c.freeze) << c.params;
  }
  // Negative thresholds reach the tracker as 0, never as a wrapped huge value.
  HealthEmitterConfig negative;
  negative.lead_threshold_ms = -20;
  // Without the clamp, -20 ms would become -20000 µs and wrap to 18446744073709531616 in an
  // unsigned 64-bit value, a threshold no stream could reach.
  EXPECT_EQ(health_emitter_drift_settings(negative).lead_jump_threshold_us, 0u);
  EXPECT_EQ(health_emitter_drift_settings(HealthEmitterConfig{}).av_skew_threshold_us, 80000u);
}

// Follows one incident from its first problem event to its report. The events carry timestamps
// taken from the manual clock, and the clock is advanced in step with them, so they count as
// recent when they arrive.
TEST(EventCorrelator, GroupsProblemsIntoIncidents) {
  base::ManualClock clock;
  EventCorrelatorNode node("ec", EventCorrelatorConfig{}, clock);
  const std::uint64_t t = wall_us(clock);
  const auto drift = nlohmann::json{{"type", "drift"}, {"timestamp_us", t}};
  // With the default config a problem event is recorded and also returned unchanged, so nodes
  // downstream still see it.
  EXPECT_EQ(node.process(RuntimeData::json(drift))->get_if<RuntimeData::Json>()->value, drift);
  clock.advance(std::chrono::seconds(1));
  const auto freeze = nlohmann::json{{"type", "freeze"}, {"timestamp_us", t + 1'000'000}};
  EXPECT_EQ(node.process(RuntimeData::json(freeze))->get_if<RuntimeData::Json>()->value, freeze);
  // Health events are not problems: consumed, no output.
  EXPECT_TRUE(node.process(json(R"({"type":"health","score":1.0})"))
                  ->get_if<RuntimeData::Json>()
                  ->value.is_null());
  // Audio passes through and does not close incidents.
  const RuntimeData a = audio_frame(0, 0);
  clock.advance(std::chrono::seconds(6));
  EXPECT_EQ(*node.process(a), a);
  // Six seconds after the last problem the incident is due to close, yet it is still open: the
  // audio frame was returned as it came and did not trigger the check.
  EXPECT_EQ(node.open_incidents(), 1u);
  // This JSON input is no problem itself, but its arrival closes the incident and the report
  // becomes its output.
  auto closed = node.process(json(R"({"type":"other"})"))->get_if<RuntimeData::Json>()->value;
  EXPECT_EQ(closed["event_type"], "incident");
  EXPECT_EQ(closed["_schema"], "incident_v1");
  // Only the drift and the freeze are counted; neither the health event nor the input that
  // triggered the close belongs to the incident.
  EXPECT_EQ(closed["event_count"], 2);
  EXPECT_EQ(closed["severity"], "critical");
  EXPECT_EQ(closed["pattern"], "freeze_with_drift");
  // The duration runs from the first event to the last, (t + 1000000) - t = 1000000 µs = 1000 ms.
  // The six seconds of waiting before the close are not part of it.
  EXPECT_EQ(closed["duration_ms"], 1000);
  EXPECT_TRUE(
      std::regex_match(closed["incident_id"].get<std::string>(), std::regex("inc_[0-9a-f]{8}")));
  EXPECT_EQ(closed["events"][1],
            nlohmann::json({{"type", "freeze"}, {"timestamp_us", t + 1'000'000}}));
  // A lone event closes without a report; a stale timestamp closes in the same call.
  auto single = node.process(json(R"({"is_imbalanced":true,"timestamp_us":1})"));
  // The output is the raw event, not an incident report, and no incident is left open after the
  // call.
  EXPECT_EQ(single->get_if<RuntimeData::Json>()->value["is_imbalanced"], true);
  EXPECT_EQ(node.open_incidents(), 0u);
}

// Severity is judged from the type name passed in together with the payload: an imbalance flag
// counts under the name "unknown", and an unhealthy state counts under the name "x".
TEST(EventCorrelator, SeverityPatternsAndConfig) {
  EXPECT_EQ(event_severity("unknown", *base::parse_json(R"({"is_imbalanced":true})")), 0);
  EXPECT_EQ(event_severity("timing.jitter_spike", *base::parse_json(R"({"type":"drift"})")), 1);
  EXPECT_EQ(event_severity("x", *base::parse_json(R"({"state":"unhealthy"})")), 2);
  base::ManualClock clock;
  EventCorrelatorConfig quiet;
  // With raw events off, a recorded problem returns null, so the first output that is not null
  // below must be the incident report.
  quiet.emit_raw_events = false;
  quiet.min_events_for_incident = 1;
  EventCorrelatorNode node("ec", quiet, clock);
  const std::uint64_t t = wall_us(clock);
  auto send = [&](nlohmann::json v) {
    return node.process(RuntimeData::json(std::move(v)))->get_if<RuntimeData::Json>()->value;
  };
  EXPECT_TRUE(
      send({{"_schema", "clipping_event"}, {"is_clipping", true}, {"timestamp_us", t}}).is_null());
  EXPECT_TRUE(send({{"has_dead_channel", true}, {"timestamp_us", t + 10}}).is_null());
  clock.advance(std::chrono::seconds(6));
  auto inc = send({{"type", "nothing"}});
  // The second event carries only has_dead_channel, so for the pattern a dead channel counts as an
  // imbalance.
  EXPECT_EQ(inc["pattern"], "clipping_with_imbalance");
  EXPECT_EQ(inc["severity"], "high");
  // The input had no "type" of its own; the incident lists it under its "_schema" name.
  EXPECT_EQ(inc["events"][0]["type"], "clipping_event");
  // Arrays and wrong types fall back to the defaults.
  for (const char* params : {"[1000, 3, false]", R"({"emit_raw_events":"true"})", "{}"}) {
    auto created = create_event_correlator("ec", *base::parse_json(params), std::nullopt);
    ASSERT_TRUE(created.has_value());
    EXPECT_TRUE((*created)->is_multi_input());
  }
}

// Advances the clock between calls because the node answers at most once per interval; a call that
// comes too early returns null.
TEST(SessionHealth, ScoresStatesAndLapses) {
  base::ManualClock clock;
  SessionHealthNode node(SessionHealthConfig{}, clock);
  auto step = [&](const std::string& text) {
    return node.process(json(text))->get_if<RuntimeData::Json>()->value;
  };
  auto first = step("null");
  EXPECT_EQ(first["state"], "ok");
  EXPECT_EQ(first["score"], 1.0);
  EXPECT_EQ(first["active_issues"], 0);
  clock.advance(std::chrono::milliseconds(10));
  // Only 10 ms after the first answer, so the output is held back, but the clipping issue is
  // recorded. The score checked below depends on that.
  EXPECT_TRUE(step(R"({"_schema":"clipping_event","is_clipping":true})").is_null());
  clock.advance(std::chrono::seconds(1));
  auto clipped = step(R"({"_schema":"clipping_event","is_clipping":true})");
  EXPECT_EQ(clipped["state"], "unhealthy");  // clipping forces it
  // The 1.0 is the issue's age in seconds, from the held-back call at 10 ms to this one at 1010
  // ms. The result, 0.725, rounds to 0.73. Had the early call been dropped, the age would be 0 and
  // the score 0.75.
  EXPECT_EQ(clipped["score"], 0.73);         // 1 − 0.25 × (1 + 1.0 / 10), two decimals
  EXPECT_EQ(clipped["contributors"], nlohmann::json({"clipping"}));
  // Lapse: last seen 5000 ms before the call.
  clock.advance(std::chrono::milliseconds(5000));
  auto lapsed = step(R"({"type":"health","score":0.6,"alerts":[]})");
  // An issue last seen exactly 5000 ms ago is already gone, so the limit itself counts as lapsed.
  // The upstream score of 0.6 then sets the result with no issue active.
  EXPECT_EQ(lapsed["active_issues"], 0);
  EXPECT_EQ(lapsed["state"], "degraded");
  EXPECT_EQ(lapsed["score"], 0.6);
  // Dead air counts from 3000 ms; a dead channel hides the imbalance.
  clock.advance(std::chrono::seconds(1));
  auto quiet = step(R"({"event_type":"speech.presence","state":"dead_air","duration_ms":2999})");
  // 2999 ms is one short of the dead air limit, so the event adds no issue.
  EXPECT_EQ(quiet["active_issues"], 0);
  clock.advance(std::chrono::seconds(1));
  auto dead =
      step(R"({"_schema":"channel_balance_event","has_dead_channel":true,"is_imbalanced":true})");
  EXPECT_EQ(dead["contributors"], nlohmann::json({"dead_channel"}));
  // Both inputs are exact in binary, so these are true ties: 12.5 goes to 13 and 37.5 to 38.
  // Rounding half to even would give 0.12 for the first, which is why both values are checked.
  EXPECT_EQ(round_to(0.125, 2), 0.13);
  EXPECT_EQ(round_to(0.375, 2), 0.38);
  EXPECT_EQ(issue_name(HealthIssueKind::kCadenceUnstable), "cadence_unstable");
}

TEST(SessionHealth, MultiInputAndConfig) {
  base::ManualClock clock;
  SessionHealthNode node(SessionHealthConfig{}, clock);
  node::InputMap inputs;
  inputs["a"] = json(
      R"({"_schema":"silence_event","is_sustained_silence":true,"has_intermittent_dropouts":true})");
  inputs["b"] = json(R"({"type":"drift"})");
  auto out = node.process_multi(std::move(inputs))->get_if<RuntimeData::Json>()->value;
  // Two silence flags and a drift event come in, yet two issues are active, so the count is not
  // simply one per sign of trouble.
  EXPECT_EQ(out["active_issues"], 2);
  EXPECT_TRUE(node.process_multi({})->get_if<RuntimeData::Json>()->value.is_null());
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold. Neither that value, nor
  // an array, nor a bare number makes creation fail.
  for (const char* params :
       {R"({"emit_interval_ms":4294967296,"degraded_threshold":0.9})", "[1]", "7"}) {
    auto created = create_session_health("sh", *base::parse_json(params), std::nullopt);
    ASSERT_TRUE(created.has_value());
    EXPECT_TRUE((*created)->is_multi_input());
  }
  // Reads the record directly, without the fallback to defaults, to show that the JSON integer 1
  // is accepted for a floating-point field.
  auto read = registry::config_record<SessionHealthConfig>().read(
      *base::parse_json(R"({"degraded_threshold":1})"));
  EXPECT_EQ(read->degraded_threshold, 1.0);
}

// The nodes that summarise at most once per interval hand over, at the end of the stream, the
// summary a held-back call would have led to; with nothing held back they hand over nothing.
TEST(HealthSummaries, TheEndOfTheStreamSendsWhatTheIntervalHeldBack) {
  using std::chrono::milliseconds;
  struct Step {
    milliseconds after;  // clock advance before the input
    RuntimeData input;
  };
  // Timed on arrival (no "timestamp_us").
  auto presence = [](const char* state) {
    return RuntimeData::json({{"event_type", "speech.presence"}, {"state", state}});
  };
  // Stands for a value that must be present but whose number is not fixed here.
  const nlohmann::json kAny = "(any value)";
  struct Case {
    std::string name;
    // Takes the clock as an argument so that each case gets a new node on a new clock, and returns
    // the common base type so that one loop can drive all three kinds of node.
    std::function<std::unique_ptr<node::SyncStreamingNode>(base::Clock&)> make;
    std::vector<Step> steps;
    nlohmann::json expected;  // the flushed event without its time, or null for none
  };
  auto session_health = [](base::Clock& c) {
    return std::make_unique<SessionHealthNode>(SessionHealthConfig{}, c);
  };
  auto timing = [](base::Clock& c) {
    return std::make_unique<TimingDriftNode>("td", TimingDriftConfig{}, c);
  };
  auto flow = [](base::Clock& c) {
    return std::make_unique<ConversationFlowNode>("cf", ConversationFlowConfig{}, c);
  };
  const RuntimeData clipping = json(R"({"_schema":"clipping_event","is_clipping":true})");
  // The clipping case scores 0.75 because the clock does not move between the event and the flush:
  // 1 - 0.25 × (1 + 0 / 10). Text inputs differ by node: session health still owes a summary after
  // them, whereas timing drift passes them through and owes nothing.
  const std::vector<Case> cases = {
      {"session health, every call answered",
       session_health,
       {{milliseconds(0), json("null")}, {milliseconds(1500), clipping}},
       nullptr},
      {"session health, a clipping event inside the interval",
       session_health,
       {{milliseconds(0), json("null")}, {milliseconds(10), clipping}},
       {{"event_type", "session.health"},
        {"_schema", "session_health_v1"},
        {"state", "unhealthy"},
        {"score", 0.75},
        {"contributors", {"clipping"}},
        {"active_issues", 1}}},
      {"session health, nothing but inputs that are not JSON",
       session_health,
       {{milliseconds(0), RuntimeData::text("a")}, {milliseconds(10), RuntimeData::text("b")}},
       {{"event_type", "session.health"},
        {"_schema", "session_health_v1"},
        {"state", "ok"},
        {"score", 1.0},
        {"contributors", nlohmann::json::array()},
        {"active_issues", 0}}},
      {"timing drift, one frame, reported at once",
       timing,
       {{milliseconds(0), audio_frame(0, 1'000'000)}},
       nullptr},
      {"timing drift, a frame inside the interval",
       timing,
       {{milliseconds(0), audio_frame(0, 1'000'000)},
        {milliseconds(20), audio_frame(20'000, 1'020'000)}},
       {{"_schema", "timing_report_v1"},
        {"cadence_cv", kAny},
        {"event_type", "timing.report"},
        {"jitter_ms", 0.0},  // one interval: no spread yet
        {"lead_ms", kAny},
        {"slope_ms_per_s", kAny}}},
      {"timing drift, only values that pass through",
       timing,
       {{milliseconds(0), RuntimeData::text("a")}},
       nullptr},
      {"conversation flow, a turn inside the interval",
       flow,
       {{milliseconds(0), presence("speaking")},
        {milliseconds(1000), presence("silent")},
        {milliseconds(2000), presence("speaking")}},
       {{"_schema", "conversation_flow_v1"},
        {"event_type", "conversation.flow"},
        {"window_ms", 30000},
        {"talk_pct", 33.3},
        {"silence_pct", 66.7}}},
      {"conversation flow, no segment closed",
       flow,
       {{milliseconds(0), presence("speaking")}, {milliseconds(10), presence("speaking")}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the node so that it is destroyed after it, as the node works on a reference
    // to this clock.
    base::ManualClock clock;
    auto node = c.make(clock);
    for (const Step& step : c.steps) {
      clock.advance(step.after);
      // Outputs given during the steps are not compared; only what flush hands over matters here.
      ASSERT_TRUE(node->process(step.input).has_value());
    }
    std::vector<RuntimeData> flushed;
    node::OutputCallback collect = [&](RuntimeData v) -> types::Result<void> {
      flushed.push_back(std::move(v));
      return {};
    };
    auto count = node->flush("sess", collect);
    ASSERT_TRUE(count.has_value()) << count.error().message();
    ASSERT_EQ(*count, flushed.size());
    if (c.expected.is_null()) {
      EXPECT_TRUE(flushed.empty());
      continue;
    }
    ASSERT_EQ(flushed.size(), 1u);
    nlohmann::json event = flushed[0].get_if<RuntimeData::Json>()->value;
    // The summary is stamped with the time of the flush. The clock has not moved since the last
    // step, so the expected time can be read from it now.
    EXPECT_EQ(event.at("timestamp_us"), wall_us(clock));
    event.erase("timestamp_us");
    for (const auto& [key, value] : c.expected.items()) {
      // Replaces the value only if the key exists, so a missing field still fails the comparison
      // below. That comparison covers the whole object, so an unexpected extra field fails too.
      if (value == kAny && event.contains(key)) event[key] = kAny;
    }
    EXPECT_EQ(event, c.expected);
  }
  // A refused hand-over is the flush's error.
  base::ManualClock clock;
  SessionHealthNode node(SessionHealthConfig{}, clock);
  ASSERT_TRUE(node.process(json("null")).has_value());
  // Comes at the same instant as the answered first call, so its summary is held back and the
  // flush has something to hand over.
  ASSERT_TRUE(node.process(clipping).has_value());
  node::OutputCallback refusing = [](const RuntimeData&) -> types::Result<void> {
    return std::unexpected(types::Error::execution("downstream gone"));
  };
  auto refused = node.flush(std::nullopt, refusing);
  ASSERT_FALSE(refused.has_value());
  // The callback's error comes back unchanged, with no wrapping or replacement by flush.
  EXPECT_EQ(refused.error(), types::Error::execution("downstream gone"));
}

}  // namespace
}  // namespace larkspindle::nodes::health
