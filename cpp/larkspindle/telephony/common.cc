// The telephony layer's shared small pieces: codec names, the error's texts, and the text
// helpers of the SIP and SDP readers (Unicode white space, ASCII case, decimal numbers).
#include <fmt/format.h>

#include "larkspindle/base/utf8.h"
#include "larkspindle/telephony/config.h"

namespace larkspindle::telephony {

// The return after the switch covers values that aren't a codec, such as kCount; they read as
// PCMU, as in the two functions that follow.
std::string_view codec_config_name(AudioCodec c) {
  switch (c) {
    case AudioCodec::kPcmu:
      return "pcmu";
    case AudioCodec::kPcma:
      return "pcma";
    case AudioCodec::kOpus:
      return "opus";
  }
  return "pcmu";
}
std::string_view codec_sdp_name(AudioCodec c) {
  switch (c) {
    case AudioCodec::kPcmu:
      return "PCMU";
    case AudioCodec::kPcma:
      return "PCMA";
    case AudioCodec::kOpus:
      return "opus";
  }
  return "PCMU";
}
std::string_view codec_message_name(AudioCodec c) {
  switch (c) {
    case AudioCodec::kPcmu:
      return "Pcmu";
    case AudioCodec::kPcma:
      return "Pcma";
    case AudioCodec::kOpus:
      return "Opus";
  }
  return "Pcmu";
}
std::uint32_t codec_clock_rate(AudioCodec c) { return c == AudioCodec::kOpus ? 48000 : 8000; }

namespace {
// Both arrays are indexed by the numeric value of TelephonyError::Kind, so their order must match
// the enumerators, and a new kind needs an entry in each at the same position.
constexpr std::string_view kKindNames[] = {
    "InvalidConfig", "Sip", "Sdp", "Rtp", "Codec", "Session", "Pipeline", "Io", "Serialization"};
constexpr std::string_view kKindPrefixes[] = {"invalid telephony configuration: ",
                                              "SIP error: ",
                                              "SDP error: ",
                                              "RTP error: ",
                                              "codec error: ",
                                              "session error: ",
                                              "pipeline error: ",
                                              "I/O error: ",
                                              "serialization error: "};
}  // namespace

std::string TelephonyError::message() const {
  return fmt::format("{}{}", kKindPrefixes[static_cast<int>(kind_)], text_);
}
// The {:?} format quotes the text and escapes special characters, so a line break inside it can't
// split the output.
std::string TelephonyError::debug() const {
  return fmt::format("{}({:?})", kKindNames[static_cast<int>(kind_)], text_);
}

namespace {

// Unicode White_Space code points.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at s[i] and its length; length 0 when the bytes are not UTF-8.
std::size_t code_point_at(std::string_view s, std::size_t i, char32_t& c) {
  const std::size_t n = base::utf8_sequence_length(s, i);
  if (n == 0) return 0;
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The mask strips the length marker from the lead byte, leaving 5, 4 or 3 value bits for 2, 3 or
  // 4 bytes. For E2 80 89 it keeps 2, and the loop then appends six bits per byte: 0x80, then
  // 0x2009, a thin space.
  c = n == 1 ? b0 : (b0 & (0x7F >> n));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

// Sets len for any valid code point, white or not, so that split_white can step over a whole
// character. Bytes that aren't UTF-8 give len 0 and count as not white.
bool white_at(std::string_view s, std::size_t i, std::size_t& len) {
  char32_t c = 0;
  len = code_point_at(s, i, c);
  return len != 0 && is_white_space(c);
}

}  // namespace

// Returns a view into the caller's text, which must outlive it. Text of nothing but white space
// gives an empty view.
std::string_view trim_space(std::string_view text) {
  std::size_t len = 0;
  while (!text.empty() && white_at(text, 0, len)) text.remove_prefix(len);
  // From the back: step to the start of the last code point (continuation bytes are 10xxxxxx).
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The code point found must reach exactly to the end. With a space followed by a stray 0x80,
    // the step back lands on the space, but its length of 1 stops one byte short, so trimming ends
    // and the stray byte stays.
    if (!white_at(text, start, len) || start + len != text.size()) break;
    text.remove_suffix(len);
  }
  return text;
}

// Views of the words between runs of white space; begin is npos while no word is open, so leading,
// trailing and repeated white space produce no empty entries.
std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t begin = std::string_view::npos;
  while (i < text.size()) {
    std::size_t len = 0;
    if (white_at(text, i, len)) {
      if (begin != std::string_view::npos) out.push_back(text.substr(begin, i - begin));
      begin = std::string_view::npos;
      i += len;
      continue;
    }
    if (begin == std::string_view::npos) begin = i;
    // A byte that isn't UTF-8 joins the current word and advances by one; with its len of 0 the
    // loop would otherwise stand still.
    i += len == 0 ? 1 : len;
  }
  if (begin != std::string_view::npos) out.push_back(text.substr(begin));
  return out;
}

// Bytes outside A to Z are kept as they are, so the length doesn't change and UTF-8 sequences stay
// intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Accepts one leading '+' and leading zeros, but no minus sign or white space. max must be at
// least 9, or max - d below could wrap.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected("invalid digit found in string");
  }
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    // After an overflow the loop still checks the remaining characters, so "99999x" with max 65535
    // is reported as an invalid digit, not as too large.
    if (!overflow) {
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so v never exceeds max or wraps. With max 255 and v 25, digit 5
      // passes as (255 - 5) / 10 is 25, while digit 6 fails as (255 - 6) / 10 is 24.
      if (v > (max - d) / 10) {
        overflow = true;
      } else {
        v = v * 10 + d;
      }
    }
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return v;
}

}  // namespace larkspindle::telephony
