// Configuration, SIP messages, SDP offer/answer and the transport's INVITE handling.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/text.h"
#include "larkspindle/telephony/config.h"
#include "larkspindle/telephony/sdp.h"
#include "larkspindle/telephony/server.h"
#include "larkspindle/telephony/sip.h"
#include "larkspindle/telephony/sip_transport.h"
#include "larkspindle/telephony/transaction.h"
#include "larkspindle/telephony/user_agent_core.h"

namespace larkspindle::telephony {
namespace {

TEST(TelephonyConfig, ValidationReportsTheFirstFailingCheck) {
  struct Case {
    std::function<void(TelephonyConfig&)> change;
    std::string message;  // empty: passes
  };
  const std::vector<Case> cases = {
      {[](auto&) {}, ""},
      {[](auto& c) { c.sip_bind_address = "0.0.0.0"; },
       "sip_bind_address is invalid: invalid socket address"},
      {[](auto& c) { c.sip_bind_address = "0.0.0.0:sip"; },
       "sip_bind_address is invalid: invalid port value"},
      {[](auto& c) { c.sip_bind_address = "[::1]:5060"; }, ""},
      {[](auto& c) { c.advertised_media_address = "  "; },
       "advertised_media_address must not be empty when set"},
      {[](auto& c) { c.advertised_media_address = "203.0.113.7"; }, ""},
      {[](auto& c) {
         c.rtp_port_start = 0;
         c.rtp_port_end = 0;
       },
       "RTP ports must be non-zero UDP ports"},
      {[](auto& c) {
         c.rtp_port_start = 20000;
         c.rtp_port_end = 10000;
       },
       "rtp_port_start (20000) must be <= rtp_port_end (10000)"},
      {[](auto& c) {
         c.rtp_port_start = 5000;
         c.rtp_port_end = 5000;
         c.codec_preferences.clear();
       },
       "RTP port range must contain at least two ports"},
      {[](auto& c) {
         c.rtp_port_start = 5000;
         c.rtp_port_end = 5001;
       },
       ""},
      {[](auto& c) { c.codec_preferences.clear(); }, "at least one codec preference is required"},
      {[](auto& c) { c.frame_duration_ms = 30; },
       "frame_duration_ms must be 20 for the initial telephony transport"},
      {[](auto& c) { c.jitter.target_ms = 0; }, "jitter.target_ms must be greater than zero"},
      {[](auto& c) { c.jitter.target_ms = 300; },
       "jitter.target_ms (300) must be <= jitter.max_ms (200)"},
      {[](auto& c) { c.jitter.target_ms = 200; }, ""},
      {[](auto& c) { c.max_active_calls = 0; }, "max_active_calls must be greater than zero"},
      {[](auto& c) { c.max_rtp_sessions = 127; }, "max_rtp_sessions must be >= max_active_calls"},
      {[](auto& c) { c.max_rtp_sessions = 128; }, ""},
      {[](auto& c) { c.max_sip_datagram_bytes = 511; },
       "max_sip_datagram_bytes must be at least 512"},
      {[](auto& c) { c.max_sip_datagram_bytes = 512; }, ""},
      {[](auto& c) { c.conference.max_legs = 0; }, ""},
      {[](auto& c) {
         c.conference = {true, 1};
       },
       "conference.max_legs must be at least 2 when conferencing is enabled"},
      {[](auto& c) {
         c.conference = {true, 2};
       },
       ""},
      {[](auto& c) { c.tamsel = TamselSettings{" "}; },
       "tamsel.endpoint must not be empty when Tamsel integration is configured"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TelephonyConfig c;
    cases[i].change(c);
    auto r = c.validate();
    if (cases[i].message.empty()) {
      EXPECT_TRUE(r.has_value()) << i << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << i;
      EXPECT_EQ(r.error().message(), "invalid telephony configuration: " + cases[i].message) << i;
    }
  }
  EXPECT_EQ(TelephonyError::sdp("missing SDP audio m-line").message(),
            "SDP error: missing SDP audio m-line");
}

constexpr const char* kInvite =
    "INVITE sip:bot@10.0.0.5:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
    "v: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK2\r\n"
    "f: <sip:alice@127.0.0.1>;tag=a1\r\n"
    "To: <sip:bot@10.0.0.5>\r\n"
    "CALL-ID:abc\r\n"
    "CSeq: 1 INVITE\r\n"
    "Subject: a:b\r\n"
    "Contact: <sip:alice@127.0.0.1:5070>\r\n"
    "\r\n"
    "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 40000 RTP/AVP 0 8\r\n";

TEST(SipMessage, ParsesLenientlyAndAnswersInFixedHeaderOrder) {
  auto m = SipMessage::parse(kInvite);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->method, SipMethod::kInvite);
  EXPECT_EQ(m->call_id(), "abc");
  EXPECT_EQ(m->header("SUBJECT"), "a:b");
  ASSERT_EQ(m->vias.size(), 2u);
  EXPECT_EQ(m->header("via"), "SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK2");
  EXPECT_EQ(m->top_branch(), "z9hG4bK1");
  EXPECT_TRUE(m->body.starts_with("v=0"));

  EXPECT_EQ(m->response(200, "OK", "", std::nullopt),
            "SIP/2.0 200 OK\r\n"
            "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
            "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK2\r\n"
            "From: <sip:alice@127.0.0.1>;tag=a1\r\n"
            "To: <sip:bot@10.0.0.5>;tag=larkspindle\r\n"
            "Call-ID: abc\r\n"
            "CSeq: 1 INVITE\r\n"
            "Contact: <sip:larkspindle@10.0.0.5:5060;transport=udp>\r\n"
            "Server: Larkspindle Telephony\r\n"
            "Content-Length: 0\r\n\r\n");
  const std::string trying = m->response(100, "Trying", "", std::nullopt);
  EXPECT_NE(trying.find("To: <sip:bot@10.0.0.5>\r\n"), std::string::npos);
  EXPECT_EQ(trying.find("Contact:"), std::string::npos);
  const std::string busy = m->response(486, "Busy Here", "", "1.2.3.4:5");
  EXPECT_EQ(busy.find("Contact:"), std::string::npos);
  const std::string with_body = m->response(200, "OK", "v=0\r\n", "1.2.3.4:5");
  EXPECT_NE(with_body.find("Contact: <sip:larkspindle@1.2.3.4:5;transport=udp>\r\n"
                           "Server: Larkspindle Telephony\r\nContent-Length: 5\r\n"
                           "Content-Type: application/sdp\r\n\r\nv=0\r\n"),
            std::string::npos);

  auto opts = SipMessage::parse("OPTIONS sip:x SIP/2.0\r\nCall-ID: o\r\nTo: <sip:x>;TAG=9\r\n\r\n");
  ASSERT_TRUE(opts);
  EXPECT_EQ(opts->options_response(),
            "SIP/2.0 200 OK\r\nTo: <sip:x>;TAG=9\r\nCall-ID: o\r\nServer: Larkspindle Telephony\r\n"
            "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS\r\nAccept: application/sdp\r\n"
            "Content-Length: 0\r\n\r\n");

  auto folded = SipMessage::parse("BYE x SIP/2.0\r\nVia: a\r\n  b\r\n\r\n");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->vias.back(), "a b");
  EXPECT_EQ(folded->header("via"), "a b");
}

TEST(SipMessage, HeaderParametersFollowTheGrammar) {
  struct Case {
    std::string value;
    std::optional<std::string> tag;
  };
  const std::vector<Case> cases = {
      {"<sip:a@h>;tag=1", "1"},
      {"<sip:a@h> ; TAG = 1 ;x", "1"},
      {"<sip:a@h;tag=uri-param>", std::nullopt},  // inside the URI: not a header parameter
      {"sip:a@h;tag=2", "2"},                     // addr-spec: its parameters are the header's
      {R"("a;tag=3 <x>" <sip:a@h>)", std::nullopt},
      {R"("say \"<\";tag=4" <sip:a@h>;tag=5)", "5"},
      {"<sip:a@h>;foo=\"x;tag=6\";tag=7", "7"},
      {"<sip:a@h>;tag", ""},
      {"<sip:a@h>;tagx=8", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(header_param(c.value, "tag"), c.tag) << c.value;
  auto m = SipMessage::parse(
      "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/UDP h ; branch = z9hG4bKs, SIP/2.0/UDP g;branch=b2\r\n"
      "To: \"x;tag=no\" <sip:x>\r\n\r\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->top_branch(), "z9hG4bKs");
  EXPECT_NE(
      m->response(200, "OK", "", std::nullopt).find("To: \"x;tag=no\" <sip:x>;tag=larkspindle\r\n"),
      std::string::npos);
}

// What the gateway cannot read back it does not act on: a request whose dialog headers do not
// parse is refused (an ACK, never answered, is dropped), and no answer carries a header whose
// added tag would not read back as one.
TEST(SipRequest, RefusesHeadersItCannotReadBack) {
  auto request = [](std::string_view method, std::string_view via, std::string_view to,
                    std::string_view contact) {
    return fmt::format(
        "{0} sip:bot@gw SIP/2.0\r\nVia: {1}\r\nFrom: \"A;;\" <sip:a@h>;tag=1\r\nTo: {2}\r\n"
        "Call-ID: c\r\nCSeq: 8 {0}\r\nContact: {3}\r\nContent-Length: 0\r\n\r\n",
        method, via, to, contact);
  };
  const std::string via = "SIP/2.0/UDP 192.0.2.15;rport;branch=z9hG4bK1";
  const std::string to = "<sip:bot@gw>";
  const std::string contact = "\"Joe\" <sip:joe@example.org;transport=udp>;expires=60";
  struct Case {
    std::string name, datagram;
    bool malformed;
    int status;  // of the refusal, 0 for none
  };
  for (const Case& c : std::vector<Case>{
           {"well formed", request("INVITE", via, to, contact), false, 0},
           {"two contacts, two vias in one line",
            request("INVITE", via + ", SIP/2.0/UDP 192.0.2.16;branch=z9hG4bK2", to,
                    "<sip:a@h>, <sip:b@h>;q=0.5"),
            false, 0},
           {"To as an addr-spec with a tag", request("BYE", via, "sip:bot@gw;tag=x", contact),
            false, 0},
           // RFC 4475 3.1.2.1: extraneous header field separators.
           {"RFC 4475 badinv01",
            request("INVITE", "SIP/2.0/UDP 192.0.2.15;;,;,,", "sip:j.user@example.com",
                    "\"Joe\" <sip:joe@example.org>;;;;"),
            true, 400},
           {"Via ending ;;", request("INVITE", "SIP/2.0/UDP 192.0.2.15;;", to, contact), true, 400},
           {"Via ending ,,", request("INVITE", via + ",,", to, contact), true, 400},
           {"Contact ending ;;;;", request("INVITE", via, to, "<sip:joe@example.org>;;;;"), true,
            400},
           {"Contact parameter without a name", request("INVITE", via, to, "<sip:j@e>;=1"), true,
            400},
           {"To with an empty parameter", request("OPTIONS", via, "<sip:bot@gw>;;tag=x", contact),
            true, 400},
           {"To with an unclosed <", request("INVITE", via, "<s SIP/3.0", contact), true, 400},
           {"ACK with an unclosed <", request("ACK", via, "<s SIP/3.0", contact), true, 0},
           {"ACK with an empty Via parameter", request("ACK", via + ";", to, contact), true, 0},
       }) {
    auto req = SipRequest::read(c.datagram);
    ASSERT_TRUE(req) << c.name;
    EXPECT_EQ(req->malformed(), c.malformed) << c.name;
    auto refusal = req->refusal();
    EXPECT_EQ(refusal ? std::stoi(refusal->substr(8, 3)) : 0, c.status) << c.name;
  }
  // The refusal of an unclosed To echoes it as it came, with no tag written inside the "<".
  auto bad = SipRequest::read(request("INVITE", via, "<s SIP/3.0", contact));
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->refusal()->find("\r\nTo: <s SIP/3.0\r\n"), std::string::npos);
  EXPECT_EQ(bad->msg.with_local_tag("t").header("to"), "<s SIP/3.0");
  // Nor is a tag written behind a parameter whose stray quote would swallow it.
  const std::string stray_to = "sip:bot@gw;p=<a\"b>";
  auto stray = SipMessage::parse(request("INVITE", via, stray_to, contact));
  ASSERT_TRUE(stray);
  EXPECT_NE(stray->response(200, "OK", "", std::nullopt).find("\r\nTo: " + stray_to + "\r\n"),
            std::string::npos);
  EXPECT_EQ(stray->with_local_tag("t").header("to"), stray_to);
  // A dialog's own tag goes on the To of its answers.
  auto ok = SipMessage::parse(request("INVITE", via, to, contact));
  ASSERT_TRUE(ok);
  EXPECT_NE(ok->with_local_tag("lk1")
                .response(200, "OK", "", std::nullopt)
                .find("\r\nTo: <sip:bot@gw>;tag=lk1\r\n"),
            std::string::npos);
}

TEST(TransactionTable, ExpiresInTimeOrderAndStaysBounded) {
  using namespace std::chrono_literals;
  using I = TransactionTable::Insert;
  TransactionTable t(2, 2, 32s);
  const base::MonoTime t0{};
  EXPECT_EQ(t.insert("a", "p", t0), I::kAdded);
  EXPECT_EQ(t.insert("b", "p", t0 + 10s), I::kAdded);
  EXPECT_EQ(t.insert("b", "p", t0 + 11s), I::kAdded);  // already there: nothing added
  EXPECT_EQ(t.insert("c", "q", t0 + 20s), I::kFull);   // full, nothing due yet
  EXPECT_EQ(t.size(), 2u);
  t.find("a")->final_response = "SIP/2.0 200 OK\r\n";
  EXPECT_EQ(t.insert("c", "p", t0 + 32s), I::kAdded);  // "a" is due and goes, "b" stays
  EXPECT_EQ(t.find("a"), nullptr);
  EXPECT_NE(t.find("b"), nullptr);
  EXPECT_NE(t.find("c"), nullptr);
  EXPECT_EQ(t.insert("d", "p", t0 + 41s), I::kFull);
  EXPECT_EQ(t.insert("d", "p", t0 + 42s), I::kAdded);
  EXPECT_EQ(t.find("b"), nullptr);
  // A CANCEL names its INVITE by Call-ID, CSeq number and branch.
  auto invite = SipMessage::parse(
      "INVITE sip:x SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKq\r\nCSeq: 7 INVITE\r\n\r\n");
  auto cancel = SipMessage::parse(
      "CANCEL sip:x SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKq\r\nCSeq: 7 CANCEL\r\n\r\n");
  ASSERT_TRUE(invite && cancel);
  EXPECT_EQ(TransactionTable::key(*invite, "id"), TransactionTable::cancel_key(*cancel, "id"));
}

TEST(TransactionTable, OneSourceHoldsOnlyItsShare) {
  using namespace std::chrono_literals;
  using I = TransactionTable::Insert;
  TransactionTable t(10, 3, 32s);
  const base::MonoTime t0{};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.insert(fmt::format("f{}", i), "10.0.0.9", t0), I::kAdded);
  EXPECT_EQ(t.insert("f3", "10.0.0.9", t0), I::kSourceFull);
  EXPECT_EQ(t.insert("f0", "10.0.0.9", t0), I::kAdded);  // its own retransmission still matches
  EXPECT_EQ(t.insert("other", "10.0.0.7", t0), I::kAdded);
  EXPECT_EQ(t.held_by("10.0.0.9"), 3u);
  EXPECT_EQ(t.held_by("10.0.0.7"), 1u);
  // Its share comes back as its entries expire.
  EXPECT_EQ(t.insert("f3", "10.0.0.9", t0 + 32s), I::kAdded);
  EXPECT_EQ(t.held_by("10.0.0.9"), 1u);
  EXPECT_EQ(t.held_by("10.0.0.7"), 0u);
}

TEST(SipMessage, ParseErrors) {
  struct Case {
    std::string datagram;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "missing SIP request line"},
      {"\r\n\r\n", "missing SIP request line"},
      {"\r\nINVITE x SIP/2.0\r\n", "invalid SIP request line: "},
      {"INVITE x\r\n", "invalid SIP request line: INVITE x"},
      {"REGISTER x SIP/2.0\r\n", "unsupported SIP method 'REGISTER'"},
      {"BYE x SIP/2.0\r\nno colon here\r\n", "invalid SIP header line: no colon here"},
      {std::string("BYE x SIP/2.0\r\nX: \xff\r\n"),
       "SIP message is not UTF-8: invalid utf-8 sequence of 1 bytes from index 18"},
  };
  for (const auto& c : cases) {
    auto r = SipMessage::parse(c.datagram);
    ASSERT_FALSE(r) << c.datagram;
    EXPECT_EQ(r.error().message(), "SIP error: " + c.message);
  }
  auto lower = SipMessage::parse("invite x SIP/2.0\r\n");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->method, SipMethod::kInvite);
}

