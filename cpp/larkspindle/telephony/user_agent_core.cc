#include "larkspindle/telephony/user_agent_core.h"

#include <fmt/format.h>

#include <array>
#include <asio/ip/address.hpp>
#include <limits>
#include <mutex>
#include <type_traits>
#include <utility>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/text.h"

namespace larkspindle::telephony {

namespace {
constexpr const char* kTarget = "larkspindle_telephony::transport";
// Ports of the range tried for one call when other programs hold them.
constexpr int kMaxPortAttempts = 16;

TelephonyError session_err(std::string t) { return TelephonyError::session(std::move(t)); }

// The URI inside "<...>" of a From or Contact value, else the value up to its first ';'.
std::string uri_of(std::string_view value) {
  if (auto lt = value.find('<'); lt != std::string_view::npos) {
    auto gt = value.find('>', lt);
    if (gt != std::string_view::npos) return std::string(value.substr(lt + 1, gt - lt - 1));
  }
  return std::string(base::trim_white_space(value.substr(0, value.find(';'))));
}

// The bytes of a Content-Length the datagram can honour, or none when the header is bad.
std::optional<std::size_t> declared_body_length(const SipMessage& m) {
  auto v = m.header("content-length");
  if (!v) v = m.header("l");
  if (!v) return m.body.size();
  auto n = base::parse_unsigned(base::trim_white_space(*v), 1u << 20);
  if (!n || *n > m.body.size()) return std::nullopt;
  return static_cast<std::size_t>(*n);
}
}  // namespace

TelResult<void> CallSessionRegistry::insert(std::shared_ptr<Call> call) {
  std::unique_lock lock(mu_);
  if (calls_.contains(call->id())) {
    return std::unexpected(session_err(fmt::format("call session already exists: {}", call->id())));
  }
  std::string key = call->id();
  calls_.emplace(std::move(key), std::move(call));
  return {};
}

CallSessionRegistry::Reservation CallSessionRegistry::reserve(std::shared_ptr<Call> call,
                                                              std::size_t max_calls,
                                                              std::size_t max_unacked_per_source) {
  std::unique_lock lock(mu_);
  if (auto it = calls_.find(call->id()); it != calls_.end()) return {Reserve::kTaken, it->second};
  if (calls_.size() >= max_calls) return {Reserve::kBusy, nullptr};
  if (!call->source_ip().empty()) {
    std::size_t unacked = 0;
    for (const auto& [id, other] : calls_) {
      if (other->source_ip() == call->source_ip() && !other->acked()) ++unacked;
    }
    if (unacked >= max_unacked_per_source) return {Reserve::kSourceBusy, nullptr};
  }
  std::string key = call->id();
  calls_.emplace(std::move(key), call);
  return {Reserve::kReserved, std::move(call)};
}

std::optional<CallSession> CallSessionRegistry::get(std::string_view call_id) const {
  auto call = find(call_id);
  if (!call) return std::nullopt;
  return call->record();
}

std::shared_ptr<Call> CallSessionRegistry::find(std::string_view call_id) const {
  std::shared_lock lock(mu_);
  auto it = calls_.find(call_id);
  return it == calls_.end() ? nullptr : it->second;
}

TelResult<void> CallSessionRegistry::transition(std::string_view call_id, CallSessionState to) {
  auto call = find(call_id);
  if (!call) return std::unexpected(session_err(fmt::format("unknown call session: {}", call_id)));
  return call->transition(to);
}

bool CallSessionRegistry::remove(std::string_view call_id) {
  std::shared_ptr<Call> gone;  // released after the lock
  std::unique_lock lock(mu_);
  auto it = calls_.find(call_id);
  if (it == calls_.end()) return false;
  gone = std::move(it->second);
  calls_.erase(it);
  return true;
}

std::vector<std::shared_ptr<Call>> CallSessionRegistry::all() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Call>> out;
  out.reserve(calls_.size());
  for (const auto& [id, call] : calls_) out.push_back(call);
  return out;
}

