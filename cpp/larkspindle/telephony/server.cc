#include "larkspindle/telephony/server.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <random>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/select.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/time.h"
#include "larkspindle/telephony/rtp_pacer.h"
#include "larkspindle/telephony/sip_transport.h"
#include "larkspindle/telephony/transaction.h"

namespace larkspindle::telephony {

namespace {

constexpr const char* kTarget = "larkspindle_ffi::python::telephony::server";
using udp = asio::ip::udp;
using Stop = base::OneshotReceiver<std::monostate>;
using StopTx = base::OneshotSender<std::monostate>;

std::uint64_t random_u64() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

}  // namespace

struct TelephonyGateway::State {
  State(std::size_t max_transactions, std::size_t per_source)
      : txns(max_transactions, per_source, TelephonyGateway::kTransactionLifetime) {}
  std::mutex mu;
  TransactionTable txns;
  std::optional<StopTx> loop_stop;
  std::optional<base::JoinHandle<void>> receive_task;
  std::shared_ptr<SipTransport> sip;
};

namespace {

struct Shared {
  std::shared_ptr<TelephonyTransport> transport;
  manifest::ManifestPtr manifest;
  std::shared_ptr<GatewayCounters> counters;
  std::shared_ptr<TelephonyGateway::State> state;
  std::shared_ptr<SipTransport> sip;
};

// Everything a call's media needs, owned by its media loop. The lease is declared before the
// socket so the socket closes first and the port goes back afterwards.
struct CallMedia {
  std::shared_ptr<Call> call;
  std::uint64_t generation = 0;  // which of the call's loops this is
  RtpReceiver receiver;
  RtpPacketizer sender;
  std::uint32_t clock_rate = 8000;
  std::uint16_t ptime_ms = 20;
  std::unique_ptr<session::StreamSession> session;
  RtpPortLease lease;
  std::unique_ptr<udp::socket> rtp;
  udp::endpoint remote;                        // from the SDP offer
  udp::endpoint sip_peer;                      // where the INVITE came from
  std::string answer;                          // the 200 OK, sent again until the ACK comes
  std::chrono::milliseconds media_timeout{0};  // 0: never
};

// The host part of a request the gateway sends: where its SIP socket listens.
std::string local_host(const SipTransport& sip) {
  const auto local = sip.local_endpoint();
  if (!local) return "127.0.0.1";
  if (local->address().is_unspecified()) return fmt::format("127.0.0.1:{}", local->port());
  return endpoint_text(*local);
}

// Mono at the codec rate, by the gateway's simple rule: channel mean, then sample picking.
std::vector<float> to_codec_samples(const types::RuntimeData::Audio& a, std::uint32_t codec_rate) {
  auto src = a.samples.as_slice();
  std::vector<float> mono;
  if (a.channels <= 1 || src.empty()) {
    mono.assign(src.begin(), src.end());
  } else {
    const std::size_t ch = a.channels;
    mono.reserve(src.size() / ch + 1);
    for (std::size_t i = 0; i < src.size(); i += ch) {
      const std::size_t n = std::min(ch, src.size() - i);
      float sum = 0;
      for (std::size_t k = 0; k < n; ++k) sum += src[i + k];
      mono.push_back(sum / static_cast<float>(n));
    }
  }
  if (a.sample_rate == codec_rate) return mono;
  const double ratio = static_cast<double>(a.sample_rate) / codec_rate;
  const auto len = static_cast<std::size_t>(static_cast<double>(mono.size()) / ratio);
  std::vector<float> out;
  out.reserve(len);
  double pos = 0.0;
  for (std::size_t k = 0; k < len; ++k, pos += ratio) {
    const auto idx = static_cast<std::size_t>(pos);
    if (idx >= mono.size()) break;
    out.push_back(mono[idx]);
  }
  return out;
}

// One call's media, from the first silence packet to the last: a class whose phases are its
// member functions.
//
//   punch        five silence packets towards the SDP address open NAT paths (paced, stoppable)
//   latch        the first valid RTP from the caller fixes where media comes from and goes to
//   decode_in    RTP into the receive state, its audio into the session
//   frame_out    session audio into codec frames, encoded onto the call's paced stream
//   pace_out     after the punch, hands the wire clock to the paced stream (rtp_pacer.h),
//                which sends one packet per packet time from the pacer's thread
//   watch        ends a call whose ACK never came or whose media stopped
//   teardown     closes the session, leaves the call map, tells the caller when the call ended
//                on its own
//
// The branches (stop, decode_in, frame_out, pace_out, watch) run as one select on this worker,
// so they never run at the same time and share the state below without locks. Whichever ends
// first ends the call.
class CallMediaLoop {
 public:
  CallMediaLoop(Shared sh, CallMedia m)
      : sh_(std::move(sh)),
        m_(std::move(m)),
        id_(m_.call->id()),
        c_(*sh_.counters),
        spf_(static_cast<std::size_t>(m_.clock_rate / 1000) * m_.ptime_ms),
        ptime_(m_.ptime_ms),
        remote_(m_.remote),
        max_frames_(std::max<std::size_t>(
            1, static_cast<std::size_t>(TelephonyGateway::kMaxQueuedAudio / ptime_))) {}

