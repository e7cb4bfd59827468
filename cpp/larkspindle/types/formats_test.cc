/*
 * Checks the media enumerations and the JSON form of runtime values, mostly through tables of
 * inputs and expected results. The enumeration tests pin names, numbers and positions, then the
 * readers with their exact error texts, the schemas and ImageFormat. The control message tests
 * write and read the tagged form. json_samples then supplies one list of values that the
 * round-trip test sends through both readers, and the last test pins written shapes and the
 * positions in error texts. The tests share no mutable state, so their order does not matter.
 */
#include "larkspindle/types/formats.h"

#include <gtest/gtest.h>

#include "larkspindle/base/json_writer.h"
#include "larkspindle/types/json_form.h"

namespace larkspindle::types {
namespace {

TEST(Formats, NamesNumbersAndPositions) {
  // Each row is value, name, number, position. Number and position agree from 0 to 5 and part at
  // Encoded (255 against 6), so code that mixes them up fails on the last row.
  const std::vector<std::tuple<PixelFormat, std::string, int, size_t>> pixels = {
      {PixelFormat::kUnspecified, "Unspecified", 0, 0},
      {PixelFormat::kYuv420p, "Yuv420p", 1, 1},
      {PixelFormat::kI420, "I420", 2, 2},
      {PixelFormat::kNV12, "NV12", 3, 3},
      {PixelFormat::kRgb24, "Rgb24", 4, 4},
      {PixelFormat::kRgba32, "Rgba32", 5, 5},
      {PixelFormat::kEncoded, "Encoded", 255, 6},
  };
  for (const auto& [f, n, num, idx] : pixels) {
    EXPECT_EQ(name(f), n);
    EXPECT_EQ(number(f), num);
    EXPECT_EQ(index_of(f), idx);
    EXPECT_EQ(pixel_format_from_number(static_cast<uint8_t>(num)), f);
    EXPECT_EQ(pixel_format_from_name(n), f);
  }
  // Here number and position differ in every row, because number 0 stands for no codec: H264 is
  // number 2 at position 1.
  const std::vector<std::tuple<VideoCodec, std::string, int, size_t>> codecs = {
      {VideoCodec::kVp8, "Vp8", 1, 0},
      {VideoCodec::kH264, "H264", 2, 1},
      {VideoCodec::kAv1, "Av1", 3, 2}};
  for (const auto& [c, n, num, idx] : codecs) {
    EXPECT_EQ(name(c), n);
    EXPECT_EQ(number(c), num);
    EXPECT_EQ(index_of(c), idx);
    EXPECT_EQ(video_codec_from_number(static_cast<uint8_t>(num)), c);
  }
  // IPC bytes: 6..254 are Unspecified; codec 0 and 4+ are no codec, never Vp8.
  for (int b : {6, 7, 100, 254}) {
    // A byte without a format still yields a value rather than an empty result; 6 and 254 are the
    // two ends of the gap.
    EXPECT_EQ(pixel_format_from_number(static_cast<uint8_t>(b)), PixelFormat::kUnspecified);
  }
  // Unlike a pixel format, an unknown codec byte yields an empty optional. 0 and 4 lie just
  // outside the valid range 1 to 3, and codec_number takes the empty optional back to 0.
  EXPECT_EQ(video_codec_from_number(0), std::nullopt);
  EXPECT_EQ(video_codec_from_number(4), std::nullopt);
  EXPECT_EQ(codec_number(std::nullopt), 0);
  EXPECT_EQ(pixel_format_from_name("rgb24"), std::nullopt);
}

TEST(Formats, JsonReading) {
  EXPECT_EQ(pixel_format_from_json("Encoded"), PixelFormat::kEncoded);
  // The name leads to the enumerator and so to 255; a reader that returned the position would give
  // 6.
  EXPECT_EQ(number(*pixel_format_from_json("Encoded")), 255);
  EXPECT_EQ(to_json(PixelFormat::kEncoded), "Encoded");
  EXPECT_EQ(video_codec_from_json("H264"), VideoCodec::kH264);
  // The double braces build the object {"Av1": null}, the second accepted spelling of a name.
  EXPECT_EQ(video_codec_from_json(nlohmann::json{{"Av1", nullptr}}), VideoCodec::kAv1);

  const std::string codecs = "one of `Vp8`, `H264`, `Av1`";
  // The rows cover three kinds of failure: a string that differs from a name, even if just by
  // case; a value that is neither string nor object; and an object with zero or two members where
  // one is required.
  const std::vector<std::pair<nlohmann::json, std::string>> errors = {
      {"h264", "unknown variant `h264`, expected " + codecs},
      {"VP8", "unknown variant `VP8`, expected " + codecs},
      {1, "invalid type: integer `1`, expected string or map"},
      {true, "invalid type: boolean `true`, expected string or map"},
      {nlohmann::json::array(), "invalid type: sequence, expected string or map"},
      {nullptr, "invalid type: null, expected string or map"},
      {nlohmann::json::object(), "invalid value: map, expected map with a single key"},
      {{{"Vp8", nullptr}, {"Av1", nullptr}}, "invalid value: map, expected map with a single key"},
  };
  for (const auto& [input, want] : errors) {
    EXPECT_EQ(video_codec_from_json(input).error().to_string(), want) << input.dump();
  }
  // A known name as the single key is not enough: its value must be null, so 1 is refused.
  EXPECT_FALSE(video_codec_from_json({{"Vp8", 1}}).has_value());
  EXPECT_EQ(pixel_format_from_json("yuv420p").error().to_string(),
            "unknown variant `yuv420p`, expected one of `Unspecified`, `Yuv420p`, `I420`, `NV12`, "
            "`Rgb24`, `Rgba32`, `Encoded`");
}

TEST(Formats, ReadAsRecordMembersWithPositions) {
  struct Cfg {
    VideoCodec codec = VideoCodec::kVp8;
    std::optional<PixelFormat> output_format;
  };
  // The record names no reader for the two enumerations; their own json_describe functions supply
  // it, also inside the std::optional.
  static const auto record =
      base::JsonRecord<Cfg>("Cfg")
          .field("codec", &Cfg::codec, base::JsonPresence::kDefault)
          .field("output_format", &Cfg::output_format, base::JsonPresence::kDefault);
  base::JsonTextReader r(R"({"codec": "Av1", "output_format": "Rgb24"})");
  Cfg c;
  ASSERT_TRUE(record.read(r, c).has_value());
  EXPECT_EQ(c.codec, VideoCodec::kAv1);
  EXPECT_EQ(c.output_format, PixelFormat::kRgb24);
  // Column 15 is the closing quote of "av1": the error is placed where the string ends, not where
  // it starts.
  base::JsonTextReader bad(R"({"codec": "av1"})");
  EXPECT_EQ(record.read(bad, c).error().to_string(),
            "unknown variant `av1`, expected one of `Vp8`, `H264`, `Av1` at line 1 column 15");
}

TEST(Formats, Schemas) {
  const auto schema = video_codec_schema();
  EXPECT_EQ(schema["description"], "Video codec type.");
  // ASSERT stops the test on a wrong size, since indexing a const JSON array past its end is
  // undefined.
  ASSERT_EQ(schema["oneOf"].size(), 3u);
  EXPECT_EQ(schema["oneOf"][1]["enum"], nlohmann::json::array({"H264"}));
  EXPECT_EQ(schema["oneOf"][1]["type"], "string");
  EXPECT_EQ(schema["oneOf"][0]["description"],
            "VP8 (WebM, WebRTC standard) RFC 6386, royalty-free");
  const auto pf = pixel_format_schema();
  EXPECT_EQ(pf["description"], "Pixel format for video frames.");
  ASSERT_EQ(pf["oneOf"].size(), 7u);
  // Schemas follow table order, so Encoded is found at position 6, not at its number 255.
  EXPECT_EQ(pf["oneOf"][6]["enum"], nlohmann::json::array({"Encoded"}));
}

TEST(Formats, ImageFormat) {
  EXPECT_EQ(ImageFormat::raw(PixelFormat::kRgb24).debug(), "Raw { pixel_format: Rgb24 }");
  EXPECT_EQ(ImageFormat::webp().debug(), "WebP");
  EXPECT_EQ(ImageFormat::png().mime_type(), "image/png");
  EXPECT_EQ(ImageFormat::raw(PixelFormat::kRgb24).mime_type(), std::nullopt);
  EXPECT_NE(ImageFormat::raw(PixelFormat::kRgb24), ImageFormat::raw(PixelFormat::kRgba32));
}

TEST(ControlMessageTypeJson, WriteForm) {
  // nlohmann::json keeps object keys sorted, which is why the tag "type" comes after the fields in
  // both texts.
  EXPECT_EQ(base::json_to_string(ControlMessageType(ControlMessageType::BatchHint{8}).to_json()),
            R"({"suggested_batch_size":8,"type":"BatchHint"})");
  EXPECT_EQ(base::json_to_string(
                ControlMessageType(ControlMessageType::CancelSpeculation{1, 2}).to_json()),
            R"({"from_timestamp":1,"to_timestamp":2,"type":"CancelSpeculation"})");
  EXPECT_EQ(ControlMessageType(ControlMessageType::DeadlineWarning{5}).debug(),
            "DeadlineWarning { deadline_us: 5 }");
}

TEST(ControlMessageTypeJson, ReadForms) {
  // Gives the debug text on success and the error text on failure, so one table can hold both
  // outcomes. The text is parsed first, so the errors carry no line or column.
  auto read = [](const char* text) -> std::string {
    auto r = ControlMessageType::from_json(nlohmann::json::parse(text));
    return r ? r->debug() : r.error().to_string();
  };
  const std::string names = "one of `CancelSpeculation`, `BatchHint`, `DeadlineWarning`";
  // The good rows show that the tag may come last, that an unknown key such as "x" is skipped,
  // that a tag of 1 picks BatchHint by position, and that an array may hold the tag followed by
  // the fields. In the array form the tag is not counted, so ["DeadlineWarning"] has length 0.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"to_timestamp": 9, "x": [1], "from_timestamp": 3, "type": "CancelSpeculation"})",
       "CancelSpeculation { from_timestamp: 3, to_timestamp: 9 }"},
      {R"({"type": 1, "suggested_batch_size": 2})", "BatchHint { suggested_batch_size: 2 }"},
      {R"(["DeadlineWarning", 7])", "DeadlineWarning { deadline_us: 7 }"},
      {R"({"type": "batch_hint"})", "unknown variant `batch_hint`, expected " + names},
      {R"({"type": "cancel_speculation"})",
       "unknown variant `cancel_speculation`, expected " + names},
      {R"({"type": "Batchhint"})", "unknown variant `Batchhint`, expected " + names},
      {R"({"type": "CancelSpeculation", "from_timestamp": 1})", "missing field `to_timestamp`"},
      {R"({"suggested_batch_size": 1})", "missing field `type`"},
      {R"(["DeadlineWarning"])",
       "invalid length 0, expected struct variant ControlMessageType::DeadlineWarning with 1 "
       "element"},
      {R"("BatchHint")",
       "invalid type: string \"BatchHint\", expected internally tagged enum ControlMessageType"},
      {R"({"type": "BatchHint", "suggested_batch_size": -1})",
       "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read(text), want) << text;
}

// ---- The JSON form of runtime values -----------------------------------------------------

std::vector<RuntimeData> json_samples() {
  // Covers all ten variants, Video and Image twice. NaN must stay out of this list: it is written
  // as null and never equals itself, so the round trip could not succeed.
  std::vector<RuntimeData> out;
  RuntimeData::Audio a;
  // 0.1f is not exactly 0.1, so the written number needs enough digits to give back the same
  // float.
  a.samples = std::vector<float>{0.1f, -1.0f, 3.0e-8f};
  a.sample_rate = 16000;
  a.channels = 1;
  a.stream_id = "mic";
  a.metadata = nlohmann::json{{"x", 1}};
  out.emplace_back(a);
  RuntimeData::Video v;
  v.pixel_data = {0, 255};
  v.format = PixelFormat::kEncoded;
  v.codec = VideoCodec::kH264;
  v.timestamp_us = 5;
  out.emplace_back(v);
  // A default Video has no codec, which sends a null codec through both readers.
  out.emplace_back(RuntimeData::Video{});
  RuntimeData::Image img;
  img.format = ImageFormat::raw(PixelFormat::kNV12);
  img.timestamp_us = 1;
  out.emplace_back(img);
  RuntimeData::Image jpeg;
  jpeg.format = ImageFormat::jpeg();
  out.emplace_back(jpeg);
  RuntimeData::Tensor t;
  t.shape = {-1, 2};
  t.dtype = -3;
  out.emplace_back(t);
  RuntimeData::Numpy n;
  // Neither limit would be handled well by a detour through double: 18446744073709551615 would
  // round up to 2 to the power 64.
  n.shape = {std::numeric_limits<uint64_t>::max()};
  n.strides = {std::numeric_limits<int64_t>::min()};
  n.dtype = "int64";
  n.f_contiguous = true;
  out.emplace_back(n);
  out.push_back(RuntimeData::json({{"a", {1.5, -2, "s"}}}));
  out.push_back(RuntimeData::text("hé"));
  // 200 does not fit a signed byte, so it would come back changed if bytes were written as signed.
  out.push_back(RuntimeData::binary({1, 200}));
  RuntimeData::ControlMessage c;
  c.message_type = ControlMessageType::CancelSpeculation{1, 2};
  c.segment_id = "s";
  out.emplace_back(c);
  RuntimeData::File f;
  f.path = "/p";
  f.length = 3;
  out.emplace_back(f);
  return out;
}

TEST(RuntimeDataJson, EveryVariantRoundTripsThroughValueAndText) {
  for (const auto& value : json_samples()) {
    const nlohmann::json j = runtime_data_to_json(value);
    auto back = runtime_data_from_json(j);
    ASSERT_TRUE(back.has_value()) << j.dump() << ": " << back.error().to_string();
    EXPECT_EQ(*back, value) << j.dump();
    // The same value goes through text as well, because the text reader works on its own token
    // stream and not on a parsed tree.
    auto from_text = runtime_data_from_json_text(base::json_to_string(j));
    ASSERT_TRUE(from_text.has_value()) << from_text.error().to_string();
    EXPECT_EQ(*from_text, value) << j.dump();
  }
}

TEST(RuntimeDataJson, ShapeAndErrors) {
  EXPECT_EQ(base::json_to_string(runtime_data_to_json(RuntimeData::text("hi"))),
            R"({"Text":"hi"})");
  RuntimeData::Video v;
  EXPECT_TRUE(runtime_data_to_json(v)["Video"]["codec"].is_null());
  RuntimeData::Image raw;
  raw.format = ImageFormat::raw(PixelFormat::kRgb24);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(runtime_data_to_json(raw)["Image"]["format"],
            (nlohmann::json{{"Raw", {{"pixel_format", "Rgb24"}}}}));
  // A non-finite sample cannot be a JSON number: it is written as null.
  const auto nan_audio = runtime_data_to_json(
      RuntimeData::audio(std::vector<float>{std::numeric_limits<float>::quiet_NaN()}, 1, 1));
  EXPECT_TRUE(nan_audio["Audio"]["samples"][0].is_null());

  // The columns point to where each problem becomes known: 43 is the brace closing the Audio
  // object without samples, 24 the bracket closing a two-element array, 10 the digit itself, 7 the
  // end of the unknown key, and 29 the end of the repeated key.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {R"({"Audio": {"sample_rate": 1, "channels": 1}})",
       "missing field `samples` at line 1 column 43"},
      {R"({"Audio": [[1.0], 16000]})",
       "invalid length 2, expected struct variant RuntimeData::Audio with 7 elements at line 1 "
       "column 24"},
      {R"({"Text": 1})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"text": "x"})",
       "unknown variant `text`, expected one of `Audio`, `Video`, `Image`, `Tensor`, `Numpy`, "
       "`Json`, `Text`, `Binary`, `ControlMessage`, `File` at line 1 column 7"},
      {R"({"File": {"path": "a", "path": "b"}})", "duplicate field `path` at line 1 column 29"},
  };
  for (const auto& [text, want] : errors) {
    auto r = runtime_data_from_json_text(text);
    // error() may be read only when there is no value, so this check has to stop the test.
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().to_string(), want) << text;
  }
}

}  // namespace
}  // namespace larkspindle::types
