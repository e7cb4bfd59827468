#pragma once

// PassThrough: answers every input unchanged. Used for testing and for pipeline wiring (a fan-out
// or join point that needs a node of its own).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/sync_streaming_node.h"

namespace larkspindle::nodes::data {

inline constexpr std::string_view kPassThroughType = "PassThrough";

// Thread safety: immutable.
class PassThroughNode final : public node::SyncStreamingNode {
 public:
  explicit PassThroughNode(std::string node_id) : node_id_(std::move(node_id)) {}

  std::string_view node_type() const override { return kPassThroughType; }
  const std::string& node_id() const { return node_id_; }
  types::Result<types::RuntimeData> process(types::RuntimeData input) const override {
    return input;
  }

 private:
  std::string node_id_;
};

// The factory's create: keeps the node id; params and session id are not read. Never fails.
types::Result<node::StreamingNodePtr> create_pass_through(std::string node_id,
                                                          const nlohmann::json& params,
                                                          std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::data
