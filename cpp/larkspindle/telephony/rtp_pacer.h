#pragma once

// The wire clock of every call's outbound RTP.
//
// A call's packets leave one per packet time on a grid of absolute slots. The grid is one
// thread's for all calls (RtpPacer), apart from the runtime workers that run the pipelines and
// the receive paths: a busy worker, a slow node or another call's burst never moves a packet,
// and a late wake-up is not carried into the next slot. Measured on a loaded 8-core machine, a
// thread of normal priority sleeping to 20 ms deadlines woke up to 5 ms late at the 99th
// percentile and a real-time one 0.3 ms, so the pacer asks for a low real-time priority and runs
// without it when the system refuses.
//
// Where a call's slots lie is PacingGrid's decision, a jitter buffer on the way out, and which
// silent frames a standing queue leaves out is StandingQueue's (timing_policy.h holds the values
// and the whole policy in one table):
// - a packet leaves one packet time after the previous one (less a step of at most 7.5 % while
//   the grid catches up, below), so jitter of the pipeline's output (or of the caller's audio in
//   an echo) is not passed on;
// - a packet that comes after its slot, while the slot waits for it (right after the pipeline's
//   audio, OutboundStream), leaves when it comes, and the grid moves to it; unless audio came
//   with it (queued behind it as it leaves, at most timing::kCatchUpAudio of it, or coming before
//   the next packet may leave, a quarter of a packet time after it): that audio was not late, so
//   the grid stays where it was, and the audio behind catches up a quarter of a packet time apart
//   (a worker that ran late hands over a frame with the next one: the next one's delay is not
//   kept for the second the grid would take to come back);
// - a grid later than the audio needs (every packet of the last half second waited more than a
//   margin) moves earlier in small steps, and a short standing queue drains a little faster than
//   real time, so one late packet does not delay the rest of the call;
// - a long queue (a reply produced faster than real time) keeps the real-time grid;
// - audio that is overdue because the gateway itself was held up (its threads did not run: the
//   host's scheduler, a page-fault storm, a collector pause of the host program; the receive side
//   measures it from the arrival stamps of the caller's packets and reports it with `overdue`)
//   does not move the grid later: the grid stays where it was, so what is overdue leaves as soon
//   as it comes, a quarter of a packet time apart (timing::kLeastGapPerMille), and the hold-up does
//   not stay in the call as delay. That takes a pacer held up as well (a stopped process): where it
//   ran on, the stream's silence has taken the held audio's slots, and the backlog is a standing
//   delay like the pipeline's (below). Only audio that was due is taken back: a stream that was
//   silent when the hold-up began (a bot waiting for its turn) has nothing overdue, and its next
//   reply keeps real time however many hold-ups came before. Without such a report a late packet
//   that comes alone moves the grid (the pipeline's own pauses are the pipeline's delay);
// - a queue that stands (the pipeline's delay, or the caller's audio backed up behind a starved
//   worker) is healed: after it has held more than 100 ms for 3 s without running dry, draining
//   or growing, its silent frames are left out until it is back at its earlier level. A frame
//   with sound is never left out, and a reply whose queue drains as it plays is untouched. What
//   counts as silent follows the call's own noise floor (PauseDetector): the pauses between
//   words are found whether they hold digital silence or a room's, a car's or a street's noise.
//
// The stream never pauses (OutboundStream): from the end of the punch to the end of the call a
// packet leaves in every slot, the codec's silence where the pipeline has nothing, so a listener
// whose jitter buffer releases a frame only when more packets come plays every reply whole and
// at once, and one that plays by timestamp hears every pause. Packets are numbered and stamped
// as they leave, not as they are queued: a frame left out to heal a standing delay takes neither
// a number nor a timestamp, and the stream goes on as if it had never been there.

#include <array>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "larkspindle/base/time.h"
#include "larkspindle/telephony/rtp.h"
#include "larkspindle/telephony/timing_policy.h"

namespace larkspindle::telephony {

// The slots of one outbound stream. Pure: it is told the times and answers with slots.
class PacingGrid {
 public:
  explicit PacingGrid(std::chrono::microseconds ptime)
      : ptime_(ptime),
        step_(ptime * timing::kStepPerMille / 1000),
        backlog_step_(ptime * timing::kBacklogStepPerMille / 1000) {}
  std::chrono::microseconds backlog_step() const { return backlog_step_; }

