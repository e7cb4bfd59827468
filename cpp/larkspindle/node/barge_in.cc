/*
 * Finds the aux port named in a value and hands barge-in envelopes to a node's control handler.
 * The port may sit in a JSON value or in text that holds a JSON object; a value without one is
 * ordinary data.
 */
#include "larkspindle/node/barge_in.h"

#include <utility>

#include "larkspindle/base/log.h"
#include "larkspindle/types/tagged_text.h"

namespace larkspindle::node {
namespace {

constexpr std::string_view kLogTarget = "larkspindle_core::transport::barge_in";

std::optional<std::string> aux_port_in(const types::JsonValue& object) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(kAuxPortKey);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> aux_port_of(const RuntimeData& value) {
  if (const auto* json = value.get_if<RuntimeData::Json>()) return aux_port_in(json->value);
  if (const auto* text = value.get_if<RuntimeData::Text>()) {
    std::string_view body = types::decode_tagged_text(text->text).second;
    // Spares ordinary text the JSON parser. A space before the brace is enough to make the text
    // count as plain data.
    if (!body.starts_with('{')) return std::nullopt;
    // A text that is not JSON is ordinary data, not an error.
    types::JsonValue parsed = types::JsonValue::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return aux_port_in(parsed);
  }
  return std::nullopt;
}

bool is_barge_in(const RuntimeData& value) {
  std::optional<std::string> port = aux_port_of(value);
  return port.has_value() && *port == kBargeInPort;
}

// `node` and `sink` are borrowed and must outlive the task. A failure is only logged, so the
// caller never sees it.
Task<void> deliver_barge_in(const StreamingNode& node, RuntimeData envelope, const NodeSink& sink) {
  Result<bool> handled = co_await node.process_control_message(std::move(envelope), sink);
  if (!handled) {
    LK_LOG(debug, kLogTarget, "process_control_message(barge_in) error (ignored): {}",
           handled.error().message(), base::field("node_id", sink.node_id()));
  }
}

}  // namespace larkspindle::node
