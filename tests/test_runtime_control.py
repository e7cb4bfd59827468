"""The control attach of a live session: addresses, publish, taps (PySubscription), intercepts
(PyInterceptSession) and node states."""

from __future__ import annotations

import asyncio
import gc

import pytest

import larkspindle.runtime as rt
from helpers import manifest




@pytest.fixture
async def live(passthrough):
    s = await rt.create_streaming_session(passthrough)
    yield s, s.control()
    await s.close()


async def no_value_within(coro, seconds=0.3):
    task = asyncio.ensure_future(coro)
    done, _ = await asyncio.wait({task}, timeout=seconds)
    if done:
        return task.result()
    task.cancel()
    return "nothing"


# ---- the attach itself ---------------------------------------------------------------------


async def test_attach_identity_and_independence(live):
    session, attach = live
    other = session.control()
    assert other is not attach
    for a in (attach, other):
        assert isinstance(a, rt.PyAttachedSession)
        assert a.session_id == session.session_id
        assert repr(a) == f"PyAttachedSession(session_id='{session.session_id}')"


async def test_control_of_an_ended_session_raises(passthrough):
    s = await rt.create_streaming_session(passthrough)
    sid = s.session_id
    await s.close()
    with pytest.raises(rt.SessionNotFoundError) as e:
        s.control()
    assert str(e.value) == (
        f'session "{sid}" not found in process-global SessionControlBus; was the session '
        "created via create_streaming_session()?")
    assert isinstance(e.value, RuntimeError)


# ---- addresses -------------------------------------------------------------------------------

ADDRESS_ERRORS = [
    ("abc", "invalid control address \"abc\"; expected 'node.in[.port]' or 'node.out[.port]'"),
    (".in", "invalid control address \".in\": empty node_id"),
    ("n.IN", "invalid direction \"IN\" in address \"n.IN\"; expected 'in' or 'out'"),
    ("n..out", "invalid direction \"\" in address \"n..out\"; expected 'in' or 'out'"),
]


@pytest.mark.parametrize("address,text", ADDRESS_ERRORS)
async def test_bad_addresses_raise_at_call_time(live, address, text):
    _, attach = live
    for call in (lambda: attach.subscribe(address), lambda: attach.publish(address, "x"),
                 lambda: attach.intercept(address, 10)):
        with pytest.raises(rt.ControlAddressError) as e:
            call()
        assert str(e.value) == text and isinstance(e.value, ValueError)


@pytest.mark.parametrize(
    "call,text",
    [
        (lambda a: a.publish("p.out", object()), "publish requires an '.in' address"),
        (lambda a: a.publish_out("p.in", "x"),
         "publish_out requires an '.out' address (use publish for '.in')"),
        (lambda a: a.subscribe("p.in"), "subscribe requires an '.out' address"),
        (lambda a: a.subscribe_in("p.out.port"),
         "subscribe_in requires an '.in' address (use subscribe for '.out')"),
    ],
)
async def test_wrong_direction_is_refused_before_data_is_converted(live, call, text):
    _, attach = live
    with pytest.raises(rt.ControlAddressError) as e:
        call(attach)
    assert str(e.value) == text


async def test_unconvertible_data_raises_at_call_time(live):
    _, attach = live
    with pytest.raises(ValueError, match="Audio data missing 'samples' field"):
        attach.publish("p.in", {"type": "audio"})


# ---- publish and taps ------------------------------------------------------------------------


async def test_publish_reaches_the_node_and_its_tap(live):
    session, attach = live
    tap = await attach.subscribe("p.out")
    assert isinstance(tap, rt.PySubscription) and repr(tap) == "PySubscription(active)"
    assert await attach.publish("p.in", {"n": 1}) is None
    expected = {"type": "json", "value": {"n": 1}}
    assert await asyncio.wait_for(session.recv_data(), 5) == expected
    assert await asyncio.wait_for(tap.recv(), 5) == expected


async def test_publish_out_feeds_subscribers_without_the_router(live):
    session, attach = live
    tap = await attach.subscribe("p.out.side")
    await attach.publish_out("p.out.side", "injected")
    assert await asyncio.wait_for(tap.recv(), 5) == "injected"
    assert await no_value_within(session.recv_data()) == "nothing"


async def test_tap_that_fell_behind_reports_the_lag_then_continues(live):
    session, attach = live
    tap = await attach.subscribe("p.out")
    n = 1100  # more than a tap holds

    async def drain_outputs():
        for _ in range(n):
            await session.recv_data()

    drainer = asyncio.ensure_future(drain_outputs())
    for i in range(n):
        await session.send_input(str(i))
    await asyncio.wait_for(drainer, 20)
    assert await tap.recv() is None  # the lag
    first = await tap.recv()
    assert first == str(n - 1024)  # the oldest value still held
    assert await tap.recv() == str(n - 1023)


async def test_tap_ends_with_stop_async_iteration_when_the_session_ends(passthrough):
    s = await rt.create_streaming_session(passthrough)
    attach = s.control()
    tap = await attach.subscribe("p.out")
    await s.close()
    for _ in range(2):
        with pytest.raises(StopAsyncIteration, match="^tap channel closed$"):
            await asyncio.wait_for(tap.recv(), 5)
    assert repr(tap) == "PySubscription(active)"


# ---- intercepts --------------------------------------------------------------------------------


