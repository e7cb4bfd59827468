/*
 * Maps a node's pacing answers to a TickPlan without creating any tick source, sending both
 * wall-clock cases through one helper so that the rate limit and its error text stay in a single
 * place.
 */
#include "larkspindle/node/tick_plan.h"

#include <fmt/format.h>

#include <algorithm>

namespace larkspindle::node {
namespace {

Result<TickPlan> wall(const StreamingNode& node, std::uint32_t hz, std::string_view source,
                      bool fell_back) {
  if (hz > kMaxWallTickHz) {
    return std::unexpected(Error::config(fmt::format(
        "{} asks for a wall tick rate of {} Hz ({}); the highest supported rate is {} Hz",
        node.node_type(), hz, source, kMaxWallTickHz)));
  }
  return TickPlan{TickPlan::Kind::kWall, hz, {}, fell_back};
}

}  // namespace

Result<TickPlan> plan_ticks(const StreamingNode& node) {
  const PacingMode mode = node.pacing_mode();
  switch (mode.kind()) {
    case PacingMode::Kind::kReactive:
      return TickPlan{};
    case PacingMode::Kind::kSourceWall:
      if (mode.hz() == 0) return TickPlan{};
      return wall(node, mode.hz(), "SourceWall", false);
    case PacingMode::Kind::kClockedToOutboundMedia:
      if (std::optional<std::string> binding = node.wire_clock_binding()) {
        return TickPlan{TickPlan::Kind::kWireClock, 0, std::move(*binding), false};
      }
      // The fallback must still tick, so a reported rate of 0 is raised to 1 and gives a 1 Hz wall
      // plan, whereas SourceWall at 0 Hz gives no ticks.
      return wall(node, std::max<std::uint32_t>(1, node.fallback_pacer_hz()), "fallback_pacer_hz",
                  true);
  }
  return TickPlan{};
}

}  // namespace larkspindle::node
