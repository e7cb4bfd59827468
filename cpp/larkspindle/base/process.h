#pragma once

// Child processes with piped standard streams, awaited asynchronously.
//
//   Command cmd{.argv = {"python3", "-u", "runner.py"}};
//   cmd.env_overrides = {{"PYTHONPATH", "/opt/x"}};
//   cmd.stdout_mode = Stdio::kPipe;
//   auto child = Child::spawn(cmd);              // Result: the OS error text on failure
//   auto out = child->take_stdout();             // lines, through a base channel
//   while (auto line = co_await out.recv()) ...
//   auto status = co_await child->terminate(2s);  // SIGTERM, 2 s grace, then SIGKILL
//
// Guarantees:
// - No shell: argv goes to execve as given. A program name without "/" is looked up in PATH
//   (the PATH given in `env_overrides` when there is one, else this process's).
// - No zombies: every child is reaped as soon as it exits, whether or not anyone waits for it.
// - No orphans: the child runs in its own process group (by default), and dropping a `Child`
//   whose process still runs kills that group with SIGKILL. The child also gets SIGKILL when
//   this process dies (parent-death signal).
// - Nothing blocks a runtime worker except the fork itself: exits are observed through a pidfd
//   and pipes are read by tasks on a runtime worker.
// - Writing to a child's stdin never raises SIGPIPE in this process: the first spawn with a piped
//   stdin sets SIGPIPE to "ignore" when it was left at its default (children get the defaults
//   back).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/clock.h"
#include "larkspindle/base/oneshot.h"
#include "larkspindle/base/task.h"

namespace larkspindle::base {

// A failure to start or signal a process; `message` carries the OS text, e.g.
// `failed to spawn "nope": No such file or directory (os error 2)`.
struct ProcessError {
  std::string message;
  int os_error = 0;  // errno, 0 when the failure did not come from the OS
};

template <class T>
using ProcessResult = std::expected<T, ProcessError>;

enum class Stdio {
  kInherit,  // share this process's stream
  kNull,     // /dev/null
  kPipe,     // a pipe to this process (see Child::take_stdin/take_stdout/take_stderr)
};

enum class OutputMode {
  kLines,   // one message per line, without the "\n" (and without a "\r" before it); a last
            // line without "\n" is delivered at end of stream
  kChunks,  // the bytes as read, in pieces of at most 64 KiB
};

struct Command {
  Command() = default;
  explicit Command(std::vector<std::string> arguments) : argv(std::move(arguments)) {}

  std::vector<std::string> argv;  // argv[0] is the program; REQUIRED non-empty
  // Working directory of the child; empty: this process's.
  std::string cwd;
  // Start from an empty environment instead of this process's.
  bool clear_env = false;
  // Applied in order over the starting environment: a value sets the variable, std::nullopt
  // removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_overrides;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kInherit;
  Stdio stderr_mode = Stdio::kInherit;
  OutputMode output_mode = OutputMode::kLines;
  // Capacity (in messages) of each output channel and of the stdin channel. When a consumer
  // falls behind, the pipe fills and the child blocks on its writes.
  std::size_t channel_capacity = 64;
  // Run the child in a process group of its own, so signals reach its descendants too.
  bool new_process_group = true;
  // Kill the child (its group, with new_process_group) when the Child object is dropped while
  // the process still runs.
  bool kill_on_drop = true;
};

// How a process ended.
struct ExitStatus {
  std::optional<int> code;    // exit code, when it exited normally
  std::optional<int> signal;  // the signal that ended it otherwise

  bool success() const { return code == 0; }
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  std::string to_string() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

namespace detail {
struct ProcessShared;
}  // namespace detail

// A running (or finished) child process. Move-only. One task at a time may wait on it.
class Child {
 public:
  // Starts the process. Fails with the OS text when the program cannot be found or executed,
  // the working directory cannot be entered, or pipes cannot be made.
  static ProcessResult<Child> spawn(const Command& command);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t id() const;

  // The pipes, each available once (an invalid handle when not piped or already taken).
  // Dropping every stdin sender closes the child's stdin. Each stdout/stderr receiver ends when
  // the child (and every process that inherited the pipe) has closed it and all output was
  // received; dropping the receiver closes the pipe for the child.
  Sender<std::string> take_stdin();
  Receiver<std::string> take_stdout();
  Receiver<std::string> take_stderr();

  // Waits for the process to end (it is reaped already when this returns). Cancel-safe.
  Task<ExitStatus> wait();
  // As wait(), but gives up after `limit` (the process keeps running).
  Task<std::optional<ExitStatus>> wait_for(Duration limit, Clock& clock = system_clock());
  // The status when the process has already ended.
  std::optional<ExitStatus> try_wait();

  // Sends a signal to the child (to its group with new_process_group). Does nothing once the
  // process has been reaped, so a recycled process id is never hit.
  ProcessResult<void> signal(int signo);
  ProcessResult<void> kill();  // SIGKILL

  // SIGTERM, then up to `grace` for the process to exit, then SIGKILL; gives the final status.
  Task<ExitStatus> terminate(Duration grace, Clock& clock = system_clock());

 private:
  explicit Child(std::shared_ptr<detail::ProcessShared> shared);
  void release();

  std::shared_ptr<detail::ProcessShared> shared_;
  OneshotReceiver<ExitStatus> exit_rx_;
  std::optional<ExitStatus> status_;
  Sender<std::string> stdin_;
  Receiver<std::string> stdout_;
  Receiver<std::string> stderr_;
};

// What `run_process` collects.
struct ProcessOutput {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs the command to its end with stdin closed (or `input` written to it), collecting stdout
// and stderr whole (the modes of `command` for these streams are ignored).
Task<ProcessResult<ProcessOutput>> run_process(Command command,
                                               std::optional<std::string> input = std::nullopt);

// As run_process, but the run (start to end of output) may take at most `limit`. When the limit
// runs out the child's process group is killed and reaped before this returns, and the result is
// a ProcessError "timed out after {limit}" with os_error ETIMEDOUT: a hanging tool never keeps
// its caller, or the locks the caller holds, forever.
Task<ProcessResult<ProcessOutput>> run_process(Command command, std::optional<std::string> input,
                                               Duration limit);

namespace detail {
// Tests only: observe exits with a helper thread instead of a pidfd, as on kernels without
// pidfd_open.
void set_pidfd_disabled_for_testing(bool disabled);
}  // namespace detail

}  // namespace larkspindle::base
