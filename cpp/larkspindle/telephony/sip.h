#pragma once

// The SIP message layer: one datagram parsed into a request, and the gateway's answers rendered
// as text in a fixed header order. Parsing is lenient and single-pass; nothing here does I/O.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
  // True when it has every header an answer echoes and a dialog needs: Via, From, To, Call-ID
  // and CSeq.
  bool has_required_headers() const;
  // The answer to this request: status line, Via lines, From/To(tagged)/Call-ID/CSeq, Contact
  // (2xx to INVITE only), Server, Content-Length, Content-Type (with a body), blank line, body.
  // The To value gets the gateway's tag unless it has a tag parameter of its own, so a final
  // answer carries exactly one. Every answer of the gateway is built here.
  std::string response(std::uint16_t status, std::string_view reason, std::string_view body,
                       std::optional<std::string_view> contact_host) const;
  // The same with extra header lines ("Name", "value") between Server and Content-Length.
  std::string response(std::uint16_t status, std::string_view reason, std::string_view body,
                       std::optional<std::string_view> contact_host,
                       std::span<const std::pair<std::string_view, std::string_view>> extra) const;
  // A copy whose To carries `tag` unless it has a tag already (or cannot take one: see
  // response), so that its answers carry the dialog's tag.
  SipMessage with_local_tag(std::string_view tag) const;
  // The 200 answer to OPTIONS, with Allow and Accept lines.
  std::string options_response() const;
  // The branch parameter of the first Via, if any ("" when absent).
  std::string top_branch() const;
  // The tag parameter of From or To, if any.
  std::optional<std::string> from_tag() const;
  std::optional<std::string> to_tag() const;
};

// The methods the gateway serves, as an Allow value.
inline constexpr std::string_view kAllowedMethods = "INVITE, ACK, BYE, CANCEL, OPTIONS";
// The tag the gateway puts on the To of answers outside any dialog (refusals); a dialog has a
// random tag of its own (SipMessage::with_local_tag).
inline constexpr std::string_view kLocalTag = "larkspindle";
// The extra header of a 503 the caller may try again after.
inline constexpr std::pair<std::string_view, std::string_view> kRetryAfter[] = {
    {"Retry-After", "5"}};

// One received request, read once. Unlike SipMessage::parse it keeps requests of methods the
// gateway does not serve and requests whose body is not text, so that they can be answered.
struct SipRequest {
  SipMessage msg;            // `method` is meaningful only when `supported`
  std::string method_token;  // the method as received
  bool supported = true;
  bool body_is_utf8 = true;
  // Lower-case names of headers that must occur once but came more than once (Call-ID, CSeq,
  // From, To), or twice with different values (Content-Length).
  std::vector<std::string> conflicting;

  // Errors (Sip): those of SipMessage::parse for the head ("unsupported SIP method" excepted).
  static TelResult<SipRequest> read(std::string_view datagram);

  // True when the headers every request needs do not read: Call-ID, From, To or CSeq missing
  // or repeated, a From or To whose quoted string or <...> is not closed, or an empty parameter
  // or list element in From, To, Via or Contact. Such a request is refused (400), an ACK
  // dropped.
  bool malformed() const;

  // The answer for a request the gateway cannot serve as sent, or none: 505 for a SIP version
  // other than 2.0, 400 when malformed() or for a CSeq whose method differs, 405 for
  // a method it does not serve, 416 for a URI scheme other than sip or sips, 420 for a Require
  // it does not support, 415 for a body that is not SDP (or not text), 406 when Accept excludes
  // SDP. ACK, and a request without Via (there is nowhere to send an answer), get none.
  std::optional<std::string> refusal() const;
};

// A parameter of a header value (a name-addr or addr-spec with parameters, or a Via), found the
// way SIP's grammar places it: after the URI, outside quoted strings and angle brackets, with
// white space allowed around "=". Names compare case-insensitively. A parameter without a value
// gives "".
std::optional<std::string> header_param(std::string_view value, std::string_view name);

// True when the datagram looks like a SIP response ("SIP/2.0 ..."): the gateway receives those
// only as answers to its own BYE and ignores them.
bool looks_like_sip_response(std::string_view datagram);

}  // namespace larkspindle::telephony
