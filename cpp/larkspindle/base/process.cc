#include "larkspindle/base/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/buffer.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "larkspindle/base/env.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"

extern char** environ;

namespace larkspindle::base {
namespace detail {

// State shared by the Child handle and the task that reaps the process.
struct ProcessShared {
  std::mutex mu;
  pid_t pid = -1;
  bool group = false;  // the child leads its own process group
  bool reaped = false;
  bool kill_on_drop = true;

  // REQUIRES: mu held. Signals the child (or its group) unless it has been reaped: a reaped
  // process id may already belong to someone else.
  int signal_locked(int signo) const {
    if (reaped) return 0;
    const pid_t target = group ? -pid : pid;
    if (::kill(target, signo) == 0) return 0;
    return errno;
  }
};

namespace {
std::atomic<bool> g_pidfd_disabled{false};
}  // namespace

void set_pidfd_disabled_for_testing(bool disabled) { g_pidfd_disabled.store(disabled); }

}  // namespace detail

namespace {

using asio::posix::stream_descriptor;

std::string os_text(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text (possibly not `buf`).
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

ProcessError os_error(std::string_view what, int err) {
  return ProcessError{fmt::format("{}: {}", what, os_text(err)), err};
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Makes sure a descriptor does not sit on 0, 1 or 2, where the child's dup2 calls could clobber
// it before it is used (only possible when this process runs with a standard stream closed).
int lift_above_stdio(int fd) {
  if (fd > 2) return fd;
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return lifted;
}

ProcessResult<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(os_error("failed to create a pipe", errno));
  const int r = lift_above_stdio(fds[0]);
  const int w = lift_above_stdio(fds[1]);
  if (r < 0 || w < 0) {
    const int err = errno;
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    return std::unexpected(os_error("failed to create a pipe", err));
  }
  return std::pair<Fd, Fd>{Fd(r), Fd(w)};
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file to execute for argv[0]: as given when it names a path, else the first executable
// match in PATH (an empty PATH entry is the working directory).
ProcessResult<std::string> resolve_program(const std::string& name, const std::string& path_var) {
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return std::unexpected(os_error("failed to spawn \"\"", ENOENT));
  int last_error = ENOENT;
  std::size_t pos = 0;
  while (pos <= path_var.size()) {
    const auto colon = path_var.find(':', pos);
    std::string_view dir = std::string_view(path_var).substr(
        pos, colon == std::string::npos ? std::string::npos : colon - pos);
    pos = colon == std::string::npos ? path_var.size() + 1 : colon + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = fmt::format("{}/{}", dir, name);
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) last_error = EACCES;
  }
  return std::unexpected(os_error(fmt::format("failed to spawn \"{}\"", name), last_error));
}

// Everything the forked child needs, prepared before the fork so the child only makes
// async-signal-safe calls.
struct ForkPlan {
  std::string program;
  std::vector<std::string> argv_storage;
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string cwd;
  std::array<int, 3> stdio_fds{-1, -1, -1};  // -1: inherit
  bool new_group = true;
  pid_t parent = 0;
};

struct ChildFailure {
  int stage;  // 1: chdir, 2: exec
  int err;
};

[[noreturn]] void child_fail(int report_fd, int stage) {
  const ChildFailure f{stage, errno};
  [[maybe_unused]] auto n = ::write(report_fd, &f, sizeof f);
  ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void child_exec(const ForkPlan& plan, int report_fd) {
  if (plan.new_group) ::setpgid(0, 0);
  // Die with this process. The signal follows the thread that forked, which is why forks happen
  // on the one spawner thread that never ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != plan.parent) ::_exit(127);  // the parent is already gone
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  }
  for (int i = 0; i < 3; ++i) {
    if (plan.stdio_fds[i] >= 0 && ::dup2(plan.stdio_fds[i], i) < 0) child_fail(report_fd, 2);
  }
  if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) child_fail(report_fd, 1);
    // Nothing but 0, 1, 2 reaches the program (the report pipe closes on exec).
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
  ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  child_fail(report_fd, 2);
}

// The one thread that forks. It never ends, so the children's parent-death signal fires only
// when this process dies, not when some short-lived pool thread exits.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* spawner = new Spawner();  // never destroyed: the thread runs to process end
    return *spawner;
  }

