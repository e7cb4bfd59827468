#pragma once

// What a node needs in order to run (GPU, CPU, memory) and where it is placed. Descriptive
// data: held, copied and written back, never acted on by session start-up.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace larkspindle::manifest {

struct GpuRequirement {
  std::string type;                     // required
  std::optional<double> min_memory_gb;  // none: no minimum
  bool required = true;                 // default true

  nlohmann::json to_json() const;
  bool operator==(const GpuRequirement&) const = default;
};

struct CpuRequirement {
  std::optional<std::uint32_t> cores;
  std::optional<std::string> arch;

  nlohmann::json to_json() const;
  bool operator==(const CpuRequirement&) const = default;
};

struct CapabilityRequirements {
  std::optional<GpuRequirement> gpu;
  std::optional<CpuRequirement> cpu;
  std::optional<double> memory_gb;

  nlohmann::json to_json() const;
  bool operator==(const CapabilityRequirements&) const = default;
};

struct ExecutionMetadata {
  std::string placement;  // default ""
  std::optional<std::string> reason;
  std::optional<std::string> fallback;

  nlohmann::json to_json() const;
  bool operator==(const ExecutionMetadata&) const = default;
};

}  // namespace larkspindle::manifest
