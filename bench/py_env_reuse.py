"""Managed Python environments: reuse overhead and first-build time, offline, local wheel.

1. Reuse: start a Python node whose requirements name an environment that is already cached
   (the second and later starts of the same requirements), beside the same node started on the
   plain interpreter (mode "system": no environment work at all). The difference of the p50
   start-up times is the runtime's overhead beyond the child's own start-up (the node's
   dependency probe, the cache look-up, the metadata refresh). Target: under 50 ms.
2. First build of a fresh environment holding the Python client and one local wheel: with uv
   beside venv+pip, in the same run. Reported: both times and the ratio.

Everything is offline: the wheel is written into a local folder that the installers read as
their only source; environments go into a temporary HOME.
"""

from __future__ import annotations

import asyncio
import json
import os
import statistics
import sys
import tempfile
import time
import uuid
from pathlib import Path

os.environ.setdefault("LARKSPINDLE_LOG", "warn")  # read when the module loads

import larkspindle.runtime as rt  # noqa: E402

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
PYTHON_DIR = ROOT / "python"
UV = ROOT / ".venv" / "bin" / "uv"
STARTS = 15
BUILDS = 3

sys.path.insert(0, str(PYTHON_DIR / "_build"))
from client_build import write_wheel  # noqa: E402

NODE = """\
class BenchNode:
    def __init__(self, params):
        pass

    def process(self, data):
        return data
"""


def manifest(node_type: str, deps: list[str], scope: str | None = None) -> str:
    node = {"id": "n" + uuid.uuid4().hex[:8], "node_type": node_type, "params": {},
            "python_deps": deps}
    if scope:
        node["python_env"] = {"scope": scope}
    return json.dumps({"version": "v1", "metadata": {"name": "bench"}, "nodes": [node],
                       "connections": []})


async def start_once(m: str) -> float:
    t0 = time.perf_counter()
    s = await rt.create_streaming_session(m)
    elapsed = time.perf_counter() - t0
    await s.send_input("x")
    await asyncio.wait_for(s.recv_data(), 60)
    await s.close()
    return elapsed


async def p50_start(m_of, n: int) -> float:
    return statistics.median([await start_once(m_of()) for _ in range(n)])


async def main() -> None:
    tmp = Path(tempfile.mkdtemp(prefix="lk_env_bench_"))
    wheels = tmp / "wheels"
    wheels.mkdir()
    write_wheel(str(wheels), "lkbench-pkg", "1.0", {"lkbench_pkg/__init__.py": NODE.encode()})
    os.environ.update({
        "HOME": str(tmp / "home"), "UV_OFFLINE": "1", "UV_NO_INDEX": "1",
        "UV_FIND_LINKS": str(wheels), "UV_PYTHON_DOWNLOADS": "never", "PIP_NO_INDEX": "1",
        "PIP_FIND_LINKS": str(wheels), "PIP_DISABLE_PIP_VERSION_CHECK": "1",
        "LARKSPINDLE_PYTHON_SRC": str(PYTHON_DIR), "PYTHONPATH": str(PYTHON_DIR),
        "PYTHON_EXECUTABLE": sys.executable,
    })
    # The node class comes from the wheel, so the plain-interpreter run needs it on the path.
    plain_path = tmp / "plain"
    plain_path.mkdir()
    (plain_path / "lkbench_pkg").mkdir()
    (plain_path / "lkbench_pkg" / "__init__.py").write_text(NODE)
    rt.register_python_node_type("EnvBenchNode", "lkbench_pkg.BenchNode")
    deps = ["lkbench-pkg==1.0"]

    # 1. Reuse overhead.
    os.environ["PYTHON_ENV_MODE"] = "managed"
    os.environ["UV_BINARY_PATH"] = str(UV)
    await start_once(manifest("EnvBenchNode", deps))  # builds the environment once
    managed = await p50_start(lambda: manifest("EnvBenchNode", deps), STARTS)
    os.environ["PYTHON_ENV_MODE"] = "system"
    os.environ["PYTHONPATH"] = os.pathsep.join([str(plain_path), str(PYTHON_DIR)])
    plain = await p50_start(lambda: manifest("EnvBenchNode", deps), STARTS)
    os.environ["PYTHONPATH"] = str(PYTHON_DIR)
    overhead_ms = (managed - plain) * 1000
    print(f"node start, cached env  p50 {managed * 1000:8.1f} ms   (n={STARTS})")
    print(f"node start, system      p50 {plain * 1000:8.1f} ms   (n={STARTS})")
    print(f"reuse overhead          p50 {overhead_ms:8.1f} ms   target < 50 ms  "
          f"{'OK' if overhead_ms < 50 else 'MISSED'}")

    # 2. First builds: a per-node scope makes every start build a fresh environment.
    os.environ["PYTHON_ENV_MODE"] = "managed"
    uv_build = await p50_start(lambda: manifest("EnvBenchNode", deps, "per_node"), BUILDS)
    os.environ["UV_BINARY_PATH"] = str(tmp / "no-uv")
    os.environ["PATH"] = os.pathsep.join(
        p for p in os.environ.get("PATH", "").split(os.pathsep) if p and not (Path(p) / "uv").exists())
    pip_build = await p50_start(lambda: manifest("EnvBenchNode", deps, "per_node"), BUILDS)
    print(f"first build, uv         p50 {uv_build * 1000:8.1f} ms   (n={BUILDS})")
    print(f"first build, venv+pip   p50 {pip_build * 1000:8.1f} ms   (n={BUILDS})")
    print(f"venv+pip / uv           {pip_build / uv_build:8.1f} x")
    rt.unregister_node_type("EnvBenchNode")


if __name__ == "__main__":
    asyncio.run(main())
