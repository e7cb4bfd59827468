#pragma once

// CalculatorNode: evaluates one arithmetic operation per JSON input,
//   {"operation": "add", "operands": [2, 3]} → {"operands": [2.0, 3.0], "operation": "add",
//                                              "result": 5.0}
// Pipelines use it as a tool target and for testing. Operands are taken as 64-bit floats; a
// result that is not finite is written as null.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/sync_streaming_node.h"

namespace larkspindle::nodes::data {

inline constexpr std::string_view kCalculatorType = "CalculatorNode";

// Thread safety: immutable.
class CalculatorNode final : public node::SyncStreamingNode {
 public:
  explicit CalculatorNode(std::string node_id) : node_id_(std::move(node_id)) {}

  std::string_view node_type() const override { return kCalculatorType; }
  const std::string& node_id() const { return node_id_; }

  // Input checks, in order, each an InvalidInput error carrying the node id (see the .cc);
  // division by zero is the Execution error "Division by zero".
  types::Result<types::RuntimeData> process(types::RuntimeData input) const override;

 private:
  std::string node_id_;
};

// The factory's create: keeps the node id; params and session id are not read. Never fails.
types::Result<node::StreamingNodePtr> create_calculator(std::string node_id,
                                                        const nlohmann::json& params,
                                                        std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::data
