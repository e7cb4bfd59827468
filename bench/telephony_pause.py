"""The echo gateway's own pauses and starvation against a caller that keeps real time.

The gateway (PassThrough, PCMU) runs in a process of its own; the caller runs in another, at
real-time priority when the system allows, sending numbered 20 ms frames at absolute deadlines.
Per row:
  idle           nothing else happens to the gateway
  pause N ms     the gateway's process is stopped (SIGSTOP) for N ms every 2 s, then continued
  oversubscribed the gateway shares 4 CPUs with busy loops, 3.5 runnable threads per CPU (CPUs
                 0-3; LK_PAUSE_LOAD_CPUS names others)
Reported: frames echoed of frames sent, the gateway's rtp_late, the caller's own worst lateness,
the median echo delay of the first and of the last second, and the longest gap between two of
the gateway's packets, with the gap where its echo ends (its last frame to the silence after it).

Heal rows: the pipeline (an echo node that awaits) stalls once, the gateway running on, so the
stall stands as delay on the way out until the stream's pauses heal it:
  heal:PAUSES:STALL  speech (1.5 s of sound, 0.5 s of pause), its pauses digital silence
                     (PAUSES "silence") or noise of PAUSES dBFS (PAUSES ending in "g": the
                     noise behind a gate, a pause's first frame 7 dB quieter), a stall of STALL s
                     (at 3 s; "@T" after it: at T s). After the noise, "/" and more: "sN" the
                     sound a tone of N dBFS (by default the caller's numbered frames, about
                     -20 dBFS), "tN" every other 200 ms of it at N dBFS (syllable troughs), "rD"
                     the noise rising by D dB over the call, "rD~S" over S s from the stall on
                     (heal:-40/s-30:1, heal:-50/r10~4:1)
  music:STALL        a tone swinging between -34 and -14 dBFS over 5 s, no pause; "music/restN"
                     with a 300 ms rest at N dBFS every 2 s
Reported: the echo delay before the stall and at the end (medians of half seconds), how long after
the stall's end it was back within 20 ms of before for good, and the frames left out (of sound,
of the pauses).

  bench/telephony_pause.py [--seconds 12] [--rows idle,60,150,300,load]
  bench/telephony_pause.py --rows heal:silence:1,heal:-40:1,music:2 [--heal-seconds 20]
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

from telephony_procs import (PTIME, GatewayProcess, delay_windows, echo_delays,  # noqa: E402
                             is_sound, lateness, level, lost, run_call, settling, wait_until)

LOAD_CPUS = os.environ.get("LK_PAUSE_LOAD_CPUS", "0-3")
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
        r, counters = run_call(gw, seconds, stop_every_2s, options={"capture": True, "linger": 0.3})
    finally:
        for h in hogs:
            h.kill()
            h.wait()
    delays = echo_delays(r)
    # The gateway's stream as the caller got it: its longest gap, and the one where the echo ends
    # (from its last frame to the silence after it).
    at = [p[0] for p in r["packets"]]
    gaps = [b - a for a, b in zip(at, at[1:])]
    echoed = [k for k, p in enumerate(r["packets"]) if p[4] >= 0]
    end_gap = gaps[echoed[-1]] if echoed and echoed[-1] < len(gaps) else float("nan")
    first = statistics.median(d for t, d in delays if t < 1.0)
    last = statistics.median(d for t, d in delays if t >= seconds - 1.0)
    return {"row": row, "echoed": len(r["arrived"]), "sent": len(r["sent"]),
            "rtp_late": counters["rtp_late"], "caller_late_ms": lateness(r) * 1000,
            "first_ms": first * 1000, "last_ms": last * 1000, "rt": r["rt"],
            "longest_gap_ms": max(gaps) * 1000 if gaps else float("nan"),
            "end_gap_ms": end_gap * 1000,
            "pauses_ms": [round(p * 1000) for p in pauses]}


STALL_AT = 3.0
SPEECH = {"sound": 1.5, "silence": 0.5}
MUSIC = {"low": -34, "high": -14, "period": 5}


def heal_row(row: str, seconds: float) -> dict:
    row, _, at = row.partition("@")
    kind, *rest = row.split(":")
    stall = float(rest[-1])
    stall_at = float(at) if at else STALL_AT
    if kind.startswith("music"):
        music = dict(MUSIC)
        if kind.startswith("music/rest"):
            music.update(rest_dbfs=float(kind[len("music/rest"):]), rest=0.3, every=2.0)
        options, speech = {"music": music}, None
    else:
        speech = dict(SPEECH)
        noise, *more = rest[0].split("/")
        if noise != "silence":
            speech["noise_dbfs"] = float(noise.rstrip("g"))
            speech["gate"] = noise.endswith("g")
        for m in more:
            value, _, over = m[1:].partition("~")
            speech[{"s": "sound_dbfs", "t": "trough_dbfs", "r": "rise_db"}[m[0]]] = float(value)
            if over:
                speech.update(rise_at=stall_at, rise_for=float(over))
        options = {"speech": speech}
    gw = GatewayProcess(stall_at=round(stall_at / PTIME), stall_for=stall)
    r, counters = run_call(gw, seconds, options=options)
    n = len(r["sent"])
    sound = [i for i in range(n) if is_sound(i, speech)]
    windows = delay_windows(r, sound)
    began, ended = (t - r["t0"] for t in r["events"]["stall"])
    before = level(windows, 0.5, began)
    after = level(windows, seconds - 1.5, seconds)
    healed = settling(windows, before, 0.02, ended)
    pauses = [i for i in range(n) if not is_sound(i, speech)]
    return {"row": row, "before_ms": before * 1000, "after_ms": after * 1000,
            "peak_ms": max(windows.values()) * 1000,
            "heal_s": healed, "sound_left_out": len(lost(r, sound)), "sound": len(sound),
            "pause_left_out": len(lost(r, pauses)) if speech and "noise_dbfs" in speech else None,
            "pauses": len(pauses), "rtp_late": counters["rtp_late"], "rt": r["rt"]}


def heal_label(row: str) -> str:
    row, _, at = row.partition("@")
    at = f" at {at} s" if at else ""
    kind, *rest = row.split(":")
    if kind.startswith("music"):
        rests = f", 300 ms rests at {kind[len('music/rest'):]} dBFS every 2 s" if "/" in kind else ""
        return f"music-like, -34 to -14 dBFS{rests}, stall {rest[-1]} s{at}"
    noise, *more = rest[0].split("/")
    pauses = "digital silence" if noise == "silence" else f"{noise.rstrip('g')} dBFS noise"
    if noise.endswith("g"):
        pauses += " behind a gate"
    speech = "speech"
    for m in more:
        speech += {"s": f" at {m[1:]} dBFS (a tone)", "t": f", troughs at {m[1:]} dBFS",
                   "r": ""}[m[0]]
        if m[0] == "r":
            value, _, over = m[1:].partition("~")
            pauses += f" rising {value} dB " + (f"over {over} s from the stall" if over
                                                 else "over the call")
    return f"{speech}, pauses of {pauses}, stall {rest[-1]} s{at}"


def label(row: str) -> str:
    return {"idle": "on an idle CPU",
            "load": f"on CPUs {LOAD_CPUS} with {LOAD_THREADS} busy loops"}.get(
                row, f"paused {row} ms every 2 s")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--seconds", type=float, default=12.0)
    ap.add_argument("--rows", default="idle,60,150,300,load")
    ap.add_argument("--heal-seconds", type=float, default=20.0)
    args = ap.parse_args()
    rows = args.rows.split(",")
    heal = [r for r in rows if r.startswith(("heal:", "music"))]
    rows = [r for r in rows if r not in heal]
    if heal:
        print("| echo of | delay before | peak | at the end | back within 20 ms | "
              "sound left out | pause frames left out |")
        print("|---|---|---|---|---|---|---|")
    for row in heal:
        r = heal_row(row, args.heal_seconds)
        healed = "never" if r["heal_s"] is None else f"{r['heal_s']:.1f} s after the stall"
        cut = "-" if r["pause_left_out"] is None else f"{r['pause_left_out']} / {r['pauses']}"
        rt = "" if r["rt"] else " (caller without real-time priority)"
        print(f"| {heal_label(row)}{rt} | {r['before_ms']:.1f} ms | {r['peak_ms']:.0f} ms | "
              f"{r['after_ms']:.1f} ms | {healed} | {r['sound_left_out']} / {r['sound']} | "
              f"{cut} |", flush=True)
    if not rows:
        return
    print(f"| the gateway's process | frames echoed | rtp_late | caller's worst lateness | "
          f"echo delay, first s / last s | longest gap; where the echo ends |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        seconds = args.seconds * (1.25 if row == "load" else 1.0)
        r = run_row(row, seconds)
        rt = "" if r["rt"] else " (caller without real-time priority)"
        print(f"| {label(row)} | {r['echoed']} / {r['sent']} | {r['rtp_late']} | "
              f"{r['caller_late_ms']:.1f} ms{rt} | {r['first_ms']:.1f} / {r['last_ms']:.1f} ms | "
              f"{r['longest_gap_ms']:.0f} ms; {r['end_gap_ms']:.0f} ms |",
              flush=True)


if __name__ == "__main__":
    main()
