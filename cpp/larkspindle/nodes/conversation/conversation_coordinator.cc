/*
 * Tracks whose turn it is in each session and turns streamed LLM text into sentences for speech.
 * Each input goes through `apply`, which changes the session under `mu_` and only collects the
 * consequences in an `Effects`: text outputs, JSON envelopes and a fan-out flag. After the lock is
 * released, `emit_effects` publishes the barge-in and the envelopes, and then the outputs go to
 * the callback. A phase runs from idle or user speaking through agent thinking to agent speaking,
 * and back to idle at the end marker, a reset or an LLM silence found when the next input arrives.
 */
#include "larkspindle/nodes/conversation/conversation_coordinator.h"

#include <chrono>
#include <utility>

#include "larkspindle/base/json_params.h"
#include "larkspindle/base/json_writer.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/text.h"
#include "larkspindle/control/session_control_bus.h"
#include "larkspindle/node/barge_in.h"
#include "larkspindle/node/shared_node_adapter.h"
#include "larkspindle/nodes/conversation/text_collector.h"
#include "larkspindle/registry/config_schema.h"
#include "larkspindle/types/tagged_text.h"

namespace larkspindle::nodes::conversation {
namespace {

using types::Error;
using types::RuntimeData;

constexpr std::string_view kTarget = "larkspindle_core::nodes::conversation_coordinator";
constexpr std::string_view kStreamingOnly =
    "ConversationCoordinatorNode requires streaming mode — callers must use process_streaming()";

bool is_agent(TurnPhase p) {
  return p == TurnPhase::kAgentThinking || p == TurnPhase::kAgentSpeaking;
}

// now − reference, 0 when the reference lies in the future.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t reference) {
  // The times come from the system clock, which can be set back; a plain unsigned subtraction
  // would then wrap to a huge gap and trip the watchdog or defeat the debounce.
  return now >= reference ? now - reference : 0;
}

// Times before the epoch give 0, as the cast to unsigned would otherwise produce a huge value. The
// session's time fields also use 0 for "not set".
std::uint64_t wall_ms(const base::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// `cancelled_turn_id` and `error` are written as null when they do not apply, so a receiver finds
// the same keys in each turn_state envelope.
nlohmann::json turn_state(std::uint64_t turn, TurnPhase phase,
                          std::optional<std::uint64_t> cancelled,
                          std::optional<std::string_view> error, std::uint64_t now) {
  nlohmann::json env = {{"kind", "turn_state"},      {"turn_id", turn},
                        {"phase", wire_name(phase)}, {"cancelled_turn_id", nullptr},
                        {"error", nullptr},          {"ts_ms", now}};
  if (cancelled) env["cancelled_turn_id"] = *cancelled;
  if (error) env["error"] = *error;
  return env;
}

}  // namespace

// These strings are the `phase` values in the envelopes, so changing one changes what clients
// receive. There is no default case, which lets compilers that check enum switches point out an
// unhandled phase; the last return covers values outside the enum.
std::string_view wire_name(TurnPhase phase) {
  switch (phase) {
    case TurnPhase::kIdle:
      return "IDLE";
    case TurnPhase::kUserSpeaking:
      return "USER_SPEAKING";
    case TurnPhase::kAgentThinking:
      return "AGENT_THINKING";
    case TurnPhase::kAgentSpeaking:
      return "AGENT_SPEAKING";
  }
  return "IDLE";
}

// Spelling used by the debug lines below, kept apart from the wire strings.
std::string_view log_name(TurnPhase phase) {
  switch (phase) {
    case TurnPhase::kIdle:
      return "Idle";
    case TurnPhase::kUserSpeaking:
      return "UserSpeaking";
    case TurnPhase::kAgentThinking:
      return "AgentThinking";
    case TurnPhase::kAgentSpeaking:
      return "AgentSpeaking";
  }
  return "Idle";
}

const registry::ConfigRecord<ConversationCoordinatorConfig>& config_describe(
    ConversationCoordinatorConfig*) {
  using C = ConversationCoordinatorConfig;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The pointer parameter only selects the overload and is not read.
  static const auto record =
      registry::ConfigRecord<C>("ConversationCoordinatorConfig")
          .description("Configuration for the conversation coordinator.")
          .field(
              "split_pattern", &C::split_pattern,
              R"(Split pattern (boundary chars) for sentence detection, e.g. `"[.!?;\\n]+"`. If None, uses `.!?;\n`.)")
          .alias("splitPattern")
          .field("min_sentence_length", &C::min_sentence_length,
                 "Minimum sentence length before yielding to TTS.")
          .alias("minSentenceLength")
          .field("yield_partial_on_end", &C::yield_partial_on_end,
                 "If true, flush any buffered partial sentence when `<|text_end|>` arrives (so a "
                 "reply ending without punctuation still speaks).")
          .alias("yieldPartialOnEnd")
          .field("first_chunk_min_chars", &C::first_chunk_min_chars,
                 "Speculative first-chunk emission threshold (chars). On the **first** text chunk "
                 "of an agent turn, flush as soon as the buffered LLM output reaches this length "
                 "AND a soft boundary (space, comma, semicolon, colon) appears at or after the "
                 "threshold — even if no hard sentence terminator (`. ! ?`) has arrived yet.\n\n"
                 "This trades a small amount of prosody quality on the very first audio chunk for "
                 "~300–600 ms lower time-to-first-audio. Subsequent chunks revert to the normal "
                 "`split_pattern` boundary detection.\n\n`0` (default) disables the feature — "
                 "sentence emission waits for hard boundaries as before.")
          .alias("firstChunkMinChars")
          .field("llm_silence_timeout_ms", &C::llm_silence_timeout_ms,
                 "LLM-silence watchdog (ms). If no LLM token arrives within this window while the "
                 "agent is thinking/speaking, emit a synthetic `<|text_end|>` downstream and "
                 "return to Idle.")
          .alias("llmSilenceTimeoutMs")
          .field("user_speech_debounce_ms", &C::user_speech_debounce_ms,
                 "Minimum gap between two VAD `is_speech_start` events that each cause a turn "
                 "advancement (ms). Below this gap the second event is ignored — a debounce to "
                 "coalesce VAD flutter.")
          .alias("userSpeechDebounceMs")
          .field("barge_in_targets", &C::barge_in_targets,
                 "Node IDs to fan a user-barge to as aux-port publishes on `<node>.in.barge_in`. "
                 "Fires only when VAD `is_speech_start` arrives in an agent phase (i.e. a real "
                 "cut-off, not the opening of a fresh turn). Empty list disables server-side "
                 "fanout and the client retains responsibility for publishing barge-in.\n\n"
                 "Default `[\"llm\", \"audio\"]` matches the `zide_r2u_dezuza_zazove` manifest. "
                 "For the single-node LFM2 pipeline set this to `[\"audio\"]`.")
          .alias("bargeInTargets");
  return record;
}

nlohmann::json conversation_coordinator_config_schema() {
  nlohmann::json schema = registry::generate_config_schema<ConversationCoordinatorConfig>();
  // Must be a reference into `schema`, or the formats would be set on a copy. Indexing with a
  // misspelt key would add a new property without complaint.
  auto& props = schema["properties"];
  props["min_sentence_length"]["format"] = "uint";
  props["first_chunk_min_chars"]["format"] = "uint";
  for (const char* key : {"llm_silence_timeout_ms", "user_speech_debounce_ms"})
    props[key]["format"] = "uint64";
  return schema;
}

// Counts code points, not bytes, and cuts after the first soft boundary at or past the threshold.
// With threshold 5, "Hi, there friend" skips the comma (3rd) and the blank (4th) and cuts after
// the blank that is the 10th: chunk "Hi, there ", rest "friend".
std::optional<SoftSplit> soft_boundary_split(std::string_view text, std::uint64_t threshold) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const base::CodePoint ch = base::code_point_at(text, i);
    // Advancing before the test makes `i` point past the boundary, so the boundary stays in the
    // chunk and a multi-byte dash is not cut in half.
    i += ch.length;
    ++count;
    if (count < threshold) continue;
    switch (ch.code) {
      case U'\t':
      case U'\n':
      case U' ':
      case U',':
      case U':':
      case U';':
      case U'\u2014': {
        const std::string_view head = base::trim_start_white_space(text.substr(0, i));
        // Nothing but white space up to here gives nothing to speak, so the search ends and the
        // caller keeps its buffer as it was.
        if (head.empty()) return std::nullopt;
        return SoftSplit{std::string(head), std::string(text.substr(i))};
      }
      default:
        break;
    }
  }
  return std::nullopt;
}

