#include "larkspindle/base/env.h"

#include <cstdlib>

#include "larkspindle/base/text.h"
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

std::optional<std::uint64_t> parse_unsigned_setting(std::optional<std::string_view> text,
                                                    std::uint64_t max) {
  if (!text) return std::nullopt;
  const auto value = parse_unsigned(*text, max);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace larkspindle::base
