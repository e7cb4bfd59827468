"""LLM nodes end to end: manifests with OpenAIChatNode, MultimodalLLMNode and RemotePipelineNode
run as streaming sessions against the loopback provider in llm_server.py (never a live one)."""

from __future__ import annotations

import asyncio
import json
import pathlib
import re
import textwrap

import pytest

import larkspindle.runtime as rt
from helpers import manifest
from llm_server import (LlmServer, Pause, Reply, anthropic_error_event, anthropic_events,
                        anthropic_message, anthropic_sse, anthropic_stream, embedding_reply,
                        error_in_body, error_reply, json_reply, openai_chunk, openai_completion,
                        openai_error_payload, openai_stream, sse_reply)

END = "<|text_end|>"
KEY = "sk-test-0123456789abcdefWXYZ"  # 28 bytes: logs may show "****WXYZ" at most


def tag(channel: str, text: str) -> str:
    """A text tagged with a channel other than "tts", as the runtime carries it."""
    return "\x00" + chr(len(channel)) + channel + text


@pytest.fixture
def srv():
    with LlmServer() as s:
        yield s


@pytest.fixture(autouse=True)
def no_env_key(monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)


def chat_manifest(srv, node="OpenAIChatNode", **params):
    return manifest(("llm", node, {"base_url": srv.base_url, "api_key": KEY, **params}))


async def reply(session, until=END, limit=200):
    """Outputs of one turn, up to and including the end marker."""
    out = []
    while len(out) < limit:
        _, value = await asyncio.wait_for(session.recv_output(), 10)
        out.append(value)
        if value == until:
            return out
    raise AssertionError(f"no {until!r} among {out!r}")


async def nothing_within(session, seconds=0.3):
    try:
        value = await asyncio.wait_for(session.recv_output(), seconds)
    except asyncio.TimeoutError:
        return True
    raise AssertionError(f"unexpected output {value!r}")


# ---- streamed chat, request shape, history -----------------------------------------------------


async def test_streamed_turns_send_exact_requests_and_keep_history(srv):
    srv.script(openai_stream(["Hel", "lo", " there"], reasoning=["hmm"]),
               openai_stream(["Second"]))
    s = await rt.create_streaming_session(chat_manifest(srv, system_prompt="Be brief.",
                                                        temperature=0.7, history_turns=1))
    await s.send_input("hi")
    assert await reply(s) == [tag("think", "hmm"), "Hel", "lo", " there", END]
    await s.send_input({"type": "json", "value": {"content": "again"}})
    assert await reply(s) == ["Second", END]
    await s.close()

    first, second = srv.wait_for_requests(2)
    assert first.method == "POST" and first.path == "/v1/chat/completions"
    assert first.header("Authorization") == f"Bearer {KEY}"
    assert first.header("Content-Type") == "application/json"
    assert first.json() == {
        "model": "gpt-4o-mini", "stream": True, "temperature": 0.699999988079071,
        "messages": [{"role": "system", "content": "Be brief."},
                     {"role": "user", "content": "hi"}]}
    # One turn of history: the first exchange, then the new message.
    assert second.json()["messages"] == [
        {"role": "system", "content": "Be brief."},
        {"role": "user", "content": "hi"},
        {"role": "assistant", "content": "Hello there"},
        {"role": "user", "content": "again"}]


def without_framing(reply: Reply, keep: int | None = None) -> Reply:
    """The same stream with neither chunks nor a length: the server ends it by closing the
    connection, after its first ``keep`` pieces when given."""
    pieces = [p for p in reply.pieces if isinstance(p, bytes)]
    return Reply(reply.status, reply.headers, pieces if keep is None else pieces[:keep],
                 close_delimited=True)


@pytest.mark.parametrize("stream", [
    # CR LF line ends, a keep-alive comment before every event, a finish reason and no [DONE]
    sse_reply([openai_chunk({"content": "héllo "}), openai_chunk({"content": "wörld"}),
               openai_chunk({}, finish_reason="stop")],
              crlf=True, keepalive_comments=True, done=False),
    # no chunked framing: the server closes the connection after [DONE]
    without_framing(openai_stream(["héllo ", "wörld"])),
    # one byte string cut mid-line and inside the two-byte "é" and "ö"
    sse_reply([openai_chunk({"content": "héllo "}), openai_chunk({"content": "wörld"})],
              per_event=False, cuts=[5, 40, 41, 130, 131, 150]),
    # event names, "data:" without a space and a payload that is not JSON are skipped
    sse_reply(["not json", openai_chunk({"content": "héllo "}), openai_chunk({"content": "wörld"})],
              gap=0.01),
], ids=["crlf-comments-finish-no-done", "close-delimited", "split-mid-utf8", "junk-lines"])
async def test_stream_framing_variants_give_the_same_reply(srv, stream):
    srv.script(stream)
    s = await rt.create_streaming_session(chat_manifest(srv))
    await s.send_input("x")
    assert await reply(s) == ["héllo ", "wörld", END]
    await s.close()


