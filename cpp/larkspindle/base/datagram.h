#pragma once

// Reading UDP datagrams together with the time they reached the socket.
//
// How late a datagram is must be measured from when the network delivered it, not from when a
// thread of this process got round to reading it: a busy scheduler, a page-fault storm or a
// collector pause of the host program delays the read, not the datagram. On Linux the kernel
// stamps each datagram as it is queued on the socket (SO_TIMESTAMPNS), and receive_datagram
// returns that time on the steady clock; where the platform gives no stamp, the read time.
//
//   enable_arrival_stamps(fd);
//   asio::ip::udp::endpoint from;
//   auto d = receive_datagram(fd, buffer, from);   // never blocks
//   if (!d) { if (d.error() == std::errc::resource_unavailable_try_again) ...empty... }
//
// Thread safety: plain functions on a socket descriptor; one reader per socket at a time.

#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>

#include "larkspindle/base/clock.h"

namespace larkspindle::base {

struct Datagram {
  std::size_t size = 0;    // bytes placed in the buffer
  bool truncated = false;  // the datagram was longer than the buffer; its rest is lost
  MonoTime arrived{};      // when it reached the socket (the read time when not stamped)
  MonoTime read{};         // when it was read
  bool stamped = false;    // `arrived` is the kernel's stamp
};

// Asks the kernel to stamp every datagram queued on `fd` from now on. False where the platform
// or the socket refuses (datagrams are then timed when they are read).
bool enable_arrival_stamps(int fd);

// Reads one datagram from `fd` without blocking, into `buffer`, its sender into `source`. A
// datagram longer than the buffer is cut to it and flagged `truncated`: its reader drops it
// rather than use what is left. Errors: the operating system's (an empty socket gives
// resource_unavailable_try_again).
std::expected<Datagram, std::error_code> receive_datagram(int fd, std::span<std::uint8_t> buffer,
                                                          asio::ip::udp::endpoint& source);

// The kernel's receive stamp (SCM_TIMESTAMPNS) among the control messages of a message that
// recvmsg filled in, when one is there whole; none when the control data was cut (MSG_CTRUNC,
// so what is there cannot be trusted) or a control message is shorter than a stamp.
std::optional<WallTime> arrival_stamp(msghdr msg);

// A wall-clock stamp `stamp` on the steady clock, given both clocks read at one instant: the
// stamp's age on the wall clock taken back from `mono_now`. The wall clock can be stepped (by
// time synchronisation) between the stamp and the read; an age below zero is taken as zero, so a
// step back never places an arrival after the read.
MonoTime steady_from_wall(WallTime stamp, WallTime wall_now, MonoTime mono_now);

}  // namespace larkspindle::base
