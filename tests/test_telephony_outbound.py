"""The gateway's outbound RTP as a listener gets it, end to end in real time: a bot in the gateway's
process replies, goes silent for 3 s and replies again; the caller, a process of its own, is the
wire (its RTP socket records every packet as it comes, and may pass each on to FFmpeg as it comes).

The stream must go on for the whole call: a packet in every slot (the codec's silence in the
pause), consecutive sequence numbers and timestamps one frame apart, so that a listener whose
jitter buffer releases a frame only when more come plays each reply whole, and one that plays by
timestamp, or records what it gets, keeps the pause. Every test prints what it measured as one
line, "outbound <test> {...}" (pytest -s shows it)."""

from __future__ import annotations

import json
import shutil
import statistics
import signal
import socket
import subprocess
import time
import wave
from pathlib import Path

import pytest

from telephony_procs import (PTIME, REPLY_BASE, GatewayProcess, echo_delays, lost, retaken,
                             run_call, within)

REPLY_SECONDS = 2.0
REPLY_FRAMES = round(REPLY_SECONDS / PTIME)
# The first reply at the caller's 50th frame (1 s), the second 5 s later: the first has played
# out after 2 s, and the pipeline is silent for the 3 s after it.
REPLY_AT = [50, 50 + round((REPLY_SECONDS + 3.0) / PTIME)]
SECONDS = REPLY_AT[1] * PTIME + REPLY_SECONDS + 1.0


def report(test: str, **numbers) -> str:
    line = f"outbound {test} {json.dumps(numbers)}"
    print(line)
    return line


def two_replies(options: dict | None = None) -> tuple[dict, dict]:
    gw = GatewayProcess(reply_at=REPLY_AT, reply_seconds=REPLY_SECONDS)
    wait_for = REPLY_BASE + 2 * REPLY_FRAMES - 1
    return run_call(gw, SECONDS, options={"wait_for": wait_for, "wait": 10, "capture": True,
                                          **(options or {})})


def wire_facts(packets: list[list], punched: int) -> dict:
    """What the packets as captured show: gaps in the numbers or timestamps, and how many packets
    came against how many slots the paced stream lasted (from the end of the punch: its first
    `punched` packets leave from the call's worker, which a loaded machine may hold up)."""
    seq_gaps = [k for k in range(1, len(packets))
                if (packets[k][1] - packets[k - 1][1]) & 0xFFFF != 1]
    ts_steps = [k for k in range(1, len(packets))
                if (packets[k][2] - packets[k - 1][2]) & 0xFFFFFFFF != 160]
    numbers = [p[4] for p in packets]
    paced = packets[punched:]
    span = paced[-1][0] - paced[0][0]
    return {"packets": len(paced), "span_s": round(span, 3),
            "slots": round(span / PTIME) + 1, "seq_gaps": seq_gaps[:10],
            "ts_not_one_frame": ts_steps[:10],
            "markers": [k for k, p in enumerate(packets) if p[3]],
            "others": sum(n == -2 for n in numbers),
            "max_gap_ms": round(max(paced[k][0] - paced[k - 1][0]
                                    for k in range(1, len(paced))) * 1000, 1)}


def test_two_replies_and_the_pause_between_go_out_in_every_slot():
    r, counters = two_replies()
    packets = r["packets"]
    assert packets, report("wire", counters=counters)
    facts = wire_facts(packets, counters["rtp_punched"])
    numbers = [p[4] for p in packets]
    index = {n: k for k, n in enumerate(numbers) if n >= REPLY_BASE}
    first = [REPLY_BASE, REPLY_BASE + REPLY_FRAMES]
    last = [REPLY_BASE + REPLY_FRAMES - 1, REPLY_BASE + 2 * REPLY_FRAMES - 1]
    missing = [n for n in range(REPLY_BASE, REPLY_BASE + 2 * REPLY_FRAMES) if n not in index]
    msg = report("wire", **facts, missing=missing[:10], replies=r.get("events", {}).get("replies"),
                 counters={k: v for k, v in counters.items() if k.startswith(("rtp_", "outbound"))})
    assert not missing, msg
    assert not facts["seq_gaps"] and not facts["ts_not_one_frame"], msg
    assert facts["markers"] == [0] and facts["others"] == 0, msg
    # A packet in every slot: as many packets as the stream lasted packet times (the grid's
    # catching up after a reply made at once gains a few).
    assert abs(facts["packets"] - facts["slots"]) <= 0.02 * facts["slots"] + 2, msg
    for reply in range(2):
        a, b = index[first[reply]], index[last[reply]]
        # The reply's frames in order with nothing between them, then silence at once.
        assert numbers[a:b + 1] == list(range(first[reply], last[reply] + 1)), msg
        assert b + 1 < len(numbers) and numbers[b + 1] == -1, msg
    # The pause in silence packets, one per slot, as long as the bot was silent: from the end of
    # its first reply as it played (from its first frame on the wire) to its second. (The bot
    # replies at its 50th and 300th input; its first input may take a while on a small machine
    # that loads its libraries then, and the first reply then comes later and closer to the
    # second.)
    pause = packets[index[first[1]]][0] - packets[index[last[0]]][0]
    fills = index[first[1]] - index[last[0]] - 1
    replies = r["events"]["replies"]
    silent = replies[1] - (packets[index[first[0]]][0] + REPLY_SECONDS)
    msg = report("pause", pause_s=round(pause, 3), silence_packets=fills,
                 bot_silent_s=round(silent, 3))
    assert abs(fills - (round(pause / PTIME) - 1)) <= 0.02 * fills + 2, msg
    assert abs(pause - silent) <= 0.1 and silent >= 2.0, msg
    # The stream's own tally agrees: a wait that ended in silence at each reply's end (the
    # pipeline's audio was over), silence in the pause and around the replies, and no packet on
    # the heels of the one before.
    msg = report("tally", **{k: v for k, v in counters.items() if k.startswith("outbound_")})
    assert counters["outbound_silenced"] >= 2 and counters["outbound_waits"] >= 2, msg
    assert counters["outbound_silence"] >= fills, msg
    assert counters["outbound_pairs"] == 0, msg


