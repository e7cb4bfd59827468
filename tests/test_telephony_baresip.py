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
from telephony_procs import PTIME, ReplyOnce, StallOnceEcho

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


class PlayWatch:
    """When baresip got each RTP packet and when it handed each frame to its player. A raw socket
    on the loopback interface sees every UDP datagram to baresip's RTP ports as it comes; the
    sndfile filter writes each frame baresip decodes, as it decodes it, on its way to the player
    (baresip's jitter buffer gives up a frame only then), so the size of its dump file, watched,
    tells when each sample of the recording was played: handed to the player's buffer, whose
    own depth (a frame or two) is the same for every frame."""

    def __init__(self, rtp_range: tuple[int, int]):
        self.rtp_range = rtp_range
        self.packets: list[tuple[float, int]] = []  # (arrival, payload bytes)
        self.sizes: list[tuple[float, int]] = []  # (time, dump file size) at each change
        self._stop = threading.Event()
        self._threads: list[threading.Thread] = []

    def start(self, dump_dir: Path):
        self.raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        self.raw.bind(("lo", 0))
        self._threads = [threading.Thread(target=self._capture),
                         threading.Thread(target=self._poll, args=(dump_dir,))]
        for t in self._threads:
            t.start()

    def _capture(self):
        lo, hi = self.rtp_range
        while not self._stop.is_set():
            ready, _, _ = select.select([self.raw], [], [], 0.1)
            if not ready:
                continue
            data, addr = self.raw.recvfrom(65535)
            now = time.monotonic()
            if addr[2] == socket.PACKET_OUTGOING or len(data) < 14 + 20 + 8:
                continue  # loopback shows each datagram twice: once going out, once coming in
            ip = data[14:]
            if ip[0] >> 4 != 4 or ip[9] != 17:
                continue
            udp = ip[(ip[0] & 0x0F) * 4:]
            dport = struct.unpack("!H", udp[2:4])[0]
            if lo <= dport <= hi and dport % 2 == 0 and len(udp) >= 8 + 12:
                self.packets.append((now, len(udp) - 8 - 12))

    def _poll(self, dump_dir: Path):
        path = None
        while not self._stop.is_set():
            if path is None:
                found = sorted(dump_dir.glob("*-dec.wav"))
                path = found[0] if found else None
            if path is not None:
                size = path.stat().st_size
                if not self.sizes or size != self.sizes[-1][1]:
                    self.sizes.append((time.monotonic(), size))
            time.sleep(0.001)

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join()
        self.raw.close()

    def played(self, dump: Path, second: float, rate: int) -> float | None:
        """When the sample at `second` of the recording `dump` was written (played)."""
        with wave.open(str(dump), "rb") as w:
            frames, width = w.getnframes(), w.getsampwidth() * w.getnchannels()
        header = dump.stat().st_size - frames * width
        need = header + round(second * rate) * width
        k = bisect.bisect_left([size for _, size in self.sizes], need)
        return self.sizes[k][0] if k < len(self.sizes) else None

    def delays(self, dump: Path, rate: int, first_sound: float) -> list[tuple[float, float]]:
        """(arrival, how long after it baresip played the frame) of every packet whose frame is in
        the recording `dump`: the recording's k-th frame is the k-th packet from where the first
        sound is in both (`first_sound`, in the recording)."""
        sizes = [n for _, n in self.packets]
        shortest = min(sizes)
        first_packet = next(k for k, n in enumerate(sizes) if n > 1.5 * shortest)
        offset = first_packet - round(first_sound / PTIME)
        out = []
        for k, (arrival, _) in enumerate(self.packets):
            played = self.played(dump, (k - offset + 1) * PTIME, rate) if k >= offset else None
            if played is not None:
                out.append((arrival, played - arrival))
        return out


@pytest.mark.skipif(not can_capture(),
                    reason="capturing on the loopback interface needs CAP_NET_RAW")
async def test_baresip_plays_each_replys_last_frame_soon_after_it_comes(tmp_path):
    # Sent nothing after a reply, baresip held its last 100 ms until more packets came: 3 s late
    # for the first reply, for ever for the last. Silence in every slot releases it at once.
    baresip_rtp = free_rtp_range(20)
    watch = PlayWatch(baresip_rtp)
    r = await two_replies_call(tmp_path, watch, baresip_rtp)
    runs, rate = r["runs"], r["rate"]
    # The replies' packets on the wire: a tone's Opus packets are over twice as long as those of
    # the silence around them, the shortest of the call.
    assert watch.packets, r["log"][-3000:]
    shortest = min(n for _, n in watch.packets)
    bursts: list[list[float]] = []
    for t, n in watch.packets:
        if n > 1.5 * shortest:
            if bursts and t - bursts[-1][1] < 0.1:
                bursts[-1][1] = t
            else:
                bursts.append([t, t])
    lags = [None if (p := watch.played(r["dump"], b, rate)) is None else round((p - last) * 1000, 1)
            for (_, b), (_, last) in zip(runs, bursts)]
    line = {"runs_s": [[round(a, 3), round(b, 3)] for a, b in runs],
            "bursts_s": [[round(a - r["replies"][0], 3), round(b - r["replies"][0], 3)]
                         for a, b in bursts],
            "last_frame_played_after_ms": lags, "packets": len(watch.packets),
            "size_changes": len(watch.sizes)}
    msg = "outbound baresip-playout " + json.dumps(line)
    print(msg)
    assert len(runs) == 2 and len(bursts) == 2, msg
    assert all(lag is not None and lag <= 150 for lag in lags), msg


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
    # pipeline stalls for a second at its 150th input: the stream to baresip goes on in silence,
    # the second's delay stands, and the gateway heals it by leaving silent frames out. A left-out
    # frame takes no sequence number, so baresip's receiver reports count no packet lost, and
    # what it recorded keeps its tone where it was before the stall.
    sound, silence, stall_at = 1.5, 0.5, 150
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
    stall_began = StallOnceEcho.events["stall"][0]
    delays = watch.delays(dumps[0], rate, runs[0][0])
    before = statistics.median(d for t, d in delays if stall_began - 2.0 <= t < stall_began)
    last = delays[-1][0]
    after = statistics.median(d for t, d in delays if last - 5.0 <= t)
    msg = "outbound baresip-heal-delay " + json.dumps(
        {"before_ms": round(before * 1000, 1), "after_ms": round(after * 1000, 1),
         "healed_by_s": round(healed_by - stall_end, 3), "frames": len(delays)})
    print(msg)
    assert last - 5.0 >= healed_by, msg
    # baresip's jitter buffer holds whole frames: one frame more or less (a busy machine may
    # move it) is 20 ms and some noise. Numbered before they waited, the left-out frames left
    # it 38-58 ms later for the rest of the call.
    assert abs(after - before) <= 0.025, msg
