/*
 * Runs node processes from launch to exit. spawn_node_process turns params and config into a
 * ChildLaunch, spawn_child starts and lists the child, and detached tasks relay its output and
 * wait for its end. The wait task first lets standard error drain, then records the exit in the
 * shared ChildState, and only then unlists the child and calls the exit callbacks. Two locks are
 * in play: the manager's `mu_` for config, list and callbacks, and each ChildState's `mu` for
 * exit, status and error tail; neither is held while callbacks run.
 */
#include "larkspindle/multiprocess/process_manager.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "larkspindle/base/futex.h"
#include "larkspindle/base/json_writer.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/text.h"
#include "larkspindle/base/time.h"
#include "larkspindle/ipc/channel_registry.h"
#include "larkspindle/ipc/shm_channel.h"

namespace larkspindle::multiprocess {

namespace {
constexpr std::size_t kStderrTail = 20;
// How long an exit waits for the rest of the child's standard error.
constexpr auto kStderrDrain = std::chrono::seconds(2);
}  // namespace

std::string ExitReason::debug() const {
  switch (kind) {
    case ExitKind::kNormal:
      return "Normal";
    case ExitKind::kError:
      return fmt::format("Error({})", code);
    case ExitKind::kKilled:
      return "Killed";
    case ExitKind::kTimeout:
      return "Timeout";
  }
  return "Normal";
}

// An absent code compares unequal to 0 and fails the second test too, so it falls through to
// kKilled. kTimeout does not come from here.
ExitReason ExitReason::from_status(const base::ExitStatus& st) {
  if (st.code == 0) return {ExitKind::kNormal, 0};
  if (st.code) return {ExitKind::kError, *st.code};
  return {ExitKind::kKilled, 0};
}

// Takes `mu` itself, so a caller that already holds it would deadlock.
std::optional<base::ExitStatus> ChildState::exit_status() {
  std::lock_guard lock(mu);
  return exit;
}

std::string ChildState::last_stderr_line() {
  std::lock_guard lock(mu);
  for (auto it = stderr_tail.rbegin(); it != stderr_tail.rend(); ++it) {
    if (!base::trim_ascii(*it, " \t\r").empty()) return *it;
  }
  return {};
}

// Splits at newlines across calls, with `partial_` carrying the unfinished line over. A line of
// 65,537 bytes comes out as one piece of 65,536 and one of 1, while a line of exactly 65,536 stays
// whole, because only a part larger than the room left is cut.
void ChildOutputRelay::feed(std::string_view bytes, std::chrono::steady_clock::time_point now) {
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    const std::string_view part = bytes.substr(0, newline);
    const std::size_t room = kMaxLine - partial_.size();
    if (part.size() > room) {
      // Full before the newline: hand the piece on as a line of its own.
      partial_.append(part.substr(0, room));
      line(partial_, now);
      partial_.clear();
      bytes.remove_prefix(room);
      continue;
    }
    partial_.append(part);
    if (newline == std::string_view::npos) return;
    // Checked once the newline has arrived, so a "\r" that ended the previous chunk is dropped as
    // well.
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    line(partial_, now);
    partial_.clear();
    bytes.remove_prefix(newline + 1);
  }
}

// The leftover line goes first, as it may itself be suppressed and belong in the count. Once
// capped, the cap's own note has already given that count, so no second note follows.
void ChildOutputRelay::finish(std::chrono::steady_clock::time_point now) {
  if (!partial_.empty()) line(partial_, now);
  partial_.clear();
  if (suppressed_ > 0 && !capped_) {
    note_(fmt::format("{} more output lines were not relogged (rate limit)", suppressed_));
    suppressed_ = 0;
  }
}

