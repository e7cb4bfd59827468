"""Python nodes in child processes, side by side with multiprocessing in the same run.

1. Round trip of one 20 ms 48 kHz mono float32 frame (960 samples, 3,840 bytes) through an echo
   Python node in a streaming session (send_input, recv_output), as an audio value and as the
   same bytes: p50 / p99, beside a multiprocessing.Pipe round trip of the bytes and of a pickled
   audio dict, and a multiprocessing.Queue round trip, between two Python processes; and beside
   a Pipe whose ends poll for the next message before they block (the caller up to 200 us, the
   child up to 200 us), backing off when polling does not pay, as the node's ends do: its p50 /
   p99 and the CPU time of a round trip (both processes, every thread of this one for the node;
   per thread, where the node's goes).
   The node's bytes round trips and the polling Pipe's take turns in rounds (ROUNDS, the order
   swapped each round, each round after a warm-up of its own), so both meet the same spells of a
   shared host; their p50 / p99 are those of all their rounds together. Meanwhile the sending
   thread runs on the first processor this process may use and both children on the last.
   Goals: the node's bytes round trip no slower than the polling Pipe's at p50, at most 1.5x
   its CPU per round trip, p99 under 150 us.
2. The exchange alone: the same bytes between a runtime worker and the node's child, without the
   session (timed on the worker, from the input's encoding to the end of its outputs), beside
   the Pipe round trip of the bytes. Goal: no slower than the Pipe. Needs the development build
   (its `_testing` hooks); skipped otherwise.
3. CPU time used by a started, idle Python node (child and runtime together) over 10 s, from
   a second after its first answer.
   Goal: about 0 (under 0.1 % of one core).
4. Start-up of a Python node (create session -> first output): p50, beside `python -c pass`.
   Goal: within 50 ms of it. The node's module imports nothing (bench/bench_nodes.py), so what
   is measured is the runtime's and the runner's start-up.
5. Where the microseconds go: the child's own share of one exchange, each step timed alone in
   this process (receive the input from its segment, decode it, the node's call, encode the
   output and the end of input, publish both), beside the exchange alone and the round trip.

    PYTHONPATH=python .venv/bin/python bench/py_python_node.py [--load]

With --load, one busy loop per processor this process may run on competes with the round trips
(1.) the whole time they run: the polling ends must keep polling while it pays, and go back to
it when it pays again after a slow spell.
"""

from __future__ import annotations

import asyncio
import json
import multiprocessing as mp
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import larkspindle.runtime as rt
from larkspindle.core.multiprocessing.runner import INPUT_SPIN

FRAMES = 3000
WARMUP = 300
# The node's bytes round trips and the polling Pipe's: rounds taken in turn, frames measured per
# round, and each round's warm-up: long enough for the node's first round trips after the Pipe's
# (which keep this thread busy polling) to be back on this thread (the runtime runs a pass on the
# sending thread only when that thread has not been too busy over the last few milliseconds).
ROUNDS = int(os.environ.get("LK_BENCH_NODE_ROUNDS", "6"))
ROUND_FRAMES = 2000
ROUND_WARMUP = 1500
SAMPLES = 960
HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

os.environ["PYTHONPATH"] = os.pathsep.join([str(HERE), str(ROOT / "python")])
NODE_CLASS = "bench_nodes.Echo"
os.environ.setdefault("PYTHON_EXECUTABLE", sys.executable)


def manifest(node_id: str) -> str:
    return json.dumps({"version": "v1", "metadata": {"name": "bench"},
                       "nodes": [{"id": node_id, "node_type": "BenchEcho"}], "connections": []})


def pct(ns: list[int], p: float) -> float:
    s = sorted(ns)
    return s[min(len(s) - 1, int(len(s) * p))] / 1000


def frame() -> dict:
    samples = (0.1 * np.sin(np.arange(SAMPLES) * 2 * np.pi * 440 / 48000)).astype(np.float32)
    return {"type": "audio", "samples": samples, "sample_rate": 48000, "channels": 1}


