"""The telephony gateway against peers that send what they should not: malformed and unusual SIP
and SDP, requests the gateway cannot serve, strangers reusing a call's Call-ID, calls that never
settle, and RTP whose numbering jumps. Everything over loopback against a started gateway."""

from __future__ import annotations

import asyncio
import select
import shutil
import threading
import time
from pathlib import Path

import pytest

from helpers import wait_until
from telephony_peer import gateway  # noqa: F401  (the fixture)
from telephony_procs import (PTIME, LevelMissed, delay_windows, heard_call, level, lost, report,
                             retaken, window_ms)
from telephony_peer import (G711, RtpPeer, SipPeer, media_of, parse_response, place_call, sdp_offer,
                            start_gateway, to_tag_of)


def raw(sip: SipPeer, first: str, headers: list[str], body: bytes = b"", branch="z9hG4bKraw") -> bytes:
    """A request with the peer's Via and the given lines, sent as bytes exactly."""
    via = f"Via: SIP/2.0/UDP 127.0.0.1:{sip.port};branch={branch}"
    head = "\r\n".join([first, via, *headers])
    return head.encode() + b"\r\n\r\n" + body


def dialog(call_id: str, method: str = "OPTIONS", cseq: int = 1) -> list[str]:
    return ["From: <sip:alice@127.0.0.1>;tag=a1", "To: <sip:bot@127.0.0.1>", f"Call-ID: {call_id}",
            f"CSeq: {cseq} {method}"]


def invite_with(sip: SipPeer, call_id: str, sdp: str, extra: list[str] = ()) -> bytes:
    body = sdp.encode()
    return raw(sip, "INVITE sip:bot@127.0.0.1 SIP/2.0",
               dialog(call_id, "INVITE") + ["Content-Type: application/sdp", *extra,
                                            f"Content-Length: {len(body)}"], body, branch=f"z9hG4bK{call_id}")


def sdp(m_line="m=audio 40000 RTP/AVP 0", extra=(), c_line="c=IN IP4 127.0.0.1") -> str:
    return "\r\n".join(["v=0", "o=- 1 1 IN IP4 127.0.0.1", "s=-", c_line, "t=0 0", m_line, *extra]) + "\r\n"


OPT = "OPTIONS sip:bot@127.0.0.1 SIP/2.0"

