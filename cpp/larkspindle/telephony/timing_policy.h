#pragma once

// How a call keeps time, in one table. Every value that decides whether the caller's audio is on
// time, how long a missing packet is waited for, where the outbound packets' slots lie and when a
// standing delay is cut lives here; the classes that apply them say how:
//
//   way in (LatenessGate, receiver.h)
//     a packet's lateness      how much later than its RTP timestamp it reached the socket, against
//                              the earliest of the last kEarliestWindow packets let through
//     allowance                how late a packet may be and still count as on time: the jitter
//                              the call showed over the last kJitterMemory plus kHeadroom, kept
//                              between the configured `jitter.target_ms` and `jitter.max_ms`
//     a jitter spike           a packet later than the allowance but at most `jitter.max_ms`
//                              late, not in a burst: kept (it raises the allowance)
//     a burst after a stall    packets that start beyond `jitter.max_ms` late, each less late
//                              than the one before: dropped and counted until they are within
//                              the allowance again
//     a new timing             the caller's timestamps moved: kSteadyRun late packets within
//                              kSteady of each other, or kRetime of late packets that are not
//                              draining (less late by more than kDrainPerMille of the time),
//                              or one packet more than kJump late after on-time audio, or a new
//                              source: the timing starts over from that packet
//     jitter buffer's wait     how many packets may wait behind a missing one: the allowance in
//                              packets of kPacket, and `jitter.max_ms` until the call has shown
//                              kJitterMemory of its network (its first spike is then kept too)
//     forged or stale packets  a packet the jitter buffer would not play changes no timing
//
//   way out (OutboundStream, PacingGrid, StandingQueue and PauseDetector, rtp_pacer.h)
//     the stream               from the punch to the end of the call a packet in every slot: the
//                              codec's silence where the pipeline has nothing; numbered and
//                              stamped as it leaves
//     grid                     one slot per packet time; audio that comes after its slot, right
//                              after the pipeline's audio, leaves as it comes and the grid moves
//                              to it: the slot waits kLateAudioPerMille of a packet time for it
//                              (kHeldAudioWait when the pacer itself woke kHoldUp or more late),
//                              then silence takes it; audio that comes while the stream sends
//                              silence leaves as it comes, at least kSpurtGapPerMille of a packet
//                              time after the silence before it, and the grid moves to it
//     catching up              a grid later than the audio needs moves earlier by kStepPerMille
//                              of a packet time per packet (kBacklogStepPerMille while packets
//                              wait behind, up to kCatchUpAudio waiting; more keeps real time)
//     the gateway's hold-ups   audio that was due while the gateway's threads stood still leaves
//                              at once: only while the stream was live (its next slot no more
//                              than kLive before the hold-up), only as much as was due, and for
//                              at most kOverdueFor
//     a standing delay         a queue that has not run dry and held more than kStandingAudio
//                              for kStandingFor, neither draining nor growing by more than
//                              kStandingSlack: its silent frames are left out until it is back
//                              at its earlier level; a frame with sound always plays
//     a silent frame           below kSilenceDbfs, or within kNoiseFloorMargin of the quietest
//                              frame of the last kLevelMemory and kPauseBelowSpeech or more below
//                              the loudest (kept per kLevelBlock)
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
inline constexpr std::size_t kEarliestWindow = 50;
inline constexpr std::chrono::milliseconds kHeadroom{20};
inline constexpr std::chrono::seconds kJitterMemory{10};
inline constexpr std::size_t kSteadyRun = 3;
inline constexpr std::chrono::milliseconds kSteady{2};
inline constexpr std::chrono::milliseconds kRetime{1000};
inline constexpr int kDrainPerMille = 20;
inline constexpr std::chrono::seconds kJump{10};

// The way out: the grid.
inline constexpr std::chrono::microseconds kMargin{1000};
inline constexpr int kStepPerMille = 50;
inline constexpr int kBacklogStepPerMille = 75;
inline constexpr int kWindow = 25;
inline constexpr std::chrono::milliseconds kCatchUpAudio{200};
inline constexpr std::chrono::milliseconds kLive{100};
inline constexpr std::chrono::milliseconds kOverdueFor{1000};
inline constexpr int kLateAudioPerMille = 500;
inline constexpr int kSpurtGapPerMille = 250;
inline constexpr std::chrono::milliseconds kHeldAudioWait{100};

// The way out: a standing delay.
inline constexpr std::chrono::milliseconds kStandingAudio{100};
inline constexpr std::chrono::seconds kStandingFor{3};
inline constexpr std::chrono::milliseconds kStandingSlack{200};
inline constexpr float kSilenceDbfs = -50.0f;
inline constexpr float kNoiseFloorMargin = 6.0f;
inline constexpr float kPauseBelowSpeech = 12.0f;
inline constexpr std::chrono::seconds kLevelMemory{10};
inline constexpr std::chrono::milliseconds kLevelBlock{500};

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
