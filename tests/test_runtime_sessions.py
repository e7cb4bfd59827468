"""PyStreamingSession through real sessions: sending, receiving by kind and across kinds,
non-blocking receives, ending input, closing, cancellation."""

from __future__ import annotations

import asyncio
import gc
import threading

import numpy as np
import pytest

import larkspindle.runtime as rt
from helpers import (hold_loop_until_queued, manifest, run_under_tight_buffers,
                     send_from_another_thread, wait_until)




AUDIO = {"type": "audio", "samples": [0.25, -0.5, 0.75], "sample_rate": 16000, "channels": 1}
CLOSED_TEXT = "Input channel closed — send_input after signal_input_complete/close"


@pytest.fixture
async def session(passthrough):
    s = await rt.create_streaming_session(passthrough)
    yield s
    await s.close()


# ---- creation ------------------------------------------------------------------------------


async def test_session_identity(session):
    assert isinstance(session, rt.PyStreamingSession)
    assert repr(session) == f"PyStreamingSession(session_id='{session.session_id}')"
    assert session.session_id


async def test_sessions_of_separate_calls_have_distinct_ids(passthrough):
    a = await rt.create_streaming_session(passthrough)
    b = await rt.create_streaming_session(passthrough)
    try:
        assert a.session_id != b.session_id
        assert a.control().session_id == a.session_id
        assert b.control().session_id == b.session_id
    finally:
        await a.close()
        await b.close()


@pytest.mark.parametrize(
    "text,exc,message",
    [
        ("{not json", ValueError, "Failed to parse manifest: key must be a string at line 1 column 2"),
        (manifest(("n", "NoSuchNode")), RuntimeError,
         "create_session failed: Execution error: Unknown node type 'NoSuchNode' for node 'n'"),
    ],
)
async def test_creation_failures(text, exc, message):
    with pytest.raises(exc) as e:
        await rt.create_streaming_session(text)
    assert type(e.value) is exc and str(e.value) == message


# ---- sending and receiving ---------------------------------------------------------------------


async def test_values_come_back_on_the_channel_of_their_kind(session):
    await session.send_input("hello")
    assert await session.recv_data() == "hello"
    await session.send_input(AUDIO)
    assert await session.recv_audio() == AUDIO
    await session.send_input(b"\x01\x02")
    assert await session.recv_output() == ("data", b"\x01\x02")
    await session.send_input(AUDIO)
    assert await session.recv_output() == ("audio", AUDIO)
    arr = np.linspace(0, 1, 6, dtype=np.float32).reshape(2, 3)
    await session.send_input(arr)
    kind, out = await session.recv_output()
    assert kind == "data"
    np.testing.assert_array_equal(out, arr)


async def test_recv_output_prefers_audio_when_several_kinds_are_ready(session):
    tap = await session.control().subscribe("p.out")
    for value in ("text first", AUDIO, "marker"):
        await session.send_input(value)
    # The node's outputs are tapped one after another, each after the one before was handed to
    # its output channel: once the tap shows the marker, both earlier values wait there.
    while await asyncio.wait_for(tap.recv(), 5) != "marker":  # None: the tap lagged
        pass
    assert await session.recv_output() == ("audio", AUDIO)
    assert await session.recv_output() == ("data", "text first")
    assert await session.recv_output() == ("data", "marker")


async def test_try_recv_is_non_blocking(session):
    assert session.try_recv_audio() is None  # empty, open
    await session.send_input(AUDIO)
    got = []
    await wait_until(lambda: got.append(session.try_recv_audio()) or got[-1] is not None)
    assert got[-1] == AUDIO
    assert session.try_recv_audio() is None


async def test_try_recv_returns_none_while_a_receive_holds_the_channel(session):
    pending = asyncio.ensure_future(session.recv_output())
    await asyncio.sleep(0.05)  # recv_output now holds all three receive locks
    assert session.try_recv_data() is None
    assert session.try_recv_audio() is None
    await session.send_input("late")
    assert await asyncio.wait_for(pending, 5) == ("data", "late")


async def test_send_input_converts_at_call_time(session):
    with pytest.raises(ValueError, match="Audio data missing 'samples' field"):
        session.send_input({"type": "audio"})  # raised by the call, no awaitable made


def _deeply_nested():
    value = []
    for _ in range(50_000):
        value = [value]
    return value


def _self_referencing():
    d = {"k": 1}
    d["me"] = d
    return d


