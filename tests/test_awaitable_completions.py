"""Awaitables completed by the runtime's workers reach the caller's loop in bulk: many at once,
from several workers, while the loop is itself completing others. None may be lost, delivered
twice or handed to the wrong caller, and a cancelled one must not take a value."""

from __future__ import annotations

import asyncio
import gc
import time
import uuid
import weakref

import pytest

import larkspindle.runtime as rt
from helpers import (hold_loop_until_queued, manifest, send_from_another_thread,
                     sends_from_another_thread)

SESSIONS = 12
FRAMES = 40


def frame(session: int, n: int) -> dict:
    # The rate tells which session and frame a value belongs to.
    return {"type": "audio", "samples": [float(n)], "sample_rate": 1000 + session * 100 + n,
            "channels": 1}


async def test_many_pending_receives_each_get_their_own_value(passthrough):
    sessions = [await rt.create_streaming_session(passthrough) for _ in range(SESSIONS)]
    try:
        # Every receive waits first, so each one completes through the loop's completion queue.
        receives = [asyncio.ensure_future(s.recv_audio()) for s in sessions]
        await asyncio.sleep(0)
        await asyncio.gather(*(s.send_input(frame(i, 0)) for i, s in enumerate(sessions)))
        got = await asyncio.gather(*receives)
        assert [o["sample_rate"] for o in got] == [1000 + i * 100 for i in range(SESSIONS)]

        # Pipelined on every session at once: each keeps its own order.
        async def stream(i: int, s) -> list[int]:
            sender = asyncio.ensure_future(
                asyncio.gather(*(s.send_input(frame(i, n)) for n in range(1, FRAMES))))
            rates = [(await s.recv_audio())["sample_rate"] for _ in range(1, FRAMES)]
            await sender
            return rates

        results = await asyncio.gather(*(stream(i, s) for i, s in enumerate(sessions)))
        for i, rates in enumerate(results):
            assert rates == [1000 + i * 100 + n for n in range(1, FRAMES)]
    finally:
        for s in sessions:
            await s.close()


async def test_sends_not_awaited_one_by_one_arrive_in_call_order(passthrough):
    # More frames than the input channel holds: later calls find it full, wait on the worker,
    # and the ones after them must queue behind rather than slip into room that frees up.
    s = await rt.create_streaming_session(passthrough)
    try:
        n = 200
        sends = [s.send_input(frame(0, i)) for i in range(n)]
        rates = [(await s.recv_audio())["sample_rate"] for _ in range(n)]
        await asyncio.gather(*sends)
        assert rates == [1000 + i for i in range(n)]
    finally:
        await s.close()


def test_a_send_that_went_in_at_once_answers_every_caller_alike_and_goes_with_its_loop(
        passthrough):
    seen = []

    async def main():
        s = await rt.create_streaming_session(passthrough)
        try:
            a, b = s.send_input(frame(0, 1)), s.send_input(frame(0, 2))
            assert a.cancel() is False  # done already: one caller cannot take it from another
            assert (await a, await b, await a) == (None, None, None)
            assert b.done() and not b.cancelled() and b.result() is None
            assert [(await s.recv_audio())["sample_rate"] for _ in range(2)] == [1001, 1002]
            seen.append(weakref.ref(asyncio.get_running_loop()))
        finally:
            await s.close()

    asyncio.run(main())
    asyncio.run(main())  # a second loop gets answers of its own
    # A session's worker may still let go of its last references after the loop has ended (they
    # are released once this thread runs Python again): wait for that, within a deadline.
    deadline = time.monotonic() + 10
    while True:
        gc.collect()
        if [ref() for ref in seen] == [None, None] or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    assert [ref() for ref in seen] == [None, None]


async def test_cancelled_receives_among_completing_ones_lose_nothing(passthrough):
    s = await rt.create_streaming_session(passthrough)
    try:
        for n in range(FRAMES):
            pending = asyncio.ensure_future(s.recv_audio())
            await asyncio.sleep(0)
            await s.send_input(frame(0, n))
            if n % 2:
                pending.cancel()
            try:
                out = await pending
            except asyncio.CancelledError:
                out = await s.recv_audio()  # the value the cancelled receive took comes back
            assert out["sample_rate"] == 1000 + n
        assert s.try_recv_audio() is None
    finally:
        await s.close()


async def test_a_receive_polls_only_while_the_loop_has_nothing_else_to_do():
    """A receive that finds nothing may busy-wait for its value only in a window in which the
    event loop would otherwise sit idle: never while a callback is ready or a timer is due, and
    never past the loop's next timer."""
    loop = asyncio.get_running_loop()
    limit = 100.0  # microseconds
    window, watched = rt._testing.loop_idle_window(limit)
    assert (window, watched) == (limit, True)  # nothing pending

    cases = [
        ("a callback ready", lambda: loop.call_soon(lambda: None), lambda w: w == 0),
        ("a timer already due", lambda: loop.call_at(loop.time() - 1, lambda: None),
         lambda w: w == 0),
        ("a timer due within the limit", lambda: loop.call_later(50e-6, lambda: None),
         lambda w: w < 50),
        ("a timer due long after", lambda: loop.call_later(10, lambda: None),
         lambda w: w == limit),
    ]
    for name, schedule, expected in cases:
        handle = schedule()
        window, _ = rt._testing.loop_idle_window(limit)
        handle.cancel()
        await asyncio.sleep(0)  # let the loop drop what was scheduled
        assert expected(window), f"{name}: window {window} us"


