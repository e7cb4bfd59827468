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
// - a packet that comes after its slot leaves when it comes, and the grid moves to it;
// - a grid later than the audio needs (every packet of the last half second waited more than a
//   margin) moves earlier in small steps, and a short standing queue drains a little faster than
//   real time, so one late packet does not delay the rest of the call;
// - a long queue (a reply produced faster than real time) keeps the real-time grid;
// - audio that is overdue because the gateway itself was held up (its threads did not run: the
//   host's scheduler, a page-fault storm, a collector pause of the host program; the receive side
//   measures it from the arrival stamps of the caller's packets and reports it with `overdue`)
//   does not move the grid later: the grid stays where it was, so what is overdue leaves at once
//   and the hold-up does not stay in the call as delay. Only audio that was due is taken back: a
//   stream that was silent when the hold-up began (a bot waiting for its turn) has nothing
//   overdue, and its next reply keeps real time however many hold-ups came before. Without such
//   a report a late packet moves the grid (the pipeline's own pauses are the pipeline's delay);
// - a queue that stands (the pipeline's delay, or the caller's audio backed up behind a starved
//   worker) is healed: after it has held more than 100 ms for 3 s without running dry, draining
//   or growing, its silent frames are left out until it is back at its earlier level. A frame
//   with sound is never left out, and a reply whose queue drains as it plays is untouched.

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
#include <vector>

#include "larkspindle/base/time.h"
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
  // packet's slot. Each packet that leaves pays a packet time of what a hold-up left overdue.
  base::MonoTime next_slot(base::MonoTime slot, base::MonoTime queued_at, std::size_t waiting);

 private:
  std::chrono::microseconds ptime_;
  std::chrono::microseconds step_;
  std::chrono::microseconds backlog_step_;
  std::optional<base::MonoTime> next_;  // the grid's next slot, once a packet has left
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
  // The last time first_slot moved the grid later (a packet came after its slot), and by how
  // much.
  std::optional<base::MonoTime> moved_at_;
  std::chrono::nanoseconds moved_by_{0};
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
  std::size_t calm_ = 0;                 // how many waited before it stood: the level to heal to
  bool healing_ = false;
};

class RtpPacer;

// One call's outbound stream: packets in, one per slot onto the call's RTP socket.
// Thread safety: every member may be called from any thread.
class PacedStream {
 public:
  struct Counters {
    std::atomic<std::uint64_t>* sent = nullptr;      // packets on the wire
    std::atomic<std::uint64_t>* overflow = nullptr;  // dropped from a full queue
  };
  ~PacedStream();

  // Queues a packet (its slot decided by the grid). A full queue drops its oldest packet.
  // `silent`: the frame holds no sound, and may be left out to heal a standing delay.
  void push(std::vector<std::uint8_t> packet, bool silent = false);
  // Where packets go from now on (the call latched to another address).
  void set_remote(const asio::ip::udp::endpoint& remote);
  // The gateway was held up from `since` until `now` (PacingGrid::overdue).
  void overdue(base::MonoTime since, base::MonoTime now);
  // Stops the stream: nothing more is sent, and once this returns the pacer no longer uses the
  // socket, which may then be closed.
  void close();

 private:
  friend class RtpPacer;
  PacedStream(RtpPacer& pacer, int fd, const asio::ip::udp::endpoint& remote,
              std::chrono::microseconds ptime, std::size_t max_queued, Counters counters);

  struct Packet {
    std::vector<std::uint8_t> bytes;
    base::MonoTime queued_at;
    bool silent = false;
  };
  RtpPacer& pacer_;
  const int fd_;
  const std::size_t max_queued_;
  const Counters counters_;
  // Under the pacer's lock:
  asio::ip::udp::endpoint remote_;
  PacingGrid grid_;
  StandingQueue standing_;
  std::deque<Packet> queue_;
  std::optional<std::multimap<base::MonoTime, PacedStream*>::iterator> armed_;
  bool closed_ = false;
  bool sending_ = false;  // the pacer is sending this stream's packet outside the lock
};

class RtpPacer {
 public:
  // The process's pacer; its thread starts with the first stream and lives until exit.
  static RtpPacer& shared();

  // A stream onto the socket `fd` (which must outlive the stream's close()), one packet per
  // `ptime`, holding at most `max_queued` packets.
  std::shared_ptr<PacedStream> open(int fd, const asio::ip::udp::endpoint& remote,
                                    std::chrono::microseconds ptime, std::size_t max_queued,
                                    PacedStream::Counters counters);

 private:
  friend class PacedStream;
  RtpPacer() = default;
  void run();
  void arm(PacedStream& s, base::MonoTime slot);  // under mu_

  std::mutex mu_;
  std::condition_variable wake_;  // a slot earlier than the one slept for was armed
  std::condition_variable idle_;  // a send outside the lock finished
  std::multimap<base::MonoTime, PacedStream*> due_;
  bool started_ = false;
};

}  // namespace larkspindle::telephony
