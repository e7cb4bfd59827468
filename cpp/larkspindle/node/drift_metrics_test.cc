#include "larkspindle/node/drift_metrics.h"

#include <gtest/gtest.h>

#include <cmath>

#include "larkspindle/base/log.h"

namespace larkspindle::node {
namespace {

using base::LogLevel;

// Settings that evaluate from the first observation and raise on the first bad evaluation, to
// test each condition on its own.
DriftAlertSettings immediate() {
  DriftAlertSettings s;
  s.warmup_observations = 0;
  s.raise_after = 1;
  return s;
}

TEST(DriftAlerts, TextForm) {
  EXPECT_EQ(DriftAlerts().to_string(), "DriftAlerts(0x0)");
  EXPECT_EQ(DriftAlerts(DriftAlerts::kDriftSlope | DriftAlerts::kAvSkew).to_string(),
            "DriftAlerts(DRIFT_SLOPE | AV_SKEW)");
  EXPECT_EQ(fmt::format("{}", DriftAlerts(63)),
            "DriftAlerts(DRIFT_SLOPE | LEAD_JUMP | AV_SKEW | FREEZE | CADENCE_UNSTABLE | "
            "HEALTH_LOW)");
  EXPECT_EQ(DriftAlerts(64 | 4).to_string(), "DriftAlerts(AV_SKEW | 0x40)");
}

TEST(DriftMetrics, AvSkewRaisesOnlyAfterWarmupAndFiveBadEvaluations) {
  // One audio value at media time 0, then video only: each video sets the skew to its own
  // media time.
  base::LogCapture logs;
  DriftMetrics d("cam", DriftAlertSettings{});
  EXPECT_FALSE(d.observe_audio(0, 1'000'000));
  for (std::uint64_t k = 2; k <= 54; ++k) {
    const std::uint64_t media = (k - 1) * 20000;
    EXPECT_FALSE(d.observe_video(media, 1'000'000 + media)) << "observation " << k;
  }
  EXPECT_TRUE(d.alerts().empty());
  EXPECT_TRUE(d.observe_video(std::uint64_t{54} * 20000, 1'000'000 + std::uint64_t{54} * 20000));
  EXPECT_EQ(d.alerts(), DriftAlerts(DriftAlerts::kAvSkew));
  auto raised = logs.find("Stream health alert raised");
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->level, LogLevel::kWarn);
  EXPECT_EQ(raised->target, "larkspindle_core::executor::drift_metrics");
  EXPECT_EQ(raised->message, "Stream health alert raised: A/V skew exceeds threshold");
  EXPECT_EQ(raised->field("stream_id"), "cam");
  EXPECT_EQ(raised->field("alert_type"), "AV_SKEW");
  EXPECT_EQ(raised->field("skew_us"), "1080000");
  EXPECT_EQ(raised->field("threshold_us"), "80000");
  EXPECT_EQ(logs.count("Stream health alert raised"), 1u);
  // Drift stayed 0 and the cadence even: nothing else is bad, the score only lost the skew term.
  EXPECT_DOUBLE_EQ(d.health_score(), 0.8);
  EXPECT_EQ(d.observations(), 55u);
}

TEST(DriftMetrics, HysteresisRaisesAndClearsOnConsecutiveEvaluations) {
  base::LogCapture logs;
  DriftAlertSettings s;
  s.warmup_observations = 0;
  DriftMetrics d("a", s);
  std::uint64_t t = 0;
  auto step = [&](std::int64_t skew) {
    d.set_skew_us(skew);
    t += 20000;
    return d.observe(t, t);
  };
  // A good evaluation among bad ones restarts the raise count.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(step(100000));
  EXPECT_FALSE(step(0));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(step(100000));
  EXPECT_TRUE(step(100000));
  EXPECT_EQ(d.alerts(), DriftAlerts(DriftAlerts::kAvSkew));
  // Active and still bad: stays, no change reported.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(step(-100000));
  // A bad evaluation among good ones restarts the clear count.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(step(0));
  EXPECT_FALSE(step(90000));
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(step(0));
  EXPECT_TRUE(step(0));
  EXPECT_TRUE(d.alerts().empty());
  auto cleared = logs.find("Stream health alerts cleared");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->level, LogLevel::kInfo);
  EXPECT_EQ(cleared->field("cleared_alerts"), "DriftAlerts(AV_SKEW)");
  EXPECT_EQ(cleared->field("current_alerts"), "DriftAlerts(0x0)");
  EXPECT_EQ(cleared->field("stream_id"), "a");
  EXPECT_EQ(logs.count("Stream health alert raised"), 1u);
}

