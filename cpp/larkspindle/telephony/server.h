#pragma once

// The gateway server: binds the SIP socket, runs the SIP receive loop (which hands each request
// to its method's handler, sip_methods.cc), sets every new call up in a task of its own, runs one
// media loop per established call, and on shutdown stops the receive loop, the user agent and
// every call. Every call's audio runs through its own streaming session
// built from one shared manifest.
//
// Tasks: the receive loop and the per-INVITE tasks run on one runtime worker (the SIP socket's),
// so SIP sends need no cross-thread hand-off; each call's media loop runs on a worker of its own
// choosing together with its RTP socket. No task holds a lock across an await.
//
// What the gateway does beyond answering requests, so that peers and strangers cannot disturb
// calls:
// - an INVITE retransmission (same Call-ID, CSeq and top Via branch) gets 100 Trying while the
//   call is being set up and the stored final answer afterwards; it never opens a second call;
// - refusals go out with their own status (400, 481, 486, 488, 503); 500 only when accepting
//   failed;
// - BYE, ACK and re-INVITE act on a call only from the address that sent its INVITE and within
//   its dialog (Call-ID and both tags; the gateway's tag is random per dialog), also an INVITE
//   whose Call-ID another INVITE registered while it was set up or held (481); a CANCEL only on
//   the INVITE transaction it names, from the address that sent that INVITE; what matches no
//   dialog or transaction gets 481;
// - the call limit is taken in one step with its check; a source address that allowed_peers
//   does not list (every one when the list is empty) may hold only its share of the calls
//   awaiting their ACK and of the transaction table: a set-up beyond its share of the calls
//   waits for the source's ACKs, and gets 503 with Retry-After once the source has left an
//   answer unacknowledged (UserAgentCore::may_hold); beyond its share of the table, at once.
//   A listed peer (a trunk) is held to the call limit only;
// - a call's RTP latches only to valid RTP of a negotiated payload type that comes from the
//   signalling peer's address or the SDP connection address; everything else is dropped and
//   counted;
// - requests it cannot serve are answered as SIP says (405, 505, 416, 420, 415, 406, 400)
//   rather than left to be retransmitted;
// - the 200 OK to an INVITE is sent again (T1, doubling up to T2) until its ACK comes;
// - outbound RTP leaves one frame per packet time; when the media loop ends on its own (the
//   session ended, the RTP socket failed, no ACK came within 64 × T1, the caller's media
//   stopped for the configured time) the gateway sends the caller a BYE.

#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "larkspindle/base/join_handle.h"
#include "larkspindle/base/oneshot.h"
#include "larkspindle/base/task.h"
#include "larkspindle/manifest/manifest.h"
#include "larkspindle/telephony/user_agent_core.h"

namespace larkspindle::telephony {

// What the gateway dropped or did, for diagnostics and tests. Monotonic counters.
struct GatewayCounters {
  std::atomic<std::uint64_t> sip_malformed{0};  // unparsable SIP datagrams
  std::atomic<std::uint64_t> sip_oversized{0};  // longer than max_sip_datagram_bytes
  std::atomic<std::uint64_t> sip_filtered{0};   // from peers outside the allow-list
  std::atomic<std::uint64_t> sip_responses_ignored{0};
  std::atomic<std::uint64_t> invite_retransmissions{0};
  std::atomic<std::uint64_t> foreign_bye_cancel{0};  // BYE/CANCEL from someone not the peer
  std::atomic<std::uint64_t> calls_accepted{0};
  std::atomic<std::uint64_t> calls_refused{0};
  std::atomic<std::uint64_t> calls_failed{0};
  std::atomic<std::uint64_t> calls_ended{0};
  std::atomic<std::uint64_t> byes_sent{0};
  std::atomic<std::uint64_t> rtp_received{0};  // datagrams handed to a receive state
  std::atomic<std::uint64_t> rtp_invalid{0};   // unparsable, cut (longer than read) or of a
                                               // payload type not negotiated
  std::atomic<std::uint64_t> rtp_stranger{0};  // from an address the call is not latched to
  std::atomic<std::uint64_t> rtp_sent{0};
  std::atomic<std::uint64_t> rtp_punched{0};  // opening silence packets (also in rtp_sent)
  std::atomic<std::uint64_t> rtp_concealed{0};
  std::atomic<std::uint64_t> rtp_late{0};           // dropped on arrival: too late to be useful
  std::atomic<std::uint64_t> rtp_stray{0};          // dropped on arrival: not the caller's timing
  std::atomic<std::uint64_t> outbound_overflow{0};  // frames dropped from a full outbound queue
  std::atomic<std::uint64_t> calls_timed_out{0};    // no ACK, or the caller's media stopped
  std::atomic<std::uint64_t> sip_refused{0};        // requests answered 4xx/5xx as unservable
  std::atomic<std::uint64_t> foreign_reinvite{0};   // re-INVITEs from outside the call's dialog
  std::atomic<std::uint64_t> foreign_ack{0};        // ACKs from someone not the call's peer
  // Datagrams of the calls' media that waited timing::kHoldUp or more in their socket because the
  // gateway's threads did not get round to reading them (not because a pipeline was full), and
  // the longest such wait: what a busy host's hold-ups of the gateway come to.
  std::atomic<std::uint64_t> rtp_held_up{0};
  std::atomic<std::uint64_t> rtp_held_up_longest_ms{0};
};

class TelephonyGateway : public std::enable_shared_from_this<TelephonyGateway> {
 public:
  // REQUIRES: `manifest` parsed and validated.
  TelephonyGateway(std::shared_ptr<UserAgentCore> ua, manifest::ManifestPtr manifest);
  ~TelephonyGateway();

  // Binds and starts the receive loop; a second start while running does nothing. Errors (Io,
  // the description being the message): "Failed to bind SIP socket: {}", "Failed to get bound
  // address: {}".
  base::Task<types::Result<void>> run_gateway();
  // Stops the receive loop, ends every call (signalled, not waited for). Never fails.
  base::Task<void> shutdown_calls();

  bool running() const { return running_.load(std::memory_order_acquire); }
  // The bound SIP address while running.
  std::optional<asio::ip::udp::endpoint> local_address() const;
  std::size_t active_call_count() const;
  const GatewayCounters& counters() const { return *counters_; }
  const std::shared_ptr<UserAgentCore>& user_agent() const { return ua_; }

  // Outbound audio a call may queue ahead of the wire before the oldest frames go.
  static constexpr std::chrono::milliseconds kMaxQueuedAudio{30'000};
  // SIP's round-trip estimate and its cap on retransmission intervals: an answered INVITE's
  // 200 OK goes again after T1, then at doubling intervals up to T2, until its ACK comes (the
  // call keeps that schedule: Call::answer_due).
  static constexpr std::chrono::milliseconds kT1 = Call::kT1;
  static constexpr std::chrono::milliseconds kT2 = Call::kT2;
  // How long an INVITE transaction is remembered for matching retransmissions, and how long an
  // answered call waits for its ACK (64 × T1).
  static constexpr std::chrono::seconds kTransactionLifetime{32};
  static_assert(kTransactionLifetime == 64 * kT1);

  struct State;

 private:
  std::shared_ptr<UserAgentCore> ua_;
  manifest::ManifestPtr manifest_;
  std::shared_ptr<GatewayCounters> counters_;
  std::shared_ptr<State> state_;
  std::atomic<bool> running_{false};
  // The running flag as the receive loop reads it (for its error logging).
  std::shared_ptr<std::atomic<bool>> running_flag_;
};

}  // namespace larkspindle::telephony
