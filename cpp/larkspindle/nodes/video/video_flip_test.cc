/*
 * Checks VideoFlipNode on frames small enough to follow byte by byte, then the factory and the
 * generated configuration schema. The pixel tests use distinct byte values, so a cell or plane
 * that lands in the wrong place shows up in the comparison. Most of them go through flipped, which
 * builds a node for one direction and returns only the payload. The factory test looks through the
 * adapter to see which direction was read and whether a warning was logged.
 */
#include "larkspindle/nodes/video/video_flip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/node/inline_node_adapter.h"

namespace larkspindle::nodes::video {
namespace {

using types::Bytes;
using types::Error;
using types::PixelFormat;
using types::RuntimeData;

// Sets the fields that a flip carries over as well as stream_id and arrival_ts_us, which it does
// not, so that one test can tell the two groups apart.
RuntimeData frame(std::uint32_t w, std::uint32_t h, PixelFormat format, Bytes bytes) {
  RuntimeData::Video v;
  v.pixel_data = std::move(bytes);
  v.width = w;
  v.height = h;
  v.format = format;
  v.frame_number = 7;
  v.timestamp_us = 1000;
  v.is_keyframe = true;
  v.stream_id = "cam";
  v.arrival_ts_us = 5;
  return v;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure it
// returns empty bytes, so the calling test goes on without reading a missing result.
Bytes flipped(FlipDirection d, const RuntimeData& in) {
  auto got = VideoFlipNode({d}).process(in);
  EXPECT_TRUE(got.has_value()) << got.error().message();
  return got ? got->get_if<RuntimeData::Video>()->pixel_data : Bytes{};
}

TEST(VideoFlipNode, Rgb24) {
  // Pixels A B / C D, three bytes each.
  const Bytes a{1, 2, 3}, b{4, 5, 6}, c{7, 8, 9}, d{10, 11, 12};
  // Joins whole pixels, which lets the expected results below be written as an order of pixels
  // rather than of bytes.
  auto cat = [](std::initializer_list<Bytes> px) {
    Bytes out;
    for (const auto& p : px) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const RuntimeData in = frame(2, 2, PixelFormat::kRgb24, cat({a, b, c, d}));
  EXPECT_EQ(flipped(FlipDirection::kVertical, in), cat({c, d, a, b}));
  // Pixels swap places within each row, but the three bytes of each pixel stay in order: the first
  // row starts 4, 5, 6 and not 6, 5, 4.
  EXPECT_EQ(flipped(FlipDirection::kHorizontal, in), cat({b, a, d, c}));
  EXPECT_EQ(flipped(FlipDirection::kBoth, in), cat({d, c, b, a}));
}

TEST(VideoFlipNode, I420PlanesFlipSeparately) {
  // 4x2: Y rows 0..3 / 4..7, U one row {8, 9}, V one row {10, 11}.
  const RuntimeData in = frame(4, 2, PixelFormat::kI420, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  // The chroma planes of a 4x2 frame are 2x1, and a single row has nothing to swap with, so a
  // vertical flip leaves 8, 9, 10, 11 as they are.
  EXPECT_EQ(flipped(FlipDirection::kVertical, in), (Bytes{4, 5, 6, 7, 0, 1, 2, 3, 8, 9, 10, 11}));
  EXPECT_EQ(flipped(FlipDirection::kHorizontal, in), (Bytes{3, 2, 1, 0, 7, 6, 5, 4, 9, 8, 11, 10}));
  // Each plane is reversed within its own bounds. Reversing the whole payload would put V before U
  // and end in 3, 2, 1, 0.
  EXPECT_EQ(flipped(FlipDirection::kBoth, in), (Bytes{7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 11, 10}));
}

TEST(VideoFlipNode, OutputCarriesFrameFieldsButNotStreamIdAndTwiceRestores) {
  const RuntimeData in = frame(3, 1, PixelFormat::kRgb24, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Turning by 180° twice gives back the first picture, so feeding the output in again must
  // restore the input's bytes.
  VideoFlipNode node({FlipDirection::kBoth});
  auto once = node.process(in);
  ASSERT_TRUE(once.has_value());
  const auto& v = *once->get_if<RuntimeData::Video>();
  EXPECT_EQ(v.frame_number, 7u);
  EXPECT_EQ(v.timestamp_us, 1000u);
  EXPECT_TRUE(v.is_keyframe);
  // The input had both of these set, so their absence comes from the flip and not from the test
  // data.
  EXPECT_FALSE(v.stream_id.has_value());
  EXPECT_FALSE(v.arrival_ts_us.has_value());
  auto twice = node.process(*once);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->get_if<RuntimeData::Video>()->pixel_data,
            in.get_if<RuntimeData::Video>()->pixel_data);
  // A zero-size frame passes.
  EXPECT_EQ(flipped(FlipDirection::kVertical, frame(0, 0, PixelFormat::kRgb24, {})), Bytes{});
}

TEST(VideoFlipNode, Failures) {
  struct Case {
    RuntimeData input;
    Error error;
  };
  // The NV12 payload has the right length for 2x2, which leaves the format as the only reason to
  // refuse it. The 17 bytes of the 3x3 case are what chroma rounded up would need (9 + 4 + 4); the
  // node rounds down and expects 9 + 1 + 1 = 11.
  const std::vector<Case> cases = {
      {RuntimeData::text("x"), Error::execution("VideoFlip expects Video input")},
      {frame(2, 2, PixelFormat::kNV12, Bytes(6)),
       Error::execution("VideoFlip only supports RGB24 and I420/YUV420P, got format=NV12")},
      {frame(2, 2, PixelFormat::kRgb24, Bytes(11)),
       Error::invalid_data("RGB24 data size mismatch: expected 12, got 11")},
      {frame(3, 3, PixelFormat::kYuv420p, Bytes(17)),
       Error::invalid_data("I420 data size mismatch: expected 11, got 17")},
  };
  for (const auto& c : cases) {
    auto got = VideoFlipNode({}).process(c.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(VideoFlipFactory, ParamsToDirection) {
  struct Case {
    const char* params;
    FlipDirection direction;
    bool warned;
  };
  // Unknown keys are ignored without a warning, and an array supplies the fields by position.
  // Direction names are case-sensitive, so "Both" is unreadable and the default is used with a
  // warning.
  const std::vector<Case> cases = {
      {"{}", FlipDirection::kVertical, false},
      {R"({"direction":"both","other":1})", FlipDirection::kBoth, false},
      {R"(["horizontal"])", FlipDirection::kHorizontal, false},
      {R"({"direction":"Both"})", FlipDirection::kVertical, true},
      {R"({"direction":1})", FlipDirection::kVertical, true},
      {"null", FlipDirection::kVertical, false},  // absent params: defaults, nothing to warn of
      {R"("vertical")", FlipDirection::kVertical, true},
  };
  for (const auto& c : cases) {
    // The capture has to exist before the factory runs, because the warning is logged while the
    // parameters are read.
    base::LogCapture capture;
    auto node = create_video_flip("flip1", *base::parse_json(c.params), std::nullopt);
    ASSERT_TRUE(node.has_value()) << c.params;
    const auto* adapter = dynamic_cast<const node::InlineNodeAdapter<VideoFlipNode>*>(node->get());
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->node().config().direction, c.direction) << c.params;
    // Compares in both directions: a missing warning fails the case, and so does one that was not
    // expected.
    EXPECT_EQ(capture.contains(base::LogLevel::kWarn, "VideoFlip 'flip1': params"), c.warned)
        << c.params;
  }
}

TEST(VideoFlipFactory, ConfigSchema) {
  // Both sides are compared as parsed JSON, so spacing and the order of object keys do not matter,
  // while the order of the oneOf entries does. The default of "vertical" must agree with the
  // initializer in VideoFlipConfig.
  const nlohmann::json expected = nlohmann::json::parse(R"json({
    "$schema": "http://json-schema.org/draft-07/schema#",
    "title": "VideoFlipConfig",
    "description": "Video flip node configuration. Partial configurations are accepted: missing fields take their defaults.",
    "type": "object",
    "properties": {
      "direction": {"allOf": [{"$ref": "#/definitions/FlipDirection"}],
                    "description": "Direction to flip (vertical, horizontal, or both)",
                    "default": "vertical"}
    },
    "definitions": {
      "FlipDirection": {"title": "Flip direction", "oneOf": [
        {"type": "string", "enum": ["vertical"], "description": "Flip vertically (upside down)"},
        {"type": "string", "enum": ["horizontal"], "description": "Flip horizontally (mirror)"},
        {"type": "string", "enum": ["both"],
         "description": "Flip both vertically and horizontally (180° rotation)"}]}
    }
  })json");
  EXPECT_EQ(registry::generate_config_schema<VideoFlipConfig>(), expected);
}

}  // namespace
}  // namespace larkspindle::nodes::video