async def node_round_trip() -> list[int]:
    """Round trips of the audio dict through an echo node."""
    s = await rt.create_streaming_session(manifest("echo"))
    f = frame()
    try:
        for _ in range(WARMUP):
            await s.send_input(f)
            await s.recv_output()
        lat = []
        for _ in range(FRAMES):
            t = time.perf_counter_ns()
            await s.send_input(f)
            await s.recv_output()
            lat.append(time.perf_counter_ns() - t)
        return lat
    finally:
        await s.close()


async def node_round_trips(s, f: bytes, frames: int, lat: list[int], cpu: dict, child: int) -> None:
    """Round trips of `f` through the echo node of session `s`: their times appended to `lat`,
    the CPU time (ns) each thread of this process and of the node's child (`child`) used added
    to `cpu` by thread name."""
    for _ in range(ROUND_WARMUP):
        await s.send_input(f)
        await s.recv_output()
    before = thread_cpu_ns("self"), thread_cpu_ns(child)
    for _ in range(frames):
        t = time.perf_counter_ns()
        await s.send_input(f)
        await s.recv_output()
        lat.append(time.perf_counter_ns() - t)
    after = thread_cpu_ns("self"), thread_cpu_ns(child)
    for side, b, a in (("runtime", before[0], after[0]), ("child", before[1], after[1])):
        for tid, (name, ns) in a.items():
            key = f"{side} {name}"
            cpu[key] = cpu.get(key, 0) + ns - b.get(tid, (name, 0))[1]


def thread_cpu_ns(pid) -> dict[str, tuple[str, int]]:
    """Each thread of a process: its name and the CPU time it has used (ns), by thread id."""
    out = {}
    tasks = Path(f"/proc/{pid}/task")
    for t in tasks.iterdir():
        try:
            ns = int((t / "schedstat").read_text().split()[0])
            name = (t / "comm").read_text().strip()
        except (OSError, ValueError, IndexError):
            continue
        out[t.name] = (name, ns)
    return out


