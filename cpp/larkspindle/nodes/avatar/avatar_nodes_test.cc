/*
 * Checks the avatar nodes first as plain calculations and then through their coroutine entry
 * points, run to completion with block_on. Envelope timing and sorting come first, then the audio,
 * idle and avatar nodes, each with tables of boundary values for calculation or configuration. The
 * last test joins the two producers' slots to the avatar node through a sink, the one place where
 * all three work together. Its steps depend on order, since each publication changes what the next
 * tick sees.
 */
#include "larkspindle/nodes/avatar/avatar_nodes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/json_writer.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/node/node_sink.h"
#include "larkspindle/nodes/avatar/envelope.h"

namespace larkspindle::nodes::avatar {
namespace {

using types::RuntimeData;

// The parse result is dereferenced without a check, so callers must pass valid JSON.
nlohmann::json params(const char* text) { return *base::parse_json(text); }
RuntimeData json(const char* text) { return RuntimeData::json(params(text)); }

// The default 1600 samples at 16000 Hz hold 0.1 s, which is 44 whole cycles of 440 Hz. With no
// partial cycle the RMS is the amplitude divided by √2, the figure the loudness checks rely on.
RuntimeData sine(float amplitude, std::size_t n = 1600) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 *
                                                   static_cast<double>(i) / 16000.0));
  return RuntimeData::audio(types::AudioSamples(std::move(s)), 16000, 1);
}

// The arguments are (seq, time), but the tick's fields take the time before the sequence number;
// 33333 µs is about one period at 30 Hz.
node::Tick tick_at(std::uint64_t seq, std::uint64_t ts_us) {
  return {"wall:30", ts_us, seq, ts_us + 33333};
}

