// The audio node types as a pipeline meets them: created by the registry from params, driven
// through the node object with real signals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "larkspindle/base/clock.h"
#include "larkspindle/base/hash.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/manifest/media_capabilities.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/node/node_sink.h"
#include "larkspindle/nodes/audio/buffer_accumulator_node.h"
#include "larkspindle/nodes/audio/evidence_node.h"
#include "larkspindle/nodes/audio/stream_nodes.h"
#include "larkspindle/nodes/core/core_nodes.h"
#include "larkspindle/registry/streaming_node_registry.h"

namespace larkspindle::nodes::core {
namespace {

using base::LogCapture;
using base::LogLevel;
using nlohmann::json;
using types::ErrorKind;
using types::Result;
using types::RuntimeData;

// ---- fixtures ---------------------------------------------------------------------------------

const registry::StreamingNodeRegistry& reg() {
  // Built on first use and shared by all tests in this program. The nodes it creates are separate
  // objects, so one test's audio state does not reach another through it.
  static const auto r =
      registry::StreamingNodeRegistry::from_providers({std::make_shared<CoreNodesProvider>()});
  return r;
}

// A failed creation is recorded with the factory's own message and yields a null pointer. EXPECT
// is used because the ASSERT macros need a function that returns void.
node::StreamingNodePtr make(std::string_view type, const json& params, std::string id = "n1") {
  auto n = reg().create_node(type, std::move(id), params, std::nullopt);
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
  return n ? std::move(*n) : nullptr;
}

types::Error make_error(std::string_view type, const json& params) {
  auto n = reg().create_node(type, "n1", params, std::nullopt);
  EXPECT_FALSE(n.has_value());
  // If creation unexpectedly succeeds there is no error to read, so a stand-alone "created" error
  // is returned; the caller's checks of kind and text then fail without touching a missing error.
  return n ? types::Error::other("created") : n.error();
}

RuntimeData audio(std::vector<float> s, uint32_t rate, uint32_t channels) {
  return RuntimeData::audio(types::AudioSamples(std::move(s)), rate, channels);
}

// The start argument is the index of the first frame within the whole signal, which keeps the
// phase continuous across calls. At 48000 Hz, start 960 begins at 0.02 s, exactly where a
// 960-frame block from start 0 ended.
std::vector<float> sine(double freq, double rate, size_t frames, double amp = 0.5,
                        size_t start = 0) {
  std::vector<float> v(frames);
  for (size_t i = 0; i < frames; ++i) {
    v[i] = static_cast<float>(
        amp * std::sin(2 * std::numbers::pi * freq * static_cast<double>(start + i) / rate));
  }
  return v;
}

// The length of the left channel drives the loop, so the right one must be at least as long.
std::vector<float> interleave(const std::vector<float>& l, const std::vector<float>& r) {
  std::vector<float> v;
  for (size_t i = 0; i < l.size(); ++i) {
    v.push_back(l[i]);
    v.push_back(r[i]);
  }
  return v;
}

// Picks every channels-th sample beginning at ch: from {L0, R0, L1, R1} with 2 channels, ch 1
// gives {R0, R1}. ch must be below channels.
std::vector<float> channel(const std::vector<float>& v, size_t channels, size_t ch) {
  std::vector<float> out;
  for (size_t i = ch; i < v.size(); i += channels) out.push_back(v[i]);
  return out;
}

// Amplitude of the component at `freq`, Hann-windowed so other tones barely leak into it.
double tone(std::span<const float> x, double freq, double rate) {
  std::complex<double> acc = 0;
  double wsum = 0;
  const size_t n = x.size();
  for (size_t i = 0; i < n; ++i) {
    // The window is 0 at both ends and 1 in the middle. Dividing by n - 1 means the input needs at
    // least two samples.
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                          static_cast<double>(n - 1));
    acc += w * x[i] * std::polar(1.0, -2 * std::numbers::pi * freq * static_cast<double>(i) / rate);
    wsum += w;
  }
  // A real sine of amplitude A puts half of it at +freq and half at -freq, so the sum comes to
  // about A/2 times wsum. For amplitude 0.5 that is 0.25 * wsum, and doubling and dividing gives
  // 0.5 back.
  return 2 * std::abs(acc) / wsum;
}

// The message must match in full, including its formatted numbers, and so must the level. A
// reworded log line in a node therefore breaks these tests.
bool has_line(const LogCapture& logs, LogLevel level, std::string_view message) {
  for (const auto& r : logs.records()) {
    if (r.level == level && r.message == message) return true;
  }
  return false;
}

Result<RuntimeData> process(const node::StreamingNode& n, RuntimeData in) {
  return base::block_on(n.process(std::move(in)));
}

// count is what the node reports as emitted and out is what the callback really received. They are
// kept apart so a test can check one against the other.
struct Streamed {
  Result<size_t> count;
  std::vector<RuntimeData> out;
};

// Drives the streaming entry point to completion for one session. The callback writes into the
// local s through a pointer, which is valid because block_on returns before s does. It accepts
// every value, so these tests do not exercise a consumer that refuses output.
Streamed stream(const node::StreamingNode& n, RuntimeData in, std::string session = "s1") {
  Streamed s;
  node::BasicNodeSink sink(std::move(session), "n1");
  auto* out = &s.out;
  s.count = base::block_on(n.process_streaming(std::move(in), sink, [out](RuntimeData d) {
    out->push_back(std::move(d));
    return Result<void>{};
  }));
  return s;
}

// The result refers into d, so d must outlive it. On a wrong type the failure is recorded and a
// static empty value is returned, which gives the reference something lasting to point to.
const RuntimeData::Audio& as_audio(const RuntimeData& d) {
  const auto* a = d.get_if<RuntimeData::Audio>();
  EXPECT_NE(a, nullptr);
  static const RuntimeData::Audio kNone;
  return a ? *a : kNone;
}

// Works like as_audio. When d is a temporary, the reference dies with the full expression, which
// is why callers copy the result into a json of their own.
const json& as_json(const RuntimeData& d) {
  const auto* j = d.get_if<RuntimeData::Json>();
  EXPECT_NE(j, nullptr);
  static const json kNull;
  return j ? j->value : kNull;
}

// ---- FastResampleNode -------------------------------------------------------------------------

TEST(FastResampleNodeTest, FixedFormConvertsA48kSineTo16kAtTheSameFrequency) {
  // The capture has to exist before the node does, because the line it looks for is logged during
  // creation. That line also shows the defaults for the params left out here: quality, channels,
  // chunk size and sinc length.
  LogCapture logs;
  auto n = make("FastResampleNode", {{"source_rate", 48000}, {"target_rate", 16000}});
  EXPECT_TRUE(has_line(logs, LogLevel::kInfo,
                       "Creating FastResampleNode: 48000 Hz -> 16000 Hz, ratio: 0.333, quality: "
                       "Medium, channels: 1, chunk_size: 1024, sinc_len: 128"));
  // With both rates given, the node does not carry the id "n1" that make passed; the form that
  // learns its rates does keep its id.
  EXPECT_EQ(n->node_id(), "");
  std::vector<float> out;
  for (size_t f = 0; f < 50; ++f) {  // 1 s in 20 ms frames
    auto r = process(*n, audio(sine(1000, 48000, 960, 0.5, f * 960), 48000, 1));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(as_audio(*r).sample_rate, 16000u);
    // The first frame has 960 samples, short of the 1024-sample chunk, so the output is valid
    // audio with no samples in it.
    if (f == 0) {
      EXPECT_TRUE(as_audio(*r).samples.empty());  // not a whole chunk yet
    }
    auto s = as_audio(*r).samples.as_slice();
    out.insert(out.end(), s.begin(), s.end());
  }
  // The input totals 50 * 960 = 48000 samples, worth 16000 at the target rate. Just 46 whole
  // chunks of 1024 fit, which is 47104 samples or about 15701 out, so the bounds leave room below
  // the full amount.
  ASSERT_GT(out.size(), 12000u);
  // Whole chunks only: never more than the input's worth.
  EXPECT_LE(out.size(), 16000u);
  // The first 1024 output samples, 64 ms at 16 kHz, are left out so that the start of the stream
  // does not distort the measured amplitude.
  std::span<const float> steady(out.data() + 1024, out.size() - 1024);
  EXPECT_NEAR(tone(steady, 1000, 16000), 0.5, 0.01);
  EXPECT_LT(tone(steady, 3000, 16000), 1e-3);
}

TEST(FastResampleNodeTest, LongStereoFramesKeepTheirChannelsAndGetNoPadding) {
  // 1500-sample frames used to be cut into zero-padded 1024-sample pieces, each deinterleaved
  // from its own start: silence was injected and every other piece swapped the channels.
  auto n =
      make("FastResampleNode", {{"source_rate", 48000}, {"target_rate", 16000}, {"channels", 2}});
  std::vector<float> out;
  size_t in_frames = 0;
  for (size_t f = 0; f < 40; ++f) {
    // Each channel has its own tone and level, so a swap would show up as the wrong frequency. The
    // offset in_frames counts frames per channel, 750 per block, although a block holds 1500
    // samples.
    auto frame =
        interleave(sine(500, 48000, 750, 0.5, in_frames), sine(1500, 48000, 750, 0.25, in_frames));
    in_frames += 750;
    auto r = process(*n, audio(std::move(frame), 48000, 2));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(as_audio(*r).channels, 2u);
    auto s = as_audio(*r).samples.as_slice();
    out.insert(out.end(), s.begin(), s.end());
  }
  // Counted per channel: 40 blocks of 750 are 30000 frames in, so at most 10000 may come out.
  EXPECT_LE(out.size() / 2, in_frames / 3);
  auto left = channel(out, 2, 0);
  auto right = channel(out, 2, 1);
  std::span<const float> l(left.data() + 512, left.size() - 512);
  std::span<const float> r(right.data() + 512, right.size() - 512);
  EXPECT_NEAR(tone(l, 500, 16000), 0.5, 0.01);
  EXPECT_NEAR(tone(r, 1500, 16000), 0.25, 0.01);
  EXPECT_LT(tone(l, 1500, 16000), 1e-3);
  EXPECT_LT(tone(r, 500, 16000), 1e-3);
  // No dropouts: every 10 ms window of the steady part carries the tone.
  for (size_t i = 0; i + 160 <= l.size(); i += 160) {
    float peak = 0;
    // A window of 160 samples holds five periods of the 500 Hz tone, so its peak should be near
    // 0.5. A window filled with silence would fall below the limit of 0.45.
    for (size_t k = i; k < i + 160; ++k) peak = std::max(peak, std::abs(l[k]));
    ASSERT_GT(peak, 0.45f) << "window at " << i;
  }
}

TEST(FastResampleNodeTest, FixedFormPassesOtherValuesAndStampsTheStreamId) {
  auto n = make("FastResampleNode",
                {{"source_rate", 16000}, {"target_rate", 8000}, {"audio_stream_id", "mic"}});
  auto text = process(*n, RuntimeData::text("hi"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, RuntimeData::text("hi"));
  // 4096 samples span several chunks, so this call reaches the resampler with enough data. The
  // configured stream id must replace the one on the frame, while the timestamp is kept.
  RuntimeData in = audio(sine(440, 16000, 4096), 16000, 1);
  in.get_if<RuntimeData::Audio>()->stream_id = "other";
  in.get_if<RuntimeData::Audio>()->timestamp_us = 77;
  auto r = process(*n, std::move(in));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(as_audio(*r).stream_id, "mic");
  EXPECT_EQ(as_audio(*r).timestamp_us, 77u);
  // A frame of another channel count is refused rather than split across the wrong channels.
  auto wrong = process(*n, audio(std::vector<float>(64, 0.1f), 16000, 2));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::kExecution);
  EXPECT_THAT(wrong.error().text(), ::testing::StartsWith("Resampling failed: "));
}

TEST(FastResampleNodeTest, CreationAndMultiInputErrors) {
  auto e = make_error("FastResampleNode", {{"source_rate", 48000}, {"target_rate", 0}});
  EXPECT_EQ(e.kind(), ErrorKind::kExecution);
  EXPECT_THAT(e.text(), ::testing::StartsWith("Failed to create resampler: "));
  // The first params select the form with fixed rates and the second, lacking a source rate, the
  // form that learns it. Both must refuse an empty set of inputs with the same message.
  for (const json& p :
       {json{{"source_rate", 48000}, {"target_rate", 16000}}, json{{"target_rate", 16000}}}) {
    auto n = make("FastResampleNode", p);
    auto r = base::block_on(n->process_multi({}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Execution error: No input data provided");
  }
}

TEST(FastResampleNodeTest, AutoFormLearnsRatesAndRebuildsWhenTheSourceChanges) {
  LogCapture logs;
  auto n = make("FastResampleNode", {{"source_rate", "auto"}, {"target_rate", 16000}}, "rs");
  EXPECT_EQ(n->node_id(), "rs");
  EXPECT_EQ(n->capability_behavior(), node::CapabilityBehavior::kAdaptive);

  // Feeds 20 ms frames to the same node on each call, so the engine left by one run is what the
  // next run meets. The frame length follows the rate: 960 samples at 48000 Hz and 882 at 44100
  // Hz. The phase starts at zero again with each run.
  auto run = [&](double rate, size_t frames) {
    std::vector<float> out;
    for (size_t f = 0; f < frames; ++f) {
      const size_t len = static_cast<size_t>(rate / 50);
      auto r =
          process(*n, audio(sine(1000, rate, len, 0.5, f * len), static_cast<uint32_t>(rate), 1));
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(as_audio(*r).sample_rate, 16000u);
      auto s = as_audio(*r).samples.as_slice();
      out.insert(out.end(), s.begin(), s.end());
    }
    return out;
  };
  auto from48 = run(48000, 50);
  EXPECT_TRUE(has_line(logs, LogLevel::kInfo,
                       "[rs] Creating resampler: 48000Hz -> 16000Hz, 1 channels, quality: Medium"));
  EXPECT_NEAR(tone(std::span<const float>(from48).subspan(1024), 1000, 16000), 0.5, 0.01);

  // Equal rates pass through untouched.
  std::vector<float> at16 = sine(300, 16000, 320);
  auto same = process(*n, audio(at16, 16000, 1));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(as_audio(*same).samples.as_slice().size(), at16.size());
  EXPECT_TRUE(std::equal(at16.begin(), at16.end(), as_audio(*same).samples.begin()));

  // A 44.1 kHz stream gets its own engine: the old 48 kHz ratio would shift the pitch.
  logs.clear();
  auto from44 = run(44100, 50);
  EXPECT_TRUE(has_line(logs, LogLevel::kInfo,
                       "[rs] Creating resampler: 44100Hz -> 16000Hz, 1 channels, quality: Medium"));
  std::span<const float> steady = std::span<const float>(from44).subspan(1024);
  EXPECT_NEAR(tone(steady, 1000, 16000), 0.5, 0.01);
  // With the 48 kHz ratio of one third, a 1000 Hz period of 44.1 samples would shrink to 14.7, and
  // 16000 / 14.7 is about 1088 Hz. Little energy there means the ratio was rebuilt.
  EXPECT_LT(tone(steady, 1088, 16000), 0.05);  // where 48 kHz ratio would put it
}

TEST(FastResampleNodeTest, AutoFormWithoutRatesPassesThrough) {
  LogCapture logs;
  auto n = make("FastResampleNode", {{"channels", 2}}, "rs");
  // The frame says one channel and the params say two. The configured count is what appears on the
  // output, with the two samples themselves unchanged.
  auto r = process(*n, audio({0.1f, 0.2f}, 22050, 1));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(as_audio(*r).channels, 2u);
  EXPECT_EQ(as_audio(*r).sample_rate, 22050u);
  EXPECT_EQ(as_audio(*r).samples.size(), 2u);
  EXPECT_TRUE(
      has_line(logs, LogLevel::kInfo, "[rs] No resampling needed (source == target = 22050Hz)"));

  // In this form a target rate of 0 does not stop creation; the error appears when a frame arrives
  // and the engine has to be built.
  auto failing = make("FastResampleNode", {{"target_rate", 0}});
  for (int i = 0; i < 2; ++i) {  // every frame tries again
    auto f = process(*failing, audio({0.1f}, 48000, 1));
    ASSERT_FALSE(f.has_value());
    EXPECT_THAT(f.error().text(), ::testing::StartsWith("Failed to create resampler: "));
  }
}

TEST(FastResampleNodeTest, AutoFormLogsWhatUpstreamResolved) {
  LogCapture logs;
  auto n = make("FastResampleNode", {{"target_rate", 16000}}, "rs");
  manifest::AudioConstraints a;
  a.sample_rate = manifest::ConstraintValue<uint32_t>::exact(48000);
  a.channels = manifest::ConstraintValue<uint32_t>::exact(1);
  manifest::MediaCapabilities caps;
  // The upstream values are stored under the output name "default", and both are exact
  // constraints.
  caps.outputs.emplace("default", manifest::MediaConstraints(a));
  ASSERT_TRUE(n->apply_resolved_capabilities(caps).has_value());
  EXPECT_TRUE(
      has_line(logs, LogLevel::kInfo, "[rs] Configured source rate from upstream: 48000Hz"));
  EXPECT_TRUE(has_line(logs, LogLevel::kDebug, "[rs] Setting source rate from upstream: 48000Hz"));
  EXPECT_TRUE(has_line(logs, LogLevel::kDebug, "[rs] Configured channels from upstream: 1"));
  logs.clear();
  // Capabilities without any outputs must succeed and log nothing, so an upstream that resolved
  // nothing is no error.
  ASSERT_TRUE(n->apply_resolved_capabilities(manifest::MediaCapabilities{}).has_value());
  EXPECT_TRUE(logs.records().empty());
}

// ---- FastFormatConverterNode ------------------------------------------------------------------

TEST(FastFormatConverterNodeTest, QuantisesToTheTargetAndBack) {
  struct Case {
    json params;
    std::vector<float> in;
    std::vector<float> want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Integer targets scale, cut toward zero and scale back. For I16, 0.5 * 32767 = 16383.5 becomes
  // 16383, and 16383 / 32767 gives 0.49998474. 1.5 is clamped to 1.0, 0.00001 scales to 0.33 and
  // becomes 0, and NaN becomes 0. A numeric target_format behaves like a missing one and leaves
  // the samples as they were.
  const std::vector<Case> cases = {
      {{{"target_format", "I16"}},
       {0.5f, -0.25f, 1.5f, -1.0f, 0.00001f, nan},
       {0.4999847412109375f, -0.24997711181640625f, 1.0f, -1.0f, 0.0f, 0.0f}},
      {{{"targetFormat", "s32"}},
       {1.0f, 0.00001f, 1e-10f, nan},
       {1.0f, 9.999610483646393e-06f, 0.0f, 0.0f}},
      {{{"target_format", 16}}, {0.123456f}, {0.123456f}},
      {json::object(), {0.123456f}, {0.123456f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto n = make("FastFormatConverterNode", c.params);
    RuntimeData in = audio(c.in, 8000, 1);
    in.get_if<RuntimeData::Audio>()->stream_id = "s";
    auto r = process(*n, std::move(in));
    ASSERT_TRUE(r.has_value());
    const auto& a = as_audio(*r);
    EXPECT_EQ(a.stream_id, "s");
    EXPECT_EQ(a.sample_rate, 8000u);
    ASSERT_EQ(a.samples.size(), c.want.size());
    // The comparison is exact on purpose: a tolerance could hide rounding to the nearest step in
    // place of cutting toward zero.
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(a.samples[i], c.want[i]) << i;
  }
  // The float target does no quantising, so NaN survives here. It needs a check of its own because
  // NaN does not compare equal to itself.
  auto f32 = make("FastFormatConverterNode", json::object());
  auto keeps_nan = process(*f32, audio({nan}, 8000, 1));
  EXPECT_TRUE(std::isnan(as_audio(*keeps_nan).samples[0]));
  EXPECT_EQ(*process(*f32, RuntimeData::json({{"a", 1}})), RuntimeData::json({{"a", 1}}));
}

TEST(FastFormatConverterNodeTest, RefusesUnsupportedTargets) {
  // An unknown name stops creation, unlike a target_format that is not a string, which falls back
  // to the default. The message quotes the name as the caller spelled it.
  for (const char* name : {"u8", "Float"}) {
    auto e = make_error("FastFormatConverterNode", {{"target_format", name}});
    EXPECT_EQ(e.kind(), ErrorKind::kConfigError);
    EXPECT_EQ(e.text(), fmt::format("FastFormatConverterNode: unsupported target_format '{}'. "
                                    "Supported: f32, i16, i32 (u8 declared but not implemented).",
                                    name));
  }
}

// ---- AudioChunkerNode -------------------------------------------------------------------------

TEST(AudioChunkerNodeTest, RecutsPerSessionIntoFixedChunks) {
  LogCapture logs;
  auto n = make("AudioChunkerNode", json::object());
  // The streaming interface does not expose what is buffered, so the test casts to the adapter to
  // reach the node inside. A cast to the wrong reference type would throw.
  const auto& chunker =
      dynamic_cast<const node::InlineNodeAdapter<audio::AudioChunkerNode>&>(*n).node();
  struct Step {
    size_t in;
    size_t chunks;
    size_t pending;
  };
  float next = 0;
  std::vector<float> all_out;
  // The remainder carries over: 300 gives no chunk, 300 + 300 = 600 gives one and leaves 88, and
  // 88 + 500 = 588 gives one and leaves 76.
  for (Step s : {Step{300, 0, 300}, Step{300, 1, 88}, Step{500, 1, 76}}) {
    std::vector<float> in(s.in);
    // The samples are numbered across all steps, so each output sample must equal its own index. A
    // lost, repeated or swapped sample then shows directly.
    for (float& x : in) x = next++;
    auto r = stream(*n, audio(in, 16000, 1));
    ASSERT_TRUE(r.count.has_value());
    EXPECT_EQ(*r.count, s.chunks);
    EXPECT_EQ(chunker.pending("s1"), s.pending);
    for (const auto& c : r.out) {
      EXPECT_EQ(as_audio(c).samples.size(), 512u);
      auto sl = as_audio(c).samples.as_slice();
      all_out.insert(all_out.end(), sl.begin(), sl.end());
    }
  }
  // Samples come out in order, none lost or repeated.
  for (size_t i = 0; i < all_out.size(); ++i) ASSERT_EQ(all_out[i], static_cast<float>(i));
  EXPECT_TRUE(
      has_line(logs, LogLevel::kDebug,
               "AudioChunker: processed 500 samples, emitted 1 chunks, 76 samples buffered"));

  // Another session keeps its own remainder; stereo chunks carry 2 channels.
  auto other = stream(*n, audio(std::vector<float>(1024, 0.f), 48000, 2), "s2");
  // The size counts samples, not frames: 1024 stereo samples make two chunks of 512, or 256 frames
  // each.
  ASSERT_EQ(*other.count, 2u);
  EXPECT_EQ(as_audio(other.out[0]).channels, 2u);
  EXPECT_EQ(as_audio(other.out[0]).sample_rate, 48000u);
  EXPECT_EQ(chunker.pending("s1"), 76u);

  // A value that is not audio goes out at once and does not wait for the buffered samples of its
  // session.
  auto passed = stream(*n, RuntimeData::json({{"x", 1}}));
  EXPECT_EQ(*passed.count, 1u);
  EXPECT_EQ(passed.out.at(0), RuntimeData::json({{"x", 1}}));
}

TEST(AudioChunkerNodeTest, ConfigAndRefusals) {
  struct Case {
    json params;
    uint64_t size;
  };
  // Either spelling of the key works alone. Both together, a negative number or params that are an
  // array make the config unreadable, and the default of 512 applies instead of an error.
  for (const auto& c : {Case{{{"chunkSize", 256}}, 256}, Case{{{"chunk_size", 256}}, 256},
                        Case{{{"chunk_size", 256}, {"chunkSize", 128}}, 512},
                        Case{{{"chunk_size", -1}}, 512}, Case{json::array(), 512}}) {
    auto n = make("AudioChunkerNode", c.params);
    EXPECT_EQ(dynamic_cast<const node::InlineNodeAdapter<audio::AudioChunkerNode>&>(*n)
                  .node()
                  .chunk_size(),
              c.size)
        << c.params.dump();
  }
  // A chunk size of 0 could never be filled; it is refused instead of looping for ever.
  auto e = make_error("AudioChunkerNode", {{"chunk_size", 0}});
  EXPECT_EQ(e.kind(), ErrorKind::kConfigError);

  auto n = make("AudioChunkerNode", json::object());
  const std::string streaming_only =
      "Execution error: AudioChunkerNode requires streaming mode - callers must use "
      "process_streaming() (the router does this automatically when the factory declares "
      "is_multi_output_streaming=true)";
  EXPECT_EQ(process(*n, audio({0.f}, 16000, 1)).error().message(), streaming_only);
  // A set with one input reaches the same refusal as a single call, while an empty set is rejected
  // with a message of its own.
  node::InputMap one;
  one.emplace("in", audio({0.f}, 16000, 1));
  EXPECT_EQ(base::block_on(n->process_multi(std::move(one))).error().message(), streaming_only);
  EXPECT_EQ(base::block_on(n->process_multi({})).error().message(),
            "Execution error: No input data provided");
}

// ---- SpeculativeVADGate -----------------------------------------------------------------------

const audio::SpeculativeVADGate& gate_of(const node::StreamingNode& n) {
  return dynamic_cast<const node::InlineNodeAdapter<audio::SpeculativeVADGate>&>(n).node();
}

TEST(SpeculativeVADGateTest, ForwardsBareAudioAndKeepsTheNewestLookback) {
  auto n = make("SpeculativeVADGate", json::object());
  std::vector<float> in(3000);
  // The samples are numbered so that the ends of the ring reveal which part was kept. The default
  // ring holds 2400 samples, so of 3000 the first 600 are gone and the front is 600.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  RuntimeData data = audio(in, 16000, 1);
  auto& a = *data.get_if<RuntimeData::Audio>();
  a.stream_id = "x";
  a.timestamp_us = 5;
  a.metadata = json{{"k", 1}};
  auto r = stream(*n, std::move(data));
  ASSERT_EQ(*r.count, 1u);
  const auto& out = as_audio(r.out.at(0));
  EXPECT_EQ(out.samples.size(), 3000u);
  // The gate forwards the samples without the stream id, timestamp or metadata of the input, so
  // nodes after it cannot rely on them.
  EXPECT_FALSE(out.stream_id || out.timestamp_us || out.metadata);
  auto s = gate_of(*n).session("s1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->total_samples, 3000u);
  ASSERT_EQ(s->ring.size(), 2400u);
  EXPECT_EQ(s->ring.front(), 600.f);
  EXPECT_EQ(s->ring.back(), 2999.f);

  // Without a session id calls share "default"; empty audio forwards and changes nothing.
  stream(*n, audio({1.f, 2.f}, 16000, 1), "");
  auto empty = stream(*n, audio({}, 16000, 1), "");
  EXPECT_EQ(*empty.count, 1u);
  // The two samples of the first call are still counted and the empty one added none. Both calls
  // passed an empty session id.
  EXPECT_EQ(gate_of(*n).session("default")->total_samples, 2u);

  auto text = stream(*n, RuntimeData::text("no"), "s3");
  ASSERT_FALSE(text.count.has_value());
  EXPECT_EQ(text.count.error().message(),
            "Execution error: SpeculativeVADGate requires audio input");
  // The refused text must not leave a session behind: the type is checked before any state is
  // created for the id.
  EXPECT_FALSE(gate_of(*n).session("s3"));
  EXPECT_EQ(
      process(*n, audio({0.f}, 16000, 1)).error().message(),
      "Execution error: SpeculativeVADGate requires streaming mode - use process_streaming()");
}

TEST(SpeculativeVADGateTest, RingCapacityFromTheConfig) {
  struct Case {
    json params;
    uint32_t capacity;
  };
  // Capacity is the lookback times the whole number of samples per millisecond. For 44100 Hz that
  // is 44, so 100 ms give 4400 rather than 4410, and 999 Hz gives 0. Unknown keys such as
  // lookback_ms or pad_ms are ignored, one value of the wrong type brings all defaults back, and
  // an array is read by position.
  for (const auto& c :
       {Case{{{"lookbackMs", 100}, {"sampleRate", 8000}}, 800}, Case{{{"lookback_ms", 100}}, 2400},
        Case{{{"lookbackMs", 100}, {"sampleRate", 8000}, {"pad_ms", "x"}}, 800},
        Case{{{"lookbackMs", "x"}}, 2400},
        Case{{{"lookbackMs", 300}, {"vadThreshold", true}}, 2400},
        Case{json::array({100, 50, 44100}), 4400}, Case{{{"sampleRate", 999}}, 0}}) {
    auto n = make("SpeculativeVADGate", c.params);
    EXPECT_EQ(gate_of(*n).ring_capacity(), c.capacity) << c.params.dump();
  }
  auto zero = make("SpeculativeVADGate", {{"lookbackMs", 0}});
  stream(*zero, audio({1.f, 2.f, 3.f}, 16000, 1));
  // Even with a lookback of 0 the ring keeps the newest sample, so it is not empty once audio has
  // arrived.
  EXPECT_EQ(gate_of(*zero).session("s1")->ring, std::vector<float>{3.f});
}

// ---- health monitors --------------------------------------------------------------------------

TEST(AudioLevelNodeTest, MetersKnownSignals) {
  LogCapture logs;
  auto n = make("AudioLevelNode", json::object(), "lvl");
  struct Case {
    std::vector<float> samples;
    double rms_db;
    double peak_db;
    bool low;
    bool silence;
    double health;
  };
  // The RMS of a sine is its amplitude divided by the square root of 2, while the peak is the
  // amplitude itself, here 0.5 or -6.02 dB.
  const double sine_rms = 20 * std::log10(0.5 / std::sqrt(2.0));  // -9.03 dB
  // Silence and an empty frame both report the floor of -120 dB instead of minus infinity. Silence
  // and low volume exclude each other: a silent frame is not also reported as low.
  const std::vector<Case> cases = {
      {sine(1000, 16000, 1600, 0.5), sine_rms, 20 * std::log10(0.5), false, false, 1.0},
      {std::vector<float>(160, 0.f), -120, -120, false, true, 0.0},
      {{}, -120, -120, false, true, 0.0},
      {std::vector<float>(100, 1.f), 0, 0, false, false, 1.0},
      // A constant 0.01 is -40 dB: low volume, halfway between -60 and -20.
      {std::vector<float>(100, 0.01f), -40, -40, true, false, 0.5},
  };
  for (const auto& c : cases) {
    auto r = process(*n, audio(c.samples, 16000, 1));
    ASSERT_TRUE(r.has_value());
    const json& e = as_json(*r);
    EXPECT_NEAR(e["rms_db"].get<double>(), c.rms_db, 0.01);
    EXPECT_NEAR(e["peak_db"].get<double>(), c.peak_db, 0.01);
    EXPECT_EQ(e["is_low_volume"], c.low);
    EXPECT_EQ(e["is_silence"], c.silence);
    EXPECT_NEAR(e["health"].get<double>(), c.health, 1e-4);
    EXPECT_EQ(e["_schema"], "audio_level_event");
    // Both keys are present with null when the audio carries no such data, so readers must test
    // for null and not for a missing key.
    EXPECT_TRUE(e["stream_id"].is_null());
    EXPECT_TRUE(e["timestamp_us"].is_null());
  }
  EXPECT_TRUE(
      has_line(logs, LogLevel::kDebug, "AudioLevelNode lvl: Silence detected (RMS: -120.0dB)"));
  EXPECT_TRUE(
      has_line(logs, LogLevel::kDebug, "AudioLevelNode lvl: Low volume detected (RMS: -40.0dB)"));
  EXPECT_EQ(*process(*n, RuntimeData::text("t")), RuntimeData::text("t"));
  EXPECT_EQ(base::block_on(n->process_multi({})).error().message(),
            "Execution error: No input data");
}

TEST(AudioLevelNodeTest, SettingsAreAllOrNothing) {
  auto quiet = audio(std::vector<float>(100, 0.01f), 16000, 1);  // -40 dB
  struct Case {
    json params;
    bool low;
    bool silence;
  };
  // The signal is at -40 dB. A silence threshold of -30 given alone is dropped, otherwise the
  // first case would be silent. With both keys valid they apply, so -35 makes it silent. The
  // string "-50" discards its valid partner too, and the default result, low but not silent,
  // returns.
  for (const auto& c :
       {Case{{{"silence_threshold_db", -30}}, true, false},
        Case{{{"low_volume_threshold_db", -30}, {"silence_threshold_db", -70}}, true, false},
        Case{{{"low_volume_threshold_db", -30}, {"silence_threshold_db", -35}}, false, true},
        Case{{{"low_volume_threshold_db", "-50"}, {"silence_threshold_db", -45}}, true, false}}) {
    auto n = make("AudioLevelNode", c.params);
    const json e = as_json(*process(*n, quiet));
    EXPECT_EQ(e["is_low_volume"], c.low) << c.params.dump();
    EXPECT_EQ(e["is_silence"], c.silence) << c.params.dump();
  }
  RuntimeData tagged = audio({0.5f}, 16000, 1);
  tagged.get_if<RuntimeData::Audio>()->stream_id = "mic";
  tagged.get_if<RuntimeData::Audio>()->timestamp_us = 1234;
  // Null params are accepted like an empty object. The node and its reply are temporaries, so the
  // JSON is copied before they go.
  const json e = as_json(*process(*make("AudioLevelNode", nullptr), tagged));
  EXPECT_EQ(e["stream_id"], "mic");
  EXPECT_EQ(e["timestamp_us"], 1234);
}

TEST(ClippingDetectorNodeTest, DetectsClippingOnConstructedSignals) {
  LogCapture logs;
  auto n = make("ClippingDetectorNode", json::object(), "clip");
  std::vector<float> square(400);
  // The sign flips every 20 samples and each sample sits at full scale. Saturation is therefore
  // 100 percent, and peak equals RMS, which makes the crest factor 0 dB.
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 20) % 2 ? -1.f : 1.f;
  std::vector<float> spike(200, 0.01f);
  // One full-scale sample in 200 is a ratio of 0.5 percent. The RMS is about 0.0714, so the crest
  // factor is 20 * log10(1 / 0.0714), or 22.9 dB: health drops to 0.5 without the frame being
  // called clipped.
  spike[7] = 1.f;
  struct Case {
    std::vector<float> samples;
    double ratio;
    double crest;
    bool clipping;
    double health;
  };
  // The all-zero frame has no real crest factor, since its RMS is 0; the node reports 20 dB and
  // full health for it.
  for (const auto& c : std::vector<Case>{{square, 100, 0, true, 0},
                                         {std::vector<float>(64, 0.f), 0, 20, false, 1},
                                         {{0.f, 0.5f, 0.f, -0.5f, 0.f, 0.5f, 0.f, -0.5f},
                                          0,
                                          20 * std::log10(std::sqrt(2.0)),
                                          false,
                                          1},
                                         {spike, 0.5, 22.92, false, 0.5},
                                         // A clean sine stays well clear of both rules.
                                         {sine(440, 16000, 1600, 0.9), 0, 3.01, false, 1}}) {
    const json e = as_json(*process(*n, audio(c.samples, 16000, 1)));
    EXPECT_NEAR(e["saturation_ratio"].get<double>(), c.ratio, 1e-3);
    EXPECT_NEAR(e["crest_factor_db"].get<double>(), c.crest, 0.05);
    EXPECT_EQ(e["is_clipping"], c.clipping) << e.dump();
    EXPECT_NEAR(e["health"].get<double>(), c.health, 1e-3);
    EXPECT_EQ(e["_schema"], "clipping_event");
  }
  EXPECT_TRUE(
      has_line(logs, LogLevel::kDebug,
               "ClippingDetectorNode clip: Clipping detected (saturation: 100.0%, crest: 0.0dB)"));
}

TEST(ChannelBalanceNodeTest, FindsDeadAndImbalancedChannels) {
  LogCapture logs;
  auto n = make("ChannelBalanceNode", json::object(), "bal");
  // The level is an RMS level, so the amplitude gets a factor of the square root of 2. For -20 dB
  // the RMS is 0.1 and the amplitude about 0.141.
  auto at_db = [](double db) {
    return sine(1000, 16000, 1600, std::sqrt(2.0) * std::pow(10, db / 20));
  };
  struct Case {
    std::vector<float> samples;
    uint32_t channels;
    std::string dead;
    bool imbalanced;
    double imbalance_db;
    double health;
  };
  // The imbalance is left minus right in dB and keeps its sign: -10 against -25 gives 15, -15
  // against -10 gives -5. One dead channel is reported as 100. Two silent channels count as
  // balanced, not as dead, and mono input has nothing to compare.
  for (const auto& c : std::vector<Case>{
           {interleave(at_db(-20), std::vector<float>(1600, 0.f)), 2, "right", true, 100, 0},
           {interleave(at_db(-10), at_db(-25)), 2, "none", true, 15, 0},
           {interleave(at_db(-15), at_db(-10)), 2, "none", false, -5, 0.5},
           {std::vector<float>(10, 0.f), 2, "none", false, 0, 1},
           {at_db(-20), 1, "none", false, 0, 1}}) {
    const json e = as_json(*process(*n, audio(c.samples, 16000, c.channels)));
    EXPECT_EQ(e["dead_channel"], c.dead);
    EXPECT_EQ(e["is_imbalanced"], c.imbalanced);
    EXPECT_NEAR(e["imbalance_db"].get<double>(), c.imbalance_db, 0.05);
    EXPECT_NEAR(e["health"].get<double>(), c.health, 0.01);
    EXPECT_EQ(e["_schema"], "channel_balance_event");
  }
  const json dead =
      as_json(*process(*n, audio(interleave(at_db(-20), std::vector<float>(1600, 0.f)), 16000, 2)));
  // With a silent right channel the ratio is null instead of a number, so a reader has to handle
  // that case.
  EXPECT_TRUE(dead["balance_ratio"].is_null());
  EXPECT_TRUE(
      has_line(logs, LogLevel::kDebug, "ChannelBalanceNode bal: Dead right channel detected"));
  EXPECT_TRUE(has_line(logs, LogLevel::kDebug,
                       "ChannelBalanceNode bal: Channel imbalance detected (15.0dB)"));
}

TEST(SilenceDetectorNodeTest, TracksSustainedSilenceAndDropouts) {
  LogCapture logs;
  auto n = make("SilenceDetectorNode", json::object(), "sil");
  uint64_t t = 0;
  // Each call produces one 10 ms frame and moves the shared timestamp on by 10000 us, so the order
  // of the calls is the timeline. The sample count grows with the channels to keep the duration at
  // 10 ms.
  auto frame = [&](bool silent, uint32_t channels = 1) {
    const size_t len = size_t{160} * channels;  // 10 ms at 16 kHz
    RuntimeData d =
        audio(silent ? std::vector<float>(len, 0.f) : sine(440, 16000, len, 0.5), 16000, channels);
    d.get_if<RuntimeData::Audio>()->timestamp_us = t;
    t += 10000;
    return as_json(*process(*n, std::move(d)));
  };
  // Fifty frames of 10 ms reach 500 ms exactly at i = 50, and the limit itself already counts as
  // sustained. Health falls in step with the duration, for example to 0.5 at i = 25. The dropout
  // count stays at 1 because a dropout is counted on entering silence, not for each silent frame.
  for (int i = 1; i <= 50; ++i) {
    const json e = frame(true);
    EXPECT_NEAR(e["silence_duration_ms"].get<double>(), 10.0 * i, 1e-3);
    EXPECT_EQ(e["is_sustained_silence"], i >= 50);
    EXPECT_NEAR(e["health"].get<double>(), i >= 50 ? 0.0 : 1.0 - i / 50.0, 1e-4);
    EXPECT_EQ(e["dropout_count"], 1);
  }
  EXPECT_TRUE(has_line(logs, LogLevel::kDebug,
                       "SilenceDetectorNode sil: Sustained silence detected (500ms)"));
  // Two more drops within the window make three: intermittent.
  frame(false);
  frame(true);
  frame(false);
  const json third = frame(true);
  EXPECT_EQ(third["dropout_count"], 3);
  EXPECT_EQ(third["has_intermittent_dropouts"], true);
  EXPECT_TRUE(has_line(logs, LogLevel::kDebug,
                       "SilenceDetectorNode sil: Intermittent dropouts detected (3 in window)"));
  // A stereo frame of 10 ms is 10 ms of silence, not 20.
  const json stereo = frame(true, 2);
  // The mono silent frame before this one contributed 10 ms, and this one adds 10 more. Counting
  // samples instead of frames would give 30.
  EXPECT_NEAR(stereo["silence_duration_ms"].get<double>(), 20.0, 1e-3);
  EXPECT_EQ(stereo["_schema"], "silence_event");
}

// ---- AudioFileWriterNode ----------------------------------------------------------------------

struct Wav {
  // The 32-bit fields stand before the 16-bit ones, and read_wav fills the struct by position, so
  // the order here and there must change together.
  uint32_t riff_size, fmt_size, sample_rate, byte_rate, data_size;
  uint16_t format, channels, block_align, bits;
  std::vector<float> samples;
};

Wav read_wav(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), {});
  Wav w{};
  EXPECT_GE(b.size(), 44u);
  // The expectation above does not stop the function, so this return is what keeps the reads below
  // inside the buffer.
  if (b.size() < 44) return w;
  auto u32 = [&](size_t o) {
    uint32_t v;
    // Copied in the byte order of the host. WAV fields are little-endian, so the helper assumes a
    // little-endian machine.
    std::memcpy(&v, b.data() + o, 4);
    return v;
  };
  auto u16 = [&](size_t o) {
    uint16_t v;
    std::memcpy(&v, b.data() + o, 2);
    return v;
  };
  EXPECT_EQ(std::string(b.data(), 4), "RIFF");
  EXPECT_EQ(std::string(b.data() + 8, 8), "WAVEfmt ");
  EXPECT_EQ(std::string(b.data() + 36, 4), "data");
  w = {u32(4), u32(16), u32(24), u32(28), u32(40), u16(20), u16(22), u16(32), u16(34), {}};
  // The number of samples comes from the size of the file, not from the header, so a wrong
  // data_size shows as its own failure and does not distort the samples.
  w.samples.resize((b.size() - 44) / 4);
  std::memcpy(w.samples.data(), b.data() + 44, w.samples.size() * 4);
  return w;
}

class AudioFileWriterNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the path distinct, so tests running at the same time
    // do not delete each other's files. The directory is removed but not created, which leaves
    // that to the node or to the test.
    dir_ = std::filesystem::temp_directory_path() /
           ("lk_wav_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(AudioFileWriterNodeTest, WritesAReadableFloatWavAndPatchesSizes) {
  LogCapture logs;
  const auto path = dir_ / "a" / "b" / "out.wav";
  auto n = make("AudioFileWriterNode", {{"output_path", path.string()}});
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing on disk before audio arrives
  EXPECT_EQ(*process(*n, RuntimeData::text("x")), RuntimeData::text("x"));
  EXPECT_FALSE(std::filesystem::exists(path));

  std::vector<float> expected;
  for (size_t i = 0; i < 1000; ++i) {
    // Left and right carry opposite signs, so swapped channels in the file could not pass the
    // final comparison.
    std::vector<float> fr = {static_cast<float>(i) / 1000.f, -static_cast<float>(i) / 1000.f};
    expected.insert(expected.end(), fr.begin(), fr.end());
    RuntimeData in = audio(fr, 48000, 2);
    auto r = process(*n, in);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, in);
  }
  // Other formats are left out of the file, and still passed on.
  RuntimeData other = audio({9.f, 9.f}, 44100, 2);
  EXPECT_EQ(*process(*n, other), other);
  EXPECT_TRUE(has_line(logs, LogLevel::kWarn,
                       "AudioFileWriterNode: dropping frame with mismatched format (44100Hz/2ch vs "
                       "initial 48000Hz/2ch)"));
  // A channel count that only agrees in its low 16 bits cannot be stated in the header at all.
  EXPECT_FALSE(process(*n, audio({9.f, 9.f}, 48000, 65538)).has_value());
  EXPECT_TRUE(std::filesystem::exists(path));
  // The sizes are final once the node is gone, so the file must not be read back before this
  // point.
  n.reset();  // destruction patches the sizes

  const Wav w = read_wav(path);
  // 1000 stereo frames of two 4-byte floats are 8000 bytes of data. The RIFF size adds the 36
  // header bytes that follow its own field, giving 8036. The rejected frames must not show up in
  // either number.
  EXPECT_EQ(w.riff_size, 8036u);
  EXPECT_EQ(w.data_size, 8000u);
  EXPECT_EQ(w.fmt_size, 16u);
  EXPECT_EQ(w.format, 3);
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(w.sample_rate, 48000u);
  EXPECT_EQ(w.byte_rate, 384000u);
  EXPECT_EQ(w.block_align, 8);
  EXPECT_EQ(w.bits, 32);
  EXPECT_EQ(w.samples, expected);
}

TEST_F(AudioFileWriterNodeTest, ErrorsAreReported) {
  // A path that is not a string gets the same answer as a missing one.
  auto e = make_error("AudioFileWriterNode", {{"output_path", 3}});
  EXPECT_EQ(e.message(),
            "Execution error: AudioFileWriterNode requires 'output_path' (target .wav file)");

  std::filesystem::create_directories(dir_);
  auto n = make("AudioFileWriterNode", {{"output_path", dir_.string()}});
  // The second frame must fail just like the first: a failed open does not switch the node into
  // silently passing audio on.
  for (int i = 0; i < 2; ++i) {
    auto r = process(*n, audio({0.f}, 16000, 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(
        r.error().text(),
        fmt::format("AudioFileWriterNode: open {}: Is a directory (os error 21)", dir_.string()));
  }

  // A file removed while it is written is not brought back, and nothing fails: the sizes go in
  // through the descriptor, never by reopening the path (which a link planted since could
  // redirect).
  LogCapture logs;
  const auto path = dir_ / "gone.wav";
  auto gone = make("AudioFileWriterNode", {{"output_path", path.string()}});
  // A frame without samples still opens the file and writes the 44-byte header, which fixes the
  // format before any sample arrives.
  ASSERT_TRUE(process(*gone, audio({}, 16000, 1)).has_value());
  EXPECT_EQ(std::filesystem::file_size(path), 44u);
  std::filesystem::remove(path);
  gone.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(logs.count(LogLevel::kWarn, "AudioFileWriterNode"), 0u);
}

// ---- AudioChannelSplitterNode -----------------------------------------------------------------

const json kTwoSpeakers = {{"segments",
                            {{{"start", 0.0}, {"end", 0.5}, {"speaker", "0"}},
                             {{"start", 0.5}, {"end", 1.0}, {"speaker", "1"}},
                             {{"start", 0.2}, {"speaker", "1"}}}},
                           {"num_speakers", 2},
                           {"time_offset", 0.0}};

TEST(AudioChannelSplitterNodeTest, StreamsModeCutsEachSpeakersPart) {
  auto n = make("AudioChannelSplitterNode", json::object());
  const auto one_second = sine(440, 16000, 16000, 0.5);
  auto before = stream(*n, audio(one_second, 16000, 1));
  ASSERT_EQ(*before.count, 1u);  // no segments yet: passed through
  EXPECT_EQ(as_audio(before.out[0]).samples.size(), 16000u);

  // Segments are stored for the session and nothing is passed on, so they have to arrive before
  // the audio they describe.
  EXPECT_EQ(*stream(*n, RuntimeData::json(kTwoSpeakers)).count, 0u);
  RuntimeData in = audio(one_second, 16000, 1);
  in.get_if<RuntimeData::Audio>()->timestamp_us = 42;
  auto r = stream(*n, std::move(in));
  ASSERT_EQ(*r.count, 2u);
  const auto& s0 = as_audio(r.out[0]);
  const auto& s1 = as_audio(r.out[1]);
  EXPECT_EQ(s0.stream_id, "speaker_0");
  EXPECT_EQ(s1.stream_id, "speaker_1");
  EXPECT_EQ(s0.timestamp_us, 42u);
  // Each speaker's output keeps the full length of the input, with zeros outside that speaker's
  // segments. The border at 0.5 s is sample 8000: speaker 0 owns 0 to 7999 and speaker 1 the rest.
  ASSERT_EQ(s0.samples.size(), 16000u);
  for (size_t i : {0ul, 1000ul, 7999ul}) EXPECT_EQ(s0.samples[i], one_second[i]);
  for (size_t i : {8000ul, 12000ul, 15999ul}) EXPECT_EQ(s0.samples[i], 0.f);
  // The third segment starts at 0.2 s but has no end. Sample 7999 of speaker 1 staying 0 shows
  // that this segment was left out while the complete ones were kept.
  for (size_t i : {0ul, 7999ul}) EXPECT_EQ(s1.samples[i], 0.f);
  for (size_t i : {8000ul, 15999ul}) EXPECT_EQ(s1.samples[i], one_second[i]);

  // Stereo is averaged to mono first; another session has no segments of its own.
  auto stereo = stream(*n, audio(interleave(one_second, one_second), 16000, 2));
  ASSERT_EQ(*stereo.count, 2u);
  EXPECT_EQ(as_audio(stereo.out[0]).channels, 1u);
  // Both channels carry the same signal, so their average equals the original and can be compared
  // with it directly.
  EXPECT_NEAR(as_audio(stereo.out[0]).samples[100], one_second[100], 1e-6);
  EXPECT_EQ(*stream(*n, audio(one_second, 16000, 1), "other").count, 1u);
}

TEST(AudioChannelSplitterNodeTest, ChannelsModeAndLimits) {
  auto n = make("AudioChannelSplitterNode", {{"outputMode", "channels"}, {"maxSpeakers", 4}});
  stream(*n, RuntimeData::json(kTwoSpeakers));
  const auto one_second = sine(440, 16000, 16000, 0.5);
  auto r = stream(*n, audio(one_second, 16000, 1));
  ASSERT_EQ(*r.count, 1u);
  const auto& a = as_audio(r.out[0]);
  EXPECT_EQ(a.channels, 2u);
  ASSERT_EQ(a.samples.size(), 32000u);
  // Frame i of channel c sits at index 2 * i + c. Frame 100 lies in the first half and belongs to
  // speaker 0, so channel 1 is silent there; frame 9000, at 0.5625 s, belongs to speaker 1.
  EXPECT_EQ(a.samples[size_t{2} * 100], one_second[100]);
  EXPECT_EQ(a.samples[2 * 100 + 1], 0.f);
  EXPECT_EQ(a.samples[2 * 9000 + 1], one_second[9000]);

  // With a limit of one speaker, the part of speaker 1 is dropped and not merged into the output
  // of speaker 0.
  auto capped = make("AudioChannelSplitterNode", {{"max_speakers", 1}});
  stream(*capped, RuntimeData::json(kTwoSpeakers));
  auto only0 = stream(*capped, audio(one_second, 16000, 1));
  ASSERT_EQ(*only0.count, 1u);
  EXPECT_EQ(as_audio(only0.out[0]).stream_id, "speaker_0");

  // A bad config gives the defaults (streams mode).
  auto fallback = make("AudioChannelSplitterNode", {{"output_mode", "mono"}});
  // Here a segment is an array read by position as start, end and speaker. Segments that match no
  // speaker give no output at all, unlike a session without segments, where audio passes through.
  stream(*fallback, RuntimeData::json({{"segments", {{0.0, 1.0, "spk0"}}}, {"num_speakers", 1}}));
  EXPECT_EQ(*stream(*fallback, audio(one_second, 16000, 1)).count, 0u);  // "spk0" is no speaker
  EXPECT_EQ(*stream(*fallback, RuntimeData::text("t")).count, 1u);
}

// ---- AudioBufferAccumulatorNode ---------------------------------------------------------------

class AudioBufferAccumulatorTest : public ::testing::Test {
 protected:
  // Builds the node directly and not through the registry, because the test has to hand in its own
  // clock.
  node::StreamingNodePtr node(const json& params = json::object()) {
    return node::make_inline_node<audio::AudioBufferAccumulatorNode>(
        audio::read_audio_buffer_accumulator_params(params), clock_);
  }
  // The default of 1600 samples is 100 ms at 16 kHz, so the tests can count durations in chunks.
  static RuntimeData chunk(size_t n = 1600, float amp = 0.5f) {
    return audio(sine(300, 16000, n, amp), 16000, 1);
  }
  static RuntimeData vad(bool start, bool end) {
    return RuntimeData::json({{"is_speech_start", start}, {"is_speech_end", end}});
  }
  // Time stands still unless a test advances it, so chunks sent in a row share one instant.
  base::ManualClock clock_;
};

TEST_F(AudioBufferAccumulatorTest, SpeechBetweenStartAndEndBecomesOneUtterance) {
  auto n = node();
  auto started = stream(*n, vad(true, false));
  ASSERT_EQ(*started.count, 1u);
  // The start of speech emits a message and no audio: it tells later nodes to drop speculative
  // work.
  const auto* cancel = started.out[0].get_if<RuntimeData::ControlMessage>();
  ASSERT_NE(cancel, nullptr);
  EXPECT_TRUE(std::holds_alternative<types::ControlMessageType::CancelSpeculation>(
      cancel->message_type.value));
  // Four chunks make 400 ms, comfortably above the 250 ms minimum, and none is released before the
  // end of speech.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*stream(*n, chunk()).count, 0u);
  // The end flag may sit inside "payload" as well as at the top level, as in the start event
  // above.
  auto ended = stream(*n, RuntimeData::json({{"payload", {{"is_speech_end", true}}}}));
  ASSERT_EQ(*ended.count, 1u);
  EXPECT_EQ(as_audio(ended.out[0]).samples.size(), 6400u);
  EXPECT_EQ(as_audio(ended.out[0]).sample_rate, 16000u);
}

TEST_F(AudioBufferAccumulatorTest, ShortOrSilentUtterancesAreDropped) {
  LogCapture logs;
  auto n = node();
  stream(*n, vad(true, false));
  // Two chunks are 200 ms, under the 250 ms minimum.
  stream(*n, chunk());
  stream(*n, chunk());
  EXPECT_EQ(*stream(*n, vad(false, true)).count, 0u);
  EXPECT_TRUE(
      has_line(logs, LogLevel::kInfo,
               "[AudioBuffer] Session s1: Utterance too short (200ms < 250ms), discarding"));

  // The two rounds differ in a single sample. A peak of 0.01 marks the utterance as silent, while
  // one sample at 0.02 saves all of it, so the limit is inclusive and judges the peak, not the
  // average.
  for (float peak : {0.01f, 0.02f}) {
    stream(*n, vad(true, false));
    for (int i = 0; i < 4; ++i) stream(*n, audio(std::vector<float>(1600, 0.01f), 16000, 1));
    stream(*n, audio({peak}, 16000, 1));
    EXPECT_EQ(*stream(*n, vad(false, true)).count, peak >= 0.02f ? 1u : 0u) << peak;
    // Five seconds lie outside the 3 s in which new speech continues the last utterance, so the
    // rounds stay independent.
    clock_.advance(std::chrono::seconds(5));
  }
}

TEST_F(AudioBufferAccumulatorTest, PendingAudioAgesOutAndIsCapped) {
  auto n = node();
  for (int i = 0; i < 3; ++i) stream(*n, chunk(160));  // stale by the time speech starts
  // After 600 ms the three chunks sent so far are too old to be put in front of the utterance.
  clock_.advance(std::chrono::milliseconds(600));
  for (int i = 0; i < 30; ++i) {
    stream(*n, chunk(160));
    clock_.advance(std::chrono::milliseconds(10));
  }
  stream(*n, vad(true, false));
  for (int i = 0; i < 3; ++i) stream(*n, chunk(1600));
  auto ended = stream(*n, vad(false, true));
  ASSERT_EQ(*ended.count, 1u);
  // Of the thirty 10 ms chunks sent before speech, twenty are kept, or 3200 samples. With the 4800
  // samples spoken, the utterance has 8000.
  EXPECT_EQ(as_audio(ended.out[0]).samples.size(), 20u * 160 + 3 * 1600);
}

TEST_F(AudioBufferAccumulatorTest, MaxDurationCutsAndCloseFollowUpsAreStitched) {
  auto n = node({{"maxUtteranceDurationMs", 1000}});
  stream(*n, vad(true, false));
  size_t emitted = 0;
  for (int i = 1; i <= 20; ++i) {
    auto r = stream(*n, chunk());
    // The limit of 1000 ms is ten chunks of 100 ms, so audio comes out on the 10th and 20th chunk
    // without an end event. The second piece is again 16000 samples, so it does not repeat the
    // first and speech goes on without a new start.
    EXPECT_EQ(*r.count, i % 10 == 0 ? 1u : 0u) << i;
    if (*r.count == 1) {
      EXPECT_EQ(as_audio(r.out[0]).samples.size(), 16000u);
      ++emitted;
    }
  }
  EXPECT_EQ(emitted, 2u);

  auto m = node();
  stream(*m, vad(true, false));
  stream(*m, audio(sine(300, 16000, 8000), 16000, 1));
  ASSERT_EQ(*stream(*m, vad(false, true)).count, 1u);
  clock_.advance(std::chrono::seconds(1));
  stream(*m, vad(true, false));  // within 3 s: continues the last utterance
  stream(*m, chunk());
  auto second = stream(*m, vad(false, true));
  ASSERT_EQ(*second.count, 1u);
  // The second output holds the earlier 8000 samples followed by the new 1600. A consumer gets the
  // first utterance again as part of the longer one. The new 100 ms would be too short on their
  // own.
  EXPECT_EQ(as_audio(second.out[0]).samples.size(), 9600u);
}

TEST_F(AudioBufferAccumulatorTest, ControlMessagesAndOtherInputs) {
  LogCapture logs;
  auto n = node();
  stream(*n, vad(true, false));
  for (int i = 0; i < 4; ++i) stream(*n, chunk());
  RuntimeData::ControlMessage cancel;
  cancel.message_type = types::ControlMessageType::CancelSpeculation{1, 2};
  auto passed = stream(*n, cancel);
  ASSERT_EQ(*passed.count, 1u);
  // The cancel message is forwarded unchanged in addition to clearing the buffer, so nodes further
  // on can act on it too.
  EXPECT_EQ(passed.out[0], RuntimeData(cancel));
  EXPECT_EQ(*stream(*n, vad(false, true)).count, 0u);  // discarded, and no longer in speech
  // Text is swallowed with a warning, in contrast to the nodes above that pass on what they do not
  // handle.
  EXPECT_EQ(*stream(*n, RuntimeData::text("x")).count, 0u);
  EXPECT_TRUE(has_line(logs, LogLevel::kWarn, "[AudioBuffer] Received unexpected data type"));
  // A top-level false decides even when the payload says otherwise.
  EXPECT_EQ(*stream(*n, RuntimeData::json(
                            {{"is_speech_start", false}, {"payload", {{"is_speech_start", true}}}}))
                 .count,
            0u);
  EXPECT_EQ(process(*n, chunk()).error().kind(), ErrorKind::kExecution);
}

// ---- AudioEvidenceNode ------------------------------------------------------------------------

const audio::AudioEvidenceNode& evidence_of(const node::StreamingNode& n) {
  // Gives access to the counts of pending and retained clips, which the emitted values do not
  // show.
  return dynamic_cast<const node::InlineNodeAdapter<audio::AudioEvidenceNode>&>(n).node();
}

TEST(AudioEvidenceNodeTest, TakesSeveralInputs) {
  struct Case {
    const char* type;
    bool multi_input;
  } cases[] = {{"AudioEvidenceNode", true}, {"ClippingDetectorNode", false}};
  for (const Case& c : cases) {
    // The evidence node combines audio with events from other nodes, so it must declare several
    // inputs; the detector reads one.
    EXPECT_EQ(make(c.type, json::object())->is_multi_input(), c.multi_input) << c.type;
  }
}

TEST(AudioEvidenceNodeTest, ClipsAroundAClippingEvent) {
  auto n = make("AudioEvidenceNode", json::object());
  auto clipping = make("ClippingDetectorNode", json::object());
  uint64_t t = 0;
  auto frame = [&](float amp) {
    // The timestamp doubles as the phase: t / 1000 gives milliseconds and 16 samples pass in each,
    // so 20000 us is sample 320, the length of one frame.
    RuntimeData d = audio(sine(500, 16000, 320, amp, t / 1000 * 16), 16000, 1);
    d.get_if<RuntimeData::Audio>()->timestamp_us = t;
    t += 20000;
    return d;
  };
  // 250 frames of 20 ms fill 5 s of history, more than the 3 s a clip takes from before its
  // trigger. The node answers with JSON null as long as it has no clip to report.
  for (int i = 0; i < 250; ++i) EXPECT_TRUE(as_json(*process(*n, frame(0.3f))).is_null());
  // A clipped frame, measured by the clipping detector, triggers the clip.
  std::vector<float> hard(320, 1.f);
  // The hard frame goes to the detector alone, so the evidence buffer does not contain it. What
  // triggers the clip is the detector's real output, which ties the two event formats together.
  const json event = as_json(*process(*clipping, audio(hard, 16000, 1)));
  ASSERT_EQ(event["is_clipping"], true);
  EXPECT_TRUE(as_json(*process(*n, RuntimeData::json(event))).is_null());
  EXPECT_EQ(evidence_of(*n).pending_clips(), 1u);
  json record;
  // The clip needs 2 s after the trigger, which is 100 frames. It must complete on exactly the
  // 100th: the frames before that still give null.
  for (int i = 1; i <= 100; ++i) {
    record = as_json(*process(*n, frame(0.3f)));
    if (i < 100) {
      ASSERT_TRUE(record.is_null()) << i;
    }
  }
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["trigger_event"], "clipping");
  // 3 s before the trigger and 2 s after it make 5000 ms.
  EXPECT_EQ(record["duration_ms"], 5000);
  EXPECT_EQ(record["start_offset_ms"], -3000);
  EXPECT_EQ(record["sample_rate"], 16000);
  EXPECT_EQ(record["channels"], 1);
  EXPECT_EQ(record["event_type"], "audio.evidence");
  EXPECT_EQ(record["_schema"], "audio_evidence_v1");
  EXPECT_EQ(record["timestamp_us"], 2000000);  // 3 s before the trigger at 5 s
  EXPECT_FALSE(record.contains("audio_base64"));
  EXPECT_THAT(record["clip_id"].get<std::string>(), ::testing::MatchesRegex("clip_[0-9a-f]{8}"));
  EXPECT_EQ(evidence_of(*n).retained_clips(), 1u);
}

TEST(AudioEvidenceNodeTest, TriggersAudioDataAndBounds) {
  struct Case {
    json event;
    bool triggers;
  };
  for (const auto& c :
       std::vector<Case>{{{{"event_type", "freeze"}}, true},
                         {{{"type", "incident"}}, true},
                         {{{"event_type", "other"}, {"is_clipping", true}}, true},
                         {{{"event_type", "audio.evidence"}}, false},
                         {{{"state", "unhealthy"}}, true},
                         {{{"is_clipping", false}}, false},
                         {{{"is_clipping", "true"}}, false},
                         {{{"rms_db", -3.0}, {"_schema", "audio_level_event"}}, false}}) {
    // With nothing to wait for after the trigger, the clip completes at once, so the reply to the
    // event itself shows whether it fired, even with no audio buffered.
    auto n = make("AudioEvidenceNode", {{"post_alert_s", 0}});
    // A set flag counts even if the event_type is unknown, but it must be a real boolean, not the
    // string "true". The node's own "audio.evidence" records do not trigger, so feeding its output
    // back cannot start a loop.
    const json r = as_json(*process(*n, RuntimeData::json(c.event)));
    EXPECT_EQ(r.is_object(), c.triggers) << c.event.dump();
  }

  auto n = make("AudioEvidenceNode", {{"post_alert_s", 0}, {"emit_audio_data", true}});
  ASSERT_TRUE(process(*n, audio({0.f, 1.f, -1.f, 0.5f}, 16000, 1)).has_value());
  const json r = as_json(*process(*n, RuntimeData::json({{"is_sustained_silence", true}})));
  // Sixteen bytes for four buffered samples, four bytes each and in their original order.
  const std::vector<uint8_t> bytes = {0, 0, 0,    0,    0, 0, 0x80, 0x3f,
                                      0, 0, 0x80, 0xbf, 0, 0, 0,    0x3f};
  EXPECT_EQ(r["audio_base64"], base::base64_encode(bytes));
  EXPECT_EQ(r["audio_format"], "f32le");
  EXPECT_EQ(r["trigger_event"], "silence");

  // Without audio, triggers cannot complete; the clips waiting are bounded.
  auto waiting = make("AudioEvidenceNode", {{"max_clips", 3}});
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(process(*waiting, RuntimeData::json({{"event_type", "drift"}})).has_value());
  }
  EXPECT_EQ(evidence_of(*waiting).pending_clips(), 3u);

  // process_multi buffers the audio before it sees the trigger.
  auto multi = make("AudioEvidenceNode", {{"post_alert_s", 0}});
  node::InputMap in;
  // The trigger's key sorts before that of the audio. Handling inputs in key order would finish
  // the clip with nothing buffered, but the result must report 10 ms, the 160 samples of this same
  // call.
  in.emplace("a_events", RuntimeData::json({{"event_type", "freeze"}}));
  in.emplace("z_audio", audio(std::vector<float>(160, 0.1f), 16000, 1));
  const json got = as_json(*base::block_on(multi->process_multi(std::move(in))));
  EXPECT_EQ(got["duration_ms"], 10);
  EXPECT_TRUE(as_json(*base::block_on(multi->process_multi({}))).is_null());

  // A bad value anywhere gives all defaults.
  auto bad = make("AudioEvidenceNode", {{"pre_alert_s", 5.5}, {"post_alert_s", 0}});
  const json d = as_json(*process(*bad, RuntimeData::json({{"event_type", "freeze"}})));
  EXPECT_TRUE(d.is_null());  // post-roll back at 2 s: not complete yet
}

// ---- the table --------------------------------------------------------------------------------

TEST(AudioNodeRowsTest, SchemasAndFlags) {
  struct Case {
    std::string type;
    std::string category;
    bool multi;
  };
  for (const auto& c :
       {Case{"AudioChunkerNode", "audio", true}, Case{"FastResampleNode", "audio", false},
        Case{"FastFormatConverterNode", "audio", false}, Case{"AudioFileWriterNode", "io", false},
        Case{"SpeculativeVADGate", "audio", true}, Case{"AudioLevelNode", "health", false},
        Case{"ClippingDetectorNode", "health", false}, Case{"ChannelBalanceNode", "health", false},
        Case{"SilenceDetectorNode", "health", false},
        Case{"AudioBufferAccumulatorNode", "audio", true},
        Case{"AudioChannelSplitterNode", "audio", true},
        Case{"AudioEvidenceNode", "health", false}}) {
    SCOPED_TRACE(c.type);
    auto f = reg().get_factory(c.type);
    ASSERT_TRUE(f);
    // This flag concerns several outputs per call and differs from is_multi_input: the evidence
    // node takes several inputs but is false here.
    EXPECT_EQ(f->is_multi_output_streaming(), c.multi);
    auto s = f->schema();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->category(), c.category);
  }
  const json chunk = reg().get_factory("AudioChunkerNode")->schema()->config_schema().value();
  // The minimum of 1 agrees with the refusal of chunk size 0 at creation, and the default of 512
  // with the size used when no params are given.
  EXPECT_EQ(chunk["properties"]["chunk_size"]["minimum"], 1);
  EXPECT_EQ(chunk["properties"]["chunk_size"]["maximum"], 65536);
  EXPECT_EQ(chunk["properties"]["chunk_size"]["default"], 512);
  const json gate = reg().get_factory("SpeculativeVADGate")->schema()->config_schema().value();
  EXPECT_EQ(gate["properties"]["lookbackMs"]["default"], 150);
  // The schema offers just the camelCase key, in line with the config reader, which ignores
  // lookback_ms.
  EXPECT_FALSE(gate["properties"].contains("lookback_ms"));
}

}  // namespace
}  // namespace larkspindle::nodes::core
