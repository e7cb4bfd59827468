#pragma once

// PythonEnvManager: a cache of Python virtual environments on disk, one folder per distinct
// (Python version, requirement list, scope context), each finished environment marked by its
// "larkspindle-env.json". Environments are built through an EnvBackend (uv, or the system
// python3 with venv and pip), reused while their metadata reads and their interpreter exists,
// and the least recently used ones are evicted beyond `max_cached_envs`.
//
//   auto mgr = PythonEnvManager::create(PythonEnvConfig::from_env());
//   auto env = co_await (*mgr)->ensure_env({"numpy>=1.26"}, "session:s1");
//   // run env->python_exe; keep `env` (its lease) while the environment is used
//
// Guarantees:
// - One ensure_env at a time per process (a process-wide lock, then the manager's own), so two
//   callers never build or evict the same folder at once; the second caller of a new
//   environment waits and then reuses it.
// - Requirements from callers carry no installer options (check_requirement); only the
//   manager's own base requirements (such as the "-e <client source>" it adds) may.
// - A folder without readable metadata is half-built: it is removed and rebuilt, never used.
// - Eviction never removes the environment just built, nor one whose lease is alive in this
//   process; a maximum of 0 counts as 1.
// - Every child process has a time limit (ToolLimits of the backend).
// Not guarded: other processes sharing the same cache folder.
//
// Thread safety: a manager is immutable after construction and shared by reference.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "larkspindle/base/sync.h"
#include "larkspindle/base/task.h"
#include "larkspindle/pyenv/env_backend.h"
#include "larkspindle/pyenv/python_env_config.h"
#include "larkspindle/types/error.h"

namespace larkspindle::pyenv {

// Marks an environment folder as in use by this process while it lives.
struct EnvLease {
  explicit EnvLease(std::filesystem::path dir);
  ~EnvLease();
  EnvLease(const EnvLease&) = delete;
  EnvLease& operator=(const EnvLease&) = delete;
  const std::filesystem::path path;
};
// Whether a lease on `dir` is alive in this process.
bool env_in_use(const std::filesystem::path& dir);

class PythonEnvManager {
 public:
  // Settings taken over. An empty `base_deps` becomes "-e {source}" of the local Python client
  // (LARKSPINDLE_PYTHON_SRC, else the workspace this was built from when it holds the client),
  // else "larkspindle-client". Cache folder: `cache_dir`, else <home>/.config/larkspindle/envs.
  // Backend: system mode → SystemBackend; otherwise uv when find_uv finds it, else SystemBackend
  // with a warning. Fails only when no home exists and no private folder can be made.
  static types::Result<std::shared_ptr<PythonEnvManager>> create(PythonEnvConfig config);
  // The same with a given backend (tests, benchmarks).
  static types::Result<std::shared_ptr<PythonEnvManager>> create_with_backend(
      PythonEnvConfig config, std::shared_ptr<const EnvBackend> backend);

  // An environment holding `base_deps` followed by `requirements`; see the guarantees above.
  // Errors: the check of a requirement or the version, the backend's errors unchanged, or
  // Execution "Failed to remove stale venv directory {}: {}" / "Failed to create cache directory
  // {}: {}".
  base::Task<types::Result<VenvInfo>> ensure_env(std::vector<std::string> requirements,
                                                 std::optional<std::string> scope_context) const;

  // Removes the least recently used environments beyond the maximum, never `keep` nor one in
  // use. Execution "Failed to read cache directory {}: {}" when the folder cannot be listed.
  types::Result<void> evict_lru(const std::filesystem::path& keep = {}) const;

  const PythonEnvConfig& config() const { return config_; }
  const std::filesystem::path& cache_dir() const { return cache_dir_; }
  std::size_t max_cached_envs() const { return max_cached_envs_; }
  const EnvBackend& backend() const { return *backend_; }

 private:
  PythonEnvManager(PythonEnvConfig config, std::filesystem::path cache_dir,
                   std::shared_ptr<const EnvBackend> backend);
  base::Task<void> validate_install(std::filesystem::path python,
                                    std::vector<std::string> requirements) const;

  PythonEnvConfig config_;
  std::filesystem::path cache_dir_;
  std::size_t max_cached_envs_;
  mutable base::Mutex<> lock_;
  std::shared_ptr<const EnvBackend> backend_;
};

// Fills `config.base_deps` when empty (the first step of create).
void fill_base_deps(PythonEnvConfig& config);

}  // namespace larkspindle::pyenv
