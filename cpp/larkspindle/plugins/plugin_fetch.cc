/*
 * Builds GitHub addresses for plugin files, fetches them over HTTP with a size limit, and supplies
 * the file operations for caching them on disk. Requests pass through open_get; from there get
 * reads small answers into memory, while download_to_file streams to a temporary file and hashes
 * on the way. That file belongs to a DownloadedFile, which deletes it unless commit_to renames it
 * into place. Cached files can carry a digest record beside them, written by record_digest and
 * compared by matches_recorded_digest. The target folder must exist before a download, a write or
 * a lock, because only create_dir_all makes folders. CacheEntryLock keeps other resolvers off an
 * entry for as long as a reference to it lives.
 */
#include "larkspindle/plugins/plugin_fetch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "larkspindle/base/env.h"
#include "larkspindle/base/hash.h"
#include "larkspindle/base/http.h"
#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/text.h"
#include "larkspindle/types/utf8.h"

namespace larkspindle::plugins {

namespace fs = std::filesystem;

namespace {

std::string env_or(const char* name, std::string_view fallback) {
  return base::env_utf8(name).value_or(std::string(fallback));
}

// The body of an error answer as text, decoded by the charset the response declares.
std::string body_text(const base::HttpResponseHead& head, std::string_view body) {
  // UTF-8 is assumed when the header is missing or names no charset.
  std::string charset = "utf-8";
  if (auto ct = head.header("Content-Type")) {
    std::string lower = base::ascii_lower(*ct);
    // For `text/html; charset="ISO-8859-1"; x` the steps give `"iso-8859-1"; x`, then
    // `"iso-8859-1"` after the cut at the semicolon, then the bare name without quotes.
    // Lowercasing first makes both the search and the comparison below independent of case.
    if (auto pos = lower.find("charset="); pos != std::string::npos) {
      charset = lower.substr(pos + 8);
      if (auto end = charset.find_first_of("; "); end != std::string::npos) charset.resize(end);
      if (charset.size() >= 2 && charset.front() == '"')
        charset = charset.substr(1, charset.size() - 2);
    }
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252") {
    std::string out;
    for (unsigned char c : body) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // A byte from 0x80 up becomes the two-byte UTF-8 form of the code point with the same
        // number: 0xE9 gives 0xC3 0xA9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  // A charset not handled above also ends here, so the message is still text even if some
  // characters are lost.
  return types::utf8_lossy(body);
}

std::string os_error(const std::error_code& ec) { return ec.message(); }

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

// ---- endpoints ----

std::string github_release_base() {
  // The environment is read on each call, so an override takes effect without a restart of any
  // client. The URL builders add their own slash after the base, so an override should not end in
  // one.
  return env_or("LARKSPINDLE_GITHUB_RELEASE_BASE", "https://github.com");
}
std::string github_codeload_base() {
  return env_or("LARKSPINDLE_GITHUB_CODELOAD_BASE", "https://codeload.github.com");
}
std::string github_api_base() {
  return env_or("LARKSPINDLE_GITHUB_API_BASE", "https://api.github.com");
}
std::string github_raw_base() {
  return env_or("LARKSPINDLE_GITHUB_RAW_BASE", "https://raw.githubusercontent.com");
}

// Percent-encodes each byte outside the unreserved set, so a slash inside a value cannot start a
// new path segment: the tag "release/1.2" becomes "release%2F1.2". Encoding works on bytes, so a
// two-byte UTF-8 character turns into two escapes. It must be applied once per segment, since a
// second pass would encode the percent signs again.
std::string url_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string latest_release_url(std::string_view owner, std::string_view repo) {
  return fmt::format("{}/repos/{}/{}/releases/latest", github_api_base(), url_path_segment(owner),
                     url_path_segment(repo));
}
std::string plugin_toml_url(std::string_view owner, std::string_view repo, std::string_view tag) {
  return fmt::format("{}/{}/{}/{}/{}", github_raw_base(), url_path_segment(owner),
                     url_path_segment(repo), url_path_segment(tag), "plugin.toml");
}
std::string source_archive_url(std::string_view owner, std::string_view repo,
                               std::string_view tag) {
  // The refs/tags/ prefix selects a tag even where a branch has the same name.
  return fmt::format("{}/{}/{}/tar.gz/refs/tags/{}", github_codeload_base(),
                     url_path_segment(owner), url_path_segment(repo), url_path_segment(tag));
}
std::string release_asset_url(std::string_view owner, std::string_view repo, std::string_view tag,
                              std::string_view file) {
  return fmt::format("{}/{}/{}/releases/download/{}/{}", github_release_base(),
                     url_path_segment(owner), url_path_segment(repo), url_path_segment(tag),
                     url_path_segment(file));
}

// ---- limits ----

namespace {

// Accepts only a plain positive decimal number. Text such as "4k" or "-1", zero and an unset
// variable all give the fallback, so a mistyped limit neither fails the fetch nor lowers the limit
// to nothing.
std::uint64_t env_bytes(std::string_view name, std::uint64_t fallback) {
  const std::string text = env_or(std::string(name).c_str(), "");
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the multiplication
  // below cannot overflow. Twenty digits could, and are turned away here.
  if (text.empty() || text.size() > 19) return fallback;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value == 0 ? fallback : value;
}

}  // namespace

PluginFetchLimits plugin_fetch_limits() {
  // A default-constructed value supplies the fallbacks, so the built-in limits are kept in one
  // place, the type itself.
  const PluginFetchLimits defaults;
  return PluginFetchLimits{env_bytes(kMaxDownloadEnv, defaults.max_download_bytes),
                           env_bytes(kMaxUnpackedEnv, defaults.max_unpacked_bytes),
                           env_bytes(kMaxUnpackedEntriesEnv, defaults.max_unpacked_entries)};
}

// ---- HTTP ----

ResolveResult<ResolverHttpClient> build_resolver_http_client() {
  ResolverHttpClient client;
  // The limit is copied into the client here; a later change of the variable affects only clients
  // built after it.
  client.max_body_bytes = plugin_fetch_limits().max_download_bytes;
  return client;
}

namespace {

base::HttpRequest make_request(const ResolverHttpClient& client, const std::string& url) {
  base::HttpRequest req(url);
  req.headers = {{"User-Agent", client.user_agent}};
  req.omit_headers = {"Accept"};  // the resolver sends its user agent and nothing else
  req.timeout = client.timeout;
  req.max_body_bytes = static_cast<std::size_t>(client.max_body_bytes);
  return req;
}

// Names the variable to raise, and is shared by the three places that can notice an oversized
// body: the declared length, the in-memory read and the streamed download.
std::string too_large(std::uint64_t limit) {
  return fmt::format("the download is larger than the limit of {} bytes (set {} to allow more)",
                     limit, kMaxDownloadEnv);
}

// Opens a GET: the stream positioned at the body of a 2xx answer, none for a 404 when
// `absent_ok`, or the mapped error (with the error answer's body text).
base::Task<ResolveResult<std::optional<base::HttpStream>>> open_get(
    const ResolverHttpClient& client, const std::string& url, bool absent_ok) {
  // The request gets this far only as a stream, so the status and headers can be judged before a
  // body is read.
  auto stream = co_await base::http_stream(make_request(client, url));
  if (!stream) co_return std::unexpected(ResolveError::http_transport(url, stream.error().message));
  const int status = stream->status();
  // A filled result with an empty optional means "not there", which callers can tell apart from an
  // error. Without `absent_ok` a 404 falls through to the error branch below.
  if (absent_ok && status == 404) co_return std::optional<base::HttpStream>{};
  if (status < 200 || status > 299) {
    // Only a bounded prefix of an error answer is read and shown: its size is the server's.
    std::string prefix;
    bool readable = true;
    // The loop goes on while the prefix is exactly at the limit, because only a further byte
    // proves that the answer is longer. A body of exactly the limit is therefore shown whole,
    // without the dots.
    while (prefix.size() <= kMaxErrorBodyBytes) {
      auto piece = co_await stream->next_chunk();
      if (!piece) {
        // If the connection breaks midway, what arrived is still worth showing; "<no body>" is
        // used only when the read fails before the first byte.
        readable = !prefix.empty();
        break;
      }
      if (!*piece) break;
      prefix += **piece;
    }
    const bool cut = prefix.size() > kMaxErrorBodyBytes;
    if (cut) {
      // The last piece may overshoot the limit by any amount, so the prefix is trimmed before it
      // is decoded.
      prefix.resize(kMaxErrorBodyBytes);
      stream->cancel();
    }
    std::string text = readable ? body_text(stream->head(), prefix) : std::string("<no body>");
    if (cut) text += "...";
    co_return std::unexpected(ResolveError::http_status(status, url, text));
  }
  // A declared length over the limit is refused before any body is read. A missing or malformed
  // header, or one with trailing characters such as "10, 10", is ignored here, and the limit is
  // then applied while reading.
  if (auto length = stream->header("Content-Length")) {
    std::uint64_t declared = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
    if (ec == std::errc() && end == length->data() + length->size() &&
        declared > client.max_body_bytes)
      co_return std::unexpected(
          ResolveError::http_transport(url, too_large(client.max_body_bytes)));
  }
  co_return std::optional<base::HttpStream>(std::move(*stream));
}

// One GET held in memory (for small files: descriptions, indexes, API answers).
base::Task<ResolveResult<std::optional<std::string>>> get(ResolverHttpClient client,
                                                          std::string url, bool absent_ok) {
  // open_get takes references, which stay valid because the client and URL are by-value parameters
  // kept in this coroutine's frame while it waits.
  auto stream = co_await open_get(client, url, absent_ok);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  if (!*stream) co_return std::optional<std::string>{};
  auto body = co_await (*stream)->read_all();
  if (!body) {
    // The size error is recognised by the start of its message, so this text must match the
    // wording used by the HTTP layer. If the two drift apart the fetch still fails, but the user
    // no longer sees which variable raises the limit.
    const bool over = body.error().message.starts_with("response body exceeds the limit");
    co_return std::unexpected(ResolveError::http_transport(
        url, over ? too_large(client.max_body_bytes) : body.error().message));
  }
  co_return std::optional<std::string>(std::move(*body));
}

}  // namespace

base::Task<ResolveResult<std::string>> fetch_bytes(ResolverHttpClient client, std::string url) {
  auto got = co_await get(client, std::move(url), false);
  if (!got) co_return std::unexpected(std::move(got.error()));
  // The inner optional is filled here: with `absent_ok` false, a 404 has already come back as an
  // error.
  co_return std::move(**got);
}

base::Task<ResolveResult<std::optional<std::string>>> fetch_bytes_or_absent(
    ResolverHttpClient client, std::string url) {
  // This is a plain function that hands back get's task, so its own parameters are gone before the
  // task finishes. That works because get takes its arguments by value and holds them itself.
  return get(std::move(client), std::move(url), true);
}

DownloadedFile::DownloadedFile(DownloadedFile&& other) noexcept
    : path_(std::move(other.path_)), sha256_(std::move(other.sha256_)) {
  // A moved-from path has no guaranteed content, and the destructor deletes whatever path it
  // finds. Clearing it leaves the new object as the sole owner of the file.
  other.path_.clear();
}

DownloadedFile::~DownloadedFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Moves the temporary file over the target in one step, replacing an existing file. Both must be
// on the same file system, as rename does not copy across; downloading into the target's own
// folder meets that. The mode is set before the rename, so the file does not appear under its
// final name first and change afterwards.
ResolveResult<void> DownloadedFile::commit_to(const fs::path& target, std::optional<mode_t> mode) {
  if (mode) ::chmod(path_.c_str(), *mode);  // best effort, as elsewhere
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return std::unexpected(
        ResolveError::cache_io(fmt::format("{}: {}", target.string(), errno_text(errno))));
  }
  // An empty path tells the destructor that nothing is left to delete. After a failed rename the
  // path stays set, and the temporary file is removed with the object.
  path_.clear();
  return {};
}

base::Task<ResolveResult<DownloadedFile>> download_to_file(ResolverHttpClient client,
                                                           std::string url, fs::path dir) {
  // The answer is checked before a file is created, so an HTTP error leaves nothing on disk.
  auto stream = co_await open_get(client, url, false);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  const fs::path path = dir / fmt::format(".download-{}", base::uuid_v4_string());
  // O_EXCL makes the open fail if the name exists, so the download cannot write into a file or
  // through a link that is already there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    co_return std::unexpected(
        ResolveError::cache_io(fmt::format("{}: {}", path.string(), errno_text(errno))));
  }
  // From here the file is owned: any early return removes it.
  DownloadedFile file(path, "");
  // Hashing the pieces as they arrive gives the digest without reading the finished file again.
  base::Sha256Hasher hasher;
  std::uint64_t total = 0;
  // Failures inside the loops are stored here instead of returned at once, so that every path
  // reaches the single close below.
  std::optional<ResolveError> failed;
  while (!failed) {
    auto chunk = co_await (*stream)->next_chunk();
    if (!chunk) {
      failed = ResolveError::http_transport(url, chunk.error().message);
      break;
    }
    // An empty optional marks the end of the body, unlike an error, which is handled above.
    if (!*chunk) break;
    const std::string& piece = **chunk;
    total += piece.size();
    // The count is checked before writing, so the file does not grow past the limit. With a limit
    // of 100 and pieces of 60 and 50 bytes, the first is written, the total becomes 110 and the
    // second is dropped.
    if (total > client.max_body_bytes) {
      (*stream)->cancel();
      failed = ResolveError::http_transport(url, too_large(client.max_body_bytes));
      break;
    }
    hasher.update(piece);
    // write may take only part of a piece, so the rest is offered again from `done`. The break on
    // an error leaves just this loop; the outer one then stops because `failed` is set.
    for (std::size_t done = 0; done < piece.size();) {
      ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = ResolveError::cache_io(fmt::format("{}: {}", path.string(), errno_text(errno)));
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // Flushing before the caller renames the file keeps a crash from leaving the final name on
  // incomplete data.
  if (!failed && (::fsync(fd) != 0))
    failed = ResolveError::cache_io(fmt::format("{}: {}", path.string(), errno_text(errno)));
  ::close(fd);
  if (failed) co_return std::unexpected(std::move(*failed));
  auto digest = hasher.finish();
  // The digest is filled in only once the whole body is written and flushed, so a DownloadedFile
  // that reaches a caller has both path and digest.
  file.sha256_ = base::hex_encode(base::ByteView(digest.data(), digest.size()));
  co_return std::move(file);
}

base::Task<ResolveResult<std::string>> latest_release_tag(ResolverHttpClient client,
                                                          std::string owner, std::string repo) {
  const std::string url = latest_release_url(owner, repo);
  auto got = co_await get(client, url, false);
  if (!got) co_return std::unexpected(std::move(got.error()));
  auto value = base::parse_json(**got);
  if (!value) {
    co_return std::unexpected(ResolveError::http_transport(
        url, fmt::format("error decoding response body: {}", value.error().to_string())));
  }
  // The type is checked before the lookup, so valid JSON of another shape, such as a list, ends in
  // the missing-tag error, as does a tag_name that is not a string.
  if (value->is_object()) {
    auto it = value->find("tag_name");
    if (it != value->end() && it->is_string()) co_return it->get<std::string>();
  }
  co_return std::unexpected(ResolveError::missing_tag_name(owner, repo, url));
}

// ---- digests ----

std::string sha256_hex(std::string_view bytes) { return base::sha256_hex(bytes); }

ResolveResult<std::string> file_sha256_hex(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(
        ResolveError::cache_io(fmt::format("{}: {}", path.string(), errno_text(errno))));
  base::Sha256Hasher hasher;
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and sets the stream's fail state, yet its bytes still
    // count. A file of 70000 bytes is hashed as 65536 and then 4464.
    if (in.gcount() > 0)
      hasher.update(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
  }
  // Only bad() signals a read error here; fail() is also set by the ordinary end of the file.
  if (in.bad())
    return std::unexpected(ResolveError::cache_io(fmt::format("{}: read failed", path.string())));
  auto digest = hasher.finish();
  return base::hex_encode(base::ByteView(digest.data(), digest.size()));
}

// Hex digits may be written in either case, so a published digest in capitals still matches the
// lowercase one computed here.
bool digest_matches(std::string_view expected, std::string_view actual) {
  return base::ascii_iequals(expected, actual);
}

// ---- cache ----

fs::path plugin_cache_dir(const fs::path& base_dir) {
  return base_dir / "larkspindle-plugins" / "cache";
}

// Joins architecture and system, for example "x86_64-linux". Both are fixed by the preprocessor,
// so the tag describes the build of this program and not the machine it happens to run on.
std::string plugin_platform_tag() {
#if defined(__x86_64__) || defined(_M_X64)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr std::string_view arch = "aarch64";
#elif defined(__i386__)
  constexpr std::string_view arch = "x86";
#elif defined(__arm__)
  constexpr std::string_view arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  constexpr std::string_view arch = "riscv64";
#else
  constexpr std::string_view arch = "unknown";
#endif
#if defined(__APPLE__)
  constexpr std::string_view os = "macos";
#elif defined(__linux__)
  constexpr std::string_view os = "linux";
#elif defined(_WIN32)
  constexpr std::string_view os = "windows";
#elif defined(__FreeBSD__)
  constexpr std::string_view os = "freebsd";
#else
  constexpr std::string_view os = "unknown";
#endif
  return fmt::format("{}-{}", arch, os);
}

ResolveResult<void> create_dir_all(const fs::path& path) {
  // Missing folders from the top down, each created and then set to 0755 explicitly: mkdir's
  // mode passes through the umask, and a group-writable cache would be refused later.
  std::vector<fs::path> missing;
  // Climbs until a path exists. If only /a exists, /a/b/c collects c and then b, and the reverse
  // loop below creates b first. The empty check ends a relative path, the parent comparison ends
  // at the root.
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0) {
      const int err = errno;
      // The folder made by the other process keeps the mode that process gave it; the chmod below
      // applies only to folders created here.
      if (err == EEXIST && fs::is_directory(*it)) continue;  // made by someone else meanwhile
      return std::unexpected(
          ResolveError::cache_io(fmt::format("{}: {}", it->string(), errno_text(err))));
    }
    if (::chmod(it->c_str(), 0755) != 0) {
      return std::unexpected(
          ResolveError::cache_io(fmt::format("{}: {}", it->string(), errno_text(errno))));
    }
  }
  std::error_code ec;
  // The climb stops at anything that exists, even a regular file, so the result must still be
  // confirmed as a folder.
  if (!fs::is_directory(path, ec)) {
    return std::unexpected(ResolveError::cache_io(
        fmt::format("{}: {}", path.string(), ec ? os_error(ec) : "not a folder")));
  }
  return {};
}

