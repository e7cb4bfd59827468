"""The telephony gateway from Python: configuration, creation, and calls driven by a small SIP/RTP
peer on 127.0.0.1 that checks the bytes on the wire."""

from __future__ import annotations

import inspect
import json
import re
import socket
import time

import pytest

import larkspindle.runtime as rt
from helpers import manifest, wait_until
from telephony_peer import gateway  # noqa: F401  (the fixture)
from telephony_peer import (G711, PASSTHROUGH, RtpPeer, SipPeer, free_rtp_range, free_udp_port,
                            media_address, media_of, place_call, sdp_offer, start_gateway)

T = rt.telephony


# ---- configuration ---------------------------------------------------------------------------

def test_config_defaults_repr_and_copies():
    c = T.TelephonyServerConfig()
    assert repr(c) == ("TelephonyServerConfig(sip_bind_address='0.0.0.0:5060', "
                       "rtp_port_range=16384-32767, max_active_calls=128)")
    assert c.codec_preferences == ["opus", "pcmu", "pcma"]
    assert c.allowed_peers == []
    assert c.advertised_media_address is None
    assert (c.rtp_port_start, c.rtp_port_end, c.frame_duration_ms, c.enable_siprec) == (16384, 32767, 20, False)
    m = c.manifest
    assert list(m) == ["connections", "nodes"] and m == {"connections": [], "nodes": []}
    prefs = c.codec_preferences
    prefs.append("pcmu")
    assert c.codec_preferences == ["opus", "pcmu", "pcma"]
    c.manifest = {"b": 1, "a": [1.5, None, True]}
    assert list(c.manifest) == ["a", "b"]
    with pytest.raises(TypeError):
        T.TelephonyServerConfig(codec_preferences="pcmu")
    with pytest.raises(TypeError):
        T.TelephonyServerConfig(rtp_port_start=70000)
    with pytest.raises(TypeError):
        T.TelephonyServerConfig(manifest={1, 2})  # json.dumps refuses a set
    with pytest.raises(AttributeError):
        del c.sip_bind_address


SETTINGS = [  # name, a value to write, one the binding refuses
    ("sip_bind_address", "127.0.0.1:5071", 5071),
    ("codec_preferences", ("PCMU", "pcma"), "pcmu"),
    ("allowed_peers", ["10.0.0.2"], "10.0.0.2"),
    ("manifest", {"nodes": [], "connections": [], "n": 2**63 - 1}, {1, 2}),
    ("advertised_media_address", None, 7),
    ("max_active_calls", 2**32 - 1, 2**32),
    ("rtp_port_start", 65535, -1),
    ("rtp_port_end", 0, 65536),
    ("frame_duration_ms", 30, "20"),
    ("enable_siprec", True, 1),
    ("media_timeout_secs", 0.5, "1"),
]


def test_config_settings_are_taken_by_position_and_read_and_written():
    c = T.TelephonyServerConfig("127.0.0.1:5070", "203.0.113.7", 20000, 20099, ["pcma"], 20, 4,
                                ["10.0.0.1"], True, {"nodes": [], "connections": []}, 2.5)
    assert (c.sip_bind_address, c.advertised_media_address, c.rtp_port_start, c.rtp_port_end,
            c.codec_preferences, c.frame_duration_ms, c.max_active_calls, c.allowed_peers,
            c.enable_siprec, c.media_timeout_secs) == (
        "127.0.0.1:5070", "203.0.113.7", 20000, 20099, ["pcma"], 20, 4, ["10.0.0.1"], True, 2.5)
    assert T.TelephonyServerConfig().media_timeout_secs == 60.0
    for name, value, refused in SETTINGS:
        before = getattr(c, name)
        with pytest.raises((TypeError, ValueError)):
            setattr(c, name, refused)
        assert getattr(c, name) == before, name  # a refused value leaves the old one
        setattr(c, name, value)
        expected = list(value) if isinstance(value, tuple) else value
        assert getattr(c, name) == expected, name
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(c, name)
    with pytest.raises(TypeError):
        c.codec_preferences = None  # only the constructor takes None for a list
    with pytest.raises(ValueError, match="media_timeout_secs"):
        T.TelephonyServerConfig(media_timeout_secs=-1)
    # The server works on its own copy: a change after create does not reach it.
    c = T.TelephonyServerConfig(manifest=PASSTHROUGH, sip_bind_address="127.0.0.1:0")
    server = T.TelephonyServer.create(c)
    c.codec_preferences = ["G722"]
    c.manifest = {"not": "a manifest"}
    assert isinstance(server, T.TelephonyServer)


