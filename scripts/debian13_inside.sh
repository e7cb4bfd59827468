#!/usr/bin/env bash
# The part of scripts/debian13.sh that runs inside the Debian 13 root file system.
#
#   debian13_inside.sh install        `pip install .` with Debian's build tools (no package
#                                     index), then a check that the wheel is tagged for this very
#                                     interpreter and that the installed package and its stubs
#                                     import from the environment
#   debian13_inside.sh test [ARGS]    the Python tests of the package's surface against the
#                                     installed package (extra arguments go to pytest)
#
# The test hooks (`_testing`) are compiled in, as in a development build.
set -euo pipefail
cd /work/src
phase=${1:?install or test}
shift

if [ ! -x /work/venv/bin/python ]; then
  python3 -m venv --system-site-packages /work/venv
fi
# The type-checker test runs the mypy that sits beside the interpreter.
ln -sf /usr/bin/mypy /work/venv/bin/mypy

if [ "$phase" = install ]; then
  echo "debian13: $(python --version), $(g++ --version | head -1), ffmpeg $(ffmpeg -version | head -1 | cut -d' ' -f3)"
  # The install step generates the stubs by importing the module it just built; an earlier run's
  # installed package would be found first, so it goes before the build. The shared precompiled
  # header is used as on the host: the build hands the compiler cache a form of it that it can
  # hash, so a later run from the same sources rebuilds little.
  pip uninstall -q -y larkspindle >/dev/null 2>&1 || true
  start=$(date +%s)
  pip install -q --no-build-isolation --no-deps . \
    -C build-dir=/work/build/{wheel_tag} -C cmake.define.LK_PY_TEST_HOOKS=ON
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
  exit 0
fi

[ "$phase" = test ] || { echo "debian13_inside.sh: unknown phase $phase" >&2; exit 2; }
# The host runs every test; here run those that prove the package's Python surface on this
# interpreter: the package as installed (its import, version, stubs read by mypy --strict, the
# node runner), the module's calls, sessions, marshalling, awaitables and control, and Python
# nodes in child processes of this interpreter. Tests of the tree's own tools (layer and lint
# checks), of outside programs (SIP peers, FFmpeg, containers, uv) and the real-time telephony
# and benchmark runs stay on the host.
SURFACE_TESTS=(
  tests/test_module.py
  tests/test_runtime_boundary.py tests/test_runtime_control.py tests/test_runtime_hardening.py
  tests/test_runtime_inline_nodes.py tests/test_runtime_marshal.py
  tests/test_runtime_pipelines.py tests/test_runtime_plugins.py tests/test_runtime_sessions.py
  tests/test_awaitable_completions.py tests/test_end_of_stream.py tests/test_python_nodes.py
)
# Arguments that name tests (tests, tests/FILE...) run those instead, the whole suite with
# `tests`. Debian has no uv; the environment tests that need it skip, except the deselected one,
# which asks uv for a Python version no interpreter has (without uv the system fallback does not
# look at it).
for arg in "$@"; do
  case "$arg" in tests | tests/*) SURFACE_TESTS=() ;; esac
done
exec python -m pytest -q -p no:cacheprovider "${SURFACE_TESTS[@]}" \
  --deselect tests/test_python_envs.py::test_source_python_plugin_failures_name_the_node_type "$@"
