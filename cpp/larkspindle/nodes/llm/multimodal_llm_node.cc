/*
 * Turns text, JSON, image and audio inputs into chat turns and streams the replies to a callback.
 * The processing entry points all go through run, which converts the input with content_part,
 * sends it at once or gathers it per session, and may add metadata and an embedding after the
 * reply. Calls share the gathered parts, kept behind a lock that is not held across a co_await,
 * and one atomic flag. refused_call_outputs repeats the decisions of content_part and
 * coalesce_push without touching the buffer, so a change to either must be made there too. The
 * describe functions supply config names, defaults and schema text.
 */
#include "larkspindle/nodes/llm/multimodal_llm_node.h"

#include <fmt/format.h>

#include "larkspindle/base/log.h"
#include "larkspindle/node/session_state_table.h"
#include "larkspindle/node/shared_node_adapter.h"
#include "larkspindle/nodes/llm/content_parts.h"
#include "larkspindle/types/tagged_text.h"

namespace larkspindle::nodes::llm {
namespace {

using nlohmann::json;
using types::Error;
using types::RuntimeData;

// Holds only what coalesce_until can carry, so per_input has no fields to read. The 32 is also
// written in AggregationMode and in the schema below; the three must change together.
struct CoalesceFields {
  std::string sentinel = std::string(kDefaultSentinel);
  std::uint64_t max_parts = 32;
};
const base::JsonRecord<CoalesceFields>& json_describe(CoalesceFields*) {
  static const auto r =
      base::JsonRecord<CoalesceFields>("struct variant AggregationMode::CoalesceUntil")
          .field("sentinel", &CoalesceFields::sentinel, base::JsonPresence::kDefault)
          .field("max_parts", &CoalesceFields::max_parts, base::JsonPresence::kDefault);
  return r;
}

}  // namespace

const base::JsonTaggedEnum<AggregationMode>& json_describe(AggregationMode*) {
  // The "kind" member picks the variant. {"kind": "coalesce_until", "max_parts": 4} gives
  // kCoalesceUntil with 4 parts and the default sentinel.
  static const auto e = base::JsonTaggedEnum<AggregationMode>("AggregationMode", "kind")
                            .unit("per_input", AggregationMode{})
                            .variant<CoalesceFields>("coalesce_until", [](CoalesceFields&& f) {
                              AggregationMode m;
                              m.kind = AggregationMode::Kind::kCoalesceUntil;
                              m.sentinel = std::move(f.sentinel);
                              m.max_parts = f.max_parts;
                              return m;
                            });
  return e;
}

// Written by hand rather than derived from json_describe, so a new kind or field has to be added
// in both. Only "kind" is required, because the other fields have defaults.
json aggregation_mode_schema_definition() {
  return {
      {"description", "How input frames are grouped into chat-completion `user` messages."},
      {"oneOf",
       json::array(
           {{{"description",
              "Each input frame is its own user turn (one chat-completion request per frame). "
              "Default."},
             {"type", "object"},
             {"required", json::array({"kind"})},
             {"properties",
              {{"kind", {{"type", "string"}, {"enum", json::array({"per_input"})}}}}}},
            {{"description",
              "Accumulate parts in a per-session buffer; flush when one of these triggers "
              "fires:\n\n1. A `Text` input matching `sentinel` arrives. 2. The buffer reaches "
              "`max_parts` (overflow flush).\n\n`sentinel` defaults to `\"<|input_end|>\"`, "
              "matching the conversation coordinator's end-of-turn marker. `max_parts` caps "
              "memory growth on stuck pipelines (32 by default)."},
             {"type", "object"},
             {"required", json::array({"kind"})},
             {"properties",
              {{"kind", {{"type", "string"}, {"enum", json::array({"coalesce_until"})}}},
               {"sentinel", {{"type", "string"}, {"default", kDefaultSentinel}}},
               {"max_parts",
                {{"type", "integer"},
                 {"format", "uint"},
                 {"minimum", 0},
                 {"default", 32},
                 {"description",
                  "Maximum content-parts buffered per session before forcing a flush. Prevents "
                  "runaway memory if the sentinel never arrives. Defaults to 32 — well above "
                  "realistic per-turn frame counts but well below \"OOM the process\"."}}}}}}})}};
}

const registry::ConfigEnum<LlmOutputMode>& config_enum_describe(LlmOutputMode*) {
  static const auto e =
      registry::ConfigEnum<LlmOutputMode>("LlmOutputMode")
          .description(
              "Output mode for the MultimodalLLMNode.\n\nControls what data the node emits "
              "alongside the primary text output.")
          .value("text", LlmOutputMode::kText,
                 "Default: emit only `RuntimeData::Text` with the LLM response.")
          .value("text_with_metadata", LlmOutputMode::kTextWithMetadata,
                 "Emit text + `RuntimeData::Json` metadata (token counts, usage, model info, "
                 "timestamps). Enables downstream analysis without changing the primary text "
                 "stream.")
          .value("text_with_embedding", LlmOutputMode::kTextWithEmbedding,
                 "Emit text + metadata JSON + `RuntimeData::Tensor` with a text embedding of the "
                 "LLM response. Requires the LLM endpoint to support the `/embeddings` API "
                 "(OpenAI, vLLM, local models with embedding support). The embedding model "
                 "defaults to the chat model; override with `embedding_model` in config.\n\nThe "
                 "tensor output has shape `[embedding_dim]` with dtype float32 (dtype=0). "
                 "Downstream nodes can use this for: - Emotion vector analysis (cosine "
                 "similarity against pre-extracted emotion direction vectors) - Semantic "
                 "clustering / topic detection - Retrieval-augmented generation (RAG) indexing");
  return e;
}

// These strings go into the metadata record and must match the config spellings in
// config_enum_describe. The switch has no default label, which lets compilers warn about an
// enumerator without a case; the last return covers values outside the enum.
std::string_view output_mode_name(LlmOutputMode mode) {
  switch (mode) {
    case LlmOutputMode::kText:
      return "text";
    case LlmOutputMode::kTextWithMetadata:
      return "text_with_metadata";
    case LlmOutputMode::kTextWithEmbedding:
      return "text_with_embedding";
  }
  return "text";
}

const registry::ConfigRecord<MultimodalLLMConfig>& config_describe(MultimodalLLMConfig*) {
  using C = MultimodalLLMConfig;
  // The lambda lets add_chat_fields modify the record before it becomes const. It runs once, on
  // the first call, and later calls share the result.
  static const auto record = [] {
    registry::ConfigRecord<C> r("MultimodalLLMConfig");
    r.description(
        "Configuration for [`MultimodalLLMNode`]. Mirrors "
        "[`crate::nodes::openai_chat::OpenAIChatConfig`] field-for-field where they overlap; new "
        "fields are documented inline.");
    add_chat_fields(r, false);
    // provider is a member of the base class, so its pointer has type ProviderKind
    // ChatSettings::*; the cast turns it into a member pointer of C, the type this record
    // describes. Each alias belongs to the field just before it.
    r.field("aggregation", &C::aggregation, "Aggregation policy. See [`AggregationMode`].")
        .field("provider", static_cast<ProviderKind C::*>(&ChatSettings::provider),
               "LLM vendor profile. Default `OpenAI`. Set to `anthropic` to target the Messages "
               "API; the node will reshape image and tool content automatically.")
        .field("output_mode", &C::output_mode,
               "Output mode. Default `text` (text only). Set to `text_with_metadata` to also emit "
               "JSON metadata (token counts, model info). Set to `text_with_embedding` to also "
               "emit a `RuntimeData::Tensor` with the response embedding for downstream "
               "emotion-vector analysis or semantic clustering.")
        .alias("outputMode")
        .field("embedding_model", &C::embedding_model,
               "Embedding model for `text_with_embedding` output mode. Defaults to the chat model "
               "if the endpoint supports it. Set to a dedicated embedding model (e.g. "
               "`text-embedding-3-small`) for better semantic representations.")
        .alias("embeddingModel")
        .field("logprobs", &C::logprobs,
               "Enable logprobs in the chat completion request. When true, the node emits "
               "token-level log probabilities as JSON metadata, enabling confidence analysis and "
               "token-level steering.")
        .field("top_logprobs", &C::top_logprobs,
               "Number of top logprobs to return per token (requires `logprobs=true`). Default 0 "
               "(only the chosen token's logprob).")
        .alias("topLogprobs");
    return r;
  }();
  return record;
}

nlohmann::json multimodal_llm_config_schema() {
  return registry::generate_config_schema<MultimodalLLMConfig>();
}

// config_ is declared before backend_ and so is initialized first. The profile has to be read from
// config_, as the parameter has been moved from by then.
MultimodalLLMNode::MultimodalLLMNode(MultimodalLLMConfig config,
                                     larkspindle::llm::ChatBackendOptions options)
    : config_(std::move(config)),
      backend_(std::make_shared<larkspindle::llm::ChatBackend>(
          larkspindle::llm::profile_for(config_.provider), options)) {}

std::optional<std::chrono::milliseconds> MultimodalLLMNode::own_call_limit() const {
  // Rounding up keeps the limit from falling below the client's own timeout. With a chat timeout
  // of 120 s, embedding mode gives 120000 + 60000 = 180000 ms.
  auto limit = std::chrono::ceil<std::chrono::milliseconds>(backend_->options().timeout);
  // The embedding of a completed reply is one more request within the same call.
  if (config_.output_mode == LlmOutputMode::kTextWithEmbedding) limit += kEmbeddingRequestTimeout;
  return limit;
}

// Answers with one end marker if the input would have run or closed a turn, and with nothing
// otherwise. The checks follow the order used in content_part, so both agree on which inputs
// count.
std::vector<RuntimeData> MultimodalLLMNode::refused_call_outputs(const RuntimeData& input,
                                                                 const node::NodeSink& sink) const {
  const auto* text = input.get_if<RuntimeData::Text>();
  if (config_.aggregation.kind == AggregationMode::Kind::kCoalesceUntil) {
    // A gathered turn is sent by the sentinel when the session has parts, and by the part that
    // fills the session's buffer to max_parts (each part with max_parts 1).
    const std::string& sentinel = config_.aggregation.sentinel;
    // Only the count leaves the locked block, so the lock is free again before an image or audio
    // input is encoded below. find is used because indexing, as coalesce_push does, would add an
    // entry for a session that has none.
    std::size_t gathered = 0;
    {
      auto buffers = coalesce_buffers_.lock();
      const auto* parts =
          buffers.find(node::session_key(node::borrowed_session_id(sink.session_id())));
      if (parts != nullptr) gathered = parts->size();
    }
    if (text != nullptr) {
      const auto decoded = types::decode_tagged_text(text->text).second;
      if (decoded.empty()) return {};
      if (decoded == sentinel || text->text == sentinel) {
        // A sentinel without gathered parts runs no turn, so there is none to close.
        if (gathered == 0) return {};
      } else if (gathered + 1 < config_.aggregation.max_parts) {
        // The refused part is counted as if it had been appended. With max_parts 4, 2 gathered
        // parts give 3 < 4 and no marker, while 3 give 4 and the turn is closed.
        return {};
      }
    } else {
      // The count is tested first because it is cheap, whereas content_part may encode a whole
      // image or audio clip.
      if (gathered + 1 < config_.aggregation.max_parts) return {};
      // Only an input that gives a part fills the buffer (not one the node would refuse).
      auto part = content_part(input, sentinel);
      if (!part || !std::holds_alternative<json>(*part)) return {};
    }
  } else if (text != nullptr) {
    // In per_input mode only text without content and JSON without user text give no turn. Images,
    // audio and unsupported kinds go on to the marker, since run closes a turn even for an input
    // it cannot convert.
    if (types::decode_tagged_text(text->text).second.empty()) return {};
  } else if (const auto* j = input.get_if<RuntimeData::Json>()) {
    if (!json_user_text(j->value)) return {};
  }
  std::vector<RuntimeData> closing;
  closing.push_back(larkspindle::llm::turn_end_marker(output_channel(config_)));
  return closing;
}

node::Task<node::Result<void>> MultimodalLLMNode::initialize(
    const node::NodeContext& context) const {
  report_chat_init(context, config_, kMultimodalType, kMultimodalTarget);
  co_return node::Result<void>{};
}

// Needs no node state, so run and refused_call_outputs can both ask it. An empty outcome means the
// input is dropped without an error; an error means its kind is not accepted or its conversion
// failed.
node::Result<ContentOutcome> MultimodalLLMNode::content_part(
    const RuntimeData& input, std::optional<std::string_view> sentinel) {
  switch (input.kind()) {
    case types::DataKind::kText: {
      const std::string& whole = input.get_if<RuntimeData::Text>()->text;
      const auto text = types::decode_tagged_text(whole).second;
      // Emptiness is tested before the sentinel, and refused_call_outputs depends on the same
      // order.
      if (text.empty()) return ContentOutcome{};
      // Both the decoded and the whole text are compared, so a sentinel matches whether it is
      // configured in decoded form or exactly as it arrives.
      if (sentinel && (text == *sentinel || whole == *sentinel))
        return ContentOutcome{SentinelMarker{}};
      return ContentOutcome{text_part(text)};
    }
    case types::DataKind::kJson: {
      // JSON text is not compared with the sentinel: a JSON input whose text is the end marker
      // becomes an ordinary part. It can still cause a flush by filling the buffer.
      if (auto text = json_user_text(input.get_if<RuntimeData::Json>()->value))
        return ContentOutcome{text_part(*text)};
      LK_LOG(debug, kMultimodalTarget, "Dropping JSON input with no `content`/`text` field",
             base::field("node", kMultimodalType));
      return ContentOutcome{};
    }
    case types::DataKind::kImage: {
      auto url = LK_TRY(image_to_data_url(input));
      return ContentOutcome{json{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}}};
    }
    case types::DataKind::kAudio: {
      // Audio goes as bare base64 with its format in a separate field, unlike an image, whose type
      // is inside the data URL.
      auto wav = LK_TRY(audio_to_wav_base64(input));
      return ContentOutcome{json{{"type", "input_audio"},
                                 {"input_audio", {{"data", std::move(wav)}, {"format", "wav"}}}}};
    }
    default:
      return std::unexpected(Error::execution(
          fmt::format("MultimodalLLMNode does not accept {} input", input.data_type())));
  }
}

