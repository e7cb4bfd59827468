#pragma once

// How a call keeps time: its values, in one table. Every value that decides whether the caller's
// audio is on time, how long a missing packet is waited for, where the outbound packets' slots lie
// and when a standing delay is cut lives here. The decisions do not: on the way in they are taken
// in one place, InboundTiming::judge (receiver.h), with the give-up timer beside it
// (RtpReceiver::next_deadline and release_due, which the media loop wakes for); on the way out,
// by OutboundStream with PacingGrid, StandingQueue and PauseDetector (rtp_pacer.h). What they
// decide:
//
//   way in (InboundTiming and RtpReceiver, receiver.h)
//     transit                  when a packet reached the socket less its RTP timestamp
//     base                     the least transit of the last kBaseWindow on-time packets; a
//                              packet's relative delay is its transit less the base
//     the wait                 how long past its time on the base a missing packet is waited
//                              for, on the clock: the most relative delay of the last
//                              kJitterMemory (from every packet of the numbering, a packet that
//                              came after its number was given up included), plus kHeadroom or
//                              1/kHeadroomShare of it, whichever is more, at least kPacket and at
//                              most `jitter.max_ms`. It rises with the packet that shows more
//                              jitter and falls once that packet is kJitterMemory old
//     the give-up timer        a gap is given up once its first missing packet's time on the base
//                              plus the wait has passed, whether or not more packets come: one
//                              concealment frame per missing packet (one for a gap longer than
//                              `jitter.max_ms`), then the packets behind it at once
//     the bound                a packet more than `jitter.max_ms` later or earlier than the base
//                              is beyond the call's timing, and so is one whose timestamp goes
//                              against its number (behind the newest packet played while
//                              numbered after it, or the other way round); a packet whose number
//                              was given up is dropped and counted (rtp_late); the wait never
//                              exceeds the bound
//     the evidence rule        a timestamp is evidence, not truth: a packet beyond the call's
//                              timing moves nothing (base, wait, timing) and takes no number. It
//                              is held with the packets beyond the timing that agree with it (its
//                              run: numbers whose timestamps lie one packet time apart) until the
//                              caller's stream shows what they are:
//       contradicted           a packet on time whose number is the run's or after it: the
//                              caller's own stream goes on past the run, which is not the
//                              caller's. Dropped, each packet as on its own: the caller's late
//                              packet (on the call's numbering, later than the bound) as late,
//                              its number passed; anything else as stray (rtp_stray), its number
//                              left to the caller's own packet
//       the new timing         kRunEvidence packets whose transits lie within the call's jitter
//                              (the most relative delay it learnt) and a packet time of one
//                              another, the newest come apart from the one before by half a
//                              packet time or more (packets handed over at once show no timing),
//                              once the timing they would replace has delivered nothing on time
//                              for the wait (that stream has stopped): the held packets play, the
//                              base is the run's least transit. Packets numbered before the run
//                              are judged on the old timing as well
//       a queue that stalled   a run that came faster than real time by more than the bound is
//                              stale: it and the rest of what the queue hands over on the call's
//                              numbering are dropped as late until they are within the wait
//                              again. A new timing taken from a run on the call's own numbering
//                              that came late (what a stalled queue delivers, as well as a
//                              sender whose timestamps stood still over a pause) is on probation:
//                              the slope of its transits against its timestamps (over at most
//                              kRunWindow packets) within kDrainPerMille of real time by
//                              kEvidenceSe standard errors (its scatter taken as at least
//                              kNoiseMs and the call's jitter / kJitterToNoise) confirms it; a
//                              slope that drains faster than real time by more than
//                              kDrainPerMille, as sure, over at least kRunEvidence packets and
//                              twice as many as the call's jitter spans, is a queue draining:
//                              the call goes back to the old timing and drops the rest as stale
//       not shown              a run that has not agreed within the bound is dropped as when
//                              contradicted, unless it came after a pause on the call's own
//                              numbering (a sender whose timestamps stood still over the pause,
//                              sending less than a run): then it plays, the timing unmoved; one
//                              that agrees but whose old timing goes on delivering is dropped
//                              after kRunHold. A pause in arrivals or a marker starts another run
//     a new numbering/source   a packet far (JitterBuffer::kResyncGap) from the numbering being
//                              played, or of another SSRC, changes nothing; consecutive ones
//                              become the numbering once the one played has not delivered for
//                              the wait plus kPacket, and the timing starts over from the one of
//                              them that came soonest after its time. Packets on the call's own
//                              numbering later than the bound, however far their numbers, are a
//                              stalled queue's, not a new numbering
//     already played/waiting   a packet of a number played or waiting changes no timing
//
//   way out (OutboundStream, PacingGrid, StandingQueue and PauseDetector, rtp_pacer.h)
//     the stream               from the punch to the end of the call a packet in every slot: the
//                              codec's silence where the pipeline has nothing; numbered and
//                              stamped as it leaves
//     grid                     one slot per packet time; audio that comes after its slot, right
//                              after the pipeline's audio, leaves as it comes and the grid moves
//                              to it: the slot waits kLateAudioPerMille of a packet time for it,
//                              and as long again as the gateway was held up of late (how late the
//                              pacer itself woke, or the longest hold-up reported in the last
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
inline constexpr std::chrono::milliseconds kRunHold{5000};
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
