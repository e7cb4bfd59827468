"""Load benchmark of the telephony gateway: sipp places N concurrent calls on 127.0.0.1, each
streaming PCMU RTP for D seconds into a PassThrough pipeline that sends it straight back.

Reported per load level:
  calls ok/failed       from sipp's statistics file
  inbound frames lost   packets sipp sent that never reached a call's pipeline (gateway counters)
  outbound frames lost  frames that came out of the pipelines but never left as RTP
  jitter p99            of the gateway's outbound packet spacing, measured by probe calls that a
                        separate process places alongside the sipp calls (|gap - ptime|, from
                        the kernel's receive timestamps); beside it the probes' own sending
                        jitter, which reaches the gateway as input
  CPU per call          gateway process CPU time / wall time / calls, in % of one core
  echo delay            probe frame sent -> the same frame back from the echo pipeline (median,
                        p99): the gateway's own added delay on an echo call, both directions
The reference in the same run is the first level: a single call, the cost floor per call.
Then levels rise until frames are lost, giving the highest call count held with no loss.

  bench/telephony_load.py [--calls 200] [--duration 60] [--ramp 300,400,500] [--ramp-duration 10]

Builds side by side (--compare, two or more): the same load against each build's gateway in
turn, in rounds whose order rotates, each level in a fresh process that imports the build's own
extension module (TREE/python, as `make build` leaves it); the same probes, payload and sipp
scenario for all. Prints every run, then each figure's median with min-max over the rounds.

  bench/telephony_load.py --compare TREE_A TREE_B [--rounds 3] --calls 800 --duration 20 \
      [--load copy:4 --load-cpus 0-3] [--silent --probes 0]

--silent: the sipp callers send nothing, so the gateway sends its own silence in every slot.
--load runs other work beside the comparison (busy loops, or processes copying memory as a
build's do), each process pinned to --load-cpus, from the first round to the last.
"""

from __future__ import annotations

import argparse
import asyncio
import csv
import json
import os
import random
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def _tree_arg(argv: list[str]) -> Path:
    """The tree whose build is measured (--tree), read before anything imports the runtime."""
    for i, a in enumerate(argv):
        if a == "--tree" and i + 1 < len(argv):
            return Path(argv[i + 1]).resolve()
        if a.startswith("--tree="):
            return Path(a.split("=", 1)[1]).resolve()
    return HERE.parent


# The runtime reads its log level when it loads, which the peers' import below does.
os.environ.setdefault("LARKSPINDLE_LOG", "warn")
# The peers (tests/) are this tree's; the runtime is the measured tree's.
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(_tree_arg(sys.argv) / "python"))

from telephony_peer import (RtpPeer, SipPeer, free_rtp_range, free_udp_port,  # noqa: E402
                            make_g711_wav, media_address, sdp_offer)

TREE = _tree_arg(sys.argv)

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)

SCENARIO = """<?xml version="1.0" encoding="ISO-8859-1" ?>
<!DOCTYPE scenario SYSTEM "sipp.dtd">
<scenario name="load call">
  <send retrans="500"><![CDATA[
      INVITE sip:bot@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:bot@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:sipp@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=sipp 1 1 IN IP4 [local_ip]
      s=-
      c=IN IP4 [media_ip]
      t=0 0
      m=audio [media_port] RTP/AVP 0
      a=rtpmap:0 PCMU/8000
      a=ptime:20
    ]]></send>
  <recv response="100" optional="true" />
  <recv response="200" />
  <send><![CDATA[
      ACK sip:bot@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:bot@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0
    ]]></send>
  <nop><action><exec rtp_stream="@WAV@,1,0" /></action></nop>
  <pause milliseconds="@PAUSE@" />
  <send retrans="500"><![CDATA[
      BYE sip:bot@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:bot@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 2 BYE
      Max-Forwards: 70
      Content-Length: 0
    ]]></send>
  <recv response="200" crlf="true" />
</scenario>
"""


# ---- probe calls (run in a child process so their Python work is not counted as gateway CPU) --

