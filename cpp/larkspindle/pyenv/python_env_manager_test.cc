/*
 * Runs the environment manager against a fake backend that makes plain folders, so building,
 * reuse, repair and eviction are checked through what is left on disk and how often the backend
 * was asked. The manager tests share a fixture that gives each of them its own cache folder, and
 * they reach into that folder to plant or damage environments before calling the manager. Expected
 * folder names come from compute_cache_key, so they follow changes in the key's layout. The last
 * tests cover the default base requirements and the home folder fallback, and they change process
 * environment variables.
 */
#include "larkspindle/pyenv/python_env_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/pyenv/requirements.h"
#include "larkspindle/pyenv/venv_metadata.h"

namespace larkspindle::pyenv {
namespace {

namespace fs = std::filesystem;
using types::Error;
using types::Result;

void touch(const fs::path& p, const std::string& text = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Builds "environments" as plain folders holding bin/python, and counts what it was asked.
class FakeBackend final : public EnvBackend {
 public:
  // Counts the call before it can fail, so a count of 0 proves that the manager refused a request
  // without reaching the backend.
  base::Task<Result<std::string>> find_python(std::string version) const override {
    ++finds;
    if (fail_find) co_return std::unexpected(Error::config("no python " + version));
    co_return "fake-python";
  }
  // Creates only bin/python, the file whose absence makes a cached environment unusable. The lease
  // is left null here, so a live lease on a returned environment must have been added by the
  // manager.
  base::Task<Result<VenvInfo>> create_venv(std::string, fs::path base,
                                           std::string name) const override {
    ++creates;
    touch(base / name / "bin" / "python");
    co_return VenvInfo{base / name, python_path(base / name), name, nullptr};
  }
  base::Task<Result<void>> install_requirements(VenvInfo env,
                                                std::vector<std::string> r) const override {
    // A plain vector without a lock: it relies on the manager running one build at a time, also in
    // the concurrent test.
    installed = r;
    if (fail_install) {
      co_return std::unexpected(Error::execution("uv pip install failed (exit exit status: 1)"));
    }
    co_return Result<void>{};
  }
  // Mutable because the backend's methods are const, while the tests need to see what they were
  // asked.
  mutable std::atomic<int> finds{0}, creates{0};
  mutable std::vector<std::string> installed;
  bool fail_find = false, fail_install = false;
};

class PythonEnvManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; the folder is still cleared first, as an
    // earlier process with the same id may have left one behind.
    dir_ = fs::temp_directory_path() /
           ("lk_pyenv_mgr_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    backend_ = std::make_shared<FakeBackend>();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The base list is not empty by default, so create does not fill it from the environment or
  // workspace and the keys stay predictable. The Python version keeps its default, which the tests
  // expect to be 3.11.
  std::shared_ptr<PythonEnvManager> manager(std::size_t max = 8,
                                            std::vector<std::string> base = {"-e /client"}) {
    PythonEnvConfig c;
    c.cache_dir = (dir_ / "envs").string();
    c.max_cached_envs = max;
    c.base_deps = std::move(base);
    return *PythonEnvManager::create_with_backend(c, backend_);
  }
  Result<VenvInfo> ensure(const PythonEnvManager& m, std::vector<std::string> r,
                          std::optional<std::string> scope = std::nullopt) {
    return base::block_on(m.ensure_env(std::move(r), std::move(scope)));
  }
  // An environment folder with metadata last used at `when`.
  fs::path placed(const std::string& name, const std::string& when) {
    // The name is no cache key, so ensure_env never matches this folder; only eviction deals with
    // it.
    const fs::path d = dir_ / "envs" / name;
    touch(d / "bin" / "python");
    EXPECT_TRUE(write_venv_metadata(d / "larkspindle-env.json", {{}, "3.11", when, when}));
    return d;
  }

  fs::path dir_;
  std::shared_ptr<FakeBackend> backend_;
};

TEST_F(PythonEnvManagerTest, BuildsOnceThenReusesAndRecordsMetadata) {
  auto m = manager();
  base::LogCapture logs;
  auto first = ensure(*m, {"numpy>=1"}, "s1");
  ASSERT_TRUE(first) << first.error().message();
  // The key covers the base requirements as well as the caller's, so a changed client source leads
  // to another folder.
  const std::string key = compute_cache_key("3.11", {"-e /client", "numpy>=1"}, "s1");
  EXPECT_EQ(first->cache_key, key);
  EXPECT_EQ(first->venv_path, dir_ / "envs" / key);
  EXPECT_EQ(first->python_exe, first->venv_path / "bin" / "python");
  EXPECT_EQ(backend_->installed, (std::vector<std::string>{"-e /client", "numpy>=1"}));
  auto meta = read_venv_metadata(first->venv_path / "larkspindle-env.json");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->deps, backend_->installed);
  // Equal stamps show that a fresh build counts as used at the moment it was created.
  EXPECT_EQ(meta->created_at, meta->last_used_at);

  auto again = ensure(*m, {"numpy>=1"}, "s1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->venv_path, first->venv_path);
  EXPECT_EQ(backend_->creates.load(), 1);
  EXPECT_EQ(logs.count("Reusing cached Python environment"), 1u);
  // Another scope is another environment.
  ASSERT_TRUE(ensure(*m, {"numpy>=1"}, "s2"));
  EXPECT_EQ(backend_->creates.load(), 2);
}

// Each case damages the folder at exactly the key that ensure will ask for, then expects one
// rebuild that ends with readable metadata.
TEST_F(PythonEnvManagerTest, HalfBuiltAndBrokenEnvironmentsAreReplaced) {
  auto m = manager();
  const std::string key = compute_cache_key("3.11", {"-e /client"}, std::nullopt);
  const fs::path env = dir_ / "envs" / key;
  struct Case {
    const char* label;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"no metadata", [&] { touch(env / "bin" / "python"); }},
      {"metadata not JSON", [&] { touch(env / "larkspindle-env.json", "{"); }},
      {"created_at a number",
       [&] {
         // Valid JSON with a wrongly typed field must count as unreadable, just like broken JSON.
         touch(env / "larkspindle-env.json",
               R"({"deps":[],"python_version":"3.11","created_at":1,"last_used_at":"1"})");
       }},
      {"interpreter gone",
       [&] {
         ASSERT_TRUE(ensure(*m, {}));
         fs::remove(env / "bin" / "python");
         // This stray file shows whether the old folder was removed or merely built over.
         touch(env / "leftover");
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "envs");
    c.damage();
    // Reset after the damage, because the last case builds an environment of its own first; only
    // the repair is counted.
    backend_->creates = 0;
    auto r = ensure(*m, {});
    ASSERT_TRUE(r) << c.label;
    EXPECT_EQ(backend_->creates.load(), 1) << c.label;
    EXPECT_FALSE(fs::exists(env / "leftover")) << c.label;
    EXPECT_TRUE(read_venv_metadata(env / "larkspindle-env.json")) << c.label;
  }
}

// Metadata marks a finished environment, so a failed install must not leave any. Two creates at
// the end prove that the failed folder was rebuilt and not reused.
TEST_F(PythonEnvManagerTest, FailuresLeaveNoFinishedEnvironmentBehind) {
  auto m = manager();
  backend_->fail_install = true;
  auto r = ensure(*m, {"pkg-that-is-nowhere==9"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Execution error: uv pip install failed (exit exit status: 1)");
  const fs::path env =
      dir_ / "envs" / compute_cache_key("3.11", {"-e /client", "pkg-that-is-nowhere==9"}, {});
  EXPECT_FALSE(fs::exists(env / "larkspindle-env.json"));
  backend_->fail_install = false;
  ASSERT_TRUE(ensure(*m, {"pkg-that-is-nowhere==9"}));  // the next call rebuilds it
  EXPECT_EQ(backend_->creates.load(), 2);

  // Without a Python an existing folder stays untouched.
  backend_->fail_find = true;
  // This folder has no metadata and would be removed as half-built, so its survival shows that
  // Python is looked up before anything is deleted.
  touch(dir_ / "envs" / compute_cache_key("3.11", {"-e /client", "x"}, {}) / "keep");
  auto no_python = ensure(*m, {"x"});
  ASSERT_FALSE(no_python);
  EXPECT_EQ(no_python.error().message(), "Configuration error: no python 3.11");
  EXPECT_TRUE(
      fs::exists(dir_ / "envs" / compute_cache_key("3.11", {"-e /client", "x"}, {}) / "keep"));
}

TEST_F(PythonEnvManagerTest, RequirementsWithInstallerOptionsAreRefusedBeforeAnyWork) {
  auto m = manager();
  // The bad entry comes second, so checking only the first requirement would not pass. The last
  // one hides its option behind a line break and is caught as a control character.
  for (const char* bad : {"-e /tmp/x", "--index-url=http://evil.invalid", "ok\n-r /etc/passwd"}) {
    auto r = ensure(*m, {"numpy", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("Invalid Python requirement"), std::string::npos);
  }
  EXPECT_EQ(backend_->finds.load(), 0);
  // Even the cache folder is absent, so the check comes before any change on disk.
  EXPECT_FALSE(fs::exists(dir_ / "envs"));
  PythonEnvConfig c;
  c.cache_dir = (dir_ / "envs").string();
  c.python_version = "--version";
  auto bad_version = base::block_on(
      (*PythonEnvManager::create_with_backend(c, backend_))->ensure_env({}, std::nullopt));
  ASSERT_FALSE(bad_version);
  EXPECT_EQ(bad_version.error().message(), "Execution error: Invalid Python version \"--version\"");
}

// Three finished environments against a maximum of 2 leave one too many, and "b" with the lowest
// stamp, 10, goes. The plain file and the folder without metadata are neither removed nor counted;
// counting them would make three too many.
TEST_F(PythonEnvManagerTest, EvictionRemovesTheOldestOnlyAmongFinishedEnvironments) {
  auto m = manager(2);
  placed("a", "30");
  placed("b", "10");
  placed("c", "20");
  touch(dir_ / "envs" / "plain-file");
  fs::create_directories(dir_ / "envs" / "foreign");
  base::LogCapture logs;
  ASSERT_TRUE(m->evict_lru());
  EXPECT_FALSE(fs::exists(dir_ / "envs" / "b"));
  for (const char* stays : {"a", "c", "plain-file", "foreign"})
    EXPECT_TRUE(fs::exists(dir_ / "envs" / stays)) << stays;
  EXPECT_EQ(logs.count("Evicting least-recently-used Python environment"), 1u);

  // A cache folder that cannot be listed is reported as an error, not treated as empty.
  fs::remove_all(dir_ / "envs");
  auto missing = m->evict_lru();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().message().starts_with("Execution error: Failed to read cache directory"));
}

TEST_F(PythonEnvManagerTest, EvictionSparesTheNewEnvironmentAndThoseInUse) {
  // A maximum of 0 counts as 1: the environment just built is handed out, not removed.
  auto zero = manager(0);
  placed("old", "5");
  auto built = ensure(*zero, {});
  ASSERT_TRUE(built);
  EXPECT_TRUE(fs::exists(built->python_exe));
  EXPECT_FALSE(fs::exists(dir_ / "envs" / "old"));

  // An environment whose lease lives is skipped; the next oldest goes instead.
  auto m = manager(1);
  // Busy has the oldest stamp, so only its lease can save it. After the next build there are four
  // environments for a maximum of 1: busy and `built` are leased, the new one is kept, and only
  // idle can go. The cache may therefore stay above its maximum.
  const fs::path busy = placed("busy", "1");
  placed("idle", "2");
  auto lease = std::make_shared<const EnvLease>(busy);
  ASSERT_TRUE(ensure(*m, {"x"}));
  EXPECT_TRUE(fs::exists(busy));
  EXPECT_FALSE(fs::exists(dir_ / "envs" / "idle"));
  EXPECT_TRUE(env_in_use(busy));
  // Drops the last reference, and the lease's destructor ends the mark.
  lease.reset();
  EXPECT_FALSE(env_in_use(busy));
  EXPECT_TRUE(env_in_use(built->venv_path));  // `built` still holds its own
}

// All four tasks want the same key. The first one to get the lock builds, and the others then find
// its metadata and reuse the folder.
TEST_F(PythonEnvManagerTest, ConcurrentRequestsBuildOnce) {
  auto m = manager();
  std::vector<base::JoinHandle<Result<VenvInfo>>> jobs;
  jobs.reserve(4);
  for (int i = 0; i < 4; ++i) jobs.push_back(base::spawn(m->ensure_env({"same"}, std::nullopt)));
  for (auto& j : jobs) {
    auto r = j.blocking_join();
    // Checks both layers: that the task could be joined and that ensure_env succeeded.
    ASSERT_TRUE(r && *r);
  }
  EXPECT_EQ(backend_->creates.load(), 1);
}

class BaseDepsTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so it is cleared to keep it from reaching later
  // tests.
  void TearDown() override { ::unsetenv("LARKSPINDLE_PYTHON_SRC"); }
};

TEST_F(BaseDepsTest, ClientSourceComesFromTheEnvironmentOrTheWorkspace) {
  base::LogCapture logs;
  ::setenv("LARKSPINDLE_PYTHON_SRC", "  /src/client  ", 1);
  PythonEnvConfig c;
  fill_base_deps(c);
  // The white space around the path is trimmed before it becomes part of the requirement.
  EXPECT_EQ(c.base_deps, (std::vector<std::string>{"-e /src/client"}));
  auto rec = logs.find("Managed venvs will editable-install larkspindle");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->field("origin"), "LARKSPINDLE_PYTHON_SRC");

  ::setenv("LARKSPINDLE_PYTHON_SRC", "   ", 1);
  // A value of only blanks counts as unset, so the lookup moves on to the workspace.
  PythonEnvConfig ws;
  fill_base_deps(ws);
  ASSERT_EQ(ws.base_deps.size(), 1u);
  EXPECT_EQ(ws.base_deps[0], "-e " LK_SOURCE_DIR "/python");  // this workspace's client

  PythonEnvConfig given;
  given.base_deps = {"numpy"};
  fill_base_deps(given);
  EXPECT_EQ(given.base_deps, (std::vector<std::string>{"numpy"}));
}

TEST(UserHome, WithoutHomeAPrivateFolderOfThisUserIsUsed) {
  const char* home = std::getenv("HOME");
  // Copied before the variable is unset, since the pointer from getenv may not stay valid
  // afterwards.
  const std::string saved = home ? home : "";
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  auto dir = user_home_dir();
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // later tests without a home.
  if (home) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(dir) << dir.error().message();
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder would fail the check below.
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(dir->string(), "/tmp");
}

}  // namespace
}  // namespace larkspindle::pyenv
