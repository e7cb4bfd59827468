"""Avatar and motion nodes in real streaming sessions: snapshot wiring between the lip-sync and
idle producers and the tick-driven avatar, the render-ready gate's replay order, the motion
player's file replay, and the video node types in the registry."""

from __future__ import annotations

import json

import numpy as np

import larkspindle.runtime as rt
from helpers import manifest_of, run_stream


def envelopes(outputs, kind: str) -> list[dict]:
    return [v["value"] for k, v in outputs
            if k == "data" and isinstance(v, dict) and v.get("type") == "json"
            and isinstance(v["value"], dict) and v["value"].get("kind") == kind]


def sine(amp: float, n: int = 1600, rate: int = 16000) -> np.ndarray:
    t = np.arange(n) / rate
    return (amp * np.sin(2 * np.pi * 440.0 * t)).astype(np.float32)


async def test_avatar_road_wires_snapshots_and_ticks():
    nodes = [
        {"id": "lips", "node_type": "Audio2FaceNode"},
        {"id": "idle", "node_type": "IdleAnimationNode", "params": {"rate_hz": 50}},
        {"id": "avatar", "node_type": "AvatarNode", "params": {"rate_hz": 50, "width": 8,
                                                               "height": 8}},
        # The producers' envelopes also travel the ordinary edges, out to the client.
        {"id": "lips_out", "node_type": "PassThrough"},
        {"id": "idle_out", "node_type": "PassThrough"},
    ]
    connections = [
        {"from": "lips", "to": "avatar", "from_port": "weights", "to_port": "weights"},
        {"from": "idle", "to": "avatar", "from_port": "idle_pose", "to_port": "idle_pose"},
        {"from": "lips", "to": "lips_out"},
        {"from": "idle", "to": "idle_out"},
    ]
    audio = {"type": "audio", "samples": sine(0.1), "sample_rate": 16000, "channels": 1}

    def enough(outs):
        return (len(envelopes(outs, "idle_pose")) >= 5 and envelopes(outs, "weights")
                and sum(1 for k, _ in outs if k == "video") >= 5)

    outs = await run_stream(manifest_of(nodes, connections), [audio], until=enough)
    assert enough(outs)
    (weights,) = envelopes(outs, "weights")
    assert abs(weights["mouth_open"] - 0.4243) < 1e-3
    poses = envelopes(outs, "idle_pose")
    idx = [p["frame_idx"] for p in poses]
    assert idx == sorted(set(idx))  # the tick index only grows (a missed tick is skipped)
    assert poses[0]["blink"] == 1.0 and poses[0]["phase"] == 0.0
    assert all(p["pts_us"] >= 0 for p in poses)


async def test_render_ready_gate_replays_in_presentation_order():
    nodes = [{"id": "gate", "node_type": "RenderReadyGateNode",
              "params": {"paceRealtime": False}}]
    sent = [{"type": "json", "value": {"kind": "skeletal_pose", "pts_ms": p}} for p in (300, 100, 200)]
    sent += [{"type": "json", "value": {"kind": "weights"}},
             {"type": "json", "value": {"kind": "render_ready"}},
             {"type": "json", "value": {"kind": "blendshapes", "pts_ms": 400}}]
    outs = await run_stream(manifest_of(nodes, []), sent, until=lambda o: len(o) >= 5)
    order = [(v["value"]["kind"], v["value"].get("pts_ms")) for _, v in outs]
    assert order == [("weights", None), ("skeletal_pose", 100), ("skeletal_pose", 200),
                     ("skeletal_pose", 300), ("blendshapes", 400)]


async def test_motion_player_replays_the_file_per_input(tmp_path):
    path = tmp_path / "poses.jsonl"
    lines = [{"kind": "skeletal_pose", "frame_idx": i, "pts_ms": 33 * i} for i in range(3)]
    path.write_text("\n".join(json.dumps(l) for l in lines) + "\nnot json\n")
    nodes = [{"id": "mp", "node_type": "MotionPlayerNode",
              "params": {"jsonlPath": str(path), "paceRealtime": False}}]
    outs = await run_stream(manifest_of(nodes, []), [{"type": "text", "data": "go"}] * 2,
                            until=lambda o: len(o) >= 6)
    assert [v["value"] for _, v in outs] == lines * 2


async def test_motion_player_without_its_path_does_not_start():
    nodes = [{"id": "mp", "node_type": "MotionPlayerNode", "params": {"jsonl_path": "x"}}]
    try:
        await rt.create_streaming_session(manifest_of(nodes, []))
    except Exception as e:  # noqa: BLE001 - the message is what matters
        assert "missing field `jsonlPath`" in str(e) or "initialization failed" in str(e)
    else:
        raise AssertionError("session started without jsonlPath")
