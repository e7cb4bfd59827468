"""The gateway's own pauses: its whole process stopped (SIGSTOP) and continued (SIGCONT) while a
caller in another process sends on time. The caller's audio waits in the gateway's socket, on
time: none of it may be dropped as late, and the echo must not keep the pause as delay. The pause
is the deterministic part; the machine's load only adds noise, which the margins take."""

from __future__ import annotations

import statistics

import pytest

from telephony_procs import (PTIME, GatewayProcess, echo_delays, retaken, run_call, wait_until,
                             within)

SECONDS = 6.5
PAUSE_AT = 2.0


@pytest.mark.parametrize("pause", [0.15, 0.3])
@retaken
def test_a_pause_of_the_gateway_loses_no_audio_and_leaves_no_delay(pause):
    gw = GatewayProcess()
    pauses = []

    def stop_once(caller):
        wait_until(caller.t0 + PAUSE_AT)
        pauses.append(gw.pause(pause))

    r, counters = run_call(gw, SECONDS, stop_once)
    held = pauses[0]
    n = len(r["sent"])
    # Frames the caller itself sent late (a loaded machine, no real-time priority) may be late
    # at the gateway too; every other frame must come back.
    own_late = {i for i, s in enumerate(r["sent"]) if s - (r["t0"] + i * PTIME) > 0.05}
    lost = sorted(set(range(n)) - set(r["arrived"]) - own_late)
    assert not lost, (held, lost, counters)
    assert counters["rtp_late"] <= len(own_late), (held, counters)
    # The last second's echo delay is that of the first second: the pause has not stayed in the
    # call (it ended more than 3 s before the last second began).
    delays = echo_delays(r)
    first = statistics.median(d for t, d in delays if t < 1.0)
    last = statistics.median(d for t, d in delays if t >= SECONDS - 1.0)
    within(abs(last - first), 0.02, f"held {held:.3f} s, first {first:.4f} s, last {last:.4f} s")


def test_a_pipeline_that_stalls_keeps_its_outputs_whole():
    # Not the gateway's pause but the pipeline's (its node awaits for 1 s while the gateway runs
    # on): its outputs are played out whole, at real time, so the call stays as much later (the
    # delay is the pipeline's, and nothing counts as late).
    r, counters = run_call(GatewayProcess(stall_at=round(PAUSE_AT / PTIME)), SECONDS - 2)
    own_late = {i for i, s in enumerate(r["sent"]) if s - (r["t0"] + i * PTIME) > 0.05}
    assert not sorted(set(range(len(r["sent"]))) - set(r["arrived"]) - own_late), counters
    assert counters["rtp_late"] <= len(own_late), counters
    delays = echo_delays(r)
    first = statistics.median(d for t, d in delays if t < 1.0)
    last = statistics.median(d for t, d in delays if t >= SECONDS - 3.0)
    assert last - first >= 0.9, (first, last)
