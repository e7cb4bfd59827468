#pragma once

// InProcControlTransport: one in-process attach to a session's control plane, with one
// asynchronous operation per control verb. It checks directions, words its errors ("publish
// failed: ", "subscribe failed: ", "intercept failed: " followed by the underlying message),
// hands "__system__" subscribers the retained records before the live ones, and turns an
// intercept into an InterceptSession.
//
// Thread safety: operations may run concurrently; the transport holds no lock of its own.
// `subscribe` of "__system__" and `intercept` start forwarding tasks on the calling task's
// executor, so they must run inside the asynchronous runtime.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "larkspindle/base/broadcast.h"
#include "larkspindle/base/channel.h"
#include "larkspindle/control/session_control.h"

namespace larkspindle::control {

// What a tap subscription yields: values in order; kLagged(n) after falling n values behind
// (the stream continues); kClosed once the tap has closed and everything was received. A
// "__system__" subscription reports a lag of its upstream tap the same way.
class Subscription {
 public:
  using Item = std::expected<RuntimeData, base::BroadcastRecvError>;

  Subscription() = default;
  explicit Subscription(base::BroadcastReceiver<RuntimeData> direct) : rx_(std::move(direct)) {}

  Task<Item> recv();
  Item try_recv();
  bool valid() const;

  // Items of a forwarded ("__system__") subscription: a value, or a lag of the upstream tap.
  struct Lagged {
    std::uint64_t count = 0;
  };
  using Forwarded = std::variant<RuntimeData, Lagged>;
  explicit Subscription(base::BroadcastReceiver<Forwarded> forwarded) : rx_(std::move(forwarded)) {}

 private:
  static Item unwrap(std::expected<Forwarded, base::BroadcastRecvError> item);
  std::variant<std::monostate, base::BroadcastReceiver<RuntimeData>,
               base::BroadcastReceiver<Forwarded>>
      rx_;
};

// Delivers a decision for a correlation id to the intercept that issued it.
using InterceptReply = std::function<Task<void>(std::uint64_t, InterceptDecision)>;

// The caller's end of an intercept: intercepted values with their correlation ids, and the reply
// operation. Destroying it removes its own intercept (not a newer one that replaced it on the
// same address); the values the intercept still holds go on unchanged.
class InterceptSession {
 public:
  static constexpr std::size_t kCapacity = 1024;

  InterceptSession(ControlAddress address,
                   base::Receiver<std::pair<std::uint64_t, RuntimeData>> requests,
                   std::shared_ptr<const InterceptReply> reply,
                   std::shared_ptr<SessionControl> control, std::weak_ptr<InterceptSlot> slot)
      : address_(std::move(address)),
        requests_(std::move(requests)),
        reply_(std::move(reply)),
        control_(std::move(control)),
        slot_(std::move(slot)) {}
  InterceptSession(InterceptSession&&) noexcept = default;
  InterceptSession& operator=(InterceptSession&&) = delete;
  InterceptSession(const InterceptSession&) = delete;
  ~InterceptSession();

  const ControlAddress& address() const { return address_; }
  // The next (correlation id, value), or none once the intercept is gone.
  Task<std::optional<std::pair<std::uint64_t, RuntimeData>>> recv() { return requests_.recv(); }
  // Answers one request; an id no longer pending changes nothing.
  Task<void> reply(std::uint64_t id, InterceptDecision decision) {
    return (*reply_)(id, std::move(decision));
  }
  // The reply operation on its own, for callers that answer while a recv is pending.
  std::shared_ptr<const InterceptReply> reply_hook() const { return reply_; }

 private:
  ControlAddress address_;
  base::Receiver<std::pair<std::uint64_t, RuntimeData>> requests_;
  std::shared_ptr<const InterceptReply> reply_;
  std::shared_ptr<SessionControl> control_;
  std::weak_ptr<InterceptSlot> slot_;
};

class InProcControlTransport {
 public:
  static constexpr std::size_t kSystemChannelCapacity = 64;

  explicit InProcControlTransport(std::shared_ptr<SessionControl> control)
      : control_(std::move(control)) {}

  const std::shared_ptr<SessionControl>& control() const { return control_; }
  const std::string& session_id() const { return control_->session_id(); }

  // Into a node input through the router.
  Task<Result<void>> publish(ControlAddress address, RuntimeData value);
  // Onto the tap of an output address, as if the node had produced it (no router, no intercept).
  Task<Result<void>> publish_out(ControlAddress address, RuntimeData value);
  // The tap of an output address; any "__system__" address gets the retained records first.
  Task<Result<Subscription>> subscribe(ControlAddress address);
  // The tap of an input address's node and port.
  Task<Result<Subscription>> subscribe_in(ControlAddress address);
  Task<Result<InterceptSession>> intercept(ControlAddress address,
                                           std::optional<base::Duration> deadline);
  Task<Result<void>> set_node_state(std::string node_id, NodeState state);
  Task<Result<void>> clear_node_state(std::string node_id);

 private:
  Result<Subscription> subscribe_now(const ControlAddress& address);
  std::shared_ptr<SessionControl> control_;
};

}  // namespace larkspindle::control
