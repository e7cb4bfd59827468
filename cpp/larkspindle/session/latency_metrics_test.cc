/*
 * Checks the latency histograms for clamping, percentiles and concurrent recording, then checks
 * the per-stage probe, which works in nanoseconds. The probe test runs on a manual clock, so its
 * elapsed times are exact and need no sleeping.
 */
#include "larkspindle/session/latency_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "larkspindle/base/clock.h"
#include "larkspindle/session/rt_probe.h"

namespace larkspindle::session {
namespace {

using namespace std::chrono_literals;
using Window = LatencyMetrics::Window;

TEST(LatencyMetrics, ClampsIntoRangeInEveryWindow) {
  auto m = LatencyMetrics::create("node_a").value();
  EXPECT_EQ(m->name(), "node_a");
  ASSERT_TRUE(m->record(0));
  ASSERT_TRUE(m->record(2'500'000));  // 2.5 s lands in the top bucket, not lost
  EXPECT_EQ(m->samples(), 2u);
  for (Window w : {Window::k1Min, Window::k5Min, Window::k15Min}) {
    const auto s = m->summary(w);
    EXPECT_EQ(s.count, 2u);
    EXPECT_EQ(s.min, 1u);
    // The histogram keeps three significant digits, so the maximum may be off by about 0.1 %, here
    // 1000 µs.
    EXPECT_NEAR(static_cast<double>(s.max), 1'000'000.0, 1000.0);
  }
}

TEST(LatencyMetrics, PercentilesOfARecordedSpread) {
  auto m = LatencyMetrics::create("p").value();
  // Each value from 1 to 1000 occurs once, so percentile p falls on p times 10: 99 gives 990. The
  // exact mean is (1 + 1000) / 2 = 500.5.
  for (std::uint64_t us = 1; us <= 1000; ++us) ASSERT_TRUE(m->record(us));
  EXPECT_EQ(m->samples(), 1000u);
  EXPECT_EQ(m->percentile(50), 500u);
  EXPECT_EQ(m->percentile(99), 990u);
  EXPECT_EQ(m->percentile(100), 1000u);
  const auto s = m->summary();
  EXPECT_EQ(s.p90, 900u);
  EXPECT_NEAR(s.mean, 500.5, 0.5);
  EXPECT_EQ(LatencyMetrics::create("empty").value()->summary().p99, 0u);
}

TEST(LatencyMetrics, ConcurrentRecordingLosesNothing) {
  auto m = LatencyMetrics::create("c").value();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) (void)m->record(100);
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with 5000 recordings each; the total also proves that no discarded result was an
  // error, because a failed record does not raise the counter.
  EXPECT_EQ(m->samples(), 20000u);
  EXPECT_EQ(m->summary(Window::k15Min).count, 20000u);
}

TEST(RtProbe, RecordsStagesInNanosecondsWithinRange) {
  base::ManualClock clock;
  RtProbe probe(clock);
  probe.record_ns(RtStage::kIngress, 0);
  probe.record_ns(RtStage::kIngress, 1);
  probe.record_ns(RtStage::kIngress, 61'000'000'000);  // above 60 s: not recorded, no error
  const auto ingress = probe.summary(RtStage::kIngress);
  // The 0 and the 1 were counted; had the 61 s value been clamped instead of dropped, the count
  // would be 3 and the maximum far above 1.
  EXPECT_EQ(ingress.count, 2u);
  EXPECT_EQ(ingress.max, 1u);
  EXPECT_EQ(probe.summary(RtStage::kEgress).count, 0u);

  // Elapsed time on the probe's clock; a start in the future counts as 0, recorded as 1.
  const base::MonoTime start = clock.now();
  // 250 µs is 250'000 ns, checked below with 0.1 % tolerance.
  clock.advance(250us);
  probe.record_since(RtStage::kNodeOut, start);
  // This start lies 1 s ahead of the clock, so the elapsed time would be negative.
  probe.record_since(RtStage::kEgress, clock.now() + 1s);
  EXPECT_NEAR(static_cast<double>(probe.summary(RtStage::kNodeOut).max), 250'000.0, 250.0);
  EXPECT_EQ(probe.summary(RtStage::kEgress).max, 1u);

  EXPECT_EQ(rt_stage_name(RtStage::kRouteIn), "route_in");
  EXPECT_EQ(rt_stage_name(RtStage::kNodeIn), "node_in");
  EXPECT_EQ(probe.spawn_count().load(), 0u);
}

}  // namespace
}  // namespace larkspindle::session
