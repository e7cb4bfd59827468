"""The Python side of larkspindle's shared-memory publish/subscribe channels.

Standard library only. The segment layout is shared with cpp/larkspindle/ipc/shm_channel.cc;
see that file's header comment for the contract (names hashed with SHA-256, segments 0600 and
owner-checked, history for late subscribers, messages up to 1 MiB, futex wake-ups, the last
holder unlinks). Memory ordering relies on x86-64 store ordering: the header's 64-bit fields are
read and written whole, through a memoryview of 64-bit items, so the runtime never sees one half
written.
"""

from __future__ import annotations

import _thread
import ctypes
import fcntl
import json
import mmap
import os
import struct
import time

MAX_MESSAGE = 1_048_576
INDEX_ENTRIES = 1024
INDEX_OFFSET = 4096
HEADER_SIZE = INDEX_OFFSET + INDEX_ENTRIES * 8
MAGIC = 0x31304D4853534B4C
# 2: the sleeper counts; 3: one publisher per segment, no file lock, the generation; 4: the pacing
# reader
VERSION = 4
WRAP = 0xFFFFFFFF
DEFAULT_RING = 8 << 20

# Header offsets.
_MAGIC, _VERSION, _HDR, _SEGSIZE, _RING = 0, 8, 12, 16, 24
_UID, _PID, _HISTORY, _CAPACITY, _MAXPUB, _MAXSUB, _MAXMSG, _HOLDERS = 32, 36, 40, 44, 48, 52, 56, 60
_WSEQ, _WPOS, _TSEQ, _TPOS, _NOTIFY = 64, 72, 80, 88, 96
# Waiters asleep on the notify word: native ones (changed with atomic instructions, never here)
# and Python ones (changed under the file lock). A publish wakes only when either is not zero.
_SLEEPERS, _SCRIPT_SLEEPERS = 104, 108
# Odd while a publish changes the header or the ring, even between publishes.
_GEN = 112
# The runtime's pacing reader, when _PACED is 1: every byte before _RPOS has been taken and must
# not be overwritten before; a publisher without room stores the read position it needs in
# _WANT (0: none) and sleeps on the low 32 bits of _RPOS, which change with each message taken.
# _PACED and _RPOS have cache lines of their own: the reader writes _RPOS with every message, and
# a publisher reads it only when the room it last saw runs out.
_PACED, _RPOS, _WANT = 128, 192, 200
# The same fields and the ring as indexes of 64-bit items.
_Q_WSEQ, _Q_WPOS, _Q_TSEQ, _Q_TPOS = _WSEQ // 8, _WPOS // 8, _TSEQ // 8, _TPOS // 8
_Q_SLEEPERS = _SLEEPERS // 8  # both counts in one 64-bit item
_Q_GEN = _GEN // 8
_Q_RPOS, _Q_WANT = _RPOS // 8, _WANT // 8
_D_PACED = _PACED // 4
_D_NOTIFY = _NOTIFY // 4  # the notify word as an index of 32-bit items
_Q_INDEX = INDEX_OFFSET // 8
_Q_RING = HEADER_SIZE // 8

_SYS_FUTEX = 202
_FUTEX_WAIT, _FUTEX_WAKE = 0, 1


class ShmError(Exception):
    pass


class _Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


try:
    _libc = ctypes.CDLL(None, use_errno=True)
    _syscall = _libc.syscall
    _syscall.restype = ctypes.c_long
except (OSError, AttributeError):  # pragma: no cover - no libc: fall back to short sleeps
    _syscall = None
try:
    _madvise = _libc.madvise
    _madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    _madvise.restype = ctypes.c_int
except (NameError, AttributeError):  # pragma: no cover
    _madvise = None
_MADV_POPULATE_WRITE = 23  # Linux 5.14+


