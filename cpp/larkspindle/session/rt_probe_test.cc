#include "larkspindle/session/rt_probe.h"

#include <gtest/gtest.h>

#include <chrono>

#include "larkspindle/base/clock.h"

namespace larkspindle::session {
namespace {

using namespace std::chrono_literals;

TEST(RtProbe, RecordsStagesInNanosecondsWithinRange) {
  base::ManualClock clock;
  RtProbe probe(clock);
  probe.record_ns(RtStage::kIngress, 0);
  probe.record_ns(RtStage::kIngress, 1);
  probe.record_ns(RtStage::kIngress, 61'000'000'000);  // above 60 s: not recorded, no error
  const auto ingress = probe.summary(RtStage::kIngress);
  EXPECT_EQ(ingress.count, 2u);
  EXPECT_EQ(ingress.max, 1u);
  EXPECT_EQ(probe.summary(RtStage::kEgress).count, 0u);

  // Elapsed time on the probe's clock; a start in the future counts as 0, recorded as 1.
  const base::MonoTime start = clock.now();
  clock.advance(250us);
  probe.record_since(RtStage::kNodeOut, start);
  probe.record_since(RtStage::kEgress, clock.now() + 1s);
  EXPECT_NEAR(static_cast<double>(probe.summary(RtStage::kNodeOut).max), 250'000.0, 250.0);
  EXPECT_EQ(probe.summary(RtStage::kEgress).max, 1u);

  EXPECT_EQ(rt_stage_name(RtStage::kRouteIn), "route_in");
  EXPECT_EQ(rt_stage_name(RtStage::kNodeIn), "node_in");
  EXPECT_EQ(probe.spawn_count().load(), 0u);
}

}  // namespace
}  // namespace larkspindle::session
