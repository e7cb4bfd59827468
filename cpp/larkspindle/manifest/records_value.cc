// Writing the manifest's records as JSON values. Optional values are left out rather than
// written as null (except where a record always writes every field), so a value equal to its
// default reads back the same and hashes the same.

#include <array>

#include "larkspindle/manifest/docker_config.h"
#include "larkspindle/manifest/node_manifest.h"
#include "larkspindle/manifest/plugin_entry.h"
#include "larkspindle/manifest/python_env.h"
#include "larkspindle/manifest/requirements.h"

namespace larkspindle::manifest {

// ---- container settings -------------------------------------------------------------

nlohmann::json VolumeMount::to_value() const {
  nlohmann::json o = nlohmann::json::object();
  o["host_path"] = host_path;
  o["container_path"] = container_path;
  o["read_only"] = read_only;
  return o;
}

// No key is conditional, so a setting left at its default still shows up in the output.
nlohmann::json SecurityConfig::to_value() const {
  nlohmann::json o = nlohmann::json::object();
  o["cap_drop"] = cap_drop;
  o["cap_add"] = cap_add;
  o["read_only_rootfs"] = read_only_rootfs;
  o["security_opt"] = security_opt;
  o["user"] = user;
  o["group"] = group;
  o["enable_apparmor"] = enable_apparmor;
  o["apparmor_profile"] = apparmor_profile;
  o["tmpfs_mounts"] = tmpfs_mounts;
  return o;
}

nlohmann::json DockerNodeConfig::to_value() const {
  nlohmann::json o = nlohmann::json::object();
  o["python_version"] = python_version;
  // An absent image keeps its key and is written as null, where the optional fields of the records
  // below drop theirs.
  o["base_image"] = base_image ? nlohmann::json(*base_image) : nlohmann::json(nullptr);
  o["system_packages"] = system_packages;
  o["python_packages"] = python_packages;
  o["memory_mb"] = memory_mb;
  // Widened exactly, as a 32-bit float goes into a JSON value.
  o["cpu_cores"] = static_cast<double>(cpu_cores);
  o["gpu_devices"] = gpu_devices;
  o["shm_size_mb"] = shm_size_mb;
  // Starting from an explicit object makes an empty map come out as {}; a default-constructed JSON
  // value would stay null. The array for the volumes below is started explicitly for the same
  // reason.
  nlohmann::json env = nlohmann::json::object();
  for (const auto& [k, v] : env_vars) env[k] = v;
  o["env_vars"] = std::move(env);
  nlohmann::json vols = nlohmann::json::array();
  for (const auto& v : volumes) vols.push_back(v.to_value());
  o["volumes"] = std::move(vols);
  o["security"] = security.to_value();
  return o;
}

// ---- requirements and placement ---------------------------------------------------------

nlohmann::json GpuRequirement::to_json() const {
  nlohmann::json o = nlohmann::json::object();
  o["type"] = type;
  // Presence decides, not the value: a minimum of 0 is still written. The required flag below is
  // written even when it equals its default of true.
  if (min_memory_gb) o["min_memory_gb"] = *min_memory_gb;
  o["required"] = required;
  return o;
}

nlohmann::json CpuRequirement::to_json() const {
  nlohmann::json o = nlohmann::json::object();
  if (cores) o["cores"] = *cores;
  if (arch) o["arch"] = *arch;
  return o;
}

// A nested record that is present but has nothing set still leaves a trace: a CpuRequirement with
// neither field gives "cpu": {}, while an absent one gives no key.
nlohmann::json CapabilityRequirements::to_json() const {
  nlohmann::json o = nlohmann::json::object();
  if (gpu) o["gpu"] = gpu->to_json();
  if (cpu) o["cpu"] = cpu->to_json();
  if (memory_gb) o["memory_gb"] = *memory_gb;
  return o;
}

nlohmann::json ExecutionMetadata::to_json() const {
  nlohmann::json o = nlohmann::json::object();
  // Written even when empty, unlike the two optional texts after it.
  o["placement"] = placement;
  if (reason) o["reason"] = *reason;
  if (fallback) o["fallback"] = *fallback;
  return o;
}

// ---- Python environment ---------------------------------------------------------------

namespace {
// Positions are the enumerators' numeric values, so kPerNode (2) maps to "per_node". Names are
// looked up by index and enumerators are rebuilt from it, so a reordering on either side changes
// the meaning of stored manifests.
constexpr std::array<std::string_view, 3> kScopeNames = {"global", "per_pipeline", "per_node"};
// Indexed by RuntimeHint's numeric value in the same way, so this order has to follow that enum.
constexpr std::array<std::string_view, 4> kHintNames = {"rust_python", "cpython", "cpython_wasm",
                                                        "auto"};
}  // namespace

// The index is not range-checked: the argument must be one of the declared enumerators, 0 to 2.
// The returned view points at a string literal and stays valid for the whole run.
std::string_view env_scope_name(EnvScope s) { return kScopeNames[static_cast<int>(s)]; }

// Matching is exact and case-sensitive: "per_pipeline" is found at index 1 and gives kPerPipeline,
// while "Global" gives none.
std::optional<EnvScope> env_scope_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kScopeNames.size(); ++i) {
    if (kScopeNames[i] == name) return static_cast<EnvScope>(i);
  }
  return std::nullopt;
}