def _futex_wait(addr: int, expected: int, timeout: float) -> None:
    """Sleeps while the 32-bit word at `addr` (in a shared mapping) holds `expected`, until a wake
    or `timeout` seconds."""
    if timeout <= 0:
        return
    if _syscall is None:
        time.sleep(min(timeout, 0.001))
        return
    ts = _Timespec(int(timeout), int((timeout - int(timeout)) * 1e9))
    _syscall(_SYS_FUTEX, ctypes.c_void_p(addr), _FUTEX_WAIT, ctypes.c_uint32(expected), ctypes.byref(ts),
             None, 0)


def ipc_namespace() -> str:
    """The runtime's namespace: LARKSPINDLE_IPC_NAMESPACE (set for node processes), else this pid."""
    return os.environ.get("LARKSPINDLE_IPC_NAMESPACE") or str(os.getpid())


def _checked_name(service: str) -> bytes:
    data = service.encode()
    if not data:
        raise ShmError("service name is empty")
    if len(data) > 255:
        raise ShmError("service name is longer than 255 bytes")
    if b"\0" in data:
        raise ShmError("service name contains a NUL byte")
    return data


def segment_name(service: str) -> str:
    data = _checked_name(service)
    import hashlib  # here: a node process whose segments are all sealed never needs it

    return "lk-" + hashlib.sha256(ipc_namespace().encode() + b"\0" + data).hexdigest()[:32]


def _sealed_path(service: str) -> str | None:
    """Where the runtime's sealed segment of `service` is open, when it gave us one.

    A segment the runtime made for a child of its own has no name: it is an anonymous memory
    file sealed at its size, so no process can shrink it under the runtime's mapping. The child
    gets the table {service: "/proc/<runtime pid>/fd/<n>"} in LARKSPINDLE_IPC_SEGMENTS."""
    text = os.environ.get("LARKSPINDLE_IPC_SEGMENTS")
    if not text:
        return None
    try:
        table = json.loads(text)
    except ValueError:
        return None
    path = table.get(service) if isinstance(table, dict) else None
    return path if isinstance(path, str) else None


# How often a reader looks for a quiet moment of the header (the same even generation before and
# after its reading) before it gives up for now.
_QUIET_TRIES = 10_000

# The lock of each segment's publishers in this process, shared by every Service open on it:
# one process publishes into a segment, and its threads and handles take turns on this lock
# instead of a file lock (two system calls per message). {(device, inode): [lock, handles]}
_publish_locks: dict = {}
_publish_locks_mu = _thread.allocate_lock()


def _publish_lock(key):
    with _publish_locks_mu:
        entry = _publish_locks.get(key)
        if entry is None:
            entry = _publish_locks[key] = [_thread.allocate_lock(), 0]
        entry[1] += 1
        return entry[0]


def _drop_publish_lock(key) -> None:
    with _publish_locks_mu:
        entry = _publish_locks.get(key)
        if entry is not None:
            entry[1] -= 1
            if entry[1] <= 0:
                del _publish_locks[key]


def _align8(n: int) -> int:
    return (n + 7) & ~7


def _lock(fd: int) -> None:
    fcntl.lockf(fd, fcntl.LOCK_EX, 1, 0)


def _unlock(fd: int) -> None:
    fcntl.lockf(fd, fcntl.LOCK_UN, 1, 0)


