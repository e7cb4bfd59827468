"""benchmark_pipeline end to end: real speech made by espeak-ng (and reshaped by sox) replayed
through real manifests; the report is read as JSON with its declared key orders, the capture
directory is read back from disk."""

from __future__ import annotations

import json
import os
import shutil
import stat
import struct
import subprocess
import time
import wave
from pathlib import Path

import numpy as np
import pytest

import larkspindle.runtime as rt
from helpers import manifest

pytestmark = pytest.mark.skipif(
    shutil.which("espeak-ng") is None or shutil.which("sox") is None,
    reason="espeak-ng and sox make the speech inputs",
)

REPORT_KEYS = [
    "schema_version", "started_at_unix_ms", "wall_clock_secs", "manifest_path",
    "manifest_metadata_name", "config", "host", "gpu", "utterances", "end_to_end", "node_order",
    "per_node", "notes", "conversational",
]
CONFIG_KEYS = [
    "utterances", "warmup", "realtime_pace", "single_shot", "output_kind",
    "response_timeout_secs", "inputs", "perf_tap_enabled", "perf_window_ms",
]
ROW_KEYS = [
    "idx", "is_warmup", "source_wav", "audio_duration_secs", "push_secs",
    "eos_to_first_emit_secs", "eos_to_last_emit_secs", "first_emit_kind",
    "eos_to_first_audio_emit_secs", "eos_to_first_text_emit_secs", "eos_to_first_tts_secs",
    "eos_to_last_tts_secs", "tts_audio_secs", "tts_frames", "text_frames", "text_chars",
    "text_first_payload", "timed_out",
]
STATS_KEYS = [
    "measured_utterances",
    "eos_to_first_emit_p50_ms", "eos_to_first_emit_p95_ms", "eos_to_first_emit_p99_ms",
    "eos_to_first_emit_min_ms", "eos_to_first_emit_max_ms",
    "eos_to_last_emit_p50_ms", "eos_to_last_emit_p95_ms",
    "first_emit_kind_audio", "first_emit_kind_text", "first_emit_kind_none",
    "eos_to_first_audio_p50_ms", "eos_to_first_audio_p95_ms", "eos_to_first_audio_p99_ms",
    "eos_to_first_text_p50_ms", "eos_to_first_text_p95_ms", "eos_to_first_text_p99_ms",
    "eos_to_first_tts_p50_ms", "eos_to_first_tts_p95_ms", "eos_to_first_tts_p99_ms",
    "eos_to_first_tts_min_ms", "eos_to_first_tts_max_ms",
    "eos_to_last_tts_p50_ms", "eos_to_last_tts_p95_ms",
    "response_audio_secs_per_wall_clock", "audio_in_secs_per_wall_clock",
]
SUMMARY_KEYS = [
    "utt_dir", "audio_streams", "text_bytes", "text_chunks", "json_events", "video_frames",
    "video_streams", "images", "tensors", "binaries", "control_messages", "file_refs",
]
PASS = manifest(("p", "PassThrough"))
NO_PERF_TAP = "LARKSPINDLE_PERF_TAP not set \u2014 per-node block is null"
COLD_NOTE = "warmup=0: first utterance includes cold-load cost; consider --warmup 1 or more"


def ordered(text: str):
    """The report with every object as a list of (key, value) pairs, to check key orders."""
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


def keys(pairs) -> list[str]:
    return [k for k, _ in pairs]


def wav_frames(path: Path) -> tuple[int, int]:
    with wave.open(str(path)) as w:
        return w.getnframes(), w.getframerate()


