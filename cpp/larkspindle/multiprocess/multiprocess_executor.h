#pragma once

// MultiprocessExecutor: runs one Python node in a child process and exchanges frames with it
// over the node's three shared-memory channels.
//
//   auto ex = MultiprocessExecutor::create(MultiprocessConfig::load().value_or(...));
//   co_await ex->initialize(NodeContext{...});              // spawn, wait for READY, IPC thread
//   co_await ex->process_runtime_data_streaming(data, std::nullopt, callback);
//   co_await ex->cleanup();                                 // ends the node's session
//
// Start-up runs in named phases (StartPhase): it creates the channels afresh, spawns the runner,
// waits (sleeping, no polling) for "READY" or the child's exit or `init_timeout_secs`, and starts
// the node's IPC thread; a failure is logged with its phase and kept (last_start_failure).
//
// The exchange with the child is the shared one of child_exchange.h (IPC thread, polling for
// the answer on the worker, input and end-frame counting); this class serves the runner's
// PROGRESS and PUBLISH messages on it and turns frames into values. An exchange publishes one
// input frame and hands every output to the callback as it arrives, until the runner's
// end-of-input frame. At the end of the node's stream, flush_streaming sends the flush frame,
// exchanged the same way. An exchange that ends before its end frame, whichever way (a callback
// error, a time-out or barge-in cancelling it, the output silence limit, an undecodable frame),
// leaves the rest of its outputs to be discarded by the next exchange, never credited to a later
// input. A child that dies mid-input fails the exchange at once with an Execution error naming
// the node and the exit status; a channel the child damaged fails it likewise and the child is
// killed. Any abnormal exit terminates the session's processes; `cleanup` (and dropping the
// node) terminates the children, stops the IPC threads and unlinks the channels.
//
// Thread safety: every operation may run concurrently; one exchange at a time reads a node's
// outputs (the others wait for it).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/clock.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/task.h"
#include "larkspindle/ipc/channel_registry.h"
#include "larkspindle/multiprocess/child_exchange.h"
#include "larkspindle/multiprocess/child_registration.h"
#include "larkspindle/multiprocess/child_start.h"
#include "larkspindle/multiprocess/health_monitor.h"
#include "larkspindle/multiprocess/multiprocess_config.h"
#include "larkspindle/multiprocess/process_manager.h"
#include "larkspindle/node/node_context.h"
#include "larkspindle/node/suspending_node.h"
#include "larkspindle/pyenv/python_env_manager.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::docker {
class DockerSupport;
}  // namespace larkspindle::docker

namespace larkspindle::multiprocess {

inline constexpr const char* kExecutorTarget =
    "larkspindle_core::python::multiprocess::multiprocess_executor";

struct NodeContext {
  std::string node_id;
  std::string node_type;
  std::optional<std::string> session_id;
  nlohmann::json params;
  std::map<std::string, nlohmann::json> metadata;
};

// Reports loading progress of a node ({"kind":"loading",...} on "__system__").
using ProgressSink = std::function<void(std::string_view status, std::string_view message)>;

// The phases of node start-up, in order: the session state, the container decision, then the
// child's start-up sequence (child_start.h): the three channels, the child (native, in its
// managed environment, or in a container), the READY wait under `init_timeout_secs`, and the
// IPC thread (the link). Each phase releases what the earlier ones made when it fails.
enum class StartPhase { kSession, kContainerDecision, kChannels, kSpawn, kReady, kLink };
// "session", "container decision", "channels", "spawn", "ready", "link".
std::string_view start_phase_name(StartPhase p);

class MultiprocessExecutor : public std::enable_shared_from_this<MultiprocessExecutor> {
 public:
  // Why the last start-up failed: the phase and the error start-up returned.
  struct StartFailure {
    StartPhase phase;
    types::Error error;
  };

  // `health`: the monitor to report to (one shared with an earlier executor of the same node);
  // none: a new one. `clock`: the time of the grace a stopped child gets before SIGKILL and of
  // a failed start-up's wait for its child's exit (it must outlive the executor's tasks).
  static std::shared_ptr<MultiprocessExecutor> create(MultiprocessConfig config,
                                                      std::shared_ptr<HealthMonitor> health = {},
                                                      base::Clock& clock = base::system_clock());
  ~MultiprocessExecutor();