TEST(Sdp, ParseNegotiateAndAnswer) {
  TelephonyConfig cfg;
  struct Case {
    std::string body;
    std::string outcome;  // "pt codec rate ptime", or an error text
  };
  const std::vector<Case> cases = {
      {"c=IN IP4 1.2.3.4\r\nm=audio 4000 RTP/AVP 0 8\r\n", "0 pcmu 8000 20"},
      {"c=IN IP4 1.2.3.4\r\nm=audio 4000 RTP/AVP 0 111\r\na=rtpmap:111 OPUS/48000/2\r\n",
       "111 opus 48000 20"},
      {"c=IN IP4 1.2.3.4\r\nm=audio 4000 RTP/AVP 8 101\r\na=rtpmap:101 "
       "telephone-event/8000\r\na=ptime:30\r\n",
       "8 pcma 8000 30"},
      {"a=rtpmap:96 opus/48000\r\nc=IN IP4 1.2.3.4\r\nm=audio 4000 RTP/AVP 96 0\r\n",
       "0 pcmu 8000 20"},
      {"c=IN IP4 1.2.3.4\r\nm=audio 4000 RTP/AVP 9\r\n", "no compatible audio codec in SDP offer"},
      {"c=IN IP4 1.2.3.4\r\nm=audio 4000 RTP/AVP 0\r\na=rtpmap:300 PCMU/8000\r\n",
       "invalid rtpmap payload type '300': number too large to fit in target type"},
      {"c=IN IP4 1.2.3.4\r\nm=video 4000 RTP/AVP 96\r\n", "missing SDP audio m-line"},
      {"m=video 4000 RTP/AVP 96\r\n", "missing SDP connection address"},
      {"c=IN IP4\r\nc=IN IP4 1.2.3.4\r\nm=audio 4000 RTP/AVP 0\r\n",
       "invalid connection line: c=IN IP4"},
      {"c=IN IP4 1.2.3.4\r\nm=audio 70000 RTP/AVP 0\r\n",
       "invalid audio media port '70000': number too large to fit in target type"},
      {"c=IN IP4 1.2.3.4\r\nm=audio 4000 RTP/AVP 0\r\na=ptime:\r\n",
       "invalid ptime '': cannot parse integer from empty string"},
      {"c=IN IP4 1.2.3.4\r\nm=audio 4000 RTP/AVP x\r\n",
       "invalid payload type 'x': invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto offer = SdpOffer::parse(c.body);
    if (!offer) {
      EXPECT_EQ(offer.error().text(), c.outcome) << c.body;
      continue;
    }
    auto n = negotiate_codec(*offer, cfg);
    if (!n) {
      EXPECT_EQ(n.error().text(), c.outcome) << c.body;
      continue;
    }
    EXPECT_EQ(fmt::format("{} {} {} {}", n->payload_type, codec_config_name(n->codec),
                          n->clock_rate, n->ptime_ms),
              c.outcome)
        << c.body;
  }
  auto both = SdpOffer::parse("c=IN IP4 1.1.1.1\r\nm=audio 1 RTP/AVP 0\r\nc=IN IP4 2.2.2.2\r\n");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->connection_address, "2.2.2.2");

  NegotiatedCodec opus{48000, 20, 111, AudioCodec::kOpus};
  EXPECT_EQ(build_sdp_answer("127.0.0.1", 16384, opus),
            "v=0\r\no=larkspindle 0 0 IN IP4 127.0.0.1\r\ns=Larkspindle Telephony\r\n"
            "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 16384 RTP/AVP 111\r\n"
            "a=rtpmap:111 opus/48000/2\r\na=ptime:20\r\na=sendrecv\r\n");
  // The G.711 lines carry no channel count.
  EXPECT_NE(build_sdp_answer("127.0.0.1", 16384, NegotiatedCodec{8000, 20, 8, AudioCodec::kPcma})
                .find("a=rtpmap:8 PCMA/8000\r\n"),
            std::string::npos);
  const std::string v6 = build_sdp_answer("::1", 16384, opus);
  EXPECT_NE(v6.find("o=larkspindle 0 0 IN IP6 ::1\r\n"), std::string::npos);
  EXPECT_NE(v6.find("c=IN IP6 ::1\r\n"), std::string::npos);
}

