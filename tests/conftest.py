"""Fixtures shared by the Python tests."""

from __future__ import annotations

import pytest

import larkspindle.runtime as rt
from helpers import manifest


@pytest.fixture
def passthrough() -> str:
    return manifest(("p", "PassThrough"))


@pytest.fixture
def register():
    """Registers inline classes for one test and removes them afterwards."""
    names = []

    def _register(cls, **kw):
        name = rt.register_inline_node_class(cls, **kw)
        names.append(name)
        return name

    yield _register
    for n in names:
        rt.unregister_node_type(n)
