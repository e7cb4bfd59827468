/*
 * Turns JSON or text values into subtitle cues. process() only hands its input to convert(), which
 * brings plain text into the same JSON shape as a transcript, picks the single-word or the
 * segments path, and has emit_cue() append each cue to one output string. The settings are fixed
 * at construction; the cue counter is the state that calls share, and it advances even when number
 * lines are switched off.
 */
#include "larkspindle/nodes/data/srt_output.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <vector>

#include "larkspindle/base/json_record.h"
#include "larkspindle/base/text.h"
#include "larkspindle/node/shared_node_adapter.h"

namespace larkspindle::nodes::data {
namespace {

using types::Error;
using types::RuntimeData;

// Greedy fill that counts bytes, not characters. With max 10, "the quick brown fox" gives "the
// quick" (9 bytes; adding " brown" would make 15), then "brown fox". A word longer than max is
// never split and gets a line of its own. Runs of white space between words come out as one space
// or one line break.
std::string wrap(std::string_view text, std::uint64_t max) {
  std::vector<std::string> lines;
  std::string current;
  for (std::string_view word : base::split_white_space(text)) {
    if (current.empty()) {
      current = word;
    } else if (current.size() + 1 + word.size() <= max) {
      current += ' ';
      current += word;
    } else {
      lines.push_back(std::move(current));
      current = std::string(word);
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

double number_or_zero(const nlohmann::json& obj, std::string_view key) {
  return base::json_as_f64(base::json_key(obj, key)).value_or(0.0);
}

std::string text_or_empty(const nlohmann::json& obj, std::string_view key) {
  return base::json_as_string(base::json_key(obj, key)).value_or(std::string());
}

}  // namespace

std::string srt_timestamp(double seconds) {
  const double scaled = std::round(seconds * 1000.0);
  std::uint64_t ms = 0;
  // 2^64 as a double: anything at or above it saturates.
  constexpr double kLimit = 18446744073709551616.0;
  // NaN fails both tests and stays 0. The range tests must come before the cast, because
  // converting an out-of-range double to an integer is undefined.
  if (scaled >= kLimit) {
    ms = std::numeric_limits<std::uint64_t>::max();
  } else if (scaled > 0) {
    ms = static_cast<std::uint64_t>(scaled);
  }
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60,
                     ms % 1000);
}

void SrtOutputNode::emit_cue(std::string& out, double start, double end,
                             std::string_view text) const {
  // fetch_add returns the value before the addition, so the first cue is 1. Overlapping convert()
  // calls interleave here, so one output can hold cues 1 and 3 while another holds 2.
  const std::uint64_t number = cue_counter_.fetch_add(1) + 1;
  if (settings_.include_numbers) {
    out += fmt::format("{}\n{} --> {}\n{}\n\n", number, srt_timestamp(start), srt_timestamp(end),
                       text);
  } else {
    out += fmt::format("{} --> {}\n{}\n\n", srt_timestamp(start), srt_timestamp(end), text);
  }
}

types::Result<RuntimeData> SrtOutputNode::convert(const RuntimeData& input) const {
  nlohmann::json value;
  if (const auto* json = input.get_if<RuntimeData::Json>()) {
    value = json->value;
  } else if (const auto* text = input.get_if<RuntimeData::Text>()) {
    // No "word" key is set, so this goes down the segments path below and is trimmed, dropped when
    // blank and wrapped like any segment.
    value = {{"text", text->text},
             {"segments",
              nlohmann::json::array({{{"start", 0.0}, {"end", 10.0}, {"text", text->text}}})}};
  } else {
    return std::unexpected(Error::execution(
        fmt::format("SrtOutput expects JSON or Text, got: {}", input.data_type())));
  }

  std::string out;
  if (value.is_object() && value.contains("word")) {
    // A "word" key of any type selects the single-word shape; words are never wrapped.
    const std::string word = text_or_empty(value, "word");
    const std::string_view trimmed = base::trim_white_space(word);
    if (!trimmed.empty())
      emit_cue(out, number_or_zero(value, "start"), number_or_zero(value, "end"), trimmed);
  } else if (const nlohmann::json* segments = base::json_key(value, "segments");
             segments != nullptr && segments->is_array()) {
    for (const nlohmann::json& segment : *segments) {
      const std::string text = text_or_empty(segment, "text");
      const std::string_view trimmed = base::trim_white_space(text);
      if (trimmed.empty()) continue;  // takes no number
      const std::uint64_t max = settings_.max_line_length;
      // wrap() would collapse inner runs of spaces, so text that already fits is copied as it
      // stands.
      const std::string cue_text =
          (max != 0 && trimmed.size() > max) ? wrap(trimmed, max) : std::string(trimmed);
      emit_cue(out, number_or_zero(segment, "start"), number_or_zero(segment, "end"), cue_text);
    }
  }
  return RuntimeData::text(std::move(out));
}

node::Task<types::Result<RuntimeData>> SrtOutputNode::process(RuntimeData input) const {
  co_return convert(input);
}

SrtOutputSettings read_srt_output_settings(const nlohmann::json& params) {
  SrtOutputSettings settings;
  settings.include_numbers =
      base::json_as_bool(base::json_key(params, "include_numbers")).value_or(true);
  settings.max_line_length =
      base::json_as_u64(base::json_key(params, "max_line_length")).value_or(0);
  return settings;
}

types::Result<node::StreamingNodePtr> create_srt_output(std::string node_id,
                                                        const nlohmann::json& params,
                                                        std::optional<std::string> session_id) {
  return node::make_shared_node<SrtOutputNode>(read_srt_output_settings(params));
}

}  // namespace larkspindle::nodes::data
