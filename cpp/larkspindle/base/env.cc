#include "larkspindle/base/env.h"

#include <cstdlib>

#include "larkspindle/base/utf8.h"

namespace larkspindle::base {

std::optional<std::string> env_text(std::string_view name) {
  // getenv needs a terminated name; the copy also keeps a name with an embedded NUL from
  // matching a shorter variable.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_utf8(std::string_view name) {
  std::optional<std::string> value = env_text(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace larkspindle::base
