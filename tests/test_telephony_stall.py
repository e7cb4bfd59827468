"""A caller's audio that stalls and then comes all at once, as a network queue delivers it after
a stall: the echo through a pass-through call must not stay late for the rest of the call. A real
RTP stream over loopback, paced by the clock; each frame carries its own number, so its echo tells
how long the gateway kept it."""

from __future__ import annotations

import asyncio
import json
import os
import select
import statistics
import struct
import threading
import time

import pytest

from telephony_peer import G711, RtpPeer, SipPeer, media_of, place_call, start_gateway
from telephony_procs import (PTIME, SAMPLES, HoldUps, LevelMissed, frame, frame_number,
                             note_take, real_time_priority, retaken, within)

BOUND = 0.2  # jitter.max_ms: audio later than this is too late to play


def echo_delays_around_stall(rtp: RtpPeer, media, stall: float, before=1.5, after=6.0):
    """_stream_around_stall at a real-time priority where the machine grants one: on a busy
    machine a sender held up by other processes sends late, jitter that the gateway's wait
    rightly grows for, which would read as the gateway's own delay. (This thread is the event
    loop's worker: it gets its priority back after.)"""
    rt = real_time_priority()
    try:
        return _stream_around_stall(rtp, media, stall, before, after)
    finally:
        if rt:
            os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))


def _stream_around_stall(rtp: RtpPeer, media, stall: float, before: float, after: float):
    """Streams numbered frames in real time for `before` seconds, holds the next `stall` seconds
    of them and sends those at once, then goes on in real time for `after` seconds. Returns the
    delay of each frame's echo (from when the frame was sent, or for a held one from when it was
    due) by the frame's time from the end of the stall, the median delay before the stall, and
    the held frames that were echoed though they were sent more than the bound after they were
    due (stale audio), how long the held frames took to send and how late each frame left."""
    n_before, n_stall, n_after = round(before / PTIME), round(stall / PTIME), round(after / PTIME)
    total = n_before + n_stall + n_after
    sent: dict[int, float] = {}
    arrived: dict[int, float] = {}
    stop = threading.Event()

    def receive():
        while not stop.is_set():
            ready, _, _ = select.select([rtp.sock], [], [], 0.1)
            if not ready:
                continue
            data = rtp.sock.recv(2048)
            now = time.monotonic()
            n = frame_number(data[12:])
            if n is not None:
                arrived.setdefault(n, now)

    receiver = threading.Thread(target=receive)
    receiver.start()
    seq0 = 5000
    burst = 0.0
    late = [0.0] * total
    try:
        t0 = time.monotonic() + 0.05
        for i in range(total):
            due = t0 + i * PTIME
            if n_before <= i < n_before + n_stall:
                sent[i] = due  # held by the network
                continue
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if i == n_before + n_stall:
                began = time.monotonic()
                for k in range(n_before, i):  # the held frames, all at once
                    rtp.sock.sendto(RtpPeer.packet(seq0 + k, k * SAMPLES, 0, frame(k)), media)
                burst = time.monotonic() - began
            sent[i] = time.monotonic()
            late[i] = sent[i] - due
            rtp.sock.sendto(RtpPeer.packet(seq0 + i, i * SAMPLES, 0, frame(i)), media)
        deadline = time.monotonic() + 5
        while total - 1 not in arrived and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        stop.set()
        receiver.join()
    baseline = statistics.median(arrived[i] - sent[i] for i in range(n_before // 2, n_before)
                                 if i in arrived)
    stall_end = n_before + n_stall
    after_stall = {(i - stall_end) * PTIME: arrived[i] - sent[i]
                   for i in range(stall_end, total) if i in arrived}
    # Sent with the frame after the stall: later than the bound (200 ms) and a margin by then.
    stale = [k for k in range(n_before, stall_end)
             if (stall_end - k) * PTIME > BOUND + 0.04 and k in arrived]
    late[n_before + n_stall - 1] = burst  # the last held frame left that much after the first
    return baseline, after_stall, stale, burst, late


async def measure(stall: float, before=1.5, after=6.0, **kw):
    """The median echo delay before a stall, and that of each half second after it (seconds)."""
    gw = await start_gateway(codec_preferences=G711, **kw)
    sip, rtp = SipPeer(gw.addr), RtpPeer()
    try:
        _, ok = place_call(sip, rtp, "stall-call", pts=(0,))
        baseline, after, stale, burst, late = await asyncio.to_thread(
            echo_delays_around_stall, rtp, media_of(ok), stall, before, after)
        counters = gw.counters()
        note_take(HoldUps.of(late, counters))
        halves = {}
        for t, d in after.items():
            halves.setdefault(int(t / 0.5) / 2, []).append(d)
        halves = {t: statistics.median(ds) for t, ds in sorted(halves.items())}
        return baseline, halves, stale, burst, counters
    finally:
        sip.close()
        rtp.close()
        await gw.server.shutdown()


def report(name: str, baseline: float, halves: dict[float, float], burst: float,
           counters: dict) -> str:
    """The delays measured (ms), printed and returned for an assertion's message."""
    line = "stall {} {}".format(name, json.dumps({
        "baseline_ms": round(baseline * 1000, 1), "burst_sent_in_ms": round(burst * 1000, 1),
        "halves_ms": {f"{t:g}": round(d * 1000, 1) for t, d in halves.items()},
        "rtp_late": counters["rtp_late"], "rtp_concealed": counters["rtp_concealed"]}))
    print(line)
    return line


def sent_at_once(burst: float, msg: str) -> None:
    """The held frames left within a packet time, as a queue hands them over. A busy machine that
    held this process up in the middle of them made them a drain, whose first frames may play
    (the drain's case, measured on its own): that take does not measure this test's case."""
    if burst > PTIME:
        raise LevelMissed(f"{msg}\nthe held frames took {burst * 1000:.1f} ms to send")


@pytest.mark.parametrize("stall", [0.5, 1.0, 2.0])
@retaken
async def test_the_echo_is_on_time_again_soon_after_a_stall_and_a_burst(stall):
    # The audio that came too late is dropped where it arrives and counted; what the gateway adds
    # to the echo is back at its level of before the stall within 3 s, and stays there.
    baseline, halves, stale, burst, counters = await measure(stall)
    settled = {t: d for t, d in halves.items() if t >= 3.0}
    msg = report(f"burst-{stall:g}", baseline, halves, burst, counters)
    sent_at_once(burst, msg)
    assert settled, msg
    within(max(settled.values()), baseline + 0.04, msg)
    assert counters["rtp_late"] >= round((stall - 0.2) / PTIME), counters
    assert stale == [], (stale, msg)


@retaken
async def test_a_stall_longer_than_ten_seconds_does_not_leave_the_call_late():
    # The burst after 12 s holds more audio than the gateway's socket takes: what reaches the
    # gateway is stale and dropped, however long the stall was; it does not become the caller's
    # timing, which would keep the echo 12 s late for the rest of the call.
    baseline, halves, stale, burst, counters = await measure(12.0, before=1.0, after=4.0)
    settled = {t: d for t, d in halves.items() if t >= 3.0}
    msg = report("12", baseline, halves, burst, counters)
    sent_at_once(burst, msg)
    assert settled, msg
    within(max(settled.values()), baseline + 0.04, msg)
    assert counters["rtp_late"] >= 100, counters
    assert stale == [], (stale, msg)
