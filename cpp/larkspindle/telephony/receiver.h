#pragma once

// A call's receive path: each RTP datagram from the call's peer is parsed, reordered in the
// jitter buffer, decoded with the codec of its payload type, and returned as tagged Audio inputs
// for the call's session. A gap the buffer gives up on becomes one frame of silence marked as
// concealment, at the rate and under the codec name of the call's negotiated payload type; a gap
// longer than the jitter buffer's depth (an outage) is given up on whole, with one such frame.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspindle/base/time.h"
#include "larkspindle/session/stream_session.h"
#include "larkspindle/telephony/codecs.h"
#include "larkspindle/telephony/config.h"
#include "larkspindle/telephony/rtp.h"

namespace larkspindle::telephony {

enum class ParticipantRole : std::uint8_t { kUser, kClient, kBot, kUnknown };
// "user", "client", "bot", "unknown".
std::string_view role_name(ParticipantRole r);

struct PayloadFormat {
  std::uint32_t clock_rate = 8000;
  std::uint8_t payload_type = 0;
  AudioCodec codec = AudioCodec::kPcmu;
};
using PayloadTypeMap = std::map<std::uint8_t, PayloadFormat>;

// Inserts or replaces the entry. Error (Codec): "RTP payload type must fit in 7 bits, got {}".
TelResult<void> register_payload_type(PayloadTypeMap& map, std::uint8_t payload_type,
                                      AudioCodec codec);

// Writes the "telephony." metadata keys (replacing existing values).
session::TransportData tag_telephony_metadata(session::TransportData data, std::string_view call_id,
                                              std::string_view leg_id, ParticipantRole role,
                                              std::string_view codec_name,
                                              std::uint32_t sample_rate,
                                              std::optional<std::uint32_t> rtp_timestamp,
                                              std::optional<std::uint16_t> rtp_sequence);

// Tells audio that arrives too late to be useful from audio that is on time, and says how long
// the jitter buffer waits for a packet that others overtook (timing_policy.h holds the values and
// the whole policy in one table). A packet's lateness is how much later it reached the socket than
// its RTP timestamp says, against the earliest of the last packets let through (so the two clocks
// may drift apart slowly).
//
// The allowance adapts to the jitter the call has shown, between `target` and `max` (the
// configured `jitter.target_ms` and `jitter.max_ms`), as adaptive jitter buffers do: a clean
// network keeps the low target; a jittery one gets the room its jitter needs. A packet later than
// the allowance but not later than `max`, after audio that was on time, is jitter and goes on
// (and raises the allowance). Audio held up somewhere (a network queue during a stall) and then
// delivered faster than real time starts beyond `max`: that burst is stale and dropped until its
// packets are within the allowance again, however long the stall was and however slowly the
// queue drains; passed on, it would stand in the outbound queue and keep the caller's echo late.
//
// The caller's timing itself may move (its timestamps did not follow a pause, or started over):
// late packets that come at real time, about equally late, or late for a second without
// draining, or one packet after on-time audio more than kJump late, or a new source, start the
// timing over from that packet. A late packet after the caller has been quiet for longer than the
// allowance goes on (it may be the first word after a pause), without starting a new timing.
//
// `arrived` is when the packet reached the gateway's socket (the kernel's stamp where there is
// one), not when the gateway read it: a delay of the gateway's own threads (the scheduler, a
// page-fault storm, a collector pause of the host program) makes no audio late.
class LatenessGate {
 public:
  // The allowance adapts between `target` and `max`; equal, it is fixed.
  LatenessGate(std::chrono::milliseconds target, std::chrono::milliseconds max);
  explicit LatenessGate(std::chrono::milliseconds limit) : LatenessGate(limit, limit) {}

  // True when the packet is on time and goes on; false when it is too late.
  bool admit(const RtpPacket& packet, std::uint32_t clock_rate, base::MonoTime arrived);
  // How late a packet may be now and count as on time.
  std::chrono::nanoseconds allowance() const;
  // How much audio the jitter buffer may hold behind a missing packet before giving up on it:
  // `max` until the call has shown `timing::kJitterMemory` of its network, then the allowance.
  std::chrono::nanoseconds wait(base::MonoTime now) const;

