/*
 * Unpacks archives built in memory by make_tar_gz and checks both the returned result and what is
 * on disk afterwards. Each test has its own root_, with dest_ as a folder inside it, so an entry
 * that climbs one level out of dest_ lands where the test can look for it. Tests that run several
 * archives wipe and recreate dest_ before each one, because a refused archive may leave earlier
 * entries behind and the unpacker needs an existing folder.
 */
#include "larkspindle/plugins/tarball.h"

#include <fmt/format.h>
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
    // The process id and the test name keep tests that run at the same time in separate folders.
    root_ = fs::temp_directory_path() /
            ("lk-tarball-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that crashed may have left a folder under the same name, so setup clears it before
    // use.
    fs::remove_all(root_);
    dest_ = root_ / "out";
    fs::create_directories(dest_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A file that cannot be opened reads as an empty string, so comparing with non-empty text also
  // proves that the file exists.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root_, dest_;
};

TEST_F(TarballTest, UnpacksFilesFoldersAndInsideLinks) {
  // A symlink target counts from the link's own folder ("../a.py" in pkg/bin is pkg/a.py), while a
  // hard link names its target from the top of the archive.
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
  // Only the owner's bit is checked, since a umask may clear the execute bits of group and others.
  EXPECT_TRUE((fs::status(dest_ / "pkg/bin/run").permissions() & fs::perms::owner_exec) !=
              fs::perms::none);
}

TEST_F(TarballTest, RefusesEntriesThatWouldLeaveTheFolder) {
  // The folder exists up front, so the absolute-name case cannot fail merely for want of a parent
  // folder.
  fs::create_directories(root_ / "outside");
  struct Case {
    std::string label;
    std::vector<TarEntry> entries;
  };
  // Two of these names meet in one place: "pkg/../../escape.txt" goes from out/pkg to out to
  // root_, just like "../escape.txt". The symlink "../../outside" likewise starts in out/pkg and
  // ends at root_/outside.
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

// Each link text alone looks harmless, but links can name other links: the check follows the
// real paths of the unpacked tree, whatever order the entries come in.
TEST_F(TarballTest, LinkChainsThatLeadOutAreRefusedAndTheirLinksChecked) {
  fs::create_directories(root_ / "outside");
  struct Case {
    std::string label;
    std::vector<TarEntry> entries;
  };
  // In the first case a/s is the unpack folder, so c1 ("a/s/..") is really its parent, although
  // the text alone reduces to "a". In the second, x ("b/..") looks harmless until b arrives and
  // leads through a/s to the unpack folder, which makes x the parent. In the third, "up" is root_,
  // so the hard link would reach root_/outside/secret.
  const std::vector<Case> cases = {
      {"chain through a link to the top",
       {TarEntry::dir("a/"), TarEntry::symlink("a/s", ".."), TarEntry::symlink("c1", "a/s/.."),
        TarEntry::symlink("c2", "c1/..")}},
      {"link made harmful by a later link",
       {TarEntry::dir("a/"), TarEntry::symlink("x", "b/.."), TarEntry::symlink("a/s", ".."),
        TarEntry::symlink("b", "a/s")}},
      {"hard link through a link that leads out",
       {TarEntry::dir("a/"), TarEntry::symlink("a/s", ".."), TarEntry::symlink("up", "a/s/.."),
        TarEntry::hardlink("h", "up/outside/secret")}},
  };
  // The target really exists, so the hard link case cannot be refused just because there is
  // nothing to link to.
  std::ofstream(root_ / "outside/secret") << "secret";
  for (const auto& c : cases) {
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto got = unpack_tar_gz(testing::make_tar_gz(c.entries), dest_);
    ASSERT_FALSE(got.has_value()) << c.label;
    // The text is checked too, so a refusal for some unrelated reason does not pass.
    EXPECT_THAT(got.error().text(), ::testing::HasSubstr("links out of the unpack folder"))
        << c.label;
  }
  // A link to the folder itself, or up and back down inside it, is fine.
  fs::remove_all(dest_);
  fs::create_directories(dest_);
  // Here a/top is the unpack folder, so g resolves through it to a/f.txt and reads "f".
  auto fine =
      unpack_tar_gz(testing::make_tar_gz({TarEntry::dir("a/"), TarEntry::file("a/f.txt", "f"),
                                          TarEntry::symlink("a/top", ".."),
                                          TarEntry::symlink("g", "a/top/a/f.txt")}),
                    dest_);
  ASSERT_TRUE(fine.has_value()) << fine.error();
  EXPECT_EQ(read(dest_ / "g"), "f");
}

TEST_F(TarballTest, UnpackedSizeIsCapped) {
  const std::string kb(1024, 'x');
  struct Case {
    std::string label;
    std::vector<TarEntry> entries;
    std::uint64_t limit;
    bool ok;
  };
  // The 64 KiB of one letter shrink to very little, so only a count of unpacked bytes can stop
  // them. Three files of 1024 bytes make 3072, over 2500 although each one fits alone; two make
  // exactly 2048, which shows that the limit itself is still allowed.
  const std::vector<Case> cases = {
      {"one large file",
       {TarEntry::file("big", std::string(std::size_t{64} * 1024, 'z'))},
       std::uint64_t{10} * 1024,
       false},
      {"many small files add up",
       {TarEntry::file("a", kb), TarEntry::file("b", kb), TarEntry::file("c", kb)},
       2500,
       false},
      {"exactly at the limit", {TarEntry::file("a", kb), TarEntry::file("b", kb)}, 2048, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto got = unpack_tar_gz(testing::make_tar_gz(c.entries), dest_, c.limit);
    EXPECT_EQ(got.has_value(), c.ok) << c.label;
    if (!got) {
      EXPECT_EQ(got.error().text(),
                fmt::format("the archive unpacks to more than the limit of {} bytes "
                            "(set LARKSPINDLE_PLUGIN_MAX_UNPACKED_BYTES to allow more)",
                            c.limit))
          << c.label;
    }
  }
  // Entries are counted too: many empty files cost inodes, not bytes.
  std::vector<TarEntry> empties;
  empties.reserve(50);
  for (int i = 0; i < 50; ++i) empties.push_back(TarEntry::file("e" + std::to_string(i), ""));
  // The byte limit is left at its maximum, so only the entry count can refuse: 50 entries fail at
  // 49 and pass at 50.
  for (const auto& [limit, ok] : {std::pair{49u, false}, std::pair{50u, true}}) {
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto got = unpack_tar_gz(testing::make_tar_gz(empties), dest_, UINT64_MAX, limit);
    EXPECT_EQ(got.has_value(), ok) << limit;
    if (!got) {
      EXPECT_EQ(got.error().text(),
                "the archive holds more than the limit of 49 entries (set "
                "LARKSPINDLE_PLUGIN_MAX_UNPACKED_ENTRIES to allow more)");
    }
  }
  // The file form reads the same archive from disk.
  const fs::path file = root_ / "a.tar.gz";
  std::ofstream(file, std::ios::binary) << testing::make_tar_gz({TarEntry::file("pkg/m.py", "m")});
  fs::remove_all(dest_);
  fs::create_directories(dest_);
  // A gzip header and trailer alone take 18 bytes, so success with a limit of 10 shows that the
  // one byte of content is counted, not the archive's size.
  ASSERT_TRUE(unpack_tar_gz_file(file, dest_, 10).has_value());
  EXPECT_EQ(read(dest_ / "pkg/m.py"), "m");
  EXPECT_FALSE(unpack_tar_gz_file(root_ / "missing.tar.gz", dest_).has_value());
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
  // Following pkg/via would have created the file here, in the folder the link names.
  EXPECT_FALSE(fs::exists(dest_ / "pkg/real/f.txt"));
}

TEST_F(TarballTest, RefusesDataThatIsNotGzip) {
  auto got = unpack_tar_gz("plain text, not an archive", dest_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "not a gzip stream");
  // A cut-off download: the file's data ends early.
  std::string noise;
  // A fixed seed gives the same bytes in each run. The top byte is taken because the low bits of
  // such a generator repeat after short cycles. Noise hardly compresses, so half of the archive
  // still ends inside the file's data.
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
