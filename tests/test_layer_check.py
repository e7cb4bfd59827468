"""The include-direction check (scripts/check_layers.py) on small trees of its own."""

from __future__ import annotations

import importlib.util
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
_spec = importlib.util.spec_from_file_location("check_layers", ROOT / "scripts" / "check_layers.py")
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)

CMAKE = """# comment
set(LK_FOLDERS
  base types  # the two lowest
  session nodes)
"""


def make_tree(tmp_path: pathlib.Path, files: dict[str, str]) -> pathlib.Path:
    core = tmp_path / "cpp" / "larkspindle"
    core.mkdir(parents=True)
    (core / "CMakeLists.txt").write_text(CMAKE)
    for rel, text in files.items():
        path = core / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return tmp_path


def test_layer_order_comes_from_lk_folders():
    assert check_layers.layer_order(CMAKE) == [
        "base", "types", "session", "nodes", "nodes/core", "python"]


@pytest.mark.parametrize(
    "files, expected",
    [
        # Down and sideways are fine, in every include spelling.
        ({"session/a.h": '#include "larkspindle/types/x.h"\n#include <larkspindle/base/y.h>\n'
                         '#include "larkspindle/session/b.h"\n'}, []),
        ({"nodes/audio/a.cc": '#include "larkspindle/nodes/video/v.h"\n'}, []),
        ({"nodes/core/t.cc": '#include "larkspindle/nodes/audio/a.h"\n'}, []),
        ({"python/m.cc": '#include "larkspindle/nodes/core/t.h"\n'}, []),
        # Up is named with file, line and both layers.
        ({"types/v.h": '#pragma once\n\n  #  include "larkspindle/session/s.h"\n'},
         ["cpp/larkspindle/types/v.h:3: layer 'types' includes 'session/s.h' "
          "from higher layer 'session'"]),
        ({"nodes/audio/a.h": '#include "larkspindle/nodes/core/t.h"\n'},
         ["cpp/larkspindle/nodes/audio/a.h:1: layer 'nodes' includes 'nodes/core/t.h' "
          "from higher layer 'nodes/core'"]),
        ({"base/b.c": '#include <larkspindle/python/p.h>\n'},
         ["cpp/larkspindle/base/b.c:1: layer 'base' includes 'python/p.h' "
          "from higher layer 'python'"]),
        # A folder without a place in the order, as includer or as included.
        ({"extra/e.h": '#include "larkspindle/base/b.h"\n'},
         ["cpp/larkspindle/extra/e.h: folder 'extra' has no place in the layer order "
          "(add it to LK_FOLDERS in cpp/larkspindle/CMakeLists.txt)"]),
        ({"session/s.cc": '#include "larkspindle/extra/e.h"\n'},
         ["cpp/larkspindle/session/s.cc:1: includes 'extra/e.h' from 'extra', "
          "which has no place in the layer order"]),
        # The listed test helper may reach up; the same include in library code may not.
        ({"session/executor_testing.cc": '#include "larkspindle/nodes/core/core_nodes.h"\n'}, []),
        ({"session/executor.cc": '#include "larkspindle/nodes/core/core_nodes.h"\n'},
         ["cpp/larkspindle/session/executor.cc:1: layer 'session' includes "
          "'nodes/core/core_nodes.h' from higher layer 'nodes/core'"]),
        # Text that only looks like an include is not one.
        ({"base/b.h": '// #include "larkspindle/session/s.h"\n'}, []),
    ],
)
def test_findings(tmp_path, files, expected):
    assert check_layers.check(make_tree(tmp_path, files)) == expected


def test_exit_status_and_report(tmp_path, capsys):
    root = make_tree(tmp_path, {"base/b.h": '#include "larkspindle/types/t.h"\n'})
    assert check_layers.main(["check_layers.py", str(root)]) == 1
    out = capsys.readouterr().out
    assert "layer 'base' includes 'types/t.h' from higher layer 'types'" in out
    assert "layer order: base < types < session < nodes < nodes/core < python" in out
    (root / "cpp/larkspindle/base/b.h").write_text('#include "larkspindle/base/c.h"\n')
    assert check_layers.main(["check_layers.py", str(root)]) == 0


