"""Managed Python environments and source-Python plugins, end to end and offline.

Every environment is built from local files only: a wheel written by hand into a folder that the
installers read as their only package source (no index is ever reached), and the Python client
of this checkout installed editable. The environments live under a HOME of their own, shared by
the tests of this file so each environment is built once.
"""

from __future__ import annotations

import asyncio
import json
import os
import sys
from pathlib import Path

import pytest

import larkspindle.runtime as rt
from helpers import manifest_of

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
PYTHON_DIR = ROOT / "python"
UV = ROOT / ".venv" / "bin" / "uv"

sys.path.insert(0, str(PYTHON_DIR / "_build"))
from client_build import write_wheel  # noqa: E402  (the client's own wheel writer)


# The package of the local wheel; its node class exists only where the wheel is installed.
WHEEL_INIT = """\
import os
import sys

GREETING = "hello from the wheel"


class WheelNode:
    def __init__(self, params):
        pass

    def process(self, data):
        return f"{GREETING}|{sys.prefix}|{data}|{os.environ.get('LD_LIBRARY_PATH')!r}"
"""


@pytest.fixture(scope="module")
def wheels(tmp_path_factory) -> Path:
    folder = tmp_path_factory.mktemp("wheels")
    write_wheel(str(folder), "lkdemo-pkg", "1.0", {"lkdemo_pkg/__init__.py": WHEEL_INIT.encode()})
    return folder


@pytest.fixture(scope="module")
def env_home(tmp_path_factory) -> Path:
    return tmp_path_factory.mktemp("home")


def envs_dir(home: Path) -> Path:
    return home / ".config" / "larkspindle" / "envs"


def finished_envs(home: Path) -> dict[str, dict]:
    """Environment folder name -> its metadata, for the finished environments of the cache."""
    out = {}
    root = envs_dir(home)
    if root.is_dir():
        for d in root.iterdir():
            meta = d / "larkspindle-env.json"
            if meta.is_file():
                out[d.name] = json.loads(meta.read_text())
    return out


@pytest.fixture
def offline(monkeypatch, wheels, env_home):
    """Managed mode with uv, no package index, the local wheel folder as the only source."""
    monkeypatch.setenv("HOME", str(env_home))
    monkeypatch.setenv("UV_OFFLINE", "1")
    monkeypatch.setenv("UV_NO_INDEX", "1")
    monkeypatch.setenv("UV_FIND_LINKS", str(wheels))
    monkeypatch.setenv("UV_PYTHON_DOWNLOADS", "never")
    monkeypatch.setenv("PIP_NO_INDEX", "1")
    monkeypatch.setenv("PIP_FIND_LINKS", str(wheels))
    monkeypatch.setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1")
    monkeypatch.setenv("UV_BINARY_PATH", str(UV))
    monkeypatch.setenv("LARKSPINDLE_PYTHON_SRC", str(PYTHON_DIR))
    monkeypatch.setenv("PYTHON_ENV_MODE", "managed")
    monkeypatch.delenv("PYTHON_VERSION", raising=False)
    # Children of managed environments get the client source as their import path; the node
    # class and its package come from the environment only.
    monkeypatch.setenv("PYTHONPATH", str(PYTHON_DIR))
    monkeypatch.setenv("PYTHON_EXECUTABLE", sys.executable)
    return env_home


def node_manifest(node_id: str, node_type: str, **extra) -> str:
    return manifest_of([{"id": node_id, "node_type": node_type, "params": {}, **extra}])


async def ask(manifest_json: str, text: str) -> str:
    s = await rt.create_streaming_session(manifest_json)
    try:
        await s.send_input(text)
        return await asyncio.wait_for(s.recv_data(), 60)
    finally:
        await s.close()


# ---- Python nodes in managed environments -------------------------------------------------


async def test_python_node_runs_in_a_managed_env_built_once_and_then_reused(offline, pytype,
                                                                           monkeypatch):
    # Libraries of this process must not leak into the environment's interpreter.
    monkeypatch.setenv("LD_LIBRARY_PATH", "/opt/lk-none")
    t = pytype("lkdemo_pkg.WheelNode")
    deps = ["lkdemo-pkg==1.0"]
    greeting, prefix, echoed, libs = (await ask(node_manifest("w1", t, python_deps=deps), "a")).split("|")
    assert (greeting, echoed, libs) == ("hello from the wheel", "a", "''")
    env = Path(prefix)
    assert env.parent == envs_dir(offline)
    meta = finished_envs(offline)[env.name]
    assert meta["deps"] == [f"-e {PYTHON_DIR}", "lkdemo-pkg==1.0"]
    assert meta["python_version"] == "3.11"

    # A second node with the same requirements (spelled differently) reuses the environment.
    before = set(finished_envs(offline))
    _, prefix2, _, _ = (await ask(node_manifest("w2", t, python_deps=["LKDemo_Pkg==1.0"]), "b")).split("|")
    assert prefix2 == prefix
    assert set(finished_envs(offline)) == before


async def test_requirement_not_resolvable_offline_leaves_no_env_and_names_the_node(offline, pytype):
    t = pytype("lkdemo_pkg.WheelNode")
    before = finished_envs(offline)
    with pytest.raises(Exception) as err:
        await ask(node_manifest("missing1", t, python_deps=["lkdemo-nowhere==9.9"]), "x")
    # Provisioning failed, so the node ran on the plain interpreter, where its class cannot be
    # imported: the error names the node and the missing package.
    text = str(err.value)
    assert "missing1" in text and "lkdemo_pkg" in text, text
    assert not any("lkdemo-nowhere==9.9" in m["deps"] for m in finished_envs(offline).values())
    assert set(before) <= set(finished_envs(offline))


