#pragma once

// A high-dynamic-range histogram: counts values between a lowest discernible value and a highest
// trackable value while keeping a fixed number of significant decimal digits of resolution, in
// memory that grows with log2(range) × 10^digits rather than with the range. Used for latency
// percentiles (microseconds or nanoseconds).
//
// Values are grouped into buckets of equivalent values: every value in a bucket is reported as
// the bucket's lowest, highest or median equivalent value, all of which agree with the recorded
// value in the first `significant_digits` digits. Percentiles report the highest equivalent
// value of the bucket where the percentile falls.
//
// Not thread-safe: callers that share one histogram hold their own lock around it. Recording
// and reset never allocate.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace larkspindle::base {

class HdrHistogram {
 public:
  // REQUIRES (else an error text): lowest_discernible >= 1, highest_trackable >=
  // 2 × lowest_discernible, 1 <= significant_digits <= 5.
  static std::expected<HdrHistogram, std::string> create(std::uint64_t lowest_discernible,
                                                         std::uint64_t highest_trackable,
                                                         int significant_digits);
  // How many counters create() would allocate for these bounds, or its error text; allocates
  // nothing (for checking bounds up front).
  static std::expected<std::size_t, std::string> counters_for(std::uint64_t lowest_discernible,
                                                              std::uint64_t highest_trackable,
                                                              int significant_digits);

  // Adds the value once (or `count` times). A value above the highest trackable value is not
  // recorded and gives an error text; values below the lowest discernible one land in the
  // first bucket.
  std::expected<void, std::string> record(std::uint64_t value) { return record_n(value, 1); }
  std::expected<void, std::string> record_n(std::uint64_t value, std::uint64_t count);

  // Adds every value of `other`. Fails without changing anything when `other` holds a value
  // above this histogram's highest trackable value. With a different layout, each of `other`'s
  // buckets is re-recorded at its lowest equivalent value.
  std::expected<void, std::string> merge(const HdrHistogram& other);

  // Empties the histogram in place, keeping its bounds.
  void reset();

  std::uint64_t count() const { return total_count_; }
  bool empty() const { return total_count_ == 0; }
  // Lowest equivalent value of the smallest recorded value; 0 when empty.
  std::uint64_t min() const;
  // Highest equivalent value of the largest recorded value; 0 when empty.
  std::uint64_t max() const;
  // Mean and standard deviation over the buckets' median equivalent values; 0 when empty.
  double mean() const;
  double stddev() const;
  // The highest equivalent value of the bucket where the given share of the recorded values
  // (rank = percentile/100 × count rounded half up, at least 1) is reached. 0 when empty.
  // The percentile is clamped to 0..100.
  std::uint64_t value_at_percentile(double percentile) const;
  std::uint64_t value_at_quantile(double quantile) const {
    return value_at_percentile(quantile * 100.0);
  }
  // How many recorded values are equivalent to the value.
  std::uint64_t count_at_value(std::uint64_t value) const;

  std::uint64_t lowest_equivalent_value(std::uint64_t value) const;
  std::uint64_t highest_equivalent_value(std::uint64_t value) const;
  std::uint64_t median_equivalent_value(std::uint64_t value) const;
  std::uint64_t size_of_equivalent_range(std::uint64_t value) const;
  bool values_are_equivalent(std::uint64_t a, std::uint64_t b) const {
    return lowest_equivalent_value(a) == lowest_equivalent_value(b);
  }

  std::uint64_t lowest_discernible_value() const { return lowest_discernible_; }
  std::uint64_t highest_trackable_value() const { return highest_trackable_; }
  int significant_digits() const { return significant_digits_; }
  // Number of counters allocated (the memory use is 8 bytes each).
  std::size_t counter_count() const { return counts_.size(); }

 private:
  HdrHistogram() = default;

  int bucket_index(std::uint64_t value) const;
  std::uint64_t sub_bucket_index(std::uint64_t value, int bucket) const {
    return value >> (bucket + unit_magnitude_);
  }
  std::size_t counts_index(int bucket, std::uint64_t sub_bucket) const;
  std::size_t counts_index_for(std::uint64_t value) const {
    const int b = bucket_index(value);
    return counts_index(b, sub_bucket_index(value, b));
  }
  std::uint64_t value_from_index(std::size_t index) const;
  // The bounds checked and the bucket layout worked out; no counters yet.
  static std::expected<HdrHistogram, std::string> layout(std::uint64_t lowest_discernible,
                                                         std::uint64_t highest_trackable,
                                                         int significant_digits);
  std::size_t layout_counters() const {
    return static_cast<std::size_t>(bucket_count_ + 1) * sub_bucket_half_count_;
  }
  bool same_layout(const HdrHistogram& other) const;

  std::uint64_t lowest_discernible_ = 1;
  std::uint64_t highest_trackable_ = 2;
  int significant_digits_ = 1;
  int unit_magnitude_ = 0;
  int sub_bucket_half_count_magnitude_ = 0;
  std::uint64_t sub_bucket_count_ = 0;
  std::uint64_t sub_bucket_half_count_ = 0;
  std::uint64_t sub_bucket_mask_ = 0;
  int bucket_count_ = 0;

  std::vector<std::uint64_t> counts_;
  std::uint64_t total_count_ = 0;
  std::uint64_t min_value_ = UINT64_MAX;  // raw smallest recorded value
  std::uint64_t max_value_ = 0;           // raw largest recorded value
};

}  // namespace larkspindle::base
