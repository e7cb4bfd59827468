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

namespace {

// The envelope's annotations travel inside the value, so that nodes see them (the gateway's
// "telephony.*" keys of each call's audio): entries are added to the metadata object of an
// audio, image or tensor value, replacing entries of the same key, and make one where the value
// had none. Metadata that is not an object is the producer's own shape and is left as it is, as
// is every other kind (it has no metadata to hold them).
void carry_metadata(types::RuntimeData& data,
                    std::map<std::string, std::string, std::less<>>& metadata) {
  if (metadata.empty()) return;
  std::optional<types::JsonValue>* slot = nullptr;
  if (auto* audio = data.get_if<types::RuntimeData::Audio>()) {
    slot = &audio->metadata;
  } else if (auto* image = data.get_if<types::RuntimeData::Image>()) {
    slot = &image->metadata;
  } else if (auto* tensor = data.get_if<types::RuntimeData::Tensor>()) {
    slot = &tensor->metadata;
  } else {
    return;
  }
  if (!*slot || (*slot)->is_null()) *slot = types::JsonValue::object();
  if (!(*slot)->is_object()) return;
  for (auto& [key, value] : metadata) (**slot)[key] = std::move(value);
}

}  // namespace

StreamSessionHandle::StreamSessionHandle(Parts parts)
    : session_id_(std::move(parts.session_id)),
      worker_(parts.worker),
      recorder_(std::move(parts.recorder)),
      shutdown_tx_(std::move(parts.shutdown_tx)),
      router_task_(std::move(parts.router_task)),
      input_tx_(std::move(parts.input_tx)),
      outputs_(std::move(parts.outputs)),
      perf_(std::move(parts.perf)),
      gate_(std::move(parts.gate)),
      health_(std::move(parts.health)) {}

// Every member releases itself; the router task's handle detaches the task when dropped.
StreamSessionHandle::~StreamSessionHandle() = default;

base::Task<Result<void>> StreamSessionHandle::send_input(TransportData input) {
  if (!active_) co_return std::unexpected(Error::execution("Session is closed"));
  const std::uint64_t sequence = input.sequence.value_or(0);
  carry_metadata(input.data, input.metadata);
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
  // A call still emitting when the grace is over is told to stop (unlike end_input, close does
  // not wait for every output).
  if (gate_) gate_->refuse_from(base::system_clock().now() + OutputGate::kCloseGrace);
  co_await send_shutdown_once();
  co_return types::ok();
}

void StreamSessionHandle::close_parked() {
  if (!active_.exchange(false) || shutdown_sent_) return;
  shutdown_sent_ = true;
  (void)shutdown_tx_.try_send(ShutdownMessage{});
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
