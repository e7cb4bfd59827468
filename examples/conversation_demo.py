"""A scripted voice conversation, no network beyond loopback: the user speaks (audio frames and
VAD events), the user's words go to OpenAIChatNode, whose provider is the local loopback chat
server of the tests (tests/llm_server.py on 127.0.0.1), the reply streams back token by token,
the conversation coordinator cuts it into sentences and tracks the turns, the user barges in
mid-reply (the coordinator fans the barge-in out to the chat node, which drops its stream), and
the health monitors watch the audio of the same session.

    PYTHONPATH=python .venv/bin/python examples/conversation_demo.py

Prints the sentences for text-to-speech, the turn states of the coordinator's output tap, what
the chat server saw, and a summary of the health events.
"""

from __future__ import annotations

import asyncio
import json
import sys
from pathlib import Path

import numpy as np

import larkspindle.runtime as rt

ROOT = Path(__file__).resolve().parent.parent
MANIFEST = ROOT / "examples" / "conversation.json"
sys.path.insert(0, str(ROOT / "tests"))

from llm_server import LlmServer, Pause, openai_chunk, sse_reply  # noqa: E402

FRAME = 320  # 20 ms at 16 kHz
MONITORS = ("presence", "emitter", "timing")

REPLY_BEFORE_BARGE = ("Sure, the ward round starts at nine. Bring the charts from bay four. "
                      "After that, we can review the new admissions and the discharge list.")
REPLY_AFTER_BARGE = " Then we will go through the medication changes."


def words(text: str) -> list[str]:
    parts = text.split(" ")
    return [parts[0]] + [" " + w for w in parts[1:]]


def scripted_reply():
    """The reply streamed word by word, with a pause before its last sentence: the barge-in
    lands there."""
    reply = sse_reply([openai_chunk({"content": w}) for w in words(REPLY_BEFORE_BARGE)], done=False)
    reply.pieces.append(Pause(5.0))
    reply.pieces += sse_reply([openai_chunk({"content": w}) for w in words(REPLY_AFTER_BARGE)]).pieces
    return reply


def audio(level: float) -> dict:
    rng = np.random.default_rng(7)
    samples = (rng.standard_normal(FRAME) * level).astype(np.float32)
    return {"type": "audio", "samples": samples, "sample_rate": 16_000, "channels": 1}


async def run_demo(server: LlmServer) -> dict:
    """Runs the scripted conversation against `server`; returns what the client saw."""
    manifest = json.loads(MANIFEST.read_text())
    manifest["nodes"][0]["params"]["base_url"] = server.base_url
    session = await rt.create_streaming_session(json.dumps(manifest))
    attach = session.control()
    coord_tap = await attach.subscribe("coord.out")
    seen = {"sentences": [], "turns": [], "health": {}}

    async def speak(level: float, frames: int):
        # Audio goes to the monitors only, VAD events and words to their own nodes.
        for _ in range(frames):
            for node in MONITORS:
                await attach.publish(f"{node}.in", audio(level))

    async def drain():
        while (out := await session.recv_output()) is not None:
            item = out[1]
            if isinstance(item, dict) and isinstance(item.get("value"), dict):
                v = item["value"]
                kind = v.get("event_type") or v.get("type")
                if kind:
                    seen["health"][kind] = seen["health"].get(kind, 0) + 1

    async def watch_coordinator():
        # The coordinator's output tap: its sentences and its turn_state envelopes.
        while True:
            try:
                item = await coord_tap.recv()
            except StopAsyncIteration:  # the session ended
                return
            if isinstance(item, str):
                seen["sentences"].append(item)
            elif isinstance(item, dict) and item["value"].get("kind") == "turn_state":
                seen["turns"].append(item["value"])

    async def until(condition, limit: float = 20.0):
        for _ in range(int(limit / 0.01)):
            if condition():
                return
            await asyncio.sleep(0.01)
        raise TimeoutError(f"demo stalled; seen so far: {seen}")

    drainer = asyncio.create_task(drain())
    watcher = asyncio.create_task(watch_coordinator())
    try:
        # The user asks a question: 400 ms of speech between the VAD events, then silence.
        await attach.publish("coord.in", {"is_speech_start": True})
        await speak(0.2, 20)
        await attach.publish("coord.in", {"is_speech_end": True})
        await speak(0.0, 10)
        await attach.publish("llm.in", "What is on this morning?")
        # The reply streams in; the user cuts in before its end.
        await until(lambda: any("discharge" in s for s in seen["sentences"]))
        await attach.publish("coord.in.barge_in", "user spoke")
        await asyncio.to_thread(server.wait_for_client_gone, 1, timeout=10)
        await speak(0.2, 40)  # the user talks over the agent, then silence
        await speak(0.0, 40)
        await until(lambda: len(seen["turns"]) >= 4
                    and {"conversation.flow", "session.health"} <= set(seen["health"]))
    finally:
        await session.close()
        await asyncio.wait_for(drainer, 10)
        watcher.cancel()
    seen["requests"] = [r.json() for r in server.requests]
    return seen


def main() -> int:
    with LlmServer() as server:
        server.script(scripted_reply())
        seen = asyncio.run(asyncio.wait_for(run_demo(server), 60))
    print("the chat server was asked:", json.dumps(seen["requests"][0]["messages"]))
    print("sentences for TTS:")
    for s in seen["sentences"]:
        print("  ", json.dumps(s))
    print("turn states:")
    for t in seen["turns"]:
        print(f"   turn {t['turn_id']}: {t['phase']}"
              + (f" (cancels turn {t['cancelled_turn_id']})" if t["cancelled_turn_id"] is not None else ""))
    print("health events:", json.dumps(seen["health"], sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
