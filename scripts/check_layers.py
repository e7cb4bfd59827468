#!/usr/bin/env python3
"""Fails when a file of the C++ core includes a header it has no right to.

Three rules, all about `#include "larkspindle/..."` lines:

1. Direction. The layer order is read from LK_FOLDERS in cpp/larkspindle/CMakeLists.txt (the one
   place it is stated); `python/` sits above every folder listed there. Inside `nodes/` the
   families share one layer and the built-in table `nodes/core` sits above them all. A folder
   below cpp/larkspindle that is not in the order fails too, so a new folder gets its place before
   its first include.
2. Declared dependencies. A folder built by an `lk_folder(NAME DEPS ... TEST_DEPS ...)` line may
   include headers of its own folder and of the folders whose libraries its DEPS name; its test
   sources (*_test.cc, *_testing.cc, test_*.*, testdata/) may also use those its TEST_DEPS name.
   A library `X_testing` (a folder's test helpers) stands for the folder of `X`. Folders without
   such a line (the extension module links every library) are held to the direction rule only.
3. Used dependencies. Every library of the core an lk_folder() line names is used: one of DEPS
   by a source of the folder that is not a test source, one of TEST_DEPS by a test source (an
   `X_testing` library by including one of its test helpers: a test source of X's folder). A
   library the folder does not include any more is dropped from its line, not carried along.

Usage: check_layers.py [SOURCE_ROOT]   (default: the repository this script lives in)
Exit status 0 when every include is allowed, 1 otherwise (one line per finding).
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

SOURCE_SUFFIXES = {".h", ".cc", ".c", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]larkspindle/([^">]+)[">]')
FOLDERS = re.compile(r"set\(\s*LK_FOLDERS\s+([^)]*)\)", re.S)
LK_FOLDER = re.compile(r"\blk_folder\(([^)]*)\)", re.S)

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


class FolderDeps:
    """What one lk_folder() line declares: its library and the libraries it uses."""

    def __init__(self, library: str, deps: list[str], test_deps: list[str]):
        self.library = library
        self.deps = deps
        self.test_deps = test_deps


def parse_lk_folder(cmake_text: str) -> FolderDeps | None:
    """The lk_folder() line of a folder's CMakeLists.txt, or None when it has none."""
    body = "\n".join(line.split("#", 1)[0] for line in cmake_text.splitlines())
    match = LK_FOLDER.search(body)
    if not match:
        return None
    words = match.group(1).split()
    if not words:
        return None
    lists: dict[str, list[str]] = {"DEPS": [], "TEST_DEPS": []}
    current: list[str] | None = None
    for word in words[1:]:
        if word in lists:
            current = lists[word]
        elif current is not None:
            current.append(word)
    return FolderDeps(words[0], lists["DEPS"], lists["TEST_DEPS"])


def read_folders(core: Path) -> dict[str, FolderDeps]:
    """Every folder below `core` built by an lk_folder() line, keyed by its path ("nodes/llm")."""
    folders: dict[str, FolderDeps] = {}
    for cmake in sorted(core.rglob("CMakeLists.txt")):
        rel = cmake.parent.relative_to(core).as_posix()
        if rel == ".":
            continue
        declared = parse_lk_folder(cmake.read_text(encoding="utf-8", errors="replace"))
        if declared is not None:
            folders[rel] = declared
    return folders


def folder_of(rel: str, folders: dict[str, FolderDeps]) -> str:
    """The folder a path relative to cpp/larkspindle belongs to: the deepest one built by an
    lk_folder() line that holds it, else its first directory ("nodes/<family>" below nodes/)."""
    parts = rel.split("/")[:-1]
    for n in range(len(parts), 0, -1):
        prefix = "/".join(parts[:n])
        if prefix in folders:
            return prefix
    if len(parts) >= 2 and parts[0] == "nodes":
        return "/".join(parts[:2])
    return parts[0] if parts else ""