  void run(std::move_only_function<void()> job) {
    bool done = false;
    std::unique_lock lock(mu_);
    jobs_.push_back(Job{std::move(job), &done});
    cv_.notify_all();
    done_cv_.wait(lock, [&] { return done; });
  }

 private:
  struct Job {
    std::move_only_function<void()> fn;
    bool* done;
  };

  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job.fn();
      lock.lock();
      *job.done = true;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Job> jobs_;
};

std::vector<std::string> build_environment(const Command& cmd, std::string& path_var) {
  std::map<std::string, std::string> env;
  if (!cmd.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      env.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  path_var = env_text("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  for (const auto& [name, value] : cmd.env_overrides) {
    if (value) {
      env.insert_or_assign(name, *value);
      if (name == "PATH") path_var = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(fmt::format("{}={}", name, value));
  return out;
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current;
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        (current.sa_flags & SA_SIGINFO) == 0) {
      struct sigaction ign;
      std::memset(&ign, 0, sizeof ign);
      ign.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

// Reaps the process once it has exited (its exit was observed already).
ExitStatus reap(detail::ProcessShared& shared) {
  std::lock_guard lock(shared.mu);
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(shared.pid, &raw, 0);
  } while (r < 0 && errno == EINTR);
  shared.reaped = true;
  // ECHILD: someone else reaped it (SIGCHLD set to ignore); the status is lost.
  return r == shared.pid ? decode_status(raw) : ExitStatus{};
}

// A descriptor that becomes readable when the process exits: its pidfd, or (without pidfd
// support) an eventfd that a helper thread signals after waiting for the exit without reaping.
ProcessResult<Fd> exit_notifier(pid_t pid) {
  if (!detail::g_pidfd_disabled.load()) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
      return Fd(static_cast<int>(fd));
    }
    if (errno != ENOSYS && errno != EPERM) {
      return std::unexpected(os_error("failed to watch the child process", errno));
    }
#endif
  }
  const int efd = ::eventfd(0, EFD_CLOEXEC);
  if (efd < 0) return std::unexpected(os_error("failed to watch the child process", errno));
  const int signal_fd = ::dup(efd);
  if (signal_fd < 0) {
    const int err = errno;
    ::close(efd);
    return std::unexpected(os_error("failed to watch the child process", err));
  }
  std::thread([pid, signal_fd] {
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(signal_fd, &one, sizeof one);
    ::close(signal_fd);
  }).detach();
  return Fd(efd);
}

Task<void> watch_exit(std::shared_ptr<detail::ProcessShared> shared, stream_descriptor notifier,
                      OneshotSender<ExitStatus> tx) {
  // Not cancellable from outside: nobody aborts this task, so the process is always reaped.
  std::error_code ec;
  co_await notifier.async_wait(stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // The exit could not be observed here (the descriptor failed): wait for it where blocking
    // is allowed, so the process is still reaped.
    auto status = co_await spawn_blocking([shared] { return reap(*shared); }).join();
    (void)tx.send(status ? *status : ExitStatus{});
    co_return;
  }
  (void)tx.send(reap(*shared));
}

Task<void> read_pipe(stream_descriptor pipe, Sender<std::string> tx, OutputMode mode) {
  std::vector<char> buf(std::size_t{64} * 1024);
  std::string pending;
  for (;;) {
    std::error_code ec;
    const std::size_t n = co_await pipe.async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    if (mode == OutputMode::kChunks) {
      if (!co_await tx.send(std::string(buf.data(), n))) co_return;  // receiver gone
      continue;
    }
    pending.append(buf.data(), n);
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      std::size_t end = nl;
      if (end > start && pending[end - 1] == '\r') --end;
      if (!co_await tx.send(pending.substr(start, end - start))) co_return;
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) (void)co_await tx.send(std::move(pending));
}

Task<void> write_pipe(stream_descriptor pipe, Receiver<std::string> rx) {
  while (auto chunk = co_await rx.recv()) {
    std::error_code ec;
    co_await asio::async_write(pipe, asio::buffer(*chunk),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // the child closed its end: later sends fail once `rx` is gone
  }
}

Executor io_executor() {
  return current_flavor() == RuntimeFlavor::kMultiThread ? current_executor()
                                                         : Runtime::get().next_worker();
}

// The child's side of the plan: program, argv and environment as the exec call takes them. The
// pointer vectors point into the plan's own strings, so the plan is filled in place.
ProcessResult<void> plan_exec(const Command& command, ForkPlan& plan) {
  std::string path_var;
  plan.env_storage = build_environment(command, path_var);
  auto program = resolve_program(command.argv[0], path_var);
  if (!program) return std::unexpected(program.error());
  plan.program = std::move(*program);
  plan.argv_storage = command.argv;
  for (auto& a : plan.argv_storage) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.env_storage) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.cwd = command.cwd;
  plan.new_group = command.new_process_group;
  plan.parent = ::getpid();
  return {};
}

// Both ends of the three standard streams: `parent` holds the ends this process keeps (pipes
// only), `child` the descriptors the child gets (pipe ends or /dev/null; empty: inherited).
struct StdioEnds {
  std::array<Fd, 3> parent;
  std::array<Fd, 3> child;
};

ProcessResult<void> open_stdio(const Command& command, StdioEnds& ends, ForkPlan& plan) {
  const std::array<Stdio, 3> modes{command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::kPipe) {
      auto p = make_pipe();
      if (!p) return std::unexpected(p.error());
      // stdin: the child reads; stdout/stderr: the child writes.
      if (i == 0) {
        ends.child[i] = std::move(p->first);
        ends.parent[i] = std::move(p->second);
      } else {
        ends.child[i] = std::move(p->second);
        ends.parent[i] = std::move(p->first);
      }
    } else if (modes[i] == Stdio::kNull) {
      const int fd =
          lift_above_stdio(::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (fd < 0) return std::unexpected(os_error("failed to open /dev/null", errno));
      ends.child[i] = Fd(fd);
    }
    plan.stdio_fds[i] = ends.child[i].get();
  }
  if (command.stdin_mode == Stdio::kPipe) ignore_sigpipe_once();
  return {};
}

ProcessResult<pid_t> fork_child(const ForkPlan& plan, int report_fd) {
  pid_t pid = -1;
  int fork_errno = 0;
  Spawner::get().run([&] {
    pid = ::fork();
    if (pid == 0) child_exec(plan, report_fd);
    if (pid < 0) fork_errno = errno;
  });
  if (pid < 0) return std::unexpected(os_error("failed to fork", fork_errno));
  return pid;
}

// The child reports a failed chdir or exec on the report pipe; a successful exec closes its end
// (close-on-exec), so the read ends with nothing.
std::optional<ChildFailure> read_exec_failure(int report_fd) {
  ChildFailure failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t n =
        ::read(report_fd, reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (got != sizeof failure) return std::nullopt;
  return failure;
}

// The failed child has already exited: it is reaped here, and the failure worded.
ProcessError exec_failure_error(pid_t pid, const ChildFailure& failure, const Command& command) {
  int ignored;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  if (failure.stage == 1) {
    return os_error(fmt::format("failed to change directory to \"{}\"", command.cwd), failure.err);
  }
  return os_error(fmt::format("failed to spawn \"{}\"", command.argv[0]), failure.err);
}

// The channels of the piped streams, each fed or drained by its own task on `ex`.
struct StdioChannels {
  Sender<std::string> stdin_tx;
  Receiver<std::string> stdout_rx;
  Receiver<std::string> stderr_rx;
};

StdioChannels start_stdio_pumps(const Executor& ex, std::array<Fd, 3>& parent_ends,
                                const Command& command) {
  StdioChannels out;
  const std::size_t cap = std::max<std::size_t>(command.channel_capacity, 1);
  if (parent_ends[0].get() >= 0) {
    auto [tx, rx] = channel<std::string>(cap);
    out.stdin_tx = std::move(tx);
    spawn_on(ex, write_pipe(stream_descriptor(ex, parent_ends[0].release()), std::move(rx)))
        .detach();
  }
  for (int i = 1; i < 3; ++i) {
    if (parent_ends[i].get() < 0) continue;
    auto [tx, rx] = channel<std::string>(cap);
    (i == 1 ? out.stdout_rx : out.stderr_rx) = std::move(rx);
    spawn_on(ex, read_pipe(stream_descriptor(ex, parent_ends[i].release()), std::move(tx),
                           command.output_mode))
        .detach();
  }
  return out;
}

}  // namespace

std::string ExitStatus::to_string() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    const char* name = sigabbrev_np(*signal);
    return name != nullptr ? fmt::format("signal: {} (SIG{})", *signal, name)
                           : fmt::format("signal: {}", *signal);
  }
  return "exit status: unknown";
}