TEST(DriftMetrics, DiscontinuityResetsReferenceAndAlertsSilently) {
  struct Case {
    const char* name;
    std::uint64_t next_media;
  };
  for (const Case& c : {Case{"backwards", 100000}, Case{"jump over 2 s", 400000 + 2'000'001}}) {
    SCOPED_TRACE(c.name);
    base::LogCapture logs;
    // Only the skew can be bad here.
    DriftAlertSettings only_skew = immediate();
    only_skew.slope_threshold_ms_per_s = 1e12;
    only_skew.lead_jump_threshold_us = UINT64_MAX;
    only_skew.cadence_cv_threshold = 1e12;
    only_skew.health_threshold = 0.0;
    DriftMetrics d("s", only_skew);
    d.set_skew_us(200000);
    EXPECT_TRUE(d.observe(200000, 0));
    // Arrival runs 50 ms ahead of media time: drift 50000.
    EXPECT_FALSE(d.observe(400000, 250000));
    EXPECT_EQ(d.last_drift_us(), 50000);
    EXPECT_EQ(d.interval_count(), 1u);
    d.set_skew_us(0);
    // The reset drops AV_SKEW without a clearing; the reset observation has drift 0 and adds no
    // interval.
    EXPECT_FALSE(d.observe(c.next_media, 900000));
    EXPECT_EQ(d.discontinuities(), 1u);
    EXPECT_EQ(d.last_drift_us(), 0);
    EXPECT_EQ(d.interval_count(), 1u);
    EXPECT_FALSE(d.alerts().contains(DriftAlerts::kAvSkew));
    EXPECT_FALSE(logs.contains("cleared"));
    // The new reference holds from here.
    EXPECT_FALSE(d.observe(c.next_media + 20000, 920000));
    EXPECT_EQ(d.last_drift_us(), 0);
    EXPECT_EQ(d.interval_count(), 2u);
  }
  // A step of exactly 2 s is still continuous.
  DriftMetrics d("s", immediate());
  d.observe(0, 0);
  d.observe(2'000'000, 2'000'000);
  EXPECT_EQ(d.discontinuities(), 0u);
}

TEST(DriftMetrics, AudioAndVideoShareTheMediaTimeChecks) {
  DriftMetrics d("av", DriftAlertSettings{});
  d.observe_video(100000, 0);
  d.observe_audio(50000, 1000);  // below the preceding video's media time
  EXPECT_EQ(d.discontinuities(), 1u);
  EXPECT_EQ(d.skew_us(), 50000);
  d.observe_video(60000, 2000);
  EXPECT_EQ(d.discontinuities(), 1u);
  EXPECT_EQ(d.skew_us(), 10000);
}

TEST(DriftMetrics, FreezeNeedsThreeRepeatsAndTimeSinceTheReference) {
  base::LogCapture logs;
  DriftMetrics d("v", immediate());
  EXPECT_FALSE(d.observe_video(0, 0, 7));
  EXPECT_FALSE(d.observe_video(200000, 200000, 7));
  EXPECT_FALSE(d.observe_video(400000, 400000, 7));  // two repeats, 400 ms
  EXPECT_EQ(d.identical_frames(), 2u);
  EXPECT_TRUE(d.observe_video(600000, 600000, 7));
  EXPECT_EQ(d.alerts(), DriftAlerts(DriftAlerts::kFreeze));
  // The freeze takes 0.3 off the score: exactly 0.7, which is not below the threshold.
  EXPECT_EQ(d.health_score(), 0.7);
  auto raised = logs.find("content freeze detected");
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->field("identical_frames"), "3");
  // No hash leaves the count alone; a different hash resets it.
  d.observe(620000, 620000);
  EXPECT_EQ(d.identical_frames(), 3u);
  d.observe_video(640000, 640000, 8);
  EXPECT_EQ(d.identical_frames(), 0u);
}

