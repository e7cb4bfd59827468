#pragma once

// The gateway's user-agent core (the wire transport is SipTransport, sip_transport.h): the
// validated configuration, the RTP port allocator and the registry of calls; binds the SIP socket
// and turns SIP requests into answers through the handlers of the SIP methods (sip_methods.cc).
// For an INVITE it checks the call limit, negotiates the SDP offer, leases an RTP port and
// prepares the 200 OK; accepting a call also binds its RTP socket and opens its pipeline session.
// It never owns a socket: the server runs the socket loop and sends what the handlers give.
//
// Only live calls are kept: a call ended by BYE, CANCEL, shutdown or its media loop leaves the
// registry, so the call limit counts the calls in progress, not every call ever taken. What a
// call does (its dialog checks, its media loop's control, its end) is the Call's (call.h).
//
// Thread safety: shared by the receive loop and every per-INVITE task; the registry lock is
// taken per operation and never held across an await.

#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "larkspindle/base/oneshot.h"
#include "larkspindle/base/task.h"
#include "larkspindle/manifest/manifest.h"
#include "larkspindle/session/pipeline_executor.h"
#include "larkspindle/telephony/call.h"
#include "larkspindle/telephony/config.h"
#include "larkspindle/telephony/receiver.h"
#include "larkspindle/telephony/rtp.h"
#include "larkspindle/telephony/sdp.h"
#include "larkspindle/telephony/sip.h"

namespace larkspindle::telephony {

// The gateway's only table of calls: one Call per Call-ID, from its INVITE until it ends.
class CallSessionRegistry {
 public:
  // Error (Session): "call session already exists: {}".
  TelResult<void> insert(std::shared_ptr<Call> call);
  enum class Reserve : std::uint8_t {
    kReserved,    // the call holds its place
    kTaken,       // another call holds its Call-ID
    kBusy,        // `max_calls` calls are registered
    kSourceBusy,  // its source has `max_unacked_per_source` calls awaiting their ACK
  };
  struct Reservation {
    Reserve outcome = Reserve::kBusy;
    // The call registered under the Call-ID: the new one (kReserved) or the one that holds it
    // already (kTaken); none otherwise.
    std::shared_ptr<Call> call;
  };
  // Registers the call unless its Call-ID is registered already (kTaken, whatever the limits),
  // and only while fewer than `max_calls` are registered and its source (the call's source_ip,
  // when known) has fewer than `max_unacked_per_source` calls that await their ACK: one step
  // under the registry's lock, so concurrent INVITEs cannot all pass the checks before any of
  // them registers, and of INVITEs racing for one new Call-ID exactly one takes it while the
  // others find the call that did.
  Reservation reserve(std::shared_ptr<Call> call, std::size_t max_calls,
                      std::size_t max_unacked_per_source);
  // A copy of the call's record.
  std::optional<CallSession> get(std::string_view call_id) const;
  // The call itself, to act on.
  std::shared_ptr<Call> find(std::string_view call_id) const;
  // Error (Session): "unknown call session: {}", or the refused transition.
  TelResult<void> transition(std::string_view call_id, CallSessionState to);
  // Drops an ended call (true when one was there).
  bool remove(std::string_view call_id);
  // Every call, in Call-ID order.
  std::vector<std::shared_ptr<Call>> all() const;
  // True when a call from `source` (IP text) was answered more than `grace` before `now` and
  // still awaits its ACK: a caller that answers its 200 OKs with ACKs does not do that.
  bool source_withholds_acks(std::string_view source, base::MonoTime now,
                             std::chrono::milliseconds grace) const;
  // Calls whose media loop runs.
  std::size_t media_count() const;
  std::size_t count() const;
  std::vector<std::string> list() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Call>, std::less<>> calls_;
};

struct InviteRejected {
  std::string response;
  std::uint16_t status = 0;  // 400, 481, 486, 488 or 503
  // Refused only because its source has its share of the calls awaiting their ACK: the set-up
  // may wait for those ACKs instead (see UserAgentCore::may_hold).
  bool source_busy = false;
  // Refused (481) because its Call-ID names a call it may not act on: it came from another
  // address than the call's or outside the call's dialog (Call::admit).
  bool foreign_reinvite = false;
};

struct AcceptedInvite {
  std::string response;  // the 200 OK with the SDP answer
  std::uint16_t status = 200;
  std::string call_id;
  std::string leg_id;  // "{call_id}:caller"
  asio::ip::udp::endpoint local_media_address;
  asio::ip::udp::endpoint remote_media_address;
  RtpPortLease lease;
  NegotiatedCodec negotiated;
  PayloadTypeMap payload_types;
  // The call the INVITE set up (or, for a re-INVITE, the call it belongs to).
  std::shared_ptr<Call> call;
};

using InviteOutcome = std::variant<InviteRejected, AcceptedInvite>;

struct AcceptedCall {
  AcceptedInvite invite;
  std::unique_ptr<asio::ip::udp::socket> rtp_socket;
  std::unique_ptr<session::StreamSession> session;
};

// The outcome the server acts on: the refusal to send with its own status, or the call.
using AcceptOutcome = std::variant<InviteRejected, AcceptedCall>;

struct SipReply {
  std::string response;
  std::uint16_t status = 0;
};

struct GatewayCounters;
class TransactionTable;

// The running gateway's side of handling a request (server.cc): what a method's handler needs
// beyond the user agent itself. Used from the SIP socket's worker, while one request is handled.
class SipServerSide {
 public:
  virtual ~SipServerSide() = default;
  virtual GatewayCounters& counters() = 0;
  // The INVITE transactions; `transactions_mu` guards them (and a call's media attaching).
  virtual std::mutex& transactions_mu() = 0;
  virtual TransactionTable& transactions() = 0;
  // Sends at once on the SIP socket.
  virtual void send(std::string_view text, const asio::ip::udp::endpoint& to) = 0;
  // Sets the INVITE's call up in a task of its own (pipeline, RTP, 200 OK, media loop).
  virtual void set_up_call(SipMessage invite, std::string call_id, std::string key,
                           asio::ip::udp::endpoint peer) = 0;
};

class UserAgentCore {
 public:
  static TelResult<std::shared_ptr<UserAgentCore>> create(
      TelephonyConfig config, std::shared_ptr<session::PipelineExecutor> executor);