def library_folders(folders: dict[str, FolderDeps]) -> dict[str, str]:
    """Library name -> folder, the folder's test-helper library included."""
    owners: dict[str, str] = {}
    for folder, declared in folders.items():
        owners[declared.library] = folder
        owners[f"{declared.library}_testing"] = folder
    return owners


def allowed_folders(folder: str, folders: dict[str, FolderDeps], test: bool) -> set[str]:
    """The folders whose headers a source of `folder` (a test source when `test`) may include."""
    owners = library_folders(folders)
    declared = folders[folder]
    libs = declared.deps + (declared.test_deps if test else [])
    return {folder} | {owners[lib] for lib in libs if lib in owners}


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
    folders = read_folders(core)
    findings: list[str] = []
    # (including folder, from a test source, included folder, of a test helper)
    uses: set[tuple[str, bool, str, bool]] = set()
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
            uses.add((folder_of(rel, folders), is_test_source(rel),
                      folder_of(m.group(1), folders), is_test_source(m.group(1))))
            dst = layer_of(m.group(1))
            if dst not in rank or rank[dst] <= rank[src]:
                if dst and dst not in rank:
                    findings.append(
                        f"cpp/larkspindle/{rel}:{number}: includes '{m.group(1)}' from "
                        f"'{dst}', which has no place in the layer order"
                    )
                elif dst:
                    findings.extend(undeclared(rel, number, m.group(1), folders))
                continue
            if (rel, dst) in TEST_EXCEPTIONS and is_test_source(rel):
                findings.extend(undeclared(rel, number, m.group(1), folders))
                continue
            findings.append(
                f"cpp/larkspindle/{rel}:{number}: layer '{src}' includes '{m.group(1)}' "
                f"from higher layer '{dst}'"
            )
    return findings + unused(folders, uses)


def unused(folders: dict[str, FolderDeps], uses: set[tuple[str, bool, str, bool]]) -> list[str]:
    """The findings for libraries an lk_folder() line names but its folder never includes."""
    owners = library_folders(folders)
    findings: list[str] = []
    for folder, declared in sorted(folders.items()):
        where = f"cpp/larkspindle/{folder}/CMakeLists.txt: {declared.library}"
        for lib in declared.deps:
            dst = owners.get(lib)
            if dst is None or dst == folder:
                continue
            if not any(u[:3] == (folder, False, dst) for u in uses):
                tests = any(u[:3] == (folder, True, dst) for u in uses)
                findings.append(
                    f"{where} names {lib} in its DEPS, but no source of '{folder}' includes a "
                    f"header of '{dst}'" + (" except its tests (TEST_DEPS)" if tests else "")
                )
        for lib in declared.test_deps:
            dst = owners.get(lib)
            if dst is None:
                continue
            helper = lib.endswith("_testing")
            if dst == folder and not helper:
                continue
            if not any(u[0] == folder and u[1] and u[2] == dst and (u[3] or not helper)
                       for u in uses):
                what = "a test helper" if helper else "a header"
                findings.append(
                    f"{where} names {lib} in its TEST_DEPS, but no test source of '{folder}' "
                    f"includes {what} of '{dst}'"
                )
    return findings


def undeclared(rel: str, number: int, header: str, folders: dict[str, FolderDeps]) -> list[str]:
    """The finding for an include the including folder's lk_folder() line does not declare."""
    src = folder_of(rel, folders)
    if src not in folders:
        return []
    dst = folder_of(header, folders)
    test = is_test_source(rel)
    if dst in allowed_folders(src, folders, test):
        return []
    where = f"cpp/larkspindle/{rel}:{number}: folder '{src}' includes '{header}'"
    if dst not in folders:
        return [f"{where} from '{dst}', which no lk_folder() line builds"]
    lists = "DEPS or TEST_DEPS" if test else "DEPS"
    return [
        f"{where} but the {lists} of {folders[src].library} do not name "
        f"{folders[dst].library} (cpp/larkspindle/{src}/CMakeLists.txt)"
    ]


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