// `on_line_` comes before any limit, so the error tail keeps filling after relogging has stopped.
// The bucket starts full and the first line only sets the refill time. From empty, one second
// earns 65,536 tokens and four seconds fill it to 262,144.
void ChildOutputRelay::line(std::string_view text, std::chrono::steady_clock::time_point now) {
  if (on_line_) on_line_(text);
  if (capped_) {
    ++suppressed_total_;
    return;
  }
  if (refilled_) {
    const double secs = std::chrono::duration<double>(now - *refilled_).count();
    if (secs > 0) {
      tokens_ = std::min<double>(kBurstBytes, tokens_ + secs * kBytesPerSecond);
    }
  }
  refilled_ = now;
  // The extra byte stands for the newline and makes blank lines cost something too. The largest
  // cost, 65,537, is below the burst size, so a full bucket can pay for any line.
  const std::uint64_t cost = text.size() + 1;
  // `relogged_` grows only with lines actually written, so rate-limited lines do not use up the
  // lifetime allowance. The first line that would cross it closes the relay for good, even for
  // shorter lines that would still fit.
  if (relogged_ + cost > kLifetimeBytes) {
    capped_ = true;
    ++suppressed_total_;
    note_(fmt::format("output past {} MiB is no longer relogged ({} lines skipped before)",
                      kLifetimeBytes >> 20, suppressed_));
    return;
  }
  if (tokens_ < static_cast<double>(cost)) {
    ++suppressed_;
    ++suppressed_total_;
    return;
  }
  // Noted ahead of the line that gets through, so the log shows the gap where it occurred.
  if (suppressed_ > 0) {
    note_(fmt::format("{} output lines were not relogged (rate limit)", suppressed_));
    suppressed_ = 0;
  }
  tokens_ -= static_cast<double>(cost);
  relogged_ += cost;
  relog_(text);
}

ProcessManager::ProcessManager(const MultiprocessConfig& config) {
  spawn_.python_executable = config.python_executable;
  spawn_.python_path = config.python_path;
}

ProcessManager::~ProcessManager() {
  // Last resort: children still listed die with their manager.
  for (auto& [pid, handle] : processes_) {
    // Adopted handles have no `child`. The monitor tasks hold only a weak pointer to the manager,
    // so they do not keep this destructor from running.
    if (handle->child) (void)handle->child->kill();
  }
}

ProcessSpawnConfig ProcessManager::spawn_config() const {
  std::lock_guard lock(mu_);
  return spawn_;
}
void ProcessManager::set_spawn_config(ProcessSpawnConfig config) {
  std::lock_guard lock(mu_);
  spawn_ = std::move(config);
}
std::size_t ProcessManager::live_count() const {
  std::lock_guard lock(mu_);
  return processes_.size();
}

void ProcessManager::on_exit(ExitCallback callback) {
  std::lock_guard lock(mu_);
  // Held by shared pointer so that report_exit can copy the list cheaply and call it without the
  // lock.
  callbacks_.push_back(std::make_shared<const ExitCallback>(std::move(callback)));
}

std::vector<std::string> ProcessManager::runner_args(const std::string& node_type,
                                                     const std::string& node_id,
                                                     const std::string& session_id) const {
  std::vector<std::string> args{"-m",           kRunnerModule, "--node-type",
                                node_type,      "--node-id",   node_id,
                                "--session-id", session_id,    "--params-stdin"};
  // Locks `mu_`, which is not recursive, so this must not be called with it held.
  std::lock_guard lock(mu_);
  static const std::string kRegisterModule = "--register-module";
  for (const auto& m : spawn_.register_modules) {
    args.push_back(kRegisterModule);
    args.push_back(m);
  }
  return args;
}

