#include "larkspindle/registry/config_schema.h"

#include "larkspindle/base/log.h"
#include "larkspindle/registry/log_targets.h"

namespace larkspindle::registry {

void warn_config_defaults(std::string_view node_type, std::string_view node_id,
                          const ConfigReadFailure& failure) {
  if (failure.member.empty()) {
    LK_LOG(warn, kRegistryLogTarget,
           "{} '{}': params unusable ({}); every member takes its default", node_type, node_id,
           failure.error.to_string(), base::field("node_type", node_type),
           base::field("node_id", node_id));
    return;
  }
  LK_LOG(warn, kRegistryLogTarget,
         "{} '{}': params member `{}` unusable ({}); every member takes its default", node_type,
         node_id, failure.member, failure.error.to_string(), base::field("node_type", node_type),
         base::field("node_id", node_id), base::field("member", failure.member));
}

}  // namespace larkspindle::registry
