#pragma once

// The network and disk pieces of remote plugin resolution: the code-hosting service's endpoint
// bases (overridable through LARKSPINDLE_GITHUB_*_BASE), the URL templates, the resolver's HTTP
// client and downloads, digests, the cache layout, the platform key, and the safety rules for
// writing into the cache (plain names only, write-then-rename, one resolver per cache entry).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/base/clock.h"
#include "larkspindle/base/task.h"
#include "larkspindle/plugins/resolve_error.h"

namespace larkspindle::plugins {

template <class T>
using ResolveResult = std::expected<T, ResolveError>;

// ---- endpoints ----

// Read from the environment at each call; an unset (or non-UTF-8) variable gives the built-in
// default, a set one is used exactly as written (even empty, even with a trailing "/").
std::string github_release_base();   // LARKSPINDLE_GITHUB_RELEASE_BASE: release index and assets
std::string github_codeload_base();  // LARKSPINDLE_GITHUB_CODELOAD_BASE: tag source archives
std::string github_api_base();       // LARKSPINDLE_GITHUB_API_BASE: latest-release lookup
std::string github_raw_base();       // LARKSPINDLE_GITHUB_RAW_BASE: plugin.toml probe

std::string latest_release_url(std::string_view owner, std::string_view repo);
std::string plugin_toml_url(std::string_view owner, std::string_view repo, std::string_view tag);
std::string source_archive_url(std::string_view owner, std::string_view repo, std::string_view tag);
std::string release_asset_url(std::string_view owner, std::string_view repo, std::string_view tag,
                              std::string_view file);

// Percent-encodes every byte outside the URL's unreserved set (letters, digits, "-", ".", "_",
// "~"), so an owner, repository, tag or file name is always exactly one path segment.
std::string url_path_segment(std::string_view text);

// ---- limits ----

// How much one resolution may bring onto the disk. Read from the environment at each call; an
// unset or unreadable value gives the default.
struct PluginFetchLimits {
  // LARKSPINDLE_PLUGIN_MAX_DOWNLOAD_BYTES: one download (archive, library, index, plugin.toml).
  std::uint64_t max_download_bytes = std::uint64_t{512} << 20;
  // LARKSPINDLE_PLUGIN_MAX_UNPACKED_BYTES: the file content one source archive unpacks to
  // (256 MiB by default: far more than any plugin's sources, far less than a disk).
  std::uint64_t max_unpacked_bytes = std::uint64_t{256} << 20;
  // LARKSPINDLE_PLUGIN_MAX_UNPACKED_ENTRIES: the entries (files, folders, links) one source
  // archive may hold, so that millions of empty files cannot fill the cache with inodes.
  std::uint64_t max_unpacked_entries = 100000;
};
inline constexpr std::string_view kMaxDownloadEnv = "LARKSPINDLE_PLUGIN_MAX_DOWNLOAD_BYTES";
inline constexpr std::string_view kMaxUnpackedEnv = "LARKSPINDLE_PLUGIN_MAX_UNPACKED_BYTES";
inline constexpr std::string_view kMaxUnpackedEntriesEnv =
    "LARKSPINDLE_PLUGIN_MAX_UNPACKED_ENTRIES";
// Bytes of an error answer's body kept (in memory and in the error text).
inline constexpr std::size_t kMaxErrorBodyBytes = 4096;
PluginFetchLimits plugin_fetch_limits();

// ---- HTTP ----

inline constexpr std::string_view kResolverUserAgent = "larkspindle-core/0.4.0 plugin-resolver";

// The settings every resolver request is sent with.
struct ResolverHttpClient {
  std::string user_agent{kResolverUserAgent};
  base::Duration timeout = std::chrono::seconds(60);  // from sending to the end of the body
  std::uint64_t max_body_bytes = PluginFetchLimits{}.max_download_bytes;
};

ResolveResult<ResolverHttpClient> build_resolver_http_client();

// GET `url`: the whole body on 2xx; HttpTransport when the exchange fails; HttpStatus with the
// body text ("<no body>" when it cannot be read) otherwise.
base::Task<ResolveResult<std::string>> fetch_bytes(ResolverHttpClient client, std::string url);

// As fetch_bytes, but a 404 answer gives none.
base::Task<ResolveResult<std::optional<std::string>>> fetch_bytes_or_absent(
    ResolverHttpClient client, std::string url);

// A download streamed into a temporary file: removed again when dropped, unless committed.
class DownloadedFile {
 public:
  DownloadedFile(std::filesystem::path path, std::string sha256)
      : path_(std::move(path)), sha256_(std::move(sha256)) {}
  DownloadedFile(DownloadedFile&& other) noexcept;
  DownloadedFile& operator=(DownloadedFile&&) = delete;
  ~DownloadedFile();

