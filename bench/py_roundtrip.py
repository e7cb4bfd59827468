"""Round trip of one 20 ms audio frame (48 kHz mono float32, 960 samples) through a PassThrough
streaming session from Python: `await send_input(frame)` then `await recv_output()`, one Python
task, one frame in flight. Prints p50 / p99 latency and the frames per second that task
sustains, then the same with the send and the receive of consecutive frames overlapped (a
sending task and a receiving task), beside an asyncio.Queue round trip as the floor of the
event loop itself.

Target: p50 under 100 us.
"""

from __future__ import annotations

import asyncio
import json
import statistics
import time

import numpy as np

import larkspindle.runtime as rt

FRAMES = 5000
WARMUP = 500
RATE = 48_000
SAMPLES = RATE // 50  # 20 ms

MANIFEST = json.dumps({
    "version": "v1",
    "metadata": {"name": "bench"},
    "nodes": [{"id": "p", "node_type": "PassThrough"}],
    "connections": [],
})


def frame() -> dict:
    samples = (0.1 * np.sin(np.arange(SAMPLES) * 2 * np.pi * 440 / RATE)).astype(np.float32)
    return {"type": "audio", "samples": samples, "sample_rate": RATE, "channels": 1}


def percentile(sorted_ns: list[int], p: float) -> float:
    return sorted_ns[min(len(sorted_ns) - 1, int(len(sorted_ns) * p))] / 1000


async def sequential(session, f) -> tuple[list[int], float]:
    for _ in range(WARMUP):
        await session.send_input(f)
        await session.recv_output()
    lat = []
    start = time.perf_counter()
    for _ in range(FRAMES):
        t0 = time.perf_counter_ns()
        await session.send_input(f)
        kind, out = await session.recv_output()
        lat.append(time.perf_counter_ns() - t0)
    elapsed = time.perf_counter() - start
    assert kind == "audio" and len(out["samples"]) == SAMPLES
    return sorted(lat), FRAMES / elapsed


async def overlapped(session, f) -> float:
    async def send():
        for _ in range(FRAMES):
            await session.send_input(f)

    start = time.perf_counter()
    sender = asyncio.ensure_future(send())
    for _ in range(FRAMES):
        await session.recv_output()
    await sender
    return FRAMES / (time.perf_counter() - start)


async def queue_floor() -> list[int]:
    """The same shape with an asyncio.Queue and a task echoing: what the loop alone costs."""
    inq: asyncio.Queue = asyncio.Queue()
    outq: asyncio.Queue = asyncio.Queue()

    async def echo():
        while (v := await inq.get()) is not None:
            await outq.put(v)

    t = asyncio.ensure_future(echo())
    lat = []
    for i in range(WARMUP + FRAMES):
        t0 = time.perf_counter_ns()
        await inq.put(i)
        await outq.get()
        if i >= WARMUP:
            lat.append(time.perf_counter_ns() - t0)
    await inq.put(None)
    await t
    return sorted(lat)


async def main() -> None:
    session = await rt.create_streaming_session(MANIFEST)
    f = frame()
    try:
        lat, fps = await sequential(session, f)
        fps_overlapped = await overlapped(session, f)
    finally:
        await session.close()
    floor = await queue_floor()
    print(f"py_roundtrip frame={SAMPLES} samples float32 48kHz mono frames={FRAMES}")
    print(f"py_roundtrip send_input+recv_output p50_us={percentile(lat, 0.50):.1f} "
          f"p99_us={percentile(lat, 0.99):.1f} mean_us={statistics.fmean(lat) / 1000:.1f}")
    print(f"py_roundtrip one_task_frames_per_s={fps:.0f} "
          f"overlapped_frames_per_s={fps_overlapped:.0f}")
    print(f"py_roundtrip reference asyncio.Queue echo p50_us={percentile(floor, 0.50):.1f} "
          f"p99_us={percentile(floor, 0.99):.1f}")
    print(f"py_roundtrip target p50_us<100 met={percentile(lat, 0.50) < 100}")


if __name__ == "__main__":
    asyncio.run(main())
