#pragma once

// A call's receive path: each RTP datagram from the call's peer is parsed, judged against the
// call's timing (InboundTiming), reordered in the jitter buffer, decoded with the codec of its
// payload type, and returned as tagged Audio inputs for the call's session. A gap is waited for
// in time, not in packets: once it is given up on, it becomes one frame of silence marked as
// concealment, at the rate and under the codec name of the call's negotiated payload type; a gap
// longer than `jitter.max_ms` (an outage) is given up on whole, with one such frame. Comfort noise
// (RFC 3389) that a caller sends in its pauses takes its place in the numbering and passes nothing
// on.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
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
// A timing of the caller's: the newest packet it played on time (its anchor, against which every
// other timestamp is unwrapped) and the least transits of its recent on-time packets.
struct TimingLine {
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  std::chrono::nanoseconds media{0};  // the anchor's audio time from the call's first packet
  std::uint64_t on_time = 0;          // on-time packets so far, numbering `lows`
  // The least transits of the last timing::kBaseWindow on-time packets, rising (front: the base).
  std::deque<std::pair<std::uint64_t, std::chrono::nanoseconds>> lows;
};

// Packets beyond the call's timing, from the same sender's numbering (timestamps that follow
// their numbers one packet time apart), with what they show.
struct TimingRun {
  bool after_pause = false;  // began after a pause in arrivals or with a marker bit
  bool stale = false;        // shown to drain faster than real time: dropped as late
  base::MonoTime since{};    // its first packet's arrival
  // Late on the call's own numbering, as what a queue that stalled hands over is.
  bool queue_like = false;
  std::uint16_t first_seq = 0;  // its first packet's number and timestamp
  std::uint32_t first_timestamp = 0;
  std::uint16_t lowest_seq = 0;
  std::uint16_t top_seq = 0;  // its highest number, and that packet's timestamp
  std::uint32_t top_timestamp = 0;
  double first_transit = 0;  // ms
  double least_transit = 0;
  std::set<std::uint16_t> numbers;
  std::deque<std::pair<double, double>> points;  // (media ms, transit ms)
  // What becomes of each packet held, in the order held, if the run is not taken: kLate (the
  // caller's own packet, on the call's numbering: dropped, its number passed) or kStray.
  std::vector<std::uint8_t> dropped_as;
};
}  // namespace detail

// The one owner of a call's timing on the way in: how late each packet of the caller is, how long
// a missing packet is waited for, which audio is too late to play, and when the caller's timing
// itself has moved. timing_policy.h holds the values and states the rules; judge() is where they
// are decided.
//
// A packet's transit is when it reached the socket less its RTP timestamp (on the clock of the
// call's first packet); the call's base is the least transit of its recent on-time packets, and a
// packet's relative delay is its transit less the base. `arrived` is when the packet reached the
// gateway's socket (the kernel's stamp where there is one), not when the gateway read it.
//
// A timestamp is evidence, not truth: a packet beyond the call's timing moves nothing on its own.
// It is held, with no number taken, until the caller's stream as a whole shows what it is: the
// caller's new timing (several packets that agree with one another and with their arrival, while
// the timing they would replace has stopped), a queue draining (dropped as late), or not the
// caller's (dropped and counted as stray).
class InboundTiming {
 public:
  // kPlay: goes into the order; kLate: dropped as too late and counted, its number passed; kStray:
  // not the caller's timing: dropped and counted, taking no number; kHold: kept aside, taking no
  // number, until the caller's stream shows what it is (take_fates then says what becomes of each
  // packet held).
  enum class Verdict : std::uint8_t { kPlay, kLate, kStray, kHold };
  // `max`: the lateness bound (`jitter.max_ms`). Adaptive, the wait learns the call's jitter
  // between one packet time and `max`; fixed, it is `max`.
  InboundTiming(std::chrono::nanoseconds max, bool adaptive);

  // The one decision: whether a packet of the call's numbering plays, is too late, is stray or is
  // held, and what it changes in the call's timing. `given_up`: its number was given up before it
  // came (it is late, and learnt from if its timestamp agrees with its number, never played).
  Verdict judge(const RtpPacket& packet, std::uint32_t clock_rate, base::MonoTime arrived,
                bool given_up);
  // When the audio numbered `seq` with RTP timestamp `timestamp` is given up on if it has not
  // come: its time on the base plus the wait. Absent before the first packet.
  std::optional<base::MonoTime> due(std::uint16_t seq, std::uint32_t timestamp) const;
  // What becomes of each packet held (kHold) since the last call, in the order held, once that
  // is decided (kPlay, kLate or kStray); empty until then.
  std::vector<Verdict> take_fates();
  // When packets held are next looked at again if no packet comes (absent when none are held).
  std::optional<base::MonoTime> hold_until() const;
  // Decides on held packets whose time has come: a run that agrees is taken once the timing it
  // would replace has stopped; one that has not agreed within the bound is dropped.
  void expire(base::MonoTime now);
  // How long past its time on the base a missing packet is waited for.
  std::chrono::nanoseconds wait() const;
  std::chrono::nanoseconds max() const { return max_; }
  // A new source or numbering, its first packets with their arrivals: the timing starts over
  // from the one of them that came soonest after its time (a queue may hand the first over late,
  // all at once). The jitter learnt is the network's and is kept.
  void restart(std::span<const std::pair<RtpPacket, base::MonoTime>> first,
               std::uint32_t clock_rate);
  // A packet on the call's own numbering (however far from the numbers played), later than the
  // bound: what a queue that stalled hands over, not a new numbering.
  bool stale(const RtpPacket& packet, base::MonoTime arrived) const;
  // How often the caller's timing was found to have moved.
  std::uint64_t retimings() const { return retimings_; }

