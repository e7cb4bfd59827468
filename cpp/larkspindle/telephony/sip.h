#pragma once

// The SIP message layer: one datagram parsed into a request, and the gateway's answers rendered
// as text in a fixed header order. Parsing is lenient and single-pass; nothing here does I/O.

#include <array>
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

// A request method the gateway knows: the key of its row in the method table (kSipMethods below).
enum class SipMethod : std::uint8_t {
  kInvite,
  kAck,
  kBye,
  kCancel,
  kOptions,
  kCount,  // not a method: the number of methods above; stays last
};

// Everything the message layer knows about one method, registered once in the method table.
struct SipMethodInfo {
  SipMethod method;
  std::string_view name;  // "INVITE": the wire name, upper case (the request line is read so)
  // Served: read as this method, answered by its handler in the user-agent core and listed in
  // Allow. A method that is not served is refused with 405 before anything looks it up.
  bool served;
};

// The method table: one row per SipMethod, in enumerator order. The request line's method, the
// Allow header and the dispatch of a request are all read from it.
//
// To add a method: its enumerator above (before kCount) and its row here. A served method also
// needs its handler, `serve<SipMethod::kName>` in sip_methods.cc; the build fails until it has
// one. Every request of a served method, the running gateway's included, goes to that handler.
inline constexpr SipMethodInfo kSipMethods[] = {
    {SipMethod::kInvite, "INVITE", true},   {SipMethod::kAck, "ACK", true},
    {SipMethod::kBye, "BYE", true},         {SipMethod::kCancel, "CANCEL", true},
    {SipMethod::kOptions, "OPTIONS", true},
};

namespace sip_table {
constexpr bool upper_token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}
constexpr bool rows_in_method_order() {
  if (std::size(kSipMethods) != static_cast<std::size_t>(SipMethod::kCount)) return false;
  for (std::size_t i = 0; i < std::size(kSipMethods); ++i) {
    if (static_cast<std::size_t>(kSipMethods[i].method) != i) return false;
    if (!upper_token(kSipMethods[i].name)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kSipMethods[j].name == kSipMethods[i].name) return false;
    }
  }
  return true;
}
static_assert(rows_in_method_order(),
              "one method table row per SipMethod, in enumerator order, each with its own "
              "upper-case name");

// The Allow value: the served methods' names, in table order, joined by ", ".
constexpr std::size_t allow_length() {
  std::size_t n = 0;
  for (const SipMethodInfo& m : kSipMethods) {
    if (m.served) n += (n == 0 ? 0 : 2) + m.name.size();
  }
  return n;
}
constexpr std::array<char, allow_length()> allow_text() {
  std::array<char, allow_length()> out{};
  std::size_t n = 0;
  for (const SipMethodInfo& m : kSipMethods) {
    if (!m.served) continue;
    if (n != 0) {
      out[n++] = ',';
      out[n++] = ' ';
    }
    for (char c : m.name) out[n++] = c;
  }
  return out;
}
inline constexpr auto kAllowText = allow_text();
}  // namespace sip_table

// The method's row.
constexpr const SipMethodInfo& sip_method_info(SipMethod m) {
  return kSipMethods[static_cast<std::size_t>(m)];
}
// "INVITE", "ACK", ...: the wire name.
std::string_view sip_method_name(SipMethod m);
// The row whose wire name is `name` exactly (the request line's token upper-cased), if any.
const SipMethodInfo* sip_method_by_name(std::string_view name);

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

// The methods the gateway serves, as an Allow value: "INVITE, ACK, BYE, CANCEL, OPTIONS".
inline constexpr std::string_view kAllowedMethods{sip_table::kAllowText.data(),
                                                  sip_table::kAllowText.size()};
// The tag the gateway puts on the To of answers outside any dialog (refusals); a dialog has a
// random tag of its own (SipMessage::with_local_tag).
inline constexpr std::string_view kLocalTag = "larkspindle";
// The extra header of a 503 the caller may try again after.
inline constexpr std::pair<std::string_view, std::string_view> kRetryAfter[] = {
    {"Retry-After", "5"}};

// One received request, read once. Unlike SipMessage::parse it keeps requests of methods the
// gateway does not serve and requests whose body is not text, so that they can be answered.
struct SipRequest {
  SipMessage msg;            // `method` is meaningful only for a method of the table
  std::string method_token;  // the method as received
  bool supported = true;     // a method of the table that is served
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