ProcessResult<Child> Child::spawn(const Command& command) {
  if (command.argv.empty()) {
    return std::unexpected(ProcessError{"failed to spawn: empty argument list", 0});
  }
  ForkPlan plan;
  auto planned = plan_exec(command, plan);
  if (!planned) return std::unexpected(planned.error());
  StdioEnds ends;
  auto opened = open_stdio(command, ends, plan);
  if (!opened) return std::unexpected(opened.error());
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  auto forked = fork_child(plan, report->second.get());
  if (!forked) return std::unexpected(forked.error());
  const pid_t pid = *forked;
  // Also set the group from this side, so a signal sent right after spawn reaches the group
  // even if the child has not run yet (EACCES after the exec is harmless).
  if (command.new_process_group) ::setpgid(pid, pid);
  report->second.reset();
  for (auto& fd : ends.child) fd.reset();
  if (auto failure = read_exec_failure(report->first.get())) {
    return std::unexpected(exec_failure_error(pid, *failure, command));
  }

  auto shared = std::make_shared<detail::ProcessShared>();
  shared->pid = pid;
  shared->group = command.new_process_group;
  shared->kill_on_drop = command.kill_on_drop;
  Child child(shared);

  const Executor ex = io_executor();
  auto notifier = exit_notifier(pid);
  if (!notifier) {
    // Without a way to observe the exit the child cannot be supervised: stop it.
    {
      std::lock_guard lock(shared->mu);
      shared->signal_locked(SIGKILL);
    }
    reap(*shared);
    return std::unexpected(notifier.error());
  }
  auto [exit_tx, exit_rx] = oneshot<ExitStatus>();
  child.exit_rx_ = std::move(exit_rx);
  spawn_on(ex, watch_exit(shared, stream_descriptor(ex, notifier->release()), std::move(exit_tx)))
      .detach();

  StdioChannels pumps = start_stdio_pumps(ex, ends.parent, command);
  child.stdin_ = std::move(pumps.stdin_tx);
  child.stdout_ = std::move(pumps.stdout_rx);
  child.stderr_ = std::move(pumps.stderr_rx);
  return child;
}