@pytest.fixture(scope="module")
def speech(tmp_path_factory) -> dict[str, Path]:
    """espeak-ng speech (22050 Hz, 16-bit) and sox variants of it."""
    d = tmp_path_factory.mktemp("speech")
    base = d / "hello.wav"
    # espeak-ng hangs with a sanitizer runtime preloaded (the sanitizer run of these tests
    # preloads one for the extension); it needs nothing of ours, so it runs without it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run(["espeak-ng", "-w", str(base), "hello benchmark"], check=True, env=env,
                   timeout=60)
    variants = {
        "pcm8": ["-b", "8", "-e", "unsigned-integer"],
        "pcm24": ["-b", "24"],
        "pcm32": ["-b", "32", "-e", "signed-integer"],
        "float32": ["-b", "32", "-e", "floating-point"],
        "float64": ["-b", "64", "-e", "floating-point"],
        "stereo16k": ["-c", "2", "-r", "16000"],
        "rate48k": ["-r", "48000"],
    }
    out = {"pcm16": base}
    for name, args in variants.items():
        p = d / f"{name}.wav"
        # wavpcm: the plain format tags (sox writes the extensible tag for wider samples).
        subprocess.run(["sox", str(base), *args, "-t", "wavpcm", str(p)], check=True)
        out[name] = p
    # The extensible header (format tag 65534) as sox writes it for 24-bit samples and ffmpeg 5
    # for 32-bit floats (ffmpeg 7 writes the plain float tag, so the float file is made here in
    # the same layout: a 40-byte fmt chunk whose sub-format is IEEE float).
    ext = d / "extensible.wav"
    subprocess.run(["sox", str(base), "-b", "24", "-t", "wav", str(ext)], check=True)
    ext_float = d / "extensible_float.wav"
    with wave.open(str(base)) as w:
        rate, channels = w.getframerate(), w.getnchannels()
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    data = (pcm.astype("<f4") / 32768.0).tobytes()
    float_guid = bytes.fromhex("0300000000001000800000aa00389b71")
    fmt = struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, rate * channels * 4, channels * 4, 32,
                      22, 32, 0) + float_guid
    ext_float.write_bytes(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE"
                          + b"fmt " + struct.pack("<I", len(fmt)) + fmt
                          + b"data" + struct.pack("<I", len(data)) + data)
    for name, p in {"extensible": ext, "extensible_float": ext_float}.items():
        assert p.read_bytes()[20:22] == b"\xfe\xff", name
        out[name] = p
    # A recording cut short (or still being written): the data chunk declares more than is there.
    cut = d / "truncated.wav"
    cut.write_bytes(base.read_bytes()[:-2000])
    out["truncated"] = cut
    prompt = d / "prompt.TXT"
    prompt.write_text("  Bonjour, caf\u00e9 \"quoted\"\n\n", encoding="utf-8")
    out["text"] = prompt
    return out


@pytest.fixture
def no_gpu_tool(monkeypatch, tmp_path):
    """A PATH without nvidia-smi (the fake ones of the GPU test put theirs first)."""
    monkeypatch.setenv("PATH", f"{tmp_path}:/usr/bin:/bin")
    monkeypatch.delenv("LARKSPINDLE_PERF_TAP", raising=False)
    monkeypatch.delenv("LARKSPINDLE_PERF_WINDOW_MS", raising=False)


async def bench(paths, options=None, m=PASS):
    opts = None if options is None else json.dumps(options)
    return await rt.benchmark_pipeline(m, [str(p) for p in paths], opts)


