"""An echo gateway and an on-time caller, each in a process of its own, so that the gateway's
process can be paused (SIGSTOP/SIGCONT) or starved while the caller keeps real time.

  python tests/telephony_procs.py gateway [STALL_AT]
      starts a PassThrough gateway offering G.711 on loopback (with STALL_AT, an echo node that
      stalls once for 1 s at its STALL_AT-th input instead), prints {"sip": [host, port],
      "pid": n} as one JSON line, then answers each line "counters" on stdin with the counters
      as one JSON line; ends (shutting the gateway down) when stdin closes.
  python tests/telephony_procs.py caller HOST PORT SECONDS
      places one call, prints {"t0": monotonic} as it starts sending, sends numbered 20 ms PCMU
      frames at absolute deadlines (at real-time priority when the system allows) for SECONDS,
      waits for the last echoes and prints the result as one JSON line.

time.monotonic() is CLOCK_MONOTONIC, one clock for every process of the machine, so the caller's
t0 tells the process that runs both where the call's timeline lies.
"""

from __future__ import annotations

import json
import os
import select
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
PTIME = 0.02
SAMPLES = 160


def frame(i: int) -> bytes:
    """A µ-law frame naming its number: codes that decode and encode back to themselves."""
    return bytes([0x20 + (i // 64) % 64, 0x20 + i % 64]) * (SAMPLES // 2)


def frame_number(payload: bytes) -> int | None:
    if len(payload) != SAMPLES or payload[:2] * (SAMPLES // 2) != payload:
        return None  # silence, or a frame not the caller's
    hi, lo = payload[0] - 0x20, payload[1] - 0x20
    if not (0 <= hi < 64 and 0 <= lo < 64):
        return None
    return hi * 64 + lo


def real_time_priority() -> bool:
    """Asks for a real-time priority for this thread (and the threads it starts)."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
        return True
    except (OSError, AttributeError):
        return False


# --- the processes -------------------------------------------------------------------------------

class StallOnceEcho:
    """Echoes its input, but stands still for 1 s at its `stall_at`-th input: it awaits, so the
    pipeline stalls while the gateway's own threads go on (a node that blocked the thread it runs
    on would hold up the gateway itself, which then sends what is overdue at once)."""

    stall_at = 0

    def __init__(self, **params):
        self.count = 0

    async def process(self, data):
        import asyncio

        self.count += 1
        if self.count == self.stall_at:
            await asyncio.sleep(1.0)
        return data


def gateway_main(stall_at: int | None) -> None:
    import asyncio

    from telephony_peer import G711, PASSTHROUGH, start_gateway

    async def run():
        spec = PASSTHROUGH
        if stall_at is not None:
            import larkspindle.runtime as rt
            from helpers import manifest

            StallOnceEcho.stall_at = stall_at
            spec = json.loads(manifest(("s", rt.register_inline_node_class(StallOnceEcho))))
        gw = await start_gateway(manifest=spec, codec_preferences=G711)
        print(json.dumps({"sip": list(gw.addr), "pid": os.getpid()}), flush=True)
        loop = asyncio.get_running_loop()
        try:
            while True:
                line = await loop.run_in_executor(None, sys.stdin.readline)
                if not line:
                    break
                if line.strip() == "counters":
                    print(json.dumps(gw.counters()), flush=True)
        finally:
            await gw.server.shutdown()

    asyncio.run(run())


def caller_main(host: str, port: int, seconds: float) -> None:
    from telephony_peer import RtpPeer, SipPeer, media_of, place_call

    sip, rtp = SipPeer((host, port)), RtpPeer()
    _, ok = place_call(sip, rtp, "pause-call", pts=(0,))
    media = media_of(ok)
    rt = real_time_priority()
    n = round(seconds / PTIME)
    arrived: dict[int, float] = {}
    stop = threading.Event()

    def receive():
        while not stop.is_set():
            ready, _, _ = select.select([rtp.sock], [], [], 0.1)
            if not ready:
                continue
            data = rtp.sock.recv(2048)
            now = time.monotonic()
            k = frame_number(data[12:])
            if k is not None:
                arrived.setdefault(k, now)

    receiver = threading.Thread(target=receive)
    receiver.start()
    sent: list[float] = []
    t0 = time.monotonic() + 0.1
    print(json.dumps({"t0": t0, "rt": rt}), flush=True)
    try:
        for i in range(n):
            due = t0 + i * PTIME
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            sent.append(time.monotonic())
            rtp.sock.sendto(RtpPeer.packet(1000 + i, i * SAMPLES, 0, frame(i)), media)
        # The last echoes: the gateway may still be catching up after a pause.
        deadline = time.monotonic() + 5
        while len(arrived) < n and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        stop.set()
        receiver.join()
        sip.send(sip.request("BYE", "pause-call", cseq=2, branch="z9hG4bKbye"))
        sip.close()
        rtp.close()
    print(json.dumps({"t0": t0, "rt": rt, "sent": sent,
                      "arrived": {str(k): v for k, v in arrived.items()}}), flush=True)


# --- driving them from another process -----------------------------------------------------------

def _python_env() -> dict:
    import larkspindle

    env = dict(os.environ)
    # The package this process runs comes first, wherever it is (the source tree's build, or an
    # installed wheel): the children run the same build.
    paths = [str(Path(larkspindle.__file__).resolve().parent.parent)]
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    paths.append(str(HERE))
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


class GatewayProcess:
    """The echo gateway in a process of its own; `prefix` runs it under another command (taskset
    for example); `stall_at`: the echo stalls once for 1 s at that input."""

    def __init__(self, prefix: list[str] | None = None, stall_at: int | None = None):
        args = [] if stall_at is None else [str(stall_at)]
        self.proc = subprocess.Popen([*(prefix or []), sys.executable, __file__, "gateway", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=_python_env())
        line = self.proc.stdout.readline()
        if not line:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("the gateway process did not start")
        info = json.loads(line)
        self.sip = tuple(info["sip"])
        self.pid = info["pid"]

    def counters(self) -> dict:
        self.proc.stdin.write("counters\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def pause(self, seconds: float) -> float:
        """Stops the whole process for `seconds`; returns how long it really stood still."""
        os.kill(self.pid, signal.SIGSTOP)
        start = time.monotonic()
        try:
            time.sleep(seconds)
        finally:
            os.kill(self.pid, signal.SIGCONT)
        return time.monotonic() - start

    def close(self):
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGCONT)
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


class CallerProcess:
    """An on-time caller of `sip` in a process of its own, sending for `seconds`."""

    def __init__(self, sip: tuple[str, int], seconds: float):
        self.proc = subprocess.Popen([sys.executable, __file__, "caller", sip[0], str(sip[1]),
                                      str(seconds)], stdout=subprocess.PIPE, text=True,
                                     env=_python_env())
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            raise RuntimeError("the caller could not place its call")
        self.t0 = json.loads(line)["t0"]

    def result(self, timeout: float) -> dict:
        out, _ = self.proc.communicate(timeout=timeout)
        assert self.proc.returncode == 0, out
        r = json.loads(out.strip().splitlines()[-1])
        r["arrived"] = {int(k): v for k, v in r["arrived"].items()}
        return r

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def run_call(gw: GatewayProcess, seconds: float, during=None) -> tuple[dict, dict]:
    """One call from a caller process to `gw` for `seconds`, with `during(caller)` run while it
    lasts: the caller's result and the gateway's counters. Ends both processes."""
    caller = None
    try:
        caller = CallerProcess(gw.sip, seconds)
        if during is not None:
            during(caller)
        r = caller.result(timeout=seconds + 60)
        return r, gw.counters()
    finally:
        if caller is not None:
            caller.kill()
        gw.close()


def wait_until(t: float) -> None:
    while (left := t - time.monotonic()) > 0:
        time.sleep(left)


def echo_delays(r: dict) -> list[tuple[float, float]]:
    """(time of sending from the call's start, echo delay) of every frame that came back."""
    t0, sent = r["t0"], r["sent"]
    return [(sent[i] - t0, r["arrived"][i] - sent[i]) for i in range(len(sent)) if i in r["arrived"]]


def lateness(r: dict) -> float:
    """The caller's own worst lateness against its deadlines (seconds)."""
    return max(s - (r["t0"] + i * PTIME) for i, s in enumerate(r["sent"]))


if __name__ == "__main__":
    if sys.argv[1] == "gateway":
        gateway_main(int(sys.argv[2]) if len(sys.argv) > 2 else None)
    elif sys.argv[1] == "caller":
        caller_main(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
    else:
        raise SystemExit(f"unknown role {sys.argv[1]!r}")
