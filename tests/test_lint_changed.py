"""Which files `make lint-changed` checks (scripts/lint.py --changed), on small git histories,
and through which source a changed header is checked."""

from __future__ import annotations

import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
_spec = importlib.util.spec_from_file_location("lint", ROOT / "scripts" / "lint.py")
lint = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(lint)

pytestmark = pytest.mark.skipif(shutil.which("git") is None, reason="needs git")

GIT_ENV = {
    **os.environ,
    "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example.org",
    "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@example.org",
    "GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_NOSYSTEM": "1",
}


def git(repo: pathlib.Path, *args: str) -> str:
    return subprocess.run(["git", *args], cwd=repo, env=GIT_ENV, check=True,
                          capture_output=True, text=True).stdout.strip()


def commit(repo: pathlib.Path, files: dict[str, str | None], message: str) -> None:
    for rel, text in files.items():
        path = repo / rel
        if text is None:
            path.unlink()
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", message)


@pytest.fixture
def repo(tmp_path):
    """main: one commit; branch `work` off it: two commits (the submission)."""
    repo = tmp_path / "repo"
    repo.mkdir()
    git(repo, "init", "-q", "-b", "main")
    commit(repo, {"cpp/a.cc": "a", "cpp/a.h": "a", "cpp/gone.h": "g", "README.md": "r"}, "base")
    git(repo, "switch", "-q", "-c", "work")
    commit(repo, {"cpp/a.cc": "a2", "README.md": "r2"}, "first")
    commit(repo, {"cpp/b.cc": "b", "bench/x.h": "x", "cpp/gone.h": None}, "second")
    return repo


def test_a_submission_of_several_commits_is_checked_whole(repo):
    # Both commits count, an uncommitted edit too; removed files and non-C++ files do not. main
    # moving on after the fork changes nothing about what the submission touched.
    git(repo, "switch", "-q", "main")
    commit(repo, {"cpp/later.cc": "l"}, "landed elsewhere")
    git(repo, "switch", "-q", "work")
    (repo / "cpp/a.h").write_text("a2")
    files, since = lint.changed_files(repo, None)
    assert files == ["bench/x.h", "cpp/a.cc", "cpp/a.h", "cpp/b.cc"]
    assert since.startswith("merge base with main")


def test_on_the_landed_tip_the_last_landing_is_checked(repo):
    # CI on main itself: a merge counts everything it brought in, not only its last commit.
    git(repo, "switch", "-q", "main")
    git(repo, "merge", "-q", "--no-ff", "-m", "merge work", "work")
    files, since = lint.changed_files(repo, None)
    assert files == ["bench/x.h", "cpp/a.cc", "cpp/b.cc"]
    assert since.startswith("first parent of HEAD, which is on main already")


def test_origin_main_comes_before_main_and_lint_base_before_both(repo, tmp_path):
    clone = tmp_path / "clone"
    git(tmp_path, "clone", "-q", "--branch", "work", str(repo), str(clone))
    git(clone, "branch", "-q", "-f", "main", "work")  # a stale local main must not hide the work
    files, since = lint.changed_files(clone, None)
    assert files == ["bench/x.h", "cpp/a.cc", "cpp/b.cc"]
    assert since.startswith("merge base with origin/main")
    files, since = lint.changed_files(clone, "HEAD~1")
    assert files == ["bench/x.h", "cpp/b.cc"]
    assert since.startswith("merge base with HEAD~1")


@pytest.mark.parametrize(
    "setup, wanted, message",
    [
        ("no main", None, "neither origin/main nor main is in this clone"),
        ("plain", "no-such-branch", "no-such-branch is not in this clone"),
        ("shallow main", None, "HEAD is origin/main and its parent is not in this clone"),
        ("shallow branch", None, "HEAD and origin/main have no common commit in this clone"),
    ],
)
def test_a_base_that_cannot_be_found_fails(repo, tmp_path, setup, wanted, message):
    where = repo
    if setup == "no main":
        git(repo, "branch", "-q", "-m", "main", "trunk")
    elif setup.startswith("shallow"):
        where = tmp_path / "shallow"
        branch = "main" if setup == "shallow main" else "work"
        git(tmp_path, "clone", "-q", "--depth", "1", "--no-single-branch", "--branch", branch,
            repo.as_uri(), str(where))
    with pytest.raises(lint.NoBase, match=message):
        lint.changed_files(where, wanted)


def test_the_command_fails_with_the_reason_instead_of_passing(repo):
    # The script as `make lint-changed` runs it, in a clone without the branch to compare with.
    git(repo, "branch", "-q", "-m", "main", "trunk")
    (repo / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "lint.py", repo / "scripts" / "lint.py")
    out = subprocess.run([sys.executable, "scripts/lint.py", "--changed"], cwd=repo,
                         env={**GIT_ENV, "LINT_BASE": ""}, capture_output=True, text=True)
    assert out.returncode == 2
    assert "lint: cannot tell which files changed: neither origin/main nor main is in this clone" \
        in out.stderr


def test_a_header_is_checked_through_the_nearest_source_that_includes_it(tmp_path):
    core = tmp_path / "cpp" / "larkspindle"
    files = {
        "a/x.h": "",
        "a/y.h": '#include "larkspindle/a/x.h"\n',
        "a/beside.h": '#include "x.h"\n',  # by name, from beside it
        "b/far.cc": '#include "larkspindle/a/y.h"\n',
        "a/own.cc": '#include "larkspindle/a/y.h"\n',
        "b/direct.cc": '// #include "larkspindle/a/x.h" is no include\n',
        "b/other.cc": '#include "x.h"\n',  # another folder's x.h
        "a/lonely.h": "",
    }
    for rel, text in files.items():
        (core / rel).parent.mkdir(parents=True, exist_ok=True)
        (core / rel).write_text(text)
    sources = sorted(core.rglob("*.cc"))
    # Two includes away (through y.h or beside.h): the source of the header's own folder first.
    assert lint.including_source(core / "a/x.h", sources, tmp_path) == core / "a/own.cc"
    assert lint.including_source(core / "a/x.h", [core / "b/far.cc"], tmp_path) == core / "b/far.cc"
    assert lint.including_source(core / "a/x.h", [core / "b/other.cc"], tmp_path) is None
    assert lint.including_source(core / "a/lonely.h", sources, tmp_path) is None
