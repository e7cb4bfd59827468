#pragma once

// Which tick source a node task sets up, decided once from the node object's pacing answers.

#include <cstdint>
#include <string>

#include "larkspindle/node/streaming_node.h"

namespace larkspindle::node {

// The highest wall tick rate: above it the period in whole microseconds would be 0.
inline constexpr std::uint32_t kMaxWallTickHz = 1'000'000;

struct TickPlan {
  enum class Kind : std::uint8_t {
    kNone,       // Reactive, or SourceWall at 0 Hz: the node is never ticked
    kWall,       // a wall tick source at `hz`
    kWireClock,  // the session's wire clock named `wire_clock`
  };
  Kind kind = Kind::kNone;
  std::uint32_t hz = 0;    // Wall only
  std::string wire_clock;  // WireClock only
  // ClockedToOutboundMedia without a wire clock binding: the host logs that it falls back to
  // the wall pacer.
  bool fell_back_to_wall = false;

  friend bool operator==(const TickPlan&, const TickPlan&) = default;
};

// Reactive and SourceWall(0): None. SourceWall(hz): Wall at hz. ClockedToOutboundMedia: the
// bound wire clock, else Wall at max(1, fallback_pacer_hz). A wall rate above kMaxWallTickHz is
// refused with a ConfigError (a period of zero cannot be run), so hosts call this when they
// create the node and refuse the node.
Result<TickPlan> plan_ticks(const StreamingNode& node);

}  // namespace larkspindle::node
