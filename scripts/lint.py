#!/usr/bin/env python3
"""Runs clang-tidy with the checks of .clang-tidy over the C++ sources (`make lint`).

usage: scripts/lint.py [-j N] [--build DIR] [FILE ...]

Without files: every translation unit of the build's compile database under cpp/, bench/ and
fuzz/. A header given as a file is checked through the source of the same name beside it (its
findings are reported whatever source included it). Findings are printed once each, grouped by
file; the exit status is 1 when there is any finding or a file could not be parsed.

The compile database is the build's own (CMAKE_EXPORT_COMPILE_COMMANDS), rewritten for clang
into BUILD/lint: g++'s precompiled header is not readable by clang, so its header is included as
text, and -Werror is dropped (the compiler's warnings are the build's business, not the
linter's).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCE_DIRS = ("cpp", "bench", "fuzz")
# libstdc++ 12 offers std::expected only to compilers whose concepts are complete (clang >= 19);
# older clang-tidy cannot parse the tree at all.
TIDY_CANDIDATES = ("clang-tidy-19", "clang-tidy-20", "clang-tidy-21", "clang-tidy")
MIN_MAJOR = 19
FINDING = re.compile(r"^(?P<file>/[^:]+):(?P<line>\d+):(?P<col>\d+): (?P<sev>warning|error): "
                     r"(?P<msg>.*?)(?: \[(?P<check>[^\]]+)\])?$")


def find_tidy() -> str:
    wanted = os.environ.get("CLANG_TIDY")
    for name in ([wanted] if wanted else TIDY_CANDIDATES):
        path = shutil.which(name)
        if not path:
            continue
        out = subprocess.run([path, "--version"], capture_output=True, text=True).stdout
        m = re.search(r"version (\d+)", out)
        if m and int(m.group(1)) >= MIN_MAJOR:
            return path
    sys.exit(f"lint: no clang-tidy >= {MIN_MAJOR} found (scripts/setup.sh installs "
             f"clang-tidy-19; CLANG_TIDY=... names another)")


def clang_command(entry: dict, pch_dir: Path) -> list[str]:
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out: list[str] = []
    forced_include = False
    for a in args:
        if forced_include:
            forced_include = False
            out.append(str(text_copy(Path(entry["directory"], a), pch_dir)))
            continue
        if a == "-include":
            forced_include = True
        elif a in ("-Werror", "-Winvalid-pch") or a.startswith("-fdiagnostics-color"):
            continue
        out.append(a)
    # g++-only warning options in the build flags are no fault of the sources; Asio (1.22) looks
    # for coroutines in clang's old experimental form only, so it is told they are there.
    out[1:1] = ["-Wno-unknown-warning-option", "-DASIO_HAS_CO_AWAIT=1"]
    return out


def text_copy(header: Path, pch_dir: Path) -> Path:
    """The header of a precompiled header, copied where no g++ .gch lies beside it (clang would
    try to read that one and fail)."""
    digest = hashlib.sha256(str(header.resolve()).encode()).hexdigest()[:12]
    target = pch_dir / digest / header.name
    if not target.exists():
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(header, target)
    return target


def lint_database(build: Path) -> Path:
    src = build / "compile_commands.json"
    if not src.is_file():
        sys.exit(f"lint: {src} is missing: configure the build first (make build)")
    out_dir = build / "lint"
    if out_dir.exists():
        shutil.rmtree(out_dir)
    out_dir.mkdir()
    rewritten = []
    for e in json.loads(src.read_text()):
        e = dict(e)
        e["arguments"] = clang_command(e, out_dir / "pch")
        e.pop("command", None)
        rewritten.append(e)
    (out_dir / "compile_commands.json").write_text(json.dumps(rewritten, indent=1))
    return out_dir


def sources_of(build: Path, files: list[str]) -> list[Path]:
    entries = json.loads((build / "compile_commands.json").read_text())
    known = {Path(e["directory"], e["file"]).resolve() for e in entries}
    in_tree = sorted(p for p in known
                     if p.is_relative_to(ROOT) and p.relative_to(ROOT).parts[0] in SOURCE_DIRS)
    if not files:
        return in_tree
    chosen: list[Path] = []
    for f in files:
        p = (ROOT / f).resolve() if not Path(f).is_absolute() else Path(f)
        if p.suffix == ".h":
            p = p.with_suffix(".cc")
        if p in known:
            chosen.append(p)
        else:
            print(f"lint: {f}: not in the compile database, skipped", file=sys.stderr)
    return sorted(set(chosen))


def run_one(tidy: str, db: Path, source: Path) -> tuple[Path, int, str]:
    proc = subprocess.run([tidy, "-p", str(db), "--quiet", str(source)],
                          capture_output=True, text=True, cwd=ROOT)
    return source, proc.returncode, proc.stdout + proc.stderr


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-j", "--jobs", type=int, default=int(os.environ.get("LINT_JOBS", "3")))
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("files", nargs="*")
    opts = ap.parse_args()
    build = Path(opts.build).resolve()
    tidy = find_tidy()
    db = lint_database(build)
    sources = sources_of(build, opts.files)
    findings: dict[tuple[str, int, int, str], str] = {}
    broken: list[str] = []
    with concurrent.futures.ThreadPoolExecutor(max(1, opts.jobs)) as pool:
        for source, code, text in pool.map(lambda s: run_one(tidy, db, s), sources):
            for line in text.splitlines():
                m = FINDING.match(line)
                if not m:
                    continue
                path = m.group("file")
                if not Path(path).resolve().is_relative_to(ROOT):
                    continue
                check = m.group("check") or m.group("sev")
                key = (os.path.relpath(path, ROOT), int(m.group("line")), int(m.group("col")), check)
                findings.setdefault(key, m.group("msg"))
            if re.search(r"error: .*\[clang-diagnostic-error\]|Found compiler error", text):
                broken.append(os.path.relpath(source, ROOT))
    for (path, line, col, check), msg in sorted(findings.items()):
        print(f"{path}:{line}:{col}: {msg} [{check}]")
    for b in broken:
        print(f"lint: {b}: clang could not parse it (see the errors above)", file=sys.stderr)
    n = len(findings)
    print(f"lint: {len(sources)} files, {n} finding{'s' if n != 1 else ''}", file=sys.stderr)
    return 1 if findings or broken else 0


if __name__ == "__main__":
    sys.exit(main())
