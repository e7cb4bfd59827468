/*
 * Implements the time-out guard and the basic sink of a node task. The host sets the watch of the
 * call in flight, and hold_call_time wraps it in a guard that holds it until the guard goes.
 * Capabilities and the watch sit behind separate mutexes, while snapshot inputs are read without
 * one.
 */
#include "larkspindle/node/node_sink.h"

#include <utility>

#include "larkspindle/base/time.h"

namespace larkspindle::node {

CallTimeHold::CallTimeHold(std::shared_ptr<base::SilenceWatch> watch) : watch_(std::move(watch)) {
  if (watch_) watch_->hold();
}

// Written out because a defaulted move would drop the old watch without calling release. Moving
// the pointer empties `other`, so its destructor releases nothing and each hold is matched by one
// release.
CallTimeHold& CallTimeHold::operator=(CallTimeHold&& other) noexcept {
  if (this != &other) {
    if (watch_) watch_->release();
    watch_ = std::move(other.watch_);
  }
  return *this;
}

CallTimeHold::~CallTimeHold() {
  if (watch_) watch_->release();
}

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

CallTimeHold BasicNodeSink::hold_call_time() const {
  std::shared_ptr<base::SilenceWatch> watch;
  {
    std::lock_guard lock(call_watch_mu_);
    // Copying the pointer keeps the watch alive if the host replaces it meanwhile, and lets hold()
    // run outside the lock.
    watch = call_watch_;
  }
  return CallTimeHold(std::move(watch));
}

void BasicNodeSink::set_call_watch(std::shared_ptr<base::SilenceWatch> watch) const {
  std::lock_guard lock(call_watch_mu_);
  call_watch_ = std::move(watch);
}

SharedAny BasicNodeSink::read_snapshot(std::string_view input) const {
  if (snapshot_inputs_.empty()) return {};
  auto it = snapshot_inputs_.find(input);
  // An unknown input and a null source both read as an empty record.
  if (it == snapshot_inputs_.end() || !it->second) return {};
  return it->second->load();
}

}  // namespace larkspindle::node
