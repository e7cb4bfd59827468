/*
 * Pins requirement handling by exact texts: name extraction and canonical spelling, the three-list
 * merge, the cache key, and the checks that refuse unsuitable requirement and version texts. The
 * cache key tests rebuild the digest input by hand, so a change to its layout fails here even when
 * the key still behaves consistently. The timestamp test reads the real clock; the other
 * expectations rest on fixed inputs.
 */
#include "larkspindle/pyenv/requirements.h"

#include <gtest/gtest.h>

#include "larkspindle/base/hash.h"

namespace larkspindle::pyenv {
namespace {

using namespace std::string_literals;

TEST(RequirementNames, NameNormalisedAndCanonicalForms) {
  struct Case {
    std::string requirement, name, canonical;
  };
  // A text without any cutting character counts as a name in full, so "-e /src/Client" is
  // lower-cased through its path. In "pkg~=1.0" the cut falls at "=", which leaves the "~" in the
  // name. Trailing blanks belong to the untouched rest and survive.
  const Case cases[] = {
      {"  Foo.Bar[extra] >= 1; os_name=='nt'", "Foo.Bar", "foo-bar[extra] >= 1; os_name=='nt'"},
      {"pkg~=1.0", "pkg~", "pkg~=1.0"},
      {"numpy >= 1.0", "numpy", "numpy >= 1.0"},
      {"NumPy_Ext >= 1.0; python_version<'3.12'", "NumPy_Ext",
       "numpy-ext >= 1.0; python_version<'3.12'"},
      {"Foo_Bar[x] >=1.0 ", "Foo_Bar", "foo-bar[x] >=1.0 "},
      {"-e /src/Client", "-e /src/Client", "-e /src/client"},
      {"name @ https://h/x.whl", "name", "name @ https://h/x.whl"},
      {"\u00a0\u00c9cole_X", "\u00c9cole_X", "\u00e9cole-x"},  // Unicode blank and capital
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requirement_name(c.requirement), c.name) << c.requirement;
    EXPECT_EQ(canonical_requirement(c.requirement), c.canonical) << c.requirement;
  }
  EXPECT_EQ(normalize_package_name("Zope.Interface"), "zope-interface");
  EXPECT_EQ(normalize_package_name("A__b.C"), "a--b-c");
}

TEST(RequirementNames, MergeKeepsOnePerNameAndMarkerLaterListsWinning) {
  using V = std::vector<std::string>;
  // Both spellings normalise to "numpy", so the second list replaces the first, yet the winner
  // keeps its own spelling. Byte order then puts "N" before "t".
  EXPECT_EQ(merge_deps({"numpy>=1", "torch"}, {"NumPy==2.0"}, {}), (V{"NumPy==2.0", "torch"}));
  // The marker is part of the merge key: "a" with none and "a; x" are separate entries.
  EXPECT_EQ(merge_deps({"a; x"}, {"a"}, {}), (V{"a", "a; x"}));
  EXPECT_EQ(merge_deps({"numpy<2; python_version<'3.9'"}, {"numpy>=2; python_version>='3.9'"}, {}),
            (V{"numpy<2; python_version<'3.9'", "numpy>=2; python_version>='3.9'"}));
  EXPECT_EQ(merge_deps({"x==1"}, {"x==2"}, {"X==3"}), (V{"X==3"}));
  EXPECT_EQ(merge_deps({" ", ""}, {}, {}), (V{""}));  // blanks share one entry, the last kept
}

TEST(CacheKey, DependsOnVersionSetDuplicatesAndScopeButNotOrderOrSpelling) {
  const auto key = [](const std::vector<std::string>& r,
                      std::optional<std::string> s = std::nullopt,
                      std::string v = "3.11") { return compute_cache_key(v, r, s); };
  // The digest input is spelled out: version, 0x00, sorted canonical forms, scope part.
  EXPECT_EQ(key({"numpy", "Foo_Bar>=2"}, "s1"),
            base::sha256_hex("3.11\0foo-bar>=2\0numpy\0scope\0s1"s));
  // The 0x00 after the version stays even with no requirements. The s suffix matters: a plain
  // literal would end at its first zero byte.
  EXPECT_EQ(key({}), base::sha256_hex("3.11\0"s));
  EXPECT_EQ(key({"numpy>=1.26", "-e /src/client"}, "abc"),
            base::sha256_hex("3.11\0-e /src/client\0numpy>=1.26\0scope\0abc"s));
  EXPECT_EQ(key({"a", "b"}), key({"b", "a"}));
  EXPECT_EQ(key({"My_Pkg>=2"}), key({"my.pkg>=2"}));
  // Repeating a requirement changes the key, so callers must not expect the list to be treated as
  // a set.
  EXPECT_NE(key({"a"}), key({"a", "a"}));
  EXPECT_EQ(key({"a"}), key({"a"}, ""));
  EXPECT_NE(key({"a"}), key({"a"}, "x"));
  EXPECT_NE(key({"a"}), key({"a"}, std::nullopt, "3.12"));
  EXPECT_EQ(key({"a"}).size(), 64u);
}

TEST(RequirementChecks, OptionsAndControlCharactersAreRefused) {
  struct Case {
    std::string requirement;
    bool ok;
  };
  // The zero-byte case passes its length, 7, because construction from the bare literal would stop
  // at "numpy" and test an acceptable requirement.
  const Case cases[] = {
      {"numpy>=1.26", true},
      {"foo; sys_platform == 'win32'", true},
      {"pkg @ https://example.invalid/pkg-1.0.whl", true},
      {"a-b_c.d[x,y]~=1.0", true},
      {"-e /tmp/evil", false},
      {"--index-url=http://evil.invalid/simple", false},
      {"  -r /etc/passwd", false},
      {"numpy\n--extra-index-url http://evil.invalid", false},
      {"numpy\r", false},
      {std::string("numpy\0x", 7), false},
      {"numpy --index-url http://evil.invalid", false},
      {"numpy\t--config-settings=x", false},
  };
  for (const auto& c : cases) {
    auto r = check_requirement(c.requirement);
    EXPECT_EQ(r.has_value(), c.ok) << c.requirement;
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("Execution error: Invalid Python requirement "))
          << r.error().message();
    }
  }
  EXPECT_TRUE(check_python_version("3.11"));
  EXPECT_TRUE(check_python_version(" 3.12 "));
  for (const char* bad : {"", "  ", "--help", "3.11\n"}) {
    auto r = check_python_version(bad);
    // Stops the test here on acceptance, since the next line reads an error that would not exist.
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("Execution error: Invalid Python version"));
  }
}

TEST(RequirementChecks, TimestampsAreWholeSeconds) {
  const std::string t = now_timestamp();
  ASSERT_FALSE(t.empty());
  // Rules out "0", the answer for a clock before the epoch.
  EXPECT_NE(t.front(), '0');
  EXPECT_EQ(t.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace larkspindle::pyenv
