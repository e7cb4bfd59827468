"""Python nodes in containers through a real container engine API.

A private Podman service (its own storage and run folders under a temporary directory, its API
on a temporary Unix socket) stands in for the Docker Engine. The test image is built here from
the host's system Python and this repository's pure-Python package, since no registry can be
reached. Everything is skipped, with the reason, only when that engine cannot start."""

from __future__ import annotations

import asyncio
import hashlib
import json
import os
import shutil
import socket
import subprocess
import tarfile
import time
import uuid
from pathlib import Path

import pytest

import larkspindle.runtime as rt
from helpers import manifest, wait_until

HERE = Path(__file__).resolve().parent
PACKAGE = HERE.parent / "python" / "larkspindle"
IMAGE = "localhost/larkspindle-test-python:1"
SYSTEM_PYTHON = Path("/usr/bin/python3.11")
# Every command started here is bounded and reaped.
CMD_LIMIT = 180


def _run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=CMD_LIMIT, **kw)


def _engine_request(sock: str, method: str, path: str, body=None, timeout=30.0):
    """One HTTP/1.1 exchange with the engine; returns (status, decoded body)."""
    payload = json.dumps(body).encode() if body is not None else b""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(timeout)
        s.connect(sock)
        s.sendall(f"{method} {path} HTTP/1.1\r\nHost: d\r\nContent-Type: application/json\r\n"
                  f"Content-Length: {len(payload)}\r\nConnection: close\r\n\r\n".encode() + payload)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    if b"chunked" in head.lower():
        out = b""
        while rest:
            size, _, rest = rest.partition(b"\r\n")
            n = int(size, 16)
            if n == 0:
                break
            out, rest = out + rest[:n], rest[n + 2:]
        rest = out
    if b"application/json" not in head.lower():
        return status, rest.decode(errors="replace")
    return status, (json.loads(rest) if rest.strip() else None)


def _rootfs_tar(dest: Path) -> Path:
    """A root file system holding the system Python, the libraries it and its extension modules
    link, its standard library and this repository's package with the test node classes."""
    files = {SYSTEM_PYTHON}
    libs = set()
    dynload = Path("/usr/lib/python3.11/lib-dynload")
    for obj in [SYSTEM_PYTHON, *dynload.glob("*.so")]:
        out = _run(["ldd", str(obj)]).stdout
        for line in out.splitlines():
            parts = line.split()
            if "=>" in parts and len(parts) >= 3 and parts[2].startswith("/"):
                libs.add(Path(parts[2]))
            elif parts and parts[0].startswith("/"):
                libs.add(Path(parts[0]))
    skip = {"test", "idlelib", "tkinter", "ensurepip", "lib2to3", "__pycache__", "turtledemo"}
    tar_path = dest / "rootfs.tar"
    with tarfile.open(tar_path, "w") as tar:
        for f in sorted(files | libs):
            # Real files under the paths the loader asks for.
            tar.add(os.path.realpath(f), arcname=str(f).lstrip("/"))
        tar.add("/usr/lib/python3.11", arcname="usr/lib/python3.11",
                filter=lambda ti: None if set(Path(ti.name).parts) & skip else ti)
        link = tarfile.TarInfo("usr/bin/python3")
        link.type, link.linkname = tarfile.SYMTYPE, "python3.11"
        tar.addfile(link)
        # The pure-Python package only: the runner never needs the extension.
        tar.add(PACKAGE, arcname="opt/lk/larkspindle",
                filter=lambda ti: None if ti.name.endswith(".so") or "__pycache__" in ti.name
                else ti)
        tar.add(HERE / "pynodes", arcname="opt/lk/pynodes",
                filter=lambda ti: None if "__pycache__" in ti.name else ti)
    return tar_path


