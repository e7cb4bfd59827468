"""The conversation demo of examples/ runs as a test: a scripted conversation against the
loopback chat server, with a barge-in mid-reply and the health monitors on the audio."""

from __future__ import annotations

import asyncio
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import conversation_demo  # noqa: E402
from llm_server import LlmServer  # noqa: E402


@pytest.fixture(autouse=True)
def no_env_key(monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)


async def test_scripted_conversation_with_barge_in_and_health():
    with LlmServer() as server:
        server.script(conversation_demo.scripted_reply())
        seen = await asyncio.wait_for(conversation_demo.run_demo(server), 60)
    assert seen["requests"][0]["messages"][-1] == {"role": "user",
                                                   "content": "What is on this morning?"}
    # The reply is cut into sentences (the first one early, at a soft boundary) until the
    # barge-in; the chat stream was dropped, so nothing after it is spoken.
    assert seen["sentences"] == [
        "Sure, the ward round starts ",
        "at nine.",
        "Bring the charts from bay four.",
        "After that, we can review the new admissions and the discharge list.",
    ]
    phases = [(t["phase"], t["turn_id"], t["cancelled_turn_id"]) for t in seen["turns"]]
    assert phases[:4] == [("USER_SPEAKING", 1, None), ("AGENT_THINKING", 1, None),
                          ("AGENT_SPEAKING", 1, None), ("USER_SPEAKING", 2, 1)]
    # The monitors watched the audio of the same session.
    assert {"conversation.flow", "session.health", "health"} <= set(seen["health"])
