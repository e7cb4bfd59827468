#pragma once

// The built-in node types of the LLM family, one row each (see registry/node_type_row.h).
// The built-in table (nodes/core) registers the rows in the order they are listed here.

#include <vector>

#include "larkspindle/registry/node_type_row.h"

namespace larkspindle::nodes::llm {

std::vector<registry::NodeTypeRow> llm_node_types();

}  // namespace larkspindle::nodes::llm