// A codec is its row: every row's answer reads back as that codec on that payload type, and a
// static payload type offered without an rtpmap line is that codec too. Names and static payload
// types are one row's each, or an offer could not tell the codecs apart.
TEST(CodecTable, EveryRowNegotiatesFromItsOwnAnswer) {
  std::set<std::string> config_names;
  std::set<std::string> sdp_names;
  std::set<int> static_pts;
  std::uint8_t dynamic_pt = 96;
  for (const CodecInfo& info : codec_table()) {
    const std::string name(info.config_name);
    EXPECT_TRUE(config_names.insert(name).second) << name;
    EXPECT_TRUE(sdp_names.insert(base::ascii_lower(info.sdp_name)).second) << name;
    if (info.static_payload_type >= 0) {
      EXPECT_TRUE(static_pts.insert(info.static_payload_type).second) << name;
    }
    const std::uint8_t pt = info.static_payload_type >= 0
                                ? static_cast<std::uint8_t>(info.static_payload_type)
                                : dynamic_pt++;
    TelephonyConfig cfg;
    cfg.codec_preferences = {info.codec};
    const std::string answer =
        build_sdp_answer("127.0.0.1", 4000, NegotiatedCodec{info.clock_rate, 20, pt, info.codec});
    auto offer = SdpOffer::parse(answer);
    ASSERT_TRUE(offer) << name << ": " << offer.error().message();
    auto n = negotiate_codec(*offer, cfg);
    ASSERT_TRUE(n) << name << ": " << answer;
    EXPECT_EQ(fmt::format("{} {} {} {}", n->payload_type, codec_config_name(n->codec),
                          n->clock_rate, n->ptime_ms),
              fmt::format("{} {} {} 20", pt, name, info.clock_rate));
    if (info.static_payload_type >= 0) {
      auto bare =
          SdpOffer::parse(fmt::format("c=IN IP4 1.2.3.4\r\nm=audio 4000 RTP/AVP {}\r\n", pt));
      ASSERT_TRUE(bare);
      EXPECT_EQ(bare->rtpmap.at(pt), info.codec) << name;
    }
  }
}

