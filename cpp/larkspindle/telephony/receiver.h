#pragma once

// A call's receive path: each RTP datagram from the call's peer is parsed, reordered in the
// jitter buffer, decoded with the codec of its payload type, and returned as tagged Audio inputs
// for the call's session. A gap the buffer gives up on becomes one frame of silence marked as
// concealment, at the rate and under the codec name of the call's negotiated payload type; a gap
// longer than the jitter buffer's depth (an outage) is given up on whole, with one such frame.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  TelResult<std::vector<session::TransportData>> handle_incoming_rtp(
      std::span<const std::uint8_t> datagram);
  TelResult<session::TransportData> decode_rtp_payload(const RtpPacket& packet);

  const PayloadTypeMap& payload_types() const { return payload_types_; }
  std::uint32_t primary_clock_rate() const { return primary_clock_rate_; }
  std::size_t plc_frame_samples() const { return plc_frame_samples_; }
  const JitterBuffer& jitter() const { return jitter_; }
  std::uint64_t concealed_frames() const { return concealed_; }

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
};

}  // namespace larkspindle::telephony
