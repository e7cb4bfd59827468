/*
 * Turns incoming JSON signals into one running health verdict per node. A call takes the time,
 * locks the state, lets read() record the issues a message reports, then has finish() drop stale
 * ones and either build an event or answer null. event() scores what is left and also resets the
 * emit bookkeeping, so it must run once per event sent. flush() takes the same path at end of
 * stream, but only if an earlier call was held back. The private helpers do not lock; their
 * callers hold mu_.
 */
#include "larkspindle/nodes/health/session_health.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/nodes/health/event_figures.h"

namespace larkspindle::nodes::health {
namespace {

using types::RuntimeData;

// Returns a pointer into `v`, so it is valid only while `v` lives unchanged. A missing key and a
// value that is not a string both give null.
const std::string* string_of(const nlohmann::json& v, std::string_view key) {
  const auto* m = base::json_key(v, key);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// The enum value is used as an index with no range check, so the names must stay in the order of
// HealthIssueKind. A new kind needs an entry here and in kWeights, and a larger kHealthIssueKinds.
std::string_view issue_name(HealthIssueKind kind) {
  static constexpr std::string_view kNames[] = {"silence",    "dead_air",  "clipping",
                                                "low_volume", "imbalance", "dead_channel",
                                                "drift",      "freeze",    "cadence_unstable"};
  return kNames[static_cast<std::size_t>(kind)];
}

double issue_weight(HealthIssueKind kind) {
  // Points taken off the score for a fresh issue, in enum order. event() multiplies them by up to
  // 2 as the issue ages, so a freeze costs 0.25 at first and 0.5 from 10 s on.
  static constexpr double kWeights[] = {0.05, 0.15, 0.25, 0.05, 0.15, 0.25, 0.15, 0.25, 0.05};
  return kWeights[static_cast<std::size_t>(kind)];
}

// These kinds make the state "unhealthy" whatever the score: a fresh clipping issue alone leaves
// 0.75, which is above the default unhealthy threshold.
bool issue_forces_unhealthy(HealthIssueKind kind) {
  return kind == HealthIssueKind::kClipping || kind == HealthIssueKind::kDeadChannel ||
         kind == HealthIssueKind::kFreeze;
}

// The pointer argument only selects the overload and is not read. The record is a function-local
// static, built once on the first call, so the returned reference stays usable afterwards.
const registry::ConfigRecord<SessionHealthConfig>& config_describe(SessionHealthConfig*) {
  using C = SessionHealthConfig;
  static const auto record = registry::ConfigRecord<C>("SessionHealthConfig")
                                 .field("emit_interval_ms", &C::emit_interval_ms, "")
                                 .field("degraded_threshold", &C::degraded_threshold, "")
                                 .field("unhealthy_threshold", &C::unhealthy_threshold, "")
                                 .field("dead_air_issue_ms", &C::dead_air_issue_ms, "")
                                 .field("issue_retention_ms", &C::issue_retention_ms, "");
  return record;
}

// Only the first matching branch runs, so a message is read as one type of event even if its
// schema and its type disagree. Unrecognised messages change nothing.
void SessionHealthNode::read(State& s, const nlohmann::json& v, std::uint64_t now) const {
  auto record = [&](HealthIssueKind kind) {
    auto& slot = s.issues[static_cast<std::size_t>(kind)];
    if (slot) {
      // Only the last sighting moves. Keeping first_seen_us is what lets the penalty grow while
      // the issue persists.
      slot->last_seen_us = now;
    } else {
      slot = Issue{now, now};
    }
  };
  const std::string* kind = string_of(v, "event_type");
  // The fallback depends on the key being absent, not on its value: an "event_type" that is not a
  // string leaves `kind` null and "type" is not consulted.
  if (base::json_key(v, "event_type") == nullptr) kind = string_of(v, "type");
  const std::string* schema = string_of(v, "_schema");
  auto is = [&](const std::string* text, std::string_view want) {
    return text != nullptr && *text == want;
  };
  if (is(schema, "silence_event") || is(kind, "silence")) {
    if (base::json_is_true(v, "is_sustained_silence")) record(HealthIssueKind::kSilence);
    if (base::json_is_true(v, "has_intermittent_dropouts")) record(HealthIssueKind::kSilence);
  } else if (is(schema, "clipping_event") || is(kind, "clipping")) {
    if (base::json_is_true(v, "is_clipping")) record(HealthIssueKind::kClipping);
  } else if (is(schema, "audio_level_event") || is(kind, "audio_level")) {
    if (base::json_is_true(v, "is_silence")) record(HealthIssueKind::kSilence);
    if (base::json_is_true(v, "is_low_volume")) record(HealthIssueKind::kLowVolume);
  } else if (is(schema, "channel_balance_event") || is(kind, "channel_balance")) {
    // A dead channel takes precedence over imbalance, so one event does not count the same fault
    // twice.
    if (base::json_is_true(v, "has_dead_channel")) {
      record(HealthIssueKind::kDeadChannel);
    } else if (base::json_is_true(v, "is_imbalanced")) {
      record(HealthIssueKind::kImbalance);
    }
  } else if (is(kind, "drift")) {
    record(HealthIssueKind::kDrift);
  } else if (is(kind, "freeze")) {
    record(HealthIssueKind::kFreeze);
  } else if (is(kind, "cadence")) {
    record(HealthIssueKind::kCadenceUnstable);
  } else if (is(kind, "health")) {
    // The score and the alerts are read independently; either may be missing. The score replaces
    // the previous one and, unlike issues, does not lapse.
    if (const auto* score = base::json_key(v, "score"); score != nullptr && score->is_number())
      s.upstream_score = score->get<double>();
    if (const auto* alerts = base::json_key(v, "alerts"); alerts != nullptr && alerts->is_array()) {
      for (const auto& a : *alerts) {
        if (!a.is_string()) continue;
        const auto& name = a.get_ref<const std::string&>();
        // Two alert names feed the same drift issue; names not listed here are skipped.
        if (name == "DRIFT_SLOPE" || name == "LEAD_JUMP") record(HealthIssueKind::kDrift);
        if (name == "FREEZE") record(HealthIssueKind::kFreeze);
        if (name == "CADENCE_UNSTABLE") record(HealthIssueKind::kCadenceUnstable);
      }
    }
  } else if (is(kind, "speech.presence") && is(string_of(v, "state"), "dead_air")) {
    // The low 32 bits of a non-negative integer; anything else counts as 0.
    const auto duration = base::json_as_u32_low_bits(base::json_key(v, "duration_ms")).value_or(0);
    // The bound is inclusive: with the default 3000, a duration of 3000 counts and 2999 does not.
    if (duration >= config_.dead_air_issue_ms) record(HealthIssueKind::kDeadAir);
  }
}

void SessionHealthNode::lapse(State& s, std::uint64_t now) const {
  // Widened before multiplying, because a 32-bit product would overflow above 4,294,967 ms, about
  // 72 minutes.
  const std::uint64_t retention_us = static_cast<std::uint64_t>(config_.issue_retention_ms) * 1000;
  for (auto& issue : s.issues)
    if (issue && floored_diff(now, issue->last_seen_us) >= retention_us) issue.reset();
}

// Runs after read(), so an issue seen in this call has a fresh last_seen_us before lapse() judges
// it. Lapsing happens even when no event is due.
RuntimeData SessionHealthNode::finish(State& s, std::uint64_t now) const {
  lapse(s, now);
  // Whole milliseconds are compared: with an interval of 1000, 999,999 us gives 999 and is held
  // back, while 1,000,000 us emits.
  if (floored_diff(now, s.last_emit_us) / 1000 < config_.emit_interval_ms) {
    s.held_back = true;
    return RuntimeData::json(nullptr);
  }
  return RuntimeData::json(event(s, now));
}

nlohmann::json SessionHealthNode::event(State& s, std::uint64_t now) const {
  // Without an upstream score the session starts from a perfect 1.0.
  double score = s.upstream_score.value_or(1.0);
  bool forced = false;
  nlohmann::json contributors = nlohmann::json::array();
  for (std::size_t k = 0; k < kHealthIssueKinds; ++k) {
    if (!s.issues[k]) continue;
    const auto kind = static_cast<HealthIssueKind>(k);
    const double age_s = static_cast<double>(floored_diff(now, s.issues[k]->first_seen_us)) / 1e6;
    // The factor rises from 1 to 2 over ten seconds and then stays there. Drift first seen 5 s ago
    // costs 0.15 * 1.5 = 0.225, taking 1.0 down to 0.775.
    score -= issue_weight(kind) * std::min(1.0 + age_s / 10.0, 2.0);
    forced = forced || issue_forces_unhealthy(kind);
    contributors.push_back(issue_name(kind));
  }
  if (score < 0.0) score = 0.0;
  const std::size_t active = contributors.size();
  std::string_view state = "ok";
  // The unrounded score is compared, so 0.497 is "unhealthy" under the default 0.5 although the
  // event reports 0.5. Any active issue rules out "ok", even at 0.95.
  if (forced || score < config_.unhealthy_threshold) {
    state = "unhealthy";
  } else if (active > 0 || score < config_.degraded_threshold) {
    state = "degraded";
  }
  // Restarts the emit interval and clears the flag, so a flush() right after an event sends
  // nothing.
  s.last_emit_us = now;
  s.held_back = false;
  return {{"event_type", "session.health"},
          {"_schema", "session_health_v1"},
          {"state", state},
          {"score", round_to(score, 2)},
          {"contributors", std::move(contributors)},
          {"active_issues", active},
          {"timestamp_us", now}};
}

types::Result<node::OutputCount> SessionHealthNode::flush(std::optional<std::string_view>,
                                                          node::OutputCallback& callback) const {
  // Declared outside the block so that the lock is released before the callback runs; a callback
  // that re-entered the node would otherwise deadlock on mu_.
  nlohmann::json last;
  {
    const std::uint64_t now = wall_us(*clock_);
    std::lock_guard lock(mu_);
    if (!state_.held_back) return 0;
    lapse(state_, now);
    last = event(state_, now);
  }
  if (auto sent = callback(RuntimeData::json(std::move(last))); !sent)
    return std::unexpected(std::move(sent).error());
  return 1;
}

// Input that is not JSON, or is JSON null, records nothing but still goes through finish(), so it
// can lapse issues and trigger an event.
types::Result<RuntimeData> SessionHealthNode::process(RuntimeData input) const {
  const std::uint64_t now = wall_us(*clock_);
  std::lock_guard lock(mu_);
  if (const auto* json = input.get_if<RuntimeData::Json>();
      json != nullptr && !json->value.is_null())
    read(state_, json->value, now);
  return finish(state_, now);
}

types::Result<RuntimeData> SessionHealthNode::process_multi(node::InputMap inputs) const {
  // One timestamp serves the whole map, so issues from different ports in one call get equal
  // times.
  const std::uint64_t now = wall_us(*clock_);
  std::lock_guard lock(mu_);
  for (const auto& [port, value] : inputs) {
    if (const auto* json = value.get_if<RuntimeData::Json>();
        json != nullptr && !json->value.is_null())
      read(state_, json->value, now);
  }
  return finish(state_, now);
}

types::Result<node::StreamingNodePtr> create_session_health(std::string node_id,
                                                            const nlohmann::json& params,
                                                            std::optional<std::string>) {
  const auto config = read_health_config<SessionHealthConfig>(params, kSessionHealthType, node_id);
  return node::make_inline_node<SessionHealthNode>(config);
}

}  // namespace larkspindle::nodes::health
