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
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE.parent / "python"))

from telephony_peer import (RtpPeer, SipPeer, free_rtp_range, free_udp_port,  # noqa: E402
                            make_g711_wav, media_address, sdp_offer)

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
                    continue  # the gateway's opening silence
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
        results.append({"sent": sent, "received": received, "gaps": gaps, "delays": delays,
                        "send_gaps": send_gaps})

    threads = [threading.Thread(target=one, args=(i,)) for i in range(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    Path(out).write_text(json.dumps(results))


# ---- one load level ----------------------------------------------------------------------------

async def run_level(rt, calls: int, duration: float, probes: int, workdir: Path) -> dict:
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
    scenario.write_text(SCENARIO.replace("@WAV@", str(wav)).replace("@PAUSE@", str(int(duration * 1000) + 400)))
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
            sys.executable, __file__, "--probe-port", str(port), "--probe-calls", str(probes),
            "--probe-duration", str(max(2.0, duration - calls / rate - 1)), "--probe-out", str(probe_out))
    # CPU over the steady part: from all calls up until the first ends.
    await asyncio.sleep(1.0)
    r0, w0 = resource.getrusage(resource.RUSAGE_SELF), time.monotonic()
    await asyncio.sleep(max(1.0, duration - calls / rate - 2))
    r1, w1 = resource.getrusage(resource.RUSAGE_SELF), time.monotonic()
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
    delays = sorted(d for p in probe_res for d in p.get("delays", []))
    delay_med = delays[len(delays) // 2] * 1000 if delays else float("nan")
    delay_p99 = delays[int(0.99 * (len(delays) - 1))] * 1000 if delays else float("nan")
    expected_in = calls * frames_per_call + sum(p["sent"] for p in probe_res)
    punches = c["rtp_punched"]
    return {
        "calls": calls,
        "ok": int(last.get("SuccessfulCall(C)", 0)),
        "failed": int(last.get("FailedCall(C)", 0)) + c["calls_failed"],
        "inbound_lost": max(0, expected_in - c["rtp_received"]),
        "concealed": c["rtp_concealed"],
        "outbound_lost": max(0, c["rtp_received"] - (c["rtp_sent"] - punches)) + c["outbound_overflow"],
        "probe_lost": probe_lost,
        "jitter_p99_ms": p99,
        "input_jitter_p99_ms": in_p99,
        "echo_delay_ms": delay_med,
        "echo_delay_p99_ms": delay_p99,
        "cpu_per_call_pct": 100.0 * cpu / (w1 - w0) / (calls + len(probe_res)),
    }


def report(r: dict) -> str:
    return (f"calls={r['calls']:4d} ok={r['ok']:4d} failed={r['failed']:3d} "
            f"in_lost={r['inbound_lost']:5d} concealed={r['concealed']:5d} out_lost={r['outbound_lost']:5d} "
            f"probe_lost={r['probe_lost']:4d} jitter_p99={r['jitter_p99_ms']:.3f}ms "
            f"(probe input {r['input_jitter_p99_ms']:.3f}ms) "
            f"echo_delay={r['echo_delay_ms']:.1f}ms (p99 {r['echo_delay_p99_ms']:.1f}) "
            f"cpu/call={r['cpu_per_call_pct']:.3f}%")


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
        main_r = await run_level(rt, args.calls, args.duration, args.probes, work)
        print(report(main_r))
        best = args.calls if main_r["failed"] == 0 and main_r["inbound_lost"] == 0 and main_r["outbound_lost"] == 0 else 0
        for n in [int(x) for x in args.ramp.split(",") if x]:
            r = await run_level(rt, n, args.ramp_duration, args.probes, work)
            print(report(r))
            if r["failed"] or r["inbound_lost"] or r["outbound_lost"]:
                break
            best = n
        print(f"highest call count held with no loss: {best}")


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
    a = ap.parse_args()
    if a.probe_port:
        probe_main(a.probe_port, a.probe_calls, a.probe_duration, a.probe_out)
    else:
        os.environ.setdefault("LARKSPINDLE_LOG", "warn")
        asyncio.run(main(a))
