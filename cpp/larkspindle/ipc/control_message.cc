/*
 * Classifies the raw bytes of a control message by exact text or by prefix and returns the
 * matching ControlMessage alternative. What follows a prefix has its invalid UTF-8 replaced, and
 * only PROGRESS and PUBLISH payloads are then parsed as JSON. Unrecognised text is still a
 * successful result, whereas a malformed payload is an error.
 */
#include "larkspindle/ipc/control_message.h"

#include <fmt/format.h>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/utf8.h"

namespace larkspindle::ipc {

namespace {

// The view borrows the caller's bytes, so it must not outlive the message.
std::string_view text_of(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A non-object, an absent key and a non-string value all give "", which is how PUBLISH rejects
// {"target":3} just like a missing target.
std::string string_field(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

namespace {
// A control message that cannot be read: an IPC error with the reason.
std::unexpected<types::Error> bad(std::string reason) {
  return std::unexpected(types::Error::ipc(std::move(reason)));
}
}  // namespace

bool is_control_ready(std::span<const std::uint8_t> message) {
  return text_of(message) == kControlReady;
}

types::Result<ControlMessage> parse_control_message(std::span<const std::uint8_t> message) {
  const std::string_view text = text_of(message);
  if (text == kControlReady) return ControlReady{};
  if (text.starts_with(kControlDeps)) {
    return ControlDeps{base::utf8_lossy(text.substr(kControlDeps.size()))};
  }
  if (text.starts_with(kControlProgress)) {
    auto j = base::parse_json(base::utf8_lossy(text.substr(kControlProgress.size())));
    if (!j) {
      return bad(fmt::format("PROGRESS: payload was not valid JSON: {}", j.error().to_string()));
    }
    ControlProgress p;
    if (j->is_object()) {
      // Not string_field: its "" for an absent or non-string status would overwrite the default
      // "loading".
      if (auto it = j->find("status"); it != j->end() && it->is_string()) p.status = *it;
    }
    p.message = string_field(*j, "message");
    return p;
  }
  if (text.starts_with(kControlPublish)) {
    auto j = base::parse_json(base::utf8_lossy(text.substr(kControlPublish.size())));
    if (!j) {
      return bad(fmt::format("PUBLISH: payload was not valid JSON: {}", j.error().to_string()));
    }
    ControlPublish p;
    p.target = string_field(*j, "target");
    if (p.target.empty()) {
      return bad(fmt::format("PUBLISH missing/empty 'target': {}", j->dump()));
    }
    p.port = string_field(*j, "port");
    if (p.port.empty()) {
      return bad(fmt::format("PUBLISH missing/empty 'port': {}", j->dump()));
    }
    // A non-empty target has already shown that the payload is an object, so indexing by key is
    // valid here.
    if (j->contains("payload")) p.payload = (*j)["payload"];
    return p;
  }
  return ControlUnknown{base::utf8_lossy(text)};
}

}  // namespace larkspindle::ipc
