#pragma once

// A built-in node type as one row of data, and the factory that answers from such a row.
//
// Each node family lists its own types as rows (nodes/<family>/<family>_node_types.h); the
// built-in table (nodes/core) gathers every family's rows and registers one factory per row. A row
// states all a built-in factory answers: the type name, its schema (category, description, data
// kinds, config schema, hints), its create function, and what differs from the factory defaults.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/manifest/media_capabilities.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/registry/node_schema.h"
#include "larkspindle/registry/streaming_node_factory.h"
#include "larkspindle/types/error.h"

namespace larkspindle::registry {

struct NodeTypeRow;

using CreateFn = types::Result<node::StreamingNodePtr> (*)(std::string node_id,
                                                           const nlohmann::json& params,
                                                           std::optional<std::string> session_id);
// Capabilities as a pure function of the params; answers both media_capabilities and
// potential_capabilities (the built-in types that compute capabilities give one answer for both).
using CapabilitiesFn = std::optional<manifest::MediaCapabilities> (*)(const nlohmann::json& params);
// The config schema document of the type, generated from its config record or written by hand.
using ConfigSchemaFn = nlohmann::json (*)();
// A factory for the row made anew for each registry being built, for a type whose nodes share
// something per registry (see NodeTypeRow::make_factory).
using MakeFactoryFn = StreamingNodeFactoryPtr (*)(const NodeTypeRow& row);

// One built-in node type. Members after `create` default to the factory defaults.
struct NodeTypeRow {
  std::string_view node_type;
  std::string_view category;
  std::string_view description;
  std::vector<RuntimeDataType> accepts;
  std::vector<RuntimeDataType> produces;
  CreateFn create = nullptr;
  bool multi_output_streaming = false;
  manifest::CapabilityBehavior capability_behavior = manifest::CapabilityBehavior::kPassthrough;
  CapabilitiesFn capabilities = nullptr;
  ConfigSchemaFn config_schema = nullptr;
  std::optional<SchemaHints> hints{};
  PortMap input_ports{};
  PortMap output_ports{};
  // None: registration uses a NodeTypeRowFactory of the row. Set: registration calls it once per
  // registry build and registers what it returns (which answers from the row as well).
  MakeFactoryFn make_factory = nullptr;
};

// A factory answering from one row. A family whose type needs more than the row gives (state
// shared by the nodes of one registry build) derives from it and replaces create().
class NodeTypeRowFactory : public StreamingNodeFactory {
 public:
  // REQUIRES: `row` outlives the factory (rows of the built-in table live for the process).
  explicit NodeTypeRowFactory(const NodeTypeRow& row) : row_(row) {}

  Result<node::StreamingNodePtr> create(std::string node_id, const nlohmann::json& params,
                                        std::optional<std::string> session_id) const override;
  std::string_view node_type() const final { return row_.node_type; }
  bool is_multi_output_streaming() const final { return row_.multi_output_streaming; }
  std::optional<NodeSchema> schema() const final;
  std::optional<manifest::MediaCapabilities> media_capabilities(
      const nlohmann::json& params) const final;
  manifest::CapabilityBehavior capability_behavior() const final {
    return row_.capability_behavior;
  }
  std::optional<manifest::MediaCapabilities> potential_capabilities(
      const nlohmann::json& params) const final;
  PortMap input_ports() const final { return row_.input_ports; }
  PortMap output_ports() const final { return row_.output_ports; }

 protected:
  const NodeTypeRow& row() const { return row_; }

 private:
  const NodeTypeRow& row_;
};

// The factory registration uses for `row`: row.make_factory(row) when set, else a
// NodeTypeRowFactory.
StreamingNodeFactoryPtr make_row_factory(const NodeTypeRow& row);

}  // namespace larkspindle::registry
