// g++ 12 inlines asio's awaitable frame allocation and then mistakes its recycling operator
// delete for a mismatch with the global operator new (a false positive); set before the includes
// so it also covers the coroutine templates of base/ instantiated here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/control/pacer.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "larkspindle/base/log.h"
#include "larkspindle/control/log_targets.h"
#include "larkspindle/node/tick_plan.h"

namespace larkspindle::control {
namespace {

// Fractions of a microsecond are cut off and a negative duration becomes 0, so the cast to
// unsigned can't wrap into a huge value: 25 ms gives 25000.
std::uint64_t whole_us(base::Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

}  // namespace

// Loops until the receiver yields a tick or reports that it is closed. A lag goes round the loop
// again, so it doesn't reach the caller as an error. Returning none ends the source for good:
// Pacer::run_loop exits on it.
Task<std::optional<node::Tick>> WireClockTickSource::next() {
  for (;;) {
    auto item = co_await rx_.recv();
    if (item) {
      co_return node::Tick{fmt::format("{}:{}", item->medium, item->stream_id), item->now_us,
                           item->sequence, item->deadline_us};
    }
    if (item.error().is_closed()) co_return std::nullopt;
    // Lagged: the lost ticks are simply skipped.
  }
}

// Check the Result first and then the pointer: success holding nullptr means the node gets no
// ticks and needs no pacer. Errors from planning or from the wall source pass straight through.
Result<std::unique_ptr<node::TickSource>> create_tick_source(const node::StreamingNode& node,
                                                             std::string_view node_id,
                                                             SessionControl& control,
                                                             base::Clock& clock) {
  node::TickPlan plan = LK_TRY(node::plan_ticks(node));
  switch (plan.kind) {
    case node::TickPlan::Kind::kNone:
      return nullptr;
    case node::TickPlan::Kind::kWireClock: {
      // The split serves the log fields alone; the subscription gets the whole key. With
      // "audio:mic" the fields are "audio" and "mic". Without a colon the whole key is the medium,
      // and the npos test keeps npos + 1 from wrapping to 0 and logging the key again as the
      // stream id.
      const auto colon = plan.wire_clock.find(':');
      const std::string_view key = plan.wire_clock;
      LK_LOG(debug, kSessionRouterTarget, "Subscribing ClockedToOutboundMedia node to wire clock",
             base::field("pacer_node", node_id), base::field("medium", key.substr(0, colon)),
             base::field("stream_id", colon == std::string_view::npos ? std::string_view()
                                                                      : key.substr(colon + 1)));
      return std::unique_ptr<node::TickSource>(
          new WireClockTickSource(control.subscribe_wire_clock(plan.wire_clock)));
    }
    case node::TickPlan::Kind::kWall: {
      if (plan.fell_back_to_wall) {
        LK_LOG(warn, kSessionRouterTarget,
               "ClockedToOutboundMedia node has no wire clock binding; falling back to wall pacer",
               base::field("pacer_node", node_id), base::field("fallback_hz", plan.hz));
      }
      auto wall = LK_TRY(node::WallTickSource::create(plan.hz, clock));
      return std::unique_ptr<node::TickSource>(std::move(wall));
    }
  }
  // Each case above returns, so this is reached only for a kind the switch doesn't list.
  return nullptr;
}

std::string_view overrun_policy_name(OverrunPolicy policy) {
  return policy == OverrunPolicy::kDrop ? "drop" : "log";
}

// The lambda owns the sender, which therefore lives as long as the returned function. Any refusal
// other than "full" is reported as kClosed.
FanOutTrySend fan_out_to(base::Sender<RuntimeData> sender) {
  return
      [sender = std::move(sender)](RuntimeData value) mutable -> std::expected<void, FanOutError> {
        auto r = sender.try_send(std::move(value));
        if (r) return {};
        return std::unexpected(r.error().is_full() ? FanOutError::kFull : FanOutError::kClosed);
      };
}

// The constructor sets last_ one interval back, so the first hit reports 1. Two more hits within 5
// s return none, and a fourth at 5 s or later reports 3. There is no locking here: a limiter
// shared between threads needs a mutex around hit().
std::optional<std::uint64_t> WarnLimiter::hit(base::MonoTime now) {
  if (suppressed_ != std::numeric_limits<std::uint64_t>::max()) ++suppressed_;
  if (now - last_ < kInterval) return std::nullopt;
  const std::uint64_t count = suppressed_;
  suppressed_ = 0;
  last_ = now;
  return count;
}

// The fan-out and its limiter sit behind shared_ptrs because output callbacks copy them and may
// outlive the pacer. `perf` may be null, which turns off output recording.
Pacer::Pacer(std::string node_id, std::shared_ptr<const node::StreamingNode> node,
             std::shared_ptr<const node::NodeSink> context, FanOutTrySend fan_out,
             std::unique_ptr<node::TickSource> source, std::shared_ptr<PerfAggregator> perf,
             OverrunPolicy policy, base::Clock& clock)
    : node_id_(std::move(node_id)),
      node_(std::move(node)),
      context_(std::move(context)),
      fan_out_(std::make_shared<FanOutTrySend>(std::move(fan_out))),
      source_(std::move(source)),
      perf_(std::move(perf)),
      policy_(policy),
      clock_(clock),
      fan_out_limiter_(std::make_shared<FanOutShared>(clock.now())),
      edge_limiter_(clock.now()) {}

// The parameter lives in the coroutine frame, so the pacer stays alive until run_loop ends or the
// frame is destroyed. Starting run_loop directly would hold a bare `this`.
Task<void> Pacer::run(std::unique_ptr<Pacer> pacer) { co_await pacer->run_loop(); }

// Handles one tick at a time: the node's tick must finish before the next one is fetched, so a
// slow node delays its later ticks.
Task<void> Pacer::run_loop() {
  for (;;) {
    std::optional<node::Tick> tick = co_await source_->next();
    if (!tick) {
      LK_LOG(debug, kPacerTarget, "Pacer: tick source exhausted, exiting",
             base::field("pacer_node", node_id_));
      co_return;
    }
    const base::MonoTime start = clock_.now();
    // The budget is the deadline less the tick's own timestamp: 21000 - 1000 = 20000. A deadline
    // at or before the timestamp gives 0 instead of an unsigned wrap.
    const std::uint64_t budget_us = tick->due_us > tick->ts_us ? tick->due_us - tick->ts_us : 0;
    // Both flags are made anew for each tick, so an overrun silences that tick's callback and no
    // other.
    auto overran = std::make_shared<std::atomic<bool>>(false);
    auto first_output = std::make_shared<std::atomic<bool>>(false);

    // The callback may outlive the tick (a node may keep it), so it owns what it touches.
    node::OutputCallback callback = [node_id = node_id_, start, overran, first_output,
                                     fan_out = fan_out_, limiter = fan_out_limiter_, perf = perf_,
                                     &clock = clock_](RuntimeData output) -> Result<void> {
      // The flag is set after tick() has returned, so this stops outputs sent through a callback
      // the node kept; those emitted during a slow tick have already gone out. The node is told
      // success.
      if (overran->load(std::memory_order_acquire)) return {};
      if (perf) {
        // exchange() lets exactly one output count as the first, even when callbacks run on
        // several threads. Recording precedes the fan-out, so refused outputs are counted too.
        const bool first = !first_output->exchange(true);
        perf->record_output(node_id, clock.now() - start, first);
      }
      auto sent = (*fan_out)(std::move(output));
      if (sent) return {};
      std::optional<std::uint64_t> report;
      {
        // Callbacks of different ticks can run at once and share this limiter. The lock covers the
        // count and is released before logging.
        std::lock_guard lock(limiter->mu);
        report = limiter->limiter.hit(clock.now());
      }
      if (report) {
        LK_LOG(warn, kPacerTarget, "Pacer: fan_tx backpressure (suppressed per-frame warns)",
               base::field("pacer_node", node_id), base::field("dropped", *report),
               base::field("interval_s", 5),
               base::field("last_error",
                           sent.error() == FanOutError::kFull ? "channel full" : "channel closed"));
      }
      return {};
    };

    // The tick is moved away here, so its times had to be read above.
    Result<void> r = co_await node_->tick(std::move(*tick), *context_, std::move(callback));
    if (!r) {
      const std::string text = r.error().message();
      // The match is on the message text, such as "WebRTC edge video is not bound". If that
      // wording changes, these errors become a warning on each tick.
      if (text.find("WebRTC edge") != std::string::npos &&
          text.find(" is not bound") != std::string::npos) {
        if (auto count = edge_limiter_.hit(clock_.now())) {
          LK_LOG(debug, kPacerTarget, "Pacer: transient unbound transport edge",
                 base::field("pacer_node", node_id_), base::field("suppressed", *count),
                 base::field("interval_s", 5), base::field("last_error", text));
        }
      } else {
        LK_LOG(warn, kPacerTarget, "Pacer: tick returned error",
               base::field("pacer_node", node_id_), base::field("error", text));
      }
    }

    const std::uint64_t elapsed_us = whole_us(clock_.now() - start);
    // Also checked after a failed tick. Using the budget exactly is no overrun.
    if (elapsed_us > budget_us) {
      if (policy_ == OverrunPolicy::kDrop) {
        overran->store(true, std::memory_order_release);
        LK_LOG(warn, kPacerTarget, "Pacer: tick overran deadline",
               base::field("pacer_node", node_id_), base::field("elapsed_us", elapsed_us),
               base::field("budget_us", budget_us), base::field("policy", "drop"));
      } else {
        LK_LOG(warn, kPacerTarget, "Pacer: tick overran deadline (forwarded)",
               base::field("pacer_node", node_id_), base::field("elapsed_us", elapsed_us),
               base::field("budget_us", budget_us), base::field("policy", "log"));
      }
    }
  }
}

}  // namespace larkspindle::control