async def test_buffered_reply(srv):
    srv.script(openai_completion("Whole answer"))
    s = await rt.create_streaming_session(chat_manifest(srv, streaming=False))
    await s.send_input("q")
    assert await reply(s) == ["Whole answer", END]
    await s.close()
    assert srv.requests[0].json()["stream"] is False


# ---- the README's loop --------------------------------------------------------------------------


ROOT = pathlib.Path(__file__).resolve().parent.parent


class ReadmeChat:
    """The README's chat example, as it stands there: its functions run against a session given
    here, and each call answers what it printed."""

    def __init__(self):
        blocks = re.findall(r"^```python\n(.*?)^```", (ROOT / "README.md").read_text(),
                            re.S | re.M)
        block = next(b for b in blocks if '"OpenAIChatNode"' in b)
        self.printed: list[str] = []
        self.scope = {"json": json, "rt": rt, "print": lambda *args, end="\n", flush=False:
                      self.printed.append(" ".join(map(str, args)) + end)}
        exec(block, self.scope)  # noqa: S102 - the README's own code

    async def _run(self, call) -> str:
        self.printed.clear()
        await asyncio.wait_for(call, 10)
        return "".join(self.printed)

    async def read_turn(self, session) -> str:
        return await self._run(self.scope["read_turn"](session))

    async def chat_turn(self, session, text) -> str:
        return await self._run(self.scope["chat_turn"](session, text))

    async def chat(self, manifest_text, lines) -> str:
        """The README's ``chat(lines)`` on a session of ``manifest_text`` (in place of its own)."""
        self.scope["manifest"] = manifest_text
        return await self._run(self.scope["chat"](lines))


async def test_the_readme_loop_reads_exactly_one_turn_whatever_happens(srv):
    srv.script(openai_stream(["Hi", " there"]), error_reply(500, "boom"),
               without_framing(openai_stream(["cut ", "short ", "never"]), keep=3),
               openai_stream(["Last."]))
    readme = ReadmeChat()
    s = await rt.create_streaming_session(chat_manifest(srv))
    assert await readme.chat_turn(s, "Hello!") == "Hi there"
    assert (await readme.chat_turn(s, "fails")).startswith(
        "[llm failed: Execution error: LLM API error 500 ")
    # an input the node refuses is closed like a failed turn: its error, then the marker
    await s.send_input({"type": "audio", "samples": [0.0, 0.5], "sample_rate": 16000,
                        "channels": 1})
    assert await readme.read_turn(s) == ("[llm failed: Execution error: OpenAIChatNode expects "
                                         "Text or Json input, got: audio]\n")
    assert (await readme.chat_turn(s, "cut")).startswith(
        "cut short [llm failed: Execution error: LLM stream read error: the stream ended before")
    # nothing of the earlier turns is left over for this one
    assert await readme.chat_turn(s, "last") == "Last."
    await s.close()


@pytest.mark.parametrize("provider", ["open_a_i", "anthropic"])
async def test_the_readme_loop_ends_unstreamed_replies_that_carry_an_error_or_nothing(srv,
                                                                                       provider):
    # Both are answered with status 200: the provider's error report as the body, and a reply
    # without text or tool calls (what a content filter or a refusal leaves).
    anthropic = provider == "anthropic"
    srv.script(error_in_body(provider, "overloaded_error", "Overloaded"),
               anthropic_message(None, stop_reason="refusal") if anthropic
               else openai_completion(None, finish_reason="content_filter"),
               anthropic_message("Fine.") if anthropic else openai_completion("Fine."))
    readme = ReadmeChat()
    s = await rt.create_streaming_session(chat_manifest(srv, provider=provider, streaming=False))
    assert await readme.chat_turn(s, "one") == (
        "[llm failed: Execution error: LLM API error in response (overloaded_error): "
        "Overloaded]\n")
    assert await readme.chat_turn(s, "two") == ""  # an empty reply: only its end marker
    assert await readme.chat_turn(s, "three") == "Fine."
    await s.close()
    # Neither the failed turn nor the empty one left a reply in the history.
    last = srv.wait_for_requests(3)[2].json()["messages"]
    assert [m["role"] for m in last] == ["user", "user", "user"]


