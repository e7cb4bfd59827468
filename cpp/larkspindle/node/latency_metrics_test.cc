/*
 * Checks latency recording at two levels: LatencyMetrics, which clamps values into its range and
 * summarises them per time window, and LatencyHistogram, which refuses values above its range and
 * allocates counters only once it needs them. The tests record known values, then compare the
 * read-outs with numbers worked out by hand or with a base::HdrHistogram of the same bounds fed
 * the same values. No test waits for a window to expire, so a window is expected to hold all the
 * samples just recorded.
 */
#include "larkspindle/node/latency_metrics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "larkspindle/base/hdr_histogram.h"

namespace larkspindle::node {
namespace {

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
    // The 0 was raised to 1 and the 2,500,000 lowered to about 1,000,000. The tolerance of 1000 is
    // 0.1 % of that limit and leaves room for bucket rounding.
    EXPECT_EQ(s.min, 1u);
    EXPECT_NEAR(static_cast<double>(s.max), 1'000'000.0, 1000.0);
  }
}

TEST(LatencyMetrics, PercentilesOfARecordedSpread) {
  auto m = LatencyMetrics::create("p").value();
  for (std::uint64_t us = 1; us <= 1000; ++us) ASSERT_TRUE(m->record(us));
  EXPECT_EQ(m->samples(), 1000u);
  // With 1 to 1000 recorded once each, the value at percentile p is 10 * p: 50 gives 500, 99 gives
  // 990. The mean below is (1 + 1000) / 2 = 500.5.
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
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The result is dropped, so a refused or lost value shows only in the total, which must be 4
      // * 5000 = 20,000 once the threads are joined.
      for (int i = 0; i < 5000; ++i) (void)m->record(100);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m->samples(), 20000u);
  EXPECT_EQ(m->summary(Window::k15Min).count, 20000u);
}

// Counters are allocated on the first value and grow with the largest one, yet every read-out
// equals the one of a full-range histogram fed the same values.
TEST(LatencyHistogram, GrowsLazilyAndReadsLikeAFullRangeHistogram) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> values;
  };
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> rising, mixed;
  // Yields 1, 4, 13, 40 and so on up to 797,161, each a new maximum, which makes the lazy
  // histogram grow step by step.
  for (std::uint64_t v = 1; v <= 1'000'000; v = v * 3 + 1) rising.push_back(v);
  // One draw in 50 spans 1 to 1,000,000, the others 1 to 300. The + 1 keeps out 0, which is below
  // the lowest bound.
  for (int i = 0; i < 5000; ++i) mixed.push_back(rng() % (i % 50 == 0 ? 1'000'000 : 300) + 1);
  const Case cases[] = {
      {"micro", {3, 7, 12, 12, 40}},
      {"one huge value first", {1'000'000, 1, 2, 3}},
      {"rising maximum", rising},
      {"mixed spread", mixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lazy = LatencyHistogram::create(1, 1'000'000, 3).value();
    EXPECT_EQ(lazy.counter_count(), 0u);
    auto full = base::HdrHistogram::create(1, 1'000'000, 3).value();
    for (std::uint64_t v : c.values) {
      ASSERT_TRUE(lazy.record(v));
      ASSERT_TRUE(full.record(v));
    }
    const LatencySummary got = lazy.summary();
    const LatencySummary want = summarize(full);
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.min, want.min);
    EXPECT_EQ(got.max, want.max);
    EXPECT_DOUBLE_EQ(got.mean, want.mean);
    EXPECT_EQ(got.p50, want.p50);
    EXPECT_EQ(got.p90, want.p90);
    EXPECT_EQ(got.p99, want.p99);
    EXPECT_EQ(got.p999, want.p999);
    EXPECT_LE(lazy.counter_count(), full.counter_count());
  }
}

// Values are added to the counters in batches; whatever reads, and whenever, sees all of them.
TEST(LatencyHistogram, EveryReadSeesEveryValueRecordedBeforeIt) {
  auto h = LatencyHistogram::create(1, 60'000'000'000, 3).value();
  auto full = base::HdrHistogram::create(1, 60'000'000'000, 3).value();
  for (std::uint64_t i = 1; i <= 40; ++i) {
    // Rises from 997 to 63,808,000, so each value is the new maximum and a read that missed the
    // latest one would report a smaller max.
    const std::uint64_t v = i * i * i * 997;
    ASSERT_TRUE(h.record(v));
    ASSERT_TRUE(full.record(v));
    SCOPED_TRACE(i);
    // One kind of read follows each value, so it has to take in the pending values by itself and
    // cannot rely on another read having done so.
    switch (i % 4) {
      case 0:
        EXPECT_EQ(h.count(), i);
        break;
      case 1:
        EXPECT_EQ(h.summary().max, summarize(full).max);
        break;
      case 2:
        EXPECT_EQ(h.percentile(50), full.value_at_percentile(50));
        break;
      default:
        EXPECT_GT(h.counter_count(), 0u);
        break;
    }
  }
  // No read comes between these values and the move. They are the lowest 5 of 45, so the minimum
  // and the 10th percentile depend on their surviving it.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.record(7));
  ASSERT_TRUE(full.record_n(7, 5).has_value());
  LatencyHistogram moved(std::move(h));  // values not yet counted move along
  EXPECT_EQ(moved.count(), 45u);
  EXPECT_EQ(moved.summary().min, summarize(full).min);
  EXPECT_EQ(moved.percentile(10), full.value_at_percentile(10));
}

TEST(LatencyHistogram, MicrosecondCallsStaySmallAndTooLargeValuesAreRefused) {
  auto h = LatencyHistogram::create(1, 1'000'000, 3).value();
  // Steps of 7 from 1 to 1996 make 286 values, all below 2048.
  for (std::uint64_t us = 1; us < 2000; us += 7) ASSERT_TRUE(h.record(us));
  // One bucket of full resolution (2048 counters, 16 KB) instead of the ~11,000 of the range.
  EXPECT_EQ(h.counter_count(), 2048u);
  // One above the highest bound is refused, not clamped as in LatencyMetrics, and leaves the count
  // at 286.
  EXPECT_FALSE(h.record(1'000'001));
  EXPECT_EQ(h.count(), 286u);
}

TEST(LatencyHistogram, CreateRefusesBoundsTheHistogramCannotTake) {
  struct Case {
    std::uint64_t lowest, highest;
    int digits;
    const char* text;
  };
  const Case cases[] = {
      {0, 100, 3, "lowest discernible value must be at least 1"},
      {10, 15, 3,
       "highest trackable value 15 must be at least twice the lowest discernible value 10"},
      {1, 1000, 6, "significant value digits must be between 1 and 5, got 6"},
  };
  for (const Case& c : cases) {
    auto h = LatencyHistogram::create(c.lowest, c.highest, c.digits);
    ASSERT_FALSE(h) << c.text;
    EXPECT_EQ(h.error().text(), c.text);
    EXPECT_EQ(h.error().kind(), types::ErrorKind::kExecution);
  }
  EXPECT_EQ(LatencyMetrics::create("idle").value()->counter_count(), 0u);
}

}  // namespace
}  // namespace larkspindle::node
