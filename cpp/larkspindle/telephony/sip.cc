/*
 * Turns SIP datagrams into requests and builds the text of the answers to them. One reader serves
 * two entry points: SipMessage::parse fails unless the entire datagram is UTF-8 and the method is
 * served, while SipRequest::read keeps unserved methods, repeated headers and a byte body as
 * findings. SipRequest::refusal then turns those findings into an error response, so it has to run
 * on what read returned. Responses are written from the Via list and the lower-case header map
 * that the reader filled. Tags and branches are read through header_param, which is also used to
 * test a tag before it is added.
 */
#include "larkspindle/telephony/sip.h"

#include <fmt/format.h>

#include <algorithm>

#include "larkspindle/base/text.h"
#include "larkspindle/base/utf8.h"

namespace larkspindle::telephony {

std::string_view sip_method_name(SipMethod m) { return sip_method_info(m).name; }

// The comparison is exact, so the caller upper-cases the name first. The pointer refers into
// kSipMethods and is null for an unknown name.
const SipMethodInfo* sip_method_by_name(std::string_view name) {
  for (const SipMethodInfo& info : kSipMethods) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

namespace {

// Expects a name already in lower case. Letters not listed stay as they are: "l" and "c" remain
// separate map keys, which read_request and refusal() handle themselves.
std::string expand_compact(std::string name) {
  if (name.size() != 1) return name;
  switch (name[0]) {
    case 'f':
      return "from";
    case 'i':
      return "call-id";
    case 'm':
      return "contact";
    case 't':
      return "to";
    case 'v':
      return "via";
    default:
      return name;
  }
}

// True when every quoted string and <...> of a From or To value is closed, so its parameters can
// be told apart (and a tag added to it is read as one).
bool name_addr_closed(std::string_view v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        // Steps over the escaped character, so \" does not close the string. After a final
        // backslash i ends up beyond the size, which the >= test below counts as unclosed.
        if (v[i] == '\\') ++i;
      }
      if (i >= v.size()) return false;
    } else if (v[i] == '<') {
      i = v.find('>', i);
      if (i == std::string_view::npos) return false;
    }
  }
  return true;
}

// A To value with `tag` added, when it has no tag yet and the added one reads back as its tag:
// not into a value whose quoted string or <...> is never closed, nor behind a parameter whose
// stray quote would swallow it (such a value is echoed as it came).
std::optional<std::string> tagged_to(std::string_view v, std::string_view tag) {
  if (header_param(v, "tag") || !name_addr_closed(v)) return std::nullopt;
  std::string tagged = fmt::format("{};tag={}", v, tag);
  // The two scanners differ on <...> inside parameters. In `<sip:a@b>;x=<">` name_addr_closed
  // skips the bracketed quote, but header_param opens a string there and would run over the added
  // tag, so only reading it back shows the loss.
  if (header_param(tagged, "tag") != tag) return std::nullopt;
  return tagged;
}

// `v` cut at every `sep` that is outside quoted strings (with \-escapes) and <...>.
std::vector<std::string_view> split_outside(std::string_view v, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\') ++i;
      }
    } else if (v[i] == '<') {
      const auto gt = v.find('>', i);
      // An unclosed bracket or quote hides the rest of the value, so no further cut is made.
      i = gt == std::string_view::npos ? v.size() : gt;
    } else if (v[i] == sep) {
      out.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is added even when empty: "a;" gives "a" and "". The result therefore has at
  // least one element, and params_well_formed may use parts[0] unchecked.
  out.push_back(v.substr(std::min(start, v.size())));
  return out;
}

// True unless a non-empty header value has an empty element (`list`: elements are separated by
// commas, as in Via and Contact) or an element has an empty parameter (";;", a trailing ";", or
// ";=x"): SIP's grammar allows neither, and what follows such a gap cannot be read safely.
bool params_well_formed(std::string_view value, bool list) {
  if (base::trim_white_space(value).empty()) return true;
  const auto items = list ? split_outside(value, ',') : std::vector<std::string_view>{value};
  for (std::string_view item : items) {
    const auto parts = split_outside(item, ';');
    if (base::trim_white_space(parts[0]).empty()) return false;
    for (std::size_t k = 1; k < parts.size(); ++k) {
      // Without '=' find gives npos and the whole parameter is its name, so a bare "lr" passes,
      // while "=x" leaves an empty name and fails.
      if (base::trim_white_space(parts[k].substr(0, parts[k].find('='))).empty()) return false;
    }
  }
  return true;
}

}  // namespace

