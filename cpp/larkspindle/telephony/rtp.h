#pragma once

// RTP machinery of a call, independent of SIP: the packet with its wire form, the allocator of
// local RTP ports, the sender state that numbers fixed-size frames, and the receive-side jitter
// buffer that puts packets back in sequence order.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "larkspindle/telephony/codecs.h"
#include "larkspindle/telephony/config.h"

namespace larkspindle::telephony {

struct RtpPacket {
  std::vector<std::uint8_t> payload;  // after the header, CSRC list and extension
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::uint16_t sequence = 0;
  std::uint8_t payload_type = 0;  // 0..127
  bool marker = false;

  // Errors (Rtp): "RTP packet too short: {} bytes", "unsupported RTP version: {}",
  // "RTP packet too short for {} CSRC entries", "RTP packet too short for extension header",
  // "RTP packet too short for extension payload of {} words". Padding stays in the payload.
  static TelResult<RtpPacket> parse(std::span<const std::uint8_t> datagram);
  // Version 2, no padding, extension or CSRC: 12 + payload bytes.
  std::vector<std::uint8_t> serialize() const;
  // The wire form of a packet with these header fields and payload (as serialize writes it).
  static std::vector<std::uint8_t> wire(bool marker, std::uint8_t payload_type,
                                        std::uint16_t sequence, std::uint32_t timestamp,
                                        std::uint32_t ssrc, std::span<const std::uint8_t> payload);
  // The same into `out`, whose capacity is used again.
  static void wire(bool marker, std::uint8_t payload_type, std::uint16_t sequence,
                   std::uint32_t timestamp, std::uint32_t ssrc,
                   std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);
};

// Hands out even ports of an inclusive range, lowest free first. Thread-safe: the leased set is
// behind a mutex shared with every lease.
class RtpPortLease;
class RtpPortAllocator {
 public:
  // Error (Rtp): "invalid RTP port range {}-{}" unless 1 <= start <= end.
  static TelResult<RtpPortAllocator> create(std::uint16_t start, std::uint16_t end);
  // Error (Rtp): "no available RTP ports in range {}-{}".
  TelResult<RtpPortLease> allocate();
  std::size_t leased_count() const;

 private:
  struct Shared {
    std::mutex mu;
    std::set<std::uint16_t> leased;
  };
  std::uint16_t start_ = 0;
  std::uint16_t end_ = 0;
  std::shared_ptr<Shared> shared_;
  friend class RtpPortLease;
};

// One leased port; dropping it returns the port.
class RtpPortLease {
 public:
  RtpPortLease(RtpPortLease&& o) noexcept : shared_(std::move(o.shared_)), port_(o.port_) {}
  RtpPortLease& operator=(RtpPortLease&& o) noexcept;
  RtpPortLease(const RtpPortLease&) = delete;
  RtpPortLease& operator=(const RtpPortLease&) = delete;
  ~RtpPortLease() { release(); }
  std::uint16_t port() const { return port_; }
  // Leased ports bind the IPv4 unspecified address.
  static constexpr const char* kBindAddress = "0.0.0.0";

 private:
  RtpPortLease(std::shared_ptr<RtpPortAllocator::Shared> shared, std::uint16_t port)
      : shared_(std::move(shared)), port_(port) {}
  void release();
  std::shared_ptr<RtpPortAllocator::Shared> shared_;
  std::uint16_t port_ = 0;
  friend class RtpPortAllocator;
};

// The wire clock of one outbound stream: numbers and stamps each packet as it leaves. Sequence
// numbers are consecutive and timestamps one frame apart, whatever the time between packets; the
// marker bit is on the stream's first packet.
class RtpNumbering {
 public:
  RtpNumbering() = default;
  RtpNumbering(std::uint8_t payload_type, std::uint32_t ssrc, std::uint16_t first_sequence,
               std::uint32_t first_timestamp, std::uint32_t timestamp_step)
      : ssrc_(ssrc),
        timestamp_(first_timestamp),
        timestamp_step_(timestamp_step),
        sequence_(first_sequence),
        payload_type_(payload_type) {}
  // The next packet around `payload` (its header numbered and stamped); the clock moves on.
  RtpPacket stamp(std::vector<std::uint8_t> payload);
  // The same in wire form: the 12-byte header, then the payload.
  std::vector<std::uint8_t> wire(std::span<const std::uint8_t> payload);
  // The same into `out`, whose capacity is used again.
  void wire(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

  std::uint16_t sequence() const { return sequence_; }
  std::uint32_t timestamp() const { return timestamp_; }
  std::uint32_t timestamp_step() const { return timestamp_step_; }
  std::uint32_t ssrc() const { return ssrc_; }

 private:
  std::uint32_t ssrc_ = 0;
  std::uint32_t timestamp_ = 0;
  std::uint32_t timestamp_step_ = 0;
  std::uint16_t sequence_ = 0;
  std::uint8_t payload_type_ = 0;
  bool marker_ = true;
};

// The sending state of one call: one packet per frame of samples_per_frame samples. Until the
// call's paced stream takes the wire clock over (numbering()), encode_rtp_payload numbers the
// frames; from then on encode_payload only encodes them, in order (an Opus encoder carries state
// from frame to frame), and the stream numbers what it sends.
class RtpPacketizer {
 public:
  // Errors: Rtp "RTP payload type must fit in 7 bits, got {}", Rtp "samples_per_frame must be
  // greater than zero", or the Opus encoder's Codec error.
  static TelResult<RtpPacketizer> create(AudioCodec codec, std::uint8_t payload_type,
                                         std::uint32_t ssrc, std::uint16_t first_sequence,
                                         std::uint32_t first_timestamp, std::uint16_t frame_ms);
  // Error (Rtp): "expected {} samples for 20ms {} frame, got {}"; a failure advances nothing.
  TelResult<RtpPacket> encode_rtp_payload(std::span<const float> frame);
  // The frame's payload, not numbered. Same error as encode_rtp_payload.
  TelResult<std::vector<std::uint8_t>> encode_payload(std::span<const float> frame);
  // A frame of digital silence in the call's codec, made by an encoder of its own (the call's
  // encoder state is untouched). Errors: the codec's creation or encoding error.
  TelResult<std::vector<std::uint8_t>> silence_payload() const;

