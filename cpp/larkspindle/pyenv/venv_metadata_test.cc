/*
 * Pins the metadata file's exact text and the layouts its reader accepts or refuses, working on
 * strings without touching the disk.
 */
#include "larkspindle/pyenv/venv_metadata.h"

#include <gtest/gtest.h>

namespace larkspindle::pyenv {
namespace {

TEST(VenvMetadata, WrittenPrettyInMemberOrder) {
  EXPECT_EQ(venv_metadata_to_text({{"-e /src", "numpy>=1"}, "3.11", "10", "20"}),
            "{\n  \"deps\": [\n    \"-e /src\",\n    \"numpy>=1\"\n  ],\n  \"python_version\": "
            "\"3.11\",\n  \"created_at\": \"10\",\n  \"last_used_at\": \"20\"\n}");
  // An empty list is printed as [] on one line, not opened and closed over two.
  EXPECT_EQ(venv_metadata_to_text({{}, "3.11", "0", "0"}),
            "{\n  \"deps\": [],\n  \"python_version\": \"3.11\",\n  \"created_at\": \"0\",\n"
            "  \"last_used_at\": \"0\"\n}");
}

TEST(VenvMetadata, ReadingRules) {
  const VenvMetadata want{{"a"}, "3.11", "1", "2"};
  EXPECT_EQ(parse_venv_metadata(venv_metadata_to_text(want)), want);
  EXPECT_EQ(
      parse_venv_metadata(
          R"({"last_used_at":"2","x":1,"created_at":"1","python_version":"3.11","deps":["a"]})"),
      want);
  EXPECT_EQ(parse_venv_metadata(R"([["a"],"3.11","1","2"])"), want);
  // In turn: a number where text is required, a missing last_used_at, an array with a fifth value,
  // text that is not JSON, and empty text.
  for (const char* bad :
       {R"({"deps":[],"python_version":"3.11","created_at":1,"last_used_at":"2"})",
        R"({"deps":[],"python_version":"3.11","created_at":"1"})", R"([["a"],"3.11","1","2","3"])",
        "not json", ""}) {
    EXPECT_FALSE(parse_venv_metadata(bad)) << bad;
  }
}

}  // namespace
}  // namespace larkspindle::pyenv
