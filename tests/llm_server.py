"""A loopback LLM provider for tests and demos: stdlib only, never a live provider.

Speaks HTTP/1.1 with keep-alive on 127.0.0.1 (or ::1) and answers the three endpoints the
runtime's LLM nodes call:

- ``POST .../chat/completions``: OpenAI-compatible chat completions, streamed as server-sent
  events (``data: {...}`` lines, ``data: [DONE]``) or as one JSON body;
- ``POST .../messages``: the Anthropic Messages API, its event stream or its single JSON shape;
- ``POST .../embeddings``: an embedding vector.

Unscripted requests get a default answer: the chat endpoints echo the last user text back as a
streamed reply ("You said: ..."), the embeddings endpoint returns a small fixed vector. Tests
script exact replies instead, in order, with ``server.script(reply)`` (first in, first out; an
optional ``path`` suffix limits a reply to requests whose path ends with it). Replies are built
from pieces of raw bytes written one by one, so a test can cut a stream mid-line or in the middle
of a UTF-8 character, pause between pieces, reset the connection or never answer.

Every request is recorded (method, path, headers as sent, body) for exact assertions.

    with LlmServer() as srv:
        srv.script(openai_stream(["Hel", "lo"]))
        ... point a node's base_url at srv.base_url ...
        req = srv.wait_for_requests(1)[0]
        assert req.json()["stream"] is True

Run as a script (``python tests/llm_server.py [--port N]``) it serves the default echo replies
until interrupted and prints its base URL first, for examples and manual sessions.
"""

from __future__ import annotations

import argparse
import collections
import json
import socket
import socketserver
import struct
import threading
import time
from dataclasses import dataclass, field
from typing import Iterable, Sequence

# --------------------------------------------------------------------------------------------
# Reply model


@dataclass
class Pause:
    """Waits this many seconds before the next piece (ends early when the server stops)."""

    seconds: float


@dataclass
class Mark:
    """Records ``time.perf_counter()`` under ``name`` in ``server.marks`` when reached, just
    before the following piece is written (used by benchmarks to time the first token)."""

    name: str


class Reset:
    """Closes the connection with a TCP reset (SO_LINGER 0) instead of ending the body."""


class Hang:
    """Never writes anything more; waits until the client goes away or the server stops."""


Piece = "bytes | Pause | Mark | Reset | Hang"


@dataclass
class Reply:
    """One scripted answer.

    ``pieces`` are written in order; with ``chunked`` each bytes piece becomes one chunk of a
    chunked body (so the client sees it as a separate read as far as TCP allows), otherwise
    the pieces are joined and sent with a Content-Length. ``close_delimited`` sends neither: the
    pieces are written one by one and closing the connection ends the body (HTTP/1.1 allows it;
    some servers stream that way). ``head`` False sends no status line at all (for a server that
    never answers)."""

    status: int = 200
    headers: list[tuple[str, str]] = field(default_factory=list)
    pieces: list = field(default_factory=list)
    chunked: bool = True
    head: bool = True
    close_delimited: bool = False
    path: str | None = None  # set by script(): only requests whose path ends with this


_REASONS = {200: "OK", 302: "Found", 307: "Temporary Redirect", 400: "Bad Request", 401: "Unauthorized", 404: "Not Found",
            429: "Too Many Requests", 500: "Internal Server Error", 503: "Service Unavailable"}


def split_bytes(data: bytes, cuts: Iterable[int]) -> list[bytes]:
    """``data`` cut at the given byte offsets (e.g. inside a UTF-8 character)."""
    out, last = [], 0
    for c in sorted(set(cuts)):
        if 0 < c < len(data):
            out.append(data[last:c])
            last = c
    out.append(data[last:])
    return out


def sse_reply(payloads: Sequence, *, done: bool = True, crlf: bool = False,
              keepalive_comments: bool = False, gap: float = 0.0, per_event: bool = True,
              cuts: Iterable[int] = (), status: int = 200) -> Reply:
    """An event stream of ``data: <payload>`` lines; dict payloads are written as compact JSON,
    str payloads as they are. ``done`` appends ``data: [DONE]``. ``crlf`` ends lines with CR LF.
    ``keepalive_comments`` puts a ``: keep-alive`` comment before every event. ``gap`` pauses
    between events. ``per_event`` writes each event as its own piece; otherwise the whole stream
    is one byte string, cut at ``cuts``."""
    nl = b"\r\n" if crlf else b"\n"
    events = []
    for p in payloads:
        text = p if isinstance(p, (str, bytes)) else json.dumps(p, separators=(",", ":"),
                                                                 ensure_ascii=False)
        raw = text if isinstance(text, bytes) else text.encode()
        ev = b""
        if keepalive_comments:
            ev += b": keep-alive" + nl + nl
        ev += b"data: " + raw + nl + nl
        events.append(ev)
    if done:
        events.append(b"data: [DONE]" + nl + nl)
    headers = [("Content-Type", "text/event-stream"), ("Cache-Control", "no-cache")]
    if not per_event:
        return Reply(status, headers, split_bytes(b"".join(events), cuts))
    pieces: list = []
    for ev in events:
        if gap and pieces:
            pieces.append(Pause(gap))
        pieces.append(ev)
    return Reply(status, headers, pieces)


