/*
 * Exercises the plugin resolver's URL building, HTTP fetching, digests and cache rules from the
 * outside, with real sockets and real files. HTTP answers come from loopback servers inside the
 * test process, and each coroutine is driven to its result with block_on. Disk tests work in a
 * temporary folder named after the process id, emptied first so that an earlier aborted run cannot
 * affect them. Endpoints and limits travel through environment variables, which the whole process
 * shares. A variable must therefore be set before the URL or client that depends on it is built,
 * and put back afterwards.
 */
#include "larkspindle/plugins/plugin_fetch.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "larkspindle/base/runtime.h"
#include "larkspindle/base/test_http_server.h"
#include "larkspindle/plugins/test_plugin_host.h"

namespace larkspindle::plugins {
namespace {

namespace fs = std::filesystem;
using testing::Canned;
using testing::FakeCodeHost;

// The fake host gives each base its own prefix (/api, /raw, /codeload, /web), so a URL built on
// the wrong base fails the comparison even though all four variables lead to one server.
TEST(PluginFetchTest, EndpointBasesComeFromTheEnvironmentExactlyAsWritten) {
  FakeCodeHost host;  // points all four variables at the loopback server
  const std::string server = host.url("");
  EXPECT_EQ(latest_release_url("o", "r"), server + "/api/repos/o/r/releases/latest");
  EXPECT_EQ(plugin_toml_url("o", "r", "v1"), server + "/raw/o/r/v1/plugin.toml");
  EXPECT_EQ(source_archive_url("o", "r", "v1"), server + "/codeload/o/r/tar.gz/refs/tags/v1");
  EXPECT_EQ(release_asset_url("o", "r", "v1", "f.so"),
            server + "/web/o/r/releases/download/v1/f.so");

  ::setenv("LARKSPINDLE_GITHUB_API_BASE", "http://h/", 1);  // a trailing "/" is kept
  EXPECT_EQ(latest_release_url("o", "r"), "http://h//repos/o/r/releases/latest");
  ::setenv("LARKSPINDLE_GITHUB_API_BASE", "", 1);  // empty is a value too
  EXPECT_EQ(latest_release_url("o", "r"), "/repos/o/r/releases/latest");
  ::unsetenv("LARKSPINDLE_GITHUB_API_BASE");
  EXPECT_EQ(latest_release_url("o", "r"), "https://api.github.com/repos/o/r/releases/latest");
}

TEST(PluginFetchTest, FetchBytesMapsStatusesAndSendsTheUserAgent) {
  // Spelled out bytewise: in a literal, "\x01b" would read as the one byte 0x1b.
  const std::string binary{'\0', '\x01', 'b', 'i', 'n'};
  FakeCodeHost host;
  host.set("/web/ok", {200, binary, {}, {}});
  host.set("/web/gone", {404, "no such file", {}, {}});
  host.set("/web/boom", {500, "", {}, {}});
  // Byte 0xE9 is "é" in ISO-8859-1 but not valid UTF-8 on its own. The error text has to follow
  // the declared charset and carry the character as UTF-8.
  host.set("/web/latin",
           {503, "caf\xe9", {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, {}});
  host.set("/web/moved", {302, "", {{"Location", "/web/ok"}}, {}});
  // An error answer of several megabytes: only a bounded prefix is kept and shown.
  host.set("/web/huge", {502, std::string(std::size_t{4} << 20, 'e'), {}, {}});
  auto client = *build_resolver_http_client();

  auto ok = base::block_on(fetch_bytes(client, host.url("/web/ok")));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(*ok, binary);
  // front() is the first request the host received, which is the /web/ok fetch because nothing was
  // requested before it.
  EXPECT_EQ(host.requests().front().header("User-Agent"), "larkspindle-core/0.4.0 plugin-resolver");
  EXPECT_FALSE(host.requests().front().header("Authorization").has_value());
  EXPECT_FALSE(host.requests().front().header("Accept").has_value());

  // The Location header is a bare path, so the client must resolve it against the URL it asked for
  // and then return the final body, not the 302.
  auto moved = base::block_on(fetch_bytes(client, host.url("/web/moved")));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, *ok);

  struct Case {
    std::string path;
    // Holds "{}" where the full URL belongs; the loop fills it in, since the server's address is
    // only known at run time.
    std::string message;
  };
  // The empty 500 body was read successfully, so its message simply ends after the colon; "<no
  // body>" is kept for bodies that cannot be read. The 4 MiB answer is cut to its first 4096
  // bytes, and "..." marks the cut.
  for (const Case& c : std::vector<Case>{
           {"/web/gone", "HTTP 404 fetching {}: no such file"},
           {"/web/boom", "HTTP 500 fetching {}: "},
           {"/web/latin", "HTTP 503 fetching {}: caf\u00e9"},
           {"/web/huge", "HTTP 502 fetching {}: " + std::string(kMaxErrorBodyBytes, 'e') + "..."},
       }) {
    auto got = base::block_on(fetch_bytes(client, host.url(c.path)));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ResolveError::Kind::kHttpStatus);
    // fmt::runtime is needed because the pattern is not a compile-time constant. The whole message
    // is parsed as a format string, so a literal brace in a new case must be doubled.
    EXPECT_EQ(got.error().message, fmt::format(fmt::runtime(c.message), host.url(c.path)));
  }

