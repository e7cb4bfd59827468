#include "larkspindle/base/datagram.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <thread>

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