base::Task<types::Result<ProcessHandlePtr>> ProcessManager::spawn_node_process(
    std::string node_type, std::string node_id, std::string session_id, nlohmann::json params) {
  LK_LOG(info, kProcessTarget, "Spawning process for node: {} ({}) in session: {}", node_id,
         node_type, session_id);
  // Serialise first: params that cannot be written must not leave a child behind.
  std::string params_text;
  try {
    // Null params become an empty text: nothing is written, and the child just sees its input end.
    params_text = params.is_null() ? std::string() : base::json_to_string(params);
  } catch (const std::exception& e) {
    co_return std::unexpected(types::Error::execution(fmt::format(
        "Failed to write params to stdin: params of node {} are not JSON: {}", node_id, e.what())));
  }
  const ProcessSpawnConfig sc = spawn_config();
  ChildLaunch launch;
  launch.argv.push_back(sc.python_executable);
  for (auto& a : runner_args(node_type, node_id, session_id)) launch.argv.push_back(std::move(a));
  // The child finds this runtime's segments through its namespace ...
  launch.env.emplace_back(ipc::kIpcNamespaceEnv, ipc::ipc_namespace());
  // ... and its sealed segments, which have no name, by their descriptors.
  const std::string channels[] = {ipc::input_channel_name(session_id, node_id),
                                  ipc::output_channel_name(session_id, node_id),
                                  ipc::control_channel_name(session_id, node_id)};
  launch.env.emplace_back(ipc::kIpcSegmentsEnv,
                          ipc::IpcChannelRegistry::global()->sealed_table(channels));
  for (const auto& [k, v] : sc.env) launch.env.emplace_back(k, v);
  if (!sc.python_path.empty()) {
    std::string joined;
    // "a" and "b" give "a:b". An empty list adds no PYTHONPATH entry here.
    for (const auto& p : sc.python_path) joined += (joined.empty() ? "" : ":") + p;
    launch.env.emplace_back("PYTHONPATH", joined);
  }
  launch.working_dir = sc.working_dir;
  launch.node_type = node_type;
  launch.node_id = node_id;
  launch.session_id = session_id;
  launch.output = sc.capture_output ? ChildOutput::kRelay : ChildOutput::kInherit;
  auto spawned = spawn_child(std::move(launch));
  auto handle = co_await std::move(spawned);
  if (!handle) {
    co_return std::unexpected(
        types::Error::execution(fmt::format("Failed to spawn process: {}", handle.error().text())));
  }
  {
    // The sender lives only in this block. If the send fails, the child is still listed, and its
    // monitor unlists it when it exits.
    auto stdin_tx = (*handle)->child->take_stdin();
    if (!params_text.empty() && !(co_await stdin_tx.send(std::move(params_text)))) {
      co_return std::unexpected(
          types::Error::execution("Failed to write params to stdin: the process closed its input"));
    }
  }  // dropping the sender closes the child's standard input
  LK_LOG(info, kProcessTarget, "Process {} spawned for node {}", (*handle)->pid, node_id);
  co_return std::move(*handle);
}