TEST(DriftMetrics, CadenceCoefficientOfVariation) {
  DriftMetrics even("e", DriftAlertSettings{});
  for (std::uint64_t m = 0; m <= 100000; m += 20000) even.observe(m, m);
  EXPECT_EQ(even.cadence_cv(), 0.0);

  DriftMetrics alternating("a", DriftAlertSettings{});
  std::uint64_t m = 0;
  alternating.observe(m, m);
  for (int i = 0; i < 10; ++i) {
    m += i % 2 == 0 ? 10000 : 30000;
    alternating.observe(m, m);
  }
  EXPECT_DOUBLE_EQ(alternating.cadence_cv(), 0.5);

  DriftMetrics one("o", DriftAlertSettings{});
  one.observe(0, 0);
  one.observe(10000, 10000);
  EXPECT_EQ(one.cadence_cv(), 0.0);  // a single interval

  // Past the window's 1000 values the figure covers only the newest 1000 intervals: an uneven
  // start that has left the window no longer counts.
  DriftMetrics settled("s", DriftAlertSettings{});
  m = 0;
  settled.observe(m, m);
  for (int i = 0; i < 300; ++i) {
    m += i % 2 == 0 ? 5000 : 35000;  // jittery start
    settled.observe(m, m);
  }
  EXPECT_GT(settled.cadence_cv(), 0.5);
  for (int i = 0; i < 1000; ++i) {
    m += 20000;
    settled.observe(m, m);
  }
  EXPECT_EQ(settled.interval_count(), 1000u);
  EXPECT_EQ(settled.cadence_cv(), 0.0);
  // Then one interval of 40000 among 999 of 20000: sqrt(999)/1001 exactly as the definition.
  m += 40000;
  settled.observe(m, m);
  const double mean = (999.0 * 20000 + 40000) / 1000;
  const double var =
      (999.0 * (20000 - mean) * (20000 - mean) + (40000 - mean) * (40000 - mean)) / 1000;
  EXPECT_NEAR(settled.cadence_cv(), std::sqrt(var) / mean, 1e-12);
}

TEST(DriftMetrics, SlopeThresholdIsStrict) {
  struct Case {
    std::uint64_t media_step;
    double slope;
    bool raised;
  };
  // Arrival advances 1000 µs per observation; drift grows by 1000 − media step.
  for (const Case& c : {Case{995, 5.0, false}, Case{994, 6.0, true}}) {
    DriftAlertSettings s = immediate();
    s.slope_smoothing = 1.0;
    DriftMetrics d("s", s);
    bool changed = false;
    for (std::uint64_t i = 0; i < 4; ++i) changed |= d.observe(i * c.media_step, i * 1000);
    EXPECT_DOUBLE_EQ(d.slope_ms_per_s(), c.slope);
    EXPECT_EQ(changed, c.raised);
    EXPECT_EQ(d.alerts().contains(DriftAlerts::kDriftSlope), c.raised);
    // At exactly the threshold the score is exactly 0.7: not low.
    EXPECT_FALSE(d.alerts().contains(DriftAlerts::kHealthLow));
  }
}

TEST(DriftMetrics, LeadJumpComparesConsecutiveDrifts) {
  DriftMetrics d("j", immediate());
  d.observe(0, 0);
  d.observe(20000, 20000);
  EXPECT_TRUE(d.observe(40000, 160000));  // drift 0 → 120000
  EXPECT_TRUE(d.alerts().contains(DriftAlerts::kLeadJump));
}

TEST(DriftMetrics, HealthScoreBounds) {
  DriftAlertSettings s;
  s.slope_threshold_ms_per_s = 0.001;
  s.av_skew_threshold_us = 1;
  s.cadence_cv_threshold = 0.01;
  DriftMetrics d("h", s);
  const std::uint64_t media[] = {0, 10000, 40000, 50000};
  const std::uint64_t arrival[] = {0, 50000, 100000, 600001};
  for (int i = 0; i < 4; ++i) d.observe_video(media[i], arrival[i], 42);
  d.set_skew_us(5);
  EXPECT_GT(d.slope_ms_per_s(), 0.0);
  EXPECT_EQ(d.health_score(), 0.0);  // 1 − 0.3 − 0.2 − 0.2 − 0.3, raised from below zero

  // 0/0 counts as a full term: zero thresholds on a fresh stream.
  DriftAlertSettings zero;
  zero.slope_threshold_ms_per_s = 0.0;
  zero.av_skew_threshold_us = 0;
  zero.cadence_cv_threshold = 0.0;
  EXPECT_NEAR(DriftMetrics("z", zero).health_score(), 0.3, 1e-12);
  EXPECT_EQ(DriftMetrics("f", DriftAlertSettings{}).health_score(), 1.0);
}

TEST(DriftMetrics, WindowsKeepTheNewestThousand) {
  DriftMetrics d("w", DriftAlertSettings{});
  for (std::uint64_t i = 0; i < 1500; ++i) d.observe(i * 1000, i * 1000);
  EXPECT_EQ(d.sample_count(), 1000u);
  EXPECT_EQ(d.interval_count(), 1000u);
  EXPECT_EQ(d.observations(), 1500u);
}

}  // namespace
}  // namespace larkspindle::node
