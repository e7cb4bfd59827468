/*
 * Implements two diagnostic nodes that look at JSON envelopes by their "kind". A factory reads the
 * params into a typed config through the json_describe records and wraps the node built from it.
 * The notifier then checks each streamed input against its target kind and uses an atomic flag to
 * emit a single envelope, while the debug node passes each input to observe, which filters, counts
 * and perhaps logs it, and then returns the input. Both keep their state per node instance, in
 * mutable members because the entry points are const.
 */
#include "larkspindle/nodes/data/envelope_nodes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "larkspindle/base/log.h"
#include "larkspindle/node/shared_node_adapter.h"

namespace larkspindle::nodes::data {
namespace {

using types::Error;
using types::RuntimeData;

constexpr std::string_view kNotifierTarget = "envelope_first_notifier";
constexpr std::string_view kDebugTarget = "envelope_debug";

// The envelope's "kind" when the value is a Json object with a text kind.
std::optional<std::string_view> envelope_kind(const nlohmann::json& v) {
  const auto* kind = base::json_key(v, "kind");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  // The view points into v's own string, so it must not outlive the envelope.
  return std::string_view(kind->get_ref<const std::string&>());
}

// Asking nlohmann for a double from a non-number throws, so text, null and the like are turned
// into 0.0 first.
double number_or_zero(const nlohmann::json& v) { return v.is_number() ? v.get<double>() : 0.0; }

// Malformed fields degrade the summary instead of failing: a missing or non-array joint list
// counts as 0 joints, and a root_pos without exactly three elements prints as "?". A non-number
// inside a three-element root_pos prints as 0.000.
std::string skeletal_pose_detail(const nlohmann::json& env) {
  const auto* quats = base::json_key(env, "joint_quats_xyzw");
  const std::size_t joints = (quats != nullptr && quats->is_array()) ? quats->size() : 0;
  std::string root = "?";
  const auto* pos = base::json_key(env, "root_pos");
  if (pos != nullptr && pos->is_array() && pos->size() == 3) {
    root = fmt::format("[{:.3f},{:.3f},{:.3f}]", number_or_zero((*pos)[0]),
                       number_or_zero((*pos)[1]), number_or_zero((*pos)[2]));
  }
  // The condition tests whether a value was read, not the value itself, so frame 0 is printed too.
  if (auto frame = base::json_as_u64(base::json_key(env, "frame_idx")))
    return fmt::format("joints={} root={} frame_idx={}", joints, root, *frame);
  return fmt::format("joints={} root={}", joints, root);
}

// Ranks the coefficients by magnitude while keeping each one's original index. For [0.1,-0.9,0.5]
// with top_k 2 it gives active=3, max_abs=0.900 and the items arkit[1]=-0.900 and arkit[2]=0.500.
std::string blendshapes_detail(const nlohmann::json& env, std::uint64_t top_k) {
  const auto* arkit = base::json_key(env, "arkit_52");
  if (arkit == nullptr || !arkit->is_array()) return "(no arkit_52 array)";
  std::vector<std::pair<std::size_t, double>> pairs;
  std::size_t active = 0;
  for (std::size_t i = 0; i < arkit->size(); ++i) {
    const nlohmann::json& e = (*arkit)[i];
    const double value = number_or_zero(e);
    if (e.is_number() && std::fabs(value) > 0.001) ++active;
    pairs.emplace_back(i, value);
  }
  // The sort has to be stable so that equal magnitudes stay in index order: 0.5 at index 1 comes
  // before -0.5 at index 2.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return std::fabs(a.second) > std::fabs(b.second);
  });
  // After the sort the front element has the largest magnitude, but an empty array has no front to
  // read.
  const double max_abs = pairs.empty() ? 0.0 : std::fabs(pairs.front().second);
  // A top_k of 0 is raised to 1, then the count is capped at the number of elements, so an empty
  // array lists 0 and the loop below stays in range.
  const std::size_t listed = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(top_k, 1), pairs.size()));
  std::vector<std::string> items;
  items.reserve(listed);
  for (std::size_t i = 0; i < listed; ++i)
    items.push_back(fmt::format("arkit[{}]={:.3f}", pairs[i].first, pairs[i].second));
  return fmt::format("active={}/52 max_abs={:.3f} top{}=[{}]", active, max_abs, listed,
                     fmt::join(items, ", "));
}

}  // namespace

// The pointer parameter only selects the overload by type. The record is built once, on the first
// call, and the reference stays valid afterwards. Absent keys leave the struct's initial values in
// place, and the field order gives the positions in the array form, so ["blendshapes"] sets
// target_kind.
const base::JsonRecord<EnvelopeFirstNotifierConfig>& json_describe(EnvelopeFirstNotifierConfig*) {
  static const auto record =
      base::JsonRecord<EnvelopeFirstNotifierConfig>("EnvelopeFirstNotifierConfig")
          .field("targetKind", &EnvelopeFirstNotifierConfig::target_kind,
                 base::JsonPresence::kDefault)
          .field("sourceLabel", &EnvelopeFirstNotifierConfig::source_label,
                 base::JsonPresence::kDefault);
  return record;
}