async def test_intercept_pass_replace_and_drop(live):
    session, attach = live
    sess = await attach.intercept("p.out", 5000)
    assert isinstance(sess, rt.PyInterceptSession)
    assert repr(sess) == "PyInterceptSession(active)"

    async def one(value, kind, replacement):
        await session.send_input(value)
        cid, data = await asyncio.wait_for(sess.recv(), 5)
        assert isinstance(cid, int) and data == value
        assert await sess.complete(cid, kind, replacement) is None
        return cid

    await one("pass me", 0, object())  # the replacement is ignored, never converted
    assert await asyncio.wait_for(session.recv_data(), 5) == "pass me"
    await one("replace me", 1, "replaced")
    assert await asyncio.wait_for(session.recv_data(), 5) == "replaced"
    cid = await one("drop me", 2, None)
    assert await no_value_within(session.recv_data()) == "nothing"
    # An id already answered changes nothing.
    assert await sess.complete(cid, 0, None) is None
    assert await no_value_within(session.recv_data()) == "nothing"


async def test_dropping_the_intercept_lets_frames_flow(live):
    session, attach = live
    sess = await attach.intercept("p.out", 60_000)
    del sess
    await asyncio.sleep(0.01)  # the step that awaited the handle has ended and let it go
    gc.collect()
    await session.send_input("free")
    assert await asyncio.wait_for(session.recv_data(), 5) == "free"


async def test_dropping_or_replacing_an_intercept_releases_the_frame_it_holds(passthrough):
    # With an hour's deadline the held frame would otherwise wait that hour, and so would close.
    s = await rt.create_streaming_session(passthrough)
    attach = s.control()
    older = await attach.intercept("p.out", 3_600_000)
    await s.send_input("held by the older")
    cid, data = await asyncio.wait_for(older.recv(), 5)
    assert data == "held by the older"
    newer = await attach.intercept("p.out", 3_600_000)  # replaces it: its frame goes on
    assert await asyncio.wait_for(s.recv_data(), 5) == "held by the older"
    assert await older.complete(cid, 2, None) is None  # too late: changes nothing

    # Dropping the older handle leaves the newer intercept in place.
    del older
    await asyncio.sleep(0.01)
    gc.collect()
    await s.send_input("held by the newer")
    cid, data = await asyncio.wait_for(newer.recv(), 5)
    assert data == "held by the newer"
    del newer
    await asyncio.sleep(0.01)
    gc.collect()
    assert await asyncio.wait_for(s.recv_data(), 5) == "held by the newer"
    await asyncio.wait_for(s.close(), 5)


async def test_intercept_deadline_passes_frames_through(live):
    session, attach = live
    sess = await attach.intercept("p.out", 0)
    await session.send_input("unanswered")
    assert await asyncio.wait_for(session.recv_data(), 5) == "unanswered"
    del sess


@pytest.mark.parametrize("deadline_ms", [10**13, 2**63, 2**64 - 1])
async def test_huge_intercept_deadlines_wait_for_the_answer(live, deadline_ms):
    # Deadlines past what a nanosecond clock holds saturate: they never wrap into one that has
    # already passed (which would let every frame through unanswered).
    session, attach = live
    sess = await attach.intercept("p.out", deadline_ms)
    await session.send_input("held")
    cid, data = await asyncio.wait_for(sess.recv(), 5)
    assert data == "held"
    assert await sess.complete(cid, 1, "answered") is None
    assert await asyncio.wait_for(session.recv_data(), 5) == "answered"


@pytest.mark.parametrize(
    "args,exc,text",
    [
        ((1, 1, None), ValueError, "decision_kind=1 (replace) requires a replacement object"),
        ((1, 3, None), ValueError,
         "invalid intercept decision_kind 3; expected 0=pass, 1=replace, 2=drop"),
        ((1, 256, None), OverflowError, "out of range integral type conversion attempted"),
        ((1, -1, None), OverflowError, "out of range integral type conversion attempted"),
        ((-1, 0, None), OverflowError, None),
        (("1", 0, None), TypeError, "argument 'correlation_id': "),
        ((1, 1, {"type": "audio"}), ValueError, "Audio data missing 'samples' field"),
    ],
)
async def test_complete_checks_its_arguments_at_call_time(live, args, exc, text):
    _, attach = live
    sess = await attach.intercept("p.out", 1000)
    with pytest.raises(exc) as e:
        sess.complete(*args)
    assert type(e.value) is exc
    if text is not None:
        assert str(e.value).startswith(text)


async def test_intercept_argument_and_direction_errors(live):
    _, attach = live
    with pytest.raises(OverflowError):
        attach.intercept("p.out", -1)
    with pytest.raises(TypeError, match="^argument 'deadline_ms': "):
        attach.intercept("p.out", "10")
    with pytest.raises(RuntimeError, match="^intercept failed: "):
        await attach.intercept("p.in", 10)  # refused by the control plane, when awaited


async def test_intercept_recv_ends_with_none_when_the_session_ends(passthrough):
    s = await rt.create_streaming_session(passthrough)
    sess = await s.control().intercept("p.out", 1000)
    pending = asyncio.ensure_future(sess.recv())
    await asyncio.sleep(0.05)
    await s.close()
    assert await asyncio.wait_for(pending, 5) is None
    assert await asyncio.wait_for(sess.recv(), 5) is None
    assert await sess.complete(7, 0, None) is None


# ---- node states ------------------------------------------------------------------------------


async def test_node_state_values(live):
    session, attach = live
    for state in (0, 1, 2, 3):
        assert await attach.set_node_state("p", state) is None
    assert await attach.clear_node_state("p") is None
    with pytest.raises(ValueError, match="^unknown NodeState value 4; expected 0-3$"):
        attach.set_node_state("p", 4)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        attach.set_node_state("p", 256)
    with pytest.raises(TypeError, match="^argument 'node_id': "):
        attach.clear_node_state(3)
    await session.send_input("still flowing")
    assert await asyncio.wait_for(session.recv_data(), 5) == "still flowing"
