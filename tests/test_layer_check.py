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
