/*
 * Appends avatar intents arriving as Json or Text to a file, one per line, and passes the accepted
 * ones on. Creation reads the params, rejects a path holding a NUL, opens the file and hands the
 * descriptor to the node, which closes it when destroyed. Each streamed value is parsed, checked
 * for a string "action", written under the lock and only then sent to the callback, so an intent
 * whose write failed is not echoed. Unusable payloads yield a count of 0, while failures of the
 * write or the callback are returned as errors.
 */
#include "larkspindle/nodes/avatar/avatar_intent_tap.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/json_writer.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/output_path.h"
#include "larkspindle/node/inline_node_adapter.h"

namespace larkspindle::nodes::avatar {
namespace {

using types::Error;
using types::RuntimeData;

std::string os_error_text(int code) { return types::IoError::from_errno(code).to_string(); }

// Writes all of `text`, retrying writes interrupted by a signal; the error text on failure.
std::optional<std::string> write_all(int fd, std::string_view text) {
  // write() may take only part of the buffer, so the view shrinks by what was accepted: if 12 of
  // 20 bytes go out, the next round offers the remaining 8.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are offered again.
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    // A result of 0 would leave the view unchanged and make the loop spin forever, so it counts as
    // a failure.
    if (n == 0) return std::string("failed to write whole buffer");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

// The pointer argument only selects the overload and is not read. The record is built once, on
// first use, and shared by reference. Field order matters: params may also come as a JSON array,
// whose items are matched to the fields by position.
const registry::ConfigRecord<AvatarIntentTapConfig>& config_describe(AvatarIntentTapConfig*) {
  static const auto record =
      registry::ConfigRecord<AvatarIntentTapConfig>("AvatarIntentTapConfig")
          .field("intents_path", &AvatarIntentTapConfig::intents_path,
                 "Where to append validated intents (one JSON object per line). The standalone "
                 "avatar prototype reads this same file via `--intents <path>`.",
                 registry::JsonPresence::kRequired)
          .field("truncate_on_start", &AvatarIntentTapConfig::truncate_on_start,
                 "If true, truncate the file at node creation. Useful so old intents from a "
                 "previous server run don't replay if the prototype starts with "
                 "`--intents-replay-from-start`. Defaults to true.");
  return record;
}

types::Result<int> AvatarIntentTapNode::open_intents_file(const AvatarIntentTapConfig& config) {
  const std::filesystem::path path(config.intents_path);
  // A bare file name has no folder to create. Folders that already exist are not an error.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      return std::unexpected(
          Error::execution(fmt::format("AvatarIntentTapNode: cannot create parent of {}: {}",
                                       config.intents_path, os_error_text(ec.value()))));
  }
  // Truncating empties the file once, and writes then follow this descriptor's own offset from 0.
  // In append mode the old content stays and each write goes to the current end of the file.
  const int mode_flags = config.truncate_on_start ? O_TRUNC : O_APPEND;
  // O_CLOEXEC keeps programs started by this process from inheriting the descriptor. The mode 0666
  // is narrowed by the umask.
  const int fd =
      ::open(config.intents_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode_flags, 0666);
  if (fd < 0)
    return std::unexpected(Error::execution(fmt::format(
        "AvatarIntentTapNode: cannot open {}: {}", config.intents_path, os_error_text(errno))));
  LK_LOG(info, kAvatarIntentTapLogTarget, "AvatarIntentTapNode ready",
         base::field("path", config.intents_path),
         base::field("truncated", config.truncate_on_start));
  return fd;
}

AvatarIntentTapNode::~AvatarIntentTapNode() {
  if (fd_ >= 0) ::close(fd_);
}

// The session id is not used: intents from every session of this node go to the same file.
types::Result<node::OutputCount> AvatarIntentTapNode::process_streaming(
    RuntimeData input, std::optional<std::string_view> session_id,
    node::OutputCallback& callback) const {
  nlohmann::json intent;
  std::optional<std::string> reason;
  if (auto* json = input.get_if<RuntimeData::Json>()) {
    // The input is owned by this call, so its JSON can be moved out instead of copied.
    intent = std::move(json->value);
  } else if (const auto* text = input.get_if<RuntimeData::Text>()) {
    auto parsed = base::parse_json(text->text);
    if (parsed) {
      intent = std::move(*parsed);
    } else {
      reason = fmt::format("text payload is not JSON: {}", parsed.error().to_string());
    }
  } else {
    reason = fmt::format("expected Json or Text intent payload, got {}", input.data_type());
  }
  if (reason) {
    // Ordinary text and other media are expected on this input, so they are logged at debug level.
    // JSON without a usable "action" looks like a malformed intent and gets a warning below.
    LK_LOG(debug, kAvatarIntentTapLogTarget, "AvatarIntentTapNode: dropping payload — {}", *reason);
    return 0;
  }
  const auto* action = base::json_key(intent, "action");
  if (action == nullptr || !action->is_string()) {
    LK_LOG(warn, kAvatarIntentTapLogTarget, "AvatarIntentTapNode: invalid intent ({}); payload={}",
           "intent payload missing required string field 'action'", base::json_to_string(intent));
    return 0;
  }
  // Serialised before the lock is taken, to keep the locked part short, and before the intent is
  // moved into the callback. JSON escapes line breaks inside strings, so the text stays on one
  // line.
  const std::string line = base::json_to_string(intent);
  {
    // One lock spans both writes, so another call cannot slip in between a line and its newline.
    std::lock_guard lock(mu_);
    for (std::string_view part : {std::string_view(line), std::string_view("\n")}) {
      if (auto err = write_all(fd_, part))
        return std::unexpected(Error::execution(
            fmt::format("AvatarIntentTapNode: write to {} failed: {}", path_, *err)));
    }
  }
  // `action` points into `intent`, so it must be read before the move in the callback call below.
  LK_LOG(info, kAvatarIntentTapLogTarget, "avatar intent appended",
         base::field("action", action->get_ref<const std::string&>()));
  // The lock has been released by now, so a slow callback does not hold up other writers. If the
  // callback fails, the line stays in the file.
  auto sent = callback(RuntimeData::json(std::move(intent)));
  if (!sent) return std::unexpected(std::move(sent.error()));
  return 1;
}

types::Result<node::StreamingNodePtr> create_avatar_intent_tap(
    std::string node_id, const nlohmann::json& params, std::optional<std::string> session_id) {
  auto config = registry::config_record<AvatarIntentTapConfig>().read(params);
  if (!config)
    return std::unexpected(Error::execution(
        fmt::format("AvatarIntentTapNode params: {}", config.error().to_string())));
  // Checked before anything is opened, because c_str() would end at the NUL: "i.ndjson", a NUL and
  // ".txt" would open "i.ndjson".
  if (base::path_has_nul(config->intents_path))
    return std::unexpected(Error::execution(
        "AvatarIntentTapNode params: 'intents_path' must not contain a NUL character"));
  const int fd = LK_TRY(AvatarIntentTapNode::open_intents_file(*config));
  // The path is moved only after the open that reads it; from here the node owns the descriptor.
  return node::make_inline_node<AvatarIntentTapNode>(std::move(config->intents_path), fd);
}

}  // namespace larkspindle::nodes::avatar
