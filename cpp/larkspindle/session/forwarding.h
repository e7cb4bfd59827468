#pragma once

// Both ends of a node's fan-out channel: the output callbacks through which a node hands out
// what it produces (OutputEmitter for a call's first attempt, RetryEmitter for its retries), and
// the forward task that takes each output one hop further: taps and intercept on the control
// bus, every successor's input channel, and, for a sink node, the client channel of its kind.
//
// Back-pressure runs upstream without loss: a full fan-out makes the emitting call wait, a full
// successor or client channel blocks the forward task, so memory stays bounded by the channel
// capacities. Values are dropped only when their
// receiver is gone (shutdown) or an intercept decides so.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/clock.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/task.h"
#include "larkspindle/types/error.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::control {
class PerfAggregator;
class SessionControl;
}  // namespace larkspindle::control

namespace larkspindle::session {

class RtProbe;

// The session's three client output channels, sending side.
struct OutputSenders {
  base::Sender<types::RuntimeData> audio;
  base::Sender<types::RuntimeData> video;
  base::Sender<types::RuntimeData> data;
};

// Per-input bookkeeping shared by the node task and the emitter of that input. Owned by the node
// task, which outlives every call it makes (a node never calls back after its call ended).
struct EmitState {
  base::MonoTime start{};
  std::atomic<bool> first_emitted{false};
  std::atomic<std::uint64_t> outputs{0};
  // The call handed its own failure record to its output callback (see node_failure.h).
  std::atomic<bool> failure_emitted{false};
};

// Whether a session still takes its nodes' outputs. Once the session's client has closed it, a
// call may go on emitting for a grace period (what it emits is drained, as the close drains);
// after that its outputs are refused, so a call that would emit for ever ends and the session
// can finish, and the router cancels the calls still in flight, so a call that never returns
// (nor emits) cannot hold the session either. Shared by the router, its node tasks' emitters and
// the session handle.
class OutputGate {
 public:
  // The grace a call has after close to finish.
  static constexpr base::Duration kCloseGrace = std::chrono::seconds(3);

  // Outputs emitted from `at` on are refused (the first close counts).
  void refuse_from(base::MonoTime at) {
    std::int64_t expected = kOpen;
    if (refuse_from_.compare_exchange_strong(expected, at.time_since_epoch().count())) {
      closed_.notify_waiters();
    }
  }
  bool refuses(const base::Clock& clock) const {
    const std::int64_t from = refuse_from_.load(std::memory_order_relaxed);
    return from != kOpen && clock.now().time_since_epoch().count() >= from;
  }
  // The moment outputs are refused from; none while the session is open.
  std::optional<base::MonoTime> refusing_from() const {
    const std::int64_t from = refuse_from_.load(std::memory_order_acquire);
    if (from == kOpen) return std::nullopt;
    return base::MonoTime(base::MonoTime::duration(from));
  }
  // Told when refuse_from takes effect (arm a Notify::Waiter before reading refusing_from).
  base::Notify& closed() { return closed_; }

 private:
  static constexpr std::int64_t kOpen = std::numeric_limits<std::int64_t>::max();
  std::atomic<std::int64_t> refuse_from_{kOpen};
  base::Notify closed_;
};

// Queues `value` in a node's fan-out channel, applying back-pressure to the emitting call: with
// the channel full the caller waits until there is room, so a node's outputs in flight never
// exceed the channel capacities, whatever a call emits (a long stream, a call that never
// returns) and however slow its consumer is. Nothing is lost while the forward task lives.
// How the wait happens depends on the calling thread:
//   - a multi-thread worker: the thread blocks in place (base::block_in_place: the worker's
//     other tasks, among them the forward task that makes room, move to a helper thread
//     meanwhile and keep running);
//   - a thread that lends itself to the worker (base::WorkerBorrow, a caller running its own
//     pass) must not wait: it may be the very thread that makes room. The value goes in past
//     the bound (Sender::overfill) and the borrow is left (base::leave_borrow): the node, which
//     waits only by suspending (node::WaitsBySuspending), goes on on the worker's own thread
//     before its next output, so at most one output per call overfills;
//   - a thread of the node's own (no runtime): it simply blocks;
//   - a single-threaded runtime cannot block (its one thread also runs the consumer), so the
//     output is refused: Execution "fan_tx full on current-thread runtime", never dropped
//     behind a success.
// Error (Execution) "fan_tx receiver dropped" once the forward task is gone (the session is
// ending and nothing downstream takes outputs), whether found at once or while waiting: the
// value is dropped with a warning and the call learns to stop. `retry` selects the retry
// emitter's wording of the warnings.
types::Result<void> send_with_backpressure(base::Sender<types::RuntimeData>& fan_tx,
                                           types::RuntimeData value, const std::string& node_id,
                                           bool retry);

// The output callback of a call's first attempt: measures (perf record, first-output latency),
// traces ("node output emitted") and queues each output.
class OutputEmitter {
 public:
  // REQUIRES: `state` and `clock` outlive every call of the emitter.
  // Outputs are refused with Execution "session closed; output refused" once `gate` (may be
  // null) refuses them.
  OutputEmitter(std::string node_id, std::string session_id, EmitState* state,
                std::shared_ptr<control::PerfAggregator> perf,
                base::Sender<types::RuntimeData> fan_tx, const base::Clock& clock,
                std::shared_ptr<const OutputGate> gate = nullptr);
  types::Result<void> operator()(types::RuntimeData value);

