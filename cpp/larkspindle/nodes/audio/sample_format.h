#pragma once

// Sample formats of the fast audio path and the conversions between them.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace larkspindle::nodes::audio {

// The widest audio layout a node that keeps audio sizes its buffers for. A frame's rate and
// channel count come from outside (a client, a peer, a Python node) and a buffer cap computed
// from an absurd rate is no cap at all, so such nodes refuse frames beyond these.
inline constexpr uint32_t kMaxBufferedSampleRate = 768000;
inline constexpr uint32_t kMaxBufferedChannels = 64;

// Why a frame of this layout cannot be buffered ("sample rate 0 Hz is out of range (1 to 768000
// Hz)", "0 channels is out of range (1 to 64)"), or nothing.
inline std::optional<std::string> buffered_layout_problem(uint32_t sample_rate, uint32_t channels) {
  if (sample_rate == 0 || sample_rate > kMaxBufferedSampleRate) {
    return fmt::format("sample rate {} Hz is out of range (1 to {} Hz)", sample_rate,
                       kMaxBufferedSampleRate);
  }
  if (channels == 0 || channels > kMaxBufferedChannels) {
    return fmt::format("{} channels is out of range (1 to {})", channels, kMaxBufferedChannels);
  }
  return std::nullopt;
}

// Declared sample formats, as capability declarations name them (u8 is declared, never converted).
enum class AudioSampleFormat : uint8_t { kF32 = 0, kI16 = 1, kI32 = 2, kU8 = 3 };

// The formats a `FastAudioBuffer` can carry.
enum class FastSampleFormat : uint8_t { kF32, kI16, kI32 };

// Interleaved samples under shared ownership: copies of a buffer share the sample vector.
struct FastAudioBuffer {
  using F32 = std::shared_ptr<const std::vector<float>>;
  using I16 = std::shared_ptr<const std::vector<int16_t>>;
  using I32 = std::shared_ptr<const std::vector<int32_t>>;

  std::variant<F32, I16, I32> samples = F32(std::make_shared<const std::vector<float>>());
  size_t channels = 1;
  uint32_t sample_rate = 0;

  static FastAudioBuffer f32(std::vector<float> v, size_t channels, uint32_t rate);
  static FastAudioBuffer i16(std::vector<int16_t> v, size_t channels, uint32_t rate);
  static FastAudioBuffer i32(std::vector<int32_t> v, size_t channels, uint32_t rate);

  FastSampleFormat format() const { return static_cast<FastSampleFormat>(samples.index()); }
  size_t sample_count() const;
  // The F32 samples, or nullptr when the buffer holds another format.
  const std::vector<float>* f32_samples() const;
  const std::vector<int16_t>* i16_samples() const;
  const std::vector<int32_t>* i32_samples() const;
};

// Converter names, compared after ASCII lower-casing: "f32"/"float32", "i16"/"s16"/"int16",
// "i32"/"s32"/"int32", "u8"/"uint8". Anything else: nullopt.
std::optional<AudioSampleFormat> parse_sample_format(std::string_view name);

// Single-sample rules (see FastFormatConverter).
int16_t f32_to_i16(float x);
int32_t f32_to_i32(float x);
float i16_to_f32(int16_t x);
float i32_to_f32(int32_t x);

// Quantises to `target` (i16 or i32) and back to float in place: the values a real integer
// stream would carry. f32 (and u8, which is never converted) leave the samples as they are.
void quantize_dequantize(std::span<float> samples, AudioSampleFormat target);

// Converts buffers to one target format. Stateless; never fails.
class FastFormatConverter {
 public:
  explicit FastFormatConverter(FastSampleFormat target) : target_(target) {}
  FastSampleFormat target() const { return target_; }
  // Same format: the input buffer is returned as is, sharing its samples.
  FastAudioBuffer convert(const FastAudioBuffer& buffer) const;

 private:
  FastSampleFormat target_;
};

}  // namespace larkspindle::nodes::audio
