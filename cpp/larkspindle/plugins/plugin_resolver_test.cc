/*
 * Exercises PluginResolver against a temporary base folder and a fake code host that counts the
 * requests it gets. A test typically registers releases or raw answers on the host, resolves a
 * plugin spec, and then looks at the returned plugin or error, at the files left in the cache and
 * at the request counts. The counts are what separates a cache hit from a second download, since
 * both return the same plugin. The cases run from local paths through source archives and prebuilt
 * libraries to direct URLs, and end with cache contents that must not be reused. What is
 * registered on the host has to be in place before the resolve call that needs it.
 */
#include "larkspindle/plugins/plugin_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/plugins/test_plugin_host.h"

namespace larkspindle::plugins {
namespace {

namespace fs = std::filesystem;
using manifest::PluginSpec;
using manifest::PluginSpecExplicit;
using testing::FakeCodeHost;
using ::testing::HasSubstr;
using testing::TarEntry;

// The [python] table and its non-empty node_types are needed: parse_plugin_toml refuses a python
// plugin without them.
constexpr std::string_view kPythonToml =
    "[plugin]\nname = \"echo\"\nversion = \"1.0\"\nlanguage = \"python\"\n"
    "[python]\nentry_module = \"echo\"\nnode_types = [\"EchoNode\"]\n";
// No [rust] table is needed, because parse_plugin_toml accepts a rust plugin from its [plugin]
// table alone.
constexpr std::string_view kRustToml =
    "[plugin]\nname = \"fast\"\nversion = \"1.0\"\nlanguage = \"rust\"\n";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The one-string form of a spec, from which the resolver itself must tell a path, an
// owner/repo@version, a bare name or a URL.
PluginSpec text_spec(std::string text) { return PluginSpec{std::move(text)}; }
// Fills the explicit form by position: URL, name, path, version, digest. A change in the field
// order of PluginSpecExplicit has to be followed here, in url_spec and in the path spec of
// LocalFilesAndFolders.
PluginSpec name_spec(std::string name, std::optional<std::string> version,
                     std::optional<std::string> sha) {
  return PluginSpec{
      PluginSpecExplicit{{}, std::move(name), {}, std::move(version), std::move(sha)}};
}
PluginSpec url_spec(std::string url, std::optional<std::string> sha) {
  return PluginSpec{PluginSpecExplicit{std::move(url), {}, {}, {}, std::move(sha)}};
}

// Used to show that digests compare without regard to letter case. The cast to unsigned char is
// needed because std::toupper is undefined for negative char values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class PluginResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // folders.
    base_ = fs::temp_directory_path() /
            ("lk-resolver-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left, so a test starts with an
    // empty cache.
    fs::remove_all(base_);
    fs::create_directories(base_);
    // Must follow the creation, as canonical fails on a path that does not exist. Where the temp
    // folder is reached through a symlink, the tests would otherwise expect a different path, and
    // a different digest of it, than the canonical one the resolver uses for source folders.
    base_ = fs::canonical(base_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // Builds a new resolver for each call, so no resolver object carries state from one call to the
  // next and the reuse that tests observe has to come from the files under base_. The temporary
  // resolver lives until block_on has returned, which the running task needs.
  ResolveResult<ResolvedPlugin> resolve(const PluginSpec& spec) {
    return base::block_on(PluginResolver(base_).resolve(spec));
  }
  fs::path cache() const { return plugin_cache_dir(base_); }

  // Serves release `tag` of o/r as a prebuilt library for this platform.
  void serve_library(std::string_view repo, std::string_view tag, std::string bytes) {
    // Only libp.so is served; the index also names libp.dylib, so choosing the other platform's
    // entry would not find a file to download.
    host_.set_asset("o", repo, tag, "libp.so", bytes);
    host_.set_index_for("o", repo, tag,
                        {{"aarch64-macos", "libp.dylib"}, {plugin_platform_tag(), "libp.so"}},
                        {{"libp.so", sha256_hex(bytes)}, {"libp.dylib", sha256_hex("mac")}});
  }

  fs::path base_;
  // GoogleTest creates a new fixture object for each test, so request counts and registered
  // answers do not leak between tests.
  FakeCodeHost host_;
};

// ---- local ----

TEST_F(PluginResolverTest, LocalFilesAndFolders) {
  fs::create_directories(base_ / "libs");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before resolve looks at it. The other one-line writes in these tests rely on this too.
  std::ofstream(base_ / "libs/libx.so") << "ELF";
  // The spaces around the text are dropped, but the "./" stays in the result. Path equality
  // compares element by element, so base_ / "libs/libx.so" would not be equal to the path expected
  // here.
  auto lib = resolve(text_spec("  ./libs/libx.so "));
  ASSERT_TRUE(lib.has_value()) << lib.error().message;
  EXPECT_EQ(std::get<LoadablePlugin>(*lib).path, base_ / "./libs/libx.so");
  auto abs = resolve(text_spec((base_ / "libs/libx.so").string()));
  EXPECT_EQ(std::get<LoadablePlugin>(*abs).path, base_ / "libs/libx.so");

  // A folder is a source plugin, whatever its language; its digest is of the canonical path.
  fs::create_directories(base_ / "pkg");
  std::ofstream(base_ / "pkg/plugin.toml") << kRustToml;
  auto a = resolve(text_spec("./pkg"));
  // Same folder by another spelling, given in the path field, where no leading "./" is needed.
  // Both digests must agree because "pkg/../pkg" and "./pkg" have the same canonical path.
  auto b = resolve(PluginSpec{PluginSpecExplicit{{}, {}, "pkg/../pkg", {}, {}}});
  ASSERT_TRUE(a.has_value() && b.has_value());
  const auto& sa = std::get<SourcePlugin>(*a);
  EXPECT_EQ(sa.dir, base_ / "pkg");
  EXPECT_EQ(sa.source_sha256, sha256_hex((base_ / "pkg").string()));
  EXPECT_EQ(std::get<SourcePlugin>(*b).source_sha256, sa.source_sha256);
  EXPECT_EQ(sa.plugin_toml.plugin.language, PluginLanguage::kRust);
  EXPECT_EQ(host_.total(), 0u);
}

TEST_F(PluginResolverTest, LocalFailures) {
  auto missing = resolve(text_spec("./nope.so"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            fmt::format("local plugin file not found: {} (resolved against base {})",
                        (base_ / "./nope.so").string(), base_.string()));

  fs::create_directories(base_ / "empty");
  // The folder exists but holds no plugin.toml, which counts as a local plugin that was not found.
  // The message names the absent file, not the folder.
  auto no_toml = resolve(text_spec("./empty"));
  ASSERT_FALSE(no_toml.has_value());
  EXPECT_EQ(no_toml.error().kind, ResolveError::Kind::kLocalNotFound);
  EXPECT_THAT(no_toml.error().message, HasSubstr((base_ / "./empty/plugin.toml").string()));

  fs::create_directories(base_ / "bad");
  // Valid TOML that breaks a rule of parse_plugin_toml: the language is python but there is no
  // [python] table. The expected text is built from the same PluginTomlError, so rewording that
  // message does not break this test.
  std::ofstream(base_ / "bad/plugin.toml")
      << "[plugin]\nname = \"b\"\nversion = \"1\"\nlanguage = \"python\"\n";
  auto bad = resolve(text_spec("./bad"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            fmt::format("plugin.toml at {} couldn't be parsed: {}",
                        (base_ / "./bad/plugin.toml").string(),
                        PluginTomlError{PluginTomlError::Kind::kMissingPythonTable, {}}.message()));
}

// ---- python source releases ----

TEST_F(PluginResolverTest, PythonReleaseUnpacksOnceAndReusesTheCache) {
  host_.set_latest("o", "echo", "v1");
  host_.set_plugin_toml("o", "echo", "v1", std::string(kPythonToml));
  // The archive's own plugin.toml holds the bare word "ignored", which is not valid TOML.
  // Resolution can succeed only if the description comes from the separately served file.
  const std::string tgz = testing::make_tar_gz({TarEntry::dir("echo-v1/"),
                                                TarEntry::file("echo-v1/echo.py", "ECHO = 1\n"),
                                                TarEntry::file("echo-v1/plugin.toml", "ignored")});
  host_.set_archive("o", "echo", "v1", tgz);

  // Round one downloads and unpacks, round two must return the same result from the cache. The
  // counts after the loop cover both rounds.
  for (int round = 0; round < 2; ++round) {
    auto got = resolve(text_spec("o/echo"));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    const auto& src = std::get<SourcePlugin>(*got);
    // The archive's single top folder echo-v1/ is dropped while unpacking, so echo.py lies
    // directly in source.
    EXPECT_EQ(src.dir, cache() / "o_echo_v1" / "source");
    EXPECT_EQ(src.source_sha256, sha256_hex(tgz));
    EXPECT_EQ(src.plugin_toml.python->node_types, std::vector<std::string>{"EchoNode"});
    EXPECT_EQ(read_file(src.dir / "echo.py"), "ECHO = 1\n");
  }
  EXPECT_EQ(host_.count("/api/repos/o/echo/releases/latest"), 2u);  // "latest" is never cached
  EXPECT_EQ(host_.count("/raw/o/echo/v1/plugin.toml"), 1u);
  EXPECT_EQ(host_.count("/codeload/o/echo/tar.gz/refs/tags/v1"), 1u);
  // The archive's digest is kept beside the source folder, not inside it, so it does not mix with
  // the plugin's own files.
  EXPECT_EQ(read_file(cache() / "o_echo_v1/.tarball-sha256"), sha256_hex(tgz));
  // Unpacking goes through source.extract, which must be gone once the tree is complete.
  EXPECT_FALSE(fs::exists(cache() / "o_echo_v1/source.extract"));
}

TEST_F(PluginResolverTest, ArchiveWithSeveralTopEntriesKeepsThemAll) {
  host_.set_plugin_toml("o", "flat", "2", std::string(kPythonToml));
  // With a.py and pkg/ both at the top there is no single wrapping folder to drop. Dropping the
  // first path part regardless would turn pkg/b.py into b.py.
  host_.set_archive("o", "flat", "2",
                    testing::make_tar_gz({TarEntry::file("a.py", "A"), TarEntry::dir("pkg/"),
                                          TarEntry::file("pkg/b.py", "B")}));
  auto got = resolve(text_spec("o/flat@2"));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  const auto& dir = std::get<SourcePlugin>(*got).dir;
  EXPECT_EQ(read_file(dir / "a.py"), "A");
  EXPECT_EQ(read_file(dir / "pkg/b.py"), "B");
}

TEST_F(PluginResolverTest, GivenDigestIsCheckedForSourceArchivesAlsoOnReuse) {
  const std::string good = testing::make_tar_gz({TarEntry::file("m.py", "1")});
  host_.set_plugin_toml("o", "src", "1", std::string(kPythonToml));
  host_.set_archive("o", "src", "1", good);

  // Sixty-four letters 'a' have the form of a SHA-256 digest but do not match the archive, so the
  // failure is a mismatch and not a malformed value.
  auto bad = resolve(name_spec("o/src", "1", std::string(64, 'a')));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ResolveError::Kind::kChecksumMismatch);
  EXPECT_FALSE(fs::exists(cache() / "o_src_1/source"));

  ASSERT_TRUE(resolve(name_spec("o/src", "1", upper(sha256_hex(good)))).has_value());
  // One download for the refused attempt and one for this: an archive that failed its check is not
  // kept for a later call.
  EXPECT_EQ(host_.count("/codeload/o/src/tar.gz/refs/tags/1"), 2u);
  // The cached tree does not match another digest: it is fetched again (and refused).
  auto other = resolve(name_spec("o/src", "1", sha256_hex("other")));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, ResolveError::Kind::kChecksumMismatch);
  EXPECT_EQ(host_.count("/codeload/o/src/tar.gz/refs/tags/1"), 3u);
}

TEST_F(PluginResolverTest, BrokenArchiveLeavesNoCompletedTree) {
  host_.set_plugin_toml("o", "broken", "1", std::string(kPythonToml));
  // The entry's name climbs out of the folder it is unpacked into, so the whole archive has to be
  // refused.
  host_.set_archive("o", "broken", "1",
                    testing::make_tar_gz({TarEntry::file("../../../escape.py", "x")}));
  auto got = resolve(text_spec("o/broken@1"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ResolveError::Kind::kTarballExtraction);
  // Only the start of the message is fixed here; what follows the colon is the reason given by the
  // unpacking step.
  EXPECT_THAT(got.error().message,
              ::testing::StartsWith("tarball extraction failed for " +
                                    source_archive_url("o", "broken", "1") + ": "));
  // Without this digest file nothing marks the tree as complete.
  EXPECT_FALSE(fs::exists(cache() / "o_broken_1/.tarball-sha256"));
  EXPECT_FALSE(fs::exists(base_ / "escape.py"));

  // A refused archive leaves nothing of itself in the cache, links included.
  host_.set_plugin_toml("o", "links", "1", std::string(kPythonToml));
  // Read as plain text, "a/s/.." is just "a". Followed through the link it is not: a/s points to
  // "..", the root of the tree, so one more ".." lands above that root. A check that only tidies
  // up the path text would let c1 through.
  host_.set_archive("o", "links", "1",
                    testing::make_tar_gz({TarEntry::dir("a/"), TarEntry::symlink("a/s", ".."),
                                          TarEntry::symlink("c1", "a/s/..")}));
  auto links = resolve(text_spec("o/links@1"));
  ASSERT_FALSE(links.has_value());
  EXPECT_EQ(links.error().kind, ResolveError::Kind::kTarballExtraction);
  // The iterator does not follow links to folders, and is_symlink asks about the entry itself, so
  // a dangling link would be noticed too.
  for (const auto& entry : fs::recursive_directory_iterator(cache()))
    EXPECT_FALSE(entry.is_symlink()) << entry.path();

  // An archive over the entry or byte limits is refused, and nothing of it stays.
  std::vector<TarEntry> many;
  many.reserve(30);
  // Thirty files of one byte each exceed both limits below: 30 entries against 10, and 30 bytes
  // against 20.
  for (int i = 0; i < 30; ++i) many.push_back(TarEntry::file("f" + std::to_string(i), "x"));
  const struct {
    const char* variable;
    const char* value;
    const char* says;
  } limits[] = {{"LARKSPINDLE_PLUGIN_MAX_UNPACKED_ENTRIES", "10", "entries"},
                {"LARKSPINDLE_PLUGIN_MAX_UNPACKED_BYTES", "20", "bytes"}};
  for (const auto& l : limits) {
    // A repo of its own for each limit (big-entries, big-bytes) gives each case a fresh cache
    // folder, so the second cannot pass on what the first left behind.
    const std::string repo = std::string("big-") + l.says;
    host_.set_plugin_toml("o", repo, "1", std::string(kPythonToml));
    host_.set_archive("o", repo, "1", testing::make_tar_gz(many));
    ::setenv(l.variable, l.value, 1);
    // The variable is set just around this call and removed before the first assertion. A failing
    // ASSERT returns at once and would otherwise leave the lowered limit in force for the tests
    // that follow in this process.
    auto big = resolve(text_spec("o/" + repo + "@1"));
    ::unsetenv(l.variable);
    ASSERT_FALSE(big.has_value()) << l.variable;
    EXPECT_EQ(big.error().kind, ResolveError::Kind::kTarballExtraction);
    // The message has to name the variable, which also proves that the intended limit was the one
    // that stopped the unpacking.
    EXPECT_THAT(big.error().message, ::testing::HasSubstr(l.variable));
    EXPECT_FALSE(fs::exists(cache() / ("o_" + repo + "_1") / "source"));
    EXPECT_FALSE(fs::exists(cache() / ("o_" + repo + "_1") / "source.extract"));
  }
  // The default byte limit is far below what a small archive of zeros can expand to.
  EXPECT_LE(plugin_fetch_limits().max_unpacked_bytes, std::uint64_t{256} << 20);
}

// ---- prebuilt libraries ----

TEST_F(PluginResolverTest, ReleaseWithoutPluginTomlIsProbedAgainAtTheNextResolution) {
  // Registers no plugin.toml for the release, so the resolver has to go on to the release index.
  serve_library("lib", "1.0", "LIBRARY-BYTES");
  auto got = resolve(text_spec("o/lib@1.0"));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  const fs::path lib = cache() / ("o_lib_1.0_" + plugin_platform_tag()) / "libp.so";
  EXPECT_EQ(std::get<LoadablePlugin>(*got).path, lib);
  EXPECT_EQ(read_file(lib), "LIBRARY-BYTES");
  // Masking with perms::all keeps the read, write and execute bits and drops the set-id and sticky
  // bits. 0755 lets the owner write and everyone read and execute.
  EXPECT_EQ(fs::status(lib).permissions() & fs::perms::all, fs::perms(0755));
  // The note that no plugin.toml was found lies in the release's folder without a platform suffix,
  // as the description is the same for all platforms. The library lies in the folder that has the
  // suffix.
  EXPECT_TRUE(fs::exists(cache() / "o_lib_1.0/.plugin-toml-absent"));

  // The library and its index are cached now; the description is asked for again (the tag may
  // have gained one), and nothing else.
  host_.clear_counts();
  // Read after the clear and compared as a difference, so the check holds whether or not
  // clear_counts also resets the total.
  const auto before = host_.total();
  ASSERT_TRUE(resolve(text_spec("o/lib@1.0")).has_value());
  EXPECT_EQ(host_.total(), before + 1);
  EXPECT_THAT(host_.requests().back().target, ::testing::EndsWith("/plugin.toml"));
}

TEST_F(PluginResolverTest, RustPluginTomlTakesThePrebuiltRoad) {
  // The description exists but says rust, so unlike a python release it must lead to the library
  // and not to the source archive, which is why the archive count below is zero.
  host_.set_plugin_toml("o", "rs", "3", std::string(kRustToml));
  host_.set_asset("o", "rs", "3", "libp.so", "RS");
  host_.set_index_for("o", "rs", "3", {{plugin_platform_tag(), "libp.so"}},
                      {{"libp.so", sha256_hex("RS")}});
  auto got = resolve(text_spec("o/rs@3"));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(std::holds_alternative<LoadablePlugin>(*got));
  EXPECT_EQ(host_.count("/codeload/o/rs/tar.gz/refs/tags/3"), 0u);
}

TEST_F(PluginResolverTest, LibraryDigestRules) {
  serve_library("lib", "1", "GOOD");
  const fs::path lib = cache() / ("o_lib_1_" + plugin_platform_tag()) / "libp.so";
  const std::string asset = "/web/o/lib/releases/download/1/libp.so";
  ASSERT_TRUE(resolve(text_spec("o/lib@1")).has_value());

  // A tampered cached copy is replaced.
  std::ofstream(lib, std::ios::trunc) << "TAMPERED";
  ASSERT_TRUE(resolve(text_spec("o/lib@1")).has_value());
  EXPECT_EQ(read_file(lib), "GOOD");
  // The first resolution and the replacement of the changed copy.
  EXPECT_EQ(host_.count(asset), 2u);

  // The plugin entry's digest wins over the index's, in any letter case.
  auto wrong = resolve(name_spec("o/lib", "1", sha256_hex("something else")));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(
      wrong.error().message,
      fmt::format("downloaded libp.so (from {}) failed SHA256 verification. Expected {}, got "
                  "{}. The release binary may be corrupt or tampered with — refusing to dlopen.",
                  host_.url(asset), sha256_hex("something else"), sha256_hex("GOOD")));
  EXPECT_FALSE(fs::exists(lib));  // the mismatching copy was removed and nothing was written
  // The cached copy is gone by now, so this downloads the library again and checks it against the
  // upper-case digest.
  ASSERT_TRUE(resolve(name_spec("o/lib", "1", upper(sha256_hex("GOOD")))).has_value());
  EXPECT_EQ(read_file(lib), "GOOD");
}

TEST_F(PluginResolverTest, ServedLibraryNotMatchingItsIndexIsRefused) {
  // The spec carries no digest, which leaves the index's digest of "ORIGINAL" as the one the
  // served bytes must match.
  host_.set_asset("o", "evil", "1", "libp.so", "SWAPPED");
  host_.set_index_for("o", "evil", "1", {{plugin_platform_tag(), "libp.so"}},
                      {{"libp.so", sha256_hex("ORIGINAL")}});
  auto got = resolve(text_spec("o/evil@1"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ResolveError::Kind::kChecksumMismatch);
  EXPECT_FALSE(fs::exists(cache() / ("o_evil_1_" + plugin_platform_tag()) / "libp.so"));
}

TEST_F(PluginResolverTest, IndexFaults) {
  // The index lists "z-os" first, yet the message below has "aarch64-macos" first: the available
  // platforms are reported in sorted order, whatever their order in the index.
  host_.set_asset("o", "mac", "1", "release-manifest.json",
                  R"({"name":"m","version":"1","platforms":{"z-os":{"file":"a","sha256":"0"},)"
                  R"("aarch64-macos":{"file":"b","sha256":"0"}}})");
  auto missing = resolve(text_spec("o/mac@1"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(
      missing.error().message,
      fmt::format("release-manifest.json at {} has no entry for the current platform \"{}\". "
                  "Available platforms: [\"aarch64-macos\", \"z-os\"]. The plugin author needs "
                  "to add a build for this platform, or you can override with an explicit "
                  "local path.",
                  host_.url("/web/o/mac/releases/download/1/release-manifest.json"),
                  plugin_platform_tag()));

  // The text is 12 characters long and the parser can tell that `version` is missing only at the
  // closing brace, hence column 12 in the message.
  host_.set_asset("o", "junk", "1", "release-manifest.json", R"({"name":"j"})");
  auto junk = resolve(text_spec("o/junk@1"));
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().kind, ResolveError::Kind::kReleaseManifestInvalid);
  EXPECT_THAT(junk.error().message,
              HasSubstr("couldn't be parsed: missing field `version` at line 1 column 12."));

  // An index naming a file outside the release folder is refused before any download.
  host_.set_asset(
      "o", "escape", "1", "release-manifest.json",
      fmt::format(
          R"({{"name":"e","version":"1","platforms":{{"{}":{{"file":"../../x.so","sha256":"0"}}}}}})",
          plugin_platform_tag()));
  auto escape = resolve(text_spec("o/escape@1"));
  ASSERT_FALSE(escape.has_value());
  EXPECT_EQ(escape.error().kind, ResolveError::Kind::kUnsafeName);
  EXPECT_EQ(host_.count("/web/o/escape/releases/download/1/../../x.so"), 0u);
}

TEST_F(PluginResolverTest, ProbeAndLookupFailuresStopTheResolution) {
  // An error from the server is not the same as an absent plugin.toml. Taking it for absence would
  // send a python release down the prebuilt path, so resolution stops before the index is asked
  // for.
  host_.set("/raw/o/down/1/plugin.toml", {500, "", {}, {}});
  auto down = resolve(text_spec("o/down@1"));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message,
            fmt::format("HTTP 500 fetching {}: ", host_.url("/raw/o/down/1/plugin.toml")));
  EXPECT_EQ(host_.count("/web/o/down/releases/download/1/release-manifest.json"), 0u);

  // A tag from the service that is not a plain name never becomes a cache folder.
  host_.set_latest("o", "sneaky", "../../../tmp");
  auto sneaky = resolve(text_spec("o/sneaky"));
  ASSERT_FALSE(sneaky.has_value());
  EXPECT_EQ(sneaky.error().kind, ResolveError::Kind::kUnsafeName);
  // One request for the plugin.toml of o/down and one for the latest release of o/sneaky. With the
  // tag refused, nothing is requested for it.
  EXPECT_EQ(host_.total(), 2u);

  // The C++ escape stands for a single backslash, so the owner is o\x. Owner names are held to the
  // plain-name rule just as tags are.
  auto owner = resolve(text_spec("o\\x/repo@1"));
  ASSERT_FALSE(owner.has_value());
  EXPECT_EQ(owner.error().kind, ResolveError::Kind::kUnsafeName);
}

TEST_F(PluginResolverTest, NamedSpecsUseTheCanonicalOrganisation) {
  host_.set_latest("Larkspindle-SDK", "foo", "0.9");
  host_.set_asset("Larkspindle-SDK", "foo", "0.9", "libp.so", "FOO");
  host_.set_index_for("Larkspindle-SDK", "foo", "0.9", {{plugin_platform_tag(), "libp.so"}},
                      {{"libp.so", sha256_hex("FOO")}});
  // A bare name has neither owner nor version: the owner becomes Larkspindle-SDK and the version
  // is that of its latest release, 0.9. Both appear in the cache folder's name.
  auto got = resolve(text_spec("foo"));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(std::get<LoadablePlugin>(*got).path,
            cache() / ("Larkspindle-SDK_foo_0.9_" + plugin_platform_tag()) / "libp.so");
  EXPECT_TRUE(fs::exists(cache() / "Larkspindle-SDK_foo_0.9/.plugin-toml-absent"));
}

TEST_F(PluginResolverTest, ConcurrentResolversDownloadOnce) {
  serve_library("busy", "1", "BUSY");
  // Replaces the library's answer with the same bytes after a 150 ms delay, so that the second
  // resolution is likely to arrive while the first is still downloading.
  host_.set("/web/o/busy/releases/download/1/libp.so",
            {200, "BUSY", {}, std::chrono::milliseconds(150)});
  // One resolver shared by both tasks, unlike the fixture's resolve, which makes a new one per
  // call. It has to outlive the tasks, so both are joined before the test ends.
  PluginResolver resolver(base_);
  auto one = base::spawn(resolver.resolve(text_spec("o/busy@1")));
  auto two = base::spawn(resolver.resolve(text_spec("o/busy@1")));
  auto a = one.blocking_join();
  auto b = two.blocking_join();
  // Two layers are checked: the outer value says that the task finished, the inner one that the
  // resolution succeeded.
  ASSERT_TRUE(a.has_value() && a->has_value());
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ(host_.count("/web/o/busy/releases/download/1/libp.so"), 1u);
  EXPECT_EQ(host_.count("/web/o/busy/releases/download/1/release-manifest.json"), 1u);
}

// ---- direct URLs ----

TEST_F(PluginResolverTest, UrlDownloadsAreVerifiedAndCached) {
  host_.set("/files/libu.so", {200, "URLLIB", {}, {}});
  // The query contains a slash. The file name has to come from the path, giving libu.so; cutting
  // the whole URL at its last slash would give "b".
  const std::string url = host_.url("/files/libu.so?sig=a/b");
  host_.set("/files/libu.so?sig=a/b", {200, "URLLIB", {}, {}});
  // The folder is named after the first 16 hex digits of the digest of the full URL, query
  // included, so URLs that differ only in the query get separate folders.
  const fs::path target = cache() / ("url_" + sha256_hex(url).substr(0, 16)) / "libu.so";

  auto got = resolve(url_spec(url, upper(sha256_hex("URLLIB"))));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(std::get<LoadablePlugin>(*got).path, target);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
  ASSERT_TRUE(resolve(url_spec(url, sha256_hex("URLLIB"))).has_value());
  // The second call was served from the cache, although its digest was written in lower case and
  // the first in upper case.
  EXPECT_EQ(host_.total(), 1u);

  auto wrong = resolve(url_spec(url, sha256_hex("nope")));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, ResolveError::Kind::kChecksumMismatch);
  // A cached file that does not match the requested digest is removed, even though it matched the
  // one given earlier.
  EXPECT_FALSE(fs::exists(target));

  // A path ending in a slash offers no file name, so the download is stored under the fixed name
  // plugin.bin.
  host_.set("/files/", {200, "BIN", {}, {}});
  auto bin = resolve(url_spec(host_.url("/files/"), sha256_hex("BIN")));
  ASSERT_TRUE(bin.has_value()) << bin.error().message;
  EXPECT_EQ(std::get<LoadablePlugin>(*bin).path.filename(), "plugin.bin");
}

TEST_F(PluginResolverTest, UnverifiedUrlsNeedHttps) {
  const std::string plain = host_.url("/files/libu.so");
  // The same host is accepted in the previous test, where the spec has a digest. Without a digest
  // and without https, the URL is refused before a request is made.
  auto refused = resolve(text_spec(plain));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ResolveError::Kind::kInsecureUrl);
  EXPECT_EQ(host_.total(), 0u);

  // An https download without a digest is used with a warning, and a copy we downloaded earlier
  // needs no request. A file placed in the cache by anyone else is not that copy: it is never
  // loaded (here the fetch that replaces it fails, as nothing listens on port 1).
  const std::string url = "https://127.0.0.1:1/dl/libs.so";
  const fs::path target = cache() / ("url_" + sha256_hex(url).substr(0, 16)) / "libs.so";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "PLACED";
  auto placed = resolve(text_spec(url));
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error().kind, ResolveError::Kind::kHttpTransport);
  // The placed file is removed although the download meant to replace it failed, so a later call
  // cannot pick it up either.
  EXPECT_FALSE(fs::exists(target));

  ASSERT_TRUE(write_recorded(target, "CACHED").has_value());  // as our own download leaves it
  // Has to exist before the call whose warning it is meant to catch.
  base::LogCapture logs;
  // Nothing answers at this address, so success here can come only from the recorded copy.
  auto got = resolve(text_spec(url));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(std::get<LoadablePlugin>(*got).path, target);
  EXPECT_TRUE(logs.contains(base::LogLevel::kWarn, "without verifying"));

  std::ofstream(target, std::ios::trunc) << "SWAPPED";  // changed after we recorded it
  // The content no longer fits the record, so the resolver turns to the network again and fails
  // there.
  EXPECT_FALSE(resolve(text_spec(url)).has_value());

  // The last part of the path is "..", which would name the parent of the cache folder. A digest
  // in the spec does not excuse the name.
  auto unsafe = resolve(url_spec(host_.url("/files/.."), sha256_hex("x")));
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_EQ(unsafe.error().kind, ResolveError::Kind::kUnsafeName);
}

// ---- what the cache may be trusted with ----

TEST_F(PluginResolverTest, DescriptionsAndIndexesAreCachedOnlyWhenTheyParse) {
  // A malformed plugin.toml fails this resolution but is not kept: once fixed, it resolves.
  host_.set_plugin_toml("o", "py", "1", "[plugin\nname = ");
  // The archive is valid from the start, so the first failure is due to the description alone.
  host_.set_archive("o", "py", "1", testing::make_tar_gz({TarEntry::file("echo.py", "x")}));
  auto bad_toml = resolve(text_spec("o/py@1"));
  ASSERT_FALSE(bad_toml.has_value());
  EXPECT_EQ(bad_toml.error().kind, ResolveError::Kind::kPluginTomlInvalid);
  EXPECT_FALSE(fs::exists(cache() / "o_py_1/plugin.toml"));
  host_.set_plugin_toml("o", "py", "1", std::string(kPythonToml));
  auto fixed_toml = resolve(text_spec("o/py@1"));
  ASSERT_TRUE(fixed_toml.has_value()) << fixed_toml.error().message;

  // The same for the release index.
  host_.set_asset("o", "lib", "1", "release-manifest.json", "{not json");
  auto bad_index = resolve(text_spec("o/lib@1"));
  ASSERT_FALSE(bad_index.has_value());
  EXPECT_EQ(bad_index.error().kind, ResolveError::Kind::kReleaseManifestInvalid);
  EXPECT_FALSE(
      fs::exists(cache() / ("o_lib_1_" + plugin_platform_tag()) / "release-manifest.json"));
  // Overwrites the broken index under the same tag. Had the broken text been cached, the next call
  // would read it again and fail.
  serve_library("lib", "1", "GOOD");
  auto fixed_index = resolve(text_spec("o/lib@1"));
  ASSERT_TRUE(fixed_index.has_value()) << fixed_index.error().message;
}

TEST_F(PluginResolverTest, PlacedIndexAndLibraryAreNotTrusted) {
  serve_library("lib", "2", "GOOD");
  // Someone with access to the cache places an index that vouches for their own library.
  const fs::path folder = cache() / ("o_lib_2_" + plugin_platform_tag());
  fs::create_directories(folder);
  std::ofstream(folder / "release-manifest.json") << fmt::format(
      R"({{"name":"p","version":"2","platforms":{{"{}":{{"file":"libp.so","sha256":"{}"}}}}}})",
      plugin_platform_tag(), sha256_hex("EVIL"));
  std::ofstream(folder / "libp.so") << "EVIL";
  auto got = resolve(text_spec("o/lib@2"));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(read_file(std::get<LoadablePlugin>(*got).path), "GOOD");
  EXPECT_EQ(host_.count("/web/o/lib/releases/download/2/release-manifest.json"), 1u);

  // Names holding "_" get folders of their own: "a_b"/"c" and "a"/"b_c" never share one.
  host_.set_plugin_toml("a_b", "c", "1", std::string(kRustToml));
  host_.set_plugin_toml("a", "b_c", "1", std::string(kPythonToml));
  host_.set_archive("a", "b_c", "1", testing::make_tar_gz({TarEntry::file("echo.py", "x")}));
  host_.set_asset("a_b", "c", "1", "libp.so", "AB");
  host_.set_index_for("a_b", "c", "1", {{plugin_platform_tag(), "libp.so"}},
                      {{"libp.so", sha256_hex("AB")}});
  auto python = resolve(text_spec("a/b_c@1"));
  ASSERT_TRUE(python.has_value()) << python.error().message;
  auto library = resolve(text_spec("a_b/c@1"));
  ASSERT_TRUE(library.has_value()) << library.error().message;
  EXPECT_TRUE(std::holds_alternative<LoadablePlugin>(*library));
}

TEST_F(PluginResolverTest, ACacheOthersCanWriteIsNotUsed) {
  serve_library("lib", "1", "GOOD");
  fs::create_directories(cache());
  // Set explicitly because the umask usually strips the write bits for others when a folder is
  // created.
  fs::permissions(cache(), fs::perms(0777));
  auto got = resolve(text_spec("o/lib@1"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ResolveError::Kind::kCacheIo);
  EXPECT_THAT(got.error().message, HasSubstr("writable by other users"));
  // The refusal comes before the library is requested.
  EXPECT_EQ(host_.count("/web/o/lib/releases/download/1/libp.so"), 0u);
}

}  // namespace
}  // namespace larkspindle::plugins
