/*
 * Cancels a node's running call when a barge-in envelope arrives, and still passes the envelope on
 * to the node. The pump task reads each value, signals the gate for a barge-in and then queues the
 * value. A signal reaches the call in two ways: through the registered canceller, which posts to
 * its executor, and by waking the gate's waiters. Held guards raise a counter on the gate, and the
 * signal is skipped while that counter is above zero.
 */
#include "larkspindle/session/barge_in_gate.h"

// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/post.hpp>

#include "larkspindle/base/log.h"
#include "larkspindle/control/log_targets.h"
#include "larkspindle/node/barge_in.h"

namespace larkspindle::session {

asio::cancellation_slot CallCanceller::arm() {
  cancelled_ = false;
  // Each call gets a new number, starting above 0, which request() reads as nothing armed. A
  // request made for call 3 that runs after call 4 was armed sees the mismatch and leaves call 4
  // alone.
  armed_.store(++generation_, std::memory_order_release);
  return signal_.slot();
}

void CallCanceller::request() {
  const std::uint64_t generation = armed_.load(std::memory_order_acquire);
  if (generation == 0) return;
  // An asio cancellation signal is not thread-safe, so the emit is posted to the executor. The
  // captured shared pointer keeps the canceller alive until then.
  asio::post(executor_, [self = shared_from_this(), generation] {
    if (self->armed_.load(std::memory_order_acquire) != generation) return;
    self->cancelled_ = true;
    self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void CancelGate::signal() {
  std::shared_ptr<CallCanceller> canceller;
  {
    std::lock_guard lock(mu_);
    // Copies the pointer under the lock and uses it after unlocking, so a concurrent replacement
    // cannot destroy the canceller in mid-request.
    canceller = canceller_;
  }
  if (canceller) canceller->request();
  notify_.notify_waiters();
}

void CancelGate::set_call_canceller(std::shared_ptr<CallCanceller> canceller) {
  std::lock_guard lock(mu_);
  canceller_ = std::move(canceller);
}

ProtectGuard::ProtectGuard(std::shared_ptr<CancelGate> gate) : gate_(std::move(gate)) {
  if (gate_) gate_->protect_count_.fetch_add(1, std::memory_order_acq_rel);
}

ProtectGuard& ProtectGuard::operator=(ProtectGuard&& o) noexcept {
  if (this != &o) {
    // Gives up the old gate first; otherwise its count would stay raised and suppress barge-in
    // there for good.
    release();
    gate_ = std::move(o.gate_);
  }
  return *this;
}

void ProtectGuard::release() {
  // Moving the pointer out empties the member, so a second release, or the destructor of a
  // moved-from guard, subtracts nothing.
  if (auto g = std::move(gate_)) g->protect_count_.fetch_sub(1, std::memory_order_acq_rel);
}

void signal_barge_in(std::string_view session_id, std::string_view node_id, CancelGate& gate) {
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
                               std::shared_ptr<CancelGate> gate,
                               base::Sender<types::RuntimeData> node_queue) {
  for (;;) {
    std::optional<types::RuntimeData> value = co_await input.recv();
    if (!value) break;
    if (node::is_barge_in(*value)) signal_barge_in(session_id, node_id, *gate);
    auto sent = co_await node_queue.send(std::move(*value));
    if (!sent) break;
  }
}

}  // namespace larkspindle::session
