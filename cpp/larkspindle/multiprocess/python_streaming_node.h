#pragma once

// The node object behind every Python node type: each input goes to a child Python process
// through the node's own MultiprocessExecutor, created and started on first need (the start
// context or the first input), and every output reaches the router's callback as it arrives.
//
// Dropping the node ends its session: the child is terminated, the IPC thread stopped and the
// channels unlinked (in the background; the child gets SIGTERM and 5 s before SIGKILL).
//
// A call past its time-out (which counts the child's silence: timed_by_silence) stops the child,
// which may never return, and the call fails with the time-out; the next call starts a fresh
// child for the node (same type, params and start-up, reporting to the same health monitor).
// A start inside a call (a restart, or a first start the start context did not make) waits for
// READY under the start-up limit, `init_timeout_secs`, as the first start does: it holds the
// call's time-out (NodeSink::hold_call_time), which starts once the child is ready. A restart
// that fails fails that call with the start-up's error, and the next call tries again with a
// fresh executor. Only kTimeoutsInRow calls in a row that time out end the node for good, with
// an error that says so; a call that answers ends the run.
//
// Thread safety: operations may overlap; start-up happens once (concurrent first calls wait for
// it), and a failed start-up is retried by the next call with a fresh executor.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "larkspindle/base/sync.h"
#include "larkspindle/multiprocess/multiprocess_executor.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/suspending_node.h"

namespace larkspindle::multiprocess {

inline constexpr const char* kPythonStreamingTarget = "larkspindle_core::nodes::python_streaming";

class PythonStreamingNode final : public node::WaitsBySuspending {
 public:
  // Calls in a row that may time out before the node gives up restarting its child.
  static constexpr int kTimeoutsInRow = 3;

  // The session is the params' "__session_id__" when it is a string.
  static node::StreamingNodePtr create(std::string node_id, std::string node_type,
                                       nlohmann::json params);
  static node::StreamingNodePtr with_session(std::string node_id, std::string node_type,
                                             nlohmann::json params, std::string session_id);
  PythonStreamingNode(std::string node_id, std::string node_type, nlohmann::json params,
                      std::optional<std::string> session_id);
  ~PythonStreamingNode() override;

  std::string_view node_type() const override { return node_type_; }
  std::string_view node_id() const override { return node_id_; }
  node::Task<types::Result<void>> initialize(const node::NodeContext& context) const override;
  node::Task<types::Result<types::RuntimeData>> process(types::RuntimeData input) const override;
  node::Task<types::Result<types::RuntimeData>> process_multi(node::InputMap inputs) const override;

  // Starts the executor when it is not running yet.
  node::Task<types::Result<void>> ensure_started() const;
  std::shared_ptr<MultiprocessExecutor> executor() const;

  // Whether the node's child process is gone, and why (the error every later call of the node
  // fails with: the child's exit status and last line of standard error, or a damaged channel).
  // None while the child runs, before the first start and after a clean close. Any thread.
  std::optional<types::Error> fatal_error() const override;
  // The child is still inside the abandoned call: it is stopped, and the next call starts a
  // fresh one; after kTimeoutsInRow in a row the node fails from now on with an error naming the
  // time-outs.
  void call_timed_out(std::chrono::nanoseconds limit) const override;
  // A child that keeps producing is not stuck, however long its call.
  bool timed_by_silence() const override { return true; }

 protected:
  node::Task<types::Result<node::OutputCount>> process_suspending(
      types::RuntimeData input, const node::NodeSink& sink,
      node::SuspendingOutput output) const override;
  // End of stream: the child's node hands over what it still holds (its optional flush()).
  // Nothing for a node whose child never started.
  node::Task<types::Result<node::OutputCount>> flush_suspending(
      const node::NodeSink& sink, node::SuspendingOutput output) const override;

 private:
  std::string node_id_;
  std::string node_type_;
  nlohmann::json params_;
  std::optional<std::string> session_id_;
  mutable base::Mutex<std::shared_ptr<MultiprocessExecutor>> executor_;
  mutable std::mutex plane_mu_;
  mutable std::shared_ptr<node::ControlPlane> plane_;  // guarded by plane_mu_
  mutable std::mutex started_mu_;
  mutable std::shared_ptr<MultiprocessExecutor> started_;  // guarded by started_mu_
  // Stopped at a time-out: replaced by the next start-up, once its session is gone.
  mutable std::shared_ptr<MultiprocessExecutor> retired_;  // guarded by started_mu_
  mutable int timeouts_in_row_ = 0;                        // guarded by started_mu_
  mutable std::optional<types::Error> given_up_;           // guarded by started_mu_
  mutable std::shared_ptr<HealthMonitor> health_;          // guarded by started_mu_
};

}  // namespace larkspindle::multiprocess