def openai_chunk(delta: dict, *, finish_reason=None, model: str = "test-model") -> dict:
    """One chat.completion.chunk payload with the given delta."""
    return {"id": "chatcmpl-test", "object": "chat.completion.chunk", "created": 1700000000,
            "model": model,
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}]}


def openai_tool_call_chunks(calls: Sequence[dict]) -> list[dict]:
    """Tool-call deltas the way providers stream them: per call, a first fragment with index,
    id and name and empty arguments, then the argument text in two halves. ``calls`` items:
    {"name", "arguments" (str), optional "id", optional "index"}."""
    out = []
    for i, c in enumerate(calls):
        idx = c.get("index", i)
        first = {"index": idx, "type": "function", "function": {"name": c["name"],
                                                                 "arguments": ""}}
        if c.get("id", f"call_{c['name']}_{idx}") is not None:
            first["id"] = c.get("id", f"call_{c['name']}_{idx}")
        out.append(openai_chunk({"tool_calls": [first]}))
        args = c.get("arguments", "")
        half = len(args) // 2
        for frag in (args[:half], args[half:]):
            if frag:
                out.append(openai_chunk({"tool_calls": [{"index": idx,
                                                         "function": {"arguments": frag}}]}))
    return out


def openai_stream(tokens: Sequence[str] = (), *, reasoning: Sequence[str] = (),
                  tool_calls: Sequence[dict] = (), **kw) -> Reply:
    """A streamed chat completion: a role chunk, reasoning pieces, content pieces, tool-call
    fragments, a closing chunk with its finish reason, then ``[DONE]`` (see ``sse_reply``)."""
    payloads = [openai_chunk({"role": "assistant", "content": ""})]
    payloads += [openai_chunk({"reasoning_content": r}) for r in reasoning]
    payloads += [openai_chunk({"content": t}) for t in tokens]
    payloads += openai_tool_call_chunks(tool_calls)
    payloads.append(openai_chunk({}, finish_reason="tool_calls" if tool_calls else "stop"))
    return sse_reply(payloads, **kw)


def openai_completion(text: str | None, *, finish_reason: str = "stop",
                      model: str = "test-model") -> Reply:
    """A single (non-streamed) chat completion holding ``text`` as the message content (None is
    sent as null, as a content filter leaves it: ``finish_reason="content_filter"``)."""
    return json_reply({"id": "chatcmpl-test", "object": "chat.completion", "model": model,
                       "choices": [{"index": 0, "finish_reason": finish_reason,
                                    "message": {"role": "assistant", "content": text}}],
                       "usage": {"prompt_tokens": 1, "completion_tokens": 1,
                                 "total_tokens": 2}})


def anthropic_events(tokens: Sequence[str] = (), *, tool_uses: Sequence[dict] = (),
                     model: str = "test-model") -> list[tuple[str, dict]]:
    """The Messages API event sequence: message_start, a text block streamed as text_delta
    events, one tool_use block per entry of ``tool_uses`` ({"id", "name", "input" (JSON text,
    streamed in two input_json_delta halves)}), message_delta, message_stop."""
    ev: list[tuple[str, dict]] = [("message_start", {
        "type": "message_start",
        "message": {"id": "msg_test", "type": "message", "role": "assistant", "model": model,
                    "content": [], "stop_reason": None,
                    "usage": {"input_tokens": 1, "output_tokens": 1}}})]
    index = 0
    if tokens:
        ev.append(("content_block_start", {"type": "content_block_start", "index": index,
                                           "content_block": {"type": "text", "text": ""}}))
        ev.append(("ping", {"type": "ping"}))
        for t in tokens:
            ev.append(("content_block_delta", {"type": "content_block_delta", "index": index,
                                               "delta": {"type": "text_delta", "text": t}}))
        ev.append(("content_block_stop", {"type": "content_block_stop", "index": index}))
        index += 1
    for tu in tool_uses:
        ev.append(("content_block_start", {
            "type": "content_block_start", "index": index,
            "content_block": {"type": "tool_use", "id": tu.get("id", f"toolu_{index}"),
                              "name": tu["name"], "input": {}}}))
        text = tu.get("input", "{}")
        half = len(text) // 2
        for frag in (text[:half], text[half:]):
            ev.append(("content_block_delta", {
                "type": "content_block_delta", "index": index,
                "delta": {"type": "input_json_delta", "partial_json": frag}}))
        ev.append(("content_block_stop", {"type": "content_block_stop", "index": index}))
        index += 1
    ev.append(("message_delta", {"type": "message_delta",
                                 "delta": {"stop_reason": "tool_use" if tool_uses
                                           else "end_turn"},
                                 "usage": {"output_tokens": len(tokens)}}))
    ev.append(("message_stop", {"type": "message_stop"}))
    return ev


