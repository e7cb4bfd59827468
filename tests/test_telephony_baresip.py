"""The telephony gateway against baresip, a real SIP user agent, on 127.0.0.1: baresip calls an
echo pipeline with Opus only, streams a sweep from a WAV file (its aufile source) and records what
it hears (its sndfile filter). The echo must come back as the sweep, checked by correlation, which
proves both directions of the Opus call. A bot's two replies with a pause between must play whole
and keep the pause: baresip's jitter buffer releases a frame only when more packets come. Across a
heal, baresip's RTCP receiver reports must count no packet lost. Where the test may capture on the
loopback interface, it also times when baresip played a frame against when its packet came: each
reply's last frame soon after it came, and baresip's own delay the same after a heal as before."""

from __future__ import annotations

import asyncio
import bisect
import ctypes
import json
import select
import shutil
import socket
import statistics
import struct
import threading
import time
import wave
from pathlib import Path

import numpy as np
import pytest

from helpers import manifest
from telephony_peer import free_rtp_range, free_udp_port, start_gateway
from telephony_procs import PTIME, ReplyOnce, StallOnceEcho, real_time_priority

pytestmark = pytest.mark.skipif(shutil.which("baresip") is None,
                                reason="baresip is not installed (scripts/setup.sh installs baresip-core)")
RATE = 48000


def write_sweep(path: Path, seconds: float, channels: int) -> np.ndarray:
    """A 300 Hz to 3 kHz logarithmic sweep at half scale: unambiguous to align, speech-band."""
    t = np.arange(int(seconds * RATE)) / RATE
    f0, f1 = 300.0, 3000.0
    k = np.log(f1 / f0) / seconds
    signal = 0.5 * np.sin(2 * np.pi * f0 * (np.exp(k * t) - 1) / k)
    pcm = (signal * 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.repeat(pcm, channels).tobytes())
    return signal


def read_mono(path: Path) -> tuple[np.ndarray, int]:
    with wave.open(str(path), "rb") as w:
        ch, rate = w.getnchannels(), w.getframerate()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768
    return data.reshape(-1, ch).mean(axis=1), rate


def best_correlation(reference: np.ndarray, heard: np.ndarray) -> tuple[float, int]:
    """The highest normalised correlation of the reference against the recording, and its lag."""
    n = 1 << int(np.ceil(np.log2(len(reference) + len(heard))))
    xc = np.fft.irfft(np.fft.rfft(heard, n) * np.conj(np.fft.rfft(reference, n)), n)[: len(heard)]
    lag = int(np.argmax(xc))
    seg = heard[lag: lag + len(reference)]
    ref = reference[: len(seg)]
    return float(np.corrcoef(ref, seg)[0, 1]), lag


