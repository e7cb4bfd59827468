#include "larkspindle/telephony/codecs.h"

#include <fmt/format.h>
#include <opus/opus.h>

#include <cmath>

namespace larkspindle::telephony {

namespace {

// Clamp, scale by 32767, round half away from zero; NaN becomes 0.
inline std::int32_t to_pcm16(float x) {
  if (!(x == x)) return 0;
  if (x > 1.0f) x = 1.0f;
  if (x < -1.0f) x = -1.0f;
  return static_cast<std::int32_t>(std::lround(static_cast<double>(x) * 32767.0));
}

inline std::uint8_t ulaw_from_pcm(std::int32_t s) {
  const std::uint8_t sign = s < 0 ? 0x80 : 0;
  std::int32_t m = s < 0 ? -s : s;
  if (m > 32635) m = 32635;
  m += 132;
  int exponent = 7;
  for (std::int32_t mask = 0x4000; (m & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  const int mantissa = (m >> (exponent + 3)) & 0x0F;
  return static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
}

inline std::int32_t pcm_from_ulaw(std::uint8_t b) {
  const std::uint8_t u = static_cast<std::uint8_t>(~b);
  const std::int32_t t = (((u & 0x0F) << 3) + 132) << ((u & 0x70) >> 4);
  return (u & 0x80) ? 132 - t : t - 132;
}

inline std::uint8_t alaw_from_pcm(std::int32_t s) {
  const std::uint8_t sign = s >= 0 ? 0x80 : 0;
  const std::int32_t m = s < 0 ? -s : s;
  int segment;
  int shift;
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
  return static_cast<std::uint8_t>((sign | (segment << 4) | ((clipped >> shift) & 0x0F)) ^ 0x55);
}

inline std::int32_t pcm_from_alaw(std::uint8_t b) {
  const std::uint8_t a = b ^ 0x55;
  std::int32_t t = (a & 0x0F) << 4;
  const int segment = (a & 0x70) >> 4;
  if (segment == 0) {
    t += 8;
  } else if (segment == 1) {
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
      ulaw[i] = static_cast<float>(pcm_from_ulaw(static_cast<std::uint8_t>(i))) / 32768.0f;
      alaw[i] = static_cast<float>(pcm_from_alaw(static_cast<std::uint8_t>(i))) / 32768.0f;
    }
  }
};
const DecodeTables& tables() {
  static const DecodeTables t;
  return t;
}

std::string opus_fault(const char* call, int code) {
  return fmt::format("{} returned {} ({})", call, code, opus_strerror(code));
}

}  // namespace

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
  std::vector<float> out(static_cast<std::size_t>(channels_) * 5760);
  const int n = opus_decode_float(decoder_.get(), packet.data(),
                                  static_cast<opus_int32>(packet.size()), out.data(), 5760, 0);
  if (n < 0) {
    return std::unexpected(TelephonyError::codec(
        fmt::format("Opus decoding failed: {}", opus_fault("opus_decode_float", n))));
  }
  out.resize(static_cast<std::size_t>(n) * channels_);
  return out;
}

TelResult<std::vector<std::uint8_t>> OpusCodec::encode(std::span<const float> samples) {
  std::vector<std::uint8_t> out(4000);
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

using MakeEncoder = TelResult<std::unique_ptr<PayloadEncoder>> (*)();
using MakeDecoder = TelResult<std::unique_ptr<PayloadDecoder>> (*)();

template <G711Encode E, G711Decode D>
struct G711 {
  static TelResult<std::unique_ptr<PayloadEncoder>> encoder() {
    return std::make_unique<G711Encoder>(E);
  }
  static TelResult<std::unique_ptr<PayloadDecoder>> decoder() {
    return std::make_unique<G711Decoder>(D);
  }
};

struct Opus {
  static TelResult<std::unique_ptr<PayloadEncoder>> encoder() {
    return std::make_unique<OpusPayloadCodec>(LK_TRY(OpusCodec::create(48000, 1)));
  }
  static TelResult<std::unique_ptr<PayloadDecoder>> decoder() {
    return std::make_unique<OpusPayloadCodec>(LK_TRY(OpusCodec::create(48000, 1)));
  }
};

// A codec's encoder and decoder, beside its entry in the codec table (codec_table.cc, which the
// SIP and SDP fuzz targets link without the codecs themselves).
struct CodecFactory {
  AudioCodec codec;
  MakeEncoder encoder;
  MakeDecoder decoder;
};
constexpr CodecFactory kFactories[] = {
    {AudioCodec::kPcmu, &G711<&g711_encode_ulaw, &g711_decode_ulaw>::encoder,
     &G711<&g711_encode_ulaw, &g711_decode_ulaw>::decoder},
    {AudioCodec::kPcma, &G711<&g711_encode_alaw, &g711_decode_alaw>::encoder,
     &G711<&g711_encode_alaw, &g711_decode_alaw>::decoder},
    {AudioCodec::kOpus, &Opus::encoder, &Opus::decoder},
};

const CodecFactory& factory_of(AudioCodec codec) {
  for (const auto& f : kFactories) {
    if (f.codec == codec) return f;
  }
  return kFactories[0];
}

}  // namespace

TelResult<std::unique_ptr<PayloadEncoder>> make_payload_encoder(AudioCodec codec) {
  return factory_of(codec).encoder();
}

TelResult<std::unique_ptr<PayloadDecoder>> make_payload_decoder(AudioCodec codec) {
  return factory_of(codec).decoder();
}

}  // namespace larkspindle::telephony
