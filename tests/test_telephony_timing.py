"""The gateway's timing end to end, in real time: a caller in a process of its own sends numbered
20 ms frames on time (at real-time priority when the system allows) to the gateway in another
process, and the echo of each frame tells how long the way through the gateway took.

What happens to the call is made here, never taken from the machine's load: a network delay drawn
for each packet on its own (seeded, so a run is repeatable), a network queue that stalls and then
releases what it held, a pipeline node that stalls, a bot that replies with seconds of audio at
once, stops of the gateway's process (SIGSTOP), forged packets. The machine's load only adds
noise, which the margins take; a delay level missed on a take that shows the machine held the
caller or the gateway up (the caller's lateness against its schedule, the gateway's hold-up
counters) is taken again once (`retaken`: a warning in pytest's summary says so), while one missed
on a take with no such hold-up, a lost frame or a forged one played fails at once.

Echo delays are taken from when each frame was due (what the network added counts), as the
median over the frames of each half second of the call. Every test prints what it measured as
one line, "timing <test> {...}" (pytest -s shows it), and a failing assertion says it too."""

from __future__ import annotations

import pytest

from telephony_procs import (PTIME, REPLY_BASE, GatewayProcess, LevelMissed, caller_plan,
                             delay_windows, heard_call, is_sound, level, lost, ms, own_late,
                             planned, report, retaken, run_call, settling, wait_until, window_ms,
                             within)

WIDTH = 0.5  # the windows the echo delay is a median over


# --- a clean call --------------------------------------------------------------------------------

# The median echo delay of a clean call (every frame from 0.5 s on) on the code before adaptive
# jitter handling: 1-3 ms on an 8-core machine busy with builds (also bench/README.md, the
# gateway's own pauses). The bound gives the new timing 10 ms more than that, and the loaded
# 2-core machine some room.
CLEAN_BEFORE = 0.003
CLEAN_BOUND = CLEAN_BEFORE + 0.010


@retaken
def test_a_clean_call_echoes_every_frame_as_soon_as_before():
    r, counters = run_call(GatewayProcess(), 6.0)
    windows = delay_windows(r)
    median = level(windows, 0.5, 6.0)
    missing = lost(r, range(len(r["sent"])))
    msg = report("clean", lost=len(missing), median_ms=ms(median), rtp_late=counters["rtp_late"],
                 windows_ms=window_ms(windows, 0, 6))
    assert not missing, msg
    within(median, CLEAN_BOUND, msg)


# --- network jitter ------------------------------------------------------------------------------

JITTER_FROM, JITTER_TO = 3.0, 17.0
# 3 s clean before the jitter; after it, long enough to see the 5 s it has to heal and a second
# beyond.
JITTER_CALL = JITTER_TO + 6.0

JITTER = {
    "uniform-0-150ms": {"kind": "uniform", "low": 0.0, "high": 0.15},
    "normal-60ms-sd20ms": {"kind": "normal", "mean": 0.06, "sd": 0.02},
    "2pct-150ms-late": {"kind": "spikes", "p": 0.02, "late": 0.15},
}


@pytest.mark.parametrize("jitter", JITTER.values(), ids=JITTER.keys())
@retaken
def test_network_jitter_loses_no_frame_after_its_onset_and_its_delay_heals(jitter):
    # Packets overtake each other by up to the jitter's spread: once the wait has learnt it, each
    # must still be played, in its place; and once the network is clean again the echo delay
    # comes back to what it was.
    options = {"seed": 7, "jitter": {"from": JITTER_FROM, "to": JITTER_TO, **jitter}}
    r, counters = run_call(GatewayProcess(), JITTER_CALL, options=options)
    windows = delay_windows(r)
    clean = level(windows, 0.5, JITTER_FROM)
    healed = settling(windows, clean, 0.02, JITTER_TO)
    missing = lost(r, range(len(r["sent"])))
    msg = report("jitter", jitter=jitter, lost=len(missing), lost_frames=missing[:20],
                 own_late=len(own_late(r)), rtp_late=counters["rtp_late"],
                 rtp_concealed=counters.get("rtp_concealed"), clean_ms=ms(clean),
                 during_ms=ms(level(windows, JITTER_FROM, JITTER_TO)),
                 healed_after_s=healed, after_ms=window_ms(windows, JITTER_TO, JITTER_CALL))
    # The wait learns the jitter at its onset (the first frame later than a clean network's wait,
    # 30 ms), where at most 3 frames may be lost; none after.
    onset = min(i for t, i in caller_plan(JITTER_CALL, options)["frames"] if t - i * PTIME > 0.03)
    assert len(missing) <= 3, msg
    assert all(i < onset + round(2.0 / PTIME) for i in missing), msg
    within(healed, 5.0, msg)
    assert max(windows) >= JITTER_TO + 5.0, msg  # the call lasted long enough to tell


