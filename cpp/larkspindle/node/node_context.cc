/*
 * Builds the loading record and publishes it for a node through the session's control plane.
 * report_loading reads the context's clock, turns the time into epoch milliseconds and emits the
 * record on the system port under the node's own id.
 */
#include "larkspindle/node/node_context.h"

#include <chrono>
#include <utility>

namespace larkspindle::node {

RuntimeData loading_record(std::string_view node_id, std::string_view status,
                           std::string_view message, std::int64_t wall_ms) {
  types::JsonValue record = types::JsonValue::object();
  record["kind"] = "loading";
  record["status"] = std::string(status);
  record["node"] = std::string(node_id);
  record["message"] = std::string(message);
  record["ts_ms"] = wall_ms < 0 ? 0 : wall_ms;
  return RuntimeData::json(std::move(record));
}

BasicNodeContext::BasicNodeContext(std::string session_id, std::string node_id,
                                   std::shared_ptr<ControlPlane> control, base::Clock& clock)
    : session_id_(std::move(session_id)),
      node_id_(std::move(node_id)),
      control_(std::move(control)),
      clock_(&clock) {}

void BasicNodeContext::report_loading(std::string_view status, std::string_view message) const {
  // The control plane is optional, so without one the report is dropped before the clock is read.
  if (!control_) return;
  const auto since_epoch = clock_->system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  control_->emit(node_id_, kSystemPort, loading_record(node_id_, status, message, ms));
}

}  // namespace larkspindle::node
