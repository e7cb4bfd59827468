#pragma once

// The two ways a managed environment is built, behind one interface:
// - UvBackend drives the outside `uv` tool (find or install the Python, create the environment,
//   install the requirements);
// - SystemBackend uses the system `python3`: its venv module and then the environment's pip.
//
// Every child process has a time limit (ToolLimits); one that runs over is killed and reaped
// and the operation fails with an Execution error naming the command. Children inherit the
// environment and working folder; their output is captured whole (decoded as UTF-8, invalid
// sequences replaced).
//
// Thread safety: backends hold no mutable state and are shared between threads.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/base/clock.h"
#include "larkspindle/base/process.h"
#include "larkspindle/base/task.h"
#include "larkspindle/types/error.h"

namespace larkspindle::pyenv {

inline constexpr const char* kUvTarget = "larkspindle_py_env::uv_backend";
inline constexpr const char* kSystemTarget = "larkspindle_py_env::system_backend";

struct EnvLease;  // python_env_manager.h

// A managed environment as handed to callers.
struct VenvInfo {
  std::filesystem::path venv_path;   // base folder / name
  std::filesystem::path python_exe;  // venv_path / "bin" / "python" (not checked)
  std::string cache_key;             // the name it was created under
  // Set by PythonEnvManager::ensure_env: while any copy lives the environment counts as in use
  // and eviction leaves it alone.
  std::shared_ptr<const EnvLease> lease;
};

// How long each kind of child may run.
struct ToolLimits {
  base::Duration quick = std::chrono::seconds(60);  // --version, "python find", the probes
  base::Duration build = std::chrono::minutes(30);  // Python install, venv creation, installs
};

class EnvBackend {
 public:
  virtual ~EnvBackend() = default;
  // The interpreter environments are built from (a path or a command name).
  virtual base::Task<types::Result<std::string>> find_python(std::string version) const = 0;
  virtual base::Task<types::Result<VenvInfo>> create_venv(std::string interpreter,
                                                          std::filesystem::path base,
                                                          std::string name) const = 0;
  // An empty list succeeds at once, writing and running nothing.
  virtual base::Task<types::Result<void>> install_requirements(
      VenvInfo env, std::vector<std::string> requirements) const = 0;
  // dir / "bin" / "python".
  std::filesystem::path python_path(const std::filesystem::path& dir) const;

  const ToolLimits& limits() const { return limits_; }
  void set_limits(ToolLimits limits) { limits_ = limits; }

 private:
  ToolLimits limits_;
};

// <home>/.config/larkspindle/bin/uv (home as resolved by user_home_dir()).
std::filesystem::path default_uv_path();

// HOME, else USERPROFILE (used as they stand); with neither, a private folder of this user
// ("larkspindle-{uid}" in the temporary folder, created 0700 and checked to be a real folder
// owned by this user and closed to others), never a shared path whose content someone else
// could place. Fails when that folder cannot be made private.
types::Result<std::filesystem::path> user_home_dir();

// The requirement file written into an environment: "requirements-{pid}-{ns}.txt".
std::filesystem::path requirements_file_path(const std::filesystem::path& venv);
// Writes the requirements joined by "\n" (none after the last); Execution "Failed to write
// requirements.txt to {}: {}" on failure.
types::Result<void> write_requirements_file(const std::filesystem::path& file,
                                            const std::vector<std::string>& requirements);

// Runs a command to its end under `limit`: the output on any exit status, an Execution error
// "`{command}` timed out after {limit}; it was killed" on time-out, and `spawn_error` (given
// the OS text) when it cannot start.
struct ToolRun {
  base::ExitStatus status;
  std::string stdout_text;  // UTF-8, invalid sequences replaced
  std::string stderr_text;
};
base::Task<types::Result<ToolRun>> run_tool(
    std::vector<std::string> argv, base::Duration limit,
    std::function<types::Error(const std::string& os_text)> spawn_error);

class UvBackend final : public EnvBackend {
 public:
  // find_python runs "uv python install {version}" before looking the version up, in every
  // managed mode: an already installed version costs uv a quick check. When the install fails
  // (offline, downloads turned off) but uv finds the version, that interpreter is used (with a
  // warning); when both fail, the install's error is the answer.
  explicit UvBackend(std::filesystem::path uv_path) : uv_path_(std::move(uv_path)) {}

  // UV_BINARY_PATH when something exists there; "uv" when "uv --version" runs (the first PATH
  // entry holding it, else the bare name); default_uv_path() when it exists; else ConfigError
  // "uv not found. Install uv (https://docs.astral.sh/uv/getting-started/installation/) or set
  // UV_BINARY_PATH, or use PythonEnvMode::System to fall back to system venv+pip.".
  static types::Result<std::filesystem::path> find_uv(ToolLimits limits = {});

  // Standard output of uv with `args`; Execution "Failed to execute uv {first}: {os}" or
  // "uv {args} failed (exit {status}):\n--- stdout ---\n{out}\n--- stderr ---\n{err}".
  base::Task<types::Result<std::string>> run_uv(std::vector<std::string> args,
                                                base::Duration limit) const;

  base::Task<types::Result<std::string>> find_python(std::string version) const override;
  base::Task<types::Result<VenvInfo>> create_venv(std::string interpreter,
                                                  std::filesystem::path base,
                                                  std::string name) const override;
  base::Task<types::Result<void>> install_requirements(
      VenvInfo env, std::vector<std::string> requirements) const override;

  const std::filesystem::path& uv_path() const { return uv_path_; }

 private:
  std::filesystem::path uv_path_;
};

class SystemBackend final : public EnvBackend {
 public:
  explicit SystemBackend(std::string python3 = "python3") : python3_(std::move(python3)) {}

  base::Task<types::Result<std::string>> find_python(std::string version) const override;
  base::Task<types::Result<VenvInfo>> create_venv(std::string interpreter,
                                                  std::filesystem::path base,
                                                  std::string name) const override;
  base::Task<types::Result<void>> install_requirements(
      VenvInfo env, std::vector<std::string> requirements) const override;

 private:
  std::string python3_;
};

}  // namespace larkspindle::pyenv
