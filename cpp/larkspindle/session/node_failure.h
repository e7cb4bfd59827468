#pragma once

// How a failed node call reaches the session's client.
//
// The session lives on when a call into a node fails (the node's own error, a time-out,
// exhausted retries, an open circuit): the error is logged and the node takes its next input.
// The client learns of it too, in order with the outputs: the node task sends a failure record
// behind everything the failed call emitted, and the node's forward task hands that record to the
// session's data output channel, whether or not the node is a sink. It never reaches the node's
// successors, taps or intercepts. A node task that fails as a whole (and so ends the session)
// sends one the same way. A barge-in that cancels a call is not a failure.
//
// A node that closes a failed call with outputs of its own (a chat node ends a failed turn with
// its end marker) may hand node_failure_record to its output callback before them: the client
// then sees the failure ahead of those outputs, inside the turn, and the session sends no second
// record for the error the call returns. Otherwise the record comes behind them. A call refused
// before it reaches the node (its circuit breaker is open) closes the same way when the node
// names what closes a refused input (StreamingNode::refused_call_outputs): the record, then
// those outputs, so a chat turn refused by the breaker ends with its end marker too. So does a
// call the session abandons at its time-out, unless the call closed its input itself before.
//
// The record is a Json value whose only member is "__node_failure__" (an object with "node_id"
// and "error", the error's display text); node_failure_of recognises it. Clients hand it out as a
// failure, not as an output (the Python session: the item ("error", {"node_id", "error"}) of
// recv_output, a RuntimeError from the kind receives; one-shot runs fail with it).
//
// A node that reports a fatal state (StreamingNode::fatal_error: its child process is gone) after a
// failed call is noted in the session's SessionHealth; from then on the session refuses input
// with an error naming the node.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/node/node_failure.h"
#include "larkspindle/types/error.h"

namespace larkspindle::session {

// The record itself lives below the session, with the node contract, so that nodes can send it.
using node::kNodeFailureKey;
using node::node_failure_of;
using node::node_failure_record;
using node::NodeFailure;

// What the session knows of nodes that can never process again. Shared by the node tasks (which
// note a node once it reports a fatal state) and the session's clients (which refuse input then).
// Thread-safe.
class SessionHealth {
 public:
  // Keeps the first fatal failure noted; later ones are ignored.
  void note_fatal(NodeFailure failure);
  // The first fatal failure, or none. A lock-free check while there is none.
  std::optional<NodeFailure> fatal() const;
  // The error a send gets once a node is gone: Execution "Node '{}' can no longer process
  // input: {}", or none.
  std::optional<types::Error> refuse_input() const;

 private:
  std::atomic<bool> has_fatal_{false};
  mutable std::mutex mu_;
  std::optional<NodeFailure> fatal_;  // guarded by mu_
};

using SessionHealthPtr = std::shared_ptr<SessionHealth>;

}  // namespace larkspindle::session
