/*
 * Pairs queued audio with queued tool decisions per session and hands each result to the output
 * callback. An input is classified first, then queued and matched under the lock; whatever is
 * ready moves into a local list, and that list is emitted after the lock is released. The tick and
 * the end-of-input flush fill the same kind of list by other rules and share the emission path,
 * which also puts utterances back when the callback refuses one. The object at the end wraps the
 * node for the router and asks for ticks when there is a time-out to watch.
 */
#include "larkspindle/nodes/conversation/s2s_coordinator.h"

#include <chrono>
#include <utility>
#include <vector>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/json_writer.h"
#include "larkspindle/base/log.h"
#include "larkspindle/node/shared_node_adapter.h"

namespace larkspindle::nodes::conversation {
namespace {

using types::Error;
using types::RuntimeData;

constexpr std::string_view kTarget = "s2s::coordinator";
constexpr std::string_view kStreamingOnly =
    "S2SCoordinatorNode requires streaming mode — factory must declare "
    "is_multi_output_streaming=true";

// Whole milliseconds of a duration, with the fraction cut off. A negative duration gives 0,
// because casting it to unsigned would yield a huge number that passes for an expired wait.
std::uint64_t millis(base::Duration d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The decision an input carries: outer none when the input is no decision; inner none when it
// carries no context (null, a number, ...).
std::optional<std::optional<std::string>> decision_of(const RuntimeData& input) {
  // Declared outside the branches because value may point into it until the function returns. A
  // Json input is read in place instead and leaves this unused.
  nlohmann::json parsed;
  const nlohmann::json* value = nullptr;
  if (const auto* json = input.get_if<RuntimeData::Json>()) {
    value = &json->value;
  } else if (const auto* text = input.get_if<RuntimeData::Text>()) {
    auto got = base::parse_json(text->text);
    // Text that does not parse is treated as no decision rather than as an error, so stray text on
    // the input does not fail the call.
    if (!got) return std::nullopt;
    parsed = std::move(*got);
    value = &parsed;
  } else {
    return std::nullopt;
  }
  // Valid JSON such as [1] stops here, before the key lookup that needs an object.
  if (!value->is_object()) return std::nullopt;
  const auto* context = base::json_key(*value, "context");
  // An object without the key, such as {"tool":"x"}, is not a decision and must not use up an
  // audio's place in the pairing. {"context":null} does have the key and goes on.
  if (context == nullptr) return std::nullopt;
  // A text is a context, the empty one too (the tool answered, with nothing to add); null and
  // other values mean no context.
  if (context->is_string()) return std::optional<std::string>(context->get<std::string>());
  // Yields a filled outer optional around an empty inner one. Returning nullopt here would mean
  // "not a decision", and the audio would then wait for its time-out.
  return std::optional<std::string>();
}

}  // namespace

// The pointer argument only selects the overload by its type; its value is never read.
const registry::ConfigRecord<S2SCoordinatorConfig>& config_describe(S2SCoordinatorConfig*) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. An alias belongs to the field just before it, so the order of the chained calls
  // matters.
  static const auto record =
      registry::ConfigRecord<S2SCoordinatorConfig>("S2SCoordinatorConfig")
          .description("Configuration for [`S2SCoordinatorNode`].")
          .field("decision_timeout_ms", &S2SCoordinatorConfig::decision_timeout_ms,
                 "Maximum time (ms) the coordinator waits for the tool decision after the "
                 "matching audio has arrived. On expiry, the audio is forwarded with no context "
                 "envelopes. Set to `0` to wait indefinitely.")
          .alias("decisionTimeoutMs")
          .field("barge_in_window_ms", &S2SCoordinatorConfig::barge_in_window_ms,
                 "If a new utterance is ready to emit and the previous utterance was emitted less "
                 "than this many ms ago, prepend a `barge_in` envelope to interrupt the audio "
                 "LLM's in-flight generation. Set to `0` to disable barge-in.")
          .alias("bargeInWindowMs");
  return record;
}

nlohmann::json s2s_coordinator_config_schema() {
  nlohmann::json schema = registry::generate_config_schema<S2SCoordinatorConfig>();
  // Marks every property as uint64, which holds while both config fields are std::uint64_t. A
  // field of another type would need its own treatment here.
  for (auto& [key, prop] : schema["properties"].items()) prop["format"] = "uint64";
  return schema;
}

RuntimeData rpc_envelope(std::string_view method, nlohmann::json args) {
  // The nested braces become JSON objects because each inner list is a pair that starts with a
  // string. kwargs is an explicit empty object, since the envelope carries the key even without
  // named arguments.
  nlohmann::json env = {
      {std::string("__aux_port__"), method},
      {"payload", {{"args", std::move(args)}, {"kwargs", nlohmann::json::object()}}}};
  return RuntimeData::text(base::json_to_string(env));
}

S2SCoordinatorNode::S2SCoordinatorNode(const S2SCoordinatorConfig& config, base::Clock& clock)
    : AsyncStreamingOnlyNode(std::string(kStreamingOnly)),
      config_(config),
      clock_(clock),
      sessions_(kS2SCoordinatorType, kTarget) {}

// Takes the lock so that both lengths come from the same moment. A session that is not in the
// table reports {0, 0}.
std::pair<std::size_t, std::size_t> S2SCoordinatorNode::pending(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  Session* s = sessions_.find(session_id);
  if (s == nullptr) return {0, 0};
  return {s->pending_audio.size(), s->pending_decisions.size()};
}

// Sends one utterance in a fixed order: barge_in, set_context, reset_history, audio, where the
// first three are conditional. The first refusal by the callback ends it with that error, and
// outputs already accepted stay delivered. Must be called without mu_ held, as it locks twice
// itself and the mutex is not recursive.
types::Result<std::size_t> S2SCoordinatorNode::emit_utterance(
    std::string_view session, Ready& ready, node::OutputCallback& callback) const {
  const std::uint64_t id = ready.audio.utterance_id;
  // Folds two cases into one: an audio with no decision at all and an audio whose decision had no
  // context both go out without context envelopes. An empty string still counts as a context.
  const std::optional<std::string> context =
      ready.decision ? *ready.decision : std::optional<std::string>();
  // Copied out under the lock and read afresh for each utterance, so the second utterance of a
  // batch is measured against the first. Stays empty until the session has completed an emission.
  std::optional<base::MonoTime> last_emit;
  {
    std::lock_guard lock(mu_);
    if (Session* s = sessions_.find(session)) last_emit = s->last_emit_at;
  }
  std::size_t frames = 0;
  auto send = [&](RuntimeData v) -> types::Result<void> {
    auto sent = callback(std::move(v));
    // Only accepted outputs are counted, envelopes included: a context and its audio make 3, or 4
    // with a barge_in.
    if (sent) ++frames;
    return sent;
  };
  if (config_.barge_in_window_ms != 0 && last_emit) {
    const std::uint64_t since = millis(clock_.now() - *last_emit);
    // Strictly less: with a window of 500, a gap of 499 ms sends barge_in and a gap of 500 ms does
    // not.
    if (since < config_.barge_in_window_ms) {
      LK_LOG(debug, kTarget, "emitting barge_in envelope before next utterance",
             base::field("session", session), base::field("utterance_id", id),
             base::field("since_last_emit_ms", since));
      if (auto sent = send(rpc_envelope("barge_in", nlohmann::json::array())); !sent)
        return std::unexpected(std::move(sent.error()));
    }
  }
  // Context and history reset go ahead of the audio, so that the receiver has handled both by the
  // time the utterance reaches it in order.
  if (context) {
    if (auto sent = send(rpc_envelope("set_context", nlohmann::json::array({*context}))); !sent)
      return std::unexpected(std::move(sent.error()));
    if (auto sent = send(rpc_envelope("reset_history", nlohmann::json::array())); !sent)
      return std::unexpected(std::move(sent.error()));
  }
  if (auto sent = send(std::move(ready.audio.audio)); !sent)
    return std::unexpected(std::move(sent.error()));
  {
    std::lock_guard lock(mu_);
    // Set only after the audio was accepted, so a refused utterance does not open a barge-in
    // window. The session is looked up again because the lock was released during the callbacks.
    if (Session* s = sessions_.find(session)) s->last_emit_at = clock_.now();
  }
  LK_LOG(info, kTarget, "utterance emitted to audio LLM", base::field("session", session),
         base::field("utterance_id", id), base::field("with_context", context.has_value()),
         base::field("frames_emitted", frames));
  return frames;
}

node::Task<types::Result<node::OutputCount>> S2SCoordinatorNode::process_streaming(
    RuntimeData input, std::optional<std::string> session_id, node::OutputCallback callback) const {
  const std::string key = node::session_key(session_id);
  const bool is_audio = input.is<RuntimeData::Audio>();
  std::optional<std::optional<std::string>> decision;
  // Parsed before the lock is taken, so a long JSON text does not hold up other sessions.
  if (!is_audio) decision = decision_of(input);

  std::vector<Ready> ready;
  {
    std::lock_guard lock(mu_);
    Session& s = sessions_.get(key);
    if (!is_audio && !decision) {
      LK_LOG(trace, kTarget, "ignoring unrecognised input", base::field("session", key));
      co_return 0;
    }
    // One clock reading serves both as the arrival time and as the time-out check below, so an
    // audio has waited 0 ms in its own call and cannot expire there.
    const base::MonoTime now = clock_.now();
    if (is_audio) {
      // One counter for all sessions, guarded by mu_. Ids start at 0 and grow in order of arrival,
      // so those of a single session may have gaps.
      const std::uint64_t id = next_utterance_id_++;
      LK_LOG(debug, kTarget, "audio enqueued", base::field("session", key),
             base::field("utterance_id", id),
             base::field("audio_pending", s.pending_audio.size() + 1),
             base::field("decision_pending", s.pending_decisions.size()));
      s.pending_audio.push_back({std::move(input), now, id});
    } else {
      LK_LOG(debug, kTarget, "decision enqueued", base::field("session", key),
             base::field("has_context", decision->has_value()),
             base::field("audio_pending", s.pending_audio.size()),
             base::field("decision_pending", s.pending_decisions.size() + 1));
      s.pending_decisions.push_back(std::move(*decision));
      // Checked right after the push: with 64 decisions waiting, the 65th removes the oldest.
      // Later audio then pairs with the decisions that are left.
      if (s.pending_decisions.size() > kMaxPendingPerSession) {
        LK_LOG(warn, kTarget, "decision queue full; dropping the oldest decision",
               base::field("session", key), base::field("limit", kMaxPendingPerSession));
        s.pending_decisions.pop_front();
      }
    }
    // Matching is by position alone, as neither side carries an id for the other. When the loop
    // ends, at least one of the two queues is empty.
    while (!s.pending_audio.empty() && !s.pending_decisions.empty()) {
      ready.push_back({std::move(s.pending_audio.front()), std::move(s.pending_decisions.front())});
      s.pending_audio.pop_front();
      s.pending_decisions.pop_front();
    }
    // Runs after the pairing, so a decision that arrives late still reaches its audio if that
    // audio is queued: after 700 ms of a 600 ms limit the two go out together, not the audio
    // alone.
    take_overdue(s, key, now, ready);
  }
  auto emitted = emit_all(key, ready, callback);
  if (!emitted) co_return std::unexpected(std::move(emitted.error()));
  co_return *emitted;
}

void S2SCoordinatorNode::take_overdue(Session& s, std::string_view key, base::MonoTime now,
                                      std::vector<Ready>& ready) const {
  // Looks only at the front, because audio is queued in order of arrival: if the oldest one may
  // stay, so may those behind it.
  while (!s.pending_audio.empty()) {
    PendingAudio& first = s.pending_audio.front();
    const std::uint64_t waited = millis(now - first.enqueued);
    // Inclusive: with the default of 600, an audio leaves once it has waited 600 ms, not at 599. A
    // limit of 0 turns this test off and leaves only the cap.
    const bool timed_out =
        config_.decision_timeout_ms != 0 && waited >= config_.decision_timeout_ms;
    // Measured again on each pass, so 65 queued audios release one and the loop then stops at 64,
    // unless the next one has timed out as well.
    const bool over_cap = s.pending_audio.size() > kMaxPendingPerSession;
    if (!timed_out && !over_cap) break;
    if (timed_out) {
      LK_LOG(warn, kTarget, "tool_path_timeout — emitting audio with no context",
             base::field("session", key), base::field("utterance_id", first.utterance_id),
             base::field("waited_ms", waited));
    } else {
      LK_LOG(warn, kTarget, "audio queue full — emitting the oldest audio with no context",
             base::field("session", key), base::field("utterance_id", first.utterance_id),
             base::field("limit", kMaxPendingPerSession));
    }
    ready.push_back({std::move(first), std::nullopt});
    s.pending_audio.pop_front();
  }
}

// Returns the number of outputs over all of `ready`, or the first error. Takes mu_ itself when it
// fails, so the caller must have released it.
types::Result<std::size_t> S2SCoordinatorNode::emit_all(std::string_view key,
                                                        std::vector<Ready>& ready,
                                                        node::OutputCallback& callback) const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < ready.size(); ++i) {
    auto emitted = emit_utterance(key, ready[i], callback);
    if (!emitted) {
      // The utterance being emitted is lost (it already left its queues); the later ones go back
      // to the front of the queues, in order, for the next input.
      std::lock_guard lock(mu_);
      if (Session* s = sessions_.find(key)) {
        // Walks backwards because push_front reverses the order. With A, B, C ready and A refused,
        // C is put back first and then B, so the queue starts with B, C again, ahead of anything
        // that arrived meanwhile.
        for (std::size_t j = ready.size(); j-- > i + 1;) {
          // Only a paired utterance has a decision to give back; one that had timed out returns as
          // audio alone and keeps its old arrival time, so the next check finds it overdue again.
          if (ready[j].decision) s->pending_decisions.push_front(std::move(*ready[j].decision));
          s->pending_audio.push_front(std::move(ready[j].audio));
        }
      }
      return std::unexpected(std::move(emitted.error()));
    }
    total += *emitted;
  }
  return total;
}

