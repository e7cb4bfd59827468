#pragma once

// Avatar envelopes: Json object values with a text "kind" ("blendshapes", "skeletal_pose",
// "render_ready", "weights", "idle_pose") exchanged by the avatar and motion nodes, their
// presentation time, their replay order and the "timing" trace events written per envelope.
//
// Presentation time, whole milliseconds: a Json envelope's "pts_ms" (a non-negative integer);
// an Audio value's metadata "pts_us" / 1000, else its timestamp_us / 1000; nothing otherwise.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "larkspindle/types/runtime_data.h"

namespace larkspindle::nodes::avatar {

inline constexpr std::string_view kTimingLogTarget = "timing";

// The "kind" text of a Json object value; none for other values and non-text kinds.
std::optional<std::string_view> envelope_kind(const types::RuntimeData& value);
// The presentation time in milliseconds, if the value has one.
std::optional<std::uint64_t> envelope_pts_ms(const types::RuntimeData& value);
// envelope_pts_ms, or 0 without one.
std::uint64_t pts_order_key(const types::RuntimeData& value);
// The presentation time as the trace events write it: -1 without one.
std::int64_t trace_pts_ms(const types::RuntimeData& value);

// Puts buffered envelopes into presentation order: a stable sort by pts_order_key, so equal
// keys (and all envelopes without a time, which come first) keep their arrival order.
void sort_by_pts(std::vector<types::RuntimeData>& envelopes);

// The "kind" label of a trace event: a Json value's text kind, else "json"; "audio"; for Video
// `video_label`; "other" for everything else.
std::string_view trace_kind_label(const types::RuntimeData& value,
                                  std::string_view video_label = "other");

// INFO events with target "timing" and no message text: the stage, then its fields.
void trace_motion_player_emit(std::int64_t pts_ms);
void trace_gate_recv(std::int64_t pts_ms, std::string_view kind, bool open);
void trace_gate_emit(std::int64_t pts_ms, std::string_view kind, std::string_view phase);

}  // namespace larkspindle::nodes::avatar
