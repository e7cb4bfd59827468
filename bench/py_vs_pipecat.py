"""An 8-stage pass-through chain fed 20 ms mono 48 kHz float32 frames from Python, measured in
one run for larkspindle, Pipecat (defaults, and with its observers off) and a plain
asyncio.Queue chain (see py_chains.py for how each is built).

  lockstep p50 / p99    send one frame, await it at the end of the chain; µs
  pipelined             a sender keeps the chain full, a receiver drains it; frames/s
  pipelined CPU         process CPU time (every thread) per pipelined frame; µs
  CPU at 10 chains      10 chains each fed one frame per 20 ms; process CPU time / wall time
                        (100 % = one core)
  CPU at 100 chains     the same with 100 chains
  ... keeping           the same two with receivers that keep their outputs as applications do:
                        the last one until the next receive completes ("last"), or appended to a
                        bounded deque of one second of audio per chain ("deque"); with the ratio
                        of CPU per frame at 100 chains to that at 10, and per thread at 100 chains
                        (/proc/self/task/*/schedstat) the µs of CPU per frame on the event loop's
                        thread and on all other threads, and how often the other threads were
                        put on a processor per frame
  create + close        one chain created (running) and closed again; mean ms
  idle memory           RSS growth per idle chain, 50 chains open; KiB

Each system runs in a fresh child process per round (so memory figures start clean), in an
order rotated from round to round; the table shows medians over the rounds with the lowest and
highest value in brackets, and each median's ratio to larkspindle's. Systems whose package is
missing are left out (`make bench` installs Pipecat from bench/requirements.txt).

Environment: LK_BENCH_ROUNDS (default 5), LK_BENCH_FRAMES (lockstep frames, default 3000).
Run one system alone: `py_vs_pipecat.py --child SYSTEM` prints its figures as JSON.
"""

from __future__ import annotations

import asyncio
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import py_chains  # noqa: E402

ROUNDS = int(os.environ.get("LK_BENCH_ROUNDS", "5"))
FRAMES = int(os.environ.get("LK_BENCH_FRAMES", "3000"))
WARMUP = 300
PIPELINED_FRAMES = 20_000
RT_CHAINS = 10
RT_CHAINS_MANY = 100
RT_SECONDS = 3.0
CREATE_CYCLES = 200
IDLE_CHAINS = 50


async def lockstep(chain, frame) -> tuple[float, float]:
    for _ in range(WARMUP):
        await chain.send(frame)
        await chain.recv()
    lat = []
    for _ in range(FRAMES):
        t0 = time.perf_counter_ns()
        await chain.send(frame)
        await chain.recv()
        lat.append(time.perf_counter_ns() - t0)
    lat.sort()
    return py_chains.percentile(lat, 50) / 1000, py_chains.percentile(lat, 99) / 1000


async def pipelined(chain, frame) -> tuple[float, float]:
    n = PIPELINED_FRAMES

    async def send():
        for _ in range(n):
            await chain.send(frame)

    start, cpu0 = time.perf_counter(), time.process_time()
    sender = asyncio.ensure_future(send())
    for _ in range(n):
        await chain.recv()
    await sender
    wall, cpu = time.perf_counter() - start, time.process_time() - cpu0
    return n / wall, cpu / n * 1e6


async def realtime_cpu(cls, n: int, keep: str = "drop") -> tuple[float, dict]:
    chains = [await cls.open() for _ in range(n)]
    keepers = [py_chains.Keeper(keep) for _ in chains]
    frame = cls.frame()
    period = 0.020
    frames = int(RT_SECONDS / period)

    async def drive(chain, keeper, offset):
        await asyncio.sleep(offset)
        due = time.perf_counter()
        for _ in range(frames):
            await chain.send(frame)
            keeper.keep(await chain.recv())
            due += period
            await asyncio.sleep(max(0.0, due - time.perf_counter()))

    py_chains.collected()
    threads = py_chains.ThreadCpu()
    cpu0, wall0 = time.process_time(), time.perf_counter()
    await asyncio.gather(*(drive(c, k, i * period / n)
                           for i, (c, k) in enumerate(zip(chains, keepers))))
    cpu, wall = time.process_time() - cpu0, time.perf_counter() - wall0
    per_frame = threads.per_frame(n * frames)
    del keepers
    for c in chains:
        await c.close()
    return 100.0 * cpu / wall, per_frame


async def create_close(cls) -> float:
    c = await cls.open()  # imports and one-time set-up out of the way
    await c.close()
    start = time.perf_counter()
    for _ in range(CREATE_CYCLES):
        c = await cls.open()
        await c.close()
    return (time.perf_counter() - start) / CREATE_CYCLES * 1000


async def idle_memory(cls) -> float:
    c = await cls.open()
    await c.close()
    base = py_chains.rss_kib()
    chains = [await cls.open() for _ in range(IDLE_CHAINS)]
    await asyncio.sleep(0.2)
    grown = py_chains.rss_kib() - base
    for c in chains:
        await c.close()
    return grown / IDLE_CHAINS


