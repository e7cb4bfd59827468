"""Larkspindle: a media-pipeline runtime.

The native core is the extension module :mod:`larkspindle.runtime`, imported with the package so
that ``import larkspindle`` is enough to reach it (importing it starts nothing: no thread, no
executor).
"""

from . import runtime

__all__ = ["runtime"]