// The split pattern is turned into a boundary set once here, and `split_buffer` reuses it for each
// piece of text.
ConversationCoordinatorNode::ConversationCoordinatorNode(
    std::string node_id, const ConversationCoordinatorConfig& config, base::Clock& clock)
    : AsyncStreamingOnlyNode(std::string(kStreamingOnly)),
      node_id_(std::move(node_id)),
      boundaries_(BoundarySet::from_pattern(config.split_pattern)),
      barge_in_targets_(config.barge_in_targets),
      min_sentence_length_(static_cast<std::size_t>(config.min_sentence_length)),
      first_chunk_min_chars_(config.first_chunk_min_chars),
      llm_silence_timeout_ms_(config.llm_silence_timeout_ms),
      user_speech_debounce_ms_(config.user_speech_debounce_ms),
      yield_partial_on_end_(config.yield_partial_on_end),
      clock_(clock),
      sessions_(kConversationCoordinatorType, kTarget) {}

// Hands out a copy made under the lock, so the caller can read it while other inputs change the
// session. An unknown session gives nullopt.
std::optional<CoordinatorSession> ConversationCoordinatorNode::session_state(
    std::string_view session_id) const {
  std::lock_guard lock(mu_);
  const CoordinatorSession* s = sessions_.find(session_id);
  if (s == nullptr) return std::nullopt;
  return *s;
}

