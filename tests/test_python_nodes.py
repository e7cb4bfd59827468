"""Python nodes in real child processes: the runner, the shared-memory channels and the
executor, driven through streaming sessions and one-shot runs."""

from __future__ import annotations

import asyncio
import hashlib
import re
import os
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

import larkspindle.runtime as rt
from helpers import (children_import_test_nodes, manifest, run_under_tight_buffers, runner_pids,
                     wait_until)


@pytest.fixture(autouse=True)
def child_env(monkeypatch):
    children_import_test_nodes(monkeypatch)


def node_id() -> str:
    return "n" + uuid.uuid4().hex[:10]


def segments_of(session: str, nid: str) -> list[str]:
    """The node's segments still there: named ones in /dev/shm, and the sealed (anonymous) ones
    this process still holds open."""
    names = [f"{session}_{nid}_input", f"{session}_{nid}_output", f"control/{session}_{nid}"]
    ns = str(os.getpid()).encode()  # the runtime runs in this process
    segs = ["lk-" + hashlib.sha256(ns + b"\0" + n.encode()).hexdigest()[:32] for n in names]
    found = [p for p in ("/dev/shm/" + s for s in segs) if os.path.exists(p)]
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        found += [target for s in segs if target.startswith(f"/memfd:{s}")]
    return found


AUDIO = {"type": "audio", "samples": [0.25, -0.5, 0.75, 1.0], "sample_rate": 48000, "channels": 1}


# ---- round trips ---------------------------------------------------------------------------


async def test_echo_round_trips_text_json_and_audio_in_a_streaming_session(pytype):
    echo = pytype("pynodes.nodes.Echo")
    nid = node_id()
    s = await rt.create_streaming_session(manifest((nid, echo)))
    try:
        await s.send_input("hello")
        assert await asyncio.wait_for(s.recv_data(), 20) == "hello"
        await s.send_input({"type": "json", "value": {"a": [1, 2]}})
        assert await asyncio.wait_for(s.recv_data(), 10) == {"type": "json", "value": {"a": [1, 2]}}
        await s.send_input(AUDIO)
        assert await asyncio.wait_for(s.recv_audio(), 10) == AUDIO
        assert runner_pids(nid, living=True)
    finally:
        await s.close()
    # Ending the session ends the child and removes its channels.
    await wait_until(lambda: not runner_pids(nid, living=True))
    await wait_until(lambda: not segments_of(s.session_id, nid))


@pytest.mark.parametrize("cls,params,expected", [
    ("pynodes.nodes.Expander", {"count": 3}, ["x-0", "x-1", "x-2"]),
    ("pynodes.nodes.AsyncExpander", {"count": 2},
     [{"type": "json", "value": {"n": 0, "of": "x"}}, {"type": "json", "value": {"n": 1, "of": "x"}}]),
])
async def test_every_output_of_an_input_arrives_in_order(pytype, cls, params, expected):
    t = pytype(cls, multi_output=True)
    s = await rt.create_streaming_session(manifest((node_id(), t, params)))
    try:
        for _ in range(2):  # the second input gets its own outputs, none of the first's
            await s.send_input("x")
            got = [await asyncio.wait_for(s.recv_data(), 20) for _ in expected]
            assert got == expected
    finally:
        await s.close()


async def test_outputs_keep_their_order_whether_polled_or_waited_for(pytype):
    # Outputs that come at once are read by the waiting exchange itself; slower ones are handed
    # over by the node's IPC thread, and the channel changes hands between them many times.
    t = pytype("pynodes.nodes.Staggered", multi_output=True)
    s = await rt.create_streaming_session(manifest((node_id(), t, {})))
    try:
        got, expected = [], []
        for n in range(60):
            await s.send_input(str(n))
            expected += [f"{n}-{k}" for k in range(3)]
            got += [await asyncio.wait_for(s.recv_data(), 20) for _ in range(3)]
        assert got == expected
    finally:
        await s.close()


