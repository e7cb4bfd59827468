#pragma once

// The pipeline manifest: version, metadata, nodes, connections, the pipeline's Python
// environment and the plugins to load. Reading with the system's exact error texts is in
// manifest_reader.h; this header holds the records, validation and the value form.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/manifest/node_manifest.h"
#include "larkspindle/manifest/plugin_entry.h"
#include "larkspindle/manifest/python_env.h"
#include "larkspindle/types/error.h"

namespace larkspindle::manifest {

struct ManifestMetadata {
  std::string name;  // default ""
  std::optional<std::string> description;
  std::optional<std::string> created_at;  // free text, never parsed
  bool auto_negotiate = false;            // lets negotiation insert converter nodes
  bool strict_capabilities = false;       // makes unresolved capability mismatches fatal

  nlohmann::json to_value() const;
  bool operator==(const ManifestMetadata&) const = default;
};

struct Connection {
  std::string from;
  std::string to;
  std::optional<std::string> from_port;
  std::optional<std::string> to_port;

  nlohmann::json to_value() const;
  bool operator==(const Connection&) const = default;
};

struct Manifest {
  std::string version;
  ManifestMetadata metadata;
  std::vector<NodeManifest> nodes;
  std::vector<Connection> connections;
  std::optional<ManifestPythonEnv> python_env;
  std::vector<PluginSpec> plugins;

  // Version "v1", at least one node, unique ids, connections naming existing nodes; the
  // first fault as a Manifest error ("Manifest error: ...").
  types::Result<void> validate() const;
  // The same rules plus non-empty ids and node types, with quoted values, as an
  // InvalidManifest error.
  types::Result<void> validate_strict() const;

  // The canonical value: absent optional values left out, never null.
  nlohmann::json to_value() const;
  bool operator==(const Manifest&) const = default;
};

// The params a node is created with: a copy of its params, and, only when that copy is a
// JSON object, the reserved Python environment keys "__python_deps__",
// "__python_extra_deps__", "__python_version__", "__python_env_scope__" and
// "__python_env_scope_context__" (overwriting keys of the same name).
nlohmann::json prepared_node_params(const Manifest& manifest, const NodeManifest& node,
                                    std::string_view session_id);

// The node's own scope when it names one, else the manifest's, else none.
std::optional<EnvScope> effective_env_scope(const Manifest& manifest, const NodeManifest& node);

// Manifests are shared read-only between the executor, the warm pool and sessions.
using ManifestPtr = std::shared_ptr<const Manifest>;

}  // namespace larkspindle::manifest
