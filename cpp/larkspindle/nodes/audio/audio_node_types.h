#pragma once

// The built-in node types of the audio family, one row each (see registry/node_type_row.h).
// The built-in table (nodes/core) registers the rows in the order they are listed here.

#include <vector>

#include "larkspindle/registry/node_type_row.h"

namespace larkspindle::nodes::audio {

std::vector<registry::NodeTypeRow> audio_node_types();

}  // namespace larkspindle::nodes::audio