# Each folder's own CMakeLists.txt: the libraries its includes may come from. `nodes/data` has no
# lk_folder() line (like the extension module) and is held to the direction rule only.
FOLDER_LINES = {
    "base/CMakeLists.txt": "lk_folder(lk_base DEPS Threads::Threads)\n",
    "types/CMakeLists.txt": "lk_folder(lk_types DEPS lk_base)\n",
    "session/CMakeLists.txt": (
        "# lk_folder(lk_commented_out DEPS lk_base) is no declaration\n"
        "lk_folder(lk_session DEPS lk_types  # not lk_base\n"
        "          TEST_DEPS lk_base_testing ${CMAKE_DL_LIBS})\n"
    ),
    "nodes/audio/CMakeLists.txt": "lk_folder(lk_nodes_audio DEPS lk_types lk_base)\n",
    "nodes/video/CMakeLists.txt": "lk_folder(lk_nodes_video DEPS PkgConfig::X lk_nodes_audio)\n",
    "nodes/core/CMakeLists.txt": (
        "lk_folder(lk_nodes_core DEPS lk_nodes_audio TEST_DEPS lk_session)\n"
    ),
}

# Sources that use every library FOLDER_LINES declares, so that a tree made of both has no
# finding of the third rule unless a case takes one of them away.
USES = {
    "types/uses.cc": '#include "larkspindle/base/b.h"\n',
    "session/uses.cc": '#include "larkspindle/types/t.h"\n',
    "session/uses_test.cc": '#include "larkspindle/base/test_helper.h"\n',
    "nodes/audio/uses.cc": '#include "larkspindle/types/t.h"\n#include "larkspindle/base/b.h"\n',
    "nodes/video/uses.cc": '#include "larkspindle/nodes/audio/a.h"\n',
    "nodes/core/uses.cc": '#include "larkspindle/nodes/audio/a.h"\n',
    "nodes/core/uses_test.cc": '#include "larkspindle/session/s.h"\n',
}

BASE_UNDECLARED = ("but the DEPS of lk_session do not name lk_base "
                   "(cpp/larkspindle/session/CMakeLists.txt)")


@pytest.mark.parametrize(
    "files, expected",
    [
        # Own folder and declared libraries are fine; a library only reached through another one
        # (session -> types -> base) is not declared.
        ({"session/a.cc": '#include "larkspindle/session/b.h"\n#include "larkspindle/types/t.h"\n'},
         []),
        ({"session/a.cc": '#include "larkspindle/types/t.h"\n#include "larkspindle/base/b.h"\n'},
         ["cpp/larkspindle/session/a.cc:2: folder 'session' includes 'base/b.h' "
          + BASE_UNDECLARED]),
        # Test sources may also use TEST_DEPS; X_testing stands for X's folder.
        ({"session/a_test.cc": '#include "larkspindle/base/b.h"\n',
          "session/a_testing.cc": '#include "larkspindle/base/b.h"\n',
          "session/test_nodes.h": '#include "larkspindle/base/b.h"\n',
          "nodes/core/t_test.cc": '#include "larkspindle/session/s.h"\n'}, []),
        ({"nodes/core/t.cc": '#include "larkspindle/session/s.h"\n'},
         ["cpp/larkspindle/nodes/core/t.cc:1: folder 'nodes/core' includes 'session/s.h' but the "
          "DEPS of lk_nodes_core do not name lk_session "
          "(cpp/larkspindle/nodes/core/CMakeLists.txt)"]),
        ({"session/x_test.cc": '#include "larkspindle/nodes/audio/a.h"\n'},
         ["cpp/larkspindle/session/x_test.cc:1: layer 'session' includes 'nodes/audio/a.h' from "
          "higher layer 'nodes'"]),
        # Families are folders of their own: sideways within nodes/ needs a declaration too.
        ({"nodes/video/v.cc": '#include "larkspindle/nodes/audio/a.h"\n'}, []),
        ({"nodes/audio/a.cc": '#include "larkspindle/nodes/video/v.h"\n'},
         ["cpp/larkspindle/nodes/audio/a.cc:1: folder 'nodes/audio' includes 'nodes/video/v.h' but "
          "the DEPS of lk_nodes_audio do not name lk_nodes_video "
          "(cpp/larkspindle/nodes/audio/CMakeLists.txt)"]),
        # A folder without an lk_folder() line: unchecked as includer, unknown as included.
        ({"nodes/data/d.cc": '#include "larkspindle/session/s.h"\n'}, []),
        ({"nodes/audio/a.h": '#include "larkspindle/nodes/data/d.h"\n'},
         ["cpp/larkspindle/nodes/audio/a.h:1: folder 'nodes/audio' includes 'nodes/data/d.h' from "
          "'nodes/data', which no lk_folder() line builds"]),
        # An upward include is reported once, by the direction rule.
        ({"types/t.h": '#include "larkspindle/session/s.h"\n'},
         ["cpp/larkspindle/types/t.h:1: layer 'types' includes 'session/s.h' from higher layer "
          "'session'"]),
        # The listed test helper may reach up, but only to what its TEST_DEPS name.
        ({"session/executor_testing.cc": '#include "larkspindle/nodes/core/core_nodes.h"\n'},
         ["cpp/larkspindle/session/executor_testing.cc:1: folder 'session' includes "
          "'nodes/core/core_nodes.h' but the DEPS or TEST_DEPS of lk_session do not name "
          "lk_nodes_core (cpp/larkspindle/session/CMakeLists.txt)"]),
    ],
)
def test_declared_dependencies(tmp_path, files, expected):
    assert check_layers.check(make_tree(tmp_path, {**FOLDER_LINES, **USES, **files})) == expected


