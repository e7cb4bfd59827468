"""A node's failure reaches the session's client: from the caller's side, every kind of node
failure shows up as an ("error", {"node_id", "error"}) item of recv_output within a second, in
order with the outputs, and the session goes on serving later turns."""

from __future__ import annotations

import asyncio
import json
import os
import signal
import socket
import uuid

import pytest

import larkspindle.runtime as rt
from helpers import children_import_test_nodes, manifest, polls, runner_pids, wait_until
from llm_server import LlmServer, error_reply, openai_chunk, reset_reply

END = "<|text_end|>"
KEY = "sk-test-0123456789abcdefWXYZ"


@pytest.fixture(autouse=True)
def child_env(monkeypatch):
    children_import_test_nodes(monkeypatch)
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)


def free_port() -> int:
    """A loopback port nothing listens on (closed again at once)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def until_error(session, within=1.0):
    """The items before the first ("error", ...) item, and that item's detail; fails when none
    comes within `within` seconds."""
    before = []
    loop = asyncio.get_running_loop()
    deadline = loop.time() + within
    while True:
        item = await asyncio.wait_for(session.recv_output(), max(0.0, deadline - loop.time()))
        assert item is not None, f"outputs ended without a failure after {before!r}"
        kind, value = item
        if kind == "error":
            return before, value
        before.append(value)


async def chat_turn(session, text):
    await session.send_input(text)
    out = []
    while (item := await asyncio.wait_for(session.recv_output(), 10)) is not None:
        kind, value = item
        assert kind != "error", value
        if value == END:
            return "".join(out)
        out.append(value)
    raise AssertionError(f"outputs ended mid-turn after {out!r}")


# ---- the table -------------------------------------------------------------------------------
#
# Each row sets a session up, makes one turn fail and answers the node id and a fragment the
# error text must hold; `later` then checks what the session does afterwards.


class LlmRow:
    """An OpenAIChatNode against the loopback provider; the failing turn gets `reply` (or, with
    None, finds no server listening), the later turn the provider's default echo."""

    def __init__(self, reply, fragment):
        self.reply, self.fragment = reply, fragment

    async def setup(self, stack):
        if self.reply is None:
            port = free_port()
            self.srv, self.base_url = None, f"http://127.0.0.1:{port}/v1"
            self.port = port
        else:
            self.srv = stack.enter_context(LlmServer())
            self.srv.script(self.reply)
            self.base_url = self.srv.base_url
        m = manifest(("llm", "OpenAIChatNode", {"base_url": self.base_url, "api_key": KEY,
                                                "model": "test-model"}))
        self.session = await rt.create_streaming_session(m)
        return self.session, "llm", self.fragment

    async def fail(self):
        await self.session.send_input("hello")

    async def later(self, stack):
        # The failed turn still closes with its end marker, right behind its failure.
        assert await asyncio.wait_for(self.session.recv_output(), 10) == ("data", END)
        if self.srv is None:  # the provider comes up where the node looks for it
            stack.enter_context(LlmServer(port=self.port))
        assert "again" in await chat_turn(self.session, "again")


class PythonChildKilled:
    async def setup(self, stack):
        self.nid = "py" + uuid.uuid4().hex[:8]
        self.type = f"PyEcho_{uuid.uuid4().hex[:8]}"
        rt.register_python_node_type(self.type, "pynodes.nodes.Echo")
        stack.callback(rt.unregister_node_type, self.type)
        self.session = await rt.create_streaming_session(manifest((self.nid, self.type)))
        await self.session.send_input("a")
        assert await asyncio.wait_for(self.session.recv_output(), 20) == ("data", "a")
        return self.session, self.nid, self.nid

    async def fail(self):
        pids = runner_pids(self.nid)
        assert pids
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        await wait_until(lambda: not runner_pids(self.nid))
        await self.session.send_input("b")

    async def later(self, stack):
        # Nobody will ever process input for this node again: sending says so, naming it.
        with pytest.raises(RuntimeError, match=f"Node '{self.nid}' can no longer process input"):
            async for _ in polls(interval=0.1):
                await self.session.send_input("c")


