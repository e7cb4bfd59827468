#pragma once

// The router's side of barge-in: the input pump of each node, which signals the node's cancel
// gate (node/barge_in_gate.h) when a barge-in envelope arrives and still queues the envelope for
// the node's process_control_message.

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
// Ends when the input channel has ended or the node queue is closed.
base::Task<void> barge_in_task(std::string session_id, std::string node_id,
                               base::Receiver<types::RuntimeData> input,
                               std::shared_ptr<node::CancelGate> gate,
                               base::Sender<types::RuntimeData> node_queue);

}  // namespace larkspindle::session