// A new turn in which the user speaks: the old reply's unsaid text goes.
void ConversationCoordinatorNode::open_turn(CoordinatorSession& s, std::uint64_t now) const {
  // Callers that report a cancelled turn must save the old id and phase before calling this, since
  // both are overwritten.
  s.turn_id += 1;
  s.phase = TurnPhase::kUserSpeaking;
  s.buffer.clear();
  s.first_chunk_done = false;
  // Zero disarms the silence watchdog; no LLM text is due while the user speaks.
  s.last_llm_activity_ms = 0;
  // Also set when the turn is opened by an aux barge-in, so a VAD start that follows within the
  // debounce window does not open yet another turn.
  s.last_speech_start_ms = now;
}

void ConversationCoordinatorNode::speech_start(CoordinatorSession& s, std::uint64_t now,
                                               Effects& fx) const {
  // The debounce applies only while the user already holds the turn; in an agent phase a start
  // cuts in at once. The window runs from the last accepted start: with 150 ms and a start at
  // 1000, one at 1100 is ignored and one at 1160 opens a new turn.
  if (s.phase == TurnPhase::kUserSpeaking && s.last_speech_start_ms != 0 &&
      elapsed(now, s.last_speech_start_ms) < user_speech_debounce_ms_) {
    return;
  }
  const TurnPhase previous = s.phase;
  const std::uint64_t previous_turn = s.turn_id;
  open_turn(s, now);
  const bool barge = is_agent(previous);
  // A cancelled turn is named only if a reply was cut off. A start from idle, or a later one while
  // the user speaks, advances the turn with null there.
  fx.envelopes.push_back(turn_state(s.turn_id, TurnPhase::kUserSpeaking,
                                    barge ? std::optional(previous_turn) : std::nullopt,
                                    std::nullopt, now));
  if (barge) {
    // The cut-off reply may still deliver its end marker. The flag lets `text` recognise that
    // marker in the new turn instead of ending the new reply with it.
    s.stale_text_end_pending = true;
    fx.fan_out = true;
  }
}

void ConversationCoordinatorNode::speech_end(CoordinatorSession& s, std::uint64_t now,
                                             Effects& fx) const {
  // An end without an open user turn, such as one arriving after a reset, changes nothing.
  if (s.phase != TurnPhase::kUserSpeaking) return;
  s.phase = TurnPhase::kAgentThinking;
  // Arms the watchdog from the end of speech, so an LLM that never sends a first token times out
  // too.
  s.last_llm_activity_ms = now;
  fx.envelopes.push_back(
      turn_state(s.turn_id, TurnPhase::kAgentThinking, std::nullopt, std::nullopt, now));
}