  // The slot of a packet that comes at `now` to an empty queue (no slot is armed): `now`, but
  // not before the grid's next slot; within timing::kOverdueFor of a hold-up, the grid's next slot,
  // but not before the hold-up began, nor earlier than `now` less the time the gateway was held up
  // (a slot already past: the packet leaves at once). That bound keeps a short hold-up from
  // letting a pipeline's own backlog (a reply that waited in a stalled node) leave all at once:
  // only as much as the gateway lost is taken back.
  base::MonoTime first_slot(base::MonoTime now);
  // The gateway was held up from `since` until `now`: the audio it held up is overdue, as far as
  // it was due: a stream whose next slot lay more than timing::kLive before `since` was silent
  // and has nothing overdue, and a live one only from its next slot on. Reports of one hold-up
  // (every packet it held makes one) count once, from the earliest `since`. A
  // packet that came before the report but after the hold-up began (audio in flight in the
  // pipeline as the gateway stopped) may have moved the grid later: that move is taken back, and
  // the result says by how much (the caller moves an armed slot as much earlier).
  std::chrono::nanoseconds overdue(base::MonoTime since, base::MonoTime now);
  // The packet queued at `queued_at` left at `slot`, with `waiting` packets behind it: the next
  // packet's slot. Each packet that leaves pays a packet time of what a hold-up left overdue. A
  // packet that moved the grid to itself (first_slot) and leaves with packets behind it, at most
  // timing::kCatchUpAudio of them, takes the move back: they were not late, and their slots are
  // on the grid as it was (already past, maybe: then they leave as they come).
  base::MonoTime next_slot(base::MonoTime slot, base::MonoTime queued_at, std::size_t waiting);
  // The pipeline had nothing for the slot `slot`, and silence left at `now` in its place: the
  // next slot, a packet time on (after `now`: a pacer that woke late does not catch up on
  // silence).
  base::MonoTime filled(base::MonoTime slot, base::MonoTime now);
  // Audio came with the packet that just left, after it: when that packet moved the grid to
  // itself and left alone (next_slot), the move is taken back, as if the audio had been queued
  // behind it; the next slot then (already past, maybe). None when it did not.
  std::optional<base::MonoTime> came_with_mover();
  // Audio came at `now` that was late for the slot `slot`, which silence took (filled): the slot
  // it takes on the grid, as first_slot would have given it had the slot still waited (before
  // `now` when the gateway held it up: the grid stays where it was).
  base::MonoTime late_for(base::MonoTime slot, base::MonoTime now);
  // True within timing::kOverdueFor of the last reported hold-up: the gateway's threads are
  // being held up, and audio that is late for its slot may be on its way.
  bool held_lately(base::MonoTime now) const { return now < counts_until_; }
  // The longest hold-up reported of late: within the last timing::kOverdueFor, or the one
  // before (it counts while held_lately).
  std::chrono::nanoseconds longest() const { return std::max(longest_now_, longest_before_); }

 private:
  std::chrono::microseconds ptime_;
  std::chrono::microseconds step_;
  std::chrono::microseconds backlog_step_;
  std::optional<base::MonoTime> next_;  // the grid's next slot, once a packet has left
  // The slot after the last packet of the pipeline's audio (silence in empty slots aside).
  std::optional<base::MonoTime> audio_next_;
  // The least time a packet of the current window waited for its slot.
  std::chrono::nanoseconds window_min_{std::chrono::nanoseconds::max()};
  int window_count_ = 0;
  // How much earlier the grid may still move, from the last full window.
  std::chrono::nanoseconds advance_{0};
  // The last reported hold-up, while it counts: when it began and ended, and until when it
  // counts.
  std::optional<base::MonoTime> held_since_;
  base::MonoTime held_until_{};
  base::MonoTime counts_until_{};
  // How long the gateway was held up in all while the reports count (overlapping reports of one
  // hold-up counted once).
  std::chrono::nanoseconds held_for_{0};
  // The longest hold-up reported in the current stretch of timing::kOverdueFor (which ends at
  // stretch_ends_) and in the one before it.
  std::chrono::nanoseconds longest_now_{0};
  std::chrono::nanoseconds longest_before_{0};
  base::MonoTime stretch_ends_{};
  // The last time first_slot moved the grid later (a packet came after its slot), and by how
  // much.
  std::optional<base::MonoTime> moved_at_;
  std::chrono::nanoseconds moved_by_{0};
  // The last move of the grid later (first_slot), while audio that came with the packet that
  // made it may still take it back: that packet has yet to leave, or it left alone just now.
  enum class Mover { kNone, kLeaving, kLeftAlone };
  Mover mover_ = Mover::kNone;
  std::chrono::nanoseconds last_step_{0};  // how much earlier next_slot put the last slot
};

// Whether a queue of outbound packets stands: it has held more than timing::kStandingAudio for
// timing::kStandingFor without running dry, draining (a reply produced faster than real time,
// playing out) or growing (a reply still being produced) by more than timing::kStandingSlack.
// Such a delay would stay for the rest of the call; while it heals, the queue's silent frames
// are left out until it is back at the level it had before it stood. Pure: it is told the times.
class StandingQueue {
 public:
  explicit StandingQueue(std::chrono::microseconds ptime) : ptime_(ptime) {}
  // A packet left at `now` with `waiting` packets behind it.
  void observe(base::MonoTime now, std::size_t waiting);
  // True when a silent frame at the head, with `waiting` packets behind it, is left out.
  bool cut(std::size_t waiting) const { return healing_ && waiting > calm_; }
  bool healing() const { return healing_; }

