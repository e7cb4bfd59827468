"""Conversation and health nodes inside real streaming sessions: the coordinator's sentences and
turn_state envelopes on its output tap, an aux barge-in through the control plane and its fan-out
to the barge targets, and the health monitors watching the audio of the same session."""

from __future__ import annotations

import asyncio
import json

import numpy as np
import pytest

import larkspindle.runtime as rt
from helpers import manifest_of

FRAME = 320  # 20 ms at 16 kHz


async def collect(recv, count: int, timeout: float = 10.0) -> list:
    out = []
    while len(out) < count:
        out.append(await asyncio.wait_for(recv(), timeout))
    return out


async def envelopes(tap, count: int, timeout: float = 10.0) -> list[dict]:
    """The next `count` turn_state envelopes of a coordinator's output tap (the tap also carries
    the node's sentences)."""
    out = []
    while len(out) < count:
        item = await asyncio.wait_for(tap.recv(), timeout)
        if isinstance(item, dict) and item["value"].get("kind") == "turn_state":
            out.append(item["value"])
    return out


def audio(level: float, frames: int = FRAME) -> dict:
    return {"type": "audio", "samples": np.full(frames, level, dtype=np.float32),
            "sample_rate": 16_000, "channels": 1}


async def test_coordinator_turns_and_barge_in_fan_out():
    # "echo" is a second coordinator following the same reply; as the barge target of "coord" it
    # shows the fan-out arriving (its own turn is cut, on its own output tap).
    m = manifest_of(
        [{"id": "coord", "node_type": "ConversationCoordinatorNode",
          "params": {"bargeInTargets": ["echo"]}},
         {"id": "echo", "node_type": "ConversationCoordinatorNode",
          "params": {"bargeInTargets": []}}])
    session = await rt.create_streaming_session(m)
    try:
        attach = session.control()
        turns = await attach.subscribe("coord.out")
        echo = await attach.subscribe("echo.out")
        await session.send_input({"type": "json", "value": {"is_speech_start": True}})
        await session.send_input({"type": "json", "value": {"is_speech_end": True}})
        await session.send_input("Hello there. How")
        await session.send_input(" are you?")
        sentences = sorted(await collect(session.recv_data, 4))
        assert sentences == ["Hello there.", "Hello there.", "How are you?", "How are you?"]
        phases = [(e["phase"], e["turn_id"]) for e in await envelopes(turns, 3)]
        assert phases == [("USER_SPEAKING", 1), ("AGENT_THINKING", 1), ("AGENT_SPEAKING", 1)]
        assert len(await envelopes(echo, 3)) == 3

        # An aux barge-in mid-reply: a new turn that cancels the old one, and "barge" published
        # to the barge target's aux port, which cuts the target's turn too.
        await attach.publish("coord.in.barge_in", "stop")
        cut = (await envelopes(turns, 1))[0]
        assert (cut["phase"], cut["turn_id"], cut["cancelled_turn_id"]) == ("USER_SPEAKING", 2, 1)
        echoed = (await envelopes(echo, 1))[0]
        assert (echoed["phase"], echoed["cancelled_turn_id"]) == ("USER_SPEAKING", 1)
        # The rest of the cut-off reply is dropped while the user speaks; a reset goes idle.
        await session.send_input(" And more.<|text_end|>")
        await session.send_input({"type": "json", "value": {"__aux_port__": "reset"}})
        reset = (await envelopes(turns, 1))[0]
        assert (reset["phase"], reset["error"], reset["cancelled_turn_id"]) == ("IDLE", "reset", 2)
    finally:
        await session.close()


async def test_health_monitors_watch_the_audio():
    m = manifest_of(
        [{"id": "presence", "node_type": "SpeechPresenceNode"},
         {"id": "flow", "node_type": "ConversationFlowNode", "params": {"emit_interval_ms": 0}},
         {"id": "emitter", "node_type": "HealthEmitterNode"},
         {"id": "health", "node_type": "SessionHealthNode", "params": {"emit_interval_ms": 0}}],
        [("presence", "flow"), ("presence", "health")])
    session = await rt.create_streaming_session(m)
    try:
        tap = await session.control().subscribe("presence.out")
        states = []
        for level, frames in ((0.0, 10), (0.5, 10), (0.0, 10)):
            for _ in range(frames):
                await session.send_input(audio(level))
        while len(states) < 3:
            event = (await asyncio.wait_for(tap.recv(), 10))["value"]
            if event is not None:
                states.append(event["state"])
        assert states == ["silent", "speaking", "silent"]
        seen = set()
        while not {"conversation.flow", "session.health", "health"} <= seen:
            out = await asyncio.wait_for(session.recv_data(), 10)
            value = out.get("value") if isinstance(out, dict) else None
            if isinstance(value, dict):
                seen.add(value.get("event_type") or value.get("type"))
    finally:
        await session.close()


@pytest.mark.parametrize("node_type, params, message", [
    ("S2SCoordinatorNode", {"decision_timeout_ms": "soon"},
     "S2SCoordinatorNode params: invalid type: string \"soon\", expected u64"),
    ("ToolExecutorNode", {"tools": "clinical_lookup"},
     "ToolExecutorNode params: invalid type: string \"clinical_lookup\", expected a sequence"),
])
async def test_unreadable_params_stop_the_session(node_type, params, message):
    with pytest.raises(Exception) as e:
        await rt.create_streaming_session(
            manifest_of([{"id": "n", "node_type": node_type, "params": params}]))
    assert message in str(e.value)


async def test_tool_executor_looks_patients_up_in_the_fixture(monkeypatch, tmp_path):
    notes = tmp_path / "notes.json"
    notes.write_text(json.dumps([{"full_name": "Pat Example", "ward": "Ward 12"}]))
    monkeypatch.setenv("LARKSPINDLE_CLINICAL_NOTES_FILE", str(notes))
    m = manifest_of([{"id": "tools", "node_type": "ToolExecutorNode"},
                     {"id": "s2s", "node_type": "S2SCoordinatorNode", "params": {}}],
                    [("tools", "s2s")])
    session = await rt.create_streaming_session(m)
    try:
        await session.send_input({"type": "json", "value": {
            "tool": "clinical_lookup", "args": {"name": "pat  example", "field": "ward"}}})
        # The utterance's audio goes straight to the coordinator, beside the tool path.
        await session.control().publish("s2s.in", audio(0.1))
        outs = await collect(session.recv_data, 2)
        assert outs[0] == ('{"__aux_port__":"set_context","payload":{"args":'
                           '["Patient Pat Example is in Ward 12."],"kwargs":{}}}')
        assert outs[1] == '{"__aux_port__":"reset_history","payload":{"args":[],"kwargs":{}}}'
        utterance = await asyncio.wait_for(session.recv_audio(), 10)
        assert utterance["sample_rate"] == 16_000
    finally:
        await session.close()


async def test_s2s_audio_leaves_at_its_decision_deadline_without_more_input():
    # No decision ever comes and the user says nothing more: the audio still goes out on time.
    m = manifest_of([{"id": "s2s", "node_type": "S2SCoordinatorNode",
                      "params": {"decision_timeout_ms": 200}}])
    session = await rt.create_streaming_session(m)
    try:
        await session.send_input(audio(0.25))
        utterance = await asyncio.wait_for(session.recv_audio(), 5)
        assert utterance["sample_rate"] == 16_000
        assert np.allclose(utterance["samples"], 0.25)
    finally:
        await session.close()