@pytest.mark.parametrize(
    "make,text",
    [(_deeply_nested, "Python value nested too deeply"),
     (_self_referencing, "Python value contains itself")],
)
async def test_unconvertible_values_are_refused_at_every_entry(session, register, make, text):
    value = make()
    with pytest.raises(ValueError, match=f"^{text}"):
        session.send_input(value)
    with pytest.raises(ValueError, match=f"^{text}"):
        session.control().publish("p.in", value)

    class ReturnsIt:
        def __init__(self, **params):
            pass

        def process(self, data):
            return value

    # A node returning such a value fails its call with the conversion's text (in a pipeline the
    # run fails with that failure, naming the node).
    node_type = register(ReturnsIt, node_type=f"Returns_{make.__name__}")
    with pytest.raises(RuntimeError) as e:
        await rt._testing.run_inline_node(node_type, "r", "{}", ["x"])
    assert str(e.value).startswith(f"Execution error: Python error: ValueError: {text}")
    with pytest.raises(RuntimeError,
                       match=f"Node 'r' failed: Execution error: Python error: ValueError: {text}"):
        await rt.execute_pipeline_with_input(manifest(("r", node_type)), ["x"], None)
    # Nothing is left broken behind the refusals.
    await session.send_input("still fine")
    assert await asyncio.wait_for(session.recv_data(), 5) == "still fine"


async def test_cancelling_a_pending_receive_leaves_the_session_usable(session):
    pending = session.recv_data()
    await asyncio.sleep(0.05)
    assert pending.cancel() is True  # nothing was on its way
    with pytest.raises(asyncio.CancelledError):
        await pending
    await session.send_input("after")
    assert await asyncio.wait_for(session.recv_data(), 5) == "after"


@pytest.mark.parametrize("recv", ["recv_data", "recv_output"])
async def test_receives_cancelled_by_timeouts_lose_no_value(session, recv):
    """Values arrive while receives keep timing out: each value comes out once, in order, either
    from a receive whose cancel came too late or from the next receive."""
    n = 200
    got = []

    async def feed():
        for i in range(n):
            await session.send_input(str(i))
            await asyncio.sleep(0.0007 if i % 3 else 0)  # receives often wait, and time out

    feeder = asyncio.ensure_future(feed())
    while len(got) < n:
        try:
            item = await asyncio.wait_for(getattr(session, recv)(), 0.0005)
        except asyncio.TimeoutError:
            continue
        got.append(item if recv == "recv_data" else item[1])
    await feeder
    assert got == [str(i) for i in range(n)]


async def _receive_with_wait_for(session, recv, got):
    got.append(await asyncio.wait_for(getattr(session, recv)(), 0.05))


async def _receive_with_timeout(session, recv, got):
    async with asyncio.timeout(0.05):
        got.append(await getattr(session, recv)())


async def _receive_once(session, recv, got):
    got.append(await getattr(session, recv)())


async def _receive_for_ever(session, recv, got):
    while True:
        got.append(await getattr(session, recv)())


@pytest.mark.parametrize("recv", ["recv_data", "recv_output"])
@pytest.mark.parametrize("receiver,cancel", [
    (_receive_with_wait_for, False),  # the time-out fires in the same loop pass as the value
    (_receive_with_timeout, False),
    (_receive_once, True),            # a plain task.cancel()
    (_receive_for_ever, True),        # and the cancellation must still end the loop
])
async def test_a_receive_cancelled_once_its_value_is_on_the_way_loses_nothing(
        session, recv, receiver, cancel):
    """The receive waits on the session's worker; the value is handed over to it while the
    event loop is held up, and the receiving task is cancelled (by its time-out or by hand)
    before the loop runs again. The value then reaches the task or the next receive: never
    neither, never both. A cancellation by hand is still carried out."""
    got = []
    task = asyncio.ensure_future(receiver(session, recv, got))
    await asyncio.sleep(0.005)  # the receive is waiting on the worker
    send_from_another_thread(session, "v")
    # The loop is held until the value has been handed over (the receive is queued for the loop)
    # and the time-out has expired.
    hold_loop_until_queued(at_least=0.1)
    if cancel:
        task.cancel()
    outcome = (await asyncio.gather(task, return_exceptions=True))[0]
    if receiver is _receive_for_ever:
        assert isinstance(outcome, asyncio.CancelledError)
    if not got:
        assert isinstance(outcome, (TimeoutError, asyncio.CancelledError)), outcome
        got.append(await asyncio.wait_for(getattr(session, recv)(), 5))
    assert [g if recv == "recv_data" else g[1] for g in got] == ["v"]
    assert session.try_recv_data() is None