  // Nothing listens on the closed port: a transport error naming the URL.
  auto refused = base::block_on(fetch_bytes(client, "http://127.0.0.1:1/x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ResolveError::Kind::kHttpTransport);
  // Only the prefix is compared, as the rest describes the connection failure and may differ
  // between systems.
  EXPECT_THAT(refused.error().message,
              ::testing::StartsWith("HTTP error fetching http://127.0.0.1:1/x: "));
}

TEST(PluginFetchTest, LatestReleaseTagNeedsAStringTagName) {
  FakeCodeHost host;
  auto client = *build_resolver_http_client();
  host.set_latest("o", "good", "v2.1");
  EXPECT_EQ(*base::block_on(latest_release_tag(client, "o", "good")), "v2.1");

  const std::string missing_tail =
      " returned no `tag_name` field — API response shape unexpected. URL: ";
  // All three bodies are valid JSON: a tag of the wrong type, no tag at all, and an array instead
  // of an object. Each must end in the same error kind, unlike the unparsable body further down,
  // which counts as a transport failure.
  for (std::string body : {R"({"tag_name": 3})", R"({"name": "x"})", R"(["v1"])"}) {
    host.set("/api/repos/o/bad/releases/latest", {200, body, {}, {}});
    auto got = base::block_on(latest_release_tag(client, "o", "bad"));
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_EQ(got.error().kind, ResolveError::Kind::kMissingTagName);
    EXPECT_EQ(got.error().message, "GitHub release lookup for o/bad at latest" + missing_tail +
                                       latest_release_url("o", "bad"));
  }
  host.set("/api/repos/o/bad/releases/latest", {200, "not json", {}, {}});
  auto garbage = base::block_on(latest_release_tag(client, "o", "bad"));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().kind, ResolveError::Kind::kHttpTransport);
  // No release was set for this repository, so the host answers with an error status. The lookup
  // passes that on as kHttpStatus instead of treating it as a missing tag.
  auto absent = base::block_on(latest_release_tag(client, "o", "nothing"));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind, ResolveError::Kind::kHttpStatus);
}

TEST(PluginFetchTest, PlainNamesAndUrlFileNames) {
  // Dots are refused only when the whole name is "." or "..", so "a..b" and "..." pass.
  for (std::string_view good : {"repo", "v1.2.0", "libfoo.so", "a..b", "..."})
    EXPECT_TRUE(check_plain_name("x", good).has_value()) << good;
  // The NUL case needs an explicit length of 3, because a plain literal would stop at "a". "/abs"
  // matters because joining an absolute path onto a folder with std::filesystem discards the
  // folder.
  for (std::string_view bad : std::vector<std::string_view>{
           "", ".", "..", "a/b", "a\\b", std::string_view("a\0b", 3), "a\nb", "/abs"}) {
    auto got = check_plain_name("release tag", bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().kind, ResolveError::Kind::kUnsafeName);
  }
  struct Case {
    std::string url, name;
  };
  // The query has to go before the last "/" is looked for: in "libp.so?token=a/b#frag" the last
  // slash lies inside the query, and searching first would give "b".
  for (const Case& c : std::vector<Case>{
           {"https://h/dl/libp.so", "libp.so"},
           {"https://h/dl/", "plugin.bin"},
           {"https://h/dl/libp.so?token=a/b#frag", "libp.so"},
           {"https://h/dl/..", ".."},  // refused later by check_plain_name
       }) {
    EXPECT_EQ(url_file_name(c.url), c.name) << c.url;
  }
}

TEST(PluginFetchTest, DigestsAndAtomicWrites) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(digest_matches("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
                             sha256_hex("abc")));
  EXPECT_FALSE(digest_matches(" " + sha256_hex("abc"), sha256_hex("abc")));  // not trimmed
  // The first 63 digits agree, so only the length check can reject this one.
  EXPECT_FALSE(digest_matches(sha256_hex("abc").substr(0, 63), sha256_hex("abc")));
  // Holds only for an x86-64 Linux build; on another platform this expectation has to change.
  EXPECT_EQ(plugin_platform_tag(), "x86_64-linux");