# A caller sends each input while the session's worker is parked, into channels that hold only
# a few outputs: the node's call must wait for room for its burst of outputs. That wait must never
# happen on the caller's own thread (were a caller feeding a parked worker to run the pass itself,
# nothing would drain the channel, and the session and its worker would hang for good). Run in a
# process of its own, so such a hang fails the test instead of stopping the run.
BURST_UNDER_TIGHT_BUFFERS = """
import asyncio
import larkspindle.runtime as rt
from helpers import manifest

COUNT = 50

async def main():
    rt.register_python_node_type("PyBurst", "pynodes.nodes.Expander", multi_output=True)
    s = await rt.create_streaming_session(manifest(("burst", "PyBurst", {"count": COUNT})))
    try:
        for i in range(60):
            await asyncio.sleep(0.02)  # lets the worker park before the send
            await s.send_input(f"i{i}")
            got = [await s.recv_data() for _ in range(COUNT)]
            assert got == [f"i{i}-{k}" for k in range(COUNT)], got
    finally:
        await s.close()
    print("delivered")

asyncio.run(main())
"""


def test_a_burst_that_waits_for_room_is_delivered_when_sent_to_a_parked_worker():
    out = run_under_tight_buffers(BURST_UNDER_TIGHT_BUFFERS,
                                  "the session hung while the node waited for room for its outputs")
    assert out.strip() == "delivered"


async def test_one_shot_run_drives_a_python_node(pytype):
    echo = pytype("pynodes.nodes.SlowStarter")
    assert await rt.execute_pipeline_with_input(manifest((node_id(), echo, {"delay": 0.2})), ["a"], None) \
        == "slow:a"


async def test_publish_reaches_another_node_of_the_session(pytype):
    rep = pytype("pynodes.nodes.Reporter")
    s = await rt.create_streaming_session(
        manifest(("r", rep, {"target": "p", "port": "in"}), ("p", "PassThrough")))
    try:
        await s.send_input("x")
        got = [await asyncio.wait_for(s.recv_data(), 20) for _ in range(2)]
        # The published value reaches p's "in" port as an aux-port envelope.
        assert sorted(map(str, got)) == sorted(map(str, [
            "reported:x",
            {"type": "json", "value": {"__aux_port__": "in", "payload": {"data": "x", "from": "reporter"}}}]))
    finally:
        await s.close()


async def test_garbage_on_stdout_and_stderr_does_not_disturb_the_node(pytype):
    t = pytype("pynodes.nodes.Chatty")
    assert await rt.execute_pipeline_with_input(manifest((node_id(), t)), ["fine"], None) == "fine"


async def test_binary_values_travel_as_bytes_both_ways(pytype):
    t = pytype("pynodes.nodes.Bytes")
    s = await rt.create_streaming_session(manifest((node_id(), t)))
    try:
        payload = bytes(range(256)) * 15  # 3,840 bytes, every byte value, not text
        await s.send_input(payload)
        assert await asyncio.wait_for(s.recv_data(), 20) == payload[::-1]
        await s.send_input(b"")
        assert await asyncio.wait_for(s.recv_data(), 10) == b""
        await s.send_input("text")  # text still arrives as str
        assert await asyncio.wait_for(s.recv_data(), 10) == "str"
    finally:
        await s.close()


# ---- end of stream ---------------------------------------------------------------------------


async def drain_all(session, limit=20.0) -> list:
    out = []
    while (item := await asyncio.wait_for(session.recv_output(), limit)) is not None:
        out.append(item[1])
    return out


async def test_end_of_stream_flushes_what_child_nodes_hold_in_graph_order(pytype):
    # A node that holds an odd input hands it over when the input ends, and its successor (a
    # child node too) receives it, and flushes in turn, before the outputs end.
    pairer = pytype("pynodes.nodes.Pairer", multi_output=True)
    tail = pytype("pynodes.nodes.AsyncTail")
    s = await rt.create_streaming_session(manifest(("pair", pairer), ("tail", tail)))
    try:
        for word in ("a", "b", "c"):
            await s.send_input(word)
        await s.signal_input_complete()
        assert await drain_all(s) == ["a+b", "c", "end", "saw 3"]
    finally:
        await s.close()


