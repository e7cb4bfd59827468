#pragma once

// Barge-in: how an envelope on a node's "barge_in" aux port cancels the node's in-flight call.
//
// Each node has one CancelGate, shared by its input pump, its node task and the sink lent to its
// calls. The node task arms its CallCanceller around each call; the input pump signals the gate
// when a barge-in envelope arrives, unless the node holds a ProtectGuard (a non-cancelable
// operation such as a tool call in progress), and the signal cancels the call in flight. The
// call is bound to its own cancellation slot instead of being raced against a waiter: a race
// costs an exception in the losing branch on every call, a bound slot costs nothing until it
// fires.
//
// A node takes its guard through the sink of the call (NodeSink::protect_from_barge_in); hosts
// without barge-in hand out guards that hold nothing.

#include <asio/cancellation_signal.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "larkspindle/base/sync.h"
#include "larkspindle/base/task.h"

namespace larkspindle::node {

class ProtectGuard;

// Cancels the node task's call in flight. `arm`, `disarm` and `cancelled` belong to the node
// task (on its executor); `request` may come from any thread and cancels only the call that was
// armed when it was made: it posts to the node task's executor, where a call that has ended in
// the meantime is left alone.
class CallCanceller : public std::enable_shared_from_this<CallCanceller> {
 public:
  explicit CallCanceller(base::Executor executor) : executor_(std::move(executor)) {}

  // A call starts: bind it to the returned slot.
  asio::cancellation_slot arm();
  // The call has ended (normally or not).
  void disarm() { armed_.store(0, std::memory_order_release); }
  // Whether the last armed call was cancelled.
  bool cancelled() const { return cancelled_; }
  void request();

 private:
  const base::Executor executor_;
  asio::cancellation_signal signal_;     // node task's executor only
  std::uint64_t generation_ = 0;         // node task's executor only
  bool cancelled_ = false;               // node task's executor only
  std::atomic<std::uint64_t> armed_{0};  // generation of the call in flight; 0 between calls
};

// Thread safety: every operation may be called from any thread.
class CancelGate {
 public:
  CancelGate() = default;
  CancelGate(const CancelGate&) = delete;
  CancelGate& operator=(const CancelGate&) = delete;

  // Cancels the call in flight and wakes every waiter registered right now. Stores nothing:
  // with no call and no waiter the signal is lost, so an envelope that arrives while the node is
  // idle cancels nothing later.
  void signal();
  base::Notify& notify() { return notify_; }
  // The node task's canceller (set once, when the task starts).
  void set_call_canceller(std::shared_ptr<CallCanceller> canceller);

  // Number of ProtectGuards held now.
  std::uint64_t protect_count() const { return protect_count_.load(std::memory_order_acquire); }

 private:
  friend class ProtectGuard;
  base::Notify notify_;
  std::atomic<std::uint64_t> protect_count_{0};
  std::mutex mu_;
  std::shared_ptr<CallCanceller> canceller_;  // guarded by mu_
};

// Holds off barge-in cancellation of the node's call while alive; keeps its gate alive. Nodes
// take one through the sink of the call (NodeSink::protect_from_barge_in). A guard without a
// gate (default-constructed, or moved from) holds nothing. Move-only.
class ProtectGuard {
 public:
  ProtectGuard() = default;
  explicit ProtectGuard(std::shared_ptr<CancelGate> gate);
  ProtectGuard(ProtectGuard&& o) noexcept : gate_(std::move(o.gate_)) {}
  ProtectGuard& operator=(ProtectGuard&& o) noexcept;
  ProtectGuard(const ProtectGuard&) = delete;
  ProtectGuard& operator=(const ProtectGuard&) = delete;
  ~ProtectGuard() { release(); }

  // Whether the guard holds off a gate.
  explicit operator bool() const { return gate_ != nullptr; }

 private:
  void release();
  std::shared_ptr<CancelGate> gate_;
};

}  // namespace larkspindle::node