# (name, datagram maker, expected status or None when it must be dropped, check of the answer)
CASES = [
    ("truncated mid-header", lambda s: raw(s, OPT, dialog("t1")[:2] + ["Call-I"]), None, None),
    ("truncated CSeq", lambda s: raw(s, OPT, dialog("t2")[:3] + ["CSeq: 1 OPTI"]), 400, None),
    ("folded headers", lambda s: raw(s, OPT, dialog("t3") + ["Subject: a", "  b", "\tc"]), 200, None),
    ("huge header", lambda s: raw(s, OPT, dialog("t4") + ["Subject: " + "x" * 60000]), 200, None),
    ("only a request line", lambda s: b"OPTIONS sip:bot@127.0.0.1 SIP/2.0\r\n\r\n", None, None),
    ("non-UTF-8 head", lambda s: raw(s, OPT, dialog("t5") + ["Subject: \xff"]).replace(b"\xc3\xbf", b"\xff"), None, None),
    ("repeated Call-ID", lambda s: raw(s, OPT, dialog("t6") + ["Call-ID: other"]), 400, None),
    ("repeated To", lambda s: raw(s, OPT, dialog("t7") + ["t: <sip:x@127.0.0.1>"]), 400, None),
    ("two differing Content-Lengths", lambda s: raw(s, OPT, dialog("t8") + ["Content-Length: 0", "l: 5"], b"hello"), 400, None),
    ("CSeq of another method", lambda s: raw(s, OPT, dialog("t9", "INVITE")), 400, None),
    ("unsupported method", lambda s: raw(s, "REGISTER sip:127.0.0.1 SIP/2.0", dialog("t10", "REGISTER")), 405,
     lambda r: r.header("Allow") == "INVITE, ACK, BYE, CANCEL, OPTIONS"),
    ("SIP version 3.0", lambda s: raw(s, "OPTIONS sip:bot@127.0.0.1 SIP/3.0", dialog("t11")), 505, None),
    ("tel URI", lambda s: raw(s, "OPTIONS tel:+15551234 SIP/2.0", dialog("t12")), 416, None),
    ("unknown Require", lambda s: raw(s, OPT, dialog("t13") + ["Require: 100rel, foo"]), 420,
     lambda r: r.header("Unsupported") == "100rel, foo"),
    ("Accept without SDP", lambda s: raw(s, OPT, dialog("t14") + ["Accept: text/html"]), 406,
     lambda r: r.header("Accept") == "application/sdp"),
    ("multipart body", lambda s: invite_with(s, "t15", sdp()).replace(b"application/sdp", b"multipart/mixed;boundary=x"), 415,
     lambda r: r.header("Accept") == "application/sdp"),
    ("binary body", lambda s: raw(s, "INVITE sip:bot@127.0.0.1 SIP/2.0", dialog("t16", "INVITE") + [
        "Content-Type: application/octet-stream", "Content-Length: 4"], b"\x00\xff\xfe\x80"), 415, None),
    ("non-UTF-8 SDP", lambda s: invite_with(s, "t17", sdp(extra=["a=tool:\xff"])).replace(b"\xc3\xbf", b"\xff"), 400, None),
    ("Content-Length beyond the datagram", lambda s: invite_with(s, "t18", sdp()).replace(b"Content-Length: ", b"Content-Length: 9"), 400, None),
    ("absurd media port", lambda s: invite_with(s, "t19", sdp("m=audio 70000 RTP/AVP 0")), 400, None),
    ("media port 0", lambda s: invite_with(s, "t20", sdp("m=audio 0 RTP/AVP 0")), 488, None),
    ("ptime 65535", lambda s: invite_with(s, "t21", sdp(extra=["a=ptime:65535"])), 488, None),
    ("ptime 0", lambda s: invite_with(s, "t22", sdp(extra=["a=ptime:0"])), 488, None),
    ("payload type 200", lambda s: invite_with(s, "t23", sdp("m=audio 40000 RTP/AVP 200", ["a=rtpmap:200 PCMU/8000"])), 488, None),
    ("only G.722", lambda s: invite_with(s, "t24", sdp("m=audio 40000 RTP/AVP 9")), 488, None),
    ("host name as media address", lambda s: invite_with(s, "t25", sdp(c_line="c=IN IP4 media.example")), 488, None),
    ("c= of two tokens", lambda s: invite_with(s, "t26", sdp(c_line="c=IN IP4")), 400, None),
    ("BYE for no call", lambda s: raw(s, "BYE sip:bot@127.0.0.1 SIP/2.0", dialog("t27", "BYE")), 481, None),
    ("ACK for no call", lambda s: raw(s, "ACK sip:bot@127.0.0.1 SIP/2.0", dialog("t28", "ACK")), None, None),
    ("CANCEL for no transaction", lambda s: raw(s, "CANCEL sip:bot@127.0.0.1 SIP/2.0", dialog("t28c", "CANCEL")), 481,
     lambda r: r.reason == "Call/Transaction Does Not Exist"),
    ("INVITE continuing a dialog never made",
     lambda s: invite_with(s, "t28i", sdp()).replace(b"To: <sip:bot@127.0.0.1>", b"To: <sip:bot@127.0.0.1>;tag=lk0"), 481,
     None),
    # RFC 4475 3.1.2.1: empty header parameters and list elements.
    ("Via ending ;;,;,, and Contact ending ;;;;",
     lambda s: invite_with(s, "t28e", sdp(), ['Contact: "Joe" <sip:joe@127.0.0.1>;;;;']).replace(
         b";branch=z9hG4bKt28e", b";;,;,,"), 400, None),
    ("Contact ending ;;;;", lambda s: invite_with(s, "t28f", sdp(), ["Contact: <sip:joe@127.0.0.1>;;;;"]), 400, None),
    ("To with an unclosed <", lambda s: raw(s, OPT, ["From: <sip:a@127.0.0.1>;tag=a1", "To: <s SIP/3.0",
                                                     "Call-ID: t28u", "CSeq: 1 OPTIONS"]), 400,
     lambda r: r.header("To") == "<s SIP/3.0"),
    ("ACK with an unclosed < in To", lambda s: raw(s, "ACK sip:bot@127.0.0.1 SIP/2.0", [
        "From: <sip:a@127.0.0.1>;tag=a1", "To: <s SIP/3.0", "Call-ID: t28v", "CSeq: 1 ACK"]), None, None),
    ("tag with spaces around =", lambda s: raw(s, OPT, ["From: <sip:a@127.0.0.1>;tag=a1", "To: <sip:bot@127.0.0.1> ; tag = b2",
                                                         "Call-ID: t29", "CSeq: 1 OPTIONS"]), 200,
     lambda r: r.header("To") == "<sip:bot@127.0.0.1> ; tag = b2"),
    ("quoted display name holding <, ; and tag=", lambda s: raw(s, OPT, [
        "From: <sip:a@127.0.0.1>;tag=a1", 'To: "Bob \\"<\\"; tag=x" <sip:bot@127.0.0.1>', "Call-ID: t30",
        "CSeq: 1 OPTIONS"]), 200,
     lambda r: r.header("To") == '"Bob \\"<\\"; tag=x" <sip:bot@127.0.0.1>;tag=larkspindle'),
]


async def test_malformed_and_unusual_requests_are_answered_or_dropped_and_the_gateway_goes_on(gateway):
    sip = SipPeer(gateway.addr)
    for i, (name, make, status, check) in enumerate(CASES):
        sip.send(make(sip))
        if status is None:
            assert sip.recv(timeout=0.2) is None, name
        else:
            r = sip.expect(status)
            if check is not None:
                assert check(r), (name, r.raw.decode())
        # Whatever came before, a plain OPTIONS is still answered.
        sip.send(sip.request("OPTIONS", f"alive-{i}", branch=f"z9hG4bKalive{i}"))
        assert sip.expect(200).header("Call-ID") == f"alive-{i}", name
    c = gateway.counters()
    assert c["calls_accepted"] == 0 and c["calls_failed"] == 0
    assert c["leased_rtp_ports"] == 0 and c["registered_calls"] == 0


