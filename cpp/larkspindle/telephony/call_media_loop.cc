#include "larkspindle/telephony/call_media_loop.h"

#include <fmt/format.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>

#include "larkspindle/base/atomic_extreme.h"
#include "larkspindle/base/datagram.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/select.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/time.h"
#include "larkspindle/telephony/rtp_pacer.h"
#include "larkspindle/telephony/timing_policy.h"

namespace larkspindle::telephony {

namespace {

constexpr const char* kTarget = "larkspindle_ffi::python::telephony::server";
using udp = asio::ip::udp;
using Stop = base::OneshotReceiver<std::monostate>;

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
//   frame_out    session audio into codec frames, encoded in order onto the call's paced stream
//                and marked as pauses or sound by the call's own levels (PauseDetector)
//   pace_out     after the punch, hands the wire clock to the paced stream (rtp_pacer.h),
//                which sends a packet in every packet time from the pacer's thread until the
//                call ends, numbering and stamping each as it leaves (silence where the
//                pipeline has nothing)
//   watch        ends a call whose ACK never came or whose media stopped
//   teardown     closes the session, leaves the call map, tells the caller when the call ended
//                on its own
//
// The branches (stop, decode_in, frame_out, pace_out, watch) run as one select on this worker,
// so they never run at the same time and share the state below without locks. Whichever ends
// first ends the call.
class CallMediaLoop {
 public:
  CallMediaLoop(GatewayShared sh, CallMedia m)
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
    // Lateness is measured from when a packet reached the socket; without stamps (a platform
    // that gives none), from when it is read.
    (void)base::enable_arrival_stamps(m_.rtp->native_handle());
    started_ = last_media_ = base::system_clock().now();
    empty_at_ = std::chrono::steady_clock::now();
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

