#!/usr/bin/env bash
# Fails listing the given files whose text differs from clang-format's output (make format-check;
# `make format` rewrites them).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$#" -eq 0 ]; then exit 0; fi
command -v clang-format >/dev/null || { echo "format-check: clang-format is not installed (scripts/setup.sh)"; exit 1; }
differ=$(printf '%s\0' "$@" |
  xargs -0 -n 16 -P "$(nproc)" sh -c 'for f; do clang-format "$f" | cmp -s - "$f" || echo "$f"; done' sh |
  sort)
if [ -n "$differ" ]; then
  echo "format-check: these files differ from clang-format's output (run make format):"
  echo "$differ" | sed 's/^/  /'
  echo "format-check: $(echo "$differ" | wc -l) of $# files differ"
  exit 1
fi
echo "format-check: $# files formatted"
