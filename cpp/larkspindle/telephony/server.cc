#include "larkspindle/telephony/server.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <random>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/select.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/time.h"
#include "larkspindle/telephony/call_media_loop.h"
#include "larkspindle/telephony/server_internal.h"
#include "larkspindle/telephony/sip_transport.h"
#include "larkspindle/telephony/transaction.h"

namespace larkspindle::telephony {

namespace {

constexpr const char* kTarget = "larkspindle_ffi::python::telephony::server";
using udp = asio::ip::udp;
using Stop = base::OneshotReceiver<std::monostate>;
using StopTx = base::OneshotSender<std::monostate>;
// How often a set-up held for its source's ACKs looks again.
constexpr std::chrono::milliseconds kHoldPoll{20};

std::uint64_t random_u64() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

}  // namespace

namespace {

void store_final(GatewayShared& sh, const std::string& key, std::string response) {
  std::lock_guard lock(sh.state->mu);
  if (auto* t = sh.state->txns.find(key)) t->final_response = std::move(response);
}

// The call's 200 OK goes again (T1, doubling up to T2; Call::answer_due) until its ACK comes,
// the call ends or a re-INVITE's answer replaces it. Runs on the SIP socket's worker.
base::Task<void> resend_answer_until_acked(GatewayShared sh, std::shared_ptr<Call> call,
                                           std::uint64_t generation, udp::endpoint peer) {
  while (auto at = call->next_answer_at(generation)) {
    co_await base::sleep_until(*at);
    if (auto answer = call->answer_due(generation, base::system_clock().now())) {
      (void)co_await sh.sip->send(std::move(*answer), peer);
    }
  }
}

// Runs on the worker that will carry the call's media, not on the SIP socket's: building a
// pipeline may take its time (a node loading a model), and SIP must keep flowing meanwhile.
base::Task<void> handle_inbound_call(GatewayShared sh, SipMessage msg, std::string call_id,
                                     std::string key, udp::endpoint peer, base::Executor media_ex) {
  auto& c = *sh.counters;
  auto r = co_await sh.ua->accept_or_refuse(sh.manifest, msg, peer, media_ex);
  // Beyond its share of the calls awaiting their ACK, a source's set-up waits for those ACKs
  // (its retransmissions get 100 Trying meanwhile) rather than being refused at once: a caller
  // that starts several calls together and ACKs each answer gets them all. Each look is a whole
  // set-up again, checks included: by then another INVITE may have registered the Call-ID, and
  // this one is that call's re-INVITE, taken only from its peer within its dialog.
  const base::MonoTime held_since = base::system_clock().now();
  for (;;) {
    auto* rej = r ? std::get_if<InviteRejected>(&*r) : nullptr;
    if (rej == nullptr || !rej->source_busy) break;
    bool cancelled = false;
    {
      std::lock_guard lock(sh.state->mu);
      auto* txn = sh.state->txns.find(key);
      cancelled = txn == nullptr || txn->cancelled;
    }
    if (cancelled || !sh.ua->may_hold(peer, held_since, base::system_clock().now())) {
      LK_LOG(warn, kTarget, "INVITE refused: its source has too many calls awaiting their ACK",
             base::field("call_id", call_id), base::field("source", peer.address().to_string()));
      break;
    }
    co_await base::sleep(kHoldPoll);
    r = co_await sh.ua->accept_or_refuse(sh.manifest, msg, peer, media_ex);
  }
  if (!r) {
    LK_LOG(error, kTarget, "Pipeline instantiation failed for inbound call from {}: {}",
           endpoint_text(peer), r.error().message());
    std::string resp = msg.response(500, "Internal Server Error", "", std::nullopt);
    c.calls_failed.fetch_add(1, std::memory_order_relaxed);
    store_final(sh, key, resp);
    (void)co_await sh.sip->send(std::move(resp), peer);
    co_return;
  }
  if (auto* rej = std::get_if<InviteRejected>(&*r)) {
    if (rej->foreign_reinvite) {
      // Its Call-ID was taken by another INVITE after the receive loop let it through (while
      // it was held, or on its way here): a re-INVITE now, and not one of the call's own.
      c.foreign_reinvite.fetch_add(1, std::memory_order_relaxed);
      LK_LOG(warn, kTarget,
             "SIP: Refusing INVITE for Call-ID: {} from {}, not within the call's dialog", call_id,
             endpoint_text(peer));
    } else {
      c.calls_refused.fetch_add(1, std::memory_order_relaxed);
    }
    store_final(sh, key, rej->response);
    (void)co_await sh.sip->send(std::move(rej->response), peer);
    co_return;
  }
  AcceptedCall call = std::get<AcceptedCall>(std::move(*r));
  const NegotiatedCodec& n = call.invite.negotiated;
  // Unpredictable starting numbers (RFC 3550): a fixed SSRC and sequence would let anyone on
  // the path forge packets that the caller accepts.
  const auto ssrc = static_cast<std::uint32_t>(random_u64());
  const auto seq = static_cast<std::uint16_t>(random_u64());
  const auto ts = static_cast<std::uint32_t>(random_u64());
  auto sender = RtpPacketizer::create(n.codec, n.payload_type, ssrc, seq, ts, n.ptime_ms);
  std::uint32_t clock_rate = n.clock_rate;
  std::uint16_t ptime = n.ptime_ms;
  if (!sender) {
    const CodecInfo& pcmu = codec_info(AudioCodec::kPcmu);
    sender = RtpPacketizer::create(pcmu.codec, static_cast<std::uint8_t>(pcmu.static_payload_type),
                                   ssrc, seq, ts, 20);
    clock_rate = pcmu.clock_rate;
    ptime = 20;
  }
  const std::shared_ptr<Call> the_call = call.invite.call;
  std::optional<Call::MediaStart> started;
  bool cancelled = false;
  {
    // One step under the lock a CANCEL also takes: either the CANCEL marked the transaction
    // first (the call never starts), or it finds the final answer and the call's media.
    std::lock_guard lock(sh.state->mu);
    auto* txn = sh.state->txns.find(key);
    cancelled = txn != nullptr && txn->cancelled;
    // With the call before the 200 goes out, so that a BYE right after it finds the media. A
    // re-INVITE's loop replaces the earlier one, which ends. A call that is gone already (shut
    // down meanwhile) is not started.
    if (!cancelled) {
      started = the_call->attach_media(peer, call.invite.response, base::system_clock().now());
      cancelled = !started;
    }
    // A retransmission arriving from now on gets this answer, not a second call.
    if (!cancelled && txn != nullptr) txn->final_response = call.invite.response;
  }
  if (cancelled) {
    (void)co_await call.session->close();
    (void)sh.ua->end_call(call_id);
    std::string resp = msg.with_local_tag(the_call->record().local_tag)
                           .response(487, "Request Terminated", "", std::nullopt);
    c.calls_refused.fetch_add(1, std::memory_order_relaxed);
    store_final(sh, key, resp);
    (void)co_await sh.sip->send(std::move(resp), peer);
    co_return;
  }
  LK_LOG(info, kTarget, "Call negotiated successfully. Emitting SIP 200 OK for Call-ID: {}",
         call_id);
  c.calls_accepted.fetch_add(1, std::memory_order_relaxed);
  if (auto ec = co_await sh.sip->send(call.invite.response, peer)) {
    LK_LOG(error, kTarget, "Failed to write 200 OK SIP to {}: {}", endpoint_text(peer),
           ec.message());
    if (the_call->media_ended(started->generation)) (void)sh.ua->end_call(call_id);
    co_return;
  }
  the_call->answer_sent(started->generation, base::system_clock().now());
  base::spawn_on(sh.sip->executor(),
                 resend_answer_until_acked(sh, the_call, started->generation, peer))
      .detach();
  CallMedia media{
      .call = the_call,
      .generation = started->generation,
      // Its wait for a missing packet learns the call's network, within `jitter.max_ms`, which
      // also bounds how late the caller's audio may be.
      .receiver = RtpReceiver(call_id, call.invite.leg_id, ParticipantRole::kUser,
                              call.invite.payload_types, sh.ua->config().jitter, n.payload_type),
      .sender = std::move(*sender),
      .clock_rate = clock_rate,
      .ptime_ms = ptime,
      .session = std::move(call.session),
      .lease = std::move(call.invite.lease),
      .rtp = std::move(call.rtp_socket),
      .remote = call.invite.remote_media_address,
      .sip_peer = peer,
      .media_timeout = std::chrono::milliseconds(sh.ua->config().media_timeout_ms),
  };
  base::spawn_on(media_ex, run_call_media_loop(sh, std::move(media), std::move(started->stop)))
      .detach();
}

// A worker for a new call, other than the SIP socket's when there is more than one.
base::Executor media_worker(const base::Executor& sip_ex) {
  auto& rt = base::Runtime::get();
  base::Executor ex = rt.next_worker();
  if (rt.worker_count() > 1 && ex == sip_ex) ex = rt.next_worker();
  return ex;
}

// The server's side of handling a request, for the handlers of the SIP methods
// (sip_methods.cc). Lives while one datagram is handled, on the SIP socket's worker.
class ServerSide final : public SipServerSide {
 public:
  explicit ServerSide(GatewayShared& sh) : sh_(sh) {}
  GatewayCounters& counters() override { return *sh_.counters; }
  std::mutex& transactions_mu() override { return sh_.state->mu; }
  TransactionTable& transactions() override { return sh_.state->txns; }
  void send(std::string_view text, const udp::endpoint& to) override {
    (void)sh_.sip->send_here(text, to);
  }
  void set_up_call(SipMessage invite, std::string call_id, std::string key,
                   udp::endpoint peer) override {
    base::Executor media_ex = media_worker(sh_.sip->executor());
    base::spawn_on(media_ex, handle_inbound_call(sh_, std::move(invite), std::move(call_id),
                                                 std::move(key), peer, media_ex))
        .detach();
  }