  base::Task<void> run(Stop stop) {
    m_.rtp->non_blocking(true);
    started_ = last_media_ = base::system_clock().now();
    next_send_ = started_;
    auto ended =
        co_await base::select_fair(stop.recv(), decode_in(), frame_out(), pace_out(), watch());
    if (ended.index() == 0) {
      LK_LOG(info, kTarget, "Graceful shutdown signal received for Call-ID: {}", id_);
    }
    // Before the socket can close: the pacer no longer sends on it once this returns.
    if (paced_) paced_->close();
    co_await teardown(ended.index() != 0);
  }

 private:
  std::optional<std::vector<std::uint8_t>> encode(std::span<const float> frame) {
    auto packet = m_.sender.encode_rtp_payload(frame);
    if (!packet) return std::nullopt;
    return packet->serialize();
  }

  // Only the punch sends from this worker; everything after it leaves through the pacer.
  void send_now(std::span<const float> frame) {
    auto bytes = encode(frame);
    if (!bytes) return;
    std::error_code ec;
    m_.rtp->send_to(asio::buffer(*bytes), remote_, 0, ec);
    if (!ec) c_.rtp_sent.fetch_add(1, std::memory_order_relaxed);
  }

  // Runs first inside pace_out, so the stop signal and inbound RTP are served meanwhile.
  base::Task<void> punch() {
    LK_LOG(info, kTarget,
           "RTP NAT Punching: Sending 5 initial silence frames to remote {} to punch NAT hole...",
           endpoint_text(remote_));
    const std::vector<float> silence(spf_, 0.0f);
    for (int i = 0; i < 5; ++i) {
      // Audio that is ready opens the path as well as silence does: waiting behind the silence
      // would hold every later frame back by the rest of the punch, for the whole call.
      if (!frames_.empty()) co_return;
      send_now(silence);
      c_.rtp_punched.fetch_add(1, std::memory_order_relaxed);
      next_send_ += ptime_;
      // Audio that comes meanwhile ends the punch at once.
      (void)co_await base::select_fair(base::sleep_until(next_send_), frames_ready_.notified());
    }
  }

