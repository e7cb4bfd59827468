/*
 * Keeps one SIP call's state behind a mutex: its session state machine, its dialog, the stop
 * signal of its media loop and the answer that is resent until acknowledged. attach_media hands
 * out a stop receiver with a generation number, and answer_due accepts that number only until
 * newer media takes over. A filled stop_ means media is attached; stop_media, media_ended and end
 * each move it out under the lock, so one sender is never taken twice.
 */
#include "larkspindle/telephony/call.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <utility>

#include "larkspindle/base/hash.h"

namespace larkspindle::telephony {

namespace {
// One generator per thread, seeded on that thread's first call, so callers need no lock.
std::uint64_t random_u64() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}
}  // namespace

std::string new_local_tag() {
  // From the system's entropy source: a tag another party could predict would let it act
  // within a dialog it never saw.
  const auto uuid = base::Uuid::v4();
  std::string tag = "lk";
  // Eight bytes at two hex digits each, after the two-letter prefix, give a tag of 18 characters.
  for (std::size_t i = 0; i < 8; ++i) tag += fmt::format("{:02x}", uuid.bytes[i]);
  return tag;
}

std::string_view call_state_name(CallSessionState s) {
  switch (s) {
    case CallSessionState::kNegotiating:
      return "Negotiating";
    case CallSessionState::kActive:
      return "Active";
    case CallSessionState::kTerminating:
      return "Terminating";
    case CallSessionState::kTerminated:
      return "Terminated";
    case CallSessionState::kFailed:
      return "Failed";
  }
  return "Failed";
}

TelResult<void> CallSession::transition(CallSessionState to) {
  using S = CallSessionState;
  // Staying in the same state succeeds from every state, so a repeated request is harmless;
  // kTerminated allows nothing else.
  bool ok = to == state;
  switch (state) {
    case S::kNegotiating:
      ok = ok || to == S::kActive || to == S::kTerminating || to == S::kFailed;
      break;
    case S::kActive:
      ok = ok || to == S::kTerminating || to == S::kFailed;
      break;
    case S::kTerminating:
      ok = ok || to == S::kTerminated || to == S::kFailed;
      break;
    case S::kTerminated:
      break;
    case S::kFailed:
      ok = ok || to == S::kTerminated;
      break;
  }
  if (!ok) {
    return std::unexpected(
        TelephonyError::session(fmt::format("invalid call session transition from {} to {}",
                                            call_state_name(state), call_state_name(to))));
  }
  state = to;
  return {};
}

CallSession Call::record() const {
  std::lock_guard lock(mu_);
  return record_;
}

TelResult<void> Call::transition(CallSessionState to) {
  std::lock_guard lock(mu_);
  return record_.transition(to);
}

TelResult<void> Call::end() {
  std::optional<base::OneshotSender<std::monostate>> stop;  // dropped after the lock: ends the loop
  std::lock_guard lock(mu_);
  if (record_.state != CallSessionState::kTerminating &&
      record_.state != CallSessionState::kTerminated) {
    // The state machine has no direct step from kNegotiating or kActive to kTerminated, so the
    // call passes through kTerminating first.
    LK_TRY(record_.transition(CallSessionState::kTerminating));
  }
  LK_TRY(record_.transition(CallSessionState::kTerminated));
  stop = std::exchange(stop_, std::nullopt);
  return {};
}

CallAdmission Call::admit(const SipMessage& msg, const asio::ip::udp::endpoint& peer) const {
  std::lock_guard lock(mu_);
  // Only the address is compared, so a peer may change its port; with no peer_ip recorded, any
  // address passes this check.
  if (record_.peer_ip && *record_.peer_ip != peer.address().to_string()) {
    return CallAdmission::kForeignPeer;
  }
  // A CANCEL names the INVITE transaction it cancels, not the dialog (the transaction layer
  // matches it); every other request acts on the call only within its dialog: the caller's tag
  // as From, the gateway's as To.
  if (msg.method != SipMethod::kCancel && !tags_match(msg)) return CallAdmission::kOutsideDialog;
  return CallAdmission::kOurs;
}

bool Call::in_dialog(const SipMessage& msg) const {
  std::lock_guard lock(mu_);
  return tags_match(msg);
}

// Takes no lock itself: admit and in_dialog call it with mu_ held. A missing From tag counts as
// empty.
bool Call::tags_match(const SipMessage& msg) const {
  return msg.from_tag().value_or("") == record_.remote_tag && msg.to_tag() == record_.local_tag;
}

