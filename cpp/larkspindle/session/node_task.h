#pragma once

// The node task: the one task that calls a node's data operations, one input at a time, under
// the scheduler's time-out, retry and breaker rules, cancellable by barge-in. Used by the
// session router's wiring; not meant for other callers.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/clock.h"
#include "larkspindle/base/join_handle.h"
#include "larkspindle/base/task.h"
#include "larkspindle/control/session_control.h"
#include "larkspindle/node/barge_in_gate.h"
#include "larkspindle/node/snapshot.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/session/forwarding.h"
#include "larkspindle/session/node_failure.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::control {
class PerfAggregator;
}  // namespace larkspindle::control

namespace larkspindle::session {

class RtProbe;
class StreamingScheduler;

struct NodeTaskArgs {
  std::string session_id;
  std::string node_id;
  std::shared_ptr<node::StreamingNode> node;
  node::SnapshotInputs snapshot_inputs;
  std::shared_ptr<node::CancelGate> gate;
  base::Sender<types::RuntimeData> fan_tx;
  std::shared_ptr<control::PerfAggregator> perf;
  std::shared_ptr<const OutputGate> output_gate;  // the session's; may be null
  base::Receiver<types::RuntimeData> node_queue;
  std::shared_ptr<StreamingScheduler> scheduler;
  std::shared_ptr<RtProbe> probe;
  base::JoinHandle<void> input_pump;
  std::shared_ptr<control::SessionControl> control;  // the router's; may be null
  base::Clock* clock = nullptr;
  // Called once if the task fails (an exception outside the data call), with what failed: ends
  // the session and tells its client.
  std::function<void(const types::Error&)> on_failure;
  // Where a node that reports a fatal state after a failed call is noted; may be null.
  std::shared_ptr<SessionHealth> health;
  // Present for a node whose calls complete inline (see direct_mode_allowed): the task then is
  // the node's only relay. `node_queue` is the node's input channel itself (no input pump; the
  // task signals the gate for a barge-in envelope), and each call's outputs are collected and
  // taken on by forward_value once the call has returned (no fan-out channel, no forward task;
  // `fan_tx` and `input_pump` stay empty).
  std::optional<ForwardTarget> forward;
};

// Whether a node can run with its node task as its only relay: every call completes inline (so
// nothing waits to cancel it, and its outputs are all there when it returns), it never ticks, and
// its calls are not retried (a retry's back-off waits, and barge-in may cut that wait short).
bool direct_mode_allowed(const node::StreamingNode& node, bool retried);

// Whether a node's work may run on a thread that lends itself to the session's worker (a caller
// that runs its own pass, base::WorkerBorrow): nodes in direct mode, and nodes that wait only by
// suspending (node::WaitsBySuspending) that neither tick nor are retried.
bool borrow_allowed(const node::StreamingNode& node, bool retried);

// Start-up (task state, context, capability subscriptions, pacer), then the input loop until the
// node queue has ended; then releases its fan-out sender, aborts its capability update tasks and
// pacer, and waits for the input pump. An exception outside the data call (node state, a
// barge-in delivery, a capability update) ends the task the same way, after an error record
// "Session {}: node '{}' task failed: {}" and a call of `on_failure` with Execution "node task
// failed: {}". A call that fails (not one barge-in cancelled) sends a failure record for the
// client behind the call's outputs (node_failure.h).
base::Task<void> node_task(NodeTaskArgs args);

// What a caught exception says (its what(), else "unknown exception"), for logs and errors.
std::string exception_text(const std::exception_ptr& e);

// Runs one of a node's other tasks (forward task, input pump, capability updates): an exception
// that escapes it (cancellation aside) is logged at error level as "Session {}: node '{}' {}
// task failed: {}" (`what` names the task) and reported through `on_failure` with Execution
// "{} task failed: {}".
base::Task<void> guard_task(std::string what, std::string session_id, std::string node_id,
                            base::Task<void> task,
                            std::function<void(const types::Error&)> on_failure);

// Feeds one capability channel of the session's control plane to the node's
// on_capability_update until the channel ends; after falling behind, the current value is
// delivered at once and the overwritten ones are skipped. Errors of the node are ignored.
base::Task<void> capability_update_task(std::string name,
                                        base::BroadcastReceiver<control::SnapshotRecord> rx,
                                        std::shared_ptr<node::StreamingNode> node,
                                        std::shared_ptr<const node::NodeSink> context,
                                        std::shared_ptr<control::SessionControl> control);

}  // namespace larkspindle::session