 private:
  std::string node_id_;
  std::string session_id_;
  EmitState* state_;
  std::shared_ptr<control::PerfAggregator> perf_;
  base::Sender<types::RuntimeData> fan_tx_;
  const base::Clock* clock_;
  std::shared_ptr<const OutputGate> gate_;
};

// What the outputs of one node's calls share; held by the node task for as long as it runs.
struct EmitSite {
  std::string_view node_id;
  std::string_view session_id;
  control::PerfAggregator* perf = nullptr;  // may be null
  const base::Clock* clock = nullptr;
};

// The output callback of a call that completes inline: measures and traces as OutputEmitter
// does, then appends the output to the call's list, which the node task forwards once the call
// has returned. Three pointers, so the callback holds it without allocating.
class CollectingEmitter {
 public:
  // REQUIRES: all three outlive every call of the emitter.
  CollectingEmitter(const EmitSite* site, EmitState* state,
                    std::vector<types::RuntimeData>* collected)
      : site_(site), state_(state), collected_(collected) {}
  types::Result<void> operator()(types::RuntimeData value);

 private:
  const EmitSite* site_;
  EmitState* state_;
  std::vector<types::RuntimeData>* collected_;
};

// The output callback of a retry attempt: queues only (no measurement, no trace).
class RetryEmitter {
 public:
  RetryEmitter(std::string node_id, base::Sender<types::RuntimeData> fan_tx)
      : node_id_(std::move(node_id)), fan_tx_(std::move(fan_tx)) {}
  types::Result<void> operator()(types::RuntimeData value) {
    return send_with_backpressure(fan_tx_, std::move(value), node_id_, /*retry=*/true);
  }

 private:
  std::string node_id_;
  base::Sender<types::RuntimeData> fan_tx_;
};

// Where one node's outputs go (moved into the forward task, or held by the node task of a node
// whose calls complete inline).
struct ForwardTarget {
  std::string node_id;
  std::string session_id;
  std::vector<base::Sender<types::RuntimeData>> successors;
  std::shared_ptr<RtProbe> probe;
  std::shared_ptr<control::SessionControl> control;  // may be null
  std::optional<OutputSenders> sink;                 // present for sink nodes
  const base::Clock* clock = nullptr;
  // The client's data channel, where the node's failure records go (see node_failure.h); none
  // drops them.
  std::optional<base::Sender<types::RuntimeData>> failures;
};

// Takes one output of the node one hop further, in this order: taps of (node, Out) and of its
// aux port, the intercept of (node, Out), successors in wiring order (each its own copy), then
// the sink's client channel. Waits while a successor or client channel is full. A failure record
// of the node goes to `failures` only.
base::Task<void> forward_value(ForwardTarget& target, types::RuntimeData value);

// How far forward_now took a value.
struct ForwardNow {
  static constexpr std::size_t kDone = static_cast<std::size_t>(-1);        // everywhere
  static constexpr std::size_t kNotStarted = static_cast<std::size_t>(-2);  // nowhere yet
  // kDone, kNotStarted, or the first successor it did not reach for want of room (the
  // successors' count: only the sink's client channel is left).
  std::size_t next;
};

// forward_value's steps on the calling thread, as far as they go without waiting: a caller whose
// outputs have room everywhere needs no task per output. Anything but kDone leaves the rest to
// forward_rest, with `value` as it is then (the value itself, or what is still to be sent).
// Failure records, intercepted outputs and traced sessions are left whole to forward_rest.
ForwardNow forward_now(ForwardTarget& target, types::RuntimeData& value);

// The rest of a forward that forward_now began (does nothing after kDone).
base::Task<void> forward_rest(ForwardTarget& target, types::RuntimeData value, ForwardNow stopped);

// The forward task: forward_value for each output until the fan-out channel has ended (every
// sender gone and drained), then releases its successors' senders, which is how shutdown
// reaches the next nodes. It ends early once every successor's input and every client channel
// has closed, since nothing it forwards could arrive anywhere; the node's output callback then
// fails, which stops a call that would otherwise emit for ever.
base::Task<void> forward_outputs(base::Receiver<types::RuntimeData> fan_rx, ForwardTarget target);

}  // namespace larkspindle::session