  const fs::path dir = fs::temp_directory_path() / ("lk-fetch-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ASSERT_TRUE(create_dir_all(dir / "a/b").has_value());
  ASSERT_TRUE(create_dir_all(dir / "a/b").has_value());  // existing is fine
  ASSERT_TRUE(write_file_atomic(dir / "a/b/lib.so", "payload", 0755).has_value());
  EXPECT_EQ(*file_sha256_hex(dir / "a/b/lib.so"), sha256_hex("payload"));
  // perms::all is 0777, so the mask leaves out the setuid, setgid and sticky bits.
  EXPECT_EQ(fs::status(dir / "a/b/lib.so").permissions() & fs::perms::all, fs::perms(0755));
  // Only the final file remains: no temporary names are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a/b"), fs::directory_iterator()), 1);
  EXPECT_EQ(file_sha256_hex(dir / "missing").error().kind, ResolveError::Kind::kCacheIo);
  std::ofstream(dir / "plainfile") << "x";
  // A regular file stands where a parent folder is needed, so creation must report an error, not
  // success.
  EXPECT_EQ(create_dir_all(dir / "plainfile/sub").error().kind, ResolveError::Kind::kCacheIo);
  fs::remove_all(dir);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv runs, because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive this object; a string literal does.
  const char* name_;
  // Empty when the variable was unset. That differs from being set to "", so the destructor knows
  // whether to restore or to unset.
  std::optional<std::string> old_;
};

TEST(PluginFetchTest, NamesAreEncodedSoNoTwoReleasesShareAUrlOrAFolder) {
  FakeCodeHost host;
  const std::string server = host.url("");
  EXPECT_EQ(plugin_toml_url("o w", "r?x", "v1+b/c"),
            server + "/raw/o%20w/r%3Fx/v1%2Bb%2Fc/plugin.toml");
  EXPECT_EQ(release_asset_url("o", "r", "1", "lib p#1.so"),
            server + "/web/o/r/releases/download/1/lib%20p%231.so");
  EXPECT_EQ(url_path_segment("plain-1.0_~x"), "plain-1.0_~x");

  struct Case {
    std::vector<std::string> parts;
    std::string folder;
  };
  // Joined without escaping, the second and third cases would both become "a_b_c_t". The fourth
  // has an owner that already looks escaped: its "%" becomes "%25", giving "a%255Fb", which stays
  // apart from the "a%5Fb" made from "a_b".
  const std::vector<Case> cases = {
      {{"o", "r", "1.0"}, "o_r_1.0"},  // the plain form where names hold no "_"
      {{"a_b", "c", "t"}, "a%5Fb_c_t"},
      {{"a", "b_c", "t"}, "a_b%5Fc_t"},
      {{"a%5Fb", "c", "t"}, "a%255Fb_c_t"},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    std::string got = release_folder_name({c.parts[0], c.parts[1], c.parts[2]});
    EXPECT_EQ(got, c.folder);
    EXPECT_TRUE(seen.insert(got).second) << got;
  }
}

TEST(PluginFetchTest, DownloadsStreamToDiskWithinTheLimit) {
  const fs::path dir = fs::temp_directory_path() / ("lk-dl-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string body(5000, 'b');
  // The handler refers to body by reference; body is declared first and so outlives the server.
  base::TestHttpServer server([&](const base::TestHttpRequest& req, base::TestHttpResponder& res) {
    if (req.target == "/sized") {
      res.respond(200, body);
    } else {  // no length announced: the limit must hold while the body streams
      res.start_chunked(200);
      // Four chunks make 4000 bytes and the fifth makes 5000, so under the 4096 limit set below
      // only the last chunk goes over.
      for (int i = 0; i < 5; ++i) res.send_chunk(body.substr(0, 1000));
      res.finish();
    }
  });
  auto client = *build_resolver_http_client();
  auto got = base::block_on(download_to_file(client, server.url("/sized"), dir));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->sha256(), sha256_hex(body));
  EXPECT_EQ(*file_sha256_hex(got->path()), sha256_hex(body));
  // Without the commit, got would delete its temporary file when dropped, and the count at the end
  // would be 0 instead of 1.
  ASSERT_TRUE(got->commit_to(dir / "kept.bin").has_value());

  {
    ScopedEnv limit("LARKSPINDLE_PLUGIN_MAX_DOWNLOAD_BYTES", "4096");
    // Built inside the scope because a client carries its own limit in max_body_bytes; the earlier
    // client keeps the one it was built with.
    auto small = *build_resolver_http_client();
    for (std::string path : {"/sized", "/chunked"}) {
      auto over = base::block_on(download_to_file(small, server.url(path), dir));
      ASSERT_FALSE(over.has_value()) << path;
      EXPECT_EQ(over.error().kind, ResolveError::Kind::kHttpTransport) << path;
      EXPECT_EQ(over.error().message,
                fmt::format("HTTP error fetching {}: the download is larger than the limit of 4096 "
                            "bytes (set LARKSPINDLE_PLUGIN_MAX_DOWNLOAD_BYTES to allow more)",
                            server.url(path)));
      // The in-memory path must obey the same limit and give the same message as the streamed one.
      auto in_memory = base::block_on(fetch_bytes(small, server.url(path)));
      ASSERT_FALSE(in_memory.has_value()) << path;
      EXPECT_EQ(in_memory.error().message, over.error().message) << path;
    }
  }
  {
    // A value that is not a number falls back to the default; it neither fails nor lifts the
    // limit.
    ScopedEnv junk("LARKSPINDLE_PLUGIN_MAX_DOWNLOAD_BYTES", "lots");
    EXPECT_EQ(plugin_fetch_limits().max_download_bytes, PluginFetchLimits{}.max_download_bytes);
  }
  // A dropped or failed download leaves no scratch file behind: only the committed one is there.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

TEST(PluginFetchTest, CacheFoldersOthersCouldFillAreRefused) {
  const fs::path base = fs::temp_directory_path() / ("lk-own-" + std::to_string(::getpid()));
  fs::remove_all(base);
  const fs::path cache = plugin_cache_dir(base);
  fs::create_directories(cache);
  fs::permissions(base, fs::perms(0755));
  EXPECT_TRUE(check_cache_ownership(cache, base).has_value());

  struct Case {
    std::string label;
    fs::path dir;
    unsigned mode;
    std::string says;
  };
  // Each case opens one folder on the way from the cache up to the base, so a check that looked
  // only at the cache itself would miss the last two.
  const std::vector<Case> cases = {
      {"cache writable by all", cache, 0777, "writable by other users (mode 0777)"},
      {"parent writable by the group", cache.parent_path(), 0775, "writable by other users"},
      {"base writable by all", base, 0777, "writable by other users"},
  };
  for (const auto& c : cases) {
    fs::permissions(c.dir, fs::perms(c.mode));
    auto got = check_cache_ownership(cache, base);
    ASSERT_FALSE(got.has_value()) << c.label;
    EXPECT_EQ(got.error().kind, ResolveError::Kind::kCacheIo) << c.label;
    EXPECT_THAT(got.error().message, ::testing::HasSubstr(c.dir.string())) << c.label;
    EXPECT_THAT(got.error().message, ::testing::HasSubstr(c.says)) << c.label;
    // Closed again so that the next case has a single offending folder.
    fs::permissions(c.dir, fs::perms(0755));
  }
  // A sticky shared base (like /tmp) is fine: others cannot replace what we create in it.
  fs::permissions(base, fs::perms(01777));
  EXPECT_TRUE(check_cache_ownership(cache, base).has_value());
  fs::permissions(base, fs::perms(0755));

  // Folders the cache creates are 0755 whatever the umask, so the check above accepts them.
  const fs::path fresh = base / "fresh";
  // With a plain mkdir asking for 0777, umask 0002 would leave 0775 and 0000 would leave 0777,
  // both open to others; 0077 would cut 0755 down to 0700.
  for (mode_t mask : {mode_t{0002}, mode_t{0000}, mode_t{0077}}) {
    // An existing folder keeps its mode, so each mask needs a fresh tree.
    fs::remove_all(fresh);
    // The umask belongs to the whole process, so it is restored right after the call, before a
    // failing ASSERT can leave the test.
    const mode_t old = ::umask(mask);
    auto made = create_dir_all(plugin_cache_dir(fresh) / "o_r_1");
    ::umask(old);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    // Climbs from the entry folder through "cache" and "larkspindle-plugins" to "fresh", stopping
    // before base, which create_dir_all did not make.
    for (fs::path p = plugin_cache_dir(fresh) / "o_r_1"; p != base; p = p.parent_path())
      EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0755))
          << p << " umask " << mask;
    fs::permissions(fresh, fs::perms(0755));
    EXPECT_TRUE(check_cache_ownership(plugin_cache_dir(fresh), base).has_value()) << mask;
  }
  EXPECT_TRUE(create_dir_all(plugin_cache_dir(fresh)).has_value());  // existing: success
  std::ofstream(base / "file").put('x');
  EXPECT_FALSE(create_dir_all(base / "file" / "sub").has_value());