// The label has no default presence, so leaving it out makes the read fail.
const base::JsonRecord<EnvelopeDebugLogConfig>& json_describe(EnvelopeDebugLogConfig*) {
  static const auto record =
      base::JsonRecord<EnvelopeDebugLogConfig>("EnvelopeDebugLogConfig")
          .field("label", &EnvelopeDebugLogConfig::label)
          .field("kind", &EnvelopeDebugLogConfig::kind, base::JsonPresence::kDefault)
          .field("every", &EnvelopeDebugLogConfig::every, base::JsonPresence::kDefault)
          .field("topK", &EnvelopeDebugLogConfig::top_k, base::JsonPresence::kDefault)
          // Its params are an object only (the notifier's also take the array form).
          .no_array_form();
  return record;
}

node::Task<types::Result<node::OutputCount>> EnvelopeFirstNotifierNode::process_streaming(
    RuntimeData input, std::optional<std::string> session_id, node::OutputCallback callback) const {
  const auto* json = input.get_if<RuntimeData::Json>();
  if (json == nullptr) co_return 0;
  const auto kind = envelope_kind(json->value);
  if (!kind || *kind != config_.target_kind) co_return 0;
  // The exchange returns the previous value, so only the first matching call sees false and goes
  // on. It comes after the kind check because an envelope of another kind must not use up the one
  // shot.
  if (fired_.exchange(true)) co_return 0;
  LK_LOG(info, kNotifierTarget, "fired on first '{}' from {}", config_.target_kind,
         config_.source_label);
  nlohmann::json envelope = {{"kind", "first_emit"},
                             {"source", config_.source_label},
                             {"target_kind", config_.target_kind}};
  auto sent = callback(RuntimeData::json(std::move(envelope)));
  // The flag is already set here, so after a refused output later envelopes still answer 0.
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return 1;
}

std::optional<std::string> EnvelopeDebugLogNode::observe(const RuntimeData& input) const {
  const auto* json = input.get_if<RuntimeData::Json>();
  if (json == nullptr) return std::nullopt;
  const nlohmann::json& env = json->value;
  // A missing or non-text kind becomes an empty string, which takes the same "(no-kind json)" path
  // as an explicitly empty one.
  const std::string kind(envelope_kind(env).value_or(std::string_view()));
  // The filter runs before the counter, so envelopes of other kinds do not shift which ones get
  // logged.
  if (config_.kind && *config_.kind != kind) return std::nullopt;
  std::uint64_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = ++counter_;
  }
  // With every = 3, envelopes 3, 6, 9 and so on pass. Raising 0 to 1 avoids a modulo by zero.
  if (n % std::max<std::uint32_t>(config_.every, 1) != 0) return std::nullopt;
  const std::uint64_t pts = base::json_as_u64(base::json_key(env, "pts_ms")).value_or(0);
  const std::string& label = config_.label;
  std::string line;
  if (kind.empty()) {
    line = fmt::format("[{}] #{} (no-kind json) pts={}ms", label, n, pts);
  } else if (kind == "skeletal_pose") {
    line =
        fmt::format("[{}] #{} skeletal_pose pts={}ms {}", label, n, pts, skeletal_pose_detail(env));
  } else if (kind == "blendshapes") {
    line = fmt::format("[{}] #{} blendshapes pts={}ms {}", label, n, pts,
                       blendshapes_detail(env, config_.top_k));
  } else {
    line = fmt::format("[{}] #{} kind={} pts={}ms", label, n, kind, pts);
  }
  // The line is passed as an argument, not as the format string, so braces in a label or kind are
  // printed as they are.
  LK_LOG(info, kDebugTarget, "{}", line);
  return line;
}

// The count covers envelopes that passed the kind filter, including those that every kept out of
// the log.
std::uint64_t EnvelopeDebugLogNode::counted() const {
  std::lock_guard lock(mu_);
  return counter_;
}

node::Task<types::Result<RuntimeData>> EnvelopeDebugLogNode::process(RuntimeData input) const {
  (void)observe(input);
  co_return input;
}

types::Result<node::StreamingNodePtr> create_envelope_first_notifier(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id) {
  auto config = base::read_json_value<EnvelopeFirstNotifierConfig>(params);
  if (!config) {
    return std::unexpected(Error::invalid_data(fmt::format(
        "EnvelopeFirstNotifierNode '{}' params invalid: {}", node_id, config.error().to_string())));
  }
  return node::make_shared_node<EnvelopeFirstNotifierNode>(std::move(*config));
}

// The node id is used only in the error text; the debug node does not store it.
types::Result<node::StreamingNodePtr> create_envelope_debug_log(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id) {
  auto config = base::read_json_value<EnvelopeDebugLogConfig>(params);
  if (!config) {
    return std::unexpected(
        Error::invalid_data(fmt::format("EnvelopeDebugLogNode '{}' params invalid: {} (need label)",
                                        node_id, config.error().to_string())));
  }
  return node::make_shared_node<EnvelopeDebugLogNode>(std::move(*config));
}

}  // namespace larkspindle::nodes::data