async def test_reinvite_is_taken_only_from_the_peer_within_the_dialog(gateway):
    sip, rtp = SipPeer(gateway.addr), RtpPeer()
    _, ok = place_call(sip, rtp, "call-ri")
    media = media_of(ok)
    for _ in range(5):
        rtp.recv()
    rtp.send_frame(media, b"\x81" * 160)
    assert rtp.recv_sound().payload == b"\x81" * 160
    # A stranger with the Call-ID and both tags: not answered, nothing taken over.
    thief, thief_rtp = SipPeer(gateway.addr, host="127.0.0.2"), RtpPeer("127.0.0.2")
    to_tagged = [sip.dialog_to("call-ri")]
    thief.send(thief.request("INVITE", "call-ri", cseq=2, branch="z9hG4bKthief",
                             body=sdp_offer(thief_rtp.port, ip="127.0.0.2"), omit=("To",), extra=to_tagged))
    assert thief.recv(timeout=0.3) is None
    # (Answers leave in the order the requests came: the next one the thief gets is this.)
    thief.send(thief.request("OPTIONS", "after-thief", branch="z9hG4bKopt"))
    assert thief.expect(200).header("Call-ID") == "after-thief"
    # The caller's own address outside the dialog (no To tag): 481.
    sip.send(sip.request("INVITE", "call-ri", cseq=3, branch="z9hG4bKnotag", body=sdp_offer(rtp.port)))
    assert sip.expect(481).reason == "Call/Transaction Does Not Exist"
    rtp.send_frame(media, b"\x82" * 160)
    assert rtp.recv_sound().payload == b"\x82" * 160  # the call's media still flows to the caller
    assert thief_rtp.recv(timeout=0.2) is None
    c = gateway.counters()
    assert c["foreign_reinvite"] == 2 and c["calls_accepted"] == 1 and c["active_calls"] == 1
    # Within the dialog the caller may re-INVITE.
    sip.send(sip.request("INVITE", "call-ri", cseq=4, branch="z9hG4bKre", body=sdp_offer(rtp.port),
                         omit=("To",), extra=to_tagged))
    sip.expect(200)
    sip.send(sip.request("BYE", "call-ri", cseq=5, branch="z9hG4bKbye"))
    sip.expect(200)
    await wait_until(lambda: gateway.counters()["leased_rtp_ports"] == 0)


def next_for(sip: SipPeer, call_id: str, timeout: float = 10.0):
    """The next response to `sip` about `call_id`, passing over those about its other calls (an
    answer that is never ACKed comes again)."""
    deadline = time.monotonic() + timeout
    while True:
        data = sip.recv(max(deadline - time.monotonic(), 0.01))
        assert data is not None, f"no response about {call_id} within {timeout}s"
        r = parse_response(data)
        if r.header("Call-ID") == call_id:
            return r


async def test_a_held_invite_cannot_take_over_the_call_that_took_its_call_id():
    # On an open gateway a stranger fills its share of the calls awaiting their ACK (2 of 8), so
    # its next INVITE is held for those ACKs; meanwhile the caller sets up a call under the
    # Call-ID that INVITE named. Taken up again, the held INVITE is a re-INVITE from outside the
    # call: 481 and counted, no 200 with the call's tag, and the call's media stays the caller's.
    gw = await start_gateway(codec_preferences=G711, max_active_calls=8)
    stranger, share_rtp = SipPeer(gw.addr, host="127.0.0.2"), RtpPeer("127.0.0.2")
    stranger_rtp = RtpPeer("127.0.0.2")
    caller, rtp = SipPeer(gw.addr), RtpPeer()
    try:
        for i in range(2):
            stranger.send(stranger.request("INVITE", f"share-{i}", branch=f"z9hG4bKshare{i}",
                                           body=sdp_offer(share_rtp.port, ip="127.0.0.2")))
            assert next_for(stranger, f"share-{i}").status == 100
            assert next_for(stranger, f"share-{i}").status == 200
        stranger.send(stranger.request("INVITE", "victim", branch="z9hG4bKheld",
                                       body=sdp_offer(stranger_rtp.port, ip="127.0.0.2")))
        assert next_for(stranger, "victim").status == 100
        _, ok = place_call(caller, rtp, "victim")
        held = next_for(stranger, "victim")
        assert (held.status, held.reason) == (481, "Call/Transaction Does Not Exist"), held.raw.decode()
        assert to_tag_of(held.header("To")) != caller.to_tags["victim"]
        # The stranger ACKs its refusal, as a user agent does: that ACK is the refusal's, not an
        # attempt on the call (requests are handled in the order they come: the OPTIONS after it
        # is answered once the ACK was handled).
        stranger.send(stranger.request("ACK", "victim", branch="z9hG4bKheld", omit=("To",),
                                       extra=[f"To: {held.header('To')}"]))
        stranger.send(stranger.request("OPTIONS", "after-ack", branch="z9hG4bKafterack"))
        assert next_for(stranger, "after-ack").status == 200
        media = media_of(ok)
        for _ in range(5):
            rtp.recv()
        for i in range(3):
            rtp.send_frame(media, bytes([0xB0 + i]) * 160)
            assert rtp.recv_sound().payload == bytes([0xB0 + i]) * 160, i
        assert stranger_rtp.recv(timeout=0.2) is None
        c = gw.counters()
        assert (c["foreign_reinvite"], c["calls_accepted"], c["calls_refused"]) == (1, 3, 0), c
        assert c["foreign_ack"] == 0, c
        caller.send(caller.request("BYE", "victim", cseq=2, branch="z9hG4bKbye"))
        caller.expect(200)
    finally:
        for p in (stranger, share_rtp, stranger_rtp, caller, rtp):
            p.close()
        await gw.server.shutdown()


def branch_of(r) -> str:
    """The branch of a response's (top) Via: which INVITE it answers."""
    return r.header("Via").split(";branch=", 1)[1].split(";", 1)[0]


