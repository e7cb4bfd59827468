/*
 * Counts values in one flat array of counters whose width doubles from bucket to bucket. The
 * layout step checks the bounds and derives the shifts and masks; only then are counters
 * allocated. Recording turns a value into a bucket, a sub-bucket and finally an array index, and
 * queries and cross-layout merges walk the array and turn indexes back into values. The total and
 * the raw extremes are kept beside the counters and must change together with them.
 */
#include "larkspindle/base/hdr_histogram.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace larkspindle::base {

std::expected<HdrHistogram, std::string> HdrHistogram::create(std::uint64_t lowest_discernible,
                                                              std::uint64_t highest_trackable,
                                                              int significant_digits) {
  auto h = layout(lowest_discernible, highest_trackable, significant_digits);
  if (h) h->counts_.assign(h->layout_counters(), 0);
  return h;
}

std::expected<std::size_t, std::string> HdrHistogram::counters_for(std::uint64_t lowest_discernible,
                                                                   std::uint64_t highest_trackable,
                                                                   int significant_digits) {
  auto h = layout(lowest_discernible, highest_trackable, significant_digits);
  if (!h) return std::unexpected(std::move(h.error()));
  return h->layout_counters();
}

std::expected<HdrHistogram, std::string> HdrHistogram::layout(std::uint64_t lowest_discernible,
                                                              std::uint64_t highest_trackable,
                                                              int significant_digits) {
  if (lowest_discernible < 1) {
    return std::unexpected(std::string("lowest discernible value must be at least 1"));
  }
  // Halving the upper bound avoids the overflow that doubling the lower one could cause. For 10
  // and 19, 19 / 2 is 9, which is below 10, so the pair is refused; 20 passes.
  if (highest_trackable / 2 < lowest_discernible) {
    return std::unexpected(fmt::format(
        "highest trackable value {} must be at least twice the lowest discernible value {}",
        highest_trackable, lowest_discernible));
  }
  if (significant_digits < 1 || significant_digits > 5) {
    return std::unexpected(fmt::format("significant value digits must be between 1 and 5, got {}",
                                       significant_digits));
  }
  HdrHistogram h;
  h.lowest_discernible_ = lowest_discernible;
  h.highest_trackable_ = highest_trackable;
  h.significant_digits_ = significant_digits;

  // Within one bucket, values up to 2 × 10^digits are kept at unit resolution, which is what
  // guarantees `digits` significant digits everywhere.
  std::uint64_t single_unit_limit = 2;
  for (int i = 0; i < significant_digits; ++i) single_unit_limit *= 10;
  const auto sub_bucket_count_magnitude =
      static_cast<int>(std::bit_width(single_unit_limit - 1));  // ceil(log2)
  h.sub_bucket_half_count_magnitude_ = std::max(sub_bucket_count_magnitude, 1) - 1;
  // Rounds down to a power of two so that scaling is a plain shift: 1000 gives magnitude 9, a unit
  // of 512.
  h.unit_magnitude_ = static_cast<int>(std::bit_width(lowest_discernible)) - 1;  // floor(log2)
  // Keeps the end of bucket 0 at or below 2^62, so the shifts below stay within 64 bits. A lowest
  // value of 2^60 with 5 digits gives 60 + 17 = 77 and is refused.
  if (h.unit_magnitude_ + h.sub_bucket_half_count_magnitude_ > 61) {
    return std::unexpected(
        fmt::format("lowest discernible value {} is too large for {} significant digits",
                    lowest_discernible, significant_digits));
  }
  h.sub_bucket_count_ = std::uint64_t{1} << (h.sub_bucket_half_count_magnitude_ + 1);
  h.sub_bucket_half_count_ = h.sub_bucket_count_ / 2;
  // Covers the bits of every value that belongs to bucket 0.
  h.sub_bucket_mask_ = (h.sub_bucket_count_ - 1) << h.unit_magnitude_;

  // Each further bucket doubles the range covered.
  std::uint64_t smallest_untrackable = h.sub_bucket_count_ << h.unit_magnitude_;
  int buckets = 1;
  // For 60,000,000 at 3 digits and unit 1, the limit goes from 2048 to 67,108,864 in 15 doublings,
  // which makes 16 buckets.
  while (smallest_untrackable <= highest_trackable) {
    // The limit is a power of two, so here it is 2^63. Doubling it would wrap to 0 and the loop
    // would never end; one more bucket covers the rest of the 64-bit range.
    if (smallest_untrackable > (UINT64_MAX >> 1)) {
      ++buckets;
      break;
    }
    smallest_untrackable <<= 1;
    ++buckets;
  }
  h.bucket_count_ = buckets;
  return h;
}

