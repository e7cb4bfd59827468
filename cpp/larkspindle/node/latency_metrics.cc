#include "larkspindle/node/latency_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <utility>

namespace larkspindle::node {

using types::Error;
using types::Result;

LatencySummary summarize(const base::HdrHistogram& h) {
  LatencySummary s;
  if (h.empty()) return s;
  s.count = h.count();
  s.min = h.min();
  s.max = h.max();
  s.mean = h.mean();
  s.p50 = h.value_at_percentile(50.0);
  s.p90 = h.value_at_percentile(90.0);
  s.p99 = h.value_at_percentile(99.0);
  s.p999 = h.value_at_percentile(99.9);
  return s;
}

Result<LatencyHistogram> LatencyHistogram::create(std::uint64_t lowest, std::uint64_t highest,
                                                  int significant_digits) {
  // Checks the bounds once, so that growing later can fail only on memory. The smallest range
  // gives the same verdict on the lowest value and the digits; a highest value that is too small
  // is refused before anything is allocated.
  const std::uint64_t check_highest = highest / 2 < lowest ? highest : lowest * 2;
  auto counters = base::HdrHistogram::counters_for(lowest, check_highest, significant_digits);
  if (!counters) return std::unexpected(Error::execution(std::move(counters.error())));
  // The smallest range is one bucket: its counters at unit resolution reach this far.
  const std::uint64_t first_bucket_top = std::min(
      highest, (static_cast<std::uint64_t>(*counters) << (std::bit_width(lowest) - 1)) - 1);
  return LatencyHistogram(lowest, highest, significant_digits, first_bucket_top);
}

LatencyHistogram::LatencyHistogram(LatencyHistogram&& o) noexcept
    : lowest_(o.lowest_),
      highest_(o.highest_),
      digits_(o.digits_),
      first_bucket_top_(o.first_bucket_top_) {
  std::lock_guard lock(o.mu_);
  histogram_ = std::move(o.histogram_);
  pending_ = o.pending_;
  pending_count_ = std::exchange(o.pending_count_, 0);
}

bool LatencyHistogram::record(std::uint64_t value) {
  if (value > highest_) return false;
  std::lock_guard lock(mu_);
  pending_[pending_count_++] = value;
  if (pending_count_ == kPending) flush_locked();
  return true;
}

void LatencyHistogram::flush_locked() const {
  for (std::size_t i = 0; i < pending_count_; ++i) add_locked(pending_[i]);
  pending_count_ = 0;
}

void LatencyHistogram::add_locked(std::uint64_t value) const {
  if (!histogram_ || value > histogram_->highest_trackable_value()) {
    // Grow to the next power of two (at least twofold, so that a slowly rising maximum costs a
    // few re-allocations, not one per value), never below what the first bucket holds anyway.
    // Buckets depend only on the lowest value and the digits, so the counts carried over land
    // in the buckets they had.
    const std::uint64_t current = histogram_ ? histogram_->highest_trackable_value() : 0;
    const std::uint64_t need = std::max({value, current + 1, first_bucket_top_});
    const std::uint64_t target = std::min(highest_, std::bit_ceil(need + 1) - 1);
    auto grown = base::HdrHistogram::create(lowest_, target, digits_);
    if (!grown) return;  // bounds were checked by create()
    if (histogram_) (void)grown->merge(*histogram_);
    histogram_.emplace(std::move(*grown));
  }
  (void)histogram_->record(value);  // within the highest value, checked on the way in
}

std::uint64_t LatencyHistogram::count() const {
  std::lock_guard lock(mu_);
  flush_locked();
  return histogram_ ? histogram_->count() : 0;
}

std::uint64_t LatencyHistogram::percentile(double p) const {
  std::lock_guard lock(mu_);
  flush_locked();
  return histogram_ ? histogram_->value_at_percentile(p) : 0;
}

LatencySummary LatencyHistogram::summary() const {
  std::lock_guard lock(mu_);
  flush_locked();
  return histogram_ ? summarize(*histogram_) : LatencySummary{};
}

std::size_t LatencyHistogram::counter_count() const {
  std::lock_guard lock(mu_);
  flush_locked();
  return histogram_ ? histogram_->counter_count() : 0;
}

Result<std::shared_ptr<LatencyMetrics>> LatencyMetrics::create(std::string name) {
  auto histogram = LatencyHistogram::create(kLowestUs, kHighestUs, kSignificantDigits);
  if (!histogram) {
    return std::unexpected(Error::execution(
        fmt::format("Failed to create 1min histogram: {}", histogram.error().text())));
  }
  return std::shared_ptr<LatencyMetrics>(
      new LatencyMetrics(std::move(name), std::move(*histogram)));
}

Result<void> LatencyMetrics::record(std::uint64_t latency_us) {
  const std::uint64_t value = std::clamp(latency_us, kLowestUs, kHighestUs);
  if (!histogram_.record(value)) {
    return std::unexpected(Error::execution(
        fmt::format("Failed to record in 1min histogram: value {} could not be recorded", value)));
  }
  samples_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

std::uint64_t LatencyMetrics::percentile(double p, Window) const {
  return histogram_.percentile(p);
}

LatencySummary LatencyMetrics::summary(Window) const { return histogram_.summary(); }

}  // namespace larkspindle::node