async def test_held_invites_sharing_a_new_call_id_give_the_call_to_exactly_one():
    # One source's INVITEs with one new Call-ID and ten branches, all held for the source's ACK
    # (its share of the calls awaiting their ACK, 1 of 4 here, is taken), then released together
    # by that ACK: exactly one gets the call; each other one finds it registered and gets 481,
    # counted as a re-INVITE from outside the call's dialog. Never a 500 or a failed call, in
    # every round.
    rounds, copies = 20, 10
    gw = await start_gateway(codec_preferences=G711, max_active_calls=4)
    try:
        for rnd in range(rounds):
            # A source of its own each round, so that the rounds do not add up in one source's
            # share of the transaction table.
            sip = SipPeer(gw.addr, host=f"127.0.0.{20 + rnd}")
            try:
                blocker, shared = f"blocker-{rnd}", f"shared-{rnd}"
                sip.send(sip.request("INVITE", blocker, branch=f"z9hG4bKb{rnd}", body=sdp_offer(40000)))
                assert next_for(sip, blocker).status == 100
                answer = next_for(sip, blocker)
                assert answer.status == 200, answer.raw.decode()
                sip.to_tags[blocker] = to_tag_of(answer.header("To"))
                for k in range(copies):
                    sip.send(sip.request("INVITE", shared, branch=f"z9hG4bKs{rnd}x{k}",
                                         body=sdp_offer(40000)))
                # Each one passed the receive loop (its 100 Trying) and is held.
                for _ in range(copies):
                    assert next_for(sip, shared).status == 100
                sip.send(sip.request("ACK", blocker, branch=f"z9hG4bKa{rnd}"))
                finals = {}  # by branch (an unACKed 200 comes again)
                while len(finals) < copies:
                    r = next_for(sip, shared)
                    if r.status >= 200:
                        finals.setdefault(branch_of(r), r)
                statuses = sorted(r.status for r in finals.values())
                assert statuses == [200] + [481] * (copies - 1), (rnd, statuses)
                winner = next(r for r in finals.values() if r.status == 200)
                sip.to_tags[shared] = to_tag_of(winner.header("To"))
                assert all(to_tag_of(r.header("To")) != sip.to_tags[shared]
                           for r in finals.values() if r.status == 481)
                sip.send(sip.request("ACK", shared, branch=f"z9hG4bKa{rnd}s"))
                for n, call_id in enumerate((blocker, shared)):
                    sip.send(sip.request("BYE", call_id, cseq=2, branch=f"z9hG4bKbye{rnd}x{n}"))
                await wait_until(lambda: gw.counters()["registered_calls"] == 0)
            finally:
                sip.close()
        c = gw.counters()
        assert (c["calls_accepted"], c["foreign_reinvite"], c["calls_failed"]) == (
            2 * rounds, (copies - 1) * rounds, 0), c
    finally:
        await gw.server.shutdown()


async def test_an_ack_from_another_address_is_ignored_logged_and_counted(gateway, capfd):
    # Someone on another address who learned the dialog (Call-ID and both tags) ACKs the call's
    # answer: the call takes no ACK from there (its 200 OK goes on being resent until the
    # caller's own ACK), and the attempt is logged and counted, as a BYE or re-INVITE from
    # another address is. An ACK that names no call is not an attempt on one.
    sip, rtp = SipPeer(gateway.addr), RtpPeer()
    stranger = SipPeer(gateway.addr, host="127.0.0.2")
    try:
        sip.send(sip.request("INVITE", "call-ack", body=sdp_offer(rtp.port)))
        sip.expect(200)
        stranger.to_tags["call-ack"] = sip.to_tags["call-ack"]
        stranger.send(stranger.request("ACK", "call-ack", branch="z9hG4bKforged"))
        stranger.send(stranger.request("ACK", "no-such-call", branch="z9hG4bKnone"))
        # The line is written before the count moves: read once the count shows (reading the
        # captured output while the gateway writes to it could lose a line).
        await wait_until(lambda: gateway.counters()["foreign_ack"] == 1)
        assert ("SIP: Ignoring ACK for Call-ID: call-ack from "
                f"127.0.0.2:{stranger.port}, not the call's peer") in capfd.readouterr().err
        # The answer's resends and the ACKs are handled on one thread: whatever was resent
        # before the stranger's ACK is queued already, so a 200 after those proves the call
        # still awaits its ACK.
        while sip.recv(timeout=0.01) is not None:
            pass
        assert sip.expect(200).header("Call-ID") == "call-ack"
        sip.send(sip.request("ACK", "call-ack", branch="z9hG4bKack"))
        stranger.send(stranger.request("OPTIONS", "after", branch="z9hG4bKafter"))
        assert stranger.expect(200).header("Call-ID") == "after"  # the ACKs above were handled
        c = gateway.counters()
        assert (c["foreign_ack"], c["foreign_bye_cancel"], c["foreign_reinvite"]) == (1, 0, 0), c
        assert stranger.recv(timeout=0.2) is None  # an ACK is never answered
        sip.send(sip.request("BYE", "call-ack", cseq=2, branch="z9hG4bKbye"))
        sip.expect(200)
    finally:
        for p in (sip, rtp, stranger):
            p.close()


async def test_an_rtp_datagram_longer_than_the_gateway_reads_is_dropped_and_counted(gateway):
    # 2,000 bytes behind a valid RTP header, more than the gateway reads of a datagram (1,500):
    # what it would read is a piece, so the datagram is counted invalid and never reaches the
    # session. The caller's next packet, with the same sequence number, is heard.
    sip, rtp = SipPeer(gateway.addr), RtpPeer()
    try:
        _, ok = place_call(sip, rtp, "call-long")
        media = media_of(ok)
        for _ in range(5):
            rtp.recv()
        rtp.send_frame(media, b"\x81" * 160)  # latches
        assert rtp.recv_sound().payload == b"\x81" * 160
        invalid = gateway.counters()["rtp_invalid"]
        rtp.sock.sendto(RtpPeer.packet(rtp.seq, rtp.ts, 0, b"\x90" * 2000), media)
        await wait_until(lambda: gateway.counters()["rtp_invalid"] == invalid + 1)
        rtp.send_frame(media, b"\x91" * 160)
        assert rtp.recv_sound().payload == b"\x91" * 160
        assert gateway.counters()["rtp_received"] == 2
        sip.send(sip.request("BYE", "call-long", cseq=2, branch="z9hG4bKbye"))
        sip.expect(200)
    finally:
        sip.close()
        rtp.close()


