#pragma once

// One node entry of a pipeline manifest.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/manifest/docker_config.h"
#include "larkspindle/manifest/media_capabilities.h"
#include "larkspindle/manifest/python_env.h"
#include "larkspindle/manifest/requirements.h"

namespace larkspindle::manifest {

// A declaration held and written back; nothing acts on it.
enum class RuntimeHint : std::uint8_t {
  kRustPython = 0,
  kCpython = 1,
  kCpythonWasm = 2,
  kAuto = 3
};

// "rust_python", "cpython", "cpython_wasm", "auto".
std::string_view runtime_hint_name(RuntimeHint h);
std::optional<RuntimeHint> runtime_hint_from_name(std::string_view name);

struct NodeManifest {
  std::string id;         // required
  std::string node_type;  // required
  nlohmann::json params;  // default null, any JSON type
  bool is_streaming = false;
  bool is_output_node = false;
  std::optional<CapabilityRequirements> capabilities;
  std::optional<MediaCapabilities> media_capabilities;
  std::optional<std::string> host;
  std::optional<RuntimeHint> runtime_hint;
  std::optional<ExecutionMetadata> execution;
  std::optional<DockerNodeConfig> docker;
  bool fast_path = false;
  std::optional<std::vector<std::string>> python_deps;  // an empty list stays present
  std::optional<NodePythonEnv> python_env;

  // Always id, node_type, params, is_streaming, is_output_node; optional fields only when
  // present; fast_path only when true.
  nlohmann::json to_value() const;
  bool operator==(const NodeManifest&) const = default;
};

}  // namespace larkspindle::manifest
