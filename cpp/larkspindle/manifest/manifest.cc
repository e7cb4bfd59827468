/*
 * Checks manifests, writes them as JSON values and prepares the parameters a node is created with.
 * Both public validations run the same rule walk, first_fault, with a different table of wordings,
 * and wrap its message in their own error kind. The to_value methods nest from the manifest down
 * to its parts, and prepared_node_params relies on effective_env_scope to settle which environment
 * scope applies. The manifest itself is not changed by any of this.
 */
#include "larkspindle/manifest/manifest.h"

#include <fmt/format.h>

#include <set>

namespace larkspindle::manifest {
namespace {

// The two validation variants share their rules and differ in wording, in the error kind
// and in two extra checks on node entries.
struct ValidationWords {
  // Turns on the checks for an empty id and an empty node type.
  bool strict;
  // This and the next three are format strings for one value. They are chosen at run time, so fmt
  // cannot check them during compilation; a placeholder without a matching argument would throw
  // when the fault is reported.
  const char* version;
  const char* duplicate;
  const char* unknown_source;
  const char* unknown_target;
};

constexpr ValidationWords kPlain{false, "Unsupported manifest version: {}", "Duplicate node ID: {}",
                                 "Connection references unknown source node: {}",
                                 "Connection references unknown target node: {}"};
constexpr ValidationWords kStrict{true, "Unsupported manifest version: '{}' (expected 'v1')",
                                  "Duplicate node ID: '{}'",
                                  "Connection references unknown source node: '{}'",
                                  "Connection references unknown target node: '{}'"};

// The first fault's message, or none.
std::optional<std::string> first_fault(const Manifest& m, const ValidationWords& w) {
  if (m.version != "v1") return fmt::format(fmt::runtime(w.version), m.version);
  if (m.nodes.empty()) return std::string("Manifest must contain at least one node");
  // Holds views of the ids inside `m.nodes`, which stay valid because the manifest outlives this
  // call and is not modified.
  std::set<std::string_view> seen;
  for (const auto& node : m.nodes) {
    // The plain variant accepts one empty id and reports a second as a duplicate; the strict one
    // stops at the first empty id.
    if (!seen.insert(node.id).second) return fmt::format(fmt::runtime(w.duplicate), node.id);
    if (w.strict && node.id.empty()) return std::string("Node ID cannot be empty");
    if (w.strict && node.node_type.empty()) {
      return fmt::format("Node '{}' has empty node_type", node.id);
    }
  }
  // Runs once all ids are collected, so a connection may name a node listed anywhere. The source
  // is checked before the target, and a connection from a node to itself passes.
  for (const auto& c : m.connections) {
    if (!seen.contains(c.from)) return fmt::format(fmt::runtime(w.unknown_source), c.from);
    if (!seen.contains(c.to)) return fmt::format(fmt::runtime(w.unknown_target), c.to);
  }
  return std::nullopt;
}

}  // namespace

types::Result<void> Manifest::validate() const {
  if (auto fault = first_fault(*this, kPlain)) {
    return std::unexpected(types::Error::manifest(std::move(*fault)));
  }
  return {};
}

types::Result<void> Manifest::validate_strict() const {
  if (auto fault = first_fault(*this, kStrict)) {
    return std::unexpected(types::Error::invalid_manifest(std::move(*fault)));
  }
  return {};
}

nlohmann::json ManifestMetadata::to_value() const {
  nlohmann::json o = nlohmann::json::object();
  o["name"] = name;
  if (description) o["description"] = *description;
  if (created_at) o["created_at"] = *created_at;
  o["auto_negotiate"] = auto_negotiate;
  o["strict_capabilities"] = strict_capabilities;
  return o;
}

nlohmann::json Connection::to_value() const {
  nlohmann::json o = nlohmann::json::object();
  o["from"] = from;
  o["to"] = to;
  if (from_port) o["from_port"] = *from_port;
  if (to_port) o["to_port"] = *to_port;
  return o;
}

nlohmann::json Manifest::to_value() const {
  nlohmann::json o = nlohmann::json::object();
  o["version"] = version;
  o["metadata"] = metadata.to_value();
  // Created as an array so that a manifest without nodes writes [] and not null; the same holds
  // for the connections below.
  nlohmann::json ns = nlohmann::json::array();
  for (const auto& n : nodes) ns.push_back(n.to_value());
  o["nodes"] = std::move(ns);
  nlohmann::json cs = nlohmann::json::array();
  for (const auto& c : connections) cs.push_back(c.to_value());
  o["connections"] = std::move(cs);
  if (python_env) o["python_env"] = python_env->to_json();
  // An empty plugin list is left out, whereas "nodes" and "connections" are written even when
  // empty, since the reader has a default for plugins but not for those two.
  if (!plugins.empty()) {
    nlohmann::json ps = nlohmann::json::array();
    for (const auto& p : plugins) ps.push_back(p.to_value());
    o["plugins"] = std::move(ps);
  }
  return o;
}

// A node whose python_env names no scope still falls through to the manifest's: node per_node with
// manifest global gives per_node, node without a scope gives global.
std::optional<EnvScope> effective_env_scope(const Manifest& manifest, const NodeManifest& node) {
  if (node.python_env && node.python_env->scope) return node.python_env->scope;
  if (manifest.python_env && manifest.python_env->scope) return manifest.python_env->scope;
  return std::nullopt;
}

nlohmann::json prepared_node_params(const Manifest& manifest, const NodeManifest& node,
                                    std::string_view session_id) {
  nlohmann::json params = node.params;
  // Null, arrays and scalars are handed back untouched. Adding a string key would turn a null into
  // an object and throw on the other types.
  if (!params.is_object()) return params;
  if (node.python_deps) params["__python_deps__"] = *node.python_deps;
  if (manifest.python_env) {
    if (!manifest.python_env->extra_deps.empty()) {
      params["__python_extra_deps__"] = manifest.python_env->extra_deps;
    }
    if (manifest.python_env->python_version) {
      params["__python_version__"] = *manifest.python_env->python_version;
    }
  }
  if (auto scope = effective_env_scope(manifest, node)) {
    params["__python_env_scope__"] = std::string(env_scope_name(*scope));
    // The context tells apart the environments of one scope. In session s1, per_pipeline gives
    // "session:s1" to every node, while per_node gives node n1 of type T
    // "session:s1;node:n1;type:T". A global scope has nothing to tell apart and adds no context.
    switch (*scope) {
      case EnvScope::kGlobal:
        break;
      case EnvScope::kPerPipeline:
        params["__python_env_scope_context__"] = fmt::format("session:{}", session_id);
        break;
      case EnvScope::kPerNode:
        params["__python_env_scope_context__"] =
            fmt::format("session:{};node:{};type:{}", session_id, node.id, node.node_type);
        break;
    }
  }
  return params;
}

}  // namespace larkspindle::manifest
