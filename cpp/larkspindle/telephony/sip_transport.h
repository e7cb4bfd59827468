#pragma once

// The SIP transport layer: where requests arrive and where answers leave. The server talks to
// it only through SipTransport, so a second transport (TCP, TLS) is one new implementation.
// UdpSipTransport is the UDP one: one socket on one runtime worker, every use of the socket on
// that worker.

#include <asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "larkspindle/base/oneshot.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/task.h"

namespace larkspindle::telephony {

// "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const asio::ip::udp::endpoint& ep);

class SipTransport {
 public:
  using Peer = asio::ip::udp::endpoint;
  // Called on the transport's worker for every message received.
  using Handler = std::function<void(std::string_view message, const Peer& peer)>;

  virtual ~SipTransport() = default;
  // The worker the transport runs on; handlers run there and may call send_here.
  virtual const base::Executor& executor() const = 0;
  virtual std::optional<Peer> local_endpoint() const = 0;
  // REQUIRES: called on executor() (from a handler).
  virtual std::error_code send_here(std::string_view text, const Peer& to) = 0;
  // Sends from any task.
  virtual base::Task<std::error_code> send(std::string text, Peer to) = 0;
  // Receives until `stop` fires (nothing returned) or the transport fails (its error).
  // `max_message_bytes`: longer messages are read whole but cut to this size plus one, so the
  // handler can tell they were too long.
  virtual base::Task<std::optional<std::error_code>> receive(
      base::OneshotReceiver<std::monostate> stop, std::size_t max_message_bytes,
      Handler handler) = 0;
  // Closes it on its own worker; sends fail afterwards.
  virtual base::Task<void> close() = 0;
};

class UdpSipTransport final : public SipTransport,
                              public std::enable_shared_from_this<UdpSipTransport> {
 public:
  explicit UdpSipTransport(asio::ip::udp::socket socket)
      : socket_(std::move(socket)), ex_(socket_.get_executor()) {}

  const base::Executor& executor() const override { return ex_; }
  std::optional<Peer> local_endpoint() const override;
  std::error_code send_here(std::string_view text, const Peer& to) override;
  base::Task<std::error_code> send(std::string text, Peer to) override;
  base::Task<std::optional<std::error_code>> receive(base::OneshotReceiver<std::monostate> stop,
                                                     std::size_t max_message_bytes,
                                                     Handler handler) override;
  base::Task<void> close() override;

 private:
  asio::ip::udp::socket socket_;
  base::Executor ex_;
};

}  // namespace larkspindle::telephony