// The method table is what the message layer reads: each row's name (in any case) is read as
// its method and served as its row says, and Allow lists exactly the served rows, in order.
TEST(SipMethodTable, EveryRowIsReadByItsNameAndListedWhenServed) {
  std::vector<std::string_view> served;
  for (const SipMethodInfo& row : kSipMethods) {
    EXPECT_EQ(sip_method_name(row.method), row.name);
    EXPECT_EQ(sip_method_by_name(row.name), &row);
    const std::string lower = base::ascii_lower(row.name);
    EXPECT_EQ(sip_method_by_name(lower), nullptr) << row.name;
    auto req =
        SipRequest::read(fmt::format("{} sip:x SIP/2.0\r\nCSeq: 1 {}\r\n\r\n", lower, lower));
    ASSERT_TRUE(req) << row.name;
    EXPECT_EQ(req->msg.method, row.method) << row.name;
    EXPECT_EQ(req->supported, row.served) << row.name;
    if (row.served) served.push_back(row.name);
  }
  std::vector<std::string_view> allowed;
  for (std::string_view rest = kAllowedMethods; !rest.empty();) {
    const auto comma = rest.find(", ");
    allowed.push_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  EXPECT_EQ(allowed, served);
  EXPECT_EQ(sip_method_by_name("INFO"), nullptr);
}

std::string invite(std::string_view call_id, std::string_view body) {
  return fmt::format(
      "INVITE sip:bot@10.0.0.5 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK{0}\r\n"
      "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:bot@10.0.0.5>\r\nCall-ID: {0}\r\n"
      "CSeq: 1 INVITE\r\nContent-Length: {1}\r\n\r\n{2}",
      call_id, body.size(), body);
}

TEST(UserAgentCore, InviteRefusalsLimitAndPortsAtTheSignallingLevel) {
  TelephonyConfig cfg;
  cfg.max_active_calls = 1;
  cfg.max_rtp_sessions = 1;
  cfg.rtp_port_start = 20000;
  cfg.rtp_port_end = 20003;
  auto t = UserAgentCore::create(cfg, nullptr);
  ASSERT_TRUE(t);
  auto& tr = **t;
  const std::string offer = "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0 8\r\n";
  auto status = [&](const std::string& dgram) {
    auto r = tr.handle_datagram(dgram, std::nullopt);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r && *r ? (*r)->status : 0;
  };
  // Signalling only: accepted, registered, and the port is free again at once.
  auto r = tr.handle_datagram(invite("c1", offer), std::nullopt);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->status, 200);
  EXPECT_NE((*r)->response.find("m=audio 20000 RTP/AVP 0\r\n"), std::string::npos);
  EXPECT_NE((*r)->response.find("c=IN IP4 127.0.0.1\r\n"), std::string::npos);
  EXPECT_NE((*r)->response.find("Contact: <sip:larkspindle@10.0.0.5;transport=udp>"),
            std::string::npos);
  EXPECT_EQ(tr.ports().leased_count(), 0u);
  EXPECT_EQ(tr.sessions().get("c1")->state, CallSessionState::kActive);
  // The limit counts live calls: a second Call-ID is busy, a re-INVITE of the first is not.
  EXPECT_EQ(status(invite("c2", offer)), 486);
  EXPECT_EQ(status(invite("c1", offer)), 200);
  // The dialog's To tag is its own and random; a BYE acts only within the dialog (Call-ID and
  // both tags). It ends the call (which leaves the registry), so the next call gets in; a
  // repeated BYE, like one for a call never set up, finds no call.
  const std::string tag = tr.sessions().get("c1")->local_tag;
  EXPECT_GE(tag.size(), 10u);
  EXPECT_NE((*r)->response.find(fmt::format("To: <sip:bot@10.0.0.5>;tag={}\r\n", tag)),
            std::string::npos);
  auto bye = [](std::string_view from_tag, std::string_view to_tag) {
    return fmt::format(
        "BYE x SIP/2.0\r\nFrom: <sip:a@127.0.0.1>{}\r\nTo: <sip:bot@10.0.0.5>{}\r\n"
        "Call-ID: c1\r\nCSeq: 2 BYE\r\n\r\n",
        from_tag, to_tag);
  };
  EXPECT_EQ(status(bye(";tag=1", "")), 481);
  EXPECT_EQ(status(bye(";tag=1", ";tag=larkspindle")), 481);
  EXPECT_EQ(status(bye(";tag=2", ";tag=" + tag)), 481);
  EXPECT_EQ(status("CANCEL x SIP/2.0\r\nCall-ID: nothing\r\nCSeq: 1 CANCEL\r\n\r\n"), 481);
  EXPECT_EQ(tr.sessions().count(), 1u);
  EXPECT_EQ(status(bye(";tag=1", ";tag=" + tag)), 200);
  EXPECT_EQ(status(bye(";tag=1", ";tag=" + tag)), 481);
  EXPECT_EQ(tr.sessions().count(), 0u);
  EXPECT_EQ(status(invite("c3", "v=0\r\nc=IN IP4 127.0.0.1\r\nm=video 4000 RTP/AVP 0\r\n")), 400);
  EXPECT_EQ(status(invite("c3", "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 9\r\n")), 488);
  // A Content-Length beyond the datagram means the body was cut: refused as malformed.
  std::string cut = invite("c3", offer);
  cut.resize(cut.size() - 5);
  EXPECT_EQ(status(cut), 400);
  // Offers the call could not carry audio with are refused before a port is leased.
  for (const char* sdp : {
           "c=IN IP4 media.example\r\nm=audio 4000 RTP/AVP 0\r\n",  // not an IP address
           "c=IN IP4 127.0.0.1\r\nm=audio 0 RTP/AVP 0\r\n",         // no port
           "c=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\na=ptime:65535\r\n",
           "c=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\na=ptime:25\r\n",
           // Opus has no 30 ms frame.
           "c=IN IP4 1.2.3.4\nm=audio 4000 RTP/AVP 96\na=rtpmap:96 opus/48000\na=ptime:30\n",
           "c=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 200\r\na=rtpmap:200 PCMU/8000\r\n",
       }) {
    EXPECT_EQ(status(invite("c4", sdp)), 488) << sdp;
    EXPECT_EQ(tr.ports().leased_count(), 0u);
    EXPECT_FALSE(tr.sessions().get("c4"));
  }
  // Packet times the codec sends are taken.
  EXPECT_EQ(status(invite("c5", "c=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 8\r\na=ptime:30\r\n")),
            200);
  EXPECT_EQ(status("OPTIONS sip:x SIP/2.0\r\nCall-ID: o\r\n\r\n"), 200);
  auto ack = tr.handle_datagram("ACK sip:x SIP/2.0\r\nCall-ID: c1\r\n\r\n", std::nullopt);
  ASSERT_TRUE(ack);
  EXPECT_FALSE(*ack);
  auto big = tr.handle_datagram(std::string(65508, 'x'), std::nullopt);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "SIP error: SIP datagram too large: 65508 bytes");
}