  // Binds the SIP socket on `ex` (resolving sip_bind_address again). Error: Io.
  TelResult<asio::ip::udp::socket> bind(const base::Executor& ex) const;

  // Signalling only (no RTP socket, no pipeline): the answer to send, or none (ACK).
  // Errors: "SIP datagram too large: {} bytes", "SIP peer {} is not allowed", parse errors,
  // registry errors, and those of handle_invite.
  TelResult<std::optional<SipReply>> handle_datagram(std::string_view datagram,
                                                     std::optional<asio::ip::udp::endpoint> peer);
  // A request already parsed and admitted, handed to its method's handler (sip_methods.cc): the
  // answer to send, or none. With `server` (the running gateway) the handlers use its
  // transactions, socket and call set-up; without, they answer as signalling only. A BYE or
  // CANCEL that matches no call is answered 481; an ACK within a call's dialog acknowledges its
  // answer.
  TelResult<std::optional<SipReply>> handle_request(const SipMessage& msg,
                                                    std::optional<asio::ip::udp::endpoint> peer,
                                                    SipServerSide* server = nullptr);
  // An INVITE whose Call-ID names a registered call is that call's re-INVITE; with a peer it is
  // taken only from the call's peer and within its dialog, else refused 481 (foreign_reinvite).
  // Every set-up of the running gateway comes through here, also one held for its source's ACKs
  // and taken up again after another INVITE registered the Call-ID meanwhile. Of INVITEs racing
  // for one new Call-ID exactly one registers the call; each other one is that call's re-INVITE.
  // Errors: "INVITE missing Call-ID", the port allocator's, the remote address's, the payload
  // type registration's.
  TelResult<InviteOutcome> handle_invite(
      const SipMessage& invite, std::optional<asio::ip::udp::endpoint> peer = std::nullopt);
  // A call from an INVITE, its RTP socket bound on `media_ex`, its session open; or the refusal
  // to send with its own status.
  base::Task<TelResult<AcceptOutcome>> accept_or_refuse(manifest::ManifestPtr manifest,
                                                        const SipMessage& invite,
                                                        asio::ip::udp::endpoint peer,
                                                        base::Executor media_ex);
  // Ends a call (Call::end), then takes it out of the registry. Unknown ids are fine.
  TelResult<void> end_call(std::string_view call_id);
  // Every registered call ends.
  base::Task<TelResult<void>> shutdown();

  const TelephonyConfig& config() const { return config_; }
  CallSessionRegistry& sessions() { return sessions_; }
  const RtpPortAllocator& ports() const { return ports_; }
  const std::shared_ptr<session::PipelineExecutor>& executor() const { return executor_; }
  // True when the peer passes the allow-list (an empty list passes everyone).
  bool peer_allowed(const asio::ip::udp::endpoint& peer) const;
  // True when the allow-list names the peer. A listed peer (a trunk sending every call from one
  // address) is held to the totals only, never to the bounds per source address: those guard
  // the gateway against strangers, and a bound keyed by the trunk's address would lock the trunk
  // out as soon as anyone sent a few INVITEs from that address.
  bool peer_listed(const asio::ip::udp::endpoint& peer) const;
  // Whether an INVITE refused as `source_busy`, waiting since `since`, may wait longer for its
  // source's earlier calls to be ACKed: while none of them was answered more than kAckGrace ago
  // without its ACK, and for at most kMaxHold. A caller that sets up several calls at once and
  // ACKs each answer gets every call; one that never ACKs gets its share, the rest 503.
  bool may_hold(const asio::ip::udp::endpoint& peer, base::MonoTime since,
                base::MonoTime now) const;
  static constexpr std::chrono::milliseconds kAckGrace{4000};   // the 200 OK's T2
  static constexpr std::chrono::milliseconds kMaxHold{30'000};  // within the caller's 64 x T1

 private:
  // The 200 OK for `invite`: the SDP answer for `negotiated` on `rtp_port`, the Contact host
  // the configuration gives, the dialog's `local_tag` on To.
  std::string ok_response(const SipMessage& invite, std::string_view local_tag,
                          const NegotiatedCodec& negotiated, std::uint16_t rtp_port) const;

  UserAgentCore(TelephonyConfig config, RtpPortAllocator ports,
                std::shared_ptr<session::PipelineExecutor> executor)
      : config_(std::move(config)), ports_(std::move(ports)), executor_(std::move(executor)) {}

  const TelephonyConfig config_;
  RtpPortAllocator ports_;
  std::shared_ptr<session::PipelineExecutor> executor_;
  CallSessionRegistry sessions_;
};

// The call's pipeline session, as an object the transport can hold without knowing its type.
base::Task<types::Result<std::unique_ptr<session::StreamSession>>> open_call_pipeline_session(
    std::shared_ptr<session::PipelineExecutor> executor, manifest::ManifestPtr manifest);

}  // namespace larkspindle::telephony
