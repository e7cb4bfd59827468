/*
 * Turns spans of float samples into level, clipping, stereo balance and silence measures, and
 * formats a log line for the measures that warrant one. The measure functions keep no state and
 * share the helpers for mean square, peak and decibels. SilenceDetector alone carries state from
 * call to call: the length of the silent run, the learned sample rate and the recent changes
 * between silence and sound, all under its mutex. A log function reads a finished measure, so the
 * measuring call comes first.
 */
#include "larkspindle/nodes/audio/levels.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace larkspindle::nodes::audio {

// The negated test sends NaN to the floor along with zero and negative input. The floor is no
// clamp: an amplitude of 1e-7 still gives -140 dB.
float amplitude_db(float amplitude) {
  if (!(amplitude > 0.0f)) return kLevelFloorDb;
  return 20.0f * std::log10(amplitude);
}

float mean_square(std::span<const float> x) {
  if (x.empty()) return 0.0f;
  float sum = 0.0f;
  for (float v : x) sum += v * v;
  return sum / static_cast<float>(x.size());
}

float rms_db(std::span<const float> x) {
  const float ms = mean_square(x);
  // Without the zero test log10 would return minus infinity. Samples so small that their squares
  // underflow to 0 get the floor too, while a NaN mean square passes on to the result.
  if (x.empty() || ms == 0.0f) return kLevelFloorDb;
  return 20.0f * std::log10(std::sqrt(ms));
}

float peak_abs(std::span<const float> x) {
  float peak = 0.0f;
  for (float v : x) {
    if (!std::isnan(v)) peak = std::max(peak, std::abs(v));
  }
  return peak;
}

// ---- level ----

LevelMeasure measure_level(std::span<const float> samples, const AudioLevelConfig& c) {
  LevelMeasure m;
  m.rms_db = rms_db(samples);
  m.peak_db = amplitude_db(peak_abs(samples));
  m.is_silence = m.rms_db <= c.silence_threshold_db;
  // The lower bound keeps this flag and is_silence from both being set.
  m.is_low_volume = m.rms_db <= c.low_volume_threshold_db && m.rms_db > c.silence_threshold_db;
  if (m.rms_db <= c.silence_threshold_db) {
    m.health = 0.0f;
  } else if (m.rms_db >= c.low_volume_threshold_db) {
    m.health = 1.0f;
  } else {
    // Reached by a numeric level strictly between the thresholds, so the divisor is positive. With
    // the defaults -60 and -20, a level of -50 dB gives 10 / 40 = 0.25.
    const float h =
        (m.rms_db - c.silence_threshold_db) / (c.low_volume_threshold_db - c.silence_threshold_db);
    m.health = std::clamp(h, 0.0f, 1.0f);
  }
  return m;
}

std::optional<std::string> level_log_line(std::string_view node_id, const LevelMeasure& m,
                                          const AudioLevelConfig& c) {
  // Silence is tested first because a silent level usually lies below the low-volume threshold as
  // well.
  if (m.rms_db <= c.silence_threshold_db) {
    return fmt::format("AudioLevelNode {}: Silence detected (RMS: {:.1f}dB)", node_id, m.rms_db);
  }
  if (m.rms_db <= c.low_volume_threshold_db) {
    return fmt::format("AudioLevelNode {}: Low volume detected (RMS: {:.1f}dB)", node_id, m.rms_db);
  }
  return std::nullopt;
}

// ---- clipping ----