// Every new dialog gets a tag of its own: another party cannot guess one to act within a call.
TEST(UserAgentCore, DialogTagsAreRandomAndAnInviteForAnUnknownDialogGets481) {
  TelephonyConfig cfg;
  cfg.rtp_port_start = 20000;
  cfg.rtp_port_end = 20003;
  auto t = UserAgentCore::create(cfg, nullptr);
  ASSERT_TRUE(t);
  const std::string offer = "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n";
  std::set<std::string> tags;
  for (int i = 0; i < 50; ++i) {
    const std::string id = fmt::format("tag{}", i);
    auto r = (*t)->handle_datagram(invite(id, offer), std::nullopt);
    ASSERT_TRUE(r && *r && (*r)->status == 200);
    tags.insert((*t)->sessions().get(id)->local_tag);
    ASSERT_TRUE((*t)->end_call(id));
  }
  EXPECT_EQ(tags.size(), 50u);
  std::string continued = invite("gone", offer);
  continued.replace(continued.find("To: <sip:bot@10.0.0.5>"), 22, "To: <sip:bot@10.0.0.5>;tag=x");
  auto r = (*t)->handle_datagram(continued, std::nullopt);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->status, 481);
  EXPECT_EQ((*t)->sessions().count(), 0u);
}

// The call limit and the per-source bound hold under a burst: the check and the registration
// are one step, whichever worker runs each INVITE.
TEST(UserAgentCore, LimitsHoldUnderConcurrentInvites) {
  using asio::ip::make_address;
  using Ep = asio::ip::udp::endpoint;
  for (int round = 0; round < 5; ++round) {
    TelephonyConfig cfg;
    cfg.max_active_calls = 4;
    cfg.max_unacked_calls_per_source = 4;
    cfg.rtp_port_start = 20000;
    cfg.rtp_port_end = 20099;
    auto t = UserAgentCore::create(cfg, nullptr);
    ASSERT_TRUE(t);
    const std::string offer = "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n";
    std::atomic<int> accepted{0}, busy{0};
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int k = 0; k < 8; ++k) {
      threads.emplace_back([&, k] {
        for (int i = 0; i < 25; ++i) {
          auto r = (*t)->handle_datagram(invite(fmt::format("r{}-{}", k, i), offer),
                                         Ep(make_address(fmt::format("10.0.0.{}", 1 + k)), 5060));
          ASSERT_TRUE(r && *r);
          ((*r)->status == 200 ? accepted : busy).fetch_add(1);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(accepted.load(), 4) << round;
    EXPECT_EQ(busy.load(), 196) << round;
    EXPECT_EQ((*t)->sessions().count(), 4u);
  }
  // One source may have only its share of the calls awaiting their ACK; an ACKed call no
  // longer counts, and other sources are not held back.
  TelephonyConfig cfg;
  cfg.max_active_calls = 8;
  cfg.rtp_port_start = 20000;
  cfg.rtp_port_end = 20099;
  auto t = UserAgentCore::create(cfg, nullptr);
  ASSERT_TRUE(t);
  ASSERT_EQ(cfg.unacked_calls_per_source(), 2u);
  const std::string offer = "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n";
  const Ep flood(make_address("10.0.0.66"), 5060), other(make_address("10.0.0.7"), 5060);
  auto status = [&](std::string_view id, const Ep& from) {
    auto r = (*t)->handle_datagram(invite(id, offer), from);
    EXPECT_TRUE(r && *r);
    return r && *r ? (*r)->status : 0;
  };
  EXPECT_EQ(status("f1", flood), 200);
  EXPECT_EQ(status("f2", flood), 200);
  auto refused = (*t)->handle_datagram(invite("f3", offer), flood);
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ((*refused)->status, 503);
  EXPECT_NE((*refused)->response.find("\r\nRetry-After: 5\r\n"), std::string::npos);
  EXPECT_FALSE((*t)->sessions().get("f3"));
  EXPECT_EQ(status("o1", other), 200);
  // An ACK outside f1's dialog acknowledges nothing; within it, f1 no longer awaits its ACK.
  const std::string tag = (*t)->sessions().get("f1")->local_tag;
  auto ack = [&](std::string_view to_tag) {
    return (*t)->handle_datagram(
        fmt::format("ACK sip:bot@10.0.0.5 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.66;branch=z9hG4bKa\r\n"
                    "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:bot@10.0.0.5>{}\r\nCall-ID: f1\r\n"
                    "CSeq: 1 ACK\r\n\r\n",
                    to_tag),
        flood);
  };
  ASSERT_TRUE(ack(";tag=larkspindle"));
  EXPECT_FALSE((*t)->sessions().find("f1")->acked());
  EXPECT_EQ(status("f3", flood), 503);
  ASSERT_TRUE(ack(";tag=" + tag));
  EXPECT_TRUE((*t)->sessions().find("f1")->acked());
  EXPECT_EQ(status("f3", flood), 200);
}

// An INVITE that finds its Call-ID registered is that call's re-INVITE, whatever the receive
// loop saw when it let the INVITE through: a set-up held for its source's ACKs (or simply later
// than another INVITE with the same new Call-ID) is taken up only from the call's peer within its
// dialog. Anything else is refused 481 and flagged, and leaves the call as it was.
TEST(UserAgentCore, AnInviteFindingItsCallRegisteredIsTakenOnlyAsThatCallsReinvite) {
  using asio::ip::make_address;
  using Ep = asio::ip::udp::endpoint;
  TelephonyConfig cfg;
  cfg.rtp_port_start = 20000;
  cfg.rtp_port_end = 20099;
  auto t = UserAgentCore::create(cfg, nullptr);
  ASSERT_TRUE(t);
  auto& ua = **t;
  const Ep caller(make_address("10.0.0.7"), 5060), stranger(make_address("10.0.0.9"), 5060);
  const std::string offer = "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n";
  auto parsed = [](const std::string& text) {
    auto m = SipMessage::parse(text);
    EXPECT_TRUE(m) << text;
    return *m;
  };
  // The stranger's INVITE for the Call-ID is read while no call has it (as the receive loop let
  // it through); the caller's INVITE registers the call before the stranger's is set up.
  const SipMessage held = parsed(invite("victim", offer));
  {
    auto first = ua.handle_invite(parsed(invite("victim", offer)), caller);
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<AcceptedInvite>(*first));
  }  // its port goes back; the call stays registered
  const std::string tag = ua.sessions().get("victim")->local_tag;

  auto with_to_tag = [&](std::string_view to_tag) {
    std::string text = invite("victim", offer);
    text.replace(text.find("To: <sip:bot@10.0.0.5>"), 22,
                 fmt::format("To: <sip:bot@10.0.0.5>{}", to_tag));
    return parsed(text);
  };
  struct Case {
    const char* name;
    SipMessage msg;
    Ep from;
    std::uint16_t status;
  };
  const std::vector<Case> cases{
      {"the held stranger's INVITE", held, stranger, 481},
      {"a stranger with both tags", with_to_tag(";tag=" + tag), stranger, 481},
      {"the caller's address, no To tag", parsed(invite("victim", offer)), caller, 481},
      {"the caller, a guessed To tag", with_to_tag(";tag=larkspindle"), caller, 481},
      {"the caller within the dialog", with_to_tag(";tag=" + tag), caller, 200},
  };
  for (const Case& c : cases) {
    auto r = ua.handle_invite(c.msg, c.from);
    ASSERT_TRUE(r) << c.name;
    if (c.status == 200) {
      ASSERT_TRUE(std::holds_alternative<AcceptedInvite>(*r)) << c.name;
      EXPECT_EQ(std::get<AcceptedInvite>(*r).call, ua.sessions().find("victim")) << c.name;
      continue;
    }
    const auto* rej = std::get_if<InviteRejected>(&*r);
    ASSERT_NE(rej, nullptr) << c.name;
    EXPECT_EQ(rej->status, c.status) << c.name;
    EXPECT_TRUE(rej->foreign_reinvite) << c.name;
    EXPECT_FALSE(rej->source_busy) << c.name;
    // The refusal does not hand out the dialog's tag unless the request already carried it.
    if (c.msg.to_tag() != tag) {
      EXPECT_EQ(rej->response.find(tag), std::string::npos) << c.name << "\n" << rej->response;
    }
    // The call is the caller's still, and a refusal leases no port.
    const auto record = ua.sessions().get("victim");
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->peer_ip, "10.0.0.7") << c.name;
    EXPECT_EQ(record->local_tag, tag) << c.name;
    EXPECT_EQ(ua.sessions().find("victim")->peer(), caller) << c.name;
    EXPECT_EQ(ua.ports().leased_count(), 0u) << c.name;
  }
  EXPECT_EQ(ua.sessions().count(), 1u);
}

// The registration is where INVITEs for one new Call-ID meet: the first takes the Call-ID, and
// every later one finds the call that took it, whatever the limits say, leaving it as it was.
TEST(CallSessionRegistry, ACallIdIsTakenOnceAndLaterCallsForItFindTheCallThatTookIt) {
  using Reserve = CallSessionRegistry::Reserve;
  auto make = [](std::string_view id, std::string_view ip) {
    CallSession record;
    record.call_id = id;
    record.peer_ip = ip;
    return std::make_shared<Call>(std::move(record), CallDialog{});
  };
  CallSessionRegistry registry;
  const auto first = make("same", "10.0.0.7");
  const auto placed = registry.reserve(first, 8, 2);
  EXPECT_EQ(placed.outcome, Reserve::kReserved);
  EXPECT_EQ(placed.call, first);
  struct Case {
    const char* name;
    std::string_view source;
    std::size_t max_calls;
    std::size_t per_source;
  };
  for (const Case& c : std::vector<Case>{
           {"room for it", "10.0.0.7", 8, 2},
           {"from another address", "10.0.0.9", 8, 2},
           {"the call limit reached", "10.0.0.7", 1, 2},
           {"its source's share taken", "10.0.0.7", 8, 1},
       }) {
    const auto again = registry.reserve(make("same", c.source), c.max_calls, c.per_source);
    EXPECT_EQ(again.outcome, Reserve::kTaken) << c.name;
    EXPECT_EQ(again.call, first) << c.name;
    EXPECT_EQ(registry.find("same"), first) << c.name;
  }
  EXPECT_EQ(registry.count(), 1u);
  // Other Call-IDs are held to the limits as before.
  EXPECT_EQ(registry.reserve(make("other", "10.0.0.7"), 8, 1).outcome, Reserve::kSourceBusy);
  EXPECT_EQ(registry.reserve(make("other", "10.0.0.9"), 1, 8).outcome, Reserve::kBusy);
  EXPECT_FALSE(registry.reserve(make("other", "10.0.0.9"), 1, 8).call);
  EXPECT_EQ(registry.reserve(make("other", "10.0.0.9"), 8, 1).outcome, Reserve::kReserved);
  EXPECT_EQ(registry.count(), 2u);
}

// Set-ups of one source held for its ACKs and released together, all naming one new Call-ID
// (one INVITE resent with new branches): exactly one of them gets the call; each other one is a
// re-INVITE from outside the call's dialog (481, flagged), never a failure, whichever of them
// looks at the registry before the winner registers.
TEST(UserAgentCore, InvitesRacingForOneNewCallIdGiveItToExactlyOne) {
  using Ep = asio::ip::udp::endpoint;
  constexpr int kRacers = 8;
  const Ep caller(asio::ip::make_address("10.0.0.7"), 5060);
  const std::string offer = "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n";
  for (int round = 0; round < 50; ++round) {
    TelephonyConfig cfg;
    cfg.rtp_port_start = 20000;
    cfg.rtp_port_end = 20099;
    auto t = UserAgentCore::create(cfg, nullptr);
    ASSERT_TRUE(t);
    auto msg = SipMessage::parse(invite(fmt::format("race-{}", round), offer));
    ASSERT_TRUE(msg);
    std::atomic<int> ready{0}, accepted{0}, foreign{0};
    std::mutex mu;
    std::vector<std::string> other;  // anything else: errors and other refusals
    std::vector<std::thread> threads;
    threads.reserve(kRacers);
    for (int k = 0; k < kRacers; ++k) {
      threads.emplace_back([&] {
        // All start together, so that several look before any registers.
        ready.fetch_add(1);
        while (ready.load() < kRacers) std::this_thread::yield();
        auto r = (*t)->handle_invite(*msg, caller);
        if (r && std::holds_alternative<AcceptedInvite>(*r)) {
          accepted.fetch_add(1);
        } else if (const auto* rej = r ? std::get_if<InviteRejected>(&*r) : nullptr;
                   rej != nullptr && rej->status == 481 && rej->foreign_reinvite) {
          foreign.fetch_add(1);
        } else {
          std::lock_guard lock(mu);
          other.push_back(r ? fmt::format("status {}", std::get<InviteRejected>(*r).status)
                            : r.error().message());
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(other, std::vector<std::string>{}) << "round " << round;
    EXPECT_EQ(accepted.load(), 1) << "round " << round;
    EXPECT_EQ(foreign.load(), kRacers - 1) << "round " << round;
    EXPECT_EQ((*t)->sessions().count(), 1u) << "round " << round;
  }
}

// The running gateway's requests go through the method table as well: the INVITE handler uses
// the server's transactions and hands the call to be set up, a retransmission gets 100 Trying and
// no second call, a CANCEL acts only from the INVITE's address on the transaction it names, and a
// BYE from another address is ignored and counted.
TEST(SipMethods, TheRunningGatewaysRequestsGoThroughTheirHandlers) {
  using Ep = asio::ip::udp::endpoint;
  struct FakeServer final : SipServerSide {
    GatewayCounters c;
    std::mutex mu;
    TransactionTable txns{64, 16, std::chrono::seconds(32)};
    std::vector<std::string> sent;
    std::vector<std::string> set_up;
    GatewayCounters& counters() override { return c; }
    std::mutex& transactions_mu() override { return mu; }
    TransactionTable& transactions() override { return txns; }
    void send(std::string_view text, const Ep&) override { sent.emplace_back(text); }
    void set_up_call(SipMessage, std::string call_id, std::string, Ep) override {
      set_up.push_back(std::move(call_id));
    }
  } server;
  TelephonyConfig cfg;
  cfg.rtp_port_start = 20000;
  cfg.rtp_port_end = 20099;
  auto t = UserAgentCore::create(cfg, nullptr);
  ASSERT_TRUE(t);
  const Ep caller(asio::ip::make_address("10.0.0.7"), 5060);
  const Ep stranger(asio::ip::make_address("10.0.0.9"), 5060);
  auto handle = [&](const std::string& dgram, const Ep& from) -> int {
    auto msg = SipMessage::parse(dgram);
    EXPECT_TRUE(msg);
    if (!msg) return -1;
    auto r = (*t)->handle_request(*msg, from, &server);
    EXPECT_TRUE(r);
    return r && *r ? (*r)->status : 0;  // 0: nothing to send back
  };
  auto request = [](std::string_view method, std::string_view call_id) {
    return fmt::format(
        "{0} sip:bot@10.0.0.5 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK{1}\r\n"
        "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:bot@10.0.0.5>\r\nCall-ID: {1}\r\n"
        "CSeq: 1 {0}\r\nContent-Length: 0\r\n\r\n",
        method, call_id);
  };
  const std::string offer = "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n";
  EXPECT_EQ(handle(invite("s1", offer), caller), 0);
  EXPECT_EQ(server.set_up, std::vector<std::string>{"s1"});
  ASSERT_EQ(server.sent.size(), 1u);
  EXPECT_TRUE(server.sent[0].starts_with("SIP/2.0 100 Trying\r\n")) << server.sent[0];
  EXPECT_EQ(handle(invite("s1", offer), caller), 0);
  EXPECT_EQ(server.set_up.size(), 1u);
  EXPECT_EQ(server.sent.size(), 2u);
  EXPECT_EQ(server.c.invite_retransmissions.load(), 1u);

  EXPECT_EQ(handle(request("CANCEL", "s1"), stranger), 0);
  EXPECT_EQ(server.c.foreign_bye_cancel.load(), 1u);
  auto cancel = SipMessage::parse(request("CANCEL", "s1"));
  ASSERT_TRUE(cancel);
  EXPECT_FALSE(server.txns.find(TransactionTable::cancel_key(*cancel, "s1"))->cancelled);
  EXPECT_EQ(handle(request("CANCEL", "s1"), caller), 200);
  EXPECT_TRUE(server.txns.find(TransactionTable::cancel_key(*cancel, "s1"))->cancelled);
  EXPECT_EQ(handle(request("CANCEL", "s2"), caller), 481);

  EXPECT_EQ(handle(request("BYE", "nope"), caller), 481);
  EXPECT_EQ(handle(request("OPTIONS", "o1"), stranger), 200);

  // An ACK acknowledges a call's answer only from the call's peer within its dialog. From
  // another address it is ignored and counted, unless it acknowledges a refusal the gateway
  // sent that address (an INVITE of its own that named the call, refused 481).
  auto registered = SipMessage::parse(invite("a1", offer));
  ASSERT_TRUE(registered);
  ASSERT_TRUE((*t)->handle_invite(*registered, caller));
  const auto call = (*t)->sessions().find("a1");
  const std::string tag = call->record().local_tag;
  auto ack = [&](std::string_view branch) {
    return fmt::format(
        "ACK sip:bot@10.0.0.5 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9:5060;branch={}\r\n"
        "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:bot@10.0.0.5>;tag={}\r\nCall-ID: a1\r\n"
        "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n",
        branch, tag);
  };
  const std::string refused = "SIP/2.0 481 Call/Transaction Does Not Exist\r\n\r\n";
  struct AckCase {
    const char* name;
    const char* branch;
    std::optional<std::string> txn_source;  // the INVITE transaction the ACK names, if any
    std::optional<std::string> final_response;
    bool counted;
  };
  const std::vector<AckCase> cases{
      {"no transaction of the stranger's", "z9hG4bKa", std::nullopt, std::nullopt, true},
      {"the stranger's refused INVITE", "z9hG4bKb", "10.0.0.9", refused, false},
      {"the stranger's INVITE not yet answered", "z9hG4bKc", "10.0.0.9", std::nullopt, true},
      {"another address's refused INVITE", "z9hG4bKd", "10.0.0.8", refused, true},
      {"the stranger's INVITE answered 200", "z9hG4bKe", "10.0.0.9", "SIP/2.0 200 OK\r\n\r\n",
       true},
  };
  std::uint64_t counted = 0;
  for (const AckCase& c : cases) {
    const std::string text = ack(c.branch);
    if (c.txn_source) {
      auto parsed = SipMessage::parse(text);
      ASSERT_TRUE(parsed) << c.name;
      const std::string key = TransactionTable::cancel_key(*parsed, "a1");
      server.txns.insert(key, *c.txn_source, base::MonoTime{});
      server.txns.find(key)->final_response = c.final_response;
    }
    EXPECT_EQ(handle(text, stranger), 0) << c.name;
    counted += c.counted ? 1 : 0;
    EXPECT_EQ(server.c.foreign_ack.load(), counted) << c.name;
    EXPECT_FALSE(call->acked()) << c.name;
  }
  EXPECT_EQ(handle(ack("z9hG4bKown"), caller), 0);
  EXPECT_TRUE(call->acked());
  EXPECT_EQ(server.c.foreign_ack.load(), counted);
  EXPECT_EQ(server.c.foreign_reinvite.load(), 0u);
}

// A SIP datagram longer than the transport reads reaches the handler cut to one byte more than
// the limit, never to a size within it: the server counts and drops it instead of reading a
// piece of it as a request. The next one is read whole.
TEST(UdpSipTransport, AMessageOverTheLimitReachesTheHandlerLongerThanTheLimit) {
  using udp = asio::ip::udp;
  base::CurrentThreadRuntime rt;
  udp::socket socket(rt.executor());
  socket.open(udp::v4());
  socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto transport = std::make_shared<UdpSipTransport>(std::move(socket));
  const auto to = transport->local_endpoint();
  ASSERT_TRUE(to);
  asio::io_context io;
  udp::socket peer(io);
  peer.open(udp::v4());
  for (std::size_t size : {2000, 512, 513, 7}) {
    peer.send_to(asio::buffer(std::string(size, 'x')), *to);
  }
  auto stop = base::oneshot<std::monostate>();
  std::vector<std::size_t> sizes;
  const auto failed = rt.block_on(transport->receive(
      std::move(stop.second), 512, [&](std::string_view message, const udp::endpoint&) {
        sizes.push_back(message.size());
        if (sizes.size() == 4) (void)stop.first.send(std::monostate{});
      }));
  EXPECT_FALSE(failed);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{513, 512, 513, 7}));
}

TEST(UserAgentCore, AllowListAndContactHost) {
  TelephonyConfig cfg;
  cfg.allowed_peers = {"10.1.1.1", "10.2.2.2:5060", "::1", "pbx.example"};
  cfg.advertised_media_address = "203.0.113.7";
  auto t = UserAgentCore::create(cfg, nullptr);
  ASSERT_TRUE(t);
  using asio::ip::make_address;
  using Ep = asio::ip::udp::endpoint;
  EXPECT_TRUE((*t)->peer_allowed(Ep(make_address("10.1.1.1"), 1)));
  EXPECT_TRUE((*t)->peer_allowed(Ep(make_address("10.2.2.2"), 5060)));
  EXPECT_FALSE((*t)->peer_allowed(Ep(make_address("10.2.2.2"), 5061)));
  EXPECT_TRUE((*t)->peer_allowed(Ep(make_address("::1"), 7)));
  EXPECT_FALSE((*t)->peer_allowed(Ep(make_address("10.9.9.9"), 5060)));
  auto denied =
      (*t)->handle_datagram("OPTIONS x SIP/2.0\r\n\r\n", Ep(make_address("10.9.9.9"), 5060));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "SIP error: SIP peer 10.9.9.9:5060 is not allowed");
  auto r = (*t)->handle_datagram(invite("c1", "c=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n"),
                                 Ep(make_address("10.1.1.1"), 5060));
  ASSERT_TRUE(r && *r);
  EXPECT_NE((*r)->response.find("Contact: <sip:larkspindle@203.0.113.7:5060;transport=udp>"),
            std::string::npos);
  EXPECT_NE((*r)->response.find("c=IN IP4 203.0.113.7\r\n"), std::string::npos);
  EXPECT_EQ((*t)->sessions().get("c1")->peer_ip, "10.1.1.1");
}

TEST(CallSession, TransitionTable) {
  CallSession s;
  EXPECT_TRUE(s.transition(CallSessionState::kActive));
  auto bad = s.transition(CallSessionState::kTerminated);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "session error: invalid call session transition from Active to Terminated");
  EXPECT_TRUE(s.transition(CallSessionState::kTerminating));
  EXPECT_TRUE(s.transition(CallSessionState::kTerminated));
  EXPECT_TRUE(s.transition(CallSessionState::kTerminated));
  EXPECT_FALSE(s.transition(CallSessionState::kFailed));
}

TEST(Call, AdmitsOnlyItsPeerAndDialogAndControlsItsMediaLoop) {
  using asio::ip::make_address;
  using Ep = asio::ip::udp::endpoint;
  CallSession record;
  record.call_id = "c1";
  record.peer_ip = "10.1.1.1";
  record.remote_tag = "alice";
  record.local_tag = "lk5eed";
  ASSERT_TRUE(record.transition(CallSessionState::kActive));
  Call call(record, CallDialog{.from = "<sip:a@10.1.1.1>;tag=alice",
                               .to = "<sip:bot@gw>;tag=lk5eed",
                               .remote_target = "sip:a@10.1.1.1:5070",
                               .peer = Ep(make_address("10.1.1.1"), 5070)});
  auto request = [](std::string_view method, std::string_view to_tag,
                    std::string_view from_tag = ";tag=alice") {
    auto m = SipMessage::parse(
        fmt::format("{0} sip:bot@gw SIP/2.0\r\nVia: SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK1\r\n"
                    "From: <sip:a@10.1.1.1>{2}\r\nTo: <sip:bot@gw>{1}\r\nCall-ID: c1\r\n"
                    "CSeq: 2 {0}\r\n\r\n",
                    method, to_tag, from_tag));
    EXPECT_TRUE(m);
    return *m;
  };
  const Ep peer(make_address("10.1.1.1"), 5070), stranger(make_address("10.9.9.9"), 5070);
  const Ep other_port(make_address("10.1.1.1"), 9);
  struct Case {
    std::string_view method, to_tag, from_tag;
    Ep from;
    CallAdmission expected;
  };
  for (const Case& c : std::vector<Case>{
           {"INVITE", ";tag=lk5eed", ";tag=alice", peer, CallAdmission::kOurs},
           {"INVITE", "", ";tag=alice", peer, CallAdmission::kOutsideDialog},
           {"INVITE", ";tag=other", ";tag=alice", peer, CallAdmission::kOutsideDialog},
           {"INVITE", ";tag=larkspindle", ";tag=alice", other_port, CallAdmission::kOutsideDialog},
           {"INVITE", ";tag=lk5eed", ";tag=alice", stranger, CallAdmission::kForeignPeer},
           {"BYE", ";tag=lk5eed", ";tag=alice", other_port, CallAdmission::kOurs},
           {"BYE", "", ";tag=alice", peer, CallAdmission::kOutsideDialog},
           {"BYE", "", ";tag=mallory", other_port, CallAdmission::kOutsideDialog},
           {"BYE", ";tag=lk5eed", "", peer, CallAdmission::kOutsideDialog},
           {"BYE", ";tag=lk5eed", ";tag=alice", stranger, CallAdmission::kForeignPeer},
           {"ACK", ";tag=lk5eed", ";tag=alice", other_port, CallAdmission::kOurs},
           {"ACK", ";tag=larkspindle", ";tag=alice", peer, CallAdmission::kOutsideDialog},
           // A CANCEL is matched on its INVITE's transaction, by the transaction layer.
           {"CANCEL", "", ";tag=alice", peer, CallAdmission::kOurs},
           {"CANCEL", "", ";tag=alice", stranger, CallAdmission::kForeignPeer},
       }) {
    EXPECT_EQ(call.admit(request(c.method, c.to_tag, c.from_tag), c.from), c.expected)
        << c.method << c.to_tag << c.from_tag << " " << c.from;
  }

  // A loop per INVITE: a re-INVITE's loop replaces the first, whose end then is not the call's.
  using namespace std::chrono_literals;
  const base::MonoTime t0{};
  auto first = call.attach_media(peer, "first 200", t0);
  ASSERT_TRUE(first);
  // Its answer goes again after T1, then at doubling intervals up to T2, until the ACK.
  EXPECT_EQ(call.next_answer_at(), t0 + 500ms);
  EXPECT_FALSE(call.answer_due(first->generation, t0 + 499ms));
  EXPECT_EQ(call.answer_due(first->generation, t0 + 500ms), "first 200");
  EXPECT_FALSE(call.answer_due(first->generation, t0 + 500ms));
  EXPECT_EQ(call.next_answer_at(), t0 + 1500ms);
  EXPECT_TRUE(call.answer_due(first->generation, t0 + 1500ms));
  EXPECT_TRUE(call.answer_due(first->generation, t0 + 3500ms));
  EXPECT_TRUE(call.answer_due(first->generation, t0 + 7500ms));
  EXPECT_EQ(call.next_answer_at(), t0 + 11500ms);  // capped at T2
  call.acknowledge();
  EXPECT_FALSE(call.answer_due(first->generation, t0 + 60s));
  EXPECT_FALSE(call.next_answer_at());
  auto second = call.attach_media(peer, "second 200", t0 + 60s);
  ASSERT_TRUE(second);
  EXPECT_FALSE(call.acked());  // the new answer waits for its own ACK
  // Counted from when the answer actually left.
  call.answer_sent(second->generation, t0 + 60s + 300ms);
  EXPECT_EQ(call.next_answer_at(), t0 + 60s + 800ms);
  EXPECT_FALSE(call.answer_due(first->generation, t0 + 61s));  // not the running loop's
  EXPECT_EQ(call.answer_due(second->generation, t0 + 61s), "second 200");
  EXPECT_EQ(first->stop.try_recv().error(), base::OneshotError::kClosed);
  EXPECT_FALSE(call.media_ended(first->generation));
  EXPECT_TRUE(call.has_media());
  // A BYE stops the running loop; its end is then not the call's own either.
  EXPECT_TRUE(call.stop_media());
  EXPECT_TRUE(second->stop.try_recv().has_value());
  EXPECT_FALSE(call.media_ended(second->generation));
  EXPECT_FALSE(call.stop_media());
  // A loop that ends by itself (no ACK, no RTP) is the call's: the gateway then ends the call.
  auto third = call.attach_media(peer, "", t0);
  ASSERT_TRUE(third);
  EXPECT_TRUE(call.media_ended(third->generation));
  EXPECT_FALSE(call.has_media());
  // Ended, it starts no loop, and its record says so.
  auto fourth = call.attach_media(peer, "", t0);
  ASSERT_TRUE(fourth);
  ASSERT_TRUE(call.end());
  EXPECT_EQ(fourth->stop.try_recv().error(), base::OneshotError::kClosed);
  EXPECT_FALSE(call.attach_media(peer, "", t0));
  EXPECT_EQ(call.record().state, CallSessionState::kTerminated);

  // The gateway's BYE: From and To swapped, the caller's Contact as target.
  const std::string bye = call.bye_request("192.0.2.1:5060");
  EXPECT_TRUE(
      bye.starts_with("BYE sip:a@10.1.1.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;"
                      "branch=z9hG4bK"))
      << bye;
  EXPECT_NE(bye.find("\r\nFrom: <sip:bot@gw>;tag=lk5eed\r\nTo: <sip:a@10.1.1.1>;tag=alice\r\n"
                     "Call-ID: c1\r\nCSeq: 1 BYE\r\n"),
            std::string::npos)
      << bye;
}

}  // namespace
}  // namespace larkspindle::telephony
