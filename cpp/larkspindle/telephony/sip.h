#pragma once

// The SIP message layer: one datagram parsed into a request, and the gateway's answers rendered
// as text in a fixed header order. Parsing is lenient and single-pass; nothing here does I/O.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/telephony/config.h"

namespace larkspindle::telephony {

enum class SipMethod : std::uint8_t { kInvite, kAck, kBye, kCancel, kOptions };
std::string_view sip_method_name(SipMethod m);

struct SipMessage {
  SipMethod method = SipMethod::kInvite;
  std::string uri;      // request URI as received
  std::string version;  // third token of the request line, never validated
  // Lower-case names, compact forms expanded; a repeated header keeps its last value.
  std::map<std::string, std::string, std::less<>> headers;
  std::vector<std::string> vias;  // every Via value, in order
  std::string body;               // everything after the blank line

  // Errors (Sip): "SIP message is not UTF-8: {}", "missing SIP request line",
  // "invalid SIP request line: {}", "unsupported SIP method '{}'", "invalid SIP header line: {}".
  static TelResult<SipMessage> parse(std::string_view datagram);

  // The value of a header (name ASCII lower-cased; compact names are not expanded here).
  std::optional<std::string> header(std::string_view name) const;
  // "call-id", else "i".
  std::optional<std::string> call_id() const;
  // The answer to this request: status line, Via lines, From/To(tagged)/Call-ID/CSeq, Contact
  // (2xx to INVITE only), Server, Content-Length, Content-Type (with a body), blank line, body.
  std::string response(std::uint16_t status, std::string_view reason, std::string_view body,
                       std::optional<std::string_view> contact_host) const;
  // The 200 answer to OPTIONS, with Allow and Accept lines.
  std::string options_response() const;
  // The branch parameter of the first Via, if any ("" when absent).
  std::string top_branch() const;
};

// True when the datagram looks like a SIP response ("SIP/2.0 ..."): the gateway receives those
// only as answers to its own BYE and ignores them.
bool looks_like_sip_response(std::string_view datagram);

}  // namespace larkspindle::telephony