ClippingMeasure measure_clipping(std::span<const float> x, const ClippingConfig& c) {
  ClippingMeasure m;
  // Returning the defaults here also avoids dividing by a sample count of 0.
  if (x.empty()) return m;
  size_t saturated = 0;
  for (float v : x) {
    if (std::abs(v) >= c.saturation_threshold) ++saturated;  // false for NaN
  }
  const float n = static_cast<float>(x.size());
  m.saturation_ratio = static_cast<float>(saturated) / n * 100.0f;
  const float peak = peak_abs(x);
  const float ms = mean_square(x);
  // Crest factor is peak over RMS: 0 dB for a square wave, about 3 dB for a sine. All-zero input
  // has no RMS to divide by and takes 20 dB, well above the default threshold.
  m.crest_factor_db = ms == 0.0f ? 20.0f : 20.0f * std::log10(peak / std::sqrt(ms));
  // Either test is enough to set the flag. The negated comparison makes a crest factor equal to
  // the threshold, or NaN, count as clipping.
  m.is_clipping = m.saturation_ratio >= c.saturation_ratio_threshold ||
                  !(m.crest_factor_db > c.crest_factor_threshold_db);
  // fmin/fmax skip a NaN quotient (a threshold of 0 with no saturation), giving health 0.
  const float q = m.saturation_ratio / c.saturation_ratio_threshold;
  // Only the saturation ratio feeds health, not the crest factor. At the default threshold of 1
  // percent, 1 saturated sample in 200 is 0.5 percent and gives 0.5.
  m.health = std::fmax(1.0f - std::fmin(q, 1.0f), 0.0f);
  return m;
}

std::optional<std::string> clipping_log_line(std::string_view node_id, const ClippingMeasure& m) {
  if (!m.is_clipping) return std::nullopt;
  return fmt::format(
      "ClippingDetectorNode {}: Clipping detected (saturation: {:.1f}%, crest: {:.1f}dB)", node_id,
      m.saturation_ratio, m.crest_factor_db);
}

// ---- channel balance ----

std::string_view dead_channel_name(DeadChannel d) {
  switch (d) {
    case DeadChannel::kLeft:
      return "left";
    case DeadChannel::kRight:
      return "right";
    default:
      return "none";
  }
}

BalanceMeasure measure_balance(std::span<const float> x, size_t channels,
                               const ChannelBalanceConfig& c) {
  BalanceMeasure m;
  if (channels != 2) return m;
  std::vector<float> left;
  std::vector<float> right;
  left.reserve(x.size() / 2 + 1);
  right.reserve(x.size() / 2);
  // Even positions are left and odd ones right. An odd tail goes left, hence the extra slot
  // reserved there: 5 samples split into 3 and 2.
  for (size_t i = 0; i < x.size(); ++i) (i % 2 == 0 ? left : right).push_back(x[i]);
  const float l_rms = left.empty() ? 0.0f : std::sqrt(mean_square(left));
  const float r_rms = right.empty() ? 0.0f : std::sqrt(mean_square(right));
  m.left_rms_db = amplitude_db(l_rms);
  m.right_rms_db = amplitude_db(r_rms);
  if (r_rms > 0.0f) {
    m.balance_ratio = l_rms / r_rms;
  } else if (l_rms > 0.0f) {
    m.balance_ratio = std::nullopt;  // infinite
  } else {
    m.balance_ratio = 1.0f;
  }
  m.imbalance_db = m.left_rms_db - m.right_rms_db;
  const float d = c.dead_channel_threshold_db;
  const bool left_dead = m.left_rms_db <= d;
  const bool right_dead = m.right_rms_db <= d;
  // Two dead channels do not count as one dead channel; they are compared by level below. At -70
  // and -90 dB both are dead, yet 20 dB apart and so imbalanced.
  if (left_dead != right_dead) {
    m.dead_channel = left_dead ? DeadChannel::kLeft : DeadChannel::kRight;
    m.has_dead_channel = true;
    m.is_imbalanced = true;
    m.health = 0.0f;
  } else {
    const float mag = std::abs(m.imbalance_db);
    m.is_imbalanced = mag >= c.imbalance_threshold_db;
    // A 5 dB difference against the default 10 dB gives 0.5. With a threshold of 0 and equal
    // levels the quotient is NaN, which fmin skips, giving 0.
    m.health = std::fmax(1.0f - std::fmin(mag / c.imbalance_threshold_db, 1.0f), 0.0f);
  }
  return m;
}

