/*
 * Runs the tap node against real files in a temporary folder and compares the file's exact text,
 * the echoed outputs and the log lines. Nodes are made through the factory, so params reading and
 * file opening are exercised along with streaming. The fixture's feed() blocks until a value has
 * been handled and collects what the node sends on. The expected error texts include Linux error
 * numbers.
 */
#include "larkspindle/nodes/avatar/avatar_intent_tap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"

namespace larkspindle::nodes::avatar {
namespace {

namespace fs = std::filesystem;
using types::Error;
using types::RuntimeData;

// Reads the file byte for byte. A file that cannot be opened also gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AvatarIntentTapTest : public ::testing::Test {
 protected:
  // The folder is removed but not created, so a test can show the node making its own parent
  // folders; tests that need it beforehand create it themselves.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lk_intents_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // On failure this records the error text and returns null, so callers assert on the result
  // before using the node.
  node::StreamingNodePtr make(const nlohmann::json& params) {
    auto node = create_avatar_intent_tap("tap", params, std::nullopt);
    EXPECT_TRUE(node.has_value()) << (node ? "" : node.error().message());
    return node ? std::move(*node) : nullptr;
  }
  // Streams one value; the outputs go to `out`.
  std::size_t feed(const node::StreamingNode& node, RuntimeData v, std::vector<RuntimeData>& out) {
    node::BasicNodeSink sink("s", "tap");
    auto got = base::block_on(
        node.process_streaming(std::move(v), sink, [&](RuntimeData o) -> types::Result<void> {
          out.push_back(std::move(o));
          return {};
        }));
    EXPECT_TRUE(got.has_value());
    // 99 stands in for a failed call: the node returns 0 or 1, so the caller's comparison cannot
    // pass by accident.
    return got.value_or(99);
  }
  fs::path dir_;
};

TEST_F(AvatarIntentTapTest, AcceptedIntentsAreAppendedCompactAndEchoedAsJson) {
  // Neither "a" nor "b" exists yet, so opening the file depends on the node creating both levels.
  const fs::path path = dir_ / "a" / "b" / "intents.ndjson";
  auto node = make({{"intents_path", path.string()}});
  ASSERT_NE(node, nullptr);
  std::vector<RuntimeData> out;
  EXPECT_EQ(feed(*node, RuntimeData::json({{"action", "sit"}}), out), 1u);
  // The extra spaces and the key order show that the line is rebuilt from the parsed value, not
  // copied: the JSON type keeps its keys sorted, so "action" comes before "target" in the file.
  EXPECT_EQ(feed(*node, RuntimeData::text(R"({ "target": "door", "action": "walk_to" })"), out),
            1u);
  // The node is still alive here. Its lines go straight to the descriptor with no buffer in
  // between, so they can be read at once.
  EXPECT_EQ(slurp(path), "{\"action\":\"sit\"}\n{\"action\":\"walk_to\",\"target\":\"door\"}\n");
  ASSERT_EQ(out.size(), 2u);
  // The second intent came in as text but is echoed as Json.
  EXPECT_EQ(out[1], RuntimeData::json({{"action", "walk_to"}, {"target", "door"}}));
}

TEST_F(AvatarIntentTapTest, NonIntentsAreDroppedWithALogLine) {
  const fs::path path = dir_ / "intents.ndjson";
  auto node = make({{"intents_path", path.string()}});
  ASSERT_NE(node, nullptr);
  struct Case {
    RuntimeData input;
    base::LogLevel level;
    std::string message;
  };
  const std::vector<Case> cases = {
      {RuntimeData::json({{"action", 5}}), base::LogLevel::kWarn,
       "AvatarIntentTapNode: invalid intent (intent payload missing required string field "
       "'action'); payload={\"action\":5}"},
      {RuntimeData::json({{"target", "x"}}), base::LogLevel::kWarn,
       "AvatarIntentTapNode: invalid intent (intent payload missing required string field "
       "'action'); payload={\"target\":\"x\"}"},
      {RuntimeData::text("sit"), base::LogLevel::kDebug,
       "AvatarIntentTapNode: dropping payload — text payload is not JSON: expected value at line "
       "1 column 1"},
      {RuntimeData::audio({}, 16000, 1), base::LogLevel::kDebug,
       "AvatarIntentTapNode: dropping payload — expected Json or Text intent payload, got audio"},
  };
  // One node takes all the cases in turn, which also shows that a dropped payload does not stop it
  // from handling the next.
  for (const auto& c : cases) {
    base::LogCapture capture;
    std::vector<RuntimeData> out;
    EXPECT_EQ(feed(*node, c.input, out), 0u);
    EXPECT_TRUE(out.empty());
    auto line = capture.find("AvatarIntentTapNode:");
    ASSERT_TRUE(line.has_value()) << c.message;
    EXPECT_EQ(line->message, c.message);
    EXPECT_EQ(line->level, c.level);
  }
  // None of the dropped payloads left anything in the file, not even an empty line.
  EXPECT_EQ(slurp(path), "");
}

TEST_F(AvatarIntentTapTest, TruncateOrAppendOnStart) {
  fs::create_directories(dir_);
  const fs::path path = dir_ / "intents.ndjson";
  // The temporary stream closes at the end of the statement, so the old line is on disk before a
  // node opens the file.
  std::ofstream(path) << "{\"action\":\"old\"}\n";
  ASSERT_NE(make({{"intents_path", path.string()}, {"truncate_on_start", false}}), nullptr);
  EXPECT_EQ(slurp(path), "{\"action\":\"old\"}\n");
  // Params given as an array are matched by position: the path first, then truncate_on_start as
  // false. The new line therefore lands after the old one.
  auto node = make(nlohmann::json::array({path.string(), false}));
  std::vector<RuntimeData> out;
  feed(*node, RuntimeData::json({{"action", "new"}}), out);
  EXPECT_EQ(slurp(path), "{\"action\":\"old\"}\n{\"action\":\"new\"}\n");
  // With the flag left out, the default of true applies, and merely creating the node empties the
  // file.
  ASSERT_NE(make({{"intents_path", path.string()}}), nullptr);
  EXPECT_EQ(slurp(path), "");
}

TEST_F(AvatarIntentTapTest, ProcessNeedsStreaming) {
  auto node = make({{"intents_path", (dir_ / "i").string()}});
  auto single = base::block_on(node->process(RuntimeData::json({{"action", "sit"}})));
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(
      single.error(),
      Error::execution("AvatarIntentTapNode requires streaming mode (use process_streaming)"));
  // With no inputs at all, the complaint about missing data comes before the one about streaming
  // mode.
  auto empty = base::block_on(node->process_multi({}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), Error::execution("No input data provided"));
}

TEST_F(AvatarIntentTapTest, FactoryFailures) {
  fs::create_directories(dir_);
  // A regular file placed where a folder is needed makes creating the parent fail with "Not a
  // directory".
  const fs::path blocker = dir_ / "file";
  std::ofstream(blocker) << "x";
  struct Case {
    nlohmann::json params;
    std::string message;
  };
  // The cases cover each stage of creation: reading the params, creating the parent, opening the
  // file (a folder cannot be opened for writing) and the NUL check. The length 13 counts 8
  // characters of "i.ndjson", the NUL and 4 of ".txt", so the NUL really reaches the factory.
  const std::vector<Case> cases = {
      {nlohmann::json::object(),
       "Execution error: AvatarIntentTapNode params: missing field `intents_path`"},
      {nullptr,
       "Execution error: AvatarIntentTapNode params: invalid type: null, expected struct "
       "AvatarIntentTapConfig"},
      {{{"intents_path", "x"}, {"truncate_on_start", "yes"}},
       "Execution error: AvatarIntentTapNode params: invalid type: string \"yes\", expected a "
       "boolean"},
      {{{"intents_path", (blocker / "sub" / "i.ndjson").string()}},
       "Execution error: AvatarIntentTapNode: cannot create parent of " +
           (blocker / "sub" / "i.ndjson").string() + ": Not a directory (os error 20)"},
      {{{"intents_path", dir_.string()}},
       "Execution error: AvatarIntentTapNode: cannot open " + dir_.string() +
           ": Is a directory (os error 21)"},
      {{{"intents_path", (dir_ / std::string("i.ndjson\0.txt", 13)).string()}},
       "Execution error: AvatarIntentTapNode params: 'intents_path' must not contain a NUL "
       "character"},
  };
  for (const auto& c : cases) {
    auto got = create_avatar_intent_tap("tap", c.params, std::nullopt);
    ASSERT_FALSE(got.has_value()) << c.params.dump();
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// A required field is listed under "required" and carries no default; the optional flag is the
// reverse, with its default taken from the struct's initial value.
TEST(AvatarIntentTapConfigSchema, RequiredPathAndDefaultedFlag) {
  const nlohmann::json s = registry::generate_config_schema<AvatarIntentTapConfig>();
  EXPECT_EQ(s["title"], "AvatarIntentTapConfig");
  EXPECT_EQ(s["required"], nlohmann::json::array({"intents_path"}));
  EXPECT_EQ(s["properties"]["intents_path"]["type"], "string");
  EXPECT_FALSE(s["properties"]["intents_path"].contains("default"));
  EXPECT_EQ(s["properties"]["truncate_on_start"]["type"], "boolean");
  EXPECT_EQ(s["properties"]["truncate_on_start"]["default"], true);
}

}  // namespace
}  // namespace larkspindle::nodes::avatar