node::Task<types::Result<void>> S2SCoordinatorNode::tick(node::Tick,
                                                         std::optional<std::string> session_id,
                                                         node::OutputCallback callback) const {
  // Without a time-out nothing can become overdue between inputs; the cap needs no tick, since
  // process_streaming applies it whenever a new audio arrives.
  if (config_.decision_timeout_ms == 0) co_return types::Result<void>{};
  const std::string key = node::session_key(session_id);
  std::vector<Ready> ready;
  {
    std::lock_guard lock(mu_);
    // Uses find rather than get, so ticking a session the node has not seen does not add it to the
    // table.
    Session* s = sessions_.find(key);
    if (s == nullptr || s->pending_audio.empty()) co_return types::Result<void>{};
    take_overdue(*s, key, clock_.now(), ready);
  }
  if (ready.empty()) co_return types::Result<void>{};
  auto emitted = emit_all(key, ready, callback);
  if (!emitted) co_return std::unexpected(std::move(emitted.error()));
  co_return types::Result<void>{};
}

// Ignores the time-out setting: audio that would wait forever under a limit of 0 leaves here too.
// The session itself stays, with its last emission time, so barge-in still applies within the
// batch and afterwards.
node::Task<types::Result<node::OutputCount>> S2SCoordinatorNode::flush(
    std::optional<std::string> session_id, node::OutputCallback callback) const {
  const std::string key = node::session_key(session_id);
  std::vector<Ready> ready;
  {
    std::lock_guard lock(mu_);
    Session* s = sessions_.find(key);
    if (s == nullptr) co_return 0;
    for (PendingAudio& audio : s->pending_audio) {
      LK_LOG(info, kTarget, "input ended — emitting audio with no context",
             base::field("session", key), base::field("utterance_id", audio.utterance_id));
      ready.push_back({std::move(audio), std::nullopt});
    }
    // The entries were moved from above, so they must leave the queue before the lock is released.
    // Decisions are cleared too, or they would pair with audio of a later input.
    s->pending_audio.clear();
    s->pending_decisions.clear();
  }
  auto emitted = emit_all(key, ready, callback);
  if (!emitted) co_return std::unexpected(std::move(emitted.error()));
  co_return *emitted;
}