 private:
  // Packets later than the allowance, one after the other.
  struct LateRun {
    base::MonoTime since{};
    std::chrono::nanoseconds first{0};          // the lateness of its first packet
    std::deque<std::chrono::nanoseconds> last;  // of its last timing::kSteadyRun packets
    bool burst = false;                         // began (or went) beyond `max`
  };
  // `packet` becomes the reference; the lateness already seen is kept relative to it.
  void anchor(const RtpPacket& packet, base::MonoTime arrived, std::chrono::nanoseconds lateness);
  // A packet let through `relative` later than the earliest: the jitter the call shows.
  void note(base::MonoTime arrived, std::chrono::nanoseconds lateness,
            std::chrono::nanoseconds relative);
  bool steady() const;
  bool draining(base::MonoTime arrived, std::chrono::nanoseconds relative) const;

  std::chrono::nanoseconds target_;
  std::chrono::nanoseconds max_;
  std::optional<std::uint32_t> ssrc_;  // the reference packet's
  std::uint32_t ref_timestamp_ = 0;
  base::MonoTime ref_arrived_{};
  std::optional<base::MonoTime> first_arrived_;  // the call's first packet
  base::MonoTime last_arrived_{};
  std::deque<std::chrono::nanoseconds> recent_;  // the lateness of the last packets let through
  // The most a packet was later than the earliest, per second, over timing::kJitterMemory.
  std::deque<std::pair<base::MonoTime, std::chrono::nanoseconds>> jitter_;
  std::optional<LateRun> run_;
};

class RtpReceiver {
 public:
  // `primary_payload_type`: the negotiated payload type, whose codec and rate concealment
  // frames carry; when absent or not in the table, the assumed payload type of the first codec
  // table row whose one is in the table, else payload type 0 at 8000 Hz.
  RtpReceiver(std::string call_id, std::string leg_id, ParticipantRole role,
              PayloadTypeMap payload_types, std::size_t jitter_depth,
              std::optional<std::uint8_t> primary_payload_type = std::nullopt);
  // A call's receive state whose lateness allowance and jitter-buffer wait adapt to the call's
  // network between the bounds of `jitter` (LatenessGate); the one above keeps `jitter_depth`
  // packets (and as much audio of lateness) fixed.
  RtpReceiver(std::string call_id, std::string leg_id, ParticipantRole role,
              PayloadTypeMap payload_types, const JitterSettings& jitter,
              std::optional<std::uint8_t> primary_payload_type = std::nullopt);

  // Zero or more inputs for the session, a concealment frame before the packets it releases.
  // Errors: the packet parse error, or a decode error (the other packets released by the same
  // datagram are then lost).
  // A packet that reached the socket (at `arrived`: the datagram's arrival stamp, not the time
  // it was read) too late to be useful is dropped and counted (late_frames; LatenessGate). A
  // packet the jitter buffer would not play (already played or given up on) changes no timing.
  TelResult<std::vector<session::TransportData>> handle_incoming_rtp(
      std::span<const std::uint8_t> datagram, base::MonoTime arrived);
  TelResult<std::vector<session::TransportData>> handle_incoming_rtp(
      std::span<const std::uint8_t> datagram) {
    return handle_incoming_rtp(datagram, base::MonoTime::clock::now());
  }
  TelResult<session::TransportData> decode_rtp_payload(const RtpPacket& packet);

  const PayloadTypeMap& payload_types() const { return payload_types_; }
  std::uint32_t primary_clock_rate() const { return primary_clock_rate_; }
  std::size_t plc_frame_samples() const { return plc_frame_samples_; }
  const JitterBuffer& jitter() const { return jitter_; }
  std::uint64_t concealed_frames() const { return concealed_; }
  std::uint64_t late_frames() const { return late_; }

 private:
  RtpReceiver(std::string call_id, std::string leg_id, ParticipantRole role,
              PayloadTypeMap payload_types, std::size_t jitter_depth, LatenessGate lateness,
              bool adaptive, std::optional<std::uint8_t> primary_payload_type);
  session::TransportData concealment_frame(std::uint16_t seq) const;
  TelResult<void> drain(std::vector<session::TransportData>& out);

  std::string call_id_;
  std::string leg_id_;
  JitterBuffer jitter_;
  // One decoder per codec of the table; absent when it could not be made.
  std::map<AudioCodec, std::unique_ptr<PayloadDecoder>> decoders_;
  PayloadTypeMap payload_types_;
  std::size_t plc_frame_samples_ = 160;
  std::uint32_t primary_clock_rate_ = 8000;
  ParticipantRole role_;
  std::uint8_t primary_payload_type_ = 0;
  std::uint64_t concealed_ = 0;
  LatenessGate lateness_;
  bool adaptive_ = false;  // the jitter buffer's depth follows the gate's wait
  std::uint64_t late_ = 0;
};

}  // namespace larkspindle::telephony
