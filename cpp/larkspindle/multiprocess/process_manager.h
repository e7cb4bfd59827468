#pragma once

// Starts the child Python process of a node (the runner module), forwards its standard error
// to the log (standard output is drained too, so a chatty node never blocks), watches for its
// exit and reports it, and terminates it on request.
//
// The node's params travel on standard input as compact JSON, which is then closed; nothing
// secret ever appears on the command line. Exits are observed through the process layer (no
// polling), and every exit is reported to the callbacks registered with `on_exit`; callbacks
// registered before a spawn can never miss that child's exit.
//
// Thread safety: every operation may run on any thread or task. Dropping the manager kills the
// children still listed (SIGKILL), so no child outlives its node by accident.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "larkspindle/base/process.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/task.h"
#include "larkspindle/multiprocess/multiprocess_config.h"
#include "larkspindle/types/error.h"

namespace larkspindle::multiprocess {

inline constexpr const char* kProcessTarget =
    "larkspindle_core::python::multiprocess::process_manager";
inline constexpr const char* kRunnerModule = "larkspindle.core.multiprocessing.runner";

struct ProcessSpawnConfig {
  std::string python_executable = "python";
  std::vector<std::string> python_path;
  std::vector<std::string> register_modules;
  std::optional<std::string> working_dir;
  std::map<std::string, std::string> env;
  bool capture_output = true;
};

enum class ExitKind { kNormal, kError, kKilled, kTimeout };
struct ExitReason {
  ExitKind kind = ExitKind::kNormal;
  int code = 0;
  // "Normal", "Error(3)", "Killed", "Timeout".
  std::string debug() const;
  static ExitReason from_status(const base::ExitStatus& st);
};

// What the exit monitor learns, shared by every copy of a handle.
struct ChildState {
  std::mutex mu;
  std::optional<base::ExitStatus> exit;     // guarded by mu
  std::deque<std::string> stderr_tail;      // last lines of standard error, guarded by mu
  std::string status = "Starting";          // "Starting", "Stopping", "Stopped", "Failed: ..."
  std::atomic<std::uint32_t> exit_word{0};  // bumped (and futex-woken) when the child exits
  base::Notify exited;                      // notify_waiters at exit
  // While standard error is relayed and not yet at its end. The exit is recorded once it has
  // ended (or after a short while, for a descendant that keeps it open), so the exit's text
  // carries the child's last error lines however the two arrive.
  std::atomic<bool> stderr_open{false};
  base::Notify stderr_closed;  // notify_waiters when standard error ends

  std::optional<base::ExitStatus> exit_status();
  // The last non-empty line of standard error, if any.
  std::string last_stderr_line();
};

struct ProcessHandle {
  std::string node_id;
  std::string node_type;
  std::string session_id;
  std::chrono::steady_clock::time_point started_at;
  std::uint32_t pid = 0;
  std::shared_ptr<ChildState> state;
  std::shared_ptr<base::Child> child;  // signals only; the exit monitor owns the waiting
  std::string container_id;            // a node run in a container: its id (no `child` then)
};
using ProcessHandlePtr = std::shared_ptr<ProcessHandle>;

using ExitCallback = std::function<void(std::uint32_t pid, const ExitReason& reason)>;

// A child's standard output or error as the runtime relogs it. The child is outside input:
// lines end at "\n" (a "\r" before it is dropped) or after kMaxLine bytes, whichever comes first,
// so a progress bar without newlines never grows a buffer; and what is relogged is limited to a
// burst of kBurstBytes refilled at kBytesPerSecond, and kLifetimeBytes over the child's life.
// Lines past the limits are counted, and the count is logged once relogging resumes or the
// stream ends. Every line still reaches `on_line` (the stderr tail keeps the last ones).
class ChildOutputRelay {
 public:
  static constexpr std::size_t kMaxLine = std::size_t{64} * 1024;
  static constexpr std::uint64_t kBurstBytes = std::uint64_t{256} * 1024;
  static constexpr std::uint64_t kBytesPerSecond = std::uint64_t{64} * 1024;
  static constexpr std::uint64_t kLifetimeBytes = std::uint64_t{16} * 1024 * 1024;
  // relog(line) writes a line to the log; note(text) writes a note about suppressed lines.
  using Sink = std::function<void(std::string_view)>;

