/*
 * Converts call audio between float samples and RTP payloads, and holds the table through which a
 * codec's names, timing and converters are found. G.711 goes sample by sample: encoding turns
 * floats into 16-bit integers and then single bytes, while decoding looks each byte up in a
 * prebuilt table. Opus goes through libopus, whose encoder and decoder keep state from packet to
 * packet, so a stream needs its own instance. Each table row carries two factory functions;
 * make_payload_encoder and make_payload_decoder pick the row by the AudioCodec value and call one,
 * and the result is used through the PayloadEncoder or PayloadDecoder interface.
 */
#include "larkspindle/telephony/codecs.h"

#include <fmt/format.h>
#include <opus/opus.h>

#include <cmath>
#include <iterator>

#include "larkspindle/base/text.h"

namespace larkspindle::telephony {

namespace {

// Clamp, scale by 32767, round half away from zero; NaN becomes 0.
inline std::int32_t to_pcm16(float x) {
  // NaN is the one value unequal to itself. It has to be caught first: both clamps below compare
  // false for it, and lround has no specified result for NaN.
  if (!(x == x)) return 0;
  if (x > 1.0f) x = 1.0f;
  if (x < -1.0f) x = -1.0f;
  // The range stays symmetric: 1.0 gives 32767 and -1.0 gives -32767. 0.5 gives 16383.5, which
  // rounds to 16384.
  return static_cast<std::int32_t>(std::lround(static_cast<double>(x) * 32767.0));
}

// Packs a sample into sign, 3-bit exponent and 4-bit mantissa, then inverts all bits. Sample 1000
// becomes 1132 with the bias; its top bit is 1024, so the exponent is 3; 1132 >> 6 is 17, whose
// low four bits are 1; the inverse of 0x31 is 0xCE. Zero encodes as 0xFF.
inline std::uint8_t ulaw_from_pcm(std::int32_t s) {
  const std::uint8_t sign = s < 0 ? 0x80 : 0;
  std::int32_t m = s < 0 ? -s : s;
  // The limit leaves room for the bias: 32635 + 132 is 32767, which still has 0x4000 as its top
  // bit, where the search below starts.
  if (m > 32635) m = 32635;
  m += 132;
  int exponent = 7;
  // Finds the highest set bit. With the bias m is at least 132, so bit 0x80 or a higher one is
  // set, and exponent 0 stands for exactly that bit.
  for (std::int32_t mask = 0x4000; (m & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  const int mantissa = (m >> (exponent + 3)) & 0x0F;
  return static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
}

// Rebuilds the middle of the encoder's step: 132 is the unstored leading bit (128) plus half a
// step of 8. 0xCE inverts to 0x31, giving (8 + 132) << 3 = 1120, less the bias 988, against the
// 1000 that was encoded.
inline std::int32_t pcm_from_ulaw(std::uint8_t b) {
  const std::uint8_t u = static_cast<std::uint8_t>(~b);
  const std::int32_t t = (((u & 0x0F) << 3) + 132) << ((u & 0x70) >> 4);
  return (u & 0x80) ? 132 - t : t - 132;
}

// Packs a sample into sign, 3-bit segment and 4-bit step. Here a set sign bit means zero or
// positive, the reverse of the µ-law function before its inversion. Sample 1000 lies in segment 2;
// 1000 >> 5 is 31, whose low four bits are 15; 0xAF ^ 0x55 is 0xFA.
inline std::uint8_t alaw_from_pcm(std::int32_t s) {
  const std::uint8_t sign = s >= 0 ? 0x80 : 0;
  const std::int32_t m = s < 0 ? -s : s;
  int segment;
  int shift;
  // Segments 0 and 1 both use steps of 16. From segment 2 on the range doubles each time and the
  // shift grows with it, so every segment is cut into 16 steps.
  if (m < 256) {
    segment = 0;
    shift = 4;
  } else if (m < 512) {
    segment = 1;
    shift = 4;
  } else if (m < 1024) {
    segment = 2;
    shift = 5;
  } else if (m < 2048) {
    segment = 3;
    shift = 6;
  } else if (m < 4096) {
    segment = 4;
    shift = 7;
  } else if (m < 8192) {
    segment = 5;
    shift = 8;
  } else if (m < 16384) {
    segment = 6;
    shift = 9;
  } else {
    segment = 7;
    shift = 10;
  }
  const std::int32_t clipped = m > 32635 ? 32635 : m;
  // The mask drops the leading bit of segments 1 to 7, which the segment number already implies.
  // A-law sends alternate bits inverted, hence the XOR with 0x55, which the decoder repeats to
  // undo it.
  return static_cast<std::uint8_t>((sign | (segment << 4) | ((clipped >> shift) & 0x0F)) ^ 0x55);
}

// Returns the middle of the encoded step, so zero comes back as 8, not 0. 0xFA ^ 0x55 is 0xAF:
// step 15 gives 240, segment 2 gives (240 + 264) << 1 = 1008 for an original 1000.
inline std::int32_t pcm_from_alaw(std::uint8_t b) {
  const std::uint8_t a = b ^ 0x55;
  std::int32_t t = (a & 0x0F) << 4;
  const int segment = (a & 0x70) >> 4;
  if (segment == 0) {
    t += 8;
  } else if (segment == 1) {
    // 0x108 is 256, the leading bit the byte doesn't store, plus 8, half a step. Higher segments
    // add the same amount before shifting, which scales both parts.
    t += 0x108;
  } else {
    t = (t + 0x108) << (segment - 1);
  }
  return (a & 0x80) ? t : -t;
}

// Decoding goes through 256-entry tables built once: one lookup per byte.
struct DecodeTables {
  float ulaw[256];
  float alaw[256];
  DecodeTables() {
    for (int i = 0; i < 256; ++i) {
      // The largest decoded magnitudes are 32124 for µ-law and 32256 for A-law, so decoded samples
      // stay within about ±0.98.
      ulaw[i] = static_cast<float>(pcm_from_ulaw(static_cast<std::uint8_t>(i))) / 32768.0f;
      alaw[i] = static_cast<float>(pcm_from_alaw(static_cast<std::uint8_t>(i))) / 32768.0f;
    }
  }
};
const DecodeTables& tables() {
  // A function-local static is built on the first call, and once only even if several threads make
  // that call together.
  static const DecodeTables t;
  return t;
}

std::string opus_fault(const char* call, int code) {
  return fmt::format("{} returned {} ({})", call, code, opus_strerror(code));
}

}  // namespace

// One byte per sample: 20 ms at 8 kHz is 160 samples and so 160 bytes. Empty input gives an empty
// payload.
std::vector<std::uint8_t> g711_encode_ulaw(std::span<const float> samples) {
  std::vector<std::uint8_t> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = ulaw_from_pcm(to_pcm16(samples[i]));
  return out;
}
std::vector<std::uint8_t> g711_encode_alaw(std::span<const float> samples) {
  std::vector<std::uint8_t> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = alaw_from_pcm(to_pcm16(samples[i]));
  return out;
}
std::vector<float> g711_decode_ulaw(std::span<const std::uint8_t> bytes) {
  const auto& t = tables();
  std::vector<float> out(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = t.ulaw[bytes[i]];
  return out;
}
std::vector<float> g711_decode_alaw(std::span<const std::uint8_t> bytes) {
  const auto& t = tables();
  std::vector<float> out(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = t.alaw[bytes[i]];
  return out;
}

void OpusCodec::Deleter::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
void OpusCodec::Deleter::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

// Checks the arguments first so that a bad rate or channel count gets its own message. Whatever
// was already created is freed by the unique_ptr members when a later step returns an error.
TelResult<OpusCodec> OpusCodec::create(std::uint32_t sample_rate, std::uint16_t channels) {
  if (sample_rate != 8000 && sample_rate != 12000 && sample_rate != 16000 && sample_rate != 24000 &&
      sample_rate != 48000) {
    return std::unexpected(
        TelephonyError::codec(fmt::format("unsupported Opus sample rate: {}", sample_rate)));
  }
  if (channels != 1 && channels != 2) {
    return std::unexpected(TelephonyError::codec(
        fmt::format("Opus supports mono or stereo, got {} channels", channels)));
  }
  OpusCodec c;
  c.channels_ = channels;
  int err = OPUS_OK;
  c.encoder_.reset(opus_encoder_create(static_cast<opus_int32>(sample_rate), channels,
                                       OPUS_APPLICATION_VOIP, &err));
  if (err != OPUS_OK || !c.encoder_) {
    return std::unexpected(TelephonyError::codec(
        fmt::format("failed to create Opus encoder: {}", opus_fault("opus_encoder_create", err))));
  }
  err = opus_encoder_ctl(c.encoder_.get(), OPUS_SET_BITRATE(32000));
  if (err != OPUS_OK) {
    return std::unexpected(TelephonyError::codec(
        fmt::format("failed to set Opus bitrate: {}", opus_fault("opus_encoder_ctl", err))));
  }
  c.decoder_.reset(opus_decoder_create(static_cast<opus_int32>(sample_rate), channels, &err));
  if (err != OPUS_OK || !c.decoder_) {
    return std::unexpected(TelephonyError::codec(
        fmt::format("failed to create Opus decoder: {}", opus_fault("opus_decoder_create", err))));
  }
  return c;
}

TelResult<std::vector<float>> OpusCodec::decode(std::span<const std::uint8_t> packet) {
  // 5760 samples per channel are 120 ms at 48 kHz, the longest an Opus packet can last, so a valid
  // packet fits at any supported rate.
  std::vector<float> out(static_cast<std::size_t>(channels_) * 5760);
  const int n = opus_decode_float(decoder_.get(), packet.data(),
                                  static_cast<opus_int32>(packet.size()), out.data(), 5760, 0);
  if (n < 0) {
    return std::unexpected(TelephonyError::codec(
        fmt::format("Opus decoding failed: {}", opus_fault("opus_decode_float", n))));
  }
  // libopus returns samples per channel, so the count is multiplied by the channels: a 20 ms mono
  // packet at 48 kHz keeps 960 floats.
  out.resize(static_cast<std::size_t>(n) * channels_);
  return out;
}

TelResult<std::vector<std::uint8_t>> OpusCodec::encode(std::span<const float> samples) {
  std::vector<std::uint8_t> out(4000);
  // libopus counts a frame in samples per channel and accepts just the Opus durations, such as 960
  // for 20 ms at 48 kHz; another count comes back as an error.
  const int frames = static_cast<int>(samples.size() / channels_);
  const int n = opus_encode_float(encoder_.get(), samples.data(), frames, out.data(), 4000);
  if (n < 0) {
    return std::unexpected(TelephonyError::codec(
        fmt::format("Opus encoding failed: {}", opus_fault("opus_encode_float", n))));
  }
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {

using G711Encode = std::vector<std::uint8_t> (*)(std::span<const float>);
using G711Decode = std::vector<float> (*)(std::span<const std::uint8_t>);

// Puts a plain G.711 function behind the interface. G.711 keeps no state between frames, so the
// function pointer is all it holds, and encode has no failing path.
class G711Encoder final : public PayloadEncoder {
 public:
  explicit G711Encoder(G711Encode f) : f_(f) {}
  TelResult<std::vector<std::uint8_t>> encode(std::span<const float> frame) override {
    return f_(frame);
  }

 private:
  G711Encode f_;
};

class G711Decoder final : public PayloadDecoder {
 public:
  explicit G711Decoder(G711Decode f) : f_(f) {}
  TelResult<std::vector<float>> decode(std::span<const std::uint8_t> payload) override {
    return f_(payload);
  }

 private:
  G711Decode f_;
};

// The gateway runs Opus at 48 kHz mono in both directions.
class OpusPayloadCodec final : public PayloadEncoder, public PayloadDecoder {
 public:
  // Takes over the codec, and with it the libopus state. One class serves both interfaces, but the
  // factories below build a separate instance per direction, so a sender and a receiver don't
  // share state.
  explicit OpusPayloadCodec(OpusCodec c) : codec_(std::move(c)) {}
  TelResult<std::vector<std::uint8_t>> encode(std::span<const float> frame) override {
    return codec_.encode(frame);
  }
  TelResult<std::vector<float>> decode(std::span<const std::uint8_t> payload) override {
    return codec_.decode(payload);
  }

 private:
  OpusCodec codec_;
};

}  // namespace

namespace {

// The functions are template arguments, not captured values, so each factory is a plain static
// function whose address can stand in the constexpr table.
template <G711Encode E, G711Decode D>
struct G711 {
  static TelResult<std::unique_ptr<PayloadEncoder>> encoder() {
    return std::make_unique<G711Encoder>(E);
  }
  static TelResult<std::unique_ptr<PayloadDecoder>> decoder() {
    return std::make_unique<G711Decoder>(D);
  }
};
using Ulaw = G711<&g711_encode_ulaw, &g711_decode_ulaw>;
using Alaw = G711<&g711_encode_alaw, &g711_decode_alaw>;

// LK_TRY passes a creation error straight to the caller; a payload codec is built only around a
// working OpusCodec.
struct Opus {
  static TelResult<std::unique_ptr<PayloadEncoder>> encoder() {
    return std::make_unique<OpusPayloadCodec>(LK_TRY(OpusCodec::create(48000, 1)));
  }
  static TelResult<std::unique_ptr<PayloadDecoder>> decoder() {
    return std::make_unique<OpusPayloadCodec>(LK_TRY(OpusCodec::create(48000, 1)));
  }
};

// G.711 packs whole samples: every multiple of 10 ms up to 120 ms (a packet of 960 bytes, well
// inside one Ethernet frame and the media loop's 1500-byte read). The Opus sender makes one
// frame per packet, and Opus frames of 10 ms and more are 10, 20, 40 or 60 ms long.
constexpr std::uint32_t kG711Ptimes = (1u << 12) - 1;
constexpr std::uint32_t kOpusPtimes = (1u << 0) | (1u << 1) | (1u << 3) | (1u << 5);

// The codec table: one row per codec, in AudioCodec order. Configuration names, SDP offers and
// answers, the payload type table, RTP timing and both directions of a call's audio are all read
// from it.
//
// To add a codec: its enumerator in config.h (before kCount) and its row here, with the factories
// of its encoder and decoder (PayloadEncoder, PayloadDecoder in codecs.h) beside the others
// above. The build fails while a codec has no row.
constexpr CodecInfo kCodecs[] = {
    {AudioCodec::kPcmu, "pcmu", "PCMU", "Pcmu", 8000, 0, 0, 0, kG711Ptimes, &Ulaw::encoder,
     &Ulaw::decoder},
    {AudioCodec::kPcma, "pcma", "PCMA", "Pcma", 8000, 0, 8, 8, kG711Ptimes, &Alaw::encoder,
     &Alaw::decoder},
    {AudioCodec::kOpus, "opus", "opus", "Opus", 48000, 2, -1, 111, kOpusPtimes, &Opus::encoder,
     &Opus::decoder},
};

// The size check catches a missing or surplus row, the loop a swapped or repeated one. codec_info
// relies on both, as it uses the enumerator as the index.
constexpr bool rows_in_codec_order() {
  if (std::size(kCodecs) != static_cast<std::size_t>(AudioCodec::kCount)) return false;
  for (std::size_t i = 0; i < std::size(kCodecs); ++i) {
    if (static_cast<std::size_t>(kCodecs[i].codec) != i) return false;
  }
  return true;
}
static_assert(rows_in_codec_order(), "one codec table row per AudioCodec, in enumerator order");

}  // namespace

std::span<const CodecInfo> codec_table() { return kCodecs; }

// A value outside the table, kCount included, yields the PCMU row, so the reference is valid for
// any argument.
const CodecInfo& codec_info(AudioCodec c) {
  const auto i = static_cast<std::size_t>(c);
  return i < std::size(kCodecs) ? kCodecs[i] : kCodecs[0];
}

// The pointer is into the static table and stays valid for the whole run; an unknown name gives
// null, which the caller has to test.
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
  // These limits also protect the shift below: 0 would wrap around to a huge count, and anything
  // above 320 would shift a 32-bit mask by 32 or more. 60 ms tests bit 5, set for Opus; 30 ms
  // tests bit 2, clear for Opus but set for G.711.
  if (ptime_ms == 0 || ptime_ms % 10 != 0 || ptime_ms > 320) return false;
  return (codec_info(c).ptimes_10ms_mask >> (ptime_ms / 10 - 1)) & 1u;
}

// Each call makes a new encoder owned by the caller. Through codec_info, an out-of-range value
// gets a PCMU encoder instead of an error.
TelResult<std::unique_ptr<PayloadEncoder>> make_payload_encoder(AudioCodec codec) {
  return codec_info(codec).make_encoder();
}

TelResult<std::unique_ptr<PayloadDecoder>> make_payload_decoder(AudioCodec codec) {
  return codec_info(codec).make_decoder();
}

}  // namespace larkspindle::telephony
