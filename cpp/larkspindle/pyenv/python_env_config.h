#pragma once

// Settings of the managed Python environments (`PythonEnvConfig`): which backend builds them,
// how widely one is shared, the Python version, how many stay cached, where the cache lives and
// which requirements every environment gets. Plain data, copied by value.
//
// Text forms: the enumerations are written as their names ("system", "managed",
// "managed_with_python"; "global", "per_pipeline", "per_node"), matched exactly. In TOML (the
// `python_env` table of runtime.toml) an enumeration may also be a table with exactly one entry
// whose key is the name, and the whole record may be an array of its values in field order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/manifest/python_env.h"

namespace larkspindle::pyenv {

inline constexpr const char* kPyEnvTarget = "larkspindle_py_env";

enum class PythonEnvMode : std::uint8_t {
  kSystem = 0,             // the system python3 with venv and pip
  kManaged = 1,            // uv with an interpreter it finds; venv+pip when uv is missing
  kManagedWithPython = 2,  // as kManaged, and uv installs the requested Python first
};
std::string_view python_env_mode_name(PythonEnvMode mode);
std::optional<PythonEnvMode> python_env_mode_from_name(std::string_view name);

using manifest::EnvScope;

struct PythonEnvConfig {
  PythonEnvMode mode = PythonEnvMode::kSystem;
  EnvScope scope = EnvScope::kGlobal;  // callers pass the scope as a context text
  std::string python_version = "3.11";
  std::size_t max_cached_envs = 8;       // 0 counts as 1: the newest environment always stays
  std::optional<std::string> cache_dir;  // absent: <home>/.config/larkspindle/envs
  std::vector<std::string> base_deps;    // empty: the Python client package (see the manager)

  // The defaults with PYTHON_ENV_MODE (lower-cased: system; managed or uv; managed_with_python,
  // managed-with-python, uv_python or uv-python; anything else warns and changes nothing) and a
  // non-blank PYTHON_VERSION (taken as it stands) applied.
  static PythonEnvConfig from_env();
};

// TOML reading lives in python_env_config_toml.h (it pulls in the TOML library).

}  // namespace larkspindle::pyenv