async def test_a_sip_datagram_longer_than_the_gateway_reads_is_dropped_not_read_cut():
    # Over IPv6 a datagram carries up to 65,527 bytes, more than the gateway reads of one (65,507,
    # the most IPv4 carries): it is counted and dropped, never answered from the piece read.
    # One of the largest size read is answered.
    gw = await start_gateway(host="::1", codec_preferences=G711)
    sip = SipPeer(gw.addr, host="::1")
    try:
        def options(call_id: str, size: int) -> bytes:
            plain = sip.request("OPTIONS", call_id, branch=f"z9hG4bK{call_id}")
            pad = b"x" * (size - len(plain) - len(b"\r\nSubject: "))
            data = plain.replace(b"\r\nContent-Length", b"\r\nSubject: " + pad + b"\r\nContent-Length")
            assert len(data) == size
            return data

        sip.send(options("largest", 65507))
        assert sip.expect(200).header("Call-ID") == "largest"
        sip.send(options("too-long", 65527))
        sip.send(sip.request("OPTIONS", "after", branch="z9hG4bKafter"))
        assert sip.expect(200).header("Call-ID") == "after"  # answers leave in order
        c = gw.counters()
        assert (c["sip_oversized"], c["sip_malformed"]) == (1, 0), c
    finally:
        sip.close()
        await gw.server.shutdown()


async def test_a_stop_while_punching_ends_the_call_at_once(gateway):
    # At 120 ms a packet, the five opening silence packets take 600 ms; a BYE right after the
    # 200 must not wait for them.
    sip, rtp = SipPeer(gateway.addr), RtpPeer()
    _, ok = place_call(sip, rtp, "call-punch", ptime=120)
    assert "a=ptime:120\r\n" in ok.body
    sip.send(sip.request("BYE", "call-punch", cseq=2, branch="z9hG4bKbye"))
    sip.expect(200)
    await wait_until(lambda: gateway.counters()["leased_rtp_ports"] == 0)
    silence = []
    while (p := rtp.recv(timeout=0.3)) is not None:
        silence.append(p)
    assert len(silence) < 5 and all(len(p.payload) == 960 for p in silence)


async def test_comfort_noise_from_another_address_does_not_take_the_callers_media(gateway):
    # Comfort noise (payload type 13, not in our answer) from another port of the caller's host,
    # before the caller's first packet: it may not latch the call. The caller's first frame
    # does, and every echo and every packet after it go to the caller; the intruder gets nothing.
    sip, rtp, intruder = SipPeer(gateway.addr), RtpPeer(), RtpPeer()
    _, ok = place_call(sip, rtp, "call-cn-intruder")
    media = media_of(ok)
    for i in range(3):
        intruder.sock.sendto(RtpPeer.packet(7000 + i, 800 * i, 13, bytes([60]), ssrc=0x666),
                             media)
    for i in range(3):
        rtp.send_frame(media, bytes([0x90 + i]) * 160)
        assert rtp.recv_sound().payload == bytes([0x90 + i]) * 160, i
    # The intruder's noise once the call is latched: a stranger's, and still nothing comes back.
    intruder.sock.sendto(RtpPeer.packet(7003, 2400, 13, bytes([60]), ssrc=0x666), media)
    rtp.send_frame(media, b"\x95" * 160)
    assert rtp.recv_sound().payload == b"\x95" * 160
    assert intruder.recv(timeout=0.3) is None
    c = gateway.counters()
    assert (c["rtp_stranger"], c["rtp_invalid"], c["rtp_received"]) == (1, 0, 4), c
    sip.send(sip.request("BYE", "call-cn-intruder", cseq=2, branch="z9hG4bKbye"))
    sip.expect(200)
    for p in (sip, rtp, intruder):
        p.close()


async def test_a_sequence_jump_does_not_mute_the_caller(gateway):
    sip, rtp = SipPeer(gateway.addr), RtpPeer()
    _, ok = place_call(sip, rtp, "call-jump")
    media = media_of(ok)
    for _ in range(5):
        rtp.recv()
    for i in range(3):
        rtp.send_frame(media, bytes([0x90 + i]) * 160)
        assert rtp.recv_sound().payload == bytes([0x90 + i]) * 160
    # One stray packet far ahead, then the caller goes on: still heard.
    rtp.sock.sendto(RtpPeer.packet(rtp.seq + 1500, rtp.ts, 0, b"\xaa" * 160), media)
    rtp.send_frame(media, b"\x95" * 160)
    assert rtp.recv_sound().payload == b"\x95" * 160
    # The caller restarts its numbering far away: heard again from the second packet on.
    rtp.seq += 30000
    echoed = []
    for i in range(6):
        rtp.send_frame(media, bytes([0xa0 + i]) * 160)
    while (p := rtp.recv_sound(timeout=5)) is not None:
        echoed.append(p.payload[0])
        if echoed[-1] == 0xa5:
            break
    assert echoed[-4:] == [0xa2, 0xa3, 0xa4, 0xa5], [hex(b) for b in echoed]
    sip.send(sip.request("BYE", "call-jump", cseq=2, branch="z9hG4bKbye"))
    sip.expect(200)


