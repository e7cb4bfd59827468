/*
 * Checks how the resampler's and the format converter's params are read, what they declare to
 * negotiation and what their config schemas contain, without creating a node. Table-driven tests
 * send JSON literals through `parse` into the function under test and compare the result with the
 * expected values; other tests inspect the declared ports and schema objects directly. Many rows
 * pin choices that are easy to change by accident: which key spelling wins, which values count as
 * absent, and where a declaration goes further than the reader. The tests share no state, so they
 * can run in any order.
 */
#include "larkspindle/nodes/audio/audio_factory_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "larkspindle/base/json_reader.h"

namespace larkspindle::nodes::audio {
namespace {

using audio::FastSampleFormat;
using audio::ResampleQuality;
using manifest::AudioSampleFormat;
using manifest::ConstraintValue;
using U32 = ConstraintValue<std::uint32_t>;

// Takes only valid JSON text: the parse result is dereferenced at once, so a mistyped literal
// would not show up as an ordinary expectation failure.
nlohmann::json parse(const char* text) { return *base::parse_json(text); }

TEST(FastResampleParams, ParamsToSettings) {
  struct Case {
    const char* params;
    std::optional<std::uint32_t> source, target;
    ResampleQuality quality;
    std::optional<std::uint32_t> channels;
    std::optional<std::string> stream_id;
  };
  // 4294967297 is 2^32 + 1, so its low 32 bits leave a target of 1, while -1 is negative and
  // counts as automatic. "high" differs from "High" in case alone and still falls back to Medium.
  // The last row passes an array: params that are not an object give the defaults, not an error.
  const std::vector<Case> cases = {
      {"{}", std::nullopt, std::nullopt, ResampleQuality::kMedium, std::nullopt, std::nullopt},
      {R"({"source_rate":16000,"target_rate":48000})", 16000, 48000, ResampleQuality::kMedium,
       std::nullopt, std::nullopt},
      // A float is not a fixed rate: the source stays automatic.
      {R"({"source_rate":16000.0,"target_rate":48000})", std::nullopt, 48000,
       ResampleQuality::kMedium, std::nullopt, std::nullopt},
      // The camelCase key wins when both are present, even with an unusable value.
      {R"({"sourceRate":"auto","source_rate":16000,"targetRate":-1})", std::nullopt, std::nullopt,
       ResampleQuality::kMedium, std::nullopt, std::nullopt},
      {R"({"sourceRate":8000,"targetRate":4294967297})", 8000, 1, ResampleQuality::kMedium,
       std::nullopt, std::nullopt},
      {R"({"quality":"high","channels":2})", std::nullopt, std::nullopt, ResampleQuality::kMedium,
       2, std::nullopt},
      {R"({"quality":"High","channels":-2})", std::nullopt, std::nullopt, ResampleQuality::kHigh,
       std::nullopt, std::nullopt},
      {R"({"quality":"Low","output_stream_id":"o"})", std::nullopt, std::nullopt,
       ResampleQuality::kLow, std::nullopt, "o"},
      // A present but non-text audio_stream_id hides output_stream_id.
      {R"({"audio_stream_id":5,"output_stream_id":"o"})", std::nullopt, std::nullopt,
       ResampleQuality::kMedium, std::nullopt, std::nullopt},
      {R"({"audio_stream_id":"a","output_stream_id":"o"})", std::nullopt, std::nullopt,
       ResampleQuality::kMedium, std::nullopt, "a"},
      {"[16000, 48000]", std::nullopt, std::nullopt, ResampleQuality::kMedium, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto p = read_fast_resample_params(parse(c.params));
    // The params text is printed with a mismatch because it is what identifies the row; EXPECT
    // lets the remaining rows run.
    EXPECT_EQ(p.source_rate, c.source) << c.params;
    EXPECT_EQ(p.target_rate, c.target) << c.params;
    EXPECT_EQ(p.quality, c.quality) << c.params;
    EXPECT_EQ(p.channels, c.channels) << c.params;
    EXPECT_EQ(p.stream_id, c.stream_id) << c.params;
  }
}

TEST(FastResampleParams, Capabilities) {
  const auto fixed = fast_resample_capabilities(
      parse(R"({"source_rate":16000,"target_rate":48000,"channels":2})"));
  // ASSERT, not EXPECT, because the pointer is dereferenced next.
  ASSERT_NE(fixed.default_input(), nullptr);
  const auto* in = fixed.default_input()->audio();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->sample_rate, U32::range(8000, 192000));
  EXPECT_EQ(in->channels, U32::range(1, 8));
  // The resampler constrains rate and channels only, so the sample format stays open for
  // negotiation.
  EXPECT_FALSE(in->format.has_value());
  const auto* out = fixed.default_output()->audio();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->sample_rate, U32::exact(48000));
  EXPECT_EQ(out->channels, U32::exact(2));

  // Without "channels" the output falls back to the same 1 to 8 range that the input declares.
  const auto no_channels =
      fast_resample_capabilities(parse(R"({"source_rate":16000,"target_rate":48000})"));
  EXPECT_EQ(no_channels.default_output()->audio()->channels, U32::range(1, 8));