async def test_end_of_stream_without_a_flush_method_ends_the_outputs(pytype):
    echo = pytype("pynodes.nodes.Echo")
    s = await rt.create_streaming_session(manifest((node_id(), echo)))
    try:
        await s.send_input("x")
        await s.signal_input_complete()
        assert await drain_all(s) == ["x"]
    finally:
        await s.close()


async def drain_items(session, limit=20.0) -> list:
    out = []
    while (item := await asyncio.wait_for(session.recv_output(), limit)) is not None:
        out.append(item)
    return out


@pytest.mark.parametrize("params,cause", [
    ({}, "exited while flushing at the end of its input (exit status: 1: "
         "ValueError: flush failed on purpose)"),
    ({"hang": True}, "flush timed out after 3s"),
])
async def test_a_failing_flush_reaches_the_caller_behind_what_it_handed_over(
        pytype, monkeypatch, params, cause):
    monkeypatch.setenv("LARKSPINDLE_NODE_TIMEOUT_MS", "3000")
    t = pytype("pynodes.nodes.FailingFlush", multi_output=True)
    nid = node_id()
    s = await rt.create_streaming_session(manifest((nid, t, params)))
    try:
        for word in ("a", "b"):
            await s.send_input(word)
        await s.signal_input_complete()
        *handed, (kind, detail) = await drain_items(s)
        assert handed == [("data", "a+b")]
        assert kind == "error" and detail["node_id"] == nid and cause in detail["error"], detail
    finally:
        await s.close()
    # A flush that never returns does not keep its child either.
    await wait_until(lambda: not runner_pids(nid, living=True))


async def test_a_one_shot_run_whose_flush_fails_raises_the_cause(pytype):
    t = pytype("pynodes.nodes.FailingFlush", multi_output=True)
    nid = node_id()
    with pytest.raises(RuntimeError) as e:
        await rt.execute_pipeline_with_input(manifest((nid, t, {"hand_over": False})), ["x"], None)
    assert f"Node '{nid}' failed: " in str(e.value), str(e.value)
    assert "ValueError: flush failed on purpose" in str(e.value), str(e.value)


async def test_a_call_past_its_time_out_restarts_the_child_until_three_in_a_row(
        pytype, monkeypatch):
    monkeypatch.setenv("LARKSPINDLE_NODE_TIMEOUT_MS", "2000")
    t = pytype("pynodes.nodes.Sleeper", multi_output=True)
    nid = node_id()
    s = await rt.create_streaming_session(manifest((nid, t, {"delay": 3600})))
    try:
        await s.send_input("warm")
        assert await asyncio.wait_for(s.recv_data(), 20) == "warm"
        [first] = runner_pids(nid, living=True)
        await s.send_input("slow")  # process() sleeps for an hour
        await expect_failure(s, nid, "timed out after 2s")
        # The child, still inside the call, is ended at the time-out ...
        await wait_until(lambda: first not in runner_pids(nid, living=True))
        # ... and the next input goes to a fresh child of the same node.
        await s.send_input("after")
        assert await asyncio.wait_for(s.recv_data(), 20) == "after"
        [second] = runner_pids(nid, living=True)
        assert second != first
        # An answered call ends the run: three more time-outs in a row, and the node gives up
        # instead of letting every later input wait out its own.
        for _ in range(3):
            await s.send_input("slow")
            await expect_failure(s, nid, "timed out after 2s")
        with pytest.raises(RuntimeError) as e:
            await asyncio.wait_for(s.send_input("b"), 10)
        assert f"Node '{nid}' can no longer process input" in str(e.value), str(e.value)
        assert (f"Python node {nid} was stopped: 3 calls in a row timed out, the last after 2s; "
                "it is not restarted again") in str(e.value), str(e.value)
        await wait_until(lambda: not runner_pids(nid, living=True))
    finally:
        await s.close()
    await wait_until(lambda: not segments_of(s.session_id, nid))


