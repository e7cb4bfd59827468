#include "larkspindle/pyenv/env_vars.h"

#include "larkspindle/base/env.h"

namespace larkspindle::pyenv {

std::string trim_blank(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto b = text.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return std::string(text.substr(b, text.find_last_not_of(kBlank) - b + 1));
}

std::optional<std::string> python_client_source() {
  auto v = base::env_utf8("LARKSPINDLE_PYTHON_SRC");
  if (!v) return std::nullopt;
  std::string t = trim_blank(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace larkspindle::pyenv
