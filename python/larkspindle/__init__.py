"""Larkspindle: a media-pipeline runtime.

The native core is the extension module :mod:`larkspindle.runtime`; ``larkspindle.runtime`` is
reachable after ``import larkspindle`` alone (importing it starts nothing: no thread, no
executor). It is loaded on first use, so the child processes of Python nodes, which run only the
pure-Python runner of this package, never pay for loading it.
"""

from importlib import import_module as _import_module
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from . import runtime


def __getattr__(name: str):
    if name == "runtime":
        return _import_module(".runtime", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = ["runtime"]
