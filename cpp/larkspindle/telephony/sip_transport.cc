/*
 * Moves SIP datagrams over one UDP socket: a receive loop hands each one to a callback with its
 * sender, and sends and the close are run as coroutines on the socket's executor. The loop ends
 * with no value when stopped and with the error code when the socket fails. Closing makes a
 * pending wait fail, so it ends the loop too; later sends get bad_descriptor.
 */
#include "larkspindle/telephony/sip_transport.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "larkspindle/base/select.h"

namespace larkspindle::telephony {

std::string endpoint_text(const asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

using udp = asio::ip::udp;

std::optional<SipTransport::Peer> UdpSipTransport::local_endpoint() const {
  std::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

std::error_code UdpSipTransport::send_here(std::string_view text, const Peer& to) {
  std::error_code ec;
  socket_.send_to(asio::buffer(text.data(), text.size()), to, 0, ec);
  return ec;
}

base::Task<std::error_code> UdpSipTransport::send(std::string text, Peer to) {
  // The lambda captures nothing: its arguments are copied into the coroutine's frame, so socket
  // and text outlive the caller's.
  co_return co_await asio::co_spawn(
      ex_,
      [](std::shared_ptr<UdpSipTransport> self, std::string t,
         Peer e) -> base::Task<std::error_code> {
        if (!self->socket_.is_open()) {
          co_return asio::error::make_error_code(asio::error::bad_descriptor);
        }
        co_return self->send_here(t, e);
      }(shared_from_this(), std::move(text), to),
      asio::use_awaitable);
}

base::Task<std::optional<std::error_code>> UdpSipTransport::receive(
    base::OneshotReceiver<std::monostate> stop, std::size_t max_message_bytes, Handler handler) {
  // One byte over the limit, so an oversized datagram shows: with a limit of 4, one of 9 bytes
  // cannot pass for one of 4.
  std::vector<char> buf(max_message_bytes + 1);
  // The drain loop below ends on would_block; a blocking socket would hold the thread there once
  // the queue was empty.
  socket_.non_blocking(true);
  auto wait_readable = [&]() -> base::Task<std::error_code> {
    std::error_code ec;
    co_await socket_.async_wait(udp::socket::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  for (;;) {
    auto ev = co_await base::select_fair(stop.recv(), wait_readable());
    if (ev.index() == 0) co_return std::nullopt;
    std::error_code ec = std::get<1>(ev);
    // Drain what is queued before waiting again.
    while (!ec) {
      Peer peer;
      const std::size_t n = socket_.receive_from(asio::buffer(buf), peer, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        break;
      }
      // A datagram too big for the buffer costs only itself; the loop goes on to the next.
      if (ec == asio::error::message_size) {
        ec = {};
        continue;
      }
      if (ec) break;
      handler(std::string_view(buf.data(), n), peer);
    }
    if (ec) co_return ec;
  }
}

base::Task<void> UdpSipTransport::close() {
  co_await asio::co_spawn(
      ex_,
      [](std::shared_ptr<UdpSipTransport> self) -> base::Task<void> {
        std::error_code ec;
        self->socket_.close(ec);
        co_return;
      }(shared_from_this()),
      asio::use_awaitable);
}

}  // namespace larkspindle::telephony
