/*
 * Reads the wall clock as unsigned Unix time and turns a status word into a JSON record for the
 * clients of a session. emit_system_status stamps the record with the current milliseconds and
 * hands it to the control on the system port. No state is kept here, so the calls need no order
 * among themselves.
 */
#include "larkspindle/session/system_status.h"

#include <chrono>
#include <string>

#include "larkspindle/control/session_control.h"
#include "larkspindle/node/node_context.h"

namespace larkspindle::session {

namespace {
template <class Unit>
std::uint64_t since_epoch(const base::Clock& clock) {
  const auto count =
      std::chrono::duration_cast<Unit>(clock.system_now().time_since_epoch()).count();
  // The count is signed; cast directly, -1 would become 18446744073709551615, a time far in the
  // future.
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}
}  // namespace

std::uint64_t wall_ms(const base::Clock& clock) {
  return since_epoch<std::chrono::milliseconds>(clock);
}

std::uint64_t wall_us(const base::Clock& clock) {
  return since_epoch<std::chrono::microseconds>(clock);
}

types::RuntimeData system_status_record(std::string_view status,
                                        std::optional<std::string_view> node_id,
                                        std::optional<std::string_view> message,
                                        std::uint64_t ts_ms) {
  types::JsonValue record = types::JsonValue::object();
  record["kind"] = "loading";
  record["status"] = std::string(status);
  if (node_id) record["node"] = std::string(*node_id);
  if (message) {
    record["message"] = std::string(*message);
  } else {
    record["message"] = nullptr;
  }
  record["ts_ms"] = ts_ms;
  return types::RuntimeData::json(std::move(record));
}

void emit_system_status(control::SessionControl* control, const base::Clock& clock,
                        std::string_view status, std::optional<std::string_view> node_id,
                        std::optional<std::string_view> message) {
  // Tested first, so without a control neither the clock is read nor a record built.
  if (control == nullptr) return;
  control->emit(node::kSystemPort, std::nullopt,
                system_status_record(status, node_id, message, wall_ms(clock)));
}

}  // namespace larkspindle::session
