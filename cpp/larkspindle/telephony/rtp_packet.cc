// RtpPacket's wire form and the jitter buffer: the parts of rtp.h that need no codec.
#include <fmt/format.h>

#include "larkspindle/telephony/rtp.h"

namespace larkspindle::telephony {

// Turns RTP datagrams into packets and back, and puts received packets into sequence order. parse
// checks the length before reading each variable part of the header, so a short datagram becomes
// an error. The jitter buffer turns on next_, the sequence number due out next: push and discard
// file packets at or ahead of it, pop hands out the run that starts there and stops at a hole, and
// skip_missing or skip_gap step over the hole. Numbers passed are remembered in played_, so
// repeats are recognised until restart.
TelResult<RtpPacket> RtpPacket::parse(std::span<const std::uint8_t> d) {
  auto fail = [](std::string t) { return std::unexpected(TelephonyError::rtp(std::move(t))); };
  if (d.size() < 12) return fail(fmt::format("RTP packet too short: {} bytes", d.size()));
  const unsigned version = d[0] >> 6;
  if (version != 2) return fail(fmt::format("unsupported RTP version: {}", version));
  const std::size_t csrc = d[0] & 0x0F;
  std::size_t header = 12 + 4 * csrc;
  if (d.size() < header) return fail(fmt::format("RTP packet too short for {} CSRC entries", csrc));
  if (d[0] & 0x10) {
    if (d.size() < header + 4) return fail("RTP packet too short for extension header");
    // The length counts 32-bit words after the extension's own four bytes: a value of 2 moves a
    // 12-byte header's end to 24.
    const std::size_t words = (static_cast<std::size_t>(d[header + 2]) << 8) | d[header + 3];
    header += 4 + 4 * words;
    if (d.size() < header) {
      return fail(fmt::format("RTP packet too short for extension payload of {} words", words));
    }
  }
  RtpPacket p;
  p.marker = (d[1] & 0x80) != 0;
  p.payload_type = d[1] & 0x7F;
  p.sequence = static_cast<std::uint16_t>((d[2] << 8) | d[3]);
  p.timestamp =
      (std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) | (std::uint32_t{d[6]} << 8) | d[7];
  p.ssrc = (std::uint32_t{d[8]} << 24) | (std::uint32_t{d[9]} << 16) | (std::uint32_t{d[10]} << 8) |
           d[11];
  p.payload.assign(d.begin() + static_cast<std::ptrdiff_t>(header), d.end());
  return p;
}

std::vector<std::uint8_t> RtpPacket::serialize() const {
  return wire(marker, payload_type, sequence, timestamp, ssrc, payload);
}

std::vector<std::uint8_t> RtpPacket::wire(bool marker, std::uint8_t payload_type,
                                          std::uint16_t sequence, std::uint32_t timestamp,
                                          std::uint32_t ssrc,
                                          std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  wire(marker, payload_type, sequence, timestamp, ssrc, payload, out);
  return out;
}

void RtpPacket::wire(bool marker, std::uint8_t payload_type, std::uint16_t sequence,
                     std::uint32_t timestamp, std::uint32_t ssrc,
                     std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  // A buffer used again allocates nothing: the pacer writes every packet it sends this way.
  out.resize(12 + payload.size());
  out[0] = 0x80;
  // payload_type must stay below 128, or its top bit would set the marker.
  out[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | payload_type);
  out[2] = static_cast<std::uint8_t>(sequence >> 8);
  out[3] = static_cast<std::uint8_t>(sequence);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
    out[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  }
  std::copy(payload.begin(), payload.end(), out.begin() + 12);
}

// The set answers lookups and the ring remembers insertion order, so the oldest number is
// forgotten once kPlayedWindow are held. A number already present returns early and keeps one
// place in the ring.
void JitterBuffer::mark_played(std::uint16_t seq) {
  if (!played_.insert(seq).second) return;
  if (played_order_.size() < kPlayedWindow) {
    played_order_.push_back(seq);
    return;
  }
  played_.erase(played_order_[played_head_]);
  played_order_[played_head_] = seq;
  played_head_ = (played_head_ + 1) % kPlayedWindow;
}

JitterBuffer::Push JitterBuffer::push(RtpPacket packet) {
  const std::uint16_t seq = packet.sequence;
  if (!next_) {
    next_ = seq;
    pending_.emplace(seq, Waiting{std::move(packet)});
    return Push::kAccepted;
  }
  if (!near(seq)) return Push::kLate;
  // Tested before the half-range check, so a repeat of a played number counts as a duplicate, not
  // as late.
  if (played_.contains(seq)) return Push::kDuplicate;
  if (pending_.contains(seq)) return Push::kDuplicate;
  // The 16-bit difference wraps: with next_ at 65534, number 2 is 4 ahead, while 65533 gives 65535
  // and is behind.
  if (static_cast<std::uint16_t>(seq - *next_) >= 32768) return Push::kLate;
  pending_.emplace(seq, Waiting{std::move(packet)});
  return Push::kAccepted;
}

bool JitterBuffer::near(std::uint16_t seq) const {
  if (!next_) return true;
  const auto ahead = static_cast<std::uint16_t>(seq - *next_);
  return ahead < kResyncGap || ahead > 65536 - kResyncGap;
}

// True exactly when push would accept the number; the two must change together.
bool JitterBuffer::accepts(std::uint16_t seq) const {
  if (!next_) return true;
  return near(seq) && !played_.contains(seq) && !pending_.contains(seq) &&
         static_cast<std::uint16_t>(seq - *next_) < 32768;
}

std::optional<RtpPacket> JitterBuffer::pop() {
  while (next_) {
    auto it = pending_.find(*next_);
    if (it == pending_.end()) return std::nullopt;
    const bool discarded = it->second.discarded;
    RtpPacket p = std::move(it->second.packet);
    pending_.erase(it);
    mark_played(*next_);
    next_ = static_cast<std::uint16_t>(*next_ + 1);
    // A discarded packet uses up its number but yields nothing, so the loop goes on to the
    // following one.
    if (!discarded) return p;
  }
  return std::nullopt;
}

// Call only when nothing waits at next_: a packet there would stay in pending_ behind next_ and
// upset first().
void JitterBuffer::skip_missing() {
  if (!next_) return;
  mark_played(*next_);
  next_ = static_cast<std::uint16_t>(*next_ + 1);
}

void JitterBuffer::discard(RtpPacket packet) {
  const std::uint16_t seq = packet.sequence;
  if (!accepts(seq)) return;
  if (!next_) {
    next_ = static_cast<std::uint16_t>(seq + 1);
    mark_played(seq);
    return;
  }
  // The emptied entry holds the number's place, so pop does not stop there as at a hole.
  packet.payload.clear();
  pending_.emplace(seq, Waiting{std::move(packet), true});
}

// Needs next_ set and pending_ not empty.
std::map<std::uint16_t, JitterBuffer::Waiting>::const_iterator JitterBuffer::first() const {
  // Every waiting number is less than kResyncGap ahead of `next`: the first in sequence order
  // is the first at or after it, wrapping past 65535.
  auto it = pending_.lower_bound(*next_);
  if (it == pending_.end()) it = pending_.begin();
  return it;
}

std::size_t JitterBuffer::gap() const {
  if (!next_ || pending_.empty()) return 0;
  // With next_ at 65534 and 1 the first waiting, the gap is 3.
  return static_cast<std::uint16_t>(first()->first - *next_);
}

const RtpPacket* JitterBuffer::first_waiting() const {
  if (!next_ || pending_.empty()) return nullptr;
  return &first()->second.packet;
}

bool JitterBuffer::first_waiting_discarded() const {
  return next_ && !pending_.empty() && first()->second.discarded;
}

void JitterBuffer::skip_gap() {
  // gap() is read once, since each skip moves next_.
  for (std::size_t n = gap(); n > 0; --n) skip_missing();
}

void JitterBuffer::restart() {
  pending_.clear();
  // Played numbers must go too, or a new run that reuses them would be refused as duplicates.
  played_.clear();
  played_order_.clear();
  played_head_ = 0;
  next_.reset();
  ++resyncs_;
}

}  // namespace larkspindle::telephony