def anthropic_stream(tokens: Sequence[str] = (), *, tool_uses: Sequence[dict] = (),
                     crlf: bool = False, gap: float = 0.0) -> Reply:
    """A Messages API event stream (``event:`` and ``data:`` lines, no ``[DONE]``)."""
    return anthropic_sse(anthropic_events(tokens, tool_uses=tool_uses), crlf=crlf, gap=gap)


def anthropic_error_event(error_type: str = "overloaded_error",
                          message: str = "Overloaded") -> tuple[str, dict]:
    """The ``event: error`` the Messages API sends when it fails inside a stream."""
    return ("error", {"type": "error", "error": {"type": error_type, "message": message}})


def openai_error_payload(message: str = "The model is overloaded", error_type: str = "server_error",
                         code=503) -> dict:
    """The payload OpenAI-compatible servers (vLLM and others) send when they fail mid-stream."""
    return {"error": {"object": "error", "message": message, "type": error_type, "code": code}}


def anthropic_sse(events: Sequence[tuple[str, dict]], *, crlf: bool = False,
                  gap: float = 0.0) -> Reply:
    """The given (event name, data) pairs as a Messages API event stream."""
    nl = b"\r\n" if crlf else b"\n"
    pieces: list = []
    for name, data in events:
        if gap and pieces:
            pieces.append(Pause(gap))
        pieces.append(b"event: " + name.encode() + nl + b"data: "
                      + json.dumps(data, separators=(",", ":")).encode() + nl + nl)
    return Reply(200, [("Content-Type", "text/event-stream")], pieces)


def anthropic_message(text: str | None, *, stop_reason: str = "end_turn",
                      model: str = "test-model") -> Reply:
    """A single (non-streamed) Messages API reply; None gives one without content blocks (as a
    refusal comes: ``stop_reason="refusal"``)."""
    content = [] if text is None else [{"type": "text", "text": text}]
    return json_reply({"id": "msg_test", "type": "message", "role": "assistant",
                       "model": model, "content": content, "stop_reason": stop_reason,
                       "usage": {"input_tokens": 1, "output_tokens": 1}})


def error_in_body(provider: str, error_type: str, message: str) -> Reply:
    """A status 200 whose JSON body is the provider's error report instead of a reply, in the
    shape its streams report one (``provider``: "open_a_i" or "anthropic")."""
    if provider == "anthropic":
        return json_reply(anthropic_error_event(error_type, message)[1])
    return json_reply(openai_error_payload(message, error_type))


def json_reply(obj, status: int = 200) -> Reply:
    body = json.dumps(obj).encode()
    return Reply(status, [("Content-Type", "application/json")], [body], chunked=False)


def error_reply(status: int, body: str | dict) -> Reply:
    """An error status with a body, as providers send them (401, 429, 500, ...)."""
    if isinstance(body, dict):
        return json_reply(body, status)
    return Reply(status, [("Content-Type", "text/plain")], [body.encode()], chunked=False)


def embedding_reply(vector: Sequence, status: int = 200) -> Reply:
    return json_reply({"object": "list", "model": "test-embed",
                       "data": [{"object": "embedding", "index": 0, "embedding": list(vector)}]},
                      status)


def reset_reply(before: Sequence[bytes] = ()) -> Reply:
    """A streamed 200 that writes ``before`` and then resets the connection."""
    return Reply(200, [("Content-Type", "text/event-stream")], [*before, Reset()])


def hang_reply(after_head: bool = True) -> Reply:
    """A server that never finishes: sends the head (or nothing at all) and then waits."""
    return Reply(200, [("Content-Type", "text/event-stream")], [Hang()], head=after_head)


