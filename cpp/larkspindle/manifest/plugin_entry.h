#pragma once

// One entry of a manifest's "plugins" list, as read and written. Classifying a spec into a
// local path, URL, repository or name, and resolving it, belong to the plugin layer; the
// record lives here because the manifest holds it.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

namespace larkspindle::manifest {

struct PluginSpecExplicit {
  std::optional<std::string> url;
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::optional<std::string> sha256;

  bool operator==(const PluginSpecExplicit&) const = default;
};

struct PluginSpec {
  // The short text form (kept exactly as read), or an explicit record.
  std::variant<std::string, PluginSpecExplicit> value;

  const std::string* short_form() const { return std::get_if<std::string>(&value); }
  const PluginSpecExplicit* explicit_form() const {
    return std::get_if<PluginSpecExplicit>(&value);
  }
  // The explicit record's sha256 when given; none for a short text.
  std::optional<std::string> expected_sha256() const;

  // A string for the short form; an object of the given keys for a record.
  nlohmann::json to_value() const;
  bool operator==(const PluginSpec&) const = default;
};

}  // namespace larkspindle::manifest
