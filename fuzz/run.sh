#!/usr/bin/env bash
# Builds every fuzz target (fuzz/*_fuzz.cc) and runs each for FUZZ_SECONDS (default 60) over its
# seed corpus fuzz/corpus/<target>_fuzz/. Uses clang with libFuzzer when a clang that can build
# the core (19 or later, as for the linter) is installed (FUZZ_CXX overrides the choice), else g++
# with the built-in driver. The core's libraries the targets link are built with the same
# compiler and flags (fuzz/CMakeLists.txt).
# Inputs that grow the coverage are kept in build-fuzz/corpus/, not in the seed folders.
# `fuzz/run.sh --build-only` builds the targets and runs none (CI builds them while other steps
# run, then runs them).
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
if [[ "${1:-}" == --build-only ]]; then build_only=1; fi
seconds="${FUZZ_SECONDS:-60}"
cxx="${FUZZ_CXX:-}"
# A clang counts only when it can link a libFuzzer binary: its fuzzer runtime is a package of
# its own (libclang-rt-N-dev), and a clang without it fails every target at the link.
links_fuzzer() {
  local out
  out="$(mktemp -d)"
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
    | "$1" -x c++ -fsanitize=fuzzer - -o "$out/probe" >/dev/null 2>&1
  local rc=$?
  rm -rf "$out"
  return $rc
}
if [[ -z "$cxx" ]]; then
  for c in clang++-21 clang++-20 clang++-19; do
    if command -v "$c" >/dev/null && links_fuzzer "$c"; then cxx="$c"; break; fi
  done
fi
cxx="${cxx:-g++}"
# The C compiler of the same family and version (the core's project enables C).
case "${cxx##*/}" in
  clang++*) cc="${cxx%clang++*}clang${cxx##*clang++}" ;;
  g++*) cc="${cxx%g++*}gcc${cxx##*g++}" ;;
  *) cc="${FUZZ_CC:-cc}" ;;
esac
build="build-fuzz/${cxx##*/}"  # one build folder per compiler
# The compiler cache (no precompiled headers here) then serves the core's objects to a later run
# from another clone of the tree as well: paths below the clone are hashed relative to it, and the
# build folder's own path is left out.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
echo "fuzz: building with $cxx in $build"
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
status=0
# Keep going past a target that does not build, so the others still run; the run fails at the end.
cmake --build "$build" -- -k 0 || { status=1; echo "fuzz: some targets did not build" >&2; }
if ((build_only)); then exit $status; fi
mkdir -p build-fuzz/corpus
for bin in "$build"/lk_fuzz_*; do
  [[ -x "$bin" ]] || continue
  name="${bin##*/lk_fuzz_}"
  seeds="fuzz/corpus/${name}_fuzz"
  work="build-fuzz/corpus/${name}"
  mkdir -p "$work"
  echo "fuzz: $name for ${seconds}s"
  args=("-max_total_time=$seconds" "-timeout=10" "-rss_limit_mb=2048" "-print_final_stats=1")
  dirs=("$work")
  [[ -d "$seeds" ]] && dirs+=("$seeds")
  (cd "$build" && FUZZ_SECONDS="$seconds" "./lk_fuzz_${name}" "${args[@]}" \
      "${dirs[@]/#/../../}") || status=1
done
exit $status
