#pragma once

// Latency histograms of one node's calls (or of another labelled activity), in microseconds.
//
// Three HDR histograms (1 µs to 1 s, 3 significant digits) labelled 1, 5 and 15 minutes receive
// every value; nothing rotates them, so the labels are names only. Latencies are clamped into
// the range on the way in (0 → 1, above 1 s → 1 s), so a slow call lands in the top bucket
// instead of being lost.
//
// Thread safety: every operation may be called from any thread; each histogram has its own lock,
// held for one recording or one read.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "larkspindle/base/hdr_histogram.h"

namespace larkspindle::session {

// A read-out of one histogram (all values 0 when nothing was recorded).
struct LatencySummary {
  std::uint64_t count = 0;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  double mean = 0.0;
  std::uint64_t p50 = 0;
  std::uint64_t p90 = 0;
  std::uint64_t p99 = 0;
  std::uint64_t p999 = 0;
};

LatencySummary summarize(const base::HdrHistogram& histogram);

class LatencyMetrics {
 public:
  static constexpr std::uint64_t kLowestUs = 1;
  static constexpr std::uint64_t kHighestUs = 1'000'000;
  static constexpr int kSignificantDigits = 3;

  enum class Window { k1Min = 0, k5Min = 1, k15Min = 2 };

  // Errors: "Failed to create 1min histogram: {}" (and 5min, 15min) with the histogram's text.
  static std::expected<std::shared_ptr<LatencyMetrics>, std::string> create(std::string name);

  // Records the latency once in each histogram; the sample count grows only when all three took
  // it. Errors: "Failed to record in 1min histogram: {}" (and 5min, 15min); histograms after a
  // failing one are left unchanged.
  std::expected<void, std::string> record(std::uint64_t latency_us);

  const std::string& name() const { return name_; }
  std::uint64_t samples() const { return samples_.load(std::memory_order_relaxed); }
  // The value at the percentile (0..100) of a window; 0 when empty.
  std::uint64_t percentile(double percentile, Window window = Window::k1Min) const;
  LatencySummary summary(Window window = Window::k1Min) const;

  LatencyMetrics(const LatencyMetrics&) = delete;
  LatencyMetrics& operator=(const LatencyMetrics&) = delete;

 private:
  struct Guarded {
    explicit Guarded(base::HdrHistogram h) : histogram(std::move(h)) {}
    mutable std::mutex mu;
    base::HdrHistogram histogram;
  };
  LatencyMetrics(std::string name, base::HdrHistogram m1, base::HdrHistogram m5,
                 base::HdrHistogram m15);

  std::string name_;
  std::array<Guarded, 3> windows_;
  std::atomic<std::uint64_t> samples_{0};
};

}  // namespace larkspindle::session