  base::Task<types::Result<void>> initialize(NodeContext context);
  base::Task<types::Result<std::size_t>> process_runtime_data_streaming(
      types::RuntimeData input, std::optional<std::string> session_id,
      std::function<types::Result<void>(types::RuntimeData)> callback);
  // End of stream: asks the child's node to hand over what it holds (its optional flush());
  // the outputs reach `callback` as an input's do, and the count is returned.
  base::Task<types::Result<std::size_t>> flush_streaming(
      std::optional<std::string> session_id,
      std::function<types::Result<void>(types::RuntimeData)> callback);
  // The same two for a suspending node's call: every output goes through `output`, which
  // outlives the task.
  base::Task<types::Result<std::size_t>> process_runtime_data_streaming(
      types::RuntimeData input, std::optional<std::string> session_id,
      node::SuspendingOutput& output);
  base::Task<types::Result<std::size_t>> flush_streaming(std::optional<std::string> session_id,
                                                         node::SuspendingOutput& output);
  // Ends the node's session (terminate_session); success when never initialised.
  base::Task<types::Result<void>> cleanup();
  // A call of the node was abandoned at its time-out `limit`: the child, still inside it, is
  // killed and its session ended, and from now on failure() and every exchange answer an error
  // naming the time-out. Nothing when the node is not running.
  void stop_after_timeout(std::chrono::nanoseconds limit);
  // Completes once the node's session is gone after stop_after_timeout (its child reaped, its
  // channels unlinked); without one, ends the session itself (cleanup). REQUIRES: one waiter.
  base::Task<void> stopped();
  // Every step is tried; the first error is returned. "Session {} not found" when unknown.
  base::Task<types::Result<void>> terminate_session(std::string session_id);

  void set_progress_sink(ProgressSink sink);
  const MultiprocessConfig& config() const { return config_; }
  std::shared_ptr<ProcessManager> process_manager() const { return processes_; }
  std::optional<NodeContext> node_context() const;
  bool has_session(std::string_view session_id) const;
  // When node start-up made the session's state; none when the session is unknown.
  std::optional<std::chrono::steady_clock::time_point> session_created_at(
      std::string_view session_id) const;
  // The node's health events (process start, READY, failed start-up, exits, container ends).
  // A child's exit is reported, once, while a starting or running session lists it:
  // ProcessStarted, ProcessReady, ..., ProcessExited (then PipelineTerminated for a crash of a
  // running session); a start-up that fails after the spawn reports ProcessStarted,
  // ProcessExited, InitializationFailed. A failed start-up waits for its stopped child's exit
  // for twice the stop grace (10 s) at most: an exit that comes later (a child that outlives
  // its SIGKILL that long, a container) follows InitializationFailed, whenever it comes, even
  // after the executor is gone. The children of a session that was ended on purpose
  // (terminate_session, cleanup, stop_after_timeout) raise nothing when they go.
  std::shared_ptr<HealthMonitor> health_monitor() const { return health_; }
  // The children started whose exit is still to be reported (diagnostics).
  std::size_t unreported_exits() const;
  // Why the node's child is gone, once it is: its exit (with status and last line of standard
  // error), a damaged channel, or the end of its session after another node's crash. None while
  // the child runs or before start-up. Every later exchange fails with this error.
  std::optional<types::Error> failure() const;
  // The phase and error of the last failed start-up; none after a successful one.
  std::optional<StartFailure> last_start_failure() const;

  // Serves one runner control message (PROGRESS / PUBLISH); everything else is logged.
  static void handle_control_message(std::span<const std::uint8_t> message,
                                     const std::string& session_id, const std::string& node_id);

 private:
  struct SessionState {
    std::string session_id;
    std::string status = "Starting";
    std::chrono::steady_clock::time_point created_at;
    std::map<std::string, ProcessHandlePtr> processes;
    std::map<std::string, std::shared_ptr<ChildExchange>> links;
    std::vector<std::string> channels;
  };

  // A child this executor started, until its exit has been reported or its running session
  // was ended on purpose.
  struct StartedChild {
    std::string node_id;
    std::string session_id;
  };