async def test_a_restart_after_a_time_out_recovers_when_it_fails_once_or_outlasts_the_time_out(
        pytype, monkeypatch, tmp_path):
    monkeypatch.setenv("LARKSPINDLE_NODE_TIMEOUT_MS", "2000")
    refuse = tmp_path / "refuse"
    t = pytype("pynodes.nodes.SlowRestart")
    nid = node_id()
    # Each start takes longer than a call may: the start context's start is not a call, and a
    # restart waits for READY under the start-up limit too.
    s = await rt.create_streaming_session(
        manifest((nid, t, {"start_delay": 3, "refuse_once": str(refuse)})))
    try:
        await s.send_input("warm")
        assert await asyncio.wait_for(s.recv_data(), 30) == "warm"
        [first] = runner_pids(nid, living=True)
        refuse.touch()
        await s.send_input("hang")
        await expect_failure(s, nid, "timed out after 2s")
        # The restart fails: that input gets the start-up's error ...
        await s.send_input("a")
        await expect_failure(s, nid, f"Python node {nid} exited before signalling READY "
                                     "(exit status: 1: ValueError: start refused once)")
        assert not refuse.exists()
        # ... and the next one restarts the child again, waiting out its slow start.
        await s.send_input("b")
        assert await asyncio.wait_for(s.recv_data(), 60) == "b"
        [second] = runner_pids(nid, living=True)
        assert second != first
        # Once the child is ready the call's time-out runs again.
        await s.send_input("hang")
        await expect_failure(s, nid, "timed out after 2s")
        await wait_until(lambda: second not in runner_pids(nid, living=True))
    finally:
        await s.close()
    await wait_until(lambda: not runner_pids(nid, living=True))
    await wait_until(lambda: not segments_of(s.session_id, nid))


async def test_the_time_out_counts_a_childs_silence_not_a_paused_reader_or_a_long_call(
        pytype, monkeypatch):
    monkeypatch.setenv("LARKSPINDLE_NODE_TIMEOUT_MS", "1500")
    # A child that outruns a reader who stops reading for longer than the time-out: the child
    # waits for room all that while, and is not stuck. 64 MiB is several times what the output
    # ring and the queues behind it hold.
    count, size = 1000, 65536
    flood = pytype("pynodes.nodes.Flood", multi_output=True)
    nid = node_id()
    s = await rt.create_streaming_session(manifest((nid, flood, {"count": count, "size": size})))
    try:
        await s.send_input("go")
        assert await asyncio.wait_for(s.recv_data(), 30) == flood_value(0, size)
        await asyncio.sleep(3.5)  # the reader's pause itself, not a wait for something
        for i in range(1, count):
            got = await asyncio.wait_for(s.recv_data(), 30)
            if got != flood_value(i, size):
                pytest.fail(f"output {i} of {count}: got {got[:8]!r}... ({len(got)} bytes)")
        # The node took its next input: nothing timed it out.
        await s.send_input("again")
        assert await asyncio.wait_for(s.recv_data(), 30) == flood_value(0, size)
    finally:
        await s.close()
    # A call that lasts twice the time-out while it keeps producing is not stuck either.
    ticker = pytype("pynodes.nodes.Ticker", multi_output=True)
    s = await rt.create_streaming_session(
        manifest((node_id(), ticker, {"count": 10, "every": 0.3})))
    try:
        await s.send_input("go")
        for i in range(10):
            assert await asyncio.wait_for(s.recv_data(), 30) == f"tick-{i}"
    finally:
        await s.close()


# ---- an input never receives an earlier input's outputs -----------------------------------


async def test_outputs_of_a_barged_in_input_are_not_given_to_the_next(pytype):
    t = pytype("pynodes.nodes.Sleeper", multi_output=True)
    s = await rt.create_streaming_session(manifest(("n", t, {"delay": 0.8})))
    try:
        await s.send_input("warm")
        assert await asyncio.wait_for(s.recv_data(), 20) == "warm"
        await s.send_input("slow")
        await asyncio.sleep(0.2)
        await s.send_input({"type": "json", "value": {"__aux_port__": "barge_in", "payload": {}}})
        for word in ("b", "c"):
            await s.send_input(word)
            assert await asyncio.wait_for(s.recv_data(), 10) == word
    finally:
        await s.close()


