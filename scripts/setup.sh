#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian machine: system packages (apt) and the
# Python development packages in .venv. Idempotent: a second run only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  python3-dev python3-venv
  libasio-dev libfmt-dev libspdlog-dev nlohmann-json3-dev libtomlplusplus-dev
  libcurl4-openssl-dev libssl-dev libarchive-dev libre2-dev libicu-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  libopus-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsoxr-dev libsamplerate0-dev
  clang-16 libclang-rt-16-dev
  clang-format clang-tidy-19 clang-19 libclang-rt-19-dev
  openssl
  ffmpeg sip-tester baresip-core espeak-ng sox podman runc
  debootstrap
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PYTHON=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
REQ=scripts/requirements-dev.txt
STAMP=.venv/.requirements.sha256
want=$(sha256sum "$REQ" | cut -d' ' -f1)
if [ ! -f "$STAMP" ] || [ "$(cat "$STAMP")" != "$want" ]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r "$REQ"
  echo "$want" > "$STAMP"
fi
