// The codec table: one entry per codec (names, clock rate, rtpmap channels, static payload type,
// packet times it can send) and what is read from it; and the text helpers of the SIP and SDP
// readers (Unicode white space, ASCII case, decimal numbers).
#include <fmt/format.h>

#include "larkspindle/base/utf8.h"
#include "larkspindle/telephony/config.h"

namespace larkspindle::telephony {

namespace {
// G.711 packs whole samples: every multiple of 10 ms up to 120 ms (a packet of 960 bytes, well
// inside one Ethernet frame and the media loop's 1500-byte read). The Opus sender makes one
// frame per packet, and Opus frames of 10 ms and more are 10, 20, 40 or 60 ms long.
constexpr std::uint32_t kG711Ptimes = (1u << 12) - 1;
constexpr std::uint32_t kOpusPtimes = (1u << 0) | (1u << 1) | (1u << 3) | (1u << 5);
constexpr CodecInfo kCodecs[] = {
    {AudioCodec::kPcmu, "pcmu", "PCMU", "Pcmu", 8000, 0, 0, kG711Ptimes},
    {AudioCodec::kPcma, "pcma", "PCMA", "Pcma", 8000, 0, 8, kG711Ptimes},
    {AudioCodec::kOpus, "opus", "opus", "Opus", 48000, 2, -1, kOpusPtimes},
};
}  // namespace

std::span<const CodecInfo> codec_table() { return kCodecs; }

const CodecInfo& codec_info(AudioCodec c) {
  for (const auto& info : kCodecs) {
    if (info.codec == c) return info;
  }
  return kCodecs[0];
}

const CodecInfo* codec_by_sdp_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (const auto& info : kCodecs) {
    if (ascii_lower(info.sdp_name) == lower) return &info;
  }
  return nullptr;
}

std::string_view codec_config_name(AudioCodec c) { return codec_info(c).config_name; }
std::string_view codec_sdp_name(AudioCodec c) { return codec_info(c).sdp_name; }
std::string_view codec_message_name(AudioCodec c) { return codec_info(c).message_name; }
std::uint32_t codec_clock_rate(AudioCodec c) { return codec_info(c).clock_rate; }

std::string codec_rtpmap_text(AudioCodec c) {
  const CodecInfo& info = codec_info(c);
  if (info.rtpmap_channels == 0) return fmt::format("{}/{}", info.sdp_name, info.clock_rate);
  return fmt::format("{}/{}/{}", info.sdp_name, info.clock_rate, info.rtpmap_channels);
}

bool codec_supports_ptime(AudioCodec c, std::uint32_t ptime_ms) {
  if (ptime_ms == 0 || ptime_ms % 10 != 0 || ptime_ms > 320) return false;
  return (codec_info(c).ptimes_10ms_mask >> (ptime_ms / 10 - 1)) & 1u;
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
  c = n == 1 ? b0 : (b0 & (0x7F >> n));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

bool white_at(std::string_view s, std::size_t i, std::size_t& len) {
  char32_t c = 0;
  len = code_point_at(s, i, c);
  return len != 0 && is_white_space(c);
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  std::size_t len = 0;
  while (!text.empty() && white_at(text, 0, len)) text.remove_prefix(len);
  // From the back: step to the start of the last code point (continuation bytes are 10xxxxxx).
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!white_at(text, start, len) || start + len != text.size()) break;
    text.remove_suffix(len);
  }
  return text;
}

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
    i += len == 0 ? 1 : len;
  }
  if (begin != std::string_view::npos) out.push_back(text.substr(begin));
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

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
    if (!overflow) {
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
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
