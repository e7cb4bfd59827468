#pragma once

// The environment variables the managed environments read, and the text rule they share.

#include <optional>
#include <string>
#include <string_view>

namespace larkspindle::pyenv {

// `text` without ASCII white space at either end.
std::string trim_blank(std::string_view text);
// LARKSPINDLE_PYTHON_SRC, trimmed, when that is not empty: the local Python client's sources.
std::optional<std::string> python_client_source();

}  // namespace larkspindle::pyenv
