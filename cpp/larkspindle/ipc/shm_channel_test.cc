#include "larkspindle/ipc/shm_channel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "larkspindle/base/hash.h"

namespace larkspindle::ipc {
namespace {

using namespace std::chrono_literals;

std::string unique_service(std::string_view what) {
  static int n = 0;
  return fmt::format("test/{}/{}/{}", what, ::getpid(), ++n);
}

// Message i of a writer: byte k is (i + k) % 251, as in testdata/shm_peer.py.
Bytes make(std::size_t i, std::size_t size) {
  Bytes b(size);
  for (std::size_t k = 0; k < size; ++k) b[k] = static_cast<std::uint8_t>((i + k) % 251);
  return b;
}
std::string digest_line(const Bytes& m) {
  return fmt::format("{} {}", m.size(),
                     base::sha256_hex(base::ByteView(m.data(), m.size())).substr(0, 16));
}

// Runs the Python peer to its end and returns its standard output.
std::string run_peer(const std::string& args) {
  const std::string cmd = fmt::format(
      "PYTHONPATH={0}/python {2}={3} python3 {0}/cpp/larkspindle/ipc/testdata/shm_peer.py {1}",
      LK_SOURCE_DIR, args, kIpcNamespaceEnv, ipc_namespace());
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::shared_ptr<ShmService> make_service(const std::string& name, std::uint32_t history) {
  auto s = ShmService::recreate(name, ShmSettings{.history = history});
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return *s;
}

TEST(ShmChannel, LateSubscriberGetsHistoryThenLiveMessagesInOrder) {
  auto svc = make_service(unique_service("history"), 3);
  ShmPublisher pub(svc);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pub.publish(make(i, 10)));
  ShmSubscriber sub(svc);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(sub.try_recv(), make(i, 10));
  EXPECT_EQ(sub.try_recv(), std::nullopt);
  ASSERT_TRUE(pub.publish(make(5, 0)));
  EXPECT_EQ(sub.try_recv(), make(5, 0));  // empty messages are messages too
}

TEST(ShmChannel, WrapAroundDeliversWholeMessagesAndCountsWhatWasOverwritten) {
  auto svc = make_service(unique_service("wrap"), 0);
  ShmPublisher pub(svc);
  ShmSubscriber keeping_up(svc), idle(svc);
  // 40 messages of 700 KiB: several laps of the 8 MiB ring, ends never aligned.
  for (std::size_t i = 0; i < 40; ++i) {
    ASSERT_TRUE(pub.publish(make(i, std::size_t{700} * 1024 + i)));
    auto m = keeping_up.try_recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, make(i, std::size_t{700} * 1024 + i));
  }
  std::vector<Bytes> got;
  while (auto m = idle.try_recv()) got.push_back(std::move(*m));
  // It lost the oldest (overwritten) and got the rest, whole and in order.
  ASSERT_GT(idle.lost(), 0u);
  ASSERT_EQ(got.size() + idle.lost(), 40u);
  for (std::size_t n = 0; n < got.size(); ++n) {
    const std::size_t i = idle.lost() + n;
    EXPECT_EQ(got[n], make(i, std::size_t{700} * 1024 + i)) << i;
  }
}

TEST(ShmChannel, OneMebibyteIsTheLimit) {
  auto svc = make_service(unique_service("limit"), 2);
  ShmPublisher pub(svc);
  ASSERT_TRUE(pub.publish(make(7, kMaxMessage)));
  auto too_big = pub.publish(make(0, kMaxMessage + 1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(),
            "IPC error: Message too large: 1048577 bytes (max: 1048576)");
  ShmSubscriber sub(svc);
  EXPECT_EQ(sub.try_recv(), make(7, kMaxMessage));
  EXPECT_EQ(sub.try_recv(), std::nullopt);  // the refused one sent nothing
}

TEST(ShmChannel, SegmentsAreOwnerOnlyAndTheLastHolderUnlinks) {
  const std::string name = unique_service("owner");
  const std::string path = "/dev/shm" + *segment_name(name);
  {
    auto a = make_service(name, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto b = ShmService::open_or_create(name, ShmSettings{.history = 99});
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->history(), 0u);  // the creator's settings win
    ::chmod(path.c_str(), 0644);
    auto c = ShmService::open_existing(name);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message().find("open to others"), std::string::npos);
    ::chmod(path.c_str(), 0600);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ShmChannel, ForeignOrDamagedHeaderIsRefused) {
  const std::string name = unique_service("damaged");
  auto a = make_service(name, 0);
  const std::string path = "/dev/shm" + *segment_name(name);
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fwrite("XXXXXXXX", 1, 8, f);
  std::fclose(f);
  auto b = ShmService::open_existing(name);
  a->unlink();  // a damaged header is never trusted, so its holder count cannot remove it
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("foreign or damaged header"), std::string::npos);
}

TEST(ShmChannel, SweepRemovesSegmentsWhoseCreatorDied) {
  const std::string name = unique_service("stale");
  const std::string path = "/dev/shm" + *segment_name(name);
  const pid_t child = ::fork();
  if (child == 0) {
    auto s = ShmService::recreate(name, {});
    ::_exit(s ? 0 : 1);  // leaves without closing: the segment outlives its creator
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_GE(sweep_stale_segments(), 1u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ShmChannel, WaitSleepsUntilAPublishWakesIt) {
  auto svc = make_service(unique_service("wake"), 0);
  ShmSubscriber sub(svc);
  std::thread writer([svc] {
    std::this_thread::sleep_for(20ms);
    ShmPublisher(svc).publish(make(1, 3)).value();
  });
  while (!sub.pending()) sub.wait(10s);
  EXPECT_EQ(sub.try_recv(), make(1, 3));
  writer.join();
}

// ---- conformance with the Python side -------------------------------------------------------

TEST(ShmConformance, CppToPythonHistoryWrapEdgeAndManyInFlight) {
  const std::string name = unique_service("c2p");
  auto svc = make_service(name, 1000);
  ShmPublisher pub(svc);
  // 12 messages of 1,000,000 bytes lap the ring; then the 1 MiB edge and 600 small messages in
  // flight before the reader exists. It starts at the oldest message the ring still holds and
  // must get every one after it byte-exact, ending with the edge and the 600.
  std::vector<Bytes> sent;
  sent.reserve(613);
  for (std::size_t i = 0; i < 12; ++i) sent.push_back(make(i, std::size_t{1000} * 1000));
  sent.push_back(make(12, kMaxMessage));
  for (std::size_t i = 13; i < 613; ++i) sent.push_back(make(i, 100 + i));
  for (const auto& m : sent) ASSERT_TRUE(pub.publish(m));
  const std::string out = run_peer(fmt::format("read '{}' -1", name));
  std::istringstream lines(out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_GT(got.size(), 602u) << out;
  ASSERT_LT(got.size(), 614u) << out;  // the first big ones were overwritten
  EXPECT_EQ(got.back(), "lost 0");
  const std::size_t first = sent.size() - (got.size() - 1);
  for (std::size_t n = 0; n + 1 < got.size(); ++n)
    EXPECT_EQ(got[n], digest_line(sent[first + n])) << n;
  EXPECT_EQ(run_peer(fmt::format("too_big '{}'", name)),
            "Message too large: 1048577 bytes (max: 1048576)\n");
}

TEST(ShmConformance, PythonToCppWrapEdgeAndManyInFlight) {
  const std::string name = unique_service("p2c");
  auto svc = make_service(name, 0);
  ShmSubscriber sub(svc);
  // Three writer runs: 6 MiB, then 6 MiB more (its records wrap past the ring's end), then 2000
  // small messages in flight. Each run's messages are all pending before the reader looks.
  const std::pair<const char*, std::vector<std::size_t>> runs[] = {
      {"5:1048576,1:1000", {1048576, 1048576, 1048576, 1048576, 1048576, 1000}},
      {"6:1048575", std::vector<std::size_t>(6, 1048575)},
      {"2000:300", std::vector<std::size_t>(2000, 300)},
  };
  for (const auto& [spec, sizes] : runs) {
    EXPECT_EQ(run_peer(fmt::format("write '{}' {}", name, spec)),
              fmt::format("done {}\n", sizes.size()));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto m = sub.try_recv();
      ASSERT_TRUE(m) << spec << " " << i;
      EXPECT_EQ(*m, make(i, sizes[i])) << spec << " " << i;
    }
    EXPECT_EQ(sub.try_recv(), std::nullopt);
  }
  EXPECT_EQ(sub.lost(), 0u);
}

}  // namespace
}  // namespace larkspindle::ipc