 private:
  std::chrono::microseconds ptime_;
  std::optional<base::MonoTime> since_;  // since when the queue has stood
  std::size_t start_ = 0;                // how many packets waited then
  std::size_t calm_ = 0;    // the least that waited before it stood: the level to heal to
  bool calm_fresh_ = true;  // calm_ is of before the last heal
  bool healing_ = false;
};

// Which frames of a call's outbound audio are pauses, by the call's own levels: a frame below
// timing::kSilenceDbfs, or one within timing::kNoiseFloorMargin of the call's noise floor that
// is also timing::kPauseBelowSpeech or more below its loudest frame of the last
// timing::kLevelMemory, where the level dropped into it: the loudest frame of the last
// timing::kPauseOnset was timing::kPauseBelowSpeech or more louder, or the frame before was such
// a pause. The floor is the quietest level that timing::kFloorRun frames in a row stayed under
// in the last timing::kLevelMemory: a lone quiet frame (a gate opening on the noise, a frame cut
// short by digital silence) is not the floor. So noise in the pauses between words is found
// whatever its level, while sound that goes on (a tone, music, a noise that never pauses) has
// no pause: its frames are all as loud as its floor, within the margin below its loudest, or
// its level moves too slowly to fall that far in a moment (music whose quiet passage is as
// quiet as a pause). Pure; one per call.
class PauseDetector {
 public:
  explicit PauseDetector(std::chrono::microseconds frame);
  // True when `frame` is a pause; the frame joins the call's history either way.
  bool silent(std::span<const float> frame);
  // The frame's level: its mean square in dB of full scale (a full-scale square wave: 0).
  static float level_dbfs(std::span<const float> frame);

