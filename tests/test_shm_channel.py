"""The Python side of the shared-memory channels on its own: publishers of one process taking
turns, the polling advice of a reader, and the frames the runner answers with (the C++ suite
drives the cross-language cases)."""

from __future__ import annotations

import os
import sys
import threading
import time

import pytest

from larkspindle.core.multiprocessing import shm


@pytest.fixture
def service_name(request):
    name = f"test/py/{os.getpid()}/{request.node.name}"
    yield name
    try:
        os.unlink("/dev/shm/" + shm.segment_name(name))
    except FileNotFoundError:
        pass


_PATTERN = bytes(range(251)) * (shm.MAX_MESSAGE // 251 + 2)


def numbered(i: int, size: int) -> bytes:
    """Message i: its index in 8 bytes, then bytes (i + k) % 251."""
    return i.to_bytes(8, "little") + _PATTERN[i % 251:i % 251 + size - 8]


def test_publishers_through_different_handles_of_a_segment_take_turns(service_name):
    # Publishing takes no file lock: the threads of a process serialise on a lock of the
    # segment, whichever handle they publish through, so records stay whole.
    a = shm.open_or_create(service_name)
    b = shm.open_existing(service_name)
    sub = shm.Subscriber(a)
    each = 5000

    def write(svc, first):
        for i in range(first, first + each):
            svc.publish(numbered(i, 9 + i % 300))

    threads = [threading.Thread(target=write, args=(a, 0)), threading.Thread(target=write, args=(b, each))]
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as the interpreter can
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    nxt = [0, each]
    got = 0
    while (m := sub.try_recv()) is not None:
        i = int.from_bytes(m[:8], "little")
        assert i < 2 * each and m == numbered(i, len(m))
        assert i == nxt[i // each]
        nxt[i // each] += 1
        got += 1
    assert got == 2 * each and sub.lost == 0
    b.close()
    a.close()


def test_a_publish_leaves_the_generation_even_and_a_reader_lapped_reads_on(service_name):
    # A reader a lap behind moves to the tail; an odd generation (a publish under way) makes it
    # look again, bounded, instead of taking a count and a position of different moments.
    svc = shm.open_or_create(service_name)
    sub = shm.Subscriber(svc)
    for i in range(30):
        svc.publish(numbered(i, 600_000))
    assert svc._q[shm._Q_GEN] % 2 == 0
    svc._q[shm._Q_GEN] += 1  # as if a publish never finished
    assert sub.try_recv() is None
    assert sub.pending()
    svc.publish(numbered(30, 100))  # a publish makes it even again
    got = []
    while (m := sub.try_recv()) is not None:
        assert m == numbered(int.from_bytes(m[:8], "little"), len(m))
        got.append(int.from_bytes(m[:8], "little"))
    assert got[-1] == 30 and got == sorted(got)
    assert len(got) + sub.lost == 31
    svc.close()


def test_batches_written_straight_leave_the_segment_as_the_general_path_does(service_name):
    # The same batches, small and large, lap after lap, into two segments: one takes the
    # straight path where it can (no wrap, no pacing reader), the other only the general one.
    # Header, index and ring must match byte for byte after every batch, and a reader that keeps
    # up reads every message in order.
    straight = shm.open_or_create(service_name + "/straight")
    general = shm.open_or_create(service_name + "/general")
    general._write_straight = lambda messages, total: False
    readers = shm.Subscriber(straight), shm.Subscriber(general)
    sizes = [3840, 40, 600_000, 9, 1_000_000, 250_000, 8]
    sent = got = 0
    try:
        for k in range(90):
            batch = [numbered(sent + j, sizes[(k + j) % len(sizes)] + k % 8)
                     for j in range(1 + k % 3)]
            sent += len(batch)
            for svc in (straight, general):
                svc.publish_many(batch)
            assert straight._mm[shm.INDEX_OFFSET:] == general._mm[shm.INDEX_OFFSET:]
            for q in (shm._Q_WSEQ, shm._Q_WPOS, shm._Q_TSEQ, shm._Q_TPOS, shm._Q_GEN):
                assert straight._q[q] == general._q[q]
            for m in batch:
                a, b = (r.try_recv() for r in readers)
                assert a == b == m
            got += len(batch)
        assert straight._q[shm._Q_WPOS] > 3 * straight.ring  # the ring went round
        assert got == sent and all(r.lost == 0 for r in readers)
    finally:
        straight.close()
        general.close()


def _records(total: int, word: int) -> list[bytes]:
    """Messages whose records (an 8-byte length and the message, padded) take `total` bytes,
    each at most the largest size, every 8-byte word starting with `word`."""
    out = []
    unit = word.to_bytes(4, "little") + bytes(4)
    while total:
        need = min(total, shm.MAX_MESSAGE)
        out.append((unit * (need // 8))[:need - 8])
        total -= need
    return out


@pytest.mark.parametrize("word", [0x2B2A2928, 8, shm.WRAP],
                         ids=["length-past-the-largest", "plausible-length", "wrap-marker"])
def test_a_reader_on_a_wrap_marker_the_tail_passed_moves_to_the_tail(service_name, word):
    # A reader that has read up to the ring's end stands on the wrap marker there, with the
    # count of the record after it; the tail passes the marker without changing its count, and
    # the next lap covers the marker with `word`. The reader must move to the tail: neither skip
    # a message nor make one up from those bytes.
    svc = shm.open_or_create(service_name)
    cap = svc.ring
    sub = shm.Subscriber(svc)
    for m in _records(cap - 16, 0):  # up to 16 bytes before the first lap's end, all read
        svc.publish(m)
    while sub.try_recv() is not None:
        pass
    first = numbered(7, 32)  # 40 bytes do not fit in 16: a marker, then the next lap's start
    svc.publish(first)
    rest = _records(cap - 48, word)  # to 8 bytes before that lap's end, over the marker
    for m in rest:
        svc.publish(m)
    got = []
    while (m := sub.try_recv()) is not None:
        got.append(bytes(m))
    assert len(got) == len(rest) + 1
    assert got[0] == first
    assert got[1:] == rest
    assert sub.lost == 0 and not sub.pending()
    svc.close()


def test_a_tail_position_past_the_write_position_is_never_followed(service_name):
    # A reader moves to the tail's position when that is ahead of its own; one past everything
    # written is no ring it understands, and reading there would make up a message.
    svc = shm.open_or_create(service_name)
    sub = shm.Subscriber(svc)
    svc.publish(numbered(1, 100))
    svc._q[shm._Q_TPOS] = (1 << 30) + 128  # a lap start plus 128: unwritten, zero bytes
    assert sub.try_recv() is None
    svc.close()


def test_populate_allocates_the_ring_and_changes_no_byte(service_name):
    # A fresh segment is sparse: its pages come with the first lap's writes, one fault each.
    svc = shm.open_or_create(service_name)
    sub = shm.Subscriber(svc)
    svc.publish(numbered(1, 5000))
    assert os.fstat(svc._fd).st_blocks * 512 < svc.ring // 2
    assert svc.populate()
    assert os.fstat(svc._fd).st_blocks * 512 >= svc.ring
    assert sub.try_recv() == numbered(1, 5000) and sub.try_recv() is None
    svc.close()
    assert not svc.populate()  # closed: nothing to map


def polls(advice: shm._SpinAdvice, answers, poll: float = 1.0):
    """Feeds the advice one chance per answer delay; returns how long it polled at each one."""
    budgets = []
    for delay in answers:
        b = poll if advice.worth_spinning() else 0.0
        budgets.append(b)
        if b:
            advice.spun(delay <= b)
    return budgets


@pytest.mark.parametrize("name, answers, check", [
    # An idle or slowly fed reader: polls on about one chance in 65 and otherwise sleeps.
    ("never pays", [1e9] * 6500, lambda b: sum(1 for x in b if x) <= 6500 // 65 + 10),
    # One late answer now and then is forgiven: polling goes on at every chance.
    ("one miss in a row", [0.5, 0.5, 2.0] * 100, lambda b: all(x == 1.0 for x in b)),
    # Back from a slow spell: the first poll after a run of skipped chances that pays brings
    # polling back at every chance.
    ("slow spell, then prompt", [1e9] * 500 + [0.5] * 300, lambda b: all(x == 1.0 for x in b[-200:])),
    ("answers at three polls' time", [3.0] * 200 + [0.5] * 100, lambda b: all(x == 1.0 for x in b[-30:])),
])
def test_polling_backs_off_when_it_does_not_pay_and_comes_back_when_it_does(name, answers, check):
    assert check(polls(shm._SpinAdvice(), answers)), name


@pytest.mark.parametrize("name, spin, delay, stamp, polls_again", [
    # The message came well within the poll's time: polling would have paid, so it resumes.
    ("prompt while asleep", 30.0, 0.01, None, True),
    # It came long after the poll would have given up: the reader keeps sleeping.
    ("late while asleep", 0.001, 0.2, None, False),
    # Its stamp says it was sent as the reader began to wait, though the reader saw it only long
    # after (a slow wake-up): the poll would have paid.
    ("prompt by its stamp, seen late", 0.1, 0.5, "waiting", True),
    # Stamped when it was sent, long after: the stamp agrees with the wait.
    ("late by its stamp too", 0.1, 0.5, "sent", False),
])
def test_a_skipped_poll_learns_whether_it_would_have_paid(service_name, name, spin, delay, stamp,
                                                          polls_again):
    # Two ends that both stopped polling after a slow spell find each other asleep at every
    # message; what the sleeping wait saw brings polling back once messages come promptly again.
    from larkspindle.core.multiprocessing import wire

    svc = shm.open_or_create(service_name)
    sub = shm.Subscriber(svc)
    for _ in range(4):
        sub._spin.spun(False)  # a slow spell: the next chances are skipped
    assert not sub._spin.worth_spinning()
    def publish_once_the_reader_sleeps():
        deadline = time.monotonic() + 30.0  # a hang guard only
        while not svc._script_sleepers.value and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(delay)
        if stamp is None:
            svc.publish(b"late")
        else:
            ts = began_waiting if stamp == "waiting" else time.time_ns() // 1000
            svc.publish(wire.encode(wire.BINARY, "s", b"late", ts))

    began_waiting = time.time_ns() // 1000
    publisher = threading.Thread(target=publish_once_the_reader_sleeps)
    publisher.start()
    try:
        m = sub.recv(timeout=30.0, spin=spin, sent_at=None if stamp is None else wire.sent_at)
        assert (m if stamp is None else wire.decode(m).payload) == b"late", name
    finally:
        publisher.join()
        svc.close()
    assert sub._spin.worth_spinning() == polls_again, name


@pytest.mark.parametrize("frame, at", [
    (lambda w: w.encode(w.BINARY, "sess", b"xy", 1_700_000_000_123_456), 1_700_000_000.123456),
    (lambda w: w.encode(w.TEXT, "", b"", 5), 5e-6),
    (lambda w: w.encode(w.BINARY, "sess", b"")[:10], None),  # cut inside the stamp
    (lambda w: b"\x01", None),
])
def test_a_frame_says_when_it_was_sent_from_its_header_alone(frame, at):
    from larkspindle.core.multiprocessing import wire

    got = wire.sent_at(frame(wire))
    if at is None:
        assert got is None
    else:
        assert got == pytest.approx(at)


# The frames of a one-output answer, whatever the output's kind: the output's frame and the end
# of input, both stamped with one clock reading, exactly as from_value and end_of_input build them.
@pytest.mark.parametrize("value", [b"\x00\x01" * 1920, b"", "text", bytearray(b"ab"),
                                   {"k": [1, 2]}, "audio"])
def test_an_answer_is_its_two_frames_stamped_alike(monkeypatch, value):
    from array import array

    from larkspindle.core.multiprocessing import wire

    if value == "audio":
        value = wire.AudioFrame(array("f", [0.5, -1.0]), 16000, 1, {"a": 1})
    monkeypatch.setattr(wire, "now_us", lambda: 1_700_000_000_123_456)
    out, end = wire.answer(value, "sess")
    assert out == wire.from_value(value, "sess", 1_700_000_000_123_456)
    assert end == wire.end_of_input("sess", 1_700_000_000_123_456)
    assert wire.decode(end).tag == wire.END_OF_INPUT


# The runner takes each input's value straight from its frame: the value a node gets is the
# one value_of gives for the frame's payload, whatever the kind, and the same from a copy of the
# frame in a bytearray.
@pytest.mark.parametrize("value", [b"\x00\x01" * 1920, b"", "text", "audio", "raw"])
def test_an_input_decodes_to_the_value_of_its_payload(value):
    from array import array

    from larkspindle.core.multiprocessing import wire

    if value == "audio":
        value = wire.AudioFrame(array("f", [0.5, -1.0]), 16000, 1, {"a": 1})
    elif value == "raw":
        value = wire.RawFrame(wire.CONTROL, b"\x01\x02")
    buf = wire.from_value(value, "sess", 7)
    tag, session, ts, payload = wire.decode_fields(buf)
    expected = wire.value_of(tag, payload)
    for frame in (buf, bytearray(buf)):
        got = wire.decode_fields(frame, True)
        assert got == (tag, session, ts, expected) and type(got[3]) is type(expected)