// Joins the parts with underscores after escaping any underscore inside them, so different lists
// of non-empty parts cannot share a folder: {"a_b", "c"} gives "a%5Fb_c" and {"a", "b_c"} gives
// "a_b%5Fc". The percent sign is escaped too, or a literal "%5F" would look like an escaped
// underscore.
std::string release_folder_name(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += '_';
    for (char c : part) {
      if (c == '%') {
        out += "%25";
      } else if (c == '_') {
        out += "%5F";
      } else {
        out += c;
      }
    }
  }
  return out;
}

// Checks each folder from the cache up to and including the base, since whoever can write to a
// parent can swap the folder below it. The folders must exist by then, as a failed lstat is an
// error. If the cache is not below the base, the climb goes on to the root under the stricter
// rules.
ResolveResult<void> check_cache_ownership(const fs::path& cache, const fs::path& base) {
  const uid_t me = ::geteuid();
  // Absolute and without a trailing separator, so walking up meets `base` exactly.
  auto normal = [](const fs::path& p) {
    std::error_code ec;
    fs::path n = fs::absolute(p, ec).lexically_normal();
    // "/x/cache/" has an empty file name after normalising; taking its parent yields "/x/cache",
    // which compares equal to the form without the slash.
    if (!n.has_filename() && n != n.root_path()) n = n.parent_path();
    return n;
  };
  const fs::path top = normal(base);
  fs::path dir = normal(cache);
  for (;;) {
    struct stat st {};
    // lstat does not follow links, so a link in place of a folder below the base is seen as a link
    // and refused.
    if (::lstat(dir.c_str(), &st) != 0) {
      return std::unexpected(
          ResolveError::cache_io(fmt::format("{}: {}", dir.string(), errno_text(errno))));
    }
    const bool is_base = dir == top;
    if (!S_ISDIR(st.st_mode) && !(is_base && S_ISLNK(st.st_mode))) {
      return std::unexpected(ResolveError::cache_io(fmt::format(
          "{}: plugin cache path is not a plain folder; refusing to use it", dir.string())));
    }
    if (S_ISDIR(st.st_mode)) {
      // Root is accepted as an owner besides the current user, which lets system folders such as a
      // shared temporary directory serve as the base.
      if (st.st_uid != me && st.st_uid != 0) {
        return std::unexpected(ResolveError::cache_io(fmt::format(
            "{}: plugin cache folder is owned by user id {}, not by this user (id {}); refusing "
            "to use it",
            dir.string(), st.st_uid, me)));
      }
      const bool shared_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
      const bool sticky = (st.st_mode & S_ISVTX) != 0;
      // Group or world write is tolerated only on a base with the sticky bit, where users cannot
      // rename or delete each other's entries. Mode 1777 passes there, 0777 does not, and below
      // the base neither does.
      if (shared_write && !(is_base && sticky)) {
        return std::unexpected(ResolveError::cache_io(fmt::format(
            "{}: plugin cache folder is writable by other users (mode {:04o}); refusing to use it",
            dir.string(), st.st_mode & 07777)));
      }
    }
    if (is_base || !dir.has_relative_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return {};
}

namespace {

// The record is a hidden neighbour of the file: "plugin.so" has ".plugin.so.sha256" in the same
// folder.
fs::path digest_record_path(const fs::path& file) {
  return file.parent_path() / fmt::format(".{}.sha256", file.filename().string());
}

}  // namespace

ResolveResult<void> record_digest(const fs::path& file, std::string_view digest) {
  return write_file_atomic(digest_record_path(file), digest);
}

// Answers false for a missing record, an unreadable file or a mismatch alike, so the caller needs
// just one reaction to all of them.
bool matches_recorded_digest(const fs::path& file) {
  std::ifstream in(digest_record_path(file), std::ios::binary);
  if (!in) return false;
  std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto actual = file_sha256_hex(file);
  // The length must be exactly 64 hex characters, so a truncated record fails, and so does one
  // with a trailing newline.
  return actual && recorded.size() == 64 && digest_matches(recorded, *actual);
}

ResolveResult<void> write_recorded(const fs::path& file, std::string_view bytes,
                                   std::optional<mode_t> mode) {
  // The record goes first and the file last, so a crash in between leaves a file whose record
  // does not match (fetched again), never an unrecorded file that looks verified.
  if (auto ok = record_digest(file, sha256_hex(bytes)); !ok) return ok;
  return write_file_atomic(file, bytes, mode);
}

// Accepts a value only if it can stand as a single path component: empty text, "." and "..", both
// kinds of slash and control characters are refused. Spaces and bytes from 0x80 up, and so UTF-8
// names, are allowed.
ResolveResult<void> check_plain_name(std::string_view what, std::string_view value) {
  bool ok = !value.empty() && value != "." && value != "..";
  for (unsigned char c : value)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) ok = false;
  if (!ok) return std::unexpected(ResolveError::unsafe_name(what, value));
  return {};
}

std::string url_file_name(std::string_view url) {
  // The fragment goes first because it may itself contain a question mark, and the query goes
  // before the slash search because it may contain slashes: "dl/p.tgz?x=/1#y" gives "p.tgz".
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  if (auto query = url.find('?'); query != std::string_view::npos) url = url.substr(0, query);
  auto slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  // An address ending in a slash leaves no name, hence the fixed one. Percent escapes are not
  // decoded.
  return name.empty() ? std::string("plugin.bin") : std::string(name);
}

// Writes a temporary file and renames it over the path, so a reader sees either the old content or
// the complete new one. The temporary file sits in the same folder to stay on one file system, and
// its random part keeps concurrent writers apart.
ResolveResult<void> write_file_atomic(const fs::path& path, std::string_view bytes,
                                      std::optional<mode_t> mode) {
  const fs::path tmp = path.parent_path() /
                       fmt::format(".{}.tmp-{}", path.filename().string(), base::uuid_v4_string());
  // Takes the message as finished text, because the unlink inside may overwrite errno.
  auto fail = [&](std::string what) {
    ::unlink(tmp.c_str());
    return std::unexpected(ResolveError::cache_io(fmt::format("{}: {}", path.string(), what)));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close can change errno, so the cause of the failed write is saved first.
      int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so after a crash the final name does not refer to
  // content that never reached the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(errno_text(errno));
  if (mode) ::chmod(tmp.c_str(), *mode);  // best effort, as permission bits are elsewhere
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno_text(errno));
  return {};
}

// ---- per-entry lock ----

CacheEntryLock::~CacheEntryLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

base::Task<ResolveResult<std::shared_ptr<CacheEntryLock>>> CacheEntryLock::acquire(fs::path entry) {
  // The suffix is appended to the full name instead of replacing an extension, so the entries
  // "p-1.2" and "p-1.3" get separate locks. The lock file lies beside the entry, which may thus be
  // replaced or deleted while the lock is held.
  const fs::path lock_path = entry.parent_path() / (entry.filename().string() + ".lock");
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    co_return std::unexpected(
        ResolveError::cache_io(fmt::format("{}: {}", lock_path.string(), errno_text(errno))));
  }
  // The descriptor gets its owner before the first lock attempt, so each return below closes it.
  auto lock = std::make_shared<CacheEntryLock>(fd);
  // A free entry is locked at once, without the cost of handing work to another thread.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
    co_return ResolveResult<std::shared_ptr<CacheEntryLock>>(lock);
  // EWOULDBLOCK means that somebody else holds the lock; any other error would not go away by
  // waiting.
  if (errno != EWOULDBLOCK) {
    co_return std::unexpected(
        ResolveError::cache_io(fmt::format("{}: {}", lock_path.string(), errno_text(errno))));
  }
  // Another resolver holds the entry: wait for it off the worker thread. Should this task be
  // cancelled meanwhile, the blocking call still owns a reference and releases the lock when
  // it is done with it.
  // (The handle is a named local: temporaries inside a co_await expression are mishandled by
  // some compilers.)
  auto waiting = base::spawn_blocking([lock, fd]() -> int {
    while (::flock(fd, LOCK_EX) != 0) {
      // A signal can interrupt the wait without granting the lock, so only that case is retried.
      // Other errors travel back as the returned number, with 0 for success.
      if (errno != EINTR) return errno;
    }
    return 0;
  });
  auto waited = co_await waiting.join();
  // Two results are unpacked: a failure of the blocking job itself here, and the errno value from
  // flock below.
  if (!waited)
    co_return std::unexpected(ResolveError::cache_io(fmt::format(
        "{}: waiting for the lock failed: {}", lock_path.string(), waited.error().message)));
  if (*waited != 0)
    co_return std::unexpected(
        ResolveError::cache_io(fmt::format("{}: {}", lock_path.string(), errno_text(*waited))));
  co_return ResolveResult<std::shared_ptr<CacheEntryLock>>(lock);
}

}  // namespace larkspindle::plugins