  ChildOutputRelay(Sink relog, Sink note, Sink on_line = {})
      : relog_(std::move(relog)), note_(std::move(note)), on_line_(std::move(on_line)) {}
  // The next bytes of the stream, cut anywhere; `now` drives the rate limit.
  void feed(std::string_view bytes, std::chrono::steady_clock::time_point now);
  // End of stream: the unterminated last line, and the count of suppressed lines.
  void finish(std::chrono::steady_clock::time_point now);
  std::uint64_t suppressed_total() const { return suppressed_total_; }

 private:
  void line(std::string_view text, std::chrono::steady_clock::time_point now);

  Sink relog_, note_, on_line_;
  std::string partial_;
  double tokens_ = kBurstBytes;
  std::optional<std::chrono::steady_clock::time_point> refilled_;
  std::uint64_t relogged_ = 0;
  std::uint64_t suppressed_ = 0;  // since the last note
  std::uint64_t suppressed_total_ = 0;
  bool capped_ = false;
};

// Where a child's standard output and error go: relayed to the log by ChildOutputRelay (the
// stderr tail kept for error texts), left to this process's streams, or standard error appended
// to a file (standard output inherited).
enum class ChildOutput { kRelay, kInherit, kAppendToFile };

// One child process of a node, described whole. Every child the runtime starts on this host
// (the executor's Python nodes, the source-Python plugins' runners) goes through spawn_child,
// and then registers with the handshake of child_registration.h.
struct ChildLaunch {
  std::vector<std::string> argv;  // argv[0] is the program
  std::string node_type, node_id, session_id;
  std::vector<std::pair<std::string, std::string>> env;  // over this process's environment
  std::optional<std::string> working_dir;
  ChildOutput output = ChildOutput::kRelay;
  std::string stderr_file;  // kAppendToFile
};

class ProcessManager : public std::enable_shared_from_this<ProcessManager> {
 public:
  explicit ProcessManager(const MultiprocessConfig& config);
  ~ProcessManager();

  // The argument list after the interpreter: "-m", the runner, "--node-type", ... ,
  // "--params-stdin", then "--register-module" x for each registered module.
  std::vector<std::string> runner_args(const std::string& node_type, const std::string& node_id,
                                       const std::string& session_id) const;

  base::Task<types::Result<ProcessHandlePtr>> spawn_node_process(std::string node_type,
                                                                 std::string node_id,
                                                                 std::string session_id,
                                                                 nlohmann::json params);
  // Starts the child with a pipe on its standard input (the caller takes it from the handle's
  // child, writes and drops it), lists it, relays its output and arms its exit monitor. Fails
  // with Execution carrying the system's text when it cannot be started.
  base::Task<types::Result<ProcessHandlePtr>> spawn_child(ChildLaunch launch);
  void on_exit(ExitCallback callback);
  // SIGTERM, up to `grace` (on `clock`) for the exit, then SIGKILL (with a WARN first).
  base::Task<types::Result<void>> terminate_process(ProcessHandlePtr handle,
                                                    std::chrono::milliseconds grace,
                                                    base::Clock& clock = base::system_clock());

  // A node process this manager did not spawn (one run in a container): listed like a child
  // until its watcher reports the end with `finish_external`, which records the exit, wakes
  // its waiters and tells the exit callbacks, as for a child.
  void adopt(ProcessHandlePtr handle);
  void finish_external(const ProcessHandlePtr& handle, const base::ExitStatus& status);
  // Records the exit in the handle's state (once) and wakes everyone waiting on it.
  static void record_exit(ProcessHandle& handle, const base::ExitStatus& status);

  ProcessSpawnConfig spawn_config() const;
  void set_spawn_config(ProcessSpawnConfig config);
  std::size_t live_count() const;

 private:
  static base::Task<void> monitor(std::weak_ptr<ProcessManager> self, ProcessHandlePtr handle,
                                  std::shared_ptr<base::Child> child);
  void report_exit(const ProcessHandle& handle, const base::ExitStatus& status);

  mutable std::mutex mu_;
  ProcessSpawnConfig spawn_;                                    // guarded by mu_
  std::map<std::uint32_t, ProcessHandlePtr> processes_;         // guarded by mu_
  std::vector<std::shared_ptr<const ExitCallback>> callbacks_;  // guarded by mu_
};

}  // namespace larkspindle::multiprocess
