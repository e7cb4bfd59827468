"""A small SIP/RTP peer on 127.0.0.1 for byte-level tests of the telephony gateway, and the
gateway those tests start on loopback ports of their own."""

from __future__ import annotations

import json
import random
import socket
import struct
import time
from dataclasses import dataclass, field

import pytest

import larkspindle.runtime as rt
from helpers import manifest

PASSTHROUGH = json.loads(manifest(("p", "PassThrough")))
G711 = ["pcmu", "pcma"]


def free_udp_port() -> int:
    """An even UDP port on 127.0.0.1 that was free a moment ago."""
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        if port % 2 == 0 and port < 65000:
            return port


def free_rtp_range(span: int = 40) -> tuple[int, int]:
    """A range of `span` ports none of which is bound right now."""
    for _ in range(200):
        start = random.randrange(20000, 60000, 2)
        socks = []
        try:
            for p in range(start, start + span):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(s)
                s.bind(("0.0.0.0", p))
            return start, start + span - 1
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise RuntimeError("no free RTP port range")


@dataclass
class Response:
    status: int
    reason: str
    headers: list[tuple[str, str]]
    body: str
    raw: bytes

    def header(self, name: str) -> str | None:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


def parse_response(data: bytes) -> Response:
    text = data.decode()
    head, _, body = text.partition("\r\n\r\n")
    lines = head.split("\r\n")
    _, status, reason = lines[0].split(" ", 2)
    headers = [tuple(l.split(": ", 1)) for l in lines[1:]]
    return Response(int(status), reason, headers, body, data)


def sdp_offer(rtp_port: int, pts=(0, 8), rtpmap: dict[int, str] | None = None, ip="127.0.0.1",
              ptime: int | None = None) -> str:
    fam = "IP6" if ":" in ip else "IP4"
    lines = ["v=0", f"o=peer 1 1 IN {fam} {ip}", "s=-", f"c=IN {fam} {ip}", "t=0 0",
             f"m=audio {rtp_port} RTP/AVP {' '.join(str(p) for p in pts)}"]
    for pt, name in (rtpmap or {}).items():
        lines.append(f"a=rtpmap:{pt} {name}")
    if ptime:
        lines.append(f"a=ptime:{ptime}")
    lines.append("a=sendrecv")
    return "\r\n".join(lines) + "\r\n"


def to_tag_of(to: str) -> str | None:
    """The tag parameter of a To value (after its <...>)."""
    rest = to.rsplit(">", 1)[-1]
    for param in rest.split(";")[1:]:
        name, _, value = param.partition("=")
        if name.strip().lower() == "tag":
            return value.strip()
    return None


