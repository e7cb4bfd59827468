#pragma once

// A call's receive path: each RTP datagram from the call's peer is parsed, judged against the
// call's timing (InboundTiming), reordered in the jitter buffer, decoded with the codec of its
// payload type, and returned as tagged Audio inputs for the call's session. A gap is waited for
// in time, not in packets: once it is given up on, it becomes one frame of silence marked as
// concealment, at the rate and under the codec name of the call's negotiated payload type; a gap
// longer than `jitter.max_ms` (an outage) is given up on whole, with one such frame. Comfort noise
// (RFC 3389) that a caller sends in its pauses takes its place in the numbering and passes nothing
// on.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspindle/base/time.h"
#include "larkspindle/session/stream_session.h"
#include "larkspindle/telephony/codecs.h"
#include "larkspindle/telephony/config.h"
#include "larkspindle/telephony/rtp.h"
#include "larkspindle/telephony/timing_policy.h"

namespace larkspindle::telephony {

enum class ParticipantRole : std::uint8_t { kUser, kClient, kBot, kUnknown };
// "user", "client", "bot", "unknown".
std::string_view role_name(ParticipantRole r);

struct PayloadFormat {
  std::uint32_t clock_rate = 8000;
  std::uint8_t payload_type = 0;
  AudioCodec codec = AudioCodec::kPcmu;
};
using PayloadTypeMap = std::map<std::uint8_t, PayloadFormat>;

// Inserts or replaces the entry. Error (Codec): "RTP payload type must fit in 7 bits, got {}".
TelResult<void> register_payload_type(PayloadTypeMap& map, std::uint8_t payload_type,
                                      AudioCodec codec);

// Writes the "telephony." metadata keys (replacing existing values).
session::TransportData tag_telephony_metadata(session::TransportData data, std::string_view call_id,
                                              std::string_view leg_id, ParticipantRole role,
                                              std::string_view codec_name,
                                              std::uint32_t sample_rate,
                                              std::optional<std::uint32_t> rtp_timestamp,
                                              std::optional<std::uint16_t> rtp_sequence);

namespace detail {
// The least transits of a model's last timing::kBaseWindow packets, rising (the first: its base):
// a fixed ring, so that a packet costs no allocation.
class Lows {
 public:
  void add(std::uint64_t n, std::chrono::nanoseconds transit);
  std::chrono::nanoseconds base() const { return at(0).second; }
  bool empty() const { return size_ == 0; }

 private:
  using Entry = std::pair<std::uint64_t, std::chrono::nanoseconds>;
  Entry& at(std::size_t i) { return ring_[(head_ + i) % ring_.size()]; }
  const Entry& at(std::size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
  std::array<Entry, timing::kBaseWindow> ring_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// One model of the caller's stream: how its three clocks (number, timestamp, arrival) relate.
// Its anchor is the newest packet played on it, against which numbers and timestamps are
// unwrapped; its base is the least transit of its recent packets.
struct Model {
  std::uint32_t ssrc = 0;
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  std::chrono::nanoseconds media{0};  // the anchor's audio time, on the call's epoch
  std::uint64_t played = 0;
  bool noise = false;  // the anchor is comfort noise
  Lows lows;
};

// A transit's slope against audio time, from running sums: how much faster than real time the
// packets of a model come (a queue draining), with no memory per packet.
struct Slope {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
  void add(double x, double y);
};

// A packet that agrees with no model yet: evidence, held.
struct Evidence {
  std::uint64_t id = 0;
  base::MonoTime arrived{};
  std::uint32_t ssrc = 0;
  std::uint32_t timestamp = 0;
  std::uint16_t seq = 0;
  bool late = false;     // on the model's numbering, later than the bound: dropped as late
  bool resumes = false;  // agrees with the model a change took in its pause
};
}  // namespace detail

// The one owner of a call's timing on the way in. timing_policy.h holds its values and states its
// rules, each with the test that needs it.
//
// A packet carries three clocks: its number, its timestamp and its arrival. The call keeps one
// model of how they relate (detail::Model): numbers one packet time apart in timestamp (more
// across a pause), timestamps against arrival within the call's jitter. A packet's transit is
// when it reached the socket less its audio time; its relative delay, its transit less the
// model's base. `arrived` is when the packet reached the gateway's socket (the kernel's stamp
// where there is one), not when the gateway read it.
//
// A packet that agrees with the model plays by it. One that does not is evidence: held, taking
// no number, for at most the bound. The model changes only when several held packets agree on a
// new one, in real time, and the model has stopped delivering (RFC 3550's probation of a new
// source): a new source or numbering, a timestamp jump and a path step are that one decision.
class InboundTiming {
 public:
  // kPlay: goes into the order; kLate: dropped as too late and counted, its number passed; kStray:
  // not the caller's: dropped and counted, taking no number; kHold: held as evidence, until
  // fates() says what becomes of it.
  enum class Verdict : std::uint8_t { kPlay, kLate, kStray, kHold };
  using Fate = std::pair<std::uint64_t, Verdict>;  // a held packet's id, and what becomes of it
  // `max`: the lateness bound (`jitter.max_ms`). Adaptive, the wait learns the call's jitter
  // between one packet time and `max`; fixed, it is `max`.
  InboundTiming(std::chrono::nanoseconds max, bool adaptive);

