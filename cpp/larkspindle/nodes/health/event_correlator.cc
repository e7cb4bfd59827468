/*
 * Gathers problem events into incidents by their timestamps and reports an incident with enough
 * events once it has gone quiet. process() takes one value: a qualifying event joins or opens an
 * incident, then a sweep closes the incidents whose last event is a window or more behind the
 * clock. flush() closes whatever is left, and process_multi() feeds the ports one by one through
 * process(). The open incidents are held in opening order under one mutex, and incident_event() is
 * called with that mutex held.
 */
#include "larkspindle/nodes/health/event_correlator.h"

#include <algorithm>
#include <utility>

#include "larkspindle/base/hash.h"
#include "larkspindle/base/json_params.h"
#include "larkspindle/base/log.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/nodes/health/event_figures.h"
#include "larkspindle/nodes/health/log_targets.h"

namespace larkspindle::nodes::health {
namespace {

using types::Error;
using types::RuntimeData;

// Only these keys are copied from an event into Event::flags. The severity and pattern rules see
// nothing else of a stored event's JSON, so a rule that reads a new key needs it added here.
constexpr std::string_view kFlagKeys[] = {"is_clipping",   "is_sustained_silence",
                                          "is_imbalanced", "has_dead_channel",
                                          "is_low_volume", "state"};

bool state_is(const nlohmann::json& v, std::string_view state) {
  const auto* m = base::json_key(v, "state");
  return m != nullptr && m->is_string() && m->get_ref<const std::string&>() == state;
}

// "event_type", or "type" when "event_type" is absent; none unless a string.
const std::string* type_of(const nlohmann::json& v) {
  const auto* m = base::json_key(v, "event_type");
  if (m == nullptr) m = base::json_key(v, "type");
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// Qualifies by exact type name or by flag, so an event of an unlisted type still counts when one
// of these flags is true. A low volume flag or a "degraded" state is not enough alone, though both
// are read later if the event qualifies otherwise.
bool is_correlatable(const nlohmann::json& v) {
  if (const std::string* kind = type_of(v)) {
    for (std::string_view k : {"drift", "freeze", "cadence", "av_skew", "timing.lead_jump",
                               "timing.clock_drift", "timing.jitter_spike"})
      if (*kind == k) return true;
  }
  return base::json_is_true(v, "is_clipping") || base::json_is_true(v, "is_sustained_silence") ||
         base::json_is_true(v, "is_imbalanced") || base::json_is_true(v, "has_dead_channel") ||
         state_is(v, "dead_air") || state_is(v, "unhealthy");
}

// The first of the two type keys that is present decides: an "event_type" that is not a string
// hides "type" and leads to "_schema", then to "unknown".
std::string kind_of(const nlohmann::json& v) {
  const auto* m = base::json_key(v, "event_type");
  if (m == nullptr) m = base::json_key(v, "type");
  if (m != nullptr && m->is_string()) return m->get<std::string>();
  if (const auto* s = base::json_key(v, "_schema"); s != nullptr && s->is_string())
    return s->get<std::string>();
  return "unknown";
}

}  // namespace

const registry::ConfigRecord<EventCorrelatorConfig>& config_describe(EventCorrelatorConfig*) {
  using C = EventCorrelatorConfig;
  static const auto record = registry::ConfigRecord<C>("EventCorrelatorConfig")
                                 .field("correlation_window_ms", &C::correlation_window_ms, "")
                                 .field("min_events_for_incident", &C::min_events_for_incident, "")
                                 .field("emit_raw_events", &C::emit_raw_events, "");
  return record;
}

// The first match wins and the kind is tested before the flags, so a "drift" event that also has
// is_clipping gives 1, not 2.
int event_severity(std::string_view kind, const nlohmann::json& e) {
  if (kind == "drift" || kind == "cadence" || kind == "av_skew" || kind == "timing.jitter_spike")
    return 1;
  if (kind == "timing.lead_jump" || kind == "timing.clock_drift") return 2;
  if (kind == "freeze") return 3;
  if (base::json_is_true(e, "is_clipping") || base::json_is_true(e, "has_dead_channel")) return 2;
  if (base::json_is_true(e, "is_sustained_silence")) return 1;
  if (state_is(e, "unhealthy")) return 2;
  if (state_is(e, "degraded")) return 1;
  return 0;
}

std::string_view severity_name(int severity) {
  switch (severity) {
    case 1:
      return "medium";
    case 2:
      return "high";
    case 3:
      return "critical";
    default:
      return "low";
  }
}

EventCorrelatorNode::EventCorrelatorNode(std::string node_id, EventCorrelatorConfig config,
                                         base::Clock& clock)
    : node_id_(std::move(node_id)), config_(config), clock_(&clock) {}

std::size_t EventCorrelatorNode::open_incidents() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

nlohmann::json EventCorrelatorNode::incident_event(const Incident& inc, std::uint64_t now) const {
  int severity = 0;
  bool silence = false, timing = false, clipping = false, imbalance = false, drift = false,
       freeze = false;
  int quality = 0;
  nlohmann::json events = nlohmann::json::array();
  // Severity is the highest among the listed events: a drift (1) and a freeze (3) make the
  // incident "critical".
  for (const Event& e : inc.events) {
    severity = std::max(severity, event_severity(e.kind, e.flags));
    silence = silence || e.kind == "silence" || base::json_is_true(e.flags, "is_sustained_silence");
    timing = timing || e.kind.starts_with("timing.");
    clipping = clipping || base::json_is_true(e.flags, "is_clipping");
    imbalance = imbalance || base::json_is_true(e.flags, "is_imbalanced") ||
                base::json_is_true(e.flags, "has_dead_channel");
    drift = drift || e.kind == "drift";
    freeze = freeze || e.kind == "freeze";
    // An event adds at most one, however many of these flags it has, so the quality pattern needs
    // two events.
    if (base::json_is_true(e.flags, "is_clipping") ||
        base::json_is_true(e.flags, "is_low_volume") ||
        base::json_is_true(e.flags, "is_imbalanced"))
      ++quality;
    events.push_back({{"type", e.kind}, {"timestamp_us", e.timestamp_us}});
  }
  // The first match wins, so a clipping event and an imbalanced one give "clipping_with_imbalance"
  // although quality is 2 as well. The booleans do not record order: silence and timing match
  // whichever came first.
  std::string_view pattern = "unknown";
  if (silence && timing) {
    pattern = "silence_then_reconnect";
  } else if (clipping && imbalance) {
    pattern = "clipping_with_imbalance";
  } else if (drift && freeze) {
    pattern = "freeze_with_drift";
  } else if (quality >= 2) {
    pattern = "audio_quality_degradation";
  }
  return {{"event_type", "incident"},
          {"_schema", "incident_v1"},
          {"incident_id", inc.id},
          {"severity", severity_name(severity)},
          {"events", std::move(events)},
          {"event_count", inc.event_count},
          {"pattern", pattern},
          {"duration_ms", floored_diff(inc.last_us, inc.first_us) / 1000},
          {"timestamp_us", now}};
}

types::Result<RuntimeData> EventCorrelatorNode::process(RuntimeData input) const {
  const auto* json = input.get_if<RuntimeData::Json>();
  if (json == nullptr || json->value.is_null()) return input;
  const nlohmann::json& v = json->value;
  const std::uint64_t now = wall_us(*clock_);
  // Widened before multiplying, since 32-bit arithmetic would wrap above 4,294,967 ms.
  const std::uint64_t window_us = static_cast<std::uint64_t>(config_.correlation_window_ms) * 1000;
  std::vector<nlohmann::json> out;
  std::lock_guard lock(mu_);
  if (is_correlatable(v)) {
    Event e;
    e.kind = kind_of(v);
    e.timestamp_us = base::json_as_u64(base::json_key(v, "timestamp_us")).value_or(now);
    e.flags = nlohmann::json::object();
    for (std::string_view key : kFlagKeys)
      if (const auto* m = base::json_key(v, key)) e.flags[std::string(key)] = *m;
    // With a 5000 ms window and last_us at 10,000,000, a stamp of 14,999,999 joins and 15,000,000
    // does not. A stamp earlier than last_us differs by 0 and joins too. With a window of 0
    // nothing joins, so each event opens its own incident.
    auto joins = std::find_if(open_.begin(), open_.end(), [&](const Incident& inc) {
      return floored_diff(e.timestamp_us, inc.last_us) < window_us;
    });
    if (joins == open_.end()) {
      if (open_.size() >= kMaxOpenIncidents) {
        LK_LOG(warn, kHealthLogTarget,
               "EventCorrelatorNode '{}': {} incidents open, the most it keeps; closing the oldest "
               "unreported",
               node_id_, kMaxOpenIncidents);
        open_.erase(open_.begin());
      }
      Incident inc;
      inc.id = "inc_" + base::uuid_v4_string().substr(0, 8);
      inc.first_us = inc.last_us = e.timestamp_us;
      open_.push_back(std::move(inc));
      // push_back may move the storage, so the iterator is taken afresh.
      joins = open_.end() - 1;
    }
    joins->last_us = e.timestamp_us;
    joins->event_count += 1;
    if (joins->events.size() < kMaxEventsPerIncident) {
      joins->events.push_back(std::move(e));
    } else if (joins->events.size() == kMaxEventsPerIncident &&
               joins->event_count == kMaxEventsPerIncident + 1) {
      // The count equals the cap plus one only once in an incident's life, so the warning is
      // logged once.
      LK_LOG(warn, kHealthLogTarget,
             "EventCorrelatorNode '{}': incident {} holds {} events, the most listed; later ones "
             "are only counted",
             node_id_, joins->id, kMaxEventsPerIncident);
    }
    if (config_.emit_raw_events) out.push_back(v);
  }
  // Runs for every non-null JSON value, whether it qualified or not. Going backwards keeps the
  // remaining indices valid after an erase, and puts later-opened incidents first in the output.
  // Event stamps are compared with the wall clock, so an incident whose last event is already a
  // window old closes in the same call.
  for (std::size_t i = open_.size(); i-- > 0;) {
    if (floored_diff(now, open_[i].last_us) < window_us) continue;
    if (open_[i].event_count >= config_.min_events_for_incident)
      out.push_back(incident_event(open_[i], now));
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // No output is null, one is the bare object, more are an array; process_multi() relies on these
  // three shapes.
  if (out.empty()) return RuntimeData::json(nullptr);
  if (out.size() == 1) return RuntimeData::json(std::move(out.front()));
  return RuntimeData::json(nlohmann::json(std::move(out)));
}

types::Result<node::OutputCount> EventCorrelatorNode::flush(std::optional<std::string_view>,
                                                            node::OutputCallback& callback) const {
  std::vector<nlohmann::json> out;
  {
    const std::uint64_t now = wall_us(*clock_);
    std::lock_guard lock(mu_);
    for (const Incident& incident : open_) {
      if (incident.event_count >= config_.min_events_for_incident)
        out.push_back(incident_event(incident, now));
    }
    // Cleared under the lock, while the callback runs after it is released, so a callback that
    // calls back into this node does not deadlock on the non-recursive mutex.
    open_.clear();
  }
  if (out.empty()) return 0;
  RuntimeData value = out.size() == 1 ? RuntimeData::json(std::move(out.front()))
                                      : RuntimeData::json(nlohmann::json(std::move(out)));
  if (auto sent = callback(std::move(value)); !sent)
    return std::unexpected(std::move(sent).error());
  // Counts values sent, not incidents: an array of three is still 1.
  return 1;
}

types::Result<RuntimeData> EventCorrelatorNode::process_multi(node::InputMap inputs) const {
  std::vector<nlohmann::json> collected;
  for (auto& [port, value] : inputs) {
    auto got = process(std::move(value));
    if (!got) return got;
    const auto* json = got->get_if<RuntimeData::Json>();
    // A non-JSON value, which process() passes through, is dropped here.
    if (json == nullptr || json->value.is_null()) continue;
    if (json->value.is_array()) {
      for (const auto& e : json->value) collected.push_back(e);
    } else {
      collected.push_back(json->value);
    }
  }
  if (collected.empty()) return RuntimeData::json(nullptr);
  if (collected.size() == 1) return RuntimeData::json(std::move(collected.front()));
  return RuntimeData::json(nlohmann::json(std::move(collected)));
}

types::Result<node::StreamingNodePtr> create_event_correlator(std::string node_id,
                                                              const nlohmann::json& params,
                                                              std::optional<std::string>) {
  // Read first, because node_id is moved away in the next statement.
  const auto config =
      read_health_config<EventCorrelatorConfig>(params, kEventCorrelatorType, node_id);
  return node::make_inline_node<EventCorrelatorNode>(std::move(node_id), config);
}

}  // namespace larkspindle::nodes::health
