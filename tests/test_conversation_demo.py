"""The conversation demo of examples/ runs as a test: a scripted conversation, no network."""

from __future__ import annotations

import asyncio
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import conversation_demo  # noqa: E402


async def test_scripted_conversation_with_barge_in_and_health():
    seen = await asyncio.wait_for(conversation_demo.run_demo(), 60)
    # The reply is cut into sentences (the first one early, at a soft boundary) until the
    # barge-in; nothing of the reply is spoken after it.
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
