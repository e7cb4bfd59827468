/*
 * Builds a PythonEnvConfig either from process environment variables or from a TOML value. Both
 * ways start from the defaults, so whatever the source leaves out keeps its default. The TOML side
 * runs on one list of key and reader pairs: a table is looked up by key, an array by position, and
 * the first reader that fails ends the whole read with its error. The environment side cannot
 * fail; an unknown mode is only logged.
 */
#include "larkspindle/pyenv/python_env_config.h"

#include <fmt/format.h>

#include <cstdlib>

#include "larkspindle/base/env.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/text.h"
#include "larkspindle/pyenv/python_env_config_toml.h"

namespace larkspindle::pyenv {

namespace {

// A name's position is its enum value, and the conversions below cast between the two, so the
// order must match PythonEnvMode.
constexpr std::string_view kModeNames[] = {"system", "managed", "managed_with_python"};
// Used for the error text only; the scope itself is parsed by manifest::env_scope_from_name, so
// both must list the same names.
constexpr std::string_view kScopeNames[] = {"global", "per_pipeline", "per_node"};

// A value of the python_env table that cannot be read: a configuration error with the reason.
std::unexpected<types::Error> bad(std::string reason) {
  return std::unexpected(types::Error::config(std::move(reason)));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string list;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    list += fmt::format("{}`{}`", i == 0 ? "" : ", ", expected[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", name, list);
}

// A name, or a table with exactly one entry whose key is the name.
types::Result<std::string> variant_name(const toml::node& n) {
  if (auto s = n.value<std::string>(); s && n.is_string()) return *s;
  if (const auto* t = n.as_table()) {
    if (t->empty()) return bad("expected table with exactly 1 entry, found empty table");
    if (t->size() != 1) {
      return bad(fmt::format("expected table with exactly 1 entry, found {} entries", t->size()));
    }
    // For { managed_with_python = {} } this gives "managed_with_python"; the value under the key
    // is not looked at.
    return std::string(t->begin()->first.str());
  }
  return bad("invalid type: expected string or map");
}

using Reader = types::Result<void> (*)(const toml::node&, PythonEnvConfig&);

types::Result<void> read_mode(const toml::node& n, PythonEnvConfig& c) {
  auto name = variant_name(n);
  if (!name) return std::unexpected(std::move(name.error()));
  auto mode = python_env_mode_from_name(*name);
  if (!mode) return bad(unknown_variant(*name, kModeNames));
  c.mode = *mode;
  return {};
}
types::Result<void> read_scope(const toml::node& n, PythonEnvConfig& c) {
  auto name = variant_name(n);
  if (!name) return std::unexpected(std::move(name.error()));
  auto scope = manifest::env_scope_from_name(*name);
  if (!scope) return bad(unknown_variant(*name, kScopeNames));
  c.scope = *scope;
  return {};
}
types::Result<void> read_version(const toml::node& n, PythonEnvConfig& c) {
  if (!n.is_string()) return bad("invalid type for `python_version`: expected a string");
  c.python_version = *n.value<std::string>();
  return {};
}
types::Result<void> read_max(const toml::node& n, PythonEnvConfig& c) {
  auto v = n.value<std::int64_t>();
  // The is_integer test is needed because value<std::int64_t>() also converts a whole float such
  // as 8.0. Negative numbers must be stopped here: the cast below would turn -1 into a huge limit.
  if (!n.is_integer() || !v || *v < 0) {
    return bad("invalid value for `max_cached_envs`: expected a non-negative integer");
  }
  c.max_cached_envs = static_cast<std::size_t>(*v);
  return {};
}
types::Result<void> read_cache_dir(const toml::node& n, PythonEnvConfig& c) {
  if (!n.is_string()) return bad("invalid type for `cache_dir`: expected a string");
  c.cache_dir = *n.value<std::string>();
  return {};
}
types::Result<void> read_base_deps(const toml::node& n, PythonEnvConfig& c) {
  const auto* arr = n.as_array();
  if (arr == nullptr) return bad("invalid type for `base_deps`: expected a sequence");
  // Collected aside, so that a wrong element leaves the configuration untouched.
  std::vector<std::string> deps;
  for (const auto& e : *arr) {
    if (!e.is_string()) return bad("invalid type for `base_deps`: expected strings");
    deps.push_back(*e.value<std::string>());
  }
  c.base_deps = std::move(deps);
  return {};
}

struct Field {
  std::string_view key;
  Reader read;
};
// The order is part of the array form: entry i reads element i. Moving an entry would change the
// meaning of existing arrays, so a new one belongs at the end.
constexpr Field kFields[] = {
    {"mode", read_mode},           {"scope", read_scope},         {"python_version", read_version},
    {"max_cached_envs", read_max}, {"cache_dir", read_cache_dir}, {"base_deps", read_base_deps}};

}  // namespace

std::string_view python_env_mode_name(PythonEnvMode mode) {
  return kModeNames[static_cast<std::size_t>(mode)];
}

// Case matters here. from_env does not use this function, as it accepts further spellings.
std::optional<PythonEnvMode> python_env_mode_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kModeNames); ++i) {
    if (kModeNames[i] == name) return static_cast<PythonEnvMode>(i);
  }
  return std::nullopt;
}

PythonEnvConfig PythonEnvConfig::from_env() {
  PythonEnvConfig c;
  if (auto v = base::env_utf8("PYTHON_ENV_MODE")) {
    // Lower-cased but not trimmed, so "UV" is accepted while " managed" falls through to the
    // warning.
    const std::string m = base::ascii_lower(*v);
    if (m == "system") {
      c.mode = PythonEnvMode::kSystem;
    } else if (m == "managed" || m == "uv") {
      c.mode = PythonEnvMode::kManaged;
    } else if (m == "managed_with_python" || m == "managed-with-python" || m == "uv_python" ||
               m == "uv-python") {
      c.mode = PythonEnvMode::kManagedWithPython;
    } else {
      LK_LOG(warn, kPyEnvTarget,
             "Ignoring unknown PYTHON_ENV_MODE; expected system, managed, or managed_with_python",
             base::field("value", m));
    }
  }
  // Trimming serves only the blank test; the value is stored with any spaces it has.
  if (auto v = base::env_utf8("PYTHON_VERSION"); v && !base::trim_ascii(*v).empty())
    c.python_version = *v;
  return c;
}

types::Result<PythonEnvConfig> python_env_config_from_toml(const toml::node& node) {
  PythonEnvConfig c;
  if (const auto* table = node.as_table()) {
    // Walks the known fields, not the table's keys. Unknown keys are therefore never seen, and
    // with several bad values the first in field order is reported, whatever their order in the
    // table.
    for (const auto& f : kFields) {
      if (const auto* n = table->get(f.key)) {
        if (auto ok = f.read(*n, c); !ok) return std::unexpected(std::move(ok.error()));
      }
    }
    return c;
  }
  if (const auto* arr = node.as_array()) {
    // Must come before the loop, which indexes kFields with the array's positions; a seventh value
    // would read past the six entries.
    if (arr->size() > std::size(kFields)) {
      return bad(fmt::format("invalid length {}, expected fewer elements in array", arr->size()));
    }
    for (std::size_t i = 0; i < arr->size(); ++i) {
      if (auto ok = kFields[i].read(*arr->get(i), c); !ok)
        return std::unexpected(std::move(ok.error()));
    }
    return c;
  }
  return bad("invalid type: expected struct PythonEnvConfig");
}

}  // namespace larkspindle::pyenv