async def test_outputs_after_a_bad_frame_are_not_given_to_the_next_input(pytype, capfd):
    t = pytype("pynodes.nodes.BadThenLate", multi_output=True)
    nid = node_id()
    s = await rt.create_streaming_session(manifest((nid, t)))
    try:
        await s.send_input("bad")
        await expect_failure(s, nid, "Invalid IPC wire data: wire blob too short: 4 bytes")
        for word in ("b", "c"):
            await s.send_input(word)
            assert await asyncio.wait_for(s.recv_data(), 10) == word
    finally:
        await s.close()


async def test_close_ends_a_child_stuck_in_process(pytype):
    t = pytype("pynodes.nodes.Sleeper", multi_output=True)
    nid = node_id()
    s = await rt.create_streaming_session(manifest((nid, t, {"delay": 3600})))
    await s.send_input("warm")
    assert await asyncio.wait_for(s.recv_data(), 20) == "warm"
    [pid] = runner_pids(nid, living=True)
    await s.send_input("slow")  # process() sleeps for an hour
    loop = asyncio.get_running_loop()
    start = loop.time()
    await asyncio.wait_for(s.close(), 15)
    # The call in flight has the close grace (3 s) to end, then it is cancelled and the child
    # goes with its node.
    assert loop.time() - start < 6
    await wait_until(lambda: pid not in runner_pids(nid, living=True), limit=1.0)
    await wait_until(lambda: not segments_of(s.session_id, nid), limit=2.0)


# ---- failures ------------------------------------------------------------------------------


async def expect_failure(session, nid, text):
    """The node's failed call reaches the caller: the next receive raises, naming the node."""
    with pytest.raises(RuntimeError) as e:
        await asyncio.wait_for(session.recv_data(), 10)
    assert f"Node '{nid}' failed" in str(e.value) and text in str(e.value), str(e.value)


async def wait_for_log(capfd, text, timeout=10.0):
    seen = ""
    deadline = asyncio.get_running_loop().time() + timeout
    while text not in seen:
        assert asyncio.get_running_loop().time() < deadline, f"no log line with {text!r}"
        await asyncio.sleep(0.02)
        seen += capfd.readouterr().err
    return seen


async def test_child_dying_mid_input_fails_promptly_naming_node_and_status(pytype, capfd):
    t = pytype("pynodes.nodes.Crasher")
    nid = node_id()
    s = await rt.create_streaming_session(manifest((nid, t)))
    try:
        await s.send_input("a")
        assert await asyncio.wait_for(s.recv_data(), 20) == "ok:a"
        await s.send_input("crash")
        # The output sent before the crash is kept; then the node fails with its exit status.
        assert await asyncio.wait_for(s.recv_data(), 10) == "about to crash"
        await expect_failure(s, nid, f"Python node {nid} exited while processing an input "
                                     "(exit status: 3: fatal: crashing on purpose)")
        # Nobody will process input for this node again: sending says so, with the same cause.
        with pytest.raises(RuntimeError) as e:
            await s.send_input("b")
        assert f"Node '{nid}' can no longer process input" in str(e.value), str(e.value)
        assert f"Python node {nid} exited" in str(e.value), str(e.value)
    finally:
        await s.close()
    await wait_until(lambda: not runner_pids(nid, living=True))
    await wait_until(lambda: not segments_of(s.session_id, nid))


async def test_a_normal_close_reports_no_process_exit(pytype, capfd):
    echo = pytype("pynodes.nodes.Echo")
    a, b = node_id(), node_id()
    s = await rt.create_streaming_session(manifest((a, echo), (b, echo)))
    try:
        await s.send_input("x")
        assert await asyncio.wait_for(s.recv_data(), 20) == "x"
        pids = runner_pids(a, living=True) + runner_pids(b, living=True)
        assert len(pids) == 2
    finally:
        await s.close()
    log = ""
    for pid in pids:
        while f"Process {pid} exited with reason: " not in log:
            log += await wait_for_log(capfd, "exited with reason: ", 30)
    # The reaction to those exits comes right after their lines; another session's whole life
    # lets it run before the log is read.
    later = node_id()
    s2 = await rt.create_streaming_session(manifest((later, echo)))
    try:
        await s2.send_input("y")
        assert await asyncio.wait_for(s2.recv_data(), 20) == "y"
    finally:
        await s2.close()
    await wait_until(lambda: not runner_pids(later))
    log += capfd.readouterr().err
    assert "Handling process exit" not in log, log
    assert "terminating pipeline" not in log, log


