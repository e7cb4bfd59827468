/*
 * Turns the text or record of a plugin entry into one of the four locator kinds, touching neither
 * disk nor network. classify_plugin_spec is the entry for a whole spec: a short text, or a
 * record's `name`, goes on to parse_plugin_spec_string, while a record's `url` or `path` is taken
 * as it stands. The parser tries URL, then local path, then owner/repo, then bare name, and this
 * order decides texts that fit several forms.
 */
#include "larkspindle/plugins/plugin_locator.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "larkspindle/base/text.h"
#include "larkspindle/base/unicode.h"

namespace larkspindle::plugins {

namespace {

bool starts_with(std::string_view t, std::string_view p) { return t.substr(0, p.size()) == p; }

// Accepts letters and digits of any script plus '-', '.' and '_'. Empty text passes, so the caller
// must rule it out first.
bool is_name(std::string_view t) {
  const auto* s = reinterpret_cast<const uint8_t*>(t.data());
  const int32_t n = static_cast<int32_t>(t.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);  // NOLINT(bugprone-inc-dec-in-conditions): ICU's own macro
    // U8_NEXT yields a negative code point for malformed UTF-8, which makes the whole name
    // invalid.
    if (c < 0) return false;
    if (c == '-' || c == '.' || c == '_') continue;
    if (!base::is_alphanumeric(static_cast<char32_t>(c))) return false;
  }
  return true;
}

// Splits at the first slash and refuses a second one. Trailing slashes go first, so "owner/repo/"
// is accepted, while "owner/" becomes "owner" and fails; the error then names "owner@latest", the
// stripped text joined to the version.
std::expected<PluginLocator, ResolveError> parse_owner_repo(std::string_view text,
                                                            std::string_view version) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  auto fail = [&] {
    return std::unexpected(ResolveError::unrecognized_spec(fmt::format("{}@{}", text, version)));
  };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  auto owner = base::trim_white_space(text.substr(0, slash));
  auto repo = base::trim_white_space(text.substr(slash + 1));
  if (owner.empty() || repo.empty() || repo.find('/') != std::string_view::npos) return fail();
  return RepoLocator{std::string(owner), std::string(repo), std::string(version)};
}

}  // namespace

bool has_library_extension(std::string_view text) {
  // Only ASCII letters fold onto the ASCII suffix letters (the few non-ASCII capitals whose
  // lower case is ASCII are none of "s o d y l i b"), so ASCII folding gives the same answer as
  // full Unicode lower-casing.
  const std::string lower = base::ascii_lower(text);
  // The size test must come first: for "so" the offset 2 - 3 would wrap around and compare would
  // throw.
  for (std::string_view ext : {".so", ".dylib", ".dll"})
    if (lower.size() >= ext.size() &&
        lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0)
      return true;
  return false;
}

std::expected<PluginLocator, ResolveError> parse_plugin_spec_string(std::string_view text) {
  const std::string_view t = base::trim_white_space(text);
  if (t.empty()) return std::unexpected(ResolveError::empty_spec());
  if (starts_with(t, "http://") || starts_with(t, "https://"))
    return UrlLocator{std::string(t), {}};
  // Paths and URLs are recognised before the at-sign split, so an "@" inside them means nothing.
  if (t == "." || t == ".." || starts_with(t, "./") || starts_with(t, "../") ||
      starts_with(t, "/") || has_library_extension(t))
    return LocalLocator{std::string(t)};

  std::string_view name = t;
  std::string_view version = kLatestVersion;
  // The first at-sign splits, so any later one stays in the version.
  if (auto at = t.find('@'); at != std::string_view::npos) {
    name = base::trim_white_space(t.substr(0, at));
    version = base::trim_white_space(t.substr(at + 1));
    if (name.empty() || version.empty()) return std::unexpected(ResolveError::unrecognized_spec(t));
  }
  const std::string host_prefix = fmt::format("{}/", kCodeHostWebHost);
  if (name.size() >= host_prefix.size() && starts_with(name, host_prefix))
    return parse_owner_repo(name.substr(host_prefix.size()), version);
  if (name.find('/') != std::string_view::npos) return parse_owner_repo(name, version);
  if (!is_name(name)) return std::unexpected(ResolveError::unrecognized_spec(t));
  return NamedLocator{std::string(name), std::string(version)};
}

std::expected<PluginLocator, ResolveError> classify_plugin_spec(const manifest::PluginSpec& spec) {
  if (const std::string* text = spec.short_form()) return parse_plugin_spec_string(*text);
  const manifest::PluginSpecExplicit& e = *spec.explicit_form();
  // Counts fields that are present, even when their text is empty.
  const int given = int(e.url.has_value()) + int(e.name.has_value()) + int(e.path.has_value());
  if (given != 1)
    return std::unexpected(ResolveError::explicit_spec_conflict(
        e.url.has_value(), e.name.has_value(), e.path.has_value()));
  if (e.path) return LocalLocator{*e.path};
  if (e.url) return UrlLocator{*e.url, e.sha256};
  auto located = e.version ? parse_plugin_spec_string(fmt::format("{}@{}", *e.name, *e.version))
                           : parse_plugin_spec_string(*e.name);
  // A `name` that holds a URL keeps the entry's pinned digest: dropping it would load the
  // download unverified.
  if (located)
    if (auto* url = std::get_if<UrlLocator>(&*located)) url->sha256 = e.sha256;
  return located;
}

}  // namespace larkspindle::plugins