Child::Child(std::shared_ptr<detail::ProcessShared> shared) : shared_(std::move(shared)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    exit_rx_ = std::move(other.exit_rx_);
    status_ = other.status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  auto shared = std::move(shared_);
  if (!shared || !shared->kill_on_drop) return;
  std::lock_guard lock(shared->mu);
  // The exit watcher reaps the process once the kill lands.
  shared->signal_locked(SIGKILL);
}

pid_t Child::id() const { return shared_->pid; }

Sender<std::string> Child::take_stdin() { return std::move(stdin_); }
Receiver<std::string> Child::take_stdout() { return std::move(stdout_); }
Receiver<std::string> Child::take_stderr() { return std::move(stderr_); }

Task<ExitStatus> Child::wait() {
  if (status_) co_return *status_;
  auto r = co_await exit_rx_.recv();
  status_ = r ? *r : ExitStatus{};
  co_return *status_;
}

Task<std::optional<ExitStatus>> Child::wait_for(Duration limit, Clock& clock) {
  if (status_) co_return status_;
  auto r = co_await timeout(limit, wait(), clock);
  if (r) co_return *r;
  co_return std::nullopt;
}

std::optional<ExitStatus> Child::try_wait() {
  if (!status_) {
    if (auto r = exit_rx_.try_recv()) status_ = *r;
  }
  return status_;
}

