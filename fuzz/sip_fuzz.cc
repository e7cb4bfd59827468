// Fuzz target for the SIP request reader and the gateway's answers built from what it read.
// clang-format off
// fuzz-sources: telephony/common.cc telephony/sip.cc base/utf8.cc
// clang-format on
//
// Invariants checked on every input, besides "no crash, no hang, no leak, no UB":
//   * a datagram that reads gives answers whose first line is the status line and whose
//     Content-Length matches the body;
//   * every Via kept is echoed, in order, by the answer.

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
  auto msg = SipMessage::parse(text);
  if (!msg) {
    check(!msg.error().message().empty());
    return 0;
  }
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
  const std::string o = msg->options_response();
  check(o.starts_with("SIP/2.0 200 OK\r\n"));
  (void)msg->call_id();
  (void)msg->top_branch();
  return 0;
}
