#include "larkspindle/node/node_sink.h"

#include <utility>

namespace larkspindle::node {

BasicNodeSink::BasicNodeSink(std::string session_id, std::string node_id,
                             std::shared_ptr<ControlPlane> control, SnapshotInputs snapshot_inputs,
                             std::shared_ptr<NodeTaskState> task_state)
    : session_id_(std::move(session_id)),
      node_id_(std::move(node_id)),
      control_(std::move(control)),
      snapshot_inputs_(std::move(snapshot_inputs)),
      task_state_(task_state ? std::move(task_state) : std::make_shared<EmptyNodeTaskState>()) {}

MediaCapabilitiesPtr BasicNodeSink::capabilities(std::string_view name) const {
  std::lock_guard lock(capabilities_mu_);
  auto it = capabilities_.find(name);
  return it == capabilities_.end() ? nullptr : it->second;
}

void BasicNodeSink::set_capabilities(std::string_view name, MediaCapabilitiesPtr caps) const {
  {
    std::lock_guard lock(capabilities_mu_);
    auto it = capabilities_.find(name);
    if (it == capabilities_.end()) {
      capabilities_.emplace(std::string(name), std::move(caps));
      return;
    }
    std::swap(it->second, caps);
  }
  // `caps` now holds the replaced value; it is released here, outside the lock, because the
  // last reference may run a destructor of the capability layer.
}

SharedAny BasicNodeSink::read_snapshot(std::string_view input) const {
  if (snapshot_inputs_.empty()) return {};
  auto it = snapshot_inputs_.find(input);
  if (it == snapshot_inputs_.end() || !it->second) return {};
  return it->second->load();
}

}  // namespace larkspindle::node
