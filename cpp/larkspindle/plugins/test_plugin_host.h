#pragma once

// Test fixtures for plugin resolution: a loopback stand-in for the code-hosting service (its
// API, raw-file, release and archive endpoints on one server, with the LARKSPINDLE_GITHUB_*_BASE
// variables pointed at it for the fixture's lifetime) and a builder of small .tar.gz archives,
// including hostile ones.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspindle/base/test_http_server.h"

namespace larkspindle::plugins::testing {

struct TarEntry {
  enum class Type { kFile, kDir, kSymlink, kHardlink, kFifo };
  std::string path;
  std::string content;  // kFile
  Type type = Type::kFile;
  std::string link;  // kSymlink / kHardlink target
  unsigned mode = 0644;

  static TarEntry file(std::string path, std::string content, unsigned mode = 0644) {
    return TarEntry{std::move(path), std::move(content), Type::kFile, {}, mode};
  }
  static TarEntry dir(std::string path) {
    return TarEntry{std::move(path), {}, Type::kDir, {}, 0755};
  }
  static TarEntry symlink(std::string path, std::string target) {
    return TarEntry{std::move(path), {}, Type::kSymlink, std::move(target), 0777};
  }
  static TarEntry hardlink(std::string path, std::string target) {
    return TarEntry{std::move(path), {}, Type::kHardlink, std::move(target), 0644};
  }
  static TarEntry fifo(std::string path) {
    return TarEntry{std::move(path), {}, Type::kFifo, {}, 0644};
  }
};

// A gzip-compressed tar archive of the entries, in order, with names exactly as given.
std::string make_tar_gz(const std::vector<TarEntry>& entries);

struct Canned {
  int status = 200;
  std::string body;
  base::TestHeaders headers;
  std::chrono::milliseconds delay{0};  // before answering (to make resolvers overlap)
};

// Serves canned answers by path; everything else is 404. Bases: api → /api, raw → /raw,
// release → /web, archive → /codeload.
class FakeCodeHost {
 public:
  FakeCodeHost();
  ~FakeCodeHost();

  // Paths below the endpoint bases, e.g. raw("/o/r/1.0/plugin.toml").
  void set(std::string path, Canned answer);
  void set_latest(std::string_view owner, std::string_view repo, std::string_view tag);
  void set_plugin_toml(std::string_view owner, std::string_view repo, std::string_view tag,
                       std::string toml);
  void set_archive(std::string_view owner, std::string_view repo, std::string_view tag,
                   std::string tar_gz);
  void set_asset(std::string_view owner, std::string_view repo, std::string_view tag,
                 std::string_view file, std::string bytes);
  // A release index with one platform entry per (key, file, bytes): the digests are computed.
  void set_index_for(std::string_view owner, std::string_view repo, std::string_view tag,
                     const std::vector<std::pair<std::string, std::string>>& key_file,
                     const std::map<std::string, std::string>& digests);

  std::size_t count(std::string_view path) const;  // requests for that exact target
  std::size_t total() const { return server_.request_count(); }
  std::vector<base::TestHttpRequest> requests() const { return server_.requests(); }
  std::string url(std::string_view path) const { return server_.url(path); }
  void clear_counts();

 private:
  void handle(const base::TestHttpRequest& req, base::TestHttpResponder& res);

  mutable std::mutex mu_;
  std::map<std::string, Canned> answers_;
  std::map<std::string, std::size_t> counts_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  base::TestHttpServer server_;
};

}  // namespace larkspindle::plugins::testing