async def test_lockstep_frames_come_back_whole_and_in_order(session):
    """Send one, await it: the receive that finds nothing yet polls for its value before it
    waits on the worker; either way every frame comes back once, in order, with its samples."""
    for i in range(300):
        samples = np.full(960, i / 1000.0, dtype=np.float32)
        samples[i % 960] = -1.0
        await session.send_input({"type": "audio", "samples": samples, "sample_rate": 48000,
                                  "channels": 1})
        out = await asyncio.wait_for(session.recv_audio(), 5)
        assert out["sample_rate"] == 48000 and out["channels"] == 1
        assert np.array_equal(np.asarray(out["samples"], dtype=np.float32), samples), i
    assert session.try_recv_audio() is None


async def test_paced_frames_come_back_whole_and_in_order(session):
    """Frames a few milliseconds apart, as a real-time stream sends them, while another task
    keeps the loop's timers busy: a receive that finds nothing yet then polls briefly and sleeps
    until the session's worker has run out of work; every frame still comes back once, in order,
    and the other task keeps running."""
    ticks = 0

    async def ticker():
        nonlocal ticks
        while True:
            await asyncio.sleep(0.0005)
            ticks += 1

    other = asyncio.ensure_future(ticker())
    try:
        for i in range(40):
            samples = np.full(960, i / 100.0, dtype=np.float32)
            await session.send_input({"type": "audio", "samples": samples, "sample_rate": 48000,
                                      "channels": 1})
            out = await asyncio.wait_for(session.recv_audio(), 5)
            assert np.array_equal(np.asarray(out["samples"], dtype=np.float32), samples), i
            await asyncio.sleep(0.002)
    finally:
        other.cancel()
    assert ticks > 0
    assert session.try_recv_audio() is None


async def test_concurrent_sends_keep_their_order(session):
    n = 300  # more than the router's input and output channels hold
    received = []

    async def drain():
        while len(received) < n:
            received.append(await session.recv_data())

    drainer = asyncio.ensure_future(drain())
    for i in range(n):
        await session.send_input(str(i))
    await asyncio.wait_for(drainer, 10)
    assert received == [str(i) for i in range(n)]


# ---- ending ---------------------------------------------------------------------------------


async def test_signal_input_complete_drains_and_ends_the_session(session):
    for word in ("a", "b", "c"):
        await session.send_input(word)
    await session.signal_input_complete()
    with pytest.raises(RuntimeError) as e:
        await session.send_input("too late")
    assert str(e.value) == CLOSED_TEXT
    # Everything sent before comes out, then every kind channel ends without close().
    outputs = []
    while (item := await asyncio.wait_for(session.recv_output(), 5)) is not None:
        outputs.append(item)
    assert outputs == [("data", "a"), ("data", "b"), ("data", "c")]
    assert await session.recv_audio() is None
    await session.signal_input_complete()  # repeatable


async def test_close_is_idempotent_and_everything_answers_none_after(passthrough):
    s = await rt.create_streaming_session(passthrough)
    await s.send_input("queued")
    assert await s.close() is None
    assert await s.close() is None
    assert await s.recv_output() is None
    for recv in (s.recv_audio, s.recv_video, s.recv_data):
        assert await recv() is None
    for try_recv in (s.try_recv_audio, s.try_recv_video, s.try_recv_data):
        assert try_recv() is None
    with pytest.raises(RuntimeError) as e:
        await s.send_input("x")
    assert str(e.value) == CLOSED_TEXT
    assert await s.signal_input_complete() is None


async def test_close_does_not_wait_behind_pending_receives(passthrough):
    s = await rt.create_streaming_session(passthrough)
    pending = [asyncio.ensure_future(f()) for f in (s.recv_audio, s.recv_output, s.recv_data)]
    await asyncio.sleep(0.05)
    await asyncio.wait_for(s.close(), 5)
    assert await asyncio.wait_for(asyncio.gather(*pending), 5) == [None, None, None]


async def test_close_does_not_wait_behind_a_send_that_waits_for_room(passthrough):
    s = await rt.create_streaming_session(passthrough)
    # Nobody drains: the outputs fill up, then the router's input, then a send has to wait.
    pending = None
    for i in range(5000):
        send = s.send_input(str(i))
        done, _ = await asyncio.wait({send}, timeout=0.2)
        if not done:
            pending = send
            break
    assert pending is not None, "the input never filled up"
    await asyncio.wait_for(s.close(), 5)  # well inside the bound close keeps for a stuck session
    with pytest.raises(RuntimeError) as e:
        await asyncio.wait_for(pending, 5)
    assert str(e.value) == CLOSED_TEXT


async def test_dropped_session_is_shut_down(passthrough):
    s = await rt.create_streaming_session(passthrough)
    attach = s.control()
    tap = await attach.subscribe("p.out")
    del s
    await asyncio.sleep(0.01)
    gc.collect()
    # Nothing holds the session any more: it ends, and its tap with it.
    with pytest.raises(StopAsyncIteration, match="tap channel closed"):
        for _ in range(3):
            await asyncio.wait_for(tap.recv(), 5)


