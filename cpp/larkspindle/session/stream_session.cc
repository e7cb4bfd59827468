// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/session/stream_session.h"

#include <utility>

#include "larkspindle/control/perf_aggregator.h"

namespace larkspindle::session {

using types::Error;
using types::Result;

TransportData TransportData::create(types::RuntimeData data) {
  return TransportData{std::move(data), std::nullopt, {}};
}

TransportData TransportData::with_metadata(std::string key, std::string value) && {
  metadata.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

StreamSessionHandle::StreamSessionHandle(Parts parts)
    : session_id_(std::move(parts.session_id)),
      worker_(parts.worker),
      recorder_(std::move(parts.recorder)),
      shutdown_tx_(std::move(parts.shutdown_tx)),
      router_task_(std::move(parts.router_task)),
      input_tx_(std::move(parts.input_tx)),
      outputs_(std::move(parts.outputs)),
      perf_(std::move(parts.perf)),
      health_(std::move(parts.health)) {}

// Every member releases itself; the router task's handle detaches the task when dropped.
StreamSessionHandle::~StreamSessionHandle() = default;

base::Task<Result<void>> StreamSessionHandle::send_input(TransportData input) {
  if (!active_) co_return std::unexpected(Error::execution("Session is closed"));
  const std::uint64_t sequence = input.sequence.value_or(0);
  control::RouterInput item{std::move(input.data), "client", session_id_,
                            std::nullopt,          sequence, sequence};
  if (!input_tx_) {
    co_return std::unexpected(Error::execution("Input channel closed (input complete signalled)"));
  }
  if (health_) {
    if (auto refused = health_->refuse_input()) co_return std::unexpected(std::move(*refused));
  }
  // A sender of our own for the wait, so the handle is only read while the send is parked.
  base::Sender<control::RouterInput> tx = *input_tx_;
  auto sent = co_await tx.send(std::move(item));
  if (!sent) co_return std::unexpected(Error::execution("Failed to send input: channel closed"));
  co_return types::ok();
}

base::Task<std::optional<TransportData>> StreamSessionHandle::recv_output() {
  if (!outputs_) co_return std::nullopt;
  std::optional<types::RuntimeData> value = co_await recv_client_output(*outputs_);
  if (!value) co_return std::nullopt;
  co_return TransportData::create(std::move(*value));
}

base::Task<void> StreamSessionHandle::send_shutdown_once() {
  if (shutdown_sent_) co_return;
  shutdown_sent_ = true;
  // The router keeps a sender of its own, so this only fails once the router is gone, and then
  // there is nothing left to stop.
  auto sent = co_await shutdown_tx_.send(ShutdownMessage{});
  (void)sent;
}

base::Task<Result<void>> StreamSessionHandle::close() {
  if (!active_.exchange(false)) co_return types::ok();
  co_await send_shutdown_once();
  co_return types::ok();
}

base::Task<void> StreamSessionHandle::end_input() {
  if (!active_) co_return;
  input_tx_.reset();
  co_await send_shutdown_once();
}

bool StreamSessionHandle::is_active() const { return active_ && !router_task_.is_finished(); }

std::optional<base::Sender<control::RouterInput>> StreamSessionHandle::input_sender() const {
  return input_tx_;
}

std::optional<OutputReceivers> StreamSessionHandle::take_output_receivers() {
  std::optional<OutputReceivers> taken = std::move(outputs_);
  outputs_.reset();
  return taken;
}

}  // namespace larkspindle::session
