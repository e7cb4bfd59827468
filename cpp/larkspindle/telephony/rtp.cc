/*
 * Allocates local RTP ports and turns audio frames into numbered RTP packets. A lease erases its
 * port from the set it shares with the allocator, so a port is reusable once its lease is dropped
 * or overwritten. On the sending side a frame passes a size check, then the codec's encoder, and
 * only then the numbering, which stamps the payload and steps forward. The numbering can also
 * write packets straight to bytes, advancing the same counters.
 */
#include "larkspindle/telephony/rtp.h"

#include <fmt/format.h>

namespace larkspindle::telephony {

TelResult<RtpPortAllocator> RtpPortAllocator::create(std::uint16_t start, std::uint16_t end) {
  if (start < 1 || start > end) {
    return std::unexpected(
        TelephonyError::rtp(fmt::format("invalid RTP port range {}-{}", start, end)));
  }
  RtpPortAllocator a;
  a.start_ = start;
  a.end_ = end;
  a.shared_ = std::make_shared<Shared>();
  return a;
}

TelResult<RtpPortLease> RtpPortAllocator::allocate() {
  std::lock_guard lock(shared_->mu);
  // The counter is wider than a port: with `end_` at 65535, a 16-bit one would wrap to 0 and the
  // loop would never end.
  for (std::uint32_t port = start_; port <= end_; ++port) {
    if (port % 2 != 0) continue;
    const auto p = static_cast<std::uint16_t>(port);
    // `insert` tests and claims in one step under the lock. In the range 10001-10004, 10001 is
    // skipped as odd, 10002 goes first, then 10004, and a third call fails.
    if (shared_->leased.insert(p).second) return RtpPortLease(shared_, p);
  }
  return std::unexpected(
      TelephonyError::rtp(fmt::format("no available RTP ports in range {}-{}", start_, end_)));
}

std::size_t RtpPortAllocator::leased_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->leased.size();
}

RtpPortLease& RtpPortLease::operator=(RtpPortLease&& o) noexcept {
  if (this != &o) {
    // The port held so far goes back first; once the members are overwritten, nothing would
    // remember to return it.
    release();
    shared_ = std::move(o.shared_);
    port_ = o.port_;
  }
  return *this;
}

void RtpPortLease::release() {
  // A moved-from lease has a null `shared_`, so its destructor must not erase the port that now
  // belongs to another lease.
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  shared_->leased.erase(port_);
  shared_.reset();
}

TelResult<RtpPacketizer> RtpPacketizer::create(AudioCodec codec, std::uint8_t payload_type,
                                               std::uint32_t ssrc, std::uint16_t first_sequence,
                                               std::uint32_t first_timestamp,
                                               std::uint16_t frame_ms) {
  if (payload_type >= 128) {
    return std::unexpected(TelephonyError::rtp(
        fmt::format("RTP payload type must fit in 7 bits, got {}", payload_type)));
  }
  if (frame_ms == 0) {
    return std::unexpected(TelephonyError::rtp("samples_per_frame must be greater than zero"));
  }
  RtpPacketizer p;
  p.codec_ = codec;
  // Samples per millisecond times the frame length: a clock rate of 8000 and 20 ms give 8 * 20 =
  // 160. The same number becomes the timestamp step below.
  p.samples_per_frame_ = static_cast<std::size_t>(codec_clock_rate(codec) / 1000) * frame_ms;
  p.numbering_ = RtpNumbering(payload_type, ssrc, first_sequence, first_timestamp,
                              static_cast<std::uint32_t>(p.samples_per_frame_));
  p.encoder_ = LK_TRY(make_payload_encoder(codec));
  return p;
}

TelResult<std::vector<std::uint8_t>> RtpPacketizer::encode_payload(std::span<const float> frame) {
  // Checked before the encoder runs, so a frame of the wrong size cannot disturb the state it
  // carries between frames.
  if (frame.size() != samples_per_frame_) {
    return std::unexpected(TelephonyError::rtp(
        fmt::format("expected {} samples for 20ms {} frame, got {}", samples_per_frame_,
                    codec_message_name(codec_), frame.size())));
  }
  // True of a default-constructed or moved-from packetizer.
  if (!encoder_) {
    return std::unexpected(TelephonyError::codec(
        fmt::format("{} encoder is unavailable", codec_message_name(codec_))));
  }
  return encoder_->encode(frame);
}

TelResult<RtpPacket> RtpPacketizer::encode_rtp_payload(std::span<const float> frame) {
  // Encoding comes before stamping: an error returns here, and no sequence number or timestamp is
  // used up.
  auto payload = LK_TRY(encode_payload(frame));
  return numbering_.stamp(std::move(payload));
}

TelResult<std::vector<std::uint8_t>> RtpPacketizer::silence_payload() const {
  auto encoder = LK_TRY(make_payload_encoder(codec_));
  const std::vector<float> zeros(samples_per_frame_, 0.0f);
  // A few frames in, an Opus encoder has settled on silence: its packet is the one a stream of
  // silence carries.
  std::vector<std::uint8_t> payload;
  for (int i = 0; i < 3; ++i) payload = LK_TRY(encoder->encode(zeros));
  return payload;
}

RtpPacket RtpNumbering::stamp(std::vector<std::uint8_t> payload) {
  RtpPacket p;
  p.payload = std::move(payload);
  p.timestamp = timestamp_;
  p.ssrc = ssrc_;
  p.sequence = sequence_;
  p.payload_type = payload_type_;
  p.marker = marker_;
  // Unsigned arithmetic wraps as RTP expects: 65535 is followed by 0, and the timestamp wraps
  // likewise at 32 bits.
  ++sequence_;
  timestamp_ += timestamp_step_;
  marker_ = false;
  return p;
}

std::vector<std::uint8_t> RtpNumbering::wire(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  wire(payload, out);
  return out;
}

void RtpNumbering::wire(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  // The header takes the current values before they advance, as in `stamp`, so calls to either can
  // be mixed without a gap or repeat.
  RtpPacket::wire(marker_, payload_type_, sequence_, timestamp_, ssrc_, payload, out);
  ++sequence_;
  timestamp_ += timestamp_step_;
  marker_ = false;
}

}  // namespace larkspindle::telephony