@pytest.mark.parametrize("node,params", [
    ("OpenAIChatNode", {}),
    # Parts gathered into turns, one part per turn: each line sends its own.
    ("MultimodalLLMNode", {"aggregation": {"kind": "coalesce_until", "max_parts": 1}}),
], ids=["chat", "one-part-turns"])
@pytest.mark.parametrize("streaming", [True, False], ids=["streamed", "unstreamed"])
@pytest.mark.parametrize("provider", ["open_a_i", "anthropic"])
async def test_the_readme_loop_returns_while_the_provider_is_down(srv, provider, streaming, node,
                                                                  params):
    # Every turn fails at the provider; after five in a row the node's circuit breaker refuses the
    # rest without a request. Each turn still ends with its error and then its marker, so the
    # loop over ten lines returns, one failed turn per line. (A later turn against a healthy
    # provider, once the breaker lets it through, is covered with the session's clock in the C++
    # tests: here the breaker's 30 s would have to pass.)
    srv.script(*[error_reply(500, "down") for _ in range(10)])
    readme = ReadmeChat()
    printed = await readme.chat(chat_manifest(srv, node=node, provider=provider,
                                              streaming=streaming, **params),
                                [f"line {i}" for i in range(10)])
    assert printed.splitlines() == (
        ["[llm failed: Execution error: LLM API error 500 Internal Server Error: down]"] * 5
        + ["[llm failed: Execution error: Circuit breaker open for node 'llm']"] * 5)
    assert len(srv.requests) == 5


@pytest.mark.parametrize("streaming", [True, False], ids=["streamed", "unstreamed"])
@pytest.mark.parametrize("provider", ["open_a_i", "anthropic"])
async def test_a_bare_error_object_with_status_200_fails_the_turn_on_both_profiles(
        srv, provider, streaming):
    # Gateways answer {"error": {...}} whatever API they serve; it is no reply, so the turn fails
    # with the provider's message rather than pass for an empty answer.
    bare = openai_error_payload("Overloaded", "overloaded_error")
    fine = anthropic_stream(["Fine."]) if provider == "anthropic" else openai_stream(["Fine."])
    if not streaming:
        fine = anthropic_message("Fine.") if provider == "anthropic" else openai_completion("Fine.")
    srv.script(json_reply(bare) if not streaming else sse_reply([bare], done=False), fine)
    readme = ReadmeChat()
    s = await rt.create_streaming_session(chat_manifest(srv, provider=provider,
                                                        streaming=streaming))
    where = "in stream" if streaming else "in response"
    assert await readme.chat_turn(s, "one") == (
        f"[llm failed: Execution error: LLM API error {where} (overloaded_error): Overloaded]\n")
    assert await readme.chat_turn(s, "two") == "Fine."
    await s.close()


@pytest.mark.parametrize("provider", ["open_a_i", "anthropic"])
async def test_a_huge_error_body_shows_its_start_and_length(srv, capfd, provider):
    body = "Internal error: " + "é" * (7 << 19)  # 7 MiB and 16 bytes
    size = len(body.encode())
    srv.script(error_reply(500, body))
    s = await rt.create_streaming_session(chat_manifest(srv, provider=provider))
    await s.send_input("q")
    failure, end = await reply(s)
    await s.close()
    assert end == END
    error = failure["error"]
    assert error.startswith("Execution error: LLM API error 500 Internal Server Error: "
                            "Internal error: éé")
    assert error.endswith(f"é... ({size} bytes in all)")
    assert len(error.encode()) < 4096
    # The log line that reports the failed call is as small.
    log = await wait_for_log(capfd, f"({size} bytes in all)")
    [line] = [ln for ln in log.splitlines() if "execution error" in ln]
    assert len(line.encode()) < 4096, len(line)


@pytest.mark.parametrize("streaming", [True, False], ids=["streamed", "unstreamed"])
async def test_a_page_answered_for_a_reply_shows_its_start(srv, streaming):
    # A sign-in page with status 200, 60 KiB trickled in 1 KiB pieces. A streamed turn fails as
    # soon as the start its error shows is in, without waiting for the rest; an unstreamed one
    # reads the body (it has to, to parse it) and shows its start as well.
    page = [b"<html>" + b"x" * 1013 + b"</p>\n"] + [b"y" * 1024] * 59
    pieces = [p for piece in page for p in (piece, Pause(0.02))]
    srv.script(Reply(200, [("Content-Type", "text/html")], pieces))
    s = await rt.create_streaming_session(chat_manifest(srv, streaming=streaming))
    await s.send_input("q")
    failure, end = await reply(s)
    assert end == END
    error = failure["error"]
    if streaming:
        assert error.startswith("Execution error: LLM reply is not an event stream "
                                "(Content-Type text/html): <html>xxx")
        read = int(re.fullmatch(r".*\.\.\. \((\d+) bytes and more\)", error, re.S)[1])
        assert read < 60 * 1024
        srv.wait_for_client_gone()
    else:
        assert error.startswith("Execution error: LLM JSON parse error: expected value at line 1 "
                                "column 1: <html>xxx")
        assert error.endswith(f"... ({60 * 1024} bytes in all)")
    assert len(error.encode()) < 4096
    await s.close()