async def test_a_loop_whose_internals_are_missing_or_changed_gives_no_window_to_poll_in():
    """The idle window is read from the loop's ready queue and timer heap, which asyncio does not
    publish: where they are missing or not what they were, the window is empty, so nothing polls
    or takes a pass on the loop's thread on their word."""
    loop = asyncio.get_running_loop()
    limit = 100.0  # microseconds
    missing = object()
    timer = loop.call_later(10, lambda: None)

    def replace(owner, name, value):
        old = getattr(owner, name)
        if value is missing:
            delattr(owner, name)
        else:
            setattr(owner, name, value)
        return lambda: setattr(owner, name, old)

    cases = [
        ("no ready queue", lambda: replace(loop, "_ready", missing)),
        ("a ready queue without a length", lambda: replace(loop, "_ready", object())),
        ("no timer heap", lambda: replace(loop, "_scheduled", missing)),
        ("a timer heap that is not a list", lambda: replace(loop, "_scheduled", ())),
        # The heap's first timer (the one above, or one due sooner) is the one read.
        ("a timer without its due time", lambda: replace(loop._scheduled[0], "_when", missing)),
        ("a due time that is not a number",
         lambda: replace(loop._scheduled[0], "_when", "later")),
    ]
    try:
        for name, change in cases:
            restore = change()
            try:
                window, _ = rt._testing.loop_idle_window(limit)
            finally:
                restore()  # before the loop runs again: it needs what was changed
            assert window == 0, f"{name}: window {window} us"
        window, _ = rt._testing.loop_idle_window(limit)
        assert window == limit  # everything back: the window is whole again
    finally:
        timer.cancel()


@pytest.fixture
def passes_on_the_loops_thread():
    """Pins where a send's pass runs to the sending thread, whenever the session's worker is
    parked, and lets the pass run to its end there (its steps bound it, not the time): the timed
    policy that otherwise decides (base::InlinePassPolicy) sends every pass to the worker, or cuts
    it short, on a slow or busy host (a sanitizer build under load), and that choice is not what
    the test is about."""
    rt._testing.pin_inline_pass("sender")
    try:
        yield
    finally:
        rt._testing.pin_inline_pass(None)


async def test_a_receive_a_send_on_the_loops_thread_completes_is_handed_over_before_it_returns(
        passthrough, passes_on_the_loops_thread):
    """A send whose pass runs on the loop's own thread (the session's parked worker lent to it)
    and completes a receive of this loop hands that receive over before the send returns, rather
    than waking the loop to do it a turn later. The pass runs there only when the session's
    worker is parked, which a frame may find it not yet (it polls for more work for a moment
    before it parks), so that is asserted of each frame whose pass ran there, and at least one of
    many must; every frame arrives, in order, either way."""
    s = await rt.create_streaming_session(passthrough)
    try:
        ran_here = 0
        for n in range(FRAMES):
            waiting = s.recv_audio()
            await asyncio.sleep(0)
            assert not waiting.done()
            before = rt._testing.pinned_passes_here()
            await s.send_input(frame(0, n))  # a completed awaitable: awaiting it does not yield
            if rt._testing.pinned_passes_here() > before:
                ran_here += 1
                assert waiting.done(), f"frame {n} of {FRAMES}, {ran_here} passes here"
            assert (await waiting)["sample_rate"] == 1000 + n
        assert ran_here >= 1
    finally:
        await s.close()


def hold_loop_until_passed() -> None:
    """Holds the loop's thread until a receive waiting on a worker has finished and is queued for
    the loop; a value sent to another session before it has passed its pipeline by then. Nothing
    shows that without taking the value, so that part is a margin of time."""
    hold_loop_until_queued()
    time.sleep(0.02)


async def test_a_ready_value_is_handed_over_behind_finished_awaitables_not_yet_delivered(
        passthrough):
    """Awaiting a completed awaitable does not yield to the loop, so a task draining outputs
    that are ready would keep a task whose awaitable has finished (but is still queued for the
    loop) waiting until it drains everything. A receive that finds a value then answers behind
    the queued ones; the value is already taken, so cancelling it is refused and it still
    arrives."""
    a = await rt.create_streaming_session(passthrough)
    b = await rt.create_streaming_session(passthrough)
    try:
        # Nothing queued: a value that is ready comes back completed.
        await a.send_input(frame(0, 0))
        first = await a.recv_audio()
        assert first["sample_rate"] == 1000

        waiting = b.recv_audio()  # waits on the worker
        await asyncio.sleep(0)
        order = []
        waiting.add_done_callback(lambda _: order.append("b"))
        await a.send_input(frame(0, 1))
        send_from_another_thread(b, frame(1, 0))
        hold_loop_until_passed()

        behind = a.recv_audio()
        assert not behind.done()
        behind.add_done_callback(lambda _: order.append("a"))
        assert behind.cancel() is False
        assert (await behind)["sample_rate"] == 1001
        assert (await waiting)["sample_rate"] == 1100
        assert order == ["b", "a"]

        # recv_output does the same.
        waiting = b.recv_output()
        await asyncio.sleep(0)
        await a.send_input(frame(0, 2))
        send_from_another_thread(b, frame(1, 1))
        hold_loop_until_passed()
        behind = a.recv_output()
        assert not behind.done()
        kind, value = await behind
        assert (kind, value["sample_rate"]) == ("audio", 1002)
        assert (await waiting)[1]["sample_rate"] == 1101
    finally:
        await a.close()
        await b.close()


