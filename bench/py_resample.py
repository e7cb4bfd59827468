"""48 -> 16 kHz resampling of mono float32 audio driven from Python: a streaming session with one
FastResampleNode (quality "High") beside soxr's HQ stream resampler on the same data, in the
same chunks, in one run (rounds alternate the order). Figures are times real time (seconds of
audio resampled per second of wall time; higher is better).

The session is fed pipelined (a sender task keeps the input full while the caller drains the
output), the way a program streams audio through it; soxr is called chunk by chunk in a loop.
Also shown: the session with a pass-through node instead of the resampler at the same chunk
size, which is what the session itself costs per chunk (conversion in and out, hops).

Environment: LK_BENCH_RESAMPLE_SECONDS (audio length, default 60), LK_BENCH_RESAMPLE_CHUNK_MS
(chunk length, default 20; several values separated by commas).
"""

from __future__ import annotations

import asyncio
import json
import os
import statistics
import time

# Nothing here uses BLAS; its worker threads would only spin beside the measured ones.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import larkspindle.runtime as rt  # noqa: E402

IN_RATE, OUT_RATE = 48_000, 16_000
SECONDS = float(os.environ.get("LK_BENCH_RESAMPLE_SECONDS", "60"))
CHUNKS_MS = [int(x) for x in os.environ.get("LK_BENCH_RESAMPLE_CHUNK_MS", "20,100").split(",")]
ROUNDS = 3


def manifest(node: dict) -> str:
    return json.dumps({"version": "v1", "metadata": {"name": "resample"}, "nodes": [node],
                       "connections": []})


RESAMPLER = manifest({"id": "r", "node_type": "FastResampleNode",
                      "params": {"source_rate": IN_RATE, "target_rate": OUT_RATE,
                                 "quality": "High", "channels": 1}})
PASS = manifest({"id": "p", "node_type": "PassThrough"})


def signal() -> np.ndarray:
    t = np.arange(int(SECONDS * IN_RATE)) / IN_RATE
    return (0.3 * np.sin(2 * np.pi * 440 * t) + 0.1 * np.sin(2 * np.pi * 3000 * t)).astype(
        np.float32)


async def through_session(text: str, chunks: list[np.ndarray]) -> float:
    session = await rt.create_streaming_session(text)
    frames = [{"type": "audio", "samples": c, "sample_rate": IN_RATE, "channels": 1}
              for c in chunks]

    async def send():
        for f in frames:
            await session.send_input(f)
        await session.signal_input_complete()

    start = time.perf_counter()
    sender = asyncio.ensure_future(send())
    got = 0
    while (out := await session.recv_audio()) is not None:
        got += len(out["samples"])
    await sender
    elapsed = time.perf_counter() - start
    await session.close()
    assert got > 0
    return SECONDS / elapsed


def through_soxr(chunks: list[np.ndarray]) -> float:
    import soxr

    stream = soxr.ResampleStream(IN_RATE, OUT_RATE, 1, dtype="float32", quality="HQ")
    start = time.perf_counter()
    for i, c in enumerate(chunks):
        stream.resample_chunk(c, last=(i == len(chunks) - 1))
    return SECONDS / (time.perf_counter() - start)


async def main() -> None:
    try:
        import soxr  # noqa: F401

        have_soxr = True
    except ImportError:
        have_soxr = False
        print("(soxr not installed, left out; `make bench` installs it)")
    x = signal()
    for chunk_ms in CHUNKS_MS:
        n = IN_RATE * chunk_ms // 1000
        chunks = [x[i:i + n] for i in range(0, len(x), n)]
        res = {"session": [], "soxr": [], "pass": []}
        for r in range(ROUNDS):
            if have_soxr and r % 2 == 0:
                res["soxr"].append(through_soxr(chunks))
            res["session"].append(await through_session(RESAMPLER, chunks))
            res["pass"].append(await through_session(PASS, chunks))
            if have_soxr and r % 2 == 1:
                res["soxr"].append(through_soxr(chunks))
        med = {k: statistics.median(v) for k, v in res.items() if v}
        line = (f"{chunk_ms:>4} ms chunks: session (FastResampleNode High) {med['session']:8,.0f}× "
                f"real time; session with PassThrough {med['pass']:8,.0f}×")
        if "soxr" in med:
            line += (f"; soxr HQ {med['soxr']:8,.0f}×; session/soxr "
                     f"{med['session'] / med['soxr']:.2f}")
        print(line, flush=True)


if __name__ == "__main__":
    asyncio.run(main())