@pytest.fixture(scope="module")
def engine(tmp_path_factory):
    """A private engine serving the Docker Engine API on a temporary socket; yields the socket
    path. Skips (with why) only when it cannot start."""
    podman = shutil.which("podman")
    if podman is None or shutil.which("runc") is None:
        pytest.skip("container engine cannot start: podman or runc is not installed")
    if not SYSTEM_PYTHON.exists():
        pytest.skip(f"container engine test image cannot be built: no {SYSTEM_PYTHON}")
    base = tmp_path_factory.mktemp("engine")
    conf = base / "containers.conf"
    conf.write_text('[containers]\ndefault_ulimits = []\n[engine]\ncgroup_manager = "cgroupfs"\n')
    env = dict(os.environ, CONTAINERS_CONF=str(conf))
    args = [podman, "--root", str(base / "root"), "--runroot", str(base / "run"),
            "--storage-driver", "vfs", "--runtime", "runc", "--cgroup-manager", "cgroupfs",
            "--events-backend", "file", "--tmpdir", str(base / "tmp")]
    try:
        imported = _run([*args, "import", str(_rootfs_tar(base)), IMAGE], env=env)
    except subprocess.TimeoutExpired:
        pytest.skip("container engine cannot start: importing the test image timed out")
    if imported.returncode != 0:
        pytest.skip(f"container engine cannot start: image import failed: {imported.stderr[-500:]}")
    sock = str(base / "api.sock")
    log = open(base / "service.log", "w")
    service = subprocess.Popen([*args, "system", "service", "--time=0", f"unix://{sock}"],
                               env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                if _engine_request(sock, "GET", "/_ping", timeout=5)[0] == 200:
                    break
            except (OSError, ValueError, IndexError):
                pass
            if service.poll() is not None or time.monotonic() > deadline:
                pytest.skip("container engine cannot start: the API service did not answer: "
                            + (base / "service.log").read_text()[-500:])
            time.sleep(0.1)
        yield sock
    finally:
        # Containers first, while the service still runs: a test that failed half-way may have
        # left one behind.
        try:
            _run([*args, "rm", "--all", "--force", "--time", "0"], env=env)
        except subprocess.TimeoutExpired:
            pass
        service.terminate()
        try:
            service.wait(timeout=20)
        except subprocess.TimeoutExpired:
            service.kill()
            service.wait()
        log.close()
        _end_leftovers(base)
        shutil.rmtree(base, ignore_errors=True)


def _end_leftovers(base: Path) -> None:
    """Kills what this engine started and still runs (container monitors and their processes
    name the engine's private folders on their command lines), so nothing outlives the test."""
    mine = str(base).encode()
    monitors = []
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            if mine in (d / "cmdline").read_bytes():
                monitors.append(int(d.name))
        except OSError:
            continue
    victims = set(monitors)
    for d in Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                ppid = int((d / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            if ppid in monitors:
                victims.add(int(d.name))
    for pid in victims:
        try:
            os.kill(pid, 9)
        except OSError:
            pass


@pytest.fixture
def docker_host(engine, monkeypatch):
    monkeypatch.setenv("DOCKER_HOST", f"unix://{engine}")
    return engine


def labelled(sock: str, session_id: str) -> list[dict]:
    """The session's containers. The engine can fail a listing that meets a container being
    removed (as the runtime removes one): a server error is asked again, as the runtime does."""
    flt = json.dumps({"label": [f"larkspindle.session_id={session_id}"]})
    from urllib.parse import quote
    for tries in range(1, 4):
        status, items = _engine_request(sock, "GET",
                                        f"/v1.41/containers/json?all=true&filters={quote(flt)}")
        if status < 500 or tries == 3:
            break
        time.sleep(0.1)
    assert status == 200, items
    return items


def container_config(**overrides) -> dict:
    """Settings the local engine accepts: no AppArmor on this host, the runtime's own user (the
    shared-memory segments are private to it), and the test packages on the import path."""
    cfg = {
        "python_version": "3.11",
        "base_image": IMAGE,
        "memory_mb": 512,
        "cpu_cores": 1,
        "shm_size_mb": 64,
        "env_vars": {"PYTHONPATH": "/opt/lk"},
        "security": {"enable_apparmor": False, "user": str(os.getuid()),
                     "group": str(os.getgid())},
    }
    cfg.update(overrides)
    return cfg


@pytest.fixture
def echo_type():
    name = f"PyDockerEcho_{uuid.uuid4().hex[:8]}"
    rt.register_python_node_type(name, "pynodes.nodes.Echo")
    yield name
    rt.unregister_node_type(name)


def node_id() -> str:
    return "d" + uuid.uuid4().hex[:10]


async def test_python_echo_node_runs_in_a_container_end_to_end(docker_host, echo_type):
    nid = node_id()
    params = {"use_docker": True, "docker_config": container_config()}
    s = await rt.create_streaming_session(manifest((nid, echo_type, params)))
    try:
        items = labelled(docker_host, s.session_id)
        assert [i["Labels"]["larkspindle.node_id"] for i in items] == [nid]
        assert items[0]["State"] == "running"
        assert items[0]["Names"] == [f"/{s.session_id}_{nid}"]
        status, info = _engine_request(docker_host, "GET", f"/v1.41/containers/{items[0]['Id']}/json")
        assert status == 200
        # Only this node's three shared-memory segments are shared, not the host's /dev/shm with
        # every other session's; the params went on standard input, never into the command line
        # or the environment.
        ns = str(os.getpid()).encode()  # the runtime runs in this process
        own = ["/dev/shm/lk-" + hashlib.sha256(ns + b"\0" + n.encode()).hexdigest()[:32]
               for n in (f"{s.session_id}_{nid}_input", f"{s.session_id}_{nid}_output",
                         f"control/{s.session_id}_{nid}")]
        binds = sorted(b.split(":")[:2] for b in info["HostConfig"]["Binds"])
        assert binds == sorted([p, p] for p in own)
        assert info["HostConfig"]["ReadonlyRootfs"] is True
        assert info["Config"]["Labels"]["larkspindle.session_id"] == s.session_id
        command = " ".join(info["Config"]["Cmd"])
        assert "larkspindle.core.multiprocessing.runner" in command and "--params-stdin" in command
        assert "docker_config" not in command
        assert not [e for e in info["Config"]["Env"] if "docker_config" in e]
        await s.send_input("hello from the host")
        assert await asyncio.wait_for(s.recv_data(), 30) == "hello from the host"
        await s.send_input({"type": "json", "value": {"a": [1, 2]}})
        assert await asyncio.wait_for(s.recv_data(), 30) == {"type": "json", "value": {"a": [1, 2]}}
    finally:
        await s.close()
    # Ending the session stops and removes the container.
    await wait_until(lambda: not labelled(docker_host, s.session_id), limit=30.0, interval=0.05)


@pytest.mark.parametrize("overrides,text", [
    ({"memory_mb": 511}, "Memory limit too low: 511MB. Minimum: 512MB"),
    ({"cpu_cores": 0.05}, "CPU cores too low: 0.05. Minimum: 0.1"),
    ({"shm_size_mb": 63}, "Shared memory too low: 63MB. Minimum: 64MB"),
    ({"python_version": "3.12"}, 'Unsupported Python version: 3.12. Supported: ["3.9", "3.10", "3.11"]'),
    ({"memory_mb": None}, "Docker mode enabled but no docker_config provided"),
    ({"base_image": "localhost/no-such-image:0"}, "Failed to create container: "),
])
async def test_bad_container_requests_fail_with_the_exact_texts(docker_host, echo_type, overrides,
                                                                text):
    nid = node_id()
    cfg = {k: v for k, v in container_config(**overrides).items() if v is not None}
    params = {"use_docker": True, "docker_config": cfg}
    with pytest.raises(RuntimeError) as info:
        await rt.create_streaming_session(manifest((nid, echo_type, params)))
    whole = f"create_session failed: Execution error: {text}"
    if text.endswith(": "):  # the engine's own message follows
        assert str(info.value).startswith(whole)
    else:
        # The node is named in the log line, not in the text.
        assert str(info.value) == whole
    # Nothing of this node is left in the engine.
    status, items = _engine_request(docker_host, "GET", "/v1.41/containers/json?all=true")
    assert not [i for i in items if i["Labels"].get("larkspindle.node_id") == nid]


async def test_a_node_whose_runner_dies_in_its_container_reports_why(docker_host):
    name = f"PyDockerMissing_{uuid.uuid4().hex[:8]}"
    rt.register_python_node_type(name, "pynodes.no_such_module.Node")
    try:
        nid = node_id()
        params = {"use_docker": True, "docker_config": container_config()}
        with pytest.raises(Exception) as info:
            await rt.create_streaming_session(manifest((nid, name, params)))
        assert "exited before signalling READY" in str(info.value)
        assert "ModuleNotFoundError" in str(info.value)
        status, items = _engine_request(docker_host, "GET", "/v1.41/containers/json?all=true")
        assert not [i for i in items if i["Labels"].get("larkspindle.node_id") == nid]
    finally:
        rt.unregister_node_type(name)


async def test_a_container_whose_runner_crashes_goes_and_leaves_the_others(docker_host, echo_type):
    name = f"PyDockerCrasher_{uuid.uuid4().hex[:8]}"
    rt.register_python_node_type(name, "pynodes.nodes.Crasher")
    try:
        crasher, echo = node_id(), node_id()
        params = {"use_docker": True, "docker_config": container_config()}
        s = await rt.create_streaming_session(
            manifest((crasher, name, params), (echo, echo_type, params)))
        nodes = lambda: {i["Labels"]["larkspindle.node_id"] for i in labelled(docker_host, s.session_id)}
        try:
            assert nodes() == {crasher, echo}
            await s.send_input("a")
            assert await asyncio.wait_for(s.recv_data(), 30) == "ok:a"
            await s.send_input("crash")
            assert await asyncio.wait_for(s.recv_data(), 30) == "about to crash"
            # The exit is seen through the container's stream: the node's container is removed
            # without anyone closing the session, and the other node's container stays.
            await wait_until(lambda: nodes() == {echo}, limit=30.0, interval=0.05)
        finally:
            await s.close()
        await wait_until(lambda: not nodes(), limit=30.0, interval=0.05)
    finally:
        rt.unregister_node_type(name)
