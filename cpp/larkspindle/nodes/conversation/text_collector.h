#pragma once

// TextCollectorNode: collects streamed LLM text ("tts" channel) per session and emits whole
// sentences for text-to-speech. At "<|text_end|>" or "<|audio_end|>" it flushes the unfinished
// rest (when yield_partial_on_end) and passes the markers on; other channels and other kinds of
// value pass through unchanged. Streaming mode only.
//
// Thread safety: one lock guards the session buffers; it is never held while outputs go out.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/session_state_table.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/streaming_only_node.h"
#include "larkspindle/nodes/conversation/sentence_splitter.h"
#include "larkspindle/registry/config_schema.h"

namespace larkspindle::nodes::conversation {

inline constexpr std::string_view kTextCollectorType = "TextCollectorNode";
inline constexpr std::string_view kTextEndMarker = "<|text_end|>";
inline constexpr std::string_view kAudioEndMarker = "<|audio_end|>";
// A buffer that grows past this many bytes without a boundary is flushed as one sentence (with a
// warning): a reply without punctuation must not grow a node's memory without bound.
inline constexpr std::size_t kMaxSentenceBufferBytes = std::size_t{64} * 1024;

struct TextCollectorConfig {
  std::optional<std::string> split_pattern;  // splitPattern; none: . ! ? ; and line feed
  std::uint64_t min_sentence_length = 3;     // minSentenceLength, bytes after trimming
  bool yield_partial_on_end = true;          // yieldPartialOnEnd
};
const registry::ConfigRecord<TextCollectorConfig>& config_describe(TextCollectorConfig*);
inline const registry::ConfigRecord<TextCollectorConfig>& json_describe(TextCollectorConfig* p) {
  return config_describe(p);
}
nlohmann::json text_collector_config_schema();

// `text` with every occurrence of `marker` removed; answers whether there was one.
bool strip_marker(std::string& text, std::string_view marker);

class TextCollectorNode final : public node::AsyncStreamingOnlyNode {
 public:
  explicit TextCollectorNode(const TextCollectorConfig& config);

  std::string_view node_type() const override { return kTextCollectorType; }
  node::Task<types::Result<node::OutputCount>> process_streaming(
      types::RuntimeData input, std::optional<std::string> session_id,
      node::OutputCallback callback) const override;
  // End of input: the unfinished rest goes out as one sentence (when yield_partial_on_end, as at
  // an end marker).
  node::Task<types::Result<node::OutputCount>> flush(std::optional<std::string> session_id,
                                                     node::OutputCallback callback) const override;

  const BoundarySet& boundaries() const { return boundaries_; }
  std::size_t min_sentence_length() const { return min_sentence_length_; }
  bool yield_partial_on_end() const { return yield_partial_on_end_; }

 private:
  BoundarySet boundaries_;
  std::size_t min_sentence_length_;
  bool yield_partial_on_end_;
  mutable std::mutex mu_;
  mutable node::SessionStateTable<std::string> buffers_;
};

// The factory's create: the record, or the defaults (with a warning) when params do not read.
types::Result<node::StreamingNodePtr> create_text_collector(std::string node_id,
                                                            const nlohmann::json& params,
                                                            std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::conversation
