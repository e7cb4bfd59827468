#pragma once

// How a call keeps time: its values, in one table. Every value that decides whether the caller's
// audio is on time, how long a missing packet is waited for, where the outbound packets' slots lie
// and when a standing delay is cut lives here. The decisions do not: on the way in they are taken
// by InboundTiming (receiver.h), which keeps one model of the caller's stream, with the give-up
// timer beside it (RtpReceiver::next_deadline and release_due, which the media loop wakes for); on
// the way out, by OutboundStream with PacingGrid, StandingQueue and PauseDetector (rtp_pacer.h).
// What they decide, each rule of the way in with the test that fails without it
// (inbound_timing_test.cc unless said; "the table" is
// OnePacketMovesNothingAndTheCallersStreamIsTakenAsAWhole):
//
//   way in (InboundTiming and RtpReceiver, receiver.h)
//     the model                a packet carries three clocks: number, timestamp and arrival. The
//                              model is the newest packet it played (its anchor), the caller's
//                              packet time (the step between audio packets that follow one
//                              another; comfort noise steps further: media_test
//                              ATalkspurtsEndBehindALossGoesOnAtTheGiveUpTimer; until they
//                              show it, kPacket in step and any step ahead a pause: the pinned
//                              "a late copy of a packet already played", media_test
//                              ConcealmentFollowsTheNegotiatedCodec) and its base: the
//                              least transit (arrival less audio time) of its last kBaseWindow
//                              packets. A packet's relative delay is its transit less the base
//     agreement                a packet agrees with the model when its number and timestamp do
//                              (a packet time per number from the anchor, however far: in step;
//                              or, within JitterBuffer::kResyncGap, timestamps further ahead
//                              than the numbers, never behind them: a pause) and its arrival
//                              does: no later than the bound (`jitter.max_ms`), no earlier than
//                              a packet time (a timestamp ahead of the time that passed: the
//                              table's forger and next-but-k rows), or, in step, than the bound
//                              (the caller on a shorter path: TimingThatMoved..., "a path 280 ms
//                              shorter"). A packet that agrees plays by the model
//     one play per packet      a copy of a packet the order played (its source, number and
//                              timestamp) never plays again, whatever model takes it and though
//                              the order started over since (ACopyOfAPlayedPacketNeverPlays-
//                              Again; InboundProperty's pinned "a late copy of a packet ...")
//     the wait                 how long past its time on the base a missing packet is waited
//                              for: the most relative delay of the last kJitterMemory, plus
//                              kHeadroom or 1/kHeadroomShare of it, whichever is more, at least
//                              kPacket and at most the bound
//     the give-up timer        a gap is given up once its first missing packet's time on the
//                              model that numbered it plus the wait has passed, and no later than
//                              the first packet behind it may play (its time plus the bound:
//                              TimingThatMoved..., "a path 280 ms shorter"): one concealment
//                              frame per missing packet, one for a gap longer than the bound
//     evidence                 a packet that does not agree is held (kHeld of them, oldest
//                              dropped first), taking no number. It is dropped, with the packets
//                              held on its numbering, once held for the bound (AHoldEndsByTheClock;
//                              as a whole: AStallsBurstInTwoPiecesPlaysNoStaleAudio), or once
//                              the model plays its number or a later one (contradicted:
//                              HoldsLongerThanTheBoundLoseOnlyWhatIsLaterThanIt): as late when
//                              on the model's numbering later than the bound, else as stray. It
//                              never plays later than the bound past its time
//     a new model              the model changes only when held packets agree on a new one, as
//                              RFC 3550 A.1 accepts a new source: kRunEvidence or more on one
//                              numbering (a packet time per number, one packet each: without it
//                              more of InboundProperty's generated calls fail; the caller's packet
//                              time, or the one their own consecutive packets show when shorter or
//                              of another source: the table's "a forger that starts in a DTX
//                              caller's pause"), the last kRunEvidence within the call's jitter and
//                              a packet time of one another (AStallsBurstInTwoPieces...), the
//                              newest half a packet time after the one before (in real time, not
//                              handed over at once: AStallsDrainIsNeverNewTiming, a stall at once
//                              on 60 ms of jitter), once the model has stopped: the packet after
//                              its newest is due and has not come
//                              (ANewNumberingWaitsUntilTheOldOnesNextPacketIsDue,
//                              AHoldEndsByTheClock, the table's forger rows). A run of another
//                              source, or of far numbers not later than the bound, needs no
//                              more, however it came (it is no stalled queue of the caller's:
//                              the ANewNumbering... test's run handed over at once); one handed
//                              over at once is decided a packet time after its newest packet
//                              came, from the newest: a stall's burst is known by its newest
//                              packets, not its stale head (InboundProperty's guard on (c): new
//                              numberings and sources during a stall). Packets in
//                              step with the model, after its newest and early are the caller on a
//                              shorter path: taken without waiting for the longer to empty
//                              (TimingThatMoved..., "a path 280 ms shorter"). A new source or
//                              numbering is the same decision; the order then starts over, as it
//                              does when the model plays a number beyond its window (the table's
//                              "a 30 s stall, its burst cut by the socket"). Packets numbered
//                              before the change that agree with the old model play on it
//                              (TimingThatMoved..., "a path 280 ms shorter"). The run's packets
//                              play unless later than the bound on the new model
//     the old model resumes    a model taken once the one before it had stopped (in its pause)
//                              gives way when that one's own stream resumes: kRunEvidence held
//                              packets, in real time as above, not in step with the model's
//                              numbering (a duplicate of what it played is), that agree with the
//                              one before (after its newest, on its clock and base) take it back
//                              without waiting for the model to stop, and the order starts over.
//                              They are evidence though the model played their numbers (the table's
//                              "agreeing forged packets from a DTX caller's pause on through a
//                              talkspurt")
//     a short talkspurt        fewer than kRunEvidence packets on the model's own numbering,
//                              later than the bound, held for the bound after the model stopped:
//                              a talkspurt whose timestamps stood still over the pause before it
//                              (AHoldEndsByTheClock). They become the model
//     a queue draining         a model taken from packets late on the old one's numbering (what
//                              a queue that stalled hands over, as well as a sender whose
//                              timestamps stood still) keeps the old one beside it for kRunWindow
//                              packets: once its transits fall faster than real time by more
//                              than kDrainPerMille, by kEvidenceSe standard errors (their scatter
//                              taken as at least kNoiseMs and the call's jitter /
//                              kJitterToNoise), over kRunEvidence packets and twice as many as
//                              the call's jitter spans, it is a queue draining: the old model
//                              again, and what the queue hands over on its numbering is late
//                              until it is on time again (AStallsDrainIsNeverNewTiming, the
//                              table's drain rows)
//
//   way out (OutboundStream, PacingGrid, StandingQueue and PauseDetector, rtp_pacer.h)
//     the stream               from the punch to the end of the call a packet in every slot: the
//                              codec's silence where the pipeline has nothing; numbered and
//                              stamped as it leaves
//     grid                     one slot per packet time; audio that comes after its slot, right
//                              after the pipeline's audio, leaves as it comes and the grid moves
//                              to it, unless audio came with it (queued behind it as it leaves,
//                              up to kCatchUpAudio, or coming within kLeastGapPerMille of a
//                              packet time after it left): that was not late, and the grid stays
//                              where it was, the audio behind catching up at the spacing's pace
//                              (outbound_stream_test FramesThatCameWithALateOne...). The slot
//                              waits kLateAudioPerMille of a packet time for late audio, and as
//                              long again as the gateway was held up of late (how late the pacer
//                              itself woke, or the longest hold-up reported in the last
//                              kOverdueFor or the one before, while they count), at most
//                              kHeldAudioWait, then silence takes it; so where the pipeline's
//                              audio stops, the gap is a packet time, that wait and no more.
//                              Audio that comes while the stream sends silence leaves as it comes
//                              and the grid moves to it (audio late by at most kHeldAudioWait for
//                              a slot that silence took: as late audio would)
//     spacing                  no packet leaves closer than kLeastGapPerMille of a packet time
//                              to the one before: audio that is behind its grid (held up, or
//                              read behind audio that was) catches up at that pace instead of
//                              leaving in pairs or a burst, its grid kept
//     silence standing in      silence that took a slot while the pipeline's audio was late
//                              stands for that audio: a silent frame that comes within kLive of
//                              it is left out, one per such silence packet (a loss on the way
//                              in, concealed and echoed after its slot, takes no slot of its own)
//     catching up              a grid later than the audio needs moves earlier by kStepPerMille
//                              of a packet time per packet (kBacklogStepPerMille while packets
//                              wait behind, up to kCatchUpAudio waiting; more keeps real time)
//     the gateway's hold-ups   audio that was due while the gateway's threads stood still leaves
//                              as it comes (at the spacing's pace, its grid kept): only while the
//                              stream was live (its next slot no more
//                              than kLive before the hold-up), only as much as was due, and for
//                              at most kOverdueFor
//     a standing delay         a queue that has not run dry and held more than kStandingAudio
//                              for kStandingFor, neither draining nor growing by more than
//                              kStandingSlack: its silent frames are left out until it is back
//                              at its earlier level; a frame with sound always plays
//     a silent frame           below kSilenceDbfs, or within kNoiseFloorMargin of the floor (the
//                              quietest level kFloorRun frames in a row stayed under, of the last
//                              kLevelMemory) and kPauseBelowSpeech or more below the loudest
//                              (kept per kLevelBlock), in a pause that began with a drop:
//                              kPauseBelowSpeech or more below the loudest of the last
//                              kPauseOnset
//
//   the media loop (call_media_loop.cc)
//     arrival stamps           the kernel's stamp of a datagram, unless it is older than the
//                              moment the socket was last found empty or newer than the read
//                              (the wall clock stepped): then the read time
//     a hold-up                a datagram that waited kHoldUp or more in the socket because the
//                              gateway did not read it (not because the session was full)

