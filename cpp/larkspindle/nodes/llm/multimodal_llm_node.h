#pragma once

// MultimodalLLMNode: the sibling of OpenAIChatNode whose inputs become content parts (text, an
// image as a data URL, audio as a base64 WAV) of one user message. Parts are sent one turn per
// input, or gathered per session until a sentinel text (or `max_parts` parts) arrives. After the
// reply it can also emit a metadata record and a float32 embedding of the reply text. Params
// that do not read fail its creation, as OpenAIChatNode's do.
//
// Thread safety: calls of different sessions may overlap; the coalesce buffers (one per session)
// sit behind one lock held only to append, take or remove an entry.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "larkspindle/llm/chat_backend.h"
#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/session_state_table.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/nodes/llm/chat_settings.h"

namespace larkspindle::nodes::llm {

inline constexpr std::string_view kMultimodalType = "MultimodalLLMNode";
inline constexpr std::string_view kDefaultSentinel = "<|input_end|>";

struct AggregationMode {
  enum class Kind { kPerInput, kCoalesceUntil };
  Kind kind = Kind::kPerInput;
  std::string sentinel = std::string(kDefaultSentinel);
  std::uint64_t max_parts = 32;
  bool operator==(const AggregationMode&) const = default;
};
const base::JsonTaggedEnum<AggregationMode>& json_describe(AggregationMode*);
nlohmann::json aggregation_mode_schema_definition();

enum class LlmOutputMode { kText, kTextWithMetadata, kTextWithEmbedding };
const registry::ConfigEnum<LlmOutputMode>& config_enum_describe(LlmOutputMode*);
inline const registry::ConfigEnum<LlmOutputMode>& json_describe(LlmOutputMode* p) {
  return config_enum_describe(p);
}
std::string_view output_mode_name(LlmOutputMode mode);

struct MultimodalLLMConfig : ChatSettings {
  AggregationMode aggregation;
  LlmOutputMode output_mode = LlmOutputMode::kText;
  std::optional<std::string> embedding_model;
  bool logprobs = false;          // read and kept; no effect
  std::uint8_t top_logprobs = 0;  // read and kept; no effect
};
const registry::ConfigRecord<MultimodalLLMConfig>& config_describe(MultimodalLLMConfig*);
nlohmann::json multimodal_llm_config_schema();

// What one input gives: a content part, the sentinel of coalesce_until, or nothing.
struct SentinelMarker {};
using ContentOutcome = std::variant<std::monostate, nlohmann::json, SentinelMarker>;

class MultimodalLLMNode final : public node::AsyncStreamingNode {
 public:
  explicit MultimodalLLMNode(MultimodalLLMConfig config,
                             larkspindle::llm::ChatBackendOptions options = {});

  std::string_view node_type() const override { return kMultimodalType; }
  node::Task<node::Result<void>> initialize(const node::NodeContext& context) const override;
  node::Task<node::Result<node::RuntimeData>> process(node::RuntimeData input) const override;
  node::Task<node::Result<node::OutputCount>> process_streaming(
      node::RuntimeData input, std::optional<std::string> session_id,
      node::OutputCallback callback) const override;
  node::Task<node::Result<node::OutputCount>> process_streaming_with_sink(
      node::RuntimeData input, const node::NodeSink& sink,
      node::OutputCallback callback) const override;

  // `sentinel` is given only in coalesce_until mode.
  static node::Result<ContentOutcome> content_part(const node::RuntimeData& input,
                                                   std::optional<std::string_view> sentinel);

  // The chat client's total limit, plus the embedding request's in text_with_embedding mode.
  std::optional<std::chrono::milliseconds> own_call_limit() const override;

  // An input the session refused (the node's circuit breaker is open) closes with the end marker,
  // behind the refusal's error, when it would have run a turn: any input with content in
  // per_input mode (as a refused kind closes its turn); in coalesce_until mode a sentinel with
  // parts to send, and a part that would have filled the session's buffer to max_parts. Any other
  // refused part is lost to its gathered turn and does not end it; the gathered parts stay. A
  // turn the session abandons at its time-out closes the same way: the session asks before the
  // call, so the answer reads the buffer and changes nothing in it.
  std::vector<node::RuntimeData> refused_call_outputs(const node::RuntimeData& input,
                                                      const node::NodeSink& sink) const override;

  const MultimodalLLMConfig& config() const { return config_; }
  const larkspindle::llm::ChatBackend& backend() const { return *backend_; }

 private:
  // One call: content part, aggregation, the turn, the outputs after it. `reply` receives the
  // reply text when a turn ran; `ran` tells whether one did.
  node::Task<node::Result<node::OutputCount>> run(node::RuntimeData input, std::string session,
                                                  const node::NodeSink* node_sink,
                                                  node::OutputCallback& out,
                                                  std::string* reply) const;
  // Appends to the session's buffer; the whole buffer when it reached max_parts.
  std::optional<std::vector<nlohmann::json>> coalesce_push(const std::string& session,
                                                           nlohmann::json part) const;
  std::vector<nlohmann::json> coalesce_take(const std::string& session) const;

  MultimodalLLMConfig config_;
  std::shared_ptr<larkspindle::llm::ChatBackend> backend_;
  mutable node::SharedSessionStates<std::vector<nlohmann::json>> coalesce_buffers_;
  mutable std::atomic<bool> env_key_warned_{false};
};

node::Result<node::StreamingNodePtr> create_multimodal_llm(std::string node_id,
                                                           const nlohmann::json& params,
                                                           std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::llm

namespace larkspindle::registry {
template <>
struct ConfigSchemaOf<nodes::llm::AggregationMode> {
  static nlohmann::json schema(nlohmann::json& defs) {
    defs["AggregationMode"] = nodes::llm::aggregation_mode_schema_definition();
    return {{"$ref", "#/definitions/AggregationMode"}};
  }
  static nlohmann::json value(const nodes::llm::AggregationMode& m) {
    if (m.kind == nodes::llm::AggregationMode::Kind::kPerInput) return {{"kind", "per_input"}};
    return {{"kind", "coalesce_until"}, {"sentinel", m.sentinel}, {"max_parts", m.max_parts}};
  }
};
}  // namespace larkspindle::registry
