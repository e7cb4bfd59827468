#include "larkspindle/multiprocess/python_ipc_runner.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "larkspindle/base/env.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/control/plugin_control_hook.h"
#include "larkspindle/ipc/control_message.h"
#include "larkspindle/ipc/wire_frame.h"
#include "larkspindle/multiprocess/child_registration.h"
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
  if (ipc_config) {
    argv.emplace_back("--ipc-config");
    argv.push_back(*ipc_config);
  }
  return argv;
}

std::uint64_t plugin_ready_timeout() {
  const std::optional<std::string> v = base::env_text("LARKSPINDLE_PLUGIN_READY_TIMEOUT_SECS");
  if (!v) return 300;
  return base::parse_unsigned_setting(*v).value_or(300);
}

base::Task<Result<std::unique_ptr<PythonIpcRunner>>> PythonIpcRunner::start(
    std::vector<std::string> argv, std::string session_id, std::string node_id,
    std::string params_json) {
  using R = Result<std::unique_ptr<PythonIpcRunner>>;
  if (argv.empty()) co_return R(std::unexpected(Error::invalid_data("argv must not be empty")));
  std::unique_ptr<PythonIpcRunner> r(new PythonIpcRunner());
  r->session_id_ = session_id;
  r->node_id_ = node_id;
  // The three services exist before the runner starts; each start gets fresh segments.
  std::shared_ptr<ipc::ShmService> svc[3];
  const std::string names[3] = {ipc::input_channel_name(session_id, node_id),
                                ipc::output_channel_name(session_id, node_id),
                                ipc::control_channel_name(session_id, node_id)};
  const char* what[3] = {"input", "output", "control"};
  for (int i = 0; i < 3; ++i) {
    auto s = ipc::ShmService::create_sealed(
        names[i], ipc::ShmSettings{.history = i == 2 ? 10u : 128u, .capacity = 128});
    if (!s) {
      co_return R(
          std::unexpected(Error::ipc(fmt::format("{} service: {}", what[i], s.error().text()))));
    }
    svc[i] = *s;
    r->channels_.push_back(names[i]);
  }
  r->control_ = std::make_unique<ipc::ShmSubscriber>(svc[2]);
  r->input_ = std::make_unique<ipc::ShmPublisher>(svc[0]);
  r->output_ = std::make_unique<ipc::ShmSubscriber>(svc[1]);

  // The runner starts as every child of a node does (one spawn, exit monitor and output relay).
  ChildLaunch launch;
  launch.argv = argv;
  launch.node_id = node_id;
  launch.session_id = session_id;
  launch.env.emplace_back(ipc::kIpcNamespaceEnv, ipc::ipc_namespace());
  launch.env.emplace_back(ipc::kIpcSegmentsEnv, ipc::sealed_segment_table(svc));
  const std::optional<std::string> err_file = base::env_text("LARKSPINDLE_PLUGIN_STDERR_FILE");
  if (err_file && !err_file->empty()) {
    launch.output = ChildOutput::kAppendToFile;
    launch.stderr_file = *err_file;
  } else {
    launch.output = ChildOutput::kInherit;
  }
  r->processes_ = std::make_shared<ProcessManager>(MultiprocessConfig::defaults());
  auto spawning = r->processes_->spawn_child(std::move(launch));
  auto spawned = co_await std::move(spawning);
  if (!spawned) {
    co_return R(std::unexpected(
        Error::execution(fmt::format("spawn runner {}: {}", argv[0], spawned.error().text()))));
  }
  r->handle_ = std::move(*spawned);
  {
    auto tx = r->handle_->child->take_stdin();
    if (!params_json.empty()) (void)co_await tx.send(std::move(params_json));
  }

  const auto limit = plugin_ready_timeout();
  PythonIpcRunner* self = r.get();
  auto ready_job = base::spawn_blocking([self, limit]() -> Result<void> {
    const ExitWatch exit{&self->handle_->state->exit_word,
                         [state = self->handle_->state] { return state->exit_status(); }};
    const ControlHandler to_hook = [self](std::span<const std::uint8_t> raw,
                                          const Result<ipc::ControlMessage>&) {
      control::invoke_control_message_hook(self->session_id_, self->node_id_, raw);
    };
    const RegistrationOutcome outcome =
        await_registration(*self->control_, exit, deadline_in(limit), to_hook);
    switch (outcome.status) {
      case Registration::kReady:
        return {};
      case Registration::kExited:
        return std::unexpected(Error::execution(fmt::format(
            "runner process exited before publishing READY (status: {}). Common causes: the Python "
            "environment lacks the larkspindle client package (point LARKSPINDLE_PYTHON_SRC at "
            "it), "
            "a shared-memory layout mismatch between the runtime and the plugin's pinned client, "
            "or "
            "an unhandled ImportError; set LARKSPINDLE_PLUGIN_STDERR_FILE to capture the runner's "
            "error output.",
            outcome.exit->to_string())));
      case Registration::kTimedOut:
        break;
    }
    return std::unexpected(Error::execution(fmt::format(
        "timed out after {}s waiting for runner READY (polled {} times)", limit, outcome.polls)));
  });
  auto ready = co_await ready_job.join();
  if (!ready) {
    co_return R(std::unexpected(Error::execution("WaitForReady reply channel disconnected")));
  }
  if (!*ready) co_return R(std::unexpected(std::move(ready->error())));
  co_return R(std::move(r));
}

