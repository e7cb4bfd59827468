"""End of stream and values from outside, through the Python surface.

`signal_input_complete` asks every node to hand over what it still holds before the outputs
end: the demo's 3.00 s at 48 kHz come out as 48,000 samples at 16 kHz, not 47,040. Values built
by a Python node (a child process, over the wire) with rates no audio has are refused with a
clear error by the node that would size a buffer from them, and the session goes on.
"""

from __future__ import annotations

import asyncio
import os
import sys
from pathlib import Path

import numpy as np
import pytest

import larkspindle.runtime as rt
from helpers import children_import_test_nodes, manifest_of, run_stream

HERE = Path(__file__).resolve().parent
REPO = HERE.parent


def audio(samples, rate: int, channels: int = 1) -> dict:
    return {"type": "audio", "samples": np.asarray(samples, dtype=np.float32),
            "sample_rate": rate, "channels": channels}


def samples_of(outputs: list) -> int:
    return sum(len(v["samples"]) for kind, v in outputs if kind == "audio")


async def test_demo_chain_gives_every_sample_of_its_three_seconds():
    m = manifest_of([
        {"id": "resample", "node_type": "FastResampleNode",
         "params": {"source_rate": 48000, "target_rate": 16000, "quality": "Medium", "channels": 1}},
        {"id": "chunk", "node_type": "AudioChunkerNode", "params": {"chunk_size": 320}},
    ], [("resample", "chunk")])
    signal = np.sin(np.arange(144_000) * 2 * np.pi * 440 / 48_000).astype(np.float32) * 0.3
    frames = [audio(signal[i:i + 960], 48_000) for i in range(0, len(signal), 960)]
    outputs = await run_stream(m, frames)
    assert samples_of(outputs) == 48_000


async def test_demo_prints_48000_samples_for_its_three_seconds(tmp_path):
    proc = await asyncio.create_subprocess_exec(
        sys.executable, str(REPO / "examples" / "demo.py"), "--out", str(tmp_path / "demo.wav"),
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT,
        # the package this test imported (the source tree's, or an installed one)
        env={**os.environ, "PYTHONPATH": str(Path(rt.__file__).resolve().parent.parent)})
    out, _ = await asyncio.wait_for(proc.communicate(), 120)
    text = out.decode()
    assert proc.returncode == 0, text
    assert "48000 samples (3.00 s)" in text, text


@pytest.fixture
def echo_type(monkeypatch, pytype):
    """A Python node that hands back whatever it is given, from a child process."""
    children_import_test_nodes(monkeypatch)
    return pytype("pynodes.nodes.Echo")


SPEECH = [{"type": "json", "value": {"is_speech_start": True}}]


@pytest.mark.parametrize("case,target,params,crafted,good,expected", [
    # A rate of 0 would leave the accumulator's 30 s cap without a time line.
    ("accumulator, rate 0", "AudioBufferAccumulatorNode", {},
     audio([0.5] * 320, 0), SPEECH + [audio(np.full(8000, 0.5), 16000)], 8000),
    # A rate beyond any audio would size the cap at hours of samples.
    ("accumulator, absurd rate", "AudioBufferAccumulatorNode", {},
     audio([0.5] * 320, 4_000_000_000), SPEECH + [audio(np.full(8000, 0.5), 16000)], 8000),
    # The auto-rate resampler would build a converter for a ratio of 1/250000.
    ("resampler, absurd source rate", "FastResampleNode", {"target_rate": 16000},
     audio([0.5] * 320, 4_000_000_000), [audio(np.full(16000, 0.5), 48000)], 16000 // 3),
])
async def test_crafted_values_from_a_python_node_are_refused_and_the_session_goes_on(
        echo_type, case, target, params, crafted, good, expected):
    m = manifest_of([{"id": "py", "node_type": echo_type},
                  {"id": "t", "node_type": target, "params": params}], [("py", "t")])
    outputs = await run_stream(m, [crafted] + good, limit=60.0)
    got = samples_of(outputs)
    assert abs(got - expected) <= 1, (case, got)


@pytest.mark.parametrize("rate", [-1, 1e20, 2**64, 800_000])
async def test_resampler_rates_out_of_range_are_refused_at_creation(rate):
    m = manifest_of([{"id": "r", "node_type": "FastResampleNode",
                   "params": {"source_rate": 48000, "target_rate": rate}}])
    with pytest.raises(Exception) as e:
        await rt.create_streaming_session(m)
    assert "Failed to create resampler: target" in str(e.value), str(e.value)
    assert "out of range (1 to 768000 Hz)" in str(e.value), str(e.value)


async def test_file_writers_replace_a_planted_link_instead_of_following_it(tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    out = tmp_path / "shared" / "out.wav"
    out.parent.mkdir()
    out.symlink_to(victim)
    m = manifest_of([{"id": "w", "node_type": "AudioFileWriterNode",
                   "params": {"output_path": str(out)}}])
    await run_stream(m, [audio(np.full(1600, 0.25), 16000)])
    assert victim.read_text() == "precious"
    assert not out.is_symlink()
    assert out.read_bytes()[:4] == b"RIFF"
    assert sorted(p.name for p in out.parent.iterdir()) == ["out.wav"]
