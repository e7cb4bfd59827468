#pragma once

// The router's side of barge-in: the input pump of each node, which signals the node's cancel
// gate (node/barge_in_gate.h) when a barge-in envelope arrives and still queues the envelope for
// the node's process_control_message.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/task.h"
#include "larkspindle/node/barge_in_gate.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::session {

// A barge-in envelope arrived for the node: signals the gate unless a ProtectGuard is held, and
// logs which of the two happened.
void signal_barge_in(std::string_view session_id, std::string_view node_id, node::CancelGate& gate);

// The node's input pump: moves every value of the node's input channel (capacity 16) into its
// node queue (capacity 1024), first signalling the gate for a barge-in envelope (unless a guard
// is held). Envelopes are still queued: the node task hands them to process_control_message.
// Ends when the input channel has ended or the node queue is closed. With `in_pump` (see
// PumpBypass), counts each value it has moved on (or could not) off it.
base::Task<void> barge_in_task(std::string session_id, std::string node_id,
                               base::Receiver<types::RuntimeData> input,
                               std::shared_ptr<node::CancelGate> gate,
                               base::Sender<types::RuntimeData> node_queue,
                               std::shared_ptr<std::atomic<std::uint64_t>> in_pump = nullptr);

// The way past the input pump for the one sender of a node's input channel: a value that is not
// a barge-in envelope goes straight into the node queue when nothing sent before it is still in
// the channel or in the pump's hands and the queue has room, which spares the node a hand-over
// between tasks per input. Every other value goes through the channel as before, counted in
// `in_pump` until the pump has moved it on, so that no value overtakes one sent earlier.
// Only for a channel with one sender (a node the router alone feeds): the count is that
// sender's.
struct PumpBypass {
  base::Sender<types::RuntimeData> node_queue;
  std::shared_ptr<std::atomic<std::uint64_t>> in_pump =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  // Places `value` in the node queue when it may pass the pump: true. Otherwise leaves it where
  // it is and counts it as on its way through the pump: the caller sends it into the channel
  // and calls not_sent() if that fails.
  bool pass_or_count(types::RuntimeData& value);
  void not_sent() { in_pump->fetch_sub(1, std::memory_order_acq_rel); }
};

}  // namespace larkspindle::session
