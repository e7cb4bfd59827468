/*
 * Pins the conversion rules with exact expected values: name parsing, the in-place round trip
 * through an integer format, and whole-buffer conversion between the three formats. The cases
 * concentrate on full scale, out-of-range input, NaN and rounding direction, where a change of
 * scale factor or rounding would show first.
 */
#include "larkspindle/nodes/audio/sample_format.h"

#include <gtest/gtest.h>

#include <cmath>

namespace larkspindle::nodes::audio {
namespace {

TEST(SampleFormatTest, ParsesNamesWhateverTheirCase) {
  struct Case {
    const char* name;
    std::optional<AudioSampleFormat> want;
  };
  const Case cases[] = {
      {"f32", AudioSampleFormat::kF32},
      {"Float32", AudioSampleFormat::kF32},
      {"I16", AudioSampleFormat::kI16},
      {"s16", AudioSampleFormat::kI16},
      {"INT16", AudioSampleFormat::kI16},
      {"i32", AudioSampleFormat::kI32},
      {"S32", AudioSampleFormat::kI32},
      {"int32", AudioSampleFormat::kI32},
      {"u8", AudioSampleFormat::kU8},
      {"UINT8", AudioSampleFormat::kU8},
      {"float", std::nullopt},
      {"", std::nullopt},
      {"f32 ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_sample_format(c.name), c.want) << c.name;
}

// Expected values follow from scaling, truncating and scaling back: 0.5f becomes 16383, and 16383
// / 32767 is the value listed. With the i32 target, 1e-10f scales to about 0.21 and truncates to
// 0.
TEST(SampleFormatTest, QuantizeDequantizeGivesTheIntegerStreamValues) {
  const float nan = std::nanf("");
  struct Case {
    AudioSampleFormat target;
    float in;
    double want;  // compared exactly
  };
  const Case cases[] = {
      {AudioSampleFormat::kI16, 0.5f, 0.4999847412109375},
      {AudioSampleFormat::kI16, -0.25f, -0.24997711181640625},
      {AudioSampleFormat::kI16, 1.5f, 1.0},
      {AudioSampleFormat::kI16, -1.0f, -1.0},
      {AudioSampleFormat::kI16, -7.0f, -1.0},
      {AudioSampleFormat::kI16, 0.00001f, 0.0},
      {AudioSampleFormat::kI16, nan, 0.0},
      {AudioSampleFormat::kI32, 1.0f, 1.0},
      {AudioSampleFormat::kI32, -1.0f, -1.0},
      {AudioSampleFormat::kI32, 0.00001f, 9.999610483646393e-06},
      {AudioSampleFormat::kI32, 1e-10f, 0.0},
      {AudioSampleFormat::kI32, nan, 0.0},
      {AudioSampleFormat::kF32, 0.123456f, static_cast<double>(0.123456f)},
      {AudioSampleFormat::kF32, 1.5f, 1.5},
  };
  for (const Case& c : cases) {
    float v[1] = {c.in};
    quantize_dequantize(v, c.target);
    EXPECT_EQ(static_cast<double>(v[0]), c.want) << static_cast<int>(c.target) << " " << c.in;
  }
  // NaN never equals itself, so this case cannot go in the table, which compares with EXPECT_EQ.
  float keep_nan[1] = {nan};
  quantize_dequantize(keep_nan, AudioSampleFormat::kF32);
  EXPECT_TRUE(std::isnan(keep_nan[0]));
}

TEST(SampleFormatTest, ConverterFollowsTheConversionTable) {
  const FastFormatConverter to_i16(FastSampleFormat::kI16);
  const FastFormatConverter to_i32(FastSampleFormat::kI32);
  const FastFormatConverter to_f32(FastSampleFormat::kF32);

  const auto f = FastAudioBuffer::f32({1.0f, -1.0f, 0.5f, 2.0f}, 2, 16000);
  const auto s16 = to_i16.convert(f);
  // Stops the test on a wrong format, since i16_samples() would then be null and the next line
  // dereferences it.
  ASSERT_EQ(s16.format(), FastSampleFormat::kI16);
  EXPECT_EQ(*s16.i16_samples(), (std::vector<int16_t>{32767, -32767, 16383, 32767}));
  EXPECT_EQ(s16.channels, 2u);
  EXPECT_EQ(s16.sample_rate, 16000u);
  // Unlike the 16-bit scale, this one reaches the integer minimum at -1.0f; the minimum is written
  // as a subtraction because 2147483648 does not fit in an int.
  const auto s32 = to_i32.convert(f);
  EXPECT_EQ(*s32.i32_samples(),
            (std::vector<int32_t>{2147483647, -2147483647 - 1, 1073741824, 2147483647}));

  // Widening multiplies by 65536, so full scale becomes 2147418112 rather than the 32-bit maximum.
  const auto wide = to_i32.convert(FastAudioBuffer::i16({-32768, 1, 32767}, 1, 8000));
  EXPECT_EQ(*wide.i32_samples(), (std::vector<int32_t>{-32768 * 65536, 65536, 32767 * 65536}));
  // Narrowing drops the low 16 bits: 65535 falls to 0, while -65536 is exactly -1 after the shift.
  const auto narrow = to_i16.convert(FastAudioBuffer::i32({-65536, 65535, 2147483647}, 1, 8000));
  EXPECT_EQ(*narrow.i16_samples(), (std::vector<int16_t>{-1, 0, 32767}));

  const auto back = to_f32.convert(FastAudioBuffer::i16({-32768, 32767}, 1, 8000));
  EXPECT_LT((*back.f32_samples())[0], -1.0f);  // -32768 / 32767
  EXPECT_EQ((*back.f32_samples())[1], 1.0f);

  // Same format: the very same shared samples.
  const auto same = to_f32.convert(f);
  // Compares the vector addresses, not their contents, so a copy with equal samples would fail.
  EXPECT_EQ(same.f32_samples(), f.f32_samples());
}

}  // namespace
}  // namespace larkspindle::nodes::audio
