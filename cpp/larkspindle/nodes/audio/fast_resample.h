#pragma once

// The resampling engine of the FastResampleNode node type: a windowed-sinc converter with
// settings chosen by a three-step quality, fed by per-channel accumulators so that frames of any
// length can be handed in; output comes in whole converter chunks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/nodes/audio/sample_format.h"
#include "larkspindle/nodes/audio/sinc_resampler.h"
#include "larkspindle/types/error.h"

namespace larkspindle::nodes::audio {

enum class ResampleQuality : uint8_t { kLow = 0, kMedium = 1, kHigh = 2 };

// "Low", "Medium", "High".
std::string_view resample_quality_name(ResampleQuality q);
// Output frames per channel per converter call: 512 / 1024 / 2048.
size_t resample_chunk_size(ResampleQuality q);
// Sinc length: 64 / 128 / 256.
size_t resample_sinc_len(ResampleQuality q);

inline constexpr std::string_view kResampleFastTarget =
    "larkspindle_core::nodes::audio::resample_fast";

// The highest rate a resampler converts from or to. Rates come from manifests and from frames;
// one beyond this is no audio rate, and converting to or from it would give frames without
// samples or buffers sized by an absurd ratio.
inline constexpr uint32_t kMaxResampleRate = 768000;

// REQUIRES: exclusive use (the node holds it behind its lock).
class FastResampler {
 public:
  // Fails (kExecution, "Failed to create resampler: {reason}") when the converter refuses the
  // settings: a source or target rate of 0 or above kMaxResampleRate ("source sample rate is
  // 0", "target sample rate 800000 Hz is out of range (1 to 768000 Hz)"), 0 channels.
  static types::Result<FastResampler> create(uint32_t source_rate, uint32_t target_rate,
                                             ResampleQuality quality, size_t channels,
                                             SimdLevel simd = SimdLevel::kAuto);

  // F32 input only ("Resample requires F32 format"). Returns the whole chunks the buffered input
  // now completes, interleaved, at target_rate; possibly no samples.
  types::Result<FastAudioBuffer> resample(const FastAudioBuffer& input);

  // The same over a borrowed interleaved span, appending to `out`. `sample_rate` is only logged.
  types::Result<void> resample_into(std::span<const float> interleaved, size_t channels,
                                    uint32_t sample_rate, std::vector<float>& out);

  // End of stream: converts what is held back, the filter's tail included (fed with silence),
  // and appends it to `out`, so that the stream's whole output is its input converted to the
  // target rate, rounded to the nearest frame. The samples of an incomplete trailing frame are
  // dropped. The engine then starts afresh, as if new.
  types::Result<void> flush_into(std::vector<float>& out);

  // Whole input frames taken and output frames given since creation or the last flush.
  uint64_t frames_in() const { return frames_in_; }
  uint64_t frames_out() const { return frames_out_; }

  uint32_t source_rate() const { return source_rate_; }
  uint32_t target_rate() const { return target_rate_; }
  size_t channels() const { return channels_; }
  ResampleQuality quality() const { return quality_; }
  size_t chunk_size() const { return converter_.chunk_size(); }
  size_t sinc_len() const { return converter_.sinc_len(); }
  // Whole frames held back until they complete a chunk.
  size_t buffered_frames() const { return accumulators_[0].size() - read_; }
  // Frames the converter asks for next.
  size_t input_frames_next() const { return converter_.input_frames_next(); }

 private:
  FastResampler(SincResampler converter, uint32_t source_rate, uint32_t target_rate,
                ResampleQuality quality, size_t channels);
  // Runs the converter over the buffered frames for as long as they hold a chunk's input.
  types::Result<void> convert_buffered(std::vector<float>& out, size_t& chunks);

  SincResampler converter_;
  uint32_t source_rate_;
  uint32_t target_rate_;
  ResampleQuality quality_;
  size_t channels_;
  // Deinterleaved input not yet consumed; frames before `read_` are consumed (dropped lazily so
  // a long frame does not pay one move per chunk).
  std::vector<std::vector<float>> accumulators_;
  size_t read_ = 0;
  // Samples of an incomplete trailing frame, completed by the next call so that channels never
  // shift.
  std::vector<float> partial_;
  uint64_t frames_in_ = 0;
  uint64_t frames_out_ = 0;
  std::vector<std::vector<float>> chunk_out_;
  std::vector<std::span<const float>> in_spans_;
  std::vector<std::span<float>> out_spans_;
};

// The engine slot of the auto-rate form: resolves rates per frame, passes equal-rate frames
// through, and (re)builds the engine when the resolved source rate, target rate or channel count
// differs from the one it was built for.
class AutoRateResampler {
 public:
  struct Output {
    bool converted = false;      // false: the input samples pass through unchanged
    std::vector<float> samples;  // converted samples when `converted`
    uint32_t sample_rate = 0;    // rate of the output
    size_t channels = 0;
    // When this frame ended the previous layout's stream: that engine's tail (flush_into), at
    // its own rate and channel count, to go out before this frame's samples. Empty otherwise.
    std::vector<float> previous_tail;
    uint32_t previous_rate = 0;
    size_t previous_channels = 0;
  };

  AutoRateResampler(std::string node_id, ResampleQuality quality)
      : node_id_(std::move(node_id)), quality_(quality) {}

  // Builds or rebuilds as needed, then converts. A frame of another layout (or one that needs
  // no converting) ends the current engine's stream: its tail goes into `previous_tail`. Failure
  // to build leaves the slot empty; the next frame tries again.
  types::Result<Output> process(std::span<const float> samples, uint32_t source_rate,
                                uint32_t target_rate, size_t channels);

  // The current engine's tail (FastResampler::flush_into); nothing without an engine.
  types::Result<void> flush_into(std::vector<float>& out) {
    if (!engine_) return {};
    return engine_->flush_into(out);
  }

  const std::optional<FastResampler>& engine() const { return engine_; }

 private:
  std::string node_id_;
  ResampleQuality quality_;
  std::optional<FastResampler> engine_;
};

inline constexpr std::string_view kResampleStreamingTarget =
    "larkspindle_core::nodes::audio_resample_streaming";

}  // namespace larkspindle::nodes::audio
