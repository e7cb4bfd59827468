/*
 * Starts a Python child process for one node and turns its channels into awaitable requests.
 * Start-up makes the channels, spawns the child, waits for its READY and only then hands out a
 * runner that holds an exchange; a step that fails becomes an error through start_error. The send
 * methods each pass a different sink to request, which puts one frame through that exchange and
 * maps its failures to errors. Channel names, process handle and exchange belong to the runner
 * object, and its destructor takes down whichever of them exist.
 */
#include "larkspindle/multiprocess/python_ipc_runner.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "larkspindle/base/env.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/control/plugin_control_hook.h"
#include "larkspindle/ipc/control_message.h"
#include "larkspindle/ipc/wire_frame.h"
#include "larkspindle/multiprocess/child_registration.h"
#include "larkspindle/multiprocess/child_start.h"
#include "larkspindle/multiprocess/multiprocess_config.h"
#include "larkspindle/multiprocess/process_manager.h"

namespace larkspindle::multiprocess {

using namespace std::chrono_literals;
using types::Error;
using types::Result;

std::vector<std::string> build_runner_argv(const std::string& python,
                                           const std::string& module_root,
                                           const std::string& register_module,
                                           const std::string& node_type, const std::string& node_id,
                                           const std::string& session_id,
                                           const std::optional<std::string>& ipc_config) {
  std::vector<std::string> argv{python,          "-m",
                                kRunnerModule,   "--node-type",
                                node_type,       "--node-id",
                                node_id,         "--session-id",
                                session_id,      "--module-root",
                                module_root,     "--register-module",
                                register_module, "--params-stdin"};
  // Tests for presence, not content: a config that is given but empty still adds the flag,
  // followed by an empty argument.
  if (ipc_config) {
    argv.emplace_back("--ipc-config");
    argv.push_back(*ipc_config);
  }
  return argv;
}

std::uint64_t plugin_ready_timeout() {
  const std::optional<std::string> v = base::env_text("LARKSPINDLE_PLUGIN_READY_TIMEOUT_SECS");
  if (!v) return 300;
  // Unset and unparseable values end in the same default: "+7" gives 7, while "abc", "-5" and ""
  // give 300.
  return base::parse_unsigned_setting(*v).value_or(300);
}

base::Task<Result<std::unique_ptr<PythonIpcRunner>>> PythonIpcRunner::start(
    std::vector<std::string> argv, std::string session_id, std::string node_id,
    std::string params_json) {
  using R = Result<std::unique_ptr<PythonIpcRunner>>;
  // Must come first, because argv[0] is read below to name the program in a start error.
  if (argv.empty()) co_return R(std::unexpected(Error::invalid_data("argv must not be empty")));
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<PythonIpcRunner> r(new PythonIpcRunner());
  r->session_id_ = std::move(session_id);
  r->node_id_ = std::move(node_id);
  // Read once, so that the wait and the timeout text use the same number even if the environment
  // changes meanwhile.
  const std::uint64_t limit = plugin_ready_timeout();
  // The shared start-up sequence of a node's child (child_start.h). What a failed step made goes
  // with `r`: the runner is killed, the segments unlinked.
  ChildStartSteps steps;
  steps.node_id = r->node_id_;
  steps.session_id = r->session_id_;
  steps.channels = [&r] { return r->create_channels(); };
  // Moves params_json out, so this step can run only once per start. The references point into
  // this coroutine's frame, which stays in place while start_child is awaited.
  steps.spawn = [&r, &argv, &params_json] { return r->spawn_runner(argv, std::move(params_json)); };
  steps.ready_timeout_secs = limit;
  // Holds copies of the ids rather than `r`, since an abandoned start can free the runner while
  // the wait still runs. The decoded message is ignored: the hook gets the raw bytes whether or
  // not they decoded.
  steps.before_ready = [session = r->session_id_, node = r->node_id_](
                           std::span<const std::uint8_t> raw, const Result<ipc::ControlMessage>&) {
    control::invoke_control_message_hook(session, node, raw);
  };
  steps.serve_control = [session = r->session_id_, node = r->node_id_](ipc::IpcSubscriber& ctl) {
    drain_control_messages(*ctl.subscriber, session, node);
  };
  auto starting = start_child(std::move(steps));
  auto started = co_await std::move(starting);
  if (!started) co_return R(std::unexpected(start_error(started.error(), argv[0], limit)));
  // Set only on success. request uses exchange_ without a null check and relies on start being the
  // only way to obtain a runner.
  r->exchange_ = std::move(started->link);
  co_return R(std::move(r));
}

// A failed step in this SDK's words.
Error PythonIpcRunner::start_error(const ChildStartFailure& f, const std::string& program,
                                   std::uint64_t limit) {
  switch (f.step) {
    case ChildStartStep::kChannels:
      return *f.error;
    case ChildStartStep::kSpawn:
      return Error::execution(fmt::format("spawn runner {}: {}", program, f.error->text()));
    case ChildStartStep::kLink:
      return Error::execution(fmt::format("spawn ipc thread: {}", f.error->text()));
    case ChildStartStep::kReady:
      break;
  }
  // Has to precede the reads of f.outcome: a READY step that failed with an error is reported
  // here, and the lines below need an outcome.
  if (f.error) return Error::execution("WaitForReady reply channel disconnected");
  if (f.outcome->status == Registration::kExited) {
    return Error::execution(fmt::format(
        "runner process exited before publishing READY (status: {}). Common causes: the Python "
        "environment lacks the larkspindle client package (point LARKSPINDLE_PYTHON_SRC at it), "
        "a shared-memory layout mismatch between the runtime and the plugin's pinned client, or "
        "an unhandled ImportError; set LARKSPINDLE_PLUGIN_STDERR_FILE to capture the runner's "
        "error output.",
        f.outcome->exit->to_string()));
  }
  return Error::execution(fmt::format(
      "timed out after {}s waiting for runner READY (polled {} times)", limit, f.outcome->polls));
}

// The node's channels, made as every child's are (sealed, with back-pressure); each start gets
// fresh segments.
Result<ChildEnds> PythonIpcRunner::create_channels() {
  // channels_ receives the names made here; spawn_runner and the destructor read them later, so
  // this step must run before the spawn.
  return create_child_channels(*ipc::IpcChannelRegistry::global(), session_id_, node_id_,
                               ChildChannelSettings{}, channels_, kPluginIpcTarget);
}

// The runner starts as every child of a node does (one spawn, exit monitor and output relay);
// the node's params go on its standard input, which is closed after them.
base::Task<Result<ProcessHandlePtr>> PythonIpcRunner::spawn_runner(
    const std::vector<std::string>& argv, std::string params_json) {
  ChildLaunch launch;
  launch.argv = argv;
  launch.node_id = node_id_;
  launch.session_id = session_id_;
  launch.env.emplace_back(ipc::kIpcNamespaceEnv, ipc::ipc_namespace());
  launch.env.emplace_back(ipc::kIpcSegmentsEnv,
                          ipc::IpcChannelRegistry::global()->sealed_table(channels_));
  const std::optional<std::string> err_file = base::env_text("LARKSPINDLE_PLUGIN_STDERR_FILE");
  // A variable that is set but empty counts as unset, so the output is then inherited instead of
  // appended to a file.
  if (err_file && !err_file->empty()) {
    launch.output = ChildOutput::kAppendToFile;
    launch.stderr_file = *err_file;
  } else {
    launch.output = ChildOutput::kInherit;
  }
  processes_ = std::make_shared<ProcessManager>(MultiprocessConfig::defaults());
  auto spawning = processes_->spawn_child(std::move(launch));
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return spawned;
  // Stored before the params are written, so that a start abandoned during the write still has its
  // child killed by the destructor.
  handle_ = *spawned;
  {
    // Taken even when there are no params: tx going out of scope at the end of this block is what
    // closes the child's input. The result of the write is dropped; a child that has already died
    // shows up in the READY step.
    auto tx = handle_->child->take_stdin();
    if (!params_json.empty()) (void)co_await tx.send(std::move(params_json));
  }
  co_return spawned;
}

void PythonIpcRunner::kill() {
  // Leaves the exchange and channels in place, so later requests still run and report the exit, as
  // in "receive: runner process exited (signal: 9 (SIGKILL))".
  if (handle_) (void)handle_->child->kill();
}

PythonIpcRunner::~PythonIpcRunner() {
  // A start that failed partway leaves handle_ or exchange_ null, hence the checks. The exchange
  // is shut down before the channels it works on are destroyed.
  if (handle_) (void)handle_->child->kill();
  if (exchange_) exchange_->shutdown();
  for (const auto& name : channels_) ipc::IpcChannelRegistry::global()->destroy_channel(name);
}

void drain_control_messages(ipc::ShmSubscriber& control, const std::string& session_id,
                            const std::string& node_id) {
  if (!control::control_message_hook_installed()) return;
  std::size_t n = 0;
  while (auto m = control.try_recv()) {
    // Counts READY texts too, so one READY and two others log drained=3 after two hook calls.
    ++n;
    if (ipc::is_control_ready(*m)) continue;
    control::invoke_control_message_hook(session_id, node_id, *m);
  }
  if (n > 0) {
    LK_LOG(debug, kPluginIpcTarget,
           "[plugin-sdk python_ipc] drain_control_messages node={} session={} drained={}", node_id,
           session_id, n);
  }
}

base::Task<Result<std::size_t>> PythonIpcRunner::request(ipc::Bytes frame, FrameSink on_frame) {
  auto exchanging = exchange_->exchange(std::move(frame), std::move(on_frame));
  ExchangeResult r = co_await std::move(exchanging);
  if (r) {
    // A stopped IPC thread arrives as a successful result with this end, so it must be turned into
    // an error here or callers would take a cut-off answer for a full one.
    if (r->end == ExchangeEnd::kDisconnected) {
      co_return std::unexpected(Error::execution("receive: runner IPC thread stopped"));
    }
    co_return r->count;
  }
  switch (r.error().kind) {
    case ExchangeFailure::Kind::kSend:
      co_return std::unexpected(Error::ipc(fmt::format("send: {}", r.error().error.text())));
    case ExchangeFailure::Kind::kChildExited:
      co_return std::unexpected(Error::execution(
          fmt::format("receive: runner process exited ({})", r.error().exit->to_string())));
    // These errors pass through without a "send:" or "receive:" prefix: a sink that fails with
    // "bad" makes the request fail with exactly "bad".
    case ExchangeFailure::Kind::kChannelDamaged:
    case ExchangeFailure::Kind::kSink:
      break;
  }
  co_return std::unexpected(std::move(r.error().error));
}

base::Task<Result<ipc::Bytes>> PythonIpcRunner::send_and_receive_one(ipc::Bytes frame) {
  std::optional<ipc::Bytes> first;
  FrameSink keep_first = [&first](ipc::Bytes& b) -> base::Task<Result<bool>> {
    if (!first) first = std::move(b);
    // Answers true even after the first frame, so the exchange reads on to the end frame. With
    // outputs "a-0" and "a-1", the first is returned and the second dropped within this same
    // request.
    co_return true;
  };
  auto requesting = request(std::move(frame), std::move(keep_first));
  auto r = co_await std::move(requesting);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (!first) {
    co_return std::unexpected(
        Error::execution("runner emitted EndOfInput with no real output frames"));
  }
  co_return std::move(*first);
}

// No output frames is a success with an empty vector here, unlike in send_and_receive_one. If the
// request fails midway, the frames gathered so far are discarded with it.
base::Task<Result<std::vector<ipc::Bytes>>> PythonIpcRunner::send_and_collect(ipc::Bytes frame) {
  std::vector<ipc::Bytes> all;
  FrameSink keep_all = [&all](ipc::Bytes& b) -> base::Task<Result<bool>> {
    all.push_back(std::move(b));
    co_return true;
  };
  auto requesting = request(std::move(frame), std::move(keep_all));
  auto r = co_await std::move(requesting);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return all;
}

// A sink that stops early by returning false still yields a success, so the caller can't tell from
// the result alone whether the runner's output was taken to its end.
base::Task<Result<std::size_t>> PythonIpcRunner::send_and_stream(ipc::Bytes frame,
                                                                 FrameSink on_frame) {
  auto requesting = request(std::move(frame), std::move(on_frame));
  co_return co_await std::move(requesting);
}

}  // namespace larkspindle::multiprocess
