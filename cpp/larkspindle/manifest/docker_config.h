#pragma once

// Settings for running a Python node inside a container: one bind mount, the container's
// hardening, and the container record itself. Reading fills the defaults documented beside
// each field; `to_value` always writes every field.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace larkspindle::manifest {

struct VolumeMount {
  std::string host_path;       // required
  std::string container_path;  // required
  bool read_only = false;      // default false

  nlohmann::json to_value() const;
  bool operator==(const VolumeMount&) const = default;
};

struct SecurityConfig {
  std::vector<std::string> cap_drop = {"ALL"};
  std::vector<std::string> cap_add = {"IPC_LOCK", "SYS_NICE"};
  bool read_only_rootfs = true;
  std::vector<std::string> security_opt = {"no-new-privileges:true"};
  std::string user = "1000";
  std::string group = "1000";
  bool enable_apparmor = true;
  std::string apparmor_profile = "docker-default";
  std::vector<std::string> tmpfs_mounts = {"/tmp", "/var/tmp", "/run"};

  // Every field at its default.
  static SecurityConfig default_config() { return SecurityConfig{}; }
  nlohmann::json to_value() const;
  bool operator==(const SecurityConfig&) const = default;
};

struct DockerNodeConfig {
  std::string python_version;                   // required; default image "python:{}"
  std::optional<std::string> base_image;        // none: the default image
  std::vector<std::string> system_packages;     // default empty
  std::vector<std::string> python_packages;     // default empty
  std::uint64_t memory_mb = 0;                  // required
  float cpu_cores = 0;                          // required
  std::vector<std::string> gpu_devices;         // default empty
  std::uint64_t shm_size_mb = 2048;             // default 2048
  std::map<std::string, std::string> env_vars;  // default empty; a later duplicate wins
  std::vector<VolumeMount> volumes;             // default empty
  SecurityConfig security;                      // default SecurityConfig::default_config()

  // All eleven keys; "base_image" is null when none.
  nlohmann::json to_value() const;
  bool operator==(const DockerNodeConfig&) const = default;
};

}  // namespace larkspindle::manifest
