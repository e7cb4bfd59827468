/*
 * Converts control addresses between text and struct, and packs a port name together with a value
 * into a JSON envelope from which the port can be read back. The envelope writer and aux_port_of
 * use the same key, and the reader accepts the envelope as JSON or as text holding JSON. The
 * record builders take their time stamp as an argument and read no clock. Nothing here keeps state
 * between calls.
 */
#include "larkspindle/control/control_address.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "larkspindle/base/hash.h"
#include "larkspindle/base/text.h"
#include "larkspindle/types/debug_text.h"
#include "larkspindle/types/tagged_text.h"

namespace larkspindle::control {
namespace {

std::optional<std::string> port_of_object(const types::JsonValue& j) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(kAuxPortKey);
  // A key that is missing or holds a non-string, such as 5, counts as no port. Testing the type
  // first keeps get from throwing.
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The result parses back to an equal address if the node id is non-empty and has no dot, and the
// port is absent or non-empty.
std::string ControlAddress::to_string() const {
  const char* dir = direction == Direction::kIn ? "in" : "out";
  if (port) return fmt::format("{}.{}.{}", node_id, dir, *port);
  return fmt::format("{}.{}", node_id, dir);
}

types::Result<ControlAddress> parse_control_address(std::string_view text) {
  auto fail = [](std::string message) {
    return std::unexpected(types::Error::execution(std::move(message)));
  };
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) {
    return fail(
        fmt::format("invalid control address {}; expected 'node.in[.port]' or 'node.out[.port]'",
                    types::debug_quoted(text)));
  }
  const std::string_view node = text.substr(0, dot);
  if (node.empty()) {
    return fail(
        fmt::format("invalid control address {}: empty node_id", types::debug_quoted(text)));
  }
  const std::string_view rest = text.substr(dot + 1);
  const std::size_t dot2 = rest.find('.');
  // Without a second dot, dot2 is npos and substr takes all of rest. For "n..out" rest is ".out",
  // so word is empty and fails below as a bad direction.
  const std::string_view word = rest.substr(0, dot2);
  std::optional<std::string> port;
  // For "a.out.x.y" rest is "out.x.y" and dot2 is 3, giving port "x.y". For "a.in." dot2 + 1
  // equals the size of rest, 3, so the port stays absent.
  if (dot2 != std::string_view::npos && dot2 + 1 < rest.size()) {
    port = std::string(rest.substr(dot2 + 1));
  }
  Direction direction;
  if (word == "in") {
    direction = Direction::kIn;
  } else if (word == "out") {
    direction = Direction::kOut;
  } else {
    return fail(fmt::format("invalid direction {} in address {}; expected 'in' or 'out'",
                            types::debug_quoted(word), types::debug_quoted(text)));
  }
  return ControlAddress{std::string(node), std::move(port), direction};
}

RuntimeData aux_port_envelope(std::string port, RuntimeData value) {
  types::JsonValue payload;
  // value is a by-value parameter, so its JSON or text can be moved out instead of copied.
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
    const std::string_view body =
        base::trim_start_white_space(types::decode_tagged_text(t->text).second);
    // Plain text leaves here without the cost of a parse, since a JSON object has to start with a
    // brace.
    if (body.empty() || body.front() != '{') return std::nullopt;
    // With exceptions off, malformed input comes back as a discarded value, which the next line
    // turns into no port.
    types::JsonValue parsed = types::JsonValue::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return port_of_object(parsed);
  }
  return std::nullopt;
}

std::uint64_t wall_ms(const base::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  // A negative count cast to unsigned would wrap to a huge time stamp.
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
  // The key is written even without a text, as null, unlike "node" in loading_record, which is
  // left out.
  event["text"] = text ? types::JsonValue(std::string(*text)) : types::JsonValue(nullptr);
  event["source"] = std::string(source);
  event["ts_ms"] = ts_ms;
  return RuntimeData::json(std::move(event));
}

}  // namespace larkspindle::control
