"""The benchmark harness's own cost per utterance, on a PassThrough pipeline.

Two figures, side by side with a reference measured in the same run:

1. Latency. The harness's end-of-speech-to-first-output time (p50 over the measured
   utterances) against a plain streaming session driven from Python (send one 20 ms clip,
   await the echo; p50). The reference includes the Python bridge both ways, so the harness
   should come out at or below it; the harness may exceed it by at most 1 ms.
2. Loop overhead. Per utterance the run's wall clock minus what the utterance had to wait for:
   the push, the pipeline's response (EOS to last output) and the fixed 800 ms settle window.
   What is left is the harness's own work per utterance (spawning the collector, draining,
   building the row); the target is below 1 ms.

    PYTHONPATH=python .venv/bin/python bench/benchmark_overhead.py [--utterances N]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import tempfile
import time
import wave
from pathlib import Path

import numpy as np

os.environ.setdefault("LARKSPINDLE_LOG", "warn")

import larkspindle.runtime as rt  # noqa: E402

MANIFEST = json.dumps({
    "version": "v1",
    "metadata": {"name": "passthrough"},
    "nodes": [{"id": "p", "node_type": "PassThrough"}],
    "connections": [],
})
CLIP = (0.1 * np.sin(2 * np.pi * 440 * np.arange(960) / 48000)).astype(np.float32)  # 20 ms


async def reference_p50_ms(n: int) -> float:
    session = await rt.create_streaming_session(MANIFEST)
    times = []
    try:
        for i in range(n + 5):
            t0 = time.perf_counter()
            await session.send_input({"type": "audio", "samples": CLIP, "sample_rate": 48000,
                                      "channels": 1})
            await session.recv_audio()
            if i >= 5:  # warm-up
                times.append((time.perf_counter() - t0) * 1000)
    finally:
        await session.close()
    return statistics.median(times)


async def harness_figures(n: int, wav: Path) -> tuple[float, float]:
    options = {"utterances": n, "warmup": 1, "single_shot": True, "response_timeout_secs": 5}
    report = json.loads(await rt.benchmark_pipeline(MANIFEST, [str(wav)], json.dumps(options)))
    rows = report["utterances"]
    # wall_clock_secs covers every utterance, the warm-up included.
    waited = sum(r["push_secs"] + (r["eos_to_last_emit_secs"] or 0.0) + 0.8 for r in rows)
    overhead_ms = (report["wall_clock_secs"] - waited) / len(rows) * 1000
    return report["end_to_end"]["eos_to_first_emit_p50_ms"], overhead_ms


async def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--utterances", type=int, default=8)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        wav = Path(tmp) / "clip.wav"
        with wave.open(str(wav), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes((CLIP * 32767).astype("<i2").tobytes())
        ref = await reference_p50_ms(200)
        ttfx, overhead = await harness_figures(args.utterances, wav)
    print(f"PassThrough, 20 ms clip, {args.utterances} measured utterances")
    print(f"  reference: Python session send->echo p50     {ref:8.3f} ms")
    print(f"  harness:   EOS->first output p50             {ttfx:8.3f} ms "
          f"({ttfx - ref:+.3f} ms vs reference, target < +1 ms)")
    print(f"  harness:   own loop overhead per utterance   {overhead:8.3f} ms (target < 1 ms)")


if __name__ == "__main__":
    asyncio.run(main())
