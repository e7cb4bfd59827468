#pragma once

// The pacer: drives a paced node's `tick` from a tick source, forwards what the node emits
// through the tick's callback into the node's fan-out without ever waiting, checks every tick
// against its budget (deadline - now) and reports overruns, tick errors and fan-out losses, the
// repeating ones at most once every 5 seconds.
//
// Tick sources: the wall source (node::WallTickSource) and WireClockTickSource below, which
// follows a wire clock published on the session's control plane.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/base/broadcast.h"
#include "larkspindle/base/channel.h"
#include "larkspindle/base/clock.h"
#include "larkspindle/control/perf_aggregator.h"
#include "larkspindle/control/session_control.h"
#include "larkspindle/node/node_sink.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/tick_source.h"

namespace larkspindle::control {

// Follows the wire clock channel of one binding key. Lost ticks (the receiver fell behind) are
// skipped; the source ends when the channel closes.
class WireClockTickSource final : public node::TickSource {
 public:
  explicit WireClockTickSource(base::BroadcastReceiver<WireClockTick> rx) : rx_(std::move(rx)) {}
  Task<std::optional<node::Tick>> next() override;

 private:
  base::BroadcastReceiver<WireClockTick> rx_;
};

// The tick source the router starts for a node: none for Reactive and SourceWall(0); a wall
// source at the SourceWall rate; for ClockedToOutboundMedia the wire clock of its binding, or
// (with a warning) a wall source at max(1, fallback_pacer_hz). A wall rate whose period would be
// 0 (above 1000000 Hz) is refused with a ConfigError.
Result<std::unique_ptr<node::TickSource>> create_tick_source(const node::StreamingNode& node,
                                                             std::string_view node_id,
                                                             SessionControl& control,
                                                             base::Clock& clock);

// What happens to outputs of a tick that ran past its budget.
enum class OverrunPolicy : std::uint8_t {
  kDrop,  // later outputs of that tick are discarded
  kLog,   // only logged; everything is forwarded
};
std::string_view overrun_policy_name(OverrunPolicy policy);

// Why the fan-out refused an output.
enum class FanOutError : std::uint8_t { kFull, kClosed };
// Offers one output to the node's fan-out channel without waiting.
using FanOutTrySend = std::function<std::expected<void, FanOutError>(RuntimeData)>;
// A FanOutTrySend over a bounded channel of values.
FanOutTrySend fan_out_to(base::Sender<RuntimeData> sender);

// Counts events and says when to report them: the first at once, then at most once per
// interval, with the number counted since the last report (this one included).
class WarnLimiter {
 public:
  static constexpr base::Duration kInterval = std::chrono::seconds(5);
  explicit WarnLimiter(base::MonoTime start) : last_(start - kInterval) {}
  // Counts one event; answers the count to report now, or none.
  std::optional<std::uint64_t> hit(base::MonoTime now);

 private:
  std::uint64_t suppressed_ = 0;
  base::MonoTime last_;
};

class Pacer {
 public:
  // REQUIRES: `clock` outlives the pacer's run.
  Pacer(std::string node_id, std::shared_ptr<const node::StreamingNode> node,
        std::shared_ptr<const node::NodeSink> context, FanOutTrySend fan_out,
        std::unique_ptr<node::TickSource> source, std::shared_ptr<PerfAggregator> perf,
        OverrunPolicy policy, base::Clock& clock = base::system_clock());

  // Ticks until the source ends (a closed wire clock) or the task is cancelled.
  static Task<void> run(std::unique_ptr<Pacer> pacer);

 private:
  struct FanOutShared {
    explicit FanOutShared(base::MonoTime start) : limiter(start) {}
    std::mutex mu;
    WarnLimiter limiter;
  };
  Task<void> run_loop();

  std::string node_id_;
  std::shared_ptr<const node::StreamingNode> node_;
  std::shared_ptr<const node::NodeSink> context_;
  std::shared_ptr<FanOutTrySend> fan_out_;
  std::unique_ptr<node::TickSource> source_;
  std::shared_ptr<PerfAggregator> perf_;
  OverrunPolicy policy_;
  base::Clock& clock_;
  std::shared_ptr<FanOutShared> fan_out_limiter_;
  WarnLimiter edge_limiter_;
};

}  // namespace larkspindle::control
