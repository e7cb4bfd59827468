#pragma once

// What a manifest's plugin spec names: a local file or folder, a repository release on the
// code-hosting service (by owner/repo, or by name in the canonical organisation), or a direct URL.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "larkspindle/manifest/plugin_entry.h"
#include "larkspindle/plugins/resolve_error.h"

namespace larkspindle::plugins {

// The organisation the "name[@version]" shorthand refers to.
inline constexpr std::string_view kCanonicalOrg = "Larkspindle-SDK";
inline constexpr std::string_view kLatestVersion = "latest";

struct LocalLocator {
  std::string path;  // resolved against the resolver's base folder
  bool operator==(const LocalLocator&) const = default;
};
struct NamedLocator {
  std::string name;
  std::string version;  // never empty; "latest" when the plugin entry gives none
  bool operator==(const NamedLocator&) const = default;
};
struct RepoLocator {
  std::string owner;
  std::string repo;
  std::string version;
  bool operator==(const RepoLocator&) const = default;
};
struct UrlLocator {
  std::string url;
  std::optional<std::string> sha256;
  bool operator==(const UrlLocator&) const = default;
};

using PluginLocator = std::variant<LocalLocator, NamedLocator, RepoLocator, UrlLocator>;

// The grammar of the short text form.
std::expected<PluginLocator, ResolveError> parse_plugin_spec_string(std::string_view text);
// A short text, or an explicit record with exactly one of url, name and path.
std::expected<PluginLocator, ResolveError> classify_plugin_spec(const manifest::PluginSpec& spec);

// Whether the text ends in ".so", ".dylib" or ".dll", ignoring case.
bool has_library_extension(std::string_view text);

}  // namespace larkspindle::plugins
