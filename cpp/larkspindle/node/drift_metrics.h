#pragma once

// Timing health of one media stream: drift of arrival time against media time and its slope,
// sudden drift jumps, audio/video skew, frozen content, irregular cadence and an overall health
// score, summarised by six alerts, each raised and cleared with hysteresis.
//
// Times are microseconds. The first `warmup_observations` observations never evaluate alerts; a
// media-time step backwards or of more than 2 s forward is a discontinuity that resets the drift
// reference and the alert states (silently: the reset neither logs a clearing nor counts as a
// change).
//
// Not internally synchronised: the owner keeps each instance behind its own lock.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace larkspindle::node {

struct DriftAlertSettings {
  double slope_threshold_ms_per_s = 5.0;          // DRIFT_SLOPE: |smoothed slope| above it
  std::uint64_t lead_jump_threshold_us = 100000;  // LEAD_JUMP: consecutive drifts differ more
  std::uint64_t av_skew_threshold_us = 80000;     // AV_SKEW: |video − audio timestamp| above it
  std::uint64_t freeze_threshold_us = 500000;     // FREEZE: repeated content for longer than it
  double cadence_cv_threshold = 0.3;              // CADENCE_UNSTABLE: interval CV above it
  double health_threshold = 0.7;                  // HEALTH_LOW: health score below it
  double slope_smoothing = 0.1;                   // weight of the newest slope in its average
  std::uint32_t raise_after = 5;                  // consecutive bad evaluations that raise
  std::uint32_t clear_after = 10;                 // consecutive good evaluations that clear
  std::uint32_t warmup_observations = 50;         // observations before any evaluation

  bool operator==(const DriftAlertSettings&) const = default;
};

// A set of active alerts, one bit each.
class DriftAlerts {
 public:
  static constexpr std::uint8_t kDriftSlope = 1;
  static constexpr std::uint8_t kLeadJump = 2;
  static constexpr std::uint8_t kAvSkew = 4;
  static constexpr std::uint8_t kFreeze = 8;
  static constexpr std::uint8_t kCadenceUnstable = 16;
  static constexpr std::uint8_t kHealthLow = 32;
  static constexpr int kCount = 6;

  constexpr DriftAlerts() = default;
  constexpr explicit DriftAlerts(std::uint8_t bits) : bits_(bits) {}

  constexpr std::uint8_t bits() const { return bits_; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool contains(std::uint8_t bit) const { return (bits_ & bit) == bit; }
  constexpr DriftAlerts operator|(DriftAlerts o) const { return DriftAlerts(bits_ | o.bits_); }
  constexpr DriftAlerts minus(DriftAlerts o) const {
    return DriftAlerts(static_cast<std::uint8_t>(bits_ & ~o.bits_));
  }
  constexpr bool operator==(const DriftAlerts&) const = default;

  // "DRIFT_SLOPE", "LEAD_JUMP", "AV_SKEW", "FREEZE", "CADENCE_UNSTABLE", "HEALTH_LOW" for the
  // bit at `index` (0..5).
  static const char* name(int index);

  // DriftAlerts(DRIFT_SLOPE | AV_SKEW); the empty set is DriftAlerts(0x0).
  std::string to_string() const;

 private:
  std::uint8_t bits_ = 0;
};

namespace detail {

// A first-in first-out window of at most N values whose storage is taken once, at creation: an
// append beyond N drops the oldest value and never allocates.
template <class T>
class FixedWindow {
 public:
  explicit FixedWindow(std::size_t limit) : limit_(limit) { items_.reserve(limit); }
  // Returns the value dropped to make room, if one was.
  std::optional<T> push(T v) {
    if (items_.size() < limit_) {
      items_.push_back(std::move(v));
      return std::nullopt;
    }
    std::optional<T> dropped(std::move(items_[head_]));
    items_[head_] = std::move(v);
    head_ = (head_ + 1) % limit_;
    return dropped;
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // 0 is the oldest value.
  const T& operator[](std::size_t i) const { return items_[(head_ + i) % items_.size()]; }
  const T& back() const { return (*this)[items_.size() - 1]; }
  std::size_t capacity() const { return items_.capacity(); }

 private:
  std::size_t limit_;
  std::size_t head_ = 0;  // index of the oldest value once the window is full
  std::vector<T> items_;
};

}  // namespace detail

class DriftMetrics {
 public:
  static constexpr std::size_t kWindowLimit = 1000;
  // A forward media-time step above this is a discontinuity.
  static constexpr std::uint64_t kMaxForwardStepUs = 2'000'000;