def write_noise(path: Path, seconds: float) -> None:
    """Quiet noise for baresip to send: a call that goes on for as long as the file lasts."""
    pcm = (np.random.default_rng(1).normal(0, 0.003, int(seconds * RATE)) * 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def sound_runs(heard: np.ndarray, rate: int, threshold_dbfs: float = -45.0) -> list[tuple[float, float]]:
    """The runs of sound in a recording, as (start, end) in seconds, by 20 ms windows above
    `threshold_dbfs`; runs less than 100 ms apart are one."""
    n = int(rate * PTIME)
    windows = heard[: len(heard) // n * n].reshape(-1, n)
    loud = 10 * np.log10(np.mean(windows ** 2, axis=1) + 1e-12) > threshold_dbfs
    runs: list[list[float]] = []
    for k, on in enumerate(loud):
        if not on:
            continue
        if runs and k * PTIME - runs[-1][1] < 0.1:
            runs[-1][1] = (k + 1) * PTIME
        else:
            runs.append([k * PTIME, (k + 1) * PTIME])
    return [(a, b) for a, b in runs]


def baresip_config(tmp: Path, source_wav: Path, channels: int,
                   rtp_range: tuple[int, int] | None = None) -> Path:
    cfg = tmp / "baresip"
    (cfg / "dump").mkdir(parents=True)
    rtp_start, rtp_end = rtp_range or free_rtp_range(20)
    (cfg / "config").write_text("\n".join([
        "poll_method epoll",
        f"sip_listen 127.0.0.1:{free_udp_port()}",
        f"audio_source aufile,{source_wav}",
        # Only Opus is loaded, so only Opus is offered. Nothing plays: the sndfile filter records what the call receives.
        "audio_player aubridge,sink",
        "audio_alert aubridge,alert",
        f"rtp_ports {rtp_start}-{rtp_end}",
        f"snd_path {cfg / 'dump'}",
        "jitter_buffer_delay 1-4",
        "module_path /usr/lib/baresip/modules",
        "module opus.so", "module aufile.so", "module aubridge.so", "module sndfile.so",
        "module_tmp account.so", "module_app menu.so",
        f"opus_stereo {'yes' if channels == 2 else 'no'}",
        "opus_sprop_stereo no",
        "",
    ]))
    (cfg / "accounts").write_text("<sip:alice@127.0.0.1>;regint=0\n")
    return cfg


async def test_opus_call_from_baresip_carries_audio_both_ways(tmp_path):
    sweep_s = 3.0
    source = tmp_path / "sweep.wav"
    reference = write_sweep(source, sweep_s, channels=1)
    cfg = baresip_config(tmp_path, source, channels=1)
    gw = await start_gateway()  # default preferences: Opus first
    try:
        proc = await asyncio.create_subprocess_exec(
            "baresip", "-f", str(cfg), "-n", "127.0.0.1", "-e", f"/dial sip:bot@127.0.0.1:{gw.port}", "-t", str(int(sweep_s) + 4),
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)
        out, _ = await asyncio.wait_for(proc.communicate(), 30)
        log = out.decode(errors="replace")
        assert "Call established" in log or "call established" in log.lower(), log[-3000:]
        c = gw.counters()
        assert c["calls_accepted"] == 1 and c["calls_failed"] == 0, (c, log[-3000:])
        assert c["rtp_received"] > 100 and c["rtp_invalid"] == 0, c
        dumps = sorted((cfg / "dump").glob("*-dec.wav"))
        assert dumps, (list((cfg / "dump").iterdir()), log[-3000:])
        heard, rate = read_mono(dumps[0])
        assert rate == RATE
        corr, lag = best_correlation(reference, heard)
        # Two Opus encodes at 32 kbit/s keep the waveform of a sweep: the echo correlates almost
        # perfectly; a silent or garbled direction gives near zero.
        assert corr > 0.9, f"correlation {corr:.3f} at lag {lag / RATE * 1000:.0f} ms"
    finally:
        await gw.server.shutdown()


class ToneReplies(ReplyOnce):
    """ReplyOnce's bot, its replies a 440 Hz tone at -13 dBFS: sound in every frame."""

    def reply(self):
        t = np.arange(round(self.reply_seconds * 8000)) / 8000
        return (0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)


REPLY_S, PAUSE_S = 2.0, 3.0


async def two_replies_call(tmp_path: Path, watch: "PlayWatch | None" = None,
                           rtp_range: tuple[int, int] | None = None) -> dict:
    """baresip calls a bot that replies with 2 s of tone at once at baresip's 50th frame and
    again 5 s later: the pipeline is silent for 3 s between the replies. Returns what baresip
    recorded, its runs of sound and when the bot replied; `watch` sees the call as it goes;
    `rtp_range`: baresip's RTP ports."""
    first = 50
    second = first + round((REPLY_S + PAUSE_S) / PTIME)
    ToneReplies.reply_at = [first, second]
    ToneReplies.reply_seconds = REPLY_S
    ToneReplies.events = ReplyOnce.events = {}
    import larkspindle.runtime as rt

    bot = json.loads(manifest(("bot", rt.register_inline_node_class(ToneReplies))))
    source = tmp_path / "noise.wav"
    call_s = second * PTIME + REPLY_S + 2.0
    write_noise(source, call_s + 2)
    cfg = baresip_config(tmp_path, source, channels=1, rtp_range=rtp_range)
    gw = await start_gateway(manifest=bot)
    if watch is not None:
        watch.start(cfg / "dump")
    try:
        proc = await asyncio.create_subprocess_exec(
            "baresip", "-f", str(cfg), "-n", "127.0.0.1", "-e", f"/dial sip:bot@127.0.0.1:{gw.port}",
            "-t", str(int(call_s) + 1),
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)
        out, _ = await asyncio.wait_for(proc.communicate(), 60)
    finally:
        if watch is not None:
            watch.stop()
        await gw.server.shutdown()
    log = out.decode(errors="replace")
    assert len(ReplyOnce.events.get("replies", [])) == 2, (ReplyOnce.events, log[-3000:])
    dumps = sorted((cfg / "dump").glob("*-dec.wav"))
    assert dumps, (list((cfg / "dump").iterdir()), log[-3000:])
    heard, rate = read_mono(dumps[0])
    return {"heard": heard, "rate": rate, "runs": sound_runs(heard, rate), "log": log,
            "dump": dumps[0], "replies": ReplyOnce.events["replies"]}


async def test_baresip_plays_a_bots_two_replies_whole_and_keeps_the_pause(tmp_path):
    # Sent nothing in the pause, baresip held the first reply's last 100 ms until the second
    # began and never played the second's last 100 ms.
    r = await two_replies_call(tmp_path)
    runs, heard, rate = r["runs"], r["heard"], r["rate"]
    # The greeting's quiet 0.2 s is below the threshold: two runs, the replies.
    line = {"runs_s": [[round(a, 3), round(b, 3)] for a, b in runs],
            "replied_s": [round(t - r["replies"][0], 3) for t in r["replies"]],
            "recorded_s": round(len(heard) / rate, 3)}
    print("outbound baresip", json.dumps(line))
    assert len(runs) == 2, line
    (a1, b1), (a2, b2) = runs
    # Each reply whole (within a frame), and the pause between them as long as on the wire.
    assert b1 - a1 >= REPLY_S - PTIME - 1e-6 and b2 - a2 >= REPLY_S - PTIME - 1e-6, line
    assert abs((a2 - b1) - PAUSE_S) <= 0.1, line


def can_capture() -> bool:
    try:
        socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003)).close()
        return True
    except (OSError, AttributeError):
        return False


