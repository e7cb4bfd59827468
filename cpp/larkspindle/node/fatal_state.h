#pragma once

// A node object that can end up unable to process anything ever again (the child process that
// does its work is gone) says so through this interface, beside StreamingNode. The session asks
// after a call of the node failed; once a node reports a fatal error, the session refuses new
// input with an error naming the node instead of accepting input nobody will process.

#include <optional>

#include "larkspindle/node/streaming_node.h"
#include "larkspindle/types/error.h"

namespace larkspindle::node {

class ReportsFatalState {
 public:
  virtual ~ReportsFatalState() = default;
  // The error that keeps the node from processing again, or none while it can. Once it has
  // answered an error it keeps answering one. Called from any thread.
  virtual std::optional<types::Error> fatal_error() const = 0;
};

// The fatal error `node` reports, or none (also for nodes that never report one).
inline std::optional<types::Error> fatal_error_of(const StreamingNode& node) {
  const auto* reports = dynamic_cast<const ReportsFatalState*>(&node);
  if (reports == nullptr) return std::nullopt;
  return reports->fatal_error();
}

}  // namespace larkspindle::node
