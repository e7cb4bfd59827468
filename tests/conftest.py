"""Fixtures shared by the Python tests."""

from __future__ import annotations

import uuid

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


@pytest.fixture
def pytype():
    """Registers dotted-path Python node types under fresh names, removed afterwards."""
    names = []

    def _register(cls_path: str, **kw) -> str:
        name = f"Py{cls_path.rsplit('.', 1)[-1]}_{uuid.uuid4().hex[:8]}"
        rt.register_python_node_type(name, cls_path, **kw)
        names.append(name)
        return name

    yield _register
    for n in names:
        rt.unregister_node_type(n)
