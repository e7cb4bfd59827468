#pragma once

// Per-stage timings of a session's data path, in nanoseconds (1 ns to 60 s, 3 significant
// digits):
//   ingress   the run loop's wait for the next session input
//   route_in  (spare) routing of an input to its targets
//   node_in   (spare) an input's wait in a node queue
//   node_out  one node call, input taken to call finished
//   egress    one send of a sink output into a client channel
// plus two spare counters, "spawn_count" and "loopback_depth".
//
// Recording never reports anything to the caller: 0 and 1 ns are recorded as 1, and a duration
// above 60 s is not recorded at all.
//
// A stage's histogram takes memory only once it records, sized to the largest value so far (see
// node::LatencyHistogram): a session that never measures a stage pays nothing for it.
//
// Thread safety: every operation may be called from any thread; each stage has its own lock,
// held for one recording or one read.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "larkspindle/base/clock.h"
#include "larkspindle/node/latency_metrics.h"

namespace larkspindle::session {

enum class RtStage : std::uint8_t { kIngress, kRouteIn, kNodeIn, kNodeOut, kEgress };
inline constexpr std::size_t kRtStageCount = 5;

// "ingress", "route_in", "node_in", "node_out", "egress".
std::string_view rt_stage_name(RtStage stage);

class RtProbe {
 public:
  static constexpr std::uint64_t kLowestNs = 1;
  static constexpr std::uint64_t kHighestNs = 60'000'000'000;
  static constexpr int kSignificantDigits = 3;

  // REQUIRES: `clock` (read by record_since) outlives the probe.
  explicit RtProbe(const base::Clock& clock = base::system_clock());
  RtProbe(const RtProbe&) = delete;
  RtProbe& operator=(const RtProbe&) = delete;

  void record_ns(RtStage stage, std::uint64_t ns);
  // Records the time since `start` on the probe's clock (0 when the clock reads earlier).
  void record_since(RtStage stage, base::MonoTime start);

  node::LatencySummary summary(RtStage stage) const;

  std::atomic<std::uint64_t>& spawn_count() { return spawn_count_; }
  std::atomic<std::uint64_t>& loopback_depth() { return loopback_depth_; }

 private:
  const base::Clock& clock_;
  std::array<node::LatencyHistogram, kRtStageCount> stages_;
  std::atomic<std::uint64_t> spawn_count_{0};
  std::atomic<std::uint64_t> loopback_depth_{0};
};

}  // namespace larkspindle::session
