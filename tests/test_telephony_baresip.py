"""The telephony gateway against baresip, a real SIP user agent, on 127.0.0.1: baresip calls an
echo pipeline with Opus only, streams a sweep from a WAV file (its aufile source) and records what
it hears (its sndfile filter). The echo must come back as the sweep, checked by correlation, which
proves both directions of the Opus call. A bot's two replies with a pause between must play whole
and keep the pause: baresip's jitter buffer releases a frame only when more packets come."""

from __future__ import annotations

import asyncio
import json
import shutil
import wave
from pathlib import Path

import numpy as np
import pytest

from helpers import manifest
from telephony_peer import free_rtp_range, free_udp_port, start_gateway
from telephony_procs import PTIME, ReplyOnce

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


def baresip_config(tmp: Path, source_wav: Path, channels: int) -> Path:
    cfg = tmp / "baresip"
    (cfg / "dump").mkdir(parents=True)
    rtp_start, rtp_end = free_rtp_range(20)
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


async def test_baresip_plays_a_bots_two_replies_whole_and_keeps_the_pause(tmp_path):
    # The bot replies with 2 s at once at baresip's 50th frame and again 5 s later: the pipeline
    # is silent for 3 s between the replies. Sent nothing in the pause, baresip held the first
    # reply's last 100 ms until the second began and never played the second's last 100 ms.
    reply_s, pause_s = 2.0, 3.0
    first = 50
    second = first + round((reply_s + pause_s) / PTIME)
    ToneReplies.reply_at = [first, second]
    ToneReplies.reply_seconds = reply_s
    ToneReplies.events = ReplyOnce.events = {}
    import larkspindle.runtime as rt

    bot = json.loads(manifest(("bot", rt.register_inline_node_class(ToneReplies))))
    source = tmp_path / "noise.wav"
    call_s = second * PTIME + reply_s + 2.0
    write_noise(source, call_s + 2)
    cfg = baresip_config(tmp_path, source, channels=1)
    gw = await start_gateway(manifest=bot)
    try:
        proc = await asyncio.create_subprocess_exec(
            "baresip", "-f", str(cfg), "-n", "127.0.0.1", "-e", f"/dial sip:bot@127.0.0.1:{gw.port}",
            "-t", str(int(call_s) + 1),
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)
        out, _ = await asyncio.wait_for(proc.communicate(), 60)
        log = out.decode(errors="replace")
        assert len(ReplyOnce.events.get("replies", [])) == 2, (ReplyOnce.events, log[-3000:])
        dumps = sorted((cfg / "dump").glob("*-dec.wav"))
        assert dumps, (list((cfg / "dump").iterdir()), log[-3000:])
        heard, rate = read_mono(dumps[0])
        runs = sound_runs(heard, rate)
        # The greeting's quiet 0.2 s is below the threshold: two runs, the replies.
        line = {"runs_s": [[round(a, 3), round(b, 3)] for a, b in runs],
                "replied_s": [round(t - ReplyOnce.events["replies"][0], 3)
                              for t in ReplyOnce.events["replies"]],
                "recorded_s": round(len(heard) / rate, 3)}
        print("outbound baresip", json.dumps(line))
        assert len(runs) == 2, line
        (a1, b1), (a2, b2) = runs
        # Each reply whole (within a frame), and the pause between them as long as on the wire.
        assert b1 - a1 >= reply_s - PTIME - 1e-6 and b2 - a2 >= reply_s - PTIME - 1e-6, line
        assert abs((a2 - b1) - pause_s) <= 0.1, line
    finally:
        await gw.server.shutdown()
