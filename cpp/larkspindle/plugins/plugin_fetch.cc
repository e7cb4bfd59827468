#include "larkspindle/plugins/plugin_fetch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "larkspindle/base/hash.h"
#include "larkspindle/base/http.h"
#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/types/utf8.h"

namespace larkspindle::plugins {

namespace fs = std::filesystem;

namespace {

std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || !types::is_valid_utf8(v)) return std::string(fallback);
  return v;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The body of an error answer as text, decoded by the charset the response declares.
std::string body_text(const base::HttpResponseHead& head, std::string_view body) {
  std::string charset = "utf-8";
  if (auto ct = head.header("Content-Type")) {
    std::string lower = lower_ascii(*ct);
    if (auto pos = lower.find("charset="); pos != std::string::npos) {
      charset = lower.substr(pos + 8);
      if (auto end = charset.find_first_of("; "); end != std::string::npos) charset.resize(end);
      if (charset.size() >= 2 && charset.front() == '"') charset = charset.substr(1, charset.size() - 2);
    }
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252") {
    std::string out;
    for (unsigned char c : body) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  return types::utf8_lossy(body);
}

std::string os_error(const std::error_code& ec) { return ec.message(); }

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

// ---- endpoints ----

std::string github_release_base() {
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

std::string latest_release_url(std::string_view owner, std::string_view repo) {
  return fmt::format("{}/repos/{}/{}/releases/latest", github_api_base(), owner, repo);
}
std::string plugin_toml_url(std::string_view owner, std::string_view repo, std::string_view tag) {
  return fmt::format("{}/{}/{}/{}/{}", github_raw_base(), owner, repo, tag, "plugin.toml");
}
std::string source_archive_url(std::string_view owner, std::string_view repo,
                               std::string_view tag) {
  return fmt::format("{}/{}/{}/tar.gz/refs/tags/{}", github_codeload_base(), owner, repo, tag);
}
std::string release_asset_url(std::string_view owner, std::string_view repo, std::string_view tag,
                              std::string_view file) {
  return fmt::format("{}/{}/{}/releases/download/{}/{}", github_release_base(), owner, repo, tag,
                     file);
}

// ---- HTTP ----

ResolveResult<ResolverHttpClient> build_resolver_http_client() { return ResolverHttpClient{}; }

namespace {

base::HttpRequest make_request(const ResolverHttpClient& client, const std::string& url) {
  base::HttpRequest req(url);
  req.headers = {{"User-Agent", client.user_agent}};
  req.omit_headers = {"Accept"};  // the resolver sends its user agent and nothing else
  req.timeout = client.timeout;
  return req;
}

// One GET: the body of a 2xx answer, none for a 404 when `absent_ok`, or the mapped error.
base::Task<ResolveResult<std::optional<std::string>>> get(ResolverHttpClient client,
                                                          std::string url, bool absent_ok) {
  auto stream = co_await base::http_stream(make_request(client, url));
  if (!stream) co_return std::unexpected(ResolveError::http_transport(url, stream.error().message));
  if (absent_ok && stream->status() == 404) co_return std::optional<std::string>{};
  auto body = co_await stream->read_all();
  const int status = stream->status();
  if (status < 200 || status > 299) {
    std::string text = body ? body_text(stream->head(), *body) : std::string("<no body>");
    co_return std::unexpected(ResolveError::http_status(status, url, text));
  }
  if (!body) co_return std::unexpected(ResolveError::http_transport(url, body.error().message));
  co_return std::optional<std::string>(std::move(*body));
}

}  // namespace

base::Task<ResolveResult<std::string>> fetch_bytes(ResolverHttpClient client, std::string url) {
  auto got = co_await get(client, std::move(url), false);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return std::move(**got);
}

base::Task<ResolveResult<std::optional<std::string>>> fetch_bytes_or_absent(
    ResolverHttpClient client, std::string url) {
  return get(client, std::move(url), true);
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
  if (!in) return std::unexpected(ResolveError::cache_io(fmt::format("{}: {}", path.string(), errno_text(errno))));
  base::Sha256Hasher hasher;
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) hasher.update(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) return std::unexpected(ResolveError::cache_io(fmt::format("{}: read failed", path.string())));
  auto digest = hasher.finish();
  return base::hex_encode(base::ByteView(digest.data(), digest.size()));
}

bool digest_matches(std::string_view expected, std::string_view actual) {
  return expected.size() == actual.size() && lower_ascii(expected) == lower_ascii(actual);
}

// ---- cache ----

fs::path plugin_cache_dir(const fs::path& base_dir) {
  return base_dir / "larkspindle-plugins" / "cache";
}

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
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(ResolveError::cache_io(fmt::format("{}: {}", path.string(), os_error(ec))));
  return {};
}

ResolveResult<void> check_plain_name(std::string_view what, std::string_view value) {
  bool ok = !value.empty() && value != "." && value != "..";
  for (unsigned char c : value)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) ok = false;
  if (!ok) return std::unexpected(ResolveError::unsafe_name(what, value));
  return {};
}

std::string url_file_name(std::string_view url) {
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  if (auto query = url.find('?'); query != std::string_view::npos) url = url.substr(0, query);
  auto slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  return name.empty() ? std::string("plugin.bin") : std::string(name);
}

ResolveResult<void> write_file_atomic(const fs::path& path, std::string_view bytes,
                                      std::optional<mode_t> mode) {
  const fs::path tmp = path.parent_path() /
                       fmt::format(".{}.tmp-{}", path.filename().string(), base::uuid_v4_string());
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
      int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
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
  const fs::path lock_path = entry.parent_path() / (entry.filename().string() + ".lock");
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    co_return std::unexpected(
        ResolveError::cache_io(fmt::format("{}: {}", lock_path.string(), errno_text(errno))));
  }
  auto lock = std::make_shared<CacheEntryLock>(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) co_return ResolveResult<std::shared_ptr<CacheEntryLock>>(lock);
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
      if (errno != EINTR) return errno;
    }
    return 0;
  });
  auto waited = co_await waiting.join();
  if (!waited) co_return std::unexpected(ResolveError::cache_io(
      fmt::format("{}: waiting for the lock failed: {}", lock_path.string(), waited.error().message)));
  if (*waited != 0) co_return std::unexpected(
      ResolveError::cache_io(fmt::format("{}: {}", lock_path.string(), errno_text(*waited))));
  co_return ResolveResult<std::shared_ptr<CacheEntryLock>>(lock);
}

}  // namespace larkspindle::plugins