#include <chrono>
#include <cstddef>

#include "larkspindle/base/clock.h"

namespace larkspindle::telephony::timing {

// The way in.
inline constexpr std::chrono::milliseconds kPacket{20};
inline constexpr std::size_t kBaseWindow = 100;
inline constexpr std::chrono::milliseconds kHeadroom{30};
inline constexpr int kHeadroomShare = 2;
inline constexpr std::chrono::seconds kJitterMemory{10};
inline constexpr std::size_t kRunEvidence = 3;
inline constexpr std::size_t kRunWindow = 250;
inline constexpr std::size_t kHeld = 32;
inline constexpr int kDrainPerMille = 20;
inline constexpr double kEvidenceSe = 4.0;
inline constexpr double kNoiseMs = 1.0;
inline constexpr double kJitterToNoise = 4.0;

// The way out: the grid.
inline constexpr std::chrono::microseconds kMargin{1000};
inline constexpr int kStepPerMille = 50;
inline constexpr int kBacklogStepPerMille = 75;
inline constexpr int kWindow = 25;
inline constexpr std::chrono::milliseconds kCatchUpAudio{200};
inline constexpr std::chrono::milliseconds kLive{100};
inline constexpr std::chrono::milliseconds kOverdueFor{1000};
inline constexpr int kLateAudioPerMille = 500;
inline constexpr std::chrono::milliseconds kHeldAudioWait{100};
inline constexpr int kLeastGapPerMille = 250;

// The way out: a standing delay.
inline constexpr std::chrono::milliseconds kStandingAudio{100};
inline constexpr std::chrono::seconds kStandingFor{3};
inline constexpr std::chrono::milliseconds kStandingSlack{200};
inline constexpr float kSilenceDbfs = -50.0f;
inline constexpr float kNoiseFloorMargin = 6.0f;
inline constexpr float kPauseBelowSpeech = 12.0f;
inline constexpr std::chrono::seconds kLevelMemory{10};
inline constexpr std::chrono::milliseconds kLevelBlock{500};
inline constexpr std::chrono::milliseconds kPauseOnset{500};
inline constexpr std::size_t kFloorRun = 3;

// The media loop.
inline constexpr std::chrono::milliseconds kHoldUp{5};

// When a datagram read at `read` reached the socket, given its stamp `stamped` (on the steady
// clock) and the moment `empty_at` the socket was last found empty: the stamp, unless it cannot
// be true (older than `empty_at`: the datagram would have been read then; newer than the read).
// A step of the wall clock, on which the kernel stamps, makes such stamps: then the read time.
inline base::MonoTime believed_arrival(base::MonoTime stamped, base::MonoTime empty_at,
                                       base::MonoTime read) {
  return stamped < empty_at || stamped > read ? read : stamped;
}

}  // namespace larkspindle::telephony::timing
