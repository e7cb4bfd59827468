"""How many real-time 8-stage chains one Python process holds, per system (larkspindle, Pipecat
with defaults and with observers off, a plain asyncio.Queue chain; see py_chains.py), and as a
ceiling how many this harness drives when each "chain" hands its frame straight back.

Each chain is fed one 20 ms frame every 20 ms (chains staggered across the period), driven two
ways, each measured on its own:
  await     one task per chain sends a frame and awaits it at the end of the chain, then sleeps
            until the next is due;
  receiver  one task per chain sends a frame every period without waiting for it, and a second,
            independent task per chain receives the chain's outputs as they come.
and each way with receivers that let go of each output at once ("drop"), keep the last one until
the next receive completes ("last"), or append it to a bounded deque of one second of audio per
chain ("deque"), as applications keep what they receive.
A level of N chains holds when, over the run,
  - the p99 of the frames' latency (send -> out of the chain) is under 20 ms, and
  - nothing is late: no frame is sent more than one period after it was due (the process kept
    the real-time schedule of every chain), and (receiver) every frame came out.
Levels rise (10, 25, 50, 100, 150, 200, 300, 400, 600, 800, 1000, 1200) until one fails;
each level runs in a fresh child process. A round climbs the levels once for every system and
method, in an order rotated from round to round. Prints the figures of each level tried, and per
system and method the median over the rounds of the last level held, with the lowest and highest.

Environment: LK_BENCH_RT_SECONDS (seconds per level, default 4), LK_BENCH_RT_MAX (highest level
to try, default 1200), LK_BENCH_RT_ROUNDS (default 5), LK_BENCH_RT_METHODS (default
"await,receiver"), LK_BENCH_RT_KEEP (default "drop,last,deque").
Run one level alone: `py_realtime_capacity.py --child SYSTEM N [METHOD [KEEP]]` prints it as JSON
(with the µs of CPU per frame on the event loop's thread and on the other threads, and the other
threads' runs per frame).
"""

from __future__ import annotations

import asyncio
import collections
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
METHODS = [m for m in os.environ.get("LK_BENCH_RT_METHODS", "await,receiver").split(",") if m]
KEEPS = [k for k in os.environ.get("LK_BENCH_RT_KEEP", ",".join(py_chains.KEEPS)).split(",") if k]


async def level(system: str, n: int, method: str = "await", keep: str = "drop") -> dict:
    cls = py_chains.CHAINS[system]
    chains = [await cls.open() for _ in range(n)]
    keepers = {id(c): py_chains.Keeper(keep) for c in chains}
    frame = cls.frame()
    frames = int(SECONDS / PERIOD)
    latencies: list[int] = []
    late = 0
    missing = 0
    py_chains.collected()
    start = time.perf_counter() + 0.1

    async def pace(due: float) -> float:
        nonlocal late
        wait = due - time.perf_counter()
        if wait > 0:
            await asyncio.sleep(wait)
        t0 = time.perf_counter()
        if t0 - due > PERIOD:
            late += 1
        return t0

    async def drive(chain, offset: float) -> None:
        due = start + offset
        keeper = keepers[id(chain)]
        for _ in range(frames):
            t0 = await pace(due)
            await chain.send(frame)
            keeper.keep(await chain.recv())
            latencies.append(int((time.perf_counter() - t0) * 1e9))
            due += PERIOD

    async def feed(chain, offset: float, sent: collections.deque) -> None:
        due = start + offset
        for _ in range(frames):
            t0 = await pace(due)
            sent.append(t0)
            await chain.send(frame)
            due += PERIOD

    async def drain(chain, sent: collections.deque) -> None:
        keeper = keepers[id(chain)]
        for _ in range(frames):
            keeper.keep(await chain.recv())
            latencies.append(int((time.perf_counter() - sent.popleft()) * 1e9))

    async def independent(chain, offset: float) -> None:
        nonlocal missing
        sent: collections.deque = collections.deque()
        receiver = asyncio.ensure_future(drain(chain, sent))
        await feed(chain, offset, sent)
        # A frame still not out a second after the last was sent counts as missing.
        done, _ = await asyncio.wait([receiver], timeout=1.0)
        if not done:
            receiver.cancel()
            await asyncio.gather(receiver, return_exceptions=True)
            missing += len(sent)

    body = drive if method == "await" else independent
    threads = py_chains.ThreadCpu()
    cpu0 = time.process_time()
    await asyncio.gather(*(body(c, i * PERIOD / n) for i, c in enumerate(chains)))
    cpu = time.process_time() - cpu0
    per_frame = threads.per_frame(n * frames)
    keepers.clear()
    for c in chains:
        await c.close()
    latencies.sort()
    p99_ms = py_chains.percentile(latencies, 99) / 1e6
    return {"chains": n, "method": method, "keep": keep, "p99_ms": p99_ms, "late": late,
            "missing": missing, "cpu_pct": 100 * cpu / SECONDS,
            "held": p99_ms < 20.0 and late == 0 and missing == 0, **per_frame}


def main() -> None:
    if len(sys.argv) in (4, 5, 6) and sys.argv[1] == "--child":
        method = sys.argv[4] if len(sys.argv) >= 5 else "await"
        keep = sys.argv[5] if len(sys.argv) == 6 else "drop"
        print(json.dumps(asyncio.run(level(sys.argv[2], int(sys.argv[3]), method, keep))))
        return
    # "no-chain" hands each frame straight back: the ceiling of this harness itself.
    systems = [s for s in py_chains.SYSTEMS if py_chains.available(s)] + ["no-chain"]
    runs = [(s, m, k) for k in KEEPS for m in METHODS for s in systems]
    held: dict[tuple[str, str, str], list[int]] = {r: [] for r in runs}
    print(f"real-time 8-stage chains in one process ({os.cpu_count()} CPUs, {SECONDS:.0f} s per "
          f"level, {ROUNDS} rounds): p99 latency, frames late, CPU (100 % = one core)")
    for r in range(ROUNDS):
        for s, m, k in runs[r % len(runs):] + runs[:r % len(runs)]:
            top = 0
            for n in LEVELS:
                proc = subprocess.run([sys.executable, __file__, "--child", s, str(n), m, k],
                                      capture_output=True, text=True, timeout=900)
                if proc.returncode != 0:
                    print(f"  {s:<22} {m:<8} {k:<5} {n:>5} chains: failed to run\n"
                          f"{proc.stderr[-1500:]}")
                    break
                res = json.loads(proc.stdout.strip().splitlines()[-1])
                mark = "held" if res["held"] else "NOT held"
                lost = f", {res['missing']} missing" if res["missing"] else ""
                print(f"  round {r + 1} {s:<22} {m:<8} {k:<5} {n:>5} chains: p99 "
                      f"{res['p99_ms']:8.2f} ms, {res['late']:>6} late{lost}, CPU "
                      f"{res['cpu_pct']:6.1f} % (µs/frame: loop {res['loop_us']:.0f}, others "
                      f"{res['others_us']:.0f}, {res['others_runs']:.2f} runs)  {mark}",
                      flush=True)
                if not res["held"]:
                    break
                top = n
            held[(s, m, k)].append(top)
    print("\nchains held (p99 under 20 ms, nothing late): median [min–max] over the rounds")
    for s, m, k in runs:
        tops = held[(s, m, k)]
        text = f"{statistics.median(tops):g} [{min(tops)}–{max(tops)}]"
        if max(tops) >= LEVELS[-1]:
            text += f" ({LEVELS[-1]} is the highest level tried)"
        print(f"  {s:<22} {m:<8} {k:<5} {text}")


if __name__ == "__main__":
    main()
