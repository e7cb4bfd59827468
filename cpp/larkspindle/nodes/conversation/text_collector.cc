/*
 * Turns chunks of streamed text into whole sentences, carrying the unfinished rest from one call
 * to the next. A chunk on the speech channel loses its end markers, joins its session's buffer and
 * is split there; finished sentences, a flushed rest and the markers gather in a local list, which
 * is delivered after the lock is released. process_streaming and flush work on the same buffers,
 * so a session's chunks must arrive in order, with flush after the last one. The config record
 * describes the params that the factory reads and from which the schema is generated.
 */
#include "larkspindle/nodes/conversation/text_collector.h"

#include <utility>
#include <vector>

#include "larkspindle/base/log.h"
#include "larkspindle/base/text.h"
#include "larkspindle/node/shared_node_adapter.h"
#include "larkspindle/registry/config_schema.h"
#include "larkspindle/types/tagged_text.h"

namespace larkspindle::nodes::conversation {
namespace {

using types::Error;
using types::RuntimeData;

constexpr std::string_view kTarget = "larkspindle_core::nodes::text_collector";
// The tests compare this text word for word, so a change here needs the same change there.
constexpr std::string_view kStreamingOnly =
    "TextCollectorNode requires streaming mode - callers must use process_streaming() (the "
    "router does this automatically when the factory declares is_multi_output_streaming=true)";

}  // namespace

// The pointer is unnamed and never read; its type alone selects this overload. The record is a
// function-local static, built once on the first call, so the returned reference stays valid for
// later callers.
const registry::ConfigRecord<TextCollectorConfig>& config_describe(TextCollectorConfig*) {
  static const auto record =
      registry::ConfigRecord<TextCollectorConfig>("TextCollectorConfig")
          .description(
              "Text Collector Node configuration\n\nEvery key is optional (a missing key takes "
              "its default), and keys may be written in snake_case or camelCase.")
          .field(
              "split_pattern", &TextCollectorConfig::split_pattern,
              R"(Split pattern for sentence boundaries (e.g., "[.!?;\\n]+") If not specified, uses default boundary chars: . ! ? ; \n)")
          .alias("splitPattern")
          .field("min_sentence_length", &TextCollectorConfig::min_sentence_length,
                 "Minimum sentence length before yielding (characters)")
          .alias("minSentenceLength")
          .field("yield_partial_on_end", &TextCollectorConfig::yield_partial_on_end,
                 "Yield partial sentences when <|text_end|> or <|audio_end|> is received")
          .alias("yieldPartialOnEnd");
  return record;
}

nlohmann::json text_collector_config_schema() {
  nlohmann::json schema = registry::generate_config_schema<TextCollectorConfig>();
  // The key must match the field name in the record: operator[] on a mutable JSON object adds a
  // missing key instead of failing, so a mismatch would put the limits on a property of its own.
  auto& min_len = schema["properties"]["min_sentence_length"];
  min_len["format"] = "uint";
  min_len["minimum"] = 1;
  min_len["maximum"] = 1000;
  return schema;
}

// Edits `text` in place and resumes the search where the marker was cut out, since the following
// text has moved up to that position. `marker` must not be empty: an empty one matches everywhere
// and the loop would not end.
bool strip_marker(std::string& text, std::string_view marker) {
  bool found = false;
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    text.erase(at, marker.size());
    found = true;
  }
  return found;
}

// The settings are fixed from here on. Only the lock and the buffers are mutable, because
// process_streaming and flush are const yet change session state.
TextCollectorNode::TextCollectorNode(const TextCollectorConfig& config)
    : AsyncStreamingOnlyNode(std::string(kStreamingOnly)),
      boundaries_(BoundarySet::from_pattern(config.split_pattern)),
      min_sentence_length_(static_cast<std::size_t>(config.min_sentence_length)),
      yield_partial_on_end_(config.yield_partial_on_end),
      buffers_(kTextCollectorType, kTarget) {}

