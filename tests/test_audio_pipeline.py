"""Real audio pipelines driven from Python, their outputs checked against the signals put in.

Signals are built with numpy at known frequencies and levels, streamed frame by frame into a
streaming session (one task sending, one draining), and the results are measured: the frequency
after resampling, the dB of the level meter, where silence and clipping are reported, and the
WAV file the recorder wrote, read back from disk.
"""

from __future__ import annotations

import json
import math
import struct
from pathlib import Path

import numpy as np
import pytest
import soundfile

from helpers import manifest_of, run_stream

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
IN_RATE = 48_000
OUT_RATE = 16_000
FRAME = 960  # 20 ms at 48 kHz


# ---- helpers ------------------------------------------------------------------------------


def example(name: str, wav: Path | None = None) -> str:
    m = json.loads((EXAMPLES / name).read_text())
    for node in m["nodes"]:
        if node["node_type"] == "AudioFileWriterNode":
            node["params"]["output_path"] = str(wav)
    return json.dumps(m)


def audio_input(samples: np.ndarray, rate: int = IN_RATE) -> dict:
    return {"type": "audio", "samples": np.asarray(samples, dtype=np.float32),
            "sample_rate": rate, "channels": 1}


def frames_of(signal: np.ndarray, size: int = FRAME, rate: int = IN_RATE) -> list[dict]:
    return [audio_input(signal[i:i + size], rate) for i in range(0, len(signal), size)]


def audio_of(outputs) -> list[dict]:
    return [v for kind, v in outputs if kind == "audio"]


def events_of(outputs, schema: str) -> list[dict]:
    return [v["value"] for kind, v in outputs
            if kind == "data" and isinstance(v, dict) and v.get("type") == "json"
            and v["value"].get("_schema") == schema]


def concat(frames: list[dict]) -> np.ndarray:
    if not frames:
        return np.zeros(0, np.float32)
    return np.concatenate([np.asarray(f["samples"], dtype=np.float32) for f in frames])


def sine(freq: float, seconds: float, amp: float = 0.5, rate: int = IN_RATE) -> np.ndarray:
    t = np.arange(int(seconds * rate)) / rate
    return (amp * np.sin(2 * np.pi * freq * t)).astype(np.float32)


def dominant_frequency(x: np.ndarray, rate: int) -> float:
    """Peak of a Hann-windowed spectrum, refined by parabolic interpolation of the log bins."""
    spec = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    k = int(np.argmax(spec[1:-1])) + 1
    a, b, c = np.log(spec[k - 1:k + 2] + 1e-30)
    offset = 0.5 * (a - c) / (a - 2 * b + c)
    return (k + offset) * rate / len(x)


def read_float_wav(path: Path) -> dict:
    """Header fields and samples of a 32-bit IEEE float WAV, walked chunk by chunk, so the sizes
    the writer patched in at the end are checked too (Python's `wave` reads PCM only)."""
    data = path.read_bytes()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    riff_size = struct.unpack_from("<I", data, 4)[0]
    out = {"riff_size": riff_size, "file_size": len(data)}
    pos = 12
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            (out["format"], out["channels"], out["rate"], out["byte_rate"], out["block_align"],
             out["bits"]) = struct.unpack_from("<HHIIHH", body)
        elif cid == b"data":
            out["data_size"] = size
            out["samples"] = np.frombuffer(body, dtype="<f4")
        pos += 8 + size + (size & 1)
    return out


def db(x: float) -> float:
    return 20 * math.log10(x)


# ---- resampling ---------------------------------------------------------------------------


# Frames of 20 ms, and of 100 ms (longer than one engine chunk: they must reach the engine whole,
# not be cut into zero-padded pieces).
@pytest.mark.parametrize("freq,frame", [(440.0, FRAME), (1000.0, 4800), (3000.0, FRAME),
                                        (6500.0, 4800)])
async def test_resampled_sine_keeps_frequency_and_level_and_is_recorded(tmp_path, freq, frame):
    wav = tmp_path / "resampled.wav"
    signal = sine(freq, 1.0, amp=0.5)
    out = await run_stream(example("resample_to_wav.json", wav), frames_of(signal, frame))

    frames = audio_of(out)
    assert frames, "no audio came out"
    assert {(f["sample_rate"], f["channels"]) for f in frames} == {(OUT_RATE, 1)}
    y = concat(frames)
    # The engine releases whole chunks while the stream runs; at its end the filter's tail comes
    # out too, so the output is the input's length at the new rate (one sample either way).
    assert abs(len(y) - len(signal) / 3) <= 1

    steady = y[1024:]  # past the filter's start-up transient
    assert dominant_frequency(steady, OUT_RATE) == pytest.approx(freq, abs=1.0)
    assert np.sqrt(np.mean(steady ** 2)) == pytest.approx(0.5 / math.sqrt(2), rel=0.01)

    # The recorder passes the frames on unchanged and wrote exactly those samples.
    w = read_float_wav(wav)
    assert (w["format"], w["channels"], w["rate"], w["bits"]) == (3, 1, OUT_RATE, 32)
    assert (w["byte_rate"], w["block_align"]) == (OUT_RATE * 4, 4)
    assert w["data_size"] == len(y) * 4
    assert w["riff_size"] == w["file_size"] - 8
    np.testing.assert_array_equal(w["samples"], y)
    # An independent reader (libsndfile) agrees.
    data, rate = soundfile.read(wav, dtype="float32")
    assert rate == OUT_RATE and soundfile.info(wav).subtype == "FLOAT"
    np.testing.assert_array_equal(data, y)


