#pragma once

// The environment variables the managed environments read.

#include <optional>
#include <string>
#include <string_view>

namespace larkspindle::pyenv {

// LARKSPINDLE_PYTHON_SRC, trimmed, when that is not empty: the local Python client's sources.
std::optional<std::string> python_client_source();

}  // namespace larkspindle::pyenv
