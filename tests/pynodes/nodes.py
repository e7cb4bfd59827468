"""Node classes run by the runner in real child processes (see tests/test_python_nodes*.py)."""

from __future__ import annotations

import asyncio
import os
import sys
import time

from larkspindle.core.multiprocessing import runner, shm, wire


class Echo:
    """Answers each input with itself."""

    def __init__(self, params):
        self.params = params

    def process(self, data):
        return data


class Expander:
    """Yields `count` outputs per input: "<input>-0", "<input>-1", ..."""

    def __init__(self, params):
        self.count = int(params.get("count", 3))

    def process(self, data):
        for i in range(self.count):
            yield f"{data}-{i}"


class Staggered:
    """For input "n", yields "n-0", "n-1", "n-2" with pauses of 0, 1 and 3 ms cycling by n and
    by output, so some outputs come at once and others only after the runtime stopped polling
    for them."""

    def __init__(self, params):
        pass

    def process(self, data):
        n = int(data)
        for k in range(3):
            time.sleep((0, 0.001, 0.003)[(n + k) % 3])
            yield f"{n}-{k}"


class AsyncExpander:
    def __init__(self, params):
        self.count = int(params.get("count", 2))

    async def process(self, data):
        for i in range(self.count):
            await asyncio.sleep(0)
            yield {"n": i, "of": data}


class SlowStarter:
    """Takes a while to load, reporting progress on the way."""

    def __init__(self, params):
        self.delay = float(params.get("delay", 0.3))

    def initialize(self):
        runner.publish_progress("loading", "warming up")
        time.sleep(self.delay)
        runner.publish_progress("ready", "warm")

    def process(self, data):
        return f"slow:{data}"


class Crasher:
    """Sends one output for "crash", then dies with exit code 3."""

    def __init__(self, params):
        pass

    def process(self, data):
        if data == "crash":
            yield "about to crash"
            sys.stdout.flush()
            print("fatal: crashing on purpose", file=sys.stderr, flush=True)
            os._exit(3)
        yield f"ok:{data}"


class Reporter:
    """Reports progress and publishes to another node's port for each input."""

    def __init__(self, params):
        self.target = params.get("target", "sink")
        self.port = params.get("port", "side")

    def process(self, data):
        runner.publish_progress("working", f"got {data}")
        runner.publish_to_node_port(self.target, self.port, {"from": "reporter", "data": data})
        return f"reported:{data}"


class RaisingConstructor:
    def __init__(self, params):
        raise ValueError("bad params for RaisingConstructor")

    def process(self, data):
        return data


class NeverReady:
    def __init__(self, params):
        time.sleep(3600)


class Chatty:
    """Writes garbage to standard output and standard error, then echoes."""

    def __init__(self, params):
        print("\x00\x01 garbage on stdout " * 50, flush=True)
        print("garbage on stderr \xff", file=sys.stderr, flush=True)

    def process(self, data):
        print("more stdout noise", flush=True)
        return data


def _output_service():
    args = sys.argv
    sid = args[args.index("--session-id") + 1]
    nid = args[args.index("--node-id") + 1]
    return shm.open_existing(f"{sid}_{nid}_output")


class BadFrames:
    """Answers with a malformed frame chosen by the input text."""

    def __init__(self, params):
        self.out = _output_service()

    def process(self, data):
        if data == "short":
            self.out.publish(b"\x03abc")
        elif data == "tag":
            return wire.RawFrame(11, b"x")
        elif data == "overrun":
            self.out.publish(b"\x03\x00\x00" + (0).to_bytes(8, "little") + (100).to_bytes(4, "little") + b"ab")
        return None


class Sleeper:
    """Sleeps `delay` seconds on the input "slow" (then answers it), echoes everything else."""

    def __init__(self, params):
        self.delay = float(params.get("delay", 1.0))

    def process(self, data):
        if data == "slow":
            time.sleep(self.delay)
            yield "late:slow"
            yield "later:slow"
            return
        yield data


class SlowRestart:
    """Loads for `start_delay` seconds, hangs on the input "hang", echoes anything else. While
    the file `refuse_once` names exists, a start removes it and fails: exactly one start fails."""

    def __init__(self, params):
        marker = params.get("refuse_once")
        if marker and os.path.exists(marker):
            os.remove(marker)
            raise ValueError("start refused once")
        self.start_delay = float(params.get("start_delay", 0))

    def initialize(self):
        time.sleep(self.start_delay)

    def process(self, data):
        if data == "hang":
            time.sleep(3600)
        return data


