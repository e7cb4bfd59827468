"""Benchmark the audio demo pipeline on WAV inputs and print the report's summary.

Makes two spoken WAV files with espeak-ng (or, without it, two synthetic voiced passages
written with Python's wave module), runs `benchmark_pipeline` over the pipeline of
`examples/audio_health.json` (its recorder writes into a temporary folder), and prints the
per-utterance latencies and the end-to-end summary. With --capture DIR every output is also
stored under DIR.

    PYTHONPATH=python .venv/bin/python examples/benchmark_audio.py [--utterances N] [--capture DIR]
    PYTHONPATH=python .venv/bin/python examples/benchmark_audio.py --input a.wav --input b.wav
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import shutil
import subprocess
import tempfile
import wave
from pathlib import Path

import numpy as np

os.environ.setdefault("LARKSPINDLE_LOG", "warn")

import larkspindle.runtime as rt  # noqa: E402

HERE = Path(__file__).resolve().parent
PHRASES = ["the quick brown fox jumps over the lazy dog", "please hold while I check that"]


def make_inputs(folder: Path) -> list[Path]:
    paths = []
    for i, phrase in enumerate(PHRASES):
        path = folder / f"utterance-{i}.wav"
        if shutil.which("espeak-ng"):
            subprocess.run(["espeak-ng", "-w", str(path), phrase], check=True)
        else:
            rate = 16_000
            t = np.arange(int(rate * 1.5)) / rate
            voice = 0.3 * np.sin(2 * np.pi * (140 + 20 * i) * t) * (0.5 + 0.5 * np.sin(6 * t))
            with wave.open(str(path), "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(rate)
                w.writeframes((voice * 32767).astype("<i2").tobytes())
        paths.append(path)
    return paths


def print_summary(report: dict) -> None:
    cfg = report["config"]
    print(f"manifest {report['manifest_path']} ({report['manifest_metadata_name']}), "
          f"{cfg['warmup']} warm-up + {cfg['utterances']} measured, output {cfg['output_kind']}")
    print(f"host {report['host']['os']}/{report['host']['arch']}, "
          f"{report['host']['cpu_logical']} CPUs, GPUs: {len(report['gpu'])}")
    print(f"{'#':>3} {'phase':8} {'input':24} {'dur s':>6} {'first ms':>9} {'last ms':>9}")
    for row in report["utterances"]:
        first = row["eos_to_first_emit_secs"]
        last = row["eos_to_last_emit_secs"]
        print(f"{row['idx']:>3} {'warmup' if row['is_warmup'] else 'measure':8} "
              f"{Path(row['source_wav']).name:24} {row['audio_duration_secs']:6.2f} "
              f"{'timeout' if first is None else f'{first * 1000:9.1f}':>9} "
              f"{'-' if last is None else f'{last * 1000:9.1f}':>9}")
    e2e = report["end_to_end"]

    def ms(key: str) -> str:
        v = e2e[key]
        return "n/a" if v is None else f"{v:.1f} ms"

    print(f"end to end over {e2e['measured_utterances']} utterances: first output "
          f"p50 {ms('eos_to_first_emit_p50_ms')}, p95 {ms('eos_to_first_emit_p95_ms')}, "
          f"max {ms('eos_to_first_emit_max_ms')}; last output p50 {ms('eos_to_last_emit_p50_ms')}")
    ratio = e2e["audio_in_secs_per_wall_clock"]
    if ratio is not None:
        print(f"input audio processed at {ratio:.2f}x wall clock")
    for note in report["notes"]:
        print(f"note: {note}")


async def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--input", action="append", help="WAV or text file (repeatable)")
    parser.add_argument("--utterances", type=int, default=4)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--realtime", action="store_true", help="pace audio at real time")
    parser.add_argument("--capture", help="store every output under this folder")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="lk-bench-") as tmp:
        tmp_path = Path(tmp)
        manifest = json.loads((HERE / "audio_health.json").read_text())
        for node in manifest["nodes"]:
            if node["node_type"] == "AudioFileWriterNode":
                node["params"]["output_path"] = str(tmp_path / "audio_health.wav")
        inputs = args.input or [str(p) for p in make_inputs(tmp_path)]
        options = {
            "manifest_path": "examples/audio_health.json",
            "utterances": args.utterances,
            "warmup": args.warmup,
            "realtime_pace": args.realtime,
            "output_kind": "audio",
            "response_timeout_secs": 10,
        }
        if args.capture:
            options["capture_dir"] = args.capture
        text = await rt.benchmark_pipeline(json.dumps(manifest), inputs, json.dumps(options))
    print_summary(json.loads(text))


if __name__ == "__main__":
    asyncio.run(main())
