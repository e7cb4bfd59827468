/*
 * Carries values from a node's input channel to its queue and signals the cancel gate when a
 * barge-in passes. A sender may skip this pump through the bypass, and a shared counter of values
 * still on their way keeps the order intact: the sender raises it, the pump lowers it.
 */
#include "larkspindle/session/barge_in_pump.h"

// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>

#include "larkspindle/base/log.h"
#include "larkspindle/control/log_targets.h"
#include "larkspindle/node/barge_in.h"

namespace larkspindle::session {

void signal_barge_in(std::string_view session_id, std::string_view node_id,
                     node::CancelGate& gate) {
  if (gate.protect_count() == 0) {
    gate.signal();
    LK_LOG(debug, control::kSessionRouterTarget,
           "Runtime: barge_in received — cancelling in-flight call and forwarding to "
           "node.process_control_message",
           base::field("session_id", session_id), base::field("node_id", node_id));
  } else {
    LK_LOG(info, control::kSessionRouterTarget,
           "Runtime: barge_in suppressed by active ProtectGuard (non-cancelable tool call in "
           "progress); envelope still forwarded to process_control_message",
           base::field("session_id", session_id), base::field("node_id", node_id));
  }
}

base::Task<void> barge_in_task(std::string session_id, std::string node_id,
                               base::Receiver<types::RuntimeData> input,
                               std::shared_ptr<node::CancelGate> gate,
                               base::Sender<types::RuntimeData> node_queue,
                               std::shared_ptr<std::atomic<std::uint64_t>> in_pump) {
  for (;;) {
    std::optional<types::RuntimeData> value = co_await input.recv();
    if (!value) break;
    // Signals before the send, which may have to wait for room in the queue while the node is
    // still busy with the call to be cancelled.
    if (node::is_barge_in(*value)) signal_barge_in(session_id, node_id, *gate);
    auto sent = co_await node_queue.send(std::move(*value));
    // Lowered only once the send has finished; any earlier, a bypassing value could get into the
    // queue first.
    if (in_pump) in_pump->fetch_sub(1, std::memory_order_acq_rel);
    if (!sent) break;
  }
}

bool PumpBypass::pass_or_count(types::RuntimeData& value) {
  // A barge-in must take the channel, because the pump is what signals the gate.
  if (in_pump->load(std::memory_order_acquire) == 0 && !node::is_barge_in(value)) {
    auto sent = node_queue.try_send(std::move(value));
    if (sent) return true;
    // A failed try_send hands the value back, and the caller still needs it for the channel.
    value = std::move(sent.error().value);
  }
  // Counted before the caller sends; otherwise the pump could subtract first and wrap the unsigned
  // counter below 0.
  in_pump->fetch_add(1, std::memory_order_acq_rel);
  return false;
}

}  // namespace larkspindle::session