# The kernel's receive time of each packet (Linux; CLOCK_REALTIME, the clock of file times too).
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def realtime_less_monotonic() -> float:
    """CLOCK_REALTIME less CLOCK_MONOTONIC, from the closest of a few readings: turns the kernel's
    stamps into the monotonic times the gateway's node notes (to pick windows, not to time)."""
    best = (float("inf"), 0.0)
    for _ in range(20):
        a = time.monotonic()
        r = time.time()
        b = time.monotonic()
        best = min(best, (b - a, r - (a + b) / 2))
    return best[1]


SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)
SO_ATTACH_FILTER = getattr(socket, "SO_ATTACH_FILTER", 26)
SOL_PACKET, PACKET_STATISTICS = getattr(socket, "SOL_PACKET", 263), 6


def attach_port_filter(raw: socket.socket, ports: tuple[int, int]) -> None:
    """A classic BPF program on a packet socket of the loopback interface: it keeps the incoming
    IPv4 UDP datagrams (no fragment) to a port in `ports` and drops the rest in the kernel."""
    lo, hi = ports
    drop = 13
    program = [  # (code, jump if true, jump if false, k); jumps count from the next instruction
        (0x20, 0, 0, 0xFFFFF000 + 4),  # 0: A = the packet's type
        (0x15, drop - 2, 0, 4),  # 1: outgoing (loopback shows each datagram twice)
        (0x28, 0, 0, 12),  # 2: A = the EtherType
        (0x15, 0, drop - 4, 0x0800),  # 3: IPv4
        (0x30, 0, 0, 23),  # 4: A = the IP protocol
        (0x15, 0, drop - 6, 17),  # 5: UDP
        (0x28, 0, 0, 20),  # 6: A = flags and fragment offset
        (0x45, drop - 8, 0, 0x1FFF),  # 7: a fragment after the first
        (0xB1, 0, 0, 14),  # 8: X = the IP header's length
        (0x48, 0, 0, 16),  # 9: A = the UDP destination port
        (0x35, 0, drop - 11, lo),  # 10: port >= lo
        (0x25, drop - 12, 0, hi),  # 11: port <= hi
        (0x06, 0, 0, 0xFFFF),  # 12: keep
        (0x06, 0, 0, 0),  # 13: drop
    ]
    code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *i) for i in program))
    fprog = struct.pack("HL", len(program), ctypes.addressof(code))
    raw.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, fprog)


