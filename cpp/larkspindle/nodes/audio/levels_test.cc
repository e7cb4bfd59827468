/*
 * Checks the level, clipping, balance and silence measures against synthetic signals whose results
 * can be worked out by hand. The stateless measures run mostly through tables of cases, with the
 * log lines checked alongside. The silence tests feed one detector a sequence of frames with
 * explicit timestamps, so the order of the observe calls and the times passed decide what they
 * expect.
 */
#include "larkspindle/nodes/audio/levels.h"

#include <gtest/gtest.h>

#include <cmath>

#include "larkspindle/nodes/audio/test_signals.h"

namespace larkspindle::nodes::audio {
namespace {

using testing::sine;

// A constant signal has RMS and peak both equal to |v|, so the expected level follows from v
// alone.
std::vector<float> constant(size_t n, float v) { return std::vector<float>(n, v); }

// A sine over whole cycles has an RMS of peak / sqrt(2), which puts it 3.01 dB below its peak. A
// square wave and a constant have equal RMS and peak. Zeros and an empty span both give the -120
// dB floor.
TEST(LevelTest, KnownAmplitudesGiveTheirLevels) {
  struct Case {
    const char* what;
    std::vector<float> x;
    float rms;
    float peak;
  };
  const Case cases[] = {
      {"full-scale sine", sine(1000, 48000, 4800, 1.0), -3.0103f, 0.0f},
      {"-20 dBFS sine", sine(440, 16000, 1600, 0.1), -23.0103f, -20.0f},
      {"full-scale square", {1, -1, 1, -1}, 0.0f, 0.0f},
      {"dc -6 dB", constant(100, 0.5f), -6.0206f, -6.0206f},
      {"zeros", constant(100, 0.0f), -120.0f, -120.0f},
      {"empty", {}, -120.0f, -120.0f},
  };
  for (const Case& c : cases) {
    const LevelMeasure m = measure_level(c.x, AudioLevelConfig{});
    EXPECT_NEAR(m.rms_db, c.rms, 0.01) << c.what;
    EXPECT_NEAR(m.peak_db, c.peak, 0.01) << c.what;
  }
}

// The rows sit on and between the thresholds. Both thresholds are inclusive: -60 dB is already
// silence, and -20 dB is still low volume although its health has reached 1. Halfway, at -40 dB,
// health is 20 / 40 = 0.5.
TEST(LevelTest, ClassifiesSilenceLowVolumeAndHealth) {
  const AudioLevelConfig cfg;  // -20 / -60
  struct Case {
    float dc;  // a constant signal has rms = |dc|
    bool silence;
    bool low;
    float health;
    const char* log;
  };
  const float at_minus_20 = std::pow(10.0f, -1.0f);
  const Case cases[] = {
      {0.0f, true, false, 0.0f, "AudioLevelNode n1: Silence detected (RMS: -120.0dB)"},
      {0.001f, true, false, 0.0f, "AudioLevelNode n1: Silence detected (RMS: -60.0dB)"},
      {0.01f, false, true, 0.5f, "AudioLevelNode n1: Low volume detected (RMS: -40.0dB)"},
      {at_minus_20, false, true, 1.0f, "AudioLevelNode n1: Low volume detected (RMS: -20.0dB)"},
      {1.0f, false, false, 1.0f, nullptr},
  };
  for (const Case& c : cases) {
    const auto x = constant(64, c.dc);
    const LevelMeasure m = measure_level(x, cfg);
    EXPECT_EQ(m.is_silence, c.silence) << c.dc;
    EXPECT_EQ(m.is_low_volume, c.low) << c.dc;
    EXPECT_NEAR(m.health, c.health, 1e-4) << c.dc;
    const auto line = level_log_line("n1", m, cfg);
    // A null log means that no line may be produced for this level.
    if (c.log) {
      ASSERT_TRUE(line.has_value()) << c.dc;
      EXPECT_EQ(*line, c.log);
    } else {
      EXPECT_FALSE(line.has_value()) << c.dc;
    }
  }
  // Health rises linearly between the thresholds.
  EXPECT_NEAR(measure_level(constant(8, std::pow(10.0f, -50.0f / 20)), cfg).health, 0.25f, 1e-4);
}

TEST(ClippingTest, ConstructedSignals) {
  const ClippingConfig cfg;
  // One saturated sample in 200 is 0.5 percent, half the default threshold, so health is 0.5
  // without clipping. The mean square is about 0.0051, the RMS 0.0714 and the crest factor 22.9
  // dB.
  std::vector<float> spiky(200, 0.01f);
  spiky[17] = 1.0f;
  std::vector<float> sine_peaks;
  // This is a sine sampled four times per cycle. Its mean square is 0.125, so the crest factor is
  // 3.01 dB, just above the 3 dB threshold and therefore not clipping.
  for (int k = 0; k < 100; ++k) sine_peaks.insert(sine_peaks.end(), {0.0f, 0.5f, 0.0f, -0.5f});
  // A loud sine driven into the rails: a quarter of its samples sit at full scale.
  auto driven = sine(100, 48000, 4800, 2.0);
  // The clamp holds the peak at 1 while the RMS stays high, which pulls the crest factor under 3
  // dB.
  for (float& v : driven) v = std::clamp(v, -1.0f, 1.0f);
  struct Case {
    const char* what;
    std::vector<float> x;
    float ratio;
    float crest;
    bool clipping;
    float health;
    // Applies to the ratio and the crest factor; the driven sine row widens it to 0.25.
    float tol = 0.05f;
  };
  const Case cases[] = {
      {"zeros", constant(100, 0.0f), 0.0f, 20.0f, false, 1.0f},
      {"empty", {}, 0.0f, 20.0f, false, 1.0f},
      {"square at full scale", {1, -1, 1, -1}, 100.0f, 0.0f, true, 0.0f},
      {"sine peaks", sine_peaks, 0.0f, 3.0103f, false, 1.0f},
      {"one spike", spiky, 0.5f, 22.92f, false, 0.5f},
      // |2 sin| >= 0.99 on 67.0 % of a cycle; rms 0.884, so crest 1.07 dB.
      {"driven sine", driven, 67.04f, 1.07f, true, 0.0f, 0.25f},
      {"clean sine", sine(1000, 48000, 4800, 0.9), 0.0f, 3.0103f, false, 1.0f},
  };
  for (const Case& c : cases) {
    const ClippingMeasure m = measure_clipping(c.x, cfg);
    EXPECT_NEAR(m.saturation_ratio, c.ratio, c.tol) << c.what;
    EXPECT_NEAR(m.crest_factor_db, c.crest, c.tol) << c.what;
    EXPECT_EQ(m.is_clipping, c.clipping) << c.what;
    EXPECT_NEAR(m.health, c.health, 1e-4) << c.what;
    EXPECT_EQ(clipping_log_line("c", m).has_value(), c.clipping) << c.what;
  }
  // The single sample at 0.99 equals the saturation threshold and counts. Peak 0.99 over RMS 0.495
  // is 6 dB, above the crest threshold, so only the ratio test can set the flag.
  const float at_threshold[] = {0.99f, 0.0f, 0.0f, 0.0f};
  ClippingConfig quarter = cfg;
  quarter.saturation_ratio_threshold = 25.0f;
  EXPECT_TRUE(measure_clipping(at_threshold, quarter).is_clipping);  // 25 % >= 25 %
  EXPECT_EQ(*clipping_log_line("c1", measure_clipping(std::vector<float>{1, -1}, cfg)),
            "ClippingDetectorNode c1: Clipping detected (saturation: 100.0%, crest: 0.0dB)");
  // No sample saturates, so the quotient is 0 / 0. The NaN must end as health 0 and not spread
  // into the result.
  ClippingConfig zero = cfg;
  zero.saturation_ratio_threshold = 0.0f;
  EXPECT_EQ(measure_clipping(constant(10, 0.1f), zero).health, 0.0f);
}

// Covers a dead channel on each side, two silent channels, and differences on both sides of the 10
// dB limit. The 5 dB row gives 1 - 5 / 10 = 0.5 health, and its negative imbalance shows the order
// is left minus right.
TEST(BalanceTest, StereoLevelsDeadChannelsAndImbalance) {
  const ChannelBalanceConfig cfg;                             // 10 dB, -60 dB
  auto stereo = [](float l, float r, size_t frames = 4800) {  // whole cycles of both tones
    // Tones of the given peak amplitude sqrt(2) x rms so the channel level is exactly dB(rms).
    const auto left = sine(440, 48000, frames, l * std::sqrt(2.0));
    const auto right = sine(1000, 48000, frames, r * std::sqrt(2.0));
    return testing::interleave({left, right});
  };
  // Inverse of the decibel formula: amp(-20) is 0.1, and amp(15), about 5.62, is the RMS ratio
  // expected for levels 15 dB apart.
  auto amp = [](float db) { return std::pow(10.0f, db / 20.0f); };
  struct Case {
    const char* what;
    std::vector<float> x;
    float left_db;
    float right_db;
    std::optional<float> ratio;
    float imbalance;
    bool imbalanced;
    DeadChannel dead;
    float health;
  };
  const Case cases[] = {
      {"right dead", stereo(amp(-20), 0), -20, -120, std::nullopt, 100, true, DeadChannel::kRight,
       0},
      {"left dead", stereo(0, amp(-30)), -120, -30, 0.0f, -90, true, DeadChannel::kLeft, 0},
      {"both silent", stereo(0, 0), -120, -120, 1.0f, 0, false, DeadChannel::kNone, 1},
      {"15 dB apart", stereo(amp(-10), amp(-25)), -10, -25, amp(15), 15, true, DeadChannel::kNone,
       0},
      {"5 dB apart", stereo(amp(-15), amp(-10)), -15, -10, amp(-5), -5, false, DeadChannel::kNone,
       0.5},
      {"empty", {}, -120, -120, 1.0f, 0, false, DeadChannel::kNone, 1},
  };
  for (const Case& c : cases) {
    const BalanceMeasure m = measure_balance(c.x, 2, cfg);
    EXPECT_NEAR(m.left_rms_db, c.left_db, 0.02) << c.what;
    EXPECT_NEAR(m.right_rms_db, c.right_db, 0.02) << c.what;
    // Has to be an ASSERT: the ratio is dereferenced below, and a mismatch must stop the test
    // before that.
    ASSERT_EQ(m.balance_ratio.has_value(), c.ratio.has_value()) << c.what;
    if (c.ratio) {
      EXPECT_NEAR(*m.balance_ratio, *c.ratio, 0.01) << c.what;
    }
    EXPECT_NEAR(m.imbalance_db, c.imbalance, 0.03) << c.what;
    EXPECT_EQ(m.is_imbalanced, c.imbalanced) << c.what;
    EXPECT_EQ(m.dead_channel, c.dead) << c.what;
    EXPECT_EQ(m.has_dead_channel, c.dead != DeadChannel::kNone) << c.what;
    EXPECT_NEAR(m.health, c.health, 0.01) << c.what;
  }
  EXPECT_EQ(*balance_log_line("b", measure_balance(stereo(amp(-20), 0), 2, cfg)),
            "ChannelBalanceNode b: Dead right channel detected");
  EXPECT_EQ(*balance_log_line("b", measure_balance(stereo(amp(-10), amp(-25)), 2, cfg)),
            "ChannelBalanceNode b: Channel imbalance detected (15.0dB)");
  // Channels must not be swapped: left is the even positions, and an odd tail belongs to left.
  const float five[] = {0.5f, 0.0f, 0.5f, 0.0f, 0.5f};
  // Left receives three samples of 0.5 and right two zeros. Swapped channels would report left as
  // dead.
  EXPECT_EQ(measure_balance(five, 2, cfg).dead_channel, DeadChannel::kRight);
  // Anything but two channels is neutral.
  const BalanceMeasure mono = measure_balance(stereo(amp(-20), 0), 1, cfg);
  // 0 dB is the default of the measure. The even positions of this signal are at -20 dB, so any
  // other value would mean they had been measured.
  EXPECT_EQ(mono.left_rms_db, 0.0f);
  EXPECT_FALSE(mono.is_imbalanced);
  EXPECT_EQ(mono.health, 1.0f);
  EXPECT_FALSE(balance_log_line("b", mono).has_value());
}

// The run reaches 500 ms at the 50th frame, and the inclusive threshold makes that very frame
// sustained. Health falls by 0.02 per frame and is 0 there. The dropout count stays at 1 because
// an unbroken run adds no further transitions.
TEST(SilenceDetectorTest, SilentRunGrowsPerFrameAndBecomesSustained) {
  SilenceDetector det{SilenceConfig{}};
  const auto quiet = std::vector<float>(160, 0.0f);  // 10 ms mono at 16 kHz
  for (int k = 1; k <= 50; ++k) {
    const SilenceMeasure m =
        det.observe(quiet, 1, 16000, std::uint64_t{10'000} * static_cast<std::uint64_t>(k));
    EXPECT_TRUE(m.is_silent);
    EXPECT_EQ(m.rms_db, -120.0f);
    EXPECT_NEAR(m.silence_duration_ms, 10.0f * k, 1e-3) << k;
    EXPECT_EQ(m.is_sustained_silence, k >= 50) << k;
    EXPECT_NEAR(m.health, std::max(0.0f, 1.0f - 10.0f * k / 500.0f), 1e-5) << k;
    EXPECT_EQ(m.dropout_count, 1u);  // the first silent frame is a drop into silence
  }
  EXPECT_EQ(*silence_log_line("s", det.observe(quiet, 1, 16000, 510'000)),
            "SilenceDetectorNode s: Sustained silence detected (510ms)");
  // Signal ends the run.
  const auto tone = sine(440, 16000, 160, 0.5);
  // One loud frame clears the whole run, so the duration returns to 0 at once.
  const SilenceMeasure loud = det.observe(tone, 1, 16000, 520'000);
  EXPECT_FALSE(loud.is_silent);
  EXPECT_EQ(loud.silence_duration_ms, 0.0f);
  EXPECT_EQ(loud.health, 1.0f);
}

TEST(SilenceDetectorTest, StereoFramesCountTheirRealDuration) {
  SilenceDetector det{SilenceConfig{}};
  const std::vector<float> stereo_10ms(320, 0.0f);
  // 320 interleaved samples are 160 frames, or 10 ms at 16 kHz. Counting samples instead would
  // give 20 ms.
  EXPECT_NEAR(det.observe(stereo_10ms, 2, 16000, 0).silence_duration_ms, 10.0f, 1e-4);
  EXPECT_NEAR(det.observe(stereo_10ms, 2, 16000, 10'000).silence_duration_ms, 20.0f, 1e-4);
}

TEST(SilenceDetectorTest, DropoutsWithinTheWindow) {
  SilenceConfig cfg;
  SilenceDetector det{cfg};
  const std::vector<float> quiet(160, 0.0f);
  const auto tone = sine(440, 16000, 160, 0.5);
  // Three drops into silence within 5 s.
  uint32_t last = 0;
  // Each round is a loud frame followed half a second later by a quiet one, so the drops fall at
  // 0.5, 1.5 and 2.5 s. The first loud frame adds no transition, as the detector starts out not
  // silent.
  for (uint64_t t : {0u, 1'000'000u, 2'000'000u}) {
    det.observe(tone, 1, 16000, t);
    last = det.observe(quiet, 1, 16000, t + 500'000).dropout_count;
  }
  EXPECT_EQ(last, 3u);
  // Still silent, so no transition is added and the count stays at 3, which meets the default
  // threshold. The run is only 20 ms long, so the log line reports dropouts and not sustained
  // silence.
  const SilenceMeasure third = det.observe(quiet, 1, 16000, 2'600'000);
  EXPECT_TRUE(third.has_intermittent_dropouts);
  EXPECT_EQ(*silence_log_line("s", third),
            "SilenceDetectorNode s: Intermittent dropouts detected (3 in window)");
  // Much later, a new transition prunes the old drops: only the new one counts.
  det.observe(tone, 1, 16000, 20'000'000);
  EXPECT_EQ(det.observe(quiet, 1, 16000, 20'010'000).dropout_count, 1u);
  // The loud frame at 20 s pruned the five older entries, leaving itself and the drop that
  // followed.
  EXPECT_LE(det.transition_entries(), 2u);

  SilenceConfig none = cfg;
  // With a window of 0 even an entry of age 0 is too old, so the drop is removed in the same call
  // that records it.
  none.dropout_window_ms = 0.0f;
  SilenceDetector zero{none};
  EXPECT_EQ(zero.observe(quiet, 1, 16000, 0).dropout_count, 0u);
}

// Covers an unknown sample rate, a change of rate, a sustained threshold of 0 and an empty frame.
TEST(SilenceDetectorTest, DegenerateSettingsAndRates) {
  const std::vector<float> quiet(160, 0.0f);
  SilenceDetector no_rate{SilenceConfig{}};
  EXPECT_EQ(no_rate.observe(quiet, 1, 0, 0).silence_duration_ms, 0.0f);
  // The first non-zero rate is learned and kept.
  EXPECT_NEAR(no_rate.observe(quiet, 1, 16000, 1).silence_duration_ms, 20.0f, 1e-4);
  // 480 frames at the learned 16000 Hz are 30 ms; the 8000 passed here is ignored.
  EXPECT_NEAR(no_rate.observe(quiet, 1, 8000, 2).silence_duration_ms, 30.0f, 1e-4);

  SilenceConfig instant;
  // Any silent frame now counts as sustained. The loud frame has a duration of 0, which also meets
  // the threshold, so only the check for silence keeps its flag off.
  instant.sustained_silence_ms = 0.0f;
  SilenceDetector det{instant};
  EXPECT_TRUE(det.observe(quiet, 1, 16000, 0).is_sustained_silence);
  const auto tone = sine(440, 16000, 160, 0.5);
  EXPECT_FALSE(det.observe(tone, 1, 16000, 1).is_sustained_silence);

  SilenceDetector empty{SilenceConfig{}};
  // An empty frame sits at the level floor and so counts as silent, but it adds no frames to the
  // run.
  const SilenceMeasure m = empty.observe({}, 1, 16000, 0);
  EXPECT_TRUE(m.is_silent);
  EXPECT_EQ(m.silence_duration_ms, 0.0f);
}

}  // namespace
}  // namespace larkspindle::nodes::audio