async def test_requirements_carrying_installer_options_are_refused(offline, pytype):
    t = pytype("lkdemo_pkg.WheelNode")
    before = finished_envs(offline)
    with pytest.raises(Exception) as err:
        await ask(node_manifest("opt1", t, python_deps=["--index-url=http://127.0.0.1:9/simple"]), "x")
    assert "opt1" in str(err.value)
    assert finished_envs(offline) == before


async def test_without_uv_the_env_is_built_with_venv_and_pip(offline, pytype, monkeypatch, tmp_path):
    monkeypatch.setenv("UV_BINARY_PATH", str(tmp_path / "no-uv"))
    path = [p for p in os.environ.get("PATH", "").split(os.pathsep) if p and not (Path(p) / "uv").exists()]
    monkeypatch.setenv("PATH", os.pathsep.join(path))
    t = pytype("lkdemo_pkg.WheelNode")
    # A scope of its own, so this environment is not one uv built before.
    greeting, prefix, _, _ = (await ask(node_manifest("sys1", t, python_deps=["lkdemo-pkg==1.0"],
                                                      python_env={"scope": "per_node"}), "s")).split("|")
    assert greeting == "hello from the wheel"
    assert (Path(prefix) / "bin" / "pip").exists()  # venv seeds pip; uv does not


# ---- source-Python plugins ------------------------------------------------------------------


PLUGIN_TOML = """\
[plugin]
name = "greeter"
version = "0.1.0"
language = "python"

[python]
entry_module = "greeter_plugin.nodes"
node_types = ["WheelGreeter"]
requires = {requires}
"""

PLUGIN_NODES = """\
import sys

import lkdemo_pkg


class WheelGreeter:
    def __init__(self, params):
        self.suffix = params.get("suffix", "")

    def process(self, data):
        return f"{lkdemo_pkg.GREETING}:{data}{self.suffix}:{sys.prefix}"
"""


def make_plugin(folder: Path, requires: list[str]) -> Path:
    (folder / "greeter_plugin").mkdir(parents=True)
    (folder / "plugin.toml").write_text(PLUGIN_TOML.format(requires=json.dumps(requires)))
    (folder / "greeter_plugin" / "__init__.py").write_text("")
    (folder / "greeter_plugin" / "nodes.py").write_text(PLUGIN_NODES)
    return folder


def plugin_manifest(plugin: Path, node_ids=("g",), params=None, python_env=None) -> str:
    nodes = [{"id": n, "node_type": "WheelGreeter", "params": params or {}} for n in node_ids]
    m = {"version": "v1", "metadata": {"name": "plugin-test"}, "nodes": nodes,
         "connections": [], "plugins": [str(plugin)]}
    if python_env:
        m["python_env"] = python_env
    return json.dumps(m)


async def test_source_python_plugin_gets_its_env_and_runs_its_node(offline, tmp_path):
    plugin = make_plugin(tmp_path / "greeter", ["lkdemo-pkg==1.0"])
    s = await rt.create_streaming_session(plugin_manifest(plugin, params={"suffix": "!"}))
    try:
        await s.send_input("hi")
        got = await asyncio.wait_for(s.recv_data(), 60)
    finally:
        await s.close()
    greeting, prefix = got.rsplit(":", 1)
    assert greeting == "hello from the wheel:hi!"
    meta = finished_envs(offline)[Path(prefix).name]
    assert meta["deps"] == [f"-e {PYTHON_DIR}", "lkdemo-pkg==1.0"]


async def test_source_python_plugin_failures_name_the_node_type(offline, tmp_path):
    plugin = make_plugin(tmp_path / "greeter", ["lkdemo-nowhere==9.9"])
    with pytest.raises(Exception) as err:
        await rt.create_streaming_session(plugin_manifest(plugin))
    text = str(err.value)
    assert "source-python plugin 'WheelGreeter' provisioning failed" in text, text
    assert 'PythonEnvManager::ensure_env(["lkdemo-nowhere==9.9"])' in text, text
    assert not any("lkdemo-nowhere==9.9" in m["deps"] for m in finished_envs(offline).values())

    # A Python version no interpreter here has.
    ok_plugin = make_plugin(tmp_path / "greeter2", ["lkdemo-pkg==1.0"])
    with pytest.raises(Exception) as err:
        await rt.create_streaming_session(plugin_manifest(ok_plugin, python_env={"python_version": "2.1"}))
    text = str(err.value)
    assert "source-python plugin 'WheelGreeter' provisioning failed" in text, text
    assert "uv python install 2.1 failed" in text, text


async def outputs_of(manifest_json: str, text: str, count: int) -> list[str]:
    s = await rt.create_streaming_session(manifest_json)
    try:
        await s.send_input(text)
        return [await asyncio.wait_for(s.recv_data(), 60) for _ in range(count)]
    finally:
        await s.close()


async def test_plugin_environments_follow_the_scope_and_never_cross_plugins(offline, tmp_path):
    first = make_plugin(tmp_path / "first", ["lkdemo-pkg==1.0"])
    second = make_plugin(tmp_path / "second", ["lkdemo-pkg==1.0"])

    def prefixes(plugin, scope):
        return plugin_manifest(plugin, node_ids=("g1", "g2"), python_env={"scope": scope})

    shared = {o.rsplit(":", 1)[1] for o in await outputs_of(prefixes(first, "per_pipeline"), "x", 2)}
    assert len(shared) == 1  # one environment for the plugin's nodes of the session
    apart = {o.rsplit(":", 1)[1] for o in await outputs_of(prefixes(first, "per_node"), "x", 2)}
    assert len(apart) == 2 and not apart & shared
    other = {o.rsplit(":", 1)[1] for o in await outputs_of(prefixes(second, "per_pipeline"), "x", 2)}
    assert len(other) == 1 and not other & shared  # same requirements, another plugin
