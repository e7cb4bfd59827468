#include "larkspindle/multiprocess/python_ipc_runner.h"

#include <fmt/format.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "larkspindle/base/env.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/control/plugin_control_hook.h"
#include "larkspindle/ipc/control_message.h"
#include "larkspindle/multiprocess/multiprocess_config.h"
#include "larkspindle/multiprocess/process_manager.h"

namespace larkspindle::multiprocess {

using namespace std::chrono_literals;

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

base::Task<std::expected<std::unique_ptr<PythonIpcRunner>, std::string>> PythonIpcRunner::start(
    std::vector<std::string> argv, std::string session_id, std::string node_id,
    std::string params_json) {
  using R = std::expected<std::unique_ptr<PythonIpcRunner>, std::string>;
  if (argv.empty()) co_return R(std::unexpected("argv must not be empty"));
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
    auto s = ipc::ShmService::recreate(
        names[i], ipc::ShmSettings{.history = i == 2 ? 10u : 128u, .capacity = 128});
    if (!s) co_return R(std::unexpected(fmt::format("{} service: {}", what[i], s.error().text())));
    svc[i] = *s;
    r->channels_.push_back(names[i]);
  }
  r->control_ = std::make_unique<ipc::ShmSubscriber>(svc[2]);
  r->input_ = std::make_unique<ipc::ShmPublisher>(svc[0]);
  r->output_ = std::make_unique<ipc::ShmSubscriber>(svc[1]);

