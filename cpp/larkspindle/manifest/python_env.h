#pragma once

// Python environment settings of a pipeline (`ManifestPythonEnv`) and of one node
// (`NodePythonEnv`), and how widely a managed environment is shared (`EnvScope`).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspindle::manifest {

enum class EnvScope : std::uint8_t { kGlobal = 0, kPerPipeline = 1, kPerNode = 2 };

// "global", "per_pipeline", "per_node".
std::string_view env_scope_name(EnvScope s);
std::optional<EnvScope> env_scope_from_name(std::string_view name);

struct ManifestPythonEnv {
  std::optional<std::string> python_version;
  std::optional<EnvScope> scope;
  std::vector<std::string> extra_deps;  // order and repeats kept

  // Keys only when given; "extra_deps" only when non-empty.
  nlohmann::json to_json() const;
  bool operator==(const ManifestPythonEnv&) const = default;
};

struct NodePythonEnv {
  std::optional<EnvScope> scope;

  nlohmann::json to_json() const;
  bool operator==(const NodePythonEnv&) const = default;
};

}  // namespace larkspindle::manifest