namespace {

// The datagram read into a request. With `whole_utf8` the entire datagram must be UTF-8 (the
// strict reading); otherwise only the head, and the body may be bytes.
TelResult<SipRequest> read_request(std::string_view datagram, bool whole_utf8) {
  std::string_view head = datagram;
  std::string_view body;
  // The CRLF blank line is looked for first through the entire datagram; a bare LF pair counts
  // only when there is none. With neither, everything is head and the body stays empty.
  if (auto p = datagram.find("\r\n\r\n"); p != std::string_view::npos) {
    head = datagram.substr(0, p);
    body = datagram.substr(p + 4);
  } else if (auto q = datagram.find("\n\n"); q != std::string_view::npos) {
    head = datagram.substr(0, q);
    body = datagram.substr(q + 2);
  }
  if (auto bad = base::utf8_check(whole_utf8 ? datagram : head)) {
    return std::unexpected(
        TelephonyError::sip(fmt::format("SIP message is not UTF-8: {}", bad->to_string())));
  }
  std::vector<std::string_view> lines;
  {
    std::string_view rest = head;
    // Like splitting at LF: a trailing LF yields no extra empty line, an empty head no line.
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  if (lines.empty()) return std::unexpected(TelephonyError::sip("missing SIP request line"));
  const std::string_view request_line = base::trim_end_white_space(lines[0]);
  auto tokens = base::split_white_space(request_line);
  if (tokens.size() != 3) {
    return std::unexpected(
        TelephonyError::sip(fmt::format("invalid SIP request line: {}", request_line)));
  }
  SipRequest req;
  req.method_token = std::string(tokens[0]);
  std::string upper(tokens[0]);
  // Only the copy used for the lookup is upper-cased. method_token keeps the sender's spelling,
  // which refusal() compares with the CSeq method.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const SipMethodInfo* method = sip_method_by_name(upper);
  req.supported = method != nullptr && method->served;
  SipMessage& msg = req.msg;
  // An unknown token leaves kOptions here, so the method means nothing until `supported` has been
  // checked. A known method that is not served keeps its own value but also has `supported` false.
  msg.method = method != nullptr ? method->method : SipMethod::kOptions;
  msg.uri = std::string(tokens[1]);
  msg.version = std::string(tokens[2]);
  std::optional<std::string> previous;
  std::optional<std::string> content_length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = base::trim_end_white_space(lines[i]);
    if (line.empty()) continue;
    // A folded line continues the header before it, joined by one space: "Subject: a" followed by
    // " b" is stored as "a b". With no header before it, the line is dropped.
    if (line.front() == ' ' || line.front() == '\t') {
      if (!previous) continue;
      const std::string_view more = base::trim_white_space(line);
      std::string& value = msg.headers[*previous];
      value += ' ';
      value += more;
      // Via values live both in the map and in the list, and responses are written from the list,
      // so the continuation has to reach both.
      if (*previous == "via" && !msg.vias.empty()) {
        msg.vias.back() += ' ';
        msg.vias.back() += more;
      }
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(TelephonyError::sip(fmt::format("invalid SIP header line: {}", line)));
    }
    std::string name =
        expand_compact(base::ascii_lower(base::trim_white_space(line.substr(0, colon))));
    std::string value(base::trim_white_space(line.substr(colon + 1)));
    // The map keeps only the last Via, as later values overwrite earlier ones. The list keeps each
    // of them in order of arrival, which the response must repeat.
    if (name == "via") msg.vias.push_back(value);
    bool conflict = false;
    if (name == "content-length" || name == "l") {
      // The compact form "l" is the same header.
      conflict = content_length && *content_length != value;
      content_length = value;
    } else if (name == "call-id" || name == "cseq" || name == "from" || name == "to") {
      // These four may occur only once, so even an equal repeat conflicts. Compact names were
      // expanded above, so "f" after "From" is caught too. The test must come before the insertion
      // below, or it would find the header itself.
      conflict = msg.headers.contains(name);
    }
    const std::string key = name == "l" ? std::string("content-length") : name;
    if (conflict &&
        std::find(req.conflicting.begin(), req.conflicting.end(), key) == req.conflicting.end()) {
      req.conflicting.push_back(key);
    }
    msg.headers.insert_or_assign(name, std::move(value));
    // Moves the name away, so this has to stay the last use of it in the loop.
    previous = std::move(name);
  }
  msg.body = std::string(body);
  // In the strict reading the check above already covered the body, so it is not scanned again.
  req.body_is_utf8 = whole_utf8 || base::is_valid_utf8(body);
  return req;
}

}  // namespace

