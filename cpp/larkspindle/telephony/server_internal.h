#pragma once

// What the gateway server (server.cc) and its media loop (call_media_loop.cc) share; nothing
// outside the telephony folder uses it.

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "larkspindle/base/join_handle.h"
#include "larkspindle/base/oneshot.h"
#include "larkspindle/manifest/manifest.h"
#include "larkspindle/session/stream_session.h"
#include "larkspindle/telephony/call.h"
#include "larkspindle/telephony/receiver.h"
#include "larkspindle/telephony/rtp.h"
#include "larkspindle/telephony/server.h"
#include "larkspindle/telephony/sip_transport.h"
#include "larkspindle/telephony/transaction.h"
#include "larkspindle/telephony/user_agent_core.h"

namespace larkspindle::telephony {

// The server's state behind its lock: the INVITE transactions, the receive loop's stop signal
// and task, the SIP transport while running.
struct TelephonyGateway::State {
  State(std::size_t max_transactions, std::size_t per_source)
      : txns(max_transactions, per_source, TelephonyGateway::kTransactionLifetime) {}
  std::mutex mu;
  TransactionTable txns;
  std::optional<base::OneshotSender<std::monostate>> loop_stop;
  std::optional<base::JoinHandle<void>> receive_task;
  std::shared_ptr<SipTransport> sip;
};

// What every task of a running gateway holds.
struct GatewayShared {
  std::shared_ptr<UserAgentCore> ua;
  manifest::ManifestPtr manifest;
  std::shared_ptr<GatewayCounters> counters;
  std::shared_ptr<TelephonyGateway::State> state;
  std::shared_ptr<SipTransport> sip;
};

// Everything a call's media needs, owned by its media loop. The lease is declared before the
// socket so the socket closes first and the port goes back afterwards.
struct CallMedia {
  std::shared_ptr<Call> call;
  std::uint64_t generation = 0;  // which of the call's loops this is
  RtpReceiver receiver;
  RtpPacketizer sender;
  std::uint32_t clock_rate = 8000;
  std::uint16_t ptime_ms = 20;
  std::unique_ptr<session::StreamSession> session;
  RtpPortLease lease;
  std::unique_ptr<asio::ip::udp::socket> rtp;
  asio::ip::udp::endpoint remote;              // from the SDP offer
  asio::ip::udp::endpoint sip_peer;            // where the INVITE came from
  std::chrono::milliseconds media_timeout{0};  // 0: never
};

}  // namespace larkspindle::telephony
