#pragma once

// The factory of one node type: creates its nodes for a session and describes the type (name,
// flags, schema, media capabilities, snapshot ports). A registry holds factories through shared
// ownership; one factory may sit in several registries at once.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/manifest/media_capabilities.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/registry/node_schema.h"
#include "larkspindle/types/error.h"

namespace larkspindle::registry {

using types::Error;
using types::Result;

// Port name → true when the port is a snapshot port (latest-value reading, not a data input).
using PortMap = std::map<std::string, bool, std::less<>>;

// Thread safety: factories are immutable after construction and every operation may run
// concurrently from any thread without locking.
// Operations are declared in their fixed order; each one but create and node_type has a default.
class StreamingNodeFactory {
 public:
  virtual ~StreamingNodeFactory() = default;

  // ---- nodes and identity -----------------------------------------------------------------------

  // One node for one session: not yet initialised, owned by the caller. `params` is the
  // manifest node's params unchanged (any JSON value; keys are read only from an object).
  virtual Result<node::StreamingNodePtr> create(std::string node_id, const nlohmann::json& params,
                                                std::optional<std::string> session_id) const = 0;
  // The name manifests use; read once, at registration, and never changing.
  virtual std::string_view node_type() const = 0;
  // Whether the type is one of the Python node types registered from Python (source-Python
  // plugin types answer false although their nodes run Python code). Default: false.
  virtual bool is_python_node() const { return false; }
  // Whether a node may emit any number of outputs per input. Default: false.
  virtual bool is_multi_output_streaming() const { return false; }
  // A fresh description. Default: none.
  virtual std::optional<NodeSchema> schema() const { return std::nullopt; }

  // ---- media capabilities -----------------------------------------------------------------------

  // What a node with these params declares on its ports; a pure function of the params.
  // Default: none.
  virtual std::optional<manifest::MediaCapabilities> media_capabilities(
      const nlohmann::json& params) const {
    return std::nullopt;
  }
  // How the type's capabilities settle. Default: Passthrough.
  virtual manifest::CapabilityBehavior capability_behavior() const {
    return manifest::CapabilityBehavior::kPassthrough;
  }
  // Everything a node with these params could accept or produce. Default: none.
  virtual std::optional<manifest::MediaCapabilities> potential_capabilities(
      const nlohmann::json& params) const {
    return std::nullopt;
  }

  // ---- ports ------------------------------------------------------------------------------------

  // Named inputs and outputs, flagged true when they are snapshot ports. Default: empty.
  virtual PortMap input_ports() const { return {}; }
  virtual PortMap output_ports() const { return {}; }
};

using StreamingNodeFactoryPtr = std::shared_ptr<const StreamingNodeFactory>;

}  // namespace larkspindle::registry