async def test_single_shot_report_has_declared_keys_and_rows(speech, no_gpu_tool, tmp_path):
    out = tmp_path / "report.json"
    text = await bench(
        [speech["pcm16"], speech["stereo16k"]],
        {"utterances": 3, "warmup": 1, "single_shot": True, "output_path": str(out),
         "manifest_path": "pass.json"},
    )
    assert out.read_text(encoding="utf-8") == text  # byte for byte
    assert not text.endswith("\n")
    report = ordered(text)
    assert keys(report) == REPORT_KEYS
    r = dict(report)
    assert r["schema_version"] == 1
    assert r["manifest_path"] == "pass.json"
    assert r["manifest_metadata_name"] == "test"
    assert keys(r["config"]) == CONFIG_KEYS
    config = dict(r["config"])
    assert config["output_kind"] == "audio"
    assert config["inputs"] == [str(speech["pcm16"]), str(speech["stereo16k"])]
    assert (config["perf_tap_enabled"], config["perf_window_ms"]) == (False, 1000)
    assert keys(r["host"]) == ["os", "arch", "cpu_logical"]
    assert dict(r["host"])["cpu_logical"] >= 1
    assert r["gpu"] == []
    assert r["node_order"] == ["p"]
    assert r["per_node"] is None and r["conversational"] is None
    assert r["notes"] == [NO_PERF_TAP]

    rows = [dict(row) for row in r["utterances"]]
    assert all(keys(row) == ROW_KEYS for row in r["utterances"])
    assert [row["idx"] for row in rows] == [0, 1, 2, 3]
    assert [row["is_warmup"] for row in rows] == [True, False, False, False]
    # Inputs are used round-robin, warm-ups included.
    assert [row["source_wav"] for row in rows] == [str(speech[k]) for k in
                                                   ("pcm16", "stereo16k", "pcm16", "stereo16k")]
    frames, rate = wav_frames(speech["pcm16"])
    for row in rows:
        assert row["timed_out"] is False
        assert row["first_emit_kind"] == "audio"
        assert row["eos_to_first_emit_secs"] >= 0.0
        assert row["eos_to_first_tts_secs"] == row["eos_to_first_emit_secs"]
        assert row["tts_frames"] == 1  # the whole clip came back as one value
        # PassThrough returns the 48 kHz clip: response audio equals the input's duration.
        assert row["tts_audio_secs"] == pytest.approx(row["audio_duration_secs"])
        assert row["text_first_payload"] is None
    assert rows[0]["audio_duration_secs"] == pytest.approx(frames / rate, abs=1e-3)

    assert keys(r["end_to_end"]) == STATS_KEYS
    stats = dict(r["end_to_end"])
    assert stats["measured_utterances"] == 3
    assert stats["first_emit_kind_audio"] == 3
    assert stats["eos_to_first_text_p50_ms"] is None
    assert 0.0 <= stats["eos_to_first_emit_min_ms"] <= stats["eos_to_first_emit_max_ms"]
    assert stats["audio_in_secs_per_wall_clock"] > 0.0