async def test_calls_that_never_settle_are_ended_and_freed():
    # One call whose media stops (it was ACKed, then no RTP) and one whose ACK never comes: each
    # is ended with a BYE and frees its slot, session and port, so real callers get in again.
    gw = await start_gateway(codec_preferences=G711, max_active_calls=2, media_timeout_secs=1.0)
    try:
        quiet, quiet_rtp = SipPeer(gw.addr), RtpPeer()
        place_call(quiet, quiet_rtp, "call-quiet")
        lost, lost_rtp = SipPeer(gw.addr), RtpPeer()
        invited = time.monotonic()
        lost.send(lost.request("INVITE", "call-noack", body=sdp_offer(lost_rtp.port)))
        media = media_of(lost.expect(200))
        newcomer = SipPeer(gw.addr)
        newcomer.send(newcomer.request("INVITE", "call-new", body=sdp_offer(RtpPeer().port)))
        assert newcomer.expect(486).reason == "Busy Here"
        # The un-ACKed call keeps its media flowing, so only the ACK rule can end it. The RTP
        # goes out from a thread of its own: a test loop stalled for a second by a loaded machine
        # would otherwise let the 1 s media time-out end the call instead.
        stop = threading.Event()

        def keep_sending():
            while not stop.is_set():
                lost_rtp.send_frame(media, b"\x81" * 160)
                stop.wait(0.02)

        sender = threading.Thread(target=keep_sending, daemon=True)
        sender.start()
        byes = {}
        try:
            while len(byes) < 2:
                assert time.monotonic() - invited < 60, f"BYEs so far: {byes}"
                ready, _, _ = select.select([quiet.sock, lost.sock], [], [], 0.5)
                for peer in (quiet, lost):
                    if peer.sock in ready:
                        data, _ = peer.sock.recvfrom(65535)
                        if data.startswith(b"BYE "):
                            byes[parse_request(data)[1]["call-id"]] = time.monotonic() - invited
                await asyncio.sleep(0)
        finally:
            stop.set()
            sender.join()
        assert byes["call-quiet"] < byes["call-noack"]
        assert byes["call-noack"] > 30, byes  # not before 64 x T1 = 32 s
        assert gw.counters()["rtp_received"] > 100
        await wait_until(lambda: gw.counters()["leased_rtp_ports"] == 0)
        c = gw.counters()
        assert c["calls_timed_out"] == 2 and c["active_calls"] == 0 and c["registered_calls"] == 0
        newcomer.send(newcomer.request("INVITE", "call-new", branch="z9hG4bKagain", body=sdp_offer(RtpPeer().port)))
        newcomer.expect(200)
    finally:
        await gw.server.shutdown()


def parse_request(data: bytes) -> tuple[str, dict[str, str]]:
    head = data.decode().split("\r\n\r\n", 1)[0].split("\r\n")
    return head[0], {k.lower(): v for k, v in (line.split(": ", 1) for line in head[1:])}


# ---- a call belongs to its dialog --------------------------------------------------------------

async def test_a_call_cannot_be_taken_over_from_the_callers_address(gateway):
    # Someone on the caller's IP address (another port) who knows the Call-ID and the caller's
    # From tag, but not the gateway's random To tag: every request of theirs gets 481, and the
    # call, its media included, stays the caller's.
    sip, rtp = SipPeer(gateway.addr), RtpPeer()
    _, ok = place_call(sip, rtp, "call-take")
    media = media_of(ok)
    for _ in range(5):
        rtp.recv()
    mallory, mallory_rtp = SipPeer(gateway.addr), RtpPeer()
    guessed = f"To: <sip:bot@127.0.0.1:{gateway.port}>;tag=larkspindle"
    attempts = [
        # BYE with a wrong From tag and no To tag
        mallory.request("BYE", "call-take", cseq=7, branch="z9hG4bKm1", omit=("From",),
                        extra=[f"From: <sip:alice@127.0.0.1:{sip.port}>;tag=mallory"]),
        # BYE with the caller's From tag and a guessed To tag
        mallory.request("BYE", "call-take", cseq=8, branch="z9hG4bKm2", omit=("To",), extra=[guessed]),
        # re-INVITE moving the media to Mallory, with the caller's From tag and a guessed To tag
        mallory.request("INVITE", "call-take", cseq=9, branch="z9hG4bKm3", body=sdp_offer(mallory_rtp.port),
                        omit=("To",), extra=[guessed]),
        # re-INVITE with no To tag at all
        mallory.request("INVITE", "call-take", cseq=10, branch="z9hG4bKm4", body=sdp_offer(mallory_rtp.port)),
    ]
    for i, attempt in enumerate(attempts):
        mallory.send(attempt)
        assert mallory.expect(481).reason == "Call/Transaction Does Not Exist", i
        rtp.send_frame(media, bytes([0xA0 + i]) * 160)
        assert rtp.recv_sound().payload == bytes([0xA0 + i]) * 160, i
    assert mallory_rtp.recv(timeout=0.3) is None
    c = gateway.counters()
    assert (c["calls_accepted"], c["active_calls"], c["calls_ended"]) == (1, 1, 0), c
    # Within the dialog (both tags) the caller ends the call.
    sip.send(sip.request("BYE", "call-take", cseq=2, branch="z9hG4bKbye"))
    sip.expect(200)
    await wait_until(lambda: gateway.counters()["leased_rtp_ports"] == 0)


async def test_a_cancel_acts_only_on_the_invite_transaction_it_names(gateway):
    sip, rtp = SipPeer(gateway.addr), RtpPeer()
    _, ok = place_call(sip, rtp, "call-cx")
    media = media_of(ok)
    for _ in range(5):
        rtp.recv()
    # Same Call-ID, another branch: no such INVITE transaction.
    sip.send(sip.request("CANCEL", "call-cx", cseq=1, branch="z9hG4bKother"))
    assert sip.expect(481).reason == "Call/Transaction Does Not Exist"
    rtp.send_frame(media, b"\x85" * 160)
    assert rtp.recv_sound().payload == b"\x85" * 160
    assert gateway.counters()["active_calls"] == 1
    sip.send(sip.request("BYE", "call-cx", cseq=2, branch="z9hG4bKbye"))
    sip.expect(200)