# Jitter that starts on a quiet call, after 12 s of clean audio (Wi-Fi that degrades after the
# greeting): the wait learns it from the first spikes, which may be lost (at most 3), and keeps
# every one after. Each frame is late or not on its own, so packets overtake each other.
LATE_ONSET = 12.0


def test_jitter_after_12s_of_clean_audio_costs_at_most_3_frames_at_its_onset():
    seconds = LATE_ONSET + 8.0
    jitter = {"kind": "spikes", "p": 0.02, "late": 0.15}
    options = {"seed": 7, "jitter": {"from": LATE_ONSET, "to": seconds, **jitter}}
    # The spiked frames, in order: only the first three may be lost while the wait learns.
    spiked = sorted(i for t, i in caller_plan(seconds, options)["frames"]
                    if t - i * PTIME > 0.1)
    r, counters = run_call(GatewayProcess(), seconds, options=options)
    missing = lost(r, range(len(r["sent"])))
    msg = report("late-onset", jitter=jitter, spiked=len(spiked), first_spikes=spiked[:3],
                 lost=len(missing), lost_frames=missing[:20], own_late=len(own_late(r)),
                 rtp_late=counters["rtp_late"], rtp_concealed=counters.get("rtp_concealed"))
    assert len(missing) <= 3, msg
    assert set(missing) <= set(spiked[:3]), msg


# Jitter beyond `jitter.max_ms` (200 ms): what comes later than that is dropped and counted, and
# the delay stays bounded; once the network is clean again it heals.
BEYOND_FROM, BEYOND_TO = 3.0, 9.0


@retaken
def test_jitter_beyond_the_bound_keeps_the_delay_bounded():
    seconds = BEYOND_TO + 6.0
    jitter = {"kind": "uniform", "low": 0.0, "high": 0.3}
    options = {"seed": 7, "jitter": {"from": BEYOND_FROM, "to": BEYOND_TO, **jitter}}
    r, counters = run_call(GatewayProcess(), seconds, options=options)
    windows = delay_windows(r)
    clean = level(windows, 0.5, BEYOND_FROM)
    worst = max(d for t, d in windows.items() if BEYOND_FROM <= t < BEYOND_TO)
    healed = settling(windows, clean, 0.02, BEYOND_TO)
    msg = report("beyond-bound", jitter=jitter, rtp_late=counters["rtp_late"],
                 rtp_concealed=counters.get("rtp_concealed"), clean_ms=ms(clean),
                 worst_window_ms=ms(worst), healed_after_s=healed,
                 windows_ms=window_ms(windows, BEYOND_FROM, seconds))
    # The bound and a packet time, and the margin a loaded machine needs.
    within(worst, 0.2 + PTIME + 0.03, msg)
    within(healed, 3.0, msg)


# A caller that sends nothing in its pauses (DTX), one packet lost near each talkspurt's end: the
# talkspurt's last frame goes on when its wait is over, not when the caller speaks again.
DTX = {"talk": 1.5, "pause": 2.5, "lose": 3}