  // True when the datagram may be used: before latching, only valid RTP of a negotiated payload
  // type from the signalling peer's address or the SDP connection address latches (anything
  // else could hijack the call's media); afterwards only the latched address is heard.
  bool latch(std::span<const std::uint8_t> bytes, const udp::endpoint& source) {
    if (!latched_) {
      auto probe = RtpPacket::parse(bytes);
      if (!probe || !m_.receiver.payload_types().contains(probe->payload_type)) {
        c_.rtp_invalid.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      if (source.address() != m_.remote.address() && source.address() != m_.sip_peer.address()) {
        c_.rtp_stranger.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      LK_LOG(info, kTarget, "RTP Latching: Latched Call-ID: {} to actual remote RTP source: {}",
             id_, endpoint_text(source));
      remote_ = source;
      if (paced_) paced_->set_remote(remote_);
      latched_ = true;
    }
    if (source != remote_) {
      c_.rtp_stranger.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // A wrong payload type is dropped before it can take a place in the sequence order.
    if (bytes.size() >= 2 && !m_.receiver.payload_types().contains(bytes[1] & 0x7F)) {
      c_.rtp_invalid.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }

  base::Task<void> handle_datagram(std::size_t len, const udp::endpoint& source) {
    std::span<const std::uint8_t> bytes(buf_.data(), len);
    if (!latch(bytes, source)) co_return;
    const auto concealed_before = m_.receiver.concealed_frames();
    auto inputs = m_.receiver.handle_incoming_rtp(bytes);
    if (!inputs) {
      c_.rtp_invalid.fetch_add(1, std::memory_order_relaxed);
      co_return;
    }
    last_media_ = base::system_clock().now();
    c_.rtp_received.fetch_add(1, std::memory_order_relaxed);
    c_.rtp_concealed.fetch_add(m_.receiver.concealed_frames() - concealed_before,
                               std::memory_order_relaxed);
    for (auto& input : *inputs) {
      auto sent = co_await m_.session->send_input(std::move(input));
      if (!sent) break;
    }
  }

  base::Task<void> decode_in() {
    for (;;) {
      std::error_code ec;
      co_await m_.rtp->async_wait(udp::socket::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // The call ending for another reason stops this wait: that is not a socket failure.
        if (ec == asio::error::operation_aborted) base::throw_cancelled();
        LK_LOG(warn, kTarget, "RTP read socket failed for call {}: {}", id_, ec.message());
        co_return;
      }
      // Drain what is queued: a burst is handled without going back to the wait each time.
      for (;;) {
        udp::endpoint source;
        const std::size_t n = m_.rtp->receive_from(asio::buffer(buf_), source, 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec == asio::error::message_size) continue;  // longer than any RTP we take
        if (ec) {
          // A read failure other than "empty" ends the call, as on the first read.
          LK_LOG(warn, kTarget, "RTP read socket failed for call {}: {}", id_, ec.message());
          co_return;
        }
        co_await handle_datagram(n, source);
      }
    }
  }

  base::Task<void> frame_out() {
    for (;;) {
      auto out = co_await m_.session->recv_output();
      if (!out) co_return;  // the session has ended
      auto* audio = out->data.get_if<types::RuntimeData::Audio>();
      if (audio == nullptr || audio->sample_rate == 0) continue;
      auto samples = to_codec_samples(*audio, m_.clock_rate);
      outbound_.insert(outbound_.end(), samples.begin(), samples.end());
      std::size_t taken = 0;
      for (; outbound_.size() - taken >= spf_; taken += spf_) {
        const std::span<const float> frame(outbound_.data() + taken, spf_);
        if (paced_) {
          // Encoded at once: its slot on the wire is the pacer's decision.
          if (auto bytes = encode(frame)) paced_->push(std::move(*bytes));
        } else {
          frames_.emplace_back(frame.begin(), frame.end());  // waits for the punch to end
        }
      }
      outbound_.erase(outbound_.begin(), outbound_.begin() + static_cast<std::ptrdiff_t>(taken));
      // Bounded by duration, not frame count, so a long packet time cannot make it huge.
      while (frames_.size() > max_frames_) {
        frames_.pop_front();
        c_.outbound_overflow.fetch_add(1, std::memory_order_relaxed);
      }
      if (!frames_.empty()) frames_ready_.notify_one();
    }
  }

  base::Task<void> pace_out() {
    co_await punch();
    // From here the pacer keeps the wire clock. Its grid starts with the first audio, whenever
    // it comes: tied to the silence packets' grid, every frame of the call could wait up to a
    // packet time more until the grid has moved to the audio.
    paced_ = RtpPacer::shared().open(
        m_.rtp->native_handle(), remote_, std::chrono::microseconds(ptime_), max_frames_,
        PacedStream::Counters{.sent = &c_.rtp_sent, .overflow = &c_.outbound_overflow});
    for (auto& frame : frames_) {
      if (auto bytes = encode(frame)) paced_->push(std::move(*bytes));
    }
    frames_.clear();
    // Nothing more to do here: the other branches end the call.
    base::Notify never;
    co_await never.notified();
  }

  // The 200 OK goes again while its ACK has not come (UDP may have lost either): after T1,
  // then at doubling intervals up to T2, until the ACK or the ACK deadline.
  base::Task<void> retransmit_answer() {
    std::shared_ptr<SipTransport> sip;
    {
      std::lock_guard lock(sh_.state->mu);
      sip = sh_.state->sip;
    }
    if (sip) (void)co_await sip->send(m_.answer, m_.sip_peer);
    answer_interval_ =
        std::min(answer_interval_ * 2, std::chrono::milliseconds(TelephonyGateway::kT2));
    next_answer_ += answer_interval_;
  }

  bool waiting_for_ack() const { return !m_.call->acked(); }

  base::Task<void> watch() {
    const auto ack_deadline = started_ + TelephonyGateway::kTransactionLifetime;
    next_answer_ = started_ + answer_interval_;
    for (;;) {
      const auto now = base::system_clock().now();
      if (waiting_for_ack() && now >= ack_deadline) {
        LK_LOG(warn, kTarget, "Call-ID: {} ended: no ACK for its 200 OK within {} s", id_,
               TelephonyGateway::kTransactionLifetime.count());
        c_.calls_timed_out.fetch_add(1, std::memory_order_relaxed);
        co_return;
      }
      if (m_.media_timeout.count() > 0 && now - last_media_ >= m_.media_timeout) {
        LK_LOG(warn, kTarget, "Call-ID: {} ended: no RTP from the caller for {} ms", id_,
               m_.media_timeout.count());
        c_.calls_timed_out.fetch_add(1, std::memory_order_relaxed);
        co_return;
      }
      if (waiting_for_ack() && !m_.answer.empty() && now >= next_answer_) {
        co_await retransmit_answer();
        continue;
      }
      auto wake = now + std::chrono::seconds(1);
      if (waiting_for_ack()) {
        wake = std::min(wake, ack_deadline);
        if (!m_.answer.empty()) wake = std::min(wake, next_answer_);
      }
      if (m_.media_timeout.count() > 0) wake = std::min(wake, last_media_ + m_.media_timeout);
      co_await base::sleep_until(wake);
    }
  }

  base::Task<void> teardown(bool ended_by_itself) {
    (void)co_await m_.session->close();
    // Not ours when a re-INVITE's loop replaced it or a BYE took it.
    const bool still_ours = m_.call->media_ended(m_.generation);
    std::shared_ptr<SipTransport> sip;
    {
      std::lock_guard lock(sh_.state->mu);
      // Read under the lock: a restart replaces it.
      sip = sh_.state->sip;
      LK_LOG(info, kTarget, "Telephony session media loop finished for Call-ID: {}", id_);
    }
    c_.calls_ended.fetch_add(1, std::memory_order_relaxed);
    if (ended_by_itself && still_ours) {
      // The caller still thinks the call is up: tell it, and free the place under the limit.
      (void)sh_.transport->end_call(id_);
      if (sip) {
        (void)co_await sip->send(m_.call->bye_request(local_host(*sip)), m_.sip_peer);
        c_.byes_sent.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  Shared sh_;
  CallMedia m_;
  const std::string id_;  // the Call-ID, for the log
  GatewayCounters& c_;
  const std::size_t spf_;
  const std::chrono::milliseconds ptime_;
  udp::endpoint remote_;  // the SDP address until latched, then the latched one
  bool latched_ = false;
  const std::size_t max_frames_;
  base::MonoTime started_{};
  base::MonoTime last_media_{};   // when the caller's RTP was last heard (the start before)
  base::MonoTime next_send_{};    // the slot of the next silence packet of the punch
  base::MonoTime next_answer_{};  // when the 200 OK goes again while no ACK has come
  std::chrono::milliseconds answer_interval_{TelephonyGateway::kT1};
  std::vector<float> outbound_;            // samples waiting to fill a frame
  std::deque<std::vector<float>> frames_;  // complete frames that came during the punch
  base::Notify frames_ready_;
  std::shared_ptr<PacedStream> paced_;  // the wire clock, from the end of the punch
  std::array<std::uint8_t, 1500> buf_{};
};

base::Task<void> run_call_media_loop(Shared sh, CallMedia m, Stop stop) {
  CallMediaLoop loop(std::move(sh), std::move(m));
  co_await loop.run(std::move(stop));
}

void store_final(Shared& sh, const std::string& key, std::string response) {
  std::lock_guard lock(sh.state->mu);
  if (auto* t = sh.state->txns.find(key)) t->final_response = std::move(response);
}

// Runs on the worker that will carry the call's media, not on the SIP socket's: building a
// pipeline may take its time (a node loading a model), and SIP must keep flowing meanwhile.
base::Task<void> handle_inbound_call(Shared sh, SipMessage msg, std::string call_id,
                                     std::string key, udp::endpoint peer, base::Executor media_ex) {
  auto& c = *sh.counters;
  auto r = co_await sh.transport->accept_or_refuse(sh.manifest, msg, peer, media_ex);
  if (!r) {
    LK_LOG(error, kTarget, "Pipeline instantiation failed for inbound call from {}: {}",
           endpoint_text(peer), r.error().message());
    std::string resp = msg.response(500, "Internal Server Error", "", std::nullopt);
    c.calls_failed.fetch_add(1, std::memory_order_relaxed);
    store_final(sh, key, resp);
    (void)co_await sh.sip->send(std::move(resp), peer);
    co_return;
  }
  if (auto* rej = std::get_if<InviteRejected>(&*r)) {
    c.calls_refused.fetch_add(1, std::memory_order_relaxed);
    store_final(sh, key, rej->response);
    (void)co_await sh.sip->send(std::move(rej->response), peer);
    co_return;
  }
  AcceptedCall call = std::get<AcceptedCall>(std::move(*r));
  const NegotiatedCodec& n = call.invite.negotiated;
  // Unpredictable starting numbers (RFC 3550): a fixed SSRC and sequence would let anyone on
  // the path forge packets that the caller accepts.
  const auto ssrc = static_cast<std::uint32_t>(random_u64());
  const auto seq = static_cast<std::uint16_t>(random_u64());
  const auto ts = static_cast<std::uint32_t>(random_u64());
  auto sender = RtpPacketizer::create(n.codec, n.payload_type, ssrc, seq, ts, n.ptime_ms);
  std::uint32_t clock_rate = n.clock_rate;
  std::uint16_t ptime = n.ptime_ms;
  if (!sender) {
    sender = RtpPacketizer::create(AudioCodec::kPcmu, 0, ssrc, seq, ts, 20);
    clock_rate = 8000;
    ptime = 20;
  }
  const std::shared_ptr<Call> the_call = call.invite.call;
  std::optional<Call::MediaStart> started;
  bool cancelled = false;
  {
    // One step under the lock a CANCEL also takes: either the CANCEL marked the transaction
    // first (the call never starts), or it finds the final answer and the call's media.
    std::lock_guard lock(sh.state->mu);
    auto* txn = sh.state->txns.find(key);
    cancelled = txn != nullptr && txn->cancelled;
    // With the call before the 200 goes out, so that a BYE right after it finds the media. A
    // re-INVITE's loop replaces the earlier one, which ends. A call that is gone already (shut
    // down meanwhile) is not started.
    if (!cancelled) {
      started = the_call->attach_media(peer);
      cancelled = !started;
    }
    // A retransmission arriving from now on gets this answer, not a second call.
    if (!cancelled && txn != nullptr) txn->final_response = call.invite.response;
  }
  if (cancelled) {
    (void)co_await call.session->close();
    (void)sh.transport->end_call(call_id);
    std::string resp = msg.with_local_tag(the_call->record().local_tag)
                           .response(487, "Request Terminated", "", std::nullopt);
    c.calls_refused.fetch_add(1, std::memory_order_relaxed);
    store_final(sh, key, resp);
    (void)co_await sh.sip->send(std::move(resp), peer);
    co_return;
  }
  LK_LOG(info, kTarget, "Call negotiated successfully. Emitting SIP 200 OK for Call-ID: {}",
         call_id);
  c.calls_accepted.fetch_add(1, std::memory_order_relaxed);
  if (auto ec = co_await sh.sip->send(call.invite.response, peer)) {
    LK_LOG(error, kTarget, "Failed to write 200 OK SIP to {}: {}", endpoint_text(peer),
           ec.message());
    if (the_call->media_ended(started->generation)) (void)sh.transport->end_call(call_id);
    co_return;
  }
  CallMedia media{
      .call = the_call,
      .generation = started->generation,
      .receiver = RtpReceiver(call_id, call.invite.leg_id, ParticipantRole::kUser,
                              call.invite.payload_types, 4, n.payload_type),
      .sender = std::move(*sender),
      .clock_rate = clock_rate,
      .ptime_ms = ptime,
      .session = std::move(call.session),
      .lease = std::move(call.invite.lease),
      .rtp = std::move(call.rtp_socket),
      .remote = call.invite.remote_media_address,
      .sip_peer = peer,
      .answer = call.invite.response,
      .media_timeout = std::chrono::milliseconds(sh.transport->config().media_timeout_ms),
  };
  base::spawn_on(media_ex, run_call_media_loop(sh, std::move(media), std::move(started->stop)))
      .detach();
}

// A worker for a new call, other than the SIP socket's when there is more than one.
base::Executor media_worker(const base::Executor& sip_ex) {
  auto& rt = base::Runtime::get();
  base::Executor ex = rt.next_worker();
  if (rt.worker_count() > 1 && ex == sip_ex) ex = rt.next_worker();
  return ex;
}

void on_invite(Shared& sh, SipMessage msg, const udp::endpoint& peer) {
  auto& c = *sh.counters;
  auto& st = *sh.state;
  const std::string call_id = msg.call_id().value_or("unknown");
  const std::string key = TransactionTable::key(msg, call_id);
  {
    std::lock_guard lock(st.mu);
    if (auto* t = st.txns.find(key)) {
      c.invite_retransmissions.fetch_add(1, std::memory_order_relaxed);
      (void)sh.sip->send_here(
          t->final_response.value_or(msg.response(100, "Trying", "", std::nullopt)), peer);
      return;
    }
  }
  // A re-INVITE acts on its call only from the call's peer and within its dialog.
  if (const auto call = sh.transport->sessions().find(call_id)) {
    switch (call->admit(msg, peer)) {
      case CallAdmission::kForeignPeer:
        c.foreign_reinvite.fetch_add(1, std::memory_order_relaxed);
        LK_LOG(warn, kTarget, "SIP: Ignoring INVITE for Call-ID: {} from {}, not the call's peer",
               call_id, endpoint_text(peer));
        return;
      case CallAdmission::kOutsideDialog:
        c.foreign_reinvite.fetch_add(1, std::memory_order_relaxed);
        (void)sh.sip->send_here(
            msg.response(481, "Call/Transaction Does Not Exist", "", std::nullopt), peer);
        return;
      case CallAdmission::kOurs:
        break;
    }
  }
  {
    std::lock_guard lock(st.mu);
    const auto added = st.txns.insert(key, peer.address().to_string(), base::system_clock().now());
    if (added != TransactionTable::Insert::kAdded) {
      // Every remembered transaction (or every one this source may hold) is younger than its
      // lifetime: a flood. Refuse rather than forget transactions whose retransmissions would
      // then open second calls.
      c.sip_refused.fetch_add(1, std::memory_order_relaxed);
      (void)sh.sip->send_here(
          msg.response(503, "Service Unavailable", "", std::nullopt, kRetryAfter), peer);
      return;
    }
  }
  LK_LOG(info, kTarget, "SIP: Inbound INVITE from {} (Call-ID: {})", endpoint_text(peer), call_id);
  (void)sh.sip->send_here(msg.response(100, "Trying", "", std::nullopt), peer);
  base::Executor media_ex = media_worker(sh.sip->executor());
  base::spawn_on(media_ex, handle_inbound_call(sh, std::move(msg), call_id, key, peer, media_ex))
      .detach();
}

// A BYE acts only within the call's dialog; everything else gets 481 (the transport's answer).
void on_bye(Shared& sh, const SipMessage& msg, const udp::endpoint& peer) {
  const std::string call_id = msg.call_id().value_or("unknown");
  const auto call = sh.transport->sessions().find(call_id);
  const auto admission = call ? call->admit(msg, peer) : CallAdmission::kOutsideDialog;
  if (admission == CallAdmission::kForeignPeer) {
    sh.counters->foreign_bye_cancel.fetch_add(1, std::memory_order_relaxed);
    LK_LOG(warn, kTarget, "SIP: Ignoring BYE for Call-ID: {} from {}, not the call's peer", call_id,
           endpoint_text(peer));
    return;
  }
  if (admission == CallAdmission::kOurs) {
    LK_LOG(info, kTarget, "SIP: Terminating Call-ID: {}", call_id);
    call->stop_media();
  }
  auto reply = sh.transport->handle_request(msg, peer);
  if (reply && *reply) (void)sh.sip->send_here((*reply)->response, peer);
}

// A CANCEL acts on the INVITE transaction it names (Call-ID, CSeq number, top Via branch), from
// the address that sent that INVITE; one that names no transaction gets 481.
void on_cancel(Shared& sh, const SipMessage& msg, const udp::endpoint& peer) {
  auto& st = *sh.state;
  const std::string call_id = msg.call_id().value_or("unknown");
  const std::string source = peer.address().to_string();
  enum class Found : std::uint8_t { kNone, kForeign, kOurs } found = Found::kNone;
  {
    // Under the lock the INVITE task takes to attach its media: a CANCEL either finds the
    // transaction unanswered (the call never starts) or the call's media attached.
    std::lock_guard lock(st.mu);
    if (auto* t = st.txns.find(TransactionTable::cancel_key(msg, call_id))) {
      found = t->source == source ? Found::kOurs : Found::kForeign;
      if (found == Found::kOurs && !t->final_response) t->cancelled = true;
    }
  }
  if (found == Found::kForeign) {
    sh.counters->foreign_bye_cancel.fetch_add(1, std::memory_order_relaxed);
    LK_LOG(warn, kTarget, "SIP: Ignoring CANCEL for Call-ID: {} from {}, not the call's peer",
           call_id, endpoint_text(peer));
    return;
  }
  if (found == Found::kNone) {
    (void)sh.sip->send_here(msg.response(481, "Call/Transaction Does Not Exist", "", std::nullopt),
                            peer);
    return;
  }
  LK_LOG(info, kTarget, "SIP: Terminating Call-ID: {}", call_id);
  if (const auto call = sh.transport->sessions().find(call_id)) {
    call->stop_media();
    (void)sh.transport->end_call(call_id);
  }
  (void)sh.sip->send_here(msg.response(200, "OK", "", std::nullopt), peer);
}

void on_ack(Shared& sh, const SipMessage& msg, const udp::endpoint& peer) {
  const auto call = sh.transport->sessions().find(msg.call_id().value_or("unknown"));
  if (call && call->admit(msg, peer) == CallAdmission::kOurs) call->acknowledge();
}

// One datagram of the receive loop: read once, admitted, answered or dispatched once. Runs on
// the SIP socket's worker.
void handle_sip_datagram(Shared& sh, std::string_view data, const udp::endpoint& peer) {
  auto& c = *sh.counters;
  const auto& cfg = sh.transport->config();
  if (data.size() > cfg.max_sip_datagram_bytes) {
    c.sip_oversized.fetch_add(1, std::memory_order_relaxed);
    LK_LOG(warn, kTarget, "Malformed SIP request from {}: {}", endpoint_text(peer),
           TelephonyError::sip(fmt::format("SIP datagram too large: {} bytes", data.size()))
               .message());
    return;
  }
  if (looks_like_sip_response(data)) {
    // Answers to the gateway's own BYE: nothing waits for them.
    c.sip_responses_ignored.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto read = SipRequest::read(data);
  if (!read || read->msg.vias.empty()) {
    // Unreadable, or without a Via to answer along.
    c.sip_malformed.fetch_add(1, std::memory_order_relaxed);
    std::string why;
    if (!read) {
      why = read.error().message();
    } else if (!read->supported) {
      why = TelephonyError::sip(fmt::format("unsupported SIP method '{}'", read->method_token))
                .message();
    } else {
      why = TelephonyError::sip("SIP request without Via").message();
    }
    LK_LOG(warn, kTarget, "Malformed SIP request from {}: {}", endpoint_text(peer), why);
    return;
  }
  SipRequest& req = *read;
  if (!sh.transport->peer_allowed(peer)) {
    c.sip_filtered.fetch_add(1, std::memory_order_relaxed);
    LK_LOG(warn, kTarget, "SIP Filter: Dropped packet from unauthorized peer {}",
           endpoint_text(peer));
    return;
  }
  if (auto refusal = req.refusal()) {
    c.sip_refused.fetch_add(1, std::memory_order_relaxed);
    (void)sh.sip->send_here(*refusal, peer);
    return;
  }
  if (!req.supported) return;  // an unservable ACK-like request with nothing to answer
  if (req.malformed()) {
    // An ACK is never answered; one whose dialog headers do not read cannot act on a call.
    c.sip_malformed.fetch_add(1, std::memory_order_relaxed);
    LK_LOG(warn, kTarget, "Malformed SIP request from {}: {}", endpoint_text(peer),
           TelephonyError::sip("ACK with malformed headers").message());
    return;
  }
  switch (req.msg.method) {
    case SipMethod::kInvite:
      on_invite(sh, std::move(req.msg), peer);
      return;
    case SipMethod::kBye:
      on_bye(sh, req.msg, peer);
      return;
    case SipMethod::kCancel:
      on_cancel(sh, req.msg, peer);
      return;
    case SipMethod::kAck:
      on_ack(sh, req.msg, peer);
      return;
    case SipMethod::kOptions: {
      auto reply = sh.transport->handle_request(req.msg, peer);
      if (reply && *reply) (void)sh.sip->send_here((*reply)->response, peer);
      return;
    }
  }
}

base::Task<void> sip_receive_loop(Shared sh, Stop stop,
                                  std::shared_ptr<std::atomic<bool>> running_flag) {
  auto failed =
      co_await sh.sip->receive(std::move(stop), sh.transport->config().max_sip_datagram_bytes,
                               [&sh](std::string_view data, const udp::endpoint& peer) {
                                 handle_sip_datagram(sh, data, peer);
                               });
  if (!failed) {
    LK_LOG(info, kTarget, "Graceful shutdown signal received by native telephony loop.");
  } else if (running_flag->load(std::memory_order_acquire)) {
    LK_LOG(error, kTarget, "Error on SIP UDP socket: {}", failed->message());
  }
}

}  // namespace

TelephonyGateway::TelephonyGateway(std::shared_ptr<TelephonyTransport> transport,
                                   manifest::ManifestPtr manifest)
    : transport_(std::move(transport)),
      manifest_(std::move(manifest)),
      counters_(std::make_shared<GatewayCounters>()),
      state_(std::make_shared<State>(transport_->config().transaction_capacity(),
                                     transport_->config().transactions_per_source())) {}

TelephonyGateway::~TelephonyGateway() {
  // Nothing is awaited here: a dropped server tells its loop and its calls to stop.
  {
    std::lock_guard lock(state_->mu);
    state_->loop_stop.reset();
  }
  for (const auto& call : transport_->sessions().all()) call->stop_media();
}

std::optional<asio::ip::udp::endpoint> TelephonyGateway::local_address() const {
  std::lock_guard lock(state_->mu);
  if (!state_->sip || !running()) return std::nullopt;
  return state_->sip->local_endpoint();
}

std::size_t TelephonyGateway::active_call_count() const {
  return transport_->sessions().media_count();
}

base::Task<types::Result<void>> TelephonyGateway::run_gateway() {
  auto fail = [](std::string text) {
    return std::unexpected(types::Error::io(types::IoError::other(std::move(text))));
  };
  if (running()) co_return types::Result<void>{};
  base::Executor sip_ex = base::Runtime::get().next_worker();
  auto sock = transport_->bind(sip_ex);
  if (!sock) co_return fail(fmt::format("Failed to bind SIP socket: {}", sock.error().message()));
  std::error_code ec;
  const udp::endpoint local = sock->local_endpoint(ec);
  if (ec) {
    sock->close(ec);
    co_return fail(fmt::format("Failed to get bound address: {}", ec.message()));
  }
  LK_LOG(info, kTarget, "Telephony Python Gateway listening on SIP UDP {}", endpoint_text(local));
  if (!local.address().is_loopback() && transport_->config().allowed_peers.empty()) {
    LK_LOG(error, kTarget,
           "SIP listener on {} accepts calls from any peer: allowed_peers is empty. Set "
           "allowed_peers to the addresses of your SIP trunk or SBC.",
           endpoint_text(local));
  }
  std::shared_ptr<SipTransport> sip = std::make_shared<UdpSipTransport>(std::move(*sock));
  running_.store(true, std::memory_order_release);
  auto [stop_tx, stop_rx] = base::oneshot<std::monostate>();
  // The loop reads the flag through a shared copy so that it never outlives what it points to.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  Shared sh{transport_, manifest_, counters_, state_, sip};
  {
    std::lock_guard lock(state_->mu);
    state_->loop_stop.emplace(std::move(stop_tx));
    state_->sip = sip;
  }
  running_flag_ = flag;
  auto task = base::spawn_on(sip_ex, sip_receive_loop(sh, std::move(stop_rx), flag));
  {
    std::lock_guard lock(state_->mu);
    state_->receive_task.emplace(std::move(task));
  }
  co_return types::Result<void>{};
}

base::Task<void> TelephonyGateway::shutdown_calls() {
  running_.store(false, std::memory_order_release);
  if (running_flag_) running_flag_->store(false, std::memory_order_release);
  std::optional<StopTx> stop;
  std::optional<base::JoinHandle<void>> task;
  std::shared_ptr<SipTransport> sip;
  {
    std::lock_guard lock(state_->mu);
    stop = std::move(state_->loop_stop);
    state_->loop_stop.reset();
    task = std::move(state_->receive_task);
    state_->receive_task.reset();
    sip = state_->sip;
  }
  if (stop) (void)stop->send(std::monostate{});
  if (task) (void)co_await task->join();
  if (sip) co_await sip->close();  // on its own worker, where every other use of it runs
  for (const auto& call : transport_->sessions().all()) {
    if (call->stop_media()) {
      LK_LOG(info, kTarget, "Closing pipeline execution for Call-ID: {} during shutdown",
             call->id());
    }
  }
  (void)co_await transport_->shutdown();
  {
    std::lock_guard lock(state_->mu);
    state_->txns.clear();
  }
}

}  // namespace larkspindle::telephony
