"""Network stalls in front of the echo gateway, end to end, several runs of each row at once.

A caller sends numbered 20 ms PCMU frames on time; the network holds the packets due in a stall
of STALL s (from 2 s into the call) and then hands them over, at once or draining at RATE times
real time (one packet per 20 ms / RATE, the later packets queueing behind them). Rows:

  once:STALL         handed over at once; the gateway in a process of its own and the caller in
                     another (at real-time priority when the system allows)
  inproc:STALL       the same, the gateway and the caller in one process (the caller a thread of
                     the process that runs the gateway)
  drain:STALL:RATE   drained at RATE (1.03 for example); processes of their own, continuous sound
  speech:STALL:RATE  the same for speech: 1.5 s of numbered frames, 0.5 s of silence

Reported per run: the frames the network held more than the bound and a margin (240 ms) past
their due time that were echoed all the same (stale frames played, and how late the latest of
them was), and how long after the queue drained the echo delay was back within 50 ms of its level
before the stall for good (medians of half seconds, from the frames' due times; for speech of its
frames of sound). Per row: those over the runs, with the median and the range of the heal times.

  bench/telephony_stall.py [--rows once:12,inproc:12,drain:2:1.03,...] [--runs 5] [--jobs 20]
  bench/telephony_stall.py --all          # every row of the table in bench/README.md

Each run is a process of its own (`--one ROW`), run `--jobs` at a time, longest first; each call
has its own ports, so runs side by side do not share a socket. `--json FILE` keeps every run's
figures.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE.parent / "python"))

from telephony_procs import (PTIME, GatewayProcess, caller_plan, delay_windows,  # noqa: E402
                             is_sound, level, run_call, settling)

STALL_AT = 2.0
BOUND = 0.2  # jitter.max_ms
STALE = BOUND + 0.04  # held longer than this past its due time: stale, never to be played
TOL = 0.05
WIDTH = 0.5
AFTER = 6.0  # seconds of the call after the queue drained
SPEECH = {"sound": 1.5, "silence": 0.5}

ALL = ([f"{kind}:{s}" for kind in ("once", "inproc") for s in (12, 20, 30, 45)]
       + [f"{kind}:{s}:{r}" for kind in ("drain", "speech") for s in (2, 12)
          for r in (1.03, 1.05, 1.10)])


def parse(row: str) -> tuple[str, float, float | None]:
    kind, stall, *rate = row.split(":")
    return kind, float(stall), float(rate[0]) if rate else None


def options_of(row: str) -> dict:
    kind, stall, rate = parse(row)
    interval = PTIME / rate if rate else 0.0
    options = {"stalls": [{"at": STALL_AT, "for": stall, "interval": interval}], "wait": 10}
    if kind == "speech":
        options["speech"] = SPEECH
    return options


def length(row: str) -> float:
    """The call's length: until AFTER s after the queue drained."""
    kind, stall, _ = parse(row)
    if kind == "inproc":
        return STALL_AT + stall + AFTER
    options = options_of(row)
    drained = caller_plan(STALL_AT + stall / 0.02 + stall + 10, options)["drained"][0]
    return round(drained + AFTER, 2)


def safe_level(windows: dict[float, float], begin: float, end: float) -> float | None:
    """level(), or None where no window starts in [begin, end) (nothing echoed there)."""
    return level(windows, begin, end) if any(begin <= t < end for t in windows) else None


def ms(seconds: float | None) -> float | None:
    return None if seconds is None else round(seconds * 1000, 1)


# A frame carries its number modulo 4096 (82 s of frames): a longer call tells the echoes apart
# by when they came, each the latest frame of its number due by then. A frame is due before its
# echo comes, and the gateway never keeps one for as long as 4096 frames.
ALIAS = 4096


def unaliased(r: dict) -> dict[int, float]:
    """The caller's frames echoed, by their own number, when each first came back (from the
    packets the caller captured)."""
    arrived: dict[int, float] = {}
    t0 = r["t0"]
    for at, _, _, _, k in r["packets"]:
        if k < 0:
            continue
        due = int((at - t0) / PTIME + 1)  # the latest frame that may have been due by then
        i = k + (due - k) // ALIAS * ALIAS if due >= k else k
        arrived.setdefault(i, at)
    return arrived


def run_procs(row: str) -> dict:
    kind, stall, rate = parse(row)
    options = {**options_of(row), "capture": True}
    seconds = length(row)
    r, counters = run_call(GatewayProcess(), seconds, options=options)
    r["arrived"] = unaliased(r)
    t0, n = r["t0"], len(r["sent"])
    speech = options.get("speech")
    sound = [i for i in range(n) if is_sound(i, speech)]
    windows = delay_windows(r, sound, WIDTH)
    before = level(windows, 0.5, STALL_AT)
    drained = r["drained"][0] - t0
    healed = settling(windows, before, TOL, drained, WIDTH)
    held = {i: p - (t0 + i * PTIME) for i, p in enumerate(r["planned"])}
    stale = sorted(i for i in sound if held[i] > STALE and i in r["arrived"])
    after = {t: d for t, d in windows.items() if t >= drained - WIDTH}
    # Frames sent after the queue drained, and those of them echoed.
    later = [i for i in sound if r["planned"][i] - t0 >= drained]
    echoed_later = [i for i in later if i in r["arrived"]]
    return {"row": row, "rt": r["rt"], "seconds": seconds, "drained_s": round(drained, 3),
            "before_ms": round(before * 1000, 1), "healed_s": healed, "stale": len(stale),
            "stale_frames": stale[:40],
            "stale_latest_s": round(max((held[i] for i in stale), default=0.0), 3),
            "stale_last_sent_s": round(max((r["planned"][i] - t0 for i in stale), default=0.0), 3),
            "echoed": len(set(sound) & set(r["arrived"])), "sound": len(sound),
            "after_ms": {f"{t:g}": round(d * 1000, 1) for t, d in sorted(after.items())[:16]},
            "end_ms": ms(safe_level(windows, seconds - 1.5, seconds)),
            "sent_after_drain": len(later), "echoed_after_drain": len(echoed_later),
            "last_echoed_s": round(max((t for t in r["arrived"].values()), default=t0) - t0, 3),
            "rtp_late": counters["rtp_late"], "rtp_stray": counters.get("rtp_stray")}