bool CallSessionRegistry::source_withholds_acks(std::string_view source, base::MonoTime now,
                                                std::chrono::milliseconds grace) const {
  for (const auto& call : all()) {
    if (call->source_ip() != source) continue;
    if (auto since = call->unacked_since(); since && now - *since > grace) return true;
  }
  return false;
}

std::size_t CallSessionRegistry::media_count() const {
  std::size_t n = 0;
  for (const auto& call : all()) n += call->has_media() ? 1 : 0;
  return n;
}

std::size_t CallSessionRegistry::count() const {
  std::shared_lock lock(mu_);
  return calls_.size();
}

std::vector<std::string> CallSessionRegistry::list() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(calls_.size());
  for (const auto& [id, call] : calls_) out.push_back(id);
  return out;
}

TelResult<std::shared_ptr<UserAgentCore>> UserAgentCore::create(
    TelephonyConfig config, std::shared_ptr<session::PipelineExecutor> executor) {
  LK_TRY(config.validate());
  auto ports = LK_TRY(RtpPortAllocator::create(config.rtp_port_start, config.rtp_port_end));
  return std::shared_ptr<UserAgentCore>(
      new UserAgentCore(std::move(config), std::move(ports), std::move(executor)));
}

TelResult<asio::ip::udp::socket> UserAgentCore::bind(const base::Executor& ex) const {
  auto resolved = resolve_socket_address(config_.sip_bind_address);
  if (!resolved) return std::unexpected(TelephonyError::io(resolved.error().text()));
  if (resolved->empty())
    return std::unexpected(TelephonyError::io("could not resolve to any address"));
  std::error_code last;
  for (const auto& r : *resolved) {
    std::error_code ec;
    auto addr = asio::ip::make_address(r.ip, ec);
    if (ec) {
      last = ec;
      continue;
    }
    asio::ip::udp::socket sock(ex);
    asio::ip::udp::endpoint ep(addr, r.port);
    sock.open(ep.protocol(), ec);
    if (!ec) sock.bind(ep, ec);
    if (!ec) return sock;
    last = ec;
  }
  return std::unexpected(TelephonyError::io(last.message()));
}

bool UserAgentCore::peer_allowed(const asio::ip::udp::endpoint& peer) const {
  if (config_.allowed_peers.empty()) return true;
  const std::string ip = peer.address().to_string();
  const std::string full = endpoint_text(peer);
  for (const auto& entry : config_.allowed_peers) {
    if (entry == ip || entry == full) return true;
  }
  return false;
}

bool UserAgentCore::peer_listed(const asio::ip::udp::endpoint& peer) const {
  return !config_.allowed_peers.empty() && peer_allowed(peer);
}

bool UserAgentCore::may_hold(const asio::ip::udp::endpoint& peer, base::MonoTime since,
                             base::MonoTime now) const {
  return now - since < kMaxHold &&
         !sessions_.source_withholds_acks(peer.address().to_string(), now, kAckGrace);
}

TelResult<void> UserAgentCore::end_call(std::string_view call_id) {
  auto call = sessions_.find(call_id);
  if (!call) return {};
  LK_TRY(call->end());
  sessions_.remove(call_id);
  return {};
}

TelResult<std::optional<SipReply>> UserAgentCore::handle_datagram(
    std::string_view datagram, std::optional<asio::ip::udp::endpoint> peer) {
  if (datagram.size() > config_.max_sip_datagram_bytes) {
    return std::unexpected(
        TelephonyError::sip(fmt::format("SIP datagram too large: {} bytes", datagram.size())));
  }
  if (peer && !peer_allowed(*peer)) {
    return std::unexpected(
        TelephonyError::sip(fmt::format("SIP peer {} is not allowed", endpoint_text(*peer))));
  }
  SipMessage msg = LK_TRY(SipMessage::parse(datagram));
  return handle_request(msg, peer);
}