// OR-ing in the mask gives small values, including 0, the bit width of bucket 0, so the result is
// never negative. At 3 digits and unit 1, 10,000 is 14 bits wide and lands in bucket 14 - 11 = 3.
int HdrHistogram::bucket_index(std::uint64_t value) const {
  const auto pow2_ceiling = static_cast<int>(std::bit_width(value | sub_bucket_mask_));
  return pow2_ceiling - unit_magnitude_ - (sub_bucket_half_count_magnitude_ + 1);
}

// Continuing with 10,000: bucket 3 and sub-bucket 10,000 >> 3 = 1250 give (4 << 10) + 1250 - 1024
// = 4322.
std::size_t HdrHistogram::counts_index(int bucket, std::uint64_t sub_bucket) const {
  // Bucket 0 uses all its sub-buckets; later buckets only their upper half, since their lower
  // half would repeat the previous bucket's range at coarser resolution.
  const std::uint64_t base = std::uint64_t{static_cast<std::uint64_t>(bucket) + 1}
                             << sub_bucket_half_count_magnitude_;
  return static_cast<std::size_t>(base + sub_bucket - sub_bucket_half_count_);
}

// Inverse of counts_index, giving the lowest value that the counter stands for. Index 4322 splits
// into bucket 3 and sub-bucket 226 + 1024 = 1250, and 1250 << 3 is 10,000 again.
std::uint64_t HdrHistogram::value_from_index(std::size_t index) const {
  int bucket = static_cast<int>(index >> sub_bucket_half_count_magnitude_) - 1;
  std::uint64_t sub_bucket = (index & (sub_bucket_half_count_ - 1)) + sub_bucket_half_count_;
  // Indexes in the first half come out as bucket -1. They are the lower half of bucket 0, so the
  // half that was added is taken off again.
  if (bucket < 0) {
    sub_bucket -= sub_bucket_half_count_;
    bucket = 0;
  }
  return sub_bucket << (bucket + unit_magnitude_);
}

std::uint64_t HdrHistogram::size_of_equivalent_range(std::uint64_t value) const {
  const int bucket = bucket_index(value);
  const std::uint64_t sub_bucket = sub_bucket_index(value, bucket);
  const int adjusted = sub_bucket >= sub_bucket_count_ ? bucket + 1 : bucket;
  return std::uint64_t{1} << (unit_magnitude_ + adjusted);
}

std::uint64_t HdrHistogram::lowest_equivalent_value(std::uint64_t value) const {
  const int bucket = bucket_index(value);
  return sub_bucket_index(value, bucket) << (bucket + unit_magnitude_);
}

// 10,000 has a range of 8 and gives 10,007. For the topmost range the sum wraps to 0 and the
// subtraction brings it to UINT64_MAX, which is the right answer.
std::uint64_t HdrHistogram::highest_equivalent_value(std::uint64_t value) const {
  return lowest_equivalent_value(value) + size_of_equivalent_range(value) - 1;
}

// A range of 1 adds nothing, so the value stands for itself; a range of 8 adds 4.
std::uint64_t HdrHistogram::median_equivalent_value(std::uint64_t value) const {
  return lowest_equivalent_value(value) + (size_of_equivalent_range(value) >> 1);
}

std::expected<void, std::string> HdrHistogram::record_n(std::uint64_t value, std::uint64_t count) {
  // Tested before anything changes, so a failure leaves the histogram as it was. It also keeps the
  // index within the counters, which reach at least the highest trackable value.
  if (value > highest_trackable_) {
    return std::unexpected(
        fmt::format("value {} is above the highest trackable value {}", value, highest_trackable_));
  }
  // Returning here keeps a value recorded zero times out of the minimum and maximum.
  if (count == 0) return {};
  counts_[counts_index_for(value)] += count;
  total_count_ += count;
  min_value_ = std::min(min_value_, value);
  max_value_ = std::max(max_value_, value);
  return {};
}