def _circular():
    loop = []
    loop.append(loop)
    return loop


CONSTRUCTOR_DEFAULTS = {  # in the constructor's order
    "sip_bind_address": "0.0.0.0:5060", "advertised_media_address": None, "rtp_port_start": 16384,
    "rtp_port_end": 32767, "codec_preferences": None, "frame_duration_ms": 20,
    "max_active_calls": 128, "allowed_peers": None, "enable_siprec": False, "manifest": None,
    "media_timeout_secs": 60.0}

WRONG_TYPES = [  # setting, a value of the wrong type (or range), whether the constructor refuses it too
    ("sip_bind_address", 5071, True),
    ("sip_bind_address", None, True),
    ("codec_preferences", "pcmu", True),  # a str is not taken as a sequence of str
    ("codec_preferences", ["pcmu", 7], True),
    ("codec_preferences", None, False),  # None: the default, for the constructor only
    ("allowed_peers", "10.0.0.2", True),
    ("allowed_peers", {"10.0.0.2": 1}, True),
    ("manifest", {1, 2}, True),  # json.dumps refuses a set
    ("advertised_media_address", 7, True),
    ("advertised_media_address", b"203.0.113.7", True),
    ("max_active_calls", "128", True),
    ("max_active_calls", 2**32, True),
    ("max_active_calls", 1.0, True),
    ("rtp_port_start", "x", True),
    ("rtp_port_start", -1, True),
    ("rtp_port_end", 65536, True),
    ("rtp_port_end", None, True),
    ("frame_duration_ms", "20", True),
    ("frame_duration_ms", 20.0, True),
    ("enable_siprec", 1, True),
    ("enable_siprec", None, True),
    ("media_timeout_secs", "1", True),
    ("media_timeout_secs", None, True),
]


@pytest.mark.parametrize("name, value, constructor_refuses", WRONG_TYPES,
                         ids=[f"{n}={v!r}" for n, v, _ in WRONG_TYPES])
def test_a_setting_of_the_wrong_type_is_refused_naming_it(name, value, constructor_refuses):
    c = T.TelephonyServerConfig(advertised_media_address="198.51.100.1")
    before = getattr(c, name)
    with pytest.raises(TypeError, match=rf"^argument '{name}': \S"):
        setattr(c, name, value)
    assert getattr(c, name) == before
    if constructor_refuses:
        with pytest.raises(TypeError, match=rf"^argument '{name}': \S"):
            T.TelephonyServerConfig(**{name: value})
        # by position, the ones before it at their defaults
        position = list(CONSTRUCTOR_DEFAULTS).index(name)
        with pytest.raises(TypeError, match=rf"^argument '{name}': \S"):
            T.TelephonyServerConfig(*list(CONSTRUCTOR_DEFAULTS.values())[:position], value)


def test_a_manifest_json_dumps_refuses_keeps_its_exception_type_and_names_the_setting():
    c = T.TelephonyServerConfig()
    with pytest.raises(ValueError, match=r"^argument 'manifest': Circular reference") as e:
        c.manifest = _circular()
    assert isinstance(e.value.__cause__, ValueError)
    assert c.manifest == {"connections": [], "nodes": []}
    with pytest.raises(ValueError, match=r"^argument 'manifest': Circular reference"):
        T.TelephonyServerConfig(manifest=_circular())
    c.manifest = None  # stored as json.dumps writes it; create refuses it later
    assert c.manifest is None