  DriftMetrics(std::string stream_id, DriftAlertSettings settings);

  // One observation; true when the set of active alerts changed (raises logged at WARN, clears
  // at INFO).
  bool observe(std::uint64_t media_us, std::uint64_t arrival_us,
               std::optional<std::uint64_t> content_hash = std::nullopt);
  // Notes the latest audio timestamp, updates the skew when a video timestamp is known, then
  // observes without a content hash.
  bool observe_audio(std::uint64_t media_us, std::uint64_t arrival_us);
  // Notes the latest video timestamp, updates the skew when an audio timestamp is known, then
  // observes with the hash.
  bool observe_video(std::uint64_t media_us, std::uint64_t arrival_us,
                     std::optional<std::uint64_t> content_hash = std::nullopt);

  // Between 0 and 1 (with positive thresholds); 1 is healthy.
  double health_score() const;
  // Coefficient of variation of the media-time steps (0 with fewer than two, or a mean below 1).
  double cadence_cv() const;
  DriftAlerts alerts() const;

  // Fields a caller that tracks audio and video itself (the session router) writes directly.
  void set_latest_audio_us(std::uint64_t v) { latest_audio_us_ = v; }
  void set_latest_video_us(std::uint64_t v) { latest_video_us_ = v; }
  void set_skew_us(std::int64_t v) { skew_us_ = v; }
  std::optional<std::uint64_t> latest_audio_us() const { return latest_audio_us_; }
  std::optional<std::uint64_t> latest_video_us() const { return latest_video_us_; }

  // Read-outs.
  const std::string& stream_id() const { return stream_id_; }
  const DriftAlertSettings& settings() const { return settings_; }
  double slope_ms_per_s() const { return slope_; }
  std::int64_t skew_us() const { return skew_us_; }
  std::uint32_t discontinuities() const { return discontinuities_; }
  std::uint32_t identical_frames() const { return identical_frames_; }
  std::uint32_t observations() const { return observations_; }
  // The drift of the newest observation (0 before the first).
  std::int64_t last_drift_us() const { return samples_.empty() ? 0 : samples_.back().drift_us; }
  std::size_t interval_count() const { return intervals_.size(); }
  std::size_t sample_count() const { return samples_.size(); }

 private:
  struct Sample {
    double slope;
    std::uint64_t elapsed_us;
    std::int64_t drift_us;
  };
  struct AlertState {
    std::uint32_t count = 0;
    std::uint32_t raise_after = 0;
    std::uint32_t clear_after = 0;
    bool active = false;
  };

  void reset_alert_states();
  bool freeze_condition() const;
  void log_changes(DriftAlerts before, DriftAlerts after) const;

  std::optional<std::uint64_t> base_arrival_us_, base_media_us_;
  std::optional<std::uint64_t> last_arrival_us_, last_media_us_;
  std::uint32_t discontinuities_ = 0;
  std::optional<std::uint64_t> last_content_hash_, last_content_media_us_;
  std::optional<std::uint64_t> latest_audio_us_, latest_video_us_;
  std::optional<std::uint64_t> first_arrival_us_;
  std::string stream_id_;
  detail::FixedWindow<Sample> samples_{kWindowLimit};
  detail::FixedWindow<std::uint64_t> intervals_{kWindowLimit};
  // Sum and sum of squares of the intervals window, kept as values enter and leave, so the
  // cadence figure costs the same whatever the window holds (it is read on every observation).
  std::uint64_t interval_sum_ = 0;
  std::uint64_t interval_squares_ = 0;
  AlertState alert_states_[DriftAlerts::kCount];
  DriftAlertSettings settings_;
  double slope_ = 0.0;
  std::int64_t skew_us_ = 0;
  std::uint32_t identical_frames_ = 0;
  std::uint32_t observations_ = 0;
};

}  // namespace larkspindle::node

template <>
struct fmt::formatter<larkspindle::node::DriftAlerts> : fmt::formatter<std::string_view> {
  auto format(const larkspindle::node::DriftAlerts& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
