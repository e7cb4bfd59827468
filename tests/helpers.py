"""Shared helpers of the Python tests."""

from __future__ import annotations

import json


def manifest(*nodes, connections=()) -> str:
    """A manifest of `nodes` ((id, type) or (id, type, params)), chained in the order given
    unless `connections` names the edges."""
    specs = []
    for n in nodes:
        spec = {"id": n[0], "node_type": n[1]}
        if len(n) > 2:
            spec["params"] = n[2]
        specs.append(spec)
    if not connections:
        connections = [(a[0], b[0]) for a, b in zip(nodes, nodes[1:])]
    return json.dumps({
        "version": "v1",
        "metadata": {"name": "test"},
        "nodes": specs,
        "connections": [{"from": a, "to": b} for a, b in connections],
    })