namespace {

// The router-facing object: the shared node, ticked for its deadlines while it has a time-out.
class S2SCoordinatorObject final : public node::StreamingNode {
 public:
  explicit S2SCoordinatorObject(std::shared_ptr<S2SCoordinatorNode> node)
      : node_(std::move(node)), adapter_(node_) {}

  // The type name and the pacing come straight from the node; all other calls pass through the
  // adapter unchanged.
  std::string_view node_type() const override { return node_->node_type(); }
  node::Task<node::Result<void>> initialize(const node::NodeContext& context) const override {
    return adapter_.initialize(context);
  }
  node::Task<node::Result<RuntimeData>> process(RuntimeData input) const override {
    return adapter_.process(std::move(input));
  }
  node::Task<node::Result<RuntimeData>> process_multi(node::InputMap inputs) const override {
    return adapter_.process_multi(std::move(inputs));
  }
  node::Task<node::Result<node::OutputCount>> process_streaming(
      RuntimeData input, const node::NodeSink& sink, node::OutputCallback callback) const override {
    return adapter_.process_streaming(std::move(input), sink, std::move(callback));
  }
  node::Task<node::Result<bool>> process_control_message(
      RuntimeData message, const node::NodeSink& sink) const override {
    return adapter_.process_control_message(std::move(message), sink);
  }
  node::Task<node::Result<void>> tick(node::Tick tick, const node::NodeSink& sink,
                                      node::OutputCallback callback) const override {
    return adapter_.tick(std::move(tick), sink, std::move(callback));
  }
  node::Task<node::Result<node::OutputCount>> flush(const node::NodeSink& sink,
                                                    node::OutputCallback callback) const override {
    return adapter_.flush(sink, std::move(callback));
  }
  std::optional<std::chrono::milliseconds> own_call_limit() const override {
    return adapter_.own_call_limit();
  }
  node::PacingMode pacing_mode() const override {
    // Follows from the config alone. At 50 ticks a second a check comes about every 20 ms, so an
    // audio due at 600 ms leaves by roughly 620 ms when ticks are punctual.
    return node_->config().decision_timeout_ms == 0
               ? node::PacingMode::reactive()
               : node::PacingMode::source_wall(kDeadlineTickHz);
  }

 private:
  // Must stay declared before adapter_: members are initialised in declaration order, and the
  // adapter is built from this pointer after the constructor argument has been moved away.
  std::shared_ptr<S2SCoordinatorNode> node_;
  node::SharedNodeAdapter<S2SCoordinatorNode> adapter_;
};

}  // namespace

// Reads only params; node_id and session_id have no influence, because sessions are told apart on
// each call. The node runs on the default system clock.
types::Result<node::StreamingNodePtr> create_s2s_coordinator(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id) {
  auto config = registry::config_record<S2SCoordinatorConfig>().read(params);
  if (!config) {
    return std::unexpected(
        Error::execution(fmt::format("S2SCoordinatorNode params: {}", config.error().to_string())));
  }
  return std::make_unique<S2SCoordinatorObject>(std::make_shared<S2SCoordinatorNode>(*config));
}

}  // namespace larkspindle::nodes::conversation
