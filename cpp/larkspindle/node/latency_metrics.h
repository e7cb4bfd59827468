#pragma once

// Latency histograms of one node's calls (or of another labelled activity).
//
// `LatencyHistogram` is one HDR histogram (fixed lowest value and significant digits) behind a
// lock whose counters are allocated on the first recording and grow with the largest value seen
// so far, up to its highest trackable value. A node that never runs costs no counters, and one
// whose calls stay in the microseconds costs 16 KB instead of the ~90 KB that the full second
// range takes (~210 KB for a 60 s nanosecond range). Growing keeps every recorded value in the
// same bucket it would have had in a full-size histogram, so percentiles are exactly the same.
//
// `LatencyMetrics` keeps, in microseconds, the windows labelled 1, 5 and 15 minutes over 1 µs to
// 1 s at 3 significant digits. Every value goes to every window and nothing rotates them, so the
// labels are names only and the three windows read the same histogram. Latencies are clamped
// into the range on the way in (0 → 1, above 1 s → 1 s), so a slow call lands in the top bucket
// instead of being lost.
//
// Thread safety: every operation may be called from any thread; the lock is held for one
// recording or one read. A read first adds the values recorded since the last one.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "larkspindle/base/hdr_histogram.h"
#include "larkspindle/types/error.h"

namespace larkspindle::node {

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

class LatencyHistogram {
 public:
  // Errors (kind Execution): the histogram's own text for bounds it cannot take.
  static types::Result<LatencyHistogram> create(std::uint64_t lowest, std::uint64_t highest,
                                                int significant_digits);
  LatencyHistogram(LatencyHistogram&& o) noexcept;
  LatencyHistogram& operator=(LatencyHistogram&&) = delete;
  LatencyHistogram(const LatencyHistogram&) = delete;
  LatencyHistogram& operator=(const LatencyHistogram&) = delete;

  // Adds the value; below the lowest value it lands in the first bucket. Answers false (and
  // records nothing) for a value above the highest trackable one.
  bool record(std::uint64_t value);

  std::uint64_t count() const;
  // The value at the percentile (0..100); 0 when empty.
  std::uint64_t percentile(double percentile) const;
  LatencySummary summary() const;
  // Counters allocated right now (8 bytes each): 0 until the first recording.
  std::size_t counter_count() const;

 private:
  LatencyHistogram(std::uint64_t lowest, std::uint64_t highest, int significant_digits,
                   std::uint64_t first_bucket_top)
      : lowest_(lowest),
        highest_(highest),
        digits_(significant_digits),
        first_bucket_top_(first_bucket_top) {}

  std::uint64_t lowest_;
  std::uint64_t highest_;
  int digits_;
  std::uint64_t first_bucket_top_;  // the largest value the smallest histogram takes

  // Recorded values wait beside the lock until a batch has gathered or somebody reads: the
  // counters of a wide range span several pages, and on the real-time path, where they have
  // gone cold between frames, one visit per batch costs much less than one per value.
  static constexpr std::size_t kPending = 16;
  void add_locked(std::uint64_t value) const;
  void flush_locked() const;

  mutable std::mutex mu_;
  mutable std::array<std::uint64_t, kPending> pending_{};  // guarded by mu_
  mutable std::size_t pending_count_ = 0;                  // guarded by mu_
  // Guarded by mu_; none until the first value reaches it.
  mutable std::optional<base::HdrHistogram> histogram_;
};

class LatencyMetrics {
 public:
  static constexpr std::uint64_t kLowestUs = 1;
  static constexpr std::uint64_t kHighestUs = 1'000'000;
  static constexpr int kSignificantDigits = 3;

  enum class Window { k1Min = 0, k5Min = 1, k15Min = 2 };

  // Allocates no histogram counters yet (see LatencyHistogram).
  // Errors (kind Execution): "Failed to create 1min histogram: {}" with the histogram's text.
  static types::Result<std::shared_ptr<LatencyMetrics>> create(std::string name);

  // Records the latency in every window; the sample count grows with each recording.
  // Errors (kind Execution): "Failed to record in 1min histogram: {}" with the histogram's text.
  types::Result<void> record(std::uint64_t latency_us);

  const std::string& name() const { return name_; }
  std::uint64_t samples() const { return samples_.load(std::memory_order_relaxed); }
  // The value at the percentile (0..100) of a window; 0 when empty.
  std::uint64_t percentile(double percentile, Window window = Window::k1Min) const;
  LatencySummary summary(Window window = Window::k1Min) const;
  // Counters allocated for the windows right now (8 bytes each).
  std::size_t counter_count() const { return histogram_.counter_count(); }

  LatencyMetrics(const LatencyMetrics&) = delete;
  LatencyMetrics& operator=(const LatencyMetrics&) = delete;

 private:
  LatencyMetrics(std::string name, LatencyHistogram histogram)
      : name_(std::move(name)), histogram_(std::move(histogram)) {}

  std::string name_;
  LatencyHistogram histogram_;
  std::atomic<std::uint64_t> samples_{0};
};

}  // namespace larkspindle::node