def test_config_signature_and_stored_manifest():
    cls = T.TelephonyServerConfig
    assert cls.__doc__ == "Telephony server configuration for Python"
    assert str(inspect.signature(cls)) == (
        "(sip_bind_address='0.0.0.0:5060', advertised_media_address=None, rtp_port_start=16384, "
        "rtp_port_end=32767, codec_preferences=None, frame_duration_ms=20, max_active_calls=128, "
        "allowed_peers=None, enable_siprec=False, manifest=None)")
    assert cls.manifest.__doc__ == "Get pipeline manifest as Python dict"
    assert cls.manifest.fset.__doc__.endswith("Set pipeline manifest from Python dict")
    # The stored text is read with the runtime's JSON reader, as create reads it: what it
    # refuses raises ValueError, an integer beyond signed 64 bits comes back as float.
    c = cls(manifest={"big": 2**64 - 1, "top": 2**63 - 1, "neg": -2**63, "f": 1.5, "s": "é"})
    m = c.manifest
    assert m == {"big": float(2**64 - 1), "f": 1.5, "neg": -2**63, "s": "é", "top": 2**63 - 1}
    assert isinstance(m["big"], float) and isinstance(m["top"], int)
    assert list(m) == ["big", "f", "neg", "s", "top"]
    for bad in (float("nan"), float("inf"), [float("-inf")]):
        c = cls(manifest=bad)  # stored as json.dumps gives it
        with pytest.raises(ValueError):
            c.manifest
        with pytest.raises(ValueError, match="^Invalid manifest: "):
            T.TelephonyServer.create(c)


SERVER_METHODS = [
    ("create", "(config)", "Create a new Telephony gateway server\n\nArgs:\n    config: "
     "TelephonyServerConfig instance\n\nReturns:\n    TelephonyServer instance"),
    ("start", "(self, /)", "Start the telephony signaling and media gateway loops"),
    ("shutdown", "(self, /)", "Shutdown the server and tear down all active call legs gracefully"),
    ("__aenter__", "(self, /)", "Context manager support: async with server"),
    ("__aexit__", "(self, /, _exc_type=None, _exc_val=None, _exc_tb=None)",
     "Context manager support: cleanup on exit"),
]


@pytest.mark.parametrize("name, signature, doc", SERVER_METHODS, ids=[m[0] for m in SERVER_METHODS])
def test_server_methods_carry_their_signatures_and_documentation(name, signature, doc):
    method = getattr(T.TelephonyServer, name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__ == doc
    # The type stub declares the same parameters.
    import pathlib
    stub = (pathlib.Path(rt.__file__).parent.with_name("larkspindle-stubs") / "runtime" / "telephony.pyi")
    names = [p.split("=")[0] for p in signature[1:-1].split(", ") if p != "/"]
    line = next(l for l in stub.read_text().splitlines() if l.strip().startswith(f"def {name}("))
    assert [p.split(":")[0].split("=")[0].strip() for p in line[line.index("(") + 1:line.rindex(")")].split(",")] == names


async def test_server_methods_work_called_by_keyword_and_refuse_a_wrong_config():
    with pytest.raises(TypeError, match="config"):
        T.TelephonyServer.create(config="not a config")
    server = T.TelephonyServer.create(
        config=T.TelephonyServerConfig(sip_bind_address="127.0.0.1:0", manifest=PASSTHROUGH))
    assert await server.__aenter__() is server
    assert await server.__aexit__(_exc_type=ValueError, _exc_val=None, _exc_tb=None) is None
    with pytest.raises(TypeError):
        server.start(1)


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"codec_preferences": []}, ValueError,
     "invalid telephony configuration: at least one codec preference is required"),
    ({"codec_preferences": ["G722"]}, ValueError,
     "Invalid audio codec preference: 'g722'. Must be opus, pcmu, or pcma"),
    ({"max_active_calls": 0}, ValueError,
     "invalid telephony configuration: max_active_calls must be greater than zero"),
    ({"max_active_calls": 2147483648}, ValueError,
     "invalid telephony configuration: max_rtp_sessions must be >= max_active_calls"),
    ({"frame_duration_ms": 30}, ValueError,
     "invalid telephony configuration: frame_duration_ms must be 20 for the initial telephony transport"),
    ({"sip_bind_address": "0.0.0.0"}, ValueError,
     "invalid telephony configuration: sip_bind_address is invalid: invalid socket address"),
    ({"manifest": None}, ValueError, "Invalid manifest: "),
    ({"manifest": {"version": "v1", "metadata": {"name": "t"}, "nodes": [{"id": "a", "node_type": "PassThrough"}],
                   "connections": [{"from": "a", "to": "zz"}]}}, ValueError, "Manifest validation failed: "),
])
def test_create_refuses_bad_settings(kwargs, exc, message):
    kw = {"manifest": PASSTHROUGH, **kwargs}
    with pytest.raises(exc) as e:
        T.TelephonyServer.create(T.TelephonyServerConfig(**kw))
    assert str(e.value).startswith(message), str(e.value)