@dataclass
class SipPeer:
    gateway: tuple[str, int]
    host: str = "127.0.0.1"  # any 127.x address: still loopback
    sock: socket.socket = field(init=False)

    def __post_init__(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((self.host, 0))

    @property
    def port(self) -> int:
        return self.sock.getsockname()[1]

    @property
    def uri_host(self) -> str:
        return f"[{self.host}]" if ":" in self.host else self.host

    def close(self):
        self.sock.close()

    def request(self, method: str, call_id: str | None, *, cseq: int = 1, branch: str = "z9hG4bKp1",
                body: str = "", extra: list[str] | None = None, content_length: int | None = None,
                omit: tuple[str, ...] = ()) -> bytes:
        # Within a dialog (the gateway's 2xx to an INVITE gave it its tag) an ACK or BYE carries
        # the dialog's To tag, as a user agent's would.
        to_tag = self.to_tags.get(call_id) if method in ("ACK", "BYE") else None
        hdrs = [
            ("Via", f"SIP/2.0/UDP {self.uri_host}:{self.port};branch={branch}"),
            ("From", f"<sip:alice@{self.uri_host}:{self.port}>;tag=alice1"),
            ("To", f"<sip:bot@{self.uri_host}:{self.gateway[1]}>" + (f";tag={to_tag}" if to_tag else "")),
            ("Call-ID", call_id),
            ("CSeq", f"{cseq} {method}"),
            ("Contact", f"<sip:alice@{self.uri_host}:{self.port}>"),
            ("Max-Forwards", "70"),
        ]
        lines = [f"{method} sip:bot@{self.uri_host}:{self.gateway[1]} SIP/2.0"]
        lines += [f"{k}: {v}" for k, v in hdrs if v is not None and k not in omit]
        lines += extra or []
        if body:
            lines.append("Content-Type: application/sdp")
        n = len(body.encode()) if content_length is None else content_length
        lines.append(f"Content-Length: {n}")
        return ("\r\n".join(lines) + "\r\n\r\n" + body).encode()

    def send(self, data: bytes):
        self.sock.sendto(data, self.gateway)

    def recv(self, timeout: float = 5.0) -> bytes | None:
        self.sock.settimeout(timeout)
        try:
            data, _ = self.sock.recvfrom(65535)
            return data
        except socket.timeout:
            return None

    def expect(self, status: int, timeout: float = 10.0, skip=(100,)) -> Response:
        """The next response with `status`, passing over provisional ones in `skip`."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            data = self.recv(max(left, 0.01))
            if data is None:
                raise AssertionError(f"no {status} response within {timeout}s")
            if not data.startswith(b"SIP/2.0 "):
                self.requests.append(data)
                continue
            r = parse_response(data)
            if r.status in skip and r.status != status:
                continue
            assert r.status == status, r.raw.decode()
            cseq = r.header("CSeq") or ""
            if 200 <= r.status < 300 and cseq.endswith(" INVITE"):
                self.to_tags[r.header("Call-ID")] = to_tag_of(r.header("To") or "")
            return r

    requests: list = field(default_factory=list)
    # The gateway's To tag of each dialog, by Call-ID.
    to_tags: dict = field(default_factory=dict)

    def dialog_to(self, call_id: str) -> str:
        """The To line of a request within the dialog of `call_id`."""
        return f"To: <sip:bot@{self.uri_host}:{self.gateway[1]}>;tag={self.to_tags[call_id]}"

    def next_request(self, timeout: float = 10.0) -> bytes:
        if self.requests:
            return self.requests.pop(0)
        deadline = time.monotonic() + timeout
        while True:
            data = self.recv(max(deadline - time.monotonic(), 0.01))
            if data is None:
                raise AssertionError("no request from the gateway")
            if not data.startswith(b"SIP/2.0 "):
                return data


@dataclass
class RtpPacket:
    version: int
    marker: bool
    pt: int
    seq: int
    ts: int
    ssrc: int
    payload: bytes
    arrival: float


SILENCE_PCMU = b"\xff" * 160  # 20 ms of silence as the gateway encodes it
SILENCE_PCMA = b"\xd5" * 160


class RtpPeer:
    def __init__(self, host: str = "127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.seq = 1000
        self.ts = 0

    @property
    def port(self) -> int:
        return self.sock.getsockname()[1]

    def close(self):
        self.sock.close()

    @staticmethod
    def packet(seq, ts, pt, payload, ssrc=0x1234, version=2, marker=False) -> bytes:
        return struct.pack("!BBHII", version << 6, (0x80 if marker else 0) | pt, seq & 0xFFFF,
                           ts & 0xFFFFFFFF, ssrc) + payload

    def send_frame(self, to, payload: bytes, pt=0):
        self.sock.sendto(self.packet(self.seq, self.ts, pt, payload), to)
        self.seq += 1
        self.ts += len(payload)

    def recv(self, timeout=5.0) -> RtpPacket | None:
        self.sock.settimeout(timeout)
        try:
            data, _ = self.sock.recvfrom(2048)
        except socket.timeout:
            return None
        b0, b1, seq, ts, ssrc = struct.unpack("!BBHII", data[:12])
        return RtpPacket(b0 >> 6, bool(b1 & 0x80), b1 & 0x7F, seq, ts, ssrc, data[12:],
                         time.monotonic())

    def recv_sound(self, timeout=5.0) -> RtpPacket | None:
        """The next packet that is not G.711 silence: the gateway sends silence in every slot the
        pipeline leaves empty, from the punch to the end of the call."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            p = self.recv(left)
            if p is None:
                return None
            if p.payload not in (SILENCE_PCMU, SILENCE_PCMA):
                return p
        return None


def media_address(answer_body: str) -> tuple[str, int]:
    ip = port = None
    for line in answer_body.split("\r\n"):
        if line.startswith(("c=IN IP4 ", "c=IN IP6 ")):
            ip = line.split()[-1]
        if line.startswith("m=audio "):
            port = int(line.split()[1])
    return ip, port


def make_g711_wav(path, codec: str, seconds: float = 2.0):
    """An 8 kHz mono G.711 WAV (µ-law or A-law) of a tone, the form sipp streams as RTP."""
    import subprocess

    c = {"pcmu": "pcm_mulaw", "pcma": "pcm_alaw"}[codec]
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"sine=frequency=440:duration={seconds}", "-ar", "8000", "-ac", "1", "-c:a", c,
                    str(path)], check=True)


def media_of(answer: Response, host: str = "127.0.0.1") -> tuple[str, int]:
    """Where the caller sends the call's RTP: `host` at the port of the answer's SDP."""
    return host, media_address(answer.body)[1]


def place_call(sip: SipPeer, rtp: RtpPeer, call_id: str, pts=(0, 8), ptime: int | None = None,
               **kw) -> tuple[Response, Response]:
    """INVITEs with an offer for `rtp`'s port and ACKs the answer; answers the 100 Trying (which
    must come first) and the 200. `kw` goes to the INVITE (extra headers, branch...)."""
    sip.send(sip.request("INVITE", call_id, body=sdp_offer(rtp.port, pts, ptime=ptime), **kw))
    trying = sip.expect(100, skip=())
    ok = sip.expect(200)
    sip.send(sip.request("ACK", call_id, cseq=1, branch="z9hG4bKack"))
    return trying, ok


class Gateway:
    """A started telephony gateway and its SIP address."""

    def __init__(self, server, addr: tuple[str, int]):
        self.server = server
        self.addr = addr

    @property
    def port(self) -> int:
        return self.addr[1]

    def counters(self) -> dict:
        return self.server._counters()


async def start_gateway(manifest=PASSTHROUGH, host: str = "127.0.0.1",
                        rtp_range: tuple[int, int] | None = None, **kw) -> Gateway:
    """Starts a gateway for `manifest` with its SIP socket on a free port of `host` and RTP ports
    from `rtp_range` (default: a free range); `kw` are further settings (codec_preferences,
    max_active_calls...)."""
    port = free_udp_port()
    start, end = rtp_range or free_rtp_range()
    bind = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
    server = rt.telephony.TelephonyServer.create(rt.telephony.TelephonyServerConfig(
        sip_bind_address=bind, rtp_port_start=start, rtp_port_end=end, manifest=manifest, **kw))
    await server.start()
    return Gateway(server, (host, port))


@pytest.fixture
async def gateway():
    """A gateway offering G.711 only, shut down after the test."""
    gw = await start_gateway(codec_preferences=G711)
    yield gw
    await gw.server.shutdown()
