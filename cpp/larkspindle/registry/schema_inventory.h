#pragma once

// Node schemas registered while the process loads, each with its default parameters, so that
// tooling can describe a node type (and offer a ready parameter set) without building a
// registry or creating a node. Independent of the factories: a registry build never reads it.
//
//   const SchemaRegistration kRegistration("MyNode", &my_node_schema, &my_default_params);
//
// The builders run on first read, not at load, so a registration does not depend on the order
// in which translation units initialise. A node type registered twice keeps its latest entry
// (at its first position).
//
// Thread safety: every function may be called from any thread.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/registry/node_schema.h"

namespace larkspindle::registry {

struct RegisteredSchema {
  NodeSchema schema;
  nlohmann::json default_params;
};

using SchemaBuilder = std::function<NodeSchema()>;
using DefaultParamsBuilder = std::function<nlohmann::json()>;

// Adds (or replaces) the entry of `node_type`. An empty node type or a missing builder is
// ignored; a missing params builder gives the empty object.
void register_node_schema(std::string node_type, SchemaBuilder schema,
                          DefaultParamsBuilder default_params);

// Every registered entry, in registration order.
std::vector<RegisteredSchema> registered_schemas();

// The entry of one node type, if registered.
std::optional<RegisteredSchema> registered_schema(std::string_view node_type);

// Registers an entry when the enclosing translation unit is loaded. (A static library keeps the
// object only when something else in it is referenced; node families always are, through their
// factories.)
struct SchemaRegistration {
  SchemaRegistration(std::string node_type, SchemaBuilder schema,
                     DefaultParamsBuilder default_params) {
    register_node_schema(std::move(node_type), std::move(schema), std::move(default_params));
  }
};

}  // namespace larkspindle::registry