def node_pid(node_id: str) -> int:
    for d in Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                argv = (d / "cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            if b"--node-id" in argv and node_id.encode() in argv:
                return int(d.name)
    raise RuntimeError(f"no child process for node {node_id}")


def _pipe_echo(conn):
    while True:
        m = conn.recv_bytes()
        if not m:
            return
        conn.send_bytes(m)


def _pipe_object_echo(conn):
    while True:
        m = conn.recv()
        if m is None:
            return
        conn.send(m)


def pipe_dict_round_trip() -> list[int]:
    a, b = mp.Pipe()
    p = mp.Process(target=_pipe_object_echo, args=(b,))
    p.start()
    f = frame()
    f["samples"] = f["samples"].tolist()  # the dict a Python node of another runtime would get
    lat = []
    for i in range(WARMUP + FRAMES):
        t = time.perf_counter_ns()
        a.send(f)
        a.recv()
        if i >= WARMUP:
            lat.append(time.perf_counter_ns() - t)
    a.send(None)
    p.join()
    return lat


# How long each end of the polling Pipe polls, as the node's ends do: the child for its next
# input (the runner's INPUT_SPIN), the caller for the answer (the runtime's exchange, which polls
# for the child's answer up to 200 us).
POLL_CHILD = INPUT_SPIN
POLL_CALLER = 200e-6


def _recv_polling(conn, advice, poll):
    """recv_bytes, after polling up to `poll` seconds for the message when polling has been paying
    (the runtime's ends back off the same way: shm._SpinAdvice), and learning from a wait that
    did not poll whether polling would have paid, as the node's child does (shm.Subscriber.recv)."""
    if conn.poll(0):
        return conn.recv_bytes()
    if advice.worth_spinning():
        until = time.perf_counter() + poll
        while not (arrived := conn.poll(0)) and time.perf_counter() < until:
            pass
        advice.spun(arrived)
        return conn.recv_bytes()
    waited_from = time.perf_counter()
    m = conn.recv_bytes()
    if time.perf_counter() - waited_from < poll:
        advice.spun(True)
    return m


def _polling_pipe_echo(conn):
    from larkspindle.core.multiprocessing import shm

    advice = shm._SpinAdvice()
    while True:
        m = _recv_polling(conn, advice, POLL_CHILD)
        if not m:
            return
        conn.send_bytes(m)


def polling_pipe_round_trips(a, pid: int, advice, payload: bytes, frames: int,
                             lat: list[int]) -> int:
    """Round trips of the bytes through the polling Pipe `a` (its echo child `pid`): their times
    appended to `lat`; returns the CPU time (ns) both processes used over the measured ones."""
    for _ in range(ROUND_WARMUP):
        a.send_bytes(payload)
        _recv_polling(a, advice, POLL_CALLER)
    cpu0 = time.thread_time_ns() + sum(ns for _, ns in thread_cpu_ns(pid).values())
    for _ in range(frames):
        t = time.perf_counter_ns()
        a.send_bytes(payload)
        _recv_polling(a, advice, POLL_CALLER)
        lat.append(time.perf_counter_ns() - t)
    return time.thread_time_ns() + sum(ns for _, ns in thread_cpu_ns(pid).values()) - cpu0


async def node_vs_polling_pipe() -> tuple[list[int], dict, list[int], int]:
    """The node's bytes round trips and the polling Pipe's in ROUNDS rounds taken in turn: the
    node's times and CPU per thread (ns), the Pipe's times and CPU (ns)."""
    from larkspindle.core.multiprocessing import shm

    payload = frame()["samples"].tobytes()
    s = await rt.create_streaming_session(manifest("echo_bytes"))
    a, b = mp.Pipe()
    p = mp.Process(target=_polling_pipe_echo, args=(b,))
    p.start()
    node_lat, node_cpu, pipe_lat, pipe_cpu = [], {}, [], 0
    allowed = os.sched_getaffinity(0)
    try:
        await s.send_input(payload)
        await s.recv_output()
        child = node_pid("echo_bytes")
        # Both children on one processor and this thread on another, so that which of the two
        # is faster does not depend on where the scheduler happens to put each child (on a
        # shared host, processors differ from one another and from one minute to the next).
        cpus = sorted(allowed)
        if len(cpus) > 1:
            os.sched_setaffinity(child, {cpus[-1]})
            os.sched_setaffinity(p.pid, {cpus[-1]})
            os.sched_setaffinity(0, {cpus[0]})
        advice = shm._SpinAdvice()
        for r in range(ROUNDS):
            for which in (("node", "pipe") if r % 2 == 0 else ("pipe", "node")):
                if which == "node":
                    await node_round_trips(s, payload, ROUND_FRAMES, node_lat, node_cpu, child)
                else:
                    pipe_cpu += polling_pipe_round_trips(a, p.pid, advice, payload, ROUND_FRAMES,
                                                         pipe_lat)
    finally:
        os.sched_setaffinity(0, allowed)
        a.send_bytes(b"")
        p.join()
        await s.close()
    return node_lat, node_cpu, pipe_lat, pipe_cpu


def _queue_echo(q_in, q_out):
    while True:
        m = q_in.get()
        if m is None:
            return
        q_out.put(m)


def pipe_round_trip() -> list[int]:
    a, b = mp.Pipe()
    p = mp.Process(target=_pipe_echo, args=(b,))
    p.start()
    payload = frame()["samples"].tobytes()
    lat = []
    for i in range(WARMUP + FRAMES):
        t = time.perf_counter_ns()
        a.send_bytes(payload)
        a.recv_bytes()
        if i >= WARMUP:
            lat.append(time.perf_counter_ns() - t)
    a.send_bytes(b"")
    p.join()
    return lat


def queue_round_trip() -> list[int]:
    q_in, q_out = mp.Queue(), mp.Queue()
    p = mp.Process(target=_queue_echo, args=(q_in, q_out))
    p.start()
    payload = frame()["samples"].tobytes()
    lat = []
    for i in range(WARMUP + FRAMES):
        t = time.perf_counter_ns()
        q_in.put(payload)
        q_out.get()
        if i >= WARMUP:
            lat.append(time.perf_counter_ns() - t)
    q_in.put(None)
    p.join()
    return lat


def exchange_alone() -> list[int] | None:
    testing = getattr(rt, "_testing", None)
    if testing is None or not hasattr(testing, "python_node_exchange_ns"):
        return None
    return list(testing.python_node_exchange_ns(NODE_CLASS, frame()["samples"].tobytes(), WARMUP, FRAMES))


def child_steps() -> list[tuple[str, float]]:
    """The runner's work for one input, step by step (p50 of each, us), on segments of this
    process: what the child adds to an exchange besides waiting."""
    from larkspindle.core.multiprocessing import runner, shm, wire

    payload = frame()["samples"].tobytes()
    tag = f"bench-steps-{os.getpid()}"
    inp, out = shm.open_or_create(tag + "-in"), shm.open_or_create(tag + "-out")
    inp.populate()  # as the runner does
    out.populate()
    sub, back = shm.Subscriber(inp), shm.Subscriber(out)
    node = runner._Driver(__import__("bench_nodes").Echo({}))
    frame_in = wire.from_value(payload, "s")
    times: dict[str, list[int]] = {k: [] for k in ("receive", "decode", "process", "encode", "publish")}
    clock = time.perf_counter_ns
    try:
        for i in range(WARMUP + FRAMES):
            inp.publish(frame_in)
            t0 = clock()
            buf = sub.try_recv()
            t1 = clock()
            _, _, _, value = wire.decode_fields(buf, True)  # as the runner decodes an input
            t2 = clock()
            result = node.call(value)
            t3 = clock()
            frames = wire.answer(result, "s")  # as the runner answers one output
            t4 = clock()
            out.publish_many(frames)
            t5 = clock()
            while back.try_recv() is not None:
                pass
            if i >= WARMUP:
                for k, a, b in (("receive", t0, t1), ("decode", t1, t2), ("process", t2, t3),
                                ("encode", t3, t4), ("publish", t4, t5)):
                    times[k].append(b - a)
    finally:
        inp.close()
        out.close()
    # The runner maps the rings' pages ahead (Service.populate); unmapped, the first lap (8 MiB,
    # about 2,100 of these records) pays a fault per page: the last 1,000 steps are past it.
    return [(k, pct(v, .5), pct(v[-1000:], .5)) for k, v in times.items()]


def child_cpu_seconds(node_id: str) -> float:
    total = 0.0
    tick = os.sysconf("SC_CLK_TCK")
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            argv = (d / "cmdline").read_bytes().split(b"\0")
            if node_id.encode() not in argv:
                continue
            fields = (d / "stat").read_text().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
        except OSError:
            continue
    return total


async def idle_cpu() -> tuple[float, float]:
    s = await rt.create_streaming_session(manifest("idle"))
    try:
        await s.send_input("warm")
        await s.recv_output()
        # Once after start-up the child maps its rings' pages on a thread of its own; what is
        # measured is what an idle node costs from then on.
        await asyncio.sleep(1)
        c0, p0 = child_cpu_seconds("idle"), time.process_time()
        await asyncio.sleep(10)
        return (child_cpu_seconds("idle") - c0) / 10 * 100, (time.process_time() - p0) / 10 * 100
    finally:
        await s.close()


async def startup() -> tuple[list[int], list[int]]:
    node = []
    for i in range(10):
        t = time.perf_counter_ns()
        s = await rt.create_streaming_session(manifest(f"start{i}"))
        await s.send_input("x")
        await s.recv_output()
        node.append(time.perf_counter_ns() - t)
        await s.close()
    bare = []
    for _ in range(10):
        t = time.perf_counter_ns()
        subprocess.run([sys.executable, "-c", "pass"], check=True)
        bare.append(time.perf_counter_ns() - t)
    return node, bare


def start_load() -> list[subprocess.Popen]:
    """One busy loop per processor this process may run on."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"])
            for _ in os.sched_getaffinity(0)]


def stop_load(load: list[subprocess.Popen]) -> None:
    for p in load:
        p.kill()
    for p in load:
        p.wait()


async def main():
    rt.register_python_node_type("BenchEcho", NODE_CLASS)
    load = start_load() if "--load" in sys.argv[1:] else []
    if load:
        print(f"under load: {len(load)} busy loops")
    try:
        lat = await node_round_trip()
        lat_bytes, cpu, polling, polling_cpu = await node_vs_polling_pipe()
        pipe = pipe_round_trip()
        pipe_dict = pipe_dict_round_trip()
        queue = queue_round_trip()
        alone = exchange_alone()
    finally:
        stop_load(load)
    print(f"20 ms frame round trip   python node: p50 {pct(lat, .5):8.1f} us  p99 {pct(lat, .99):8.1f} us")
    print(f"           python node, 3,840 bytes: p50 {pct(lat_bytes, .5):8.1f} us  p99 {pct(lat_bytes, .99):8.1f} us")
    print(f"                    multiprocessing.Pipe: p50 {pct(pipe, .5):8.1f} us  p99 {pct(pipe, .99):8.1f} us")
    print(f"     multiprocessing.Pipe, pickled dict: p50 {pct(pipe_dict, .5):8.1f} us  p99 {pct(pipe_dict, .99):8.1f} us")
    print(f"                   multiprocessing.Queue: p50 {pct(queue, .5):8.1f} us  p99 {pct(queue, .99):8.1f} us")
    print(f"  Pipe polling {POLL_CALLER * 1e6:.0f} / {POLL_CHILD * 1e6:.0f} us (caller / child): p50 {pct(polling, .5):8.1f} us  p99 {pct(polling, .99):8.1f} us")
    print(f"  python node, 3,840 bytes / Pipe bytes: p50 x{pct(lat_bytes, .5) / pct(pipe, .5):.2f}")
    measured = ROUNDS * ROUND_FRAMES
    print(f"  (node bytes and polling Pipe: {ROUNDS} rounds of {ROUND_FRAMES} in turn)")
    node_cpu = sum(cpu.values()) / measured / 1000
    pipe_cpu = polling_cpu / measured / 1000
    print(f"CPU per round trip: python node {node_cpu:.1f} us, polling Pipe {pipe_cpu:.1f} us "
          f"(x{node_cpu / pipe_cpu:.2f}); node / polling Pipe p50 x{pct(lat_bytes, .5) / pct(polling, .5):.2f}")
    busy = sorted(((ns, k) for k, ns in cpu.items() if ns > measured * 100), reverse=True)
    print("  the node's, per thread: " + ", ".join(f"{k} {ns / measured / 1000:.1f}" for ns, k in busy) + " us")
    met = (pct(lat_bytes, .5) <= pct(polling, .5) and node_cpu <= 1.5 * pipe_cpu
           and pct(lat_bytes, .99) < 150)
    print(f"goal (p50 <= polling Pipe's, CPU <= 1.5x its, p99 < 150 us): met={met}")
    if alone is None:
        print("exchange alone: skipped (no _testing hooks in this build)")
    else:
        print(f"exchange alone (worker <-> child), 3,840 bytes: p50 {pct(alone, .5):8.1f} us  "
              f"p99 {pct(alone, .99):8.1f} us  (x{pct(alone, .5) / pct(pipe, .5):.2f} the Pipe)")
    steps = child_steps()
    own = sum(us for _, us, _ in steps)
    print("where the us go, p50 of each step: child " +
          ", ".join(f"{k} {us:.1f}" for k, us, _ in steps) + f" = {own:.1f} us")
    print("  the same after the ring's first lap: " +
          ", ".join(f"{k} {us:.1f}" for k, _, us in steps) + f" = {sum(us for _, _, us in steps):.1f} us; "
          f"round trip (bytes) p50 of the first round {pct(lat_bytes[:ROUND_FRAMES], .5):.1f} us, "
          f"of the last {pct(lat_bytes[-ROUND_FRAMES:], .5):.1f} us")
    if alone is not None:
        print(f"  exchange alone {pct(alone, .5):.1f} = child steps {own:.1f} + the rest (runtime publish "
              f"and read, the hand-over between processors) {pct(alone, .5) - own:.1f} us")
        print(f"  round trip (bytes) {pct(lat_bytes, .5):.1f} = exchange alone {pct(alone, .5):.1f} + the "
              f"session (send_input, scheduling, recv_output) {pct(lat_bytes, .5) - pct(alone, .5):.1f} us")
    child, parent = await idle_cpu()
    print(f"idle node over 10 s: child {child:.3f} % of a core, runtime process {parent:.3f} %")
    node, bare = await startup()
    print(f"start-up (session -> first output) p50 {pct(node, .5) / 1000:.1f} ms; "
          f"python -c pass p50 {pct(bare, .5) / 1000:.1f} ms")


if __name__ == "__main__":
    asyncio.run(main())