async def child(system: str) -> dict:
    cls = py_chains.CHAINS[system]
    out = {}
    out["idle_kib"] = await idle_memory(cls)  # first, before anything else grew the heap
    chain = await cls.open()
    frame = cls.frame()
    out["p50_us"], out["p99_us"] = await lockstep(chain, frame)
    out["pipelined_fps"], out["pipelined_cpu_us"] = await pipelined(chain, frame)
    await chain.close()
    out["cpu_pct"], _ = await realtime_cpu(cls, RT_CHAINS)
    out["cpu_many_pct"], _ = await realtime_cpu(cls, RT_CHAINS_MANY)
    for keep in KEEPING:
        out[f"cpu_{keep}_pct"], _ = await realtime_cpu(cls, RT_CHAINS, keep)
        out[f"cpu_many_{keep}_pct"], threads = await realtime_cpu(cls, RT_CHAINS_MANY, keep)
        out[f"cpu_per_frame_ratio_{keep}"] = (out[f"cpu_many_{keep}_pct"] / RT_CHAINS_MANY) / (
            out[f"cpu_{keep}_pct"] / RT_CHAINS)
        for k, v in threads.items():
            out[f"many_{keep}_{k}"] = v
    out["create_close_ms"] = await create_close(cls)
    return out


# The receivers that keep their outputs, and how each row names them.
KEEPING = {"last": "receiver keeps the last", "deque": "receiver keeps 1 s in a deque"}


def keeping_rows(keep: str, how: str) -> list[tuple[str, str, str, bool]]:
    many = RT_CHAINS_MANY
    return [
        (f"CPU at {RT_CHAINS} chains, {how} (%)", f"cpu_{keep}_pct", "{:.1f}", False),
        (f"CPU at {many} chains, {how} (%)", f"cpu_many_{keep}_pct", "{:.1f}", False),
        (f"  per frame at {many} ÷ at {RT_CHAINS}", f"cpu_per_frame_ratio_{keep}", "{:.2f}", False),
        (f"  µs per frame at {many}, loop's thread", f"many_{keep}_loop_us", "{:.1f}", False),
        (f"  µs per frame at {many}, other threads", f"many_{keep}_others_us", "{:.1f}", False),
        (f"  other threads' runs per frame at {many}", f"many_{keep}_others_runs", "{:.2f}", False),
    ]


ROWS = [
    ("lockstep p50 (µs)", "p50_us", "{:,.0f}", False),
    ("lockstep p99 (µs)", "p99_us", "{:,.0f}", False),
    ("pipelined (frames/s)", "pipelined_fps", "{:,.0f}", True),
    ("pipelined CPU per frame (µs)", "pipelined_cpu_us", "{:,.1f}", False),
    (f"CPU at {RT_CHAINS} real-time chains (%)", "cpu_pct", "{:.1f}", False),
    (f"CPU at {RT_CHAINS_MANY} real-time chains (%)", "cpu_many_pct", "{:.1f}", False),
    *(row for keep, how in KEEPING.items() for row in keeping_rows(keep, how)),
    ("create + close (ms)", "create_close_ms", "{:.2f}", False),
    ("memory per idle chain (KiB)", "idle_kib", "{:,.0f}", False),
]


def main() -> None:
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        print(json.dumps(asyncio.run(child(sys.argv[2]))))
        return
    systems = [s for s in py_chains.SYSTEMS if py_chains.available(s)]
    missing = [s for s in py_chains.SYSTEMS if s not in systems]
    if missing:
        print(f"(not installed, left out: {', '.join(missing)}; `make bench` installs them)")
    results: dict[str, list[dict]] = {s: [] for s in systems}
    for r in range(ROUNDS):
        order = systems[r % len(systems):] + systems[:r % len(systems)]
        for s in order:
            proc = subprocess.run([sys.executable, __file__, "--child", s], capture_output=True,
                                  text=True, timeout=600)
            if proc.returncode != 0:
                print(f"{s}: round {r + 1} failed:\n{proc.stderr[-2000:]}")
                continue
            results[s].append(json.loads(proc.stdout.strip().splitlines()[-1]))
        print(f"round {r + 1}/{ROUNDS} done", flush=True)

    med = {s: {k: statistics.median(x[k] for x in rs) for _, k, _, _ in ROWS}
           for s, rs in results.items() if rs}
    print(f"\n8-stage pass-through chain, 20 ms mono 48 kHz float32 frames, medians of {ROUNDS} "
          f"rotated rounds, {os.cpu_count()} CPUs")
    cols = [s for s in systems if s in med]
    width = max(len(r[0]) for r in ROWS)
    print(f"| {'figure':<{width}} | " + " | ".join(cols) + " |")
    print(f"|{'-' * (width + 2)}|" + "|".join("-" * (len(c) + 2) for c in cols) + "|")
    ref = med.get("larkspindle")
    for label, key, fmt, higher_better in ROWS:
        cells = []
        for s in cols:
            v = med[s][key]
            values = [x[key] for x in results[s]]
            text = fmt.format(v)
            if len(values) > 1:
                text += f" [{fmt.format(min(values))}–{fmt.format(max(values))}]"
            if ref is not None and s != "larkspindle" and ref[key] and v:
                # How many times better larkspindle is on this figure (>1: larkspindle ahead).
                ratio = ref[key] / v if higher_better else v / ref[key]
                text += f" ({ratio:.1f}×)"
            cells.append(text)
        print(f"| {label:<{width}} | " + " | ".join(cells) + " |")
    print("(median [min–max] over the rounds; ×: how many times larkspindle's median is better "
          "than that system's)")


if __name__ == "__main__":
    main()