void ConversationCoordinatorNode::aux_barge_in(CoordinatorSession& s, std::uint64_t now,
                                               Effects& fx) const {
  // Outside the agent phases there is no reply to cancel, so turn and phase stay as they are and
  // no envelope is sent.
  if (is_agent(s.phase)) {
    const std::uint64_t previous_turn = s.turn_id;
    open_turn(s, now);
    s.stale_text_end_pending = true;
    fx.envelopes.push_back(
        turn_state(s.turn_id, TurnPhase::kUserSpeaking, previous_turn, std::nullopt, now));
  }
  // Requested in each phase, unlike in `speech_start`: an explicit barge-in reaches the targets
  // even if this node already counts the turn as over.
  fx.fan_out = true;
}

// Works from any phase and drops unspoken text without sending an end marker. The turn id still
// advances, and the envelope names the old turn as cancelled with the error "reset". No barge-in
// is fanned out.
void ConversationCoordinatorNode::aux_reset(CoordinatorSession& s, std::uint64_t now,
                                            Effects& fx) const {
  const std::uint64_t previous_turn = s.turn_id;
  s.turn_id += 1;
  s.phase = TurnPhase::kIdle;
  s.buffer.clear();
  s.first_chunk_done = false;
  s.last_llm_activity_ms = 0;
  fx.envelopes.push_back(turn_state(s.turn_id, TurnPhase::kIdle, previous_turn, "reset", now));
}

// Shared end of a reply for a received end marker and for the watchdog, which passes a reason that
// lands in the envelope's `error`. The turn id stays the same, as the reply belongs to the turn
// now closing.
void ConversationCoordinatorNode::end_reply(CoordinatorSession& s, std::uint64_t now,
                                            bool from_marker,
                                            std::optional<std::string_view> reason,
                                            Effects& fx) const {
  if (yield_partial_on_end_) {
    const std::string_view partial = base::trim_start_white_space(s.buffer);
    // The leftover text has to go out before the end marker below, or it would arrive after the
    // reply was declared finished.
    if (!partial.empty()) fx.outputs.push_back(RuntimeData::text(std::string(partial)));
    s.buffer.clear();
  }
  s.first_chunk_done = false;
  // Only a marker that really arrived settles the flag. After a timeout the marker of a cancelled
  // reply may still be on its way.
  if (from_marker) s.stale_text_end_pending = false;
  // Also sent on a timeout, where no marker was received, so the consumer is not left waiting for
  // the end of the reply.
  fx.outputs.push_back(RuntimeData::text(std::string(kTextEndMarker)));
  s.phase = TurnPhase::kIdle;
  s.last_llm_activity_ms = 0;
  fx.envelopes.push_back(turn_state(s.turn_id, TurnPhase::kIdle, std::nullopt, reason, now));
}

// Moves each finished sentence to the outputs and keeps the unfinished rest for the next piece of
// text. `session_key` is only needed for the warning.
void ConversationCoordinatorNode::split_buffer(CoordinatorSession& s, std::string_view session_key,
                                               Effects& fx) const {
  SplitResult split = split_sentences(s.buffer, boundaries_, min_sentence_length_);
  for (auto& sentence : split.sentences)
    fx.outputs.push_back(RuntimeData::text(std::move(sentence)));
  s.buffer = std::move(split.rest);
  // Keeps the buffer bounded when the LLM sends text without any boundary: beyond the limit the
  // whole rest goes out as one sentence.
  if (s.buffer.size() > kMaxSentenceBufferBytes) {
    LK_LOG(warn, kTarget,
           "[Coordinator] session {}: {} bytes without a sentence boundary; flushing them as one "
           "sentence",
           session_key, s.buffer.size());
    const std::string_view head = base::trim_start_white_space(s.buffer);
    if (!head.empty()) fx.outputs.push_back(RuntimeData::text(std::string(head)));
    s.buffer.clear();
  }
}

