// MultiprocessExecutor's managed Python environments: the manager it builds when the environment
// mode is not "system", and the preparation of one node's environment before its process is
// spawned (the node's declared requirements found by the probe, merged with the manifest's, an
// environment provisioned or reused for them, the spawn settings pointed at it).

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>

#include "larkspindle/base/env.h"
#include "larkspindle/base/log.h"
#include "larkspindle/multiprocess/multiprocess_executor.h"
#include "larkspindle/multiprocess/node_deps.h"
#include "larkspindle/pyenv/env_vars.h"
#include "larkspindle/pyenv/requirements.h"

namespace larkspindle::multiprocess {

namespace {

// The text elements of an array param, in order; anything else gives none.
std::vector<std::string> string_list(const nlohmann::json& params, const char* key) {
  std::vector<std::string> out;
  if (!params.is_object()) return out;
  auto it = params.find(key);
  if (it == params.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

std::shared_ptr<pyenv::PythonEnvManager> MultiprocessExecutor::make_env_manager(
    const MultiprocessConfig& c) {
  if (c.python_env.mode == PythonEnvMode::kSystem) return nullptr;
  auto made = pyenv::PythonEnvManager::create(c.python_env);
  if (!made) {
    LK_LOG(warn, kExecutorTarget,
           "Failed to initialize Python environment manager, falling back to system Python",
           base::field("error", made.error().message()));
    return nullptr;
  }
  // The mode as its variant name, as the settings' debug form writes it.
  const char* mode =
      c.python_env.mode == PythonEnvMode::kManagedWithPython ? "ManagedWithPython" : "Managed";
  LK_LOG(info, kExecutorTarget, "Python environment manager initialized",
         base::field("mode", mode));
  return std::move(*made);
}

base::Task<void> MultiprocessExecutor::prepare_managed_env(const NodeContext& context) {
  // The probe's import path: the executor's own, else the spawn settings', with the client
  // source in front.
  std::vector<std::string> base_path = config_.python_path;
  if (base_path.empty()) base_path = processes_->spawn_config().python_path;
  std::string import_path = fmt::format("{}", fmt::join(base_path, ":"));
  const auto src = pyenv::python_client_source();
  if (src) {
    import_path = import_path.empty() ? *src : *src + ":" + import_path;
    LK_LOG(info, kExecutorTarget,
           "[discover_node_deps] auto-prepended LARKSPINDLE_PYTHON_SRC={} to PYTHONPATH", *src);
  }
  auto probing =
      discover_node_deps_cached(config_.python_executable, context.node_type, import_path);
  const std::vector<std::string> node_deps = co_await std::move(probing);
  const auto manifest_deps = string_list(context.params, "__python_deps__");
  const auto extra_deps = string_list(context.params, "__python_extra_deps__");
  LK_LOG(info, kExecutorTarget, "[DEBUG] inputs to merge_deps",
         base::field("node_type", context.node_type),
         base::field("node_deps", fmt::format("{}", node_deps)),
         base::field("manifest_deps", fmt::format("{}", manifest_deps)),
         base::field("extra_deps", fmt::format("{}", extra_deps)));
  const auto merged = pyenv::merge_deps(node_deps, manifest_deps, extra_deps);
  LK_LOG(info, kExecutorTarget, "[DEBUG] merged deps about to hit ensure_env",
         base::field("node_type", context.node_type),
         base::field("merged_deps", fmt::format("{}", merged)));
  std::optional<std::string> scope;
  if (context.params.is_object()) {
    if (auto it = context.params.find("__python_env_scope_context__");
        it != context.params.end() && it->is_string()) {
      scope = it->get<std::string>();
    }
  }
  auto ensuring = env_manager_->ensure_env(merged, std::move(scope));
  auto env = co_await std::move(ensuring);
  if (!env) {
    LK_LOG(warn, kExecutorTarget,
           "Failed to provision managed Python environment, using system Python",
           base::field("error", env.error().message()), base::field("node_id", context.node_id));
    co_return;
  }
  LK_LOG(info, kExecutorTarget, "Using managed Python environment",
         base::field("node_id", context.node_id), base::field("python", env->python_exe.string()),
         base::field("cache_key", env->cache_key));
  ProcessSpawnConfig sc = processes_->spawn_config();
  sc.python_executable = env->python_exe.string();
  if (sc.python_path.empty()) {
    for (const auto& p : config_.python_path)
      if (std::find(sc.python_path.begin(), sc.python_path.end(), p) == sc.python_path.end())
        sc.python_path.push_back(p);
  }
  if (src &&
      std::find(sc.python_path.begin(), sc.python_path.end(), *src) == sc.python_path.end()) {
    LK_LOG(info, kExecutorTarget,
           "Auto-prepending LARKSPINDLE_PYTHON_SRC={} to managed-venv subprocess PYTHONPATH", *src);
    sc.python_path.insert(sc.python_path.begin(), *src);
  }
  if (base::env_text("LD_LIBRARY_PATH")) {
    LK_LOG(debug, kExecutorTarget,
           "Clearing inherited LD_LIBRARY_PATH for managed venv subprocess");
    sc.env["LD_LIBRARY_PATH"] = "";
  }
  processes_->set_spawn_config(std::move(sc));
  std::lock_guard lock(mu_);
  managed_env_ = std::move(*env);
}

}  // namespace larkspindle::multiprocess
