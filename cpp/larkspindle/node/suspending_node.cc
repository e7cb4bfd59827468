/*
 * Carries a suspending node's outputs to the router's callback, one at a time, and supplies the
 * flush for nodes that hold nothing back.
 */
#include "larkspindle/node/suspending_node.h"

#include "larkspindle/base/runtime_borrow.h"
#include "larkspindle/base/time.h"

namespace larkspindle::node {

Task<Result<void>> SuspendingOutput::emit(RuntimeData value) {
  Result<void> taken = callback_(std::move(value));
  // Asked only after the callback has run, since that call is what can request the leave; `taken`
  // waits in the coroutine frame, so a refusal is still answered after the move.
  if (base::leaving_borrow()) co_await base::yield_now();
  co_return taken;
}

Task<Result<OutputCount>> WaitsBySuspending::flush_suspending(const NodeSink& sink,
                                                              SuspendingOutput output) const {
  (void)sink;
  (void)output;
  co_return OutputCount{0};
}

}  // namespace larkspindle::node