BAD_CLASSES = [
    ("pynodes.nodes.RaisingConstructor", "ValueError: bad params for RaisingConstructor"),
    ("pynodes.nodes.NoSuchClass", "has no node class 'NoSuchClass'"),
    ("pynodes.no_such_module.Node", "No module named 'pynodes.no_such_module'"),
    ("NoDots", "cannot import node class 'NoDots'"),
]


@pytest.mark.parametrize("cls,detail", BAD_CLASSES)
async def test_node_that_cannot_start_fails_with_its_name_and_leaves_nothing(pytype, capfd, cls, detail):
    t = pytype(cls)
    nid = node_id()
    with pytest.raises(RuntimeError) as e:
        await rt.execute_pipeline_with_input(manifest((nid, t)), ["x"], None)
    text = str(e.value)
    assert text.startswith(f"Execution failed: Execution error: Python node {nid} exited before "
                           "signalling READY (exit status: 1: "), text
    assert detail in text, text
    await wait_until(lambda: not runner_pids(nid, living=True))
    # One-shot runs name their session themselves: the router's log line tells which.
    log = await wait_for_log(capfd, f'node_id="{nid}"')
    sid = re.search(rf'session_id="([^"]+)" node_id="{nid}"', log).group(1)
    # The node's IPC thread lets go of its channels when it ends, just after the failure returned.
    await wait_until(lambda: not segments_of(sid, nid))


async def test_interpreter_without_the_package_is_named_with_what_to_set(pytype, monkeypatch,
                                                                        tmp_path):
    # The default interpreter, "python3" from PATH, is not the one larkspindle is installed in
    # (as when a virtual environment is not activated).
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "python3").symlink_to(os.path.realpath(sys.executable))
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}")
    monkeypatch.delenv("PYTHON_EXECUTABLE")
    monkeypatch.delenv("PYTHONPATH")
    monkeypatch.chdir(tmp_path)
    t = pytype("pynodes.nodes.Echo")
    nid = node_id()
    with pytest.raises(RuntimeError) as e:
        await rt.execute_pipeline_with_input(manifest((nid, t)), ["x"], None)
    text = str(e.value)
    assert f"Python node {nid} exited before signalling READY" in text, text
    assert "No module named 'larkspindle'" in text, text
    assert ('the interpreter "python3" (found on PATH) cannot import larkspindle; set '
            "PYTHON_EXECUTABLE to a Python that has it installed") in text, text


async def test_node_that_never_signals_ready_times_out_and_is_stopped(pytype, monkeypatch, capfd):
    monkeypatch.setenv("LARKSPINDLE_INIT_TIMEOUT_SECS", "1")
    t = pytype("pynodes.nodes.NeverReady")
    nid = node_id()
    with pytest.raises(RuntimeError) as e:
        await rt.execute_pipeline_with_input(manifest((nid, t)), ["x"], None)
    assert str(e.value) == f"Execution failed: Execution error: Node {nid} failed to signal ready within timeout"
    await wait_until(lambda: not runner_pids(nid, living=True))
    log = await wait_for_log(capfd, f'node_id="{nid}"')
    sid = re.search(rf'session_id="([^"]+)" node_id="{nid}"', log).group(1)
    # The node's IPC thread lets go of its channels when it ends, just after the failure returned.
    await wait_until(lambda: not segments_of(sid, nid))


@pytest.mark.parametrize("text,message", [
    ("short", "Invalid IPC wire data: wire blob too short: 4 bytes"),
    ("tag", "Invalid IPC wire data: unknown wire data type 11"),
    ("overrun", "Invalid IPC wire data: payload overruns buffer"),
])
async def test_malformed_frames_from_the_child_are_clear_errors(pytype, capfd, text, message):
    t = pytype("pynodes.nodes.BadFrames")
    nid = node_id()
    s = await rt.create_streaming_session(manifest((nid, t)))
    try:
        await s.send_input(text)
        seen = await wait_for_log(capfd, f"node '{nid}' execution error: Execution error: {message}")
        assert f"Undecodable output from node '{nid}': {message}" in seen
    finally:
        await s.close()
    await wait_until(lambda: not runner_pids(nid, living=True))
    await wait_until(lambda: not segments_of(s.session_id, nid))


