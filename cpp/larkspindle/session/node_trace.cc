/*
 * Builds the short text that stands for a runtime value in node trace lines, and decides from an
 * environment setting whether tracing is on. A value is summarised by its data kind, mostly as
 * sizes and timing rather than content. JSON takes a longer path: a fixed set of keys is picked
 * from the top level and from a few nested objects, with a list of key names as the fallback.
 */
#include "larkspindle/session/node_trace.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "larkspindle/base/env.h"
#include "larkspindle/base/json_writer.h"
#include "larkspindle/base/text.h"

namespace larkspindle::session {
namespace {

constexpr std::string_view kSummaryKeys[] = {
    "kind",          "type",        "event",       "is_speech", "is_speech_start",
    "is_speech_end", "speech_prob", "probability", "score"};
constexpr std::size_t kMaxListedKeys = 8;

// For example, {"type":"vad","data":{"is_speech":true}} gives "json type=vad data.is_speech=true".
// Key names are listed only when no field matched, so {} gives "json keys=[]".
std::string json_summary(const nlohmann::json& value) {
  std::vector<std::string> parts;
  append_json_summary_fields(parts, value, std::nullopt);
  if (value.is_object()) {
    // "event" is also a summary key: a string is printed by the first pass and ignored here, while
    // an object is skipped there and opened here.
    for (std::string_view member : {"payload", "data", "event"}) {
      auto it = value.find(member);
      if (it != value.end()) append_json_summary_fields(parts, *it, member);
    }
  }
  if (!parts.empty()) return fmt::format("json {}", fmt::join(parts, " "));
  if (value.is_object()) {
    // The views point into the keys of `value`, which outlives the join below.
    std::vector<std::string_view> keys;
    for (auto it = value.begin(); it != value.end() && keys.size() < kMaxListedKeys; ++it) {
      keys.emplace_back(it.key());  // objects iterate in ascending key order
    }
    return fmt::format("json keys=[{}]", fmt::join(keys, ","));
  }
  return "json value";
}

}  // namespace

// Unset or unrecognised text means off; case and surrounding blanks don't matter, so " ON " turns
// it on.
bool node_trace_flag_from(std::optional<std::string_view> text) {
  if (!text) return false;
  const std::string lower = base::ascii_lower(base::trim_ascii(*text));
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

bool node_trace_enabled() {
  // Evaluated once, on the first call; later changes to the environment have no effect on the
  // running process.
  static const bool enabled = [] { return node_trace_flag_from(base::env_text(kNodeTraceEnv)); }();
  return enabled;
}

void append_json_summary_fields(std::vector<std::string>& parts, const nlohmann::json& value,
                                std::optional<std::string_view> prefix) {
  if (!value.is_object()) return;
  for (std::string_view key : kSummaryKeys) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    std::string text;
    if (it->is_string()) {
      text = it->get_ref<const std::string&>();
    } else if (it->is_boolean()) {
      text = it->get<bool>() ? "true" : "false";
    } else if (it->is_number()) {
      text = base::json_to_string(*it);
    } else {
      // Null, arrays and nested objects are left out.
      continue;
    }
    if (prefix) {
      parts.push_back(fmt::format("{}.{}={}", *prefix, key, text));
    } else {
      parts.push_back(fmt::format("{}={}", key, text));
    }
  }
}

std::string runtime_data_summary(const types::RuntimeData& value) {
  using types::RuntimeData;
  // Each dereferenced get_if relies on kind() matching the alternative held.
  switch (value.kind()) {
    case types::DataKind::kAudio: {
      const auto& a = *value.get_if<RuntimeData::Audio>();
      return fmt::format("audio samples={} rate={}Hz channels={} stream={} ts_us={}",
                         a.samples.len(), a.sample_rate, a.channels,
                         a.stream_id ? std::string_view(*a.stream_id) : "default",
                         a.timestamp_us ? fmt::format("{}", *a.timestamp_us) : "none");
    }
    case types::DataKind::kVideo: {
      const auto& v = *value.get_if<RuntimeData::Video>();
      return fmt::format("video {}x{} bytes={} frame={} ts_us={}", v.width, v.height,
                         v.pixel_data.size(), v.frame_number, v.timestamp_us);
    }
    case types::DataKind::kImage:
      return "image";
    case types::DataKind::kTensor:
      return "tensor";
    case types::DataKind::kNumpy:
      return "numpy";
    case types::DataKind::kJson:
      return json_summary(value.get_if<RuntimeData::Json>()->value);
    case types::DataKind::kText:
      // Counts code points, not bytes: "é" counts as 1 though it takes two bytes in UTF-8.
      return fmt::format("text chars={}",
                         base::code_point_count(value.get_if<RuntimeData::Text>()->text));
    case types::DataKind::kBinary:
      return "binary";
    case types::DataKind::kControlMessage:
      return "control_message";
    case types::DataKind::kFile:
      return "file";
  }
  return "unknown";
}

}  // namespace larkspindle::session
