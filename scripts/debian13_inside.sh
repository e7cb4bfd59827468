#!/usr/bin/env bash
# The part of scripts/debian13.sh that runs inside the Debian 13 root file system: `pip install .`
# with Debian's build tools (no package index), a check that the wheel is tagged for this very
# interpreter, then the Python tests against the installed package. The test hooks (`_testing`)
# are compiled in, as in a development build.
set -euo pipefail
cd /work/src

if [ ! -x /work/venv/bin/python ]; then
  python3 -m venv --system-site-packages /work/venv
fi
# The type-checker test runs the mypy that sits beside the interpreter.
ln -sf /usr/bin/mypy /work/venv/bin/mypy
echo "debian13: $(python --version), $(g++ --version | head -1), ffmpeg $(ffmpeg -version | head -1 | cut -d' ' -f3)"

# Without precompiled headers the compiler cache can keep every object (it cannot cache a
# compile that reads a precompiled header), so a run after the first rebuilds little.
# The install step generates the stubs by importing the module it just built; an earlier run's
# installed package would be found first, so it goes before the build.
pip uninstall -q -y larkspindle >/dev/null 2>&1 || true
start=$(date +%s)
pip install -q --no-build-isolation --no-deps . \
  -C build-dir=/work/build/{wheel_tag} -C cmake.define.LK_PY_TEST_HOOKS=ON \
  -C cmake.define.CMAKE_DISABLE_PRECOMPILE_HEADERS=ON
echo "debian13: pip install . took $(($(date +%s) - start)) s"

python - <<'PY'
import importlib.metadata
import pathlib
import sys
import sysconfig

# From 3.12 on the module is built for the stable ABI: one wheel for every later version.
platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
if sys.version_info >= (3, 12):
    want, suffix = f"cp312-abi3-{platform}", ".abi3.so"
else:
    version = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    want, suffix = f"{version}-{version}-{platform}", sysconfig.get_config_var("EXT_SUFFIX")
tags = [line.split(": ", 1)[1] for line in
        importlib.metadata.distribution("larkspindle").read_text("WHEEL").splitlines()
        if line.startswith("Tag: ")]
print("debian13: wheel tags", tags)
assert tags == [want], f"the wheel should be tagged {want}"
import larkspindle.runtime as rt
assert rt.__file__.startswith("/work/venv/") and rt.__file__.endswith(suffix), rt.__file__
import larkspindle.runtime.telephony
stubs = pathlib.Path(rt.__file__).parent.parent / "larkspindle-stubs" / "runtime"
assert (stubs / "__init__.pyi").exists() and (stubs / "telephony.pyi").exists(), stubs
PY

# Debian has no uv; the environment tests that need it skip, except this one, which asks uv for
# a Python version no interpreter has (without uv the system fallback does not look at it).
exec python -m pytest tests -q -p no:cacheprovider \
  --deselect tests/test_python_envs.py::test_source_python_plugin_failures_name_the_node_type "$@"