class Burst:
    """INVITEs from several sockets at once, each resent (same transaction) until it has a final
    answer, as a user agent does over UDP; the final answers by Call-ID."""

    def __init__(self, gateway, hosts, per_host):
        self.peers = [SipPeer(gateway.addr, host=h) for h in hosts]
        self.invites = {}
        for k, peer in enumerate(self.peers):
            for i in range(per_host):
                call_id = f"burst-{k}-{i}"
                self.invites[call_id] = (peer, peer.request("INVITE", call_id, branch=f"z9hG4bK{call_id}",
                                                            body=sdp_offer(40000 + 2 * k)))
        self.finals = {}

    def run(self, timeout=90.0):
        for peer, data in self.invites.values():
            peer.send(data)
        deadline = time.monotonic() + timeout
        resend = time.monotonic() + 2
        socks = {p.sock: p for p in self.peers}
        while len(self.finals) < len(self.invites):
            assert time.monotonic() < deadline, f"{len(self.finals)} of {len(self.invites)} answered"
            ready, _, _ = select.select(list(socks), [], [], 0.5)
            for s in ready:
                r = parse_response(s.recv(65535))
                if r.status >= 200:
                    self.finals.setdefault(r.header("Call-ID"), r)
            if time.monotonic() >= resend:
                for call_id, (peer, data) in self.invites.items():
                    if call_id not in self.finals:
                        peer.send(data)
                resend = time.monotonic() + 2
        return self.finals

    def statuses(self):
        out = {}
        for r in self.finals.values():
            out[r.status] = out.get(r.status, 0) + 1
        return out


@pytest.mark.parametrize("hosts", [["127.0.0.1"], [f"127.0.0.{10 + k}" for k in range(8)]],
                         ids=["one socket", "eight addresses"])