async def test_the_readme_chat_turn_sends_no_blank_input(srv):
    # The node runs no turn for these (nothing comes back, not even the end marker): a loop that
    # sent them and waited for the marker would wait for ever.
    readme = ReadmeChat()
    s = await rt.create_streaming_session(chat_manifest(srv))
    for blank in ("", "   ", "\n\t"):
        assert await readme.chat_turn(s, blank) == "[blank input: nothing sent]\n"
    assert await readme.chat_turn(s, "Hello") == "You said: Hello"
    await s.close()
    assert [r.json()["messages"][-1]["content"] for r in srv.requests] == ["Hello"]


# ---- tools -------------------------------------------------------------------------------------


async def test_tool_calls_are_dispatched_and_recorded(srv):
    srv.script(openai_stream(["Sure."], tool_calls=[
        {"name": "say", "arguments": json.dumps({"text": "Hello"})},
        {"name": "show", "arguments": json.dumps({"markdown": "# Title"})},
        {"name": "unknown_tool", "arguments": "{}"},
        {"name": "say", "arguments": "{not json"},
    ]), openai_stream(["ok"]))
    s = await rt.create_streaming_session(
        chat_manifest(srv, enable_say_tool=True, enable_show_tool=True, tool_choice="auto"))
    timeline = await s.control().subscribe("__timeline__.out")
    await s.send_input("go")
    assert await reply(s) == ["Sure.", "Hello\n", tag("ui", "# Title"), END]
    events = [(await asyncio.wait_for(timeline.recv(), 5))["value"] for _ in range(4)]
    assert [(e["label"], e["text"], e["source"]) for e in events] == [
        ("tool_call", name, "llm") for name in ("say", "show", "unknown_tool", "say")]
    await s.send_input("next")
    await reply(s)
    await s.close()

    first, second = srv.wait_for_requests(2)
    body = first.json()
    assert [t["function"]["name"] for t in body["tools"]] == ["say", "show"]
    assert body["tool_choice"] == "auto"
    history = second.json()["messages"]
    assert history[1]["role"] == "assistant" and history[1]["content"] == "Sure."
    assert [c["function"]["name"] for c in history[1]["tool_calls"]] == [
        "say", "show", "unknown_tool", "say"]
    assert [m["role"] for m in history[2:6]] == ["tool"] * 4
    assert all(m["content"] == "" for m in history[2:6])


async def test_a_turn_logs_a_few_unusable_tool_calls_and_counts_the_rest(srv, capfd):
    calls = [{"name": f"unknown_{i}", "arguments": "{}"} for i in range(300)]
    srv.script(openai_stream(["Hi."], tool_calls=calls), openai_stream(["Hi."], tool_calls=calls))
    s = await rt.create_streaming_session(chat_manifest(srv, enable_say_tool=True))
    for _ in range(2):  # the bound is per turn: the next turn logs its first few again
        await s.send_input("go")
        assert await reply(s) == ["Hi.", END]
    await s.close()
    log = await wait_for_log(capfd, "tool-call warnings this turn were not logged")
    while log.count("tool-call warnings this turn were not logged") < 2:
        log += await wait_for_log(capfd, "tool-call warnings this turn were not logged")
    lines = log.splitlines()
    assert len([ln for ln in lines if "model called unregistered tool" in ln]) == 10, log
    counts = [ln for ln in lines if "tool-call warnings this turn were not logged" in ln]
    assert len(counts) == 2 and all("left_out=295" in ln for ln in counts), counts


# ---- barge-in ----------------------------------------------------------------------------------


def slow_reply_with_tool(cancelable_tool: str | None):
    """A reply that pauses after its first piece (and after naming a tool, when given)."""
    # The tool is named before the first piece, so once that piece is out the guard is held.
    chunks = []
    if cancelable_tool:
        chunks.append(openai_chunk({"tool_calls": [{"index": 0, "id": "c1", "function": {
            "name": cancelable_tool, "arguments": ""}}]}))
    chunks.append(openai_chunk({"content": "Let me "}))
    r = sse_reply(chunks, done=False)
    r.pieces.append(Pause(1.5))
    tail = [openai_chunk({"content": "finish."})]
    if cancelable_tool:
        tail.append(openai_chunk({"tool_calls": [{"index": 0, "function": {
            "arguments": json.dumps({"prompt": "wave"})}}]}))
    r.pieces += sse_reply(tail).pieces
    return r