 private:
  using Line = detail::TimingLine;
  using Run = detail::TimingRun;
  enum class Evidence : std::uint8_t { kUnsure, kRealTime, kDraining };
  std::chrono::nanoseconds media(const Line& line, std::uint32_t timestamp) const;
  std::chrono::nanoseconds transit(const Line& line, std::uint32_t timestamp,
                                   base::MonoTime arrived) const;
  static std::chrono::nanoseconds base(const Line& line) { return line.lows.front().second; }
  // Whether the packet's timestamp goes the way its number does from the line's anchor, and
  // whether it lies on the anchor's numbering (one packet time per number).
  bool follows(const Line& line, const RtpPacket& packet) const;
  bool on_line(const Line& line, const RtpPacket& packet) const;
  void note_on_time(Line& line, const RtpPacket& packet, std::chrono::nanoseconds transit);
  void learn(base::MonoTime arrived, std::chrono::nanoseconds relative);
  std::chrono::nanoseconds peak() const;
  Evidence evidence(const std::deque<std::pair<double, double>>& points) const;
  // The run's last timing::kRunEvidence packets agree with their arrival.
  bool agrees(const Run& run) const;
  bool joins(const Run& run, const RtpPacket& packet, bool pause) const;
  // Ends the run held: each packet held is dropped as it would be on its own.
  void drop_run();
  // The run held becomes the caller's timing.
  void take_run(base::MonoTime arrived);

  std::chrono::nanoseconds max_;
  bool adaptive_;
  bool started_ = false;
  std::uint32_t clock_rate_ = 8000;
  std::uint32_t step_ = 160;  // RTP ticks per packet, as the caller's on-time packets show
  base::MonoTime epoch_{};
  base::MonoTime last_arrived_{};
  base::MonoTime last_on_time_{};  // the last packet that played on the call's timing
  Line line_;
  // The timing before the last re-timing: the packets numbered before `line_from_` are still
  // judged on it, and the call goes back to it if the new one turns out to be a queue draining.
  std::optional<Line> previous_;
  std::uint16_t line_from_ = 0;
  // A new timing taken from packets on the old numbering (what a queue that stalled delivers as
  // well): its transits until they show real time, or that it drains.
  std::optional<std::deque<std::pair<double, double>>> probation_;
  // The most a packet was later than the base, per second, over timing::kJitterMemory.
  std::deque<std::pair<base::MonoTime, std::chrono::nanoseconds>> jitter_;
  std::optional<Run> run_;
  std::vector<Verdict> fates_;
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
  // so is one whose number was given up before it came; one whose timing is not the caller's is
  // dropped without taking its number (stray_frames). A packet already played or waiting, or
  // far from the numbering being played, changes no timing; a new numbering or source is taken
  // only once the one being played has stopped arriving for the wait plus a packet time. Gaps
  // due by `arrived` are given up as well (release_due).
  TelResult<std::vector<session::TransportData>> handle_incoming_rtp(
      std::span<const std::uint8_t> datagram, base::MonoTime arrived);
  TelResult<std::vector<session::TransportData>> handle_incoming_rtp(
      std::span<const std::uint8_t> datagram) {
    return handle_incoming_rtp(datagram, base::MonoTime::clock::now());
  }
  TelResult<session::TransportData> decode_rtp_payload(const RtpPacket& packet);
  // When the receiver next has something to give up on (a gap waited for long enough, or a new
  // numbering to take): its owner calls release_due then, whether or not packets came.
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
  // One parsed packet: taken, held or kept as a candidate numbering; then what is due.
  TelResult<void> receive(RtpPacket packet, base::MonoTime arrived,
                          std::vector<session::TransportData>& out);
  // A packet of the numbering being played.
  TelResult<void> take(RtpPacket packet, base::MonoTime arrived,
                       std::vector<session::TransportData>& out);
  // When the gap before the first waiting packet is given up on.
  std::optional<base::MonoTime> gap_due() const;
  std::optional<base::MonoTime> restart_due() const;
  TelResult<void> give_up_due(base::MonoTime now, std::vector<session::TransportData>& out);
  // Plays or drops what the timing held, once it has decided.
  TelResult<void> settle(std::vector<session::TransportData>& out);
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
  std::optional<std::uint32_t> ssrc_;  // of the numbering being played
  base::MonoTime heard_{};             // when that numbering last delivered a packet
  // Consecutive packets of another source or numbering, with their arrivals: a restart once the
  // numbering being played has stopped arriving.
  std::vector<std::pair<RtpPacket, base::MonoTime>> candidate_;
  std::vector<RtpPacket> held_;  // packets beyond the call's timing, until it is decided
  std::vector<session::TransportData> undelivered_;  // released beside a decode error
  // Numbers given up on, recent first out: a packet of one of them is late.
  std::set<std::uint16_t> given_up_;
  std::deque<std::uint16_t> given_up_order_;
  std::uint32_t timestamp_step_ = 160;  // RTP ticks per packet, as the caller sends them
  std::optional<std::pair<std::uint16_t, std::uint32_t>> last_out_;  // sequence, timestamp
};

}  // namespace larkspindle::telephony
