"""The 8-stage pass-through chain of the Python benchmarks, built four ways behind one small
interface, so py_vs_pipecat.py and py_realtime_capacity.py drive every system alike:

  larkspindle           a streaming session of 8 PassThrough nodes joined in a line
  pipecat               Pipecat's PipelineWorker over 8 pass-through FrameProcessors, defaults
  pipecat-observers-off the same with turn tracking, RTVI and the idle timeout off
  asyncio               8 coroutines joined by asyncio.Queue(16): the floor of the loop itself

A chain: `await chain.send(frame)`, `await chain.recv()` (the next output, in order),
`await chain.close()`. Frames are 20 ms of mono 48 kHz float32 (960 samples): a dict with a
NumPy array for larkspindle (what a program hands it) and for the queue chain, which hands back
what larkspindle hands back (a dict with the samples as a list of floats), so that the two do the
same work; for Pipecat the same bytes in an InputAudioRawFrame, its fastest frame (a system frame
goes through each processor's input task, with no second queue), taken at the end of the
pipeline by a sink that hands it straight to the waiting receive.

Not a benchmark on its own; imported by the two that are.
"""

from __future__ import annotations

import asyncio
import collections
import gc
import json
import logging
import os

# No chain uses BLAS; its worker threads would only spin beside the measured ones.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
# Warnings and errors only, as Pipecat's logger is quieted below: a session logs six info lines
# as it starts and stops, and writing them to the parent's pipe would be measured as well.
os.environ.setdefault("LARKSPINDLE_LOG", "warn")

import numpy as np  # noqa: E402

STAGES = 8
RATE = 48_000
SAMPLES = RATE // 50  # 20 ms
QUEUE_SIZE = 16

SYSTEMS = ["larkspindle", "pipecat", "pipecat-observers-off", "asyncio"]


def samples() -> np.ndarray:
    return (0.1 * np.sin(np.arange(SAMPLES) * 2 * np.pi * 440 / RATE)).astype(np.float32)


def chain_manifest() -> str:
    nodes = [{"id": f"p{i}", "node_type": "PassThrough"} for i in range(STAGES)]
    connections = [{"from": f"p{i}", "to": f"p{i + 1}"} for i in range(STAGES - 1)]
    return json.dumps({"version": "v1", "metadata": {"name": "chain8"}, "nodes": nodes,
                       "connections": connections})


# ---- larkspindle -------------------------------------------------------------------------------

class LarkspindleChain:
    manifest = None

    def __init__(self, session):
        self.session = session

    @classmethod
    async def open(cls) -> "LarkspindleChain":
        import larkspindle.runtime as rt

        if cls.manifest is None:
            cls.manifest = chain_manifest()
        return cls(await rt.create_streaming_session(cls.manifest))

    @staticmethod
    def frame():
        return {"type": "audio", "samples": samples(), "sample_rate": RATE, "channels": 1}

    async def send(self, frame) -> None:
        await self.session.send_input(frame)

    async def recv(self):
        return await self.session.recv_audio()

    async def close(self) -> None:
        await self.session.close()


# ---- Pipecat ----------------------------------------------------------------------------------

_pipecat = None


def pipecat_classes():
    """Imported on first use: Pipecat is a bench-only package."""
    global _pipecat
    if _pipecat is not None:
        return _pipecat
    from loguru import logger

    logger.remove()  # its per-frame debug lines would measure the terminal, not the pipeline
    logging.getLogger("pipecat").setLevel(logging.WARNING)
    import warnings

    warnings.filterwarnings("ignore", category=DeprecationWarning)
    from pipecat.frames.frames import AudioRawFrame, InputAudioRawFrame
    from pipecat.pipeline.pipeline import Pipeline
    from pipecat.pipeline.worker import PipelineParams, PipelineWorker
    from pipecat.processors.frame_processor import FrameProcessor
    from pipecat.workers.runner import WorkerRunner

    class Pass(FrameProcessor):
        async def process_frame(self, frame, direction):
            await super().process_frame(frame, direction)
            await self.push_frame(frame, direction)

    class Sink(FrameProcessor):
        """Hands each audio frame to the receive waiting for it, or keeps it until one comes."""

        def __init__(self, out: "Handoff"):
            super().__init__()
            self.out = out

        async def process_frame(self, frame, direction):
            await super().process_frame(frame, direction)
            if isinstance(frame, AudioRawFrame):
                self.out.put(frame)
                return
            await self.push_frame(frame, direction)

    _pipecat = dict(frame=InputAudioRawFrame, Pipeline=Pipeline, Params=PipelineParams,
                    Worker=PipelineWorker, Runner=WorkerRunner, Pass=Pass, Sink=Sink)
    return _pipecat


