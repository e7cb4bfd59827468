/*
 * Words a failed params read once, so the error from read_config_or_error and the warning logged
 * for read_config_or_defaults name the node and key alike.
 */
#include "larkspindle/registry/config_schema.h"

#include <fmt/format.h>

#include "larkspindle/base/log.h"
#include "larkspindle/registry/log_targets.h"

namespace larkspindle::registry {

std::string config_failure_text(std::string_view node_type, std::string_view node_id,
                                const ConfigReadFailure& failure) {
  if (failure.member.empty()) {
    return fmt::format("{} '{}': params unusable ({})", node_type, node_id,
                       failure.error.to_string());
  }
  // A value that does not read is named by the key as given, alias included, while a missing
  // required member appears under its primary key.
  return fmt::format("{} '{}': params member `{}` unusable ({})", node_type, node_id,
                     failure.member, failure.error.to_string());
}

// Only logs: read_config_or_defaults builds the default record itself after this returns.
void warn_config_defaults(std::string_view node_type, std::string_view node_id,
                          const ConfigReadFailure& failure) {
  const std::string text = config_failure_text(node_type, node_id, failure);
  if (failure.member.empty()) {
    // The text is passed as an argument, not as the format string, since ids and keys may contain
    // braces. The "member" field is left out here rather than logged empty.
    LK_LOG(warn, kRegistryLogTarget, "{}; every member takes its default", text,
           base::field("node_type", node_type), base::field("node_id", node_id));
    return;
  }
  LK_LOG(warn, kRegistryLogTarget, "{}; every member takes its default", text,
         base::field("node_type", node_type), base::field("node_id", node_id),
         base::field("member", failure.member));
}

}  // namespace larkspindle::registry
