#pragma once

// Two small diagnostic nodes over avatar and motion envelopes (Json values with a "kind"):
//
//   EnvelopeFirstNotifierNode: the first time an envelope of the target kind passes, emits one
//     {"kind": "first_emit", "source": <sourceLabel>, "target_kind": <targetKind>}; nothing else
//     leaves the node.
//   EnvelopeDebugLogNode: forwards every value unchanged and logs a one-line summary of selected
//     Json envelopes.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/base/json_record.h"
#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/streaming_only_node.h"

namespace larkspindle::nodes::data {

inline constexpr std::string_view kEnvelopeFirstNotifierType = "EnvelopeFirstNotifierNode";
inline constexpr std::string_view kEnvelopeDebugLogType = "EnvelopeDebugLogNode";

struct EnvelopeFirstNotifierConfig {
  std::string target_kind = "skeletal_pose";   // targetKind
  std::string source_label = "vornel_motion";  // sourceLabel
};
const base::JsonRecord<EnvelopeFirstNotifierConfig>& json_describe(EnvelopeFirstNotifierConfig*);

struct EnvelopeDebugLogConfig {
  std::string label;                // required; printed in brackets at the start of every line
  std::optional<std::string> kind;  // when set, only envelopes of this kind are counted
  std::uint32_t every = 1;          // log every n-th counted envelope (0 counts as 1)
  std::uint64_t top_k = 5;          // topK: strongest blendshape coefficients listed (0 as 1)
};
const base::JsonRecord<EnvelopeDebugLogConfig>& json_describe(EnvelopeDebugLogConfig*);

// Thread safety: the fired flag is swapped atomically, so concurrent calls emit at most once.
class EnvelopeFirstNotifierNode final : public node::AsyncStreamingOnlyNode {
 public:
  explicit EnvelopeFirstNotifierNode(EnvelopeFirstNotifierConfig config)
      : AsyncStreamingOnlyNode("EnvelopeFirstNotifierNode requires streaming mode"),
        config_(std::move(config)) {}

  std::string_view node_type() const override { return kEnvelopeFirstNotifierType; }
  // process and process_multi: Execution "EnvelopeFirstNotifierNode requires streaming mode".
  // Answers 0 or 1 output, or the callback's error.
  node::Task<types::Result<node::OutputCount>> process_streaming(
      types::RuntimeData input, std::optional<std::string> session_id,
      node::OutputCallback callback) const override;

  const EnvelopeFirstNotifierConfig& config() const { return config_; }
  bool fired() const { return fired_.load(); }

 private:
  EnvelopeFirstNotifierConfig config_;
  mutable std::atomic<bool> fired_{false};
};

// Thread safety: the counter is updated under its lock; the log line is written after it is
// released.
class EnvelopeDebugLogNode final : public node::AsyncStreamingNode {
 public:
  explicit EnvelopeDebugLogNode(EnvelopeDebugLogConfig config) : config_(std::move(config)) {}

  std::string_view node_type() const override { return kEnvelopeDebugLogType; }
  // Logs (Json inputs only) and answers the input unchanged.
  node::Task<types::Result<types::RuntimeData>> process(types::RuntimeData input) const override;

  // The logging step alone: the line logged for this value, if any.
  std::optional<std::string> observe(const types::RuntimeData& input) const;

  const EnvelopeDebugLogConfig& config() const { return config_; }
  std::uint64_t counted() const;

 private:
  EnvelopeDebugLogConfig config_;
  mutable std::mutex mu_;
  mutable std::uint64_t counter_ = 0;
};

// The factories' create: the params as the typed record, InvalidData on a failed read.
types::Result<node::StreamingNodePtr> create_envelope_first_notifier(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id);
types::Result<node::StreamingNodePtr> create_envelope_debug_log(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::data
