#include "larkspindle/control/control_address.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "larkspindle/base/hash.h"
#include "larkspindle/types/debug_text.h"
#include "larkspindle/types/tagged_text.h"

namespace larkspindle::control {
namespace {

// Unicode White_Space code points.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one UTF-8 code point at the front of `s`; returns its length, or 0 when malformed.
std::size_t decode_front(std::string_view s, char32_t& out) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  char32_t c = 0;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    c = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  out = c;
  return len;
}

std::string_view trim_start_unicode(std::string_view s) {
  for (;;) {
    char32_t c = 0;
    const std::size_t n = decode_front(s, c);
    if (n == 0 || !is_white_space(c)) return s;
    s.remove_prefix(n);
  }
}

std::optional<std::string> port_of_object(const types::JsonValue& j) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(kAuxPortKey);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string ControlAddress::to_string() const {
  const char* dir = direction == Direction::kIn ? "in" : "out";
  if (port) return fmt::format("{}.{}.{}", node_id, dir, *port);
  return fmt::format("{}.{}", node_id, dir);
}

std::expected<ControlAddress, std::string> parse_control_address(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) {
    return std::unexpected(
        fmt::format("invalid control address {}; expected 'node.in[.port]' or 'node.out[.port]'",
                    types::debug_quoted(text)));
  }
  const std::string_view node = text.substr(0, dot);
  if (node.empty()) {
    return std::unexpected(
        fmt::format("invalid control address {}: empty node_id", types::debug_quoted(text)));
  }
  const std::string_view rest = text.substr(dot + 1);
  const std::size_t dot2 = rest.find('.');
  const std::string_view word = rest.substr(0, dot2);
  std::optional<std::string> port;
  if (dot2 != std::string_view::npos && dot2 + 1 < rest.size()) {
    port = std::string(rest.substr(dot2 + 1));
  }
  Direction direction;
  if (word == "in") {
    direction = Direction::kIn;
  } else if (word == "out") {
    direction = Direction::kOut;
  } else {
    return std::unexpected(fmt::format("invalid direction {} in address {}; expected 'in' or 'out'",
                                       types::debug_quoted(word), types::debug_quoted(text)));
  }
  return ControlAddress{std::string(node), std::move(port), direction};
}

RuntimeData aux_port_envelope(std::string port, RuntimeData value) {
  types::JsonValue payload;
  if (auto* j = value.get_if<RuntimeData::Json>()) {
    payload = std::move(j->value);
  } else if (auto* t = value.get_if<RuntimeData::Text>()) {
    payload = types::JsonValue::object();
    payload["text"] = std::move(t->text);
  } else if (auto* b = value.get_if<RuntimeData::Binary>()) {
    payload = types::JsonValue::object();
    payload["binary_b64"] = base::base64_encode(base::ByteView(b->data));
  } else {
    payload = types::JsonValue::object();
    payload["_unsupported_for_envelope"] = fmt::format("Discriminant({})", value.index());
  }
  types::JsonValue envelope = types::JsonValue::object();
  envelope[std::string(kAuxPortKey)] = std::move(port);
  envelope["payload"] = std::move(payload);
  return RuntimeData::json(std::move(envelope));
}

std::optional<std::string> aux_port_of(const RuntimeData& value) {
  if (const auto* j = value.get_if<RuntimeData::Json>()) return port_of_object(j->value);
  if (const auto* t = value.get_if<RuntimeData::Text>()) {
    const std::string_view body = trim_start_unicode(types::decode_tagged_text(t->text).second);
    if (body.empty() || body.front() != '{') return std::nullopt;
    types::JsonValue parsed = types::JsonValue::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return port_of_object(parsed);
  }
  return std::nullopt;
}

std::uint64_t wall_ms(const base::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

RuntimeData loading_record(std::optional<std::string_view> node_id, std::string_view status,
                           std::string_view message, std::uint64_t ts_ms) {
  types::JsonValue record = types::JsonValue::object();
  record["kind"] = "loading";
  record["status"] = std::string(status);
  if (node_id) record["node"] = std::string(*node_id);
  record["message"] = std::string(message);
  record["ts_ms"] = ts_ms;
  return RuntimeData::json(std::move(record));
}

RuntimeData timeline_event(std::string_view label, std::optional<std::string_view> text,
                           std::string_view source, std::uint64_t ts_ms) {
  types::JsonValue event = types::JsonValue::object();
  event["kind"] = "timeline_event";
  event["label"] = std::string(label);
  event["text"] = text ? types::JsonValue(std::string(*text)) : types::JsonValue(nullptr);
  event["source"] = std::string(source);
  event["ts_ms"] = ts_ms;
  return RuntimeData::json(std::move(event));
}

}  // namespace larkspindle::control