  std::size_t samples_per_frame() const { return samples_per_frame_; }
  // Where the numbering stands: the next packet's number, timestamp and marker bit.
  const RtpNumbering& numbering() const { return numbering_; }
  std::uint16_t sequence() const { return numbering_.sequence(); }
  std::uint32_t timestamp() const { return numbering_.timestamp(); }
  std::uint32_t ssrc() const { return numbering_.ssrc(); }
  AudioCodec codec() const { return codec_; }

 private:
  std::size_t samples_per_frame_ = 0;
  std::unique_ptr<PayloadEncoder> encoder_;
  RtpNumbering numbering_;
  AudioCodec codec_ = AudioCodec::kPcmu;
};

// Reorders one call's packets. Packets are handed out strictly in sequence order; gaps close
// only through skip_missing (one number), skip_gap (all of it) or discard (a number whose packet
// came and was dropped). The window is bounded: `played` remembers only recent numbers. A packet
// far from the expected number is never taken: whether the sender started a new numbering is its
// owner's decision (RtpReceiver), which then calls restart().
class JitterBuffer {
 public:
  enum class Push { kAccepted, kLate, kDuplicate };
  // How far (in packets, either way) a number may be from the expected one and still belong to
  // the numbering being played.
  static constexpr std::uint16_t kResyncGap = 256;
  // How many recent numbers `played` keeps.
  static constexpr std::size_t kPlayedWindow = 512;

  explicit JitterBuffer(std::size_t depth) : depth_(depth == 0 ? 1 : depth) {}
  Push push(RtpPacket packet);
  // True when push would take a packet numbered `seq` (kAccepted), changing nothing.
  bool accepts(std::uint16_t seq) const;
  // True when `seq` belongs to the numbering being played (less than kResyncGap from the
  // expected number either way), or nothing was played yet.
  bool near(std::uint16_t seq) const;
  std::optional<RtpPacket> pop();
  void skip_missing();
  // The packet came and was dropped: the order passes its number without waiting or concealing.
  void discard(RtpPacket packet);
  // Missing numbers before the first waiting packet (0 when none waits, or `next` does).
  std::size_t gap() const;
  // Gives up on the whole gap at once: `next` moves to the first waiting packet.
  void skip_gap();
  // The first packet waiting behind the gap (nullptr when none waits).
  const RtpPacket* first_waiting() const;
  // True when that packet came and was dropped (discard).
  bool first_waiting_discarded() const;
  // Forgets the numbering: the next packet pushed starts a new one.
  void restart();
  std::size_t pending_count() const { return pending_.size(); }
  // A count of packets, for a caller that waits for one (the receiver waits in time).
  std::size_t depth() const { return depth_; }
  void set_depth(std::size_t depth) { depth_ = depth == 0 ? 1 : depth; }
  std::optional<std::uint16_t> next() const { return next_; }
  std::uint64_t resyncs() const { return resyncs_; }

 private:
  struct Waiting {
    RtpPacket packet;
    bool discarded = false;
  };
  void mark_played(std::uint16_t seq);
  std::map<std::uint16_t, Waiting>::const_iterator first() const;
  std::size_t depth_;
  std::set<std::uint16_t> played_;
  std::vector<std::uint16_t> played_order_;  // ring of what `played_` holds, oldest first
  std::size_t played_head_ = 0;
  std::map<std::uint16_t, Waiting> pending_;
  std::optional<std::uint16_t> next_;
  std::uint64_t resyncs_ = 0;
};

}  // namespace larkspindle::telephony
