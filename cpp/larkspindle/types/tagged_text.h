#pragma once

// Channel-tagged text: a Text value that names its destination channel in its first bytes.
//
//   byte 0     0x00
//   byte 1     L, the channel name's length in bytes (1..127)
//   2..2+L     the channel name, UTF-8
//   rest       the text, UTF-8
//
// Plain text (anything not in this form) belongs to the speech channel "tts", which is never
// written as a prefix. A plain text that happens to begin with 0x00, a small length and enough
// valid bytes reads as tagged: there is no way to send such a text on "tts".

#include <string>
#include <string_view>
#include <utility>

namespace larkspindle::types {

inline constexpr std::string_view kTtsChannel = "tts";
// Longest channel name written: a length byte of 128 or more would make the value invalid UTF-8.
inline constexpr size_t kMaxTaggedChannelLen = 127;

// The tagged form of `text` for `channel`. "tts" (compared byte for byte) and the empty channel
// give the text unchanged. A channel name longer than 127 bytes is cut to at most 127 bytes at a
// UTF-8 character boundary, so the result is always valid UTF-8 when its inputs are.
std::string encode_tagged_text(std::string_view text, std::string_view channel);

// (channel, text), both views into `tagged`. Decoding never fails: anything that is not a valid
// tagged text (too short, empty or invalid channel name, invalid UTF-8 after it) is
// ("tts", the whole input).
std::pair<std::string_view, std::string_view> decode_tagged_text(std::string_view tagged);

}  // namespace larkspindle::types
