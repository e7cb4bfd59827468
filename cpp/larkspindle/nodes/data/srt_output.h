#pragma once

// SrtOutput: turns speech-transcription results into SubRip (SRT) subtitle text. Input is
// transcription JSON (a transcript {"segments": [{"start", "end", "text"}, ...]} or one timed
// word {"word", "start", "end"}) or plain text (one cue from 0 to 10 s); output is one Text value
// holding zero or more cues:
//
//   1
//   00:00:01,500 --> 00:00:03,250
//   Hi there
//   (empty line)
//
// Cue numbers continue across inputs for the life of the node. Malformed transcription JSON is
// never an error: unusable keys read as absent and may give no cues.

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/streaming_node.h"

namespace larkspindle::nodes::data {

inline constexpr std::string_view kSrtOutputType = "SrtOutput";

struct SrtOutputSettings {
  bool include_numbers = true;        // each cue starts with its number line
  std::uint64_t max_line_length = 0;  // bytes per wrapped line; 0: no wrapping
};

// Thread safety: the cue counter is the only mutable state, one atomic add per cue, so
// concurrent calls get distinct numbers.
class SrtOutputNode final : public node::AsyncStreamingNode {
 public:
  explicit SrtOutputNode(SrtOutputSettings settings) : settings_(settings) {}

  std::string_view node_type() const override { return kSrtOutputType; }
  node::Task<types::Result<types::RuntimeData>> process(types::RuntimeData input) const override;

  // The conversion itself, run synchronously; Execution "SrtOutput expects JSON or Text, got: {}"
  // for other kinds.
  types::Result<types::RuntimeData> convert(const types::RuntimeData& input) const;

  const SrtOutputSettings& settings() const { return settings_; }
  std::uint64_t cues_emitted() const { return cue_counter_.load(); }

 private:
  void emit_cue(std::string& out, double start, double end, std::string_view text) const;

  SrtOutputSettings settings_;
  mutable std::atomic<std::uint64_t> cue_counter_{0};
};

// "HH:MM:SS,mmm" for a time in seconds: rounded to whole milliseconds (halves away from zero),
// negative times as 0, hours not wrapped.
std::string srt_timestamp(double seconds);

// The factory's params, read key by key: "include_numbers" (a boolean, else true) and
// "max_line_length" (a non-negative integer, else 0). Never fails.
SrtOutputSettings read_srt_output_settings(const nlohmann::json& params);

// The factory's create. Never fails.
types::Result<node::StreamingNodePtr> create_srt_output(std::string node_id,
                                                        const nlohmann::json& params,
                                                        std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::data