async def test_chunked_audio_stamps_eos_before_the_silence(speech, no_gpu_tool):
    report = json.loads(await bench([speech["rate48k"]],
                                    {"utterances": 1, "warmup": 0, "prewarm": False}))
    frames, _ = wav_frames(speech["rate48k"])
    (row,) = report["utterances"]
    # 10 ms chunks of the clip plus one second of silence, each echoed back.
    assert row["tts_frames"] == -(-(frames + 48000) // 480)
    assert row["tts_audio_secs"] == pytest.approx(frames / 48000 + 1.0)
    assert row["push_secs"] >= 0.0
    # Outputs echoed while the speech was still being sent count as 0, never negative.
    assert row["eos_to_first_emit_secs"] >= 0.0
    assert row["eos_to_last_emit_secs"] >= row["eos_to_first_emit_secs"]
    assert report["notes"] == [NO_PERF_TAP, COLD_NOTE]


async def test_every_wav_variant_loads_to_the_same_duration(speech, no_gpu_tool):
    names = ["pcm16", "pcm8", "pcm24", "pcm32", "float32", "float64", "stereo16k", "rate48k",
             "extensible", "extensible_float"]
    report = json.loads(await bench(
        [speech[n] for n in names],
        {"utterances": len(names), "warmup": 0, "single_shot": True, "prewarm": False},
    ))
    frames, rate = wav_frames(speech["pcm16"])
    for name, row in zip(names, report["utterances"]):
        assert row["source_wav"] == str(speech[name])
        assert row["audio_duration_secs"] == pytest.approx(frames / rate, abs=2e-3), name
        assert not row["timed_out"], name


async def test_a_wav_cut_short_is_read_up_to_what_is_there(speech, no_gpu_tool):
    report = json.loads(await bench(
        [speech["truncated"]], {"utterances": 1, "warmup": 0, "single_shot": True,
                                "prewarm": False}))
    frames, rate = wav_frames(speech["pcm16"])
    (row,) = report["utterances"]
    assert row["audio_duration_secs"] == pytest.approx((frames - 1000) / rate, abs=2e-3)


async def test_text_input_with_data_output(speech, no_gpu_tool):
    report = json.loads(await bench(
        [speech["text"]], {"utterances": 1, "warmup": 0, "output_kind": "text"}))
    (row,) = report["utterances"]
    assert report["config"]["output_kind"] == "data"
    assert row["audio_duration_secs"] == 0.0
    assert row["first_emit_kind"] == "text"
    assert row["text_first_payload"] == "Bonjour, caf\u00e9 \"quoted\""
    assert row["text_chars"] == len("Bonjour, caf\u00e9 \"quoted\"")
    assert row["eos_to_first_tts_secs"] is None
    stats = report["end_to_end"]
    assert stats["first_emit_kind_text"] == 1
    assert stats["eos_to_first_tts_p50_ms"] is None
    assert stats["eos_to_first_emit_p50_ms"] is not None


async def test_no_response_is_a_timed_out_row_not_a_hang(speech, no_gpu_tool):
    # Audio in, data counted: the echo never counts, so each utterance waits out its timeout.
    report = json.loads(await bench(
        [speech["pcm16"]],
        {"utterances": 1, "warmup": 0, "single_shot": True, "output_kind": "data",
         "response_timeout_secs": 1},
    ))
    (row,) = report["utterances"]
    assert row["timed_out"] is True
    assert row["eos_to_first_emit_secs"] is None and row["first_emit_kind"] is None
    assert row["eos_to_first_audio_emit_secs"] is not None  # audio still seen
    assert row["tts_frames"] == 1
    stats = report["end_to_end"]
    assert stats["measured_utterances"] == 0
    assert all(v is None for k, v in stats.items() if k.endswith("_ms"))
    assert stats["response_audio_secs_per_wall_clock"] is None


async def test_capture_directory(speech, no_gpu_tool, tmp_path):
    cap = tmp_path / "cap"
    text = await bench(
        [speech["pcm16"]],
        {"utterances": 1, "warmup": 1, "single_shot": True, "capture_dir": str(cap),
         "capture_tag": "run A"},
    )
    report = json.loads(text)
    assert (cap / "run.json").read_text() == (
        '{\n  "manifest": "<ffi-manifest>",\n  "schema": "larkspindle-bench-capture/v1",\n'
        '  "tag": "run A"\n}')
    assert sorted(p.name for p in cap.iterdir()) == [
        "run.json", "utt-001-warmup-run A", "utt-002-measure-run A"]
    utt = cap / "utt-002-measure-run A"
    assert sorted(p.name for p in utt.iterdir()) == ["audio-default.wav", "manifest.json"]
    summary_text = (utt / "manifest.json").read_text()
    summary = ordered(summary_text)
    assert keys(summary) == SUMMARY_KEYS
    streams = dict(summary)["audio_streams"]
    assert [keys(s) for s in streams] == [
        ["stream_id", "samples", "sample_rate", "channels", "seconds", "frames", "wav_path"]]
    s = dict(streams[0])
    assert (s["stream_id"], s["sample_rate"], s["channels"], s["frames"]) == ("default", 48000, 1, 1)
    assert Path(s["wav_path"]) == utt / "audio-default.wav"
    # The captured WAV is the 48 kHz clip the pipeline returned, as 32-bit floats.
    raw = (utt / "audio-default.wav").read_bytes()
    assert raw[:4] == b"RIFF" and raw[20:22] == b"\x03\x00"
    samples = np.frombuffer(raw[44:], dtype="<f4")
    assert len(samples) == s["samples"]
    assert s["seconds"] == pytest.approx(report["utterances"][1]["audio_duration_secs"])


async def test_capture_names_stay_inside_the_capture_directory(speech, no_gpu_tool, tmp_path):
    cap = tmp_path / "cap"
    await bench([speech["text"]], {"utterances": 1, "warmup": 0, "output_kind": "data",
                                   "capture_dir": str(cap), "capture_tag": "../../../escape"})
    assert not (tmp_path / "escape").exists()
    assert not any(p.name == "escape" for p in tmp_path.parent.iterdir())
    (text_file,) = cap.rglob("text.txt")
    assert cap in text_file.parents
    assert text_file.read_text() == "Bonjour, caf\u00e9 \"quoted\""


def fake_tool(directory: Path, body: str) -> None:
    tool = directory / "nvidia-smi"
    tool.write_text("#!/bin/sh\n" + body)
    tool.chmod(tool.stat().st_mode | stat.S_IEXEC)


@pytest.mark.parametrize("body,expected", [
    ('echo "NVIDIA Fake, 24576, 1024, 37"\necho "three, pieces, only"\n'
     'echo "Second, N/A, 5, 99"\n',
     [[("name", "NVIDIA Fake"), ("memory_total_mib", 24576), ("utilization_pct", 37),
       ("memory_used_mib", 1024)],
      [("name", "Second"), ("memory_total_mib", 0), ("utilization_pct", 99),
       ("memory_used_mib", 5)]]),
    ('echo "NVIDIA Fake, 1, 2, 3"\nexit 1\n', []),
])
async def test_gpu_probe_reads_nvidia_smi(speech, monkeypatch, tmp_path, body, expected):
    fake_tool(tmp_path, body)
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    report = ordered(await bench([speech["text"]], {"utterances": 0, "warmup": 0}))
    assert dict(report)["gpu"] == expected


async def test_perf_tap_counts_as_set_with_any_text(speech, no_gpu_tool, monkeypatch):
    monkeypatch.setenv("LARKSPINDLE_PERF_TAP", "1")
    monkeypatch.setenv("LARKSPINDLE_PERF_WINDOW_MS", "59999")
    report = json.loads(await bench([speech["text"]], {"utterances": 1, "output_kind": "data"}))
    assert report["config"]["perf_tap_enabled"] is True
    assert report["per_node"]["kind"] == "perf_snapshot"
    window_note = ("LARKSPINDLE_PERF_WINDOW_MS=59999 is short; per-node snapshot reflects only the "
                   "most-recent window \u2014 set 600000 for whole-run merged histograms")
    assert report["notes"] == [window_note]
    # Set is set, whatever the text: "0" and the empty text too. (Sessions build their
    # aggregator by their own rule, so the per-node block may still be null.)
    for text in ("0", ""):
        monkeypatch.setenv("LARKSPINDLE_PERF_TAP", text)
        report = json.loads(await bench([speech["text"]], {"utterances": 0, "output_kind": "data"}))
        assert report["config"]["perf_tap_enabled"] is True, text
        assert report["notes"] == [window_note], text
    monkeypatch.delenv("LARKSPINDLE_PERF_TAP")
    report = json.loads(await bench([speech["text"]], {"utterances": 0, "output_kind": "data"}))
    assert report["config"]["perf_tap_enabled"] is False
    assert report["per_node"] is None
    assert report["notes"] == [NO_PERF_TAP]


async def test_no_utterances_still_acquires_a_session(speech, no_gpu_tool):
    report = json.loads(await bench([speech["pcm16"]], {"utterances": 0, "warmup": 0}))
    assert report["utterances"] == []
    assert report["end_to_end"]["measured_utterances"] == 0
    assert report["end_to_end"]["eos_to_first_emit_p50_ms"] is None
    assert report["notes"] == [NO_PERF_TAP, COLD_NOTE]


@pytest.fixture
def bad_files(tmp_path, speech):
    (tmp_path / "notwav.wav").write_bytes(b"ID3 this is an mp3, honest")
    (tmp_path / "blank.md").write_text(" \n\t \n")
    (tmp_path / "latin1.txt").write_bytes(b"caf\xe9")
    return tmp_path


@pytest.mark.parametrize("paths,options,m,message", [
    ([], None, PASS, "at least one --input (.wav or .txt) is required"),
    (["missing.wav"], None, PASS, "read wav: {d}/missing.wav"),
    (["missing.prompt"], None, PASS, "read text prompt: {d}/missing.prompt"),
    (["blank.md"], None, PASS, "text input is empty: {d}/blank.md"),
    (["latin1.txt"], None, PASS, "read text prompt: {d}/latin1.txt"),
    (["notwav.wav"], None, PASS,
     "parse wav {d}/notwav.wav: Failed to read WAV header (data size: 26 bytes): Not a valid "
     "WAV file: missing RIFF header"),
    (["<pcm16>"], '{"utterances": -1}', PASS, "failed to parse benchmark options JSON"),
    (["<pcm16>"], '{"prewarm": "yes"}', PASS, "failed to parse benchmark options JSON"),
    (["<pcm16>"], '[1, 2]', PASS, "failed to parse benchmark options JSON"),
    (["<pcm16>"], '{"output_kind": "AUDIO"}', PASS,
     "unsupported output_kind 'AUDIO', expected 'audio' or 'data'"),
    (["<pcm16>"], '{"output_kind": "AUDIO"}', "not json", "failed to parse manifest JSON"),
    (["<pcm16>"], None, manifest(("x", "NoSuchNode")),
     "WarmSessionPool::prewarm failed: Execution error: Unknown node type 'NoSuchNode' for node 'x'"),
    (["<pcm16>"], '{"prewarm": false}', manifest(("x", "NoSuchNode")),
     "create_session failed: Execution error: Unknown node type 'NoSuchNode' for node 'x'"),
    (["<pcm16>"], '{"utterances": 0, "output_path": "/nonexistent/dir/r.json"}', PASS,
     "Failed to write report: /nonexistent/dir/r.json"),
])
async def test_bad_input_fails_with_the_outermost_message(bad_files, speech, no_gpu_tool, paths,
                                                          options, m, message):
    def resolve(p):
        if p.startswith("<"):
            return str(speech[p[1:-1]])
        return str(bad_files / p)

    resolved = [resolve(p) for p in paths]
    expected = message.format(d=bad_files)
    with pytest.raises(RuntimeError) as e:
        await rt.benchmark_pipeline(m, resolved, options)
    text = str(e.value)
    assert text.startswith("Benchmark failed: " + expected), text
    if "parse wav" not in expected:
        assert text == "Benchmark failed: " + expected


async def test_a_node_that_never_answers_ends_in_a_timed_out_row(speech, no_gpu_tool, register,
                                                                  monkeypatch):
    monkeypatch.setenv("LARKSPINDLE_NODE_TIMEOUT_MS", "200")

    class Stuck:
        def __init__(self, **params):
            pass

        def process(self, data):
            time.sleep(2)  # far beyond the node time-out
            return data

    register(Stuck, node_type="BenchStuck")
    started = time.monotonic()
    report = json.loads(await bench(
        [speech["pcm16"]],
        {"utterances": 1, "warmup": 0, "single_shot": True, "prewarm": False,
         "response_timeout_secs": 1},
        m=manifest(("s", "BenchStuck")),
    ))
    assert report["utterances"][0]["timed_out"] is True
    assert time.monotonic() - started < 30  # ended by the time-outs, not by the node


async def test_paths_holding_nul_are_refused(speech, no_gpu_tool, tmp_path):
    # Cut at the NUL, the first would read the espeak WAV and the second write r.json.
    nul_input = str(speech["pcm16"]) + "\0.txt"
    with pytest.raises(RuntimeError) as e:
        await rt.benchmark_pipeline(PASS, [nul_input], None)
    # (the message reaches Python cut at the NUL, as every C string does)
    assert str(e.value).startswith("Benchmark failed: read text prompt: " + str(speech["pcm16"]))
    out = str(tmp_path / "r.json") + "\0.txt"
    with pytest.raises(RuntimeError) as e:
        await bench([speech["text"]], {"utterances": 0, "warmup": 0, "output_path": out})
    assert str(e.value).startswith("Benchmark failed: Failed to write report: " + str(tmp_path))
    assert not (tmp_path / "r.json").exists()


async def test_inline_async_nodes_run_on_the_callers_loop(speech, no_gpu_tool, register):
    import asyncio
    loops = []

    class Shout:
        def __init__(self, **params):
            pass

        async def process(self, data):
            loops.append(asyncio.get_running_loop())
            await asyncio.sleep(0)
            return data.upper()

    register(Shout, node_type="BenchAsyncShout")
    report = json.loads(await bench(
        [speech["text"]],
        {"utterances": 1, "warmup": 0, "output_kind": "text", "response_timeout_secs": 5},
        m=manifest(("s", "BenchAsyncShout")),
    ))
    (row,) = report["utterances"]
    assert not row["timed_out"]
    assert row["text_first_payload"] == "BONJOUR, CAF\u00c9 \"QUOTED\""
    assert loops and all(loop is asyncio.get_running_loop() for loop in loops)
