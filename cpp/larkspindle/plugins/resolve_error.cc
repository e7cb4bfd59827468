/*
 * Builds the failure values of plugin resolution. Each factory fills a fixed text with its
 * arguments and pairs it with one kind through a shared helper, so callers can branch on the kind
 * and show the message unchanged. The factories only describe a failure: they test no condition
 * and touch no file or network. A separate conversion wraps the finished message for the session.
 */
#include "larkspindle/plugins/resolve_error.h"

#include <fmt/format.h>

namespace larkspindle::plugins {

namespace {
// Takes the message by value and moves it, so the formatted text is not copied on its way into the
// result.
ResolveError make(ResolveError::Kind kind, std::string message) {
  return ResolveError{kind, std::move(message)};
}
using K = ResolveError::Kind;
}  // namespace

// Only the text crosses over; the kind is dropped, so code that needs to branch on it must do so
// before this call.
types::Error to_session_error(const ResolveError& error) {
  return types::Error::manifest(fmt::format("plugin resolution failed: {}", error.message));
}

ResolveError ResolveError::empty_spec() {
  return make(K::kEmptySpec, "plugin spec is empty (no value)");
}

// The spec fills the first placeholder and the host the second, so the list of forms shows
// `github.com/owner/repo[@version]`.
ResolveError ResolveError::unrecognized_spec(std::string_view spec) {
  return make(K::kUnrecognizedSpec,
              fmt::format("plugin spec '{}' has no recognizable form. Expected one of: local path "
                          "('./foo.so', '/abs/foo.so'), '{}/owner/repo[@version]', "
                          "'owner/repo[@version]', or canonical-org shorthand 'name[@version]'.",
                          spec, kCodeHostWebHost));
}

// The flags say which keys were given and print as true or false. Both none and several set are
// covered: url and path together read "got url=true, name=false, path=true".
ResolveError ResolveError::explicit_spec_conflict(bool url, bool name, bool path) {
  return make(K::kExplicitSpecConflict,
              fmt::format("explicit plugin spec must have exactly one of `url`, `name`, or `path` "
                          "(got url={}, name={}, path={})",
                          url, name, path));
}

ResolveError ResolveError::local_not_found(std::string_view path, std::string_view base) {
  return make(
      K::kLocalNotFound,
      fmt::format("local plugin file not found: {} (resolved against base {})", path, base));
}

// For a request that failed without a status to report; the case with a status is http_status.
ResolveError ResolveError::http_transport(std::string_view url, std::string_view error) {
  return make(K::kHttpTransport, fmt::format("HTTP error fetching {}: {}", url, error));
}

// The body goes in whole, with no shortening, so the message grows with the response.
ResolveError ResolveError::http_status(int status, std::string_view url, std::string_view body) {
  return make(K::kHttpStatus, fmt::format("HTTP {} fetching {}: {}", status, url, body));
}

ResolveError ResolveError::release_manifest_invalid(std::string_view url, std::string_view error) {
  return make(
      K::kReleaseManifestInvalid,
      fmt::format("release-manifest.json at {} couldn't be parsed: {}. Plugin author should "
                  "publish a release-manifest.json matching the schema in "
                  "`larkspindle_core::loadable::resolver::ReleaseManifest`.",
                  url, error));
}

// Lists the keys that do exist, so a reader can tell a missing build from a differently spelled
// platform. Two keys give `["aarch64-macos", "x86_64-linux"]` in the order passed in, and an empty
// list gives `[]`.
ResolveError ResolveError::platform_missing(std::string_view url, std::string_view platform,
                                            const std::vector<std::string>& available) {
  std::string list = "[";
  for (std::size_t i = 0; i < available.size(); ++i) {
    // The separator goes before every item but the first, so none trails at the end.
    if (i) list += ", ";
    list += debug_quoted(available[i]);
  }
  list += "]";
  return make(
      K::kPlatformMissing,
      fmt::format("release-manifest.json at {} has no entry for the current platform {}. "
                  "Available platforms: {}. The plugin author needs to add a build for this "
                  "platform, or you can override with an explicit local path.",
                  url, debug_quoted(platform), list));
}

// All four arguments have the same type, so a swapped pair would still compile; the expected
// digest comes before the computed one.
ResolveError ResolveError::checksum_mismatch(std::string_view file, std::string_view url,
                                             std::string_view expected, std::string_view actual) {
  return make(
      K::kChecksumMismatch,
      fmt::format("downloaded {} (from {}) failed SHA256 verification. Expected {}, got {}. "
                  "The release binary may be corrupt or tampered with — refusing to dlopen.",
                  file, url, expected, actual));
}

// There is no path argument, so a path the user should see must already be part of the error text.
ResolveError ResolveError::cache_io(std::string_view error) {
  return make(K::kCacheIo, fmt::format("filesystem error in plugin cache: {}", error));
}

// The release is always named "latest" in the text, and the URL is repeated at the end so the
// response can be looked up.
ResolveError ResolveError::missing_tag_name(std::string_view owner, std::string_view repo,
                                            std::string_view url) {
  return make(
      K::kMissingTagName,
      fmt::format("GitHub release lookup for {}/{} at {} returned no `tag_name` field — API "
                  "response shape unexpected. URL: {}",
                  owner, repo, "latest", url));
}

ResolveError ResolveError::plugin_toml_invalid(std::string_view location, std::string_view error) {
  return make(K::kPluginTomlInvalid,
              fmt::format("plugin.toml at {} couldn't be parsed: {}", location, error));
}

ResolveError ResolveError::tarball_extraction(std::string_view url, std::string_view error) {
  return make(K::kTarballExtraction,
              fmt::format("tarball extraction failed for {}: {}", url, error));
}

// `what` is a bare noun placed before the value. Quoting the value escapes control characters, so
// they show up in the message instead of acting on the terminal.
ResolveError ResolveError::unsafe_name(std::string_view what, std::string_view value) {
  return make(K::kUnsafeName,
              fmt::format("refusing plugin {} {}: it must be one plain file name (no '/', '\\', "
                          "'.', '..', NUL or control characters) so that it stays inside the "
                          "plugin cache",
                          what, debug_quoted(value)));
}

// Names both ways out, a digest or an https URL, because either one makes the download verifiable.
ResolveError ResolveError::insecure_url(std::string_view url) {
  return make(K::kInsecureUrl,
              fmt::format("refusing to download plugin {} without a `sha256`: a plain http:// "
                          "download cannot be verified. Give the expected `sha256` or use https://",
                          url));
}

}  // namespace larkspindle::plugins