base::Task<types::Result<ProcessHandlePtr>> ProcessManager::spawn_child(ChildLaunch launch) {
  base::Command cmd(std::move(launch.argv));
  for (auto& [k, v] : launch.env) cmd.env_overrides.emplace_back(std::move(k), std::move(v));
  if (launch.working_dir) cmd.cwd = *launch.working_dir;
  cmd.stdin_mode = base::Stdio::kPipe;
  const bool relay = launch.output == ChildOutput::kRelay;
  // kAppendToFile pipes standard error alone; standard output is then inherited as with kInherit.
  cmd.stdout_mode = relay ? base::Stdio::kPipe : base::Stdio::kInherit;
  cmd.stderr_mode =
      launch.output == ChildOutput::kInherit ? base::Stdio::kInherit : base::Stdio::kPipe;
  cmd.output_mode = base::OutputMode::kChunks;  // split (and capped) by ChildOutputRelay
  auto spawned = base::Child::spawn(cmd);
  if (!spawned) co_return std::unexpected(types::Error::execution(spawned.error().message));
  auto child = std::make_shared<base::Child>(std::move(*spawned));
  auto handle = std::make_shared<ProcessHandle>();
  handle->node_id = launch.node_id;
  handle->node_type = launch.node_type;
  handle->session_id = launch.session_id;
  handle->pid = static_cast<std::uint32_t>(child->id());
  handle->state = std::make_shared<ChildState>();
  handle->child = child;
  // The monitor is armed before anything can fail, so no exit goes unseen.
  {
    std::lock_guard lock(mu_);
    // Listed before the monitor starts. The other way round, a child that exits at once could be
    // erased first and then listed for good.
    processes_[handle->pid] = handle;
  }
  if (relay) {
    // Captures nothing on purpose: the lambda object is gone while its detached coroutine still
    // runs, so whatever it needs travels as parameters, which are kept in the coroutine's frame.
    // The sinks below may refer to them because the relay lives in that same frame.
    auto forward = [](base::Receiver<std::string> rx, std::uint32_t pid, std::string node,
                      std::shared_ptr<ChildState> state, bool is_stderr) -> base::Task<void> {
      ChildOutputRelay relay(
          [&](std::string_view line) {
            if (is_stderr) {
              LK_LOG(warn, kProcessTarget, "[Process {}] {}: {}", pid, node, line);
            } else {
              LK_LOG(debug, kProcessTarget, "[Process {}] {} stdout: {}", pid, node, line);
            }
          },
          [&](std::string_view note) {
            LK_LOG(warn, kProcessTarget, "[Process {}] {}: {}", pid, node, note);
          },
          [&](std::string_view line) {
            if (!is_stderr) return;
            std::lock_guard lock(state->mu);
            state->stderr_tail.emplace_back(line);
            // The 21st line pushes out the first.
            if (state->stderr_tail.size() > kStderrTail) state->stderr_tail.pop_front();
          });
      while (auto chunk = co_await rx.recv()) relay.feed(*chunk, std::chrono::steady_clock::now());
      relay.finish(std::chrono::steady_clock::now());
      if (is_stderr) {
        // Cleared before the notify, so a monitor that arrives after the notify reads false and
        // does not wait.
        state->stderr_open.store(false, std::memory_order_release);
        state->stderr_closed.notify_waiters();
      }
    };
    // Set before the monitor is spawned; otherwise it could read false and record the exit while
    // the last error lines are still on their way.
    handle->state->stderr_open.store(true, std::memory_order_release);
    base::spawn(forward(child->take_stderr(), handle->pid, launch.node_id, handle->state, true))
        .detach();
    base::spawn(forward(child->take_stdout(), handle->pid, launch.node_id, handle->state, false))
        .detach();
  } else if (launch.output == ChildOutput::kAppendToFile) {
    // `stderr_open` stays false in this mode, so the monitor does not wait for the stream and the
    // tail stays empty.
    base::spawn([](base::Receiver<std::string> rx, std::string path) -> base::Task<void> {
      std::ofstream out(path, std::ios::app);
      while (auto chunk = co_await rx.recv()) out << *chunk << std::flush;
    }(child->take_stderr(), launch.stderr_file))
        .detach();
  }
  // The manager must be owned by a shared_ptr: without one the weak pointer is empty, and exits
  // would be recorded but not reported.
  base::spawn(monitor(weak_from_this(), handle, child)).detach();
  handle->started_at = std::chrono::steady_clock::now();
  co_return handle;
}

base::Task<void> ProcessManager::monitor(std::weak_ptr<ProcessManager> self,
                                         ProcessHandlePtr handle,
                                         std::shared_ptr<base::Child> child) {
  const base::ExitStatus st = co_await child->wait();
  {
    // Made before the flag is read, so a stream that ends just after the read finds the waiter
    // already in place.
    base::Notify::Waiter stderr_done(handle->state->stderr_closed);
    if (handle->state->stderr_open.load(std::memory_order_acquire)) {
      (void)co_await base::timeout(kStderrDrain, stderr_done.wait());
    }
  }
  // Recording needs no manager, so waiters on the handle are woken even if it is gone. Coming
  // first, it also lets callbacks find the exit in the state.
  record_exit(*handle, st);
  if (auto mgr = self.lock()) mgr->report_exit(*handle, st);
}