TelResult<SipMessage> SipMessage::parse(std::string_view datagram) {
  SipRequest req = LK_TRY(read_request(datagram, true));
  if (!req.supported) {
    return std::unexpected(
        TelephonyError::sip(fmt::format("unsupported SIP method '{}'", req.method_token)));
  }
  // A member of a local is not moved implicitly on return; without std::move the headers and body
  // would be copied.
  return std::move(req.msg);
}

TelResult<SipRequest> SipRequest::read(std::string_view datagram) {
  return read_request(datagram, false);
}

// Keys are stored in lower case, so the name is lowered before the lookup. For a repeated header
// this gives a copy of the last value.
std::optional<std::string> SipMessage::header(std::string_view name) const {
  auto it = headers.find(base::ascii_lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> SipMessage::call_id() const {
  if (auto v = header("call-id")) return v;
  return header("i");
}

// Tests presence only: a header with an empty value counts as there.
bool SipMessage::has_required_headers() const {
  return !vias.empty() && call_id() && header("from") && header("to") && header("cseq");
}

std::string SipMessage::response(std::uint16_t status, std::string_view reason,
                                 std::string_view body,
                                 std::optional<std::string_view> contact_host) const {
  return response(status, reason, body, contact_host, {});
}

// Vias come first and in their stored order, then the four copied headers, skipping those the
// request lacks. The names and values in `extra` are written as given. A non-empty body is
// labelled application/sdp, so callers may pass nothing else as body.
std::string SipMessage::response(
    std::uint16_t status, std::string_view reason, std::string_view body,
    std::optional<std::string_view> contact_host,
    std::span<const std::pair<std::string_view, std::string_view>> extra) const {
  std::string out = fmt::format("SIP/2.0 {} {}\r\n", status, reason);
  for (const auto& v : vias) out += fmt::format("Via: {}\r\n", v);
  static constexpr std::pair<std::string_view, std::string_view> kCopied[] = {
      {"from", "From"}, {"to", "To"}, {"call-id", "Call-ID"}, {"cseq", "CSeq"}};
  for (const auto& [key, display] : kCopied) {
    auto it = headers.find(key);
    if (it == headers.end()) continue;
    // The tag goes only where it reads back as one (tagged_to); such a request is refused, and
    // its To is echoed as it came.
    std::optional<std::string> tagged;
    // A 100 gets no tag from here. A To that already has one, from the peer or from
    // with_local_tag, keeps it, since tagged_to then returns nothing.
    if (key == "to" && status != 100) tagged = tagged_to(it->second, kLocalTag);
    out += fmt::format("{}: {}\r\n", display, tagged ? *tagged : it->second);
  }
  // Only a 2xx to an INVITE carries a Contact. Its host is contact_host if given, else what
  // follows '@' in the request URI, port included ("sip:7@pbx:5060" gives "pbx:5060"), else the
  // loopback default.
  if (method == SipMethod::kInvite && status >= 200 && status <= 299) {
    std::string host = "127.0.0.1";
    if (contact_host) {
      host = std::string(*contact_host);
    } else if (auto at = uri.find('@'); at != std::string::npos) {
      std::string_view rest = std::string_view(uri).substr(at + 1);
      host = std::string(rest.substr(0, rest.find('@')));
    }
    out += fmt::format("Contact: <sip:larkspindle@{};transport=udp>\r\n", host);
  }
  out += "Server: Larkspindle Telephony\r\n";
  for (const auto& [name, value] : extra) out += fmt::format("{}: {}\r\n", name, value);
  out += fmt::format("Content-Length: {}\r\n", body.size());
  if (!body.empty()) out += "Content-Type: application/sdp\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// Responses built from the copy carry `tag` instead of kLocalTag, because response() leaves an
// existing tag alone. This object is unchanged, and a To that already has a tag is copied as it
// is.
SipMessage SipMessage::with_local_tag(std::string_view tag) const {
  SipMessage copy = *this;
  if (auto it = copy.headers.find("to"); it != copy.headers.end()) {
    if (auto tagged = tagged_to(it->second, tag)) it->second = std::move(*tagged);
  }
  return copy;
}

std::string SipMessage::options_response() const {
  static constexpr std::pair<std::string_view, std::string_view> kExtra[] = {
      {"Allow", kAllowedMethods}, {"Accept", "application/sdp"}};
  return response(200, "OK", "", std::nullopt, kExtra);
}

// An empty result means either that there is no Via or that the top one has no branch value.
std::string SipMessage::top_branch() const {
  if (vias.empty()) return {};
  // A Via value may hold several comma-separated entries; the first is the top one.
  std::string_view first = vias.front();
  first = first.substr(0, first.find(','));
  return header_param(first, "branch").value_or("");
}

// Nothing is returned when the header or its tag is missing; a tag written without a value gives
// an empty string.
std::optional<std::string> SipMessage::from_tag() const {
  auto v = header("from");
  if (!v) return std::nullopt;
  return header_param(*v, "tag");
}

std::optional<std::string> SipMessage::to_tag() const {
  auto v = header("to");
  if (!v) return std::nullopt;
  return header_param(*v, "tag");
}

// Finds the first parameter called `name`, ignoring case. In `"a;b" <sip:x;tag=1>;tag=2` the tag
// is 2, as the quoted and bracketed semicolons are passed over. Without brackets, as in
// `sip:x;tag=1`, the URI's parameter counts as the header's. A parameter with no '=' gives an
// empty string, which differs from nullopt for an absent one.
std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  // Skip the display name and URI: quoted strings (with \-escapes) and <...> hide ';'.
  std::size_t i = 0;
  auto skip_quoted = [&] {
    for (++i; i < value.size(); ++i) {
      if (value[i] == '\\') {
        // After a final backslash i can end one past the size. The loops compare with < and substr
        // clamps its length, so keep both if this is changed.
        ++i;
      } else if (value[i] == '"') {
        ++i;
        return;
      }
    }
  };
  while (i < value.size() && value[i] != ';') {
    if (value[i] == '"') {
      skip_quoted();
    } else if (value[i] == '<') {
      const auto gt = value.find('>', i);
      i = gt == std::string_view::npos ? value.size() : gt + 1;
    } else {
      ++i;
    }
  }
  const std::string wanted = base::ascii_lower(name);
  while (i < value.size()) {
    // Each turn starts with i on a ';', so start is at most the size and a trailing ';' gives an
    // empty parameter.
    const std::size_t start = ++i;  // past the ';'
    while (i < value.size() && value[i] != ';') {
      if (value[i] == '"') {
        skip_quoted();
      } else {
        ++i;
      }
    }
    const std::string_view param = value.substr(start, i - start);
    const auto eq = param.find('=');
    const std::string_view key = base::trim_white_space(param.substr(0, eq));
    if (base::ascii_lower(key) != wanted) continue;
    if (eq == std::string_view::npos) return std::string();
    std::string_view v = base::trim_white_space(param.substr(eq + 1));
    // The size test keeps a lone quote from serving as both ends. Escapes inside the quotes are
    // left as written.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

bool SipRequest::malformed() const {
  // The required headers must be checked first: the loop below dereferences From and To without a
  // test.
  if (!conflicting.empty() || !msg.has_required_headers()) return true;
  for (const char* name : {"from", "to"}) {
    const auto v = msg.header(name);
    if (!name_addr_closed(*v) || !params_well_formed(*v, false)) return true;
  }
  for (const auto& via : msg.vias) {
    if (!params_well_formed(via, true)) return true;
  }
  if (auto contact = msg.header("contact"); contact && !params_well_formed(*contact, true)) {
    return true;
  }
  return false;
}

// Checks run in a fixed order and the first failure decides the status. No result means there is
// nothing to send, not that the request is good: an ACK, which SIP never answers, and a request
// without a Via also end here.
std::optional<std::string> SipRequest::refusal() const {
  if (supported && msg.method == SipMethod::kAck) return std::nullopt;
  if (msg.vias.empty()) return std::nullopt;  // nowhere to send an answer
  auto refuse = [&](std::uint16_t status, std::string_view reason,
                    std::span<const std::pair<std::string_view, std::string_view>> extra = {}) {
    return msg.response(status, reason, "", std::nullopt, extra);
  };
  if (base::ascii_lower(msg.version) != "sip/2.0") return refuse(505, "Version Not Supported");
  if (malformed()) return refuse(400, "Bad Request");
  if (auto cseq = msg.header("cseq")) {
    auto toks = base::split_white_space(*cseq);
    // Exactly two tokens are needed, and the size test guards the indexing after it. The method
    // must match the request line in case as well: "invite" with "1 INVITE" gets 400.
    if (toks.size() != 2 || !base::parse_unsigned(toks[0], 0xFFFFFFFFu) ||
        toks[1] != std::string_view(method_token)) {
      return refuse(400, "Bad Request");
    }
  }
  if (!supported) {
    static constexpr std::pair<std::string_view, std::string_view> kAllow[] = {
        {"Allow", kAllowedMethods}};
    return refuse(405, "Method Not Allowed", kAllow);
  }
  const std::string scheme =
      base::ascii_lower(std::string_view(msg.uri).substr(0, msg.uri.find(':')));
  // The colon is tested separately because without one the scheme above is the entire URI, so a
  // bare "sip" would pass.
  if (msg.uri.find(':') == std::string::npos || (scheme != "sip" && scheme != "sips")) {
    return refuse(416, "Unsupported URI Scheme");
  }
  if (auto require = msg.header("require"); require && !base::trim_white_space(*require).empty()) {
    // The gateway supports no extension: every one required is unsupported.
    const std::string listed(base::trim_white_space(*require));
    // The pair only views `listed`, which must stay alive until response() has copied it into the
    // text.
    const std::pair<std::string_view, std::string_view> unsupported[] = {{"Unsupported", listed}};
    return refuse(420, "Bad Extension", unsupported);
  }
  static constexpr std::pair<std::string_view, std::string_view> kAcceptSdp[] = {
      {"Accept", "application/sdp"}};
  if (!msg.body.empty() && msg.method == SipMethod::kInvite) {
    std::string type =
        base::ascii_lower(base::trim_white_space(msg.header("content-type").value_or("")));
    // "c" is looked up apart because expand_compact does not map it. If both are missing or empty,
    // the body is taken as SDP.
    if (type.empty())
      type = base::ascii_lower(base::trim_white_space(msg.header("c").value_or("")));
    type = std::string(base::trim_white_space(std::string_view(type).substr(0, type.find(';'))));
    if (!type.empty() && type != "application/sdp") {
      return refuse(415, "Unsupported Media Type", kAcceptSdp);
    }
    // Comes after the type check, so a binary body of another declared type gets 415 rather than
    // 400.
    if (!body_is_utf8) return refuse(400, "Bad Request");
  }
  if (auto accept = msg.header("accept");
      accept && (msg.method == SipMethod::kInvite || msg.method == SipMethod::kOptions)) {
    bool sdp = base::trim_white_space(*accept).empty();  // an empty Accept means the default, SDP
    std::string_view rest = *accept;
    while (!sdp) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      item = base::trim_white_space(item.substr(0, item.find(';')));
      const std::string t = base::ascii_lower(item);
      sdp = t == "application/sdp" || t == "application/*" || t == "*/*";
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!sdp) return refuse(406, "Not Acceptable", kAcceptSdp);
  }
  return std::nullopt;
}

// A request line ends with the version while a status line begins with it, so the prefix and its
// space tell them apart. The comparison is case-sensitive.
bool looks_like_sip_response(std::string_view datagram) { return datagram.starts_with("SIP/2.0 "); }

}  // namespace larkspindle::telephony