class Handoff:
    """The sink's hand-off: a frame goes straight to the receive that waits for it; frames that
    arrive while none waits (pipelined) are kept in order."""

    def __init__(self):
        self.kept: collections.deque = collections.deque()
        self.waiter: asyncio.Future | None = None

    def put(self, frame) -> None:
        if self.waiter is not None and not self.waiter.done():
            self.waiter.set_result(frame)
            self.waiter = None
        else:
            self.kept.append(frame)

    async def get(self):
        if self.kept:
            return self.kept.popleft()
        self.waiter = asyncio.get_running_loop().create_future()
        return await self.waiter


class PipecatChain:
    observers = True

    def __init__(self, worker, run_task, out):
        self.worker, self.run_task, self.out = worker, run_task, out

    @classmethod
    async def open(cls) -> "PipecatChain":
        pc = pipecat_classes()
        out = Handoff()
        pipeline = pc["Pipeline"]([pc["Pass"]() for _ in range(STAGES)] + [pc["Sink"](out)])
        options = dict(params=pc["Params"](), idle_timeout_secs=None, check_dangling_tasks=False)
        if not cls.observers:
            options.update(enable_turn_tracking=False, enable_rtvi=False)
        worker = pc["Worker"](pipeline, **options)
        started = asyncio.Event()

        @worker.event_handler("on_pipeline_started")
        async def _started(_worker, _frame):
            started.set()

        runner = pc["Runner"](handle_sigint=False, check_dangling_tasks=False)
        run_task = asyncio.ensure_future(runner.run(worker))
        await started.wait()
        return cls(worker, run_task, out)

    @staticmethod
    def frame():
        return pipecat_classes()["frame"](audio=samples().tobytes(), sample_rate=RATE,
                                          num_channels=1)

    async def send(self, frame) -> None:
        await self.worker.queue_frame(frame)

    async def recv(self):
        return await self.out.get()

    async def close(self) -> None:
        await self.worker.cancel()
        await self.run_task


class PipecatQuietChain(PipecatChain):
    observers = False


# ---- asyncio.Queue chain ------------------------------------------------------------------------

class QueueChain:
    """Takes and hands back what larkspindle does: a dict with a NumPy array in, a dict with the
    samples as a list of floats out (converted as the receive takes it)."""

    def __init__(self):
        self.queues = [asyncio.Queue(QUEUE_SIZE) for _ in range(STAGES + 1)]
        self.tasks = [asyncio.ensure_future(self._stage(self.queues[i], self.queues[i + 1]))
                      for i in range(STAGES)]

    @staticmethod
    async def _stage(inq: asyncio.Queue, outq: asyncio.Queue) -> None:
        while True:
            await outq.put(await inq.get())

    @classmethod
    async def open(cls) -> "QueueChain":
        return cls()

    frame = staticmethod(LarkspindleChain.frame)

    async def send(self, frame) -> None:
        await self.queues[0].put(frame)

    async def recv(self):
        frame = await self.queues[-1].get()
        return {"type": "audio", "samples": frame["samples"].tolist(),
                "sample_rate": frame["sample_rate"], "channels": frame["channels"]}

    async def close(self) -> None:
        for t in self.tasks:
            t.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)


# ---- no chain at all ----------------------------------------------------------------------------