void ConversationCoordinatorNode::text(CoordinatorSession& s, std::string_view tagged,
                                       std::uint64_t now, std::string_view session_key,
                                       Effects& fx) const {
  const auto [channel, body] = types::decode_tagged_text(tagged);
  // An own copy, because the end marker is cut out of it in place.
  std::string cleaned(body);
  const bool has_end = strip_marker(cleaned, kTextEndMarker);
  // Text for other channels is shown, not spoken: it becomes an envelope, leaves the phase alone,
  // and an end marker in it does not end the reply. It does count as LLM activity.
  if (channel != "tts") {
    if (cleaned.empty()) return;
    if (is_agent(s.phase)) s.last_llm_activity_ms = now;
    fx.envelopes.push_back({{"kind", "display_text"},
                            {"channel", channel},
                            {"text", std::move(cleaned)},
                            {"turn_id", s.turn_id},
                            {"ts_ms", now}});
    return;
  }
  // While the user speaks, tokens here are late ones from a cancelled reply and must not be
  // voiced. In idle, a piece left empty once its marker is removed, such as a marker coming after
  // a timeout, must not start a new reply.
  if (s.phase == TurnPhase::kUserSpeaking || (s.phase == TurnPhase::kIdle && cleaned.empty())) {
    LK_LOG(debug, kTarget, "[Coordinator] dropping tts text in phase {}: {} chars",
           log_name(s.phase), cleaned.size());
    return;
  }
  // Text can arrive without a user turn before it. The phase still passes through thinking, so one
  // token yields an AGENT_THINKING and then an AGENT_SPEAKING envelope, both with the unchanged
  // turn id.
  if (s.phase == TurnPhase::kIdle) {
    s.phase = TurnPhase::kAgentThinking;
    s.last_llm_activity_ms = now;
    fx.envelopes.push_back(
        turn_state(s.turn_id, TurnPhase::kAgentThinking, std::nullopt, std::nullopt, now));
  }
  s.last_llm_activity_ms = now;
  if (s.phase == TurnPhase::kAgentThinking && !cleaned.empty()) {
    s.phase = TurnPhase::kAgentSpeaking;
    // Real text shows that the new reply has begun, so the next end marker is taken as its own.
    s.stale_text_end_pending = false;
    fx.envelopes.push_back(
        turn_state(s.turn_id, TurnPhase::kAgentSpeaking, std::nullopt, std::nullopt, now));
  }
  s.buffer += cleaned;
  // Runs before the sentence split so that the opening words need not wait for a full stop. The
  // flag limits this to one early chunk per reply, and a threshold of 0 turns it off.
  if (first_chunk_min_chars_ != 0 && !s.first_chunk_done && s.phase == TurnPhase::kAgentSpeaking) {
    if (auto chunk = soft_boundary_split(s.buffer, first_chunk_min_chars_)) {
      fx.outputs.push_back(RuntimeData::text(std::move(chunk->chunk)));
      s.buffer = std::move(chunk->rest);
      s.first_chunk_done = true;
    }
  }
  split_buffer(s, session_key, fx);
  if (!has_end) return;
  // Still thinking means that this reply has produced no text yet, so the marker is put down to
  // the cancelled one. Example: turn 3 is interrupted, turn 4 is thinking, and turn 3's marker
  // arrives; it is dropped, the flag is cleared, and a further marker would end turn 4.
  if (s.phase == TurnPhase::kAgentThinking && s.stale_text_end_pending) {
    LK_LOG(debug, kTarget, "[Coordinator] dropping stale <|text_end|> from cancelled turn in {}",
           log_name(s.phase));
    s.stale_text_end_pending = false;
    return;
  }
  end_reply(s, now, /*from_marker=*/true, std::nullopt, fx);
}

