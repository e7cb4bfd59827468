#pragma once

// AvatarIntentTapNode: takes avatar motion intents emitted by an LLM or a UI ({"action":
// "walk_to", ...}), appends each accepted intent as one compact JSON line to a file that a
// separate avatar program follows, and echoes the intent on its output. Values that are not
// intents are dropped with a log line, never with an error, so a chatty model cannot stop a
// session.

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/streaming_only_node.h"
#include "larkspindle/node/sync_streaming_node.h"
#include "larkspindle/registry/config_schema.h"

namespace larkspindle::nodes::avatar {

inline constexpr std::string_view kAvatarIntentTapType = "AvatarIntentTapNode";
inline constexpr std::string_view kAvatarIntentTapLogTarget =
    "larkspindle_core::nodes::avatar_intent_tap";

struct AvatarIntentTapConfig {
  std::string intents_path;       // required
  bool truncate_on_start = true;  // empty the file at creation so old intents are not replayed
};
const registry::ConfigRecord<AvatarIntentTapConfig>& config_describe(AvatarIntentTapConfig*);
inline const registry::ConfigRecord<AvatarIntentTapConfig>& json_describe(
    AvatarIntentTapConfig* p) {
  return config_describe(p);
}

// Thread safety: lines are written under the file's lock, each with two complete writes, so
// lines of concurrent calls never interleave.
class AvatarIntentTapNode final : public node::SyncStreamingOnlyNode {
 public:
  // Creates missing parent folders and opens the file (truncated, or appended to). Execution
  // "AvatarIntentTapNode: cannot create parent of {}: {}" / "AvatarIntentTapNode: cannot open
  // {}: {}" on failure.
  static types::Result<int> open_intents_file(const AvatarIntentTapConfig& config);

  // Takes ownership of `fd`, as open_intents_file returns it.
  AvatarIntentTapNode(std::string path, int fd)
      : SyncStreamingOnlyNode(
            "AvatarIntentTapNode requires streaming mode (use process_streaming)"),
        path_(std::move(path)),
        fd_(fd) {}
  ~AvatarIntentTapNode() override;
  AvatarIntentTapNode(const AvatarIntentTapNode&) = delete;
  AvatarIntentTapNode& operator=(const AvatarIntentTapNode&) = delete;

  std::string_view node_type() const override { return kAvatarIntentTapType; }
  // process and process_multi: Execution "AvatarIntentTapNode requires streaming mode (use
  // process_streaming)".
  // 1 when an intent was appended and echoed (as Json), 0 when the value was dropped.
  types::Result<node::OutputCount> process_streaming(types::RuntimeData input,
                                                     std::optional<std::string_view> session_id,
                                                     node::OutputCallback& callback) const override;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
  mutable std::mutex mu_;
};

// The factory's create: the params as AvatarIntentTapConfig (Execution "AvatarIntentTapNode
// params: {}" with the reader's text on failure), then the file is opened.
types::Result<node::StreamingNodePtr> create_avatar_intent_tap(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id);

}  // namespace larkspindle::nodes::avatar
