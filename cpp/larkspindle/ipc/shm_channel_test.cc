#include "larkspindle/ipc/shm_channel.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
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
// Message i of a numbered writer: its index in the first 8 bytes, then make(i, size - 8).
Bytes numbered(std::uint64_t i, std::size_t size) {
  Bytes b = make(i, size);
  std::memcpy(b.data(), &i, sizeof i);
  return b;
}
std::uint64_t number_of(const Bytes& m) {
  std::uint64_t i = UINT64_MAX;
  if (m.size() >= sizeof i) std::memcpy(&i, m.data(), sizeof i);
  return i;
}

std::string digest_line(const Bytes& m) {
  return fmt::format("{} {}", m.size(),
                     base::sha256_hex(base::ByteView(m.data(), m.size())).substr(0, 16));
}

// Runs the Python peer to its end and returns its standard output.
// `env` is put before the command as it is (VAR='value' ...).
std::string run_peer(const std::string& args, const std::string& env = "") {
  const std::string cmd = fmt::format(
      "{4} PYTHONPATH={0}/python {2}={3} python3 {0}/cpp/larkspindle/ipc/testdata/shm_peer.py {1}",
      LK_SOURCE_DIR, args, kIpcNamespaceEnv, ipc_namespace(), env);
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

// Populating maps the whole segment ahead: a lap of the ring published afterwards pays a small
// part of the page faults it pays on a segment as created (one a page); nothing pending changes.
TEST(ShmChannel, PopulateMapsTheRingAheadAndChangesNothing) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow of the ring faults in as it is written, either way";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "ThreadSanitizer's shadow of the ring faults in as it is written, either way";
#endif
#endif
  const auto lap_faults = [](bool populate) -> std::optional<long> {
    auto svc = make_service(unique_service(populate ? "populated" : "unpopulated"), 4);
    ShmPublisher pub(svc);
    ShmSubscriber sub(svc);
    EXPECT_TRUE(pub.publish(make(1, 1000)));
    if (populate && !svc->populate()) return std::nullopt;
    EXPECT_EQ(sub.try_recv(), make(1, 1000));
    const Bytes message = make(2, 4000);
    rusage before{}, after{};
    ::getrusage(RUSAGE_THREAD, &before);
    for (int i = 0; i < 2100; ++i) EXPECT_TRUE(pub.publish(message));  // a little over a lap
    ::getrusage(RUSAGE_THREAD, &after);
    return after.ru_minflt - before.ru_minflt;
  };
  const std::optional<long> as_created = lap_faults(false);
  const std::optional<long> populated = lap_faults(true);
  if (!populated) GTEST_SKIP() << "the kernel cannot populate a mapping (before 5.14)";
  EXPECT_GT(*as_created, 1000);  // one a page of the 8 MiB ring: what this test stands on
  EXPECT_LT(*populated * 4, *as_created);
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

// The other end of a segment writes into the header and the ring: whatever it writes, the
// runtime stays inside its mapping, never spins, and reports the segment as damaged.
TEST(ShmChannel, TamperedSegmentIsDamagedNeverReadOrWrittenOutOfBounds) {
  constexpr std::size_t kRingBytes = 24, kWriteSeq = 64, kWritePos = 72, kTailSeq = 80,
                        kTailPos = 88, kRing = 4096 + 1024 * 8;
  struct Case {
    const char* name;
    std::size_t offset;  // where the hostile value goes (kRing + n: into the ring)
    std::uint64_t value;
    int width;               // bytes written
    const char* publish;     // expected publish error (when the reader found nothing), or ""
    const char* subscriber;  // expected damage seen by the subscriber, or "" for none
  };
  const Case cases[] = {
      // The ring size is fixed at open: a new header value changes nothing.
      {"ring size grown", kRingBytes, std::uint64_t{1} << 40, 8, "", ""},
      {"write position unaligned", kWritePos, (std::uint64_t{1} << 62) + 3, 8,
       "ring positions out of range", ""},
      // The reader sees the tail's position past its own: it checks it against the write
      // position before it moves there.
      {"tail past the write position", kTailPos, std::uint64_t{1} << 30, 8,
       "ring positions out of range", "tail at 1073741824 past the write position"},
      {"write count at the top", kWriteSeq, UINT64_MAX, 8, "ring positions out of range",
       "write count 18446744073709551615 out of range"},
      {"tail count past the write count", kTailSeq, 1000, 8, "ring positions out of range",
       "tail ahead of the write position"},
      {"record length past the message limit", kRing, 0xFFFFFF00u, 4, "",
       "record length 4294967040 at ring offset 0"},
      {"record length past the write position", kRing, 4096, 4, "",
       "record at 0 runs past the write position"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = make_service(unique_service("tamper"), 4);
    ShmPublisher pub(svc);
    ShmSubscriber sub(svc);
    ASSERT_TRUE(pub.publish(make(1, 10)));  // one record at ring offset 0, not yet read
    const int fd = ::open(("/dev/shm" + svc->segment()).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &c.value, c.width, static_cast<off_t>(c.offset)), c.width);
    ::close(fd);
    auto got = sub.try_recv();
    if (*c.subscriber == '\0') {
      EXPECT_FALSE(svc->damage().has_value()) << *svc->damage();
    } else {
      EXPECT_FALSE(got.has_value());
      ASSERT_TRUE(svc->damage().has_value());
      EXPECT_NE(svc->damage()->find(c.subscriber), std::string::npos) << *svc->damage();
    }
    auto sent = pub.publish(make(2, 100));
    if (*c.publish == '\0' && *c.subscriber == '\0') {
      EXPECT_TRUE(sent) << sent.error().message();
      EXPECT_EQ(sub.try_recv(), make(2, 100));
    } else {
      ASSERT_FALSE(sent);
      EXPECT_NE(sent.error().message().find("is damaged: "), std::string::npos)
          << sent.error().message();
      if (*c.publish != '\0' && *c.subscriber == '\0') {
        EXPECT_NE(sent.error().message().find(c.publish), std::string::npos)
            << sent.error().message();
      }
      EXPECT_FALSE(sub.try_recv().has_value());  // a damaged segment is not read any more
    }
  }
}

// The publisher takes no lock a reader could wait on: a reader that fell a lap behind moves to
// the tail while the publisher runs on in another thread, and must take the tail's count and
// position from one moment (else it delivers a record under the wrong count, or calls the
// segment damaged). Every message it gets is whole and in order, and what it got and lost add up.
TEST(ShmChannel, ReaderLappedByAWriterInAnotherThreadGetsWholeMessagesAndCountsTheRest) {
  auto svc = make_service(unique_service("lapped"), 0);
  ShmSubscriber sub(svc);
  constexpr std::uint64_t kCount = 3000;
  std::atomic<std::uint64_t> published{0};
  std::string publish_error;
  std::thread writer([svc, &published, &publish_error] {
    ShmPublisher pub(svc);
    for (std::uint64_t i = 0; i < kCount; ++i) {
      if (auto r = pub.publish(numbered(i, 16 + (i * 7919) % 250'000)); !r) {
        publish_error = r.error().message();
        break;
      }
      published.store(i + 1, std::memory_order_release);
    }
    published.store(kCount, std::memory_order_release);  // ends the reader's wait either way
  });
  // Start behind: 200 messages (about 25 MB) through an 8 MiB ring, so the first lap is gone
  // whatever the scheduler does.
  while (published.load(std::memory_order_acquire) < 200) std::this_thread::yield();
  std::uint64_t got = 0, next = 0, wrong = 0;
  while (next < kCount && !svc->damage()) {
    auto m = sub.try_recv();
    if (!m) {
      if (published.load(std::memory_order_acquire) == kCount && !sub.pending()) break;
      std::this_thread::yield();
      continue;
    }
    const std::uint64_t i = number_of(*m);
    if (i < next || i >= kCount || *m != numbered(i, m->size())) ++wrong;
    next = i + 1;
    ++got;
    if (got % 16 == 0) std::this_thread::sleep_for(200us);  // fall behind now and then
  }
  writer.join();
  EXPECT_EQ(publish_error, "");
  EXPECT_FALSE(svc->damage().has_value()) << *svc->damage();
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(next, kCount);
  EXPECT_GT(sub.lost(), 0u);  // it was lapped
  EXPECT_EQ(got + sub.lost(), kCount);
}

// A reader that has read up to the ring's end stands on the wrap marker there, with the count of
// the record at the start of the next lap. The publisher's tail moves past that marker without
// changing its count, and the next lap's bytes then cover the marker: the reader must see that
// it was passed and move to the tail, not read those bytes as a record (damage, a made-up
// message, or a jump from a false marker).
TEST(ShmChannel, ReaderOnAWrapMarkerThePublisherLappedMovesToTheTail) {
  constexpr std::size_t kCap = 8u << 20;  // the default ring
  // Records of `total` bytes in all, each an 8-byte length and a padded message of at most the
  // largest size, whose every 8-byte word starts with `word`.
  const auto fill = [](std::size_t total, std::uint32_t word) {
    std::vector<Bytes> out;
    while (total != 0) {
      const std::size_t need = std::min<std::size_t>(total, kMaxMessage);
      Bytes m(need - 8, 0);
      for (std::size_t k = 0; k + 4 <= m.size(); k += 8) std::memcpy(m.data() + k, &word, 4);
      out.push_back(std::move(m));
      total -= need;
    }
    return out;
  };
  const struct {
    const char* what;
    std::uint32_t word;  // what the next lap writes over the marker
  } cases[] = {
      {"a length past the largest message", 0x2B2A2928u},
      {"a plausible length", 8},
      {"a wrap marker", 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto svc = make_service(unique_service("marker-lapped"), 0);
    std::uint64_t ring = 0;
    const int fd = ::open(("/dev/shm" + svc->segment()).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pread(fd, &ring, 8, 24), 8);
    ::close(fd);
    ASSERT_EQ(ring, kCap);
    ShmSubscriber sub(svc);
    ShmPublisher pub(svc);
    // The first lap up to 16 bytes before its end, all read: the reader stands there.
    for (const Bytes& m : fill(kCap - 16, 0)) ASSERT_TRUE(pub.publish(m));
    while (sub.try_recv()) {
    }
    // 40 bytes do not fit in 16: a wrap marker, and the record at the next lap's start.
    const Bytes first = make(7, 32);
    ASSERT_TRUE(pub.publish(first));
    // The next lap up to 8 bytes before its end: the tail passes the marker, not that record.
    const std::vector<Bytes> rest = fill(kCap - 48, c.word);
    for (const Bytes& m : rest) ASSERT_TRUE(pub.publish(m));
    std::vector<Bytes> got;
    while (auto m = sub.try_recv()) got.push_back(std::move(*m));
    EXPECT_FALSE(svc->damage().has_value()) << *svc->damage();
    EXPECT_EQ(got.size(), rest.size() + 1);
    if (!got.empty()) {
      EXPECT_EQ(got[0], first);
    }
    for (std::size_t i = 0; i < rest.size() && i + 1 < got.size(); ++i) {
      EXPECT_EQ(got[i + 1], rest[i]) << i;
    }
    EXPECT_EQ(sub.lost(), 0u);  // that record was still whole
    EXPECT_FALSE(sub.pending());
  }
}

// A publish that never ends (its process died in the middle of one) leaves the generation odd:
// a reader that needs a whole view of the header then returns nothing, neither spinning nor
// calling the segment damaged, and reads on once a publish completes.
TEST(ShmChannel, AnUnfinishedPublishDelaysReadersNeverWedgesOrDamagesTheSegment) {
  constexpr off_t kGeneration = 112;
  auto svc = make_service(unique_service("unfinished"), 0);
  ShmSubscriber sub(svc);
  ShmPublisher pub(svc);
  for (std::uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(pub.publish(numbered(i, 700'000)));
  const int fd = ::open(("/dev/shm" + svc->segment()).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const std::uint64_t odd = 41;
  ASSERT_EQ(::pwrite(fd, &odd, 8, kGeneration), 8);
  ::close(fd);
  EXPECT_EQ(sub.try_recv(), std::nullopt);  // lapped: it needs the tail, which is never still
  EXPECT_TRUE(sub.pending());
  EXPECT_FALSE(svc->damage().has_value()) << *svc->damage();
  ASSERT_TRUE(pub.publish(numbered(20, 100)));
  std::vector<std::uint64_t> got;
  while (auto m = sub.try_recv()) {
    EXPECT_EQ(*m, numbered(number_of(*m), m->size()));
    got.push_back(number_of(*m));
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), 20u);
  EXPECT_EQ(got.size() + sub.lost(), 21u);
  EXPECT_FALSE(svc->damage().has_value());
}

// Publishers serialise on a lock of their process, not of their handle: threads publishing
// through two handles of one segment still write whole records, each thread's in order.
TEST(ShmChannel, PublishersThroughDifferentHandlesOfASegmentTakeTurns) {
  const std::string name = unique_service("two-handles");
  auto a = make_service(name, 0);
  auto b = ShmService::open_existing(name);
  ASSERT_TRUE(b) << b.error().message();
  ShmSubscriber sub(a);
  constexpr std::uint64_t kEach = 2000;
  auto write = [](std::shared_ptr<ShmService> svc, std::uint64_t first) {
    ShmPublisher pub(std::move(svc));
    for (std::uint64_t i = first; i < first + kEach; ++i)
      pub.publish(numbered(i, 9 + i % 900)).value();
  };
  std::thread t1(write, a, 0), t2(write, *b, kEach);
  t1.join();
  t2.join();
  std::uint64_t next[2] = {0, kEach}, got = 0;
  while (auto m = sub.try_recv()) {
    const std::uint64_t i = number_of(*m);
    ASSERT_LT(i, 2 * kEach);
    EXPECT_EQ(*m, numbered(i, m->size()));
    EXPECT_EQ(i, next[i / kEach]++);
    ++got;
  }
  EXPECT_EQ(got, 2 * kEach);
  EXPECT_FALSE(a->damage().has_value());
}

TEST(ShmChannel, SealedSegmentHasNoNameKeepsItsSizeAndIsFoundByTheTable) {
  const std::string name = unique_service("sealed");
  auto made = ShmService::create_sealed(name, ShmSettings{.history = 10});
  ASSERT_TRUE(made) << made.error().message();
  auto svc = *made;
  EXPECT_TRUE(svc->sealed());
  EXPECT_NE(::access(("/dev/shm" + svc->segment()).c_str(), F_OK), 0);

  // Opened again where a child opens it: the same memory, this user's only, and its size can
  // change neither way, nor can the seals be changed.
  const int fd = ::open(svc->open_path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << svc->open_path();
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  for (const off_t size : {off_t{4096}, off_t{0}, st.st_size + 4096}) {
    errno = 0;
    EXPECT_NE(::ftruncate(fd, size), 0) << size;
    EXPECT_EQ(errno, EPERM) << size;
  }
  EXPECT_NE(::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
  ::close(fd);

  ShmPublisher pub(svc);
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(pub.publish(make(i, 1000 + i)));
  const std::array<std::shared_ptr<ShmService>, 1> one{svc};
  const std::string out =
      run_peer(fmt::format("read '{}' -1", name),
               fmt::format("{}='{}'", kIpcSegmentsEnv, sealed_segment_table(one)));
  EXPECT_EQ(out, fmt::format("{}\n{}\n{}\nlost 0\n", digest_line(make(0, 1000)),
                             digest_line(make(1, 1001)), digest_line(make(2, 1002))));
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

// A publish makes the wake-up system call only when the segment counts a sleeper, so a waiter
// must count itself for exactly as long as it sleeps: uncounted, it would sleep through the
// message (here: for an hour, so the test hangs); counted too long, every later publish pays
// for a wake-up nobody needs.
TEST(ShmChannel, AWaiterCountsAsASleeperWhileItWaitsAndIsWoken) {
  auto svc = make_service(unique_service("sleepers"), 0);
  ShmSubscriber sub(svc);
  EXPECT_EQ(svc->sleeper_count(), 0u);
  std::thread reader([&] {
    while (!sub.pending()) sub.wait(1h);
  });
  while (svc->sleeper_count() == 0) std::this_thread::yield();
  EXPECT_EQ(svc->sleeper_count(), 1u);
  ASSERT_TRUE(ShmPublisher(svc).publish(make(1, 3)));
  reader.join();
  EXPECT_EQ(sub.try_recv(), make(1, 3));
  EXPECT_EQ(svc->sleeper_count(), 0u);
}

// ---- conformance with the Python side -------------------------------------------------------

// Each end sleeps before every message of the other (the Python end without polling), 2,000
// times: every wake-up across the language boundary, both ways, must happen, or the test hangs.
TEST(ShmConformance, SleepersOnEitherSideAreWokenByTheOthersPublish) {
  const std::string in_name = unique_service("echo-in");
  const std::string out_name = unique_service("echo-out");
  auto in = make_service(in_name, 1);  // the first message may come before the peer subscribes
  auto out = make_service(out_name, 0);
  ShmSubscriber back(out);
  ShmPublisher pub(in);
  constexpr std::size_t kRounds = 2000;
  std::string said;
  std::thread peer(
      [&] { said = run_peer(fmt::format("echo '{}' '{}' {}", in_name, out_name, kRounds)); });
  std::size_t echoed = 0;
  for (std::size_t i = 0; i < kRounds; ++i) {
    EXPECT_TRUE(pub.publish(make(i, 64 + i % 200)));
    while (!back.pending()) back.wait(1h);
    echoed += back.try_recv() == make(i, 64 + i % 200) ? 1 : 0;
  }
  peer.join();
  EXPECT_EQ(echoed, kRounds);
  EXPECT_EQ(said, fmt::format("echoed {}\n", kRounds));
  EXPECT_EQ(out->sleeper_count(), 0u);
}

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

// The Python publisher stores the header's fields one after another without the reader's
// lock, so a reader running at the same time sees counts and positions of different moments:
// those must read as "look again", never as a damaged segment.
TEST(ShmConformance, ReadingWhilePythonWritesNeverMistakesTornCountsForDamage) {
  const std::string name = unique_service("p2c-live");
  auto svc = make_service(name, 0);
  ShmSubscriber sub(svc);
  constexpr std::size_t kCount = 20000;
  std::size_t got = 0;
  bool in_order = true;
  std::atomic<bool> writer_done{false};
  std::thread reader([&] {
    while (got < kCount && !svc->damage()) {
      if (auto m = sub.try_recv()) {
        in_order = in_order && *m == make(got, 24);
        ++got;
      } else if (writer_done.load()) {
        if (!sub.pending()) break;
      }
    }
  });
  EXPECT_EQ(run_peer(fmt::format("write '{}' {}:24", name, kCount)),
            fmt::format("done {}\n", kCount));
  writer_done.store(true);
  reader.join();
  EXPECT_FALSE(svc->damage().has_value()) << *svc->damage();
  EXPECT_EQ(got, kCount);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(sub.lost(), 0u);
}

// The runtime publishes into a child's input while the Python reader, slower, falls laps
// behind: it moves to the tail from one moment of the header, and gets whole messages in order.
TEST(ShmConformance, PythonReaderLappedByTheRuntimeGetsWholeMessagesInOrder) {
  const std::string name = unique_service("c2p-lapped");
  const std::string ack_name = unique_service("c2p-ack");
  auto svc = make_service(name, 0);
  auto ack = make_service(ack_name, 1);
  ShmSubscriber ready(ack);
  constexpr std::uint64_t kCount = 3000;
  std::string said;
  std::thread peer(
      [&] { said = run_peer(fmt::format("follow '{}' '{}' {}", name, ack_name, kCount)); });
  for (int n = 0; n < 60 && !ready.pending(); ++n) ready.wait(1s);  // the reader subscribed
  const bool subscribed = ready.pending();
  ShmPublisher pub(svc);
  for (std::uint64_t i = 0; subscribed && i < kCount; ++i) {
    ASSERT_TRUE(pub.publish(numbered(i, 16 + (i * 7919) % 250'000)));
  }
  peer.join();
  EXPECT_EQ(said, fmt::format("last {} wrong 0 got+lost {}\n", kCount - 1, kCount));
}

// A pacing reader holds the Python publisher back: a writer of several rings' worth, far faster
// than a reader that keeps stopping, loses nothing. When the reader goes mid-way the writer goes
// on unpaced and ends.
TEST(ShmConformance, PacingReaderHoldsThePythonPublisherBackAndLetsGoWhenItCloses) {
  for (const bool reader_leaves : {false, true}) {
    SCOPED_TRACE(reader_leaves ? "the reader leaves" : "the reader reads all");
    const std::string name = unique_service("p2c-paced");
    auto svc = make_service(name, 0);
    auto sub = std::make_unique<ShmSubscriber>(svc, Pace::kHold);
    // 4,000 messages of 20,000 bytes (10 rings), then 60,000 of 100 (batches of 7 among them).
    constexpr std::size_t kBig = 4000, kSmall = 60000;
    std::string said;
    std::atomic<bool> written{false};
    std::thread writer([&] {
      said = run_peer(fmt::format("write '{}' {}:20000,{}:100:7", name, kBig, kSmall));
      written = true;
    });
    const std::size_t stop_at = reader_leaves ? kBig / 2 : kBig + kSmall;
    std::size_t got = 0;
    bool in_order = true;
    while (got < stop_at) {
      auto m = sub->try_recv();
      if (!m) {
        if (written && !sub->pending()) break;  // some were lost
        sub->wait(100ms);
        continue;
      }
      in_order = in_order && *m == make(got, got < kBig ? 20000 : 100);
      ++got;
      // Fall behind now and then, by more than a ring of the writer's pace.
      if (got % 400 == 0 && got <= kBig) std::this_thread::sleep_for(20ms);
      if (got == kBig + 100) std::this_thread::sleep_for(100ms);
    }
    const std::uint64_t lost = sub->lost();
    sub.reset();  // lets a waiting writer go on
    writer.join();
    EXPECT_EQ(said, fmt::format("done {}\n", kBig + kSmall));
    EXPECT_TRUE(in_order);
    EXPECT_EQ(lost, 0u);
    EXPECT_FALSE(svc->damage().has_value());
  }
}

TEST(ShmConformance, PythonToCppWrapEdgeAndManyInFlight) {
  const std::string name = unique_service("p2c");
  auto svc = make_service(name, 0);
  ShmSubscriber sub(svc);
  // Three writer runs: 6 MiB, then 6 MiB more (its records wrap past the ring's end), then 2000
  // small messages in flight; then batches of 7 (one header change each), one of which wraps.
  // Each run's messages are all pending before the reader looks.
  const std::pair<const char*, std::vector<std::size_t>> runs[] = {
      {"5:1048576,1:1000", {1048576, 1048576, 1048576, 1048576, 1048576, 1000}},
      {"6:1048575", std::vector<std::size_t>(6, 1048575)},
      {"2000:300", std::vector<std::size_t>(2000, 300)},
      {"250:30000:7", std::vector<std::size_t>(250, 30000)},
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
