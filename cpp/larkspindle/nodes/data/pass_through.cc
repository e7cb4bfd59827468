/*
 * Supplies the create function that the PassThrough row in data_node_types points to, using the
 * inline adapter to turn the node into a StreamingNodePtr.
 */
#include "larkspindle/nodes/data/pass_through.h"

#include "larkspindle/node/inline_node_adapter.h"

namespace larkspindle::nodes::data {

types::Result<node::StreamingNodePtr> create_pass_through(std::string node_id,
                                                          const nlohmann::json& params,
                                                          std::optional<std::string> session_id) {
  return node::make_inline_node<PassThroughNode>(std::move(node_id));
}

}  // namespace larkspindle::nodes::data
