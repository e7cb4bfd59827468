/*
 * Names, serialises and prints a control message by looking at which alternative its variant
 * holds. Writing JSON and debug text happens here by visiting the variant, while reading JSON is
 * handed to the generic reader.
 */
#include "larkspindle/types/control_message.h"

#include <fmt/format.h>

#include "larkspindle/types/json_form.h"

namespace larkspindle::types {
std::string_view ControlMessageType::name() const {
  // The variant's index selects the name, so the name array must keep the order of the variant's
  // alternatives.
  return kControlMessageTypeNames[value.index()];
}

nlohmann::json ControlMessageType::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["type"] = std::string(name());
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The last branch takes whatever the earlier ones don't name, so a new alternative needs
        // its own branch here and in debug().
        if constexpr (std::is_same_v<T, CancelSpeculation>) {
          j["from_timestamp"] = v.from_timestamp;
          j["to_timestamp"] = v.to_timestamp;
        } else if constexpr (std::is_same_v<T, BatchHint>) {
          j["suggested_batch_size"] = v.suggested_batch_size;
        } else {
          j["deadline_us"] = v.deadline_us;
        }
      },
      value);
  return j;
}

base::JsonResult<ControlMessageType> ControlMessageType::from_json(const nlohmann::json& j) {
  // The accepted forms and error texts come from the type's descriptor in json_form.h.
  return base::read_json_value<ControlMessageType>(j);
}

std::string ControlMessageType::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, CancelSpeculation>) {
          return fmt::format("CancelSpeculation {{ from_timestamp: {}, to_timestamp: {} }}",
                             v.from_timestamp, v.to_timestamp);
        } else if constexpr (std::is_same_v<T, BatchHint>) {
          return fmt::format("BatchHint {{ suggested_batch_size: {} }}", v.suggested_batch_size);
        } else {
          return fmt::format("DeadlineWarning {{ deadline_us: {} }}", v.deadline_us);
        }
      },
      value);
}

}  // namespace larkspindle::types
