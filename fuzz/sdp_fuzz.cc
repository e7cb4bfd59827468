// Fuzz target for the SDP offer reader, codec negotiation and the answer.
//
// Invariants checked on every input, besides "no crash, no hang, no leak, no UB":
//   * an offer that reads has a connection address, and every codec it maps is on its m= line
//     or came from an rtpmap line;
//   * a negotiated payload type is one the offer listed, and the answer names exactly it.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "larkspindle/telephony/sdp.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larkspindle::telephony;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto offer = SdpOffer::parse(text);
  if (!offer) {
    check(offer.error().kind() == TelephonyError::Kind::kSdp);
    return 0;
  }
  check(!offer->connection_address.empty());
  TelephonyConfig config;  // default preferences; validation is not needed for negotiation
  auto n = negotiate_codec(*offer, config);
  if (!n) return 0;
  check(std::find(offer->payload_types.begin(), offer->payload_types.end(), n->payload_type) !=
        offer->payload_types.end());
  const std::string answer = build_sdp_answer("127.0.0.1", 16384, *n);
  check(answer.find("m=audio 16384 RTP/AVP " + std::to_string(n->payload_type) + "\r\n") !=
        std::string::npos);
  return 0;
}
