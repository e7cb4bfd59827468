/*
 * Pins how parse_plugin_toml turns the text of a description file into a PluginToml or a
 * PluginTomlError. The accepting tests check defaults, the handling of unlisted keys and the
 * dependence of the [python] rules on the language. The refusing tests check the error kind
 * together with the text that message() builds from it. The tests share nothing but a constant
 * sample, so they may run in any order.
 */
#include "larkspindle/plugins/plugin_toml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace larkspindle::plugins {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kPythonPlugin = R"(
[plugin]
name = "echo"
version = "0.1.0"
language = "python"
homepage = "https://example.test"   # unlisted: skipped

[python]
entry_module = "echo.nodes"
node_types = ["EchoNode", "ShoutNode"]

[tool.lint]
strict = true
)";

TEST(PluginTomlTest, ReadsAPythonPluginWithDefaultsAndExtraTables) {
  auto got = parse_plugin_toml(kPythonPlugin);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->plugin.name, "echo");
  EXPECT_EQ(got->plugin.version, "0.1.0");
  EXPECT_EQ(got->plugin.language, PluginLanguage::kPython);
  // An absent optional key stays unset; it does not become an empty string.
  EXPECT_FALSE(got->plugin.description.has_value());
  ASSERT_TRUE(got->python.has_value());
  EXPECT_EQ(got->python->entry_module, "echo.nodes");
  EXPECT_EQ(got->python->node_types, (std::vector<std::string>{"EchoNode", "ShoutNode"}));
  EXPECT_TRUE(got->python->requires_.empty());
  EXPECT_EQ(got->python->module_root, ".");
  EXPECT_FALSE(got->rust.has_value());
  // The unlisted top-level table is kept whole; the unlisted plugin key is not.
  ASSERT_EQ(got->extra.size(), 1u);
  // The header [tool.lint] creates `tool` as the parent of `lint`, so the single extra entry is
  // `tool` and the flag lies two levels below it.
  EXPECT_EQ(got->extra["tool"]["lint"]["strict"].value<bool>(), true);
}

TEST(PluginTomlTest, RustPluginNeedsNoLanguageTable) {
  auto got = parse_plugin_toml(
      "[plugin]\nname = \"r\"\nversion = \"1\"\nlanguage = \"rust\"\n"
      "[python]\nentry_module = \"m\"\nnode_types = []\n");  // the python rules are not applied
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->plugin.language, PluginLanguage::kRust);
  // `python` is a listed key even in a Rust plugin's file, so it does not fall through into the
  // extra table.
  EXPECT_TRUE(got->extra.empty());

  auto with_rust = parse_plugin_toml(
      "[plugin]\nname = \"r\"\nversion = \"1\"\nlanguage = \"rust\"\n"
      "[rust]\nnode_types = [\"A\"]\nasset_pattern = \"lib*.so\"\n");
  ASSERT_TRUE(with_rust.has_value());
  ASSERT_TRUE(with_rust->rust.has_value());
  EXPECT_EQ(with_rust->rust->node_types, std::vector<std::string>{"A"});
  EXPECT_EQ(with_rust->rust->asset_pattern, "lib*.so");
}

TEST(PluginTomlTest, PythonRulesGiveTheirOwnMessages) {
  // Ends in a line break so that a table can be appended directly after it.
  const std::string head = "[plugin]\nname = \"p\"\nversion = \"1\"\nlanguage = \"python\"\n";
  auto no_table = parse_plugin_toml(head);
  ASSERT_FALSE(no_table.has_value());
  EXPECT_EQ(no_table.error().kind, PluginTomlError::Kind::kMissingPythonTable);
  EXPECT_EQ(no_table.error().message(),
            "plugin.toml has `language = \"python\"` but no `[python]` table. Add: \n\n[python]\n"
            "entry_module = \"...\"\nnode_types = [\"...\"]");

  // Leaving node_types out and giving an empty list end in the same error. A missing entry_module,
  // by contrast, is reported as invalid TOML in the field tests below.
  for (std::string python :
       {"[python]\nentry_module = \"m\"\n", "[python]\nentry_module = \"m\"\nnode_types = []\n"}) {
    auto empty = parse_plugin_toml(head + python);
    ASSERT_FALSE(empty.has_value()) << python;
    EXPECT_EQ(empty.error().kind, PluginTomlError::Kind::kEmptyPythonNodeTypes);
    EXPECT_EQ(empty.error().message(), "plugin.toml `[python].node_types` must be non-empty");
  }
}

TEST(PluginTomlTest, FieldFaultsAreInvalidTomlWithTheFieldMessage) {
  struct Case {
    std::string text;
    std::string field_message;
    std::string where;  // "line L, column C"
  };
  const std::string plugin = "[plugin]\nname = \"p\"\nversion = \"1\"\n";
  const std::vector<Case> cases = {
      {"", "missing field `plugin`", "line 1, column 1"},
      {plugin + "language = \"Python\"\n", "unknown variant `Python`, expected `python` or `rust`",
       "line 4, column 12"},
      {plugin + "language = \"python\"\n[python]\nnode_types = [\"A\"]\n",
       "missing field `entry_module`", "line 5"},
      {"python = \"x\"\n" + plugin + "language = \"rust\"\n",
       "invalid type: string \"x\", expected struct PluginPythonMeta", "line 1, column 10"},
      {"[plugin]\nname = 3\nversion = \"1\"\nlanguage = \"rust\"\n",
       "invalid type: integer `3`, expected a string", "line 2, column 8"},
      {"[plugin]\nname = \"n\"\nlanguage = \"rust\"\n", "missing field `version`", "line 1"},
      {plugin + "language = \"rust\"\n[rust]\nnode_types = \"A\"\n",
       "invalid type: string \"A\", expected a sequence", "line 6"},
      {"plugin = 1\n", "invalid type: integer `1`, expected struct PluginMeta", "line 1"},
  };
  for (const auto& c : cases) {
    auto got = parse_plugin_toml(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().kind, PluginTomlError::Kind::kInvalidToml) << c.text;
    const std::string message = got.error().message();
    EXPECT_THAT(message, StartsWith("plugin.toml is not valid TOML: TOML parse error at "));
    // A substring match lets a case pin just the line and leave the column open.
    EXPECT_THAT(message, HasSubstr(c.where)) << message;
    // The report closes with a line break after the field message, which is why one is added here.
    EXPECT_THAT(message, EndsWith(c.field_message + "\n")) << message;
  }
}

TEST(PluginTomlTest, SyntaxErrorsShowTheOffendingLine) {
  auto got = parse_plugin_toml("[plugin]\nname = \"p\nversion = \"1\"\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, PluginTomlError::Kind::kInvalidToml);
  EXPECT_THAT(got.error().message(), HasSubstr("TOML parse error at line 2"));
  EXPECT_THAT(got.error().message(), HasSubstr("2 | name = \"p"));
}

}  // namespace
}  // namespace larkspindle::plugins
