"""How many real-time 8-stage chains one Python process holds, per system (larkspindle, Pipecat
with defaults and with observers off, a plain asyncio.Queue chain; see py_chains.py), and as a
ceiling how many this harness drives when each "chain" hands its frame straight back.

Each chain is fed one 20 ms frame every 20 ms (chains staggered across the period) and each
frame is awaited at the end of its chain. A level of N chains holds when, over the run,
  - the p99 of the frames' latency (send -> out of the chain) is under 20 ms, and
  - nothing is late: no frame is sent more than one period after it was due (the process kept
    the real-time schedule of every chain).
Levels rise (10, 25, 50, 100, 150, 200, 300, 400, 600, 800, 1000, 1200) until one fails;
each level runs in a fresh child process. A round climbs the levels once for every system, in an
order rotated from round to round. Prints the figures of each level tried, and per system the
median over the rounds of the last level held, with the lowest and highest.

Environment: LK_BENCH_RT_SECONDS (seconds per level, default 4), LK_BENCH_RT_MAX (highest level
to try, default 1200), LK_BENCH_RT_ROUNDS (default 5).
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

PERIOD = 0.020
SECONDS = float(os.environ.get("LK_BENCH_RT_SECONDS", "4"))
MAX_LEVEL = int(os.environ.get("LK_BENCH_RT_MAX", "1200"))
ROUNDS = int(os.environ.get("LK_BENCH_RT_ROUNDS", "5"))
LEVELS = [n for n in (10, 25, 50, 100, 150, 200, 300, 400, 600, 800, 1000, 1200) if n <= MAX_LEVEL]


async def level(system: str, n: int) -> dict:
    cls = py_chains.CHAINS[system]
    chains = [await cls.open() for _ in range(n)]
    frame = cls.frame()
    frames = int(SECONDS / PERIOD)
    latencies: list[int] = []
    late = 0
    start = time.perf_counter() + 0.1

    async def drive(chain, offset: float) -> None:
        nonlocal late
        due = start + offset
        for _ in range(frames):
            wait = due - time.perf_counter()
            if wait > 0:
                await asyncio.sleep(wait)
            t0 = time.perf_counter()
            if t0 - due > PERIOD:
                late += 1
            await chain.send(frame)
            await chain.recv()
            latencies.append(int((time.perf_counter() - t0) * 1e9))
            due += PERIOD

    cpu0 = time.process_time()
    await asyncio.gather(*(drive(c, i * PERIOD / n) for i, c in enumerate(chains)))
    cpu = time.process_time() - cpu0
    for c in chains:
        await c.close()
    latencies.sort()
    p99_ms = py_chains.percentile(latencies, 99) / 1e6
    return {"chains": n, "p99_ms": p99_ms, "late": late, "cpu_pct": 100 * cpu / SECONDS,
            "held": p99_ms < 20.0 and late == 0}


def main() -> None:
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        print(json.dumps(asyncio.run(level(sys.argv[2], int(sys.argv[3])))))
        return
    # "no-chain" hands each frame straight back: the ceiling of this harness itself.
    systems = [s for s in py_chains.SYSTEMS if py_chains.available(s)] + ["no-chain"]
    held: dict[str, list[int]] = {s: [] for s in systems}
    print(f"real-time 8-stage chains in one process ({os.cpu_count()} CPUs, {SECONDS:.0f} s per "
          f"level, {ROUNDS} rounds): p99 latency, frames late, CPU (100 % = one core)")
    for r in range(ROUNDS):
        for s in systems[r % len(systems):] + systems[:r % len(systems)]:
            top = 0
            for n in LEVELS:
                proc = subprocess.run([sys.executable, __file__, "--child", s, str(n)],
                                      capture_output=True, text=True, timeout=900)
                if proc.returncode != 0:
                    print(f"  {s:<22} {n:>5} chains: failed to run\n{proc.stderr[-1500:]}")
                    break
                res = json.loads(proc.stdout.strip().splitlines()[-1])
                mark = "held" if res["held"] else "NOT held"
                print(f"  round {r + 1} {s:<22} {n:>5} chains: p99 {res['p99_ms']:8.2f} ms, "
                      f"{res['late']:>6} late, CPU {res['cpu_pct']:6.1f} %  {mark}", flush=True)
                if not res["held"]:
                    break
                top = n
            held[s].append(top)
    print("\nchains held (p99 under 20 ms, nothing late): median [min–max] over the rounds")
    for s in systems:
        tops = held[s]
        text = f"{statistics.median(tops):g} [{min(tops)}–{max(tops)}]"
        if max(tops) >= LEVELS[-1]:
            text += f" ({LEVELS[-1]} is the highest level tried)"
        print(f"  {s:<22} {text}")


if __name__ == "__main__":
    main()