async def test_a_backlog_of_completions_is_handed_over_a_slice_per_turn_of_the_loop(passthrough):
    """Awaitables finished while the loop was held up by something else are handed over a slice
    of time per turn of the loop, with its other callbacks run in between, instead of all in one
    callback that holds back every timer behind it; none is lost or reordered on the way. The
    slice is set to nothing here, so every turn hands over exactly one."""
    loop = asyncio.get_running_loop()
    sessions = [await rt.create_streaming_session(passthrough) for _ in range(SESSIONS)]
    rt._testing.set_completion_slice(0.0)
    try:
        receives = [asyncio.ensure_future(s.recv_audio()) for s in sessions]
        await asyncio.sleep(0)
        sends_from_another_thread([(s, frame(i, 0)) for i, s in enumerate(sessions)])
        hold_loop_until_queued(at_least=0.2)  # every pass finishes meanwhile

        seen: list[int] = []

        def tick() -> None:
            done = sum(r.done() for r in receives)
            seen.append(done)
            if done < SESSIONS:
                loop.call_soon(tick)

        loop.call_soon(tick)
        got = await asyncio.gather(*receives)
        assert [o["sample_rate"] for o in got] == [1000 + i * 100 for i in range(SESSIONS)]
        # The ticker ran between the hand-overs, so it saw them arrive one by one.
        assert len({n for n in seen if 0 < n < SESSIONS}) >= SESSIONS // 2, seen
    finally:
        rt._testing.set_completion_slice(1000.0)
        for s in sessions:
            await s.close()


def built_frames(samples: int) -> int:
    """How many lists of `samples` floats the interpreter holds right now."""
    return sum(1 for o in gc.get_objects()
               if type(o) is list and len(o) == samples and type(o[0]) is float)


async def test_received_values_are_built_when_their_callers_take_them(passthrough):
    """Receives finished together are handed over in one turn of the loop; each value is built
    when its caller takes it (the awaiting task as it resumes, result(), exception()), not the
    whole batch at once, and it is built once."""
    samples = 960
    sessions = [await rt.create_streaming_session(passthrough) for _ in range(SESSIONS)]
    try:
        receives = [s.recv_audio() for s in sessions]  # waiting on the workers; nobody awaits
        await asyncio.sleep(0)
        sends_from_another_thread([
            (s, {"type": "audio", "samples": [float(i)] * samples, "sample_rate": 1000 + i * 100,
                 "channels": 1}) for i, s in enumerate(sessions)])
        hold_loop_until_queued(at_least=0.2)  # every pass finishes meanwhile
        done, _ = await asyncio.wait(receives)
        assert len(done) == SESSIONS
        before = built_frames(samples)
        assert before == 0, f"{before} values built before anyone took them"

        first = receives[0].result()
        assert built_frames(samples) == 1
        assert receives[0].result() is first
        assert receives[1].exception() is None  # asks for the value, so builds it
        assert built_frames(samples) == 2
        got = await asyncio.gather(*receives)
        assert [(o["sample_rate"], o["samples"][0]) for o in got] == [
            (1000 + i * 100, float(i)) for i in range(SESSIONS)]
    finally:
        for s in sessions:
            await s.close()


async def test_a_failure_taken_through_a_waiting_receive_is_its_exception(register):
    """A node's failure reaching a receive that waited is the future's exception for every way of
    taking it: exception(), result(), await, and gather (which asks exception() first)."""
    class Raises:
        def __init__(self, **kw):
            pass

        def process(self, data):
            raise RuntimeError("always")

    name = register(Raises, node_type=f"Always_{uuid.uuid4().hex[:8]}")
    session = await rt.create_streaming_session(manifest(("r", name)))
    try:
        for n in range(2):
            pending = session.recv_data()
            await asyncio.sleep(0)
            await session.send_input(f"x{n}")
            await asyncio.wait([pending])
            exc = pending.exception()
            assert isinstance(exc, RuntimeError) and str(exc).startswith("Node 'r' failed: ")
            with pytest.raises(RuntimeError, match="^Node 'r' failed: "):
                pending.result()
            with pytest.raises(RuntimeError, match="^Node 'r' failed: "):
                await (pending if n == 0 else asyncio.gather(pending))
    finally:
        await session.close()
