"""Audio health demo: a streaming session that resamples, meters and records audio.

Builds three seconds of 48 kHz test audio (a voiced, speech-like passage, a silent gap, a
harmonic tone and a clipped burst), streams it frame by frame into the pipeline of
`examples/audio_health.json` while a second task drains the outputs, then prints what the
level meter, the silence detector and the clipping detector reported, and reads back the
16 kHz WAV file the pipeline wrote.

    make demo                                   # from a fresh clone: setup, build, run
    PYTHONPATH=python .venv/bin/python examples/demo.py [--out PATH]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import struct
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

# The runtime's start-up lines (info) would bury the report; warnings and errors still show.
# Set LARKSPINDLE_LOG=info (or debug) to see them.
os.environ.setdefault("LARKSPINDLE_LOG", "warn")

import larkspindle.runtime as rt  # noqa: E402  (reads LARKSPINDLE_LOG when it loads)

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
MANIFEST = HERE / "audio_health.json"

INPUT_RATE = 48_000
OUTPUT_RATE = 16_000
FRAME_MS = 20  # what a capture callback would hand over
CHUNK_MS = 20  # the chunker's 320 samples at 16 kHz


@dataclass
class Segment:
    name: str
    start: float  # seconds
    end: float


# ---- test signal --------------------------------------------------------------------------


def make_signal(rate: int = INPUT_RATE) -> tuple[np.ndarray, list[Segment]]:
    """Speech-like passage, silence, harmonic tone, clipped burst, silence (float32, mono)."""
    rng = np.random.default_rng(7)
    parts: list[np.ndarray] = []
    segments: list[Segment] = []

    def add(name: str, x: np.ndarray) -> None:
        start = sum(len(p) for p in parts) / rate
        parts.append(x.astype(np.float32))
        segments.append(Segment(name, start, start + len(x) / rate))

    # Voiced passage: a glottal-like harmonic series whose pitch glides 140 -> 180 Hz, shaped by
    # a 4 Hz syllable envelope and a little breath noise.
    t = np.arange(int(1.2 * rate)) / rate
    f0 = 140.0 + 40.0 * t / t[-1]
    phase = 2 * np.pi * np.cumsum(f0) / rate
    voiced = sum(np.sin(k * phase + 0.3 * k) / k for k in range(1, 9))
    voiced /= np.max(np.abs(voiced))
    envelope = 0.15 + 0.85 * np.sin(np.pi * 4.0 * t) ** 2
    add("speech-like", 0.5 * envelope * voiced + 0.002 * rng.standard_normal(len(t)))

    add("silence", np.zeros(int(0.8 * rate)))

    t = np.arange(int(0.5 * rate)) / rate
    tone = (np.sin(2 * np.pi * 440 * t) + 0.5 * np.sin(2 * np.pi * 880 * t + 1.0)
            + 0.25 * np.sin(2 * np.pi * 1320 * t + 2.0))
    add("tone 440 Hz", 0.3 * tone)

    t = np.arange(int(0.3 * rate)) / rate
    add("clipped burst", np.clip(2.5 * np.sin(2 * np.pi * 220 * t), -1.0, 1.0))

    add("silence", np.zeros(int(0.2 * rate)))
    return np.concatenate(parts), segments


# ---- the session --------------------------------------------------------------------------


def manifest_text(wav_path: Path) -> str:
    manifest = json.loads(MANIFEST.read_text())
    for node in manifest["nodes"]:
        if node["node_type"] == "AudioFileWriterNode":
            node["params"]["output_path"] = str(wav_path)
    return json.dumps(manifest)


async def stream(manifest: str, signal: np.ndarray) -> tuple[list[dict], list[dict]]:
    """Sends the signal in FRAME_MS frames while draining; answers (audio frames, events)."""
    session = await rt.create_streaming_session(manifest)
    audio: list[dict] = []
    events: list[dict] = []

    async def drain() -> None:
        while (item := await session.recv_output()) is not None:
            kind, value = item
            if kind == "audio":
                audio.append(value)
            elif isinstance(value, dict) and value.get("type") == "json":
                events.append(value["value"])

    drainer = asyncio.create_task(drain())
    frame = INPUT_RATE * FRAME_MS // 1000
    try:
        for start in range(0, len(signal), frame):
            await session.send_input({"type": "audio", "samples": signal[start:start + frame],
                                      "sample_rate": INPUT_RATE, "channels": 1})
        # Ending input lets the session route what it holds, drain, and close its output
        # channels, which ends the drainer.
        await session.signal_input_complete()
        await asyncio.wait_for(asyncio.shield(drainer), 20.0)
    finally:
        await session.close()
        await asyncio.wait_for(drainer, 10.0)
    return audio, events


# ---- reading the WAV back -----------------------------------------------------------------


def read_float_wav(path: Path) -> tuple[int, int, np.ndarray]:
    """(sample rate, channels, samples) of a RIFF/WAVE file of 32-bit IEEE float samples.

    Python's `wave` module reads integer PCM only, so the chunks are walked here.
    """
    data = path.read_bytes()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path} is not a RIFF/WAVE file")
    fmt = None
    pos = 12
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", body)
        elif cid == b"data":
            if fmt is None or fmt[0] != 3 or fmt[5] != 32:
                raise ValueError(f"{path}: not 32-bit float audio (fmt {fmt})")
            return fmt[2], fmt[1], np.frombuffer(body, dtype="<f4")
        pos += 8 + size + (size & 1)
    raise ValueError(f"{path}: no data chunk")


# ---- the report ---------------------------------------------------------------------------


def by_schema(events: list[dict], schema: str) -> list[dict]:
    return [e for e in events if e.get("_schema") == schema]


def runs(flags: list[bool]) -> list[tuple[float, float]]:
    """Time ranges (seconds) of consecutive chunks whose flag is set."""
    out, start = [], None
    for i, flag in enumerate(flags + [False]):
        if flag and start is None:
            start = i
        elif not flag and start is not None:
            out.append((start * CHUNK_MS / 1000, i * CHUNK_MS / 1000))
            start = None
    return out


def fmt_ranges(ranges: list[tuple[float, float]]) -> str:
    return ", ".join(f"{a:.2f}-{b:.2f} s" for a, b in ranges) or "none"


def level_strip(levels: list[dict], per: int = 5) -> str:
    """One character per 100 ms: blank at -60 dB and below up to '#' at 0 dBFS."""
    ramp = " .:-=+*%#"
    out = []
    for i in range(0, len(levels), per):
        db = max(e["rms_db"] for e in levels[i:i + per])
        out.append(ramp[int(np.clip((db + 60.0) / 60.0, 0.0, 0.999) * len(ramp))])
    return "".join(out)


def report(segments: list[Segment], audio: list[dict], events: list[dict], wav: Path,
           elapsed: float) -> bool:
    levels = by_schema(events, "audio_level_event")
    silences = by_schema(events, "silence_event")
    clips = by_schema(events, "clipping_event")
    ok = True

    print(f"\nInput: {segments[-1].end:.2f} s of 48 kHz mono audio, sent as {FRAME_MS} ms frames")
    for s in segments:
        print(f"  {s.start:5.2f} - {s.end:5.2f} s  {s.name}")
    returned = sum(len(a["samples"]) for a in audio)
    print(f"\nPipeline: resample 48 -> 16 kHz, {CHUNK_MS} ms chunks, level / silence / "
          f"clipping meters, WAV recorder ({elapsed:.2f} s wall time)")
    print(f"  {len(audio)} audio chunks ({returned / OUTPUT_RATE:.2f} s at "
          f"{audio[0]['sample_rate'] if audio else '?'} Hz), {len(levels)} level, "
          f"{len(silences)} silence and {len(clips)} clipping events")

    print("\nLevel (RMS, one mark per 100 ms):")
    print(f"  |{level_strip(levels)}|")
    for s in segments:
        inside = [e for i, e in enumerate(levels)
                  if s.start + 0.04 <= i * CHUNK_MS / 1000 < s.end - 0.06]
        if not inside:
            continue
        rms = [e["rms_db"] for e in inside]
        peak = max(e["peak_db"] for e in inside)
        low = sum(e["is_low_volume"] for e in inside)
        print(f"  {s.name:<14} RMS {min(rms):7.1f} .. {max(rms):6.1f} dBFS, peak {peak:6.1f} dBFS"
              f"{f', {low} low-volume chunks' if low else ''}")

    silent = runs([e["is_silent"] for e in silences])
    sustained = runs([e["is_sustained_silence"] for e in silences])
    longest = max((e["silence_duration_ms"] for e in silences), default=0.0)
    drops = max((e["dropout_count"] for e in silences), default=0)
    print("\nSilence:")
    print(f"  silent:    {fmt_ranges(silent)}")
    print(f"  sustained: {fmt_ranges(sustained)} (longest run {longest:.0f} ms, "
          f"{drops} drops into silence in the window)")

    clipped = runs([e["is_clipping"] for e in clips])
    worst = max(clips, key=lambda e: e["saturation_ratio"], default=None)
    print("\nClipping:")
    print(f"  clipped:   {fmt_ranges(clipped)}")
    if worst is not None:
        print(f"  worst chunk: {worst['saturation_ratio']:.1f}% of samples at full scale, "
              f"crest factor {worst['crest_factor_db']:.1f} dB")

    rate, channels, samples = read_float_wav(wav)
    sent = np.concatenate([np.asarray(a["samples"], dtype=np.float32) for a in audio]) \
        if audio else np.zeros(0, np.float32)
    same = len(samples) == len(sent) and np.array_equal(samples, sent)
    print(f"\nWAV: {wav}")
    print(f"  {rate} Hz, {channels} channel(s), 32-bit float, {len(samples)} samples "
          f"({len(samples) / max(rate, 1):.2f} s); "
          f"{'identical to' if same else 'DIFFERS from'} the audio the session returned")
    ok &= same

    # The meters should have found what was put into the signal.
    gap = next(s for s in segments if s.name == "silence")
    burst = next(s for s in segments if s.name == "clipped burst")
    found_gap = any(a <= gap.start + 0.4 and b >= gap.end - 0.1 for a, b in silent)
    found_burst = any(a < burst.end and b > burst.start for a, b in clipped)
    false_clips = [r for r in clipped if r[1] <= burst.start - 0.05 or r[0] >= burst.end + 0.05]
    print("\nChecks:")
    for label, passed in [("silent gap detected", found_gap),
                          ("sustained silence reported", bool(sustained)),
                          ("clipped burst detected", found_burst),
                          ("no clipping reported outside the burst", not false_clips)]:
        print(f"  [{'ok' if passed else 'FAILED'}] {label}")
        ok &= passed
    return ok


def default_wav_path() -> Path:
    build = REPO / "build"
    base = build / "demo" if build.is_dir() else Path(tempfile.gettempdir()) / "larkspindle-demo"
    return base / "audio_health.wav"


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=default_wav_path(),
                        help="where to write the 16 kHz WAV file (default: %(default)s)")
    args = parser.parse_args()
    wav = args.out.resolve()
    wav.parent.mkdir(parents=True, exist_ok=True)

    print(f"larkspindle {rt.get_runtime_version()}")
    signal, segments = make_signal()
    started = time.monotonic()
    audio, events = await stream(manifest_text(wav), signal)
    ok = report(segments, audio, events, wav, time.monotonic() - started)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
