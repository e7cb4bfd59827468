/*
 * Tests the process-wide schema inventory through its public functions: one entry is registered by
 * a static object, the others inside a test. Entries are never removed, so the tests share state
 * and look for their own names instead of checking the total.
 */
#include "larkspindle/registry/schema_inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace larkspindle::registry {
namespace {

using nlohmann::json;

// Counts runs of the schema builder below, which shows when building happens.
std::atomic<int> g_load_builds{0};

// Registered the way node families do it: by a static object, before main runs.
const SchemaRegistration kLoadTime(
    "InventoryLoadTimeNode",
    [] {
      ++g_load_builds;
      return NodeSchema::create("InventoryLoadTimeNode").category("test");
    },
    [] {
      return json{{"gain", 2}};
    });

// Runs the builders of all entries, so it raises g_load_builds too. The names come from the built
// schemas, not the registration keys.
std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const auto& e : registered_schemas()) out.push_back(e.schema.node_type());
  return out;
}

TEST(SchemaInventory, LoadTimeRegistrationIsFoundAndBuiltOnRead) {
  // Compared as a difference, because other reads in the process may already have run the builder.
  const int before = g_load_builds.load();
  auto found = registered_schema("InventoryLoadTimeNode");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->schema.category(), "test");
  EXPECT_EQ(found->default_params, (json{{"gain", 2}}));
  // Each read builds afresh (the builders are not run while the process loads).
  EXPECT_EQ(g_load_builds.load(), before + 1);
  EXPECT_FALSE(registered_schema("NoSuchNode").has_value());
}

TEST(SchemaInventory, ReplacesInPlaceAndIgnoresUnusableEntries) {
  register_node_schema(
      "InventoryA", [] { return NodeSchema::create("InventoryA").description("first"); },
      [] {
        return json{{"x", 1}};
      });
  register_node_schema(
      "InventoryB", [] { return NodeSchema::create("InventoryB"); }, nullptr);
  register_node_schema(
      "InventoryA", [] { return NodeSchema::create("InventoryA").description("second"); },
      [] {
        return json{{"x", 2}};
      });
  // The key is empty but the schema is called "Unnamed", so names() would reveal the entry had it
  // been kept.
  register_node_schema(
      "", [] { return NodeSchema::create("Unnamed"); }, nullptr);
  register_node_schema("InventoryNoBuilder", nullptr, nullptr);

  auto all = names();
  auto a = std::find(all.begin(), all.end(), "InventoryA");
  auto b = std::find(all.begin(), all.end(), "InventoryB");
  ASSERT_NE(a, all.end());
  ASSERT_NE(b, all.end());
  // Registration ran A, B, A; appending the replacement would have put A after B.
  EXPECT_LT(a, b) << "a replaced entry keeps its first position";
  EXPECT_EQ(std::count(all.begin(), all.end(), "InventoryA"), 1);
  EXPECT_THAT(all, ::testing::Not(::testing::Contains("Unnamed")));
  EXPECT_FALSE(registered_schema("InventoryNoBuilder").has_value());

  auto replaced = registered_schema("InventoryA");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->schema.description(), "second");
  EXPECT_EQ(replaced->default_params, (json{{"x", 2}}));
  EXPECT_EQ(registered_schema("InventoryB")->default_params, json::object());
}

}  // namespace
}  // namespace larkspindle::registry