@pytest.mark.parametrize(
    "dropped, files, expected",
    [
        # What FOLDER_LINES declares is all used (non-core libraries and the folder's own name
        # aside): nothing to report.
        ([], {}, []),
        # A library of DEPS no source includes any more.
        (["session/uses.cc"], {},
         ["cpp/larkspindle/session/CMakeLists.txt: lk_session names lk_types in its DEPS, but no "
          "source of 'session' includes a header of 'types'"]),
        # ... or only the folder's tests include: it belongs in TEST_DEPS.
        (["session/uses.cc"], {"session/x_test.cc": '#include "larkspindle/types/t.h"\n'},
         ["cpp/larkspindle/session/CMakeLists.txt: lk_session names lk_types in its DEPS, but no "
          "source of 'session' includes a header of 'types' except its tests (TEST_DEPS)"]),
        # A test-helper library whose helpers no test includes (its folder's plain headers do
        # not need it).
        (["session/uses_test.cc"], {"session/x_test.cc": '#include "larkspindle/base/b.h"\n'},
         ["cpp/larkspindle/session/CMakeLists.txt: lk_session names lk_base_testing in its "
          "TEST_DEPS, but no test source of 'session' includes a test helper of 'base'"]),
        # A library of TEST_DEPS no test includes.
        (["nodes/core/uses_test.cc"], {},
         ["cpp/larkspindle/nodes/core/CMakeLists.txt: lk_nodes_core names lk_session in its "
          "TEST_DEPS, but no test source of 'nodes/core' includes a header of 'session'"]),
    ],
)
def test_declared_libraries_are_used(tmp_path, dropped, files, expected):
    uses = {rel: text for rel, text in USES.items() if rel not in dropped}
    assert check_layers.check(make_tree(tmp_path, {**FOLDER_LINES, **uses, **files})) == expected


def test_the_chat_backends_sit_below_the_session(tmp_path):
    """The repository's own order: the LLM layer knows nodes, never the executor that runs them,
    so a chat backend that includes a session header is refused, whatever its lk_folder() line
    declares; the failure record it sends comes from the node contract, below both."""
    order = check_layers.layer_order((ROOT / "cpp/larkspindle/CMakeLists.txt").read_text())
    assert order.index("node") < order.index("llm") < order.index("session")
    root = make_tree(tmp_path, {
        "node/CMakeLists.txt": "lk_folder(lk_node)\n",
        "llm/CMakeLists.txt": "lk_folder(lk_llm DEPS lk_session lk_node)\n",
        "llm/chat_backend.cc": '#include "larkspindle/session/node_failure.h"\n'
                               '#include "larkspindle/node/node_failure.h"\n',
    })
    (root / "cpp/larkspindle/CMakeLists.txt").write_text(
        (ROOT / "cpp/larkspindle/CMakeLists.txt").read_text())
    assert check_layers.check(root) == [
        "cpp/larkspindle/llm/chat_backend.cc:1: layer 'llm' includes 'session/node_failure.h' "
        "from higher layer 'session'"]
