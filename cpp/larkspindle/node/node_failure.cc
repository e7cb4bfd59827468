/*
 * Writes and recognises the Json record of a failed node call. node_failure_record nests the node
 * id and error text under a single key, and node_failure_of accepts just that shape, so a record
 * survives the round trip.
 */
#include "larkspindle/node/node_failure.h"

#include <fmt/format.h>

namespace larkspindle::node {

using types::RuntimeData;

std::string NodeFailure::message() const {
  return fmt::format("Node '{}' failed: {}", node_id, error);
}

RuntimeData node_failure_record(std::string_view node_id, const types::Error& error) {
  types::JsonValue detail = types::JsonValue::object();
  detail["node_id"] = std::string(node_id);
  detail["error"] = error.message();
  types::JsonValue record = types::JsonValue::object();
  record[std::string(kNodeFailureKey)] = std::move(detail);
  return RuntimeData::json(std::move(record));
}

std::optional<NodeFailure> node_failure_of(const RuntimeData& value) {
  const auto* json = value.get_if<RuntimeData::Json>();
  // The size check comes first: an object that carries the failure key beside other members is
  // ordinary data, not a failure record.
  if (json == nullptr || !json->value.is_object() || json->value.size() != 1) return std::nullopt;
  auto it = json->value.find(kNodeFailureKey);
  if (it == json->value.end() || !it->is_object()) return std::nullopt;
  auto id = it->find("node_id");
  auto error = it->find("error");
  if (id == it->end() || error == it->end() || !id->is_string() || !error->is_string()) {
    return std::nullopt;
  }
  return NodeFailure{id->get<std::string>(), error->get<std::string>()};
}

}  // namespace larkspindle::node
