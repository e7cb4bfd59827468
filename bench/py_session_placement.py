"""Where sessions land: LK_BENCH_PLACEMENT_SESSIONS (default 300) streaming sessions created one
after the other from ONE asyncio task (as an accept loop or a warm-pool refill does), each a
chain of 8 built-in PassThrough nodes.

Reported:
  per-worker sessions   how many sessions each runtime worker runs (read from the router's
                        "Router running" record, field worker=N); a session keeps every task
                        on its worker for its life
  per-worker cpu        CPU seconds each lk-worker-N thread spent while every session was fed
                        LK_BENCH_PLACEMENT_FRAMES (default 50) 20 ms mono 48 kHz frames, one
                        frame per session per round, from the same single task
  create                sessions created per second from that one task
  frames                total frames through all sessions per second, and frames lost (must be 0)

The measurement runs in a child interpreter so that its log records can be read from stderr;
the parent prints the summary.
"""

import asyncio
import collections
import json
import os
import re
import subprocess
import sys
import time

STAGES = 8
FRAME_SAMPLES = 960


def env_int(name: str, default: int) -> int:
    try:
        v = int(os.environ.get(name, str(default)))
    except ValueError:
        return default
    return v if v > 0 else default


def manifest() -> str:
    nodes = [{"id": f"p{i}", "node_type": "PassThrough"} for i in range(STAGES)]
    conns = [{"from": f"p{i}", "to": f"p{i + 1}"} for i in range(STAGES - 1)]
    return json.dumps(
        {"version": "v1", "metadata": {"name": "placement"}, "nodes": nodes, "connections": conns}
    )


def worker_cpu() -> dict:
    """CPU seconds per lk-worker-N thread of this process."""
    out = {}
    tick = os.sysconf("SC_CLK_TCK")
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                name = f.read().strip()
            if not name.startswith("lk-worker-"):
                continue
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[name] = (int(fields[11]) + int(fields[12])) / tick
        except OSError:
            continue
    return out


async def child_main() -> None:
    import numpy as np

    import larkspindle.runtime as rt

    n = env_int("LK_BENCH_PLACEMENT_SESSIONS", 300)
    rounds = env_int("LK_BENCH_PLACEMENT_FRAMES", 50)
    text = manifest()
    t0 = time.perf_counter()
    sessions = []
    for _ in range(n):
        sessions.append(await rt.create_streaming_session(text))
    create_s = time.perf_counter() - t0

    frame = {"type": "audio", "samples": np.zeros(FRAME_SAMPLES, dtype=np.float32),
             "sample_rate": 48000, "channels": 1}
    before = worker_cpu()
    t1 = time.perf_counter()
    received = 0
    for _ in range(rounds):
        for s in sessions:
            await s.send_input(frame)
        for s in sessions:
            out = await s.recv_output()
            if out is not None:
                received += 1
    feed_s = time.perf_counter() - t1
    after = worker_cpu()
    for s in sessions:
        await s.close()
    cpu = {k: round(after.get(k, 0.0) - before.get(k, 0.0), 3) for k in after}
    print(json.dumps({"sessions": n, "create_s": create_s, "rounds": rounds,
                      "sent": rounds * n, "received": received, "feed_s": feed_s,
                      "worker_cpu_s": cpu}), flush=True)


def main() -> None:
    env = dict(os.environ)
    env["LARKSPINDLE_LOG"] = "info"
    proc = subprocess.run([sys.executable, __file__, "--child"], env=env, capture_output=True,
                          text=True, check=False)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr[-4000:])
        raise SystemExit(f"placement child failed ({proc.returncode})")
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    per_worker = collections.Counter(
        int(m.group(1)) for m in re.finditer(r"Router running, waiting for input\.\.\. worker=(-?\d+)",
                                             proc.stderr))
    n = result["sessions"]
    print(f"sessions created from one task: {n} in {result['create_s']:.2f} s "
          f"({n / result['create_s']:.0f}/s)")
    print("per-worker sessions: " + ", ".join(f"w{w}={c}" for w, c in sorted(per_worker.items())))
    cpu = result["worker_cpu_s"]
    print("per-worker cpu (s):  " + ", ".join(
        f"w{k.rsplit('-', 1)[1]}={v}" for k, v in sorted(cpu.items(), key=lambda kv: int(kv[0].rsplit('-', 1)[1]))))
    lost = result["sent"] - result["received"]
    print(f"frames: {result['sent']} through {STAGES}-node chains in {result['feed_s']:.2f} s "
          f"({result['sent'] / result['feed_s']:.0f} frames/s), lost {lost}")


if __name__ == "__main__":
    if "--child" in sys.argv:
        asyncio.run(child_main())
    else:
        main()
