"""Larkspindle: a media-pipeline runtime.

The native core is the extension module :mod:`larkspindle.runtime`.
"""

__all__ = ["runtime"]