// Holds `mu_` for the whole transition and sends nothing itself, so neither the callback nor the
// bus is called under the lock. One timestamp serves all envelopes of an input.
ConversationCoordinatorNode::Effects ConversationCoordinatorNode::apply(
    const RuntimeData& input, std::string_view session_key, bool run_watchdog) const {
  Effects fx;
  const std::uint64_t now = wall_ms(clock_);
  std::lock_guard lock(mu_);
  // This reference into the shared session table may be used only while the lock is held.
  CoordinatorSession& s = sessions_.get(session_key);
  const auto* text_value = input.get_if<RuntimeData::Text>();
  // Speech text counts as activity before the watchdog looks, so a late token is not dropped for
  // its own lateness. With a timeout of 5000 ms and a gap of 6000, a tts token continues the
  // reply, while a display token or a JSON frame finds it timed out.
  if (text_value != nullptr && is_agent(s.phase) &&
      types::decode_tagged_text(text_value->text).first == "tts") {
    s.last_llm_activity_ms = now;
  }
  // There is no timer: silence is noticed only when another input arrives. The check precedes the
  // handling of that input, so a speech start after the timeout finds the session idle and neither
  // cancels a turn nor fans out a barge-in.
  if (run_watchdog && is_agent(s.phase) && s.last_llm_activity_ms != 0 &&
      elapsed(now, s.last_llm_activity_ms) >= llm_silence_timeout_ms_) {
    end_reply(s, now, /*from_marker=*/false, "llm_silence_timeout", fx);
  }
  if (const auto* json = input.get_if<RuntimeData::Json>()) {
    const nlohmann::json& v = json->value;
    const auto* port = base::json_key(v, node::kAuxPortKey);
    if (port != nullptr && port->is_string()) {
      const auto& name = port->get_ref<const std::string&>();
      if (name == node::kBargeInPort) {
        aux_barge_in(s, now, fx);
      } else if (name == "reset") {
        aux_reset(s, now, fx);
      } else {
        LK_LOG(debug, kTarget, "[Coordinator] ignoring unknown aux port '{}'", name);
      }
    } else if (base::json_key(v, "is_speech_start") != nullptr ||
               base::json_key(v, "is_speech_end") != nullptr) {
      // If both flags are true, the start wins. A frame that carries the keys with neither of them
      // true is ignored without a log line.
      if (base::json_is_true(v, "is_speech_start")) {
        speech_start(s, now, fx);
      } else if (base::json_is_true(v, "is_speech_end")) {
        speech_end(s, now, fx);
      }
    } else {
      LK_LOG(debug, kTarget, "[Coordinator] dropping unrecognized Json frame: {}",
             base::json_to_string(v));
    }
  } else if (text_value != nullptr) {
    text(s, text_value->text, now, session_key, fx);
  } else {
    LK_LOG(debug, kTarget, "[Coordinator] dropping non-text frame: {}", input.data_type());
  }
  return fx;
}

// Tries to tell the target nodes and the router that the user cut in. Each missing requirement
// ends it quietly, because the turn has already changed. With no targets configured the router is
// not signalled either.
void ConversationCoordinatorNode::fan_out(std::string_view session_key) const {
  if (barge_in_targets_.empty()) return;
  auto bus = control::SessionControlBus::global();
  if (bus == nullptr) {
    LK_LOG(debug, kTarget, "[Coordinator] no global SessionControlBus — skipping barge publish");
    return;
  }
  auto control = bus->get(session_key);
  if (control == nullptr) {
    LK_LOG(debug, kTarget,
           "[Coordinator] no SessionControl registered for session {} — skipping barge",
           session_key);
    return;
  }
  // The publishes are spawned as tasks, which needs the async runtime; a caller on a plain thread
  // is turned away here.
  if (base::current_flavor() == base::RuntimeFlavor::kNone) {
    LK_LOG(debug, kTarget,
           "[Coordinator] not running on the async runtime — skipping barge publish for session {}",
           session_key);
    return;
  }
  for (const std::string& target : barge_in_targets_) {
    // Detached, so a slow target does not hold up this input or the other targets. No order among
    // the targets is promised, and a failure shows up only in the task's own warning.
    base::spawn(barge_publish_task(
                    control,
                    control::ControlAddress::in(target).with_port(std::string(node::kBargeInPort)),
                    target))
        .detach();
  }
  base::spawn(notify_router_barge_task(control)).detach();
}