class BadThenLate:
    """On "bad": a frame the runtime cannot read, then a normal output; echoes anything else."""

    def __init__(self, params):
        self.out = _output_service()

    def process(self, data):
        if data == "bad":
            self.out.publish(b"\x03abc")
            yield "late:bad"
            return
        yield data


class Bytes:
    """Answers bytes with the bytes reversed, and describes any other input's Python type."""

    def __init__(self, params):
        pass

    def process(self, data):
        if isinstance(data, bytes):
            return data[::-1]
        if isinstance(data, wire.RawFrame):
            return data
        return type(data).__name__


class Tamperer:
    """On "tamper": writes an impossible write count into its output segment and wakes the
    runtime, as a broken or hostile child could. Echoes anything else."""

    def __init__(self, params):
        self.out = _output_service()

    def process(self, data):
        if data == "tamper":
            self.out._mm[shm._WSEQ:shm._WSEQ + 8] = (2**64 - 1).to_bytes(8, "little")
            self.out.wake()
            time.sleep(3600)
        return data


class Ticker:
    """Yields `count` outputs "tick-<i>" per input, sleeping `every` seconds before each."""

    def __init__(self, params):
        self.count = int(params.get("count", 3))
        self.every = float(params.get("every", 0.1))

    def process(self, data):
        for i in range(self.count):
            time.sleep(self.every)
            yield f"tick-{i}"


class Flood:
    """Yields `count` outputs of `size` bytes for each input, as fast as it can: output i is i in
    8 bytes, then filler. With `done_file`, creates that file once its last output is out."""

    def __init__(self, params):
        self.count = int(params["count"])
        self.size = int(params.get("size", 8))
        self.done_file = params.get("done_file")

    def process(self, data):
        filler = b"\x5a" * (self.size - 8)
        for i in range(self.count):
            yield i.to_bytes(8, "little") + filler
        if self.done_file:
            open(self.done_file, "w").close()


class Pairer:
    """Answers inputs two at a time ("a+b"). At the end of the stream it hands over what it
    still holds, then "end" (a generator flush)."""

    def __init__(self, params):
        self.held = []

    def process(self, data):
        self.held.append(data)
        if len(self.held) < 2:
            return None
        out, self.held = "+".join(self.held), []
        return out

    def flush(self):
        if self.held:
            yield "+".join(self.held)
        yield "end"


class AsyncTail:
    """Echoes; at the end of the stream a coroutine flush answers with how many inputs it saw."""

    def __init__(self, params):
        self.seen = 0

    def process(self, data):
        self.seen += 1
        return data

    async def flush(self):
        await asyncio.sleep(0)
        return f"saw {self.seen}"


class Shrinker:
    """On "shrink": tries to cut each of its three segments down to one page, then to grow
    them, as a broken or hostile child could, and answers with what the system said to each
    attempt. Echoes anything else."""

    def __init__(self, params):
        args = sys.argv
        sid = args[args.index("--session-id") + 1]
        nid = args[args.index("--node-id") + 1]
        self.services = [shm.open_existing(n) for n in
                         (f"{sid}_{nid}_input", f"{sid}_{nid}_output", f"control/{sid}_{nid}")]

    def process(self, data):
        if data != "shrink":
            return data
        said = []
        for svc in self.services:
            for size in (4096, svc.ring + shm.HEADER_SIZE + 4096):
                try:
                    os.ftruncate(svc._fd, size)
                    said.append("done")
                except OSError as e:
                    said.append(os.strerror(e.errno))
        return said


class ProgressBar:
    """Writes `kib` KiB of carriage-return progress to standard error without a newline, then
    answers."""

    def __init__(self, params):
        self.kib = int(params.get("kib", 1024))

    def process(self, data):
        chunk = ("\r" + "#" * 1023).encode()
        for _ in range(self.kib):
            sys.stderr.buffer.write(chunk)
        sys.stderr.flush()
        return f"done:{data}"


class FailingFlush:
    """Holds every input; at the end of the stream hands them over joined ("a+b", unless params
    say `hand_over: false`), then fails: it raises, or with `hang: true` never returns."""

    def __init__(self, params):
        self.held = []
        self.hand_over = params.get("hand_over", True)
        self.hang = params.get("hang", False)

    def process(self, data):
        self.held.append(data)
        return None

    def flush(self):
        if self.hand_over and self.held:
            yield "+".join(self.held)
        if self.hang:
            time.sleep(3600)
        raise ValueError("flush failed on purpose")
