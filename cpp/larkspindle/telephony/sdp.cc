/*
 * Turns the text of an SDP offer into an SdpOffer, chooses one codec from it and formats the
 * answer. Parsing fills two linked pieces: the payload types of the audio line, in order, and a
 * map from payload type to known codec. Negotiation needs both, and its result supplies the
 * payload type, codec and packet time of the answer. Nothing is kept between calls, and failures
 * of parsing and negotiation come back as SDP errors in the result.
 */
#include "larkspindle/telephony/sdp.h"

#include <fmt/format.h>

#include "larkspindle/base/text.h"

namespace larkspindle::telephony {

namespace {
TelResult<SdpOffer> sdp_fail(std::string text) {
  return std::unexpected(TelephonyError::sdp(std::move(text)));
}
}  // namespace

TelResult<SdpOffer> SdpOffer::parse(std::string_view body) {
  SdpOffer offer;
  std::optional<std::string> session_address;
  std::optional<std::string> audio_address;
  bool seen_audio = false;
  bool in_audio = false;
  std::string_view rest = body;
  bool more = true;
  while (more) {
    const auto nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    // Text after the last newline is still handled as a line, so a body without a final line break
    // loses nothing.
    if (nl == std::string_view::npos) {
      more = false;
    } else {
      rest.remove_prefix(nl + 1);
    }
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = base::trim_white_space(raw);
    if (line.size() <= 1) continue;
    if (line.starts_with("c=")) {
      const std::string_view text = line.substr(2);
      auto tokens = base::split_white_space(text);
      if (tokens.size() != 3) return sdp_fail(fmt::format("invalid connection line: c={}", text));
      (in_audio ? audio_address : session_address) = std::string(tokens[2]);
      continue;
    }
    if (line.starts_with("m=")) {
      auto tokens = base::split_white_space(line.substr(2));
      // Leaving the audio section here makes the in_audio check further down ignore the attributes
      // of this other media section.
      if (tokens.size() < 4 || base::ascii_lower(tokens[0]) != "audio") {
        in_audio = false;
        continue;
      }
      auto port = base::parse_unsigned(tokens[1], 65535);
      if (!port) {
        return sdp_fail(fmt::format("invalid audio media port '{}': {}", tokens[1], port.error()));
      }
      std::vector<std::uint8_t> pts;
      // Formats start at the fourth token: "audio 4000 RTP/AVP 0 8" gives 0 and 8. One unreadable
      // or out-of-range entry fails the whole offer.
      for (std::size_t i = 3; i < tokens.size(); ++i) {
        auto pt = base::parse_unsigned(tokens[i], 255);
        if (!pt)
          return sdp_fail(fmt::format("invalid payload type '{}': {}", tokens[i], pt.error()));
        pts.push_back(static_cast<std::uint8_t>(*pt));
      }
      // Static payload types may be offered without an rtpmap line, so their codecs are entered
      // from the table first; a later rtpmap line naming a known codec overwrites the entry.
      for (auto pt : pts) {
        for (const CodecInfo& info : codec_table()) {
          if (info.static_payload_type == pt) offer.rtpmap[pt] = info.codec;
        }
      }
      offer.audio_port = static_cast<std::uint16_t>(*port);
      offer.payload_types = std::move(pts);
      seen_audio = in_audio = true;
      continue;
    }
    if (!in_audio) continue;
    if (line.size() > 8 && line.starts_with("a=rtpmap:")) {
      const std::string_view text = line.substr(9);
      std::size_t ws = 0;
      while (ws < text.size() && text[ws] != ' ' && text[ws] != '\t') ++ws;
      if (ws == text.size()) return sdp_fail(fmt::format("invalid rtpmap attribute: {}", text));
      const std::string_view pt_text = text.substr(0, ws);
      auto pt = base::parse_unsigned(pt_text, 255);
      if (!pt) {
        return sdp_fail(fmt::format("invalid rtpmap payload type '{}': {}", pt_text, pt.error()));
      }
      std::string_view enc = text.substr(ws + 1);
      // Only the encoding name counts: "8 PCMA/8000" gives payload type 8 and "PCMA". Without a
      // slash, find returns npos and the whole text stays.
      enc = enc.substr(0, enc.find('/'));
      // An unknown encoding is passed over rather than failing the offer, since another offered
      // codec may still match.
      if (const CodecInfo* known = codec_by_sdp_name(enc)) {
        offer.rtpmap[static_cast<std::uint8_t>(*pt)] = known->codec;
      }
      continue;
    }
    if (line.starts_with("a=ptime:")) {
      const std::string_view text = line.substr(8);
      auto v = base::parse_unsigned(text, 65535);
      if (!v) return sdp_fail(fmt::format("invalid ptime '{}': {}", text, v.error()));
      offer.ptime = static_cast<std::uint16_t>(*v);
    }
  }
  // Chosen only after the loop, when both levels have been read. A body lacking both address and
  // audio line reports the address.
  if (audio_address) {
    offer.connection_address = *audio_address;
  } else if (session_address) {
    offer.connection_address = *session_address;
  } else {
    return sdp_fail("missing SDP connection address");
  }
  if (!seen_audio) return sdp_fail("missing SDP audio m-line");
  return offer;
}

TelResult<NegotiatedCodec> negotiate_codec(const SdpOffer& offer, const TelephonyConfig& config) {
  for (AudioCodec wanted : config.codec_preferences) {
    for (std::uint8_t pt : offer.payload_types) {
      auto it = offer.rtpmap.find(pt);
      // A payload type without a known codec has no map entry and cannot be chosen.
      if (it == offer.rtpmap.end() || it->second != wanted) continue;
      NegotiatedCodec n;
      n.codec = wanted;
      // The offer's own number is kept, so the answer refers to the codec by the number the caller
      // assigned.
      n.payload_type = pt;
      n.clock_rate = codec_clock_rate(wanted);
      n.ptime_ms = offer.ptime.value_or(config.frame_duration_ms);
      return n;
    }
  }
  return std::unexpected(TelephonyError::sdp("no compatible audio codec in SDP offer"));
}

std::string build_sdp_answer(std::string_view ip, std::uint16_t port,
                             const NegotiatedCodec& codec) {
  const std::string_view family = ip.find(':') != std::string_view::npos ? "IP6" : "IP4";
  // Numbered placeholders reuse arguments: {3} puts the same payload type in the m= and rtpmap
  // lines, which must agree.
  return fmt::format(
      "v=0\r\no=larkspindle 0 0 IN {0} {1}\r\ns=Larkspindle Telephony\r\nc=IN {0} {1}\r\n"
      "t=0 0\r\nm=audio {2} RTP/AVP {3}\r\na=rtpmap:{3} {4}\r\na=ptime:{5}\r\na=sendrecv\r\n",
      family, ip, port, codec.payload_type, codec_rtpmap_text(codec.codec), codec.ptime_ms);
}

}  // namespace larkspindle::telephony