async def test_resampling_keeps_stereo_channels_apart():
    m = manifest_of([{"id": "r", "node_type": "FastResampleNode",
                   "params": {"source_rate": IN_RATE, "target_rate": OUT_RATE, "channels": 2}}])
    left, right = sine(440.0, 0.6, 0.5), sine(2500.0, 0.6, 0.25)
    stereo = np.stack([left, right], axis=1).reshape(-1)
    frames = [{"type": "audio", "samples": stereo[i:i + 2 * 2400], "sample_rate": IN_RATE,
               "channels": 2} for i in range(0, len(stereo), 2 * 2400)]
    need = 2 * (len(left) // 3 - 1024)
    out = audio_of(await run_stream(m, frames))
    assert {(f["sample_rate"], f["channels"]) for f in out} == {(OUT_RATE, 2)}
    y = concat(out).reshape(-1, 2)[1024:]
    assert dominant_frequency(y[:, 0], OUT_RATE) == pytest.approx(440.0, abs=1.0)
    assert dominant_frequency(y[:, 1], OUT_RATE) == pytest.approx(2500.0, abs=1.0)
    assert np.sqrt(np.mean(y[:, 0] ** 2)) == pytest.approx(0.5 / math.sqrt(2), rel=0.01)
    assert np.sqrt(np.mean(y[:, 1] ** 2)) == pytest.approx(0.25 / math.sqrt(2), rel=0.01)


async def test_resampling_rejects_what_the_lower_rate_cannot_carry():
    # 12 kHz is above the 8 kHz limit of 16 kHz audio: it must be filtered out, not folded
    # back to 4 kHz.
    m = manifest_of([{"id": "r", "node_type": "FastResampleNode",
                   "params": {"source_rate": IN_RATE, "target_rate": OUT_RATE}}])
    signal = sine(12_000.0, 0.5, amp=0.5) + sine(1_000.0, 0.5, amp=0.05)
    out = await run_stream(m, frames_of(signal))
    y = concat(audio_of(out))[1024:]
    spec = np.abs(np.fft.rfft(y * np.hanning(len(y))))
    bin_hz = OUT_RATE / len(y)
    alias = spec[int(3_900 / bin_hz):int(4_100 / bin_hz)].max()
    wanted = spec[int(900 / bin_hz):int(1_100 / bin_hz)].max()
    # The 1 kHz tone is 20 dB below the 12 kHz one at the input; after resampling its alias
    # must lie at least 40 dB below the tone.
    assert db(alias / wanted) < -40.0


# ---- level meter --------------------------------------------------------------------------


def square(amp: float, n: int) -> np.ndarray:
    return np.where(np.arange(n) % 2 == 0, amp, -amp).astype(np.float32)


LEVEL_CASES = [
    # name, samples, rms_db, peak_db, is_low_volume, is_silence
    ("sine 0.5", sine(1000, 0.02, 0.5, OUT_RATE), db(0.5 / math.sqrt(2)), db(0.5), False, False),
    ("square 0.1", square(0.1, 320), -20.0, -20.0, True, False),
    ("square 0.01", square(0.01, 320), -40.0, -40.0, True, False),
    ("square 0.0005", square(0.0005, 320), db(0.0005), db(0.0005), False, True),
    ("full scale", square(1.0, 320), 0.0, 0.0, False, False),
    ("zeros", np.zeros(320, np.float32), -120.0, -120.0, False, True),
]


async def test_level_meter_reports_expected_db():
    m = manifest_of([{"id": "level", "node_type": "AudioLevelNode", "params": {}}])
    frames = [audio_input(c[1], OUT_RATE) for c in LEVEL_CASES]
    out = await run_stream(m, frames)
    events = events_of(out, "audio_level_event")
    assert len(events) == len(LEVEL_CASES)
    for (name, _, rms, peak, low, silent), e in zip(LEVEL_CASES, events):
        assert e["rms_db"] == pytest.approx(rms, abs=0.05), name
        assert e["peak_db"] == pytest.approx(peak, abs=0.05), name
        assert (e["is_low_volume"], e["is_silence"]) == (low, silent), name
        assert e["stream_id"] is None and e["timestamp_us"] is None
    health = {name: e["health"] for (name, *_), e in zip(LEVEL_CASES, events)}
    # Linear between silence (-60 dB) and the low-volume threshold (-20 dB).
    assert health["square 0.01"] == pytest.approx(0.5, abs=1e-3)
    assert health["square 0.1"] == 1.0 and health["zeros"] == 0.0


# ---- the health pipeline: silence and clipping ----------------------------------------------


def two_tone(seconds: float, amp: float = 0.2) -> np.ndarray:
    # Two unrelated tones: a crest factor near 6 dB, well clear of the clipping rule's 3 dB.
    return sine(500, seconds, amp) + sine(1300, seconds, amp)


async def test_health_pipeline_finds_silence_and_clipping_where_they_are(tmp_path):
    wav = tmp_path / "health.wav"
    # 0.0-0.5 s tone, 0.5-1.2 s digital silence, 1.2-1.5 s clipped burst, 1.5-1.9 s tone.
    burst = np.clip(3.0 * sine(220, 0.3, 1.0), -1.0, 1.0)
    signal = np.concatenate([two_tone(0.5), np.zeros(int(0.7 * IN_RATE), np.float32), burst,
                             two_tone(0.4)])
    # 1.9 s give 92 whole 20 ms chunks after the resampler's whole-chunk release; each yields
    # one recorded chunk and three events.
    out = await run_stream(example("audio_health.json", wav), frames_of(signal))

    levels = events_of(out, "audio_level_event")
    silence = events_of(out, "silence_event")
    clipping = events_of(out, "clipping_event")
    chunks = audio_of(out)
    # One event of each monitor and one recorded chunk per 20 ms chunk.
    assert len(levels) == len(silence) == len(clipping) == len(chunks) >= 85
    assert all(len(c["samples"]) == 320 and c["sample_rate"] == OUT_RATE for c in chunks)

    def at(events, start, end):
        """Events of the chunks lying wholly inside [start, end) seconds (with margin)."""
        return [e for i, e in enumerate(events) if start + 0.01 <= i * 0.02 and
                (i + 1) * 0.02 <= end - 0.01]

    tone_spans = [(0.0, 0.5), (1.5, 1.9)]
    for a, b in tone_spans:
        for e in at(levels, a, b):
            assert e["rms_db"] == pytest.approx(db(0.2), abs=0.3)  # two tones of 0.2: RMS 0.2
            assert not e["is_silence"]
        assert not any(e["is_silent"] for e in at(silence, a, b))
        assert not any(e["is_clipping"] for e in at(clipping, a, b))

    gap_levels = at(levels, 0.5, 1.2)
    assert gap_levels and all(e["is_silence"] and e["rms_db"] < -100 for e in gap_levels)
    gap = at(silence, 0.5, 1.2)
    assert all(e["is_silent"] for e in gap)
    durations = [e["silence_duration_ms"] for e in gap]
    assert durations == sorted(durations) and durations[-1] >= 600.0
    # Sustained (300 ms in the example) from about 0.8 s on, and never outside the gap.
    sustained = [i for i, e in enumerate(silence) if e["is_sustained_silence"]]
    assert sustained and 0.75 <= sustained[0] * 0.02 <= 0.9
    assert all(0.5 <= i * 0.02 < 1.25 for i in sustained)
    assert silence[-1]["dropout_count"] == 1

    burst_events = at(clipping, 1.2, 1.5)
    assert burst_events and all(e["is_clipping"] for e in burst_events)
    assert max(e["saturation_ratio"] for e in burst_events) > 10.0
    assert all(e["crest_factor_db"] < 3.0 for e in burst_events)

    # The recording holds exactly the chunks that came out.
    w = read_float_wav(wav)
    assert (w["rate"], w["channels"], w["format"]) == (OUT_RATE, 1, 3)
    np.testing.assert_array_equal(w["samples"], concat(chunks))
    data, rate = soundfile.read(wav, dtype="float32")
    assert rate == OUT_RATE
    np.testing.assert_array_equal(data, concat(chunks))


async def test_wav_recorder_keeps_the_first_format_and_passes_everything_on(tmp_path):
    wav = tmp_path / "mixed.wav"
    m = manifest_of([{"id": "w", "node_type": "AudioFileWriterNode",
                   "params": {"output_path": str(wav)}}])
    first = np.linspace(-1, 1, 160, dtype=np.float32)
    other_rate = np.ones(80, np.float32)
    last = np.full(40, 0.25, np.float32)
    frames = [audio_input(first, 16_000), audio_input(other_rate, 8_000), "not audio",
              audio_input(last, 16_000)]
    out = await run_stream(m, frames)
    # Everything passes through (audio in order; the text on the data channel, whose place
    # among the audio is not fixed); only frames of the file's format are written.
    assert [(a["sample_rate"], len(a["samples"])) for a in audio_of(out)] == [
        (16_000, 160), (8_000, 80), (16_000, 40)]
    assert [v for k, v in out if k == "data"] == ["not audio"]
    w = read_float_wav(wav)
    assert w["rate"] == 16_000 and w["data_size"] == 200 * 4
    np.testing.assert_array_equal(w["samples"], np.concatenate([first, last]))
