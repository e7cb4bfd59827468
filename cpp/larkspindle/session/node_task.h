#pragma once

// The node task: the one task that calls a node's data operations, one input at a time, under
// the scheduler's time-out, retry and breaker rules, cancellable by barge-in. Used by the
// session router's wiring; not meant for other callers.

#include <memory>
#include <string>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/clock.h"
#include "larkspindle/base/join_handle.h"
#include "larkspindle/base/task.h"
#include "larkspindle/control/session_control.h"
#include "larkspindle/node/snapshot.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/session/barge_in_gate.h"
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
  std::shared_ptr<CancelGate> gate;
  base::Sender<types::RuntimeData> fan_tx;
  std::shared_ptr<control::PerfAggregator> perf;
  base::Receiver<types::RuntimeData> node_queue;
  std::shared_ptr<StreamingScheduler> scheduler;
  std::shared_ptr<RtProbe> probe;
  base::JoinHandle<void> input_pump;
  std::shared_ptr<control::SessionControl> control;  // the router's; may be null
  base::Clock* clock = nullptr;
};

// Start-up (task state, context, capability subscriptions, pacer), then the input loop until the
// node queue has ended; then releases its fan-out sender, aborts its capability update tasks and
// pacer, and waits for the input pump.
base::Task<void> node_task(NodeTaskArgs args);

// Feeds one capability channel of the session's control plane to the node's
// on_capability_update until the channel ends; after falling behind, the current value is
// delivered at once and the overwritten ones are skipped. Errors of the node are ignored.
base::Task<void> capability_update_task(std::string name,
                                        base::BroadcastReceiver<control::SnapshotRecord> rx,
                                        std::shared_ptr<node::StreamingNode> node,
                                        std::shared_ptr<const node::NodeSink> context,
                                        std::shared_ptr<control::SessionControl> control);

}  // namespace larkspindle::session