  MultiprocessExecutor(MultiprocessConfig config, std::shared_ptr<HealthMonitor> health,
                       base::Clock& clock);
  // Takes the child's record: the caller reports its exit. None when it was taken already.
  std::optional<StartedChild> claim_child(std::uint32_t pid);
  // A failed start-up's child: its exit is reported, once, before the caller reports the failed
  // start-up when it comes within a while (twice the stop grace), else whenever it comes
  // (report_late_exit).
  base::Task<void> report_start_exit(ProcessHandlePtr handle);
  // Waits, without a limit, for the exit of a failed start-up's child and reports it, once, to
  // `health`, taking the child's record when the executor is still there.
  static base::Task<void> report_late_exit(std::weak_ptr<MultiprocessExecutor> self,
                                           std::shared_ptr<HealthMonitor> health,
                                           ProcessHandlePtr handle);
  // One exchange with the child: `input` (or, without one, the end-of-stream request) and the
  // outputs it answers with, up to its end frame, each to `output` when there is one, else to
  // `callback`.
  base::Task<types::Result<std::size_t>> exchange(
      std::optional<types::RuntimeData> input, std::optional<std::string> session_id,
      std::function<types::Result<void>(types::RuntimeData)> callback,
      node::SuspendingOutput* output);
  struct StartUp;
  // Node start-up: the phases of StartPhase as a plain sequence (run_start_phases), one method
  // each; the child's own steps are the shared sequence of child_start.h, given this node's
  // channels, spawn and control handling.
  base::Task<types::Result<void>> initialize_node(NodeContext context);
  base::Task<types::Result<void>> run_start_phases(StartUp& s);
  void enter_phase(StartUp& s, StartPhase p);
  types::Result<void> begin_session(StartUp& s);
  base::Task<types::Result<void>> decide_container(StartUp& s);
  ChildStartSteps child_start_steps(StartUp& s);
  types::Result<ChildEnds> create_channels(StartUp& s);
  base::Task<types::Result<ProcessHandlePtr>> spawn_child(StartUp& s);
  base::Task<types::Result<void>> abandon_child_start(StartUp& s, ChildStartFailure f);
  void register_link(StartUp& s, std::shared_ptr<ChildExchange> link);
  types::Result<void> abandon_start(StartUp& s, types::Error e);
  // Managed environments (managed_env.cc): the manager when the mode is not "system", and the
  // preparation that points the process manager's spawn settings at the node's environment.
  // Never fails: every failure is logged and the node runs as configured before.
  static std::shared_ptr<pyenv::PythonEnvManager> make_env_manager(const MultiprocessConfig& c);
  base::Task<void> prepare_managed_env(const NodeContext& context);
  void on_child_exit(std::uint32_t pid, const ExitReason& reason);
  // Removes the session's containers, one clean-up at a time: a failed start and the reaction
  // to its node's exit may both end the same session, and the start must not report its
  // failure before the container is gone.
  base::Task<void> cleanup_containers(std::string session_id, std::vector<std::string> node_ids);
  base::Task<void> handle_node_exit(std::uint32_t pid, ExitReason reason);
  // Takes the session's state out of the map (none when unknown); its running children's exits
  // are no longer reported from then on. REQUIRES: mu_ held.
  std::optional<SessionState> take_session_locked(std::string_view session_id);
  // The rest of terminate_session, on a state already taken out of the map.
  base::Task<types::Result<void>> end_session(std::string session_id, SessionState state);
  // The child's own exit once it has exited during start-up: the cause of whatever start-up
  // phase fails after it, whichever phase saw it first.
  static std::optional<types::Error> exit_before_ready(const StartUp& s);

  MultiprocessConfig config_;
  base::Clock& clock_;
  std::shared_ptr<ProcessManager> processes_;
  std::shared_ptr<ipc::IpcChannelRegistry> channels_;
  std::shared_ptr<HealthMonitor> health_;
  mutable std::mutex mu_;
  std::optional<NodeContext> node_context_;                    // guarded by mu_
  std::map<std::string, SessionState, std::less<>> sessions_;  // guarded by mu_
  ProgressSink progress_;                                      // guarded by mu_
  std::optional<types::Error> failure_;  // why the node's session ended abnormally, guarded by mu_
  std::optional<StartFailure> last_start_failure_;  // guarded by mu_
  // Every child whose exit is still to be reported: from its spawn until the report, or until
  // its running session is ended on purpose (claim_child). Guarded by mu_.
  std::map<std::uint32_t, StartedChild> children_;
  // Held from claiming a child's exit to reporting it: whoever does not claim it waits for the
  // report. Taken before mu_, never after.
  std::mutex exit_report_mu_;
  bool stopping_ = false;  // a stop after a time-out is ending the session, guarded by mu_
  base::Notify stopped_;   // told when it has
  std::shared_ptr<pyenv::PythonEnvManager> env_manager_;  // none in "system" mode
  std::optional<pyenv::VenvInfo> managed_env_;  // keeps the node's environment in use, mu_
  // Made on the first node that asks for a container, kept once the engine answered.
  std::shared_ptr<docker::DockerSupport> docker_;  // guarded by mu_
  base::Mutex<> container_cleanup_;
};

// The number of sessions with IPC command senders in the process-wide table (diagnostics).
std::size_t global_session_count();

}  // namespace larkspindle::multiprocess