@retaken
def test_a_talkspurts_end_goes_on_without_waiting_for_the_next():
    spurts = 4
    cycle = round((DTX["talk"] + DTX["pause"]) / PTIME)
    talk = round(DTX["talk"] / PTIME)
    last = [k * cycle + talk - 1 for k in range(spurts)]
    seconds = (spurts - 1) * cycle * PTIME + DTX["talk"] + 0.5
    options = {"dtx": DTX, "wait_for": last[-1]}
    r, counters = run_call(GatewayProcess(), seconds, options=options)
    late = {i: r["arrived"][i] - (r["t0"] + i * PTIME) if i in r["arrived"] else None
            for i in last}
    windows = delay_windows(r)
    clean = level(windows, 0.0, DTX["talk"])
    msg = report("dtx", dtx=DTX, clean_ms=ms(clean),
                 last_frames_ms={i: ms(d) for i, d in late.items()},
                 rtp_concealed=counters.get("rtp_concealed"), rtp_late=counters["rtp_late"])
    # Within the wait (30 ms on a clean network) and a packet time of its due time, and the
    # margin a loaded machine needs.
    for i, d in late.items():
        within(d, clean + 0.03 + PTIME + 0.03, msg)


# A sender whose timestamps stand still over its pauses (they count what it sends), each
# talkspurt's first 3 frames sent back to back: every talkspurt is the caller's timing again
# within a few frames, none of it lost, its first frame echoed within the wait (30 ms on a clean
# network) and a packet time of when it was sent.
STILL = {"talk": 1.0, "pause": 2.0, "still": True, "burst": 3}


@retaken
def test_talkspurts_whose_timestamps_stood_still_are_heard_at_once():
    spurts = 3
    cycle = round((STILL["talk"] + STILL["pause"]) / PTIME)
    talk = round(STILL["talk"] / PTIME)
    firsts = [k * cycle for k in range(spurts)]
    seconds = (spurts - 1) * cycle * PTIME + STILL["talk"] + 0.2
    options = {"dtx": STILL, "wait_for": firsts[-1] + talk - 1}
    r, counters = run_call(GatewayProcess(), seconds, options=options)
    sent = [i for k in firsts for i in range(k, k + talk)]
    missing = lost(r, sent)
    first_ms = {i: ms(r["arrived"][i] - r["sent"][i]) if i in r["arrived"] else None
                for i in firsts}
    clean = level(delay_windows(r), 0.0, STILL["talk"])
    msg = report("still", dtx=STILL, clean_ms=ms(clean), first_frames_ms=first_ms,
                 lost=len(missing), lost_frames=missing[:20], rtp_late=counters["rtp_late"],
                 rtp_stray=counters["rtp_stray"], rtp_concealed=counters.get("rtp_concealed"))
    assert not missing, msg
    # Within the wait and a packet time of when it was sent, and the margin a loaded machine needs.
    for i in firsts[1:]:
        within(first_ms[i], ms(clean + 0.03 + PTIME + 0.03), msg)


# --- senders whose timing changes -------------------------------------------------------------

# Valid RTP of an ordinary sender whose stream changes its timing: each change (a talkspurt whose
# timestamps stood still over the pause before it, a timestamp jump, a longer path, the onset of
# jitter, one datagram numbered ahead) is a discontinuity, where the gateway may lose at most 3
# of the caller's frames while it learns the new timing, and none anywhere else; 1 s after each
# change the echo delay is what it was before the first (within 50 ms), a longer path's more.
CN_DTX = {"talk": 1.0, "pause": 1.0, "cn": 0.15}
PER_CHANGE = 3
STANDS = 0.05

# (seconds, the caller's options, when its timing changes from the call's start)
CHANGES = [
    pytest.param(9.8, {"dtx": {"talk": 1.0, "pause": 2.0, "still": True, "pair": 5}},
                 [3.0, 6.0, 9.0], id="stood-still-then-a-back-to-back-pair"),
    pytest.param(10.0, {"dtx": CN_DTX, "jumps": [{"at": 4.0, "by": 1.0}]}, [4.0],
                 id="dtx-with-comfort-noise-then-a-1s-jump"),
    pytest.param(10.0, {"dtx": CN_DTX, "jitter": {"from": 3.5, "to": 99.0, "kind": "path",
                                                   "longer": 0.3}}, [3.5],
                 id="dtx-with-comfort-noise-then-a-300ms-longer-path"),
    pytest.param(6.0, {"marker": "every", "jumps": [{"at": 1.0, "by": 1.0}]}, [1.0],
                 id="marker-on-every-packet-then-a-1s-jump"),
    pytest.param(15.0, {"seed": 7, "jitter": {"from": 0.0, "to": 99.0, "kind": "uniform",
                                              "low": 0.0, "high": 0.15},
                        "jumps": [{"at": 3.0, "by": 1.0}, {"at": 6.0, "by": -1.0},
                                  {"at": 9.0, "by": -1.0}, {"at": 12.0, "by": 1.0}]},
                 [0.0, 3.0, 6.0, 9.0, 12.0], id="1s-jumps-both-ways-under-0-150ms-jitter"),
    *[pytest.param(6.0, {"forge": {"kind": "skip", "k": k, "from": 3.01}}, [3.01],
                   id=f"one-datagram-numbered-next-but-{k}") for k in (2, 10, 100, 255)],
]