  if (::geteuid() == 0) {  // only root can hand a folder to another user
    // Root-owned folders are accepted, so the folder must go to an id that is neither root nor
    // this user.
    ASSERT_EQ(::chown(cache.c_str(), 4242, 4242), 0);
    auto foreign = check_cache_ownership(cache, base);
    ASSERT_FALSE(foreign.has_value());
    EXPECT_THAT(foreign.error().message, ::testing::HasSubstr("owned by user id 4242"));
  }
  fs::remove_all(base);
}

TEST(PluginFetchTest, RecordedDigestsTellOurDownloadsFromPlacedFiles) {
  const fs::path dir = fs::temp_directory_path() / ("lk-rec-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_TRUE(write_recorded(dir / "lib.so", "ours", 0755).has_value());
  EXPECT_TRUE(matches_recorded_digest(dir / "lib.so"));
  EXPECT_EQ(fs::status(dir / "lib.so").permissions() & fs::perms::all, fs::perms(0755));

  // Rewrites the file behind the resolver's back: the recorded digest still describes "ours", so
  // it no longer fits the content.
  std::ofstream(dir / "lib.so", std::ios::trunc) << "changed";
  EXPECT_FALSE(matches_recorded_digest(dir / "lib.so"));
  std::ofstream(dir / "placed.so") << "placed";
  // Nothing was recorded beside this file, and a missing record counts as a mismatch.
  EXPECT_FALSE(matches_recorded_digest(dir / "placed.so"));
  EXPECT_FALSE(matches_recorded_digest(dir / "missing.so"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace larkspindle::plugins
