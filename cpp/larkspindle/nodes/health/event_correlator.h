#pragma once

// EventCorrelatorNode: groups problem events (drift, freeze, cadence, A/V skew, timing alerts,
// clipping, sustained silence, imbalance, dead channel, dead air, unhealthy states) that arrive
// within a correlation window of each other into incidents, by time alone. An incident quiet for
// a whole window closes; one with enough events is reported as an "incident_v1" event with a
// severity and a recognised pattern. Problem events may also be passed on as they arrive;
// other JSON is consumed; non-JSON values pass through unchanged.
//
// Thread safety: one lock guards the open incidents for the whole of each call.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/base/clock.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/sync_streaming_node.h"
#include "larkspindle/registry/config_schema.h"

namespace larkspindle::nodes::health {

inline constexpr std::string_view kEventCorrelatorType = "EventCorrelatorNode";
// Open incidents and events kept per incident are capped (with a warning): a stream of problem
// events that never pauses for a whole window must not grow the node without bound. Events past
// the cap still count towards "event_count" and "duration_ms" but are not listed.
inline constexpr std::size_t kMaxOpenIncidents = 256;
inline constexpr std::size_t kMaxEventsPerIncident = 1000;

struct EventCorrelatorConfig {
  std::uint32_t correlation_window_ms = 5000;
  std::uint32_t min_events_for_incident = 2;
  bool emit_raw_events = true;
};
const registry::ConfigRecord<EventCorrelatorConfig>& config_describe(EventCorrelatorConfig*);
inline const registry::ConfigRecord<EventCorrelatorConfig>& json_describe(
    EventCorrelatorConfig* p) {
  return config_describe(p);
}

// Severity 0-3 of one event of kind `kind`, and its name ("low" ... "critical").
int event_severity(std::string_view kind, const nlohmann::json& event);
std::string_view severity_name(int severity);

class EventCorrelatorNode final : public node::SyncStreamingNode {
 public:
  // REQUIRES: `clock` outlives the node.
  EventCorrelatorNode(std::string node_id, EventCorrelatorConfig config,
                      base::Clock& clock = base::system_clock());

  std::string_view node_type() const override { return kEventCorrelatorType; }
  types::Result<types::RuntimeData> process(types::RuntimeData input) const override;
  types::Result<types::RuntimeData> process_multi(node::InputMap inputs) const override;
  // Fed by several producers at once (alerts, monitors, drift).
  bool is_multi_input() const override { return true; }
  // End of input: every open incident closes now; those with enough events are reported (one
  // event, or an array of them), as a quiet window would report them.
  types::Result<node::OutputCount> flush(std::optional<std::string_view> session_id,
                                         node::OutputCallback& callback) const override;

  std::size_t open_incidents() const;

 private:
  struct Event {
    std::string kind;
    std::uint64_t timestamp_us = 0;
    nlohmann::json flags;  // the keys the severity and pattern rules read
  };
  struct Incident {
    std::string id;
    std::vector<Event> events;
    std::size_t event_count = 0;
    std::uint64_t first_us = 0;
    std::uint64_t last_us = 0;
  };
  nlohmann::json incident_event(const Incident& incident, std::uint64_t now) const;

  std::string node_id_;
  EventCorrelatorConfig config_;
  base::Clock* clock_;
  mutable std::mutex mu_;
  mutable std::vector<Incident> open_;
};

types::Result<node::StreamingNodePtr> create_event_correlator(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::health
