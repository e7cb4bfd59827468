/*
 * Pins the histogram's bounds checks, memory use, rounding, percentiles, reset and merging to
 * exact numbers. Many cases use 3 digits and a lowest value of 1: values below 2048 then have a
 * counter each, and from there the width doubles at every power of two (2 from 2048, 4 from 4096,
 * 8 from 8192). The expected results follow from that rule, so a change of layout shows up in many
 * tests at once.
 */
#include "larkspindle/base/hdr_histogram.h"

#include <gtest/gtest.h>

#include <cmath>

namespace larkspindle::base {
namespace {

// ASSERT_TRUE cannot be used in a function that returns a value. The error text is read only when
// the check fails.
HdrHistogram make(std::uint64_t lo, std::uint64_t hi, int digits) {
  auto h = HdrHistogram::create(lo, hi, digits);
  EXPECT_TRUE(h.has_value()) << h.error();
  return std::move(*h);
}

TEST(HdrHistogram, CreationChecksBounds) {
  struct Case {
    std::uint64_t lo, hi;
    int digits;
    std::string_view error;
  };
  // 19 is one short of twice 10. The last case passes the range checks but needs 60 + 17 = 77 bits
  // of shift, above the limit of 61.
  const Case cases[] = {
      {0, 100, 3, "lowest discernible value must be at least 1"},
      {10, 19, 3,
       "highest trackable value 19 must be at least twice the lowest discernible value 10"},
      {1, 1000, 0, "significant value digits must be between 1 and 5, got 0"},
      {1, 1000, 6, "significant value digits must be between 1 and 5, got 6"},
      {std::uint64_t{1} << 60, UINT64_MAX, 5,
       "lowest discernible value 1152921504606846976 is too large for 5 significant digits"},
  };
  for (const auto& c : cases) {
    const auto h = HdrHistogram::create(c.lo, c.hi, c.digits);
    ASSERT_FALSE(h.has_value()) << c.error;
    EXPECT_EQ(h.error(), c.error);
    // Both entry points share the same bounds check, so they must fail with the same text.
    const auto counters = HdrHistogram::counters_for(c.lo, c.hi, c.digits);
    ASSERT_FALSE(counters.has_value()) << c.error;
    EXPECT_EQ(counters.error(), c.error);
  }
  EXPECT_TRUE(HdrHistogram::create(10, 20, 1).has_value());
  // The widest possible range, where doubling the bucket limit has to stop at 2^63.
  EXPECT_TRUE(HdrHistogram::create(1, UINT64_MAX, 5).has_value());
}

TEST(HdrHistogram, MemoryGrowsWithLogRangeNotRange) {
  // 1 µs .. 60 s at 3 digits: 16 buckets of 1024 counters plus one half bucket.
  EXPECT_EQ(make(1, 60'000'000, 3).counter_count(), 17u * 1024u);
  // 1 ns .. 60 s: a thousand times the range costs only 10 more half buckets.
  EXPECT_EQ(make(1, 60'000'000'000, 3).counter_count(), 27u * 1024u);
  // One digit needs 20 unit steps, rounded up to 32 sub-buckets, so a half is 16 counters. Going
  // from 32 past 60,000,000,000 takes 32 buckets, plus one half.
  EXPECT_EQ(make(1, 60'000'000'000, 1).counter_count(), 33u * 16u);
  // The count is known before anything is allocated.
  EXPECT_EQ(HdrHistogram::counters_for(1, 60'000'000, 3).value(), 17u * 1024u);
  EXPECT_EQ(HdrHistogram::counters_for(1, 60'000'000'000, 1).value(), 33u * 16u);
  // Even a range of 1 to 2 pays for the whole first bucket, 2048 counters at 3 digits.
  EXPECT_EQ(HdrHistogram::counters_for(1, 2, 3).value(), make(1, 2, 3).counter_count());
}

TEST(HdrHistogram, EquivalentRangesKeepTheSignificantDigits) {
  for (int digits = 1; digits <= 5; ++digits) {
    const auto h = make(1, 3'600'000'000'000, digits);
    const double resolution = std::pow(10.0, -digits);
    // Stepping by v * 3 + 7 (1, 10, 37, 118 and so on) reaches every magnitude in few steps.
    for (std::uint64_t v = 1; v < 3'600'000'000'000; v = v * 3 + 7) {
      const std::uint64_t lo = h.lowest_equivalent_value(v);
      const std::uint64_t hi = h.highest_equivalent_value(v);
      ASSERT_LE(lo, v);
      ASSERT_GE(hi, v);
      ASSERT_EQ(hi - lo + 1, h.size_of_equivalent_range(v));
      // The bound is tightest at the start of a bucket: at 3 digits, 8192 has a range of 8, and 7
      // is within 8.192.
      ASSERT_LE(static_cast<double>(hi - lo), static_cast<double>(v) * resolution)
          << "digits " << digits << " value " << v;
      ASSERT_TRUE(h.values_are_equivalent(lo, hi));
      ASSERT_FALSE(h.values_are_equivalent(lo, hi + 1));
    }
  }
  // Below 2 × 10^digits every value is its own bucket.
  const auto h = make(1, 1'000'000, 3);
  EXPECT_EQ(h.size_of_equivalent_range(2047), 1u);
  EXPECT_EQ(h.size_of_equivalent_range(2048), 2u);
}

TEST(HdrHistogram, PercentilesReportHighestEquivalentValue) {
  auto h = make(1, 60'000'000, 3);
  for (std::uint64_t v = 1; v <= 10'000; ++v) ASSERT_TRUE(h.record(v).has_value());
  EXPECT_EQ(h.count(), 10'000u);
  EXPECT_EQ(h.min(), 1u);
  EXPECT_EQ(h.max(), 10'007u);  // 10000 shares a bucket of 8 with 10001..10007
  // Rank 5000 falls on the value 5000, whose range of 4 runs from 5000 to 5003. Rank 9500 falls in
  // 9496..9503, a range of 8.
  EXPECT_EQ(h.value_at_percentile(50), 5'003u);
  EXPECT_EQ(h.value_at_quantile(0.95), 9'503u);
  EXPECT_EQ(h.value_at_quantile(0.99), 9'903u);
  EXPECT_EQ(h.value_at_percentile(100), 10'007u);
  // Rank 0 is raised to 1, which selects the smallest recorded value.
  EXPECT_EQ(h.value_at_percentile(0), 1u);
  EXPECT_EQ(h.value_at_percentile(250), 10'007u);  // clamped
  // The exact mean is 5000.5. The median of a wider range lies half a unit above the average of
  // its values, so a small tolerance is needed.
  EXPECT_NEAR(h.mean(), 5'000.5, 5.0);
  EXPECT_NEAR(h.stddev(), 2'886.75, 5.0);
}

TEST(HdrHistogram, SingleValueShowsTheResolutionNotTheExactValue) {
  auto h = make(1, 60'000'000, 3);
  ASSERT_TRUE(h.record(123'456).has_value());
  // 123,456 is 17 bits wide, so its range is 64 and runs from 123,456 to 123,519; 123,520 opens
  // the next one.
  EXPECT_EQ(h.value_at_quantile(0.5), 123'519u);
  EXPECT_EQ(h.value_at_quantile(0.99), 123'519u);
  EXPECT_EQ(h.max(), 123'519u);
  EXPECT_EQ(h.min(), 123'456u);
  EXPECT_EQ(h.count_at_value(123'500), 1u);
  EXPECT_EQ(h.count_at_value(123'520), 0u);
}

TEST(HdrHistogram, RecordingAtAndBeyondTheBounds) {
  auto h = make(1, 60'000'000'000, 3);
  EXPECT_TRUE(h.record(0).has_value());
  EXPECT_TRUE(h.record(60'000'000'000).has_value());
  // The counters reach to 2^36, about 68.7 billion, so 61 billion would have a place; it is the
  // declared limit that refuses it.
  const auto beyond = h.record(61'000'000'000);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error(), "value 61000000000 is above the highest trackable value 60000000000");
  EXPECT_EQ(h.count(), 2u);
  EXPECT_EQ(h.min(), 0u);
  EXPECT_GE(h.max(), 60'000'000'000u);
  EXPECT_EQ(h.count_at_value(61'000'000'000), 0u);

  ASSERT_TRUE(h.record_n(500, 3).has_value());
  // A count of zero succeeds but leaves no trace.
  ASSERT_TRUE(h.record_n(700, 0).has_value());
  EXPECT_EQ(h.count(), 5u);
  EXPECT_EQ(h.count_at_value(500), 3u);
  EXPECT_EQ(h.count_at_value(700), 0u);
}

TEST(HdrHistogram, LargerLowestValueGroupsSmallValues) {
  auto h = make(1000, 1'000'000'000, 2);
  // Unit is 512 (the power of two at or below 1000): 0..511 are one bucket.
  EXPECT_TRUE(h.values_are_equivalent(0, 511));
  EXPECT_FALSE(h.values_are_equivalent(511, 512));
  ASSERT_TRUE(h.record(3).has_value());
  EXPECT_EQ(h.value_at_quantile(0.5), 511u);
}

TEST(HdrHistogram, EmptyAndResetReportZeros) {
  auto h = make(1, 60'000'000, 3);
  // Captures h by reference, so the same checks see its state both before use and after the reset.
  const auto expect_empty = [&] {
    EXPECT_TRUE(h.empty());
    EXPECT_EQ(h.count(), 0u);
    EXPECT_EQ(h.min(), 0u);
    EXPECT_EQ(h.max(), 0u);
    EXPECT_EQ(h.mean(), 0.0);
    EXPECT_EQ(h.stddev(), 0.0);
    EXPECT_EQ(h.value_at_quantile(0.99), 0u);
  };
  expect_empty();
  for (std::uint64_t v : {5u, 50u, 5'000'000u}) ASSERT_TRUE(h.record(v).has_value());
  const std::size_t counters = h.counter_count();
  h.reset();
  expect_empty();
  EXPECT_EQ(h.counter_count(), counters);
  EXPECT_EQ(h.count_at_value(50), 0u);
  // A minimum still at 5 or a maximum still at 5,000,000 would show that reset had left old
  // extremes behind.
  ASSERT_TRUE(h.record(7).has_value());
  EXPECT_EQ(h.min(), 7u);
  EXPECT_EQ(h.max(), 7u);
}

TEST(HdrHistogram, MergeAddsCountsAcrossLayouts) {
  auto a = make(1, 60'000'000, 3);
  auto same = make(1, 60'000'000, 3);
  ASSERT_TRUE(a.record(10).has_value());
  ASSERT_TRUE(same.record_n(20, 2).has_value());
  ASSERT_TRUE(a.merge(same).has_value());
  EXPECT_EQ(a.count(), 3u);
  EXPECT_EQ(a.count_at_value(20), 2u);
  EXPECT_EQ(a.max(), 20u);

  // One digit gives 150,000 a range of 8192 starting at 147,456, and the count is added there. The
  // maximum still comes from the raw 150,000, so it reads 150,015 in the finer layout.
  auto coarse = make(1, 1'000'000, 1);
  ASSERT_TRUE(coarse.record(150'000).has_value());
  ASSERT_TRUE(a.merge(coarse).has_value());
  EXPECT_EQ(a.count(), 4u);
  EXPECT_EQ(a.count_at_value(coarse.lowest_equivalent_value(150'000)), 1u);
  EXPECT_EQ(a.max(), a.highest_equivalent_value(150'000));

  // The value 1 would fit, but 100,000,000 does not, and the merge must refuse both rather than
  // add a part.
  auto wide = make(1, 600'000'000, 3);
  ASSERT_TRUE(wide.record(1).has_value());
  ASSERT_TRUE(wide.record(100'000'000).has_value());
  const auto failed = a.merge(wide);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "value 100000000 is above the highest trackable value 60000000");
  EXPECT_EQ(a.count(), 4u);
  EXPECT_EQ(a.count_at_value(1), 0u);

  ASSERT_TRUE(a.merge(make(1, 10, 1)).has_value());  // empty: nothing changes
  EXPECT_EQ(a.count(), 4u);
}

}  // namespace
}  // namespace larkspindle::base
