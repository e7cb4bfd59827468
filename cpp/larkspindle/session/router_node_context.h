#pragma once

// The object a running node receives with every call the router makes into it
// (process_streaming through the scheduler, process_control_message, tick through the pacer and
// on_capability_update): who the node is, the session's control plane, the node's snapshot
// inputs, its task state, and its cancel gate. One context per node task; the node task, its
// capability update tasks and its pacer share it.
//
// A node that needs to hold off barge-in (a non-cancelable tool call) takes a guard through the
// sink it was given (NodeSink::protect_from_barge_in), which this context serves from its gate.

#include <memory>
#include <string>

#include "larkspindle/node/barge_in_gate.h"
#include "larkspindle/node/node_sink.h"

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
                    std::shared_ptr<node::CancelGate> gate);

  node::AnyRef as_any() const override { return node::AnyRef::of(*this); }

  // The session control (the router's, or one private to the node when the router has none).
  const std::shared_ptr<control::SessionControl>& session_control() const { return control_; }
  // Suppresses barge-in cancellation of this node's calls while the guard lives.
  node::ProtectGuard protect_from_barge_in() const override { return node::ProtectGuard(gate_); }

 private:
  std::shared_ptr<control::SessionControl> control_;
  std::shared_ptr<node::CancelGate> gate_;
};

}  // namespace larkspindle::session
