"""A scripted voice conversation, no network: the user speaks (audio frames and VAD events),
the agent's reply streams in token by token, the conversation coordinator cuts it into
sentences and tracks the turns, the user barges in mid-reply, and the health monitors watch
the audio of the same session.

    PYTHONPATH=python .venv/bin/python examples/conversation_demo.py

Prints the sentences for text-to-speech, the turn states of the coordinator's output tap (the
barge-in shows as a new turn that cancels the agent's), and a summary of the health events.
"""

from __future__ import annotations

import asyncio
import json
import sys
from pathlib import Path

import numpy as np

import larkspindle.runtime as rt

MANIFEST = Path(__file__).resolve().parent / "conversation.json"
FRAME = 320  # 20 ms at 16 kHz

REPLY = ("Sure, the ward round starts at nine. Bring the charts from bay four. "
         "After that, we can review the new admissions and the discharge list. "
         "Then we will")  # cut off here by the barge-in


def audio(level: float) -> dict:
    rng = np.random.default_rng(7)
    samples = (rng.standard_normal(FRAME) * level).astype(np.float32)
    return {"type": "audio", "samples": samples, "sample_rate": 16_000, "channels": 1}


def tokens(text: str) -> list[str]:
    words = text.split(" ")
    return [words[0]] + [" " + w for w in words[1:]]


async def run_demo(manifest_json: str | None = None) -> dict:
    """Runs the scripted conversation; returns what the client saw."""
    session = await rt.create_streaming_session(manifest_json or MANIFEST.read_text())
    attach = session.control()
    turns_tap = await attach.subscribe("coord.out")
    seen = {"sentences": [], "turns": [], "health": {}}

    async def drain():
        # Every client input reaches every source node, so the sinks also hand back the reply
        # tokens the monitors passed through: only the health events are counted here.
        while (out := await session.recv_output()) is not None:
            item = out[1]
            if isinstance(item, dict) and isinstance(item.get("value"), dict):
                v = item["value"]
                kind = v.get("event_type") or v.get("type")
                if kind:
                    seen["health"][kind] = seen["health"].get(kind, 0) + 1

    async def turns():
        # The coordinator's output tap: its sentences and its turn_state envelopes.
        while True:
            try:
                item = await turns_tap.recv()
            except StopAsyncIteration:  # the session ended
                return
            if isinstance(item, str):
                seen["sentences"].append(item)
            elif isinstance(item, dict) and item["value"].get("kind") == "turn_state":
                seen["turns"].append(item["value"])

    drainer = asyncio.create_task(drain())
    watcher = asyncio.create_task(turns())
    try:
        # The user speaks for 400 ms, then stops.
        await session.send_input({"type": "json", "value": {"is_speech_start": True}})
        for _ in range(20):
            await session.send_input(audio(0.2))
        await session.send_input({"type": "json", "value": {"is_speech_end": True}})
        for _ in range(10):
            await session.send_input(audio(0.0))
        # The agent's reply streams in; the user cuts in before its end.
        for token in tokens(REPLY):
            await session.send_input(token)
        while not any("discharge" in s for s in seen["sentences"]):
            await asyncio.sleep(0.01)
        await attach.publish("coord.in.barge_in", "user spoke")
        for _ in range(40):  # the user talks over the agent, then silence
            await session.send_input(audio(0.2))
        for _ in range(40):
            await session.send_input(audio(0.0))
        for _ in range(1000):
            if len(seen["turns"]) >= 4 and {"conversation.flow", "session.health"} <= set(seen["health"]):
                break
            await asyncio.sleep(0.01)
    finally:
        await session.close()
        await asyncio.wait_for(drainer, 10)
        watcher.cancel()
    return seen


def main() -> int:
    seen = asyncio.run(asyncio.wait_for(run_demo(), 60))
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
