/*
 * Checks how plugin specs are classified, without disk or network. Two table tests feed short
 * texts to parse_plugin_spec_string and compare the locator, or the error kind and full message; a
 * third builds explicit records and passes them through classify_plugin_spec. The expected
 * messages are spelled out in full, so a change of wording in the resolve errors has to be made
 * here as well.
 */
#include "larkspindle/plugins/plugin_locator.h"

#include <gtest/gtest.h>

namespace larkspindle::plugins {
namespace {

using manifest::PluginSpec;
using manifest::PluginSpecExplicit;

// Begins with the quote that closes the reported text, so a test only puts "plugin spec '" and
// that text in front.
const std::string kUnrecognizedTail =
    "' has no recognizable form. Expected one of: local path ('./foo.so', '/abs/foo.so'), "
    "'github.com/owner/repo[@version]', 'owner/repo[@version]', or canonical-org shorthand "
    "'name[@version]'.";

TEST(PluginLocatorTest, ShortFormsClassify) {
  struct Case {
    std::string text;
    PluginLocator want;
  };
  const std::vector<Case> cases = {
      {"  ./plugins/x.so \t", LocalLocator{"./plugins/x.so"}},
      {".", LocalLocator{"."}},
      {"..", LocalLocator{".."}},
      {"/abs/dir", LocalLocator{"/abs/dir"}},
      {"../up", LocalLocator{"../up"}},
      {"libfoo.DYLIB", LocalLocator{"libfoo.DYLIB"}},
      {"plugins/foo.so", LocalLocator{"plugins/foo.so"}},
      {"a@b/foo.so", LocalLocator{"a@b/foo.so"}},  // extension test before the at-sign split
      {"\u3000https://h/x.bin", UrlLocator{"https://h/x.bin", std::nullopt}},  // Unicode space
      {"http://h/x@1", UrlLocator{"http://h/x@1", std::nullopt}},
      {"foo.so@1.0", NamedLocator{"foo.so", "1.0"}},
      {"my-plugin", NamedLocator{"my-plugin", "latest"}},
      {"plügin_2", NamedLocator{"plügin_2", "latest"}},  // Unicode letters count
      {"foo @ 1.2.0", NamedLocator{"foo", "1.2.0"}},
      {"Latest@Latest", NamedLocator{"Latest", "Latest"}},
      {"owner/repo", RepoLocator{"owner", "repo", "latest"}},
      {"owner/repo/", RepoLocator{"owner", "repo", "latest"}},
      {"owner/repo@2.0", RepoLocator{"owner", "repo", "2.0"}},
      {"github.com/owner/repo@2.0", RepoLocator{"owner", "repo", "2.0"}},
      {" owner / repo ", RepoLocator{"owner", "repo", "latest"}},
  };
  for (const auto& c : cases) {
    auto got = parse_plugin_spec_string(c.text);
    // ASSERT leaves the test here on failure, so the dereference below only runs on a value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The reported text differs by where parsing stops. A bad name or an empty half is reported as
// trimmed input, such as "my plugin"; a text with a slash fails in the owner/repo step and is
// reported with its version, such as "owner@latest".
TEST(PluginLocatorTest, ShortFormErrors) {
  struct Case {
    std::string text;
    ResolveError::Kind kind;
    std::string reported;  // the text named in the message
  };
  const std::vector<Case> cases = {
      {"", ResolveError::Kind::kEmptySpec, ""},
      {" \n ", ResolveError::Kind::kEmptySpec, ""},
      {"name@", ResolveError::Kind::kUnrecognizedSpec, "name@"},
      {"@1.0", ResolveError::Kind::kUnrecognizedSpec, "@1.0"},
      {"my plugin", ResolveError::Kind::kUnrecognizedSpec, "my plugin"},
      {"my+plugin", ResolveError::Kind::kUnrecognizedSpec, "my+plugin"},
      {"owner/repo/extra", ResolveError::Kind::kUnrecognizedSpec, "owner/repo/extra@latest"},
      {"owner/", ResolveError::Kind::kUnrecognizedSpec, "owner@latest"},
      {"HTTPS://h/x.bin", ResolveError::Kind::kUnrecognizedSpec, "HTTPS://h/x.bin@latest"},
  };
  for (const auto& c : cases) {
    auto got = parse_plugin_spec_string(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().kind, c.kind) << c.text;
    if (c.kind == ResolveError::Kind::kEmptySpec) {
      EXPECT_EQ(got.error().message, "plugin spec is empty (no value)");
    } else {
      // The reported text sits between the opening quote here and the closing one in the tail.
      EXPECT_EQ(got.error().message, "plugin spec '" + c.reported + kUnrecognizedTail);
    }
  }
  // A capitalised scheme with a library suffix is a local path.
  EXPECT_EQ(*parse_plugin_spec_string("HTTPS://h/x.so"),
            PluginLocator(LocalLocator{"HTTPS://h/x.so"}));
}

// Covers the explicit form: which single field is given, what happens to version and digest, and
// the messages when the count is not one.
TEST(PluginLocatorTest, ExplicitRecords) {
  auto rec = [](std::optional<std::string> url, std::optional<std::string> name,
                std::optional<std::string> path, std::optional<std::string> version = {},
                std::optional<std::string> sha = {}) {
    // Filled by position, so the order must match the field order of PluginSpecExplicit.
    return PluginSpec{PluginSpecExplicit{url, name, path, version, sha}};
  };
  // A repository locator has no digest field, so the "AB" given here does not show up in the
  // result.
  EXPECT_EQ(*classify_plugin_spec(rec({}, "owner/repo", {}, "2.0", "AB")),
            PluginLocator(RepoLocator{"owner", "repo", "2.0"}));
  EXPECT_EQ(*classify_plugin_spec(rec({}, "foo", {}, {}, "ab")),
            PluginLocator(NamedLocator{"foo", "latest"}));
  EXPECT_EQ(*classify_plugin_spec(rec({}, {}, " ./p.so ", "9")),
            PluginLocator(LocalLocator{" ./p.so "}));  // path taken untrimmed; version ignored
  // A `url` field is not parsed at all: even a scheme the short form does not know gives a URL
  // locator, with its digest kept and the version ignored.
  EXPECT_EQ(*classify_plugin_spec(rec("ftp://anything", {}, {}, "1", "cd")),
            PluginLocator(UrlLocator{"ftp://anything", "cd"}));
  // An empty name still counts as given, so the error comes from the parser and not from the field
  // count.
  EXPECT_EQ(classify_plugin_spec(rec({}, "", {})).error().kind, ResolveError::Kind::kEmptySpec);
  // A URL given as `name` keeps the entry's pinned digest (and without one has none).
  EXPECT_EQ(*classify_plugin_spec(rec({}, "https://host.test/p.so", {}, {}, "ab")),
            PluginLocator(UrlLocator{"https://host.test/p.so", "ab"}));
  EXPECT_EQ(*classify_plugin_spec(rec({}, "https://host.test/p.so", {})),
            PluginLocator(UrlLocator{"https://host.test/p.so", {}}));

  EXPECT_EQ(classify_plugin_spec(rec({}, {}, {})).error().message,
            "explicit plugin spec must have exactly one of `url`, `name`, or `path` (got "
            "url=false, name=false, path=false)");
  // Two fields conflict just as none does; the message shows which ones were present.
  EXPECT_EQ(classify_plugin_spec(rec("u", {}, "p")).error().message,
            "explicit plugin spec must have exactly one of `url`, `name`, or `path` (got "
            "url=true, name=false, path=true)");
  // Also pins the prefix that to_session_error puts before the resolver's message.
  auto empty = classify_plugin_spec(PluginSpec{std::string(" ")});
  EXPECT_EQ(to_session_error(empty.error()).message(),
            "Manifest error: plugin resolution failed: plugin spec is empty (no value)");
  EXPECT_EQ(*classify_plugin_spec(PluginSpec{std::string("owner/repo@3")}),
            PluginLocator(RepoLocator{"owner", "repo", "3"}));
}

}  // namespace
}  // namespace larkspindle::plugins
