/*
 * Turns pairs of media time and arrival time into running statistics and debounced alerts. The
 * audio and video entry points refresh the skew and then join the common observe() path, which
 * updates drift, slope, step sums and repeat count before it judges anything. Past the warm-up,
 * each condition feeds its own counter, and a change in the resulting alert set is logged and
 * reported to the caller. The bit position of an alert, its name, its counter and its condition
 * share one index, so these must be kept in the same order.
 */
#include "larkspindle/node/drift_metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "larkspindle/base/log.h"

namespace larkspindle::node {
namespace {

// The log target drift alerts are written under; operators filter on it.
constexpr std::string_view kDriftTarget = "larkspindle_core::executor::drift_metrics";

constexpr const char* kAlertNames[DriftAlerts::kCount] = {
    "DRIFT_SLOPE", "LEAD_JUMP", "AV_SKEW", "FREEZE", "CADENCE_UNSTABLE", "HEALTH_LOW"};

// Saturates at 0, so an arrival earlier than its reference counts as no time passed instead of
// wrapping to a huge unsigned value.
std::uint64_t floored_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// min(q, 1), with a not-a-number quotient (0/0) counting as 1.
double capped(double q) { return std::isnan(q) ? 1.0 : std::min(q, 1.0); }

}  // namespace

const char* DriftAlerts::name(int index) {
  return index >= 0 && index < kCount ? kAlertNames[index] : "";
}

std::string DriftAlerts::to_string() const {
  if (bits_ == 0) return "DriftAlerts(0x0)";
  std::string out = "DriftAlerts(";
  bool first = true;
  for (int i = 0; i < kCount; ++i) {
    if ((bits_ & (1u << i)) == 0) continue;
    if (!first) out += " | ";
    out += kAlertNames[i];
    first = false;
  }
  // Bits above the named ones are kept visible as one hex number: 68 is 64 + 4 and prints as
  // AV_SKEW | 0x40.
  const unsigned rest = bits_ & ~((1u << kCount) - 1);
  if (rest != 0) {
    if (!first) out += " | ";
    out += fmt::format("0x{:x}", rest);
  }
  out += ')';
  return out;
}

DriftMetrics::DriftMetrics(std::string stream_id, DriftAlertSettings settings)
    : stream_id_(std::move(stream_id)), settings_(settings) {
  reset_alert_states();
}

// Copies the raise and clear limits from the settings into each state, so settings_ must be
// initialised before the constructor calls this.
void DriftMetrics::reset_alert_states() {
  for (auto& s : alert_states_) {
    s = AlertState{0, settings_.raise_after, settings_.clear_after, false};
  }
}

DriftAlerts DriftMetrics::alerts() const {
  std::uint8_t bits = 0;
  for (int i = 0; i < DriftAlerts::kCount; ++i) {
    if (alert_states_[i].active) bits |= static_cast<std::uint8_t>(1u << i);
  }
  return DriftAlerts(bits);
}

// An interval is at most kMaxForwardStepUs (a longer step is a discontinuity and adds none), so
// the exact integer sums below cannot overflow.
static_assert(DriftMetrics::kWindowLimit * DriftMetrics::kWindowLimit *
                  DriftMetrics::kMaxForwardStepUs * DriftMetrics::kMaxForwardStepUs <
              std::numeric_limits<std::uint64_t>::max() / 2);

// Works from the running sums, without walking the window. Steps of 10000 and 30000 give n = 2,
// sum 40000 and squares 1e9, so spread is 2e9 - 1.6e9 = 4e8; its root 20000 over n is a deviation
// of 10000, and over the mean of 20000 that yields 0.5.
double DriftMetrics::cadence_cv() const {
  const std::uint64_t n = intervals_.size();
  if (n < 2) return 0.0;
  const double mean = static_cast<double>(interval_sum_) / static_cast<double>(n);
  // Also keeps the division below away from zero when all steps in the window are 0.
  if (mean < 1.0) return 0.0;
  // Population variance n²·σ² = n·Σx² − (Σx)², exact in integers (never negative).
  const std::uint64_t spread = n * interval_squares_ - interval_sum_ * interval_sum_;
  return std::sqrt(static_cast<double>(spread)) / static_cast<double>(n) / mean;
}

// Three repeats means four hashed frames in a row with equal content, since the first one only
// sets the value to compare with.
bool DriftMetrics::freeze_condition() const {
  // Measured from the drift reference, not from the first repeated frame.
  return identical_frames_ >= 3 && last_arrival_us_ && base_arrival_us_ &&
         floored_sub(*last_arrival_us_, *base_arrival_us_) > settings_.freeze_threshold_us;
}

// The weights add up to 1, and each measured term grows linearly until its threshold, then stays
// at full weight: with the default 80000 limit a skew of 40000 costs 0.1, and 80000 or more costs
// 0.2. The freeze term is all or nothing. The final clamp absorbs a result that rounding leaves
// just below zero.
double DriftMetrics::health_score() const {
  double score = 1.0;
  score -= 0.3 * capped(std::abs(slope_) / settings_.slope_threshold_ms_per_s);
  score -= 0.2 * capped(std::abs(static_cast<double>(skew_us_)) /
                        static_cast<double>(settings_.av_skew_threshold_us));
  score -= 0.2 * capped(cadence_cv() / settings_.cadence_cv_threshold);
  if (freeze_condition()) score -= 0.3;
  return score < 0.0 ? 0.0 : score;
}

bool DriftMetrics::observe_audio(std::uint64_t media_us, std::uint64_t arrival_us) {
  latest_audio_us_ = media_us;
  // The skew is refreshed before observe() runs, so this observation's alerts already see it. It
  // is positive when video timestamps are ahead of audio.
  if (latest_video_us_) {
    skew_us_ = static_cast<std::int64_t>(*latest_video_us_) - static_cast<std::int64_t>(media_us);
  }
  return observe(media_us, arrival_us, std::nullopt);
}

bool DriftMetrics::observe_video(std::uint64_t media_us, std::uint64_t arrival_us,
                                 std::optional<std::uint64_t> content_hash) {
  latest_video_us_ = media_us;
  if (latest_audio_us_) {
    skew_us_ = static_cast<std::int64_t>(media_us) - static_cast<std::int64_t>(*latest_audio_us_);
  }
  return observe(media_us, arrival_us, content_hash);
}

bool DriftMetrics::observe(std::uint64_t m, std::uint64_t a,
                           std::optional<std::uint64_t> content_hash) {
  // Stops at the maximum instead of wrapping, which would put the stream back into warm-up.
  if (observations_ < std::numeric_limits<std::uint32_t>::max()) ++observations_;
  if (!first_arrival_us_) first_arrival_us_ = a;

  std::int64_t drift = 0;
  bool has_previous = false;
  // The backward test comes first, so the unsigned subtraction after it cannot wrap. An equal
  // timestamp is continuous and yields a step of 0.
  if (last_media_us_ && (m < *last_media_us_ || m - *last_media_us_ > kMaxForwardStepUs)) {
    // A new drift reference; everything learnt about the stream's shape (windows, slope, skew,
    // content) stays.
    last_arrival_us_.reset();
    last_media_us_.reset();
    ++discontinuities_;
    reset_alert_states();
    // This observation becomes the reference itself, so its drift stays 0, and has_previous stays
    // false so that the jump is not recorded as a step.
    base_arrival_us_ = a;
    base_media_us_ = m;
  } else {
    has_previous = last_media_us_.has_value();
    if (base_arrival_us_ && base_media_us_) {
      // Time passed on the arrival clock minus time passed on the media clock: 250000 against
      // 200000 gives a drift of 50000, meaning arrival has fallen behind.
      drift = static_cast<std::int64_t>(floored_sub(a, *base_arrival_us_)) -
              static_cast<std::int64_t>(floored_sub(m, *base_media_us_));
    } else {
      base_arrival_us_ = a;
      base_media_us_ = m;
    }
  }

  const std::uint64_t elapsed = floored_sub(a, *first_arrival_us_);
  // Without a strictly later arrival there is no slope to compute: equal times would divide by
  // zero and an earlier one would wrap the unsigned difference. The average then keeps its value.
  if (!samples_.empty() && samples_.back().elapsed_us < elapsed) {
    const Sample& newest = samples_.back();
    // Microseconds of drift per microsecond, times 1000, is ms per second: 5 more drift over 1000
    // elapsed gives 5.0.
    const double instant = static_cast<double>(drift - newest.drift_us) /
                           static_cast<double>(elapsed - newest.elapsed_us) * 1000.0;
    slope_ = settings_.slope_smoothing * instant + (1.0 - settings_.slope_smoothing) * slope_;
  }
  if (has_previous) {
    const std::uint64_t step = floored_sub(m, *last_media_us_);
    // The new step is added first and the evicted one subtracted after, so both sums match the
    // window's content again once this block ends.
    interval_sum_ += step;
    interval_squares_ += step * step;
    if (std::optional<std::uint64_t> gone = intervals_.push(step)) {
      interval_sum_ -= *gone;
      interval_squares_ -= *gone * *gone;
    }
  }
  if (content_hash) {
    // A frame without a hash neither extends nor breaks a run of repeats.
    if (last_content_hash_) {
      identical_frames_ = *content_hash == *last_content_hash_ ? identical_frames_ + 1 : 0;
    }
    last_content_hash_ = content_hash;
    last_content_media_us_ = m;
  }
  // Must follow the slope update, which reads the previous sample as back(), and precede the
  // evaluation, which compares the last two samples.
  samples_.push(Sample{slope_, elapsed, drift});
  last_arrival_us_ = a;
  last_media_us_ = m;

  // Warm-up observations have already fed the statistics above. With the default of 50, the 51st
  // is the first one judged, so five bad ones in a row raise an alert at the 55th.
  if (observations_ <= settings_.warmup_observations) return false;

  // Taken after any discontinuity reset, so alerts dropped by the reset do not show up as a
  // change.
  const DriftAlerts before = alerts();
  const double cv = cadence_cv();
  const double health = health_score();
  bool bad[DriftAlerts::kCount];
  bad[0] = std::abs(slope_) > settings_.slope_threshold_ms_per_s;
  if (samples_.size() >= 2) {
    const std::int64_t jump = samples_.back().drift_us - samples_[samples_.size() - 2].drift_us;
    bad[1] = static_cast<std::uint64_t>(jump < 0 ? -jump : jump) > settings_.lead_jump_threshold_us;
  } else {
    bad[1] = false;
  }
  bad[2] = static_cast<std::uint64_t>(skew_us_ < 0 ? -skew_us_ : skew_us_) >
           settings_.av_skew_threshold_us;
  bad[3] = freeze_condition();
  bad[4] = cv > settings_.cadence_cv_threshold;
  // Strictly below: a freeze alone leaves the score at 0.7, which does not trip the default
  // threshold.
  bad[5] = health < settings_.health_threshold;

  // While inactive, count holds consecutive bad results; while active, consecutive good ones. A
  // result of the other kind restarts it, so with raise_after 5, four bad, one good and four bad
  // raise nothing. Each switch zeroes it for its new meaning.
  for (int i = 0; i < DriftAlerts::kCount; ++i) {
    AlertState& s = alert_states_[i];
    if (!s.active) {
      if (!bad[i]) {
        s.count = 0;
      } else if (++s.count >= s.raise_after) {
        s.active = true;
        s.count = 0;
      }
    } else {
      if (bad[i]) {
        s.count = 0;
      } else if (++s.count >= s.clear_after) {
        s.active = false;
        s.count = 0;
      }
    }
  }

  const DriftAlerts after = alerts();
  if (after == before) return false;
  log_changes(before, after);
  return true;
}

// Writes one warning per newly raised alert but a single line for all cleared ones. Going from
// bits 5 to 6, it warns of LEAD_JUMP (6 without 5 is 2) and reports DRIFT_SLOPE as cleared (5
// without 6 is 1); AV_SKEW, set in both, is not announced again.
void DriftMetrics::log_changes(DriftAlerts before, DriftAlerts after) const {
  const DriftAlerts raised = after.minus(before);
  for (int i = 0; i < DriftAlerts::kCount; ++i) {
    const auto bit = static_cast<std::uint8_t>(1u << i);
    if (!raised.contains(bit)) continue;
    const auto id = base::field("stream_id", stream_id_);
    const auto type = base::field("alert_type", kAlertNames[i]);
    switch (bit) {
      case DriftAlerts::kDriftSlope:
        LK_LOG(warn, kDriftTarget, "Stream health alert raised: sustained drift detected", id, type,
               base::field("slope_ms_per_s", slope_),
               base::field("threshold", settings_.slope_threshold_ms_per_s));
        break;
      case DriftAlerts::kLeadJump:
        LK_LOG(warn, kDriftTarget, "Stream health alert raised: sudden lead jump detected", id,
               type, base::field("threshold_us", settings_.lead_jump_threshold_us));
        break;
      case DriftAlerts::kAvSkew:
        LK_LOG(warn, kDriftTarget, "Stream health alert raised: A/V skew exceeds threshold", id,
               type, base::field("skew_us", skew_us_),
               base::field("threshold_us", settings_.av_skew_threshold_us));
        break;
      case DriftAlerts::kFreeze:
        LK_LOG(warn, kDriftTarget, "Stream health alert raised: content freeze detected", id, type,
               base::field("identical_frames", identical_frames_));
        break;
      case DriftAlerts::kCadenceUnstable:
        LK_LOG(warn, kDriftTarget, "Stream health alert raised: unstable frame cadence", id, type,
               base::field("cadence_cv", cadence_cv()),
               base::field("threshold", settings_.cadence_cv_threshold));
        break;
      case DriftAlerts::kHealthLow:
        LK_LOG(warn, kDriftTarget, "Stream health alert raised: overall health score degraded", id,
               type, base::field("health_score", health_score()),
               base::field("threshold", settings_.health_threshold));
        break;
      default:
        break;
    }
  }
  const DriftAlerts cleared = before.minus(after);
  if (!cleared.empty()) {
    LK_LOG(info, kDriftTarget, "Stream health alerts cleared", base::field("stream_id", stream_id_),
           base::field("cleared_alerts", cleared.to_string()),
           base::field("current_alerts", after.to_string()),
           base::field("health_score", health_score()));
  }
}

}  // namespace larkspindle::node
