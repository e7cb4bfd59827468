#include "larkspindle/telephony/sip.h"

#include <fmt/format.h>

#include "larkspindle/base/utf8.h"

namespace larkspindle::telephony {

std::string_view sip_method_name(SipMethod m) {
  switch (m) {
    case SipMethod::kInvite:
      return "INVITE";
    case SipMethod::kAck:
      return "ACK";
    case SipMethod::kBye:
      return "BYE";
    case SipMethod::kCancel:
      return "CANCEL";
    case SipMethod::kOptions:
      return "OPTIONS";
  }
  return "INVITE";
}

namespace {

std::string_view trim_end(std::string_view s) {
  const std::string_view t = trim_space(s);
  if (t.empty()) return t;
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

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

std::optional<SipMethod> method_of(std::string_view upper) {
  if (upper == "INVITE") return SipMethod::kInvite;
  if (upper == "ACK") return SipMethod::kAck;
  if (upper == "BYE") return SipMethod::kBye;
  if (upper == "CANCEL") return SipMethod::kCancel;
  if (upper == "OPTIONS") return SipMethod::kOptions;
  return std::nullopt;
}

}  // namespace

TelResult<SipMessage> SipMessage::parse(std::string_view datagram) {
  if (auto bad = base::utf8_check(datagram)) {
    return std::unexpected(
        TelephonyError::sip(fmt::format("SIP message is not UTF-8: {}", bad->to_string())));
  }
  std::string_view head = datagram;
  std::string_view body;
  if (auto p = datagram.find("\r\n\r\n"); p != std::string_view::npos) {
    head = datagram.substr(0, p);
    body = datagram.substr(p + 4);
  } else if (auto q = datagram.find("\n\n"); q != std::string_view::npos) {
    head = datagram.substr(0, q);
    body = datagram.substr(q + 2);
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
  const std::string_view request_line = trim_end(lines[0]);
  auto tokens = split_white(request_line);
  if (tokens.size() != 3) {
    return std::unexpected(
        TelephonyError::sip(fmt::format("invalid SIP request line: {}", request_line)));
  }
  std::string upper(tokens[0]);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto method = method_of(upper);
  if (!method) {
    return std::unexpected(
        TelephonyError::sip(fmt::format("unsupported SIP method '{}'", tokens[0])));
  }
  SipMessage msg;
  msg.method = *method;
  msg.uri = std::string(tokens[1]);
  msg.version = std::string(tokens[2]);
  std::optional<std::string> previous;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = trim_end(lines[i]);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (!previous) continue;
      const std::string_view more = trim_space(line);
      std::string& value = msg.headers[*previous];
      value += ' ';
      value += more;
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
    std::string name = expand_compact(ascii_lower(trim_space(line.substr(0, colon))));
    std::string value(trim_space(line.substr(colon + 1)));
    if (name == "via") msg.vias.push_back(value);
    msg.headers.insert_or_assign(name, std::move(value));
    previous = std::move(name);
  }
  msg.body = std::string(body);
  return msg;
}

std::optional<std::string> SipMessage::header(std::string_view name) const {
  auto it = headers.find(ascii_lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> SipMessage::call_id() const {
  if (auto v = header("call-id")) return v;
  return header("i");
}

std::string SipMessage::response(std::uint16_t status, std::string_view reason,
                                 std::string_view body,
                                 std::optional<std::string_view> contact_host) const {
  std::string out = fmt::format("SIP/2.0 {} {}\r\n", status, reason);
  for (const auto& v : vias) out += fmt::format("Via: {}\r\n", v);
  static constexpr std::pair<std::string_view, std::string_view> kCopied[] = {
      {"from", "From"}, {"to", "To"}, {"call-id", "Call-ID"}, {"cseq", "CSeq"}};
  for (const auto& [key, display] : kCopied) {
    auto it = headers.find(key);
    if (it == headers.end()) continue;
    if (key == "to" && status != 100 && ascii_lower(it->second).find("tag=") == std::string::npos) {
      out += fmt::format("{}: {};tag=larkspindle\r\n", display, it->second);
    } else {
      out += fmt::format("{}: {}\r\n", display, it->second);
    }
  }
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
  out += fmt::format("Content-Length: {}\r\n", body.size());
  if (!body.empty()) out += "Content-Type: application/sdp\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string SipMessage::options_response() const {
  std::string r = response(200, "OK", "", std::nullopt);
  static constexpr std::string_view kFrom = "Content-Length: 0\r\n";
  static constexpr std::string_view kTo =
      "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS\r\nAccept: application/sdp\r\nContent-Length: "
      "0\r\n";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto at = r.find(kFrom, pos);
    if (at == std::string::npos) break;
    out.append(r, pos, at - pos);
    out += kTo;
    pos = at + kFrom.size();
  }
  out.append(r, pos);
  return out;
}

std::string SipMessage::top_branch() const {
  if (vias.empty()) return {};
  const std::string lower = ascii_lower(vias.front());
  auto at = lower.find("branch=");
  if (at == std::string::npos) return {};
  std::string_view rest = std::string_view(vias.front()).substr(at + 7);
  return std::string(rest.substr(0, rest.find_first_of(";, \t")));
}

bool looks_like_sip_response(std::string_view datagram) { return datagram.starts_with("SIP/2.0 "); }

}  // namespace larkspindle::telephony
