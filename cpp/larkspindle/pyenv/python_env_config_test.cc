/*
 * Checks the two sources of a PythonEnvConfig, environment variables and TOML, mostly through
 * lists of inputs with their expected outcome. The environment tests go through a fixture, since
 * the variables belong to the whole process. The TOML tests parse short texts and compare fields
 * or the exact reason of the error.
 */
#include "larkspindle/pyenv/python_env_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "larkspindle/base/log.h"
#include "larkspindle/pyenv/python_env_config_toml.h"

namespace larkspindle::pyenv {
namespace {

// Clearing first keeps values from the calling shell out of the test; clearing afterwards keeps
// this test's values out of the next one.
class EnvVars : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    ::unsetenv("PYTHON_ENV_MODE");
    ::unsetenv("PYTHON_VERSION");
  }
};

TEST_F(EnvVars, FromEnvReadsModeAndVersion) {
  PythonEnvConfig d = PythonEnvConfig::from_env();
  EXPECT_EQ(d.mode, PythonEnvMode::kSystem);
  EXPECT_EQ(d.scope, EnvScope::kGlobal);
  EXPECT_EQ(d.python_version, "3.11");
  EXPECT_EQ(d.max_cached_envs, 8u);
  EXPECT_FALSE(d.cache_dir);
  EXPECT_TRUE(d.base_deps.empty());

  struct Case {
    const char* value;
    PythonEnvMode mode;
    bool warns;
  };
  // "UV" covers both the alias and the lower-casing. " managed" shows that spaces are not trimmed:
  // it warns and leaves the default mode.
  const Case cases[] = {{"UV", PythonEnvMode::kManaged, false},
                        {"managed", PythonEnvMode::kManaged, false},
                        {"Managed-With-Python", PythonEnvMode::kManagedWithPython, false},
                        {"uv_python", PythonEnvMode::kManagedWithPython, false},
                        {"system", PythonEnvMode::kSystem, false},
                        {" managed", PythonEnvMode::kSystem, true},
                        {"docker", PythonEnvMode::kSystem, true}};
  for (const auto& c : cases) {
    // A new capture for each case, so a warning from an earlier value cannot satisfy a later
    // check.
    base::LogCapture logs;
    ::setenv("PYTHON_ENV_MODE", c.value, 1);
    EXPECT_EQ(PythonEnvConfig::from_env().mode, c.mode) << c.value;
    EXPECT_EQ(logs.contains(base::LogLevel::kWarn, "Ignoring unknown PYTHON_ENV_MODE"), c.warns)
        << c.value;
  }
  ::setenv("PYTHON_VERSION", " 3.12 ", 1);
  // The spaces stay, because only a wholly blank value is ignored.
  EXPECT_EQ(PythonEnvConfig::from_env().python_version, " 3.12 ");
  ::setenv("PYTHON_VERSION", "   ", 1);
  EXPECT_EQ(PythonEnvConfig::from_env().python_version, "3.11");
}

// The text must contain a python_env key: get() returns null for a missing one, and the result is
// dereferenced at once.
types::Result<PythonEnvConfig> from_toml(std::string_view text) {
  auto t = toml::parse(text);
  return python_env_config_from_toml(*t.get("python_env"));
}

TEST(PythonEnvConfigToml, TableArrayAndErrors) {
  auto only_mode = from_toml("python_env = { mode = \"managed\" }");
  ASSERT_TRUE(only_mode) << only_mode.error().message();
  EXPECT_EQ(only_mode->mode, PythonEnvMode::kManaged);
  EXPECT_EQ(only_mode->python_version, "3.11");

  // Covers the one-entry table form of an enumeration and a key that no field knows, which must
  // not fail the read.
  auto full = from_toml(R"(
[python_env]
mode = { managed_with_python = {} }
scope = "per_node"
python_version = "3.12"
max_cached_envs = 0
cache_dir = "/c"
base_deps = ["x", "y"]
unknown = 1
)");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->mode, PythonEnvMode::kManagedWithPython);
  EXPECT_EQ(full->scope, EnvScope::kPerNode);
  // Zero is kept as written here; it is raised to 1 only when the manager evicts.
  EXPECT_EQ(full->max_cached_envs, 0u);
  EXPECT_EQ(full->cache_dir, "/c");
  EXPECT_EQ(full->base_deps, (std::vector<std::string>{"x", "y"}));

  auto array = from_toml(R"(python_env = ["managed", "per_pipeline", "3.10"])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->scope, EnvScope::kPerPipeline);
  EXPECT_EQ(array->python_version, "3.10");
  // The array stops after three values, so the fourth field keeps its default.
  EXPECT_EQ(array->max_cached_envs, 8u);

  struct Bad {
    const char* text;
    const char* error;
  };
  // In the last entry the first six values are valid, so only the length of seven can be the cause
  // of the error.
  const Bad bad[] = {
      {R"(python_env = { scope = "Global" })",
       "unknown variant `Global`, expected one of `global`, `per_pipeline`, `per_node`"},
      {R"(python_env = { mode = {} })", "expected table with exactly 1 entry, found empty table"},
      {R"(python_env = { max_cached_envs = -1 })",
       "invalid value for `max_cached_envs`: expected a non-negative integer"},
      {R"(python_env = { base_deps = [1] })", "invalid type for `base_deps`: expected strings"},
      {R"(python_env = ["system", "global", "3.11", 8, "/c", [], 1])",
       "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& b : bad) {
    auto r = from_toml(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().kind(), types::ErrorKind::kConfigError);
    // text() is the bare reason, without the "Configuration error: " prefix that message() adds.
    EXPECT_EQ(r.error().text(), b.error);
  }
}

}  // namespace
}  // namespace larkspindle::pyenv
