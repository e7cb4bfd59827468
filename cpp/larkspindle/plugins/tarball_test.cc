#include "larkspindle/plugins/tarball.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "larkspindle/plugins/test_plugin_host.h"

namespace larkspindle::plugins {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using Type = TarEntry::Type;

class TarballTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("lk-tarball-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    dest_ = root_ / "out";
    fs::create_directories(dest_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root_, dest_;
};

TEST_F(TarballTest, UnpacksFilesFoldersAndInsideLinks) {
  auto tgz = testing::make_tar_gz({
      TarEntry::dir("pkg/"),
      TarEntry::file("pkg/a.py", "print(1)\n"),
      TarEntry::file("pkg/bin/run", "#!/bin/sh\n", 0755),
      TarEntry::symlink("pkg/alias.py", "a.py"),
      TarEntry::symlink("pkg/bin/up.py", "../a.py"),
      TarEntry::hardlink("pkg/copy.py", "pkg/a.py"),
  });
  ASSERT_TRUE(unpack_tar_gz(tgz, dest_).has_value());
  EXPECT_EQ(read(dest_ / "pkg/a.py"), "print(1)\n");
  EXPECT_EQ(read(dest_ / "pkg/alias.py"), "print(1)\n");
  EXPECT_EQ(read(dest_ / "pkg/bin/up.py"), "print(1)\n");
  EXPECT_EQ(read(dest_ / "pkg/copy.py"), "print(1)\n");
  EXPECT_TRUE((fs::status(dest_ / "pkg/bin/run").permissions() & fs::perms::owner_exec) !=
              fs::perms::none);
}

TEST_F(TarballTest, RefusesEntriesThatWouldLeaveTheFolder) {
  fs::create_directories(root_ / "outside");
  struct Case {
    std::string label;
    std::vector<TarEntry> entries;
  };
  const std::vector<Case> cases = {
      {"dot-dot name", {TarEntry::file("../escape.txt", "x")}},
      {"nested dot-dot", {TarEntry::file("pkg/../../escape.txt", "x")}},
      {"absolute name", {TarEntry::file((root_ / "outside/abs.txt").string(), "x")}},
      {"absolute symlink", {TarEntry::symlink("pkg/etc", "/etc")}},
      {"symlink climbing out", {TarEntry::symlink("pkg/up", "../../outside")}},
      {"hardlink out", {TarEntry::hardlink("pkg/h", "../outside/secret")}},
      {"fifo", {TarEntry::fifo("pkg/pipe")}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto got = unpack_tar_gz(testing::make_tar_gz(c.entries), dest_);
    EXPECT_FALSE(got.has_value()) << c.label;
    EXPECT_FALSE(fs::exists(root_ / "escape.txt")) << c.label;
    EXPECT_FALSE(fs::exists(root_ / "outside/abs.txt")) << c.label;
  }
}

TEST_F(TarballTest, NeverWritesThroughASymlinkInTheArchive) {
  fs::create_directories(root_ / "outside");
  // The link itself stays inside (it names a sibling folder), but a later entry would be
  // written through a link that an earlier entry placed.
  auto tgz = testing::make_tar_gz({
      TarEntry::dir("pkg/"),
      TarEntry::dir("pkg/real"),
      TarEntry::symlink("pkg/via", "real"),
      TarEntry::file("pkg/via/f.txt", "x"),
  });
  auto got = unpack_tar_gz(tgz, dest_);
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(fs::exists(dest_ / "pkg/real/f.txt"));
}

TEST_F(TarballTest, RefusesDataThatIsNotGzip) {
  auto got = unpack_tar_gz("plain text, not an archive", dest_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "not a gzip stream");
  // A cut-off download: the file's data ends early.
  std::string noise;
  std::uint32_t x = 12345;
  for (int i = 0; i < 200000; ++i) {
    x = x * 1664525u + 1013904223u;
    noise += static_cast<char>(x >> 24);
  }
  auto tgz = testing::make_tar_gz({TarEntry::file("a", noise)});
  EXPECT_FALSE(unpack_tar_gz(tgz.substr(0, tgz.size() / 2), dest_).has_value());
}

}  // namespace
}  // namespace larkspindle::plugins