class NullChain:
    """Hands each frame straight back: what the benchmark's own driving costs, with no chain. A
    receive that comes before its frame waits for it (so an independent receiver can drive it)."""

    def __init__(self):
        self.out = Handoff()

    @classmethod
    async def open(cls) -> "NullChain":
        return cls()

    @staticmethod
    def frame():
        return samples()

    async def send(self, frame) -> None:
        self.out.put(frame)

    async def recv(self):
        return await self.out.get()

    async def close(self) -> None:
        self.out = Handoff()


CHAINS = {
    "larkspindle": LarkspindleChain,
    "pipecat": PipecatChain,
    "pipecat-observers-off": PipecatQuietChain,
    "asyncio": QueueChain,
    "no-chain": NullChain,
}


# ---- what a receiver does with each output ------------------------------------------------------

# An application keeps what it receives: the last frame until the next one arrives, or a buffer
# of recent audio. The benchmarks' receivers either let go of each output at once ("drop"), keep
# the last one until the next receive completes ("last"), or append it to a bounded deque of one
# second of audio per chain ("deque", 50 frames of 20 ms).
KEEPS = ["drop", "last", "deque"]
KEEP_SECONDS = 1.0


class Keeper:
    """Holds a chain's outputs the way its receiver was asked to."""

    __slots__ = ("last", "kept", "keep")

    def __init__(self, mode: str = "drop"):
        if mode not in KEEPS:
            raise ValueError(f"unknown keeping {mode!r} (one of {', '.join(KEEPS)})")
        self.last = None
        self.kept = None
        if mode == "drop":
            self.keep = self._drop
        elif mode == "last":
            self.keep = self._last
        else:
            self.kept = collections.deque(maxlen=int(KEEP_SECONDS * 50))
            self.keep = self.kept.append

    @staticmethod
    def _drop(item) -> None:
        pass

    def _last(self, item) -> None:
        self.last = item


def collected() -> None:
    """Collects the heap before a timed part, for every system alike. A program keeping its
    outputs keeps thousands of lists of 960 floats, and a collection of the young generations that
    holds them pauses the loop for 20–30 ms at 100 chains (longer than a frame's period). When it
    comes depends on the collector's counts, which the set-up leaves behind: the queue chain's
    set-up makes many more Python objects than a session's, so without this one system happens to
    take its pause before the timed part and the other inside it."""
    gc.collect()


class ThreadCpu:
    """Per-thread CPU time and runs (/proc/self/task/*/schedstat) between two readings, split into
    the calling (event loop's) thread and every other thread of the process."""

    def __init__(self):
        self.start = self._read()

    @staticmethod
    def _read() -> dict[int, tuple[int, int]]:
        out = {}
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{task}/schedstat") as f:
                    run_ns, _wait_ns, runs = f.read().split()[:3]
            except OSError:
                continue
            out[int(task)] = (int(run_ns), int(runs))
        return out

    def per_frame(self, frames: int) -> dict:
        """µs of CPU per frame on the loop's thread and on the others, and the others' runs
        (times they were put on a processor, about their wake-ups) per frame."""
        end = self._read()
        main = os.getpid()
        loop_ns = others_ns = others_runs = 0
        for tid, (ns, runs) in end.items():
            ns0, runs0 = self.start.get(tid, (0, 0))
            if tid == main:
                loop_ns += ns - ns0
            else:
                others_ns += ns - ns0
                others_runs += runs - runs0
        frames = max(frames, 1)
        return {"loop_us": loop_ns / 1e3 / frames, "others_us": others_ns / 1e3 / frames,
                "others_runs": others_runs / frames}


def available(system: str) -> bool:
    try:
        if system.startswith("pipecat"):
            pipecat_classes()
        elif system == "larkspindle":
            import larkspindle.runtime  # noqa: F401
    except ImportError:
        return False
    return True


def rss_kib() -> int:
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    import resource

    return pages * resource.getpagesize() // 1024


def percentile(sorted_values: list, p: float):
    """Nearest rank."""
    rank = max(1, int(p / 100.0 * len(sorted_values) + 0.5))
    return sorted_values[min(rank, len(sorted_values)) - 1]