node::Task<types::Result<node::OutputCount>> TextCollectorNode::process_streaming(
    RuntimeData input, std::optional<std::string> session_id, node::OutputCallback callback) const {
  const std::string key = node::session_key(session_id);
  const auto* text_value = input.get_if<RuntimeData::Text>();
  if (text_value == nullptr) {
    LK_LOG(debug, kTarget, "[TextCollector] Passing through non-text data: {}", input.data_type());
    auto sent = callback(std::move(input));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return 1;
  }
  // Text without a channel tag is collected as "tts" too. On other channels an end marker is
  // ordinary content and leaves the buffer alone.
  const auto [channel, body] = types::decode_tagged_text(text_value->text);
  if (channel != "tts") {
    LK_LOG(debug, kTarget, "[TextCollector] Session {}: passthrough channel={} ({} chars)", key,
           channel, body.size());
    auto sent = callback(RuntimeData::text(types::encode_tagged_text(body, channel)));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return 1;
  }
  LK_LOG(debug, kTarget, "[TextCollector] Session {}: Received text chunk: '{}'", key, body);
  // The markers come out before the chunk joins the buffer, so they never end up inside a
  // sentence; each has to arrive whole within one chunk.
  std::string cleaned(body);
  const bool text_end = strip_marker(cleaned, kTextEndMarker);
  const bool audio_end = strip_marker(cleaned, kAudioEndMarker);

  std::vector<RuntimeData> outputs;
  {
    // Outputs are only gathered under the lock. The mutex is not recursive, so a callback that fed
    // this node again while it was held would deadlock.
    std::lock_guard lock(mu_);
    std::string& buffer = buffers_.get(key);
    buffer += cleaned;
    LK_LOG(debug, kTarget, "[TextCollector] Session {}: Buffer now: '{}' ({} chars)", key, buffer,
           buffer.size());
    // A candidate under the minimum is lost, not joined to the next: with a minimum of 3, "A. Bc"
    // drops "A." (2 bytes) and leaves " Bc". A boundary run cut by a chunk border counts as two:
    // "Really?" goes out, then a lone "!" is dropped.
    SplitResult split = split_sentences(buffer, boundaries_, min_sentence_length_);
    for (auto& sentence : split.sentences) {
      LK_LOG(debug, kTarget, "[TextCollector] Session {}: Yielding sentence: '{}'", key, sentence);
      outputs.push_back(RuntimeData::text(std::move(sentence)));
    }
    // The rest holds no boundary character, so the size check below measures text that really has
    // no sentence end.
    buffer = std::move(split.rest);
    if (text_end || audio_end) {
      // The partial goes out as it stands, with no trimming and no minimum length. When partials
      // are off, the clear below discards it, so it cannot leak into the next reply.
      if (yield_partial_on_end_ && !buffer.empty()) {
        LK_LOG(debug, kTarget, "[TextCollector] Session {}: Yielding partial on end: '{}'", key,
               buffer);
        outputs.push_back(RuntimeData::text(buffer));
      }
      // Each marker goes out once, after the text, with text end first whatever their order or
      // number in the chunk.
      if (text_end) outputs.push_back(RuntimeData::text(std::string(kTextEndMarker)));
      if (audio_end) outputs.push_back(RuntimeData::text(std::string(kAudioEndMarker)));
      buffer.clear();
    } else if (buffer.size() > kMaxSentenceBufferBytes) {
      // Exactly 65536 bytes are still kept; one more triggers the flush, even when
      // yield_partial_on_end is off. Unlike the partial above, this text loses its leading white
      // space.
      LK_LOG(warn, kTarget,
             "[TextCollector] Session {}: {} bytes without a sentence boundary; flushing them as "
             "one sentence",
             key, buffer.size());
      outputs.push_back(RuntimeData::text(std::string(base::trim_start_white_space(buffer))));
      buffer.clear();
    }
  }
  // The buffer has already moved on, so text whose delivery fails is not put back for a later
  // call.
  co_return node::deliver_all(outputs, callback);
}

node::Task<types::Result<node::OutputCount>> TextCollectorNode::flush(
    std::optional<std::string> session_id, node::OutputCallback callback) const {
  const std::string key = node::session_key(session_id);
  std::vector<RuntimeData> outputs;
  {
    std::lock_guard lock(mu_);
    // Looks the session up without creating it: a session that never buffered anything ends with a
    // count of 0.
    std::string* buffer = buffers_.find(key);
    if (buffer == nullptr) co_return 0;
    if (yield_partial_on_end_ && !buffer->empty()) {
      LK_LOG(debug, kTarget, "[TextCollector] Session {}: Yielding partial at end of input: '{}'",
             key, *buffer);
      outputs.push_back(RuntimeData::text(*buffer));
    }
    // Cleared even when partials are off, so a second flush finds nothing to send.
    buffer->clear();
  }
  co_return node::deliver_all(outputs, callback);
}

// `node_id` serves only the config reader, and `session_id` is not used: the session comes with
// each call, so one node can serve several.
types::Result<node::StreamingNodePtr> create_text_collector(std::string node_id,
                                                            const nlohmann::json& params,
                                                            std::optional<std::string> session_id) {
  const TextCollectorConfig config =
      registry::read_config_or_defaults<TextCollectorConfig>(params, kTextCollectorType, node_id);
  return node::make_shared_node<TextCollectorNode>(config);
}

}  // namespace larkspindle::nodes::conversation