 private:
  struct Block {
    float floor;  // the quietest run of frames at or above kSilenceDbfs (its loudest frame)
    float peak;   // the loudest frame
  };
  // Rings of fixed size, made with the detector: a frame costs no allocation, and the older
  // blocks' floor and peak are taken once per block, not once per frame.
  std::size_t block_frames_;
  std::vector<Block> history_;   // the last timing::kLevelMemory, a ring
  std::size_t blocks_ = 0;       // how many of them hold a block
  std::size_t newest_ = 0;       // where the newest is
  std::size_t in_block_ = 0;     // frames in the newest block
  Block older_{};                // the quietest floor and the loudest peak of the others
  std::vector<float> recent_;    // the levels of the last timing::kPauseOnset, a ring
  std::size_t recent_next_ = 0;  // where the next level goes
  std::array<float, timing::kFloorRun> run_{};  // the last frames at or above kSilenceDbfs
  std::size_t run_frames_ = 0;                  // how many there are (up to kFloorRun)
  bool pause_ = false;  // the last frame at or above timing::kSilenceDbfs was a pause
};

// One call's outbound stream as the pacer drives it, pure (it is told the times): frames in, a
// packet out in every slot, numbered and stamped as it leaves.
// - A slot whose queue has a frame sends the frame (the standing queue's silent frames left out
//   first) and asks the grid for the next slot.
// - A slot that finds the queue empty sends the codec's silence, except right after the
//   pipeline's audio: then the slot stays open for a moment (timing::kLateAudioPerMille of a
//   packet time, and as long again as the gateway was held up of late: how late the pacer itself
//   woke, or the longest hold-up the receive side reported lately; at most
//   timing::kHeldAudioWait), and audio that comes meanwhile leaves at once
//   (PacingGrid::first_slot, which knows about the gateway's hold-ups). A wait no longer than the
//   hold-ups: where the pipeline's audio stops, none is coming, and a busy gateway reports
//   hold-ups nearly all the time.
// - No packet leaves closer than timing::kLeastGapPerMille of a packet time to the one before:
//   audio behind its grid (held up, or waiting behind held audio) catches up at that pace, the
//   grid kept (grid_slot_), instead of going out in pairs or bursts that a listener's jitter
//   buffer takes for jitter.
// - Audio that comes while the stream sends silence leaves as it comes (the spacing above
//   kept), and the grid moves to it: the silence's grid was nobody's audio. Unless the silence took
//   the open slot of audio that was late, by at most timing::kHeldAudioWait: that audio takes the
//   grid as late audio in its slot would (PacingGrid::late_for), so audio the gateway held up does
//   not move the grid later for the rest of the call (under load, a busy worker's hold-ups would
//   add up).
// - Silence that went out in place of the pipeline's late audio stands for it: a silent frame
//   that comes within timing::kLive after that is left out, one for each such silence packet (a
//   packet lost on the way in, concealed with silence and echoed after its slot, would otherwise
//   take a slot of its own, and every frame after it would leave a packet time later).
class OutboundStream {
 public:
  // `silence`: the payload of a frame of silence in the call's codec.
  OutboundStream(std::chrono::microseconds ptime, std::size_t max_queued, RtpNumbering numbering,
                 std::vector<std::uint8_t> silence);

  struct Pushed {
    bool dropped = false;                // a full queue dropped its oldest frame
    std::optional<base::MonoTime> slot;  // the frame took an open slot: the stream is due then
  };
  // A frame's payload came at `now`. `silent`: the frame is a pause (PauseDetector), and may be
  // left out to heal a standing delay. When the stream is due earlier than it was (`slot`), the
  // caller arms it there.
  Pushed push(std::vector<std::uint8_t> payload, bool silent, base::MonoTime now);

  struct Due {
    bool sent = false;    // a packet leaves now (in `packet`); none: the slot is open
    base::MonoTime next;  // when the stream is due again
  };
  // The stream's time `at` (a slot, or the end of an open slot's wait) has come at `now`. What
  // leaves is written into `packet`, whose capacity is used again.
  Due due(base::MonoTime at, base::MonoTime now, std::vector<std::uint8_t>& packet);
  // The gateway was held up from `since` until `now` (PacingGrid::overdue): how much earlier
  // the stream's next slot moves.
  std::chrono::nanoseconds overdue(base::MonoTime since, base::MonoTime now);
  // True while a slot is open for late audio (the stream is due at the end of the wait, not at
  // a slot).
  bool open() const { return open_.has_value(); }
  std::size_t queued() const { return queue_.size(); }

  // What the stream did with its slots, counted as packets leave.
  struct Tally {
    std::uint64_t waits = 0;     // slots held open for late audio
    std::uint64_t silenced = 0;  // of them, those whose wait ended in silence
    std::uint64_t silence = 0;   // silence packets in slots the pipeline left empty
    std::uint64_t pairs = 0;     // packets that left within a quarter packet time of the last
    std::uint64_t gaps = 0;      // packets that left a packet time and a half after the last
  };
  const Tally& tally() const { return tally_; }

 private:
  struct Frame {
    std::vector<std::uint8_t> payload;
    base::MonoTime queued_at;
    bool silent = false;
  };
  std::chrono::microseconds ptime_;
  std::size_t max_queued_;
  RtpNumbering numbering_;
  std::vector<std::uint8_t> silence_;
  std::chrono::microseconds least_gap_;  // between two packets
  PacingGrid grid_;
  StandingQueue standing_;
  std::deque<Frame> queue_;
  std::optional<base::MonoTime> open_;  // the slot held open for late audio
  // The open slot that silence took when its wait ran out, until audio comes.
  std::optional<base::MonoTime> filled_;
  // The grid's slot for the frame that leaves next, when it leaves later than that slot (audio
  // late for a slot that silence took).
  std::optional<base::MonoTime> grid_slot_;
  void count_sent(base::MonoTime at);  // a packet left at `at`
  // `slot`, unless it is closer than least_gap_ to the last packet: then that much after it, and
  // the grid's slot is kept for the frame (grid_slot_).
  base::MonoTime not_too_close(base::MonoTime slot);