  // The one decision: whether a packet plays, is too late, is stray or is held (as `id`), and
  // what it changes in the model. `given_up`: its number was given up before it came; `noise`:
  // it is comfort noise (its timestamp steps say nothing of the packet time); `passed`: the order
  // has passed its number (it cannot play, and is only evidence: resumes()).
  Verdict judge(const RtpPacket& packet, std::uint32_t clock_rate, base::MonoTime arrived,
                bool given_up, std::uint64_t id = 0, bool noise = false, bool passed = false);
  // Decides on held packets whose time has come.
  void expire(base::MonoTime now);
  // What became of held packets since the last judge, in the order decided; a fate of id 0
  // marks where the model began to number its packets anew (another source, or numbers far
  // from the ones played): the order starts over there.
  const std::vector<Fate>& fates() const { return fates_; }
  void clear_fates() { fates_.clear(); }
  // When the audio numbered `seq` with RTP timestamp `timestamp` is given up on if it has not
  // come: its time on the base plus the wait (or `after`). Absent before the first packet.
  std::optional<base::MonoTime> due(std::uint16_t seq, std::uint32_t timestamp,
                                    std::optional<std::chrono::nanoseconds> after = {}) const;
  // When held packets are next decided on if no packet comes (absent when none are held).
  std::optional<base::MonoTime> hold_until() const;
  // How long past its time on the base a missing packet is waited for.
  std::chrono::nanoseconds wait() const;
  std::chrono::nanoseconds max() const { return max_; }
  bool started() const { return started_; }
  // Whether a packet agrees with the model that a change replaced in its pause: its own stream
  // resuming, evidence even where the model that replaced it has played its number.
  bool resumes(const RtpPacket& packet, base::MonoTime arrived) const;
  // The source whose packets the model plays.
  std::uint32_t ssrc() const { return model_.ssrc; }
  // How often the model changed.
  std::uint64_t retimings() const { return retimings_; }