async def test_the_call_limit_holds_under_a_burst(hosts):
    # 200 INVITEs at once, none ACKed, with room for 4 calls: never more than 4 are taken, and
    # every INVITE gets a final answer. From eight addresses the per-source bound (1 call
    # awaiting its ACK per address here) leaves the call limit itself to decide.
    gw = await start_gateway(codec_preferences=G711, max_active_calls=4)
    try:
        burst = Burst(gw, hosts, 200 // len(hosts))
        burst.run()
        statuses = burst.statuses()
        assert set(statuses) <= {200, 486, 503}, statuses
        c = gw.counters()
        assert statuses.get(200, 0) == c["calls_accepted"] <= 4, (statuses, c)
        assert c["registered_calls"] <= 4
        if len(hosts) > 1:
            assert statuses[200] == 4, statuses
        for r in burst.finals.values():
            if r.status == 503:
                assert r.header("Retry-After") == "5"
    finally:
        await gw.server.shutdown()


@pytest.mark.skipif(shutil.which("sipp") is None, reason="sipp is not installed")
async def test_one_source_flooding_invites_cannot_lock_out_other_callers(tmp_path):
    # 1,100 INVITEs from one address that never ACKs: it gets its share of the calls awaiting an
    # ACK (2 of 8 here) and of the transaction table, the rest 503 with Retry-After; meanwhile a
    # real user agent on another address places a call with audio and ends it.
    from test_telephony_sipp import run_sipp, scenario_with_wav, assert_one_success

    gw = await start_gateway(codec_preferences=G711, max_active_calls=8)
    try:
        flood = Burst(gw, ["127.0.0.2"], 1100)
        flood.run()
        assert flood.statuses() == {200: 2, 503: 1098}, flood.statuses()
        assert all(r.header("Retry-After") == "5" for r in flood.finals.values() if r.status == 503)
        assert gw.counters()["registered_calls"] == 2
        stats = await run_sipp(scenario_with_wav("call_pcmu.xml", tmp_path, "pcmu"), gw.port, tmp_path)
        assert_one_success(stats)
        assert gw.counters()["rtp_received"] > 0
    finally:
        await gw.server.shutdown()


def set_up_together(sip: SipPeer, call_ids: list[str], ack_at_once: bool, timeout=60.0) -> dict:
    """INVITEs for every call at once from one socket, each resent (same transaction) until it
    has a final answer; each 200 is ACKed when it comes (`ack_at_once`) or only once every INVITE
    has its final answer. The final statuses by Call-ID."""
    invites = {c: sip.request("INVITE", c, branch=f"z9hG4bK{c}", body=sdp_offer(40000)) for c in call_ids}
    for data in invites.values():
        sip.send(data)
    finals = {}
    deadline = time.monotonic() + timeout
    resend = time.monotonic() + 2
    while len(finals) < len(call_ids):
        assert time.monotonic() < deadline, finals
        data = sip.recv(0.5)
        if data is not None and data.startswith(b"SIP/2.0 "):
            r = parse_response(data)
            call_id = r.header("Call-ID")
            if r.status >= 200 and call_id not in finals:
                finals[call_id] = r.status
                if r.status == 200:
                    sip.to_tags[call_id] = to_tag_of(r.header("To"))
                    if ack_at_once:
                        sip.send(sip.request("ACK", call_id, branch=f"z9hG4bKack{call_id}"))
        if time.monotonic() >= resend:
            for c, data in invites.items():
                if c not in finals:
                    sip.send(data)
            resend = time.monotonic() + 2
    if not ack_at_once:
        for c, status in finals.items():
            if status == 200:
                sip.send(sip.request("ACK", c, branch=f"z9hG4bKack{c}"))
    return finals


@pytest.mark.parametrize("listed, ack_at_once", [(True, False), (False, True)],
                         ids=["listed trunk, ACKs after every answer", "open gateway, ACK at once"])
async def test_calls_set_up_together_from_one_address_all_get_through(listed, ack_at_once):
    # A trunk sends every call from one address: with room for 4 calls, 4 INVITEs at once all get
    # their call, whether the allow-list names the trunk (which may hold its ACKs until every
    # answer is in) or the gateway is open and the peer ACKs each answer as it comes.
    kw = {"allowed_peers": ["127.0.0.1"]} if listed else {}
    gw = await start_gateway(codec_preferences=G711, max_active_calls=4, **kw)
    sip = SipPeer(gw.addr)
    try:
        call_ids = [f"together-{i}" for i in range(4)]
        assert set_up_together(sip, call_ids, ack_at_once) == {c: 200 for c in call_ids}
        await wait_until(lambda: gw.counters()["active_calls"] == 4)
        assert gw.counters()["calls_accepted"] == 4
    finally:
        sip.close()
        await gw.server.shutdown()


async def test_invites_from_a_listed_address_that_never_ack_do_not_lock_out_the_trunk():
    # Anyone can send UDP with the trunk's address: INVITEs from it that never ACK take no more
    # than the call limit would let them take anyway, and the trunk's own call still goes through.
    gw = await start_gateway(codec_preferences=G711, max_active_calls=8, allowed_peers=["127.0.0.1"])
    spoof, trunk, rtp = SipPeer(gw.addr), SipPeer(gw.addr), RtpPeer()
    try:
        for i in range(7):
            spoof.send(spoof.request("INVITE", f"spoof-{i}", branch=f"z9hG4bKspoof{i}", body=sdp_offer(40000)))
            spoof.expect(200)
        _, ok = place_call(trunk, rtp, "trunk-call")
        assert ok.status == 200
        assert gw.counters()["registered_calls"] == 8
    finally:
        for p in (spoof, trunk, rtp):
            p.close()
        await gw.server.shutdown()


# ---- forgers beside a caller, end to end --------------------------------------------------------

# A forger sends from the caller's own address and port with its SSRC (spoofed, or on the path)
# while the caller, in a process of its own, goes on; the gateway in another. Whatever the forger
# sends, at least 95 % of the caller's frames from the forger's start on are heard, and 1 s after
# it stops the echo delay is what it was before it began (within 50 ms: the caller's jitter).
KEPT = 0.95
STANDS = 0.05
CALLER_JITTER = {"from": 0.0, "to": 99.0, "kind": "uniform", "low": 0.0, "high": 0.1}

# (seconds, the caller's options, the forger's span [from, to] from the call's start)
FORGERS = [
    pytest.param(14.0, {"seed": 7, "jitter": CALLER_JITTER,
                        "forge": {"kind": "behind", "behind": 0.15, "from": 2.0, "to": 10.0,
                                  "rate": 25}},
                 id="number-plus-2-150ms-behind-under-0-100ms-jitter"),
    pytest.param(11.0, {"forge": {"kind": "ratchet", "step": 0.15, "from": 2.0, "to": 5.0,
                                  "rate": 25}},
                 id="a-ratchet-150ms-further-each"),
    pytest.param(13.0, {"seed": 5, "forge": {"kind": "next", "ahead": [0.05, 0.15], "from": 2.0,
                                             "to": 10.0, "rate": 5}},
                 id="next-number-50-150ms-ahead-5-a-second"),
    pytest.param(10.0, {"dtx": {"talk": 1.0, "pause": 1.0},
                        "forge": {"kind": "run", "count": 3, "rate": 50, "ahead": [1.0, 1.0],
                                  "from": 3.4}},
                 id="3-agreeing-packets-in-a-dtx-pause"),
    pytest.param(10.0, {"dtx": {"talk": 1.0, "pause": 1.0},
                        "forge": {"kind": "run", "count": 100, "rate": 50, "ahead": [1.0, 1.0],
                                  "from": 3.4}},
                 id="agreeing-packets-from-a-dtx-pause-on-through-a-talkspurt"),
]


def span_of(forge: dict) -> tuple[float, float]:
    """When a forger sends, from the call's start."""
    if forge.get("kind") == "run":
        return forge["from"], forge["from"] + forge["count"] / forge["rate"]
    return forge["from"], forge["to"]


@pytest.mark.parametrize("seconds,options", FORGERS)
@retaken
def test_a_forger_on_the_callers_address_leaves_the_caller_heard(seconds, options):
    r, counters, expected = heard_call(seconds, options)
    begin, end = span_of(options["forge"])
    since = [i for i in expected if i * PTIME >= begin]
    missing = lost(r, since)
    windows = delay_windows(r, expected)
    before = level(windows, 0.5, begin)
    standing = {t: d for t, d in windows.items() if t >= end + 1.0 and abs(d - before) > STANDS}
    msg = report("forger", options=options, heard=len(since) - len(missing), of=len(since),
                 lost_frames=missing[:30], forged=r["forged"], forged_echoed=r["forged_back"],
                 rtp_late=counters["rtp_late"], rtp_stray=counters["rtp_stray"],
                 rtp_concealed=counters["rtp_concealed"], before_ms=round(before * 1000, 1),
                 standing_ms={f"{t:g}": round(d * 1000, 1) for t, d in standing.items()},
                 windows_ms=window_ms(windows, 0, seconds))
    assert len(since) - len(missing) >= KEPT * len(since), msg
    if standing:
        raise LevelMissed(f"{msg}\nthe echo delay stands")


def test_comfort_noise_from_another_port_before_the_caller_leaves_the_caller_heard():
    # The row end to end: three comfort-noise packets from another port of the caller's host
    # just before its first packet; every later packet of the call goes to the caller.
    r, counters, expected = heard_call(6.0, {"intruder": 3})
    missing = lost(r, expected)
    msg = report("intruder", heard=len(expected) - len(missing), of=len(expected),
                 intruder_got=r["intruder_got"], rtp_stranger=counters["rtp_stranger"])
    assert r["intruder_got"] == 0, msg
    assert len(expected) - len(missing) >= KEPT * len(expected), msg
