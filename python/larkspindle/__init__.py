"""Larkspindle: a media-pipeline runtime.

The native core is the extension module :mod:`larkspindle.runtime`, imported with the package so
that ``import larkspindle`` is enough to reach it (importing it starts nothing: no thread, no
executor).
"""

from importlib import import_module as _import_module
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from . import runtime
else:
    try:
        runtime = _import_module(".runtime", __name__)
    except ModuleNotFoundError as _missing:
        # Child processes run the pure-Python node runner from this package, and the copy they
        # import may carry no compiled extension (a managed environment, a sanitizer build).
        # Only a missing extension is tolerated; one that fails to load is a real error.
        if _missing.name != __name__ + ".runtime":
            raise

__all__ = ["runtime"]
