#pragma once

// One call, one dialog: the object the gateway keeps per Call-ID from the INVITE that sets the
// call up until the call ends. It holds
// - the call's record (state, legs, role) with its state transitions;
// - the peer that set the call up and the dialog's tags, and with them the decision whether an
//   in-dialog request (re-INVITE, ACK, BYE, CANCEL) may act on the call;
// - the control of the call's media loop: which loop runs now, its stop signal, whether the
//   caller has ACKed the answer that started it, and when that answer goes again until then;
// - its end: ending the call stops its media loop, whose teardown closes the pipeline session and
//   gives the RTP port back; a call that ends on its own tells the caller with a BYE made here.
//
// Thread safety: shared by the SIP receive loop, the call's INVITE task and its media loop. One
// mutex per call, taken per operation and never held across an await or a send.

#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "larkspindle/base/oneshot.h"
#include "larkspindle/base/time.h"
#include "larkspindle/telephony/config.h"
#include "larkspindle/telephony/receiver.h"
#include "larkspindle/telephony/sip.h"
#include "larkspindle/telephony/sip_transport.h"

namespace larkspindle::telephony {

enum class CallSessionState : std::uint8_t {
  kNegotiating,
  kActive,
  kTerminating,
  kTerminated,
  kFailed
};
std::string_view call_state_name(CallSessionState s);

// A call's record, as the registry reports it (a copy): its signalling state, the peer it
// belongs to and the dialog's tags.
struct CallSession {
  std::string call_id;
  std::vector<std::string> legs;
  ParticipantRole role = ParticipantRole::kUser;
  CallSessionState state = CallSessionState::kNegotiating;
  // IP text of the peer that sent the INVITE; only it may end or change the call.
  std::optional<std::string> peer_ip;
  // The dialog's tags: the caller's From tag and the gateway's To tag (random per dialog). A
  // request within the call (BYE, ACK, re-INVITE) must carry both.
  std::string remote_tag;
  std::string local_tag;

  // Error (Session): "invalid call session transition from {} to {}".
  TelResult<void> transition(CallSessionState to);
};

// The dialog's addresses as the INVITE gave them, for a request of the gateway's own (BYE).
struct CallDialog {
  std::string from;                             // the INVITE's From
  std::string to;                               // its To, with the gateway's tag
  std::string remote_target;                    // the caller's Contact URI, else its From URI
  std::optional<asio::ip::udp::endpoint> peer;  // where the INVITE came from
};

// Whether a request naming the call may act on it.
enum class CallAdmission : std::uint8_t {
  kOurs,           // from the call's peer, and (CANCEL excepted) within its dialog
  kForeignPeer,    // from another address: anyone who learned the Call-ID
  kOutsideDialog,  // from the peer's address without the dialog's two tags
};

// A fresh To tag for a new dialog: 60 random bits from the system's entropy source, as hex.
std::string new_local_tag();

class Call {
 public:
  Call(CallSession record, CallDialog dialog)
      : id_(record.call_id),
        source_ip_(record.peer_ip.value_or("")),
        record_(std::move(record)),
        dialog_(std::move(dialog)) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const std::string& id() const { return id_; }
  // The IP text of the address that set the call up ("" when unknown).
  const std::string& source_ip() const { return source_ip_; }
  CallSession record() const;
  // The record's transition (see CallSession::transition).
  TelResult<void> transition(CallSessionState to);
  // Ends the call: Terminating (unless it is already), then Terminated; a media loop still
  // attached is stopped. Errors: the refused transition.
  TelResult<void> end();

  // Only the address that set the call up may act on it (anyone else who learned the Call-ID
  // could otherwise hang it up or take it over), and a BYE, ACK or re-INVITE only within the
  // dialog: Call-ID, the caller's From tag and the gateway's To tag. A CANCEL is matched on the
  // transaction it cancels instead (the server's transaction table).
  CallAdmission admit(const SipMessage& msg, const asio::ip::udp::endpoint& peer) const;
  // True when the request carries the dialog's two tags (the caller's as From, the gateway's
  // as To).
  bool in_dialog(const SipMessage& msg) const;

  // The control a new media loop gets: its stop signal and which loop it is.
  struct MediaStart {
    base::OneshotReceiver<std::monostate> stop;
    std::uint64_t generation = 0;
  };
  // Gives the call a new media loop, started by an INVITE from `peer` answered with `answer`
  // (the 200 OK, about to be sent at `now`); an earlier loop (a re-INVITE's predecessor) ends.
  // The answer counts as not yet ACKed. None, and nothing kept, when the call has ended (while
  // its media was being set up).
  std::optional<MediaStart> attach_media(const asio::ip::udp::endpoint& peer, std::string answer,
                                         base::MonoTime now);
  // Stops the running media loop (BYE, CANCEL, shutdown). False when none ran.
  bool stop_media();
  // The loop `generation` has ended on its side: true when it was still the call's loop (not
  // replaced by a re-INVITE's, not stopped by a BYE), which then no longer runs.
  bool media_ended(std::uint64_t generation);
  bool has_media() const;

  // The ACK for the answer that started the running loop has come.
  void acknowledge() { acked_.store(true, std::memory_order_release); }
  bool acked() const { return acked_.load(std::memory_order_acquire); }
  // When the running loop's answer was first sent, while its ACK has not come; none while the
  // call is still being set up (no answer yet) or once ACKed.
  std::optional<base::MonoTime> unacked_since() const;

  // SIP's round-trip estimate and its cap on retransmission intervals: while its ACK has not
  // come (UDP may have lost either), the 200 OK goes again after T1, then at doubling intervals
  // up to T2.
  static constexpr std::chrono::milliseconds kT1{500};
  static constexpr std::chrono::milliseconds kT2{4000};
  // The answer of loop `generation` when it is due again at `now` (the time after moves on);
  // none once ACKed, before it is due, or when another loop runs now.
  std::optional<std::string> answer_due(std::uint64_t generation, base::MonoTime now);
  // When the running loop's answer is due again, while its ACK has not come.
  std::optional<base::MonoTime> next_answer_at() const;
  // The same while loop `generation` is the one running.
  std::optional<base::MonoTime> next_answer_at(std::uint64_t generation) const;
  // The answer of loop `generation` has left at `now`: it is due again T1 after that, never
  // earlier (sending it may have waited behind the lock or the socket).
  void answer_sent(std::uint64_t generation, base::MonoTime now);

  // A re-INVITE's Contact: where the caller wants in-dialog requests from now on.
  void refresh_target(std::string remote_target);
  // The peer the running loop's INVITE came from (the call's peer before any loop ran).
  std::optional<asio::ip::udp::endpoint> peer() const;
  // The gateway's BYE for this call, with a Via of `local_host` ("ip:port").
  std::string bye_request(std::string_view local_host) const;

 private:
  // REQUIRES: mu_ held.
  bool tags_match(const SipMessage& msg) const;

  const std::string id_;
  const std::string source_ip_;
  mutable std::mutex mu_;
  CallSession record_;
  CallDialog dialog_;
  std::optional<base::OneshotSender<std::monostate>> stop_;  // while a media loop runs
  std::uint64_t generation_ = 0;                             // the running (or last) loop
  std::atomic<bool> acked_{false};
  std::string answer_;            // the running loop's 200 OK
  base::MonoTime next_answer_{};  // when it goes again
  base::MonoTime answered_at_{};  // when it went first
  std::chrono::milliseconds answer_interval_{kT1};
};

}  // namespace larkspindle::telephony
