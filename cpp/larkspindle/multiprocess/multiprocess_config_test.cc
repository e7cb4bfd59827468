/*
 * Pins down how executor settings are read and how time limits become deadlines. Most cases pass
 * TOML text straight to from_toml, so they need no file; only the last case of the first group
 * goes through load and touches the disk. Number parsing and deadline arithmetic are checked on
 * their own, at the edges of the 64-bit range. The cases share no state and can run in any order.
 */
#include "larkspindle/multiprocess/multiprocess_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "larkspindle/base/env.h"

namespace larkspindle::multiprocess {
namespace {

TEST(MultiprocessConfig, TomlKeysDefaultsAndErrors) {
  auto empty = MultiprocessConfig::from_toml("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->channel_capacity, 1000u);  // a file without the key
  EXPECT_EQ(MultiprocessConfig::defaults().channel_capacity, 100u);
  EXPECT_EQ(empty->init_timeout_secs, 300u);
  EXPECT_TRUE(empty->enable_backpressure);
  EXPECT_EQ(empty->docker_fallback_policy, DockerFallbackPolicy::kAllowWithWarning);

  // Each value here differs from its default, so a key that was silently ignored would fail the
  // test. The unknown key must be accepted without an error.
  auto full = MultiprocessConfig::from_toml(
      "channel_capacity = 7\ninit_timeout_secs = 9\npython_executable = \"py\"\n"
      "enable_backpressure = false\ndocker_fallback_policy = \"Deny\"\n"
      "python_path = [\"a\", \"b\"]\nunknown_key = 1\n");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->channel_capacity, 7u);
  EXPECT_EQ(full->init_timeout_secs, 9u);
  EXPECT_EQ(full->python_executable, "py");
  EXPECT_FALSE(full->enable_backpressure);
  EXPECT_EQ(full->docker_fallback_policy, DockerFallbackPolicy::kDeny);
  EXPECT_EQ(full->python_path, (std::vector<std::string>{"a", "b"}));

  // One input per kind of mistake: a variant in the wrong case ("Deny" is the accepted spelling),
  // a negative number for an unsigned field, a string for a number, a repeated key, and a number
  // for a list.
  for (const char* bad : {"docker_fallback_policy = \"deny\"", "channel_capacity = -1",
                          "channel_capacity = \"x\"", "a = 1\na = 2", "python_path = 3"}) {
    auto r = MultiprocessConfig::from_toml(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(
        r.error().message().starts_with("Configuration error: Failed to parse TOML config: ") ||
        r.error().message().starts_with("Failed to parse TOML config: "))
        << r.error().message();
  }
}

TEST(MultiprocessConfig, InitTimeoutTextRules) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // The whole text must be a number: a leading plus is allowed, but a unit, a minus sign or a
  // space is not. 18446744073709551616 is 2^64, one past UINT64_MAX, so it is refused rather than
  // wrapped or clamped.
  const Case cases[] = {{"45", 45},
                        {"+45", 45},
                        {"45s", std::nullopt},
                        {"-1", std::nullopt},
                        {" 4", std::nullopt},
                        {"", std::nullopt},
                        {"18446744073709551616", std::nullopt},
                        {"18446744073709551615", UINT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(base::parse_unsigned_setting(c.text), c.value) << c.text;
}

TEST(MultiprocessConfig, DeadlinesSaturateInsteadOfWrapping) {
  const auto now = std::chrono::steady_clock::now();
  // The first two turn negative if cast to a signed 64-bit count. 9'300'000'000 seconds fits, but
  // is 9.3e18 nanoseconds, above the signed limit of about 9.22e18.
  for (std::uint64_t huge : {UINT64_MAX, std::uint64_t{1} << 63, std::uint64_t{9'300'000'000}}) {
    EXPECT_GT(deadline_in(huge), now + std::chrono::hours(24 * 365 * 100)) << huge;
  }
  const auto soon = deadline_in(2);
  // `now` was read before the call, so this bound holds exactly; the upper one leaves slack for a
  // slow machine.
  EXPECT_GE(soon, now + std::chrono::seconds(2));
  EXPECT_LT(soon, now + std::chrono::seconds(60));
}

TEST(MultiprocessConfig, UnreadableFileIsAConfigErrorWithTheOsReason) {
  // The process id keeps parallel test runs from sharing the folder.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("lk_mpcfg_" + std::to_string(::getpid()) + "_runtime.toml");
  std::filesystem::create_directories(dir);
  auto r = MultiprocessConfig::load(dir.string());
  // Removed before the first assertion, so a failure leaves no folder behind.
  std::filesystem::remove(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Configuration error: Failed to read config file " + dir.string() +
                                     ": Is a directory (os error 21)");
  // No file at all is the defaults.
  EXPECT_TRUE(MultiprocessConfig::load((dir / "absent.toml").string()));
}

}  // namespace
}  // namespace larkspindle::multiprocess

namespace larkspindle::multiprocess {
namespace {

TEST(MultiprocessConfig, PythonEnvTable) {
  auto none = MultiprocessConfig::from_toml("");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->python_env.mode, PythonEnvMode::kSystem);
  EXPECT_EQ(none->python_env.max_cached_envs, 8u);
  auto managed = MultiprocessConfig::from_toml(
      "[python_env]\nmode = \"managed\"\nmax_cached_envs = 0\ncache_dir = \"/envs\"\n");
  ASSERT_TRUE(managed) << managed.error().message();
  EXPECT_EQ(managed->python_env.mode, PythonEnvMode::kManaged);
  // An explicit 0 is kept, not taken as unset and replaced by 8.
  EXPECT_EQ(managed->python_env.max_cached_envs, 0u);
  EXPECT_EQ(managed->python_env.cache_dir, "/envs");
  EXPECT_EQ(managed->python_env.python_version, "3.11");
  auto bad = MultiprocessConfig::from_toml("[python_env]\nscope = \"Global\"\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Configuration error: Failed to parse TOML config: unknown variant `Global`, expected "
            "one of `global`, `per_pipeline`, `per_node`");
}

}  // namespace
}  // namespace larkspindle::multiprocess