 private:
  using Model = detail::Model;
  using Evidence = detail::Evidence;
  std::chrono::nanoseconds media(const Model& m, std::uint32_t timestamp) const;
  std::chrono::nanoseconds transit(const Model& m, std::uint32_t timestamp,
                                   base::MonoTime arrived) const;
  // Whether a packet's number and timestamp agree with `m`'s: a packet time per number from the
  // anchor's (kInStep), or at least that, the same way (kPause: a pause between them).
  enum class Numbered : std::uint8_t { kNo, kPause, kInStep };
  Numbered numbered(const Model& m, std::uint32_t ssrc, std::uint16_t seq,
                    std::uint32_t timestamp) const;
  // The number and the timestamp agree, and the timestamp agrees with the arrival.
  bool agrees(const Model& m, const RtpPacket& packet, base::MonoTime arrived) const;
  void play(Model& m, const RtpPacket& packet, base::MonoTime arrived, bool noise);
  // The caller's packet time in ticks: as its packets showed it, else kPacket's.
  std::uint32_t ticks_per_packet() const {
    return step_ != 0 ? step_
                      : static_cast<std::uint32_t>(clock_rate_ * timing::kPacket.count() / 1000);
  }
  // The same as a duration.
  std::chrono::nanoseconds packet_time() const {
    return std::chrono::nanoseconds(std::int64_t{ticks_per_packet()} * 1'000'000'000 / clock_rate_);
  }
  void learn(base::MonoTime arrived, std::chrono::nanoseconds relative);
  std::chrono::nanoseconds peak() const;
  // When the model has stopped delivering: the packet after its newest is due and has not come.
  base::MonoTime stopped_at() const;
  // When held packets that agree are decided on again: once the model has stopped (and, for a
  // run handed over at once, settled_at_ has passed).
  base::MonoTime retry_at() const;
  // Takes the held packets that agree with `newest` as the model, when they may; true if taken.
  bool try_model(const Evidence& newest, base::MonoTime now, bool at_bound);
  void decide(std::size_t i, Verdict v);
  // Whether the packets since the last change of model show a queue draining.
  bool draining() const;

  std::chrono::nanoseconds max_;
  bool adaptive_;
  bool started_ = false;
  bool waiting_ = false;  // held packets that agree wait only for the model to stop
  // A run handed over at once waits until a packet time after its newest packet came.
  base::MonoTime settled_at_{};
  std::uint32_t clock_rate_ = 8000;
  std::uint32_t step_ = 0;  // RTP ticks per packet, as the caller's packets show (0: not yet)
  base::MonoTime epoch_{};
  Model model_;
  // The model before the last change, while the packets since then may still show a queue
  // draining (those numbered before `from_` are judged on it as well).
  std::optional<Model> previous_;
  std::uint16_t from_ = 0;
  // The model a change replaced once it had stopped (a pause), while its stream may resume: a
  // run that agrees with it takes it back without waiting for the model that replaced it to stop.
  std::optional<Model> paused_;
  detail::Slope since_;  // the transits since the change, against audio time (ms)
  // The change was taken from packets late on the old model's numbering (what a queue that
  // stalled hands over as well): on probation until its packets show real time.
  bool probation_ = false;
  bool drained_ = false;  // a queue drains: what it delivers on the model's numbering is late
  // The most a packet was later than the base, per second, over timing::kJitterMemory.
  std::array<std::pair<base::MonoTime, std::chrono::nanoseconds>,
             static_cast<std::size_t>(timing::kJitterMemory.count()) + 1>
      jitter_{};
  std::size_t jitter_head_ = 0;
  std::array<Evidence, timing::kHeld> held_{};
  std::size_t held_count_ = 0;  // held_[0..held_count_), oldest first
  std::vector<Fate> fates_;
  std::uint64_t retimings_ = 0;
};

class RtpReceiver {
 public:
  // `primary_payload_type`: the negotiated payload type, whose codec and rate concealment
  // frames carry; when absent or not in the table, the assumed payload type of the first codec
  // table row whose one is in the table, else payload type 0 at 8000 Hz.
  RtpReceiver(std::string call_id, std::string leg_id, ParticipantRole role,
              PayloadTypeMap payload_types, std::size_t jitter_depth,
              std::optional<std::uint8_t> primary_payload_type = std::nullopt);
  // A call's receive state whose wait for a missing packet learns the call's network, up to
  // `jitter.max_ms`, which also bounds how late audio may be (InboundTiming); the one above waits
  // `jitter_depth` packet times, and takes as much lateness, fixed.
  RtpReceiver(std::string call_id, std::string leg_id, ParticipantRole role,
              PayloadTypeMap payload_types, const JitterSettings& jitter,
              std::optional<std::uint8_t> primary_payload_type = std::nullopt);

  // Zero or more inputs for the session, a concealment frame before the packets it releases.
  // Errors: the packet parse error, or a decode error (the other packets released by the same
  // datagram are then lost).
  // A packet that reached the socket (at `arrived`: the datagram's arrival stamp, not the time
  // it was read) too late to be useful is dropped and counted (late_frames; InboundTiming), and
  // so is one whose number was given up before it came; one that the caller's model never
  // takes is dropped without taking its number (stray_frames). A packet already played or
  // waiting changes no timing. Gaps due by `arrived` are given up as well (release_due).
  TelResult<std::vector<session::TransportData>> handle_incoming_rtp(
      std::span<const std::uint8_t> datagram, base::MonoTime arrived);
  TelResult<std::vector<session::TransportData>> handle_incoming_rtp(
      std::span<const std::uint8_t> datagram) {
    return handle_incoming_rtp(datagram, base::MonoTime::clock::now());
  }
  TelResult<session::TransportData> decode_rtp_payload(const RtpPacket& packet);
  // When the receiver next has something to decide (a gap waited for long enough, or packets
  // held): its owner calls release_due then, whether or not packets came.
  std::optional<base::MonoTime> next_deadline() const;
  // Gives up what is due at `now`: one concealment frame per missing packet (one for a whole gap
  // longer than `jitter.max_ms`), then the packets behind it.
  TelResult<std::vector<session::TransportData>> release_due(base::MonoTime now);

