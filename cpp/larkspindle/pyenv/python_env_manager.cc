/*
 * Hands out Python environments from a cache folder, building one through the backend when no
 * usable one exists. ensure_env derives a key from the Python version, the full requirement list
 * and the scope context, and the key names the environment's folder. The metadata file is written
 * after the install, so its presence marks a finished build and its last-used time drives
 * eviction. Leases counted in a process-wide table keep evict_lru away from environments still
 * held by callers. Builds and look-ups run one at a time under a process-wide lock.
 */
#include "larkspindle/pyenv/python_env_manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/text.h"
#include "larkspindle/base/utf8.h"
#include "larkspindle/pyenv/env_vars.h"
#include "larkspindle/pyenv/requirements.h"
#include "larkspindle/pyenv/venv_metadata.h"

#ifndef LK_WORKSPACE_DIR
// An empty value switches off the workspace search in fill_base_deps.
#define LK_WORKSPACE_DIR ""
#endif

namespace larkspindle::pyenv {

namespace fs = std::filesystem;
using types::Error;
using types::Result;

namespace {

// Lists the installed distributions of the interpreter it runs in.
constexpr const char* kInstalledProbe = R"PY(import json, sys
try:
    from importlib.metadata import distributions
    names = set()
    for d in distributions():
        m = d.metadata
        n = m["Name"] if m is not None else None
        if n:
            names.add(n)
    sys.stdout.write(json.dumps(sorted(names)))
except Exception as e:
    sys.stderr.write(type(e).__name__ + ": " + str(e) + "\n")
    sys.exit(2)
)PY";

// One permit for the whole process: environment work never runs twice at once.
base::Mutex<>& ensure_env_lock() {
  // Never deleted, so the lock stays valid for code that still runs while static objects are being
  // destroyed. The lease table below is kept the same way, as a lease may end that late.
  static auto* lock = new base::Mutex<>();
  return *lock;
}

// The number of live leases for each folder, guarded by mu. A key is present only while its count
// is at least 1, which env_in_use relies on.
struct Leases {
  std::mutex mu;
  std::map<std::string, std::size_t> count;
};
Leases& leases() {
  static auto* l = new Leases();
  return *l;
}
// Makes different spellings of a path share one count: "/c/envs/../envs/k" and "/c/envs/k" give
// the same key. Symbolic links are not resolved.
std::string lease_key(const fs::path& dir) { return dir.lexically_normal().string(); }

// A path that cannot be examined counts as missing instead of throwing.
bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// Copies of a VenvInfo share one lease through the shared_ptr and count once, while two ensure_env
// calls for the same folder create two leases and a count of 2.
EnvLease::EnvLease(fs::path dir) : path(std::move(dir)) {
  auto& l = leases();
  std::lock_guard lock(l.mu);
  ++l.count[lease_key(path)];
}

EnvLease::~EnvLease() {
  auto& l = leases();
  std::lock_guard lock(l.mu);
  auto it = l.count.find(lease_key(path));
  // The entry goes away with the last lease, because a key left at zero would make the folder look
  // in use for good.
  if (it != l.count.end() && --it->second == 0) l.count.erase(it);
}

// Knows only the leases of this process, since the table lives in memory.
bool env_in_use(const fs::path& dir) {
  auto& l = leases();
  std::lock_guard lock(l.mu);
  return l.count.contains(lease_key(dir));
}

// Leaves a configured list alone. Otherwise it picks one entry: the path from the environment
// variable, then the workspace sources, then the published package.
void fill_base_deps(PythonEnvConfig& config) {
  if (!config.base_deps.empty()) return;
  std::optional<std::string> src = python_client_source();
  std::string origin = "LARKSPINDLE_PYTHON_SRC";
  if (!src && *LK_WORKSPACE_DIR != '\0') {
    // The client's sources in the workspace this runtime was built from: the "python" folder
    // beside the C++ tree, installable on its own (its pyproject.toml needs no download).
    const fs::path candidate = fs::path(LK_WORKSPACE_DIR) / "python";
    std::error_code ec;
    if (fs::is_regular_file(candidate / "pyproject.toml", ec) ||
        fs::is_regular_file(candidate / "setup.py", ec)) {
      src = base::utf8_lossy(candidate.string());
      origin = "workspace auto-discovery";
    }
  }
  if (src) {
    // One string holds both the option and the path, e.g. "-e /src/python", and becomes one line
    // of the requirement file. Its leading "-" also makes validate_install skip it.
    config.base_deps = {"-e " + *src};
    LK_LOG(info, kPyEnvTarget, "Managed venvs will editable-install larkspindle",
           base::field("src", *src), base::field("origin", origin));
  } else {
    config.base_deps = {"larkspindle-client"};
    LK_LOG(info, kPyEnvTarget,
           "Could not locate local larkspindle Python client. Managed venvs will install "
           "'larkspindle-client' from PyPI by default.");
  }
}

// The limit is read from the member config_, as the parameter has been moved from by then; config_
// must therefore be declared before max_cached_envs_.
PythonEnvManager::PythonEnvManager(PythonEnvConfig config, fs::path cache_dir,
                                   std::shared_ptr<const EnvBackend> backend)
    : config_(std::move(config)),
      cache_dir_(std::move(cache_dir)),
      max_cached_envs_(config_.max_cached_envs),
      backend_(std::move(backend)) {}

// Falls back to the system backend when uv cannot be found, so a managed mode does not fail for
// that reason; config.mode keeps the requested value.
Result<std::shared_ptr<PythonEnvManager>> PythonEnvManager::create(PythonEnvConfig config) {
  std::shared_ptr<const EnvBackend> backend;
  if (config.mode == PythonEnvMode::kSystem) {
    backend = std::make_shared<SystemBackend>();
  } else if (auto uv = UvBackend::find_uv()) {
    backend = std::make_shared<UvBackend>(*uv);
  } else {
    LK_LOG(warn, kPyEnvTarget, "uv not available, falling back to system venv+pip",
           base::field("error", uv.error().message()));
    backend = std::make_shared<SystemBackend>();
  }
  return create_with_backend(std::move(config), std::move(backend));
}

Result<std::shared_ptr<PythonEnvManager>> PythonEnvManager::create_with_backend(
    PythonEnvConfig config, std::shared_ptr<const EnvBackend> backend) {
  // Has to run before the configuration is stored, because ensure_env takes the base requirements
  // from it for both the cache key and the install.
  fill_base_deps(config);
  fs::path cache_dir;
  if (config.cache_dir) {
    cache_dir = *config.cache_dir;
  } else {
    auto home = user_home_dir();
    if (!home) return std::unexpected(home.error());
    cache_dir = *home / ".config" / "larkspindle" / "envs";
  }
  return std::shared_ptr<PythonEnvManager>(
      new PythonEnvManager(std::move(config), std::move(cache_dir), std::move(backend)));
}

base::Task<Result<VenvInfo>> PythonEnvManager::ensure_env(
    std::vector<std::string> requirements, std::optional<std::string> scope_context) const {
  // Input is checked before any lock is taken, so a bad requirement or version fails at once
  // instead of waiting behind a running build.
  for (const auto& r : requirements) LK_CO_TRY(check_requirement(r));
  LK_CO_TRY(check_python_version(config_.python_version));
  std::vector<std::string> full = config_.base_deps;
  for (const auto& b : full) {
    // The manager's own options pass, but never a second line hidden inside one.
    if (b.find_first_of("\r\n") != std::string::npos) LK_CO_TRY(check_requirement(b));
  }
  full.insert(full.end(), requirements.begin(), requirements.end());

  // Both locks are held until the coroutine ends, through the install as well. A second call for
  // the same key waits here and then finds the finished environment. The order, process lock
  // first, must be the same wherever both are taken.
  auto process_guard = co_await ensure_env_lock().lock();
  auto manager_guard = co_await lock_.lock();

  const std::string key = compute_cache_key(config_.python_version, full, scope_context);
  const fs::path dir = cache_dir_ / key;
  const fs::path meta_path = dir / std::string(kVenvMetadataFile);

  if (exists_following(meta_path)) {
    if (auto meta = read_venv_metadata(meta_path)) {
      // Refreshes the time that evict_lru sorts by. A failed write is ignored, since the
      // environment remains usable and only looks older than it is.
      meta->last_used_at = now_timestamp();
      (void)write_venv_metadata(meta_path, *meta);
      const fs::path python = backend_->python_path(dir);
      // Metadata without an interpreter means a damaged environment; control then falls through to
      // the rebuild below.
      if (exists_following(python)) {
        LK_LOG(info, kPyEnvTarget, "Reusing cached Python environment",
               base::field("cache_key", key));
        co_return VenvInfo{dir, python, key, std::make_shared<const EnvLease>(dir)};
      }
    }
  }

  LK_LOG(info, kPyEnvTarget, "Creating new Python environment", base::field("cache_key", key),
         base::field("num_deps", full.size()));
  // Looked up before the old folder is removed, so a failure here leaves the disk as it was.
  auto interpreter = co_await backend_->find_python(config_.python_version);
  if (!interpreter) co_return std::unexpected(interpreter.error());
  std::error_code ec;
  if (fs::exists(fs::status(dir, ec))) {
    // Half-built (no usable metadata) or broken (no interpreter): it is replaced, never used.
    fs::remove_all(dir, ec);
    if (ec) {
      co_return std::unexpected(Error::execution(
          fmt::format("Failed to remove stale venv directory {}: {}", dir.string(), ec.message())));
    }
  }
  fs::create_directories(cache_dir_, ec);
  if (ec) {
    co_return std::unexpected(Error::execution(
        fmt::format("Failed to create cache directory {}: {}", cache_dir_.string(), ec.message())));
  }
  auto env = co_await backend_->create_venv(*interpreter, cache_dir_, key);
  if (!env) co_return std::unexpected(env.error());
  if (!full.empty()) {
    // On failure the folder remains without metadata, so the next call with this key treats it as
    // half-built and replaces it.
    auto installed = co_await backend_->install_requirements(*env, full);
    if (!installed) co_return std::unexpected(installed.error());
    co_await validate_install(env->python_exe, full);
  }
  // Written only after the install has succeeded. Written earlier, it would let a later call reuse
  // an environment whose packages are missing.
  const std::string now = now_timestamp();
  (void)write_venv_metadata(meta_path, VenvMetadata{full, config_.python_version, now, now});
  // The lease is taken before eviction runs, and the path is passed as the one to keep as well.
  // The result of evict_lru is dropped, because trouble with old environments must not fail a
  // finished build.
  env->lease = std::make_shared<const EnvLease>(env->venv_path);
  (void)evict_lru(env->venv_path);
  co_return std::move(*env);
}

// Compares the requested package names with what the interpreter reports as installed, and only
// logs the outcome. A probe that cannot run, fails or prints something unexpected ends the check
// quietly, so ensure_env still succeeds.
base::Task<void> PythonEnvManager::validate_install(fs::path python,
                                                    std::vector<std::string> requirements) const {
  std::map<std::string, std::vector<std::string>> requested;
  for (const auto& r : requirements) {
    const std::string t(base::trim_ascii(r));
    // Options and direct URLs do not start with a package name that could be compared.
    if (t.empty() || t.starts_with("-") || t.starts_with("http://") || t.starts_with("https://") ||
        t.starts_with("file://")) {
      continue;
    }
    const std::string n = requirement_name(t);
    if (n.empty() || n.starts_with("-")) continue;
    // Grouped by normalized name, so several specs for one package, such as variants with
    // different markers, are judged together. The installed names go through the same function.
    requested[normalize_package_name(n)].push_back(r);
  }
  // With nothing to compare, no child process is started.
  if (requested.empty()) co_return;
  const std::string py = python.string();
  std::vector<std::string> argv{py, "-c", kInstalledProbe};
  auto ran = co_await run_tool(std::move(argv), backend_->limits().quick,
                               [](const std::string& os) { return Error::execution(os); });
  if (!ran) {
    LK_LOG(debug, kPyEnvTarget,
           "post-install validation: could not spawn validation probe; skipping",
           base::field("python", py), base::field("error", ran.error().message()));
    co_return;
  }
  if (!ran->status.success()) {
    LK_LOG(debug, kPyEnvTarget,
           "post-install validation: importlib.metadata probe failed; skipping (install itself "
           "succeeded)",
           base::field("python", py),
           base::field("exit", ran->status.code ? std::to_string(*ran->status.code) : "none"),
           base::field("stderr", std::string(base::trim_ascii(ran->stderr_text))));
    co_return;
  }
  auto parsed = base::parse_json(ran->stdout_text);
  std::set<std::string> installed;
  bool ok = parsed && parsed->is_array();
  if (ok) {
    // One element that is not a string discards the whole answer, as a partial list would report
    // installed packages as missing.
    for (const auto& n : *parsed) {
      if (!n.is_string()) {
        ok = false;
        break;
      }
      installed.insert(normalize_package_name(n.get<std::string>()));
    }
  }
  if (!ok) {
    LK_LOG(debug, kPyEnvTarget,
           "post-install validation: could not parse importlib.metadata output; skipping",
           base::field("error", parsed ? std::string("expected a JSON list of strings")
                                       : parsed.error().to_string()));
    co_return;
  }
  for (const auto& [name, specs] : requested) {
    if (installed.contains(name)) continue;
    // A ";" is taken as the sign of an environment marker. With only "tomli; python_version <
    // '3.11'" requested, absence can be legitimate and gives a warning; a further plain "tomli"
    // makes it an error.
    const bool all_marked = std::all_of(specs.begin(), specs.end(), [](const std::string& s) {
      return s.find(';') != std::string::npos;
    });
    const std::string list = fmt::format("{}", specs);
    if (all_marked) {
      LK_LOG(warn, kPyEnvTarget,
             "post-install: requested package not present in venv. Every spec has a PEP 508 "
             "environment marker that excluded the current platform. If a node imports `{}` "
             "here, add an unconditional fallback in @python_requires.",
             name, base::field("package", name), base::field("requested_specs", list));
    } else {
      LK_LOG(error, kPyEnvTarget,
             "post-install: requested package not present in venv despite an unconditional "
             "spec. This suggests the install step silently skipped it — check the `uv "
             "finished` / pip stderr lines above for resolution conflicts.",
             base::field("package", name), base::field("requested_specs", list));
    }
  }
}

// Removes the oldest environments beyond the limit, passing over the one to keep and those under
// lease. When too many are protected, the cache stays above the limit.
Result<void> PythonEnvManager::evict_lru(const fs::path& keep) const {
  std::error_code ec;
  fs::directory_iterator it(cache_dir_, ec);
  if (ec) {
    return std::unexpected(Error::execution(
        fmt::format("Failed to read cache directory {}: {}", cache_dir_.string(), ec.message())));
  }
  std::vector<std::pair<fs::path, std::string>> envs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (!fs::is_directory(it->path(), dec)) continue;
    // Folders without readable metadata are neither counted nor removed here; ensure_env replaces
    // such a folder when its key is asked for again.
    if (auto meta = read_venv_metadata(it->path() / std::string(kVenvMetadataFile))) {
      envs.emplace_back(it->path(), meta->last_used_at);
    }
  }
  // A maximum of 0 would remove the environment about to be handed out: at least one stays.
  const std::size_t max = std::max<std::size_t>(max_cached_envs_, 1);
  if (envs.size() <= max) return {};
  // The times are compared as text, so their format must sort in time order. Equal times keep the
  // order of the directory listing.
  std::stable_sort(envs.begin(), envs.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  // With 10 environments and a limit of 8 the excess is 2, and the two oldest unprotected ones go.
  // If the very oldest is leased, the second and third are removed instead.
  std::size_t excess = envs.size() - max;
  const std::string keep_key = keep.empty() ? std::string() : lease_key(keep);
  for (const auto& [path, _] : envs) {
    if (excess == 0) break;
    if ((!keep_key.empty() && lease_key(path) == keep_key) || env_in_use(path)) continue;
    // Counted before the removal is tried, so a folder that cannot be deleted is logged and does
    // not cost a newer environment its place.
    --excess;
    LK_LOG(info, kPyEnvTarget, "Evicting least-recently-used Python environment",
           base::field("path", path.string()));
    std::error_code rec;
    fs::remove_all(path, rec);
    if (rec) {
      LK_LOG(warn, kPyEnvTarget, "Failed to evict cached environment",
             base::field("path", path.string()), base::field("error", rec.message()));
    }
  }
  return {};
}

}  // namespace larkspindle::pyenv
