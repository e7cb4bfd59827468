"""The Python end of the shared-memory conformance test (driven by shm_channel_test.cc).

  shm_peer.py read SERVICE N        subscribe (history included), print "len sha16" per message
                                    (N = -1: whatever is pending)
  shm_peer.py write SERVICE SPEC    publish messages: SPEC is "count:size[,count:size...]"
  shm_peer.py too_big SERVICE       print the error for a 1 MiB + 1 message
  shm_peer.py echo IN OUT N         N times: sleep (no polling) until a message comes on IN,
                                    publish it on OUT; then print "echoed N"
Message i of a writer holds bytes (i + k) % 251 at offset k, so readers can check every byte.
"""

import hashlib
import sys

from larkspindle.core.multiprocessing import shm


def body(i, size):
    return bytes((i + k) % 251 for k in range(min(size, 251))) * (size // 251 + 1)


def make(i, size):
    return body(i, size)[:size]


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
                count, size = map(int, part.split(":"))
                for _ in range(count):
                    svc.publish(make(i, size))
                    i += 1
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
    elif mode == "too_big":
        with shm.open_existing(service) as svc:
            try:
                svc.publish(b"\0" * (shm.MAX_MESSAGE + 1))
            except shm.ShmError as e:
                print(e)
    return 0


if __name__ == "__main__":
    sys.exit(main())
