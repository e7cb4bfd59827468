/*
 * Reads the kind and presentation time out of a RuntimeData value and turns them into sort keys
 * and timing log events. Ordering and tracing both take the time from envelope_pts_ms, each with
 * its own number for a missing one. The functions keep no state, so the caller decides when to
 * sort or trace.
 */
#include "larkspindle/nodes/avatar/envelope.h"

#include <algorithm>

#include "larkspindle/base/json_record.h"
#include "larkspindle/base/log.h"

namespace larkspindle::nodes::avatar {

using types::RuntimeData;

// The view points into the value's own JSON string, so it must not be used once the value is moved
// or destroyed.
std::optional<std::string_view> envelope_kind(const RuntimeData& value) {
  const auto* json = value.get_if<RuntimeData::Json>();
  if (json == nullptr) return std::nullopt;
  const auto* kind = base::json_key(json->value, "kind");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  return std::string_view(kind->get_ref<const std::string&>());
}

std::optional<std::uint64_t> envelope_pts_ms(const RuntimeData& value) {
  if (const auto* json = value.get_if<RuntimeData::Json>())
    return base::json_as_u64(base::json_key(json->value, "pts_ms"));
  if (const auto* audio = value.get_if<RuntimeData::Audio>()) {
    if (audio->metadata) {
      // Missing or unreadable metadata falls through to timestamp_us. The division truncates: 1999
      // us becomes 1 ms.
      if (auto us = base::json_as_u64(base::json_key(*audio->metadata, "pts_us")))
        return *us / 1000;
    }
    if (audio->timestamp_us) return *audio->timestamp_us / 1000;
  }
  return std::nullopt;
}

std::uint64_t pts_order_key(const RuntimeData& value) { return envelope_pts_ms(value).value_or(0); }

// Unlike the sort key, -1 keeps a missing time apart from a real time of 0.
std::int64_t trace_pts_ms(const RuntimeData& value) {
  auto pts = envelope_pts_ms(value);
  return pts ? static_cast<std::int64_t>(*pts) : -1;
}

void sort_by_pts(std::vector<RuntimeData>& envelopes) {
  std::stable_sort(envelopes.begin(), envelopes.end(),
                   [](const RuntimeData& a, const RuntimeData& b) {
                     return pts_order_key(a) < pts_order_key(b);
                   });
}

// The gate passes "video" on receipt but takes the default on emit, so one Video value is traced
// first as "video", then as "other".
std::string_view trace_kind_label(const RuntimeData& value, std::string_view video_label) {
  if (value.is<RuntimeData::Json>()) return envelope_kind(value).value_or("json");
  if (value.is<RuntimeData::Audio>()) return "audio";
  if (value.is<RuntimeData::Video>()) return video_label;
  return "other";
}

void trace_motion_player_emit(std::int64_t pts_ms) {
  LK_LOG(info, kTimingLogTarget, "", base::field("stage", "motion_player_emit"),
         base::field("pts_ms", pts_ms), base::field("kind", "skeletal_pose"));
}

void trace_gate_recv(std::int64_t pts_ms, std::string_view kind, bool open) {
  LK_LOG(info, kTimingLogTarget, "", base::field("stage", "gate_recv"),
         base::field("pts_ms", pts_ms), base::field("kind", kind), base::field("open", open));
}

void trace_gate_emit(std::int64_t pts_ms, std::string_view kind, std::string_view phase) {
  LK_LOG(info, kTimingLogTarget, "", base::field("stage", "gate_emit"),
         base::field("pts_ms", pts_ms), base::field("kind", kind), base::field("phase", phase));
}

}  // namespace larkspindle::nodes::avatar
