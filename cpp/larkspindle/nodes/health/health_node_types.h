#pragma once

// The built-in node types of the health family, one row each (see registry/node_type_row.h).
// The built-in table (nodes/core) registers the rows in the order they are listed here.

#include <vector>

#include "larkspindle/registry/node_type_row.h"

namespace larkspindle::nodes::health {

std::vector<registry::NodeTypeRow> health_node_types();

}  // namespace larkspindle::nodes::health