  const PayloadTypeMap& payload_types() const { return payload_types_; }
  // Whether packets of `payload_type` belong to the call: a type of the table, or comfort noise.
  bool carries(std::uint8_t payload_type) const {
    return payload_type == kComfortNoise || payload_types_.contains(payload_type);
  }
  // Comfort noise (RFC 3389, static payload type 13, unless the table maps 13 to a codec): what a
  // caller sends in its pauses instead of audio. It takes its place in the numbering and its
  // timing counts like any packet's, but it carries no audio: nothing is passed on for it, as for
  // a pause without it.
  static constexpr std::uint8_t kComfortNoise = 13;
  bool comfort_noise(std::uint8_t payload_type) const {
    return payload_type == kComfortNoise && !payload_types_.contains(payload_type);
  }
  std::uint32_t primary_clock_rate() const { return primary_clock_rate_; }
  std::size_t plc_frame_samples() const { return plc_frame_samples_; }
  const JitterBuffer& jitter() const { return jitter_; }
  const InboundTiming& timing() const { return timing_; }
  std::uint64_t concealed_frames() const { return concealed_; }
  std::uint64_t late_frames() const { return late_; }
  std::uint64_t stray_frames() const { return stray_; }

 private:
  RtpReceiver(std::string call_id, std::string leg_id, ParticipantRole role,
              PayloadTypeMap payload_types, InboundTiming timing,
              std::optional<std::uint8_t> primary_payload_type);
  session::TransportData concealment_frame(std::uint16_t seq) const;
  TelResult<void> drain(std::vector<session::TransportData>& out);
  std::uint32_t rate_of(const RtpPacket& packet) const;
  // One parsed packet, as the model judges it; then what is due.
  TelResult<void> receive(RtpPacket packet, base::MonoTime arrived,
                          std::vector<session::TransportData>& out);
  // When the gap before the first waiting packet is given up on.
  std::optional<base::MonoTime> gap_due() const;
  TelResult<void> give_up_due(base::MonoTime now, std::vector<session::TransportData>& out);
  // Plays or drops what the model held, once it has decided.
  void settle();
  // Puts a packet the model plays into the order.
  void push(RtpPacket packet);
  void restart_order();
  // The batch a step released, or the step's error; with the error, the batch waits for the
  // next call (next_deadline is due at once), so a payload that does not decode costs only its
  // own frame, not the audio released beside it.
  TelResult<std::vector<session::TransportData>> deliver(TelResult<void> step,
                                                         std::vector<session::TransportData> out);
  void remember_given_up(std::uint16_t seq);

  std::string call_id_;
  std::string leg_id_;
  JitterBuffer jitter_;
  // One decoder per codec of the table; absent when it could not be made.
  std::map<AudioCodec, std::unique_ptr<PayloadDecoder>> decoders_;
  PayloadTypeMap payload_types_;
  std::size_t plc_frame_samples_ = 160;
  std::uint32_t primary_clock_rate_ = 8000;
  ParticipantRole role_;
  std::uint8_t primary_payload_type_ = 0;
  std::uint64_t concealed_ = 0;
  InboundTiming timing_;
  std::uint64_t late_ = 0;
  std::uint64_t stray_ = 0;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, RtpPacket>> held_;  // what the model holds, by id
  std::vector<session::TransportData> undelivered_;        // released beside a decode error
  // Numbers given up on, a ring of the last JitterBuffer::kPlayedWindow: a packet of one of them
  // is late.
  std::vector<std::uint16_t> given_up_;
  std::size_t given_up_head_ = 0;
  // What the order played of late, one slot per number modulo JitterBuffer::kPlayedWindow: a
  // copy of one (its source, number and timestamp) never plays again, whatever model takes it and
  // though the order started over since.
  struct Played {
    std::uint32_t ssrc = 0;
    std::uint32_t timestamp = 0;
    std::uint16_t seq = 0;
    bool valid = false;
  };
  std::vector<Played> played_ = std::vector<Played>(JitterBuffer::kPlayedWindow);
  Played& played_slot(const RtpPacket& packet) {
    return played_[packet.sequence % JitterBuffer::kPlayedWindow];
  }
  std::uint32_t timestamp_step_ = 160;  // RTP ticks per packet, as the caller sends them
  std::optional<std::pair<std::uint16_t, std::uint32_t>> last_out_;  // sequence, timestamp
};

}  // namespace larkspindle::telephony
