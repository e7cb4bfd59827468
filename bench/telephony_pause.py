"""The echo gateway's own pauses and starvation against a caller that keeps real time.

The gateway (PassThrough, PCMU) runs in a process of its own; the caller runs in another, at
real-time priority when the system allows, sending numbered 20 ms frames at absolute deadlines.
Per row:
  idle           nothing else happens to the gateway
  pause N ms     the gateway's process is stopped (SIGSTOP) for N ms every 2 s, then continued
  oversubscribed the gateway shares 4 CPUs with busy loops, 3.5 runnable threads per CPU
Reported: frames echoed of frames sent, the gateway's rtp_late, the caller's own worst lateness,
and the median echo delay of the first and of the last second.

  bench/telephony_pause.py [--seconds 12] [--rows idle,60,150,300,load]
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE.parent / "python"))

from telephony_procs import (GatewayProcess, echo_delays, lateness, run_call,  # noqa: E402
                             wait_until)

LOAD_CPUS = "0-3"
LOAD_THREADS = 14  # 3.5 per CPU


def run_row(row: str, seconds: float) -> dict:
    hogs: list[subprocess.Popen] = []
    prefix = None
    if row == "load":
        prefix = ["taskset", "-c", LOAD_CPUS]
        hogs = [subprocess.Popen([*prefix, sys.executable, "-c", "while True: pass"])
                for _ in range(LOAD_THREADS)]
    gw = GatewayProcess(prefix)
    pauses = []

    def stop_every_2s(caller):
        if row in ("idle", "load"):
            return
        pause = int(row) / 1000
        t = 1.0
        while t + pause < seconds - 1.0:
            wait_until(caller.t0 + t)
            pauses.append(gw.pause(pause))
            t += 2.0

    try:
        r, counters = run_call(gw, seconds, stop_every_2s)
    finally:
        for h in hogs:
            h.kill()
            h.wait()
    delays = echo_delays(r)
    first = statistics.median(d for t, d in delays if t < 1.0)
    last = statistics.median(d for t, d in delays if t >= seconds - 1.0)
    return {"row": row, "echoed": len(r["arrived"]), "sent": len(r["sent"]),
            "rtp_late": counters["rtp_late"], "caller_late_ms": lateness(r) * 1000,
            "first_ms": first * 1000, "last_ms": last * 1000, "rt": r["rt"],
            "pauses_ms": [round(p * 1000) for p in pauses]}


def label(row: str) -> str:
    return {"idle": "on an idle CPU",
            "load": f"on CPUs {LOAD_CPUS} with {LOAD_THREADS} busy loops"}.get(
                row, f"paused {row} ms every 2 s")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--seconds", type=float, default=12.0)
    ap.add_argument("--rows", default="idle,60,150,300,load")
    args = ap.parse_args()
    print(f"| the gateway's process | frames echoed | rtp_late | caller's worst lateness | "
          f"echo delay, first s / last s |")
    print("|---|---|---|---|---|")
    for row in args.rows.split(","):
        seconds = args.seconds * (1.25 if row == "load" else 1.0)
        r = run_row(row, seconds)
        rt = "" if r["rt"] else " (caller without real-time priority)"
        print(f"| {label(row)} | {r['echoed']} / {r['sent']} | {r['rtp_late']} | "
              f"{r['caller_late_ms']:.1f} ms{rt} | {r['first_ms']:.1f} / {r['last_ms']:.1f} ms |",
              flush=True)


if __name__ == "__main__":
    main()