  // Encoded at once, in order (an Opus encoder carries state from frame to frame): its slot on
  // the wire, number and timestamp are the paced stream's.
  void queue_frame(std::span<const float> frame) {
    auto payload = m_.sender.encode_payload(frame);
    if (payload) paced_->push(std::move(*payload), pauses_.silent(frame));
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

  // True when the datagram may be used: before latching, only valid RTP of a payload type the
  // answer negotiated, from the signalling peer's address or the SDP connection address, latches
  // (anything else could hijack the call's media); afterwards only the latched address is heard.
  // Comfort noise never latches: we do not offer it, so any source may send it, and one that came
  // before the caller's first packet would take the call's media away from the caller. From an
  // address that may latch it keeps the call alive meanwhile (a caller may begin in a pause).
  bool latch(std::span<const std::uint8_t> bytes, const udp::endpoint& source,
             base::MonoTime read) {
    if (!latched_) {
      auto probe = RtpPacket::parse(bytes);
      const bool noise = probe && m_.receiver.comfort_noise(probe->payload_type);
      if (!probe || (!noise && !m_.receiver.payload_types().contains(probe->payload_type))) {
        c_.rtp_invalid.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      if (source.address() != m_.remote.address() && source.address() != m_.sip_peer.address()) {
        c_.rtp_stranger.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      if (noise) {
        last_media_ = read;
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
    // A wrong payload type is dropped before it can take a place in the sequence order. Comfort
    // noise takes its place: the caller's numbering has no gap there, and the call is alive.
    if (bytes.size() >= 2 && !m_.receiver.carries(bytes[1] & 0x7F)) {
      c_.rtp_invalid.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }

  // How long the datagram waited in the socket because this gateway did not get round to reading
  // it (its threads held up), as opposed to the pipeline refusing input: the time since it came,
  // or since the session last took an input after holding the loop up, whichever is later.
  // Audio held up so is overdue on the way out, and the pacer sends it at once. Counted
  // (rtp_held_up, rtp_held_up_longest_ms): what a busy host's hold-ups of the gateway come to.
  void note_hold_up(const base::Datagram& d) {
    const base::MonoTime since = std::max(d.arrived, pipeline_held_until_);
    const auto waited = d.read - since;
    if (waited < timing::kHoldUp) return;
    c_.rtp_held_up.fetch_add(1, std::memory_order_relaxed);
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    base::raise_to(c_.rtp_held_up_longest_ms, ms);
    if (paced_) paced_->overdue(since, d.read);
  }

  base::Task<void> handle_datagram(const base::Datagram& d, const udp::endpoint& source) {
    // Longer than any RTP packet of a call: what was read is a piece, not the packet sent.
    if (d.truncated) {
      c_.rtp_invalid.fetch_add(1, std::memory_order_relaxed);
      co_return;
    }
    std::span<const std::uint8_t> bytes(buf_.data(), d.size);
    if (!latch(bytes, source, d.read)) co_return;
    note_hold_up(d);
    const auto concealed_before = m_.receiver.concealed_frames();
    const auto late_before = m_.receiver.late_frames();
    const auto stray_before = m_.receiver.stray_frames();
    auto inputs = m_.receiver.handle_incoming_rtp(bytes, d.arrived);
    if (!inputs) {
      c_.rtp_invalid.fetch_add(1, std::memory_order_relaxed);
      co_return;
    }
    last_media_ = d.read;
    c_.rtp_received.fetch_add(1, std::memory_order_relaxed);
    count_given_up(concealed_before, late_before, stray_before);
    co_await pass_on(std::move(*inputs));
  }

  void count_given_up(std::uint64_t concealed_before, std::uint64_t late_before,
                      std::uint64_t stray_before) {
    c_.rtp_concealed.fetch_add(m_.receiver.concealed_frames() - concealed_before,
                               std::memory_order_relaxed);
    c_.rtp_late.fetch_add(m_.receiver.late_frames() - late_before, std::memory_order_relaxed);
    c_.rtp_stray.fetch_add(m_.receiver.stray_frames() - stray_before, std::memory_order_relaxed);
  }

  base::Task<void> pass_on(std::vector<session::TransportData> inputs) {
    for (auto& input : inputs) {
      // A session that keeps the loop waiting for room: what queues on the socket meanwhile is
      // held up by the pipeline, and that delay is the pipeline's to keep. Only a send that found
      // no room counts: the gateway stopped in the middle of a send that had room is the
      // gateway's own hold-up.
      const bool full = m_.session->input_full();
      auto sent = co_await m_.session->send_input(std::move(input));
      if (full) pipeline_held_until_ = std::chrono::steady_clock::now();
      if (!sent) break;
    }
  }

  // What the receiver has to give up on by now (a gap waited for long enough), whether or not
  // packets came: the caller's audio behind a lost packet goes on when its wait is over.
  base::Task<void> release_due() {
    const auto concealed_before = m_.receiver.concealed_frames();
    const auto late_before = m_.receiver.late_frames();
    const auto stray_before = m_.receiver.stray_frames();
    auto inputs = m_.receiver.release_due(std::chrono::steady_clock::now());
    count_given_up(concealed_before, late_before, stray_before);
    if (inputs) co_await pass_on(std::move(*inputs));
  }

  base::Task<std::error_code> readable() {
    std::error_code ec;
    co_await m_.rtp->async_wait(udp::socket::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  base::Task<void> decode_in() {
    for (;;) {
      std::error_code ec;
      // The socket, or the receiver's deadline, whichever comes first.
      if (const auto deadline = m_.receiver.next_deadline()) {
        auto woke = co_await base::select(readable(), base::sleep_until(*deadline));
        if (woke.index() == 1) {
          co_await release_due();
          continue;
        }
        ec = std::get<0>(woke);
      } else {
        ec = co_await readable();
      }
      if (ec) {
        // The call ending for another reason stops this wait: that is not a socket failure.
        if (ec == asio::error::operation_aborted) base::throw_cancelled();
        LK_LOG(warn, kTarget, "RTP read socket failed for call {}: {}", id_, ec.message());
        co_return;
      }
      // Drain what is queued: a burst is handled without going back to the wait each time.
      for (;;) {
        udp::endpoint source;
        auto d = base::receive_datagram(m_.rtp->native_handle(), buf_, source);
        if (!d) {
          ec = d.error();
          if (ec == std::errc::resource_unavailable_try_again ||
              ec == std::errc::operation_would_block) {
            // Whatever is read from now on came after this.
            empty_at_ = std::chrono::steady_clock::now();
            co_await release_due();
            break;
          }
          // A read failure other than "empty" ends the call, as on the first read.
          LK_LOG(warn, kTarget, "RTP read socket failed for call {}: {}", id_, ec.message());
          co_return;
        }
        d->arrived = timing::believed_arrival(d->arrived, empty_at_, d->read);
        co_await handle_datagram(*d, source);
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
          queue_frame(frame);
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
    // From here the pacer keeps the wire clock, numbering on from the punch's last packet. The
    // stream starts with the audio that ended the punch, if any came: its grid is then the
    // audio's.
    auto silence = m_.sender.silence_payload();
    if (!silence) {
      // Not expected (the call's own encoder was made the same way): an empty payload, which a
      // decoder takes for a lost frame, still keeps the listener's stream going.
      LK_LOG(warn, kTarget, "Call-ID: {}: no silence frame for the codec: {}", id_,
             silence.error().message());
      silence = std::vector<std::uint8_t>{};
    }
    paced_ = RtpPacer::shared().open(
        m_.rtp->native_handle(), remote_, std::chrono::microseconds(ptime_), max_frames_,
        m_.sender.numbering(), std::move(*silence),
        PacedStream::Counters{.sent = &c_.rtp_sent, .overflow = &c_.outbound_overflow});
    for (auto& frame : frames_) queue_frame(frame);
    frames_.clear();
    paced_->start();
    // Nothing more to do here: the other branches end the call.
    base::Notify never;
    co_await never.notified();
  }

  bool waiting_for_ack() const { return !m_.call->acked(); }

  base::Task<void> watch() {
    const auto ack_deadline = started_ + TelephonyGateway::kTransactionLifetime;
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
      auto wake = now + std::chrono::seconds(1);
      if (waiting_for_ack()) wake = std::min(wake, ack_deadline);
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
      (void)sh_.ua->end_call(id_);
      if (sip) {
        (void)co_await sip->send(m_.call->bye_request(local_host(*sip)), m_.sip_peer);
        c_.byes_sent.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  GatewayShared sh_;
  CallMedia m_;
  const std::string id_;  // the Call-ID, for the log
  GatewayCounters& c_;
  const std::size_t spf_;
  const std::chrono::milliseconds ptime_;
  udp::endpoint remote_;  // the SDP address until latched, then the latched one
  bool latched_ = false;
  const std::size_t max_frames_;
  base::MonoTime started_{};
  base::MonoTime last_media_{};  // when the caller's RTP was last heard (the start before)
  base::MonoTime next_send_{};   // the slot of the next silence packet of the punch
  std::vector<float> outbound_;  // samples waiting to fill a frame
  std::deque<std::vector<float>> frames_;  // complete frames that came during the punch
  base::Notify frames_ready_;
  std::shared_ptr<PacedStream> paced_;  // the wire clock, from the end of the punch
  PauseDetector pauses_{std::chrono::microseconds(ptime_)};  // of the outbound audio
  base::MonoTime pipeline_held_until_{};  // when the session last made the loop wait for room
  base::MonoTime empty_at_{};             // when the RTP socket was last found empty
  std::array<std::uint8_t, 1500> buf_{};
};

}  // namespace

base::Task<void> run_call_media_loop(GatewayShared sh, CallMedia m, Stop stop) {
  CallMediaLoop loop(std::move(sh), std::move(m));
  co_await loop.run(std::move(stop));
}

}  // namespace larkspindle::telephony