async def test_barge_in_stops_the_stream_at_once(srv):
    srv.script(slow_reply_with_tool(None), openai_stream(["after"]))
    s = await rt.create_streaming_session(chat_manifest(srv))
    attach = s.control()
    await s.send_input("talk")
    assert await asyncio.wait_for(s.recv_output(), 10) == ("data", "Let me ")
    await attach.publish("llm.in.barge_in", {"reason": "user spoke"})
    srv.wait_for_client_gone(1, timeout=5)  # the HTTP stream was dropped mid-reply
    await s.send_input("again")
    assert await reply(s) == ["after", END]  # no "finish." and no end marker of the first turn
    await s.close()
    # The cancelled turn recorded its user message but nothing of the reply.
    assert srv.requests[1].json()["messages"] == [
        {"role": "user", "content": "talk"}, {"role": "user", "content": "again"}]


async def test_non_cancelable_tool_call_finishes_despite_barge_in(srv):
    srv.script(slow_reply_with_tool("perform_motion"))
    tool = {"name": "perform_motion", "description": "Move.", "parameters": {"type": "object"},
            "cancelable": False}
    s = await rt.create_streaming_session(chat_manifest(srv, tools=[tool]))
    attach = s.control()
    await s.send_input("wave please")
    assert await asyncio.wait_for(s.recv_output(), 10) == ("data", "Let me ")
    await attach.publish("llm.in.barge_in", {"reason": "user spoke"})
    assert await reply(s) == [
        "finish.", {"type": "json", "value": {"kind": "motion_intent", "prompt": "wave"}}, END]
    await s.close()


# ---- providers and keys ------------------------------------------------------------------------


