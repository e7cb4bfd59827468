#pragma once

// Band-limited windowed-sinc sample-rate converter for planar 32-bit float audio.
//
// The filter is a sinc of `sinc_len` taps (counted at the input rate) under a squared
// Blackman-Harris window, tabulated at `oversampling_factor` points per input sample; the value
// between two table points is interpolated linearly. The cut-off is `f_cutoff` of the input
// Nyquist frequency when upsampling and `f_cutoff` x ratio when downsampling, so the output never
// carries aliases of content above its own Nyquist frequency.
//
// Timing: output frame m is centred at input time m / ratio - sinc_len / 2, so the output lags
// the input by `delay_input_frames()` input frames (the filter's run-in is at the start of the
// output). The converter never drops or invents samples: every input frame handed to `process`
// contributes to later output, in order.
//
// Two ways of driving it:
//   kFixedOutput: each call yields exactly `chunk_size` frames per channel and consumes exactly
//                 `input_frames_next()` frames, which varies from call to call;
//   kFixedInput:  each call consumes exactly `chunk_size` frames per channel and yields
//                 `output_frames_next()` frames (whatever the filter can complete).
//
// Not thread-safe: one owner at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "larkspindle/types/error.h"

namespace larkspindle::nodes::audio {

enum class SincMode : uint8_t { kFixedOutput, kFixedInput };

struct SincParameters {
  size_t sinc_len = 128;             // taps at the input rate; rounded up to a multiple of 8
  float f_cutoff = 0.95f;            // relative to the Nyquist frequency of the lower rate
  size_t oversampling_factor = 256;  // table points per input sample
  // For ratios whose step is a fraction with a small denominator (44.1 -> 48 kHz: 147/160),
  // precompute the interpolated filter of every phase: half the arithmetic per output, same
  // filter values up to float rounding.
  bool cache_phases = true;
};

// Which inner-product kernel a converter uses. kAuto picks the widest the CPU supports.
enum class SimdLevel : uint8_t { kAuto, kScalar, kSse, kAvx2 };

// The widest kernel this CPU can run (kAvx2 needs both AVX2 and FMA).
SimdLevel detected_simd_level();
const char* simd_level_name(SimdLevel level);

struct SincProcessed {
  size_t frames_read = 0;
  size_t frames_written = 0;
};

class SincResampler {
 public:
  // ratio = output rate / input rate, > 0 and finite. max_relative_ratio >= 1.0 bounds later
  // `set_resample_ratio` calls to [ratio / max, ratio x max] and sizes the buffers for that.
  // ConfigError, its text saying why the settings were refused.
  static types::Result<SincResampler> create(double ratio, double max_relative_ratio,
                                             const SincParameters& params, size_t chunk_size,
                                             size_t channels, SincMode mode,
                                             SimdLevel simd = SimdLevel::kAuto);

  SincResampler(SincResampler&&) noexcept;
  SincResampler& operator=(SincResampler&&) noexcept;
  ~SincResampler();

  // Frames per channel the next `process` call consumes.
  size_t input_frames_next() const;
  // Frames per channel the next `process` call yields.
  size_t output_frames_next() const;
  // Upper bounds of the two above over the converter's life (with any allowed ratio).
  size_t input_frames_max() const;
  size_t output_frames_max() const;

  // REQUIRES: input.size() == output.size() == channels(); every input span holds at least
  // input_frames_next() frames (only that many are read) and every output span has room for
  // output_frames_next() frames. A call that breaks this is refused (InvalidData) and leaves
  // the converter unchanged.
  types::Result<SincProcessed> process(std::span<const std::span<const float>> input,
                                       std::span<const std::span<float>> output);

  // Changes the ratio from the next call on; the cut-off stays as built. ConfigError for a ratio
  // outside the bounds given to create.
  types::Result<void> set_resample_ratio(double ratio);

  // Back to the state right after construction (no history, initial position).
  void reset();

  double ratio() const;
  size_t channels() const;
  size_t chunk_size() const;
  size_t sinc_len() const;
  float cutoff() const;  // the effective cut-off, relative to the input Nyquist frequency
  SimdLevel simd_level() const;
  size_t delay_input_frames() const { return sinc_len() / 2; }

 private:
  struct State;
  explicit SincResampler(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Inner products used by the converter, exposed so tests can hold each kernel against the
// scalar one. Each returns {sum x[k] a[k], sum x[k] b[k]} over n values; n is a multiple of 8.
struct DotPair {
  float a = 0.0f;
  float b = 0.0f;
};
DotPair dot_pair(SimdLevel level, const float* x, const float* a, const float* b, size_t n);

}  // namespace larkspindle::nodes::audio
