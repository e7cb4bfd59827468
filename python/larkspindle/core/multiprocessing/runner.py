"""The child-process runner of a Python node: ``python -m larkspindle.core.multiprocessing.runner``.

It imports the node class, builds it from the node's params, tells the runtime "READY" on the
node's control channel, then serves inputs: each frame of the input channel becomes one call of
``process``; every output goes back as a frame on the output channel, and an end-of-input frame
closes the outputs of each input.

The node-class contract (everything else is optional):

    class Echo:
        def __init__(self, params: dict): ...          # the node's params from the manifest
        def process(self, data):                        # one input
            return data                                 # one output, or None for none

``process`` may also be a generator (each ``yield`` is one output), a coroutine function, or an
async generator. An optional ``initialize()`` (sync or async) runs before READY. An optional
``flush()``, of the same shapes as ``process`` without the input, runs once when the node's
input has ended for good (end of stream): what it returns or yields flows downstream before
the node's outputs end; a node that holds nothing between inputs needs none. Inputs arrive
as ``str`` (text and JSON), ``bytes`` (binary), ``AudioFrame`` (audio) or ``RawFrame`` (other
kinds); outputs may be ``str``, ``bytes``, any JSON value, ``AudioFrame`` or ``RawFrame``. An exception from the class ends the
process with its traceback on standard error, which the runtime reports with the node's name.

From inside ``process`` a node may report loading progress and publish to another node of its
session with ``publish_progress(status, message)`` and ``publish_to_node_port(target, port,
payload)``.

Command line: --node-type (a dotted path "pkg.module.Class", or a class name found in a
--register-module), --node-id, --session-id, --params-stdin (params as JSON on standard input)
or --params TEXT, --register-module (repeatable), --module-root (added to the import path).
"""

from __future__ import annotations

import _thread
import argparse
import importlib
import json
import os
import sys
import types

from larkspindle.core.multiprocessing import shm, wire

if __name__ == "__main__":
    # Node classes import this module by its name: make that the running one, so the helpers
    # below reach this process's control channel.
    sys.modules.setdefault("larkspindle.core.multiprocessing.runner", sys.modules[__name__])

_control: shm.Service | None = None

# How long the runner polls for the next input before it sleeps (seconds): as long as the
# runtime polls for the answer. The next input of a node fed frame after frame comes one turn of
# the caller after the answer; a turn a busy host stretches past the poll puts the child to sleep
# and the next round trip pays for waking it. Where polling does not pay, it backs off (shm).
INPUT_SPIN = 200e-6


def publish_progress(status: str = "loading", message: str = "") -> None:
    """Reports loading progress; it appears as a "loading" event on the session's "__system__"."""
    _send_control("PROGRESS:" + json.dumps({"status": status, "message": message}))


def publish_to_node_port(target: str, port: str, payload: object = None) -> None:
    """Publishes a JSON value into input port ``port`` of node ``target`` of this session."""
    _send_control("PUBLISH:" + json.dumps({"target": target, "port": port, "payload": payload}))


def _send_control(text: str) -> None:
    if _control is None:
        raise RuntimeError("not running inside a larkspindle node process")
    _control.publish(text.encode())


def _populate(*services: shm.Service) -> None:
    for svc in services:
        try:
            svc.populate()
        except Exception:  # noqa: BLE001 - only a speed-up: never a message on standard error
            pass


def load_class(node_type: str, modules: list[str]):
    if "." in node_type:
        module_name, _, attr = node_type.rpartition(".")
        module = importlib.import_module(module_name)
        try:
            return getattr(module, attr)
        except AttributeError:
            raise ImportError(f"module {module_name!r} has no node class {attr!r}") from None
    for name in modules:
        module = importlib.import_module(name)
        if hasattr(module, node_type):
            return getattr(module, node_type)
    raise ImportError(f"cannot import node class {node_type!r}: give a dotted path such as "
                      f"'mypkg.nodes.{node_type}' or register its module")


