/*
 * Carries a signal from whichever thread raises it to the executor the canceller was built with,
 * where the cancellation is emitted. A generation number read in request() and compared again in
 * the posted handler ties the request to one call, so a late handler cannot hit a newer one.
 */
#include "larkspindle/node/barge_in_gate.h"

#include <asio/post.hpp>

namespace larkspindle::node {

asio::cancellation_slot CallCanceller::arm() {
  cancelled_ = false;
  // Pre-increment makes the first generation 1, leaving 0 free to mean no call.
  armed_.store(++generation_, std::memory_order_release);
  return signal_.slot();
}

void CallCanceller::request() {
  const std::uint64_t generation = armed_.load(std::memory_order_acquire);
  if (generation == 0) return;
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
    release();
    gate_ = std::move(o.gate_);
  }
  return *this;
}

void ProtectGuard::release() {
  // Moving gate_ out first empties the guard, so a repeated release() subtracts nothing.
  if (auto g = std::move(gate_)) g->protect_count_.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace larkspindle::node