def standing_after(windows: dict[float, float], changes: list[float], options: dict):
    """The windows from 1 s after each change on whose echo delay is not that of before the
    first change (a longer path's added), by their start."""
    first = min(c for c in changes if c >= WIDTH + PTIME)
    before = level(windows, WIDTH, first)
    path = options.get("jitter", {})
    longer = path.get("longer", 0.0)
    return {t: d for t, d in windows.items() if t >= first
            and any(c + 1.0 <= t for c in changes) and not any(c <= t < c + 1.0 for c in changes)
            and abs(d - before - (longer if t >= path.get("from", 0.0) else 0.0)) > STANDS}


@pytest.mark.parametrize("seconds,options,changes", CHANGES)
@retaken
def test_a_sender_whose_timing_changes_loses_at_most_3_frames_per_change(seconds, options,
                                                                          changes):
    r, counters, expected = heard_call(seconds, options)
    missing = lost(r, expected)
    windows = delay_windows(r, expected)
    standing = standing_after(windows, changes, options)
    msg = report("changes", options=options, lost=len(missing), lost_frames=missing[:30],
                 bound=PER_CHANGE * len(changes), heard=len(expected) - len(missing),
                 of=len(expected), own_late=len(own_late(r)), rtp_late=counters["rtp_late"],
                 rtp_stray=counters["rtp_stray"], rtp_concealed=counters["rtp_concealed"],
                 forged_echoed=r["forged_back"],
                 standing_ms={f"{t:g}": ms(d) for t, d in standing.items()},
                 windows_ms=window_ms(windows, 0, seconds))
    assert len(missing) <= PER_CHANGE * len(changes), msg
    if standing:
        raise LevelMissed(f"{msg}\nthe echo delay stands")


# --- network stalls ------------------------------------------------------------------------------

STALL_AT = 2.0
DRAIN = 0.016  # a queue that releases at 1.25 times real time: one packet per 16 ms

STALLS = [
    pytest.param(1.0, 0.0, id="1s-at-once"),
    pytest.param(1.0, DRAIN, id="1s-at-1.25x"),
    pytest.param(2.0, 0.0, id="2s-at-once"),
    pytest.param(2.0, DRAIN, id="2s-at-1.25x"),
    pytest.param(12.0, 0.0, id="12s-at-once"),
    # The queue of a 12 s stall takes 48 s to drain at 1.25x: a call of 66 s.
    pytest.param(12.0, DRAIN, id="12s-at-1.25x"),
    pytest.param(30.0, 0.0, id="30s-at-once"),
]


@pytest.mark.parametrize("stall,interval", STALLS)
@retaken
def test_after_a_network_stall_the_echo_delay_heals_once_the_queue_drained(stall, interval):
    # The audio that comes too late may be dropped (counted as rtp_late); what the gateway adds
    # to the echo is back at its level of before the stall within 3 s of the queue's draining.
    options = {"stalls": [{"at": STALL_AT, "for": stall, "interval": interval}]}
    drained = caller_plan(STALL_AT + stall * 6 + 10, options)["drained"][0]
    seconds = drained + 4.0
    r, counters = run_call(GatewayProcess(), seconds, options=options)
    windows = delay_windows(r)
    before = level(windows, 0.5, STALL_AT)
    drained = r["drained"][0] - r["t0"]
    healed = settling(windows, before, 0.05, drained)
    msg = report("stall", stall_s=stall, interval_ms=ms(interval), drained_s=round(drained, 3),
                 lost=len(set(range(len(r["sent"]))) - set(r["arrived"])),
                 rtp_late=counters["rtp_late"], before_ms=ms(before), healed_after_s=healed,
                 after_ms=window_ms(windows, drained - 1.0, seconds))
    within(healed, 3.0, msg)
    assert max(windows) >= drained + 3.0, msg


