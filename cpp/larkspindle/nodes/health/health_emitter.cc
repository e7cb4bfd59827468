/*
 * Watches media timing and upstream analysis results and emits health events when something
 * changed. step() takes the lock and sends audio and video to media_step(), which feeds the drift
 * metrics, and JSON to json_step(), which keeps upstream scores and alerts; both append to one
 * list of events. health_event() builds the summary event and also records its score, bits and
 * alerts as the last ones sent, so it must be called only for an event that goes out. process()
 * packs the list into one value, while process_streaming() sends the events one by one.
 */
#include "larkspindle/nodes/health/health_emitter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "larkspindle/base/json_params.h"
#include "larkspindle/base/log.h"
#include "larkspindle/node/shared_node_adapter.h"
#include "larkspindle/node/streaming_only_node.h"
#include "larkspindle/nodes/health/event_figures.h"
#include "larkspindle/nodes/health/log_targets.h"

namespace larkspindle::nodes::health {
namespace {

using node::DriftAlerts;
using types::Error;
using types::RuntimeData;

// The upstream alert rows: (schema, key, alert name).
struct AlertRow {
  std::string_view schema;
  std::string_view key;
  std::string_view alert;
};
constexpr AlertRow kAlertRows[] = {
    {"clipping_event", "is_clipping", "CLIPPING"},
    {"silence_event", "is_sustained_silence", "SUSTAINED_SILENCE"},
    {"silence_event", "has_intermittent_dropouts", "INTERMITTENT_DROPOUTS"},
    {"audio_level_event", "is_silence", "SILENCE"},
    {"audio_level_event", "is_low_volume", "LOW_VOLUME"},
    {"channel_balance_event", "is_imbalanced", "CHANNEL_IMBALANCE"},
    {"channel_balance_event", "has_dead_channel", "DEAD_CHANNEL"},
};

bool is_alert_schema(std::string_view schema) {
  for (const auto& row : kAlertRows)
    if (row.schema == schema) return true;
  return false;
}

// "<whole seconds>000000".
std::string ts_text(std::uint64_t now_us) { return std::to_string(now_us / 1'000'000) + "000000"; }

// ms × 1000 µs, negative as 0 and saturating.
std::uint64_t ms_to_us(std::int64_t ms) {
  if (ms <= 0) return 0;
  const auto u = static_cast<std::uint64_t>(ms);
  // Tested before multiplying: above 18,446,744,073,709,551 ms the product would not fit in 64
  // bits.
  return u > std::numeric_limits<std::uint64_t>::max() / 1000
             ? std::numeric_limits<std::uint64_t>::max()
             : u * 1000;
}

}  // namespace

const registry::ConfigRecord<HealthEmitterConfig>& config_describe(HealthEmitterConfig*) {
  using C = HealthEmitterConfig;
  static const auto record = registry::ConfigRecord<C>("HealthEmitterConfig")
                                 .field("lead_threshold_ms", &C::lead_threshold_ms, "")
                                 .field("freeze_threshold_ms", &C::freeze_threshold_ms, "")
                                 .field("av_skew_threshold_ms", &C::av_skew_threshold_ms, "")
                                 .field("cadence_cv_threshold", &C::cadence_cv_threshold, "")
                                 .field("health_threshold", &C::health_threshold, "")
                                 .field("score_change_threshold", &C::score_change_threshold, "");
  return record;
}

// The lead, skew, freeze, cadence and health thresholds come from the config; the other values are
// fixed here and cannot be set by params. Millisecond params become microseconds, saturating where
// the product would be too large.
node::DriftAlertSettings health_emitter_drift_settings(const HealthEmitterConfig& c) {
  node::DriftAlertSettings s;
  s.slope_threshold_ms_per_s = 5.0;
  s.lead_jump_threshold_us = ms_to_us(c.lead_threshold_ms);
  s.av_skew_threshold_us = ms_to_us(c.av_skew_threshold_ms);
  s.freeze_threshold_us = c.freeze_threshold_ms > std::numeric_limits<std::int64_t>::max() / 1000
                              ? std::numeric_limits<std::uint64_t>::max()
                              : c.freeze_threshold_ms * 1000;
  s.cadence_cv_threshold = c.cadence_cv_threshold;
  s.health_threshold = c.health_threshold;
  s.slope_smoothing = 0.1;
  s.raise_after = 5;
  s.clear_after = 10;
  s.warmup_observations = 50;
  return s;
}

// state_ is built from node_id_ and config_, not from the parameters, because node_id has been
// moved from. Members are initialised in declaration order, so both must stay declared before
// state_.
HealthEmitterNode::HealthEmitterNode(std::string node_id, HealthEmitterConfig config,
                                     base::Clock& clock)
    : node_id_(std::move(node_id)),
      config_(config),
      clock_(clock),
      state_(node::DriftMetrics(node_id_, health_emitter_drift_settings(config_))) {}

nlohmann::json HealthEmitterNode::health_event(State& s, double score, std::uint8_t bits,
                                               std::uint64_t now) const {
  // Names from the drift bits and from upstream are merged without duplicates and sorted, so the
  // list does not depend on which source raised an alert first.
  std::vector<std::string> alerts;
  for (int i = 0; i < DriftAlerts::kCount; ++i)
    if (bits & (1U << i)) alerts.emplace_back(DriftAlerts::name(i));
  for (const auto& a : s.active_alerts)
    if (std::find(alerts.begin(), alerts.end(), a) == alerts.end()) alerts.push_back(a);
  std::sort(alerts.begin(), alerts.end());
  s.last_score = score;
  s.last_mask = bits;
  // Keeps the upstream set, not the merged list, because both steps compare it with active_alerts;
  // the drift part is tracked by last_mask.
  s.last_alerts = s.active_alerts;
  return {
      {"type", "health"}, {"ts", ts_text(now)}, {"score", score}, {"alerts", std::move(alerts)}};
}

void HealthEmitterNode::media_step(State& s, const RuntimeData& input, std::uint64_t now,
                                   std::vector<nlohmann::json>& events) const {
  std::uint64_t media_us = 0;
  std::uint64_t arrival_us = now;
  std::optional<std::string> stream_id;
  bool is_audio = false;
  if (const auto* a = input.get_if<RuntimeData::Audio>()) {
    is_audio = true;
    if (a->timestamp_us) {
      media_us = *a->timestamp_us;
    } else if (a->sample_rate != 0) {
      // input_count × samples × 1e6 / rate, saturating instead of wrapping.
      std::uint64_t t = 0;
      // input_count still excludes this input. With 3 inputs before it, 480 samples and a rate of
      // 48,000, the time is 3 × 480 × 1,000,000 / 48,000 = 30,000 µs. With none before it the time
      // is 0.
      const bool overflow =
          __builtin_mul_overflow(s.input_count, std::uint64_t{a->samples.as_slice().size()}, &t) ||
          __builtin_mul_overflow(t, std::uint64_t{1'000'000}, &t);
      media_us = overflow ? std::numeric_limits<std::uint64_t>::max() : t / a->sample_rate;
    } else {
      media_us = now;
    }
    if (a->arrival_ts_us) arrival_us = *a->arrival_ts_us;
    stream_id = a->stream_id;
  } else {
    // Dereferenced unchecked: step() calls this method only for audio or video.
    const auto& v = *input.get_if<RuntimeData::Video>();
    media_us = v.timestamp_us;
    if (v.arrival_ts_us) arrival_us = *v.arrival_ts_us;
    stream_id = v.stream_id;
  }
  s.input_count += 1;
  // Must be read before observing, or newly raised alerts could not be told from ones already
  // standing.
  const std::uint8_t before = s.drift.alerts().bits();
  const bool changed = is_audio ? s.drift.observe_audio(media_us, arrival_us)
                                : s.drift.observe_video(media_us, arrival_us);
  const std::uint8_t after = s.drift.alerts().bits();
  if (changed) {
    // Bits set now but not before: 00001 before and 00101 after give 00100. An alert that persists
    // or clears therefore adds no event of its own here.
    const std::uint8_t raised = after & static_cast<std::uint8_t>(~before);
    const std::string ts = ts_text(now);
    if (raised & (DriftAlerts::kDriftSlope | DriftAlerts::kLeadJump)) {
      nlohmann::json e = {{"type", "drift"},
                          {"ts", ts},
                          {"lead_ms", s.drift.last_drift_us() / 1000},
                          {"threshold_ms", config_.lead_threshold_ms}};
      if (stream_id) e["stream_id"] = *stream_id;
      events.push_back(std::move(e));
    }
    if (raised & DriftAlerts::kFreeze) {
      // duration_ms is the configured threshold, not a measured length.
      nlohmann::json e = {
          {"type", "freeze"}, {"ts", ts}, {"duration_ms", config_.freeze_threshold_ms}};
      if (stream_id) e["stream_id"] = *stream_id;
      events.push_back(std::move(e));
    }
    if (raised & DriftAlerts::kAvSkew) {
      events.push_back({{"type", "av_skew"},
                        {"ts", ts},
                        {"skew_ms", s.drift.skew_us() / 1000},
                        {"threshold_ms", config_.av_skew_threshold_ms}});
    }
    if (raised & DriftAlerts::kCadenceUnstable) {
      events.push_back({{"type", "cadence"},
                        {"ts", ts},
                        {"cv", s.drift.cadence_cv()},
                        {"threshold", config_.cadence_cv_threshold}});
    }
  }
  const double score = s.drift.health_score();
  // The comparison is with the last score sent, not the last computed, so small steps add up: with
  // a threshold of 0.05 and 1.00 sent, 0.97 is not due but 0.94 after it is. With nothing sent yet
  // the event is due. Of the drift bits, only the low five count as a change.
  const bool due = !s.last_score ||
                   std::fabs(score - *s.last_score) >= config_.score_change_threshold ||
                   (s.last_mask & 0x1F) != (after & 0x1F) || s.active_alerts != s.last_alerts;
  if (due) events.push_back(health_event(s, score, after, now));
}

void HealthEmitterNode::json_step(State& s, const nlohmann::json& value, std::uint64_t now,
                                  std::vector<nlohmann::json>& events) const {
  std::string schema;
  if (const auto* v = base::json_key(value, "_schema"); v != nullptr && v->is_string())
    schema = v->get<std::string>();
  // The schema is the key the score is stored under, so a score without one is ignored.
  if (const auto* h = base::json_key(value, "health");
      h != nullptr && h->is_number() && !schema.empty()) {
    // At the cap, schemas already tracked still get updates; only new ones are refused.
    if (s.source_scores.size() < kMaxSourceScores || s.source_scores.contains(schema)) {
      s.source_scores[schema] = h->get<double>();
    } else {
      LK_LOG(warn, kHealthLogTarget,
             "HealthEmitterNode '{}': {} upstream schemas tracked, the most it keeps; ignoring the "
             "score of '{}'",
             node_id_, kMaxSourceScores, schema);
    }
  }
  if (is_alert_schema(schema)) {
    for (const auto& row : kAlertRows) {
      if (row.schema != schema) continue;
      // A schema can own several rows, and each of them is settled by every message of that
      // schema. A silence_event with only is_sustained_silence true adds SUSTAINED_SILENCE and
      // removes INTERMITTENT_DROPOUTS.
      if (base::json_is_true(value, row.key)) {
        s.active_alerts.emplace(row.alert);
      } else {
        s.active_alerts.erase(std::string(row.alert));
      }
    }
  } else if (const auto* type = base::json_key(value, "event_type");
             type != nullptr && type->is_string() && *type == "session.health") {
    if (const auto* state = base::json_key(value, "state");
        state != nullptr && state->is_string()) {
      // Both go first, so the two states never stand together and any other state string clears
      // them. A state that is missing or not a string leaves them as they were.
      s.active_alerts.erase("SESSION_DEGRADED");
      s.active_alerts.erase("SESSION_UNHEALTHY");
      if (*state == "degraded") s.active_alerts.emplace("SESSION_DEGRADED");
      if (*state == "unhealthy") s.active_alerts.emplace("SESSION_UNHEALTHY");
    }
  }
  double score = 1.0;
  // The worst source decides: 0.9 and 0.6 give 0.6. Starting from 1.0 means that no sources give
  // 1.0 and a higher score cannot lift it.
  for (const auto& [name, v] : s.source_scores) score = std::min(score, v);
  // The drift bits are not compared, since nothing in this method changes s.drift. Until a first
  // health event has been built, any JSON value that gets here produces one.
  const bool quiet = s.last_score &&
                     std::fabs(score - *s.last_score) < config_.score_change_threshold &&
                     s.active_alerts == s.last_alerts;
  if (!quiet) events.push_back(health_event(s, score, s.drift.alerts().bits(), now));
}

std::vector<nlohmann::json> HealthEmitterNode::step(const RuntimeData& input) const {
  std::vector<nlohmann::json> events;
  const std::uint64_t now = wall_us(clock_);
  // Held until the events are built and released on return, so delivery to a callback happens
  // outside the lock.
  std::lock_guard lock(mu_);
  if (input.is<RuntimeData::Audio>() || input.is<RuntimeData::Video>()) {
    media_step(state_, input, now, events);
  } else if (const auto* json = input.get_if<RuntimeData::Json>();
             json != nullptr && !json->value.is_null()) {
    json_step(state_, json->value, now, events);
  }
  return events;
}

node::Task<types::Result<RuntimeData>> HealthEmitterNode::process(RuntimeData input) const {
  std::vector<nlohmann::json> events = step(input);
  if (events.empty()) co_return RuntimeData::json(nullptr);
  if (events.size() == 1) co_return RuntimeData::json(std::move(events.front()));
  co_return RuntimeData::json(nlohmann::json(std::move(events)));
}

node::Task<types::Result<RuntimeData>> HealthEmitterNode::process_multi(
    node::InputMap inputs) const {
  if (inputs.empty())
    co_return std::unexpected(Error::execution(std::string(node::kNoInputDataProvided)));
  // Only the first entry of the map is processed; begin() can be dereferenced because an empty map
  // has returned above.
  co_return co_await process(std::move(inputs.begin()->second));
}

node::Task<types::Result<node::OutputCount>> HealthEmitterNode::process_streaming(
    RuntimeData input, std::optional<std::string>, node::OutputCallback callback) const {
  std::vector<nlohmann::json> events = step(input);
  for (auto& e : events) {
    auto sent = callback(RuntimeData::json(std::move(e)));
    // The first failed send ends the loop, and the events after it are not sent.
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  // Moving from the elements leaves the vector's size unchanged, so this is still the number sent.
  co_return events.size();
}

types::Result<node::StreamingNodePtr> create_health_emitter(std::string node_id,
                                                            const nlohmann::json& params,
                                                            std::optional<std::string>) {
  // Object or array form; anything unreadable falls back to the defaults.
  HealthEmitterConfig config = params.is_object() || params.is_array()
                                   ? registry::read_config_or_defaults<HealthEmitterConfig>(
                                         params, kHealthEmitterType, node_id)
                                   : HealthEmitterConfig{};
  // config was read first because node_id is moved away here.
  return node::make_shared_node<HealthEmitterNode>(std::move(node_id), config);
}

}  // namespace larkspindle::nodes::health
