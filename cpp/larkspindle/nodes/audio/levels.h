#pragma once

// Measures of the audio health monitors: level (RMS and peak), clipping, channel balance and
// silence. All arithmetic is single precision; levels are 20 x log10(amplitude) in dBFS with a
// floor of -120 dB for zero amplitude or no samples.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkspindle::nodes::audio {

inline constexpr float kLevelFloorDb = -120.0f;

// 20 x log10(amplitude), or -120 when the amplitude is not above 0.
float amplitude_db(float amplitude);
// Mean square, summed in buffer order in single precision; 0 for no samples.
float mean_square(std::span<const float> x);
// RMS level in dBFS: -120 for no samples or a mean square of exactly 0.
float rms_db(std::span<const float> x);
// Largest |x|, skipping NaN samples; 0 for no samples.
float peak_abs(std::span<const float> x);

// ---- level ----

struct AudioLevelConfig {
  float low_volume_threshold_db = -20.0f;  // at or below: low volume (while above silence)
  float silence_threshold_db = -60.0f;     // at or below: silence
};

struct LevelMeasure {
  float rms_db = kLevelFloorDb;
  float peak_db = kLevelFloorDb;
  bool is_low_volume = false;
  bool is_silence = true;
  float health = 0.0f;  // 1 healthy .. 0 silence
};

LevelMeasure measure_level(std::span<const float> samples, const AudioLevelConfig& config);
// The node's debug line for this measure, if any.
std::optional<std::string> level_log_line(std::string_view node_id, const LevelMeasure& m,
                                          const AudioLevelConfig& config);

// ---- clipping ----

struct ClippingConfig {
  float saturation_threshold = 0.99f;       // |x| at or above: saturated
  float saturation_ratio_threshold = 1.0f;  // percent of samples; at or above: clipped
  float crest_factor_threshold_db = 3.0f;   // crest factor at or below: clipped
};

struct ClippingMeasure {
  float saturation_ratio = 0.0f;  // percent, 0 .. 100
  float crest_factor_db = 20.0f;
  bool is_clipping = false;
  float health = 1.0f;
};

// An empty frame has nothing that could clip: ratio 0, crest 20 dB (as for digital silence),
// not clipping, health 1.
ClippingMeasure measure_clipping(std::span<const float> samples, const ClippingConfig& config);
std::optional<std::string> clipping_log_line(std::string_view node_id, const ClippingMeasure& m);

// ---- channel balance ----

struct ChannelBalanceConfig {
  float imbalance_threshold_db = 10.0f;      // |left - right| at or above: imbalanced
  float dead_channel_threshold_db = -60.0f;  // channel level at or below: dead
};

enum class DeadChannel : uint8_t { kNone, kLeft, kRight };
std::string_view dead_channel_name(DeadChannel d);  // "none", "left", "right"

struct BalanceMeasure {
  float left_rms_db = 0.0f;
  float right_rms_db = 0.0f;
  std::optional<float> balance_ratio = 1.0f;  // left / right RMS; nullopt when infinite
  float imbalance_db = 0.0f;                  // left - right
  bool is_imbalanced = false;
  bool has_dead_channel = false;
  DeadChannel dead_channel = DeadChannel::kNone;
  float health = 1.0f;
};

// Frames with a channel count other than 2 get the neutral measure (0 dB, ratio 1, healthy).
BalanceMeasure measure_balance(std::span<const float> interleaved, size_t channels,
                               const ChannelBalanceConfig& config);
std::optional<std::string> balance_log_line(std::string_view node_id, const BalanceMeasure& m);

// ---- silence ----

struct SilenceConfig {
  float silence_threshold_db = -50.0f;   // RMS at or below: silent
  float sustained_silence_ms = 500.0f;   // run at or above: sustained
  uint32_t dropout_count_threshold = 3;  // drops within the window at or above: intermittent
  float dropout_window_ms = 5000.0f;
};

struct SilenceMeasure {
  bool is_silent = true;
  float rms_db = kLevelFloorDb;
  float silence_duration_ms = 0.0f;
  bool is_sustained_silence = false;
  uint32_t dropout_count = 0;
  bool has_intermittent_dropouts = false;
  float health = 1.0f;
};

// Tracks the current run of silence and the drops into silence within a sliding window.
// Thread-safe: one lock covers a whole observation, so concurrent frames never interleave their
// updates.
class SilenceDetector {
 public:
  explicit SilenceDetector(SilenceConfig config) : config_(config) {}

  // `time_us` places the frame on the dropout window's time line: the frame's timestamp, or for
  // frames that carry none, a monotonic arrival time (so that old drops still age out).
  // The run length counts frames (samples / channels): stereo does not run twice as fast.
  // The first non-zero sample rate seen is kept; with none yet, durations are 0.
  SilenceMeasure observe(std::span<const float> samples, size_t channels, uint32_t sample_rate,
                         uint64_t time_us);

  const SilenceConfig& config() const { return config_; }
  size_t transition_entries() const;

 private:
  struct Transition {
    uint64_t time_us;
    bool silent;
  };

  SilenceConfig config_;
  mutable std::mutex mu_;
  uint64_t silent_frames_ = 0;
  uint64_t learned_sample_rate_ = 0;
  bool was_silent_ = false;
  std::vector<Transition> transitions_;
};

std::optional<std::string> silence_log_line(std::string_view node_id, const SilenceMeasure& m);

}  // namespace larkspindle::nodes::audio
