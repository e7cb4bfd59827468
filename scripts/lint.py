#!/usr/bin/env python3
"""Runs clang-tidy with the checks of .clang-tidy over the C++ sources (`make lint`).

usage: scripts/lint.py [-j N] [--build DIR] [--changed | FILE ...]

Without files: every translation unit of the build's compile database under cpp/, bench/ and
fuzz/. A header given as a file is checked through the source of the same name beside it, or,
when it has none, through the nearest source that includes it, directly or through other headers
(its findings are reported whatever source included it). Findings are printed once each, grouped
by file; the exit status is 1 when there is any finding or a file could not be parsed.

--changed (`make lint-changed`) checks the C++ files changed since the last landed main: since
the merge base of HEAD and the branch named by LINT_BASE (default origin/main, else main), and
when HEAD is on that branch already (its tip, in CI on main), since HEAD's first parent (what the
last landing brought in). It fails (status 2) when that base is not in the clone (a shallow
clone, no main branch) rather than check nothing.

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
CHANGED_PATTERNS = ("cpp/*.cc", "cpp/*.h", "bench/*.cc", "bench/*.h")
BASE_CANDIDATES = ("origin/main", "main")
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
        elif a in ("-Werror", "-Winvalid-pch", "-fpch-preprocess") or a.startswith(
            "-fdiagnostics-color"
        ):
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


class NoBase(Exception):
    """The commit to compare with is not in this clone."""


def git(root: Path, *args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(["git", *args], cwd=root, capture_output=True, text=True)


def commit_of(root: Path, ref: str) -> str | None:
    out = git(root, "rev-parse", "-q", "--verify", f"{ref}^{{commit}}")
    return out.stdout.strip() if out.returncode == 0 else None


def changed_base(root: Path, wanted: str | None) -> tuple[str, str]:
    """The commit the changed files are counted from, and how it was found (for the report)."""
    candidates = [wanted] if wanted else list(BASE_CANDIDATES)
    ref = next((c for c in candidates if commit_of(root, c)), None)
    if ref is None:
        names = (f"{candidates[0]} is not" if len(candidates) == 1
                 else f"neither {' nor '.join(candidates)} is")
        raise NoBase(f"{names} in this clone: fetch the branch changes land on, or name the "
                     "commit to compare with in LINT_BASE")
    head = commit_of(root, "HEAD")
    out = git(root, "merge-base", ref, "HEAD")
    if out.returncode != 0:
        raise NoBase(f"HEAD and {ref} have no common commit in this clone (a shallow clone? "
                     "fetch more history, or name the commit to compare with in LINT_BASE)")
    base = out.stdout.strip()
    if base != head:
        return base, f"merge base with {ref}"
    # HEAD has landed (main's tip, in CI on main): its own landing is what changed (a merge: all
    # it brought in).
    parent = commit_of(root, "HEAD^1")
    if parent is None:
        raise NoBase(f"HEAD is {ref} and its parent is not in this clone (a shallow clone? "
                     "fetch more history, or name the commit to compare with in LINT_BASE)")
    return parent, f"first parent of HEAD, which is on {ref} already"


def changed_files(root: Path, wanted: str | None) -> tuple[list[str], str]:
    """The C++ files changed (and still present) since the base, committed or not."""
    base, how = changed_base(root, wanted)
    out = git(root, "diff", "--name-only", "--diff-filter=d", base, "--", *CHANGED_PATTERNS)
    if out.returncode != 0:
        raise NoBase(f"git diff against {base[:12]} failed: {out.stderr.strip()}")
    files = sorted(f for f in out.stdout.splitlines() if f)
    return files, f"{how} ({base[:12]})"


def include_spellings(header: Path, root: Path = ROOT) -> set[str]:
    """How a header is named in an include line: by its path below cpp/, or by its name from
    beside it."""
    spellings = {header.name}
    cpp = root / "cpp"
    if header.is_relative_to(cpp):
        spellings.add(header.relative_to(cpp).as_posix())
    return spellings


def including_source(header: Path, in_tree: list[Path], root: Path = ROOT) -> Path | None:
    """A source of the compile database that includes `header`, directly or through other
    headers of the tree: the nearest, one of the header's own folder first."""
    known = set(in_tree)
    candidates = sorted(set(in_tree) | {p for d in SOURCE_DIRS for p in (root / d).rglob("*.h")})
    texts: dict[Path, str] = {}
    for path in candidates:
        try:
            texts[path] = path.read_text(encoding="utf-8", errors="replace")
        except OSError:
            continue
    seen = {header}
    frontier = [header]
    while frontier:
        includers: list[Path] = []
        for target in frontier:
            pattern = re.compile(r'^\s*#\s*include\s*[<"]('
                                 + "|".join(map(re.escape, include_spellings(target, root)))
                                 + r')[">]', re.M)
            for path, text in texts.items():
                if path in seen:
                    continue
                for m in pattern.finditer(text):
                    if "/" in m.group(1) or path.parent == target.parent:
                        includers.append(path)
                        seen.add(path)
                        break
        sources = sorted((p for p in includers if p in known),
                         key=lambda p: (p.parent != header.parent, p))
        if sources:
            return sources[0]
        frontier = includers
    return None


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
            beside = p.with_suffix(".cc")
            p = beside if beside in known else (including_source(p, in_tree) or beside)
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
    ap.add_argument("--changed", action="store_true",
                    help="the C++ files changed since the last landed main (LINT_BASE)")
    ap.add_argument("files", nargs="*")
    opts = ap.parse_args()
    build = Path(opts.build).resolve()
    files = opts.files
    if opts.changed:
        if files:
            ap.error("--changed takes no files")
        try:
            files, since = changed_files(ROOT, os.environ.get("LINT_BASE") or None)
        except NoBase as e:
            print(f"lint: cannot tell which files changed: {e}", file=sys.stderr)
            return 2
        if not files:
            print(f"lint: no C++ file changed since the {since}", file=sys.stderr)
            return 0
        print(f"lint: {len(files)} C++ files changed since the {since}", file=sys.stderr)
    tidy = find_tidy()
    db = lint_database(build)
    sources = sources_of(build, files)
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