std::string UserAgentCore::ok_response(const SipMessage& invite, std::string_view local_tag,
                                       const NegotiatedCodec& negotiated,
                                       std::uint16_t rtp_port) const {
  const std::string media_ip = config_.advertised_media_address.value_or("127.0.0.1");
  const std::string answer = build_sdp_answer(media_ip, rtp_port, negotiated);
  std::string contact_host;
  const std::string& bind = config_.sip_bind_address;
  if (config_.advertised_media_address) {
    // An IPv6 host goes in brackets, or the port could not be told from the address.
    const std::string& adv = *config_.advertised_media_address;
    const std::string port = bind.substr(bind.rfind(':') + 1);
    contact_host = adv.find(':') != std::string::npos ? fmt::format("[{}]:{}", adv, port)
                                                      : fmt::format("{}:{}", adv, port);
  } else if (bind.starts_with("0.0.0.0:")) {
    if (auto at = invite.uri.find('@'); at != std::string::npos) {
      std::string_view rest = std::string_view(invite.uri).substr(at + 1);
      contact_host = std::string(rest.substr(0, rest.find('@')));
    } else {
      contact_host = "127.0.0.1";
    }
  } else {
    contact_host = bind;
  }
  // The dialog's own tag on the To of the answer (a re-INVITE carries it already).
  return invite.with_local_tag(local_tag).response(200, "OK", answer, contact_host);
}