class PlayWatch:
    """When baresip got each RTP packet and when it handed each frame to its player, both as the
    kernel stamped them (CLOCK_REALTIME), so that neither depends on when this process got round
    to looking. A raw socket on the loopback interface sees every UDP datagram to baresip's RTP
    ports, each with the kernel's time of its coming; the sndfile filter writes each frame
    baresip decodes, as it decodes it, on its way to the player (baresip's jitter buffer gives up
    a frame only then), and the dump file's modification time is when its last write was made.
    A poller at real-time priority (where the system allows) notes the file's size and time at
    each change: a write it saw on its own (the size grew by one write since the last look) is
    timed exactly; where it missed one, a sample written then is known only to lie between the
    two looks, and the time it gives is the later, with `exact` False."""

    def __init__(self, rtp_range: tuple[int, int]):
        self.rtp_range = rtp_range
        self.packets: list[tuple[float, int]] = []  # (arrival, payload bytes)
        self.dropped = 0  # packets the capture missed
        self.sizes: list[tuple[int, float]] = []  # (dump file size, its time) at each change
        self.offset = realtime_less_monotonic()
        self._stop = threading.Event()
        self._threads: list[threading.Thread] = []

    def start(self, dump_dir: Path):
        self.raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        # Only the datagrams to baresip's RTP ports are queued (the loopback interface carries
        # whatever else the machine runs), with room for seconds of them should this thread be
        # held up.
        attach_port_filter(self.raw, self.rtp_range)
        self.raw.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        try:
            self.raw.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
        except OSError:
            self.raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.raw.bind(("lo", 0))
        self._threads = [threading.Thread(target=self._capture),
                         threading.Thread(target=self._poll, args=(dump_dir,))]
        for t in self._threads:
            t.start()

    def _capture(self):
        lo, hi = self.rtp_range
        space = socket.CMSG_SPACE(16)
        while not self._stop.is_set():
            ready, _, _ = select.select([self.raw], [], [], 0.1)
            if not ready:
                continue
            data, ancillary, _, addr = self.raw.recvmsg(65535, space)
            if addr[2] == socket.PACKET_OUTGOING or len(data) < 14 + 20 + 8:
                continue  # loopback shows each datagram twice: once going out, once coming in
            stamp = next((struct.unpack("qq", d[:16]) for level, kind, d in ancillary
                          if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS), None)
            if stamp is None:
                continue
            ip = data[14:]
            if ip[0] >> 4 != 4 or ip[9] != 17:
                continue
            udp = ip[(ip[0] & 0x0F) * 4:]
            dport = struct.unpack("!H", udp[2:4])[0]
            if lo <= dport <= hi and dport % 2 == 0 and len(udp) >= 8 + 12:
                self.packets.append((stamp[0] + stamp[1] * 1e-9, len(udp) - 8 - 12))

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join()
        # What the kernel could not queue for this socket: a capture that missed packets does not
        # tell when each came.
        _, self.dropped = struct.unpack("II", self.raw.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))
        self.raw.close()

    def _poll(self, dump_dir: Path):
        real_time_priority()
        path = None
        while not self._stop.is_set():
            if path is None:
                found = sorted(dump_dir.glob("*-dec.wav"))
                path = found[0] if found else None
            if path is not None:
                st = path.stat()
                if not self.sizes or st.st_size != self.sizes[-1][0]:
                    self.sizes.append((st.st_size, st.st_mtime_ns * 1e-9))
            time.sleep(0.001)

    def monotonic(self, t: float) -> float:
        """A kernel stamp as time.monotonic() would have read it."""
        return t - self.offset

    def played(self, dump: Path, second: float, rate: int) -> tuple[float, bool] | None:
        """When the sample at `second` of the recording `dump` was written (played), and whether
        that is exact (else it is the latest it can have been)."""
        with wave.open(str(dump), "rb") as w:
            frames, width = w.getnframes(), w.getsampwidth() * w.getnchannels()
        header = dump.stat().st_size - frames * width
        need = header + round(second * rate) * width
        k = bisect.bisect_left([size for size, _ in self.sizes], need)
        if k >= len(self.sizes):
            return None
        steps = [b[0] - a[0] for a, b in zip(self.sizes, self.sizes[1:])]
        one_write = statistics.mode(steps) if steps else 0
        return self.sizes[k][1], k > 0 and steps[k - 1] <= one_write

    def bursts(self) -> list[tuple[float, float]]:
        """The runs of sound on the wire: a tone's Opus packets are over twice as long as those of
        the silence around them, the shortest of the call. (first, last) packet's arrival of
        each, runs less than 100 ms apart taken as one."""
        shortest = min(n for _, n in self.packets)
        bursts: list[list[float]] = []
        for t, n in self.packets:
            if n > 1.5 * shortest:
                if bursts and t - bursts[-1][1] < 0.1:
                    bursts[-1][1] = t
                else:
                    bursts.append([t, t])
        return [(a, b) for a, b in bursts]

    def onsets(self) -> list[float]:
        """When each run of the pipeline's audio came after the stream's own silence (the
        shortest packets: slots the pipeline left empty): the arrival of its first packet. In an
        echo of speech whose caller sends nothing in its pauses, that is where its sound
        begins."""
        shortest = min(n for _, n in self.packets)
        return [t for (t, n), (_, before) in zip(self.packets[1:], self.packets)
                if n > 1.5 * shortest >= before]