@retaken
def test_a_healed_delay_leaves_no_gap_in_the_numbers_or_timestamps():
    # An echo of speech (1.5 s of sound, 0.5 s of silence) whose pipeline stalls for a second:
    # the delay heals by leaving silent frames out, and those take no number and no timestamp,
    # so a listener sees no loss and gets the delay back.
    stall_at, seconds = 150, 15.0
    r, counters = run_call(GatewayProcess(stall_at=stall_at), seconds,
                           options={"speech": {"sound": 1.5, "silence": 0.5}, "capture": True})
    facts = wire_facts(r["packets"], counters["rtp_punched"])
    delays = echo_delays(r)
    before = statistics.median(d for t, d in delays if 0.5 <= t < stall_at * PTIME)
    last = statistics.median(d for t, d in delays if t >= seconds - 1.5)
    msg = report("heal", **facts, before_ms=round(before * 1000, 1), last_ms=round(last * 1000, 1))
    assert not facts["seq_gaps"] and not facts["ts_not_one_frame"], msg
    assert facts["markers"] == [0], msg
    assert abs(facts["packets"] - facts["slots"]) <= 0.02 * facts["slots"] + 2, msg
    # The stall's second of delay has healed: a slot of the grid and some noise at most.
    within(last - before, 0.03, msg)


def test_music_without_pauses_keeps_its_delay_and_every_frame():
    # A tone whose level swings between -34 and -14 dBFS over 5 s, no pause, echoed through a
    # pipeline that stalls for a second: the delay stands (nothing in it is a pause), and its
    # quiet passage, as quiet below its loud one as a pause is below speech, is not cut to heal it.
    stall_at, seconds = 150, 12.0
    r, counters = run_call(GatewayProcess(stall_at=stall_at), seconds,
                           options={"music": {"low": -34, "high": -14, "period": 5.0}})
    frames = range(len(r["sent"]))
    left_out = lost(r, frames)
    delays = echo_delays(r)
    before = statistics.median(d for t, d in delays if 0.5 <= t < stall_at * PTIME)
    last = statistics.median(d for t, d in delays if t >= seconds - 1.5)
    msg = report("music", left_out=left_out[:20], before_ms=round(before * 1000, 1),
                 last_ms=round(last * 1000, 1), rtp_late=counters["rtp_late"])
    assert not left_out, msg
    assert last - before >= 0.9, msg


def udp_bound(port: int) -> bool:
    """Whether a UDP socket of this machine is bound to `port` (IPv4)."""
    try:
        lines = Path("/proc/net/udp").read_text().splitlines()[1:]
    except OSError:
        return True  # cannot tell: go on as before
    return any(int(line.split()[1].split(":")[1], 16) == port for line in lines)


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg is not installed")
def test_ffmpeg_records_the_call_as_long_as_it_lasted(tmp_path):
    # FFmpeg reads the call's RTP as it comes (the caller passes every datagram on to it) and
    # writes what it decodes: a stream with a gap in its numbers, or silence left unsent, makes
    # a recording shorter than the call.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    port += port % 2  # RTP on an even port
    sdp = tmp_path / "call.sdp"
    sdp.write_text("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=call\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                   f"m=audio {port} RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n")
    out = tmp_path / "call.wav"
    log = tmp_path / "ffmpeg.log"
    with open(log, "w") as log_file:
        ffmpeg = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "info",
             "-protocol_whitelist", "file,udp,rtp", "-i", str(sdp), "-c:a", "pcm_s16le", "-y",
             str(out)], stdout=subprocess.DEVNULL, stderr=log_file)
        try:
            # The call starts once FFmpeg listens: a busy machine may start it slowly.
            deadline = time.monotonic() + 30
            while not udp_bound(port) and ffmpeg.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
            r, _ = two_replies({"forward": ["127.0.0.1", port]})
        finally:
            ffmpeg.send_signal(signal.SIGINT)
            try:
                ffmpeg.wait(timeout=30)
            except subprocess.TimeoutExpired:
                ffmpeg.kill()
                ffmpeg.wait()
    text = log.read_text(errors="replace")
    assert out.exists(), text[-3000:]
    with wave.open(str(out), "rb") as w:
        recorded = w.getnframes() / w.getframerate()
    packets = r["packets"]
    call = packets[-1][0] - packets[0][0] + PTIME
    msg = report("ffmpeg", call_s=round(call, 3), recorded_s=round(recorded, 3),
                 packets=len(packets), missed=[l for l in text.splitlines() if "missed" in l][:5])
    assert "missed" not in text, msg
    # FFmpeg may miss the first packets while it opens its socket and reads the SDP file: what
    # it recorded from then on is as long as the call (a frame per packet: the grid's catching up
    # after a reply made at once puts a few more packets than slots into the call).
    assert call - 0.5 <= recorded <= call * 1.02 + 0.05, msg