async def test_child_that_tampers_with_its_segment_fails_the_node_and_is_killed(pytype, capfd):
    t = pytype("pynodes.nodes.Tamperer")
    nid = node_id()
    s = await rt.create_streaming_session(manifest((nid, t)))
    try:
        await s.send_input("a")
        assert await asyncio.wait_for(s.recv_data(), 20) == "a"
        await s.send_input("tamper")
        # Found at once (no time-out involved), named, and the child does not live on. The limits
        # only bound a hang on a loaded machine.
        await wait_for_log(capfd, f"Node {nid}: Shared-memory channel {s.session_id}_{nid}_output "
                                  "damaged: write count 18446744073709551615 out of range", 30)
        await wait_until(lambda: not runner_pids(nid, living=True), 30)
    finally:
        await s.close()
    await wait_until(lambda: not segments_of(s.session_id, nid))


def flood_value(i: int, size: int) -> bytes:
    return i.to_bytes(8, "little") + b"\x5a" * (size - 8)


# Small outputs of 64 bytes take 100 bytes of the 8 MiB ring each: 200,000 of them fill it twice.
@pytest.mark.parametrize("count,size", [(200_000, 64), (200, 1_000_000)], ids=["small", "1MB"])
async def test_a_node_that_outruns_the_runtime_loses_no_output(pytype, count, size):
    # The child writes as fast as it can, far more than its output ring holds, while the caller
    # takes one output at a time: the child waits for room, and every output arrives in order.
    # However slow the machine, the call keeps producing, so its time-out (which counts the
    # child's silence) never ends it.
    t = pytype("pynodes.nodes.Flood", multi_output=True)
    s = await rt.create_streaming_session(manifest((node_id(), t, {"count": count, "size": size})))
    try:
        await s.send_input("go")
        for i in range(count):
            got = await asyncio.wait_for(s.recv_data(), 30)
            if got != flood_value(i, size):
                pytest.fail(f"output {i} of {count}: got {got[:8]!r}... ({len(got)} bytes)")
    finally:
        await s.close()


async def test_outputs_written_over_before_they_were_read_fail_the_node(pytype, tmp_path,
                                                                         monkeypatch):
    # Without back-pressure nothing holds the child back: it writes more than a ring while nobody
    # reads. The outputs before the gap arrive in order, none after it, and the node fails.
    (tmp_path / "runtime.toml").write_text("enable_backpressure = false\n")
    monkeypatch.chdir(tmp_path)
    done = tmp_path / "done"
    t = pytype("pynodes.nodes.Flood", multi_output=True)
    nid = node_id()
    s = await rt.create_streaming_session(
        manifest((nid, t, {"count": 200_000, "size": 64, "done_file": str(done)})))
    try:
        await s.send_input("go")
        await wait_until(done.exists, 60)
        got = 0
        with pytest.raises(RuntimeError) as e:
            while True:
                value = await asyncio.wait_for(s.recv_data(), 30)
                assert value == flood_value(got, 64), f"output {got}"
                got += 1
        text = str(e.value)
        assert f"Node '{nid}' failed" in text and f"{s.session_id}_{nid}_output lost " in text, text
        assert "output(s): the node wrote over them before they were read" in text, text
        assert got < 200_000
    finally:
        await s.close()
    await wait_until(lambda: not runner_pids(nid, living=True))


async def test_child_cannot_shrink_or_grow_its_segments(pytype):
    t = pytype("pynodes.nodes.Shrinker")
    nid = node_id()
    s = await rt.create_streaming_session(manifest((nid, t)))
    try:
        # Shrunk under the runtime's mapping, the segment would kill the runtime (SIGBUS) at
        # its next read of the output ring.
        await s.send_input("shrink")
        got = await asyncio.wait_for(s.recv_data(), 20)
        assert got == {"type": "json", "value": ["Operation not permitted"] * 6}
        for word in ("b", "c"):
            await s.send_input(word)
            assert await asyncio.wait_for(s.recv_data(), 10) == word
    finally:
        await s.close()


