"""The loopback LLM provider itself: what other tests and demos rely on it for."""

from __future__ import annotations

import http.client
import json

import pytest

from llm_server import (LlmServer, error_reply, hang_reply, openai_stream, reset_reply,
                        sse_reply)


@pytest.fixture
def srv():
    with LlmServer() as s:
        yield s


def post(srv, path, body, headers=None, conn=None):
    conn = conn or http.client.HTTPConnection(srv.host, srv.port, timeout=10)
    conn.request("POST", path, json.dumps(body).encode(),
                 {"Content-Type": "application/json", **(headers or {})})
    resp = conn.getresponse()
    return resp.status, resp.read(), conn


def data_lines(raw: bytes) -> list[str]:
    return [ln[6:] for ln in raw.decode().splitlines() if ln.startswith("data: ")]


def test_default_echo_streams_and_records_on_one_connection(srv):
    body = {"model": "m", "stream": True, "messages": [{"role": "user", "content": "hi there"}]}
    status, raw, conn = post(srv, "/v1/chat/completions", body, {"Authorization": "Bearer k"})
    assert status == 200
    lines = data_lines(raw)
    assert lines[-1] == "[DONE]"
    text = "".join(json.loads(ln)["choices"][0]["delta"].get("content", "")
                   for ln in lines[:-1])
    assert text == "You said: hi there"
    # keep-alive: a second request on the same connection
    status, raw, _ = post(srv, "/v1/embeddings", {"model": "e", "input": "x"}, conn=conn)
    assert json.loads(raw)["data"][0]["embedding"] == [0.25, -0.5, 1.0, 0.0]
    reqs = srv.requests
    assert [r.path for r in reqs] == ["/v1/chat/completions", "/v1/embeddings"]
    assert reqs[0].json() == body and reqs[0].header("authorization") == "Bearer k"


def test_scripted_replies_in_order_and_by_path(srv):
    srv.script(error_reply(429, "slow down"))
    srv.script(openai_stream(["a"]), path="/chat/completions")
    assert post(srv, "/v1/embeddings", {})[:2] == (429, b"slow down")
    status, raw, _ = post(srv, "/v1/chat/completions", {"stream": True})
    assert status == 200 and json.loads(data_lines(raw)[1])["choices"][0]["delta"] == {
        "content": "a"}


def test_cut_stream_keeps_bytes_and_crlf(srv):
    srv.script(sse_reply([{"x": "é"}], crlf=True, per_event=False, cuts=[3, 12]))
    _, raw, _ = post(srv, "/v1/chat/completions", {})
    assert raw == b'data: {"x":"\xc3\xa9"}\r\n\r\ndata: [DONE]\r\n\r\n'


def test_reset_and_hang_are_seen_by_the_client(srv):
    srv.script(reset_reply([b"data: {}\n\n"]))
    with pytest.raises((http.client.HTTPException, ConnectionError)):
        post(srv, "/v1/chat/completions", {})
    srv.script(hang_reply(after_head=False))
    conn = http.client.HTTPConnection(srv.host, srv.port, timeout=0.2)
    with pytest.raises(TimeoutError):
        post(srv, "/v1/chat/completions", {}, conn=conn)
    conn.close()
    srv.wait_for_client_gone(1)


def test_binds_loopback_only():
    with pytest.raises(ValueError):
        LlmServer(host="0.0.0.0")
