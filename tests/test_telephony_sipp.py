"""The telephony gateway against sipp, a real SIP user agent, on 127.0.0.1. Each scenario in
tests/sipp runs one call; sipp's own statistics file tells whether it completed."""

from __future__ import annotations

import asyncio
import csv
import json
import shutil
import time

import pytest

from helpers import manifest, wait_until
from telephony_peer import G711, free_rtp_range, free_udp_port, make_g711_wav, start_gateway
from pathlib import Path

SCENARIOS = Path(__file__).parent / "sipp"
pytestmark = pytest.mark.skipif(shutil.which("sipp") is None, reason="sipp is not installed")


async def run_sipp(scenario: Path | str, gateway_port: int, tmp_path: Path, timeout_s: int = 30) -> dict:
    """Runs one call of a scenario file, or of one of sipp's built-in scenarios given by name.
    sipp binds its media port and the port 2 above it (audio and video) as it starts: four ports
    in a row that were free a moment ago, and again with others should another process of the
    machine have taken one meanwhile (sipp then ends before it sends anything)."""
    stem = scenario.stem if isinstance(scenario, Path) else scenario
    stats = tmp_path / f"{stem}_stats.csv"
    which = ["-sf", str(scenario)] if isinstance(scenario, Path) else ["-sn", scenario]
    for _ in range(3):
        stats.unlink(missing_ok=True)
        cmd = ["sipp", f"127.0.0.1:{gateway_port}", *which, "-i", "127.0.0.1",
               "-p", str(free_udp_port()), "-mi", "127.0.0.1", "-mp", str(free_rtp_range(4)[0]),
               "-m", "1", "-l", "1", "-timeout", f"{timeout_s}s", "-timeout_error",
               "-trace_stat", "-stf", str(stats), "-fd", "1", "-nostdin"]
        proc = await asyncio.create_subprocess_exec(*cmd, cwd=tmp_path, stdout=asyncio.subprocess.PIPE,
                                                    stderr=asyncio.subprocess.STDOUT)
        out, _ = await asyncio.wait_for(proc.communicate(), timeout_s + 15)
        if b"Unable to bind" not in out:
            break
    assert stats.exists(), out.decode(errors="replace")[-2000:]
    with stats.open() as f:
        rows = list(csv.reader(f, delimiter=";"))
    last = dict(zip(rows[0], rows[-1]))
    last["_output"] = out.decode(errors="replace")[-2000:]
    last["_rc"] = proc.returncode
    return last


def scenario_with_wav(name: str, tmp_path: Path, codec: str) -> Path:
    wav = tmp_path / f"tone_{codec}.wav"
    make_g711_wav(wav, codec, seconds=1.0)
    text = (SCENARIOS / name).read_text().replace("@WAV@", str(wav))
    out = tmp_path / name
    out.write_text(text)
    return out


def assert_one_success(stats):
    assert (stats["SuccessfulCall(C)"], stats["FailedCall(C)"]) == ("1", "0"), stats["_output"]


@pytest.mark.parametrize("codec", ["pcmu", "pcma"])
async def test_sipp_call_with_rtp(codec, tmp_path):
    gw = await start_gateway(codec_preferences=G711)
    try:
        stats = await run_sipp(scenario_with_wav(f"call_{codec}.xml", tmp_path, codec), gw.port, tmp_path)
        assert_one_success(stats)
        c = gw.counters()
        assert c["calls_accepted"] == 1 and c["rtp_received"] > 0 and c["rtp_invalid"] == 0
        await wait_until(lambda: gw.counters()["leased_rtp_ports"] == 0)
    finally:
        await gw.server.shutdown()


async def test_sipp_stock_pcap_call_is_answered_in_pcma(tmp_path):
    # sipp's own uac_pcap scenario: PCMA and telephone-event offered, a recorded G.711 stream and
    # a DTMF stream played, then BYE. Its pcap files are looked up under ./pcap.
    (tmp_path / "pcap").symlink_to("/usr/share/sip-tester")
    gw = await start_gateway(codec_preferences=G711)
    try:
        assert_one_success(await run_sipp("uac_pcap", gw.port, tmp_path, timeout_s=40))
        c = gw.counters()
        assert c["calls_accepted"] == 1 and c["rtp_received"] > 100, c
        await wait_until(lambda: gw.counters()["leased_rtp_ports"] == 0)
    finally:
        await gw.server.shutdown()


@pytest.mark.parametrize("name, accepted, refused", [
    ("options.xml", 0, 0),
    ("reinvite.xml", 2, 0),
    ("refused.xml", 0, 1),
])
async def test_sipp_signalling(name, accepted, refused, tmp_path):
    gw = await start_gateway(codec_preferences=G711)
    try:
        assert_one_success(await run_sipp(SCENARIOS / name, gw.port, tmp_path))
        c = gw.counters()
        assert (c["calls_accepted"], c["calls_refused"], c["calls_failed"]) == (accepted, refused, 0)
        await wait_until(lambda: gw.counters()["active_calls"] == 0)
    finally:
        await gw.server.shutdown()


async def test_sipp_cancel_before_answer(register, tmp_path):
    # A pipeline whose node starts only once the CANCEL has come (it takes the call out of the
    # registry, where the INVITE put it before building the pipeline): the answer comes after it.
    running = {}

    class SlowStart:
        def __init__(self, **params):
            server = running.get("server")
            deadline = time.monotonic() + 20
            while server is not None and server._counters()["registered_calls"] and time.monotonic() < deadline:
                time.sleep(0.01)

        def process(self, data):
            return data

    node_type = register(SlowStart, node_type="TelephonySlowStart")
    gw = await start_gateway(json.loads(manifest(("s", node_type))), codec_preferences=G711)
    running["server"] = gw.server
    try:
        assert_one_success(await run_sipp(SCENARIOS / "cancel.xml", gw.port, tmp_path))
        c = gw.counters()
        assert (c["calls_accepted"], c["calls_refused"]) == (0, 1)
        await wait_until(lambda: gw.counters()["leased_rtp_ports"] == 0)
    finally:
        running.clear()  # the node type outlives the test: it must not keep the server
        await gw.server.shutdown()
