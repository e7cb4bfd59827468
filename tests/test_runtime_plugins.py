"""load_plugin / list_loaded_plugins with the in-tree test node library, and its node types run in
pipelines and sessions.

The library is built by the C++ test build (cpp/larkspindle/abi, target lk_test_plugin_full).
Point LARKSPINDLE_TEST_PLUGIN_FULL at it, or build the default `build` directory; the tests skip
when neither is there.
"""

from __future__ import annotations

import asyncio
import json
import os
import time
from pathlib import Path

import pytest

import larkspindle.runtime as rt
from helpers import manifest



ROOT = Path(__file__).resolve().parent.parent
FULL_TYPES = ["full_echo", "params_probe", "init_probe", "multi_only", "failing",
              "refuses_create", "slow", "keeps_sink", "panicking", "late_pusher", "batcher"]


def find_full_plugin() -> Path | None:
    given = os.environ.get("LARKSPINDLE_TEST_PLUGIN_FULL")
    if given:
        return Path(given)
    candidate = ROOT / "build" / "cpp" / "larkspindle" / "abi" / "lk_test_plugin_full.so"
    return candidate if candidate.is_file() else None


@pytest.fixture(scope="module")
def full_plugin() -> str:
    path = find_full_plugin()
    if path is None or not path.is_file():
        pytest.skip("test node library lk_test_plugin_full.so not built "
                    "(set LARKSPINDLE_TEST_PLUGIN_FULL or build ./build with tests)")
    return str(path)


def test_load_is_idempotent_and_listed_once(full_plugin):
    assert rt.load_plugin(full_plugin) == FULL_TYPES
    # The same path again, also spelled differently, answers the same list and loads nothing.
    assert rt.load_plugin(full_plugin) == FULL_TYPES
    assert rt.load_plugin(full_plugin.replace("/abi/", "/abi/./", 1)) == FULL_TYPES
    entries = [e for e in rt.list_loaded_plugins() if e[0] == full_plugin]
    assert entries == [(full_plugin, FULL_TYPES)]
    assert all(isinstance(e, tuple) and len(e) == 2 for e in rt.list_loaded_plugins())


async def test_sessions_created_after_loading_run_its_node_types(full_plugin):
    rt.load_plugin(full_plugin)
    s = await rt.create_streaming_session(manifest(("echo", "full_echo")))
    try:
        await s.send_input("through the plugin")
        assert await asyncio.wait_for(s.recv_output(), 5) == ("data", "through the plugin")
        await s.send_input({"type": "audio", "samples": [0.5], "sample_rate": 8000, "channels": 1})
        assert (await asyncio.wait_for(s.recv_audio(), 5))["samples"] == [0.5]
    finally:
        await s.close()


async def test_plugin_node_types_reach_streaming_sessions_only(full_plugin):
    rt.load_plugin(full_plugin)
    # One-shot runs and the listing build their executors without the loaded libraries.
    listed = await rt.list_registered_node_types()
    assert "PassThrough" in listed
    assert not set(FULL_TYPES) & set(listed)
    with pytest.raises(RuntimeError) as e:
        await rt.execute_pipeline_with_input(manifest(("echo", "full_echo")), ["x"], None)
    assert str(e.value) == ("Execution failed: Execution error: Unknown node type 'full_echo' "
                            "for node 'echo'")
    s = await rt.create_streaming_session(manifest(("p", "PassThrough"), ("echo", "full_echo")))
    try:
        await s.send_input("x")
        assert await asyncio.wait_for(s.recv_data(), 5) == "x"
    finally:
        await s.close()


async def test_a_call_that_never_stops_emitting_streams_and_closes(full_plugin):
    # The library pushes from inside one call without end: its outputs stream to the consumer
    # under back-pressure (memory stays bounded) and close ends the call and the session.
    rt.load_plugin(full_plugin)
    s = await rt.create_streaming_session(
        json.dumps({"version": "v1", "metadata": {"name": "endless"},
                    "nodes": [{"id": "echo", "node_type": "full_echo",
                               "params": {"repeat": 10**15}}],
                    "connections": []}))
    await s.send_input("again")
    for _ in range(3000):
        assert await asyncio.wait_for(s.recv_data(), 10) == "again"
    started = time.monotonic()
    await asyncio.wait_for(s.close(), 20)
    assert time.monotonic() - started < 8  # not the close's own give-up time
