#pragma once

// The one failure value of plugin resolution. Each kind renders its fixed message; callers show
// `message` (the session wraps it as "plugin resolution failed: {}").

#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/types/debug_text.h"
#include "larkspindle/types/error.h"

namespace larkspindle::plugins {

struct ResolveError {
  enum class Kind {
    kEmptySpec,
    kUnrecognizedSpec,
    kExplicitSpecConflict,
    kLocalNotFound,
    kHttpTransport,
    kHttpStatus,
    kReleaseManifestInvalid,
    kPlatformMissing,
    kChecksumMismatch,
    kCacheIo,
    kMissingTagName,
    kPluginTomlInvalid,
    kTarballExtraction,
    // A name from outside (owner, repo, tag, asset or URL file name) that is not one plain path
    // component, so it could place files outside the plugin cache.
    kUnsafeName,
    // A download that cannot be verified: a plain-http URL without an expected digest.
    kInsecureUrl,
  };

  Kind kind = Kind::kCacheIo;
  std::string message;

  static ResolveError empty_spec();
  static ResolveError unrecognized_spec(std::string_view spec);
  static ResolveError explicit_spec_conflict(bool url, bool name, bool path);
  static ResolveError local_not_found(std::string_view path, std::string_view base);
  static ResolveError http_transport(std::string_view url, std::string_view error);
  static ResolveError http_status(int status, std::string_view url, std::string_view body);
  static ResolveError release_manifest_invalid(std::string_view url, std::string_view error);
  static ResolveError platform_missing(std::string_view url, std::string_view platform,
                                       const std::vector<std::string>& available);
  static ResolveError checksum_mismatch(std::string_view file, std::string_view url,
                                        std::string_view expected, std::string_view actual);
  static ResolveError cache_io(std::string_view error);
  static ResolveError missing_tag_name(std::string_view owner, std::string_view repo,
                                       std::string_view url);
  static ResolveError plugin_toml_invalid(std::string_view location, std::string_view error);
  static ResolveError tarball_extraction(std::string_view url, std::string_view error);
  static ResolveError unsafe_name(std::string_view what, std::string_view value);
  static ResolveError insecure_url(std::string_view url);
};

// How a session reports a failed resolution: a Manifest error "plugin resolution failed: {}".
types::Error to_session_error(const ResolveError& error);

// The code-hosting service's web host, as a "{host}/owner/repo" spec may begin with it.
inline constexpr std::string_view kCodeHostWebHost = "github.com";

// A text in double quotes with '"', '\\' and control characters escaped.
using types::debug_quoted;

}  // namespace larkspindle::plugins
