"""Wire frames between the runtime and a Python node process (see cpp/larkspindle/ipc/wire_frame.h).

Header: u8 tag | u16 session length | session | u64 timestamp µs | u32 payload length | payload.
Tags: 1 Audio, 2 Video, 3 Text, 4 Tensor, 5 ControlMessage, 6 Numpy, 7 File, 8 EndOfInput,
9 Binary (the bytes themselves), 10 Image, 11 Flush (the runtime to the node: its input has
ended, hand over what it holds; answered like an input, with outputs then EndOfInput).
"""

from __future__ import annotations

import json
import struct
import time
from array import array

# The classes below are plain classes, not dataclasses: a node process imports this module before
# it reports ready, and the dataclasses module (with inspect, re and typing behind it) would add
# tens of milliseconds to every node's start-up. They compare and print as dataclasses would.

AUDIO, VIDEO, TEXT, TENSOR, CONTROL, NUMPY, FILE, END_OF_INPUT, BINARY, IMAGE, FLUSH = range(1, 12)

_HEAD = struct.Struct("<BH")  # tag, session length
_TAIL = struct.Struct("<QI")  # timestamp, payload length
_AUDIO = struct.Struct("<IHI")  # sample rate, channels, metadata length


class WireError(ValueError):
    pass


class _Record:
    _fields: tuple[str, ...] = ()  # compared, in order
    _repr_fields: tuple[str, ...] = ()

    def __eq__(self, other):
        if other.__class__ is not self.__class__:
            return NotImplemented
        return all(getattr(self, f) == getattr(other, f) for f in self._fields)

    __hash__ = None  # type: ignore[assignment]  # mutable: unhashable, as a dataclass

    def __repr__(self):
        fields = ", ".join(f"{f}={getattr(self, f)!r}" for f in self._repr_fields)
        return f"{type(self).__name__}({fields})"


class AudioFrame(_Record):
    """Interleaved float32 samples (an ``array('f')``, or anything with the buffer protocol)."""

    _fields = _repr_fields = ("samples", "sample_rate", "channels", "metadata")

    def __init__(self, samples, sample_rate: int, channels: int = 1, metadata=None):
        self.samples = samples
        self.sample_rate = sample_rate
        self.channels = channels
        self.metadata = metadata


class RawFrame(_Record):
    """A frame kept as it came (video, tensor, numpy, file and control payloads)."""

    _fields = _repr_fields = ("tag", "payload")

    def __init__(self, tag: int, payload: bytes = b""):
        self.tag = tag
        self.payload = payload


class Frame(_Record):
    _fields = ("tag", "session_id", "timestamp", "payload")
    _repr_fields = ("tag", "session_id", "timestamp")

    def __init__(self, tag: int, session_id: str, timestamp: int, payload: memoryview):
        self.tag = tag
        self.session_id = session_id
        self.timestamp = timestamp
        self.payload = payload


_time_ns = time.time_ns


def now_us() -> int:
    t = _time_ns() // 1000
    return t if t > 0 else 0


# The tag and session part of a frame's header, by (tag, session id): a node answers frame after
# frame for the same session, and this part is the same each time.
_heads: dict[tuple[int, str], bytes] = {}


def _head(tag: int, session_id: str) -> bytes:
    head = _heads.get((tag, session_id))
    if head is None:
        sid = session_id.encode()
        head = _HEAD.pack(tag, len(sid)) + sid
        if len(_heads) >= 64:  # a node serving many sessions: keep the table small
            _heads.clear()
        _heads[(tag, session_id)] = head
    return head


def encode(tag: int, session_id: str, payload: bytes | bytearray | memoryview,
           ts: int | None = None) -> bytes:
    """The frame, stamped `ts` (µs since the epoch; now when None)."""
    if ts is None:
        ts = now_us()
    return b"".join((_head(tag, session_id), _TAIL.pack(ts, len(payload)), payload))


def sent_at(buf) -> float | None:
    """When a frame was stamped (seconds since the epoch), read from its header alone; None for a
    header cut short."""
    if len(buf) < 3:
        return None
    at = 3 + _HEAD.unpack_from(buf, 0)[1]
    if len(buf) < at + _TAIL.size:
        return None
    return _TAIL.unpack_from(buf, at)[0] / 1e6


# Session ids as read from frames, by their bytes: the same few come frame after frame.
_session_texts: dict[bytes, str] = {}


def decode(buf: bytes) -> Frame:
    return Frame(*decode_fields(buf))