TEST(AvatarEnvelopes, PresentationTimeAndOrder) {
  // 1999 µs must come out as 1 ms, which shows that the conversion truncates and does not round.
  RuntimeData audio_meta = sine(0.1f, 4);
  audio_meta.get_if<RuntimeData::Audio>()->metadata = params(R"({"pts_us":1999})");
  // The metadata time is a string and so unusable, which makes the audio's own timestamp of 5000
  // µs the expected source, giving 5 ms.
  RuntimeData audio_ts = sine(0.1f, 4);
  audio_ts.get_if<RuntimeData::Audio>()->metadata = params(R"({"pts_us":"x"})");
  audio_ts.get_if<RuntimeData::Audio>()->timestamp_us = 5000;
  struct Case {
    RuntimeData value;
    std::optional<std::uint64_t> pts;
    std::string_view label;
  };
  // A presentation time given as a string, a negative number or a fraction counts as absent, while
  // the label still follows the kind. A kind that is not a string, or a JSON array, falls back to
  // the label "json", and text is "other" even when it contains an envelope.
  const std::vector<Case> cases = {
      {json(R"({"kind":"skeletal_pose","pts_ms":12})"), 12, "skeletal_pose"},
      {json(R"({"kind":"blendshapes","pts_ms":"12"})"), std::nullopt, "blendshapes"},
      {json(R"({"kind":"blendshapes","pts_ms":-3})"), std::nullopt, "blendshapes"},
      {json(R"({"kind":"blendshapes","pts_ms":1.5})"), std::nullopt, "blendshapes"},
      {json(R"({"kind":7})"), std::nullopt, "json"},
      {json("[1,2]"), std::nullopt, "json"},
      {audio_meta, 1, "audio"},
      {audio_ts, 5, "audio"},
      {sine(0.1f, 4), std::nullopt, "audio"},
      {RuntimeData::text(R"({"kind":"render_ready"})"), std::nullopt, "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(envelope_pts_ms(c.value), c.pts) << c.value.debug();
    // The trace form is a signed number and marks a missing time with -1.
    EXPECT_EQ(trace_pts_ms(c.value), c.pts ? static_cast<std::int64_t>(*c.pts) : -1);
    EXPECT_EQ(trace_kind_label(c.value), c.label);
  }
  std::vector<RuntimeData> list = {json(R"({"kind":"a","pts_ms":30})"), json(R"({"kind":"b"})"),
                                   json(R"({"kind":"c","pts_ms":10})"), json(R"({"kind":"d"})"),
                                   json(R"({"kind":"e","pts_ms":10})")};
  sort_by_pts(list);
  std::string order;
  for (const auto& v : list) order += *envelope_kind(v);
  // Values without a time come first in their input order (b, d), then the two at 10 in their
  // input order (c, e), then a at 30. The tie between c and e would expose an unstable sort.
  EXPECT_EQ(order, "bdcea");
}

TEST(Audio2Face, MouthOpeningFromLoudness) {
  Audio2FaceNode node("a2f", kDefaultMouthOpenScale);
  EXPECT_EQ(node.mouth_open(sine(0.0f)), 0.0f);
  // The RMS of about 0.707 times 6 is about 4.24, so this checks the upper clamp.
  EXPECT_EQ(node.mouth_open(sine(1.0f)), 1.0f);
  // 0.1 / √2 × 6 = 0.4243, inside the range and so not clamped.
  EXPECT_NEAR(node.mouth_open(sine(0.1f)), 0.4243, 1e-3);
  EXPECT_EQ(
      node.mouth_open(RuntimeData::audio(types::AudioSamples(std::vector<float>{}), 16000, 1)),
      0.0f);
  // The calls above only calculated; mouth_open on its own must not publish.
  EXPECT_EQ(node.weights().latest(), nullptr);

  // Every input is published and emitted, text included (with a wall-clock pts).
  RuntimeData half =
      RuntimeData::audio(types::AudioSamples(std::vector<float>(8, 0.5f / 6.0f)), 16000, 1);
  half.get_if<RuntimeData::Audio>()->timestamp_us = 777;
  std::vector<RuntimeData> out;
  // The first input holds eight equal samples of 0.5/6, whose RMS is the same 0.5/6, so a scale of
  // 6 yields 0.5. The text input follows it to show that non-audio replaces the weights with 0.
  for (const RuntimeData& in : {half, RuntimeData::text("hi")}) {
    node::BasicNodeSink sink("s", "a2f");
    auto n =
        base::block_on(node.process_streaming(in, sink, [&](RuntimeData v) -> types::Result<void> {
          out.push_back(std::move(v));
          return {};
        }));
    EXPECT_EQ(n, types::Result<node::OutputCount>(1));
  }
  ASSERT_EQ(out.size(), 2u);
  const auto& first = out[0].get_if<RuntimeData::Json>()->value;
  EXPECT_EQ(first["kind"], "weights");
  EXPECT_EQ(first["pts_us"], 777);
  EXPECT_NEAR(first["mouth_open"].get<double>(), 0.5, 1e-6);
  // 10^15 µs after the epoch falls in 2001, so a fallback to 0 or to a small media time would fail
  // here.
  EXPECT_GT(out[1].get_if<RuntimeData::Json>()->value["pts_us"].get<std::uint64_t>(),
            1'000'000'000'000'000ull);
  auto latest = node.weights().latest();
  ASSERT_NE(latest, nullptr);
  // Publications are numbered from 0, so 1 means both inputs were published, and the zero opening
  // below belongs to the text.
  EXPECT_EQ(latest->seq, 1u);
  EXPECT_EQ(latest->value.mouth_open, 0.0f);
  EXPECT_TRUE(latest->value.named.empty());
  auto multi = base::block_on(node.process_multi({{"in", sine(1.0f)}}));
  ASSERT_FALSE(multi.has_value());
  EXPECT_EQ(multi.error().message(),
            "Execution error: Audio2FaceNode does not consume multi-input");

  // Only a positive number changes the scale; zero, a negative, a string and parameters that are
  // not an object all keep 6.
  for (auto [p, scale] : {std::pair{"{}", 6.0f},
                          {R"({"mouth_open_scale":0})", 6.0f},
                          {R"({"mouth_open_scale":-2})", 6.0f},
                          {R"({"mouth_open_scale":"6"})", 6.0f},
                          {R"({"mouth_open_scale":2})", 2.0f},
                          {"[1]", 6.0f}}) {
    auto created = create_audio2face("a", params(p), std::nullopt);
    // The first dereference opens the result and the second the owning pointer; the reference cast
    // throws if the factory built another type.
    EXPECT_EQ(dynamic_cast<Audio2FaceNode&>(**created).mouth_open_scale(), scale) << p;
    EXPECT_EQ((*created)->snapshot_producers().count("weights"), 1u);
  }
}

TEST(IdleAnimation, BreathingAndBlinking) {
  IdleAnimationNode node("idle", IdleAnimationSettings{});
  const node::Tick t = tick_at(0, 0);
  EXPECT_EQ(node.pose_for(0, t).phase, 0.0f);
  // With the defaults a breath is 4 × 30 = 120 ticks, so tick 30 is a quarter turn, and tick 120
  // below starts the next breath at 0.
  EXPECT_EQ(node.pose_for(30, t).phase, 1.5707964f);
  EXPECT_EQ(node.pose_for(120, t).phase, 0.0f);
  for (std::uint64_t k : {0, 1, 2, 120, 121, 122}) EXPECT_EQ(node.pose_for(k, t).blink, 1.0f) << k;
  for (std::uint64_t k : {3, 60, 119, 123}) EXPECT_EQ(node.pose_for(k, t).blink, 0.0f) << k;
  // A duration of 0 keeps the eyes open even at k = 0, where a blink would otherwise start.
  IdleAnimationNode never("i", IdleAnimationSettings{30, 4.0f, 120, 0});
  EXPECT_EQ(never.pose_for(0, t).blink, 0.0f);
  // 0.01 s at 30 Hz is 0.3 ticks, which is raised to 1, so the phase is 0 at any whole tick.
  IdleAnimationNode fast("i", IdleAnimationSettings{30, 0.01f, 120, 3});
  EXPECT_EQ(fast.pose_for(17, t).phase, 0.0f);

  struct Case {
    const char* params;
    IdleAnimationSettings expected;
  };
  // The rate is rejected when it is 0, a fraction, or 4294967296, one more than 32 bits can hold.
  // Accepted keys in the same object still apply, as the breath of 2 s and the blink duration of 0
  // show.
  for (const auto& c : std::vector<Case>{
           {R"({"breathe_period_sec":0,"rate_hz":0,"blink_period_frames":0})", {30, 4.0f, 120, 3}},
           {R"({"breathe_period_sec":-1,"rate_hz":12.5})", {30, 4.0f, 120, 3}},
           {R"({"breathe_period_sec":2,"rate_hz":4294967296,"blink_duration_frames":0})",
            {30, 2.0f, 120, 0}},
           {R"({"rate_hz":25,"blink_period_frames":10})", {25, 4.0f, 10, 3}},
           {"null", {30, 4.0f, 120, 3}}}) {
    const auto s = read_idle_animation_settings(params(c.params));
    EXPECT_EQ(
        std::tuple(s.rate_hz, s.breathe_period_sec, s.blink_period_frames, s.blink_duration_frames),
        std::tuple(c.expected.rate_hz, c.expected.breathe_period_sec,
                   c.expected.blink_period_frames, c.expected.blink_duration_frames))
        << c.params;
  }

  // A tick publishes and emits the same pose; the frame index and time come from the tick.
  std::vector<RuntimeData> out;
  node::BasicNodeSink sink("s", "idle");
  // Ticks are numbered from 100 while the node counts from 0. The last one therefore has frame
  // index 130 but k = 30, which tells the two counters apart.
  for (std::uint64_t i = 0; i < 31; ++i) {
    auto r = base::block_on(
        node.tick(tick_at(i + 100, i * 33333), sink, [&](RuntimeData v) -> types::Result<void> {
          out.push_back(std::move(v));
          return {};
        }));
    ASSERT_TRUE(r.has_value());
  }
  const auto& last = out.back().get_if<RuntimeData::Json>()->value;
  // The phase is the float nearest π/2 widened to double, hence its digits; the time is 30 × 33333
  // = 999990. The text comparison also fixes the key order, which is alphabetical because the JSON
  // object sorts its keys.
  EXPECT_EQ(
      base::json_to_string(last),
      R"({"blink":0.0,"frame_idx":130,"kind":"idle_pose","phase":1.5707963705062866,"pts_us":999990})");
  auto pose = node.idle_pose().latest();
  ASSERT_NE(pose, nullptr);
  // The slot's own publication number, 30 after 31 ticks, is independent of the tick's index.
  EXPECT_EQ(pose->seq, 30u);
  EXPECT_EQ(pose->pts_us, 999990u);
  EXPECT_EQ(node.pacing_mode(), node::PacingMode::source_wall(30));
  auto refused = base::block_on(node.process(RuntimeData::text("x")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Execution error: IdleAnimationNode is SourceWall-paced; it does not consume reactive "
            "inputs");
}

TEST(Avatar, DriveSourceFromSnapshots) {
  AvatarNode node("av", AvatarSettings{});
  // Only the presentation time varies; frame_for does not look at the publication time or number,
  // so both stay 0.
  auto weights_at = [](std::uint64_t pts) {
    return std::make_shared<const Snapshot<BlendshapeWeights>>(
        Snapshot<BlendshapeWeights>{{{}, 0.5f}, pts, 0, 0});
  };
  // A default snapshot has time 0, a full second before most cases' "now", yet it must still be
  // chosen, because idle has no age limit.
  auto idle = std::make_shared<const Snapshot<IdlePose>>();
  struct Case {
    std::uint64_t now;
    std::optional<std::uint64_t> weights_pts;
    bool with_idle;
    std::uint8_t byte;
  };
  // The window is 100000 µs to each side: 900000 and 1100000 are accepted, while 899999 and
  // 1100001 fall one microsecond outside. The case at 50000 checks that the lower bound stops at 0
  // instead of wrapping.
  const std::vector<Case> cases = {
      {1'000'000, std::nullopt, false, kAvatarNoneByte},
      {1'000'000, std::nullopt, true, kAvatarIdleByte},
      {1'000'000, 900'000, true, kAvatarWeightsByte},
      {1'000'000, 1'100'000, false, kAvatarWeightsByte},
      {1'000'000, 899'999, true, kAvatarIdleByte},
      {1'000'000, 1'100'001, false, kAvatarNoneByte},
      {50'000, 0, false, kAvatarWeightsByte},
  };
  // One node serves all the cases, so the frame numbers must run on from 0 without gaps.
  std::uint64_t n = 0;
  for (const auto& c : cases) {
    auto frame = node.frame_for(c.now, c.weights_pts ? weights_at(*c.weights_pts) : nullptr,
                                c.with_idle ? idle : nullptr);
    EXPECT_EQ(frame.pixel_data, types::Bytes{c.byte}) << c.now << " " << c.weights_pts.value_or(0);
    EXPECT_EQ(frame.frame_number, n++);
    EXPECT_EQ(frame.is_keyframe, c.byte == kAvatarNoneByte || frame.frame_number == 0);
    EXPECT_EQ(frame.timestamp_us, c.now);
    EXPECT_EQ(std::tuple(frame.width, frame.height, frame.format),
              std::tuple(512u, 512u, types::PixelFormat::kRgb24));
  }
  // A window of 0 accepts only an exact match: weights at 5 drive the frame at 5, weights at 6 do
  // not. Zero is also kept as a width, since the size has no lower limit.
  AvatarNode exact("av",
                   read_avatar_settings(params(R"({"weights_fresh_us":0,"width":0,"height":2})")));
  EXPECT_EQ(exact.frame_for(5, weights_at(5), nullptr).pixel_data,
            types::Bytes{kAvatarWeightsByte});
  EXPECT_EQ(exact.frame_for(5, weights_at(6), nullptr).pixel_data, types::Bytes{kAvatarNoneByte});
  EXPECT_EQ(exact.settings().width, 0u);

  // Through a tick, with the producers' slots wired as the router wires them.
  Audio2FaceNode a2f("a2f", kDefaultMouthOpenScale);
  IdleAnimationNode idle_node("idle", IdleAnimationSettings{});
  node::BasicNodeSink wired(
      "s", "av", nullptr,
      {{"weights", a2f.weights().producer()}, {"idle_pose", idle_node.idle_pose().producer()}});
  // Ticks the avatar node once and returns the driver byte. The starting 0xFF is none of the three
  // valid bytes, so it would reveal a callback that was not called.
  auto tick_byte = [&](std::uint64_t ts) {
    std::uint8_t got = 0xFF;
    auto r =
        base::block_on(node.tick(tick_at(0, ts), wired, [&](RuntimeData v) -> types::Result<void> {
          got = v.get_if<RuntimeData::Video>()->pixel_data.at(0);
          return {};
        }));
    EXPECT_TRUE(r.has_value());
    return got;
  };
  // The slots are wired but empty, which must read as no driver and not as an error.
  EXPECT_EQ(tick_byte(1000), kAvatarNoneByte);
  node::BasicNodeSink idle_sink("s", "idle");
  ASSERT_TRUE(base::block_on(idle_node.tick(
      tick_at(0, 1000), idle_sink, [](const RuntimeData&) -> types::Result<void> { return {}; })));
  // The idle pose has now been published and no weights exist yet.
  EXPECT_EQ(tick_byte(1000), kAvatarIdleByte);
  RuntimeData voice = sine(0.3f);
  voice.get_if<RuntimeData::Audio>()->timestamp_us = 2000;
  ASSERT_TRUE(base::block_on(a2f.process(voice)).has_value());
  // The voice is stamped 2000, equal to this tick's time, so the weights take over from the idle
  // pose that is still in its slot.
  EXPECT_EQ(tick_byte(2000), kAvatarWeightsByte);
  // At 102001 the window starts at 2001, one past the weights' stamp of 2000, so the frame returns
  // to idle although the weights snapshot is still there.
  EXPECT_EQ(tick_byte(2000 + 100001), kAvatarIdleByte);
}

}  // namespace
}  // namespace larkspindle::nodes::avatar