@pytest.mark.skipif(not can_capture(),
                    reason="capturing on the loopback interface needs CAP_NET_RAW")
async def test_baresip_plays_each_replys_last_frame_soon_after_it_comes(tmp_path):
    # Sent nothing after a reply, baresip held its last 100 ms until more packets came: 3 s late
    # for the first reply, for ever for the last. Silence in every slot releases it at once.
    baresip_rtp = free_rtp_range(20)
    watch = PlayWatch(baresip_rtp)
    r = await two_replies_call(tmp_path, watch, baresip_rtp)
    runs, rate = r["runs"], r["rate"]
    assert watch.packets, r["log"][-3000:]
    bursts = watch.bursts()
    # When baresip played each reply's last frame, from its packet's arrival: both the kernel's
    # stamps; a time the poller could not pin down is the latest it can have been.
    played = [watch.played(r["dump"], b, rate) for _, b in runs]
    lags = [None if p is None else round((p[0] - last) * 1000, 1)
            for p, (_, last) in zip(played, bursts)]
    first = r["replies"][0] + watch.offset
    line = {"runs_s": [[round(a, 3), round(b, 3)] for a, b in runs],
            "bursts_s": [[round(a - first, 3), round(b - first, 3)] for a, b in bursts],
            "last_frame_played_after_ms": lags,
            "exact": [None if p is None else p[1] for p in played],
            "packets": len(watch.packets), "capture_lost": watch.dropped,
            "size_changes": len(watch.sizes)}
    msg = "outbound baresip-playout " + json.dumps(line)
    print(msg)
    assert line["capture_lost"] == 0, msg  # else the arrivals are not all known
    assert len(runs) == 2 and len(bursts) == 2, msg
    # Played after it came: a measurement, not a clock's slip.
    assert all(lag is not None and 0 <= lag <= 150 for lag in lags), msg