async def test_a_node_that_waits_never_runs_on_the_sending_thread(register):
    # A frame sent while the session's worker is idle may be taken through the pipeline on the
    # sending thread, but only through nodes that cannot wait. This node waits for a callback of
    # this very loop: run from send_input, it would wait for good (and fail its check), since the
    # loop cannot run the callback before send_input returns.
    release = threading.Event()
    ran_on = []

    class Gate:
        def __init__(self, **kw):
            pass

        def process(self, data):
            ran_on.append(threading.get_ident())
            assert release.wait(30), "the loop was held up by a send"
            return data

    register(Gate)
    loop = asyncio.get_running_loop()
    s = await rt.create_streaming_session(
        manifest(("a", "PassThrough"), ("g", "Gate"), ("b", "PassThrough")))
    try:
        for i in range(5):
            release.clear()
            loop.call_soon(release.set)
            await s.send_input(f"frame {i}")
            assert await asyncio.wait_for(s.recv_data(), 30) == f"frame {i}"
            await asyncio.sleep(0.005)  # lets the worker go idle before the next frame
        assert len(ran_on) == 5 and threading.get_ident() not in ran_on
    finally:
        await s.close()


CHUNKS_UNDER_TIGHT_BUFFERS = """
import asyncio
import numpy as np
import larkspindle.runtime as rt
from helpers import manifest

CLIP = 48_000  # one second, split into 150 chunks of 320 samples
SIZE = 320

async def main():
    s = await rt.create_streaming_session(manifest(
        ("chunk", "AudioChunkerNode", {"chunk_size": SIZE}), ("a", "PassThrough")))
    try:
        for i in range(20):
            await asyncio.sleep(0.02)  # lets the worker park before the send
            clip = np.arange(CLIP, dtype=np.float32) + i
            await s.send_input({"type": "audio", "samples": clip, "sample_rate": 48_000,
                                "channels": 1})
            got = [await s.recv_audio() for _ in range(CLIP // SIZE)]
            assert np.array_equal(np.concatenate([g["samples"] for g in got]), clip)
    finally:
        await s.close()
    print("delivered")

asyncio.run(main())
"""


def test_a_clip_split_into_more_chunks_than_the_channels_hold_is_delivered_whole():
    # One send whose pass emits far more outputs than the session's channels hold (64-byte
    # buffers): wherever the pass runs, it has to wait for the receives in the middle, and must
    # neither hang the sender nor lose or reorder a chunk.
    out = run_under_tight_buffers(CHUNKS_UNDER_TIGHT_BUFFERS,
                                  "the session hung while its pass waited for room for its outputs")
    assert out.strip() == "delivered"


@pytest.mark.parametrize("recv", ["recv_data", "recv_output"])
async def test_receives_that_wait_before_each_send_get_every_frame_in_order(recv):
    # A receiver that waits before each frame is sent, while the session's worker is idle: the
    # receive's wait may start on this thread and the send's pass run here too; the values still
    # come out one each, in order, and a receive cancelled while it waits takes none of them.
    s = await rt.create_streaming_session(manifest(("a", "PassThrough"), ("b", "PassThrough")))
    try:
        got = []

        async def receive():
            for _ in range(20):
                v = await getattr(s, recv)()
                got.append(v[1] if recv == "recv_output" else v)

        receiver = asyncio.ensure_future(receive())
        for i in range(20):
            await asyncio.sleep(0.003)  # the receive waits, the worker goes idle
            await s.send_input(f"f{i}")
        await asyncio.wait_for(receiver, 30)
        assert got == [f"f{i}" for i in range(20)]

        waiting = asyncio.ensure_future(getattr(s, recv)())
        await asyncio.sleep(0.003)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        await s.send_input("after")
        v = await asyncio.wait_for(getattr(s, recv)(), 30)
        assert (v[1] if recv == "recv_output" else v) == "after"
    finally:
        await s.close()


async def test_inline_coroutine_node_in_a_session(register):
    loop_seen = []

    class Upper:
        def __init__(self, **kw):
            pass

        async def process(self, data):
            loop_seen.append(asyncio.get_running_loop())
            return data.upper()

    register(Upper)
    s = await rt.create_streaming_session(manifest(("u", "Upper")))
    try:
        await s.send_input("shout")
        assert await asyncio.wait_for(s.recv_data(), 5) == "SHOUT"
        assert loop_seen == [asyncio.get_running_loop()]
    finally:
        await s.close()
