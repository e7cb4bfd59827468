"""Larkspindle: a media-pipeline runtime.

The native core is the extension module :mod:`larkspindle.runtime`; ``larkspindle.runtime`` is
reachable after ``import larkspindle`` alone (importing it starts nothing: no thread, no
executor). It is loaded on first use, so the child processes of Python nodes, which run only the
pure-Python runner of this package, never pay for loading it.
"""

from importlib import import_module as _import_module

TYPE_CHECKING = False  # not typing's: importing typing would slow every node process's start
if TYPE_CHECKING:
    from . import runtime


def __getattr__(name: str):
    if name == "runtime":
        try:
            return _import_module(".runtime", __name__)
        except ModuleNotFoundError as missing:
            # A copy of the package without the compiled extension (a managed environment, a
            # sanitizer build) has no `runtime`; an extension that fails to load is a real error.
            if missing.name != __name__ + ".runtime":
                raise
            raise AttributeError(f"module {__name__!r} has no attribute 'runtime' (the compiled "
                                 "extension is not in this copy of the package)") from missing
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = ["runtime"]