# --- a pipeline that stalls in speech-like audio -------------------------------------------------

SPEECH = {"sound": 1.5, "silence": 0.5}
PIPELINE_STALL_AT = 150  # the input due at 2.98 s: in the second run of sound


# How soon the delay a pipeline stall left is back (from the stall's end). The standing queue is
# recognised after 3 s and heals by leaving out silence, of which speech like this has 0.5 s in
# every 2 s: a delay of 0.5 s heals within the next run of silence, one of 2 s within four
# (every frame of sound still played at real time: 2 s of delay cannot heal faster than the call
# has silence to leave out).
@pytest.mark.parametrize("stall,heals_within", [(0.5, 5.0), (2.0, 10.0)])
@retaken
def test_speech_after_a_pipeline_stall_loses_no_sound_and_its_delay_heals(stall, heals_within):
    # 1.5 s of sound, 0.5 s of silence, over and over; the echo node awaits once, while the
    # gateway runs on. Every frame of sound comes back, and the delay the stall left heals.
    seconds = PIPELINE_STALL_AT * PTIME + stall + heals_within + 2.0
    gw = GatewayProcess(stall_at=PIPELINE_STALL_AT, stall_for=stall)
    r, counters = run_call(gw, seconds, options={"speech": SPEECH})
    sound = [i for i in range(len(r["sent"])) if is_sound(i, SPEECH)]
    windows = delay_windows(r, sound)
    began, ended = (t - r["t0"] for t in r["events"]["stall"])
    before = level(windows, 0.5, began - WIDTH)
    healed = settling(windows, before, 0.02, ended)
    missing = lost(r, sound)
    msg = report("speech", stall_s=stall, stalled_s=[round(began, 3), round(ended, 3)],
                 lost=len(missing), lost_frames=missing[:20], rtp_late=counters["rtp_late"],
                 before_ms=ms(before), healed_after_s=healed,
                 after_ms=window_ms(windows, began - WIDTH, seconds))
    assert not missing, msg
    within(healed, heals_within, msg)
    assert max(windows) >= ended + heals_within, msg


# --- a reply made at once ------------------------------------------------------------------------

REPLY_SECONDS = 5.0
REPLY_FRAMES = round(REPLY_SECONDS / PTIME)


def no_hold_up(gw, caller) -> list[float]:
    return []


def one_stop_before(gw, caller) -> list[float]:
    # 300 ms, 0.5 s before the reply (its input is due at 2.0 s).
    wait_until(caller.t0 + 1.5)
    return [gw.pause(0.3)]


def many_short_stops(gw, caller) -> list[float]:
    # 76 stops of 20 ms, one every 100 ms, from 1.0 s to 8.52 s: the bot silent all the while.
    stops = []
    for k in range(76):
        wait_until(caller.t0 + 1.0 + k * 0.1)
        stops.append(gw.pause(0.02))
    return stops


REPLIES = [
    pytest.param(50, no_hold_up, id="no-hold-up"),
    pytest.param(100, one_stop_before, id="one-300ms-stop-0.5s-before"),
    pytest.param(430, many_short_stops, id="76-stops-of-20ms-then-reply"),
]


