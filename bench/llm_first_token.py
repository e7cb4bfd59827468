"""Time to first token added by the runtime, and sustained tokens/s, for a streamed chat reply.

The loopback provider of tests/llm_server.py streams chat-completion replies. For each turn the
server marks the moment it writes the first token; the figure is the time from that mark to the
first tagged Text reaching `recv_output` in Python (one OpenAIChatNode session), side by side with
the same server read by a plain Python SSE client (httpx, streaming lines and parsing each
payload) in the same run. Both clocks are time.perf_counter() of this one process.

  first token   p50 / p99 over TURNS turns of a 5-token reply
  throughput    tokens/s of a 2,000-token reply written as fast as the server can, from the
                first token to the last one received, beside the server's own write rate

httpx comes from bench/requirements.txt; without it only the runtime side is measured.
"""

from __future__ import annotations

import asyncio
import json
import os
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
# Per-turn info lines on stderr would only add noise (and time) to the figures.
os.environ.setdefault("LARKSPINDLE_LOG", "warn")

import larkspindle.runtime as rt  # noqa: E402
from llm_server import LlmServer, Mark, openai_chunk, sse_reply  # noqa: E402

try:
    import httpx
except ImportError:  # the reference is optional
    httpx = None

TURNS = 200
LONG_TOKENS = 2000
PACE = 0.0005  # seconds between tokens of the paced reply (2,000 tokens/s)
END = "<|text_end|>"


def marked_reply(tokens: list[str], gap: float = 0.0):
    """A streamed reply with a Mark before the first token and after the last one; `gap`
    paces the tokens (seconds between them)."""
    reply = sse_reply([openai_chunk({"content": t}) for t in tokens], gap=gap)
    last_token = max(i for i, p in enumerate(reply.pieces) if isinstance(p, bytes)
                     and b"[DONE]" not in p)
    reply.pieces.insert(last_token + 1, Mark("last"))
    reply.pieces.insert(0, Mark("first"))
    return reply


def pct(values: list[float], p: float) -> float:
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


async def runtime_turn(session, srv, tokens, gap=0.0) -> tuple[float, float]:
    """Seconds from the server's first-token mark to the first and to the last token seen."""
    srv.script(marked_reply(tokens, gap))
    await session.send_input("go")
    first = last = None
    seen = 0
    while True:
        _, value = await session.recv_output()
        now = time.perf_counter()
        if value == END:
            break
        seen += 1
        if first is None:
            first = now
        last = now
    assert seen == len(tokens), seen
    start = srv.marks["first"][-1]
    return first - start, last - start


async def httpx_turn(client, srv, tokens, gap=0.0) -> tuple[float, float]:
    srv.script(marked_reply(tokens, gap))
    body = {"model": "m", "stream": True, "messages": [{"role": "user", "content": "go"}]}
    first = last = None
    async with client.stream("POST", srv.base_url + "/chat/completions", json=body) as resp:
        async for line in resp.aiter_lines():
            if not line.startswith("data: "):
                continue
            payload = line[6:]
            if payload.strip() == "[DONE]":
                break
            delta = json.loads(payload)["choices"][0]["delta"]
            if delta.get("content"):
                now = time.perf_counter()
                if first is None:
                    first = now
                last = now
    start = srv.marks["first"][-1]
    return first - start, last - start


def report(name: str, firsts: list[float]) -> None:
    us = [v * 1e6 for v in firsts]
    print(f"  {name:<10} first token  p50 {pct(us, 50):8.1f} us   p99 {pct(us, 99):8.1f} us")


async def main() -> None:
    short = ["Hello", " there", ",", " friend", "."]
    long = [f"t{i} " for i in range(LONG_TOKENS)]
    with LlmServer() as srv:
        manifest = json.dumps({"version": "v1", "metadata": {"name": "bench"}, "connections": [],
                               "nodes": [{"id": "llm", "node_type": "OpenAIChatNode",
                                          "params": {"base_url": srv.base_url, "api_key": "k",
                                                     "history_turns": 0}}]})
        session = await rt.create_streaming_session(manifest)
        for _ in range(10):  # warm-up: connection, allocator, code paths
            await runtime_turn(session, srv, short)
        rt_first = [(await runtime_turn(session, srv, short))[0] for _ in range(TURNS)]
        _, rt_span = await runtime_turn(session, srv, long)
        server_span = srv.marks["last"][-1] - srv.marks["first"][-1]
        _, rt_paced = await runtime_turn(session, srv, long, PACE)
        paced_span = srv.marks["last"][-1] - srv.marks["first"][-1]
        await session.close()

        ref_first, ref_span, ref_paced = None, None, None
        if httpx is not None:
            async with httpx.AsyncClient(timeout=60) as client:
                for _ in range(10):
                    await httpx_turn(client, srv, short)
                ref_first = [(await httpx_turn(client, srv, short))[0] for _ in range(TURNS)]
                _, ref_span = await httpx_turn(client, srv, long)
                _, ref_paced = await httpx_turn(client, srv, long, PACE)

    print(f"LLM stream, loopback provider, {TURNS} turns of {len(short)} tokens")
    report("runtime", rt_first)
    if ref_first is not None:
        report("httpx", ref_first)
        print(f"  runtime minus httpx, p50: "
              f"{(pct(rt_first, 50) - pct(ref_first, 50)) * 1e6:+.1f} us")
    else:
        print("  httpx not installed: pip install -r bench/requirements.txt for the reference")
    print(f"{LONG_TOKENS}-token reply, unpaced (the server writes as fast as it can)")
    print(f"  server writes   {LONG_TOKENS / server_span:10.0f} tokens/s")
    print(f"  runtime         {LONG_TOKENS / rt_span:10.0f} tokens/s")
    if ref_span is not None:
        print(f"  httpx           {LONG_TOKENS / ref_span:10.0f} tokens/s")
    print(f"{LONG_TOKENS}-token reply, paced at one token per {PACE * 1e3:.1f} ms")
    print(f"  server writes   {LONG_TOKENS / paced_span:10.0f} tokens/s")
    print(f"  runtime         {LONG_TOKENS / rt_paced:10.0f} tokens/s")
    if ref_paced is not None:
        print(f"  httpx           {LONG_TOKENS / ref_paced:10.0f} tokens/s")


if __name__ == "__main__":
    asyncio.run(main())