def run_inproc(row: str) -> dict:
    """The gateway in this process, the caller a thread of it, as the project's stall test has
    them."""
    from telephony_peer import G711, RtpPeer, SipPeer, media_of, place_call, start_gateway
    from test_telephony_stall import echo_delays_around_stall

    _, stall, _ = parse(row)

    async def call():
        gw = await start_gateway(codec_preferences=G711)
        sip, rtp = SipPeer(gw.addr), RtpPeer()
        try:
            _, ok = place_call(sip, rtp, "stall-call", pts=(0,))
            result = await asyncio.to_thread(echo_delays_around_stall, rtp, media_of(ok), stall,
                                             STALL_AT, AFTER)
            return (*result, gw.counters())
        finally:
            sip.close()
            rtp.close()
            await gw.server.shutdown()

    baseline, after, stale, counters = asyncio.run(call())
    windows: dict[float, list[float]] = {}
    for t, d in after.items():
        windows.setdefault(int(t / WIDTH) * WIDTH, []).append(d)
    medians = {t: statistics.median(ds) for t, ds in sorted(windows.items())}
    healed = settling(medians, baseline, TOL, 0.0, WIDTH)
    n_before = round(STALL_AT / PTIME)
    stall_end = n_before + round(stall / PTIME)
    return {"row": row, "rt": False, "seconds": STALL_AT + stall + AFTER, "drained_s": None,
            "before_ms": round(baseline * 1000, 1), "healed_s": healed, "stale": len(stale),
            "stale_frames": stale[:40],
            "stale_latest_s": round(max(((stall_end - k) * PTIME for k in stale), default=0.0),
                                    3),
            "after_ms": {f"{t:g}": round(d * 1000, 1) for t, d in list(medians.items())[:16]},
            "end_ms": round(medians[max(medians)] * 1000, 1) if medians else None,
            "rtp_late": counters["rtp_late"], "rtp_stray": counters.get("rtp_stray")}


def run_one(row: str) -> dict:
    return run_inproc(row) if row.startswith("inproc:") else run_procs(row)


def spawn(row: str, run: int) -> dict:
    out = subprocess.run([sys.executable, __file__, "--one", row], capture_output=True,
                         text=True, timeout=length(row) + 180)
    lines = out.stdout.strip().splitlines()
    if out.returncode != 0 or not lines:
        return {"row": row, "run": run, "error": (out.stderr or out.stdout)[-2000:]}
    r = json.loads(lines[-1])
    r["run"] = run
    return r


def summary(row: str, runs: list[dict]) -> str:
    ok = [r for r in runs if "error" not in r]
    heals = [r["healed_s"] for r in ok]
    known = [h for h in heals if h is not None]
    med = f"{statistics.median(known):.1f} s ({min(known):.1f}–{max(known):.1f})" if known else "-"
    never = sum(h is None for h in heals)
    kind, stall, rate = parse(row)
    what = {"once": "at once, own processes", "inproc": "at once, in process",
            "drain": f"drained at {rate or 0:g}x, continuous",
            "speech": f"drained at {rate or 0:g}x, speech"}
    heal_runs = " ".join("never" if h is None else f"{h:g}" for h in heals)
    return (f"| {stall:g} s {what[kind]} | {len(ok)}/{len(runs)} | "
            f"{' '.join(str(r['stale']) for r in ok)} | {heal_runs} | {med}"
            f"{f', {never} never' if never else ''} |")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--rows", default="once:12,once:30")
    ap.add_argument("--all", action="store_true")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--jobs", type=int, default=10)
    ap.add_argument("--json")
    ap.add_argument("--one")
    args = ap.parse_args()
    if args.one:
        print(json.dumps(run_one(args.one)), flush=True)
        return
    rows = ALL if args.all else args.rows.split(",")
    jobs = sorted(((row, k) for row in rows for k in range(args.runs)),
                  key=lambda j: -length(j[0]))
    results: dict[str, list[dict]] = {row: [] for row in rows}
    started = time.monotonic()
    with ThreadPoolExecutor(args.jobs) as pool:
        for r in pool.map(lambda j: spawn(*j), jobs):
            results[r["row"]].append(r)
            print(json.dumps(r), file=sys.stderr, flush=True)
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1))
    print("| stall | runs | stale frames played, per run | back within 50 ms after the drain, "
          "per run (s) | median (min–max) |")
    print("|---|---|---|---|---|")
    for row in rows:
        print(summary(row, sorted(results[row], key=lambda r: r["run"])))
    print(f"({time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
