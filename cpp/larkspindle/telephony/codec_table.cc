// The codec table: one entry per codec (names, clock rate, rtpmap channels, static payload type,
// packet times it can send) and what is read from it.
#include <fmt/format.h>

#include "larkspindle/base/text.h"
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
  for (const auto& info : kCodecs) {
    if (base::ascii_iequals(info.sdp_name, name)) return &info;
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

}  // namespace larkspindle::telephony