// The highest trackable values may still differ: at 3 digits and unit 1, 50,000,000 and 60,000,000
// both need 16 buckets. That is why merge checks the maximum separately.
bool HdrHistogram::same_layout(const HdrHistogram& other) const {
  return unit_magnitude_ == other.unit_magnitude_ &&
         sub_bucket_half_count_magnitude_ == other.sub_bucket_half_count_magnitude_ &&
         counts_.size() == other.counts_.size();
}

std::expected<void, std::string> HdrHistogram::merge(const HdrHistogram& other) {
  if (other.empty()) return {};
  // Compares the raw maximum, since max() rounds up: at 3 digits and unit 1 a recorded 60,000,000
  // would read as 60,030,975 and be refused against a limit of 60,000,000.
  if (other.max_value_ > highest_trackable_) {
    return std::unexpected(fmt::format("value {} is above the highest trackable value {}",
                                       other.max_value_, highest_trackable_));
  }
  if (same_layout(other)) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
  } else {
    // Every bucket's lowest equivalent value is at most other's largest raw value, so it fits.
    for (std::size_t i = 0; i < other.counts_.size(); ++i) {
      if (other.counts_[i] != 0) {
        counts_[counts_index_for(other.value_from_index(i))] += other.counts_[i];
      }
    }
  }
  total_count_ += other.total_count_;
  // The extremes are taken raw, so they stay exact even when the counts were re-recorded at lower
  // values.
  min_value_ = std::min(min_value_, other.min_value_);
  max_value_ = std::max(max_value_, other.max_value_);
  return {};
}

void HdrHistogram::reset() {
  std::fill(counts_.begin(), counts_.end(), 0);
  total_count_ = 0;
  // Starts at the largest value so that the first recorded one replaces it; this is also why min()
  // must test for empty.
  min_value_ = UINT64_MAX;
  max_value_ = 0;
}

std::uint64_t HdrHistogram::min() const {
  return empty() ? 0 : lowest_equivalent_value(min_value_);
}

std::uint64_t HdrHistogram::max() const {
  return empty() ? 0 : highest_equivalent_value(max_value_);
}

double HdrHistogram::mean() const {
  if (empty()) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    if (counts_[i] != 0) {
      sum += static_cast<double>(median_equivalent_value(value_from_index(i))) *
             static_cast<double>(counts_[i]);
    }
  }
  return sum / static_cast<double>(total_count_);
}

// Divides by the full count, not by one less, so this is the population form.
double HdrHistogram::stddev() const {
  if (empty()) return 0.0;
  const double m = mean();
  double sum = 0.0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    if (counts_[i] != 0) {
      const double d = static_cast<double>(median_equivalent_value(value_from_index(i))) - m;
      sum += d * d * static_cast<double>(counts_[i]);
    }
  }
  return std::sqrt(sum / static_cast<double>(total_count_));
}

std::uint64_t HdrHistogram::value_at_percentile(double percentile) const {
  if (empty()) return 0;
  // Clamping leaves NaN as it is, and converting NaN to an integer is undefined, so NaN is treated
  // as 0.
  const double p = std::isnan(percentile) ? 0.0 : std::clamp(percentile, 0.0, 100.0);
  // Non-negative, so truncating x + 0.5 rounds half up.
  // NOLINTNEXTLINE(bugprone-incorrect-roundings)
  auto rank = static_cast<std::uint64_t>(p / 100.0 * static_cast<double>(total_count_) + 0.5);
  // At least 1, or percentile 0 would stop at the first counter even if it is empty. The upper
  // bound catches totals that a double can only hold rounded up.
  rank = std::clamp<std::uint64_t>(rank, 1, total_count_);
  std::uint64_t seen = 0;
  // Index order is value order, so the running sum reaches the rank at the right value.
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    seen += counts_[i];
    if (seen >= rank) return highest_equivalent_value(value_from_index(i));
  }
  return max();
}

std::uint64_t HdrHistogram::count_at_value(std::uint64_t value) const {
  // Values above the limit may lie outside the counters, so they must not be looked up.
  if (value > highest_trackable_) return 0;
  return counts_[counts_index_for(value)];
}

}  // namespace larkspindle::base
