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

// Tells audio that arrives too late to be useful from audio that is on time. A packet's lateness
// is how much later it arrives than its RTP timestamp says, against the earliest of the last
// kWindow packets let through (so the two clocks may drift apart slowly). Audio held up somewhere
// (a network queue during a stall) and then delivered all at once is late by the stall: passed
// on, it would stand in the outbound queue and leave the caller's echo late for the rest of the
// call. Such a burst comes faster than real time, each packet less late than the one before, and
// is dropped. A late packet after the caller has been quiet for longer than the limit goes on
// (it may be the first word after a pause), and so do late packets that come at real time, each
// about as late as the one before (kSteady): the caller's timing moved (its timestamps did not
// follow a pause, or started over), and it is taken from them. A packet from a new source, or more
// than kJump late, starts the timing over as well, and so does the first packet after kRetime of
// packets too late; but never a packet of a burst (less late than the one before), however long
// the stall before it was: the held audio is stale, and taken as the caller's timing it would
// keep the call late by the whole stall.
//
// `arrived` is when the packet reached the gateway's socket (the kernel's stamp where there is
// one), not when the gateway read it: a delay of the gateway's own threads (the scheduler, a
// page-fault storm, a collector pause of the host program) makes no audio late.
class LatenessGate {
 public:
  static constexpr std::size_t kWindow = 50;
  static constexpr std::chrono::milliseconds kRetime{1000};
  static constexpr std::chrono::seconds kJump{10};
  static constexpr std::chrono::milliseconds kSteady{5};

  explicit LatenessGate(std::chrono::milliseconds limit) : limit_(limit) {}
  // True when the packet is on time and goes on; false when it is too late.
  bool admit(const RtpPacket& packet, std::uint32_t clock_rate, base::MonoTime arrived);
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  // `packet` becomes the reference; the lateness already seen is kept relative to it.
  void anchor(const RtpPacket& packet, base::MonoTime arrived, std::chrono::nanoseconds lateness);

  std::chrono::milliseconds limit_;
  std::optional<std::uint32_t> ssrc_;  // the reference packet's
  std::uint32_t ref_timestamp_ = 0;
  base::MonoTime ref_arrived_{};
  std::deque<std::chrono::nanoseconds> recent_;  // the lateness of the last packets let through
  std::optional<base::MonoTime> late_since_;     // the first of the packets too late in a row
  base::MonoTime last_arrived_{};
  // How late the previous packet was, when it was too late.
  std::optional<std::chrono::nanoseconds> last_late_;
};

class RtpReceiver {
 public:
  // `primary_payload_type`: the negotiated payload type, whose codec and rate concealment
  // frames carry; when absent or not in the table, the assumed payload type of the first codec
  // table row whose one is in the table, else payload type 0 at 8000 Hz.
  RtpReceiver(std::string call_id, std::string leg_id, ParticipantRole role,
              PayloadTypeMap payload_types, std::size_t jitter_depth,
              std::optional<std::uint8_t> primary_payload_type = std::nullopt);

  // Zero or more inputs for the session, a concealment frame before the packets it releases.
  // Errors: the packet parse error, or a decode error (the other packets released by the same
  // datagram are then lost).
  // A packet that reached the socket (at `arrived`: the datagram's arrival stamp, not the time
  // it was read) later than the jitter buffer's depth of audio after its time is dropped and
  // counted (late_frames), as audio too late to be useful (LatenessGate).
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
  std::uint64_t late_ = 0;
};

}  // namespace larkspindle::telephony
