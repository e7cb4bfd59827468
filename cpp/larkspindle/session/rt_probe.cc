/*
 * Keeps one latency histogram per stage, indexed by the enum value. record_since turns a start
 * time into elapsed nanoseconds and hands them to record_ns, which does the storing. summary reads
 * the same histogram back.
 */
#include "larkspindle/session/rt_probe.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace larkspindle::session {
namespace {

node::LatencyHistogram stage_histogram() {
  auto h = node::LatencyHistogram::create(RtProbe::kLowestNs, RtProbe::kHighestNs,
                                          RtProbe::kSignificantDigits);
  // Constant bounds that are always valid: a failure here is a broken build, not a runtime
  // condition.
  if (!h) {
    std::fputs("valid histogram bounds\n", stderr);
    std::abort();
  }
  return std::move(*h);
}

}  // namespace

std::string_view rt_stage_name(RtStage stage) {
  switch (stage) {
    case RtStage::kIngress:
      return "ingress";
    case RtStage::kRouteIn:
      return "route_in";
    case RtStage::kNodeIn:
      return "node_in";
    case RtStage::kNodeOut:
      return "node_out";
    case RtStage::kEgress:
      return "egress";
  }
  return "unknown";
}

// A new stage needs kRtStageCount raised and one more stage_histogram() here.
RtProbe::RtProbe(const base::Clock& clock)
    : clock_(clock),
      stages_{stage_histogram(), stage_histogram(), stage_histogram(), stage_histogram(),
              stage_histogram()} {}

void RtProbe::record_ns(RtStage stage, std::uint64_t ns) {
  // 0 lies below kLowestNs, so it is lifted to 1 and still counts.
  const std::uint64_t value = ns <= 1 ? 1 : ns;
  // Above 60 s: not recorded, by design.
  (void)stages_[static_cast<std::size_t>(stage)].record(value);
}

void RtProbe::record_since(RtStage stage, base::MonoTime start) {
  const base::MonoTime now = clock_.now();
  // Stays 0 when `start` is not in the past: a negative difference cast to unsigned would be huge,
  // pass the 60 s limit and go unrecorded.
  std::uint64_t ns = 0;
  if (now > start) {
    ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count());
  }
  record_ns(stage, ns);
}

node::LatencySummary RtProbe::summary(RtStage stage) const {
  return stages_[static_cast<std::size_t>(stage)].summary();
}

}  // namespace larkspindle::session