  // Either rate automatic: only the input port is declared.
  const auto automatic = fast_resample_capabilities(parse(R"({"target_rate":48000,"channels":2})"));
  EXPECT_EQ(automatic.inputs.size(), 1u);
  EXPECT_TRUE(automatic.outputs.empty());
  // The requested 2 channels would narrow the output port only; with no output declared, the input
  // keeps its full range.
  EXPECT_EQ(automatic.default_input()->audio()->channels, U32::range(1, 8));
}

TEST(FastResampleParams, ConfigSchemaNamesSnakeCaseKeysOnly) {
  const nlohmann::json s = fast_resample_config_schema();
  EXPECT_EQ(s["type"], "object");
  EXPECT_FALSE(s.contains("required"));
  // The exact count makes the test fail when a property is added, for example a camelCase alias.
  EXPECT_EQ(s["properties"].size(), 4u);
  // Position matters in these checks: the integer form comes first in "oneOf" and the text "auto"
  // second.
  EXPECT_EQ(s["properties"]["source_rate"]["oneOf"][0],
            (nlohmann::json{{"type", "integer"}, {"minimum", 8000}, {"maximum", 192000}}));
  EXPECT_EQ(s["properties"]["source_rate"]["oneOf"][1],
            (nlohmann::json{{"type", "string"}, {"enum", {"auto"}}}));
  EXPECT_EQ(s["properties"]["quality"]["default"], "Medium");
  EXPECT_EQ(s["properties"]["channels"]["maximum"], 8);
}

TEST(FastFormatConverterParams, TargetFormat) {
  struct Case {
    const char* params;
    std::optional<FastSampleFormat> format;  // none: the error quoting `quoted`
    const char* quoted;
  };
  // Here the snake_case key wins, the reverse of the resampler: with "target_format" 7 and
  // "targetFormat" "i16", the number hides the usable name and gives F32. Empty text is still a
  // string, so it fails as an unknown name and does not count as absent.
  const std::vector<Case> cases = {
      {"{}", FastSampleFormat::kF32, nullptr},
      {"null", FastSampleFormat::kF32, nullptr},
      {R"({"target_format":"S16"})", FastSampleFormat::kI16, nullptr},
      {R"({"targetFormat":"int32"})", FastSampleFormat::kI32, nullptr},
      {R"({"target_format":7,"targetFormat":"i16"})", FastSampleFormat::kF32, nullptr},
      {R"({"targetFormat":"u8"})", std::nullopt, "u8"},
      {R"({"target_format":"UINT8"})", std::nullopt, "UINT8"},
      {R"({"target_format":""})", std::nullopt, ""},
      {R"({"target_format":"f64"})", std::nullopt, "f64"},
  };
  for (const auto& c : cases) {
    auto got = fast_format_converter_target(parse(c.params));
    if (c.format) {
      ASSERT_TRUE(got.has_value()) << c.params;
      EXPECT_EQ(*got, *c.format) << c.params;
    } else {
      ASSERT_FALSE(got.has_value()) << c.params;
      // Compares the whole error, so the wording is fixed too; "UINT8" must come back in the case
      // it was given.
      EXPECT_EQ(got.error(),
                types::Error::config(std::string("FastFormatConverterNode: unsupported "
                                                 "target_format '") +
                                     c.quoted +
                                     "'. Supported: f32, i16, i32 (u8 declared but not "
                                     "implemented)."));
    }
  }
}

TEST(FastFormatConverterParams, Capabilities) {
  using F = ConstraintValue<AudioSampleFormat>;
  struct Case {
    const char* params;
    std::optional<F> input;
    F output;
  };
  // The two sides treat an unknown name differently: "bogus" as source leaves the input
  // unconstrained, while "nope" as target becomes an exact F32.
  const std::vector<Case> cases = {
      {R"({"source_format":"int16","target_format":"float32"})", F::exact(AudioSampleFormat::kI16),
       F::exact(AudioSampleFormat::kF32)},
      {"{}", std::nullopt, F::exact(AudioSampleFormat::kF32)},
      // Capabilities declare u8 although create refuses it; unknown names give F32 / none.
      {R"({"sourceFormat":"bogus","targetFormat":"U8"})", std::nullopt,
       F::exact(AudioSampleFormat::kU8)},
      {R"({"target_format":"nope"})", std::nullopt, F::exact(AudioSampleFormat::kF32)},
  };
  for (const auto& c : cases) {
    const auto caps = fast_format_converter_capabilities(parse(c.params));
    const auto* in = caps.default_input()->audio();
    const auto* out = caps.default_output()->audio();
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(in->format, c.input) << c.params;
    EXPECT_EQ(out->format, c.output) << c.params;
    // Rate and channels stay open because the converter changes only the sample format; one field
    // is sampled on each port.
    EXPECT_FALSE(in->sample_rate.has_value());
    EXPECT_FALSE(out->channels.has_value());
  }
  const nlohmann::json s = fast_format_converter_config_schema();
  EXPECT_EQ(s["additionalProperties"], false);
  // A braced list of plain strings builds a JSON array, so the names and their order are both
  // compared.
  EXPECT_EQ(s["properties"]["source_format"]["enum"], (nlohmann::json{"f32", "i16", "i32", "u8"}));
}

}  // namespace
}  // namespace larkspindle::nodes::audio
