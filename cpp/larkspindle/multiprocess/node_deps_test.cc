#include "larkspindle/multiprocess/node_deps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
  EXPECT_EQ(deps, (std::vector<std::string>{"torch>=2", "numpy", "torch"}));
  // A type that looks like code is only ever compared as text.
  const auto marker = root / "pwned";
  const std::string evil = "x\"); open(\"" + marker.string() + "\", \"w\"); (\"";
  EXPECT_TRUE(base::block_on(discover_node_deps("python3", evil, root.string())).empty());
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Out of time: killed, reaped, empty.
  EXPECT_TRUE(base::block_on(discover_node_deps("python3", "MyTTS", root.string(),
                                                std::chrono::milliseconds(1)))
                  .empty());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace larkspindle::multiprocess
