"""The Python end of the shared-memory conformance test (driven by shm_channel_test.cc).

  shm_peer.py read SERVICE N        subscribe (history included), print "len sha16" per message
                                    (N = -1: whatever is pending)
  shm_peer.py write SERVICE SPEC    publish messages: SPEC is "count:size[:batch][,...]", with
                                    `batch` messages at a time (publish_many), else one by one
  shm_peer.py too_big SERVICE       print the error for a 1 MiB + 1 message
  shm_peer.py echo IN OUT N         N times: sleep (no polling) until a message comes on IN,
                                    publish it on OUT; then print "echoed N"
  shm_peer.py follow SERVICE ACK N  subscribe, say "ready" on ACK, then read numbered messages
                                    (index in the first 8 bytes) up to index N-1, however many
                                    are lost; print "last L wrong W got+lost T"
Message i of a writer holds bytes (i + k) % 251 at offset k, so readers can check every byte.
"""

import hashlib
import sys

from larkspindle.core.multiprocessing import shm


def body(i, size):
    return bytes((i + k) % 251 for k in range(min(size, 251))) * (size // 251 + 1)


def make(i, size):
    return body(i, size)[:size]


def numbered(i, size):
    return i.to_bytes(8, "little") + make(i, size)[8:]


def main():
    mode, service = sys.argv[1], sys.argv[2]
    if mode == "read":
        n = int(sys.argv[3])
        with shm.open_existing(service) as svc:
            sub = shm.Subscriber(svc)
            while n != 0:
                n -= 1
                m = sub.try_recv() if n < 0 else sub.recv(timeout=10)
                if m is None and n < 0:
                    break
                if m is None:
                    print("timeout")
                    return 1
                print(len(m), hashlib.sha256(m).hexdigest()[:16])
            print("lost", sub.lost)
    elif mode == "write":
        with shm.open_existing(service) as svc:
            i = 0
            for part in sys.argv[3].split(","):
                count, size, batch = (list(map(int, part.split(":"))) + [1])[:3]
                while count > 0:
                    n = min(batch, count)
                    svc.publish_many([make(i + k, size) for k in range(n)])
                    i += n
                    count -= n
        print("done", i)
    elif mode == "echo":
        n = int(sys.argv[4])
        with shm.open_existing(service) as inp, shm.open_existing(sys.argv[3]) as out:
            sub = shm.Subscriber(inp)
            for _ in range(n):
                m = sub.recv(timeout=3600)
                if m is None:
                    print("timeout")
                    return 1
                out.publish(m)
        print("echoed", n)
    elif mode == "follow":
        total = int(sys.argv[4])
        with shm.open_existing(service) as svc, shm.open_existing(sys.argv[3]) as ack:
            sub = shm.Subscriber(svc)
            ack.publish(b"ready")
            got = wrong = 0
            last = -1
            while last < total - 1:
                m = sub.recv(timeout=10)
                if m is None:
                    print("timeout")
                    return 1
                i = int.from_bytes(m[:8], "little")
                if i <= last or m != numbered(i, len(m)):
                    wrong += 1
                last = i
                got += 1
        print("last", last, "wrong", wrong, "got+lost", got + sub.lost)
    elif mode == "too_big":
        with shm.open_existing(service) as svc:
            try:
                svc.publish(b"\0" * (shm.MAX_MESSAGE + 1))
            except shm.ShmError as e:
                print(e)
    return 0


if __name__ == "__main__":
    sys.exit(main())