nlohmann::json ManifestPythonEnv::to_json() const {
  nlohmann::json o = nlohmann::json::object();
  if (python_version) o["python_version"] = *python_version;
  if (scope) o["scope"] = std::string(env_scope_name(*scope));
  // An empty list leaves no key, so "none listed" and "not given" look the same once written.
  if (!extra_deps.empty()) o["extra_deps"] = extra_deps;
  return o;
}

nlohmann::json NodePythonEnv::to_json() const {
  nlohmann::json o = nlohmann::json::object();
  if (scope) o["scope"] = std::string(env_scope_name(*scope));
  return o;
}

// ---- plugins ------------------------------------------------------------------------------

std::optional<std::string> PluginSpec::expected_sha256() const {
  // None has two meanings here: the spec is a short text, or it is a record without a hash. A
  // caller that must tell them apart has to ask explicit_form().
  if (const auto* e = explicit_form()) return e->sha256;
  return std::nullopt;
}

nlohmann::json PluginSpec::to_value() const {
  if (const auto* s = short_form()) return *s;
  // The variant has just two alternatives, so the pointer is set once short_form() has returned
  // null. Adding a third form would break this dereference.
  const auto& e = *explicit_form();
  nlohmann::json o = nlohmann::json::object();
  if (e.url) o["url"] = *e.url;
  if (e.name) o["name"] = *e.name;
  if (e.path) o["path"] = *e.path;
  if (e.version) o["version"] = *e.version;
  if (e.sha256) o["sha256"] = *e.sha256;
  return o;
}

// ---- node entry -----------------------------------------------------------------------------

std::string_view runtime_hint_name(RuntimeHint h) { return kHintNames[static_cast<int>(h)]; }

// The reverse of runtime_hint_name: the index of the matching name becomes the enumerator, and an
// unknown name gives none instead of falling back to "auto".
std::optional<RuntimeHint> runtime_hint_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kHintNames.size(); ++i) {
    if (kHintNames[i] == name) return static_cast<RuntimeHint>(i);
  }
  return std::nullopt;
}

// The first five keys are always written, whatever their values. The rest appear only when set,
// and nested records write themselves through their own to_json or to_value.
nlohmann::json NodeManifest::to_value() const {
  nlohmann::json o = nlohmann::json::object();
  o["id"] = id;
  o["node_type"] = node_type;
  o["params"] = params;
  o["is_streaming"] = is_streaming;
  o["is_output_node"] = is_output_node;
  if (capabilities) o["capabilities"] = capabilities->to_json();
  if (media_capabilities) o["media_capabilities"] = media_capabilities->to_json();
  if (host) o["host"] = *host;
  if (runtime_hint) o["runtime_hint"] = std::string(runtime_hint_name(*runtime_hint));
  if (execution) o["execution"] = execution->to_json();
  if (docker) o["docker"] = docker->to_value();
  // There is no false form: the key is either true or left out.
  if (fast_path) o["fast_path"] = true;
  // An empty value that was given is still written, whereas ManifestPythonEnv drops an empty
  // extra_deps. Likewise, a python_env without a scope comes out as {}.
  if (python_deps) o["python_deps"] = *python_deps;
  if (python_env) o["python_env"] = python_env->to_json();
  return o;
}

}  // namespace larkspindle::manifest