class _Driver:
    def __init__(self, node):
        self.node = node
        self.loop = None  # an asyncio loop, made (and asyncio imported) only for async nodes

    def _run(self, awaitable):
        if self.loop is None:
            import asyncio  # costs a start-up tens of milliseconds: only when a node needs it

            self.loop = asyncio.new_event_loop()
        return self.loop.run_until_complete(awaitable)

    def initialize(self):
        init = getattr(self.node, "initialize", None)
        if init is not None:
            r = init()
            if _awaitable(r):
                self._run(r)

    def call(self, value):
        """The node's answer to one input: None, one output, or _Many (outputs as they come)."""
        r = self.node.process(value)
        return r if type(r) in _PLAIN else self._answer(r)  # the common answers as they are

    def flush(self):
        """What the node hands over at the end of its stream: as ``call``; None without flush()."""
        flush = getattr(self.node, "flush", None)
        return None if flush is None else self._answer(flush())

    def _answer(self, r):
        if type(r) in _PLAIN:  # the common answers, without the checks for the other shapes
            return r
        if isinstance(r, types.AsyncGeneratorType):
            return _Many(self._async_outputs(r))
        if _awaitable(r):
            r = self._run(r)
        if isinstance(r, types.GeneratorType):
            return _Many(r)
        return r

    def _async_outputs(self, agen):
        while True:
            try:
                yield self._run(agen.__anext__())
            except StopAsyncIteration:
                return


def _awaitable(r) -> bool:
    """As isinstance(r, collections.abc.Awaitable), without importing it at start-up."""
    return callable(getattr(type(r), "__await__", None))


_PLAIN = frozenset({type(None), str, bytes, bytearray, dict, list, int, float, bool, wire.AudioFrame,
                    wire.RawFrame})


class _Many:
    """The outputs of a generator node, published one by one as it yields them."""

    def __init__(self, outputs):
        self.outputs = outputs


def main(argv: list[str] | None = None) -> int:
    global _control
    ap = argparse.ArgumentParser(prog="larkspindle.core.multiprocessing.runner")
    ap.add_argument("--node-type", required=True)
    ap.add_argument("--node-id", required=True)
    ap.add_argument("--session-id", required=True)
    ap.add_argument("--params-stdin", action="store_true")
    ap.add_argument("--params")
    ap.add_argument("--register-module", action="append", default=[])
    ap.add_argument("--module-root")
    ap.add_argument("--ipc-config")
    args = ap.parse_args(argv)
    if args.module_root:
        sys.path.insert(0, args.module_root)

    text = sys.stdin.read() if args.params_stdin else (args.params or "")
    params = json.loads(text) if text.strip() else {}

    sid, nid = args.session_id, args.node_id
    inp = shm.open_existing(f"{sid}_{nid}_input", timeout=5.0)
    out = shm.open_existing(f"{sid}_{nid}_output", timeout=5.0)
    _control = shm.open_existing(f"control/{sid}_{nid}", timeout=5.0)
    sub = shm.Subscriber(inp)

    cls = load_class(args.node_type, args.register_module)
    driver = _Driver(cls(params))
    driver.initialize()
    _control.publish(b"READY")
    # The rings' pages, mapped in the background while the first inputs come: on the first lap
    # (8 MiB) every message would otherwise pay a page fault at each end.
    _thread.start_new_thread(_populate, (inp, out))

    parent = os.getppid()
    # Looked up once: each input's way through the loop is a few microseconds of Python.
    recv, decode, answer, publish_many = sub.recv, wire.decode_fields, wire.answer, out.publish_many
    sent_at = wire.sent_at
    end_tag, flush_tag = wire.END_OF_INPUT, wire.FLUSH
    while True:
        # The next input of a node fed frame after frame comes within microseconds of the last
        # output: polling for it a moment costs less than being woken (recv polls only while that
        # pays off; an input's stamp tells whether it would have). The 5 s wake-ups only look
        # for a vanished runtime.
        buf = recv(5.0, INPUT_SPIN, sent_at)
        if buf is None:
            if os.getppid() != parent:  # the runtime is gone
                return 0
            continue
        tag, session, _, value = decode(buf, True)
        if tag == end_tag:
            continue
        session = session or sid
        result = driver.flush() if tag == flush_tag else driver.call(value)
        if result is None:
            out.publish(wire.end_of_input(session))
        elif isinstance(result, _Many):
            for output in result.outputs:
                out.publish(wire.from_value(output, session))
            out.publish(wire.end_of_input(session))
        else:  # one output: it and the end of the input go with one wake-up
            publish_many(answer(result, session))


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
    except BaseException as e:  # noqa: BLE001 - the runtime reads the last line of stderr
        if isinstance(e, SystemExit):
            raise
        import traceback  # here: it costs every node's start-up milliseconds

        traceback.print_exc()  # its last line names the exception: the runtime reports it
        sys.stderr.flush()
        sys.exit(1)