TelResult<InviteOutcome> UserAgentCore::handle_invite(const SipMessage& invite,
                                                      std::optional<asio::ip::udp::endpoint> peer) {
  auto call_id = invite.call_id();
  if (!call_id) return std::unexpected(TelephonyError::sip("INVITE missing Call-ID"));
  auto reject = [&](std::uint16_t status, std::string_view reason,
                    std::span<const std::pair<std::string_view, std::string_view>> extra = {})
      -> InviteOutcome {
    return InviteRejected{invite.response(status, reason, "", std::nullopt, extra), status};
  };
  // A request without the headers every answer must echo cannot make a dialogue.
  if (!invite.has_required_headers()) return reject(400, "Bad Request");
  // A re-INVITE belongs to the call already registered, which it does not change; it acts on
  // the call only from the call's peer and within its dialog. The receive loop looks before it
  // opens a transaction, but the call may have been registered since (another INVITE with the
  // same new Call-ID, set up while this one was held or on its way): the check that counts is
  // this one, on the call found here or, should another INVITE register the Call-ID between
  // this look and the registration below, on the call the registration finds.
  std::shared_ptr<Call> call = sessions_.find(*call_id);
  // A To tag names a dialog: one the gateway does not hold cannot be continued.
  if (!call && invite.to_tag()) return reject(481, "Call/Transaction Does Not Exist");
  const std::string leg_id = fmt::format("{}:caller", *call_id);
  // The call's place under the limits is taken now, in one step with the checks; every refusal
  // below gives it back.
  bool reserved = false;
  struct Release {
    UserAgentCore* self;
    const std::string& id;
    const bool& reserved;
    bool keep = false;
    ~Release() {
      if (reserved && !keep) (void)self->end_call(id);
    }
  } release{this, *call_id, reserved};
  if (!call) {
    CallSession session;
    session.call_id = *call_id;
    session.legs = {leg_id};
    session.role = ParticipantRole::kUser;
    if (peer) session.peer_ip = peer->address().to_string();
    session.remote_tag = invite.from_tag().value_or("");
    session.local_tag = new_local_tag();
    LK_TRY(session.transition(CallSessionState::kActive));
    CallDialog dialog;
    dialog.from = invite.header("from").value_or("");
    dialog.to = fmt::format("{};tag={}", invite.header("to").value_or(""), session.local_tag);
    auto contact = invite.header("contact");
    dialog.remote_target = uri_of(contact ? *contact : dialog.from);
    dialog.peer = peer;
    const std::size_t per_source = peer && peer_listed(*peer)
                                       ? std::numeric_limits<std::size_t>::max()
                                       : config_.unacked_calls_per_source();
    auto placed = sessions_.reserve(std::make_shared<Call>(std::move(session), std::move(dialog)),
                                    config_.max_active_calls, per_source);
    switch (placed.outcome) {
      case CallSessionRegistry::Reserve::kReserved:
        reserved = true;
        break;
      case CallSessionRegistry::Reserve::kTaken:
        break;  // registered since the look above: this INVITE is that call's re-INVITE
      case CallSessionRegistry::Reserve::kBusy:
        return reject(486, "Busy Here");
      case CallSessionRegistry::Reserve::kSourceBusy:
        return InviteRejected{
            invite.response(503, "Service Unavailable", "", std::nullopt, kRetryAfter), 503, true};
    }
    call = std::move(placed.call);
  }
  const bool known = !reserved;
  if (known && peer && call->admit(invite, *peer) != CallAdmission::kOurs) {
    return InviteRejected{
        .response = invite.response(481, "Call/Transaction Does Not Exist", "", std::nullopt),
        .status = 481,
        .foreign_reinvite = true};
  }

  // A body shorter than its Content-Length was cut on the way; one longer carries trailing
  // bytes that are not part of the offer.
  auto body_len = declared_body_length(invite);
  if (!body_len) return reject(400, "Bad Request");
  const std::string_view body = std::string_view(invite.body).substr(0, *body_len);
  auto offer = SdpOffer::parse(body);
  if (!offer) {
    LK_LOG(warn, kTarget, "failed to parse SIP INVITE SDP offer",
           base::field("error", offer.error().message()), base::field("body_len", body.size()),
           base::field("body_preview", std::string(body.substr(0, 512))));
    return reject(400, "Bad Request");
  }
  auto negotiated = negotiate_codec(*offer, config_);
  if (!negotiated) return reject(488, "Not Acceptable Here");
  // An offer the call could not carry audio with is refused now, not answered and left silent:
  // a payload type RTP cannot carry, a packet time the codec cannot send, no port, or a media
  // address that is not an IP address.
  std::error_code ec;
  const auto remote_ip = asio::ip::make_address(offer->connection_address, ec);
  if (negotiated->payload_type >= 128 ||
      !codec_supports_ptime(negotiated->codec, negotiated->ptime_ms) || offer->audio_port == 0 ||
      ec) {
    LK_LOG(warn, kTarget, "SDP offer cannot carry audio",
           base::field("payload_type", negotiated->payload_type),
           base::field("ptime_ms", negotiated->ptime_ms),
           base::field("audio_port", offer->audio_port),
           base::field("connection_address", offer->connection_address));
    return reject(488, "Not Acceptable Here");
  }
  RtpPortLease lease = LK_TRY(ports_.allocate());

  PayloadTypeMap table;
  LK_TRY(register_payload_type(table, negotiated->payload_type, negotiated->codec));
  for (std::uint8_t pt : offer->payload_types) {
    if (auto it = offer->rtpmap.find(pt); it != offer->rtpmap.end()) {
      (void)register_payload_type(table, pt, it->second);
    }
  }

  if (known) {
    if (auto contact = invite.header("contact")) {
      call->refresh_target(uri_of(*contact));  // a re-INVITE may move the caller's target
    }
  }
  release.keep = true;
  AcceptedInvite a{
      .response = ok_response(invite, call->record().local_tag, *negotiated, lease.port()),
      .status = 200,
      .call_id = *call_id,
      .leg_id = leg_id,
      .local_media_address =
          asio::ip::udp::endpoint(asio::ip::make_address(RtpPortLease::kBindAddress), lease.port()),
      .remote_media_address = asio::ip::udp::endpoint(remote_ip, offer->audio_port),
      .lease = std::move(lease),
      .negotiated = *negotiated,
      .payload_types = std::move(table),
      .call = std::move(call),
  };
  return InviteOutcome{std::move(a)};
}

