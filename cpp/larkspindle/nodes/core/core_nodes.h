#pragma once

// The built-in node table and the "core-nodes" provider: the one place that knows every node
// family and wires their factories into each registry being built.
//
// The table is one declarative list, in registration order. A row states all a built-in factory
// answers: the type name, its schema (category, description, data kinds, config schema, hints),
// its create function (owned by the node's family), and what differs from the factory defaults.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/manifest/media_capabilities.h"
#include "larkspindle/registry/node_provider.h"
#include "larkspindle/registry/node_schema.h"
#include "larkspindle/registry/streaming_node_factory.h"

namespace larkspindle::nodes::core {

inline constexpr std::string_view kCoreNodesProviderName = "core-nodes";
inline constexpr std::int32_t kCoreNodesPriority = 1000;

using CreateFn = types::Result<node::StreamingNodePtr> (*)(std::string node_id,
                                                           const nlohmann::json& params,
                                                           std::optional<std::string> session_id);
// Capabilities as a pure function of the params; answers both media_capabilities and
// potential_capabilities (the built-in types that compute capabilities give one answer for both).
using CapabilitiesFn = std::optional<manifest::MediaCapabilities> (*)(const nlohmann::json& params);
// The config schema document of the type, generated from its config record or written by hand.
using ConfigSchemaFn = nlohmann::json (*)();

// One built-in node type. Members after `create` default to the factory defaults.
struct CoreNodeType {
  std::string_view node_type;
  std::string_view category;
  std::string_view description;
  std::vector<registry::RuntimeDataType> accepts;
  std::vector<registry::RuntimeDataType> produces;
  CreateFn create = nullptr;
  bool multi_output_streaming = false;
  manifest::CapabilityBehavior capability_behavior = manifest::CapabilityBehavior::kPassthrough;
  CapabilitiesFn capabilities = nullptr;
  ConfigSchemaFn config_schema = nullptr;
  std::optional<registry::SchemaHints> hints{};
  registry::PortMap input_ports{};
  registry::PortMap output_ports{};
};

// The table, in registration order. Immutable, lives for the process.
const std::vector<CoreNodeType>& core_node_types();

// A factory answering from one row of the table.
class CoreNodeFactory final : public registry::StreamingNodeFactory {
 public:
  // REQUIRES: `row` outlives the factory (rows of core_node_types() always do).
  explicit CoreNodeFactory(const CoreNodeType& row) : row_(row) {}

  types::Result<node::StreamingNodePtr> create(
      std::string node_id, const nlohmann::json& params,
      std::optional<std::string> session_id) const override;
  std::string_view node_type() const override { return row_.node_type; }
  bool is_multi_output_streaming() const override { return row_.multi_output_streaming; }
  std::optional<registry::NodeSchema> schema() const override;
  std::optional<manifest::MediaCapabilities> media_capabilities(
      const nlohmann::json& params) const override;
  manifest::CapabilityBehavior capability_behavior() const override {
    return row_.capability_behavior;
  }
  std::optional<manifest::MediaCapabilities> potential_capabilities(
      const nlohmann::json& params) const override;
  registry::PortMap input_ports() const override { return row_.input_ports; }
  registry::PortMap output_ports() const override { return row_.output_ports; }

 private:
  const CoreNodeType& row_;
};

// "core-nodes", priority 1000: registers a fresh factory per row, in table order.
class CoreNodesProvider final : public registry::NodeProvider {
 public:
  void register_factories(registry::StreamingNodeRegistry& registry) const override;
  std::string_view name() const override { return kCoreNodesProviderName; }
  std::size_t node_count() const override { return core_node_types().size(); }
  std::int32_t priority() const override { return kCoreNodesPriority; }
};

// Puts the provider on the process-wide list. It is also put there when this library's object
// is loaded; a program that links the library without referring to it (a static library drops
// unreferenced objects) calls this before building its first registry. Idempotent.
void register_core_nodes_provider();

}  // namespace larkspindle::nodes::core
