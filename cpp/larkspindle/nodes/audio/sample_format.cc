/*
 * Converts interleaved audio samples between 32-bit float, 16-bit and 32-bit integers, and wraps
 * sample vectors in shared, read-only buffers. The converter takes a whole buffer, picks the rule
 * for its source and target formats, and builds a new buffer with the same channel count and rate.
 * Float input to either integer format is first clamped to full scale, then truncated with
 * saturation. The in-place round trip uses the same single-sample rules, so it yields the values
 * that converting to the integer format and back would give.
 */
#include "larkspindle/nodes/audio/sample_format.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "larkspindle/base/text.h"

namespace larkspindle::nodes::audio {

FastAudioBuffer FastAudioBuffer::f32(std::vector<float> v, size_t channels, uint32_t rate) {
  return {F32(std::make_shared<const std::vector<float>>(std::move(v))), channels, rate};
}
FastAudioBuffer FastAudioBuffer::i16(std::vector<int16_t> v, size_t channels, uint32_t rate) {
  return {I16(std::make_shared<const std::vector<int16_t>>(std::move(v))), channels, rate};
}
FastAudioBuffer FastAudioBuffer::i32(std::vector<int32_t> v, size_t channels, uint32_t rate) {
  return {I32(std::make_shared<const std::vector<int32_t>>(std::move(v))), channels, rate};
}

// Counts samples over all channels, not frames: 480 stereo frames give 960. A null vector pointer
// counts as empty.
size_t FastAudioBuffer::sample_count() const {
  return std::visit([](const auto& p) { return p ? p->size() : size_t{0}; }, samples);
}

const std::vector<float>* FastAudioBuffer::f32_samples() const {
  // The returned pointer is borrowed, so it is valid only while some buffer still shares the
  // vector. It is also null when the held shared pointer is null.
  const F32* p = std::get_if<F32>(&samples);
  return p ? p->get() : nullptr;
}
const std::vector<int16_t>* FastAudioBuffer::i16_samples() const {
  const I16* p = std::get_if<I16>(&samples);
  return p ? p->get() : nullptr;
}
const std::vector<int32_t>* FastAudioBuffer::i32_samples() const {
  const I32* p = std::get_if<I32>(&samples);
  return p ? p->get() : nullptr;
}

std::optional<AudioSampleFormat> parse_sample_format(std::string_view name) {
  // The whole name must match, with no trimming, so "f32 " with a trailing space is not
  // recognised.
  const std::string lower = base::ascii_lower(name);
  if (lower == "f32" || lower == "float32") return AudioSampleFormat::kF32;
  if (lower == "i16" || lower == "s16" || lower == "int16") return AudioSampleFormat::kI16;
  if (lower == "i32" || lower == "s32" || lower == "int32") return AudioSampleFormat::kI32;
  if (lower == "u8" || lower == "uint8") return AudioSampleFormat::kU8;
  return std::nullopt;
}

namespace {

// Clamp to full scale; a NaN stays NaN (both comparisons are false).
float clamp_unit(float x) {
  if (x > 1.0f) return 1.0f;
  if (x < -1.0f) return -1.0f;
  return x;
}

// Truncation toward zero with saturation; NaN gives 0 (a plain cast would be undefined).
template <class Int>
Int saturating_trunc(float v) {
  if (std::isnan(v)) return 0;
  constexpr float kLo = static_cast<float>(std::numeric_limits<Int>::min());
  // 2^15 and 2^31 are exact in float; anything at or above them saturates.
  constexpr float kHiExclusive = -kLo;
  if (v <= kLo) return std::numeric_limits<Int>::min();
  // For int32_t, an input of 1.0f scales to exactly 2^31, one above the maximum, and becomes
  // 2147483647 here; the cast below would be undefined for it.
  if (v >= kHiExclusive) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

}  // namespace

// The scale is symmetric: -1.0f gives -32767, so -32768 is never produced, and 0.5f gives 16383.5,
// cut to 16383.
int16_t f32_to_i16(float x) { return saturating_trunc<int16_t>(clamp_unit(x) * 32767.0f); }
int32_t f32_to_i32(float x) { return saturating_trunc<int32_t>(clamp_unit(x) * 2147483648.0f); }
float i16_to_f32(int16_t x) { return static_cast<float>(x) / 32767.0f; }
float i32_to_f32(int32_t x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); }

void quantize_dequantize(std::span<float> samples, AudioSampleFormat target) {
  switch (target) {
    case AudioSampleFormat::kI16:
      for (float& x : samples) x = i16_to_f32(f32_to_i16(x));
      break;
    case AudioSampleFormat::kI32:
      for (float& x : samples) x = i32_to_f32(f32_to_i32(x));
      break;
    default:
      break;
  }
}

FastAudioBuffer FastFormatConverter::convert(const FastAudioBuffer& in) const {
  // format() is the variant's index cast to the enum, so the variant's alternatives must keep the
  // enum's order.
  if (in.format() == target_) return in;
  auto map = [&](const auto& src, auto fn) {
    using Out = decltype(fn(src[0]));
    std::vector<Out> out;
    out.reserve(src.size());
    for (auto v : src) out.push_back(fn(v));
    return out;
  };
  // Empty vectors let all three references below bind whatever the buffer holds; only the one
  // matching its format is read.
  static const std::vector<float> kNoF32;
  static const std::vector<int16_t> kNoI16;
  static const std::vector<int32_t> kNoI32;
  const auto& f = in.f32_samples() ? *in.f32_samples() : kNoF32;
  const auto& s16 = in.i16_samples() ? *in.i16_samples() : kNoI16;
  const auto& s32 = in.i32_samples() ? *in.i32_samples() : kNoI32;
  const FastSampleFormat from = in.format();
  switch (target_) {
    case FastSampleFormat::kF32:
      if (from == FastSampleFormat::kI16) {
        return FastAudioBuffer::f32(map(s16, i16_to_f32), in.channels, in.sample_rate);
      }
      return FastAudioBuffer::f32(map(s32, i32_to_f32), in.channels, in.sample_rate);
    case FastSampleFormat::kI16:
      if (from == FastSampleFormat::kF32) {
        return FastAudioBuffer::i16(map(f, f32_to_i16), in.channels, in.sample_rate);
      }
      // The shift keeps the high 16 bits and so rounds down, unlike the float path: -1 becomes -1,
      // not 0.
      return FastAudioBuffer::i16(map(s32, [](int32_t v) { return static_cast<int16_t>(v >> 16); }),
                                  in.channels, in.sample_rate);
    case FastSampleFormat::kI32:
      if (from == FastSampleFormat::kF32) {
        return FastAudioBuffer::i32(map(f, f32_to_i32), in.channels, in.sample_rate);
      }
      return FastAudioBuffer::i32(
          map(s16, [](int16_t v) { return static_cast<int32_t>(v) * 65536; }), in.channels,
          in.sample_rate);
  }
  return in;
}

}  // namespace larkspindle::nodes::audio
