import pathlib
import subprocess
import sys

import larkspindle.runtime as rt


def test_version_is_consistent():
    assert rt.__version__ == "0.4.3"
    assert rt.get_runtime_version() == rt.__version__
    assert rt.is_available() is True


def test_version_is_written_once(monkeypatch):
    """The module and the package metadata both take the version from project(VERSION) in
    CMakeLists.txt."""
    import re
    import tomllib

    from scikit_build_core.metadata import regex

    root = pathlib.Path(__file__).resolve().parent.parent
    project = re.search(r"project\(larkspindle VERSION ([0-9.]+)",
                        (root / "CMakeLists.txt").read_text())
    assert project is not None
    assert rt.get_runtime_version() == project.group(1)

    settings = tomllib.loads((root / "pyproject.toml").read_text())
    assert "version" not in settings["project"]
    assert "version" in settings["project"]["dynamic"]
    provider = dict(settings["tool"]["scikit-build"]["metadata"]["version"])
    assert provider.pop("provider") == "scikit_build_core.metadata.regex"
    monkeypatch.chdir(root)  # the provider reads its input relative to the project folder
    assert regex.dynamic_metadata("version", provider) == project.group(1)


def test_import_starts_no_thread():
    # Importing must not start the asynchronous runtime: the thread count of a fresh
    # interpreter is the same before and after the import.
    code = (
        "import os\n"
        "n = len(os.listdir('/proc/self/task'))\n"
        "import larkspindle.runtime\n"
        "print(n, len(os.listdir('/proc/self/task')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    before, after = out.stdout.split()
    assert before == after


def test_stub_files_describe_the_module_and_its_telephony_submodule():
    stubs = STUBS / "runtime"
    assert (STUBS / "py.typed").read_text() == "partial\n"
    text = (stubs / "__init__.pyi").read_text()
    assert "def get_runtime_version() -> str" in text
    assert "def is_available() -> bool" in text
    assert "import telephony" in text
    telephony = (stubs / "telephony.pyi").read_text()
    assert "def start(self) -> Awaitable[None]" in telephony
    assert "codec_preferences: Sequence[str] | None = None" in telephony


# ---- the package as installed ------------------------------------------------------------------

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE = pathlib.Path(rt.__file__).parent
# The type stubs: a partial stub package installed beside the package.
STUBS = PACKAGE.with_name("larkspindle-stubs")


def test_importing_the_package_imports_the_runtime():
    code = "import larkspindle\nprint(larkspindle.runtime.get_runtime_version())\n"
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    assert out.stdout.strip() == rt.__version__


def install_package_copy(site_packages: pathlib.Path) -> None:
    """Places the package the way its wheel installs it: the package folder (marker, extension
    module, Python files) without compiled caches or versioned library links, and the stub
    package beside it."""
    import shutil

    shutil.copytree(PACKAGE, site_packages / "larkspindle",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so.*"))
    shutil.copytree(STUBS, site_packages / "larkspindle-stubs")


USER_SCRIPT = '''\
import asyncio

import larkspindle
from larkspindle import runtime as rt


async def main(manifest: str) -> list[str]:
    version: str = larkspindle.runtime.get_runtime_version()
    names: list[str] = await rt.list_registered_node_types()
    session = await rt.create_streaming_session(manifest)
    await session.send_input("hello " + version)
    await session.close()
    return names


print(asyncio.run(main("{}")))
'''

TELEPHONY_SCRIPT = '''\
import asyncio

import larkspindle.runtime as rt
from larkspindle.runtime.telephony import TelephonyServer, TelephonyServerConfig


async def serve() -> int:
    config = TelephonyServerConfig(sip_bind_address="127.0.0.1:5060", codec_preferences=["pcmu"],
                                   manifest={"version": "v1", "nodes": [], "connections": []},
                                   media_timeout_secs=30.0)
    config.allowed_peers = ["127.0.0.1"]
    config.max_active_calls = 4
    async with TelephonyServer.create(config) as server:
        await server.shutdown()
    await rt.telephony.TelephonyServer.create(config).start()
    return config.rtp_port_end - config.rtp_port_start + len(config.manifest["nodes"])


asyncio.run(serve())
'''

# Wrong uses, each with the complaint the checker must make: the signatures are really read.
WRONG_USES = [
    ("count: int = rt.get_runtime_version()\n",
     'Incompatible types in assignment (expression has type "str", variable has type "int")'),
    ("rt.telephony.TelephonyServerConfig(rtp_port_start=\"16384\")\n",
     'Argument "rtp_port_start" to "TelephonyServerConfig" has incompatible type "str"; '
     'expected "int"'),
    ("peers: int = rt.telephony.TelephonyServerConfig().allowed_peers\n",
     'Incompatible types in assignment (expression has type "list[str]", variable has type "int")'),
]

# What a README fragment may use without importing it.
README_PRELUDE = "import asyncio\nimport json\n\nimport numpy as np\n\nimport larkspindle.runtime as rt\n\n"


def readme_examples() -> list[str]:
    """The README's Python examples as modules: a fragment that awaits at its top level becomes
    the body of a coroutine."""
    import re

    blocks = re.findall(r"^```python\n(.*?)^```", (ROOT / "README.md").read_text(), re.S | re.M)
    modules = []
    for block in blocks:
        if re.search(r"^(await |async (with|for) |.*[=(] ?await )", block, re.M) and \
                "async def" not in block:
            block = "async def example() -> None:\n" + "".join(
                "    " + line for line in block.splitlines(keepends=True))
        modules.append(README_PRELUDE + block)
    return modules


def test_type_checker_uses_the_installed_stubs(tmp_path):
    """mypy --strict over user scripts, the telephony submodule and the README's examples, with
    the package installed as its wheel installs it; then over wrong uses, each reported."""
    import os
    import sysconfig
    import venv

    mypy = pathlib.Path(sys.executable).with_name("mypy")
    assert mypy.exists(), "mypy belongs to the development environment (.venv)"
    env_dir = tmp_path / "venv"
    venv.create(env_dir, with_pip=False, symlinks=True)
    purelib = sysconfig.get_path("purelib", vars={"base": str(env_dir), "platbase": str(env_dir)})
    install_package_copy(pathlib.Path(purelib))
    # The README's first example uses NumPy (a dependency of the package): seen where it is.
    import numpy
    numpy_dir = pathlib.Path(numpy.__file__).parent.parent
    (pathlib.Path(purelib) / "numpy_here.pth").write_text(f"{numpy_dir}\n")
    assert (pathlib.Path(purelib) / "larkspindle" / "py.typed").exists()

    def check(scripts: dict[str, str]) -> subprocess.CompletedProcess:
        for name, text in scripts.items():
            (tmp_path / name).write_text(text)
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
        return subprocess.run(
            [str(mypy), "--python-executable", str(env_dir / "bin" / "python"), "--strict",
             "--no-incremental", "--cache-dir", str(tmp_path / "cache"), *scripts],
            cwd=tmp_path, env=env, capture_output=True, text=True)

    examples = readme_examples()
    assert len(examples) >= 5 and any("telephony" in e for e in examples)
    good = {"user.py": USER_SCRIPT, "telephony_user.py": TELEPHONY_SCRIPT}
    good.update({f"readme_{i}.py": text for i, text in enumerate(examples)})
    result = check(good)
    assert result.returncode == 0, result.stdout + result.stderr

    bad = check({f"wrong_{i}.py": "import larkspindle.runtime as rt\n" + use
                 for i, (use, _) in enumerate(WRONG_USES)})
    assert bad.returncode == 1
    for i, (_, complaint) in enumerate(WRONG_USES):
        assert f"wrong_{i}.py:2: error: {complaint}" in bad.stdout, bad.stdout


def test_release_configuration_leaves_the_test_hooks_out(tmp_path):
    """The wheel is built with the CMake settings of pyproject.toml and without the in-place
    layout: the `_testing` hooks must not be compiled into that module."""
    import json
    import shutil
    import tomllib

    cmake = shutil.which("cmake")
    assert cmake is not None
    settings = tomllib.loads((ROOT / "pyproject.toml").read_text())
    defines = settings["tool"]["scikit-build"]["cmake"]["define"]
    args = [f"-D{k}={v}" for k, v in defines.items()]
    subprocess.run([cmake, "-S", str(ROOT), "-B", str(tmp_path), "-G", "Ninja",
                    f"-DPython_EXECUTABLE={sys.executable}", *args],
                   check=True, capture_output=True, text=True)
    commands = json.loads((tmp_path / "compile_commands.json").read_text())
    module_sources = [c["file"] for c in commands if "/cpp/larkspindle/python/" in c["file"]]
    assert any(f.endswith("/module.cc") for f in module_sources)
    assert not any(f.endswith("/testing_hooks.cc") for f in module_sources)
    assert not [c for c in commands if "LK_PY_TEST_HOOKS" in c["command"]]


def test_the_runner_imports_from_a_package_copy_without_the_extension(tmp_path):
    # Child processes import the node runner from whatever copy of the package their
    # interpreter sees; it must not need the compiled extension.
    import shutil

    shutil.copytree(PACKAGE, tmp_path / "larkspindle",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.so.*", "*.pyi"))
    code = ("import larkspindle, larkspindle.core.multiprocessing.runner\n"
            "print(hasattr(larkspindle, 'runtime'))\n")
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, check=True,
                         capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"})
    assert out.stdout.strip() == "False"
