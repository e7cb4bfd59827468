// The process-wide list of libraries loaded by `load_plugin` and the registration of their
// node types into a registry. Each test binary is its own process, so the list starts empty.

#include "larkspindle/abi/loaded_plugins.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "larkspindle/base/runtime.h"

namespace larkspindle::abi {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

TEST(LoadedPlugins, LoadsEachPathOnceListsThemInOrderAndRegistersTheirTypes) {
  EXPECT_TRUE(list_loaded_plugins().empty());
  EXPECT_TRUE(loaded_plugin_factories().empty());

  auto first = load_plugin(LK_TEST_PLUGIN_MINIMAL);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_THAT(*first, ElementsAre("minimal_echo"));
  // The same path again, also spelled differently, is not loaded a second time.
  const std::filesystem::path p(LK_TEST_PLUGIN_MINIMAL);
  const std::string respelled = (p.parent_path() / "." / p.filename()).string();
  for (const std::string& again : {std::string(LK_TEST_PLUGIN_MINIMAL), respelled}) {
    auto r = load_plugin(again);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *first);
  }
  auto second = load_plugin(LK_TEST_PLUGIN_EMPTY);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());

  EXPECT_THAT(list_loaded_plugins(),
              ElementsAre(Pair(std::string(LK_TEST_PLUGIN_MINIMAL), ElementsAre("minimal_echo")),
                          Pair(std::string(LK_TEST_PLUGIN_EMPTY), ElementsAre())));

  registry::StreamingNodeRegistry registry;
  register_loaded_plugins(registry);
  EXPECT_THAT(registry.list_types(), ElementsAre("minimal_echo"));
  auto node = registry.create_node("minimal_echo", "m1", nullptr, "sess");
  ASSERT_TRUE(node) << node.error().message();
  base::CurrentThreadRuntime rt;
  EXPECT_EQ(rt.block_on((*node)->process(types::RuntimeData::text("through the registry"))),
            types::RuntimeData::text("through the registry"));
}

TEST(LoadedPlugins, AFailedLoadRaisesWithThePathAndLeavesTheListAlone) {
  const auto before = list_loaded_plugins();
  auto r = load_plugin("/no/such/plugin.so");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), types::ErrorKind::kExecution);
  EXPECT_EQ(r.error().text(),
            "load_plugin /no/such/plugin.so: Execution error: loadable plugin load "
            "/no/such/plugin.so: could not open library at `/no/such/plugin.so`: No such file or "
            "directory");
  EXPECT_EQ(list_loaded_plugins(), before);
}

}  // namespace
}  // namespace larkspindle::abi