std::optional<Call::MediaStart> Call::attach_media(const asio::ip::udp::endpoint& peer,
                                                   std::string answer, base::MonoTime now) {
  auto [stop_tx, stop_rx] = base::oneshot<std::monostate>();
  std::optional<base::OneshotSender<std::monostate>> replaced;  // dropped after the lock
  std::lock_guard lock(mu_);
  // A terminated call takes no new media; returning here leaves the answer, timers and generation
  // untouched.
  if (record_.state == CallSessionState::kTerminated) return std::nullopt;
  replaced = std::exchange(stop_, std::move(stop_tx));
  dialog_.peer = peer;
  acked_.store(false, std::memory_order_release);
  answer_ = std::move(answer);
  answer_interval_ = kT1;
  next_answer_ = now + answer_interval_;
  answered_at_ = now;
  // The new generation makes calls that still carry the replaced loop's number do nothing.
  return MediaStart{std::move(stop_rx), ++generation_};
}

std::optional<std::string> Call::answer_due(std::uint64_t generation, base::MonoTime now) {
  std::lock_guard lock(mu_);
  if (acked() || generation != generation_ || !stop_ || answer_.empty() || now < next_answer_) {
    return std::nullopt;
  }
  // The wait doubles up to kT2 and is added to the previous deadline, not to now, so late polling
  // does not shift the schedule. If kT1 were 500 ms and kT2 4 s, resends would fall due 0.5, 1.5,
  // 3.5, 7.5 and 11.5 s after the answer.
  answer_interval_ = std::min(answer_interval_ * 2, std::chrono::milliseconds(kT2));
  next_answer_ += answer_interval_;
  return answer_;
}

void Call::answer_sent(std::uint64_t generation, base::MonoTime now) {
  std::lock_guard lock(mu_);
  // Restarts the first wait from the actual send. Once answer_due has doubled the interval, a late
  // report must not move the deadline.
  if (generation == generation_ && answer_interval_ == kT1) next_answer_ = now + kT1;
}

std::optional<base::MonoTime> Call::unacked_since() const {
  std::lock_guard lock(mu_);
  if (acked() || !stop_ || answer_.empty()) return std::nullopt;
  // The time given to attach_media; resends do not change it, so callers can measure the whole
  // wait for the ACK.
  return answered_at_;
}

std::optional<base::MonoTime> Call::next_answer_at(std::uint64_t generation) const {
  std::lock_guard lock(mu_);
  if (acked() || !stop_ || answer_.empty() || generation != generation_) return std::nullopt;
  return next_answer_;
}

std::optional<base::MonoTime> Call::next_answer_at() const {
  std::lock_guard lock(mu_);
  if (acked() || !stop_ || answer_.empty()) return std::nullopt;
  return next_answer_;
}

bool Call::stop_media() {
  std::optional<base::OneshotSender<std::monostate>> stop;
  {
    // The inner scope releases mu_ before the send, so whatever the signal wakes can lock the call
    // at once.
    std::lock_guard lock(mu_);
    stop = std::exchange(stop_, std::nullopt);
  }
  if (!stop) return false;
  (void)stop->send(std::monostate{});
  return true;
}

bool Call::media_ended(std::uint64_t generation) {
  std::optional<base::OneshotSender<std::monostate>> stop;
  std::lock_guard lock(mu_);
  // A loop that was replaced or already stopped gets false and cannot clear its successor's
  // sender.
  if (!stop_ || generation_ != generation) return false;
  stop = std::exchange(stop_, std::nullopt);
  return true;
}

bool Call::has_media() const {
  std::lock_guard lock(mu_);
  return stop_.has_value();
}

void Call::refresh_target(std::string remote_target) {
  std::lock_guard lock(mu_);
  dialog_.remote_target = std::move(remote_target);
}

std::optional<asio::ip::udp::endpoint> Call::peer() const {
  std::lock_guard lock(mu_);
  return dialog_.peer;
}

std::string Call::bye_request(std::string_view local_host) const {
  std::lock_guard lock(mu_);
  std::string target = dialog_.remote_target;
  // Without a remote target, the request line falls back on the endpoint that attach_media stored.
  if (target.empty() && dialog_.peer) target = endpoint_text(*dialog_.peer);
  // The caller's From is the To of a request the gateway sends, and the other way round.
  return fmt::format(
      "BYE {} SIP/2.0\r\nVia: SIP/2.0/UDP {};branch=z9hG4bK{:016x}\r\nMax-Forwards: 70\r\n"
      "From: {}\r\nTo: {}\r\nCall-ID: {}\r\nCSeq: 1 BYE\r\nServer: Larkspindle Telephony\r\n"
      "Content-Length: 0\r\n\r\n",
      target, local_host, random_u64(), dialog_.to, dialog_.from, id_);
}

}  // namespace larkspindle::telephony
