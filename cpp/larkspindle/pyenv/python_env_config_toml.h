#pragma once

// Reading `PythonEnvConfig` from the `python_env` value of runtime.toml.

#include <toml++/toml.h>

#include <string>

#include "larkspindle/pyenv/python_env_config.h"
#include "larkspindle/types/error.h"

namespace larkspindle::pyenv {

// A table (missing keys take the defaults, unknown keys are skipped) or an array of the values
// in field order (trailing ones may be left off). The error is a ConfigError whose text is the
// bare reason, e.g. "unknown variant `Global`, expected one of `global`, `per_pipeline`,
// `per_node`".
types::Result<PythonEnvConfig> python_env_config_from_toml(const toml::node& node);

}  // namespace larkspindle::pyenv
