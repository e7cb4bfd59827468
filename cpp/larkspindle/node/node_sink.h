#pragma once

// The per-node-task service object lent to `process_streaming`, `process_control_message`,
// `tick` and `on_capability_update`, and the task state a node creates for its task.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "larkspindle/node/any_ref.h"
#include "larkspindle/node/barge_in_gate.h"
#include "larkspindle/node/capabilities.h"
#include "larkspindle/node/node_context.h"
#include "larkspindle/node/snapshot.h"

namespace larkspindle::base {
class SilenceWatch;
}

namespace larkspindle::node {

// Holds off the time-out of a node's call in flight while it lives (NodeSink::hold_call_time);
// the call's time-out starts afresh when it goes. An empty guard holds nothing. Move-only.
class CallTimeHold {
 public:
  CallTimeHold() = default;
  explicit CallTimeHold(std::shared_ptr<base::SilenceWatch> watch);
  CallTimeHold(CallTimeHold&&) noexcept = default;
  CallTimeHold& operator=(CallTimeHold&& other) noexcept;
  CallTimeHold(const CallTimeHold&) = delete;
  CallTimeHold& operator=(const CallTimeHold&) = delete;
  ~CallTimeHold();

  explicit operator bool() const { return watch_ != nullptr; }

 private:
  std::shared_ptr<base::SilenceWatch> watch_;
};

// The state a node creates once per node task (`create_node_state`). Node types derive their
// own state from it and downcast with std::dynamic_pointer_cast.
// Thread safety: a state is shared by the node task, the pacer and the capability update tasks;
// derived types must be safe to use from several threads at once.
class NodeTaskState {
 public:
  virtual ~NodeTaskState() = default;
  std::type_index type_id() const { return typeid(*this); }
};

// The default state: carries nothing.
class EmptyNodeTaskState final : public NodeTaskState {};

// Borrowed for the duration of one call; the host keeps it alive for the whole node task.
// Thread safety: every operation may be called from any thread, concurrently.
class NodeSink {
 public:
  virtual ~NodeSink() = default;

  virtual std::string_view session_id() const = 0;
  virtual std::string_view node_id() const = 0;
  // The capabilities stored under `name`, or nullptr.
  virtual MediaCapabilitiesPtr capabilities(std::string_view name) const = 0;
  // Stores `caps` under `name`, releasing what was stored there before.
  virtual void set_capabilities(std::string_view name, MediaCapabilitiesPtr caps) const = 0;
  // The latest record of the snapshot source connected to input `input`; empty when none is
  // connected or it holds no record yet.
  virtual SharedAny read_snapshot(std::string_view input) const = 0;
  // The node task's state (what `create_node_state` returned).
  virtual std::shared_ptr<NodeTaskState> task_state() const = 0;
  std::shared_ptr<NodeTaskState> task_state_shared() const { return task_state(); }
  // Holds off barge-in cancellation of the node's calls while the returned guard lives (a
  // non-cancelable operation, such as a tool call, is in progress). Hosts without barge-in
  // return a guard that holds nothing.
  virtual ProtectGuard protect_from_barge_in() const { return {}; }
  // Holds off the time-out of the node's call in flight while the returned guard lives, for a
  // node timed by its silence (StreamingNode::timed_by_silence) that must first get ready under
  // a limit of its own: a child process started for the call waits for READY under the start-up
  // limit, not the call's. The call's time-out starts afresh once the guard goes. Outside a call,
  // or where calls are not timed by silence, the guard holds nothing.
  virtual CallTimeHold hold_call_time() const { return {}; }
  // The host's side of hold_call_time: the silence watch of the call now in flight, or none once
  // it has ended. Default: ignored.
  virtual void set_call_watch(std::shared_ptr<base::SilenceWatch> watch) const { (void)watch; }
  // The sink's dynamic type, erased; hosts and tests use it to tell their records apart. Nodes
  // reach the host's services through the operations above.
  virtual AnyRef as_any() const { return AnyRef::of(*this); }
};

// The sink record a host builds for one node task: session id, node id, the session's control
// plane, a capability map that starts empty, the node's snapshot inputs and its task state.
// Hosts with more to lend (the router, with its barge-in gate) derive from it and override the
// operations they serve.
class BasicNodeSink : public NodeSink {
 public:
  BasicNodeSink(std::string session_id, std::string node_id,
                std::shared_ptr<ControlPlane> control = nullptr,
                SnapshotInputs snapshot_inputs = {},
                std::shared_ptr<NodeTaskState> task_state = nullptr);

  std::string_view session_id() const override { return session_id_; }
  std::string_view node_id() const override { return node_id_; }
  MediaCapabilitiesPtr capabilities(std::string_view name) const override;
  void set_capabilities(std::string_view name, MediaCapabilitiesPtr caps) const override;
  SharedAny read_snapshot(std::string_view input) const override;
  std::shared_ptr<NodeTaskState> task_state() const override { return task_state_; }
  CallTimeHold hold_call_time() const override;
  void set_call_watch(std::shared_ptr<base::SilenceWatch> watch) const override;

  const std::shared_ptr<ControlPlane>& control() const { return control_; }

 private:
  const std::string session_id_;
  const std::string node_id_;
  const std::shared_ptr<ControlPlane> control_;
  const SnapshotInputs snapshot_inputs_;  // never changes after construction: read without lock
  const std::shared_ptr<NodeTaskState> task_state_;

  // Written by capability update tasks while any call may read; the lock is held only to copy a
  // pointer in or out, never across a call.
  mutable std::mutex capabilities_mu_;
  mutable std::map<std::string, MediaCapabilitiesPtr, std::less<>> capabilities_;
  // The node task makes one call at a time: the watch of the one in flight.
  mutable std::mutex call_watch_mu_;
  mutable std::shared_ptr<base::SilenceWatch> call_watch_;  // guarded by call_watch_mu_
};

}  // namespace larkspindle::node
