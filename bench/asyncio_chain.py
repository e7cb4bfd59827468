"""The reference for bench/router_chain.cc: the same 8-stage pass-through chain written with
asyncio.Queue coroutines, fed 20 ms mono 48 kHz float32 frames (960 samples).

  latency      one frame in flight at a time: put into the first queue -> taken from the last;
               end-to-end p50/p99 in ns (and per hop, / 8)
  throughput   a producer keeps every queue full; frames/s

Each stage is a coroutine that takes from its input queue and puts into the next one (queues of
16, like the router's node inputs). The frame is a numpy float32 array when numpy is importable,
else a bytes object of the same size: stages only pass the reference on, as the router's
pass-through nodes do.

Prints in the same units as lk_bench_router_chain's summary line, so the two read side by side,
then runs that benchmark's latency cases itself (when it has been built) so the ratio comes from
one run on one machine state.
Environment: LK_BENCH_CHAIN_FRAMES (default 20000), as for the C++ benchmark;
LK_BENCH_BUILD_DIR, the build directory holding bench/lk_bench_router_chain (default build-bench
beside this folder).
"""

import asyncio
import json
import os
import pathlib
import subprocess
import tempfile
import time

STAGES = 8
FRAME_SAMPLES = 960
QUEUE_SIZE = 16
WARMUP = 2000


def env_frames() -> int:
    try:
        n = int(os.environ.get("LK_BENCH_CHAIN_FRAMES", "20000"))
    except ValueError:
        return 20000
    return n if n > 0 else 20000


def make_frame():
    try:
        import numpy as np

        return np.arange(FRAME_SAMPLES, dtype=np.float32) * np.float32(1e-3)
    except ImportError:
        return bytes(4 * FRAME_SAMPLES)


def percentile(sorted_ns: list[int], p: float) -> int:
    # Nearest rank, like the HDR histogram's (rank = p/100 * count rounded half up, at least 1).
    rank = max(1, int(p / 100.0 * len(sorted_ns) + 0.5))
    return sorted_ns[min(rank, len(sorted_ns)) - 1]


async def stage(inq: asyncio.Queue, outq: asyncio.Queue) -> None:
    while True:
        v = await inq.get()
        await outq.put(v)
        if v is None:
            return


def build_chain(stages: int) -> tuple[asyncio.Queue, asyncio.Queue, list[asyncio.Task]]:
    queues = [asyncio.Queue(maxsize=QUEUE_SIZE) for _ in range(stages + 1)]
    tasks = [asyncio.create_task(stage(queues[i], queues[i + 1])) for i in range(stages)]
    return queues[0], queues[-1], tasks


async def latency(stages: int, frames: int) -> list[int]:
    first, last, tasks = build_chain(stages)
    frame = make_frame()
    samples = []
    for i in range(WARMUP + frames):
        t0 = time.perf_counter_ns()
        await first.put(frame)
        await last.get()
        t1 = time.perf_counter_ns()
        if i >= WARMUP:
            samples.append(t1 - t0)
    await first.put(None)
    await last.get()
    await asyncio.gather(*tasks)
    samples.sort()
    return samples


async def throughput(stages: int, frames: int) -> float:
    first, last, tasks = build_chain(stages)
    frame = make_frame()

    async def produce() -> None:
        for _ in range(frames):
            await first.put(frame)
        await first.put(None)

    async def consume() -> int:
        n = 0
        while (await last.get()) is not None:
            n += 1
        return n

    t0 = time.perf_counter()
    _, got = await asyncio.gather(produce(), consume())
    dt = time.perf_counter() - t0
    await asyncio.gather(*tasks)
    assert got == frames, f"lost frames: {got} of {frames}"
    return frames / dt


def router_chain_binary() -> pathlib.Path | None:
    root = pathlib.Path(__file__).resolve().parent.parent
    build = pathlib.Path(os.environ.get("LK_BENCH_BUILD_DIR", root / "build-bench"))
    if not build.is_absolute():
        build = root / build
    binary = build / "bench" / "lk_bench_router_chain"
    return binary if binary.is_file() and os.access(binary, os.X_OK) else None


def router_chain_latency(binary: pathlib.Path) -> dict[int, tuple[float, float]]:
    """p50/p99 end-to-end ns of the router's 1- and 8-node chains (worker-driven, owned samples)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "chain.json"
        run = subprocess.run(
            [str(binary), "--benchmark_filter=^BM_ChainLatency/nodes:[18]/shared:0/fast_path:0",
             f"--benchmark_out={out}", "--benchmark_out_format=json"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=600)
        if run.returncode != 0:
            raise RuntimeError(f"{binary.name} failed ({run.returncode}): {run.stderr.strip()}")
        report = json.loads(out.read_text())
    result = {}
    for b in report.get("benchmarks", []):
        nodes = 8 if "/nodes:8/" in b["name"] else 1
        result[nodes] = (float(b["p50_ns"]), float(b["p99_ns"]))
    return result


def main() -> None:
    frames = env_frames()
    kind = type(make_frame()).__name__
    one = asyncio.run(latency(1, frames))
    eight = asyncio.run(latency(STAGES, frames))
    fps = asyncio.run(throughput(STAGES, 4 * frames))
    p50_1, p99_1 = percentile(one, 50), percentile(one, 99)
    p50, p99 = percentile(eight, 50), percentile(eight, 99)
    print(f"asyncio.Queue chain ({kind} frame of {FRAME_SAMPLES} float32, {frames} frames)")
    print(f"  1-stage: p50 {p50_1} ns p99 {p99_1} ns end-to-end")
    print(f"  8-stage: p50 {p50} ns p99 {p99} ns end-to-end; per hop p50 {p50 / 8:.0f} ns "
          f"p99 {p99 / 8:.0f} ns; added per hop p50 {(p50 - p50_1) / 7:.0f} ns "
          f"p99 {(p99 - p99_1) / 7:.0f} ns")
    print(f"asyncio 8-stage chain: p50 {p50} ns p99 {p99} ns end-to-end, {fps:.0f} frames/s")

    binary = router_chain_binary()
    if binary is None:
        print("(lk_bench_router_chain not built: no side-by-side ratio)")
        return
    ours = router_chain_latency(binary)
    if 8 not in ours:
        print("(lk_bench_router_chain reported no 8-node latency)")
        return
    o50, o99 = ours[8]
    print(f"larkspindle 8-stage chain (same run): p50 {o50:.0f} ns p99 {o99:.0f} ns end-to-end")
    ratio50, ratio99 = p50 / o50, p99 / o99
    verdict = "met" if ratio50 >= 10 else "MISSED"
    print(f"asyncio / larkspindle end-to-end latency: p50 {ratio50:.2f}x, p99 {ratio99:.2f}x "
          f"(target >= 10x lower: {verdict})")


if __name__ == "__main__":
    main()
