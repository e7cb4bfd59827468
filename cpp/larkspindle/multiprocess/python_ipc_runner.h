#pragma once

// The plugin SDK's runner for source-Python plugins: one runner process for one node of one
// session, with the node's three channels, a wait for the runner's READY, and requests that
// send one wire frame and collect what the runner answers up to its end-of-input frame.
//
// The node's params go to the runner on standard input ("--params-stdin"), never on its command
// line, so nothing secret shows in the process table. Dropping the runner kills its process.
// Control texts other than READY (PROGRESS, PUBLISH) go to the process-wide control hook.
//
// Thread safety: one request at a time per runner (requests are serialised internally).

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/process.h"
#include "larkspindle/base/task.h"
#include "larkspindle/ipc/channel_registry.h"
#include "larkspindle/multiprocess/process_manager.h"
#include "larkspindle/types/error.h"

namespace larkspindle::multiprocess {

// [python, "-m", runner, "--node-type", t, "--node-id", n, "--session-id", s, "--module-root",
//  root, "--register-module", module, "--params-stdin"] (+ "--ipc-config", c when given).
std::vector<std::string> build_runner_argv(
    const std::string& python, const std::string& module_root, const std::string& register_module,
    const std::string& node_type, const std::string& node_id, const std::string& session_id,
    const std::optional<std::string>& ipc_config = std::nullopt);

// LARKSPINDLE_PLUGIN_READY_TIMEOUT_SECS in seconds: digits with an optional "+" (any size: the
// deadline saturates); anything else is 300.
std::uint64_t plugin_ready_timeout();

class PythonIpcRunner {
 public:
  // Start-up: the three channels (sealed at their size), the spawn, then the registration
  // handshake (child_registration.h) under LARKSPINDLE_PLUGIN_READY_TIMEOUT_SECS. Errors:
  // InvalidData "argv must not be empty"; IpcError "{} service: {}"; Execution "spawn runner {}:
  // {}", "timed out after {}s waiting for runner READY (polled {} times)", "runner process
  // exited before publishing READY (status: {}). ...".
  static base::Task<types::Result<std::unique_ptr<PythonIpcRunner>>> start(
      std::vector<std::string> argv, std::string session_id, std::string node_id,
      std::string params_json);
  ~PythonIpcRunner();

  // Requests fail with IpcError "send: {}" or Execution "receive: runner process exited ({})",
  // "request cancelled".
  // The first output frame; Execution "runner emitted EndOfInput with no real output frames"
  // without one.
  base::Task<types::Result<ipc::Bytes>> send_and_receive_one(ipc::Bytes frame);
  base::Task<types::Result<std::vector<ipc::Bytes>>> send_and_collect(ipc::Bytes frame);
  // Every output frame to `out` as it arrives (frames after `out` closed are dropped).
  base::Task<types::Result<void>> send_and_stream(ipc::Bytes frame, base::Sender<ipc::Bytes> out);

  // Kills the runner (SIGKILL; its exit monitor reaps it). A request in progress ends at once
  // with "receive: runner process exited (...)", and so does every later one. For a request
  // that was abandoned (timed out or cancelled): the runner would otherwise go on holding the
  // thread that waits for its answer, and every later request would block one more.
  void kill();

 private:
  PythonIpcRunner() = default;
  types::Result<void> exchange(const ipc::Bytes& frame,
                               const std::function<void(ipc::Bytes)>& on_frame);
  void drain_control();

  std::string session_id_, node_id_;
  std::vector<std::string> channels_;
  std::mutex mu_;  // one request at a time
  std::unique_ptr<ipc::ShmPublisher> input_;
  std::unique_ptr<ipc::ShmSubscriber> output_;
  std::unique_ptr<ipc::ShmSubscriber> control_;
  std::shared_ptr<ProcessManager> processes_;  // spawned the runner and watches its exit
  ProcessHandlePtr handle_;
};

}  // namespace larkspindle::multiprocess