std::optional<std::string> balance_log_line(std::string_view node_id, const BalanceMeasure& m) {
  // A dead channel also sets is_imbalanced, so it must be tested first to get its own message.
  if (m.has_dead_channel) {
    return fmt::format("ChannelBalanceNode {}: Dead {} channel detected", node_id,
                       dead_channel_name(m.dead_channel));
  }
  if (m.is_imbalanced) {
    return fmt::format("ChannelBalanceNode {}: Channel imbalance detected ({:.1f}dB)", node_id,
                       m.imbalance_db);
  }
  return std::nullopt;
}

// ---- silence ----

SilenceMeasure SilenceDetector::observe(std::span<const float> samples, size_t channels,
                                        uint32_t sample_rate, uint64_t time_us) {
  SilenceMeasure m;
  m.rms_db = rms_db(samples);
  m.is_silent = m.rms_db <= config_.silence_threshold_db;
  // The max keeps a channel count of 0 from dividing by zero.
  const uint64_t frames = samples.size() / std::max<size_t>(channels, 1);
  // Negative or NaN windows give 0: every entry is pruned at once.
  const float window_f = config_.dropout_window_ms * 1000.0f;
  // The window is in microseconds here. Converting a float beyond the uint64_t range is undefined,
  // so values from 1.8e19, just under 2^64, become the maximum.
  const uint64_t window_us = window_f > 0.0f
                                 ? (window_f >= 1.8e19f ? std::numeric_limits<uint64_t>::max()
                                                        : static_cast<uint64_t>(window_f))
                                 : 0;
  {
    std::lock_guard lock(mu_);
    if (learned_sample_rate_ == 0) learned_sample_rate_ = sample_rate;
    // Counting frames rather than adding up milliseconds keeps rounding out of the run. Frames
    // seen before a rate is known still count once it is learned.
    silent_frames_ = m.is_silent ? silent_frames_ + frames : 0;
    m.silence_duration_ms = learned_sample_rate_ == 0
                                ? 0.0f
                                : static_cast<float>(silent_frames_) * 1000.0f /
                                      static_cast<float>(learned_sample_rate_);
    const bool previous = was_silent_;
    was_silent_ = m.is_silent;
    // was_silent_ starts false, so a silent first frame is already a drop into silence.
    if (m.is_silent != previous) {
      transitions_.push_back({time_us, m.is_silent});
      std::erase_if(transitions_, [&](const Transition& t) {
        // An entry stamped later than this frame gets age 0 instead of wrapping round to a huge
        // unsigned value, so frames out of order do not discard it.
        const uint64_t age = time_us > t.time_us ? time_us - t.time_us : 0;
        return age >= window_us;
      });
    }
    // Returns to sound are stored as well but not counted.
    m.dropout_count = static_cast<uint32_t>(std::count_if(
        transitions_.begin(), transitions_.end(), [](const Transition& t) { return t.silent; }));
  }
  if (!m.is_silent) {
    m.health = 1.0f;
  } else if (m.silence_duration_ms >= config_.sustained_silence_ms) {
    m.health = 0.0f;
  } else {
    // The duration is below the threshold here, so the divisor is above 0: 250 ms of the default
    // 500 gives 0.5.
    m.health = 1.0f - m.silence_duration_ms / config_.sustained_silence_ms;
  }
  // Only a silent frame can be part of sustained silence (a threshold of 0 would otherwise flag
  // loud frames too).
  m.is_sustained_silence = m.is_silent && m.silence_duration_ms >= config_.sustained_silence_ms;
  m.has_intermittent_dropouts = m.dropout_count >= config_.dropout_count_threshold;
  return m;
}

size_t SilenceDetector::transition_entries() const {
  std::lock_guard lock(mu_);
  return transitions_.size();
}

std::optional<std::string> silence_log_line(std::string_view node_id, const SilenceMeasure& m) {
  // When both conditions hold, only sustained silence is reported.
  if (m.is_sustained_silence) {
    return fmt::format("SilenceDetectorNode {}: Sustained silence detected ({:.0f}ms)", node_id,
                       m.silence_duration_ms);
  }
  if (m.has_intermittent_dropouts) {
    return fmt::format("SilenceDetectorNode {}: Intermittent dropouts detected ({} in window)",
                       node_id, m.dropout_count);
  }
  return std::nullopt;
}

}  // namespace larkspindle::nodes::audio
