"""The runtime core under misuse and load, as a user meets it from Python: node failures at
start-up, a slow consumer of a long-running node, duplicate node ids."""

from __future__ import annotations

import asyncio

import pytest

import larkspindle.runtime as rt
from helpers import manifest


async def test_failing_initialize_fails_create_session_with_the_nodes_error(register):
    class Broken:
        def __init__(self, **params):
            pass

        def initialize(self):
            raise ValueError("model weights missing")

        def process(self, data):
            return data

    register(Broken)
    with pytest.raises(RuntimeError) as e:
        await asyncio.wait_for(
            rt.create_streaming_session(manifest(("p", "PassThrough"), ("b", "Broken"))), 10)
    assert "create_session failed" in str(e.value)
    assert "model weights missing" in str(e.value)


async def test_duplicate_node_ids_are_refused_at_session_build():
    text = manifest(("a", "PassThrough"), ("b", "PassThrough"), ("a", "PassThrough"),
                    connections=[("a", "b")])
    with pytest.raises(RuntimeError) as e:
        await asyncio.wait_for(rt.create_streaming_session(text), 10)
    assert "Duplicate node ID: a" in str(e.value)


async def test_async_generator_under_a_slow_consumer_waits_and_loses_nothing(register):
    # One input makes the node stream far more than every channel between it and the client
    # holds; the client reads slowly, late. Everything arrives, in order.
    total = 3000

    class Streamer:
        def __init__(self, **params):
            pass

        async def process(self, data):
            for i in range(total):
                yield {"type": "text", "data": str(i)}

    register(Streamer, multi_output=True)
    s = await rt.create_streaming_session(manifest(("g", "Streamer")))
    try:
        await s.send_input("go")
        await asyncio.sleep(0.2)  # the node runs ahead until the channels are full
        got = []
        while len(got) < total:
            out = await asyncio.wait_for(s.recv_output(), 10)
            assert out is not None and out[0] == "data"
            got.append(out[1])
        assert got == [str(i) for i in range(total)]
    finally:
        await s.close()