class RtcpListener:
    """The RTCP baresip sends the gateway: the gateway answers with no a=rtcp and leaves its RTP
    port + 1 unbound, so a socket on every odd port of the gateway's RTP range gets what baresip
    sends to whichever port the call takes. Collects the report blocks of every RR and SR, in
    the order they come, as dicts with the time they came."""

    def __init__(self, rtp_range: tuple[int, int]):
        self.socks = []
        for port in range(rtp_range[0] + 1, rtp_range[1] + 1, 2):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", port))
            s.setblocking(False)
            self.socks.append(s)
        self.reports: list[dict] = []
        self.packets = 0
        self.byes = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            ready, _, _ = select.select(self.socks, [], [], 0.1)
            for s in ready:
                data = s.recv(2048)
                self.packets += 1
                self._parse(data, time.monotonic())

    def _parse(self, data: bytes, now: float):
        while len(data) >= 8:
            first, pt, words = struct.unpack("!BBH", data[:4])
            size = (words + 1) * 4
            body, data = data[:size], data[size:]
            count = first & 0x1F
            if pt == 203:
                self.byes += 1
            if pt not in (200, 201):
                continue
            at = 8 + (20 if pt == 200 else 0)
            for k in range(count):
                block = body[at + 24 * k: at + 24 * (k + 1)]
                if len(block) < 24:
                    break
                ssrc, lost_word, highest, jitter = struct.unpack("!IIII", block[:16])
                cumulative = lost_word & 0xFFFFFF
                if cumulative & 0x800000:
                    cumulative -= 1 << 24
                self.reports.append({"t": now, "fraction": lost_word >> 24, "lost": cumulative,
                                     "highest": highest, "jitter": jitter})

    def close(self):
        self._stop.set()
        self._thread.join()
        for s in self.socks:
            s.close()


