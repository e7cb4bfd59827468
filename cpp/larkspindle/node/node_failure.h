#pragma once

// The record a failed node call leaves in its node's outputs for the session's client.
//
// A node that closes a failed call with outputs of its own (a chat node ends a failed turn with
// its end marker) may hand node_failure_record to its output callback before them: the client
// then sees the failure ahead of those outputs, inside the call. The session's node tasks send the
// same record for a failed call otherwise (session/node_failure.h says how it travels).
//
// The record is a Json value whose only member is "__node_failure__" (an object with "node_id"
// and "error", the error's display text); node_failure_of recognises it.

#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/types/error.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::node {

// The key of the failure record's only member.
inline constexpr std::string_view kNodeFailureKey = "__node_failure__";

struct NodeFailure {
  std::string node_id;
  std::string error;  // the error's display text
  // "Node '{node_id}' failed: {error}".
  std::string message() const;
  friend bool operator==(const NodeFailure&, const NodeFailure&) = default;
};

// The record for a failed call of `node_id`.
types::RuntimeData node_failure_record(std::string_view node_id, const types::Error& error);
// The failure `value` records, or none for every other value. Cheap for non-Json values.
std::optional<NodeFailure> node_failure_of(const types::RuntimeData& value);

}  // namespace larkspindle::node