class InlineNodeRaises:
    async def setup(self, stack):
        class Raises:
            def __init__(self, **kw):
                pass

            def process(self, data):
                if data == "boom":
                    raise ValueError("no boom today")
                return data + "!"

        name = rt.register_inline_node_class(Raises, node_type=f"Raises_{uuid.uuid4().hex[:8]}")
        stack.callback(rt.unregister_node_type, name)
        self.session = await rt.create_streaming_session(manifest(("r", name)))
        return self.session, "r", "ValueError: no boom today"

    async def fail(self):
        await self.session.send_input("boom")

    async def later(self, stack):
        await self.session.send_input("fine")
        assert await asyncio.wait_for(self.session.recv_output(), 5) == ("data", "fine!")


def sse(payload) -> bytes:
    return b"data: " + json.dumps(payload).encode() + b"\n\n"


ROWS = {
    "llm 401": lambda: LlmRow(error_reply(401, {"error": {"message": "Incorrect API key"}}), "401"),
    "llm 404 model": lambda: LlmRow(
        error_reply(404, {"error": {"message": "The model `nope` does not exist"}}), "404"),
    "llm connection refused": lambda: LlmRow(None, ""),
    "llm stream cut": lambda: LlmRow(
        reset_reply([sse(openai_chunk({"role": "assistant", "content": ""})),
                     sse(openai_chunk({"content": "Hel"}))]), ""),
    "python child killed": PythonChildKilled,
    "inline node raises": InlineNodeRaises,
}

@pytest.mark.parametrize("row", list(ROWS))
async def test_the_caller_sees_a_node_failure_within_a_second_and_the_session_lives_on(row):
    import contextlib

    case = ROWS[row]()
    with contextlib.ExitStack() as stack:
        session, node_id, fragment = await case.setup(stack)
        try:
            await case.fail()
            _, detail = await until_error(session)
            assert detail["node_id"] == node_id
            assert fragment in detail["error"] and detail["error"], detail
            await case.later(stack)
        finally:
            await session.close()


async def test_a_failed_chat_turn_hands_its_failure_over_before_its_end_marker():
    with LlmServer() as srv:
        srv.script(error_reply(401, {"error": {"message": "Incorrect API key"}}))
        session = await rt.create_streaming_session(manifest(
            ("llm", "OpenAIChatNode", {"base_url": srv.base_url, "api_key": KEY})))
        try:
            await session.send_input("hello")
            before, _ = await until_error(session)
            assert END not in before  # a reader that stops at the marker has seen the failure
            assert await asyncio.wait_for(session.recv_output(), 10) == ("data", END)
        finally:
            await session.close()


async def test_kind_receives_raise_the_failure_naming_the_node(register):
    class Raises:
        def __init__(self, **kw):
            pass

        def process(self, data):
            raise RuntimeError("always")

    name = register(Raises, node_type=f"Always_{uuid.uuid4().hex[:8]}")
    session = await rt.create_streaming_session(manifest(("r", name)))
    try:
        await session.send_input("x")
        with pytest.raises(RuntimeError, match=r"^Node 'r' failed: .*RuntimeError: always"):
            await asyncio.wait_for(session.recv_data(), 1)
        await session.send_input("y")
        # An awaiting receive and a non-blocking one alike.
        async for _ in polls():
            try:
                if session.try_recv_data() is None:
                    continue
            except RuntimeError as e:
                assert str(e).startswith("Node 'r' failed: ")
                break
        else:
            raise AssertionError("no failure")
    finally:
        await session.close()


async def test_a_one_shot_run_fails_with_the_nodes_error(register):
    class Raises:
        def __init__(self, **kw):
            pass

        def process(self, data):
            raise ValueError("never")

    name = register(Raises, node_type=f"Never_{uuid.uuid4().hex[:8]}")
    with pytest.raises(RuntimeError, match=r"Node 'r' failed: .*ValueError: never"):
        await asyncio.wait_for(rt.execute_pipeline(manifest(("r", name)), None), 5)
