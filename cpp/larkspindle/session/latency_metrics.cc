/*
 * Records each latency into three separately locked histograms and reads one of them back as a
 * percentile or a summary. Creation either builds all three or returns the first error. Recording
 * clamps the value once, then visits the windows in index order, and the sample counter moves only
 * after the last one.
 */
#include "larkspindle/session/latency_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace larkspindle::session {
namespace {

constexpr std::array<std::string_view, 3> kWindowNames = {"1min", "5min", "15min"};

}  // namespace

LatencySummary summarize(const base::HdrHistogram& h) {
  LatencySummary s;
  // An empty histogram leaves the zero defaults in place and is never asked for percentiles.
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

LatencyMetrics::LatencyMetrics(std::string name, base::HdrHistogram m1, base::HdrHistogram m5,
                               base::HdrHistogram m15)
    : name_(std::move(name)),
      windows_{Guarded(std::move(m1)), Guarded(std::move(m5)), Guarded(std::move(m15))} {}

std::expected<std::shared_ptr<LatencyMetrics>, std::string> LatencyMetrics::create(
    std::string name) {
  std::array<std::optional<base::HdrHistogram>, 3> made;
  for (std::size_t i = 0; i < made.size(); ++i) {
    auto h = base::HdrHistogram::create(kLowestUs, kHighestUs, kSignificantDigits);
    if (!h) {
      return std::unexpected(
          fmt::format("Failed to create {} histogram: {}", kWindowNames[i], h.error()));
    }
    made[i].emplace(std::move(*h));
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<LatencyMetrics>(new LatencyMetrics(
      std::move(name), std::move(*made[0]), std::move(*made[1]), std::move(*made[2])));
}

std::expected<void, std::string> LatencyMetrics::record(std::uint64_t latency_us) {
  // For example, 0 becomes 1 and 2'500'000 becomes 1'000'000.
  const std::uint64_t value = latency_us == 0 ? 1 : std::min(latency_us, kHighestUs);
  // One lock at a time: a concurrent reader may find the value in the first window but not yet in
  // the third. Windows filled before a failure keep it.
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    std::expected<void, std::string> r;
    {
      std::lock_guard lock(windows_[i].mu);
      r = windows_[i].histogram.record(value);
    }
    if (!r) {
      return std::unexpected(
          fmt::format("Failed to record in {} histogram: {}", kWindowNames[i], r.error()));
    }
  }
  samples_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

std::uint64_t LatencyMetrics::percentile(double p, Window window) const {
  // The enum values double as array indexes, so their order must match windows_ and kWindowNames.
  const Guarded& g = windows_[static_cast<std::size_t>(window)];
  std::lock_guard lock(g.mu);
  return g.histogram.value_at_percentile(p);
}

LatencySummary LatencyMetrics::summary(Window window) const {
  const Guarded& g = windows_[static_cast<std::size_t>(window)];
  // Held across the whole read-out, so count, mean and percentiles describe the same set of
  // values.
  std::lock_guard lock(g.mu);
  return summarize(g.histogram);
}

}  // namespace larkspindle::session