void PythonIpcRunner::kill() {
  if (handle_) (void)handle_->child->kill();
}

PythonIpcRunner::~PythonIpcRunner() {
  if (handle_) (void)handle_->child->kill();
  if (input_) input_->service()->unlink();
  if (output_) output_->service()->unlink();
  if (control_) control_->service()->unlink();
}

void PythonIpcRunner::drain_control() {
  if (!control::control_message_hook_installed()) return;
  std::size_t n = 0;
  while (auto m = control_->try_recv()) {
    ++n;
    if (ipc::is_control_ready(*m)) continue;
    control::invoke_control_message_hook(session_id_, node_id_, *m);
  }
  if (n > 0) {
    std::fprintf(stderr,
                 "[plugin-sdk python_ipc] drain_control_messages node=%s session=%s drained=%zu\n",
                 node_id_.c_str(), session_id_.c_str(), n);
  }
}

Result<void> PythonIpcRunner::exchange(const ipc::Bytes& frame,
                                       const std::function<void(ipc::Bytes)>& on_frame) {
  std::lock_guard lock(mu_);
  if (auto sent = input_->publish(frame); !sent) {
    return std::unexpected(Error::ipc(fmt::format("send: {}", sent.error().text())));
  }
  for (;;) {
    const ipc::FutexWait words[] = {
        output_->service()->wait_entry(),
        control_->service()->wait_entry(),
        {&handle_->state->exit_word, handle_->state->exit_word.load(), false}};
    drain_control();
    bool progressed = false;
    while (auto m = output_->try_recv()) {
      progressed = true;
      if (m->empty() || (*m)[0] == static_cast<std::uint8_t>(ipc::IpcDataType::kEndOfInput)) {
        drain_control();
        return {};
      }
      on_frame(std::move(*m));
    }
    if (progressed) continue;
    const std::optional<base::ExitStatus> st = handle_->state->exit_status();
    // A runner that died answers nothing more: say so instead of waiting forever.
    if (st)
      return std::unexpected(
          Error::execution(fmt::format("receive: runner process exited ({})", st->to_string())));
    ipc::futex_wait_any(words, 1s);
  }
}

base::Task<Result<ipc::Bytes>> PythonIpcRunner::send_and_receive_one(ipc::Bytes frame) {
  auto r_job = base::spawn_blocking([this, frame = std::move(frame)]() -> Result<ipc::Bytes> {
    std::optional<ipc::Bytes> first;
    auto e = exchange(frame, [&](ipc::Bytes b) {
      if (!first) first = std::move(b);
    });
    if (!e) return std::unexpected(std::move(e.error()));
    if (!first) {
      return std::unexpected(
          Error::execution("runner emitted EndOfInput with no real output frames"));
    }
    return std::move(*first);
  });
  auto r = co_await r_job.join();
  if (!r) co_return std::unexpected(Error::execution("request cancelled"));
  co_return std::move(*r);
}

base::Task<Result<std::vector<ipc::Bytes>>> PythonIpcRunner::send_and_collect(ipc::Bytes frame) {
  auto r_job =
      base::spawn_blocking([this, frame = std::move(frame)]() -> Result<std::vector<ipc::Bytes>> {
        std::vector<ipc::Bytes> all;
        auto e = exchange(frame, [&](ipc::Bytes b) { all.push_back(std::move(b)); });
        if (!e) return std::unexpected(std::move(e.error()));
        return all;
      });
  auto r = co_await r_job.join();
  if (!r) co_return std::unexpected(Error::execution("request cancelled"));
  co_return std::move(*r);
}

base::Task<Result<void>> PythonIpcRunner::send_and_stream(ipc::Bytes frame,
                                                          base::Sender<ipc::Bytes> out) {
  auto r_job = base::spawn_blocking(
      [this, frame = std::move(frame), out = std::move(out)]() mutable -> Result<void> {
        bool open = true;
        return exchange(frame, [&](ipc::Bytes b) {
          if (open && !out.blocking_send(std::move(b))) open = false;
        });
      });
  auto r = co_await r_job.join();
  if (!r) co_return std::unexpected(Error::execution("request cancelled"));
  co_return std::move(*r);
}

}  // namespace larkspindle::multiprocess
