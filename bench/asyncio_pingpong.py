"""The reference for bench/async_channel.cc: the same two patterns with asyncio.Queue.

  handoff    a producer task puts 100000 ints into a 16-slot queue, a consumer task takes them
  pingpong   two tasks bounce a value through two 1-slot queues, 100000 round trips

Prints the median ns per message over 5 runs of each, in the same units as the C++ benchmark.
"""

import asyncio
import statistics
import time

MESSAGES = 100_000
RUNS = 5


async def handoff() -> float:
    q: asyncio.Queue = asyncio.Queue(maxsize=16)
    done = object()

    async def produce() -> None:
        for i in range(MESSAGES):
            await q.put(i)
        await q.put(done)

    async def consume() -> int:
        total = 0
        while (v := await q.get()) is not done:
            total += v
        return total

    t0 = time.perf_counter_ns()
    await asyncio.gather(produce(), consume())
    return (time.perf_counter_ns() - t0) / MESSAGES


async def pingpong() -> float:
    ping: asyncio.Queue = asyncio.Queue(maxsize=1)
    pong: asyncio.Queue = asyncio.Queue(maxsize=1)

    async def pinger() -> None:
        for i in range(MESSAGES):
            await ping.put(i)
            await pong.get()
        await ping.put(None)

    async def ponger() -> None:
        while (v := await ping.get()) is not None:
            await pong.put(v)

    t0 = time.perf_counter_ns()
    await asyncio.gather(pinger(), ponger())
    return (time.perf_counter_ns() - t0) / (2 * MESSAGES)


def main() -> None:
    for name, fn in (("handoff", handoff), ("pingpong", pingpong)):
        samples = [asyncio.run(fn()) for _ in range(RUNS)]
        print(f"asyncio.Queue {name}: median {statistics.median(samples):.0f} ns/msg "
              f"(min {min(samples):.0f}, {RUNS} runs of {MESSAGES} messages)")


if __name__ == "__main__":
    main()
