"""An echo gateway and an on-time caller, each in a process of its own, so that the gateway's
process can be paused (SIGSTOP/SIGCONT) or starved while the caller keeps real time.

  python tests/telephony_procs.py gateway [STALL_AT | OPTIONS]
      starts a PassThrough gateway offering G.711 on loopback, prints {"sip": [host, port],
      "pid": n} as one JSON line, then answers each line "counters" on stdin with the counters
      as one JSON line, and each line "events" with what its node noted (below); ends (shutting
      the gateway down) when stdin closes. STALL_AT (an int) is {"stall_at": STALL_AT}; OPTIONS
      is a JSON object:
        stall_at, stall_for   an echo node that awaits `stall_for` s (default 1) at its
                              `stall_at`-th input; events {"stall": [began, ended]}
        reply_at, reply_seconds
                              a silent bot: at its `reply_at`-th input (or at each of a list of
                              them) it returns `reply_seconds` (default 5) of audio at once, the
                              replies' frames numbered on from frame(REPLY_BASE), and otherwise
                              nothing; events {"reply": when, "replies": [when, ...]}
        inputs                true: an echo node that notes when each of the caller's numbered
                              frames reached the pipeline; events {"inputs": {frame: when}}
                              (the way in's share of the echo delay apart from the way out's:
                              way_shares)
  python tests/telephony_procs.py caller HOST PORT SECONDS [OPTIONS]
      places one call, prints {"t0": monotonic} as it starts sending, sends numbered 20 ms PCMU
      frames (frame i due at t0 + i * 20 ms) at absolute deadlines (at real-time priority when the
      system allows) for SECONDS, waits for the last echoes and prints the result as one JSON
      line. OPTIONS, a JSON object, shapes what the network does to the caller's packets and
      what the caller sends (caller_plan has the details):
        seed      the random draws (default 1): the same seed, the same packets at the same times
        jitter    {"from": s, "to": s, "kind": "uniform", "low": s, "high": s}, or kind "normal"
                  with "mean" and "sd" (clipped at 0), or kind "spikes" with "p" (the share of
                  packets) and "late" (s): a network delay drawn for each packet due in the span,
                  each on its own, so packets overtake each other; kind "path" with "longer" (s):
                  every packet of the span that much later (a longer path)
        stalls    [{"at": s, "for": s, "interval": s}]: the packets due in the span are held and
                  then released one per `interval` (0: at once), the later ones queueing behind
                  them until the queue has drained
        speech    {"sound": s, "silence": s}: numbered frames for `sound` s, then µ-law silence
                  (0xFF) for `silence` s, over and over; with "noise_dbfs": n, the pauses carry
                  white noise of n dBFS instead, each frame of it numbered (noise_frame), and
                  with "gate": true, a pause's first frame has the noise in its last fifth only
                  (a noise gate opening: a frame about 7 dB below the noise)
        music     {"low": dBFS, "high": dBFS, "period": s}: every frame a numbered tone whose
                  level swings between `low` and `high` and back in `period` s, no pause
                  (music_frame)
        forge     {"from": s, "to": s, "rate": n, "ahead": [s, s]}: `rate` packets a second from
                  the caller's own socket with its SSRC, a sequence number already played and a
                  timestamp `ahead` s ahead of the stream's; with "kind": "next", the caller's
                  next number and a timestamp `ahead` s ahead; "behind", the number after it and
                  a timestamp "behind" s behind the stream's; "ratchet", the number after it and
                  a timestamp "step" s further ahead of the stream's with each packet; "one", a
                  single datagram with the caller's next number and a timestamp 2^31 away, at
                  `from`; "skip", a single datagram with the caller's next number but "k" and the
                  next number's timestamp (on time); "run", "count" packets with the caller's
                  next numbers and timestamps one packet time apart, `ahead[0]` s ahead. The
                  ahead of "next" is drawn from the span for each packet. A list of such forgers
                  forges each in turn
        dtx       {"talk": s, "pause": s, "lose": k}: talkspurts of `talk` s with a marker on
                  their first packet, then `pause` s with nothing sent (timestamps follow time,
                  sequence numbers only what is sent); the k-th last packet of each talkspurt is
                  lost on the way (its number taken); "still": true, timestamps that stand still
                  over the pauses (they count what is sent); "burst": n, each talkspurt's first n
                  frames sent back to back, as the n-th is due; "pair": k, each talkspurt's k-th
                  frame (from 0) sent with the next one, as it is due (a sender's hiccup); "cn":
                  s, a comfort-noise packet (payload type 13) at the pause's start and every `cn`
                  s of it
        jumps     [{"at": s, "by": s}]: from the frame due at `at` on, every timestamp `by` s
                  further (no pause, no marker)
        marker    "every": a marker on every packet
        intruder  n: n comfort-noise packets from another port of the caller's host just before
                  the caller's first packet; the result's "intruder_got" counts what the gateway
                  sent that port
        loss      p: each packet is lost on the way with probability p (its number taken)
        wait_for  the frame number whose arrival ends the call (default: the last numbered frame
                  sent); "wait" s (default 5) guard that wait
        capture   true: the result's "packets" has every packet the gateway sent, in the order
                  they came, as [arrival, sequence, timestamp, marker, frame number] (the number
                  -1 for µ-law silence, -2 for anything else)
        forward   [host, port]: every datagram the gateway sends is passed on there as it comes
                  (to a listener such as FFmpeg)
        levels    true: the result's "levels" has, for every packet the gateway sent, [arrival,
                  level of its µ-law payload in dBFS (None for digital silence)]

time.monotonic() is CLOCK_MONOTONIC, one clock for every process of the machine, so the caller's
t0 tells the process that runs both where the call's timeline lies.
"""

