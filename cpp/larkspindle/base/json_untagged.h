#pragma once

// Untagged enums (the first alternative that reads) for the record readers (see json_record.h).

#include <functional>
#include <string>
#include <vector>

#include "larkspindle/base/json_codec.h"

namespace larkspindle::base {

// ---- untagged enums -----------------------------------------------------------------------------

// Tries each alternative in order on the whole value; none fits: "data did not match any variant
// of untagged enum {Name}".
template <class T>
class JsonUntagged {
 public:
  explicit JsonUntagged(std::string name) : name_(std::move(name)) {}

  template <JsonReadable P>
  JsonUntagged& alternative(std::function<T(P&&)> make) {
    alternatives_.push_back([make = std::move(make)](const nlohmann::json& j, T& out) -> bool {
      P payload{};
      if (!JsonCodec<P>::read(j, payload)) return false;
      out = make(std::move(payload));
      return true;
    });
    return *this;
  }

  JsonResult<void> read(JsonTextReader& r, T& out) const {
    auto v = r.parse_value();
    if (!v) return std::unexpected(std::move(v.error()));
    return read(*v, out);
  }
  JsonResult<void> read(const nlohmann::json& j, T& out) const {
    for (const auto& alt : alternatives_) {
      T value{};
      if (alt(j, value)) {
        out = std::move(value);
        return {};
      }
    }
    return std::unexpected(
        json_custom_error("data did not match any variant of untagged enum " + name_));
  }

 private:
  std::string name_;
  std::vector<std::function<bool(const nlohmann::json&, T&)>> alternatives_;
};

}  // namespace larkspindle::base