def decode_fields(buf: bytes, value: bool = False) -> tuple[int, str, int, object]:
    """`decode`'s tag, session id, timestamp and payload (a memoryview), without the Frame around
    them; with `value`, the value a node receives in the payload's place (`value_of`'s; a bytes
    payload is copied once, not twice). The runner's way: one object and one call less per input."""
    if type(buf) is not bytes:  # a bytearray or a view: a copy that slices into keys
        buf = bytes(buf)
    n = len(buf)
    if n <= 14:
        raise WireError(f"wire blob too short: {n} bytes")
    tag, s = _HEAD.unpack_from(buf, 0)
    if not 1 <= tag <= FLUSH:
        raise WireError(f"unknown wire data type {tag}")
    start = 15 + s
    if start > n:
        raise WireError("session length overruns buffer")
    ts, p = _TAIL.unpack_from(buf, 3 + s)
    end = start + p
    if end > n:
        raise WireError("payload overruns buffer")
    raw = buf[3:3 + s]
    session = _session_texts.get(raw)
    if session is None:
        session = raw.decode("utf-8", "replace")
        if len(_session_texts) >= 64:
            _session_texts.clear()
        _session_texts[raw] = session
    if not value:
        return tag, session, ts, memoryview(buf)[start:end]
    if tag == BINARY:
        return tag, session, ts, buf[start:end]
    return tag, session, ts, value_of(tag, memoryview(buf)[start:end])


def to_value(frame: Frame) -> object:
    """The Python value a node receives for a frame."""
    return value_of(frame.tag, frame.payload)


def value_of(tag: int, p: memoryview) -> object:
    """The Python value a node receives for a frame of this tag and payload."""
    if tag == BINARY:
        return bytes(p)
    if tag == AUDIO:
        if len(p) < 10:
            raise WireError("Audio wire payload too short")
        rate, ch, m = _AUDIO.unpack_from(p, 0)
        meta = None
        if m and 10 + m <= len(p):
            try:
                meta = json.loads(bytes(p[10:10 + m]))
            except ValueError:
                meta = None
        start = min(10 + m, len(p))
        body = p[start:start + (len(p) - start) // 4 * 4]
        samples = array("f")
        samples.frombytes(body)
        return AudioFrame(samples, rate, ch, meta)
    if tag == TEXT:
        return bytes(p).decode("utf-8", "replace")
    return RawFrame(tag, bytes(p))


def from_value(value: object, session_id: str, ts: int | None = None) -> bytes:
    """The frame for a value a node produced, stamped `ts` (now when None)."""
    kind = type(value)
    if kind is bytes:  # the common answers first, without the checks for the other kinds
        return encode(BINARY, session_id, value, ts)
    if kind is str:
        return encode(TEXT, session_id, value.encode(), ts)
    if isinstance(value, AudioFrame):
        meta = b"" if value.metadata is None else json.dumps(value.metadata, separators=(",", ":")).encode()
        samples = value.samples
        body = samples.tobytes() if hasattr(samples, "tobytes") else bytes(memoryview(samples))
        return encode(AUDIO, session_id, b"".join((_AUDIO.pack(value.sample_rate, value.channels, len(meta)), meta, body)), ts)
    if isinstance(value, RawFrame):
        return encode(value.tag, session_id, value.payload, ts)
    if isinstance(value, str):
        return encode(TEXT, session_id, value.encode(), ts)
    if isinstance(value, (bytes, bytearray)):
        return encode(BINARY, session_id, value, ts)
    if isinstance(value, memoryview):
        return encode(BINARY, session_id, value.tobytes(), ts)
    try:
        text = json.dumps(value, separators=(",", ":"), allow_nan=False)
    except (TypeError, ValueError) as e:
        raise WireError(f"output of type {type(value).__name__} cannot be sent: {e}") from None
    return encode(TEXT, session_id, text.encode(), ts)


def end_of_input(session_id: str, ts: int | None = None) -> bytes:
    return encode(END_OF_INPUT, session_id, b"", ts)


# The heads of a bytes output's frame and of the end of input, by session id: an answer's two.
_answer_heads: dict[str, tuple[bytes, bytes]] = {}


def answer(value: object, session_id: str) -> tuple[bytes, bytes]:
    """The frames of a one-output answer, stamped alike: the output's, then the end of input."""
    ts = now_us()
    if type(value) is bytes:  # the commonest answer, built without the dispatch of from_value
        heads = _answer_heads.get(session_id)
        if heads is None:
            if len(_answer_heads) >= 64:  # as _heads
                _answer_heads.clear()
            heads = _answer_heads[session_id] = (_head(BINARY, session_id),
                                                 _head(END_OF_INPUT, session_id))
        return (b"".join((heads[0], _TAIL.pack(ts, len(value)), value)), heads[1] + _TAIL.pack(ts, 0))
    return from_value(value, session_id, ts), end_of_input(session_id, ts)