from __future__ import annotations

import dataclasses
import functools
import heapq
import inspect
import json
import math
import os
import random
import select
import statistics
import signal
import struct
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

HERE = Path(__file__).resolve().parent
PTIME = 0.02
SAMPLES = 160
SILENCE = b"\xff" * SAMPLES  # µ-law silence: decodes to 0
FORGED = b"\x10" * SAMPLES  # what a forged packet carries: no frame number, easy to tell
COMFORT_NOISE = bytes([60])  # RFC 3389: a noise level of -60 dBov, no spectral information
REPLY_BASE = 3000  # the bot's reply frame k is frame(REPLY_BASE + k)


def frame(i: int) -> bytes:
    """A µ-law frame naming its number: codes that decode and encode back to themselves."""
    return bytes([0x20 + (i // 64) % 64, 0x20 + i % 64]) * (SAMPLES // 2)


# A tone's or a noise frame's number rides in its first 4 samples, as codes of µ-law's quietest
# segment (at most 0.4 % of full scale: -65 dBFS over the frame), so the frame keeps its level.
QUIET_CODES = [c for c in range(0x70, 0x7F)] + [c for c in range(0xF0, 0xFF)]  # 30 symbols
TONE_TAG, NOISE_TAG = QUIET_CODES[0], QUIET_CODES[1]
_SYMBOL = {c: k for k, c in enumerate(QUIET_CODES)}


def _numbered(tag: int, i: int, body: bytes) -> bytes:
    n = len(QUIET_CODES)
    head = bytes([tag, QUIET_CODES[i // n // n % n], QUIET_CODES[i // n % n], QUIET_CODES[i % n]])
    return head + body[len(head):]


def ulaw_from_float(x: float) -> int:
    """The G.711 µ-law code of a sample in [-1, 1)."""
    v = max(-32635, min(32635, round(x * 32768)))
    sign = 0x80 if v < 0 else 0
    v = abs(v) + 0x84
    seg = max(0, min(7, v.bit_length() - 8))
    return ~(sign | seg << 4 | (v >> (seg + 3)) & 0x0F) & 0xFF


def music_level(i: int, music: dict) -> float:
    """The level of the tone's frame i in dBFS: between `low` and `high`, a `period` s swing."""
    mid, half = (music["low"] + music["high"]) / 2, (music["high"] - music["low"]) / 2
    return mid + half * math.sin(2 * math.pi * i * PTIME / music["period"])


def music_frame(i: int, music: dict) -> bytes:
    """Frame i of a 400 Hz tone (8 cycles a frame) at music_level(i), numbered."""
    amp = math.sqrt(2) * 10 ** (music_level(i, music) / 20)
    body = bytes(ulaw_from_float(amp * math.sin(2 * math.pi * 400 * n / 8000))
                 for n in range(SAMPLES))
    return _numbered(TONE_TAG, i, body)


def noise_frame(i: int, dbfs: float, seed: int = 1, opening: bool = False) -> bytes:
    """Frame i of white noise at `dbfs` (a draw of its own for each frame), numbered; `opening`:
    digital silence but for its last fifth."""
    rng = random.Random(seed * 1_000_003 + i)
    rms = 10 ** (dbfs / 20)
    body = bytes(ulaw_from_float(rng.gauss(0.0, rms)) for _ in range(SAMPLES))
    if opening:
        body = SILENCE[:SAMPLES * 4 // 5] + body[SAMPLES * 4 // 5:]
    return _numbered(NOISE_TAG, i, body)


def frame_number(payload: bytes) -> int | None:
    if len(payload) != SAMPLES:
        return None
    if payload[0] in (TONE_TAG, NOISE_TAG) and all(c in _SYMBOL for c in payload[1:4]):
        n = len(QUIET_CODES)
        return (_SYMBOL[payload[1]] * n + _SYMBOL[payload[2]]) * n + _SYMBOL[payload[3]]
    if payload[:2] * (SAMPLES // 2) != payload:
        return None  # silence, or a frame not the caller's
    hi, lo = payload[0] - 0x20, payload[1] - 0x20
    if not (0 <= hi < 64 and 0 <= lo < 64):
        return None
    return hi * 64 + lo


def ulaw_to_float(code: int) -> float:
    """The G.711 µ-law code's sample value as a float in [-1, 1)."""
    u = ~code & 0xFF
    magnitude = (((u & 0x0F) << 3) + 0x84 << ((u >> 4) & 7)) - 0x84
    return (-magnitude if u & 0x80 else magnitude) / 32768.0


def frame_samples(i: int) -> list[float]:
    """frame(i) decoded: 8 kHz mono samples that the gateway's PCMU encoder turns into frame(i)."""
    return [ulaw_to_float(b) for b in frame(i)]


def is_sound(i: int, speech: dict | None) -> bool:
    """Whether the caller's frame i carries its number (else silence), with `speech` as in the
    caller's options."""
    if not speech:
        return True
    cycle = round((speech["sound"] + speech["silence"]) / PTIME)
    return i % cycle < round(speech["sound"] / PTIME)


def real_time_priority() -> bool:
    """Asks for a real-time priority for this thread (and the threads it starts)."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
        return True
    except (OSError, AttributeError):
        return False


# --- delay levels on a busy machine ----------------------------------------------------------------


class LevelMissed(AssertionError):
    """A delay measured over a window of a real-time call beyond its bound, or a premise of the
    measurement that the machine broke (frames meant to leave at once that did not). On a busy
    machine the machine's own hold-ups of the gateway or the caller can cause one, which another
    take does not repeat; a lost frame, a forged frame played or a gap in the numbers is never
    one."""


def within(value: float | None, bound: float, msg: str) -> None:
    """A delay level (or a time to heal, None for never) at most `bound`, else LevelMissed."""
    if value is None or value > bound:
        raise LevelMissed(f"{msg}\n{value} is beyond {bound}")


@dataclasses.dataclass
class HoldUps:
    """What a take shows of the machine holding it up: the caller's worst lateness against its
    own schedule (and when, from the call's start), and the datagrams of the call that waited in
    the gateway's socket because its threads did not run (the gateway's rtp_held_up and
    rtp_held_up_longest_ms)."""

    caller_late: float = 0.0
    caller_late_at: float = 0.0
    gateway: int = 0
    gateway_longest: float = 0.0

    @staticmethod
    def of(late: list[float], counters: dict) -> "HoldUps":
        """From the caller's lateness of each frame (seconds, by frame number) and the gateway's
        counters."""
        worst = max(range(len(late)), key=late.__getitem__, default=0)
        return HoldUps(late[worst] if late else 0.0, worst * PTIME, counters.get("rtp_held_up", 0),
                       counters.get("rtp_held_up_longest_ms", 0) / 1000)

    def shown(self) -> bool:
        """The one rule of a take again: the caller or the gateway was held up a packet time or
        more. A take with nothing of the kind measured the gateway itself."""
        return max(self.caller_late, self.gateway_longest) >= PTIME

    def __str__(self) -> str:
        return (f"caller late by up to {self.caller_late * 1000:.1f} ms (at "
                f"{self.caller_late_at:.2f} s), gateway held up {self.gateway} datagrams in its "
                f"socket, the longest {self.gateway_longest * 1000:.0f} ms")


_takes: list[HoldUps] = []  # what the calls of the running take showed


def note_take(hold_ups: HoldUps) -> None:
    """Records what a call of the running test showed of the machine's hold-ups (run_call does
    it for its calls), for `retaken` to judge a missed level by."""
    _takes.append(hold_ups)


def retaken(test):
    """A real-time test taken again once when its first take misses a delay level (LevelMissed)
    and shows the machine held it up (HoldUps.shown): the first take's report is a warning in
    pytest's summary, and the test fails if the second misses too. A miss on a take that shows no
    hold-up fails at once: that is the gateway's own doing. A miss reports what the take showed
    of hold-ups; any other failure fails at once."""
    def shown() -> str | None:
        evidence = "; ".join(str(h) for h in _takes) or "no call of the take recorded hold-ups"
        return evidence if any(h.shown() for h in _takes) else None

    def failed(e: LevelMissed) -> LevelMissed:
        evidence = "; ".join(str(h) for h in _takes) or "none recorded"
        return LevelMissed(f"{e}\nhold-ups of the machine in this take: {evidence}")

    def again(e: LevelMissed, take: int) -> None:
        if take == 2 or (evidence := shown()) is None:
            raise failed(e) from None
        # A warning, so that pytest's summary tells of every take again, passed or not.
        warnings.warn(f"{test.__name__}: first take missed a delay level and the machine held it "
                      f"up ({evidence}), taken again: {e}", stacklevel=3)

    if inspect.iscoroutinefunction(test):
        @functools.wraps(test)
        async def run_async(*args, **kwargs):
            for take in (1, 2):
                _takes.clear()
                try:
                    return await test(*args, **kwargs)
                except LevelMissed as e:
                    again(e, take)
        return run_async

    @functools.wraps(test)
    def run(*args, **kwargs):
        for take in (1, 2):
            _takes.clear()
            try:
                return test(*args, **kwargs)
            except LevelMissed as e:
                again(e, take)
    return run


# --- the processes -------------------------------------------------------------------------------

class StallOnceEcho:
    """Echoes its input, but stands still for `stall_for` s (1 s unless told) at its
    `stall_at`-th input: it awaits, so the pipeline stalls while the gateway's own threads go on
    (a node that blocked the thread it runs on would hold up the gateway itself, which then sends
    what is overdue at once). Notes when the stall began and ended in `events`."""

    stall_at = 0
    stall_for = 1.0
    events: dict = {}

    def __init__(self, **params):
        self.count = 0

    async def process(self, data):
        import asyncio

        self.count += 1
        if self.count == self.stall_at:
            began = time.monotonic()
            await asyncio.sleep(self.stall_for)
            StallOnceEcho.events["stall"] = [began, time.monotonic()]
        return data


class ReplyOnce:
    """A bot that greets with 0.2 s of quiet audio at its first input (so its outbound stream
    has played before it goes silent), says nothing until its `reply_at`-th input (or each of a
    list of them), and then returns `reply_seconds` of audio at once, as a text-to-speech node
    may: 8 kHz mono samples whose frames the gateway encodes as frame(REPLY_BASE), the next
    one, and so on across replies. Notes when it replied in `events`."""

    reply_at: int | list[int] = 0
    reply_seconds = 5.0
    events: dict = {}

    def __init__(self, **params):
        self.count = 0
        self.replied = 0

    def reply(self):
        import numpy as np

        n = round(self.reply_seconds / PTIME)
        first = REPLY_BASE + self.replied * n
        self.replied += 1
        return np.array([frame_samples(first + k) for k in range(n)], np.float32).reshape(-1)

    def process(self, data):
        import numpy as np

        self.count += 1
        if self.count == 1:
            return {"type": "audio", "samples": np.zeros(1600, np.float32), "sample_rate": 8000,
                    "channels": 1}
        at = self.reply_at if isinstance(self.reply_at, list) else [self.reply_at]
        if self.count not in at:
            return None
        now = time.monotonic()
        ReplyOnce.events.setdefault("reply", now)
        ReplyOnce.events.setdefault("replies", []).append(now)
        return {"type": "audio", "samples": self.reply(), "sample_rate": 8000, "channels": 1}


class NoteInputs:
    """Echoes its input and notes when each of the caller's numbered frames reached the pipeline
    (what the way in took, apart from the way out) in `events` as {"inputs": {frame: when}}."""

    events: dict = {}

    def __init__(self, **params):
        NoteInputs.events.setdefault("inputs", {})

    def process(self, data):
        now = time.monotonic()
        samples = data["samples"] if isinstance(data, dict) else None
        if samples is not None:
            codes = bytes(ulaw_from_float(float(x)) for x in samples[:2])
            k = frame_number(codes * (SAMPLES // 2))
            if k is not None:
                NoteInputs.events["inputs"].setdefault(k, now)
        return data


def gateway_main(options: dict) -> None:
    import asyncio

    from telephony_peer import G711, PASSTHROUGH, start_gateway

    node = None
    if "stall_at" in options:
        node = StallOnceEcho
        node.stall_at = options["stall_at"]
        node.stall_for = options.get("stall_for", 1.0)
    elif options.get("inputs"):
        node = NoteInputs
    elif "reply_at" in options:
        import numpy  # noqa: F401  (the bot's: loaded before the call, not at its first input)

        node = ReplyOnce
        node.reply_at = options["reply_at"]
        node.reply_seconds = options.get("reply_seconds", 5.0)

    async def run():
        spec = PASSTHROUGH
        if node is not None:
            import larkspindle.runtime as rt
            from helpers import manifest

            spec = json.loads(manifest(("n", rt.register_inline_node_class(node))))
        gw = await start_gateway(manifest=spec, codec_preferences=G711)
        print(json.dumps({"sip": list(gw.addr), "pid": os.getpid()}), flush=True)
        loop = asyncio.get_running_loop()
        try:
            while True:
                line = await loop.run_in_executor(None, sys.stdin.readline)
                if not line:
                    break
                if line.strip() == "counters":
                    print(json.dumps(gw.counters()), flush=True)
                elif line.strip() == "events":
                    print(json.dumps(node.events if node is not None else {}), flush=True)
        finally:
            await gw.server.shutdown()

    asyncio.run(run())


def caller_plan(seconds: float, options: dict) -> dict:
    """When each of the caller's packets leaves, from the call's start (t = 0 is frame 0's due
    time), as the options in the module's docstring shape them:
      frames   [(t, i)]: frame i leaves at t (due at i * PTIME, plus the network's delay)
      forged   [(t, seq, timestamp)]
      drained  for each stall, when its queue had drained (the last held-up packet left)
      seqs     {i: sequence number} of the frames whose number is not 1000 + i (dtx)
      stamps   {i: timestamp} of the frames whose timestamp is not i * SAMPLES (dtx, still,
               jumps)
      markers  the frames sent with a marker (dtx, marker)
      noise    the frames sent as comfort noise (dtx)
      lost     the frames lost on the way (dtx, loss)
    Deterministic: the draws come from `seed`."""
    rng = random.Random(options.get("seed", 1))
    n = round(seconds / PTIME)
    jitter = options.get("jitter")
    planned = []
    for i in range(n):
        due, delay = i * PTIME, 0.0
        if jitter and jitter["from"] <= due < jitter["to"]:
            if jitter["kind"] == "uniform":
                delay = rng.uniform(jitter["low"], jitter["high"])
            elif jitter["kind"] == "normal":
                delay = max(0.0, rng.gauss(jitter["mean"], jitter["sd"]))
            elif jitter["kind"] == "spikes":
                delay = jitter["late"] if rng.random() < jitter["p"] else 0.0
            elif jitter["kind"] == "path":
                delay = jitter["longer"]
            else:
                raise ValueError(f"unknown jitter kind {jitter['kind']!r}")
        planned.append(due + delay)
    drained = []
    for stall in options.get("stalls", []):
        begin, end = stall["at"], stall["at"] + stall["for"]
        interval = stall.get("interval", 0.0)
        first = next(i for i in range(n) if planned[i] >= begin)
        last_out = None
        for i in range(first, n):
            # A FIFO link: nothing leaves before the stall ends, then one packet per interval
            # while packets wait, each no earlier than it came.
            t = max(planned[i], end if i == first else planned[i - 1] + interval)
            if t > planned[i] + 1e-9:
                last_out = t
            elif planned[i] >= end:
                break  # caught up
            planned[i] = t
        drained.append(last_out if last_out is not None else end)
    seqs, stamps, markers, unsent, noise, lost = {}, {}, set(), set(), set(), set()
    dtx = options.get("dtx")
    if dtx:
        talk, cycle = round(dtx["talk"] / PTIME), round((dtx["talk"] + dtx["pause"]) / PTIME)
        burst = dtx.get("burst", 1)
        cn = round(dtx["cn"] / PTIME) if dtx.get("cn") else 0
        seq = 1000
        for i in range(n):
            k = i % cycle
            if k >= talk and not (cn and (k - talk) % cn == 0):
                unsent.add(i)
                continue
            if dtx.get("still"):
                stamps[i] = (seq - 1000) * SAMPLES
            seqs[i] = seq
            seq += 1
            if k >= talk:
                noise.add(i)
                continue
            if k == 0:
                markers.add(i)
            if k < burst and i - k + burst - 1 < n:
                planned[i] = planned[i - k + burst - 1]
            if k == dtx.get("pair", -1) and i + 1 < n:
                planned[i] = planned[i + 1]
            if k == talk - dtx.get("lose", 0):
                lost.add(i)
    if options.get("marker") == "every":
        markers = set(range(n))
    # Timestamp jumps: from the frame due at `at` on, every timestamp `by` s further.
    shift = [0] * n
    for jump in options.get("jumps", []):
        for i in range(math.ceil(jump["at"] / PTIME - 1e-9), n):
            shift[i] += round(jump["by"] * 8000)
    for i in range(n):
        if shift[i]:
            stamps[i] = stamps.get(i, i * SAMPLES) + shift[i]
    if options.get("loss"):
        lrng = random.Random(options.get("seed", 1) + 2)
        lost |= {i for i in range(n) if lrng.random() < options["loss"] and i not in unsent}
    frames = sorted((t, i) for i, t in enumerate(planned) if i not in unsent and i not in lost)
    # The caller's numbering as a forger sees it: the number of the last frame due by each frame's
    # time (less 1000, as the frame index is without DTX), and the stream's timestamp then.
    last_seq, number = [0] * n, -1
    for i in range(n):
        if i not in unsent:
            number = seqs.get(i, 1000 + i) - 1000
        last_seq[i] = number
    forged = []
    forges = options.get("forge") or []
    frng = random.Random(options.get("seed", 1) + 1)
    for forge in forges if isinstance(forges, list) else [forges]:
        kind = forge.get("kind", "old")
        lo, hi = forge.get("ahead", [0.5, 9.9])
        t, m = forge["from"], 0
        while t < forge.get("to", t + 1e-9):
            current = int(t / PTIME)  # the caller's frame due last; current + 1 comes next
            num, stamp = last_seq[min(current, n - 1)], current * SAMPLES + shift[min(current, n - 1)]
            m += 1
            if kind == "old":
                back = frng.randint(min(25, current), min(150, current))  # played 0.5-3 s ago
                seq, ts = num - back, stamp + round(frng.uniform(lo, hi) * 8000)
            elif kind == "next":
                seq, ts = num + 1, stamp + SAMPLES + round(frng.uniform(lo, hi) * 8000)
            elif kind == "behind":
                seq, ts = num + 2, stamp + 2 * SAMPLES - round(forge["behind"] * 8000)
            elif kind == "ratchet":
                seq, ts = num + 2, stamp + 2 * SAMPLES + m * round(forge["step"] * 8000)
            elif kind == "one":
                seq, ts = num + 1, stamp + SAMPLES + 2**31
            elif kind == "skip":
                seq, ts = num + forge["k"], stamp + SAMPLES
            elif kind == "run":
                seq, ts = num + m, stamp + SAMPLES + round(lo * 8000)
                if m == forge["count"]:
                    forged.append((t, 1000 + seq, ts % 2**32))
                    break
            else:
                raise ValueError(f"unknown forger {kind!r}")
            forged.append((t, 1000 + seq, ts % 2**32))
            if kind in ("one", "skip"):
                break
            t += 1.0 / forge["rate"]
    return {"frames": frames, "forged": forged, "drained": drained, "seqs": seqs,
            "stamps": stamps, "markers": markers, "noise": noise, "lost": lost}


def caller_main(host: str, port: int, seconds: float, options: dict) -> None:
    from telephony_peer import RtpPeer, SipPeer, media_of, place_call

    sip, rtp = SipPeer((host, port)), RtpPeer()
    _, ok = place_call(sip, rtp, "pause-call", pts=(0,))
    media = media_of(ok)
    rt = real_time_priority()
    n = round(seconds / PTIME)
    speech = options.get("speech")
    plan = caller_plan(seconds, options)
    music = options.get("music")
    noise = speech.get("noise_dbfs") if speech else None
    seed = options.get("seed", 1)

    def payload_of(i: int) -> bytes:
        if music:
            return music_frame(i, music)
        if is_sound(i, speech):
            return frame(i)
        if noise is None:
            return SILENCE
        opening = speech.get("gate", False) and i > 0 and is_sound(i - 1, speech)
        return noise_frame(i, noise, seed, opening)

    payloads = [payload_of(i) for i in range(n)]  # made before the clock starts
    numbered = [i for i in range(n) if is_sound(i, speech)]
    wait_for = options.get("wait_for", numbered[-1] if numbered else None)
    arrived: dict[int, float] = {}
    forged_back = [0]
    packets: list[list] = []
    capture = options.get("capture", False)
    forward = tuple(options["forward"]) if options.get("forward") else None
    levels: list[list] = []
    table = [ulaw_to_float(c) ** 2 for c in range(256)] if options.get("levels") else None
    stop = threading.Event()

    def receive():
        while not stop.is_set():
            ready, _, _ = select.select([rtp.sock], [], [], 0.1)
            if not ready:
                continue
            data = rtp.sock.recv(2048)
            now = time.monotonic()
            if forward is not None:
                rtp.sock.sendto(data, forward)
            k = frame_number(data[12:])
            if k is not None:
                arrived.setdefault(k, now)
            elif data[12:] == FORGED:
                forged_back[0] += 1
            if table is not None and len(data) > 12:
                ms = sum(table[c] for c in data[12:]) / (len(data) - 12)
                levels.append([now, 10 * math.log10(ms) if ms > 0 else None])
            if capture and len(data) >= 12:
                _, b1, seq, ts = struct.unpack("!BBHI", data[:8])
                number = k if k is not None else -1 if data[12:] == SILENCE else -2
                packets.append([now, seq, ts, bool(b1 & 0x80), number])

    receiver = threading.Thread(target=receive)
    receiver.start()
    sent: list[float] = [0.0] * n
    planned: list[float] = [0.0] * n
    t0 = time.monotonic() + 0.1
    print(json.dumps({"t0": t0, "rt": rt}), flush=True)
    intruder = RtpPeer() if options.get("intruder") else None
    for k in range(options.get("intruder", 0)):
        # Comfort noise from another port of the caller's host before the caller's first packet.
        intruder.sock.sendto(RtpPeer.packet(7000 + k, k * SAMPLES, 13, COMFORT_NOISE, ssrc=0x666),
                             media)
    # One queue of packets by the time they leave (frame packets before forged ones at a tie).
    queue = [(t, 0, i, None) for t, i in plan["frames"]]
    queue += [(t, 1, seq, ts) for t, seq, ts in plan["forged"]]
    heapq.heapify(queue)
    try:
        while queue:
            t, kind, i, ts = heapq.heappop(queue)
            at = t0 + t
            delay = at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if kind == 0:
                planned[i] = at
                sent[i] = time.monotonic()
                payload, pt = payloads[i], 0
                if i in plan["noise"]:
                    payload, pt = COMFORT_NOISE, 13
                rtp.sock.sendto(RtpPeer.packet(plan["seqs"].get(i, 1000 + i),
                                               plan["stamps"].get(i, i * SAMPLES), pt, payload,
                                               marker=i in plan["markers"]), media)
            else:
                rtp.sock.sendto(RtpPeer.packet(i, ts, 0, FORGED), media)
        # The last echoes: the gateway may still be catching up after a pause.
        deadline = time.monotonic() + options.get("wait", 5)
        while wait_for is not None and wait_for not in arrived and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        stop.set()
        receiver.join()
        intruder_got = 0
        if intruder is not None:
            intruder.sock.setblocking(False)
            while select.select([intruder.sock], [], [], 0)[0]:
                intruder.sock.recv(2048)
                intruder_got += 1
            intruder.close()
        sip.send(sip.request("BYE", "pause-call", cseq=2, branch="z9hG4bKbye"))
        sip.close()
        rtp.close()
    print(json.dumps({"t0": t0, "rt": rt, "sent": sent, "planned": planned,
                      "drained": [t0 + t for t in plan["drained"]],
                      "forged": len(plan["forged"]), "forged_back": forged_back[0],
                      "intruder_got": intruder_got,
                      "arrived": {str(k): v for k, v in arrived.items()},
                      "packets": packets, "levels": levels}), flush=True)


# --- driving them from another process -----------------------------------------------------------

def _python_env() -> dict:
    import larkspindle

    env = dict(os.environ)
    # The package this process runs comes first, wherever it is (the source tree's build, or an
    # installed wheel): the children run the same build.
    paths = [str(Path(larkspindle.__file__).resolve().parent.parent)]
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    paths.append(str(HERE))
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


class GatewayProcess:
    """The echo gateway in a process of its own; `prefix` runs it under another command (taskset
    for example); `stall_at`: the echo stalls once for 1 s at that input; `options`: the gateway
    role's OPTIONS (a stall of another length, a bot's reply)."""

    def __init__(self, prefix: list[str] | None = None, stall_at: int | None = None, **options):
        if stall_at is not None:
            options["stall_at"] = stall_at
        args = [json.dumps(options)] if options else []
        self.proc = subprocess.Popen([*(prefix or []), sys.executable, __file__, "gateway", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=_python_env())
        line = self.proc.stdout.readline()
        if not line:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("the gateway process did not start")
        info = json.loads(line)
        self.sip = tuple(info["sip"])
        self.pid = info["pid"]

    def counters(self) -> dict:
        self.proc.stdin.write("counters\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def events(self) -> dict:
        """What the gateway's node noted: {"stall": [began, ended]}, {"reply": when}."""
        self.proc.stdin.write("events\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def pause(self, seconds: float) -> float:
        """Stops the whole process for `seconds`; returns how long it really stood still."""
        os.kill(self.pid, signal.SIGSTOP)
        start = time.monotonic()
        try:
            time.sleep(seconds)
        finally:
            os.kill(self.pid, signal.SIGCONT)
        return time.monotonic() - start

    def close(self):
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGCONT)
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


class CallerProcess:
    """An on-time caller of `sip` in a process of its own, sending for `seconds`, its packets
    shaped by `options` (the caller role's OPTIONS)."""

    def __init__(self, sip: tuple[str, int], seconds: float, options: dict | None = None):
        self.proc = subprocess.Popen([sys.executable, __file__, "caller", sip[0], str(sip[1]),
                                      str(seconds), json.dumps(options or {})],
                                     stdout=subprocess.PIPE, text=True, env=_python_env())
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            raise RuntimeError("the caller could not place its call")
        self.t0 = json.loads(line)["t0"]

    def result(self, timeout: float) -> dict:
        out, _ = self.proc.communicate(timeout=timeout)
        assert self.proc.returncode == 0, out
        r = json.loads(out.strip().splitlines()[-1])
        r["arrived"] = {int(k): v for k, v in r["arrived"].items()}
        return r

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def run_call(gw: GatewayProcess, seconds: float, during=None,
             options: dict | None = None) -> tuple[dict, dict]:
    """One call from a caller process to `gw` for `seconds`, with `during(caller)` run while it
    lasts and the caller's packets shaped by `options`: the caller's result (with what the
    gateway's node noted as "events") and the gateway's counters. Ends both processes."""
    caller = None
    try:
        caller = CallerProcess(gw.sip, seconds, options)
        if during is not None:
            during(caller)
        r = caller.result(timeout=seconds + 60)
        counters = gw.counters()
        note_take(HoldUps.of([s - p for s, p in zip(r["sent"], planned(r))], counters))
        r["events"] = gw.events()
        return r, counters
    finally:
        if caller is not None:
            caller.kill()
        gw.close()


def heard_call(seconds: float, options: dict) -> tuple[dict, dict, list[int]]:
    """One call shaped by `options` to an echo gateway, waiting for the last of the caller's frames
    that should be heard: the caller's result, the gateway's counters and those frames (every
    frame sent and not lost on the way, comfort noise left out), each in order."""
    plan = caller_plan(seconds, options)
    expected = sorted({i for _, i in plan["frames"]} - plan["noise"])
    r, counters = run_call(GatewayProcess(), seconds,
                           options={"wait_for": expected[-1], **options})
    return r, counters, expected


def report(test: str, **numbers) -> str:
    """Prints the numbers measured (ms where the key says so) and returns them for an assertion's
    message."""
    line = f"timing {test} {json.dumps(numbers)}"
    print(line)
    return line


def ms(seconds: float | None) -> float | None:
    return None if seconds is None else round(seconds * 1000, 1)


def window_ms(windows: dict[float, float], begin: float, end: float) -> dict[str, float]:
    """The windows that start in [begin, end), and the call's last one (whose echoes came in
    time at all), in ms by their start."""
    shown = {t: d for t, d in windows.items() if begin <= t < end}
    if windows:
        last = max(windows)
        shown[last] = windows[last]
    return {f"{t:g}": ms(d) for t, d in sorted(shown.items())}


def wait_until(t: float) -> None:
    while (left := t - time.monotonic()) > 0:
        time.sleep(left)


def echo_delays(r: dict) -> list[tuple[float, float]]:
    """(time of sending from the call's start, echo delay) of every frame that came back."""
    t0, sent = r["t0"], r["sent"]
    return [(sent[i] - t0, r["arrived"][i] - sent[i]) for i in range(len(sent)) if i in r["arrived"]]


def lateness(r: dict) -> float:
    """The caller's own worst lateness against its deadlines (seconds)."""
    return max(s - p for s, p in zip(r["sent"], planned(r)))


def planned(r: dict) -> list[float]:
    """When the caller meant to send each frame: its due time, plus what the network added."""
    return r.get("planned") or [r["t0"] + i * PTIME for i in range(len(r["sent"]))]


def own_late(r: dict, limit: float = 0.05) -> set[int]:
    """The frames the caller itself sent more than `limit` late (a loaded machine, no real-time
    priority): the gateway may take those as late too."""
    return {i for i, (s, p) in enumerate(zip(r["sent"], planned(r))) if s - p > limit}


def lost(r: dict, frames) -> list[int]:
    """The frames of `frames` that never came back, less those the caller itself sent late."""
    return sorted(set(frames) - set(r["arrived"]) - own_late(r))


def delay_windows(r: dict, frames=None, width: float = 0.5) -> dict[float, float]:
    """The median echo delay (from when each frame was due: what the network or the gateway
    added) of the frames of each `width` s of the call, by the window's start from the call's
    start; `frames`: those to count (default: every frame that came back)."""
    t0, windows = r["t0"], {}
    for i in sorted(r["arrived"] if frames is None else set(frames) & set(r["arrived"])):
        if i < len(r["sent"]):
            windows.setdefault(int(i * PTIME / width) * width, []).append(
                r["arrived"][i] - (t0 + i * PTIME))
    return {round(t, 3): statistics.median(d) for t, d in sorted(windows.items())}


def way_shares(r: dict, width: float = 0.5) -> tuple[dict[float, float], dict[float, float]]:
    """Of a call to a gateway started with {"inputs": true}: the way in's share of the echo delay
    (from each frame's due time to the pipeline) and the way out's (from the pipeline to the
    caller), each the median over the frames of each `width` s, by the window's start."""
    inputs = {int(k): v for k, v in r["events"].get("inputs", {}).items()}
    shares: tuple[dict, dict] = ({}, {})
    for i, t in inputs.items():
        w = int(i * PTIME / width) * width
        shares[0].setdefault(w, []).append(t - (r["t0"] + i * PTIME))
        if i in r["arrived"]:
            shares[1].setdefault(w, []).append(r["arrived"][i] - t)
    return tuple({round(t, 3): statistics.median(d) for t, d in sorted(share.items())}
                 for share in shares)


def level(windows: dict[float, float], begin: float, end: float) -> float:
    """The median of the windows that start in [begin, end)."""
    return statistics.median(d for t, d in windows.items() if begin <= t < end)


def settling(windows: dict[float, float], ref: float, tol: float, since: float,
             width: float = 0.5) -> float | None:
    """How long after `since` the windows stay within `tol` of `ref` for good: the end of the
    last window beyond it, from `since` (0 when none starting after `since` is beyond); None
    when the last window is still beyond."""
    after = [(t, d) for t, d in windows.items() if t + width > since]
    if not after or abs(after[-1][1] - ref) > tol:
        return None
    bad = [t for t, d in after if abs(d - ref) > tol]
    return max(0.0, bad[-1] + width - since) if bad else 0.0


if __name__ == "__main__":
    if sys.argv[1] == "gateway":
        arg = sys.argv[2] if len(sys.argv) > 2 else "{}"
        gateway_main({"stall_at": int(arg)} if arg.lstrip("-").isdigit() else json.loads(arg))
    elif sys.argv[1] == "caller":
        caller_main(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]),
                    json.loads(sys.argv[5]) if len(sys.argv) > 5 else {})
    else:
        raise SystemExit(f"unknown role {sys.argv[1]!r}")
