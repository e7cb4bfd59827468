// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/session/session_client.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "larkspindle/abi/loaded_plugins.h"
#include "larkspindle/base/select.h"
#include "larkspindle/base/watch.h"
#include "larkspindle/session/pipeline_executor.h"

namespace larkspindle::session {

using types::RuntimeData;

base::Task<void> bind_client_factories(PipelineExecutor& executor, ClientFactories factories) {
  if (factories.bound_types.empty() || !factories.bind) co_return;
  // Only the bound types are looked at: going over every type would cost each call far more
  // than the few bound ones.
  auto guard = co_await executor.registry().write();
  for (const std::string& type : factories.bound_types) {
    registry::StreamingNodeFactoryPtr chosen = guard->get_factory(type);
    if (!chosen) continue;
    if (registry::StreamingNodeFactoryPtr bound = factories.bind(chosen)) {
      guard->register_factory(std::move(bound));
    }
  }
}

base::Task<std::shared_ptr<PipelineExecutor>> client_executor(ClientFactories factories,
                                                              bool loaded_libraries) {
  std::shared_ptr<PipelineExecutor> executor = PipelineExecutor::create();
  co_await bind_client_factories(*executor, std::move(factories));
  if (loaded_libraries) {
    std::vector<registry::StreamingNodeFactoryPtr> plugins = abi::loaded_plugin_factories();
    auto guard = co_await executor->registry().write();
    abi::register_factories(*guard, plugins);
  }
  co_return executor;
}

namespace {

std::string send_failed_text() {
  return fmt::format("send_input failed: {}",
                     types::Error::execution("Failed to send input: channel closed").message());
}

// The router input exactly as the handle's own send_input builds it.
control::RouterInput router_input(const std::string& session_id, RuntimeData value) {
  control::RouterInput item;
  item.data = std::move(value);
  item.source = "client";
  item.session_id = session_id;
  return item;
}

base::Task<void> close_detached(StreamSessionHandlePtr handle) { (void)co_await handle->close(); }

}  // namespace

// Counts a send as waiting for as long as it lives: made when the send is, released with the
// send's coroutine (also when that is cancelled before it ever ran).
class SessionClient::WaitingSend {
 public:
  explicit WaitingSend(WaitingCount count) : count_(std::move(count)) { count_->fetch_add(1); }
  WaitingSend(WaitingSend&& other) noexcept : count_(std::move(other.count_)) {}
  WaitingSend(const WaitingSend&) = delete;
  WaitingSend& operator=(const WaitingSend&) = delete;
  WaitingSend& operator=(WaitingSend&&) = delete;
  ~WaitingSend() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  WaitingCount count_;
};

base::Task<SessionClient::Opened> SessionClient::open(std::shared_ptr<PipelineExecutor> executor,
                                                      manifest::ManifestPtr manifest) {
  auto created = co_await executor->create_session(std::move(manifest));
  if (!created) {
    co_return std::unexpected(types::Error::execution(
        fmt::format("create_session failed: {}", created.error().message())));
  }
  co_return adopt(std::move(*created), std::move(executor));
}

SessionClient::Opened SessionClient::adopt(StreamSessionHandlePtr handle,
                                           std::shared_ptr<PipelineExecutor> executor) {
  auto input = handle->input_sender();
  if (!input) {
    return std::unexpected(
        types::Error::execution("session has no input sender (already closed?)"));
  }
  auto receivers = handle->take_output_receivers();
  if (!receivers) {
    return std::unexpected(types::Error::execution("session output receivers already taken"));
  }
  std::shared_ptr<SessionClient> client(new SessionClient());
  client->session_id_ = std::string(handle->session_id());
  // The session's own operations run on the worker its router and nodes were placed on, so
  // handing a value to or from its channels wakes no other worker.
  const std::optional<std::size_t> placed = handle->worker_index();
  client->worker_ = placed ? base::Runtime::get().worker(*placed) : base::current_executor();
  client->executor_ = std::move(executor);
  client->input_->try_lock().value()->emplace(std::move(*input));  // nobody else holds it yet
  client->outputs_ = std::make_shared<SessionOutputs>(std::move(*receivers));
  client->health_ = handle->health();
  *client->handle_.try_lock().value() = std::move(handle);
  return client;
}

SessionClient::~SessionClient() {
  auto guard = handle_.try_lock();  // nobody else can hold it: this was the last reference
  if (!guard || !**guard) return;
  base::spawn_on(worker_, close_detached(std::move(**guard))).detach();
}

std::optional<std::string> SessionClient::refusal() const {
  if (!health_) return std::nullopt;
  auto refused = health_->refuse_input();
  if (!refused) return std::nullopt;
  return fmt::format("send_input failed: {}", refused->message());
}

SessionClient::TrySend SessionClient::try_send(RuntimeData value) {
  TrySend out;
  auto guard = sends_waiting_->load() == 0 ? input_->try_lock() : std::nullopt;
  if (!guard) {
    out.state = TrySend::State::kWait;
    out.value = std::move(value);
    return out;
  }
  if (!**guard || outputs_->closing()) {
    out.state = TrySend::State::kFailed;
    out.error = kInputClosedText;
    return out;
  }
  if (auto refused = refusal()) {
    out.state = TrySend::State::kFailed;
    out.error = std::move(*refused);
    return out;
  }
  auto placed = (**guard)->try_send(router_input(session_id_, std::move(value)));
  if (placed) return out;
  if (placed.error().is_closed()) {
    out.state = TrySend::State::kFailed;
    out.error = send_failed_text();
    return out;
  }
  out.state = TrySend::State::kWait;  // full: wait for room
  out.value = std::move(placed.error().value.data);
  return out;
}

base::Task<types::Result<void>> SessionClient::send(RuntimeData value) {
  return send_waiting(input_, outputs_, health_, session_id_, std::move(value),
                      WaitingSend(sends_waiting_));
}

base::Task<types::Result<void>> SessionClient::send_waiting(
    std::shared_ptr<base::Mutex<Input>> input, std::shared_ptr<SessionOutputs> outputs,
    SessionHealthPtr health, std::string session_id, RuntimeData value, WaitingSend waiting) {
  auto guard = co_await input->lock();
  if (!*guard || outputs->closing())
    co_return std::unexpected(types::Error::execution(kInputClosedText));
  if (health) {
    if (auto refused = health->refuse_input()) {
      co_return std::unexpected(
          types::Error::execution(fmt::format("send_input failed: {}", refused->message())));
    }
  }
  control::RouterInput item = router_input(session_id, std::move(value));
  // A close meanwhile ends the wait: a session nobody drains may never make room, and close must
  // not wait behind this send.
  base::WatchReceiver<bool> watcher = outputs->closing_watch();
  auto sending = (*guard)->send(std::move(item));
  auto closing_wait = watcher.changed();
  auto won = co_await base::select(std::move(sending), std::move(closing_wait));
  if (won.index() == 1) co_return std::unexpected(types::Error::execution(kInputClosedText));
  if (!std::get<0>(won)) co_return std::unexpected(types::Error::execution(send_failed_text()));
  co_return types::Result<void>();
}

base::Task<void> SessionClient::end_input() {
  {
    auto guard = co_await input_->lock();
    guard->reset();
  }
  auto guard = co_await handle_.lock();
  if (*guard) co_await (*guard)->end_input();
}

base::Task<void> SessionClient::close(base::Duration drain_limit) {
  // Pending receives and sends give up first, so no lock below waits behind an operation that
  // would only end with the shutdown this close performs.
  outputs_->raise_closing();
  StreamSessionHandlePtr handle;
  {
    auto guard = co_await handle_.lock();
    handle = std::move(*guard);
  }
  if (handle) (void)co_await handle->close();  // sends the shutdown; its errors are not reported
  {
    auto guard = co_await input_->lock();
    guard->reset();
  }
  // Graceful: the outputs are drained until the session has ended (files its nodes write are
  // complete once close resolves), bounded so a session that never ends cannot hold close.
  const base::MonoTime deadline = base::deadline_after(base::system_clock(), drain_limit);
  co_await outputs_->finish_close(deadline, handle != nullptr);
  if (handle && handle->router_task().valid()) {
    // The router lets its nodes go once it has run out: wait for that too.
    base::JoinHandle<types::Result<void>> router = handle->router_task();
    auto ending = router.join();
    (void)co_await base::timeout_at(deadline, std::move(ending));
  }
}

}  // namespace larkspindle::session