def test_codec_names_are_matched_case_insensitively():
    c = T.TelephonyServerConfig(codec_preferences=["PCMU", "Opus", "pcmA"], manifest=PASSTHROUGH,
                                sip_bind_address="127.0.0.1:0")
    assert isinstance(T.TelephonyServer.create(c), T.TelephonyServer)
    with pytest.raises(TypeError):
        T.TelephonyServer.create("not a config")


# ---- calls ------------------------------------------------------------------------------------

async def test_invite_answer_is_exact(gateway):
    sip, rtp = SipPeer(gateway.addr), RtpPeer()
    trying, ok = place_call(sip, rtp, "call-exact")
    assert [k for k, _ in trying.headers] == ["Via", "From", "To", "Call-ID", "CSeq", "Server",
                                              "Content-Length"]
    assert trying.header("To") == f"<sip:bot@127.0.0.1:{gateway.addr[1]}>"
    assert [k for k, _ in ok.headers] == ["Via", "From", "To", "Call-ID", "CSeq", "Contact", "Server",
                                          "Content-Length", "Content-Type"]
    assert ok.header("Via") == f"SIP/2.0/UDP 127.0.0.1:{sip.port};branch=z9hG4bKp1"
    # The dialog's tag is its own, with 60 random bits (RFC 3261 19.3 asks for at least 32).
    to, _, tag = ok.header("To").partition(";tag=")
    assert to == f"<sip:bot@127.0.0.1:{gateway.addr[1]}>" and re.fullmatch("lk[0-9a-f]{16}", tag), ok.header("To")
    assert ok.header("Contact") == f"<sip:larkspindle@127.0.0.1:{gateway.addr[1]};transport=udp>"
    assert ok.header("Content-Length") == str(len(ok.body.encode()))
    port = media_address(ok.body)[1]
    assert ok.body == ("v=0\r\no=larkspindle 0 0 IN IP4 127.0.0.1\r\ns=Larkspindle Telephony\r\n"
                       "c=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                       f"m=audio {port} RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\na=sendrecv\r\n")
    sip.send(sip.request("BYE", "call-exact", cseq=2, branch="z9hG4bKbye"))
    bye_ok = sip.expect(200)
    assert bye_ok.header("CSeq") == "2 BYE" and bye_ok.header("Contact") is None
    await wait_until(lambda: gateway.counters()["active_calls"] == 0)


async def test_pcma_negotiated_and_options_answered(gateway):
    sip, rtp = SipPeer(gateway.addr), RtpPeer()
    _, ok = place_call(sip, rtp, "call-pcma", pts=(8, 101))
    assert "a=rtpmap:8 PCMA/8000\r\n" in ok.body
    sip.send(sip.request("OPTIONS", "opt-1", branch="z9hG4bKo"))
    r = sip.expect(200)
    assert r.header("Allow") == "INVITE, ACK, BYE, CANCEL, OPTIONS"
    assert r.header("Accept") == "application/sdp"
    sip.send(sip.request("BYE", "call-pcma", cseq=2, branch="z9hG4bKbye"))
    sip.expect(200)


async def test_rtp_echoes_through_passthrough_paced_and_numbered(gateway):
    sip, rtp = SipPeer(gateway.addr), RtpPeer()
    _, ok = place_call(sip, rtp, "call-echo")
    media = media_of(ok)
    # Five silence packets open the path first: consecutive numbers, marker on the first,
    # an unpredictable SSRC.
    punch = [rtp.recv() for _ in range(5)]
    assert all(p is not None and p.version == 2 and p.pt == 0 and p.payload == b"\xff" * 160 for p in punch)
    assert [(p.seq - punch[0].seq) & 0xFFFF for p in punch] == [0, 1, 2, 3, 4]
    assert [p.marker for p in punch] == [True, False, False, False, False]
    assert [(p.ts - punch[0].ts) & 0xFFFFFFFF for p in punch] == [0, 160, 320, 480, 640]
    assert len({p.ssrc for p in punch}) == 1 and punch[0].ssrc != 0xABCDEF01
    # 25 frames sent in one burst come back one per 20 ms, with the same bytes. Silence fills
    # every slot without them, and every packet is numbered and stamped on from the punch.
    frames = [bytes(((i * 7 + k) % 96) + 0x80 for k in range(160)) for i in range(25)]
    for f in frames:
        rtp.send_frame(media, f)
    got = []
    while sum(p.payload != b"\xff" * 160 for p in got) < 25:
        p = rtp.recv()
        assert p is not None, f"only {len(got)} packets came"
        got.append(p)
    assert [(p.seq - punch[4].seq) & 0xFFFF for p in got] == list(range(1, len(got) + 1))
    assert [(p.ts - punch[4].ts) & 0xFFFFFFFF for p in got] == [160 * k for k in range(1, len(got) + 1)]
    assert not any(p.marker for p in got)
    echoed = [p for p in got if p.payload != b"\xff" * 160]
    assert [p.payload for p in echoed] == frames
    # No silence between the frames of the burst.
    assert (echoed[-1].seq - echoed[0].seq) & 0xFFFF == 24
    span = echoed[-1].arrival - echoed[0].arrival
    assert span >= 24 * 0.020 * 0.8, f"25 frames left within {span * 1000:.1f} ms: not paced"
    c = gateway.counters()
    assert c["rtp_received"] == 25 and c["rtp_invalid"] == 0 and c["rtp_stranger"] == 0
    sip.send(sip.request("BYE", "call-echo", cseq=2, branch="z9hG4bKbye"))
    sip.expect(200)
    await wait_until(lambda: gateway.counters()["leased_rtp_ports"] == 0)


async def test_retransmitted_invite_never_opens_a_second_call(gateway):
    sip, rtp = SipPeer(gateway.addr), RtpPeer()
    invite = sip.request("INVITE", "call-rtx", body=sdp_offer(rtp.port))
    sip.send(invite)
    sip.expect(100, skip=())
    ok = sip.expect(200)
    sip.send(invite)  # the 200 got lost, as far as the caller knows
    again = sip.expect(200)
    assert again.raw == ok.raw
    await wait_until(lambda: gateway.counters()["active_calls"] == 1)
    c = gateway.counters()
    assert c["calls_accepted"] == 1 and c["invite_retransmissions"] == 1
    assert c["active_calls"] == 1 and c["leased_rtp_ports"] == 1
    sip.send(sip.request("BYE", "call-rtx", cseq=2, branch="z9hG4bKbye"))
    sip.expect(200)


async def test_answer_is_sent_again_until_the_ack_comes(gateway):
    # A caller whose ACK (or the 200 itself) went missing: the same 200 comes again after T1 and
    # then at doubling intervals; once the ACK is in, it stops.
    sip, rtp = SipPeer(gateway.addr), RtpPeer()
    sip.send(sip.request("INVITE", "call-noack", body=sdp_offer(rtp.port)))
    sip.expect(100, skip=())
    first = sip.expect(200)
    times = [time.monotonic()]
    for _ in range(2):
        assert sip.expect(200, timeout=5).raw == first.raw  # same tags, same answer
        times.append(time.monotonic())
    # After T1 (500 ms), then after 2 x T1; timers never fire early, receipt may be late.
    assert times[1] - times[0] > 0.35 and times[2] - times[0] > 1.2, times
    sip.send(sip.request("ACK", "call-noack", branch="z9hG4bKack"))
    quiet_until = time.monotonic() + 2.5  # the next one would have left 2 s after the second
    while time.monotonic() < quiet_until:
        data = sip.recv(timeout=max(0.01, quiet_until - time.monotonic()))
        assert data is None or not data.startswith(b"SIP/2.0 200"), "200 sent again after the ACK"
    assert gateway.counters()["active_calls"] == 1
    sip.send(sip.request("BYE", "call-noack", cseq=2, branch="z9hG4bKbye"))
    sip.expect(200)


async def test_refusals_carry_their_own_status():
    gw = await start_gateway(codec_preferences=["pcmu"], max_active_calls=1)
    try:
        sip, rtp = SipPeer(gw.addr), RtpPeer()
        cases = [
            (sip.request("INVITE", "r-codec", branch="b1", body=sdp_offer(rtp.port, pts=(9,))), 488),
            (sip.request("INVITE", "r-sdp", branch="b2", body="v=0\r\nm=audio 4000 RTP/AVP 0\r\n"), 400),
            (sip.request("INVITE", None, branch="b3", body=sdp_offer(rtp.port)), 400),
            (sip.request("INVITE", "r-cseq", branch="b4", body=sdp_offer(rtp.port), omit=("CSeq",)), 400),
            (sip.request("INVITE", "r-len", branch="b5", body=sdp_offer(rtp.port), content_length=900), 400),
        ]
        for data, status in cases:
            sip.send(data)
            r = sip.expect(status)
            assert r.reason in ("Not Acceptable Here", "Bad Request")
        place_call(sip, rtp, "r-first")
        sip.send(sip.request("INVITE", "r-second", branch="b6", body=sdp_offer(rtp.port)))
        assert sip.expect(486).reason == "Busy Here"
        # Ended calls no longer count against the limit.
        sip.send(sip.request("BYE", "r-first", cseq=2, branch="b7"))
        sip.expect(200)
        await wait_until(lambda: gw.counters()["active_calls"] == 0)
        place_call(sip, rtp, "r-third")
        assert gw.counters()["calls_failed"] == 0
    finally:
        await gw.server.shutdown()


async def test_strangers_cannot_hang_up_or_take_the_media(gateway):
    sip, rtp = SipPeer(gateway.addr), RtpPeer()
    stranger, stranger_rtp = SipPeer(gateway.addr, host="127.0.0.2"), RtpPeer("127.0.0.2")
    _, ok = place_call(sip, rtp, "call-guard")
    media = media_of(ok)
    for _ in range(5):
        rtp.recv()
    # Nothing but valid RTP of a payload type the answer negotiated latches the call.
    rtp.sock.sendto(RtpPeer.packet(1, 0, 9, b"\xff" * 160), media)
    rtp.sock.sendto(RtpPeer.packet(1, 0, 0, b"\xff" * 160, version=1), media)
    rtp.sock.sendto(b"\x80\x00", media)
    rtp.send_frame(media, b"\x81" * 160)  # latches
    assert rtp.recv_sound().payload == b"\x81" * 160
    stranger_rtp.send_frame(media, b"\x82" * 160)
    stranger.send(stranger.request("BYE", "call-guard", cseq=2, branch="z9hG4bKx"))
    stranger.send(stranger.request("CANCEL", "call-guard", cseq=1, branch="z9hG4bKp1"))
    assert stranger.recv(timeout=0.3) is None
    rtp.send_frame(media, b"\x83" * 160)
    assert rtp.recv_sound().payload == b"\x83" * 160  # the call goes on, the stranger's audio never came
    await wait_until(lambda: gateway.counters()["foreign_bye_cancel"] == 2)  # on the SIP worker
    c = gateway.counters()
    assert c["rtp_stranger"] == 1 and c["rtp_invalid"] == 3
    assert c["active_calls"] == 1
    sip.send(sip.request("BYE", "call-guard", cseq=2, branch="z9hG4bKbye"))
    sip.expect(200)


async def test_bad_sip_datagrams_are_dropped_and_counted(gateway):
    sip = SipPeer(gateway.addr)
    bad = [b"", b"\r\n\r\n", b"INVITE sip:x\r\n\r\n", b"REGISTER sip:x SIP/2.0\r\n\r\n",
           b"INVITE sip:x SIP/2.0\r\nno colon\r\n\r\n", b"\xff\xfe" * 10, b"OPTIONS sip:x SIP/2.0\r\nVia"]
    for data in bad:
        sip.send(data)
    sip.send(b"SIP/2.0 200 OK\r\nCall-ID: x\r\n\r\n")
    sip.send(sip.request("OPTIONS", "still-alive", branch="z9hG4bKo"))
    sip.expect(200)
    c = gateway.counters()
    assert c["sip_malformed"] == len(bad) and c["sip_responses_ignored"] == 1


async def test_allow_list_filters_and_async_with_restarts():
    port = free_udp_port()
    start, end = free_rtp_range()
    config = T.TelephonyServerConfig(sip_bind_address=f"127.0.0.1:{port}", rtp_port_start=start,
                                     rtp_port_end=end, manifest=PASSTHROUGH, allowed_peers=["127.0.0.2"])
    server = T.TelephonyServer.create(config)
    config.manifest = {"nodes": [], "connections": []}  # the server works on its own copy
    async with server as entered:
        assert entered is server
        await server.start()  # a second start while running does nothing
        sip = SipPeer(("127.0.0.1", port))
        sip.send(sip.request("OPTIONS", "o1", branch="z9hG4bKo"))
        await wait_until(lambda: server._counters()["sip_filtered"] == 1)
        assert sip.recv(timeout=0.3) is None
    # Shut down: the port is free again and the same server starts anew.
    await server.start()
    await server.shutdown()
    await server.shutdown()


async def test_start_failure_is_a_runtime_error():
    busy = SipPeer(("127.0.0.1", 1))
    config = T.TelephonyServerConfig(sip_bind_address=f"127.0.0.1:{busy.port}", manifest=PASSTHROUGH)
    server = T.TelephonyServer.create(config)
    with pytest.raises(RuntimeError, match="^Failed to bind SIP socket: I/O error: "):
        await server.start()
    busy.close()


async def test_pipeline_that_cannot_start_gets_500_and_frees_everything(register):
    class Broken:
        def __init__(self, **params):
            raise RuntimeError("no model here")

        def process(self, data):
            return data

    node_type = register(Broken, node_type="TelephonyBrokenNode")
    gw = await start_gateway(manifest=json.loads(manifest(("b", node_type))))
    try:
        sip, rtp = SipPeer(gw.addr), RtpPeer()
        sip.send(sip.request("INVITE", "call-500", body=sdp_offer(rtp.port)))
        r = sip.expect(500)
        assert r.raw.decode() == (
            "SIP/2.0 500 Internal Server Error\r\n"
            f"Via: SIP/2.0/UDP 127.0.0.1:{sip.port};branch=z9hG4bKp1\r\n"
            f"From: <sip:alice@127.0.0.1:{sip.port}>;tag=alice1\r\n"
            f"To: <sip:bot@127.0.0.1:{gw.addr[1]}>;tag=larkspindle\r\n"
            "Call-ID: call-500\r\nCSeq: 1 INVITE\r\nServer: Larkspindle Telephony\r\n"
            "Content-Length: 0\r\n\r\n")
        c = gw.counters()
        assert (c["calls_failed"], c["leased_rtp_ports"], c["registered_calls"]) == (1, 0, 0)
    finally:
        await gw.server.shutdown()


async def test_ipv6_call_answers_in_ip6_and_carries_audio():
    gw = await start_gateway(host="::1", advertised_media_address="::1", codec_preferences=["pcmu"])
    try:
        sip, rtp = SipPeer(gw.addr, host="::1"), RtpPeer("::1")
        sip.send(sip.request("INVITE", "call-v6", body=sdp_offer(rtp.port, ip="::1")))
        ok = sip.expect(200)
        assert "o=larkspindle 0 0 IN IP6 ::1\r\n" in ok.body and "c=IN IP6 ::1\r\n" in ok.body
        assert ok.header("Contact") == f"<sip:larkspindle@[::1]:{gw.port};transport=udp>"
        media = media_of(ok, "::1")
        for _ in range(5):
            assert rtp.recv() is not None
        rtp.send_frame(media, b"\x90" * 160)
        assert rtp.recv_sound().payload == b"\x90" * 160
        sip.send(sip.request("BYE", "call-v6", cseq=2, branch="z9hG4bKbye"))
        sip.expect(200)
    finally:
        await gw.server.shutdown()


async def test_audio_ready_while_punching_is_not_held_behind_the_silence(gateway):
    # A frame sent right after the 200 comes back in place of the remaining silence packets; a
    # frame queued behind all five would keep every later frame 100 ms late for the whole call.
    sip, rtp = SipPeer(gateway.addr), RtpPeer()
    _, ok = place_call(sip, rtp, "call-early")
    media = media_of(ok)
    rtp.send_frame(media, b"\x91" * 160)
    seen = []
    while not seen or seen[-1] != b"\x91" * 160:
        p = rtp.recv()
        assert p is not None, f"echo never came after {len(seen)} packets"
        seen.append(p.payload)
    assert len(seen) < 5 and set(seen[:-1]) <= {b"\xff" * 160}, len(seen)
    sip.send(sip.request("BYE", "call-early", cseq=2, branch="z9hG4bKbye"))
    sip.expect(200)


async def test_a_port_another_program_holds_is_passed_over():
    gw = await start_gateway(codec_preferences=["pcmu"])
    try:
        sip, rtp = SipPeer(gw.addr), RtpPeer()
        _, ok = place_call(sip, rtp, "call-probe")
        first = media_address(ok.body)[1]
        sip.send(sip.request("BYE", "call-probe", cseq=2, branch="z9hG4bKbye"))
        sip.expect(200)
        await wait_until(lambda: gw.counters()["leased_rtp_ports"] == 0)
        # Another program takes the port the next call would get.
        blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        blocker.bind(("127.0.0.1", first))
        try:
            _, ok = place_call(sip, rtp, "call-moved")
            port = media_address(ok.body)[1]
            assert port != first
            for _ in range(5):
                rtp.recv()
            rtp.send_frame(("127.0.0.1", port), b"\x84" * 160)
            assert rtp.recv_sound().payload == b"\x84" * 160
            c = gw.counters()
            assert c["calls_failed"] == 0 and c["leased_rtp_ports"] == 1
        finally:
            blocker.close()
        sip.send(sip.request("BYE", "call-moved", cseq=2, branch="z9hG4bKbye2"))
        sip.expect(200)
    finally:
        await gw.server.shutdown()


# ---- a caller's pauses ---------------------------------------------------------------------------

async def test_a_talkspurts_end_behind_a_loss_is_echoed_without_another_packet(gateway):
    # The 2nd-last packet of a talkspurt is lost and the caller then says nothing (DTX): no packet
    # comes to show that the gap has been waited for long enough, so only the media loop waking
    # for the receive path's deadline lets the talkspurt's last frame go on.
    sip, rtp = SipPeer(gateway.addr), RtpPeer()
    _, ok = place_call(sip, rtp, "call-dtx")
    media = media_of(ok)
    frames = [bytes([0x80 + i]) * 160 for i in range(10)]
    for i, f in enumerate(frames):
        if i == 8:  # lost on the way: its number and time taken
            rtp.seq += 1
            rtp.ts += 160
        else:
            rtp.send_frame(media, f)
        time.sleep(0.02)
    echoed = []
    while (p := rtp.recv_sound(timeout=3.0)) is not None:
        echoed.append(p.payload)
        if p.payload == frames[-1]:
            break
    assert echoed[-1:] == [frames[-1]], [e[0] for e in echoed]
    assert gateway.counters()["rtp_concealed"] == 1
    sip.send(sip.request("BYE", "call-dtx", cseq=2, branch="z9hG4bKbye"))
    sip.expect(200)


async def test_a_caller_that_sends_only_comfort_noise_is_not_hung_up():
    # A caller whose pause carries comfort noise (RFC 3389, payload type 13), from its very first
    # packet: the noise keeps the call alive past `media_timeout_secs`, and none of it is echoed;
    # it does not latch the call's media (we do not offer it: anyone may send it), so it reaches
    # no receive state; the caller's first frame latches and is echoed, with no gap to conceal.
    gw = await start_gateway(codec_preferences=G711, media_timeout_secs=2.0)
    try:
        sip, rtp = SipPeer(gw.addr), RtpPeer()
        _, ok = place_call(sip, rtp, "call-cn")
        media = media_of(ok)
        seq, ts = 500, 0
        until = time.monotonic() + 3.5
        while time.monotonic() < until:
            rtp.sock.sendto(RtpPeer.packet(seq, ts, 13, bytes([60])), media)
            seq, ts = seq + 1, ts + 800
            time.sleep(0.1)
        while (data := sip.recv(timeout=0.05)) is not None:
            assert not data.startswith(b"BYE "), data.decode()
        c = gw.counters()
        assert (c["calls_timed_out"], c["active_calls"], c["rtp_invalid"]) == (0, 1, 0)
        assert c["rtp_received"] == 0
        speech = b"\x90" * 160
        rtp.sock.sendto(RtpPeer.packet(seq, ts, 0, speech, marker=True), media)
        p = rtp.recv_sound(timeout=5)
        assert p is not None and p.payload == speech
        assert gw.counters()["rtp_concealed"] == 0
        sip.send(sip.request("BYE", "call-cn", cseq=2, branch="z9hG4bKbye"))
        sip.expect(200)
    finally:
        await gw.server.shutdown()
