#pragma once

// Barge-in: how an envelope on a node's "barge_in" aux port cancels the node's in-flight call.
//
// Each node has one CancelGate, shared by its input pump, its node task and its NodeContext.
// The node task registers a waiter on the gate before each call and races the call against it;
// the input pump signals the gate when a barge-in envelope arrives, unless the node holds a
// ProtectGuard (a non-cancelable operation such as a tool call in progress).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/task.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::session {

class ProtectGuard;

// Thread safety: every operation may be called from any thread.
class CancelGate {
 public:
  CancelGate() = default;
  CancelGate(const CancelGate&) = delete;
  CancelGate& operator=(const CancelGate&) = delete;

  // Wakes every waiter registered right now. Stores nothing: with no waiter the signal is lost,
  // so an envelope that arrives while the node is idle cancels nothing later.
  void signal() { notify_.notify_waiters(); }
  base::Notify& notify() { return notify_; }

  // Number of ProtectGuards held now.
  std::uint64_t protect_count() const { return protect_count_.load(std::memory_order_acquire); }

 private:
  friend class ProtectGuard;
  base::Notify notify_;
  std::atomic<std::uint64_t> protect_count_{0};
};

// Holds off barge-in cancellation of the node's call while alive; keeps its gate alive. Nodes
// take one through their context (RouterNodeContext::protect). Move-only.
class ProtectGuard {
 public:
  explicit ProtectGuard(std::shared_ptr<CancelGate> gate);
  ProtectGuard(ProtectGuard&& o) noexcept : gate_(std::move(o.gate_)) {}
  ProtectGuard& operator=(ProtectGuard&& o) noexcept;
  ProtectGuard(const ProtectGuard&) = delete;
  ProtectGuard& operator=(const ProtectGuard&) = delete;
  ~ProtectGuard() { release(); }

 private:
  void release();
  std::shared_ptr<CancelGate> gate_;
};

// The node's input pump: moves every value of the node's input channel (capacity 16) into its
// node queue (capacity 1024), first signalling the gate for a barge-in envelope (unless a guard
// is held). Envelopes are still queued: the node task hands them to process_control_message.
// Ends when the input channel has ended or the node queue is closed.
base::Task<void> barge_in_task(std::string session_id, std::string node_id,
                               base::Receiver<types::RuntimeData> input,
                               std::shared_ptr<CancelGate> gate,
                               base::Sender<types::RuntimeData> node_queue);

}  // namespace larkspindle::session