// Call it once per `Effects` and without `mu_` held: the envelopes are moved out. The barge-in
// goes first, ahead of the turn_state envelopes.
void ConversationCoordinatorNode::emit_effects(Effects& fx, std::string_view session_key) const {
  if (fx.fan_out) fan_out(session_key);
  if (fx.envelopes.empty()) return;
  auto control = control::SessionControlBus::get_global(session_key);
  // Without a session control the envelopes are lost, but the state change stands and the text
  // outputs are still delivered by the caller.
  if (control == nullptr) {
    LK_LOG(debug, kTarget,
           "[Coordinator] no SessionControl for session {} — dropping {} turn_state envelopes",
           session_key, fx.envelopes.size());
    return;
  }
  for (auto& env : fx.envelopes)
    control->emit(node_id_, std::nullopt, RuntimeData::json(std::move(env)));
}

node::Task<types::Result<node::OutputCount>> ConversationCoordinatorNode::process_streaming(
    RuntimeData input, std::optional<std::string> session_id, node::OutputCallback callback) const {
  const std::string key = node::session_key(session_id);
  // Effects go out before the outputs, so the AGENT_SPEAKING envelope is emitted ahead of the
  // first sentence it announces.
  Effects fx = apply(input, key);
  emit_effects(fx, key);
  co_return node::deliver_all(fx.outputs, callback);
}

// Delivers the buffered partial sentence but sends no end marker and leaves the phase alone. With
// `yield_partial_on_end` off, the text stays in the buffer.
node::Task<types::Result<node::OutputCount>> ConversationCoordinatorNode::flush(
    std::optional<std::string> session_id, node::OutputCallback callback) const {
  std::vector<RuntimeData> outputs;
  {
    // The inner block releases the lock before the callback runs.
    std::lock_guard lock(mu_);
    CoordinatorSession* s = sessions_.find(node::session_key(session_id));
    if (s != nullptr && yield_partial_on_end_) {
      const std::string_view partial = base::trim_start_white_space(s->buffer);
      if (!partial.empty()) outputs.push_back(RuntimeData::text(std::string(partial)));
      s->buffer.clear();
    }
  }
  co_return node::deliver_all(outputs, callback);
}

node::Task<types::Result<bool>> ConversationCoordinatorNode::process_control_message(
    RuntimeData message, std::optional<std::string> session_id) const {
  // Returning false reports that the message was not handled here; the session is left untouched.
  if (!node::is_barge_in(message)) co_return false;
  const std::string key = node::session_key(session_id);
  // The envelope may arrive as Json or as Text holding it; either way it is the aux barge-in.
  // This path has no output callback, so the LLM-silence watchdog is left to the next data
  // input: a barge-in itself produces envelopes and the fan-out, never outputs.
  Effects fx = apply(RuntimeData::json({{std::string(node::kAuxPortKey), node::kBargeInPort}}), key,
                     /*run_watchdog=*/false);
  emit_effects(fx, key);
  co_return true;
}

// The parameters are taken by value because the task is detached and outlives its caller; the
// shared pointer keeps the session control alive until the publish ends. `target` is there for the
// warning, as the address is moved away.
node::Task<void> barge_publish_task(std::shared_ptr<control::SessionControl> control,
                                    control::ControlAddress address, std::string target) {
  auto published = co_await control->publish(std::move(address), RuntimeData::text("barge"));
  if (!published) {
    LK_LOG(warn, kTarget, "[Coordinator] barge publish to {}.in.barge_in failed: {}", target,
           published.error().message());
  }
}

// Owns its control pointer for the same reason. The result of the signal is discarded, so a
// failure leaves no trace here.
node::Task<void> notify_router_barge_task(std::shared_ptr<control::SessionControl> control) {
  (void)co_await control->raise_signal();
}

types::Result<node::StreamingNodePtr> create_conversation_coordinator(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id) {
  // Read in a statement of its own, because `node_id` is moved away in the next one.
  const auto config = registry::read_config_or_defaults<ConversationCoordinatorConfig>(
      params, kConversationCoordinatorType, node_id);
  return node::make_shared_node<ConversationCoordinatorNode>(std::move(node_id), config);
}

}  // namespace larkspindle::nodes::conversation
