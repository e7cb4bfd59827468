#!/usr/bin/env python3
"""Fails when a file of the C++ core includes a header of a higher layer.

The layer order is read from LK_FOLDERS in cpp/larkspindle/CMakeLists.txt (the one place it is
stated); `python/` sits above every folder listed there. Inside `nodes/` the families share one
layer and the built-in table `nodes/core` sits above them all. A folder below cpp/larkspindle that
is not in the order fails too, so a new folder gets its place before its first include.

Usage: check_layers.py [SOURCE_ROOT]   (default: the repository this script lives in)
Exit status 0 when every include points down or sideways, 1 otherwise (one line per finding).
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

SOURCE_SUFFIXES = {".h", ".cc", ".c", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]larkspindle/([^">]+)[">]')
FOLDERS = re.compile(r"set\(\s*LK_FOLDERS\s+([^)]*)\)", re.S)

# Test helpers that reach above their folder on purpose, each with the reason. Only test sources
# may be listed here; library code never reaches up.
TEST_EXCEPTIONS = {
    # Session tests build real pipelines out of the built-in node types.
    ("session/executor_testing.cc", "nodes/core"),
}


def is_test_source(rel: str) -> bool:
    name = rel.rsplit("/", 1)[-1]
    stem = name.rsplit(".", 1)[0]
    return (
        stem.endswith("_test")
        or stem.endswith("_testing")
        or stem.startswith("test_")
        or "/testdata/" in f"/{rel}"
    )


def layer_order(cmake_text: str) -> list[str]:
    match = FOLDERS.search(cmake_text)
    if not match:
        raise SystemExit("check_layers: no set(LK_FOLDERS ...) in cpp/larkspindle/CMakeLists.txt")
    words = [w for line in match.group(1).splitlines() for w in line.split("#", 1)[0].split()]
    order: list[str] = []
    for word in words:
        order.append(word)
        if word == "nodes":
            order.append("nodes/core")
    order.append("python")
    return order


def layer_of(rel: str) -> str:
    """The layer of a path relative to cpp/larkspindle ("nodes/audio/x.h" -> "nodes")."""
    parts = rel.split("/")
    if parts[0] == "nodes" and len(parts) > 2 and parts[1] == "core":
        return "nodes/core"
    return parts[0] if len(parts) > 1 else ""


def check(root: Path) -> list[str]:
    core = root / "cpp" / "larkspindle"
    order = layer_order((core / "CMakeLists.txt").read_text())
    rank = {name: i for i, name in enumerate(order)}
    findings: list[str] = []
    for path in sorted(core.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        rel = path.relative_to(core).as_posix()
        src = layer_of(rel)
        if not src:
            continue
        if src not in rank:
            findings.append(
                f"cpp/larkspindle/{rel}: folder '{src}' has no place in the layer order "
                "(add it to LK_FOLDERS in cpp/larkspindle/CMakeLists.txt)"
            )
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), start=1):
            m = INCLUDE.match(line)
            if not m:
                continue
            dst = layer_of(m.group(1))
            if dst not in rank or rank[dst] <= rank[src]:
                if dst and dst not in rank:
                    findings.append(
                        f"cpp/larkspindle/{rel}:{number}: includes '{m.group(1)}' from "
                        f"'{dst}', which has no place in the layer order"
                    )
                continue
            if (rel, dst) in TEST_EXCEPTIONS and is_test_source(rel):
                continue
            findings.append(
                f"cpp/larkspindle/{rel}:{number}: layer '{src}' includes '{m.group(1)}' "
                f"from higher layer '{dst}'"
            )
    return findings


def main(argv: list[str]) -> int:
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    findings = check(root)
    for finding in findings:
        print(finding)
    if findings:
        order = " < ".join(layer_order((root / "cpp/larkspindle/CMakeLists.txt").read_text()))
        print(f"layer order: {order}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
