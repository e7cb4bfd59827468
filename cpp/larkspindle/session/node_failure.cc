/*
 * Keeps the first fatal node failure of a session and turns it into the error that refuses further
 * input.
 */
#include "larkspindle/session/node_failure.h"

#include <fmt/format.h>

namespace larkspindle::session {

void SessionHealth::note_fatal(NodeFailure failure) {
  std::lock_guard lock(mu_);
  if (fatal_) return;
  fatal_ = std::move(failure);
  // Set only after fatal_ is filled, so a reader that sees true goes on to find a failure under
  // the lock.
  has_fatal_.store(true, std::memory_order_release);
}

std::optional<NodeFailure> SessionHealth::fatal() const {
  if (!has_fatal_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(mu_);
  return fatal_;
}

std::optional<types::Error> SessionHealth::refuse_input() const {
  auto failure = fatal();
  if (!failure) return std::nullopt;
  return types::Error::execution(
      fmt::format("Node '{}' can no longer process input: {}", failure->node_id, failure->error));
}

}  // namespace larkspindle::session