async def test_anthropic_stream_and_headers(srv, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-env-key-that-must-stay-with-openai")
    srv.script(anthropic_stream(["Bon", "jour"], tool_uses=[
        {"name": "say", "input": json.dumps({"text": "Salut"})}], crlf=True))
    params = {"base_url": srv.base_url, "provider": "anthropic", "enable_say_tool": True,
              "system_prompt": "Sois bref."}
    s = await rt.create_streaming_session(manifest(("llm", "OpenAIChatNode", params)))
    await s.send_input("hello")
    assert await reply(s) == ["Bon", "jour", "Salut\n", END]
    await s.close()
    req = srv.wait_for_requests(1)[0]
    assert req.path == "/v1/messages"
    assert req.header("anthropic-version") == "2023-06-01"
    # the OpenAI key from the environment never goes to another vendor
    assert req.header("x-api-key") is None and req.header("Authorization") is None
    body = req.json()
    assert body["system"] == "Sois bref." and body["max_tokens"] == 4096
    assert body["messages"] == [{"role": "user", "content": [{"type": "text", "text": "hello"}]}]
    assert body["tools"][0]["name"] == "say" and "input_schema" in body["tools"][0]


async def test_env_key_serves_the_openai_profile(srv, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-from-env-0123456789")
    s = await rt.create_streaming_session(
        manifest(("llm", "OpenAIChatNode", {"base_url": srv.base_url})))
    await s.send_input("hi")
    assert await reply(s) == ["You ", "said: ", "hi", END]
    await s.close()
    assert srv.requests[0].header("Authorization") == "Bearer sk-from-env-0123456789"


# ---- bad input: the session lives on -----------------------------------------------------------


@pytest.mark.parametrize("bad", [
    error_reply(401, {"error": {"message": "bad key"}}),
    error_reply(404, {"error": {"message": "unknown model"}}),
    error_reply(429, "slow down"),
    error_reply(500, "boom"),
    sse_reply([openai_chunk({"content": "partial "})], done=False),
    # 200s that are no event stream: a page, JSON, a compressed body, nothing at all
    Reply(200, [("Content-Type", "text/html")], [b"<html>login</html>"], chunked=False),
    json_reply({"error": "overloaded"}),
    Reply(200, [("Content-Type", "text/event-stream"), ("Content-Encoding", "gzip")],
          [b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\n\x80"]),
    Reply(200, [("Content-Type", "text/event-stream")], [], chunked=False),
], ids=["401", "404", "429", "500", "cut-short", "html", "json", "gzip", "empty"])
async def test_provider_failures_leave_the_session_usable(srv, bad):
    srv.script(bad, openai_stream(["fine"]))
    s = await rt.create_streaming_session(chat_manifest(srv))
    await s.send_input("one")
    await s.send_input("two")
    outs = []
    while outs[-2:] != ["fine", END]:
        outs += await reply(s)
    await s.close()
    # Every turn ends with its end marker, a failed one too, so a reader waiting for it goes on;
    # the failure itself reaches the caller as the node's error item, inside its turn, just
    # ahead of the marker.
    cut_short = bad.pieces and b"partial" in bad.pieces[0]
    texts = [o for o in outs if not isinstance(o, dict)]
    assert texts == (["partial ", END, "fine", END] if cut_short else [END, "fine", END])
    failures = [o for o in outs if isinstance(o, dict)]
    assert [f["node_id"] for f in failures] == ["llm"]
    assert outs.index(failures[0]) == outs.index(END) - 1
    if bad.status != 200:
        assert str(bad.status) in failures[0]["error"]
    if cut_short:  # chunks that end cleanly, but before the stream's own end
        assert "the stream ended before" in failures[0]["error"]


@pytest.mark.parametrize("provider", ["open_a_i", "anthropic"])
async def test_a_stream_cut_before_its_end_fails_the_turn_and_is_not_recorded(srv, provider):
    # The server streams three pieces without chunked framing and then closes the connection:
    # the body ends cleanly, but the provider never said the reply was over.
    stream, head = (anthropic_stream, 3) if provider == "anthropic" else (openai_stream, 1)
    srv.script(without_framing(stream(["one ", "two ", "three"]), keep=head + 3),
               without_framing(stream(["fine"])))
    s = await rt.create_streaming_session(chat_manifest(srv, provider=provider))
    await s.send_input("first")
    *pieces, failure, end = await reply(s)
    assert pieces == ["one ", "two ", "three"] and end == END
    assert failure["node_id"] == "llm"
    assert "LLM stream read error: the stream ended before" in failure["error"]
    assert ("message_stop" if provider == "anthropic" else "[DONE]") in failure["error"]
    # A whole stream without framing is a whole reply.
    await s.send_input("second")
    assert await reply(s) == ["fine", END]
    await s.close()
    # The cut text was not stored as the assistant's turn: the next request has no reply in it.
    second = srv.wait_for_requests(2)[1].json()["messages"]
    assert [m["role"] for m in second] == ["user", "user"]


def stream_failing_after(provider: str, pieces: list[str], ending: bool) -> Reply:
    """A stream of ``pieces`` in which the provider then reports an error; with ``ending`` more
    text and the stream's regular end follow it, otherwise the body ends there."""
    if provider == "anthropic":
        events = anthropic_events(pieces + ["after the error"])
        at = next(i for i, (name, data) in enumerate(events)
                  if data.get("delta", {}).get("text") == "after the error")
        events.insert(at, anthropic_error_event("overloaded_error", "Overloaded"))
        return anthropic_sse(events if ending else events[:at + 1])
    payloads = [openai_chunk({"content": p}) for p in pieces]
    payloads.append(openai_error_payload("The model is overloaded", "server_error", 503))
    if ending:
        payloads += [openai_chunk({"content": "after the error"}),
                     openai_chunk({}, finish_reason="stop")]
    return sse_reply(payloads, done=ending)


@pytest.mark.parametrize("ending", [True, False], ids=["stream-ends-normally", "body-ends"])
@pytest.mark.parametrize("provider", ["open_a_i", "anthropic"])
async def test_a_provider_error_inside_a_stream_fails_the_turn(srv, provider, ending):
    srv.script(stream_failing_after(provider, ["Hel", "lo"], ending),
               anthropic_stream(["fine"]) if provider == "anthropic" else openai_stream(["fine"]))
    s = await rt.create_streaming_session(chat_manifest(srv, provider=provider))
    await s.send_input("first")
    *pieces, failure, end = await reply(s)
    # What came before the error went out as it arrived; nothing after it does.
    assert pieces == ["Hel", "lo"] and end == END
    assert failure["node_id"] == "llm"
    assert failure["error"] == ("Execution error: LLM API error in stream (overloaded_error): "
                                "Overloaded" if provider == "anthropic" else
                                "Execution error: LLM API error in stream (server_error): "
                                "The model is overloaded")
    await s.send_input("second")
    assert await reply(s) == ["fine", END]
    await s.close()
    # The failed turn's text was not stored as the assistant's turn.
    second = srv.wait_for_requests(2)[1].json()["messages"]
    assert [m["role"] for m in second] == ["user", "user"]


async def wait_for_log(capfd, text, timeout=10.0):
    seen = ""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while text not in seen:
        assert loop.time() < deadline, f"no {text!r} in the log:\n{seen}"
        await asyncio.sleep(0.02)
        seen += capfd.readouterr().err
    return seen


async def test_stream_lines_that_are_not_json_are_dropped_with_a_warning(srv, capfd):
    cut = '{"choices":[{"delta":{"content":" the'  # a content piece whose JSON was cut
    srv.script(sse_reply([openai_chunk({"content": "Start"}), cut, "x" * 5000,
                          openai_chunk({"content": " end"})]))
    s = await rt.create_streaming_session(chat_manifest(srv))
    await s.send_input("q")
    assert await reply(s) == ["Start", " end", END]
    await s.close()
    log = await wait_for_log(capfd, "x" * 120 + "...")
    warnings = [ln for ln in log.splitlines() if "dropping a stream line that is not JSON" in ln]
    assert len(warnings) == 2, log
    assert all("WARN" in w.upper() and 'node="llm"' in w for w in warnings), warnings
    assert "choices" in warnings[0] and "content" in warnings[0]
    # The start of the long line, bounded.
    assert "x" * 121 not in warnings[1]


async def test_deep_tool_call_arguments_do_not_take_the_process_down(srv):
    # ~150,000 nested brackets streamed as a tool_use input: well under the line and reply caps
    deep = "[" * 150_000 + "]" * 150_000
    srv.script(anthropic_stream(["ok"], tool_uses=[{"name": "say", "input": deep}]),
               anthropic_stream(["still here"]))
    params = {"base_url": srv.base_url, "provider": "anthropic", "enable_say_tool": True,
              "api_key": KEY}
    s = await rt.create_streaming_session(manifest(("llm", "OpenAIChatNode", params)))
    await s.send_input("one")
    assert await reply(s) == ["ok", END]
    await s.send_input("two")  # this request carries the stored call back to the provider
    assert await reply(s) == ["still here", END]
    await s.close()
    assistant = srv.wait_for_requests(2)[1].json()["messages"][1]
    assert assistant["role"] == "assistant"
    assert assistant["content"][1]["type"] == "tool_use"
    assert assistant["content"][1]["input"] == {}  # arguments that do not parse


@pytest.mark.parametrize("provider", ["open_a_i", "anthropic"])
@pytest.mark.parametrize("status", [302, 307])
async def test_redirects_never_carry_the_key_elsewhere(srv, provider, status):
    with LlmServer() as other:
        path = "/messages" if provider == "anthropic" else "/chat/completions"
        stream = anthropic_stream if provider == "anthropic" else openai_stream
        srv.script(Reply(status, [("Location", other.base_url + path)], [b"moved"],
                         chunked=False), stream(["fine"]))
        params = {"base_url": srv.base_url, "api_key": KEY, "provider": provider}
        s = await rt.create_streaming_session(manifest(("llm", "OpenAIChatNode", params)))
        await s.send_input("one")
        failure, end = await reply(s)  # the failed turn's error comes ahead of its marker
        assert failure["node_id"] == "llm" and str(status) in failure["error"] and end == END
        await s.send_input("two")
        assert await reply(s) == ["fine", END]
        await s.close()
        assert other.requests == []


@pytest.mark.parametrize("node", ["OpenAIChatNode", "MultimodalLLMNode"])
async def test_a_slow_stream_outlives_the_generic_node_timeout(srv, monkeypatch, node):
    # The chat client bounds its own calls (total and between pieces); the session's generic
    # per-call time-out must not cut a healthy stream that trickles in past it.
    monkeypatch.setenv("LARKSPINDLE_NODE_TIMEOUT_MS", "500")
    srv.script(openai_stream(["slow", " but", " whole"], gap=0.3))  # ~1.5 s in all
    s = await rt.create_streaming_session(chat_manifest(srv, node=node))
    await s.send_input("take your time")
    assert await reply(s) == ["slow", " but", " whole", END]
    await s.close()


async def test_unstreamed_tool_calls_are_dispatched(srv):
    call = {"id": "c1", "type": "function",
            "function": {"name": "say", "arguments": json.dumps({"text": "Hello"})}}
    srv.script(json_reply({"choices": [{"message": {"role": "assistant", "content": None,
                                                    "tool_calls": [call]}}]}),
               openai_completion("next"))
    s = await rt.create_streaming_session(chat_manifest(srv, streaming=False,
                                                        enable_say_tool=True))
    await s.send_input("greet")
    assert await reply(s) == ["Hello\n", END]
    await s.send_input("again")
    assert await reply(s) == ["next", END]
    await s.close()
    history = srv.wait_for_requests(2)[1].json()["messages"]
    assert history[1]["tool_calls"][0]["function"]["name"] == "say"
    assert history[2] == {"role": "tool", "tool_call_id": "c1", "name": "say", "content": ""}


async def test_inputs_without_text_run_no_turn(srv):
    s = await rt.create_streaming_session(chat_manifest(srv))
    for value in ("   ", {"type": "json", "value": {"content": 5, "text": "x"}},
                  {"type": "json", "value": "bare string"}):
        await s.send_input(value)
    await s.send_input("real")
    assert await reply(s) == ["You ", "said: ", "real", END]
    await s.close()
    assert len(srv.requests) == 1


@pytest.mark.parametrize("node", ["OpenAIChatNode", "MultimodalLLMNode"])
@pytest.mark.parametrize("bad,member,why", [
    ({"provider": "openai"}, "provider", "unknown variant `openai`"),
    ({"max_tokens": -1}, "max_tokens", "invalid value: integer `-1`"),
    ({"temperature": "hot"}, "temperature", 'invalid type: string "hot"'),
    ({"baseUrl": "http://127.0.0.1:9/v1"}, "baseUrl", "duplicate field"),
])
async def test_unreadable_params_stop_creation_naming_the_member(srv, node, bad, member, why):
    # Falling back to the defaults would drop base_url and api_key and send the conversation to
    # the provider's public API with whatever key the environment holds.
    with pytest.raises(RuntimeError) as e:
        await rt.create_streaming_session(chat_manifest(srv, node=node, **bad))
    text = str(e.value)
    assert f"Configuration error: {node} 'llm': params member `{member}` unusable (" in text
    assert why in text
    assert srv.requests == []



# ---- multimodal --------------------------------------------------------------------------------


async def test_multimodal_coalesces_parts_until_the_sentinel(srv):
    srv.script(openai_stream(["Seen"]), path="/chat/completions")
    srv.script(embedding_reply([0.5, -1, 2]), path="/embeddings")
    s = await rt.create_streaming_session(chat_manifest(
        srv, node="MultimodalLLMNode", aggregation={"kind": "coalesce_until"},
        output_mode="text_with_embedding", embedding_model="embed-1"))
    await s.send_input({"type": "audio", "samples": [0.25, -0.5, 0.75], "sample_rate": 16000,
                        "channels": 1})
    await s.send_input("describe this")
    assert await nothing_within(s)
    await s.send_input("<|input_end|>")
    outs = [await asyncio.wait_for(s.recv_output(), 10) for _ in range(4)]
    await s.close()
    assert [v for _, v in outs[:2]] == ["Seen", END]
    meta = outs[2][1]["value"]
    assert meta["node"] == "MultimodalLLMNode" and meta["token_count"] == 2
    assert meta["char_count"] == len("Seen") + len(END)
    assert outs[3][1]["type"] == "tensor"

    chat, emb = srv.wait_for_requests(2)
    parts = chat.json()["messages"][0]["content"]
    assert [p["type"] for p in parts] == ["input_audio", "text"]
    assert parts[0]["input_audio"]["format"] == "wav" and parts[1]["text"] == "describe this"
    # only the reply's content text is embedded: no tags, no end marker
    assert emb.path == "/v1/embeddings" and emb.json() == {"model": "embed-1", "input": "Seen"}


# ---- remote pipeline ---------------------------------------------------------------------------


@pytest.mark.parametrize("params,text", [
    ({"transport": "GRPC", "endpoint": "x", "manifest_url": "u"},
     "Configuration error: Unsupported transport type: 'GRPC' (supported: grpc, http, webrtc)"),
    ({"transport": "http", "manifest_url": "u"},
     "Configuration error: At least one endpoint must be specified (via 'endpoint' or "
     "'endpoints')"),
    ({"transport": "http", "endpoint": "x"},
     "Configuration error: Failed to parse RemotePipelineConfig: data did not match any variant "
     "of untagged enum ManifestSource"),
])
async def test_remote_pipeline_config_errors_stop_creation(params, text):
    with pytest.raises(RuntimeError) as e:
        await rt.create_streaming_session(manifest(("r", "RemotePipelineNode", params)))
    assert text in str(e.value)


async def test_remote_pipeline_inline_manifest_is_checked_at_creation():
    inner = {"version": "v1", "metadata": {"name": "remote"}, "connections": [],
             "nodes": [{"id": "a", "node_type": "PassThrough"}]}
    params = {"transport": "grpc", "endpoints": [], "manifest": inner}
    s = await rt.create_streaming_session(manifest(("r", "RemotePipelineNode", params)))
    await s.close()
    with pytest.raises(RuntimeError) as e:
        await rt.create_streaming_session(manifest(
            ("r", "RemotePipelineNode", {**params, "manifest": {**inner, "version": "v2"}})))
    assert "Invalid manifest: Unsupported manifest version: 'v2' (expected 'v1')" in str(e.value)


async def test_node_types_are_listed():
    types = await rt.list_registered_node_types()
    assert {"OpenAIChatNode", "MultimodalLLMNode", "RemotePipelineNode"} <= set(types)