  base::Command cmd(argv);
  cmd.env_overrides.emplace_back(ipc::kIpcNamespaceEnv, ipc::ipc_namespace());
  cmd.stdin_mode = base::Stdio::kPipe;
  const std::optional<std::string> err_file = base::env_text("LARKSPINDLE_PLUGIN_STDERR_FILE");
  const bool to_file = err_file && !err_file->empty();
  cmd.stderr_mode = to_file ? base::Stdio::kPipe : base::Stdio::kInherit;
  auto spawned = base::Child::spawn(cmd);
  if (!spawned) {
    co_return R(
        std::unexpected(fmt::format("spawn runner {}: {}", argv[0], spawned.error().message)));
  }
  r->child_ = std::make_shared<base::Child>(std::move(*spawned));
  r->exit_word_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  r->exit_ = std::make_shared<std::optional<base::ExitStatus>>();
  r->exit_mu_ = std::make_shared<std::mutex>();
  if (to_file) {
    base::spawn([](base::Receiver<std::string> rx, std::string path) -> base::Task<void> {
      std::ofstream out(path, std::ios::app);
      while (auto line = co_await rx.recv()) out << *line << '\n' << std::flush;
    }(r->child_->take_stderr(), *err_file))
        .detach();
  }
  base::spawn([](std::shared_ptr<base::Child> child,
                 std::shared_ptr<std::atomic<std::uint32_t>> word,
                 std::shared_ptr<std::optional<base::ExitStatus>> exit,
                 std::shared_ptr<std::mutex> mu) -> base::Task<void> {
    auto st = co_await child->wait();
    {
      std::lock_guard lock(*mu);
      *exit = st;
    }
    word->fetch_add(1);
    ::syscall(SYS_futex, word.get(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }(r->child_, r->exit_word_, r->exit_, r->exit_mu_))
      .detach();
  {
    auto tx = r->child_->take_stdin();
    if (!params_json.empty()) (void)co_await tx.send(std::move(params_json));
  }

  const auto limit = plugin_ready_timeout();
  PythonIpcRunner* self = r.get();
  auto ready_job = base::spawn_blocking([self, limit]() -> std::expected<void, std::string> {
    const auto deadline = deadline_in(limit);
    std::uint64_t polls = 0;
    for (;;) {
      const ipc::FutexWait words[] = {{&self->control_->service()->notify_word(),
                                       self->control_->service()->notify_word().load(), true},
                                      {self->exit_word_.get(), self->exit_word_->load(), false}};
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(fmt::format(
            "timed out after {}s waiting for runner READY (polled {} times)", limit, polls));
      }
      while (auto m = self->control_->try_recv()) {
        if (ipc::is_control_ready(*m)) return {};
        control::invoke_control_message_hook(self->session_id_, self->node_id_, *m);
      }
      std::optional<base::ExitStatus> st;
      {
        std::lock_guard lock(*self->exit_mu_);
        st = *self->exit_;
      }
      if (st) {
        return std::unexpected(fmt::format(
            "runner process exited before publishing READY (status: {}). Common causes: the Python "
            "environment lacks the larkspindle client package (point LARKSPINDLE_PYTHON_SRC at "
            "it), "
            "a shared-memory layout mismatch between the runtime and the plugin's pinned client, "
            "or "
            "an unhandled ImportError; set LARKSPINDLE_PLUGIN_STDERR_FILE to capture the runner's "
            "error output.",
            st->to_string()));
      }
      ++polls;
      ipc::futex_wait_any(words, std::min<std::chrono::nanoseconds>(
                                     deadline - std::chrono::steady_clock::now(), 250ms));
    }
  });
  auto ready = co_await ready_job.join();
  if (!ready) co_return R(std::unexpected("WaitForReady reply channel disconnected"));
  if (!*ready) co_return R(std::unexpected(ready->error()));
  co_return R(std::move(r));
}

void PythonIpcRunner::kill() {
  if (child_) (void)child_->kill();
}

PythonIpcRunner::~PythonIpcRunner() {
  if (child_) (void)child_->kill();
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

std::expected<void, std::string> PythonIpcRunner::exchange(
    const ipc::Bytes& frame, const std::function<void(ipc::Bytes)>& on_frame) {
  std::lock_guard lock(mu_);
  if (auto sent = input_->publish(frame); !sent) {
    return std::unexpected(fmt::format("send: {}", sent.error().text()));
  }
  for (;;) {
    const ipc::FutexWait words[] = {
        {&output_->service()->notify_word(), output_->service()->notify_word().load(), true},
        {&control_->service()->notify_word(), control_->service()->notify_word().load(), true},
        {exit_word_.get(), exit_word_->load(), false}};
    drain_control();
    bool progressed = false;
    while (auto m = output_->try_recv()) {
      progressed = true;
      if (m->empty() || (*m)[0] == 8) {
        drain_control();
        return {};
      }
      on_frame(std::move(*m));
    }
    if (progressed) continue;
    std::optional<base::ExitStatus> st;
    {
      std::lock_guard el(*exit_mu_);
      st = *exit_;
    }
    // A runner that died answers nothing more: say so instead of waiting forever.
    if (st)
      return std::unexpected(fmt::format("receive: runner process exited ({})", st->to_string()));
    ipc::futex_wait_any(words, 1s);
  }
}

base::Task<std::expected<ipc::Bytes, std::string>> PythonIpcRunner::send_and_receive_one(
    ipc::Bytes frame) {
  auto r_job = base::spawn_blocking(
      [this, frame = std::move(frame)]() -> std::expected<ipc::Bytes, std::string> {
        std::optional<ipc::Bytes> first;
        auto e = exchange(frame, [&](ipc::Bytes b) {
          if (!first) first = std::move(b);
        });
        if (!e) return std::unexpected(e.error());
        if (!first) return std::unexpected("runner emitted EndOfInput with no real output frames");
        return std::move(*first);
      });
  auto r = co_await r_job.join();
  if (!r) co_return std::unexpected("request cancelled");
  co_return std::move(*r);
}

base::Task<std::expected<std::vector<ipc::Bytes>, std::string>> PythonIpcRunner::send_and_collect(
    ipc::Bytes frame) {
  auto r_job = base::spawn_blocking(
      [this, frame = std::move(frame)]() -> std::expected<std::vector<ipc::Bytes>, std::string> {
        std::vector<ipc::Bytes> all;
        auto e = exchange(frame, [&](ipc::Bytes b) { all.push_back(std::move(b)); });
        if (!e) return std::unexpected(e.error());
        return all;
      });
  auto r = co_await r_job.join();
  if (!r) co_return std::unexpected("request cancelled");
  co_return std::move(*r);
}

base::Task<std::expected<void, std::string>> PythonIpcRunner::send_and_stream(
    ipc::Bytes frame, base::Sender<ipc::Bytes> out) {
  auto r_job =
      base::spawn_blocking([this, frame = std::move(frame),
                            out = std::move(out)]() mutable -> std::expected<void, std::string> {
        bool open = true;
        return exchange(frame, [&](ipc::Bytes b) {
          if (open && !out.blocking_send(std::move(b))) open = false;
        });
      });
  auto r = co_await r_job.join();
  if (!r) co_return std::unexpected("request cancelled");
  co_return std::move(*r);
}

}  // namespace larkspindle::multiprocess
