/*
 * Keeps one process-wide node maker behind a mutex; creating a node calls a copy of it, or returns
 * an execution error if it is empty.
 */
#include "larkspindle/session/source_python_node_factory.h"

#include <fmt/format.h>

#include <mutex>

namespace larkspindle::session {

namespace {

struct MakerSlot {
  std::mutex mu;
  SourcePythonNodeMaker maker;
};
MakerSlot& maker_slot() {
  // Never deleted, so the slot stays usable during static destruction.
  static auto* slot = new MakerSlot();
  return *slot;
}

}  // namespace

void set_source_python_node_maker(SourcePythonNodeMaker maker) {
  auto& slot = maker_slot();
  std::lock_guard lock(slot.mu);
  slot.maker = std::move(maker);
}

registry::Result<node::StreamingNodePtr> SourcePythonNodeFactory::create(
    std::string node_id, const nlohmann::json& params,
    std::optional<std::string> session_id) const {
  SourcePythonNodeMaker maker;
  {
    auto& slot = maker_slot();
    std::lock_guard lock(slot.mu);
    // Copying lets the maker run unlocked, so slow creations can overlap and a maker may call the
    // setter without deadlock.
    maker = slot.maker;
  }
  // node_id is moved only on this returning path, so the error below can still print it.
  if (maker) return maker(spec_, std::move(node_id), params, std::move(session_id));
  return std::unexpected(registry::Error::execution(fmt::format(
      "source-python plugin '{}' provisioning failed: this process does not run Python node "
      "processes (node '{}', plugin dir {})",
      spec_->node_type, node_id, spec_->dir)));
}

}  // namespace larkspindle::session
