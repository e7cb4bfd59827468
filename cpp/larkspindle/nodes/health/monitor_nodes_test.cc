/*
 * Drives the three monitors with synthetic frames and presence events and checks the JSON they
 * return. A manually advanced clock makes the timing and flow intervals exact, while the speech
 * tests control durations through sample counts at 16 kHz. State builds up inside a node from call
 * to call, so the order of the calls within a test matters.
 */
#include "larkspindle/nodes/health/monitor_nodes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/nodes/health/event_figures.h"

namespace larkspindle::nodes::health {
namespace {

using types::RuntimeData;

// A result that is not Json becomes a marker string, which is neither null nor an object, so it
// cannot pass for an empty answer.
nlohmann::json value_of(const types::Result<RuntimeData>& r) {
  EXPECT_TRUE(r.has_value());
  const auto* j = r->get_if<RuntimeData::Json>();
  return j != nullptr ? j->value : nlohmann::json("<not json>");
}

// A constant level makes the RMS equal to its magnitude, and at the default rate 16 samples last
// one millisecond.
RuntimeData mono(float level, std::size_t samples, std::optional<std::uint64_t> ts = std::nullopt,
                 std::uint32_t rate = 16000) {
  RuntimeData::Audio a;
  a.samples = std::vector<float>(samples, level);
  a.sample_rate = rate;
  a.channels = 1;
  a.timestamp_us = ts;
  return a;
}

RuntimeData stereo(float left, float right, std::size_t frames) {
  std::vector<float> s;
  for (std::size_t i = 0; i < frames; ++i) {
    s.push_back(left);
    s.push_back(right);
  }
  return RuntimeData::audio(std::move(s), 16000, 2);
}

TEST(TimingDrift, ReportsAndAlerts) {
  base::ManualClock clock;
  TimingDriftNode node("td", TimingDriftConfig{}, clock);
  RuntimeData::Audio first;
  first.samples = std::vector<float>(320, 0.0F);
  first.sample_rate = 16000;
  first.channels = 1;
  first.timestamp_us = 0;
  first.arrival_ts_us = 1'000'000;
  // The report timer starts at 0, so the first frame is already due for a report.
  auto report = value_of(node.process(first));
  EXPECT_EQ(report["event_type"], "timing.report");
  EXPECT_EQ(report["_schema"], "timing_report_v1");
  EXPECT_EQ(report["jitter_ms"], 0.0);
  // Whole milliseconds: 999.9 ms later there is no report yet.
  clock.advance(std::chrono::microseconds(999'900));
  EXPECT_TRUE(value_of(node.process(first)).is_null());
  // Other kinds pass through untouched.
  const RuntimeData text = RuntimeData::text("x");
  EXPECT_EQ(*node.process(text), text);
  // A steady stream, then arrivals that jump around: after warm-up a lead jump and jitter spike.
  std::vector<std::string> kinds;
  // The clock stands still during this loop, 999.9 ms after the last report, so no periodic report
  // is due and the collected kinds are alerts.
  for (std::uint64_t i = 1; i < 120; ++i) {
    RuntimeData::Audio a = first;
    a.timestamp_us = i * 20'000;
    // Sixty evenly spaced frames exceed the 50 warm-up observations. After them, odd frames arrive
    // 300 ms late and even ones on time, well beyond the 100 ms lead and 50 ms jitter limits.
    a.arrival_ts_us = 1'000'000 + i * 20'000 + (i > 60 ? (i % 2) * 300'000 : 0);
    auto v = value_of(node.process(a));
    auto take = [&](const nlohmann::json& e) { kinds.push_back(e["event_type"]); };
    // One call may return null, a single event or an array of them, and the loop has to unpack
    // each shape.
    if (v.is_array()) {
      for (const auto& e : v) take(e);
    } else if (v.is_object()) {
      take(v);
    }
  }
  EXPECT_THAT(kinds, ::testing::Contains("timing.lead_jump"));
  EXPECT_THAT(kinds, ::testing::Contains("timing.jitter_spike"));
  EXPECT_EQ(timing_drift_settings(TimingDriftConfig{}).raise_after, 3u);
  EXPECT_EQ(timing_drift_settings(TimingDriftConfig{}).lead_jump_threshold_us, 100000u);
}

TEST(SpeechPresence, MonoStatesAndDeadAir) {
  SpeechPresenceNode node(SpeechPresenceConfig{});
  auto silent = value_of(node.process(mono(0.0F, 16000, 1'000'000)));
  EXPECT_EQ(silent, nlohmann::json({{"_schema", "speech_presence_v1"},
                                    {"duration_ms", 1000},
                                    {"event_type", "speech.presence"},
                                    {"state", "silent"},
                                    {"stream_id", nullptr},
                                    {"timestamp_us", 1'000'000}}));
  // Silence now totals 1500 ms, below the 2000 ms limit, and the state is unchanged, so nothing is
  // emitted.
  EXPECT_TRUE(value_of(node.process(mono(0.0F, 8000))).is_null());
  // Another 500 ms brings the run to exactly 2000 ms, which is enough because the comparison with
  // the limit is strict.
  auto dead = value_of(node.process(mono(0.0F, 8000)));
  EXPECT_EQ(dead["state"], "dead_air");
  EXPECT_EQ(dead["duration_ms"], 2000);
  EXPECT_EQ(value_of(node.process(mono(0.5F, 160)))["state"], "speaking");
  // A level exactly at the threshold (-50 dBFS) is inactive.
  SpeechPresenceNode at(SpeechPresenceConfig{});
  EXPECT_EQ(value_of(at.process(mono(std::pow(10.0F, -50.0F / 20.0F), 160)))["state"], "silent");
  // Without a sample rate every duration is 0: silence never becomes dead air.
  SpeechPresenceNode no_rate(SpeechPresenceConfig{});
  // The first of these frames emits silent; the rest repeat that state and return null.
  for (int i = 0; i < 5; ++i) (void)no_rate.process(mono(0.0F, 16000, std::nullopt, 0));
  EXPECT_TRUE(value_of(no_rate.process(mono(0.0F, 16000, std::nullopt, 0))).is_null());
  EXPECT_EQ(*node.process(RuntimeData::text("t")), RuntimeData::text("t"));
}

TEST(SpeechPresence, StereoSidesOverlapAndInterval) {
  SpeechPresenceNode node(SpeechPresenceConfig{});
  EXPECT_EQ(value_of(node.process(stereo(0.0F, 0.5F, 1600)))["state"], "speaking_right");
  // The left run restarts at 100 ms while the right one continues to 200 ms; the overlap is 100
  // ms, under its 500 ms limit.
  auto both = value_of(node.process(stereo(0.5F, 0.5F, 1600)));
  EXPECT_EQ(both["state"], "speaking_both");
  EXPECT_EQ(both["speakers"]["left"], nlohmann::json({{"active", true}, {"duration_ms", 100}}));
  // Adds 6400 frames to the 1600 before, so the overlap reaches 8000 frames, exactly 500 ms.
  EXPECT_EQ(value_of(node.process(stereo(0.5F, 0.5F, 6400)))["state"], "overlap");
  SpeechPresenceConfig every;
  // Zero differs from an absent interval: it makes every frame due, so the second identical frame
  // below also emits.
  every.emit_interval_ms = 0;
  SpeechPresenceNode chatty(every);
  EXPECT_FALSE(value_of(chatty.process(mono(0.0F, 160))).is_null());
  EXPECT_FALSE(value_of(chatty.process(mono(0.0F, 160))).is_null());
  auto read = registry::config_record<SpeechPresenceConfig>().read(
      *base::parse_json(R"({"emit_interval_ms":null})"));
  EXPECT_FALSE(read->emit_interval_ms.has_value());
  // A bad member discards the good ones too.
  auto created = create_speech_presence(
      "sp", *base::parse_json(R"({"dead_air_threshold_ms":3000,"silence_threshold_db":"x"})"),
      std::nullopt);
  // A string where a number belongs does not make creation fail; the factory still returns a node.
  ASSERT_TRUE(created.has_value());
}

TEST(ConversationFlow, SharesOfTalkOverlapAndSilence) {
  base::ManualClock clock;
  ConversationFlowConfig config;
  // With no spacing, each call that finds a recorded segment returns an event.
  config.emit_interval_ms = 0;
  ConversationFlowNode node("cf", config, clock);
  // Event times are based on the clock so that the segments fall inside the window and are not
  // pruned.
  const std::uint64_t t = wall_us(clock);
  auto presence = [&](const char* state, std::uint64_t at) {
    return value_of(node.process(RuntimeData::json(
        {{"event_type", "speech.presence"}, {"state", state}, {"timestamp_us", at}})));
  };
  EXPECT_TRUE(presence("speaking_left", t).is_null());  // no segment yet
  presence("overlap", t + 3'000'000);
  presence("silent", t + 4'000'000);
  // Closes the silence, leaving 3 s of left speech, 1 s of overlap and 1 s of silence. Left has 4
  // of 5 seconds, or 80 percent, and right has 1 of 5. The newly opened left run is not counted.
  auto flow = presence("speaking_left", t + 5'000'000);
  EXPECT_EQ(flow["left_talk_pct"], 80.0);
  EXPECT_EQ(flow["right_talk_pct"], 20.0);
  EXPECT_EQ(flow["overlap_pct"], 20.0);
  EXPECT_EQ(flow["silence_pct"], 20.0);
  EXPECT_EQ(flow["window_ms"], 30000);
  // Any input may trigger an emission from the queued segments.
  EXPECT_EQ(value_of(node.process(RuntimeData::text("tick")))["left_talk_pct"], 80.0);

  ConversationFlowNode mono_flow("cf", ConversationFlowConfig{}, clock);
  auto send = [&](const char* state, std::uint64_t at) {
    return value_of(mono_flow.process(RuntimeData::json(
        {{"event_type", "speech.presence"}, {"state", state}, {"timestamp_us", at}})));
  };
  send("silent", t);
  send("silent", t + 1'000'000);  // restarts the open run
  // Records 0.5 s of silence, measured from the repeated event. The speech that starts here is
  // still open, so talk is 0.
  auto first = send("speaking", t + 1'500'000);
  EXPECT_EQ(first["silence_pct"], 100.0);
  EXPECT_EQ(first["talk_pct"], 0.0);
  clock.advance(std::chrono::seconds(1));
  // One second is short of the default 5000 ms, so the closed speech segment is queued and null is
  // returned.
  EXPECT_TRUE(send("silent", t + 2'000'000).is_null());  // within the emit interval
}

}  // namespace
}  // namespace larkspindle::nodes::health
