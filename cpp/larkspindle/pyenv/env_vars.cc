/*
 * Reads one environment variable and treats an unset value and a blank one alike, as absent.
 */
#include "larkspindle/pyenv/env_vars.h"

#include "larkspindle/base/env.h"
#include "larkspindle/base/text.h"

namespace larkspindle::pyenv {

std::optional<std::string> python_client_source() {
  auto v = base::env_utf8("LARKSPINDLE_PYTHON_SRC");
  if (!v) return std::nullopt;
  std::string t(base::trim_ascii(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace larkspindle::pyenv