def probe_main(port: int, calls: int, duration: float, out: str) -> None:
    import threading

    results = []

    def one(i: int) -> None:
        sip, rtp = SipPeer(("127.0.0.1", port)), RtpPeer()
        call_id = f"probe-{i}-{random.getrandbits(32)}"
        sip.send(sip.request("INVITE", call_id, body=sdp_offer(rtp.port, (0,)), branch=f"z9hG4bKp{i}"))
        ok = sip.expect(200, timeout=30)
        sip.send(sip.request("ACK", call_id, branch=f"z9hG4bKa{i}"))
        media = ("127.0.0.1", media_address(ok.body)[1])
        arrivals = []
        stop = time.monotonic() + duration
        received = 0
        sent_at: dict[int, float] = {}
        delays = []
        silences = []

        # Arrival times from the kernel (SO_TIMESTAMPNS), so that this process's own scheduling
        # on a busy machine does not show up as the gateway's jitter.
        rtp.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)

        def reader():
            nonlocal received
            rtp.sock.settimeout(0.5)
            while time.monotonic() < stop + 1.0:
                try:
                    data, anc, _, _ = rtp.sock.recvmsg(2048, 64)
                except socket.timeout:
                    continue
                now = time.time()
                for level, kind, value in anc:
                    if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                        sec, nsec = struct.unpack("qq", value[:16])
                        now = sec + nsec / 1e9
                if data[12:] == b"\xff" * 160:
                    silences.append(now)  # the gateway's opening silence, or a slot left empty
                    continue
                arrivals.append(now)
                received += 1
                # Frames carry their number in two µ-law bytes that survive decode and re-encode.
                if len(data) == 172 and data[14] == 0x90:
                    n = (data[12] - 0x80) + 96 * (data[13] - 0x80)
                    if n in sent_at:
                        delays.append(now - sent_at.pop(n))

        t = threading.Thread(target=reader)
        t.start()
        sent = 0
        send_times = []
        nxt = time.monotonic()
        while nxt < stop:
            n = sent % (96 * 96)
            sent_at[n] = time.time()
            send_times.append(sent_at[n])
            rtp.send_frame(media, bytes([0x80 + n % 96, 0x80 + n // 96]) + b"\x90" * 158)
            sent += 1
            nxt += 0.020
            time.sleep(max(0.0, nxt - time.monotonic()))
        t.join()
        sip.send(sip.request("BYE", call_id, cseq=2, branch=f"z9hG4bKb{i}"))
        gaps = [b - a for a, b in zip(arrivals[1:], arrivals[2:])]
        send_gaps = [b - a for a, b in zip(send_times, send_times[1:])]
        # Silence between the first and the last frame echoed: slots the echo did not reach in time.
        fills = sum(1 for t in silences if arrivals and arrivals[0] < t < arrivals[-1])
        # Where the echo stops: how long after its last frame the next packet (silence) came.
        after = [t for t in silences if arrivals and t > arrivals[-1]]
        end_gap = after[0] - arrivals[-1] if after else None
        results.append({"sent": sent, "received": received, "gaps": gaps, "delays": delays,
                        "send_gaps": send_gaps, "fills": fills, "end_gap": end_gap})

    threads = [threading.Thread(target=one, args=(i,)) for i in range(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    Path(out).write_text(json.dumps(results))


# ---- one load level ----------------------------------------------------------------------------

def thread_times() -> dict[str, list[int]]:
    """This process's threads by name: [ns on a CPU, wake-ups (voluntary context switches)]."""
    out: dict[str, list[int]] = {}
    for task in Path("/proc/self/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
            ns = int((task / "schedstat").read_text().split()[0])
            status = (task / "status").read_text()
            wakes = int(status.split("voluntary_ctxt_switches:")[1].split()[0])
        except (OSError, IndexError, ValueError):
            continue  # the thread ended meanwhile
        group = "pacer" if name == "lk-rtp-pacer" else "other"
        t = out.setdefault(group, [0, 0])
        t[0] += ns
        t[1] += wakes
    return out


async def run_level(rt, calls: int, duration: float, probes: int, workdir: Path,
                    silent: bool = False) -> dict:
    T = rt.telephony
    port = free_udp_port()
    start, end = free_rtp_range(span=2 * (calls + probes) + 40)
    manifest = {"version": "v1", "metadata": {"name": "load"},
                "nodes": [{"id": "p", "node_type": "PassThrough"}], "connections": []}
    server = T.TelephonyServer.create(T.TelephonyServerConfig(
        sip_bind_address=f"127.0.0.1:{port}", rtp_port_start=start, rtp_port_end=end,
        codec_preferences=["pcmu"], max_active_calls=calls + probes + 16, manifest=manifest))
    await server.start()
    wav = workdir / f"load_{int(duration)}.wav"
    if not wav.exists():
        make_g711_wav(wav, "pcmu", seconds=duration)
    frames_per_call = (wav.stat().st_size - 58) // 160  # ffmpeg writes a 58-byte µ-law header
    scenario = workdir / "load.xml"
    text = SCENARIO.replace("@WAV@", str(wav)).replace("@PAUSE@", str(int(duration * 1000) + 400))
    if silent:
        # The callers say nothing: the pipelines have nothing to echo, and every packet the
        # gateway sends is its own silence.
        text = text.replace(f'  <nop><action><exec rtp_stream="{wav},1,0" /></action></nop>\n', "")
    scenario.write_text(text)
    stats = workdir / f"stats_{calls}.csv"
    rate = max(10, calls // 2)
    sipp = await asyncio.create_subprocess_exec(
        "sipp", f"127.0.0.1:{port}", "-sf", str(scenario), "-i", "127.0.0.1", "-p", str(free_udp_port()),
        "-mi", "127.0.0.1", "-mp", str(free_udp_port()), "-m", str(calls), "-l", str(calls),
        "-r", str(rate), "-timeout", f"{int(duration) + 60}s", "-timeout_error", "-trace_stat", "-stf",
        str(stats), "-fd", "1", "-nostdin", cwd=workdir, stdout=asyncio.subprocess.DEVNULL,
        stderr=asyncio.subprocess.DEVNULL)
    probe_out = workdir / f"probe_{calls}.json"
    probe = None
    if probes:
        await asyncio.sleep(calls / rate)  # let the sipp calls get established first
        probe = await asyncio.create_subprocess_exec(
            sys.executable, __file__, "--tree", str(TREE), "--probe-port", str(port),
            "--probe-calls", str(probes),
            "--probe-duration", str(max(2.0, duration - calls / rate - 1)), "--probe-out", str(probe_out))
    # CPU over the steady part: from all calls up until the first ends.
    await asyncio.sleep(1.0)
    r0, w0, t0 = resource.getrusage(resource.RUSAGE_SELF), time.monotonic(), thread_times()
    await asyncio.sleep(max(1.0, duration - calls / rate - 2))
    r1, w1, t1 = resource.getrusage(resource.RUSAGE_SELF), time.monotonic(), thread_times()
    await sipp.wait()
    if probe:
        await probe.wait()
    deadline = time.monotonic() + 20
    while server._counters()["active_calls"] and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
    c = server._counters()
    await server.shutdown()
    with stats.open() as f:
        rows = list(csv.reader(f, delimiter=";"))
    last = dict(zip(rows[0], rows[-1]))
    cpu = (r1.ru_utime + r1.ru_stime) - (r0.ru_utime + r0.ru_stime)
    probe_res = json.loads(probe_out.read_text()) if probe else []
    gaps = sorted(abs(g - 0.020) for p in probe_res for g in p["gaps"])
    p99 = gaps[int(0.99 * (len(gaps) - 1))] * 1000 if gaps else float("nan")
    # The probes' own sending jitter: what reaches the gateway, the reference for its output.
    in_gaps = sorted(abs(g - 0.020) for p in probe_res for g in p.get("send_gaps", []))
    in_p99 = in_gaps[int(0.99 * (len(in_gaps) - 1))] * 1000 if in_gaps else float("nan")
    probe_lost = sum(max(0, p["sent"] - p["received"]) for p in probe_res)
    probe_fills = sum(p.get("fills", 0) for p in probe_res)
    # Two frames of a probe's echo within a quarter of a packet time of each other.
    probe_pairs = sum(1 for p in probe_res for g in p["gaps"] if g < 0.005)
    end_gaps = [p["end_gap"] for p in probe_res if p.get("end_gap") is not None]
    delays = sorted(d for p in probe_res for d in p.get("delays", []))
    delay_med = delays[len(delays) // 2] * 1000 if delays else float("nan")
    delay_p99 = delays[int(0.99 * (len(delays) - 1))] * 1000 if delays else float("nan")
    expected_in = (0 if silent else calls * frames_per_call) + sum(p["sent"] for p in probe_res)
    punches = c["rtp_punched"]
    pacer = [b - a for a, b in zip(t0.get("pacer", [0, 0]), t1.get("pacer", [0, 0]))]
    return {
        "calls": calls,
        "ok": int(last.get("SuccessfulCall(C)", 0)),
        "failed": int(last.get("FailedCall(C)", 0)) + c["calls_failed"],
        "inbound_lost": max(0, expected_in - c["rtp_received"]),
        "concealed": c["rtp_concealed"],
        "outbound_lost": max(0, c["rtp_received"] - (c["rtp_sent"] - punches)) + c["outbound_overflow"],
        "probe_lost": probe_lost,
        "probe_fills": probe_fills,
        "probe_pairs": probe_pairs,
        "end_gap_ms": max(end_gaps) * 1000 if end_gaps else float("nan"),
        "jitter_p99_ms": p99,
        "input_jitter_p99_ms": in_p99,
        "echo_delay_ms": delay_med,
        "echo_delay_p99_ms": delay_p99,
        "cpu_per_call_pct": 100.0 * cpu / (w1 - w0) / (calls + len(probe_res)),
        # The pacer thread's share of one core and its wake-ups per second, and the packets sent
        # beyond the caller's frames (the stream's own silence in slots the pipeline left empty).
        "pacer_cpu_pct": 100.0 * pacer[0] / 1e9 / (w1 - w0),
        "pacer_wakes_per_s": pacer[1] / (w1 - w0),
        "filled": max(0, c["rtp_sent"] - punches - c["rtp_received"]),
        # The outbound streams' own tally (builds that keep one): slots held open for late audio,
        # those of them silence took, packets that left within a quarter of a packet time of the
        # one before (pairs) and a packet time and a half or more after it (gaps).
        "slot_waits": c.get("outbound_waits", -1),
        "waits_silenced": c.get("outbound_silenced", -1),
        "pairs": c.get("outbound_pairs", -1),
        "gaps": c.get("outbound_gaps", -1),
    }


def report(r: dict) -> str:
    return (f"calls={r['calls']:4d} ok={r['ok']:4d} failed={r['failed']:3d} "
            f"in_lost={r['inbound_lost']:5d} concealed={r['concealed']:5d} out_lost={r['outbound_lost']:5d} "
            f"probe_lost={r['probe_lost']:4d} probe_fills={r['probe_fills']:4d} "
            f"probe_pairs={r.get('probe_pairs', -1)} end_gap={r.get('end_gap_ms', float('nan')):.1f}ms "
            f"jitter_p99={r['jitter_p99_ms']:.3f}ms "
            f"(probe input {r['input_jitter_p99_ms']:.3f}ms) "
            f"echo_delay={r['echo_delay_ms']:.1f}ms (p99 {r['echo_delay_p99_ms']:.1f}) "
            f"cpu/call={r['cpu_per_call_pct']:.3f}% pacer={r['pacer_cpu_pct']:.1f}% "
            f"({r['pacer_wakes_per_s']:.0f} wakes/s) filled={r['filled']} "
            f"waits={r.get('slot_waits', -1)} silenced={r.get('waits_silenced', -1)} "
            f"pairs={r.get('pairs', -1)} gaps={r.get('gaps', -1)}")


async def main(args) -> None:
    import larkspindle.runtime as rt

    os.environ.setdefault("LARKSPINDLE_LOG", "warn")
    if shutil.which("sipp") is None:
        print("telephony_load: sipp is not installed; skipped")
        return
    with tempfile.TemporaryDirectory() as d:
        work = Path(d)
        print("== reference: one call")
        print(report(await run_level(rt, 1, min(args.duration, 10), 1, work)))
        print(f"== {args.calls} calls x {args.duration:.0f} s")
        main_r = await run_level(rt, args.calls, args.duration, args.probes, work, args.silent)
        print(report(main_r))
        best = args.calls if main_r["failed"] == 0 and main_r["inbound_lost"] == 0 and main_r["outbound_lost"] == 0 else 0
        for n in [int(x) for x in args.ramp.split(",") if x]:
            r = await run_level(rt, n, args.ramp_duration, args.probes, work)
            print(report(r))
            if r["failed"] or r["inbound_lost"] or r["outbound_lost"]:
                break
            best = n
        print(f"highest call count held with no loss: {best}")


# ---- two builds side by side ------------------------------------------------------------------

COMPARED = [("failed", "failed calls", "{:.0f}"), ("inbound_lost", "inbound frames lost", "{:.0f}"),
            ("outbound_lost", "outbound frames lost", "{:.0f}"),
            ("probe_lost", "probe frames lost", "{:.0f}"),
            ("probe_fills", "silence amid a probe's echo", "{:.0f}"),
            ("probe_pairs", "pairs in the probes' echo (< 5 ms apart)", "{:.0f}"),
            ("end_gap_ms", "longest gap where a probe's echo ends (ms)", "{:.1f}"),
            ("jitter_p99_ms", "outbound jitter p99 (ms)", "{:.2f}"),
            ("input_jitter_p99_ms", "probes' sending jitter p99 (ms)", "{:.2f}"),
            ("echo_delay_ms", "echo delay median (ms)", "{:.2f}"),
            ("echo_delay_p99_ms", "echo delay p99 (ms)", "{:.2f}"),
            ("cpu_per_call_pct", "CPU per call (% of a core)", "{:.3f}"),
            ("pacer_cpu_pct", "pacer thread CPU (% of a core)", "{:.1f}"),
            ("pacer_wakes_per_s", "pacer wake-ups per second", "{:.0f}"),
            ("filled", "silence packets in empty slots", "{:.0f}"),
            ("slot_waits", "slots that waited for late audio", "{:.0f}"),
            ("waits_silenced", "waits that ended in silence", "{:.0f}"),
            ("pairs", "packets close behind the last (pairs)", "{:.0f}"),
            ("gaps", "packets 1.5 packet times after the last", "{:.0f}")]


# ---- other work on the machine's other CPUs ---------------------------------------------------

LOADS = {
    # A busy loop: CPU time, no memory traffic.
    "spin": "while True: pass",
    # Copying 64 MiB over and over, as a build's compilers and linkers stream through memory: the
    # caches and the memory bus are shared with the gateway's CPUs.
    "copy": "a = bytearray(64 << 20)\nb = bytearray(64 << 20)\nwhile True: b[:] = a",
}


class BackgroundLoad:
    """`count` processes of the kind `kind` (LOADS), each pinned to `cpus`, for a with-block."""

    def __init__(self, spec: str | None, cpus: str):
        self.procs: list[subprocess.Popen] = []
        self.kind, self.count = (spec.split(":") + ["4"])[:2] if spec else (None, "0")
        self.cpus = parse_cpus(cpus)

    def __enter__(self):
        if self.kind:
            if self.kind not in LOADS:
                sys.exit(f"telephony_load: --load is one of {', '.join(LOADS)}, with :COUNT")
            for _ in range(int(self.count)):
                self.procs.append(subprocess.Popen(
                    [sys.executable, "-c", LOADS[self.kind]],
                    preexec_fn=lambda: os.sched_setaffinity(0, self.cpus)))
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()

    def __str__(self) -> str:
        if not self.kind:
            return "no other load"
        return f"{self.count} x {self.kind} on CPUs {sorted(self.cpus)}"


def parse_cpus(text: str) -> set[int]:
    out: set[int] = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def tree_label(tree: Path) -> str:
    try:
        rev = subprocess.run(["git", "-C", str(tree), "rev-parse", "--short", "HEAD"], check=True,
                             capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(tree), "status", "--porcelain", "--untracked-files=no"],
                               check=True, capture_output=True, text=True).stdout.strip()
        return f"{tree.name}@{rev}{'+' if dirty else ''}"
    except (OSError, subprocess.CalledProcessError):
        return tree.name


def median_range(values: list[float], fmt: str) -> str:
    v = sorted(values)
    n = len(v)
    med = v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2
    return f"{fmt.format(med)} ({fmt.format(v[0])}-{fmt.format(v[-1])})"


def compare(args) -> None:
    if shutil.which("sipp") is None:
        print("telephony_load: sipp is not installed; skipped")
        return
    trees = [Path(t).resolve() for t in args.compare]
    for t in trees:
        if not list((t / "python" / "larkspindle").glob("runtime*.so")):
            sys.exit(f"telephony_load: {t} has no built extension module (run `make build` there)")
    labels = [tree_label(t) for t in trees]
    names = "ABCDEFGH"[:len(trees)]
    results: list[list[dict]] = [[] for _ in trees]
    load = BackgroundLoad(args.load, args.load_cpus)
    print(f"== {args.calls} calls x {args.duration:.0f} s, {args.probes} probes, {args.rounds} rounds; "
          f"CPUs {sorted(os.sched_getaffinity(0))}; {load}")
    for i, (label, tree) in enumerate(zip(labels, trees)):
        print(f"   {names[i]} = {label} ({tree})")
    with tempfile.TemporaryDirectory() as d, load:
        for r in range(args.rounds):
            # Each round starts with another build, and every other round runs backwards: with
            # two builds, A B, B A, A B...; with three, A B C, C B A, B C A, A C B...
            order = [(r // 2 + k) % len(trees) for k in range(len(trees))]
            for i in (order if r % 2 == 0 else order[::-1]):
                out = Path(d) / f"level_{r}_{i}.json"
                subprocess.run([sys.executable, __file__, "--tree", str(trees[i]), "--calls", str(args.calls),
                                "--duration", str(args.duration), "--probes", str(args.probes),
                                *(["--silent"] if args.silent else []),
                                "--level-out", str(out), "--workdir", d], check=True)
                res = json.loads(out.read_text())
                results[i].append(res)
                print(f"round {r + 1} {names[i]}: {report(res)}", flush=True)
    width = max(len(name) for _, name, _ in COMPARED)
    print(f"== median (min-max) over {args.rounds} rounds")
    print(f"{'':{width}}  " + "  ".join(f"{names[i] + ' ' + label:30}" for i, label in enumerate(labels)))
    for key, name, fmt in COMPARED:
        cells = [median_range([float(r.get(key, -1)) for r in rs], fmt) for rs in results]
        print(f"{name:{width}}  " + "  ".join(f"{c:30}" for c in cells))


async def one_level(args) -> None:
    import larkspindle.runtime as rt

    res = await run_level(rt, args.calls, args.duration, args.probes, Path(args.workdir), args.silent)
    Path(args.level_out).write_text(json.dumps(res))


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=200)
    ap.add_argument("--duration", type=float, default=60.0)
    ap.add_argument("--ramp", default="300,400,500")
    ap.add_argument("--ramp-duration", type=float, default=10.0)
    ap.add_argument("--probes", type=int, default=4)
    ap.add_argument("--probe-port", type=int)
    ap.add_argument("--probe-calls", type=int)
    ap.add_argument("--probe-duration", type=float)
    ap.add_argument("--probe-out")
    ap.add_argument("--tree", help="the tree whose build (TREE/python) is measured; default this one")
    ap.add_argument("--compare", nargs="+", metavar="TREE", help="trees measured side by side")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--silent", action="store_true",
                    help="the sipp callers send no audio (with --probes 0: every call silent)")
    ap.add_argument("--load", metavar="KIND:COUNT",
                    help="other work while the builds are compared: spin or copy processes "
                         "(--load copy:4), pinned to --load-cpus")
    ap.add_argument("--load-cpus", default="0-3")
    ap.add_argument("--level-out", help=argparse.SUPPRESS)
    ap.add_argument("--workdir", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.probe_port:
        probe_main(a.probe_port, a.probe_calls, a.probe_duration, a.probe_out)
    elif a.compare:
        if len(a.compare) < 2:
            ap.error("--compare takes two trees or more")
        compare(a)
    elif a.level_out:
        os.environ.setdefault("LARKSPINDLE_LOG", "warn")
        asyncio.run(one_level(a))
    else:
        os.environ.setdefault("LARKSPINDLE_LOG", "warn")
        asyncio.run(main(a))
