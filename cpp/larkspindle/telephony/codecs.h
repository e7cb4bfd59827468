#pragma once

// Audio payload codecs: G.711 µ-law and A-law computed here, Opus through libopus.
// Samples are mono 32-bit floats, full scale -1.0 .. 1.0; G.711 carries one byte per sample.
// The G.711 functions are pure and cannot fail (out-of-range and non-finite input is clamped).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "larkspindle/telephony/config.h"

struct OpusEncoder;
struct OpusDecoder;

namespace larkspindle::telephony {

std::vector<std::uint8_t> g711_encode_ulaw(std::span<const float> samples);
std::vector<std::uint8_t> g711_encode_alaw(std::span<const float> samples);
std::vector<float> g711_decode_ulaw(std::span<const std::uint8_t> bytes);
std::vector<float> g711_decode_alaw(std::span<const std::uint8_t> bytes);

// One Opus encoder (VoIP mode, 32 kbit/s) and one decoder at the same rate and channel count.
// Owned by one call's sender or receive state; usable after a failed call.
class OpusCodec {
 public:
  // Errors (Codec): "unsupported Opus sample rate: {}", "Opus supports mono or stereo, got {}
  // channels", "failed to create Opus encoder: {}", "failed to set Opus bitrate: {}",
  // "failed to create Opus decoder: {}".
  static TelResult<OpusCodec> create(std::uint32_t sample_rate, std::uint16_t channels);
  // Interleaved samples; "Opus decoding failed: {}".
  TelResult<std::vector<float>> decode(std::span<const std::uint8_t> packet);
  // Interleaved samples of whole Opus frame durations; "Opus encoding failed: {}".
  TelResult<std::vector<std::uint8_t>> encode(std::span<const float> samples);
  std::uint16_t channels() const { return channels_; }

 private:
  struct Deleter {
    void operator()(OpusEncoder* e) const;
    void operator()(OpusDecoder* d) const;
  };
  std::unique_ptr<OpusEncoder, Deleter> encoder_;
  std::unique_ptr<OpusDecoder, Deleter> decoder_;
  std::uint16_t channels_ = 1;
};

// One direction of a codec for one call: frames of mono samples at the codec's clock rate in,
// payloads out (or back). Made by the codec's row in the codec table; owned by one call's sender or
// receive state.
class PayloadEncoder {
 public:
  virtual ~PayloadEncoder() = default;
  virtual TelResult<std::vector<std::uint8_t>> encode(std::span<const float> frame) = 0;
};
class PayloadDecoder {
 public:
  virtual ~PayloadDecoder() = default;
  virtual TelResult<std::vector<float>> decode(std::span<const std::uint8_t> payload) = 0;
};

// The codec's encoder and decoder, made by the factories of its codec table row (codec_info).
// Errors: the codec's own creation errors (Opus).
TelResult<std::unique_ptr<PayloadEncoder>> make_payload_encoder(AudioCodec codec);
TelResult<std::unique_ptr<PayloadDecoder>> make_payload_decoder(AudioCodec codec);

}  // namespace larkspindle::telephony