  std::optional<base::MonoTime> last_sent_;  // when the last packet left
  bool live_ = false;                        // the last packet carried the pipeline's audio
  // Since when silence has stood in for the pipeline's late audio, and in how many slots since.
  std::optional<std::pair<base::MonoTime, std::size_t>> stood_in_;
  Tally tally_;
};

class RtpPacer;

// One call's outbound stream: frames in, a packet in every slot onto the call's RTP socket.
// Thread safety: every member may be called from any thread.
class PacedStream {
 public:
  struct Counters {
    std::atomic<std::uint64_t>* sent = nullptr;      // packets on the wire
    std::atomic<std::uint64_t>* overflow = nullptr;  // dropped from a full queue
    // The stream's tally (OutboundStream::Tally), added as it grows.
    std::atomic<std::uint64_t>* waits = nullptr;
    std::atomic<std::uint64_t>* silenced = nullptr;
    std::atomic<std::uint64_t>* silence = nullptr;
    std::atomic<std::uint64_t>* pairs = nullptr;
    std::atomic<std::uint64_t>* gaps = nullptr;
  };
  ~PacedStream();

  // Queues a frame's encoded payload (its slot decided by the grid, its number and timestamp by
  // the stream as it leaves). A full queue drops its oldest frame. `silent`: the frame is a
  // pause, and may be left out to heal a standing delay.
  void push(std::vector<std::uint8_t> payload, bool silent = false);
  // From now on a packet leaves in every slot, the first now. Frames pushed before wait for it.
  void start();
  // Where packets go from now on (the call latched to another address).
  void set_remote(const asio::ip::udp::endpoint& remote);
  // The gateway was held up from `since` until `now` (PacingGrid::overdue).
  void overdue(base::MonoTime since, base::MonoTime now);
  // Stops the stream: nothing more is sent, and once this returns the pacer no longer uses the
  // socket, which may then be closed.
  void close();

 private:
  friend class RtpPacer;
  PacedStream(RtpPacer& pacer, int fd, const asio::ip::udp::endpoint& remote, OutboundStream stream,
              Counters counters);

  void count();  // under the pacer's lock: the tally's growth into the counters

  RtpPacer& pacer_;
  const int fd_;
  const Counters counters_;
  OutboundStream::Tally counted_;  // what count() has added (under the pacer's lock)
  // Under the pacer's lock:
  asio::ip::udp::endpoint remote_;
  OutboundStream stream_;
  std::optional<std::multimap<base::MonoTime, PacedStream*>::iterator> armed_;  // its slot
  bool closed_ = false;
  bool started_ = false;
  bool sending_ = false;  // the pacer is sending this stream's packet outside the lock
};

class RtpPacer {
 public:
  // The process's pacer; its thread starts with the first stream and lives until exit.
  static RtpPacer& shared();

  // A stream onto the socket `fd` (which must outlive the stream's close()), one packet per
  // `ptime` once started, holding at most `max_queued` frames. Its packets are numbered and
  // stamped on from `numbering`; `silence` is the payload of the codec's silence.
  std::shared_ptr<PacedStream> open(int fd, const asio::ip::udp::endpoint& remote,
                                    std::chrono::microseconds ptime, std::size_t max_queued,
                                    RtpNumbering numbering, std::vector<std::uint8_t> silence,
                                    PacedStream::Counters counters);

 private:
  friend class PacedStream;
  RtpPacer() = default;
  void run();
  using Slots = std::multimap<base::MonoTime, PacedStream*>;
  // Under mu_: the stream is due at `slot` (its node in the tree moved, not made again).
  void arm(PacedStream& s, base::MonoTime slot);
  void arm(PacedStream& s, Slots::node_type node);

  std::mutex mu_;
  std::condition_variable wake_;  // a slot earlier than the one slept for was armed
  std::condition_variable idle_;  // a send outside the lock finished
  Slots due_;
  // Until when the pacer sleeps (a slot armed earlier than that wakes it); min() while awake.
  base::MonoTime asleep_until_ = base::MonoTime::min();
  bool started_ = false;
};

}  // namespace larkspindle::telephony