void ProcessManager::record_exit(ProcessHandle& handle, const base::ExitStatus& st) {
  {
    std::lock_guard lock(handle.state->mu);
    // A second call changes nothing and wakes no one.
    if (handle.state->exit) return;  // recorded once
    handle.state->exit = st;
    const ExitReason r = ExitReason::from_status(st);
    handle.state->status = r.kind == ExitKind::kNormal ? "Stopped"
                           : r.kind == ExitKind::kError
                               ? fmt::format("Failed: Process exited with code {}", r.code)
                               : "Failed: Process killed by signal";
  }
  // Bumped after the exit is stored and before the wake: a waiter about to sleep on the old value
  // finds it changed, and one already asleep is woken.
  handle.state->exit_word.fetch_add(1, std::memory_order_release);
  base::futex_wake_all(handle.state->exit_word, base::FutexScope::kPrivate);
  handle.state->exited.notify_waiters();
}

void ProcessManager::adopt(ProcessHandlePtr handle) {
  std::lock_guard lock(mu_);
  // Keyed by pid, so an entry already listed under the same pid is replaced.
  processes_[handle->pid] = std::move(handle);
}

// record_exit ignores a repeat but report_exit does not, so calling this twice would run the
// callbacks twice.
void ProcessManager::finish_external(const ProcessHandlePtr& handle,
                                     const base::ExitStatus& status) {
  record_exit(*handle, status);
  report_exit(*handle, status);
}

void ProcessManager::report_exit(const ProcessHandle& handle, const base::ExitStatus& st) {
  const ExitReason reason = ExitReason::from_status(st);
  LK_LOG(info, kProcessTarget, "Process {} exited with reason: {}", handle.pid, reason.debug());
  std::vector<std::shared_ptr<const ExitCallback>> callbacks;
  {
    // The callbacks are copied here and run after the lock is released, so they may call back into
    // the manager; live_count no longer includes this child by then. The caller's own pointer
    // keeps `handle` valid after the erase.
    std::lock_guard lock(mu_);
    processes_.erase(handle.pid);
    callbacks = callbacks_;
  }
  for (const auto& cb : callbacks) (*cb)(handle.pid, reason);
}

// `clock` is held by reference and must outlive the task. A handle without a `child` gets no
// signal here; it is only marked and unlisted.
base::Task<types::Result<void>> ProcessManager::terminate_process(ProcessHandlePtr handle,
                                                                  std::chrono::milliseconds grace,
                                                                  base::Clock& clock) {
  LK_LOG(info, kProcessTarget, "Terminating process {} for node {}", handle->pid, handle->node_id);
  {
    std::lock_guard lock(handle->state->mu);
    if (!handle->state->exit) handle->state->status = "Stopping";
  }
  if (handle->child && !handle->state->exit_status()) {
    // Made before SIGTERM goes out, so an exit that follows at once is not missed.
    base::Notify::Waiter waiter(handle->state->exited);
    (void)handle->child->signal(SIGTERM);
    // Covers an exit recorded between the outer check and the making of the waiter, whose notify
    // came too early for it; without this the full grace would be waited out.
    if (!handle->state->exit_status()) {
      (void)co_await base::timeout(grace, waiter.wait(), clock);
    }
    // The recorded exit decides, not the result of the timeout, so an exit right at the deadline
    // still counts as graceful.
    if (!handle->state->exit_status()) {
      LK_LOG(warn, kProcessTarget, "Process {} did not terminate gracefully, forcing kill",
             handle->pid);
      // A failed kill matters only while no exit is recorded; the child may have ended in between.
      if (auto k = handle->child->kill(); !k && !handle->state->exit_status()) {
        co_return std::unexpected(
            types::Error::execution(fmt::format("Failed to kill process: {}", k.error().message)));
      }
    }
  }
  {
    std::lock_guard lock(handle->state->mu);
    // The exit after SIGKILL is not awaited, so it may still be unrecorded here. When it arrives,
    // record_exit replaces "Stopped" with its own status.
    if (!handle->state->exit) handle->state->status = "Stopped";
  }
  {
    std::lock_guard lock(mu_);
    // The erase in report_exit then finds nothing to remove, but the exit callbacks still run from
    // there.
    processes_.erase(handle->pid);
  }
  LK_LOG(info, kProcessTarget, "Process {} terminated", handle->pid);
  co_return types::Result<void>{};
}

}  // namespace larkspindle::multiprocess
