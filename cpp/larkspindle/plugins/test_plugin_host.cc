/*
 * Builds small archives in memory with libarchive and answers HTTP requests on loopback from a
 * table of canned replies. The set_ helpers turn owner, repo and tag into a request path and store
 * the reply through set; handle looks the path up and counts it, with one mutex guarding both
 * maps. The base variables point at the server from construction to destruction and belong to the
 * whole process, so code that reads them must run while the host is alive.
 */
#include "larkspindle/plugins/test_plugin_host.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "larkspindle/base/env.h"
#include "larkspindle/base/hash.h"

namespace larkspindle::plugins::testing {

// Filter and format have to be chosen before the archive is opened, and each header is written
// before its data. An entry that libarchive does not accept without complaint throws, so a test
// cannot go on with an archive that lacks it.
std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        // The user pointer is the output string; returning n tells libarchive that the whole block
        // was taken.
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.type) {
      case TarEntry::Type::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The tar header carries the size, so it must be known before the header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Type::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        // Replaces the mode set above, so a folder gets 0755 whatever e.mode holds.
        archive_entry_set_perm(entry, 0755);
        break;
      case TarEntry::Type::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::Type::kHardlink:
        // In libarchive a hard link has no file type of its own: the link target marks it. No size
        // is set and no data follows.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case TarEntry::Type::kFifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK)
      throw std::runtime_error(archive_error_string(a));
    if (e.type == TarEntry::Type::kFile && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and the last compressed bytes into out, so it must come
  // before the return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

namespace {
constexpr std::pair<const char*, const char*> kBases[] = {
    {"LARKSPINDLE_GITHUB_API_BASE", "/api"},
    {"LARKSPINDLE_GITHUB_RAW_BASE", "/raw"},
    {"LARKSPINDLE_GITHUB_RELEASE_BASE", "/web"},
    {"LARKSPINDLE_GITHUB_CODELOAD_BASE", "/codeload"},
};
}  // namespace

// server_ is the last member, so the mutex and maps that handle uses are built before it and
// destroyed after it.
FakeCodeHost::FakeCodeHost()
    : server_([this](const base::TestHttpRequest& req, base::TestHttpResponder& res) {
        handle(req, res);
      }) {
  for (auto [name, prefix] : kBases) {
    // The old value is saved before it is overwritten; a variable that was not set is kept as an
    // empty optional, and the destructor unsets it again.
    saved_env_.emplace_back(name, base::env_text(name));
    ::setenv(name, server_.url(prefix).c_str(), 1);
  }
}

FakeCodeHost::~FakeCodeHost() {
  server_.stop();
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// The path includes the base prefix, as in "/raw/o/r/1.0/plugin.toml", and must equal the request
// target exactly. A second call for the same path replaces the answer.
void FakeCodeHost::set(std::string path, Canned answer) {
  std::lock_guard lock(mu_);
  answers_[std::move(path)] = std::move(answer);
}

void FakeCodeHost::set_latest(std::string_view owner, std::string_view repo, std::string_view tag) {
  set(fmt::format("/api/repos/{}/{}/releases/latest", owner, repo),
      {200,
       fmt::format(R"({{"tag_name":"{}","name":"release"}})", tag),
       {{"Content-Type", "application/json"}},
       {}});
}

void FakeCodeHost::set_plugin_toml(std::string_view owner, std::string_view repo,
                                   std::string_view tag, std::string toml) {
  set(fmt::format("/raw/{}/{}/{}/plugin.toml", owner, repo, tag), {200, std::move(toml), {}, {}});
}

void FakeCodeHost::set_archive(std::string_view owner, std::string_view repo, std::string_view tag,
                               std::string tar_gz) {
  set(fmt::format("/codeload/{}/{}/tar.gz/refs/tags/{}", owner, repo, tag),
      {200, std::move(tar_gz), {{"Content-Type", "application/x-gzip"}}, {}});
}

void FakeCodeHost::set_asset(std::string_view owner, std::string_view repo, std::string_view tag,
                             std::string_view file, std::string bytes) {
  set(fmt::format("/web/{}/{}/releases/download/{}/{}", owner, repo, tag, file),
      {200, std::move(bytes), {{"Content-Type", "application/octet-stream"}}, {}});
}

void FakeCodeHost::set_index_for(std::string_view owner, std::string_view repo,
                                 std::string_view tag,
                                 const std::vector<std::pair<std::string, std::string>>& key_file,
                                 const std::map<std::string, std::string>& digests) {
  std::string platforms;
  for (const auto& [key, file] : key_file) {
    if (!platforms.empty()) platforms += ",";
    // Key "k" with file "f.so" and digest "ab" gives "k":{"file":"f.so","sha256":"ab"}. A file
    // without an entry in digests makes at() throw.
    platforms += fmt::format(R"("{}":{{"file":"{}","sha256":"{}"}})", key, file, digests.at(file));
  }
  set_asset(
      owner, repo, tag, "release-manifest.json",
      fmt::format(R"({{"name":"{}","version":"{}","platforms":{{{}}}}})", repo, tag, platforms));
}

std::size_t FakeCodeHost::count(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(std::string(path));
  return it == counts_.end() ? 0 : it->second;
}

// Resets the counts per path only; total() asks the server and keeps its number.
void FakeCodeHost::clear_counts() {
  std::lock_guard lock(mu_);
  counts_.clear();
}

void FakeCodeHost::handle(const base::TestHttpRequest& req, base::TestHttpResponder& res) {
  Canned answer{404, "Not Found", {}, {}};
  {
    // The answer is copied under the lock and the lock is released before the pause, so a delayed
    // reply holds up neither other requests nor a call to set. Requests that end in 404 are
    // counted as well.
    std::lock_guard lock(mu_);
    ++counts_[req.target];
    if (auto it = answers_.find(req.target); it != answers_.end()) answer = it->second;
  }
  if (answer.delay.count() > 0) res.pause(answer.delay);
  res.respond(answer.status, answer.body, answer.headers);
}

}  // namespace larkspindle::plugins::testing
