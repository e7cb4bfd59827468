#pragma once

// The plugin SDK's runner for source-Python plugins: one runner process for one node of one
// session, with the node's three channels, a wait for the runner's READY, and requests that
// send one wire frame and collect what the runner answers up to its end-of-input frame.
//
// The node's params go to the runner on standard input ("--params-stdin"), never on its command
// line, so nothing secret shows in the process table. Dropping the runner kills its process.
// Control texts other than READY (PROGRESS, PUBLISH) go to the process-wide control hook.
// Requests run on the shared exchange with a child (child_exchange.h): a request that ends
// before the runner's end frame (its sink stopped or failed, or it was cancelled) leaves the rest
// of its frames to be dropped by the next request, never handed to it.
//
// Thread safety: requests may be made from any task; they are served one at a time.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "larkspindle/base/process.h"
#include "larkspindle/base/task.h"
#include "larkspindle/ipc/channel_registry.h"
#include "larkspindle/multiprocess/child_exchange.h"
#include "larkspindle/multiprocess/child_start.h"
#include "larkspindle/multiprocess/process_manager.h"
#include "larkspindle/types/error.h"

namespace larkspindle::multiprocess {

inline constexpr const char* kPluginIpcTarget = "larkspindle_plugin_sdk::python_ipc";

// [python, "-m", runner, "--node-type", t, "--node-id", n, "--session-id", s, "--module-root",
//  root, "--register-module", module, "--params-stdin"] (+ "--ipc-config", c when given).
std::vector<std::string> build_runner_argv(
    const std::string& python, const std::string& module_root, const std::string& register_module,
    const std::string& node_type, const std::string& node_id, const std::string& session_id,
    const std::optional<std::string>& ipc_config = std::nullopt);

// LARKSPINDLE_PLUGIN_READY_TIMEOUT_SECS in seconds: digits with an optional "+" (any size: the
// deadline saturates); anything else is 300.
std::uint64_t plugin_ready_timeout();

// Forwards every pending control text of `control` other than READY to the process-wide control
// hook; with no hook installed it reads nothing (the messages stay queued).
void drain_control_messages(ipc::ShmSubscriber& control, const std::string& session_id,
                            const std::string& node_id);

class PythonIpcRunner {
 public:
  // Start-up, the shared sequence of child_start.h: the three channels (sealed at their size),
  // the spawn and the params on the runner's standard input, the registration handshake under
  // LARKSPINDLE_PLUGIN_READY_TIMEOUT_SECS, then the exchange. Errors: InvalidData "argv must not
  // be empty"; the channel registry's IpcError; Execution "spawn runner {}: {}", "timed out after
  // {}s waiting for runner READY (polled {} times)", "runner process exited before publishing READY
  // (status: {}). ...", "spawn ipc thread: {}".
  static base::Task<types::Result<std::unique_ptr<PythonIpcRunner>>> start(
      std::vector<std::string> argv, std::string session_id, std::string node_id,
      std::string params_json);
  ~PythonIpcRunner();

  // Requests fail with IpcError "send: {}" or Execution "receive: runner process exited ({})"
  // (or the text of a channel the runner damaged; the runner is then killed).
  // The first output frame (the others are read and dropped); Execution "runner emitted
  // EndOfInput with no real output frames" without one.
  base::Task<types::Result<ipc::Bytes>> send_and_receive_one(ipc::Bytes frame);
  base::Task<types::Result<std::vector<ipc::Bytes>>> send_and_collect(ipc::Bytes frame);
  // Every output frame to `on_frame` as it arrives (FrameSink: true for more, false to stop
  // taking them, an error to fail the request with it); the number it took.
  base::Task<types::Result<std::size_t>> send_and_stream(ipc::Bytes frame, FrameSink on_frame);

  // Kills the runner (SIGKILL; its exit monitor reaps it). A request in progress ends at once
  // with "receive: runner process exited (...)", and so does every later one. For a request
  // that was abandoned (timed out or cancelled): the runner would otherwise go on with the
  // abandoned call, and every later request would wait behind it.
  void kill();

 private:
  PythonIpcRunner() = default;
  // The steps of start this runner brings to the shared sequence (child_start.h).
  types::Result<ChildEnds> create_channels();
  base::Task<types::Result<ProcessHandlePtr>> spawn_runner(const std::vector<std::string>& argv,
                                                           std::string params_json);
  static types::Error start_error(const ChildStartFailure& f, const std::string& program,
                                  std::uint64_t limit);
  base::Task<types::Result<std::size_t>> request(ipc::Bytes frame, FrameSink on_frame);

  std::string session_id_, node_id_;
  std::vector<std::string> channels_;          // input, output, control (in the global registry)
  std::shared_ptr<ProcessManager> processes_;  // spawned the runner and watches its exit
  ProcessHandlePtr handle_;
  std::shared_ptr<ChildExchange> exchange_;
};

}  // namespace larkspindle::multiprocess
