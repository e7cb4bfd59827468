#pragma once

// Both ends of a node's fan-out channel: the output callbacks through which a node hands out
// what it produces (OutputEmitter for a call's first attempt, RetryEmitter for its retries), and
// the forward task that takes each output one hop further: taps and intercept on the control
// bus, every successor's input channel, and, for a sink node, the client channel of its kind.
//
// Back-pressure runs upstream without loss: a full fan-out blocks the emitting thread, a full
// successor or client channel blocks the forward task. Values are dropped only when their
// receiver is gone (shutdown) or an intercept decides so.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/clock.h"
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
};

// Outputs of a node call that found the fan-out full while the call ran on a runtime thread,
// kept in emission order. The node task moves them into the fan-out (waiting for room) as soon
// as the call has ended, before it takes its next input.
//
// Why not block the thread in place until there is room: every task of a session lives on one
// worker, so a blocked node task can hold up the very consumer that would make room. With two
// nodes of one session blocked at once, the helper threads that keep the worker running wait
// for each other (each joins the one it started) while the room each needs comes only from the
// other: the session hangs. Holding the outputs keeps the worker free, loses nothing, and still
// stalls the producer: it takes no new input until its outputs are queued.
// Thread safety: push/take from any thread.
class PendingOutputs {
 public:
  std::deque<types::RuntimeData> take() {
    std::lock_guard lock(mu_);
    return std::exchange(values_, {});
  }
  bool empty() const {
    std::lock_guard lock(mu_);
    return values_.empty();
  }

 private:
  friend types::Result<void> send_with_backpressure(base::Sender<types::RuntimeData>&,
                                                    types::RuntimeData, const std::string&, bool,
                                                    PendingOutputs*);
  mutable std::mutex mu_;
  std::deque<types::RuntimeData> values_;  // guarded by mu_
};

// Queues `value` in a node's fan-out channel. Success: queued; held in `pending` (see above);
// or dropped because the forward task is gone (the session is ending). While `pending` holds
// values every later output joins them, so the order of a node's outputs is kept.
// With the channel full:
//   - on a runtime thread with `pending`: held there;
//   - on a thread of the node's own (no runtime): the thread blocks until there is room;
//   - on a runtime thread without `pending`: a multi-thread worker blocks in place; a
//     single-threaded runtime cannot block (its one thread also runs the consumer), so the
//     output is refused: Execution "fan_tx full on current-thread runtime", never dropped
//     behind a success.
// Error (Execution) "fan_tx receiver dropped": the channel closed while the caller waited.
// `retry` selects the retry emitter's wording of the warnings.
types::Result<void> send_with_backpressure(base::Sender<types::RuntimeData>& fan_tx,
                                           types::RuntimeData value, const std::string& node_id,
                                           bool retry, PendingOutputs* pending = nullptr);

// Moves held outputs into the fan-out in order, waiting for room. Outputs are dropped (with
// the closed-channel warning) only when the forward task is gone.
base::Task<void> flush_pending_outputs(PendingOutputs& pending,
                                       base::Sender<types::RuntimeData>& fan_tx,
                                       const std::string& node_id);

// The output callback of a call's first attempt: measures (perf record, first-output latency),
// traces ("node output emitted") and queues each output.
class OutputEmitter {
 public:
  // REQUIRES: `state`, `pending` (may be null) and `clock` outlive every call of the emitter.
  OutputEmitter(std::string node_id, std::string session_id, EmitState* state,
                std::shared_ptr<control::PerfAggregator> perf,
                base::Sender<types::RuntimeData> fan_tx, const base::Clock& clock,
                PendingOutputs* pending = nullptr);
  types::Result<void> operator()(types::RuntimeData value);

 private:
  std::string node_id_;
  std::string session_id_;
  EmitState* state_;
  std::shared_ptr<control::PerfAggregator> perf_;
  base::Sender<types::RuntimeData> fan_tx_;
  const base::Clock* clock_;
  PendingOutputs* pending_;
};

// The output callback of a retry attempt: queues only (no measurement, no trace).
class RetryEmitter {
 public:
  // REQUIRES: `pending` (may be null) outlives every call of the emitter.
  RetryEmitter(std::string node_id, base::Sender<types::RuntimeData> fan_tx,
               PendingOutputs* pending = nullptr)
      : node_id_(std::move(node_id)), fan_tx_(std::move(fan_tx)), pending_(pending) {}
  types::Result<void> operator()(types::RuntimeData value) {
    return send_with_backpressure(fan_tx_, std::move(value), node_id_, /*retry=*/true, pending_);
  }

 private:
  std::string node_id_;
  base::Sender<types::RuntimeData> fan_tx_;
  PendingOutputs* pending_;
};

// Everything the forward task of one node needs (moved into it).
struct ForwardTaskState {
  std::string node_id;
  std::string session_id;
  base::Receiver<types::RuntimeData> fan_rx;
  std::vector<base::Sender<types::RuntimeData>> successors;
  std::shared_ptr<RtProbe> probe;
  std::shared_ptr<control::SessionControl> control;  // may be null
  std::optional<OutputSenders> sink;                  // present for sink nodes
  const base::Clock* clock = nullptr;
};

// The forward task: runs until the fan-out channel has ended (every sender gone and drained),
// then releases its successors' senders, which is how shutdown reaches the next nodes. For each
// output, in this order: taps of (node, Out) and of its aux port, the intercept of (node, Out),
// successors in wiring order (each its own copy), then the sink's client channel.
base::Task<void> forward_outputs(ForwardTaskState state);

}  // namespace larkspindle::session