# --------------------------------------------------------------------------------------------
# Recording


@dataclass
class RecordedRequest:
    method: str
    path: str
    headers: list[tuple[str, str]]
    body: bytes

    def header(self, name: str) -> str | None:
        n = name.lower()
        for k, v in self.headers:
            if k.lower() == n:
                return v
        return None

    def json(self):
        return json.loads(self.body)


# --------------------------------------------------------------------------------------------
# Server


class _Handler(socketserver.BaseRequestHandler):
    server: "_TcpServer"

    def handle(self) -> None:
        owner = self.server.owner
        sock: socket.socket = self.request
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        reader = sock.makefile("rb")
        try:
            while not owner._stopping.is_set():
                req = _read_request(reader)
                if req is None:
                    return
                owner._record(req)
                reply = owner._next_reply(req)
                keep = _send_reply(owner, sock, req, reply)
                if not keep:
                    return
        except (ConnectionError, OSError):
            owner._note_gone()
        finally:
            try:
                reader.close()
            except OSError:
                pass


def _read_request(reader) -> RecordedRequest | None:
    line = reader.readline(65537)
    while line in (b"\r\n", b"\n"):
        line = reader.readline(65537)
    if not line:
        return None
    method, target, _version = line.decode("latin-1").rstrip("\r\n").split(" ", 2)
    headers = []
    while True:
        h = reader.readline(65537)
        if h in (b"\r\n", b"\n", b""):
            break
        k, _, v = h.decode("latin-1").rstrip("\r\n").partition(":")
        headers.append((k.strip(), v.strip()))
    lower = {k.lower(): v for k, v in headers}
    body = b""
    if "content-length" in lower:
        body = reader.read(int(lower["content-length"]))
    elif lower.get("transfer-encoding", "").lower() == "chunked":
        parts = []
        while True:
            size = int(reader.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while reader.readline() not in (b"\r\n", b"\n", b""):
                    pass
                break
            parts.append(reader.read(size))
            reader.readline()
        body = b"".join(parts)
    return RecordedRequest(method, target, headers, body)


def _send_reply(owner: "LlmServer", sock: socket.socket, req: RecordedRequest,
                reply: Reply) -> bool:
    """Writes one reply; True when the connection may serve another request."""
    if not reply.head:
        _wait_gone(owner, sock)
        return False
    head = [f"HTTP/1.1 {reply.status} {_REASONS.get(reply.status, 'Status')}"]
    head += [f"{k}: {v}" for k, v in reply.headers]
    if reply.close_delimited:
        head.append("Connection: close")
        sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
        _write_pieces(owner, sock, reply.pieces, lambda piece: piece)
        return False  # the close that ends the body
    if reply.chunked:
        head.append("Transfer-Encoding: chunked")
    else:
        body = b"".join(p for p in reply.pieces if isinstance(p, bytes))
        head.append(f"Content-Length: {len(body)}")
    sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
    if not reply.chunked:
        sock.sendall(body)
        return True
    if not _write_pieces(owner, sock, reply.pieces,
                         lambda piece: b"%x\r\n%s\r\n" % (len(piece), piece)):
        return False
    try:
        sock.sendall(b"0\r\n\r\n")
    except OSError:
        owner._note_gone()
        return False
    return True


def _write_pieces(owner: "LlmServer", sock: socket.socket, pieces, frame) -> bool:
    """Writes the pieces of a body, each bytes piece as ``frame`` makes it; False when the
    connection ended on the way (a reset or hang piece, a client gone, the server stopping)."""
    for piece in pieces:
        if isinstance(piece, Pause):
            if owner._stopping.wait(piece.seconds):
                return False
        elif isinstance(piece, Mark):
            owner._mark(piece.name)
        elif isinstance(piece, Reset):
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
            return False
        elif isinstance(piece, Hang):
            _wait_gone(owner, sock)
            return False
        elif piece:
            try:
                sock.sendall(frame(piece))
            except OSError:
                owner._note_gone()
                return False
    return True


def _wait_gone(owner: "LlmServer", sock: socket.socket) -> None:
    """Blocks until the peer closes (read returns EOF or fails) or the server stops."""
    sock.settimeout(0.05)
    while not owner._stopping.is_set():
        try:
            if sock.recv(4096) == b"":
                break
        except socket.timeout:
            continue
        except OSError:
            break
    owner._note_gone()


class _TcpServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False

    def __init__(self, addr, family, owner: "LlmServer"):
        self.address_family = family
        self.owner = owner
        super().__init__(addr, _Handler)


class LlmServer:
    """The loopback provider. Starts on a free port of 127.0.0.1 (``host="::1"`` for IPv6)."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0):
        if host not in ("127.0.0.1", "::1", "localhost"):
            raise ValueError("the test server binds loopback only")
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._stopping = threading.Event()
        self._lock = threading.Condition()
        self._script: collections.deque[Reply] = collections.deque()
        self._requests: list[RecordedRequest] = []
        self._gone = 0
        self.marks: dict[str, list[float]] = collections.defaultdict(list)
        self._tcp = _TcpServer((host, port), family, self)
        self.host = host
        self.port = self._tcp.server_address[1]
        self._thread = threading.Thread(target=self._tcp.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    # -- addresses
    @property
    def url(self) -> str:
        h = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{h}:{self.port}"

    @property
    def base_url(self) -> str:
        """What a node's ``base_url`` should be: the URL plus "/v1"."""
        return self.url + "/v1"

    # -- scripting
    def script(self, *replies: Reply, path: str | None = None) -> "LlmServer":
        """Queues replies, answered in order to the next requests (whose path ends with
        ``path`` when given; other requests then get the default answer)."""
        with self._lock:
            for r in replies:
                r.path = path
                self._script.append(r)
        return self

    def _next_reply(self, req: RecordedRequest) -> Reply:
        path = req.path.split("?", 1)[0]
        with self._lock:
            for i, r in enumerate(self._script):
                if r.path is None or path.endswith(r.path):
                    del self._script[i]
                    return r
        return _default_reply(req, path)

    # -- recording
    def _record(self, req: RecordedRequest) -> None:
        with self._lock:
            self._requests.append(req)
            self._lock.notify_all()

    def _note_gone(self) -> None:
        with self._lock:
            self._gone += 1
            self._lock.notify_all()

    def _mark(self, name: str) -> None:
        self.marks[name].append(time.perf_counter())

    @property
    def requests(self) -> list[RecordedRequest]:
        with self._lock:
            return list(self._requests)

    def wait_for_requests(self, n: int, timeout: float = 10.0) -> list[RecordedRequest]:
        with self._lock:
            if not self._lock.wait_for(lambda: len(self._requests) >= n, timeout):
                raise TimeoutError(f"{len(self._requests)} of {n} requests arrived")
            return list(self._requests)

    def wait_for_client_gone(self, n: int = 1, timeout: float = 10.0) -> None:
        """Waits until ``n`` connections were seen closing while the server still wrote or
        waited (a cancelled stream)."""
        with self._lock:
            if not self._lock.wait_for(lambda: self._gone >= n, timeout):
                raise TimeoutError(f"{self._gone} of {n} clients went away")

    def clear(self) -> None:
        with self._lock:
            self._requests.clear()
            self._script.clear()
            self._gone = 0

    # -- lifetime
    def close(self) -> None:
        self._stopping.set()
        self._tcp.shutdown()
        self._tcp.server_close()
        self._thread.join(timeout=5)

    def __enter__(self) -> "LlmServer":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def _last_user_text(body: dict) -> str:
    for m in reversed(body.get("messages", [])):
        if m.get("role") != "user":
            continue
        c = m.get("content")
        if isinstance(c, str):
            return c
        if isinstance(c, list):
            return " ".join(p.get("text", "") for p in c
                            if isinstance(p, dict) and p.get("type") == "text")
    return ""


def _words(text: str) -> list[str]:
    words = text.split(" ")
    return [w if i == len(words) - 1 else w + " " for i, w in enumerate(words)]


def _default_reply(req: RecordedRequest, path: str) -> Reply:
    try:
        body = json.loads(req.body or b"{}")
    except ValueError:
        return error_reply(400, {"error": {"message": "body is not JSON"}})
    if not isinstance(body, dict):
        return error_reply(400, {"error": {"message": "body is not an object"}})
    if path.endswith("/embeddings"):
        return embedding_reply([0.25, -0.5, 1.0, 0.0])
    reply_text = "You said: " + _last_user_text(body)
    if path.endswith("/chat/completions"):
        if body.get("stream"):
            return openai_stream(_words(reply_text))
        return openai_completion(reply_text)
    if path.endswith("/messages"):
        if body.get("stream"):
            return anthropic_stream(_words(reply_text))
        return anthropic_message(reply_text)
    return error_reply(404, {"error": {"message": f"no route for {path}"}})


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    srv = LlmServer(args.host, args.port)
    print(srv.base_url, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        srv.close()


if __name__ == "__main__":
    main()