def write_speech(path: Path, seconds: float, sound: float, silence: float) -> None:
    """A 440 Hz tone at -13 dBFS for `sound` s, then digital silence for `silence` s, over and
    over: speech with pauses, as far as the gateway's heal can tell."""
    t = np.arange(int(seconds * RATE)) / RATE
    on = (t % (sound + silence)) < sound
    pcm = (0.3 * np.sin(2 * np.pi * 440 * t) * on * 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


async def test_baresip_hears_no_loss_across_a_heal(tmp_path):
    # baresip's speech (1.5 s of tone, 0.5 s of silence) comes back through an echo whose
    # pipeline stalls for a second at its 350th input: the stream to baresip goes on in silence,
    # the second's delay stands, and the gateway heals it by leaving silent frames out. A left-out
    # frame takes no sequence number, so baresip's receiver reports count no packet lost, and
    # what it recorded keeps its tone where it was before the stall.
    sound, silence, stall_at = 1.5, 0.5, 350
    period = sound + silence
    call_s = 30.0
    StallOnceEcho.stall_at, StallOnceEcho.stall_for = stall_at, 1.0
    StallOnceEcho.events = {}
    import larkspindle.runtime as rt

    echo = json.loads(manifest(("echo", rt.register_inline_node_class(StallOnceEcho))))
    source = tmp_path / "speech.wav"
    write_speech(source, call_s + 2, sound, silence)
    baresip_rtp = free_rtp_range(20)
    cfg = baresip_config(tmp_path, source, channels=1, rtp_range=baresip_rtp)
    rtp_range = free_rtp_range(40)
    rtcp = RtcpListener(rtp_range)
    # Where the machine allows it, baresip's own delay too: from each packet's arrival to its
    # frame's playing.
    watch = PlayWatch(baresip_rtp) if can_capture() else None
    gw = await start_gateway(manifest=echo, rtp_range=rtp_range)
    if watch is not None:
        watch.start(cfg / "dump")
    try:
        proc = await asyncio.create_subprocess_exec(
            "baresip", "-f", str(cfg), "-n", "127.0.0.1", "-e", f"/dial sip:bot@127.0.0.1:{gw.port}",
            "-t", str(int(call_s)),
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)
        out, _ = await asyncio.wait_for(proc.communicate(), call_s + 60)
        log = out.decode(errors="replace")
    finally:
        if watch is not None:
            watch.stop()
        await gw.server.shutdown()
        rtcp.close()
    assert "stall" in StallOnceEcho.events, log[-3000:]
    stall_end = StallOnceEcho.events["stall"][1]
    dumps = sorted((cfg / "dump").glob("*-dec.wav"))
    assert dumps, (list((cfg / "dump").iterdir()), log[-3000:])
    heard, rate = read_mono(dumps[0])
    runs = sound_runs(heard, rate)
    # Where each run of tone starts in the recording, within the source's cycle: the stall
    # moves it by a second, the heal moves it back.
    phases = [round(a % period, 3) for a, _ in runs]
    line = {"runs_s": [[round(a, 3), round(b, 3)] for a, b in runs], "phases_s": phases,
            "reports": [{**r, "t": round(r["t"] - stall_end, 3)} for r in rtcp.reports],
            "rtcp_packets": rtcp.packets}
    msg = "outbound baresip-heal " + json.dumps(line)
    print(msg)
    assert len(runs) >= 8, msg

    def apart(a: float, b: float) -> float:  # within the cycle
        return abs((a - b + period / 2) % period - period / 2)

    p0 = phases[0]
    shifted = [k for k, p in enumerate(phases) if apart(p, p0 + 1.0) <= 0.2]
    assert shifted, msg  # the stall's second stood as delay in what baresip heard
    # Back within a few slots of where it was, and the second never back: the stall's second is
    # gone (audio that comes after its slot leaves a slot later, so on a busy machine the
    # stream's own delay creeps by a few slots until the heal takes them too).
    healed = [k for k in range(shifted[-1] + 1, len(runs)) if apart(phases[k], p0) <= 0.25]
    assert healed and healed[0] < len(runs) - 2, msg
    assert all(apart(p, p0) <= 0.5 for p in phases[healed[0]:]), msg
    # When the heal was done: from the stall's end, the recording's time from the first delayed
    # tone to the first healed one, plus the second left out and a margin for the jitter buffer.
    healed_by = stall_end + runs[healed[0]][0] - runs[shifted[0]][0] + 1.5
    after = [r for r in rtcp.reports if r["t"] >= healed_by]
    assert len(rtcp.reports) >= 3 and after, msg
    # Cumulative: no packet of the call lost, the heal's left-out frames included; and none in any
    # interval between reports.
    assert all(r["lost"] == 0 and r["fraction"] == 0 for r in rtcp.reports), msg
    if watch is None:
        print("outbound baresip-heal-delay not measured: no capture on this machine")
        return
    # baresip's own delay, from a packet's arrival to its frame's playing, where a run of tone
    # begins: baresip sends nothing in its pauses, so the echo's tone comes after the stream's
    # own silence, and baresip plays that frame as the recording's run of sound begins. Each
    # run's first frame is paired with the onset on the wire that came last before it played,
    # within 300 ms (a run that begins anywhere else, as after the stall or where the heal left
    # the pause out, has none). Only times the poller pinned down count.
    onsets = watch.onsets()
    points, inexact = [], 0
    for a, _ in runs:
        p = watch.played(dumps[0], a + PTIME, rate)  # the write of the run's first frame
        if p is None or not p[1]:
            inexact += 1
            continue
        came = [t for t in onsets if p[0] - 0.3 <= t <= p[0]]
        if came:
            points.append((watch.monotonic(came[-1]), p[0] - came[-1]))
    stall_began = StallOnceEcho.events["stall"][0]
    before = [d for t, d in points if t < stall_began]
    end = max((t for t, _ in points), default=float("-inf"))
    after = [d for t, d in points if end - 5.0 <= t]
    msg = "outbound baresip-heal-delay " + json.dumps(
        {"before_ms": [round(d * 1000, 1) for d in before],
         "after_ms": [round(d * 1000, 1) for d in after],
         "healed_by_s": round(healed_by - stall_end, 3), "onsets": len(onsets),
         "runs": len(runs), "inexact": inexact, "capture_lost": watch.dropped})
    print(msg)
    assert watch.dropped == 0, msg  # else an onset may be missed or one seen where none was
    assert end - 5.0 >= healed_by and len(before) >= 2 and len(after) >= 2, msg
    # baresip's jitter buffer holds whole frames: one frame more or less is 20 ms and some noise.
    # (Measured so, 13-20 ms before and after; the left-out frames numbered, a fault the receiver
    # reports above catch, leave it as it was.)
    before, after = statistics.median(before), statistics.median(after)
    assert abs(after - before) <= 0.025, msg
