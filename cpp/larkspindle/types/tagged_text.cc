/*
 * Packs a channel name in front of a text and splits it off again, falling back to plain text on
 * the speech channel whenever the prefix does not hold up.
 */
#include "larkspindle/types/tagged_text.h"

#include "larkspindle/types/utf8.h"

namespace larkspindle::types {

std::string encode_tagged_text(std::string_view text, std::string_view channel) {
  if (channel.empty() || channel == kTtsChannel) return std::string(text);
  if (channel.size() > kMaxTaggedChannelLen) {
    // Back off to the start of the character that straddles the cut.
    size_t cut = kMaxTaggedChannelLen;
    while (cut > 0 && (static_cast<unsigned char>(channel[cut]) & 0xC0) == 0x80) --cut;
    channel = channel.substr(0, cut);
    // Reached when bytes 1 to 127 are all continuation bytes, which valid UTF-8 cannot contain.
    if (channel.empty()) return std::string(text);
  }
  std::string out;
  out.reserve(2 + channel.size() + text.size());
  out.push_back('\0');
  out.push_back(static_cast<char>(channel.size()));
  out.append(channel);
  out.append(text);
  return out;
}

std::pair<std::string_view, std::string_view> decode_tagged_text(std::string_view tagged) {
  const std::pair<std::string_view, std::string_view> plain{kTtsChannel, tagged};
  if (tagged.size() < 2 || tagged[0] != '\0') return plain;
  // Without the unsigned cast, a length byte of 128 or more could turn negative and become a huge
  // size.
  const size_t len = static_cast<unsigned char>(tagged[1]);
  // Equality passes: a 2-byte name in 4 bytes leaves an empty text.
  if (len == 0 || tagged.size() < len + 2) return plain;
  const std::string_view channel = tagged.substr(2, len);
  const std::string_view body = tagged.substr(2 + len);
  if (!is_valid_utf8(channel) || !is_valid_utf8(body)) return plain;
  return {channel, body};
}

}  // namespace larkspindle::types
