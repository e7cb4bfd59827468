#pragma once

// Small pieces the streaming-only node types of this family share.

#include <string_view>
#include <utility>
#include <vector>

#include "larkspindle/node/node_types.h"
#include "larkspindle/registry/config_schema.h"

namespace larkspindle::nodes::conversation {

// Hands `outputs` to `callback` in order. The first error ends the delivery (the outputs not yet
// handed over are dropped) and is the result; otherwise the number of outputs.
inline types::Result<node::OutputCount> deliver_all(std::vector<types::RuntimeData>& outputs,
                                                    node::OutputCallback& callback) {
  for (auto& value : outputs) {
    auto sent = callback(std::move(value));
    if (!sent) return std::unexpected(std::move(sent.error()));
  }
  return outputs.size();
}

// The config record of a node whose unreadable params fall back to the defaults (with the
// registry's warning). Absent params (JSON null, what a manifest node without "params" has) are
// simply the defaults, without a warning.
template <class T>
T config_or_defaults(const nlohmann::json& params, std::string_view node_type,
                     std::string_view node_id) {
  if (params.is_null()) return registry::config_record<T>().defaults();
  return registry::read_config_or_defaults<T>(params, node_type, node_id);
}

}  // namespace larkspindle::nodes::conversation
