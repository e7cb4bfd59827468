/*
 * Turns audio, video and presence events into JSON findings about timing, speech and turn-taking.
 * A value enters through process, updates the node's state under its mutex, and yields Json null,
 * one event or, for timing, possibly an array. The flow node recognises presence events by their
 * event_type and state strings, so the names the speech node writes must match the table the flow
 * node reads. Timing reports and flow events are spaced by the wall clock, and flush sends what
 * that spacing held back when a stream ends.
 */
#include "larkspindle/nodes/health/monitor_nodes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "larkspindle/base/log.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/nodes/health/event_figures.h"
#include "larkspindle/nodes/health/log_targets.h"

namespace larkspindle::nodes::health {
namespace {

constexpr std::string_view kNoInputData = "No input data";

using node::DriftAlerts;
using types::Error;
using types::RuntimeData;

// The chosen value is moved out of the map, so the caller must own the map and not read that entry
// again. Whichever entry the map orders first is used and the others are ignored.
types::Result<RuntimeData> first_input(node::InputMap& inputs) {
  if (inputs.empty()) return std::unexpected(Error::execution(std::string(kNoInputData)));
  return std::move(inputs.begin()->second);
}

// The count decides the shape: none gives Json null, one gives the bare object, and two or more
// give an array in push order. Consumers of the timing node must therefore accept both an object
// and an array.
RuntimeData events_value(std::vector<nlohmann::json> events) {
  if (events.empty()) return RuntimeData::json(nullptr);
  if (events.size() == 1) return RuntimeData::json(std::move(events.front()));
  return RuntimeData::json(nlohmann::json(std::move(events)));
}

// Milliseconds of `length` samples at `rate`, truncated into 32 bits; 0 without a rate.
std::uint64_t run_ms(std::uint64_t length, std::uint32_t rate) {
  // Without this guard a non-empty run would divide to infinity and clamp to the 32-bit maximum,
  // which would turn the first silent frame into dead air.
  if (rate == 0) return 0;
  const double ms = static_cast<double>(length) * 1000.0 / static_cast<double>(rate);
  // The clamp comes before the cast, and the cast drops the fraction: 100 samples at 44100 Hz are
  // 2.267 ms and give 2.
  return static_cast<std::uint64_t>(
      std::min(ms, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

}  // namespace

// ---- TimingDriftNode ----------------------------------------------------------------------

const registry::ConfigRecord<TimingDriftConfig>& config_describe(TimingDriftConfig*) {
  using C = TimingDriftConfig;
  // Built once, on the first call, and shared afterwards. The unnamed pointer parameter carries no
  // data; its type merely selects the overload for this config.
  static const auto record =
      registry::ConfigRecord<C>("TimingDriftConfig")
          .field("jitter_threshold_ms", &C::jitter_threshold_ms, "")
          .field("drift_threshold_ms_per_s", &C::drift_threshold_ms_per_s, "")
          .field("emit_interval_ms", &C::emit_interval_ms, "")
          .field("lead_threshold_ms", &C::lead_threshold_ms, "");
  return record;
}

// Maps the two configurable drift limits onto the alert settings and fixes the rest. The jitter
// threshold is absent because the node compares jitter itself in process.
node::DriftAlertSettings timing_drift_settings(const TimingDriftConfig& c) {
  node::DriftAlertSettings s;
  s.slope_threshold_ms_per_s = c.drift_threshold_ms_per_s;
  // Widened before multiplying, since a 32-bit product would wrap for thresholds above 4294967 ms.
  // The default of 100 ms becomes 100000 µs.
  s.lead_jump_threshold_us = static_cast<std::uint64_t>(c.lead_threshold_ms) * 1000;
  s.av_skew_threshold_us = 80000;
  s.freeze_threshold_us = 500000;
  s.cadence_cv_threshold = 0.3;
  s.health_threshold = 0.7;
  s.slope_smoothing = 0.1;
  s.raise_after = 3;
  s.clear_after = 5;
  s.warmup_observations = 50;
  return s;
}

// The state is built from node_id_ and config_, which works because the class declares both before
// state_; keep that order. The parameter node_id has already been moved from by then. The clock is
// kept as a pointer and must outlive the node.
TimingDriftNode::TimingDriftNode(std::string node_id, TimingDriftConfig config, base::Clock& clock)
    : node_id_(std::move(node_id)),
      config_(config),
      clock_(&clock),
      state_(node::DriftMetrics(node_id_, timing_drift_settings(config_))) {}

// Population standard deviation of the intervals in the window, computed in µs and returned in ms.
// Intervals of 20000 and 320000 µs have a mean of 170000 and deviate by 150000 each, so the result
// is 150 ms. Fewer than two intervals have no spread and give 0. The caller must hold the lock.
double TimingDriftNode::jitter_ms(const State& s) const {
  const std::size_t n = s.intervals.size();
  if (n < 2) return 0.0;
  double mean = 0.0;
  for (const auto& [arrival, interval] : s.intervals) mean += static_cast<double>(interval);
  mean /= static_cast<double>(n);
  double var = 0.0;
  for (const auto& [arrival, interval] : s.intervals) {
    const double d = static_cast<double>(interval) - mean;
    var += d * d;
  }
  return std::sqrt(var / static_cast<double>(n)) / 1000.0;
}

types::Result<RuntimeData> TimingDriftNode::process(RuntimeData input) const {
  const std::uint64_t now = wall_us(*clock_);
  std::uint64_t media = now;
  std::uint64_t arrival = now;
  if (const auto* a = input.get_if<RuntimeData::Audio>()) {
    media = a->timestamp_us.value_or(now);
    arrival = a->arrival_ts_us.value_or(now);
  } else if (const auto* v = input.get_if<RuntimeData::Video>()) {
    media = v->timestamp_us;
    arrival = v->arrival_ts_us.value_or(now);
  } else {
    return input;
  }
  std::vector<nlohmann::json> events;
  std::lock_guard lock(mu_);
  State& s = state_;
  // The first frame has no predecessor and contributes no interval. Later ones are stored with
  // their arrival time, so that the window can be trimmed to the last five seconds of arrival time
  // rather than of clock time.
  if (s.last_arrival) {
    s.intervals.emplace_back(arrival, floored_diff(arrival, *s.last_arrival));
    const std::uint64_t horizon = floored_diff(arrival, 5'000'000);
    while (!s.intervals.empty() && s.intervals.front().first < horizon) s.intervals.pop_front();
    // One entry is added per frame, so removing one is enough to keep the deque within the cap.
    // The flag limits the warning to once in the node's life.
    if (s.intervals.size() > kMaxIntervalWindow) {
      if (!s.cap_warned) {
        LK_LOG(warn, kHealthLogTarget,
               "TimingDriftNode '{}': {} intervals within five seconds of arrival time; keeping "
               "the newest {}",
               node_id_, s.intervals.size(), kMaxIntervalWindow);
        s.cap_warned = true;
      }
      s.intervals.pop_front();
    }
  }
  s.last_arrival = arrival;
  // Alerts, including the jitter spike, are examined only on frames where observe returns true. On
  // other frames the jitter still reaches consumers through the periodic report.
  const bool changed = s.drift.observe(media, arrival, std::nullopt);
  if (changed) {
    const double jitter = jitter_ms(s);
    if (s.intervals.size() >= 2 && jitter > config_.jitter_threshold_ms) {
      events.push_back({{"_schema", "timing_alert_v1"},
                        {"event_type", "timing.jitter_spike"},
                        {"jitter_ms", finite_or_null(round_to(jitter, 2))},
                        {"threshold_ms", config_.jitter_threshold_ms},
                        {"timestamp_us", now}});
    }
    const std::uint8_t current = s.drift.alerts().bits();
    // Keeps the bits that are set now but were not at the previous change, so a lasting alert is
    // announced once. With seen 0b01 and current 0b11, rising is 0b10.
    const std::uint8_t rising = current & static_cast<std::uint8_t>(~s.seen_alerts);
    if (rising & DriftAlerts::kDriftSlope) {
      events.push_back({{"_schema", "timing_alert_v1"},
                        {"event_type", "timing.clock_drift"},
                        {"slope_ms_per_s", finite_or_null(round_to(s.drift.slope_ms_per_s(), 2))},
                        {"threshold_ms_per_s", finite_or_null(config_.drift_threshold_ms_per_s)},
                        {"timestamp_us", now}});
    }
    if (rising & DriftAlerts::kLeadJump) {
      events.push_back(
          {{"_schema", "timing_alert_v1"},
           {"event_type", "timing.lead_jump"},
           {"lead_ms", round_to(static_cast<double>(s.drift.last_drift_us()) / 1000.0, 2)},
           {"threshold_ms", config_.lead_threshold_ms},
           {"timestamp_us", now}});
    }
    // Storing the whole set, cleared bits included, lets an alert that ended be announced again
    // when it returns.
    s.seen_alerts = current;
  }
  // Set before the interval check because report clears it. If the check fails, the flag stays set
  // and flush knows that a report is owed.
  s.unreported = true;
  // The division yields whole milliseconds, so 999900 µs counts as 999 and does not meet an
  // interval of 1000. A report that is due follows the alerts of the same frame.
  if (floored_diff(now, s.last_report_us) / 1000 >= config_.emit_interval_ms)
    events.push_back(report(s, now));
  return events_value(std::move(events));
}

// Restarts the report timer and clears the pending flag as well as building the event, so call it
// only for a report that will be sent, and with the lock held.
nlohmann::json TimingDriftNode::report(State& s, std::uint64_t now) const {
  s.last_report_us = now;
  s.unreported = false;
  return {{"_schema", "timing_report_v1"},
          {"cadence_cv", finite_or_null(round_to(s.drift.cadence_cv(), 3))},
          {"event_type", "timing.report"},
          {"jitter_ms", finite_or_null(round_to(jitter_ms(s), 2))},
          {"lead_ms", static_cast<double>(s.drift.last_drift_us()) / 1000.0},
          {"slope_ms_per_s", finite_or_null(round_to(s.drift.slope_ms_per_s(), 2))},
          {"timestamp_us", now}};
}

// The session id is ignored: the node has a single state, and a flush for any session reports on
// that.
types::Result<node::OutputCount> TimingDriftNode::flush(std::optional<std::string_view>,
                                                        node::OutputCallback& callback) const {
  nlohmann::json last;
  {
    const std::uint64_t now = wall_us(*clock_);
    std::lock_guard lock(mu_);
    if (!state_.unreported) return 0;
    last = report(state_, now);
  }
  // Runs after the lock is released, because the mutex is not recursive and a callback that
  // entered this node again would block on it.
  if (auto sent = callback(RuntimeData::json(std::move(last))); !sent)
    return std::unexpected(std::move(sent).error());
  return 1;
}

types::Result<RuntimeData> TimingDriftNode::process_multi(node::InputMap inputs) const {
  auto first = first_input(inputs);
  if (!first) return first;
  return process(std::move(*first));
}

// ---- SpeechPresenceNode --------------------------------------------------------------------

const registry::ConfigRecord<SpeechPresenceConfig>& config_describe(SpeechPresenceConfig*) {
  using C = SpeechPresenceConfig;
  static const auto record = registry::ConfigRecord<C>("SpeechPresenceConfig")
                                 .field("dead_air_threshold_ms", &C::dead_air_threshold_ms, "")
                                 .field("overlap_threshold_ms", &C::overlap_threshold_ms, "")
                                 .field("silence_threshold_db", &C::silence_threshold_db, "")
                                 .field("emit_interval_ms", &C::emit_interval_ms, "");
  return record;
}

// Takes the RMS of the selected samples and converts it to decibels: a constant 0.5 has a mean
// square of 0.25 and gives about -6.02.
float channel_level_db(const float* samples, std::size_t count, std::size_t offset,
                       std::size_t stride) {
  float sum = 0.0F;
  std::size_t n = 0;
  for (std::size_t i = offset; i < count; i += stride, ++n) sum += samples[i] * samples[i];
  if (n == 0) return -120.0F;
  const float mean_square = sum / static_cast<float>(n);
  // The logarithm of zero would be minus infinity. The -120 stands for exact silence and is no
  // lower bound: a constant level of 1e-7 gives about -140.
  if (mean_square == 0.0F) return -120.0F;
  return 20.0F * std::log10(std::sqrt(mean_square));
}

types::Result<RuntimeData> SpeechPresenceNode::process(RuntimeData input) const {
  const auto* a = input.get_if<RuntimeData::Audio>();
  if (a == nullptr) return input;
  const auto samples = a->samples.as_slice();
  std::lock_guard lock(mu_);
  State& s = state_;
  // Extends a run while the activity stays the same and restarts it at the current frame's length
  // when it flips, so the length describes either the current speech or the current silence.
  auto update = [](Run& run, bool active, std::uint64_t count) {
    if (run.active != active) {
      run.active = active;
      run.length = count;
    } else {
      run.length += count;
    }
  };
  const float threshold = config_.silence_threshold_db;
  nlohmann::json event;
  std::string state;
  if (a->channels == 2) {
    // Rounds up, so an odd trailing sample counts as a frame: 5 samples are 3 frames, of which the
    // right channel has 2.
    const std::uint64_t frames = (samples.size() + 1) / 2;
    const bool left = channel_level_db(samples.data(), samples.size(), 0, 2) > threshold;
    const bool right = channel_level_db(samples.data(), samples.size(), 1, 2) > threshold;
    update(s.left, left, frames);
    update(s.right, right, frames);
    // Overlap has its own counter because the two sides rarely start together. A frame in which
    // either side is quiet resets it to 0.
    s.overlap = left && right ? s.overlap + frames : 0;
    const std::uint64_t left_ms = run_ms(s.left.length, a->sample_rate);
    const std::uint64_t right_ms = run_ms(s.right.length, a->sample_rate);
    const std::uint64_t overlap_ms = run_ms(s.overlap, a->sample_rate);
    if (left && right) {
      // Simultaneous speech counts as overlap once it has lasted the threshold: with the default
      // of 500 ms, 499 is still speaking_both and 500 is overlap.
      state = overlap_ms < config_.overlap_threshold_ms ? "speaking_both" : "overlap";
    } else if (left) {
      state = "speaking_left";
    } else if (right) {
      state = "speaking_right";
    } else {
      // The shorter silence is the time both sides have been quiet. If the left stopped 5000 ms
      // ago and the right 300 ms ago, the result is 300 ms and the state is silent.
      state = std::min(left_ms, right_ms) < config_.dead_air_threshold_ms ? "silent" : "dead_air";
    }
    event = {{"_schema", "speech_presence_v1"},
             {"event_type", "speech.presence"},
             {"overlap_duration_ms", overlap_ms},
             {"speakers",
              {{"left", {{"active", left}, {"duration_ms", left_ms}}},
               {"right", {{"active", right}, {"duration_ms", right_ms}}}}},
             {"state", state}};
  } else {
    const bool active = channel_level_db(samples.data(), samples.size(), 0, 1) > threshold;
    // Mono shares the left run; the right run and the overlap counter are left as they were.
    update(s.left, active, samples.size());
    const std::uint64_t ms = run_ms(s.left.length, a->sample_rate);
    state = active ? "speaking" : (ms < config_.dead_air_threshold_ms ? "silent" : "dead_air");
    event = {{"_schema", "speech_presence_v1"},
             {"duration_ms", ms},
             {"event_type", "speech.presence"},
             {"state", state}};
  }
  event["stream_id"] = a->stream_id ? nlohmann::json(*a->stream_id) : nlohmann::json(nullptr);
  event["timestamp_us"] =
      a->timestamp_us ? nlohmann::json(*a->timestamp_us) : nlohmann::json(nullptr);
  const std::uint64_t t = a->timestamp_us.value_or(0);
  // An event is due on the first frame, on a change of state, or when the optional interval has
  // passed. That interval is measured in frame timestamps, not clock time, and a frame without one
  // counts as time 0. An interval of 0 makes every frame due.
  const bool due = !s.last_state || *s.last_state != state ||
                   (config_.emit_interval_ms &&
                    floored_diff(t, s.last_emit_us) / 1000 >= *config_.emit_interval_ms);
  // The runs were already advanced above, so frames that emit nothing still count towards later
  // durations.
  if (!due) return RuntimeData::json(nullptr);
  s.last_state = state;
  s.last_emit_us = t;
  return RuntimeData::json(std::move(event));
}

types::Result<RuntimeData> SpeechPresenceNode::process_multi(node::InputMap inputs) const {
  auto first = first_input(inputs);
  if (!first) return first;
  return process(std::move(*first));
}

// ---- ConversationFlowNode -------------------------------------------------------------------

namespace {

// The position in the table is the code stored in segments. Codes 0 to 3 are the two-channel
// states, 4 is mono speech, 5 and 6 are the quiet states, and 7 means unknown or not yet set.
// Reordering the names would break the code <= 3 test and the sums in flow_event.
std::uint8_t state_code(std::string_view name) {
  static constexpr std::string_view kNames[] = {"speaking_left", "speaking_right", "speaking_both",
                                                "overlap",       "speaking",       "silent",
                                                "dead_air"};
  for (std::uint8_t i = 0; i < 7; ++i)
    if (kNames[i] == name) return i;
  return 7;
}

// The total must not be zero; flow_event checks that before calling. 4000000 of 5000000 gives
// 80.0.
double percent(std::uint64_t part, std::uint64_t total) {
  return round_to(static_cast<double>(part) / static_cast<double>(total) * 100.0, 1);
}

}  // namespace

const registry::ConfigRecord<ConversationFlowConfig>& config_describe(ConversationFlowConfig*) {
  using C = ConversationFlowConfig;
  static const auto record = registry::ConfigRecord<C>("ConversationFlowConfig")
                                 .field("window_ms", &C::window_ms, "")
                                 .field("emit_interval_ms", &C::emit_interval_ms, "");
  return record;
}

types::Result<RuntimeData> ConversationFlowNode::process(RuntimeData input) const {
  const std::uint64_t now = wall_us(*clock_);
  std::lock_guard lock(mu_);
  State& s = state_;
  const auto* json = input.get_if<RuntimeData::Json>();
  const auto* type = json != nullptr ? base::json_key(json->value, "event_type") : nullptr;
  // Only presence events change the segments, but any input goes on to the emission check below
  // and can release an event.
  if (type != nullptr && type->is_string() && *type == "speech.presence") {
    const auto* name = base::json_key(json->value, "state");
    if (name != nullptr && name->is_string()) {
      const std::uint8_t code = state_code(name->get_ref<const std::string&>());
      // Stays set for the node's life, so one two-channel state switches all later events to the
      // left and right figures.
      if (code <= 3) s.two_channel = true;
      if (code != 7) {
        const std::uint64_t t =
            base::json_as_u64(base::json_key(json->value, "timestamp_us")).value_or(now);
        // A segment is recorded when the state changes, since its end is known only then. A repeat
        // of the same state adds none and moves the start of the open run forward to the repeat.
        if (s.current != 7 && s.current != code && s.last_event_us) {
          s.segments.push_back({*s.last_event_us, floored_diff(t, *s.last_event_us), s.current});
          if (s.segments.size() > kMaxFlowSegments) {
            if (!s.cap_warned) {
              LK_LOG(warn, kHealthLogTarget,
                     "ConversationFlowNode '{}': {} segments held; dropping the oldest", node_id_,
                     kMaxFlowSegments);
              s.cap_warned = true;
            }
            s.segments.pop_front();
          }
        }
        s.current = code;
        s.last_event_us = t;
      }
    }
    prune(s, now);
  }
  if (s.segments.empty()) return RuntimeData::json(nullptr);
  // Held-back segments stay queued, and the flag tells flush that an event is owed.
  if (floored_diff(now, s.last_emit_us) / 1000 < config_.emit_interval_ms) {
    s.held_back = true;
    return RuntimeData::json(nullptr);
  }
  return RuntimeData::json(flow_event(s, now));
}

// Drops segments by their start, so a 10 s segment that began 31 s ago leaves a 30 s window
// entirely, although 9 s of it lie inside. Starts come from event timestamps and the horizon from
// the clock, so both must use the same epoch.
void ConversationFlowNode::prune(State& s, std::uint64_t now) const {
  const std::uint64_t horizon =
      floored_diff(now, static_cast<std::uint64_t>(config_.window_ms) * 1000);
  while (!s.segments.empty() && s.segments.front().start < horizon) s.segments.pop_front();
}

nlohmann::json ConversationFlowNode::flow_event(State& s, std::uint64_t now) const {
  s.last_emit_us = now;
  s.held_back = false;
  // Indexed directly by state code. Shares are taken of the recorded time, not of window_ms, so a
  // partly filled window still gives full percentages.
  std::uint64_t by_code[8] = {};
  std::uint64_t total = 0;
  for (const Segment& seg : s.segments) {
    by_code[seg.state] += seg.duration;
    total += seg.duration;
  }
  nlohmann::json event = {{"_schema", "conversation_flow_v1"},
                          {"event_type", "conversation.flow"},
                          {"timestamp_us", now},
                          {"window_ms", config_.window_ms}};
  const std::uint64_t silence = by_code[5] + by_code[6];
  if (s.two_channel) {
    // Segments can exist with no duration, when two states carry the same timestamp. That case
    // reports full silence instead of dividing by zero.
    const bool none = total == 0;
    // Time when both speak counts for each side, so left and right can add up to more than 100.
    // The overlap share takes code 3 alone and leaves out speaking_both.
    event["left_talk_pct"] = none ? 0.0 : percent(by_code[0] + by_code[2] + by_code[3], total);
    event["right_talk_pct"] = none ? 0.0 : percent(by_code[1] + by_code[2] + by_code[3], total);
    event["overlap_pct"] = none ? 0.0 : percent(by_code[3], total);
    event["silence_pct"] = none ? 100.0 : percent(silence, total);
  } else {
    event["talk_pct"] = total == 0 ? 0.0 : percent(by_code[4], total);
    event["silence_pct"] = total == 0 ? 100.0 : percent(silence, total);
  }
  return event;
}

types::Result<node::OutputCount> ConversationFlowNode::flush(std::optional<std::string_view>,
                                                             node::OutputCallback& callback) const {
  nlohmann::json last;
  {
    const std::uint64_t now = wall_us(*clock_);
    std::lock_guard lock(mu_);
    if (!state_.held_back) return 0;
    // Time may have passed since the last presence event, so the window is trimmed again and may
    // turn out empty, in which case nothing is sent.
    prune(state_, now);
    if (state_.segments.empty()) return 0;
    last = flow_event(state_, now);
  }
  if (auto sent = callback(RuntimeData::json(std::move(last))); !sent)
    return std::unexpected(std::move(sent).error());
  return 1;
}

types::Result<RuntimeData> ConversationFlowNode::process_multi(node::InputMap inputs) const {
  auto first = first_input(inputs);
  if (!first) return first;
  return process(std::move(*first));
}

// ---- factories ----------------------------------------------------------------------------

types::Result<node::StreamingNodePtr> create_timing_drift(std::string node_id,
                                                          const nlohmann::json& params,
                                                          std::optional<std::string>) {
  // Must come before the next line, which moves node_id away.
  const auto config = read_health_config<TimingDriftConfig>(params, kTimingDriftType, node_id);
  return node::make_inline_node<TimingDriftNode>(std::move(node_id), config);
}

types::Result<node::StreamingNodePtr> create_speech_presence(std::string node_id,
                                                             const nlohmann::json& params,
                                                             std::optional<std::string>) {
  const auto config =
      read_health_config<SpeechPresenceConfig>(params, kSpeechPresenceType, node_id);
  // This node takes no id; the name is used just for reading the params.
  return node::make_inline_node<SpeechPresenceNode>(config);
}

types::Result<node::StreamingNodePtr> create_conversation_flow(std::string node_id,
                                                               const nlohmann::json& params,
                                                               std::optional<std::string>) {
  const auto config =
      read_health_config<ConversationFlowConfig>(params, kConversationFlowType, node_id);
  return node::make_inline_node<ConversationFlowNode>(std::move(node_id), config);
}

}  // namespace larkspindle::nodes::health