@pytest.mark.parametrize("reply_at,hold_ups", REPLIES)
@retaken
def test_a_reply_made_at_once_plays_at_real_time(reply_at, hold_ups):
    # The bot returns 5 s of audio at once: it leaves at one frame per 20 ms, never more than a
    # frame ahead of real time, whatever the gateway went through before.
    seconds = reply_at * PTIME + REPLY_SECONDS + 0.5  # the caller sends until the reply ended
    gw = GatewayProcess(reply_at=reply_at, reply_seconds=REPLY_SECONDS)
    options = {"wait_for": REPLY_BASE + REPLY_FRAMES - 1, "wait": 10}
    stops = []
    r, counters = run_call(gw, seconds, lambda caller: stops.extend(hold_ups(gw, caller)), options)
    arrived = {k - REPLY_BASE: t for k, t in r["arrived"].items() if k >= REPLY_BASE}
    assert 0 in arrived, report("reply", hold_ups=hold_ups.__name__, received=len(arrived))
    first = arrived[0]
    # Real time for the reply: where its first two frames put its start, the earlier. A first
    # frame that left late (the pacer woke late, and its grid is absolute) does not make every
    # later frame look that much ahead; frames that leave at once still show as ahead.
    start = min(first, arrived.get(1, first) - PTIME)
    ahead = {k: k * PTIME - (t - start) for k, t in arrived.items()}
    worst = max(ahead, key=ahead.get)
    late_start = first - r["events"]["reply"]
    msg = report("reply", hold_ups=hold_ups.__name__, stops=len(stops),
                 stopped_ms=ms(sum(stops)), received=len(arrived),
                 replied_s=round(r["events"]["reply"] - r["t0"], 3), first_after_ms=ms(late_start),
                 first_late_ms=ms(first - start),
                 worst_ahead_ms=ms(ahead[worst]), worst_frame=worst,
                 ahead_ms={k: ms(ahead[k]) for k in (1, 2, 5, 10, 25, 50, 100, 150, 200, 249)
                           if k in ahead},
                 frames_ahead_over_20ms=sum(a > PTIME for a in ahead.values()),
                 played_s=round(arrived[max(arrived)] - first, 3),
                 outbound_overflow=counters.get("outbound_overflow"))
    assert len(arrived) == REPLY_FRAMES, msg
    within(ahead[worst], PTIME + 1e-4, msg)


# --- forged packets ------------------------------------------------------------------------------


@retaken
def test_forged_packets_from_the_callers_address_cost_no_frame_and_move_no_timing():
    # 25 packets a second from the caller's own address and port, with its SSRC, one forger after
    # the other: sequence numbers already played with timestamps 0.5-9.9 s ahead; the caller's
    # next number 0.5 s ahead; the number after it 1 s and 150 ms behind; and at last one datagram
    # with the next number and a timestamp 2^31 away. None of the caller's frames on time may be
    # lost to them, none of theirs is echoed, and the delay after them is the call's.
    seconds = 10.0
    forgers = [{"from": 1.01, "to": 3.0, "rate": 25, "ahead": [0.5, 9.9]},
               {"kind": "next", "from": 3.01, "to": 5.0, "rate": 25, "ahead": [0.5, 0.5]},
               {"kind": "behind", "from": 5.01, "to": 7.0, "rate": 25, "behind": 1.0},
               {"kind": "behind", "from": 7.01, "to": 8.5, "rate": 25, "behind": 0.15},
               {"kind": "one", "from": 9.01}]
    options = {"seed": 3, "forge": forgers}
    r, counters = run_call(GatewayProcess(), seconds, options=options)
    windows = delay_windows(r)
    missing = lost(r, range(len(r["sent"])))
    before, after = level(windows, 0.5, 1.0), level(windows, 9.5, seconds)
    late = [s - p for s, p in zip(r["sent"], planned(r))]  # the caller's own, by frame
    msg = report("forged", forged=r["forged"], forged_echoed=r["forged_back"], lost=len(missing),
                 lost_frames=missing[:20], rtp_late=counters["rtp_late"],
                 rtp_stray=counters["rtp_stray"], before_ms=ms(before),
                 during_ms=ms(level(windows, 1.0, 9.0)), after_ms=ms(after),
                 windows_ms=window_ms(windows, 8.0, seconds),
                 caller_late_ms={f"{t:g}": ms(max(late[int(t / PTIME):int((t + WIDTH) / PTIME)]))
                                 for t in (8.0, 8.5, 9.0, 9.5)})
    assert not missing, msg
    assert r["forged_back"] == 0, msg
    within(after, before + 0.02, msg)
