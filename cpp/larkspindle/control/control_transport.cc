// g++ 12 inlines asio's awaitable frame allocation and then mistakes its recycling operator
// delete for a mismatch with the global operator new (a false positive); set before the includes
// so it also covers the coroutine templates of base/ instantiated here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/control/control_transport.h"

#include <fmt/format.h>

#include <utility>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"

namespace larkspindle::control {
namespace {

Error wrap(std::string_view op, const Error& e) {
  return Error::execution(fmt::format("{} failed: {}", op, e.message()));
}

Task<void> forward_system(std::vector<RuntimeData> replay,
                          base::BroadcastReceiver<RuntimeData> live,
                          base::BroadcastSender<Subscription::Forwarded> out) {
  for (RuntimeData& value : replay) {
    if (!out.send(Subscription::Forwarded(std::move(value)))) co_return;
  }
  replay.clear();
  for (;;) {
    auto item = co_await live.recv();
    if (item) {
      if (!out.send(Subscription::Forwarded(std::move(*item)))) co_return;
    } else if (item.error().is_lagged()) {
      // Tell the subscriber what it lost instead of ending its stream in silence.
      if (!out.send(Subscription::Forwarded(Subscription::Lagged{item.error().lagged}))) co_return;
    } else {
      co_return;  // the tap closed: the subscriber sees the end after what it still holds
    }
    // A burst on the tap would otherwise be copied in one go into the smaller channel, losing
    // values a subscriber that keeps reading could have taken.
    co_await base::yield_now();
  }
}

Task<void> forward_intercepts(base::Receiver<InterceptRequest> from,
                              base::Sender<std::pair<std::uint64_t, RuntimeData>> to) {
  for (;;) {
    std::optional<InterceptRequest> request = co_await from.recv();
    if (!request) co_return;
    // Built before the co_await: g++ 12 can destroy a braced temporary of an awaited call twice.
    std::pair<std::uint64_t, RuntimeData> pair(request->correlation_id, std::move(request->value));
    auto sent = co_await to.send(std::move(pair));
    if (!sent) co_return;
  }
}

Task<void> completed() { co_return; }

}  // namespace

// ---- Subscription -------------------------------------------------------------------------------

Subscription::Item Subscription::unwrap(std::expected<Forwarded, base::BroadcastRecvError> item) {
  if (!item) return std::unexpected(item.error());
  if (auto* lag = std::get_if<Lagged>(&*item)) {
    return std::unexpected(
        base::BroadcastRecvError{base::BroadcastRecvError::Kind::kLagged, lag->count});
  }
  return std::move(std::get<RuntimeData>(*item));
}

Task<Subscription::Item> Subscription::recv() {
  if (auto* direct = std::get_if<base::BroadcastReceiver<RuntimeData>>(&rx_)) {
    co_return co_await direct->recv();
  }
  auto& forwarded = std::get<base::BroadcastReceiver<Forwarded>>(rx_);
  co_return unwrap(co_await forwarded.recv());
}

Subscription::Item Subscription::try_recv() {
  if (auto* direct = std::get_if<base::BroadcastReceiver<RuntimeData>>(&rx_)) {
    return direct->try_recv();
  }
  return unwrap(std::get<base::BroadcastReceiver<Forwarded>>(rx_).try_recv());
}

bool Subscription::valid() const { return rx_.index() != 0; }

// ---- InterceptSession
// -----------------------------------------------------------------------------

InterceptSession::~InterceptSession() {
  if (control_) control_->remove_intercept(address_, slot_);
}

// ---- InProcControlTransport
// ----------------------------------------------------------------------

Task<Result<void>> InProcControlTransport::publish(ControlAddress address, RuntimeData value) {
  auto r = co_await control_->publish(std::move(address), std::move(value));
  if (!r) co_return std::unexpected(wrap("publish", r.error()));
  co_return types::ok();
}

Task<Result<void>> InProcControlTransport::publish_out(ControlAddress address, RuntimeData value) {
  if (address.direction != Direction::kOut) {
    co_return std::unexpected(wrap("publish", Error::execution("publish_out requires "
                                                               "Direction::Out (use publish for "
                                                               "Direction::In)")));
  }
  std::optional<std::string_view> port;
  if (address.port) port = *address.port;
  control_->emit(address.node_id, port, std::move(value));
  co_return types::ok();
}

Result<Subscription> InProcControlTransport::subscribe_now(const ControlAddress& address) {
  if (address.node_id == kSystemNode) {
    SystemSubscription sys = control_->subscribe_system();
    auto channel = base::broadcast<Subscription::Forwarded>(kSystemChannelCapacity);
    base::spawn(
        forward_system(std::move(sys.replay), std::move(sys.live), std::move(channel.first)))
        .detach();
    return Subscription(std::move(channel.second));
  }
  if (address.direction != Direction::kOut) {
    return std::unexpected(
        wrap("subscribe", Error::execution("subscribe requires Direction::Out")));
  }
  return Subscription(control_->subscribe_any(address));
}

Task<Result<Subscription>> InProcControlTransport::subscribe(ControlAddress address) {
  co_return subscribe_now(address);
}

Task<Result<Subscription>> InProcControlTransport::subscribe_in(ControlAddress address) {
  if (address.direction == Direction::kOut) {
    co_return std::unexpected(
        wrap("subscribe",
             Error::execution(
                 "subscribe_in requires Direction::In (use subscribe for Direction::Out)")));
  }
  co_return Subscription(control_->subscribe_any(address));
}

Task<Result<InterceptSession>> InProcControlTransport::intercept(
    ControlAddress address, std::optional<base::Duration> deadline) {
  auto reg = control_->open_intercept(address, deadline);
  if (!reg) co_return std::unexpected(wrap("intercept", reg.error()));
  auto channel = base::channel<std::pair<std::uint64_t, RuntimeData>>(InterceptSession::kCapacity);
  base::spawn(forward_intercepts(std::move(reg->requests), std::move(channel.first))).detach();
  // Decisions go to the slot this intercept registered, never to another port's slot that
  // happens to have a request with the same id pending.
  auto reply = std::make_shared<const InterceptReply>(
      [slot = reg->slot](std::uint64_t id, InterceptDecision decision) -> Task<void> {
        // Delivered at the call, not at the first await: a coroutine lambda would refer to its
        // captures through the lambda object, which the caller need not keep alive.
        SessionControl::deliver_intercept_to(slot, id, std::move(decision));
        return completed();
      });
  co_return InterceptSession(std::move(address), std::move(channel.second), std::move(reply),
                             control_, reg->slot);
}

Task<Result<void>> InProcControlTransport::set_node_state(std::string node_id, NodeState state) {
  control_->set_node_state(node_id, state);
  co_return types::ok();
}

Task<Result<void>> InProcControlTransport::clear_node_state(std::string node_id) {
  control_->clear_node_state(node_id);
  co_return types::ok();
}

}  // namespace larkspindle::control
