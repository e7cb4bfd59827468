#include "larkspindle/base/datagram.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace larkspindle::base {
namespace {

using namespace std::chrono_literals;
using udp = asio::ip::udp;

TEST(SteadyFromWall, TakesTheStampsAgeBackFromTheSteadyClock) {
  const WallTime wall_now = WallTime{} + std::chrono::hours(24 * 365 * 50);
  const MonoTime mono_now = MonoTime{} + std::chrono::hours(3);
  struct Case {
    Duration wall_age;  // how long before wall_now the stamp lies
    Duration expected;  // how long before mono_now the result lies
  };
  for (const Case& c : std::vector<Case>{
           {Duration::zero(), Duration::zero()},
           {250ms, 250ms},
           {std::chrono::microseconds(1), std::chrono::microseconds(1)},
           // The wall clock was stepped back between the stamp and the read: not after the read.
           {-2s, Duration::zero()},
       }) {
    EXPECT_EQ(
        steady_from_wall(wall_now - std::chrono::duration_cast<WallTime::duration>(c.wall_age),
                         wall_now, mono_now),
        mono_now - c.expected)
        << c.wall_age.count();
  }
}

// The stamp is read only from a control message that holds one whole, in control data that
// was not cut.
TEST(ArrivalStamp, TakesOnlyAWholeStampFromControlDataThatWasNotCut) {
  const timespec ts{.tv_sec = 1'700'000'000, .tv_nsec = 123'456'789};
  const WallTime expected{std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec))};
  struct Case {
    const char* name;
    int level;
    int type;
    std::size_t cmsg_len;
    int flags;  // msg_flags as recvmsg left them
    bool stamped;
  };
  const std::size_t whole = CMSG_LEN(sizeof(timespec));
  for (const Case& c : std::vector<Case>{
           {"a whole stamp", SOL_SOCKET, SCM_TIMESTAMPNS, whole, 0, true},
           {"a stamp beside a cut datagram", SOL_SOCKET, SCM_TIMESTAMPNS, whole, MSG_TRUNC, true},
           {"control data cut", SOL_SOCKET, SCM_TIMESTAMPNS, whole, MSG_CTRUNC, false},
           {"shorter than a timespec", SOL_SOCKET, SCM_TIMESTAMPNS, CMSG_LEN(sizeof(timespec) / 2),
            0, false},
           {"only a header", SOL_SOCKET, SCM_TIMESTAMPNS, CMSG_LEN(0), 0, false},
           {"another level", IPPROTO_IP, SCM_TIMESTAMPNS, whole, 0, false},
           {"another type", SOL_SOCKET, SCM_TIMESTAMP, whole, 0, false},
       }) {
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(timespec))> control{};
    msghdr msg{};
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    msg.msg_flags = c.flags;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    ASSERT_NE(cm, nullptr);
    cm->cmsg_level = c.level;
    cm->cmsg_type = c.type;
    cm->cmsg_len = c.cmsg_len;
    std::memcpy(CMSG_DATA(cm), &ts, sizeof(ts));
    const auto stamp = arrival_stamp(msg);
    EXPECT_EQ(stamp.has_value(), c.stamped) << c.name;
    if (stamp && c.stamped) {
      EXPECT_EQ(*stamp, expected) << c.name;
    }
  }
  msghdr none{};  // no control data at all
  EXPECT_FALSE(arrival_stamp(none));
}

// Two loopback sockets: a datagram held in the receiver's queue is stamped when it came, not
// when it was read.
class DatagramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rx_.open(udp::v4());
    rx_.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
    tx_.open(udp::v4());
    tx_.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
  }
  void send(std::size_t bytes) {
    std::vector<std::uint8_t> data(bytes, 7);
    tx_.send_to(asio::buffer(data), rx_.local_endpoint());
  }
  // Blocks until a datagram is queued (the send on loopback is done when send returns, but the
  // wait states it rather than assuming it).
  void await_readable() { rx_.wait(udp::socket::wait_read); }

  asio::io_context io_;
  udp::socket rx_{io_};
  udp::socket tx_{io_};
};

TEST_F(DatagramTest, AStampedDatagramKeepsTheTimeItCameAndItsSender) {
  ASSERT_TRUE(enable_arrival_stamps(rx_.native_handle()));
  // The kernel turns its receive stamping on a moment after the first socket asks for it (it
  // defers the switch to a work queue): until then a datagram is stamped as it is read. So the
  // test repeats until one datagram, held in the socket, keeps the time it came.
  std::array<std::uint8_t, 64> buf{};
  udp::endpoint from;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const MonoTime before = std::chrono::steady_clock::now();
    send(20);
    await_readable();
    const MonoTime queued = std::chrono::steady_clock::now();
    // Held in the socket: a reader that comes late.
    std::this_thread::sleep_for(30ms);
    auto d = receive_datagram(rx_.native_handle(), buf, from);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_TRUE(d->stamped);
    EXPECT_EQ(d->size, 20u);
    EXPECT_FALSE(d->truncated);
    EXPECT_EQ(from, tx_.local_endpoint());
    if (d->read - d->arrived < 30ms) continue;
    // The two clocks are read a moment apart: a little slack either side.
    EXPECT_GE(d->arrived, before - 5ms);
    EXPECT_LE(d->arrived, queued + 5ms);
    return;
  }
  FAIL() << "no datagram kept the time it came";
}

TEST_F(DatagramTest, AStampedDatagramLongerThanTheBufferIsFlagged) {
  ASSERT_TRUE(enable_arrival_stamps(rx_.native_handle()));
  std::array<std::uint8_t, 64> buf{};
  udp::endpoint from;
  send(2000);
  await_readable();
  auto d = receive_datagram(rx_.native_handle(), buf, from);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->truncated);
  EXPECT_EQ(d->size, buf.size());
  EXPECT_LE(d->arrived, d->read);
  EXPECT_EQ(from, tx_.local_endpoint());
  send(64);  // exactly the buffer's size: whole
  await_readable();
  d = receive_datagram(rx_.native_handle(), buf, from);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(d->truncated);
  EXPECT_EQ(d->size, 64u);
}

TEST_F(DatagramTest, UnstampedTruncatedAndEmpty) {
  std::array<std::uint8_t, 8> buf{};
  udp::endpoint from;
  auto empty = receive_datagram(rx_.native_handle(), buf, from);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), std::errc::resource_unavailable_try_again);
  // Without stamps the read time stands for the arrival; a longer datagram is cut and says so.
  send(30);
  await_readable();
  auto d = receive_datagram(rx_.native_handle(), buf, from);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(d->stamped);
  EXPECT_EQ(d->arrived, d->read);
  EXPECT_EQ(d->size, 8u);
  EXPECT_TRUE(d->truncated);
  // The rest of a cut datagram is gone: the socket is empty again.
  EXPECT_FALSE(receive_datagram(rx_.native_handle(), buf, from));
}

}  // namespace
}  // namespace larkspindle::base
