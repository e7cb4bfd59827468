#!/usr/bin/env bash
# Builds and installs the package with `pip install .` inside a Debian 13 (trixie) root file
# system made with debootstrap from Debian's own packages (Python 3.13, g++ 14, FFmpeg 7.1), then
# runs the Python tests of the package's surface there against the installed package
# (scripts/debian13_inside.sh says which; the host runs them all).
#
# The root file system and the compiler cache are kept outside the clone and reused by later
# runs (LK_DEBIAN13_DIR, default /var/cache/larkspindle): the root file system is made again only
# when the package list below changes, and the compiler cache makes a rebuild of unchanged
# sources cheap. The installed package stays too, with the digest of the sources it was built
# from: a run over the very same sources (a clone of the same commit, a run of the tests after
# `--install`) tests it without building it again. Needs root (debootstrap, chroot, mounts); the
# mounts live in a private mount namespace, so they go away with the run however it ends.
#
#   scripts/debian13.sh              make the root if needed, build and install, run the tests
#   scripts/debian13.sh -k session   extra arguments go to pytest (`tests` runs the whole suite)
#   scripts/debian13.sh --root       only make the root file system (if needed)
#   scripts/debian13.sh --install    only make the root and build and install the package
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

if [ "$(id -u)" != 0 ]; then
  if command -v sudo >/dev/null; then exec sudo -E "$0" "$@"; fi
  echo "debian13: needs root (debootstrap, chroot and mounts)" >&2
  exit 1
fi

mode=all
case "${1:-}" in
  --root) mode=root; shift ;;
  --install) mode=install; shift ;;
esac

CACHE=${LK_DEBIAN13_DIR:-/var/cache/larkspindle}
ROOT=$CACHE/debian13
CCACHE_HOST=$CACHE/debian13-ccache
MIRROR=${LK_DEBIAN13_MIRROR:-http://deb.debian.org/debian}
JOBS=${LK_DEBIAN13_JOBS:-$(nproc)}

# What the build and the tests need, nothing else: no test-only C++ libraries (the C++ tests run
# on the host), no recommended packages.
PACKAGES=(
  g++ make cmake ninja-build ccache pkg-config
  python3-dev python3-venv python3-pip
  python3-nanobind nanobind-dev python3-scikit-build-core
  libasio-dev libfmt-dev libspdlog-dev nlohmann-json3-dev libtomlplusplus-dev
  libcurl4-openssl-dev libssl-dev libarchive-dev libre2-dev libicu-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  libopus-dev libsoxr-dev libsamplerate0-dev
  python3-numpy python3-pytest python3-pytest-asyncio python3-msgpack python3-soundfile
  python3-typing-extensions mypy
  ffmpeg espeak-ng sox
)

started=$(date +%s)
stamp() { echo "debian13: $1 ($(($(date +%s) - started)) s)"; }

# Runs a command in the root file system $1 with /proc, /dev (with /dev/shm), /sys and the
# compiler cache (at /ccache) mounted, in a clean environment: nothing of the caller's (TMPDIR,
# proxies, locale) reaches the root, whose file system may lack what it names. Leading
# NAME=value arguments add to that environment (a later one wins over the defaults).
in_root() {
  unshare --mount --propagation private -- bash -euo pipefail -c '
    root=$1; ccache=$2; shift 2
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t sysfs sysfs "$root/sys"
    mkdir -p "$root/ccache"
    mount --bind "$ccache" "$root/ccache"
    exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
      PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"' in_root "$1" "$CCACHE_HOST" "${@:2}"
}

# One run at a time: runs share the root file system, its work folder and the compiler cache.
mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
if ! flock -n 9; then
  echo "debian13: another run holds $CACHE/.lock; waiting for it to end"
  flock 9
fi

mkdir -p "$CCACHE_HOST"
want=$(printf '%s\n' trixie "${PACKAGES[@]}" | sha256sum | cut -c1-16)
if [ "$(cat "$ROOT/.lk-packages" 2>/dev/null)" != "$want" ]; then
  command -v debootstrap >/dev/null || {
    echo "debian13: debootstrap is missing (scripts/setup.sh installs it)" >&2
    exit 1
  }
  rm -rf "$ROOT.new"
  mkdir -p "$CACHE"
  debootstrap --variant=minbase trixie "$ROOT.new" "$MIRROR" >"$CACHE/debootstrap.log" 2>&1 || {
    tail -20 "$CACHE/debootstrap.log" >&2
    exit 1
  }
  stamp "base system made"
  in_root "$ROOT.new" DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${PACKAGES[@]}" >"$CACHE/apt.log" 2>&1 || {
    tail -20 "$CACHE/apt.log" >&2
    exit 1
  }
  in_root "$ROOT.new" apt-get clean
  echo "$want" >"$ROOT.new/.lk-packages"
  rm -rf "$ROOT"
  mv "$ROOT.new" "$ROOT"
  stamp "packages installed"
fi

[ "$mode" = root ] && { stamp "root file system ready"; exit 0; }

# CI is passed on: on a busy CI machine scikit-build-core then gives CMake 20 s, not 5, to say its
# version (with no answer in time it reports CMake missing).
# The sources as git sees them (tracked and new, not ignored): no build trees, no modules built
# on the host. The archive is laid out the same way every time (names sorted, one owner, one
# time stamp), so its digest says whether the package installed in the root came from the very
# same sources. The build tree starts afresh for each install; the compiler cache keeps that cheap.
archive=$CACHE/debian13-src.tar
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
  [ -e "$f" ] && printf '%s\0' "$f"
done | tar --null -T - --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -cf "$archive"
digest=$(sha256sum "$archive" | cut -d' ' -f1)
installed=$ROOT/work/.lk-installed
if [ "$(cat "$installed" 2>/dev/null)" = "$digest" ] && [ -x "$ROOT/work/venv/bin/python" ]; then
  stamp "the package installed from these very sources is in place"
else
  rm -f "$installed"
  rm -rf "$ROOT/work/src" "$ROOT/work/build"
  mkdir -p "$ROOT/work/src"
  tar -C "$ROOT/work/src" -xf "$archive"
  in_root "$ROOT" PATH=/work/venv/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    CCACHE_DIR=/ccache CCACHE_BASEDIR=/work/src CCACHE_MAXSIZE=4G CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" \
    PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 CI="${CI:-}" \
    bash /work/src/scripts/debian13_inside.sh install
  echo "$digest" >"$installed"
  stamp "installed"
fi
rm -f "$archive"
[ "$mode" = install ] && exit 0

in_root "$ROOT" PATH=/work/venv/bin:/usr/sbin:/usr/bin:/sbin:/bin PIP_NO_INDEX=1 \
  PIP_DISABLE_PIP_VERSION_CHECK=1 bash /work/src/scripts/debian13_inside.sh test "$@"
stamp "done"
