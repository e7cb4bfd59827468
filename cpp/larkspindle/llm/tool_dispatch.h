#pragma once

// Turns the completed tool calls of a streamed reply into pipeline data: `say` becomes spoken
// text (the node's output channel, and "tts" as well when that channel is another),
// `show` display text on "ui", `perform_motion` a motion-intent Json value. Calls of tools the
// node did not offer, `return_value` tools, and side-effect tools without a handler are logged
// and dropped; no result ever goes back to the model. What the model sent (a tool's name, its
// arguments) shows in a log line only as its start and length (provider_text.h). Stateless.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/llm/tool_definition.h"
#include "larkspindle/node/node_types.h"

namespace larkspindle::llm {

// One accumulated call of a streamed reply.
struct CompletedToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // raw JSON text as the model streamed it
};

// Where a turn's outputs go: one value at a time; an error ends the turn with it.
using OutputSink = node::OutputCallback;

// The warnings about unusable calls that one turn logs: the first few are logged, the rest only
// counted, so a reply of thousands of bad calls cannot flood the log. The turn says how many
// were left out in one line of its own once its calls are dispatched.
class ToolCallWarnings {
 public:
  static constexpr std::size_t kLogged = 5;

  // Counts one warning; true while it is among the first kLogged of the turn.
  bool admit() { return ++count_ <= kLogged; }
  std::size_t left_out() const { return count_ > kLogged ? count_ - kLogged : 0; }

 private:
  std::size_t count_ = 0;
};

// Success, or the first error of the sink. A malformed or unusable call never fails: it is
// dropped, and logged while the turn's `warnings` admit it.
types::Result<void> dispatch_tool_call(const std::vector<ToolSpec>& tools,
                                       const CompletedToolCall& call,
                                       std::string_view output_channel, OutputSink& sink,
                                       ToolCallWarnings& warnings);

// The text of a `say` call's arguments: the first non-empty string member of "text",
// "content", "message", "body", "spoken", else the arguments themselves when they are a
// non-empty string.
std::optional<std::string> extract_say_text(const nlohmann::json& args);

}  // namespace larkspindle::llm
