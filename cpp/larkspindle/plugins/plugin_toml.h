#pragma once

// The description file at the root of a plugin's source tree, "plugin.toml": who the plugin is,
// which language it is written in and, for Python plugins, where its code lives and which node
// types it offers. Read by the resolver for downloaded releases and for local plugin folders.

#include <toml++/toml.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspindle::plugins {

enum class PluginLanguage { kPython, kRust };

// "python" or "rust".
std::string_view plugin_language_name(PluginLanguage language);

struct PluginMeta {
  std::string name;
  std::string version;  // as written; no version syntax is imposed
  PluginLanguage language = PluginLanguage::kRust;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> license;
};

inline constexpr std::string_view kDefaultModuleRoot = ".";

struct PluginPythonMeta {
  std::string entry_module;
  std::vector<std::string> node_types;
  std::vector<std::string> requires_;  // the `requires` key (a C++ keyword)
  std::string module_root{kDefaultModuleRoot};
};

struct PluginRustMeta {
  std::vector<std::string> node_types;
  std::optional<std::string> asset_pattern;
};

struct PluginToml {
  PluginMeta plugin;
  std::optional<PluginPythonMeta> python;
  std::optional<PluginRustMeta> rust;
  // Every other top-level key with its value as read.
  toml::table extra;
};

struct PluginTomlError {
  enum class Kind { kInvalidToml, kMissingPythonTable, kEmptyPythonNodeTypes };
  Kind kind = Kind::kInvalidToml;
  // For kInvalidToml: the reader's report (position, the offending line, the field-level
  // message).
  std::string detail;

  // The display text: "plugin.toml is not valid TOML: {detail}" or the fixed texts of the two
  // [python] rules.
  std::string message() const;
};

// Reads the whole file text. No side effects.
std::expected<PluginToml, PluginTomlError> parse_plugin_toml(std::string_view text);

}  // namespace larkspindle::plugins
