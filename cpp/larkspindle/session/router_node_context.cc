/*
 * Builds the sink a node is handed, giving the base class the control plane taken from the session
 * control and keeping the control and gate itself.
 */
#include "larkspindle/session/router_node_context.h"

#include "larkspindle/control/session_control.h"

namespace larkspindle::session {

namespace {
std::shared_ptr<node::ControlPlane> plane_of(const std::shared_ptr<control::SessionControl>& c) {
  return c ? c->control_plane() : nullptr;
}
}  // namespace

// Bases are initialized before members, so plane_of reads `control` before control_ moves it away.
// A null `gate` is replaced by a new one, so guards always get a gate.
RouterNodeContext::RouterNodeContext(std::string session_id, std::string node_id,
                                     std::shared_ptr<control::SessionControl> control,
                                     node::SnapshotInputs snapshot_inputs,
                                     std::shared_ptr<node::NodeTaskState> task_state,
                                     std::shared_ptr<node::CancelGate> gate)
    : node::BasicNodeSink(std::move(session_id), std::move(node_id), plane_of(control),
                          std::move(snapshot_inputs), std::move(task_state)),
      control_(std::move(control)),
      gate_(gate ? std::move(gate) : std::make_shared<node::CancelGate>()) {}

}  // namespace larkspindle::session
