"""Two Python nodes in child processes, driven by a streaming session.

Run after a build: PYTHONPATH=python .venv/bin/python examples/python_node.py
"""

import asyncio
import json
import os
import sys
from pathlib import Path

import larkspindle.runtime as rt

HERE = Path(__file__).resolve().parent
# The children import the node classes from here and the runner from python/.
os.environ["PYTHONPATH"] = os.pathsep.join([str(HERE), str(HERE.parent / "python")])
os.environ.setdefault("PYTHON_EXECUTABLE", sys.executable)

def manifest(node_id, node_type, params):
    return json.dumps({
        "version": "v1",
        "metadata": {"name": "python-nodes-example"},
        "nodes": [{"id": node_id, "node_type": node_type, "params": params}],
        "connections": [],
    })


async def main():
    rt.register_python_node_type("Upper", "pynode_example.Upper", multi_output=True)
    rt.register_python_node_type("Gain", "pynode_example.Gain")

    text = await rt.create_streaming_session(manifest("upper", "Upper", {"repeat": 2}))
    try:
        await text.send_input("hello from the parent")
        print(await text.recv_data())
        print(await text.recv_data())
    finally:
        await text.close()

    audio = await rt.create_streaming_session(manifest("gain", "Gain", {"gain": 0.5}))
    try:
        await audio.send_input({"type": "audio", "samples": [0.5, -1.0, 0.25],
                                "sample_rate": 48000, "channels": 1})
        print(await audio.recv_audio())
    finally:
        await audio.close()


if __name__ == "__main__":
    asyncio.run(main())
