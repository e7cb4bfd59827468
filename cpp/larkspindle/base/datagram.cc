#include "larkspindle/base/datagram.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace larkspindle::base {

// Why SO_TIMESTAMPNS and not SO_TIMESTAMPING with another clock: the kernel stamps received
// datagrams in software only on the wall clock (CLOCK_REALTIME); no socket option gives the
// monotonic clock for them. So the stamp is converted: its age on the wall clock (both read a
// moment apart) is taken back from the steady clock's now.

bool enable_arrival_stamps(int fd) {
#ifdef SO_TIMESTAMPNS
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0;
#else
  (void)fd;
  return false;
#endif
}

MonoTime steady_from_wall(WallTime stamp, WallTime wall_now, MonoTime mono_now) {
  const auto age = std::chrono::duration_cast<Duration>(wall_now - stamp);
  if (age <= Duration::zero()) return mono_now;
  return mono_now - age;
}

std::optional<WallTime> arrival_stamp(msghdr msg) {
#ifdef SO_TIMESTAMPNS
  if ((msg.msg_flags & MSG_CTRUNC) != 0) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    if (c->cmsg_len < CMSG_LEN(sizeof(timespec))) return std::nullopt;
    timespec ts{};
    std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
    return WallTime{std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec))};
  }
#else
  (void)msg;
#endif
  return std::nullopt;
}

std::expected<Datagram, std::error_code> receive_datagram(int fd, std::span<std::uint8_t> buffer,
                                                          asio::ip::udp::endpoint& source) {
  iovec iov{buffer.data(), buffer.size()};
  // Room for one timespec control message, aligned as cmsghdr needs.
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_name = source.data();
  msg.msg_namelen = static_cast<socklen_t>(source.capacity());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n = 0;
  do {
    n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // Both clocks as near as may be to each other, right after the read.
  const MonoTime mono_now = std::chrono::steady_clock::now();
  const WallTime wall_now = std::chrono::system_clock::now();
  source.resize(msg.msg_namelen);
  Datagram d;
  d.size = static_cast<std::size_t>(n);
  d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  d.read = mono_now;
  d.arrived = mono_now;
  if (auto stamp = arrival_stamp(msg)) {
    d.arrived = steady_from_wall(*stamp, wall_now, mono_now);
    d.stamped = true;
  }
  return d;
}

}  // namespace larkspindle::base