 private:
  GatewayShared& sh_;
};

// One datagram of the receive loop: read once, admitted, answered or dispatched once. Runs on
// the SIP socket's worker.
void handle_sip_datagram(GatewayShared& sh, std::string_view data, const udp::endpoint& peer) {
  auto& c = *sh.counters;
  const auto& cfg = sh.ua->config();
  if (data.size() > cfg.max_sip_datagram_bytes) {
    c.sip_oversized.fetch_add(1, std::memory_order_relaxed);
    LK_LOG(warn, kTarget, "Malformed SIP request from {}: {}", endpoint_text(peer),
           TelephonyError::sip(fmt::format("SIP datagram too large: {} bytes", data.size()))
               .message());
    return;
  }
  if (looks_like_sip_response(data)) {
    // Answers to the gateway's own BYE: nothing waits for them.
    c.sip_responses_ignored.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto read = SipRequest::read(data);
  if (!read || read->msg.vias.empty()) {
    // Unreadable, or without a Via to answer along.
    c.sip_malformed.fetch_add(1, std::memory_order_relaxed);
    std::string why;
    if (!read) {
      why = read.error().message();
    } else if (!read->supported) {
      why = TelephonyError::sip(fmt::format("unsupported SIP method '{}'", read->method_token))
                .message();
    } else {
      why = TelephonyError::sip("SIP request without Via").message();
    }
    LK_LOG(warn, kTarget, "Malformed SIP request from {}: {}", endpoint_text(peer), why);
    return;
  }
  SipRequest& req = *read;
  if (!sh.ua->peer_allowed(peer)) {
    c.sip_filtered.fetch_add(1, std::memory_order_relaxed);
    LK_LOG(warn, kTarget, "SIP Filter: Dropped packet from unauthorized peer {}",
           endpoint_text(peer));
    return;
  }
  if (auto refusal = req.refusal()) {
    c.sip_refused.fetch_add(1, std::memory_order_relaxed);
    (void)sh.sip->send_here(*refusal, peer);
    return;
  }
  if (!req.supported) return;  // an unservable ACK-like request with nothing to answer
  if (req.malformed()) {
    // An ACK is never answered; one whose dialog headers do not read cannot act on a call.
    c.sip_malformed.fetch_add(1, std::memory_order_relaxed);
    LK_LOG(warn, kTarget, "Malformed SIP request from {}: {}", endpoint_text(peer),
           TelephonyError::sip("ACK with malformed headers").message());
    return;
  }
  // Every served method goes to its handler in the method table.
  ServerSide side(sh);
  auto reply = sh.ua->handle_request(req.msg, peer, &side);
  if (reply && *reply) (void)sh.sip->send_here((*reply)->response, peer);
}

base::Task<void> sip_receive_loop(GatewayShared sh, Stop stop,
                                  std::shared_ptr<std::atomic<bool>> running_flag) {
  auto failed = co_await sh.sip->receive(std::move(stop), sh.ua->config().max_sip_datagram_bytes,
                                         [&sh](std::string_view data, const udp::endpoint& peer) {
                                           handle_sip_datagram(sh, data, peer);
                                         });
  if (!failed) {
    LK_LOG(info, kTarget, "Graceful shutdown signal received by native telephony loop.");
  } else if (running_flag->load(std::memory_order_acquire)) {
    LK_LOG(error, kTarget, "Error on SIP UDP socket: {}", failed->message());
  }
}

}  // namespace

TelephonyGateway::TelephonyGateway(std::shared_ptr<UserAgentCore> ua,
                                   manifest::ManifestPtr manifest)
    : ua_(std::move(ua)),
      manifest_(std::move(manifest)),
      counters_(std::make_shared<GatewayCounters>()),
      state_(std::make_shared<State>(ua_->config().transaction_capacity(),
                                     ua_->config().transactions_per_source())) {}

TelephonyGateway::~TelephonyGateway() {
  // Nothing is awaited here: a dropped server tells its loop and its calls to stop.
  {
    std::lock_guard lock(state_->mu);
    state_->loop_stop.reset();
  }
  for (const auto& call : ua_->sessions().all()) call->stop_media();
}

std::optional<asio::ip::udp::endpoint> TelephonyGateway::local_address() const {
  std::lock_guard lock(state_->mu);
  if (!state_->sip || !running()) return std::nullopt;
  return state_->sip->local_endpoint();
}

std::size_t TelephonyGateway::active_call_count() const { return ua_->sessions().media_count(); }

base::Task<types::Result<void>> TelephonyGateway::run_gateway() {
  auto fail = [](std::string text) {
    return std::unexpected(types::Error::io(types::IoError::other(std::move(text))));
  };
  if (running()) co_return types::Result<void>{};
  base::Executor sip_ex = base::Runtime::get().next_worker();
  auto sock = ua_->bind(sip_ex);
  if (!sock) co_return fail(fmt::format("Failed to bind SIP socket: {}", sock.error().message()));
  std::error_code ec;
  const udp::endpoint local = sock->local_endpoint(ec);
  if (ec) {
    sock->close(ec);
    co_return fail(fmt::format("Failed to get bound address: {}", ec.message()));
  }
  LK_LOG(info, kTarget, "Telephony Python Gateway listening on SIP UDP {}", endpoint_text(local));
  if (!local.address().is_loopback() && ua_->config().allowed_peers.empty()) {
    LK_LOG(error, kTarget,
           "SIP listener on {} accepts calls from any peer: allowed_peers is empty. Set "
           "allowed_peers to the addresses of your SIP trunk or SBC.",
           endpoint_text(local));
  }
  std::shared_ptr<SipTransport> sip = std::make_shared<UdpSipTransport>(std::move(*sock));
  running_.store(true, std::memory_order_release);
  auto [stop_tx, stop_rx] = base::oneshot<std::monostate>();
  // The loop reads the flag through a shared copy so that it never outlives what it points to.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  GatewayShared sh{ua_, manifest_, counters_, state_, sip};
  {
    std::lock_guard lock(state_->mu);
    state_->loop_stop.emplace(std::move(stop_tx));
    state_->sip = sip;
  }
  running_flag_ = flag;
  auto task = base::spawn_on(sip_ex, sip_receive_loop(sh, std::move(stop_rx), flag));
  {
    std::lock_guard lock(state_->mu);
    state_->receive_task.emplace(std::move(task));
  }
  co_return types::Result<void>{};
}

base::Task<void> TelephonyGateway::shutdown_calls() {
  running_.store(false, std::memory_order_release);
  if (running_flag_) running_flag_->store(false, std::memory_order_release);
  std::optional<StopTx> stop;
  std::optional<base::JoinHandle<void>> task;
  std::shared_ptr<SipTransport> sip;
  {
    std::lock_guard lock(state_->mu);
    stop = std::move(state_->loop_stop);
    state_->loop_stop.reset();
    task = std::move(state_->receive_task);
    state_->receive_task.reset();
    sip = state_->sip;
  }
  if (stop) (void)stop->send(std::monostate{});
  if (task) (void)co_await task->join();
  if (sip) co_await sip->close();  // on its own worker, where every other use of it runs
  for (const auto& call : ua_->sessions().all()) {
    if (call->stop_media()) {
      LK_LOG(info, kTarget, "Closing pipeline execution for Call-ID: {} during shutdown",
             call->id());
    }
  }
  (void)co_await ua_->shutdown();
  {
    std::lock_guard lock(state_->mu);
    state_->txns.clear();
  }
}

}  // namespace larkspindle::telephony
