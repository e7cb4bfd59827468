/*
 * Checks parse_release_manifest from both sides: what a good index yields, and the exact message
 * and position for a faulty one.
 */
#include "larkspindle/plugins/release_manifest.h"

#include <gtest/gtest.h>

namespace larkspindle::plugins {
namespace {

// Unlisted keys are skipped at both levels here: `homepage` in the index and `size` in an asset.
TEST(ReleaseManifestTest, ReadsPlatformsInKeyOrderWithTheLaterDuplicateWinning) {
  auto got = parse_release_manifest(R"({
    "name": "p", "version": "1.0", "homepage": "x",
    "platforms": {
      "x86_64-linux": {"file": "old.so", "sha256": "00"},
      "aarch64-macos": {"file": "libp.dylib", "sha256": "AB", "size": 12},
      "x86_64-linux": {"file": "libp.so", "sha256": "cd"}
    }
  })");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->name, "p");
  ASSERT_EQ(got->platforms.size(), 2u);
  EXPECT_EQ(got->platforms.begin()->first, "aarch64-macos");
  EXPECT_EQ(got->platforms.at("x86_64-linux"), (ReleaseAsset{"libp.so", "cd"}));
  // An index with no platforms still parses; the key must be present, but its map may be empty.
  EXPECT_TRUE(parse_release_manifest(R"({"name":"p","version":"1","platforms":{}})").has_value());
}

TEST(ReleaseManifestTest, RefusesFaultyIndexesWithTheReaderTexts) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1 and mark how far the reader had got. A missing field is noticed at the
  // closing brace of its object, column 27 in the first case, and a repeated key at its closing
  // quote, column 18. A repeated struct field is refused, unlike a repeated platform key. A wrong
  // string is reported at its last character, but a wrong sequence just before its bracket.
  const std::vector<Case> cases = {
      {R"({"name":"p","platforms":{}})", "missing field `version` at line 1 column 27"},
      {R"({"name":"p","version":"1","platforms":{"a":{"file":"f"}}})",
       "missing field `sha256` at line 1 column 55"},
      {R"({"name":"p","name":"q","version":"1","platforms":{}})",
       "duplicate field `name` at line 1 column 18"},
      {R"({"name":"p","version":"1","platforms":{}} {})",
       "trailing characters at line 1 column 43"},
      {R"({"name":"p","version":"1","platforms":[]})",
       "invalid type: sequence, expected a map at line 1 column 38"},
      {R"({"name":"p","version":"1","platforms":{"a":"f"}})",
       "invalid type: string \"f\", expected struct ReleaseAsset at line 1 column 46"},
      {R"("x")", "invalid type: string \"x\", expected struct ReleaseManifest at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto got = parse_release_manifest(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().to_string(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace larkspindle::plugins
