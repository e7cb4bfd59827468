// The handlers of the SIP methods: what the gateway does with a request of each served method
// (its row in kSipMethods, sip.h) once the message layer has admitted it. Every request goes
// through UserAgentCore::handle_request here, the running gateway's (with its server side) and a
// signalling-only caller's alike. Adding a method: its enumerator and row in sip.h, and its
// handler below; the build fails until a served row has one.

#include <fmt/format.h>

#include <array>
#include <utility>

#include "larkspindle/base/log.h"
#include "larkspindle/telephony/server.h"
#include "larkspindle/telephony/transaction.h"
#include "larkspindle/telephony/user_agent_core.h"

namespace larkspindle::telephony {

namespace {

// The server's target: these are the running gateway's records of what it did with a request.
constexpr const char* kTarget = "larkspindle_ffi::python::telephony::server";

using Peer = std::optional<asio::ip::udp::endpoint>;
using Served = TelResult<std::optional<SipReply>>;

// One request being handled.
struct Exchange {
  UserAgentCore& ua;
  const SipMessage& msg;
  const Peer& peer;
  SipServerSide* server;  // none: signalling only
};

SipReply answer(const SipMessage& msg, std::uint16_t status, std::string_view reason) {
  return SipReply{msg.response(status, reason, "", std::nullopt), status};
}

// Whether the request may act on `call` (none: no such call). Without a peer (signalling only)
// the dialog's tags decide, and a CANCEL needs none.
CallAdmission admission(const std::shared_ptr<Call>& call, const SipMessage& msg,
                        const Peer& peer) {
  if (!call) return CallAdmission::kOutsideDialog;
  if (peer) return call->admit(msg, *peer);
  return msg.method == SipMethod::kCancel || call->in_dialog(msg) ? CallAdmission::kOurs
                                                                  : CallAdmission::kOutsideDialog;
}

template <SipMethod>
constexpr bool kHasNoHandler = false;

template <SipMethod M>
Served serve(Exchange&) {
  static_assert(kHasNoHandler<M>,
                "a served SIP method needs its handler here: serve<its enumerator>");
  return std::optional<SipReply>{};
}

// A new call, a retransmission of an INVITE already taken, or a re-INVITE within a call's dialog.
template <>
Served serve<SipMethod::kInvite>(Exchange& x) {
  if (x.server == nullptr || !x.peer) {
    // Signalling only: the answer at once; the lease goes back, the call stays registered.
    InviteOutcome outcome = LK_TRY(x.ua.handle_invite(x.msg, x.peer));
    if (auto* r = std::get_if<InviteRejected>(&outcome)) {
      return SipReply{std::move(r->response), r->status};
    }
    return SipReply{std::move(std::get<AcceptedInvite>(outcome).response), 200};
  }
  SipServerSide& sv = *x.server;
  const auto& peer = *x.peer;
  auto& c = sv.counters();
  const std::string call_id = x.msg.call_id().value_or("unknown");
  const std::string key = TransactionTable::key(x.msg, call_id);
  {
    std::lock_guard lock(sv.transactions_mu());
    if (auto* t = sv.transactions().find(key)) {
      // A retransmission: 100 Trying while the call is being set up, then its final answer.
      c.invite_retransmissions.fetch_add(1, std::memory_order_relaxed);
      sv.send(t->final_response.value_or(x.msg.response(100, "Trying", "", std::nullopt)), peer);
      return std::optional<SipReply>{};
    }
  }
  // A re-INVITE acts on its call only from the call's peer and within its dialog. Looked at
  // here so that a stranger gets neither a transaction nor an answer; the set-up looks again at
  // the call it finds (UserAgentCore::handle_invite), which may be registered only by then.
  if (const auto call = x.ua.sessions().find(call_id)) {
    switch (call->admit(x.msg, peer)) {
      case CallAdmission::kForeignPeer:
        c.foreign_reinvite.fetch_add(1, std::memory_order_relaxed);
        LK_LOG(warn, kTarget, "SIP: Ignoring INVITE for Call-ID: {} from {}, not the call's peer",
               call_id, endpoint_text(peer));
        return std::optional<SipReply>{};
      case CallAdmission::kOutsideDialog:
        c.foreign_reinvite.fetch_add(1, std::memory_order_relaxed);
        return answer(x.msg, 481, "Call/Transaction Does Not Exist");
      case CallAdmission::kOurs:
        break;
    }
  }
  {
    std::lock_guard lock(sv.transactions_mu());
    const auto added = sv.transactions().insert(
        key, peer.address().to_string(), base::system_clock().now(), !x.ua.peer_listed(peer));
    if (added != TransactionTable::Insert::kAdded) {
      // Every remembered transaction (or every one this source may hold) is younger than its
      // lifetime: a flood. Refuse rather than forget transactions whose retransmissions would
      // then open second calls.
      c.sip_refused.fetch_add(1, std::memory_order_relaxed);
      return SipReply{x.msg.response(503, "Service Unavailable", "", std::nullopt, kRetryAfter),
                      503};
    }
  }
  LK_LOG(info, kTarget, "SIP: Inbound INVITE from {} (Call-ID: {})", endpoint_text(peer), call_id);
  // The 100 leaves before the set-up starts, so that it comes before the final answer.
  sv.send(x.msg.response(100, "Trying", "", std::nullopt), peer);
  sv.set_up_call(x.msg, call_id, key, peer);
  return std::optional<SipReply>{};
}

// True when the ACK is the one for a refusal the gateway sent its sender: the ACK of a final
// answer other than 2xx names the INVITE's transaction (Call-ID, CSeq number, top Via branch),
// as a CANCEL does. Such an INVITE may have named a call of someone else's (one held for its
// source's ACKs finds its Call-ID taken, and gets 481); its ACK is that refusal's, no attempt
// on the call.
bool acknowledges_own_refusal(SipServerSide& server, const SipMessage& ack,
                              std::string_view call_id, const asio::ip::udp::endpoint& peer) {
  std::lock_guard lock(server.transactions_mu());
  const auto* t = server.transactions().find(TransactionTable::cancel_key(ack, call_id));
  return t != nullptr && t->source == peer.address().to_string() && t->final_response &&
         !t->final_response->starts_with("SIP/2.0 2");
}

// Never answered; within the dialog it acknowledges the call's answer; from another address it
// is ignored, logged and counted.
template <>
Served serve<SipMethod::kAck>(Exchange& x) {
  const std::string call_id = x.msg.call_id().value_or("");
  auto call = x.ua.sessions().find(call_id);
  switch (admission(call, x.msg, x.peer)) {
    case CallAdmission::kOurs:
      call->acknowledge();
      break;
    case CallAdmission::kForeignPeer:
      if (x.server != nullptr && !acknowledges_own_refusal(*x.server, x.msg, call_id, *x.peer)) {
        // Logged first: whoever sees the count finds the line.
        LK_LOG(warn, kTarget, "SIP: Ignoring ACK for Call-ID: {} from {}, not the call's peer",
               call_id, endpoint_text(*x.peer));
        x.server->counters().foreign_ack.fetch_add(1, std::memory_order_release);
      }
      break;
    case CallAdmission::kOutsideDialog:
      break;  // an ACK of a refusal, or of no answer of the gateway's
  }
  return std::optional<SipReply>{};
}

// Ends the call within its dialog; from another address it is ignored, otherwise 481.
template <>
Served serve<SipMethod::kBye>(Exchange& x) {
  const std::string call_id = x.msg.call_id().value_or("unknown");
  const auto call = x.ua.sessions().find(call_id);
  switch (admission(call, x.msg, x.peer)) {
    case CallAdmission::kForeignPeer:
      if (x.server != nullptr) {
        x.server->counters().foreign_bye_cancel.fetch_add(1, std::memory_order_relaxed);
        LK_LOG(warn, kTarget, "SIP: Ignoring BYE for Call-ID: {} from {}, not the call's peer",
               call_id, endpoint_text(*x.peer));
        return std::optional<SipReply>{};
      }
      return answer(x.msg, 481, "Call/Transaction Does Not Exist");
    case CallAdmission::kOutsideDialog:
      return answer(x.msg, 481, "Call/Transaction Does Not Exist");
    case CallAdmission::kOurs:
      break;
  }
  LK_LOG(info, kTarget, "SIP: Terminating Call-ID: {}", call_id);
  LK_TRY(x.ua.end_call(call_id));  // which stops its media loop
  return answer(x.msg, 200, "OK");
}

// Acts on the INVITE transaction it names (Call-ID, CSeq number, top Via branch), from the
// address that sent that INVITE; one that names no transaction gets 481. Signalling only, it is
// matched on the call instead.
template <>
Served serve<SipMethod::kCancel>(Exchange& x) {
  const std::string call_id = x.msg.call_id().value_or("unknown");
  if (x.server == nullptr || !x.peer) {
    if (admission(x.ua.sessions().find(call_id), x.msg, x.peer) != CallAdmission::kOurs) {
      return answer(x.msg, 481, "Call/Transaction Does Not Exist");
    }
    LK_TRY(x.ua.end_call(call_id));
    return answer(x.msg, 200, "OK");
  }
  const std::string source = x.peer->address().to_string();
  enum class Found : std::uint8_t { kNone, kForeign, kOurs } found = Found::kNone;
  {
    // Under the lock the INVITE task takes to attach its media: a CANCEL either finds the
    // transaction unanswered (the call never starts) or the call's media attached.
    std::lock_guard lock(x.server->transactions_mu());
    if (auto* t = x.server->transactions().find(TransactionTable::cancel_key(x.msg, call_id))) {
      found = t->source == source ? Found::kOurs : Found::kForeign;
      if (found == Found::kOurs && !t->final_response) t->cancelled = true;
    }
  }
  if (found == Found::kForeign) {
    x.server->counters().foreign_bye_cancel.fetch_add(1, std::memory_order_relaxed);
    LK_LOG(warn, kTarget, "SIP: Ignoring CANCEL for Call-ID: {} from {}, not the call's peer",
           call_id, endpoint_text(*x.peer));
    return std::optional<SipReply>{};
  }
  if (found == Found::kNone) return answer(x.msg, 481, "Call/Transaction Does Not Exist");
  LK_LOG(info, kTarget, "SIP: Terminating Call-ID: {}", call_id);
  (void)x.ua.end_call(call_id);  // which stops its media loop, if it has one
  return answer(x.msg, 200, "OK");
}

template <>
Served serve<SipMethod::kOptions>(Exchange& x) {
  return SipReply{x.msg.options_response(), 200};
}

using Handler = Served (*)(Exchange&);

// The handlers by method, made from the method table: a method that is not served has none.
template <std::size_t... I>
constexpr std::array<Handler, sizeof...(I)> handlers_of(std::index_sequence<I...>) {
  auto one = []<std::size_t K>(std::integral_constant<std::size_t, K>) -> Handler {
    if constexpr (kSipMethods[K].served) {
      return &serve<kSipMethods[K].method>;
    } else {
      return nullptr;
    }
  };
  return {one(std::integral_constant<std::size_t, I>{})...};
}
constexpr auto kHandlers = handlers_of(std::make_index_sequence<std::size(kSipMethods)>{});

}  // namespace

TelResult<std::optional<SipReply>> UserAgentCore::handle_request(
    const SipMessage& msg, std::optional<asio::ip::udp::endpoint> peer, SipServerSide* server) {
  const auto i = static_cast<std::size_t>(msg.method);
  // A message of a method that is not served never gets here (SipMessage::parse refuses it).
  if (i >= kHandlers.size() || kHandlers[i] == nullptr) return std::optional<SipReply>{};
  Exchange x{*this, msg, peer, server};
  return kHandlers[i](x);
}

}  // namespace larkspindle::telephony