base::Task<types::Result<std::unique_ptr<session::StreamSession>>> open_call_pipeline_session(
    std::shared_ptr<session::PipelineExecutor> executor, manifest::ManifestPtr manifest) {
  auto handle = co_await executor->create_session(std::move(manifest));
  if (!handle) co_return std::unexpected(std::move(handle).error());
  co_return std::unique_ptr<session::StreamSession>(std::move(*handle));
}

base::Task<TelResult<AcceptOutcome>> UserAgentCore::accept_or_refuse(manifest::ManifestPtr manifest,
                                                                     const SipMessage& invite,
                                                                     asio::ip::udp::endpoint peer,
                                                                     base::Executor media_ex) {
  auto outcome = handle_invite(invite, peer);
  if (!outcome) {
    // A request without a Call-ID cannot be a call: it is refused as malformed.
    if (outcome.error().kind() == TelephonyError::Kind::kSip) {
      co_return AcceptOutcome{
          InviteRejected{invite.response(400, "Bad Request", "", std::nullopt), 400}};
    }
    co_return std::unexpected(std::move(outcome).error());
  }
  if (auto* r = std::get_if<InviteRejected>(&*outcome)) co_return AcceptOutcome{std::move(*r)};
  AcceptedInvite accepted = std::get<AcceptedInvite>(std::move(*outcome));
  auto forget = [&] {
    // A call that never got going must not hold a place under the call limit.
    (void)end_call(accepted.call_id);
  };
  // A port of the range that another program holds cannot be bound: the next free one is
  // tried, with the refused lease kept meanwhile so that it is not handed out again. The answer
  // is made afresh for the port that binds.
  std::vector<RtpPortLease> refused;
  std::unique_ptr<asio::ip::udp::socket> sock;
  for (int attempt = 0;; ++attempt) {
    sock = std::make_unique<asio::ip::udp::socket>(media_ex);
    std::error_code ec;
    // An IPv6 caller needs an IPv6 socket: same port, the IPv6 unspecified address.
    const asio::ip::udp::endpoint bind_at =
        accepted.remote_media_address.address().is_v6()
            ? asio::ip::udp::endpoint(asio::ip::address_v6::any(),
                                      accepted.local_media_address.port())
            : accepted.local_media_address;
    sock->open(bind_at.protocol(), ec);
    if (!ec) sock->bind(bind_at, ec);
    if (!ec) break;
    std::optional<RtpPortLease> next;
    if (ec == asio::error::address_in_use && attempt < kMaxPortAttempts) {
      refused.push_back(std::move(accepted.lease));
      if (auto lease = ports_.allocate()) next.emplace(std::move(*lease));
    }
    if (!next) {
      forget();
      co_return std::unexpected(TelephonyError::io(ec.message()));
    }
    // Only the port changes: the offer was read and negotiated once.
    accepted.lease = std::move(*next);
    accepted.local_media_address.port(accepted.lease.port());
    accepted.response = ok_response(invite, accepted.call->record().local_tag, accepted.negotiated,
                                    accepted.lease.port());
  }
  auto session = co_await open_call_pipeline_session(executor_, std::move(manifest));
  if (!session) {
    forget();
    co_return std::unexpected(TelephonyError::pipeline(session.error().message()));
  }
  co_return AcceptOutcome{AcceptedCall{std::move(accepted), std::move(sock), std::move(*session)}};
}

base::Task<TelResult<void>> UserAgentCore::shutdown() {
  for (const auto& id : sessions_.list()) {
    auto r = end_call(id);
    if (!r) co_return std::unexpected(std::move(r).error());
  }
  co_return TelResult<void>{};
}

}  // namespace larkspindle::telephony
