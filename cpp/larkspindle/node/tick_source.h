#pragma once

// Tick sources: what feeds a paced node's pacer. The wall tick source lives here; the wire-clock
// source belongs to the control plane that owns the wire clocks and implements the same
// interface.

#include <cstdint>
#include <memory>
#include <optional>

#include "larkspindle/base/clock.h"
#include "larkspindle/node/node_types.h"
#include "larkspindle/node/pacing.h"

namespace larkspindle::node {

// Thread safety: one consumer (the node's pacer) awaits next() at a time.
class TickSource {
 public:
  virtual ~TickSource() = default;
  // The next tick, or nullopt once the source has ended. Cancellable while it waits.
  virtual Task<std::optional<Tick>> next() = 0;
};

// Ticks at a fixed rate of hz ticks per second (1 <= hz <= 1000000) on a monotonic clock.
// Period p = floor(1000000 / hz) microseconds. The first tick comes at once, then one every p;
// ticks missed while the consumer was busy are skipped, not delivered late in a burst (the
// source keeps its phase: the next tick is the next multiple of p after the creation instant).
// Each tick: clock "wall:<hz>", ts_us = whole microseconds since creation, seq = 0, 1, 2, ...,
// due_us = ts_us + p. Never ends.
class WallTickSource final : public TickSource {
 public:
  // Refuses hz 0 and hz above 1000000 (the period would be 0) with a ConfigError.
  // REQUIRES: `clock` outlives the source.
  static Result<std::unique_ptr<WallTickSource>> create(std::uint32_t hz,
                                                        base::Clock& clock = base::system_clock());

  Task<std::optional<Tick>> next() override;

  std::uint32_t hz() const { return hz_; }
  std::uint64_t period_us() const { return period_us_; }

 private:
  WallTickSource(std::uint32_t hz, base::Clock& clock);

  const std::uint32_t hz_;
  const std::uint64_t period_us_;
  base::Clock& clock_;
  const base::MonoTime start_;
  std::uint64_t next_due_us_ = 0;  // offset of the next tick from start_
  std::uint64_t seq_ = 0;
};

}  // namespace larkspindle::node