// Appending and testing the size happen under one lock, so of two overlapping calls for a session
// only one can take a given set of parts. With max_parts 3, two pushes return nothing and the
// third returns all three. A max_parts of 0 acts like 1: each part is flushed at once.
std::optional<std::vector<json>> MultimodalLLMNode::coalesce_push(const std::string& session,
                                                                  json part) const {
  auto buffers = coalesce_buffers_.lock();
  auto& parts = buffers[session];
  parts.push_back(std::move(part));
  if (parts.size() < config_.aggregation.max_parts) return std::nullopt;
  // Leaves an empty vector under the session's key, so the next part starts a new turn. A sentinel
  // that comes first finds no parts and sends nothing.
  return std::exchange(parts, {});
}

// Removes the entry along with its parts. A session without an entry and one emptied by an
// overflow flush both give an empty vector, which run treats as nothing to send.
std::vector<json> MultimodalLLMNode::coalesce_take(const std::string& session) const {
  return coalesce_buffers_.lock().take(session).value_or(std::vector<json>{});
}

// out, node_sink and reply are not copied, so they must stay valid until the task finishes. The
// entry points ensure this for their callbacks by awaiting run while their own frames hold them.
node::Task<node::Result<node::OutputCount>> MultimodalLLMNode::run(RuntimeData input,
                                                                   std::string session,
                                                                   const node::NodeSink* node_sink,
                                                                   node::OutputCallback& out,
                                                                   std::string* reply) const {
  // In per_input mode content_part gets no sentinel, so the same text is then sent as ordinary
  // content.
  const bool coalesce = config_.aggregation.kind == AggregationMode::Kind::kCoalesceUntil;
  auto outcome =
      content_part(input, coalesce ? std::optional<std::string_view>(config_.aggregation.sentinel)
                                   : std::nullopt);
  if (!outcome) {
    // Each input is its own turn unless parts are gathered: a refused one then closes its turn
    // as a failed turn does (error, then end marker). A refused part of a gathered turn does not
    // end that turn; the sentinel does.
    if (!coalesce) close_failed_turn(node_sink, outcome.error(), output_channel(config_), out);
    // The error is moved only now, because close_failed_turn above still reads it.
    co_return std::unexpected(std::move(outcome.error()));
  }
  // A dropped input is a success with zero outputs; it gets no end marker, as no turn began.
  if (std::holds_alternative<std::monostate>(*outcome)) co_return node::OutputCount{0};

  std::vector<json> parts;
  if (auto* part = std::get_if<json>(&*outcome)) {
    if (!coalesce) {
      parts.push_back(std::move(*part));
    } else if (auto flushed = coalesce_push(session, std::move(*part))) {
      LK_LOG(warn, kMultimodalTarget, "coalesce buffer reached max_parts; force-flushing",
             base::field("node", kMultimodalType), base::field("session", session),
             base::field("max_parts", config_.aggregation.max_parts));
      parts = std::move(*flushed);
    } else {
      // The part stays in the buffer, and its reply goes to the callback of whichever later call
      // flushes it.
      co_return node::OutputCount{0};
    }
  } else {
    parts = coalesce_take(session);
    if (parts.empty()) {
      LK_LOG(debug, kMultimodalTarget, "sentinel arrived with empty buffer; nothing to flush",
             base::field("node", kMultimodalType));
      co_return node::OutputCount{0};
    }
  }

  // Reached only when there are parts to send. The flag is shared by the whole node and atomic, as
  // turns of different sessions can pass it at the same time.
  const auto turn = create_turn_config(config_, kMultimodalType, env_key_warned_);
  const bool capture = config_.output_mode != LlmOutputMode::kText;
  std::string captured;
  std::uint64_t captured_count = 0;
  // Notes each Text output before passing it on, since v is moved from afterwards. Outputs "Hel"
  // and "lo" add 2 to the token count and 5 to the character count: the first counts Text outputs,
  // the second bytes. The lambda refers to locals of this frame, which outlive the awaited turn.
  node::OutputCallback sink = [&](RuntimeData v) -> node::Result<void> {
    if (capture) {
      if (const auto* t = v.get_if<RuntimeData::Text>()) {
        captured += t->text;
        ++captured_count;
      }
    }
    return out(std::move(v));
  };
  std::string reply_text;
  // This copy keeps the backend alive while the turn is suspended. The code after the turn still
  // reads config_, so the node itself must outlive the call as well.
  auto backend = backend_;
  auto result = co_await backend->run_turn(session, turn, build_user_message(std::move(parts)),
                                           node_sink, sink, &reply_text);
  // Copied rather than moved, as the checks and the embedding below still need the text. The early
  // returns above leave the caller's string untouched.
  if (reply != nullptr) *reply = reply_text;

  // A failed turn that produced nothing but its closing marker has no reply to describe.
  if (capture && !captured.empty() && (result || !reply_text.empty())) {
    // A turn that failed after part of its reply still gets this record. If the callback refuses
    // it, that error replaces the turn's result and no embedding is requested.
    if (auto ok = out(build_output_metadata(turn.model, output_mode_name(config_.output_mode),
                                            captured_count, captured.size()));
        !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
    // Only a completed reply is embedded, and only its content text: an embedding of half a
    // reply (or of tags and markers) would pass for the reply's own.
    if (config_.output_mode == LlmOutputMode::kTextWithEmbedding && result && !reply_text.empty()) {
      std::string model = config_.embedding_model.value_or(turn.model);
      // Uses the key and base URL of the chat turn. A missing tensor is not an error: the reply
      // and metadata have already gone out, and the call ends with the turn's result.
      auto tensor = co_await embed_text(reply_text, turn.api_key, turn.base_url, std::move(model));
      if (tensor) {
        if (auto ok = out(std::move(*tensor)); !ok)
          co_return std::unexpected(std::move(ok.error()));
      }
    }
  }
  // The error of a failed turn is returned only here, after any metadata about its partial reply.
  co_return result;
}

node::Task<node::Result<node::OutputCount>> MultimodalLLMNode::process_streaming(
    RuntimeData input, std::optional<std::string> session_id, node::OutputCallback callback) const {
  // A missing session id is treated as an empty one. The temporary string lives until the whole
  // co_await expression ends, so an id borrowed from it stays valid.
  co_return co_await run(std::move(input),
                         node::session_key(node::borrowed_session_id(session_id.value_or(""))),
                         nullptr, callback, nullptr);
}

node::Task<node::Result<node::OutputCount>> MultimodalLLMNode::process_streaming_with_sink(
    RuntimeData input, const node::NodeSink& sink, node::OutputCallback callback) const {
  co_return co_await run(std::move(input),
                         node::session_key(node::borrowed_session_id(sink.session_id())), &sink,
                         callback, nullptr);
}

// Runs under the fixed session "default", so in coalesce_until mode separate calls gather into the
// same buffer. A call that only buffers its part yields the "no output generated" error, yet the
// part remains for a later flush.
node::Task<node::Result<RuntimeData>> MultimodalLLMNode::process(RuntimeData input) const {
  std::vector<RuntimeData> collected;
  node::OutputCallback sink = [&collected](RuntimeData v) -> node::Result<void> {
    collected.push_back(std::move(v));
    return {};
  };
  std::string reply;
  auto result = co_await run(std::move(input), "default", nullptr, sink, &reply);
  // On failure the collected outputs are discarded, including any partial reply.
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (collected.empty())
    co_return std::unexpected(Error::execution("MultimodalLLMNode: no output generated"));
  // The metadata record and the tensor come last; in text mode the caller gets the reply itself
  // rather than the end marker.
  if (config_.output_mode != LlmOutputMode::kText) co_return std::move(collected.back());
  co_return one_shot_result(reply, collected, output_channel(config_), kMultimodalType);
}

// The session id is left unnamed because one node serves many sessions and keys their buffers
// itself. Params that cannot be read return an error before a node is built.
node::Result<node::StreamingNodePtr> create_multimodal_llm(std::string node_id,
                                                           const nlohmann::json& params,
                                                           std::optional<std::string>) {
  auto config =
      LK_TRY(registry::read_config_or_error<MultimodalLLMConfig>(params, kMultimodalType, node_id));
  return node::make_shared_node<MultimodalLLMNode>(std::move(config));
}

}  // namespace larkspindle::nodes::llm