ProcessResult<void> Child::signal(int signo) {
  std::lock_guard lock(shared_->mu);
  if (const int err = shared_->signal_locked(signo); err != 0) {
    return std::unexpected(
        os_error(fmt::format("failed to send signal {} to process {}", signo, shared_->pid), err));
  }
  return {};
}

ProcessResult<void> Child::kill() { return signal(SIGKILL); }

Task<ExitStatus> Child::terminate(Duration grace, Clock& clock) {
  if (status_) co_return *status_;
  (void)signal(SIGTERM);
  if (auto st = co_await wait_for(grace, clock)) co_return *st;
  (void)kill();
  co_return co_await wait();
}

namespace {
Task<std::string> collect(Receiver<std::string> rx) {
  std::string out;
  while (auto chunk = co_await rx.recv()) out += *chunk;
  co_return out;
}

// Starts `command` with its output piped whole and its stdin piped only when there is input.
ProcessResult<Child> spawn_for_run(Command& command, bool with_input) {
  command.stdin_mode = with_input ? Stdio::kPipe : Stdio::kNull;
  command.stdout_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kPipe;
  command.output_mode = OutputMode::kChunks;
  return Child::spawn(command);
}
}  // namespace

Task<ProcessResult<ProcessOutput>> run_process(Command command, std::optional<std::string> input) {
  auto child = spawn_for_run(command, input.has_value());
  if (!child) co_return std::unexpected(child.error());
  if (input) {
    auto in = child->take_stdin();
    (void)co_await in.send(std::move(*input));
  }  // the sender goes here: the child sees the end of its input
  auto err_job = spawn(collect(child->take_stderr()));
  ProcessOutput out;
  out.stdout_text = co_await collect(child->take_stdout());
  auto err_text = co_await err_job.join();
  if (err_text) out.stderr_text = std::move(*err_text);
  out.status = co_await child->wait();
  co_return out;
}

Task<ProcessResult<ProcessOutput>> run_process(Command command, std::optional<std::string> input,
                                               Duration limit) {
  auto child = spawn_for_run(command, input.has_value());
  if (!child) co_return std::unexpected(child.error());
  auto out_job = spawn(collect(child->take_stdout()));
  auto err_job = spawn(collect(child->take_stderr()));
  if (input) {
    auto in = child->take_stdin();
    (void)co_await in.send(std::move(*input));
  }
  // The limit covers the exit and the end of both outputs: a descendant that keeps the pipes
  // open after the tool itself exited cannot hold the caller either.
  auto finish = [](Child* c, JoinHandle<std::string>* o,
                   JoinHandle<std::string>* e) -> Task<ProcessOutput> {
    ProcessOutput out;
    out.status = co_await c->wait();
    if (auto text = co_await o->join()) out.stdout_text = std::move(*text);
    if (auto text = co_await e->join()) out.stderr_text = std::move(*text);
    co_return out;
  };
  auto done = co_await timeout(limit, finish(&*child, &out_job, &err_job));
  if (!done) {
    // The whole group goes, so helpers the tool started are stopped with it.
    (void)child->kill();
    (void)co_await child->wait();
    out_job.abort();
    err_job.abort();
    co_return std::unexpected(ProcessError{
        fmt::format("timed out after {}s", std::chrono::duration<double>(limit).count()),
        ETIMEDOUT});
  }
  ProcessOutput out = std::move(*done);
  co_return out;
}

}  // namespace larkspindle::base
