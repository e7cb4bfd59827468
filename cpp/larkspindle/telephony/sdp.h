#pragma once

// SDP offer/answer: the few things the gateway reads from an offer (where to send audio, the
// offered payload types and codecs, the packet time), the negotiation by local preference and
// the one-codec answer. Plain text processing, no I/O.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/telephony/config.h"

namespace larkspindle::telephony {

struct SdpOffer {
  std::string connection_address;  // audio-level c=, else session-level c=; not parsed here
  std::uint16_t audio_port = 0;
  std::vector<std::uint8_t> payload_types;    // of the m=audio line, in offer order
  std::map<std::uint8_t, AudioCodec> rtpmap;  // offered payload types the gateway knows
  std::optional<std::uint16_t> ptime;

  // Errors (Sdp): "invalid connection line: c={}", "invalid audio media port '{}': {}",
  // "invalid payload type '{}': {}", "invalid rtpmap attribute: {}",
  // "invalid rtpmap payload type '{}': {}", "invalid ptime '{}': {}",
  // "missing SDP connection address", "missing SDP audio m-line".
  static TelResult<SdpOffer> parse(std::string_view body);
};

struct NegotiatedCodec {
  std::uint32_t clock_rate = 8000;
  std::uint16_t ptime_ms = 20;
  std::uint8_t payload_type = 0;
  AudioCodec codec = AudioCodec::kPcmu;
};

// Configuration order beats offer order. Error (Sdp): "no compatible audio codec in SDP offer".
TelResult<NegotiatedCodec> negotiate_codec(const SdpOffer& offer, const TelephonyConfig& config);

// The answer: one payload type, "IN IP6" for an IPv6 address text, "IN IP4" otherwise.
std::string build_sdp_answer(std::string_view ip, std::uint16_t port, const NegotiatedCodec& codec);

}  // namespace larkspindle::telephony