async def test_progress_output_without_newlines_is_relogged_in_bounded_lines(pytype, capfd):
    t = pytype("pynodes.nodes.ProgressBar")
    nid = node_id()
    # 4 MiB of "\r"-separated progress and no newline: lines are cut at 64 KiB, and only what the
    # relog budget allows reaches the runtime's log.
    got = await rt.execute_pipeline_with_input(manifest((nid, t, {"kib": 4096})), ["x"], None)
    assert got == "done:x"
    err = capfd.readouterr().err
    relogged = [line for line in err.split("\n") if f"{nid}: " in line and "#" in line]
    assert relogged and all(len(line) < 70_000 for line in relogged)
    assert sum(map(len, relogged)) < 1_000_000


async def test_huge_start_up_time_limit_means_no_limit(pytype, monkeypatch):
    monkeypatch.setenv("LARKSPINDLE_INIT_TIMEOUT_SECS", "18446744073709551615")
    echo = pytype("pynodes.nodes.Echo")
    assert await rt.execute_pipeline_with_input(manifest((node_id(), echo)), ["a"], None) == "a"


async def test_input_over_the_message_limit_fails_the_call_with_the_reason(pytype, capfd):
    echo = pytype("pynodes.nodes.Echo")
    nid = node_id()
    s = await rt.create_streaming_session(manifest((nid, echo)))
    try:
        await s.send_input("a")
        assert await asyncio.wait_for(s.recv_data(), 20) == "a"
        await s.send_input(b"\0" * (1 << 20))
        await expect_failure(s, nid, f"Message too large: {(1 << 20) + 15 + len(s.session_id)} "
                                     "bytes (max: 1048576)")
        await s.send_input("b")  # the node goes on
        assert await asyncio.wait_for(s.recv_data(), 10) == "b"
    finally:
        await s.close()


def test_the_plugin_sdk_lines_go_through_the_log_filter():
    """The control hook's line (written when the first executor installs it) obeys
    LARKSPINDLE_LOG like every other line of the runtime."""
    import subprocess

    code = ("import asyncio, sys, larkspindle.runtime as rt\n"
            "async def main():\n"
            "    print(await rt.execute_pipeline_with_input(sys.argv[1], ['x'], None))\n"
            "asyncio.run(main())\n")

    def stderr_with(log):
        # The child imports the same package as this process (an installed one may stand
        # behind a source tree on PYTHONPATH).
        package_root = str(Path(rt.__file__).resolve().parent.parent)
        env = dict(os.environ, LARKSPINDLE_LOG=log,
                   PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
        done = subprocess.run([sys.executable, "-c", code, manifest(("p", "PassThrough"))],
                              capture_output=True, text=True, env=env, timeout=120, check=True)
        assert done.stdout.strip() == "x"
        return done.stderr

    assert "[plugin-sdk" not in stderr_with("off")
    assert "[plugin-sdk control_hook] hook installed" in stderr_with("info")


# ---- registry ------------------------------------------------------------------------------


async def test_builtin_python_types_are_listed():
    types = await rt.list_registered_node_types()
    for name in ("WhisperXNode", "KokoroTTSNode", "FilterNode", "VornelMotionNode"):
        assert name in types


async def test_builtin_type_without_its_model_fails_with_the_import_error():
    nid = node_id()
    with pytest.raises(RuntimeError) as e:
        await rt.execute_pipeline_with_input(manifest((nid, "KokoroTTSNode")), ["hi"], None)
    assert "cannot import node class 'KokoroTTSNode'" in str(e.value), str(e.value)
    await wait_until(lambda: not runner_pids(nid, living=True))


async def test_unregistered_python_type_is_gone_from_new_registries(pytype):
    t = pytype("pynodes.nodes.Echo")
    assert t in await rt.list_registered_node_types()
    assert rt.unregister_node_type(t) is True
    assert t not in await rt.list_registered_node_types()
    assert rt.unregister_node_type(t) is False
