"""Shared helpers of the Python tests."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import larkspindle.runtime as rt

TESTS = Path(__file__).resolve().parent
RUNNER_MODULE = b"larkspindle.core.multiprocessing.runner"


def manifest(*nodes, connections=()) -> str:
    """A manifest of `nodes` ((id, type) or (id, type, params)), chained in the order given
    unless `connections` names the edges."""
    specs = []
    for n in nodes:
        spec = {"id": n[0], "node_type": n[1]}
        if len(n) > 2:
            spec["params"] = n[2]
        specs.append(spec)
    if not connections:
        connections = [(a[0], b[0]) for a, b in zip(nodes, nodes[1:])]
    return json.dumps({
        "version": "v1",
        "metadata": {"name": "test"},
        "nodes": specs,
        "connections": [{"from": a, "to": b} for a, b in connections],
    })


def manifest_of(nodes: list[dict], connections=()) -> str:
    """A manifest of whole node entries; `connections` are (from, to) pairs or whole connection
    entries (with ports)."""
    return json.dumps({
        "version": "v1",
        "metadata": {"name": "test"},
        "nodes": list(nodes),
        "connections": [c if isinstance(c, dict) else {"from": c[0], "to": c[1]}
                        for c in connections],
    })


async def run_stream(manifest_json: str, inputs: list, *, until=None, limit: float = 30.0) -> list:
    """Sends `inputs` to a new session while draining every output, and answers the outputs.

    Without `until`: signals the end of the input and collects until the session ends
    (recv_output answers None), so nothing is cut off by timing; fails after `limit` seconds.
    With `until`: collects until `until(outputs)` holds, the outputs end or `limit` passes.
    The session is closed either way."""
    session = await rt.create_streaming_session(manifest_json)
    outputs: list = []
    arrived = asyncio.Event()

    async def drain():
        try:
            while (item := await session.recv_output()) is not None:
                outputs.append(item)
                arrived.set()
        finally:
            arrived.set()

    drainer = asyncio.create_task(drain())
    try:
        for value in inputs:
            await session.send_input(value)
        if until is None:
            await session.signal_input_complete()
            await asyncio.wait_for(asyncio.shield(drainer), limit)
        else:
            loop = asyncio.get_running_loop()
            deadline = loop.time() + limit
            while not until(outputs) and not drainer.done():
                arrived.clear()
                try:
                    await asyncio.wait_for(arrived.wait(), max(0.0, deadline - loop.time()))
                except asyncio.TimeoutError:
                    break
    finally:
        await session.close()
        await asyncio.wait_for(drainer, 10.0)
    return outputs


async def polls(limit: float = 10.0, interval: float = 0.01):
    """Yields at once and then every `interval` seconds until `limit` seconds have passed: the
    body of an `async for` checks its condition and breaks once it holds. The limit only bounds
    a failing test; it is never what a test asserts on."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + limit
    while True:
        yield
        if loop.time() >= deadline:
            return
        await asyncio.sleep(interval)


async def wait_until(condition, limit: float = 10.0, interval: float = 0.01) -> None:
    """Waits until `condition()` holds; fails the test when it does not within `limit` seconds."""
    async for _ in polls(limit, interval):
        if condition():
            return
    raise AssertionError("condition not reached")


def hold_loop_until_queued(at_least: float = 0.0, limit: float = 10.0) -> None:
    """Holds the event loop's thread until an awaitable a worker has completed is queued for the
    loop (not yet delivered), and for `at_least` seconds in any case."""
    start = time.monotonic()
    while not rt._testing.loop_has_queued() or time.monotonic() - start < at_least:
        assert time.monotonic() - start < limit, "nothing was queued for the loop"
        time.sleep(0.001)


def send_from_another_thread(session, value) -> None:
    """Sends `value` to `session` from a thread with a loop of its own, holding this loop's thread
    meanwhile: a receive of this loop that the frame completes is queued for this loop (as one
    completed on a worker is) instead of being handed over by a send on this loop's thread."""
    sends_from_another_thread([(session, value)])


def sends_from_another_thread(sends: list) -> None:
    """send_from_another_thread for each (session, value) of `sends`, in order."""
    failed = []

    async def send():
        for session, value in sends:
            await session.send_input(value)

    def run():
        try:
            asyncio.run(send())
        except BaseException as e:  # noqa: BLE001 - raised again on the test's thread
            failed.append(e)

    sender = threading.Thread(target=run)
    sender.start()
    sender.join(timeout=30)
    assert not sender.is_alive(), "the send from another thread did not return"
    if failed:
        raise failed[0]


def children_import_test_nodes(monkeypatch) -> None:
    """Python node children import the test node classes from tests/ (and the client package
    from the source tree) and run on this interpreter."""
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(TESTS), str(TESTS.parent / "python")]))
    monkeypatch.setenv("PYTHON_EXECUTABLE", sys.executable)


def runner_pids(node_id: str, *, living: bool = False) -> list[int]:
    """The runner processes of node `node_id`, found by their command lines in /proc. With
    `living`, one that has exited but is not reaped yet (a zombie) is passed over."""
    pids = []
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            argv = (d / "cmdline").read_bytes().split(b"\0")
            state = (d / "stat").read_text().rsplit(")", 1)[1].split()[0] if living else ""
        except OSError:
            continue
        if node_id.encode() in argv and RUNNER_MODULE in argv and state != "Z":
            pids.append(int(d.name))
    return pids


def run_under_tight_buffers(script: str, hang: str) -> str:
    """Runs `script` in a fresh interpreter whose sessions' channels hold 64 bytes (the tests'
    modules and this package importable, logging off) and answers its standard output; a run
    that does not end within two minutes fails the test with `hang`, one that fails with its
    error output."""
    import pytest

    package_root = str(Path(rt.__file__).resolve().parent.parent)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(TESTS), package_root]),
               PYTHON_EXECUTABLE=sys.executable, LARKSPINDLE_SESSION_BUFFER_BYTES="64",
               LARKSPINDLE_LOG="off")
    try:
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              env=env, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail(hang)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout
