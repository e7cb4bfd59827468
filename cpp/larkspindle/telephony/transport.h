#pragma once

// The gateway's signalling core: the validated configuration, the RTP port allocator and the
// registry of calls; binds the SIP socket and turns SIP requests into answers. For an INVITE it
// checks the call limit, negotiates the SDP offer, leases an RTP port and prepares the 200 OK;
// accepting a call also binds its RTP socket and opens its pipeline session. It never sends SIP
// itself: the server owns the socket loop.
//
// Only live calls are kept: a call ended by BYE, CANCEL, shutdown or its media loop leaves the
// registry, so the call limit counts the calls in progress, not every call ever taken.
//
// Thread safety: shared by the receive loop and every per-INVITE task; the registry lock is
// taken per operation and never held across an await.

#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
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
#include "larkspindle/telephony/config.h"
#include "larkspindle/telephony/receiver.h"
#include "larkspindle/telephony/rtp.h"
#include "larkspindle/telephony/sdp.h"
#include "larkspindle/telephony/sip.h"

namespace larkspindle::telephony {

enum class CallSessionState : std::uint8_t {
  kNegotiating,
  kActive,
  kTerminating,
  kTerminated,
  kFailed
};
std::string_view call_state_name(CallSessionState s);

// How the gateway reaches a call's running media loop: its stop signal (sending it, or dropping
// it, ends the loop), which loop it belongs to, and whether the caller has ACKed the answer.
struct CallMediaControl {
  base::OneshotSender<std::monostate> stop;
  std::uint64_t generation = 0;  // tells a replaced loop from the one running now
  std::shared_ptr<std::atomic<bool>> acked = std::make_shared<std::atomic<bool>>(false);
};

// One call, one dialog: its signalling state, the peer it belongs to, the dialog's tags and,
// while its media loop runs, the control of that loop. The registry is the gateway's only table
// of calls.
struct CallSession {
  std::string call_id;
  std::vector<std::string> legs;
  ParticipantRole role = ParticipantRole::kUser;
  CallSessionState state = CallSessionState::kNegotiating;
  // IP text of the peer that sent the INVITE; only it may end or change the call.
  std::optional<std::string> peer_ip;
  // The dialog's tags: the caller's From tag and the gateway's To tag. A request within the call
  // (a re-INVITE) must carry both.
  std::string remote_tag;
  std::string local_tag;
  // Set while the call's media loop runs.
  std::shared_ptr<CallMediaControl> media;

  // Error (Session): "invalid call session transition from {} to {}".
  TelResult<void> transition(CallSessionState to);
};

class CallSessionRegistry {
 public:
  // Error (Session): "call session already exists: {}".
  TelResult<void> insert(CallSession s);
  std::optional<CallSession> get(std::string_view call_id) const;
  // Error (Session): "unknown call session: {}", or the refused transition.
  TelResult<void> transition(std::string_view call_id, CallSessionState to);
  // Drops an ended call (true when one was there).
  bool remove(std::string_view call_id);
  // Gives the call's media loop to the call, replacing (and so ending) an earlier one. False,
  // and nothing kept, when the call is gone (ended while its media was being set up).
  bool attach_media(std::string_view call_id, std::shared_ptr<CallMediaControl> media);
  // Takes the call's media control out, only if it is the given loop's when one is named.
  std::shared_ptr<CallMediaControl> take_media(std::string_view call_id,
                                               std::optional<std::uint64_t> generation = {});
  // Takes every media control out, with its Call-ID.
  std::vector<std::pair<std::string, std::shared_ptr<CallMediaControl>>> take_all_media();
  // Calls whose media loop runs.
  std::size_t media_count() const;
  std::size_t count() const;
  std::vector<std::string> list() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, CallSession, std::less<>> sessions_;
};

struct InviteRejected {
  std::string response;
  std::uint16_t status = 0;  // 400, 486 or 488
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
  // Who may latch the call's RTP: the SDP connection address (the remote media address).
  // The INVITE's From, To (with the gateway's tag) and Contact, for a BYE the gateway sends.
  std::string from;
  std::string to;
  std::string remote_target;  // the caller's Contact URI, else its From URI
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

class TelephonyTransport {
 public:
  static TelResult<std::shared_ptr<TelephonyTransport>> create(
      TelephonyConfig config, std::shared_ptr<session::PipelineExecutor> executor);

  // Binds the SIP socket on `ex` (resolving sip_bind_address again). Error: Io.
  TelResult<asio::ip::udp::socket> bind(const base::Executor& ex) const;

  // Signalling only (no RTP socket, no pipeline): the answer to send, or none (ACK).
  // Errors: "SIP datagram too large: {} bytes", "SIP peer {} is not allowed", parse errors,
  // registry errors, and those of handle_invite.
  TelResult<std::optional<SipReply>> handle_datagram(std::string_view datagram,
                                                     std::optional<asio::ip::udp::endpoint> peer);
  // The same for a request already parsed and admitted. A BYE or CANCEL for a call the
  // registry does not hold is answered 481.
  TelResult<std::optional<SipReply>> handle_request(const SipMessage& msg,
                                                    std::optional<asio::ip::udp::endpoint> peer);
  // Errors: "INVITE missing Call-ID", the port allocator's, the remote address's, the payload
  // type registration's.
  TelResult<InviteOutcome> handle_invite(
      const SipMessage& invite, std::optional<asio::ip::udp::endpoint> peer = std::nullopt);
  // A call from an INVITE datagram, its RTP socket bound on `media_ex`, its session open.
  // A refusal is the Sip error "INVITE rejected with {}".
  base::Task<TelResult<AcceptedCall>> accept_invite(manifest::ManifestPtr manifest,
                                                    std::string datagram, base::Executor media_ex);
  // The same, handing a refusal back to be sent with its own status.
  base::Task<TelResult<AcceptOutcome>> accept_or_refuse(manifest::ManifestPtr manifest,
                                                        const SipMessage& invite,
                                                        asio::ip::udp::endpoint peer,
                                                        base::Executor media_ex);
  // Ends a call: Terminating, Terminated, then out of the registry. Unknown ids are fine.
  TelResult<void> end_call(std::string_view call_id);
  // Every registered call ends.
  base::Task<TelResult<void>> shutdown();

  const TelephonyConfig& config() const { return config_; }
  CallSessionRegistry& sessions() { return sessions_; }
  const RtpPortAllocator& ports() const { return ports_; }
  const std::shared_ptr<session::PipelineExecutor>& executor() const { return executor_; }
  // True when the peer passes the allow-list (an empty list passes everyone).
  bool peer_allowed(const asio::ip::udp::endpoint& peer) const;

 private:
  TelephonyTransport(TelephonyConfig config, RtpPortAllocator ports,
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

// "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const asio::ip::udp::endpoint& ep);

}  // namespace larkspindle::telephony
