#pragma once

// Checks and diagnostics of a Python node's container settings (the records themselves, and
// their JSON reading, live in manifest/docker_config.h), and where a node asks for a container.
//
// `validate` runs before any container exists: the first failing check is reported as an
// Execution error with the system's text; weak but legal security settings only log warnings
// (target kDockerTarget). Thread safety: free functions without shared state.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "larkspindle/manifest/docker_config.h"
#include "larkspindle/types/error.h"

namespace larkspindle::docker {

using manifest::DockerNodeConfig;
using manifest::SecurityConfig;
using manifest::VolumeMount;

inline constexpr const char* kDockerTarget =
    "larkspindle_core::python::multiprocess::docker_support";

// In order: the Python version ("3.9", "3.10", "3.11"), memory_mb >= 512 and no more than fits
// a signed 64-bit byte count, cpu_cores >= 0.1 (as 32-bit floats), shm_size_mb >= 64 and no more
// than fits likewise, then the security settings.
types::Result<void> validate(const DockerNodeConfig& config);
// Warns about no dropped capabilities, everything dropped and nothing added back, a root user
// and the root file system's settings; fails only on an empty user.
types::Result<void> validate(const SecurityConfig& security);

// The records as log text: the record's name, then every field with its value in declaration
// order; texts quoted, lists in brackets, an absent base image as None.
std::string debug_text(const DockerNodeConfig& config);
std::string debug_text(const SecurityConfig& security);
std::string debug_text(const VolumeMount& volume);

// A 32-bit float in plain decimal notation with the fewest digits that read back to the same
// float: 0.05f → "0.05", 1e-5f → "0.00001", 0 → "0".
std::string plain_f32(float value);

// Where a node asks for a container: "use_docker" (the JSON boolean true) and "docker_config"
// (a DockerNodeConfig in either JSON form) in the node's params, or in its context metadata.
// A config that does not read counts as absent (the caller then reports it as missing).
struct DockerRequest {
  bool use_docker = false;
  std::optional<DockerNodeConfig> config;
};
DockerRequest docker_request(const nlohmann::json& params,
                             const std::map<std::string, nlohmann::json>& metadata);

}  // namespace larkspindle::docker
