#pragma once

// Node tracing: whether the per-value trace logs of the data path are on, and the one-line
// summaries of values those logs carry.
//
// LARKSPINDLE_NODE_TRACE turns the trace on with "1", "on", "yes" or "true" (blanks around the
// value and ASCII case ignored); anything else, or no variable, leaves it off. The variable is
// read once, on the first question; later changes have no effect.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/types/runtime_data.h"

namespace larkspindle::session {

inline constexpr std::string_view kNodeTraceEnv = "LARKSPINDLE_NODE_TRACE";

// The process-wide trace flag (read once). Thread-safe.
bool node_trace_enabled();

// The flag a value of the variable gives (none: unset).
bool node_trace_flag_from(std::optional<std::string_view> text);

// A one-line summary of a value for trace logs:
//   audio samples=960 rate=48000Hz channels=1 stream=default ts_us=none
//   video 640x480 bytes=460800 frame=3 ts_us=100000
//   json type=vad payload.is_speech=true payload.score=0.5
//   json keys=[a,b]      (no identifying field; at most the first 8 keys)
//   json value           (a JSON value that is not an object)
//   text chars=5         (Unicode scalar values)
//   image, tensor, numpy, binary, control_message, file
std::string runtime_data_summary(const types::RuntimeData& value);

// Appends "key=value" (or "prefix.key=value") for each identifying field of a JSON object:
// kind, type, event, is_speech, is_speech_start, is_speech_end, speech_prob, probability, score,
// in that order, when present as a string (unquoted), number or boolean. Other values add
// nothing.
void append_json_summary_fields(std::vector<std::string>& parts, const nlohmann::json& value,
                                std::optional<std::string_view> prefix);

}  // namespace larkspindle::session
