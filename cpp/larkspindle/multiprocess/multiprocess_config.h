#pragma once

// Settings of the multiprocess executor: read from an optional `runtime.toml` in the working
// directory, then adjusted from PYTHON_EXECUTABLE, PYTHON_ENV_MODE, PYTHON_VERSION and
// LARKSPINDLE_INIT_TIMEOUT_SECS. Plain data; each executor keeps its own copy.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/pyenv/python_env_config.h"
#include "larkspindle/types/error.h"

namespace larkspindle::multiprocess {

enum class DockerFallbackPolicy { kAllow, kDeny, kAllowWithWarning };
std::string_view docker_fallback_policy_name(DockerFallbackPolicy p);

using pyenv::PythonEnvConfig;
using pyenv::PythonEnvMode;

struct MultiprocessConfig {
  std::optional<std::size_t> max_processes_per_session = 10;
  std::size_t channel_capacity = 100;     // 1000 when runtime.toml exists but lacks the key
  std::uint64_t init_timeout_secs = 300;  // READY wait
  std::string python_executable;          // PYTHON_EXECUTABLE, else "python3"
  bool enable_backpressure = true;
  DockerFallbackPolicy docker_fallback_policy = DockerFallbackPolicy::kAllowWithWarning;
  std::vector<std::string> python_path;  // extra PYTHONPATH entries of the children
  PythonEnvConfig python_env;            // the `python_env` table

  static MultiprocessConfig defaults();
  // Reads `path` (default "runtime.toml") when it exists, then the environment overrides.
  // ConfigError "Failed to read config file {}: {}" (with the OS reason, e.g. a folder of that
  // name) or "Failed to parse TOML config: {}".
  static types::Result<MultiprocessConfig> load(std::string_view path = "runtime.toml");
  // The same from TOML text (no file, no overrides).
  static types::Result<MultiprocessConfig> from_toml(std::string_view text);
};

// now + `secs` on the steady clock, saturated: a limit too large to count never comes.
std::chrono::steady_clock::time_point deadline_in(std::uint64_t secs);

}  // namespace larkspindle::multiprocess
