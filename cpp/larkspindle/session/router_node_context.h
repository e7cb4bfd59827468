#pragma once

// The object a running node receives with every call the router makes into it
// (process_streaming through the scheduler, process_control_message, tick through the pacer and
// on_capability_update): who the node is, the session's control plane, the node's snapshot
// inputs, its task state, and its cancel gate. One context per node task; the node task, its
// capability update tasks and its pacer share it.
//
// A node that needs to hold off barge-in (a non-cancelable tool call) downcasts the sink it
// was given (`as_any`) to this type and takes a ProtectGuard.

#include <memory>
#include <string>

#include "larkspindle/node/node_sink.h"
#include "larkspindle/session/barge_in_gate.h"

namespace larkspindle::control {
class SessionControl;
}

namespace larkspindle::session {

// Thread safety: as NodeSink; every operation may be called from any thread.
class RouterNodeContext final : public node::BasicNodeSink {
 public:
  RouterNodeContext(std::string session_id, std::string node_id,
                    std::shared_ptr<control::SessionControl> control,
                    node::SnapshotInputs snapshot_inputs,
                    std::shared_ptr<node::NodeTaskState> task_state,
                    std::shared_ptr<CancelGate> gate);

  node::AnyRef as_any() const override { return node::AnyRef::of(*this); }

  // The session control (the router's, or one private to the node when the router has none).
  const std::shared_ptr<control::SessionControl>& session_control() const { return control_; }
  const std::shared_ptr<CancelGate>& cancel_gate() const { return gate_; }
  // Suppresses barge-in cancellation of this node's calls while the guard lives.
  ProtectGuard protect() const { return ProtectGuard(gate_); }

 private:
  std::shared_ptr<control::SessionControl> control_;
  std::shared_ptr<CancelGate> gate_;
};

}  // namespace larkspindle::session
