/*
 * Checks that the probe's answer line is picked out of its output, that a real python3 probe reads
 * requirements from source files on disk, and that remembered answers are dropped once those files
 * change. The tests that start an interpreter build a small source tree under the temporary
 * folder, pass its root as the import path, block on the task and remove the tree at the end.
 */
#include "larkspindle/multiprocess/node_deps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "larkspindle/base/runtime.h"

namespace larkspindle::multiprocess {
namespace {

TEST(NodeDeps, MarkerLineParsing) {
  struct Case {
    std::string out;
    std::vector<std::string> deps;
    bool found;
    std::string error;
  };
  // The first marker line is not JSON and is passed over; the indented second one is trimmed and
  // read, and its 1 is dropped because it is not a text. In the next case the error text empties
  // the list, yet `found` stays true.
  const Case cases[] = {
      {"noise\nLKDEPS:{bad\n  LKDEPS:{\"deps\":[\"a\",1,\"b\"],\"error\":null}  \n",
       {"a", "b"},
       true,
       ""},
      {"LKDEPS:{\"deps\":[\"a\"],\"error\":\"boom\"}\n", {}, true, "boom"},
      {"nothing here\n", {}, false, ""},
  };
  for (const auto& c : cases) {
    bool found = false;
    std::string error;
    EXPECT_EQ(parse_node_deps_output(c.out, found, error), c.deps) << c.out;
    EXPECT_EQ(found, c.found) << c.out;
    EXPECT_EQ(error, c.error) << c.out;
  }
}

TEST(NodeDeps, ProbeFindsDeclaredRequirementsAndTakesTheTypeAsData) {
  const auto root =
      std::filesystem::temp_directory_path() / ("lkdeps_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "larkspindle" / "nodes");
  std::ofstream(root / "larkspindle" / "nodes" / "tts.py")
      << "# /// script\n# dependencies = [\"numpy\", \"torch\"]\n# ///\n"
         "@python_requires([\"torch>=2\"])\n@register_node(\"MyTTS\")\nclass MyTTS:\n    pass\n";
  auto deps = base::block_on(discover_node_deps("python3", "MyTTS", root.string()));
  // The decorator's requirement precedes the script metadata, and "torch>=2" and "torch" are not
  // merged into one.
  EXPECT_EQ(deps, (std::vector<std::string>{"torch>=2", "numpy", "torch"}));
  // A type that looks like code is only ever compared as text.
  const auto marker = root / "pwned";
  // Pasted into a double-quoted Python string, this text would close it and create the marker
  // file.
  const std::string evil = "x\"); open(\"" + marker.string() + "\", \"w\"); (\"";
  EXPECT_TRUE(base::block_on(discover_node_deps("python3", evil, root.string())).empty());
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Out of time: killed, reaped, empty.
  EXPECT_TRUE(base::block_on(discover_node_deps("python3", "MyTTS", root.string(),
                                                std::chrono::milliseconds(1)))
                  .empty());
  std::filesystem::remove_all(root);
}

TEST(NodeDeps, CachedAnswersLastWhileTheSourcesStayTheSame) {
  namespace fs = std::filesystem;
  const auto root = fs::temp_directory_path() / ("lkdeps_cache_" + std::to_string(::getpid()));
  // A `starts` file left by an earlier run with the same process id would spoil the count.
  fs::remove_all(root);
  fs::create_directories(root / "larkspindle");
  const fs::path node = root / "larkspindle" / "n.py";
  std::ofstream(node) << "@python_requires([\"a\"])\n@register_node(\"CacheMe\")\nclass C: pass\n";
  // An interpreter that counts its starts.
  const fs::path python = root / "python";
  std::ofstream(python) << "#!/bin/sh\necho x >> " << (root / "starts").string()
                        << "\nexec python3 \"$@\"\n";
  fs::permissions(python, fs::perms::owner_all);
  const auto starts = [&] {
    std::ifstream in(root / "starts");
    return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  };
  const auto ask = [&] {
    return base::block_on(discover_node_deps_cached(python.string(), "CacheMe", root.string()));
  };
  EXPECT_EQ(ask(), std::vector<std::string>{"a"});
  EXPECT_EQ(ask(), std::vector<std::string>{"a"});
  EXPECT_EQ(starts(), 1);
  // A changed source is read again.
  std::ofstream(node)
      << "@python_requires([\"a\", \"b\"])\n@register_node(\"CacheMe\")\nclass C: pass\n";
  // The new text is longer, so the file's size differs even if its modification time does not.
  EXPECT_EQ(ask(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(starts(), 2);
  // So is a new file where none matched before.
  fs::create_directories(root / "larkspindle" / "more");
  std::ofstream(root / "larkspindle" / "more" / "m.py") << "# nothing\n";
  // The added file declares nothing, so the answer is unchanged, but the changed set of files
  // still costs a third start.
  EXPECT_EQ(ask(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(starts(), 3);
  fs::remove_all(root);
}

}  // namespace
}  // namespace larkspindle::multiprocess
