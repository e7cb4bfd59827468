#pragma once

// How a node is driven besides its inputs: the pacing mode a node object declares and the tick
// record the pacer hands to `tick`.

#include <cstdint>
#include <string>
#include <string_view>

namespace larkspindle::node {

// The answer of `pacing_mode`. A plain value: Reactive, ClockedToOutboundMedia, or SourceWall
// with a rate in ticks per second.
class PacingMode {
 public:
  enum class Kind : std::uint8_t {
    kReactive = 0,                // runs only when an input arrives; never ticked
    kClockedToOutboundMedia = 1,  // ticked by the bound wire clock, else a wall pacer
    kSourceWall = 2,              // ticked by a wall pacer at hz() (never when hz() is 0)
  };

  static constexpr PacingMode reactive() { return PacingMode(Kind::kReactive, 0); }
  static constexpr PacingMode clocked_to_outbound_media() {
    return PacingMode(Kind::kClockedToOutboundMedia, 0);
  }
  static constexpr PacingMode source_wall(std::uint32_t hz) {
    return PacingMode(Kind::kSourceWall, hz);
  }

  constexpr Kind kind() const { return kind_; }
  // Ticks per second; meaningful for SourceWall only (0 for the other kinds).
  constexpr std::uint32_t hz() const { return hz_; }

  friend constexpr bool operator==(PacingMode, PacingMode) = default;

 private:
  constexpr PacingMode(Kind kind, std::uint32_t hz) : kind_(kind), hz_(hz) {}

  Kind kind_;
  std::uint32_t hz_;
};

// "Reactive", "ClockedToOutboundMedia" or "SourceWall(<hz>)", for logs and test output.
std::string to_string(PacingMode mode);

// One tick of a paced node, moved into `tick`.
struct Tick {
  // Name of the tick source: "wall:<hz>" for the wall pacer; for a wire clock the clock
  // message's two texts joined by ":".
  std::string clock;
  // Time of the tick on the source's clock, microseconds (for the wall pacer: since the source
  // was created, monotonic).
  std::uint64_t ts_us = 0;
  // The source's tick counter: 0 for its first tick, then +1 per tick.
  std::uint64_t seq = 0;
  // Deadline of the tick on the same clock (wall pacer: ts_us plus the period).
  std::uint64_t due_us = 0;

  friend bool operator==(const Tick&, const Tick&) = default;
};

}  // namespace larkspindle::node
