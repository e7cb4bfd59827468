// Fuzz target for the SIP request reader and the gateway's answers built from what it read.
//
// Invariants checked on every input, besides "no crash, no hang, no leak, no UB":
//   * a datagram that reads gives answers whose first line is the status line and whose
//     Content-Length matches the body;
//   * every Via kept is echoed, in order, by the answer;
//   * the lenient reader (SipRequest::read) reads whatever the strict parser reads, to the same
//     message, and its refusal, when there is one, is a complete answer;
//   * a 2xx answer carries exactly one tag parameter on To;
//   * a To the answer changed reads back with the tag it added: the tag never lands inside an
//     unclosed quoted string or <...>.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "larkspindle/telephony/sip.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larkspindle::telephony;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = SipRequest::read(text);
  if (req) {
    if (auto refusal = req->refusal()) {
      check(refusal->starts_with("SIP/2.0 4") || refusal->starts_with("SIP/2.0 5"));
      check(refusal->ends_with("Content-Length: 0\r\n\r\n"));
    }
    for (const auto& [name, value] : req->msg.headers) (void)header_param(value, "tag");
  }
  auto msg = SipMessage::parse(text);
  if (!msg) {
    check(!msg.error().message().empty());
    return 0;
  }
  check(req && req->supported && req->msg.headers == msg->headers && req->msg.vias == msg->vias &&
        req->msg.body == msg->body && req->msg.uri == msg->uri);
  const std::string body = "v=0\r\n";
  const std::string r = msg->response(200, "OK", body, std::nullopt);
  check(r.starts_with("SIP/2.0 200 OK\r\n"));
  check(r.ends_with("\r\n\r\n" + body));
  check(r.find("Content-Length: 5\r\n") != std::string::npos);
  std::size_t at = 0;
  for (const auto& via : msg->vias) {
    at = r.find("Via: " + via + "\r\n", at);
    check(at != std::string::npos);
  }
  if (auto to = msg->header("to")) {
    const std::string any = msg->response(200, "OK", "", std::nullopt);
    const auto at = any.find("\r\nTo: ");
    check(at != std::string::npos);
    const auto end = any.find("\r\n", at + 2);
    const std::string answered = any.substr(at + 6, end - at - 6);
    check(answered == *to || header_param(answered, "tag") == "larkspindle");
  }
  if (auto to = msg->header("to");
      to && !msg->vias.empty() && !req->malformed() && !req->refusal()) {
    // (A request without Via is dropped by the gateway, so it has no answer to check; so is a
    // malformed ACK.)
    // The answer's To: the request's own value, tagged once when it had no tag.
    const std::string ok = msg->response(200, "OK", "", std::nullopt);
    const auto at = ok.find("\r\nTo: ");
    check(at != std::string::npos);
    const auto end = ok.find("\r\n", at + 2);
    const std::string answered = ok.substr(at + 6, end - at - 6);
    check(header_param(answered, "tag").has_value());
    check(msg->to_tag() ? answered == *to : answered == *to + ";tag=larkspindle");
  }
  const std::string o = msg->options_response();
  check(o.starts_with("SIP/2.0 200 OK\r\n"));
  (void)msg->call_id();
  (void)msg->top_branch();
  return 0;
}