class Service:
    """One open segment. Close it (or use it as a context manager) to drop the holder."""

    def __init__(self, name: str, *, create: bool = False, history: int = 0, capacity: int = 1,
                 ring_bytes: int = DEFAULT_RING, open_timeout: float = 1.0):
        self.name = name
        _checked_name(name)
        self._segment: str | None = None
        sealed = None if create else _sealed_path(name)
        self.path = sealed or "/dev/shm/" + self.segment
        self.sealed = sealed is not None
        self._close_mu = _thread.allocate_lock()
        self._closed = False
        deadline = time.monotonic() + open_timeout
        while True:
            created = False
            fd = -1
            if create:
                try:
                    fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
                    created = True
                except FileExistsError:
                    pass
            if fd < 0:
                try:
                    # A sealed segment's path is the runtime's descriptor under /proc: a link
                    # that must be followed.
                    follow = 0 if self.sealed else os.O_NOFOLLOW
                    fd = os.open(self.path, os.O_RDWR | os.O_CLOEXEC | follow)
                except FileNotFoundError:
                    if create and time.monotonic() < deadline:
                        continue
                    raise ShmError(f"no segment for service {name!r}") from None
            self._fd = fd
            _lock(fd)
            try:
                st = os.fstat(fd)
                if st.st_uid != os.geteuid() or st.st_mode & 0o077:
                    raise ShmError(f"segment {self.segment} is not owned by this user or is open to others")
                self._ino = st.st_ino
                self._key = (st.st_dev, st.st_ino)
                if created:
                    ring = _align8(max(ring_bytes, 2 * MAX_MESSAGE + 64))
                    size = HEADER_SIZE + ring
                    os.ftruncate(fd, size)
                    self._mm = mmap.mmap(fd, size)
                    struct.pack_into("<IIQQIIIIIIII", self._mm, _VERSION, VERSION, HEADER_SIZE, size, ring,
                                     os.geteuid(), os.getpid(), min(history, INDEX_ENTRIES),
                                     max(capacity, 1), 10, 10, MAX_MESSAGE, 1)
                    struct.pack_into("<Q", self._mm, _MAGIC, MAGIC)
                    break
                if st.st_size < HEADER_SIZE:
                    os.close(fd)
                    if time.monotonic() < deadline:
                        time.sleep(0.001)
                        continue
                    raise ShmError(f"segment {self.segment} was never initialised")
                self._mm = mmap.mmap(fd, st.st_size)
                (magic, version, hdr, segsize, ring) = struct.unpack_from("<QIIQQ", self._mm, 0)
                uid, = struct.unpack_from("<I", self._mm, _UID)
                history_v, = struct.unpack_from("<I", self._mm, _HISTORY)
                if not (magic == MAGIC and version == VERSION and hdr == HEADER_SIZE and segsize == st.st_size
                        and ring + HEADER_SIZE == segsize and ring % 8 == 0 and ring >= 2 * MAX_MESSAGE
                        and history_v <= INDEX_ENTRIES and uid == os.geteuid()):
                    self._mm.close()
                    raise ShmError(f"segment {self.segment} has a foreign or damaged header")
                holders, = struct.unpack_from("<I", self._mm, _HOLDERS)
                struct.pack_into("<I", self._mm, _HOLDERS, holders + 1)
                break
            finally:
                _unlock(fd)
        self._mu = _publish_lock(self._key)
        self.ring, = struct.unpack_from("<Q", self._mm, _RING)
        self.history, = struct.unpack_from("<I", self._mm, _HISTORY)
        self._notify = ctypes.c_uint32.from_buffer(self._mm, _NOTIFY)
        self._notify_addr = ctypes.addressof(self._notify)
        self._notify_ptr = ctypes.c_void_p(self._notify_addr)
        self._script_sleepers = ctypes.c_uint32.from_buffer(self._mm, _SCRIPT_SLEEPERS)
        # Whole 64-bit loads and stores of the header and of the ring's record lengths; the
        # segment size is a multiple of 8.
        self._q = memoryview(self._mm).cast("Q")
        self._d = memoryview(self._mm).cast("I")  # the notify word, without ctypes' cost
        self._max_turns = self.ring // 8 + 2 * INDEX_ENTRIES
        self._rpos_addr = self._notify_addr - _NOTIFY + _RPOS
        # Where the room the pacing reader left ends, as last seen: records up to here overwrite
        # nothing it has not read (0: look).
        self._room_end = 0
        # Whose death ends a wait for room: the process that started this one (the runtime).
        self._parent = os.getppid()

    @property
    def segment(self) -> str:
        """The segment's name ("lk-<32 hex>"), made when first asked for."""
        if self._segment is None:
            self._segment = segment_name(self.name)
        return self._segment

    # -- helpers -----------------------------------------------------------------------------
    def _u64(self, off: int) -> int:
        return self._q[off >> 3]

    def notify_value(self) -> int:
        return self._d[_D_NOTIFY]

    def write_seq(self) -> int:
        return self._u64(_WSEQ)

    def wake(self) -> None:
        if _syscall is not None:
            _syscall(_SYS_FUTEX, self._notify_ptr, _FUTEX_WAKE, 0x7FFFFFFF, None, None, 0)

    def wait(self, expected: int, timeout: float) -> None:
        """Sleeps until the notify word differs from `expected`, a wake-up, or `timeout`. A publish
        wakes only counted sleepers: Subscriber.recv counts itself before it calls this."""
        _futex_wait(self._notify_addr, expected, timeout)

    def populate(self) -> bool:
        """Maps every page of the segment into this process now (allocating those nobody wrote
        yet), so that no message of the ring's first lap pays a page fault here. It changes no
        byte, so it may run while the segment is in use, on any thread: ctypes lets go of the
        interpreter lock for the call. False where the kernel cannot (before Linux 5.14) or the
        segment is closed."""
        if _madvise is None or self._closed:
            return False
        return _madvise(self._notify_addr - _NOTIFY, len(self._mm), _MADV_POPULATE_WRITE) == 0

    def unlink(self) -> None:
        if self.sealed:  # no name: it goes with its last descriptor
            return
        try:
            if os.stat(self.path).st_ino == self._ino:
                os.unlink(self.path)
        except OSError:
            pass

    def close(self) -> None:
        with self._close_mu:
            if self._closed:
                return
            self._closed = True
        _drop_publish_lock(self._key)
        _lock(self._fd)
        try:
            holders, = struct.unpack_from("<I", self._mm, _HOLDERS)
            if holders > 0:
                struct.pack_into("<I", self._mm, _HOLDERS, holders - 1)
            if holders <= 1:
                self.unlink()
        finally:
            _unlock(self._fd)
        del self._notify
        del self._script_sleepers
        self._q.release()
        self._d.release()
        self._mm.close()
        os.close(self._fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- publishing --------------------------------------------------------------------------
    def publish(self, message: bytes) -> None:
        self.publish_many((message,))

    def publish_many(self, messages) -> None:
        """Publishes the messages in order, with one wake-up for all of them (none when no reader
        sleeps: a reader polling for them needs none).

        One process publishes into a segment (this one into its output and control, the runtime
        into its input); its threads and handles take turns on the segment's lock of this
        process, and no system call is made unless a reader sleeps."""
        total = 0
        for message in messages:
            n = len(message)
            if n > MAX_MESSAGE:
                raise ShmError(f"Message too large: {n} bytes (max: {MAX_MESSAGE})")
            total += (n + 15) & ~7
        with self._mu:
            # Records and the padding before a wrap take at most twice their size: a batch
            # within half the ring goes in with one change of the header.
            if 2 * total > self.ring:
                for message in messages:
                    self._write((message,))
            elif not self._write_straight(messages, total):
                self._write(messages)
        # Read after the lock's release, an atomic read-modify-write (a full barrier on x86-64)
        # that orders it after the notify word's change; a sleeper counts itself before the
        # kernel compares that word, so one of the two sees the other.
        if self._q[_Q_SLEEPERS]:
            self.wake()

    def _count_asleep(self, delta: int) -> None:
        """Counts a Python reader in or out of the sleepers, under the file lock."""
        _lock(self._fd)
        try:
            n = self._script_sleepers.value
            if delta > 0 or n > 0:
                self._script_sleepers.value = (n + delta) & 0xFFFFFFFF
        finally:
            _unlock(self._fd)

    def _wait_for_room(self, end: int, wpos: int) -> None:
        """Waits until the pacing reader has taken what records up to `end` would overwrite, and
        a quarter of the ring more (so a publisher that outruns its reader sleeps once per
        quarter ring, not once per message), or until there is no pacing reader any more. The
        caller holds the lock; the records go from `wpos` to `end`, at most half the ring."""
        q, d = self._q, self._d
        want = min(end - self.ring + self.ring // 4, wpos)
        try:
            while d[_D_PACED]:
                rpos = q[_Q_RPOS]
                if rpos >= want:
                    return
                # Stored before the sleep compares the word (the kernel orders the two): either
                # the sleep sees a newer position or the reader sees what is wanted and wakes us.
                q[_Q_WANT] = want
                _futex_wait(self._rpos_addr, rpos & 0xFFFFFFFF, 1.0)
                if os.getppid() != self._parent:
                    raise ShmError(f"the reader of {self.name!r} is gone: its process ended")
        finally:
            q[_Q_WANT] = 0

    def _write_straight(self, messages, total: int) -> bool:
        """`_write` for the usual batch, done with fewer steps: no pacing reader, and the records
        (`total` bytes with their length words and padding) fit before the ring's end, so none
        wraps. False, with nothing written, for any other batch. The caller holds the lock."""
        q = self._q
        d = self._d
        if d[_D_PACED]:
            return False
        cap = self.ring
        end = q[_Q_WPOS]
        at = end % cap
        if at + total > cap:
            return False
        self._room_end = 0  # a pacing reader that comes later starts afresh
        wseq = q[_Q_WSEQ]
        new_end = end + total
        tseq, tpos = _tail_past(q, cap, wseq, new_end)
        if tseq == wseq:
            tpos = end
        # As in _write: odd while the header changes, the tail first, then the records.
        gen = q[_Q_GEN] | 1
        q[_Q_GEN] = gen
        q[_Q_TPOS] = tpos
        q[_Q_TSEQ] = tseq
        mm = self._mm
        for message in messages:
            n = len(message)
            q[_Q_RING + (at >> 3)] = n  # the length and four zero bytes
            start = at + HEADER_SIZE + 8
            mm[start:start + n] = message
            q[_Q_INDEX + wseq % INDEX_ENTRIES] = end
            wseq += 1
            need = (n + 15) & ~7
            at += need
            end += need
        q[_Q_WPOS] = end
        q[_Q_WSEQ] = wseq
        q[_Q_GEN] = (gen + 1) & 0xFFFFFFFFFFFFFFFF
        d[_D_NOTIFY] = (d[_D_NOTIFY] + 1) & 0xFFFFFFFF
        return True

    def _write(self, messages) -> None:
        """Writes the records, which take at most the whole ring with their padding, and then
        the header; the caller holds the lock."""
        q = self._q
        cap = self.ring
        wseq = q[_Q_WSEQ]
        end = q[_Q_WPOS]
        wraps = []  # where a record did not fit before the ring's end
        starts = []
        for message in messages:
            need = (len(message) + 15) & ~7  # the 8-byte length word and the message, padded to 8
            room = cap - end % cap
            if room < need:
                wraps.append(end)
                end += room
            starts.append(end)
            end += need
        if self._d[_D_PACED]:
            if end > self._room_end:
                if end - q[_Q_RPOS] > cap:
                    self._wait_for_room(end, q[_Q_WPOS])
                self._room_end = q[_Q_RPOS] + cap if self._d[_D_PACED] else 0
        else:
            self._room_end = 0  # a pacing reader that comes later starts afresh
        tseq, tpos = _tail_past(q, cap, wseq, end)
        if tseq == wseq:
            tpos = starts[0]
        # Odd from before the first store to after the last (stores are seen in order on x86-64).
        gen = q[_Q_GEN] | 1
        q[_Q_GEN] = gen
        # The tail moves first: a reader still on an overwritten record sees it before the bytes.
        q[_Q_TPOS] = tpos
        q[_Q_TSEQ] = tseq
        for w in wraps:
            q[_Q_RING + ((w % cap) >> 3)] = WRAP
        mm = self._mm
        for message, start in zip(messages, starts):
            at = start % cap
            n = len(message)
            q[_Q_RING + (at >> 3)] = n  # the length and four zero bytes
            at += HEADER_SIZE + 8
            mm[at:at + n] = message
            q[_Q_INDEX + wseq % INDEX_ENTRIES] = start
            wseq += 1
        q[_Q_WPOS] = end
        q[_Q_WSEQ] = wseq
        q[_Q_GEN] = (gen + 1) & 0xFFFFFFFFFFFFFFFF
        d = self._d
        d[_D_NOTIFY] = (d[_D_NOTIFY] + 1) & 0xFFFFFFFF


def _tail_past(q, cap: int, wseq: int, end: int) -> tuple[int, int]:
    """The ring's tail (count, position) moved past every record that records written up to
    `end` overwrite. A count that reaches `wseq` leaves no old record: the writer then puts the
    tail at its first new record."""
    tseq = q[_Q_TSEQ]
    tpos = q[_Q_TPOS]
    while tseq < wseq and end - tpos > cap:
        at = tpos % cap
        ln = q[_Q_RING + (at >> 3)] & 0xFFFFFFFF
        if ln == WRAP:
            tpos += cap - at
            continue
        tpos += (ln + 15) & ~7
        tseq += 1
    return tseq, tpos


class Subscriber:
    """Reads one service from the oldest of its last `history` messages on."""

    def __init__(self, service: Service):
        self.service = service
        self.lost = 0
        self._spin = _SpinAdvice()
        # Counted among the segment's sleepers. Kept after a wake-up until the next receive
        # polls: a publisher that still sees the count only makes a cheap system call.
        self._asleep = False
        q = service._q
        with service._mu:  # publishers of this process; another one's publish: see _GEN
            for _ in range(_QUIET_TRIES):
                gen = q[_Q_GEN]
                end = q[_Q_WSEQ]
                start = max(end - service.history, 0, q[_Q_TSEQ])
                pos = q[_Q_WPOS] if start == end else q[_Q_INDEX + start % INDEX_ENTRIES]
                if not gen & 1 and q[_Q_GEN] == gen:
                    break
            else:  # a publish in progress all along: start at the end it reached
                start, pos = q[_Q_WSEQ], q[_Q_WPOS]
        self._seq = start
        self._pos = pos

    def pending(self) -> bool:
        return self.service._q[_Q_WSEQ] != self._seq

    def try_recv(self) -> bytes | None:
        s = self.service
        q = s._q
        cap = s.ring
        # Each turn moves the reader on or looks again at a record or tail being rewritten; the
        # bound keeps a ring the reader does not understand from holding it here for ever.
        turns = s._max_turns
        busy = 0
        while True:
            turns -= 1
            if turns < 0 or q[_Q_WSEQ] == self._seq:
                return None
            tail = q[_Q_TSEQ]
            # Lapped: the tail passed the reader. A reader on a wrap marker has the count of the
            # record after it, and the tail moves past the marker without changing its count, so
            # equal counts with the reader's position behind the tail's are lapped too.
            if self._seq < tail or (self._seq == tail and self._pos < q[_Q_TPOS]):
                # The tail's count and position together, from a quiet moment of the header.
                gen = q[_Q_GEN]
                tail, tpos, wpos = q[_Q_TSEQ], q[_Q_TPOS], q[_Q_WPOS]
                if gen & 1 or q[_Q_GEN] != gen:
                    busy += 1
                    if busy >= _QUIET_TRIES:  # a publish under way all along: later
                        return None
                    continue
                if tpos > wpos:  # never in a whole ring: read nothing rather than past its end
                    return None
                self.lost += tail - self._seq
                self._seq = tail
                self._pos = tpos
                continue
            at = self._pos % cap
            ln = q[_Q_RING + (at >> 3)] & 0xFFFFFFFF
            if ln == WRAP:
                if q[_Q_TSEQ] > self._seq or q[_Q_TPOS] > self._pos:
                    continue  # a later lap's bytes, not our marker
                self._pos += cap - at
                continue
            if ln > MAX_MESSAGE or at + 8 + ln > cap:
                if q[_Q_TSEQ] > self._seq or q[_Q_TPOS] > self._pos:
                    continue
                self.lost += 1
                self._seq += 1
                self._pos = q[_Q_TPOS]
                continue
            start = HEADER_SIZE + at + 8
            data = s._mm[start:start + ln]
            if q[_Q_TSEQ] > self._seq or q[_Q_TPOS] > self._pos:  # overwritten while copying
                continue
            self._seq += 1
            self._pos += (ln + 15) & ~7
            return data

    def poll(self, budget: float) -> bool:
        """Polls up to `budget` seconds for a message, without sleeping; True when one is pending.

        Waking a sleeping process costs more than a short poll when the next message is only
        microseconds away; `recv` polls only while that keeps paying off (see `_SpinAdvice`)."""
        q = self.service._q
        seq = self._seq
        if q[_Q_WSEQ] != seq:
            return True
        until = time.perf_counter() + budget
        while True:
            for _ in range(32):
                if q[_Q_WSEQ] != seq:
                    return True
            if time.perf_counter() >= until:
                return q[_Q_WSEQ] != seq

    def recv(self, timeout: float, spin: float = 0.0, sent_at=None) -> bytes | None:
        """One message, waiting up to `timeout` seconds for it; with `spin`, first polling for up
        to that many seconds when recent polls paid off. `sent_at`, given a message, returns when
        it was sent (seconds since the epoch) or None (see below)."""
        m = self.try_recv()
        if m is not None:
            return m
        if self._asleep:
            self.service._count_asleep(-1)
            self._asleep = False
        # When this wait skips its poll, it still learns whether the poll would have paid: a
        # message that comes within `spin` of the start sends the next wait back to polling.
        # Without that, two ends that both stopped polling after a slow spell would each keep
        # finding the other asleep, and never poll again. When it came is read from the message
        # (`sent_at`) where it says, else from the end of the wait: on a busy virtual machine the
        # wake-up alone can take longer than the poll, and a wait timed by it would keep this end
        # asleep, and each message waiting for that wake-up, long after messages came promptly.
        waited_from = None
        waited_wall = 0.0
        if spin > 0:
            if self._spin.worth_spinning():
                arrived = self.poll(spin)
                self._spin.spun(arrived)
                if arrived:
                    m = self.try_recv()
                    if m is not None:
                        return m
            else:
                waited_from = time.perf_counter()
                if sent_at is not None:
                    waited_wall = time.time()
        deadline = time.monotonic() + timeout
        while True:
            v = self.service.notify_value()
            m = self.try_recv()
            if m is not None:
                if waited_from is not None:
                    sent = sent_at(m) if sent_at is not None else None
                    if (time.perf_counter() - waited_from < spin
                            or (sent is not None and sent - waited_wall < spin)):
                        self._spin.spun(True)
                return m
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            if not self._asleep:
                # After `v` was read and nothing found: a publish before the count is seen by
                # the kernel's comparison of the word, one after it wakes us.
                self.service._count_asleep(1)
                self._asleep = True
            self.service.wait(v, left)


class _SpinAdvice:
    """Whether polling is worth trying, from how the last polls ended: after the second poll in a
    row that came to nothing the next chances are skipped, twice as many after each further miss
    (2, 4, ... up to 64); a poll that paid off (or a skipped one that would have) starts over. So
    a node fed at a slower pace than a poll lasts (or an idle one) polls on about one message in
    65 and otherwise sleeps."""

    def __init__(self):
        self.misses = 0
        self.skip = 0

    def worth_spinning(self) -> bool:
        if self.skip == 0:
            return True
        self.skip -= 1
        return False

    def spun(self, paid_off: bool) -> None:
        # A poll that paid off, or a skipped one that would have: poll from the next chance on.
        if paid_off:
            self.misses = 0
            self.skip = 0
            return
        self.misses = min(self.misses + 1, 7)
        if self.misses > 1:
            self.skip = 1 << (self.misses - 1)


def open_or_create(name: str, history: int = 0, capacity: int = 1) -> Service:
    return Service(name, create=True, history=history, capacity=capacity)


def open_existing(name: str, timeout: float = 1.0) -> Service:
    """Opens a segment another process creates, waiting up to `timeout` for it to appear."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return Service(name)
        except ShmError as e:
            if "no segment" not in str(e) or time.monotonic() >= deadline:
                raise
            time.sleep(0.002)


__all__ = ["MAX_MESSAGE", "Service", "Subscriber", "ShmError", "segment_name", "ipc_namespace",
           "open_or_create", "open_existing"]
