#pragma once

// The built-in node types of the plain-data family, one row each (see registry/node_type_row.h).
// The built-in table (nodes/core) registers the rows in the order they are listed here.

#include <vector>

#include "larkspindle/registry/node_type_row.h"

namespace larkspindle::nodes::data {

std::vector<registry::NodeTypeRow> data_node_types();

}  // namespace larkspindle::nodes::data
