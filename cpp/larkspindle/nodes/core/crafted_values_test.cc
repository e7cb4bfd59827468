// Values from outside with fields no real media has: every size a node computes from a value's
// own fields is checked before memory is touched, and each crafted value gets a clear error (or
// the documented fallback) while the node goes on serving good values.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "larkspindle/base/runtime.h"
#include "larkspindle/node/node_sink.h"
#include "larkspindle/nodes/core/core_nodes.h"
#include "larkspindle/registry/streaming_node_registry.h"

namespace larkspindle::nodes::core {
namespace {

using nlohmann::json;
using types::Result;
using types::RuntimeData;

// Chosen so that width times height still fits in 64 bits: 4294967295 squared is
// 18446744065119617025, just under 2^64. The overflow comes only with the bytes per pixel, so
// checking the plain product alone would miss it.
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Built on first use and then shared by the tests in this process, which only create nodes from
// it. State that a test depends on belongs in the node it creates.
const registry::StreamingNodeRegistry& reg() {
  static const auto r =
      registry::StreamingNodeRegistry::from_providers({std::make_shared<CoreNodesProvider>()});
  return r;
}

// The outcome of one process_streaming() call next to the values it emitted, so a test can tell a
// refusal from a refusal that had already sent something.
struct Streamed {
  Result<std::size_t> count;
  std::vector<RuntimeData> out;
};

// Feeds one value and waits for the call to finish. The callback writes through a pointer into the
// local s, which is valid because block_on returns before s does; it reports success each time, so
// an error in count comes from the node.
Streamed stream(const node::StreamingNode& n, RuntimeData in) {
  Streamed s;
  node::BasicNodeSink sink("s1", "n1");
  auto* out = &s.out;
  s.count = base::block_on(n.process_streaming(std::move(in), sink, [out](RuntimeData d) {
    out->push_back(std::move(d));
    return Result<void>{};
  }));
  return s;
}

// The byte count is independent of the dimensions, which lets a frame claim a huge size while
// holding 12 bytes. A sound 4x2 frame needs 4*2*3 = 24 bytes as RGB24 and 8+2+2 = 12 as I420.
RuntimeData video(std::uint32_t w, std::uint32_t h, types::PixelFormat format, std::size_t bytes) {
  RuntimeData::Video v;
  v.width = w;
  v.height = h;
  v.format = format;
  v.pixel_data.assign(bytes, 0x80);
  return RuntimeData(std::move(v));
}

// samples counts the floats of all channels together, so one second of 16000 Hz stereo is 32000.
RuntimeData audio(std::size_t samples, std::uint32_t rate, std::uint32_t channels,
                  float value = 0.5f) {
  return RuntimeData::audio(types::AudioSamples(std::vector<float>(samples, value)), rate,
                            channels);
}

class CraftedValuesTest : public ::testing::Test {
 protected:
  // The process id and test name keep tests that run side by side out of each other's directory.
  // Clearing it first removes leftovers of an earlier run that had the same id and ended before
  // TearDown.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("lk_crafted_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Each case gets its own node, sends it the crafted value and then a good one. The exact error
// text is compared, so rewording a message means updating it here.
TEST_F(CraftedValuesTest, EachCraftedValueGetsAClearErrorAndTheNodeGoesOn) {
  const std::string y4m = (dir_ / "out.y4m").string();
  struct Case {
    std::string name;
    std::string type;
    json params;
    RuntimeData crafted;
    std::string error;  // the crafted value's error text
    RuntimeData good;   // a sound value the node still serves afterwards
  };
  const Case cases[] = {
      {"flip: RGB24 dimensions whose product overflows", "VideoFlip", json::object(),
       video(kMaxU32, kMaxU32, types::PixelFormat::kRgb24, 12),
       "RGB24 frame size 4294967295x4294967295 is too large",
       video(4, 2, types::PixelFormat::kRgb24, 24)},
      {"flip: I420 dimensions whose product overflows", "VideoFlip", json::object(),
       video(kMaxU32, kMaxU32, types::PixelFormat::kI420, 6),
       "I420 frame size 4294967295x4294967295 is too large",
       video(4, 2, types::PixelFormat::kI420, 12)},
      {"Y4M writer: dimensions whose product overflows", "VideoFileWriterNode",
       json{{"output_path", y4m}}, video(kMaxU32, kMaxU32, types::PixelFormat::kRgb24, 9),
       "VideoFileWriterNode: frame size 4294967295x4294967295 is too large",
       video(4, 2, types::PixelFormat::kRgb24, 24)},
      {"accumulator: sample rate 0", "AudioBufferAccumulatorNode", json::object(), audio(320, 0, 1),
       "AudioBufferAccumulatorNode: sample rate 0 Hz is out of range (1 to 768000 Hz)",
       audio(320, 16000, 1)},
      {"accumulator: absurd sample rate", "AudioBufferAccumulatorNode", json::object(),
       audio(320, 4'000'000'000u, 1),
       "AudioBufferAccumulatorNode: sample rate 4000000000 Hz is out of range (1 to 768000 Hz)",
       audio(320, 16000, 1)},
      {"accumulator: 0 channels", "AudioBufferAccumulatorNode", json::object(),
       audio(320, 16000, 0), "AudioBufferAccumulatorNode: 0 channels is out of range (1 to 64)",
       audio(320, 16000, 1)},
      {"evidence: sample rate 0", "AudioEvidenceNode", json::object(), audio(320, 0, 1),
       "AudioEvidenceNode: sample rate 0 Hz is out of range (1 to 768000 Hz)",
       audio(320, 16000, 1)},
      {"evidence: absurd sample rate", "AudioEvidenceNode", json::object(),
       audio(320, 3'000'000'000u, 2),
       "AudioEvidenceNode: sample rate 3000000000 Hz is out of range (1 to 768000 Hz)",
       audio(320, 16000, 2)},
      {"auto resampler: absurd source rate", "FastResampleNode", json{{"target_rate", 16000}},
       audio(320, 4'000'000'000u, 1),
       "Failed to create resampler: source sample rate 4000000000 Hz is out of range (1 to "
       "768000 Hz)",
       audio(4800, 48000, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The node lives for one pass of the loop. Its destruction at the end of the pass is what lets
    // the Y4M file be read after the loop.
    auto n = reg().create_node(c.type, "n1", c.params, std::nullopt);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    Streamed bad = stream(**n, c.crafted);
    ASSERT_FALSE(bad.count.has_value());
    EXPECT_EQ(bad.count.error().text(), c.error);
    // The refusal must come before any output, not after part of it.
    EXPECT_TRUE(bad.out.empty());
    Streamed good = stream(**n, c.good);
    EXPECT_TRUE(good.count.has_value()) << good.count.error().message();
  }
  // The refused frame left nothing behind: the file (put in place when its node went away)
  // starts with the good frame's header and holds that one frame.
  std::ifstream f(dir_ / "out.y4m", std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(f), {}};
  // rfind with position 0 can only match at the start, so this is a starts-with test.
  EXPECT_EQ(bytes.rfind("YUV4MPEG2 W4 H2 ", 0), 0u);
  // Equal first and last positions mean at most one frame marker. They are also equal when there
  // is none, since both are npos, so the next check is needed as well.
  EXPECT_EQ(bytes.find("FRAME\n"), bytes.rfind("FRAME\n"));
  EXPECT_NE(bytes.find("FRAME\n"), std::string::npos);
}

TEST_F(CraftedValuesTest, ResamplerRatesOutOfRangeAreRefusedAtCreation) {
  struct Case {
    json rate;
    std::string shown;
  };
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so the parser
  // stores it as a double and the message shows it in exponent form.
  const Case cases[] = {
      {-1, "-1"},
      {1e20, "1e+20"},
      {json::parse("18446744073709551616"), "1.8446744073709552e+19"},
      {800000, "800000"},
  };
  for (const Case& c : cases) {
    for (const char* key : {"source_rate", "target_rate"}) {
      SCOPED_TRACE(std::string(key) + " " + c.shown);
      // Starts from two valid rates on each pass and spoils one, so the key named in the error
      // must be the spoiled one.
      json params{{"source_rate", 48000}, {"target_rate", 16000}};
      params[key] = c.rate;
      auto n = reg().create_node("FastResampleNode", "n1", params, std::nullopt);
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().text(), "Failed to create resampler: " + std::string(key) + " " +
                                      c.shown + " is out of range (1 to 768000 Hz)");
    }
  }
  // "auto" and absent rates still mean: learned from the frames.
  EXPECT_TRUE(reg().create_node("FastResampleNode", "n1",
                                json{{"source_rate", "auto"}, {"target_rate", 16000}},
                                std::nullopt));
}

// Durations count frames: a stereo utterance is cut at the cap (30 s), not at half of it.
TEST_F(CraftedValuesTest, AccumulatorCapCountsStereoFramesOnce) {
  auto n = reg().create_node("AudioBufferAccumulatorNode", "n1", json::object(), std::nullopt);
  ASSERT_TRUE(n.has_value());
  ASSERT_TRUE(stream(**n, RuntimeData::json({{"is_speech_start", true}})).count.has_value());
  std::vector<std::size_t> cut;
  // The 31st second takes the input past the cap. Thirty seconds of stereo are 2*16000*30 = 960000
  // samples; counting samples as frames would cut at 480000 instead. What follows the cut stays in
  // the node, so one entry is expected.
  for (int second = 0; second < 31; ++second) {
    Streamed s = stream(**n, audio(std::size_t{2} * 16000, 16000, 2));
    ASSERT_TRUE(s.count.has_value());
    // The node may emit other kinds of value too; only audio is measured.
    for (const RuntimeData& v : s.out) {
      if (const auto* a = v.get_if<RuntimeData::Audio>())
        cut.push_back(a->samples.as_slice().size());
    }
  }
  EXPECT_EQ(cut, (std::vector<std::size_t>{std::size_t{2} * 16000 * 30}));
}

}  // namespace
}  // namespace larkspindle::nodes::core