  const std::filesystem::path& path() const { return path_; }
  const std::string& sha256() const { return sha256_; }  // of the whole body, lower-case hex
  // Renames the file to `target` (applying `mode` first); afterwards nothing is removed.
  ResolveResult<void> commit_to(const std::filesystem::path& target,
                                std::optional<mode_t> mode = std::nullopt);

 private:
  friend base::Task<ResolveResult<DownloadedFile>> download_to_file(ResolverHttpClient client,
                                                                    std::string url,
                                                                    std::filesystem::path dir);
  std::filesystem::path path_;
  std::string sha256_;
};

// GET `url` with the body written to a new temporary file in `dir` as it arrives (hashed on the
// way), so large downloads never sit in memory. Errors as fetch_bytes; a body larger than the
// client's max_body_bytes fails with HttpTransport naming the limit.
base::Task<ResolveResult<DownloadedFile>> download_to_file(ResolverHttpClient client,
                                                           std::string url,
                                                           std::filesystem::path dir);

// Looks up the tag of the repository's latest release (never cached).
base::Task<ResolveResult<std::string>> latest_release_tag(ResolverHttpClient client,
                                                          std::string owner, std::string repo);

// ---- digests ----

std::string sha256_hex(std::string_view bytes);
ResolveResult<std::string> file_sha256_hex(const std::filesystem::path& path);
// Same length and equal after folding ASCII A-Z to lower case; `expected` is used as written.
bool digest_matches(std::string_view expected, std::string_view actual);

// ---- cache ----

// base_dir / "larkspindle-plugins/cache".
std::filesystem::path plugin_cache_dir(const std::filesystem::path& base_dir);
// Architecture and operating system of this build, e.g. "x86_64-linux".
std::string plugin_platform_tag();
// Creates the folder and its missing parents with mode 0755 whatever the umask (the cache check
// refuses folders others may write to); an existing folder is success and keeps its mode.
ResolveResult<void> create_dir_all(const std::filesystem::path& path);

// The cache folder name of a release: the parts joined by "_", each with "%" written "%25" and
// "_" written "%5F", so different (owner, repo, tag) never share a folder; names without "_"
// and "%" keep the plain "{owner}_{repo}_{tag}" form. (A prebuilt library's folder appends
// "_{platform}" unescaped: it is our own key and always the last part.)
std::string release_folder_name(std::initializer_list<std::string_view> parts);

// Refuses a cache that someone else could have filled: `cache` and every folder above it up to
// and including `base` must be owned by this user (or root) and writable by nobody else (a
// sticky folder such as /tmp is accepted as `base` itself only).
ResolveResult<void> check_cache_ownership(const std::filesystem::path& cache,
                                          const std::filesystem::path& base);

// Files the resolver downloaded may be reused only while their content is what was
// downloaded: the digest is recorded beside the file (".{name}.sha256") when it is written.
ResolveResult<void> record_digest(const std::filesystem::path& file, std::string_view digest);
// True when `file` exists and its content has the digest recorded beside it.
bool matches_recorded_digest(const std::filesystem::path& file);
// Writes `bytes` atomically, then records their digest.
ResolveResult<void> write_recorded(const std::filesystem::path& file, std::string_view bytes,
                                   std::optional<mode_t> mode = std::nullopt);

// `value` must be one plain path component: not empty, not "." or "..", and without "/", "\\",
// NUL or control characters. Names from outside (spec, service answers, index entries, URLs)
// go through this before they are joined onto a cache folder. `what` names it in the error.
ResolveResult<void> check_plain_name(std::string_view what, std::string_view value);

// The file name a URL download is stored under: the text after the last "/" of the URL with
// its query and fragment removed; "plugin.bin" when that is empty.
std::string url_file_name(std::string_view url);

// Writes `bytes` to a temporary file beside `path` and renames it into place, so `path` is
// either absent, the old content, or complete. `mode` is applied before the rename.
ResolveResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                      std::optional<mode_t> mode = std::nullopt);

// An exclusive lock on one cache entry, held until destroyed. It serialises resolvers of the
// same entry in this process and in others (an advisory lock on "{entry}.lock").
class CacheEntryLock {
 public:
  ~CacheEntryLock();
  CacheEntryLock(const CacheEntryLock&) = delete;
  CacheEntryLock& operator=(const CacheEntryLock&) = delete;

  // Waits (on the blocking pool, so no worker thread stalls) until the entry is free.
  static base::Task<ResolveResult<std::shared_ptr<CacheEntryLock>>> acquire(
      std::filesystem::path entry);

  explicit CacheEntryLock(int fd) : fd_(fd) {}

 private:
  int fd_;
};

}  // namespace larkspindle::plugins
