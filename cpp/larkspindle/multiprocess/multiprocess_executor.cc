#include "larkspindle/multiprocess/multiprocess_executor.h"

#include <fmt/format.h>

#include <climits>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"
#include "larkspindle/base/utf8.h"
#include "larkspindle/control/control_address.h"
#include "larkspindle/control/session_control.h"
#include "larkspindle/control/session_control_bus.h"
#include "larkspindle/docker/docker_support.h"
#include "larkspindle/ipc/wire_frame.h"
#include "larkspindle/multiprocess/container_launch.h"

namespace larkspindle::multiprocess {

using types::Error;
using types::Result;
using types::RuntimeData;
using namespace std::chrono_literals;

namespace {

constexpr auto kOutputSilence = 300s;
constexpr auto kStopGrace = 5000ms;
constexpr std::size_t kResponseCapacity = 100;

std::string text_of(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
bool starts_with(std::span<const std::uint8_t> b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}
std::int64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0
                           : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}
std::string exit_text(ChildState& state, const base::ExitStatus& st) {
  std::string text = st.to_string();
  if (auto line = state.last_stderr_line(); !line.empty()) text += ": " + line;
  return text;
}

// The process-wide table of command senders per session; here it keeps each node's stop handle,
// so a session's IPC threads can be found from anywhere until the session is terminated.
struct GlobalSessions {
  std::mutex mu;
  std::map<std::string, std::map<std::string, std::weak_ptr<NodeLink>>, std::less<>> sessions;
};
GlobalSessions& global_sessions() {
  static auto* g = new GlobalSessions();
  return *g;
}

}  // namespace

std::size_t global_session_count() {
  auto& g = global_sessions();
  std::lock_guard lock(g.mu);
  return g.sessions.size();
}

// ---- the node's IPC link -----------------------------------------------------------------

struct ResponseQueue {
  base::Receiver<IpcResponse> rx;
  std::size_t discard_inputs = 0;  // inputs whose remaining outputs are to be dropped
};

struct NodeLink {
  std::string node_id;
  std::string session_id;
  std::string output_channel;
  std::string control_channel;
  std::shared_ptr<ipc::IpcChannelRegistry> registry;
  std::shared_ptr<ChildState> child;
  std::mutex input_mu;
  ipc::IpcPublisher input;  // guarded by input_mu
  base::Mutex<ResponseQueue> responses;
  std::atomic<std::uint32_t> doorbell{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  explicit NodeLink(base::Receiver<IpcResponse> rx) : responses(ResponseQueue{std::move(rx), 0}) {}

  void request_stop() {
    stop.store(true, std::memory_order_release);
    doorbell.fetch_add(1, std::memory_order_release);
    ipc::futex_wake_all(doorbell, false);
  }
  // Stops the thread; the join runs on a joiner thread of its own so no caller blocks on it.
  void shutdown() {
    request_stop();
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        std::thread([t = std::move(thread)]() mutable { t.join(); }).detach();
      }
    }
  }
  ~NodeLink() {
    request_stop();
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
      else
        thread.join();
    }
  }
};

namespace {

// The thread holds the link, so it never outlives what it reads.
void run_ipc_thread(std::shared_ptr<NodeLink> link, base::Sender<IpcResponse> tx) {
  LK_LOG(debug, kExecutorTarget, "IPC thread starting for node: {}", link->node_id);
  auto out = link->registry->create_subscriber(link->output_channel);
  if (!out) {
    LK_LOG(error, kExecutorTarget, "Failed to create subscriber: {}", out.error().message());
    return;
  }
  auto ctl = link->registry->create_raw_subscriber(link->control_channel);
  if (!ctl) {
    LK_LOG(warn, kExecutorTarget,
           "Failed to create runtime control subscriber for node {}: {} — publish_progress() / "
           "publish_to_node_port() will be silently dropped",
           link->node_id, ctl.error().message());
  }
  LK_LOG(debug, kExecutorTarget, "IPC thread ready for node: {} (publishers created)",
         link->node_id);
  bool exit_reported = false;
  auto deliver = [&](IpcResponse r) -> bool {
    for (;;) {
      auto sent = tx.try_send(std::move(r));
      if (sent) return true;
      if (sent.error().is_closed()) return false;
      if (link->stop.load(std::memory_order_acquire)) return false;
      r = std::move(sent.error().value);
      std::this_thread::sleep_for(1ms);  // the exchange is behind: back-pressure
    }
  };
  while (!link->stop.load(std::memory_order_acquire)) {
    // Read the words first, then look: a message or exit after this point wakes the wait.
    const ipc::FutexWait words[] = {
        {&out->subscriber->service()->notify_word(),
         out->subscriber->service()->notify_word().load(std::memory_order_acquire), true},
        {&link->doorbell, link->doorbell.load(std::memory_order_acquire), false},
        {&link->child->exit_word, link->child->exit_word.load(std::memory_order_acquire), false},
        {ctl ? &ctl->subscriber->service()->notify_word() : &link->doorbell,
         ctl ? ctl->subscriber->service()->notify_word().load(std::memory_order_acquire)
             : link->doorbell.load(std::memory_order_acquire),
         ctl.has_value()},
    };
    if (ctl) {
      while (auto m = ipc::IpcChannelRegistry::receive_raw(*ctl)) {
        MultiprocessExecutor::handle_control_message(*m, link->session_id, link->node_id);
      }
    }
    bool open = true;
    while (auto frame = ipc::IpcChannelRegistry::receive_raw(*out)) {
      if (!deliver(OutputData{std::move(*frame)})) {
        open = false;
        break;
      }
    }
    if (!open) break;
    if (!exit_reported) {
      if (auto st = link->child->exit_status()) {
        // Outputs written before the exit were delivered above; a late one still is on the
        // next pass, before the exit is reported.
        while (auto frame = ipc::IpcChannelRegistry::receive_raw(*out)) {
          if (!deliver(OutputData{std::move(*frame)})) break;
        }
        exit_reported = true;
        (void)deliver(ChildExited{*st});
        continue;
      }
    }
    ipc::futex_wait_any(words, std::chrono::nanoseconds(1s));
  }
  // A session ended from outside (the crash reaction, a close) still hands over what the child
  // wrote before it went: the exchange waiting on it sees those outputs, then the end.
  while (auto frame = ipc::IpcChannelRegistry::receive_raw(*out)) {
    if (!deliver(OutputData{std::move(*frame)})) break;
  }
  LK_LOG(debug, kExecutorTarget, "IPC thread exited for node: {}", link->node_id);
}

}  // namespace

// ---- health --------------------------------------------------------------------------------

std::string HealthEvent::debug() const {
  if (kind == HealthEventKind::kProcessExited) {
    return fmt::format("ProcessExited {{ pid: {}, reason: {} }}", pid, reason.debug());
  }
  return fmt::format(
      "PipelineTerminated {{ session_id: \"{}\", failed_node: \"{}\", reason: \"{}\" }}",
      session_id, failed_node, text);
}

void HealthMonitor::add_handler(Handler h) {
  std::lock_guard lock(mu_);
  handlers_.push_back(std::move(h));
}

void HealthMonitor::handle_process_exit(std::uint32_t pid, const ExitReason& reason,
                                        const std::optional<std::string>& node_id,
                                        const std::optional<std::string>& session_id) {
  LK_LOG(info, kExecutorTarget, "Handling process exit: {} with reason: {}", pid, reason.debug());
  std::vector<HealthEvent> events{{HealthEventKind::kProcessExited, pid, reason, {}, {}, {}}};
  if ((reason.kind == ExitKind::kError || reason.kind == ExitKind::kKilled) && node_id &&
      session_id) {
    events.push_back({HealthEventKind::kPipelineTerminated, pid, reason, *session_id, *node_id,
                      fmt::format("Node process {} crashed", pid)});
  }
  std::lock_guard lock(mu_);
  for (const auto& e : events) {
    LK_LOG(debug, kExecutorTarget, "Processing event: {}", e.debug());
    for (const auto& h : handlers_) h(e);
  }
}

// ---- executor ------------------------------------------------------------------------------

MultiprocessExecutor::MultiprocessExecutor(MultiprocessConfig config)
    : config_(std::move(config)),
      processes_(std::make_shared<ProcessManager>(config_)),
      channels_(ipc::IpcChannelRegistry::global()),
      health_(std::make_shared<HealthMonitor>()),
      env_manager_(make_env_manager(config_)) {}

std::shared_ptr<MultiprocessExecutor> MultiprocessExecutor::create(MultiprocessConfig config) {
  std::shared_ptr<MultiprocessExecutor> ex(new MultiprocessExecutor(std::move(config)));
  // Registered here, synchronously, so an exit can never happen before anyone listens.
  std::weak_ptr<MultiprocessExecutor> weak = ex;
  ex->processes_->on_exit([weak](std::uint32_t pid, const ExitReason& reason) {
    if (auto self = weak.lock()) self->on_child_exit(pid, reason);
  });
  ex->health_->add_handler([weak](const HealthEvent& e) {
    if (e.kind != HealthEventKind::kPipelineTerminated) return;
    LK_LOG(error, kExecutorTarget, "Pipeline {} terminated: node {} failed - {}", e.session_id,
           e.failed_node, e.text);
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      if (auto it = self->sessions_.find(e.session_id); it != self->sessions_.end()) {
        it->second.status = "Failed: " + e.text;
      }
    }
  });
  return ex;
}

MultiprocessExecutor::~MultiprocessExecutor() {
  // Whatever was not terminated goes now: threads stop, segments are unlinked, and the process
  // manager kills its remaining children when it goes.
  for (auto& [sid, state] : sessions_) {
    // Containers cannot be killed from here: their removal runs on the runtime on its own.
    if (docker_) {
      for (const auto& [nid, handle] : state.processes) {
        if (!handle->container_id.empty()) {
          base::spawn(cleanup_session_containers(docker_, sid, nid)).detach();
        }
      }
    }
    for (auto& [nid, link] : state.links) link->shutdown();
    for (const auto& ch : state.channels) channels_->destroy_channel(ch);
    auto& g = global_sessions();
    std::lock_guard lock(g.mu);
    g.sessions.erase(sid);
  }
}

void MultiprocessExecutor::set_progress_sink(ProgressSink sink) {
  std::lock_guard lock(mu_);
  progress_ = std::move(sink);
}

std::optional<NodeContext> MultiprocessExecutor::node_context() const {
  std::lock_guard lock(mu_);
  return node_context_;
}

bool MultiprocessExecutor::has_session(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  return sessions_.contains(session_id);
}

base::Task<Result<void>> MultiprocessExecutor::initialize(NodeContext context) {
  co_return co_await initialize_node(std::move(context));
}

base::Task<Result<void>> MultiprocessExecutor::initialize_node(NodeContext context) {
  LK_LOG(debug, kExecutorTarget, "Initializing multiprocess node: {} ({})", context.node_id,
         context.node_type);
  const std::string node_id = context.node_id;
  const std::string session_id =
      context.session_id.value_or(fmt::format("default_{}", context.node_id));
  {
    std::lock_guard lock(mu_);
    node_context_ = context;
    if (sessions_.contains(session_id)) {
      co_return std::unexpected(
          Error::execution(fmt::format("Session {} already exists", session_id)));
    }
    sessions_[session_id].session_id = session_id;
  }
  // A container when the node's params (or metadata) ask for one and the engine answers; the
  // fallback policy decides otherwise.
  const docker::DockerRequest docker_request =
      docker::docker_request(context.params, context.metadata);
  std::shared_ptr<docker::DockerSupport> docker;
  if (docker_request.use_docker) {
    {
      std::lock_guard lock(mu_);
      docker = docker_;
    }
    auto decided =
        co_await decide_docker(docker, docker_request, node_id, config_.docker_fallback_policy);
    std::lock_guard lock(mu_);
    if (!decided) {
      sessions_.erase(session_id);
      co_return std::unexpected(decided.error());
    }
    if (decided->support) docker_ = decided->support;
    docker = decided->use_container ? decided->support : nullptr;
  }

  const std::string in_name = ipc::input_channel_name(session_id, node_id);
  const std::string out_name = ipc::output_channel_name(session_id, node_id);
  const std::string ctl_name = ipc::control_channel_name(session_id, node_id);
  // Whatever fails from here on releases what was made: no child, thread or segment is left.
  std::vector<std::string> made;
  auto fail = [&](Error e) -> Result<void> {
    for (const auto& n : made) channels_->destroy_channel(n);
    std::lock_guard lock(mu_);
    sessions_.erase(session_id);
    return std::unexpected(std::move(e));
  };
  for (const auto& [name, cap] :
       {std::pair{in_name, config_.channel_capacity}, std::pair{out_name, config_.channel_capacity},
        std::pair{ctl_name, std::size_t{10}}}) {
    auto ch = channels_->create_channel(name, cap, name != ctl_name && config_.enable_backpressure);
    if (!ch) co_return fail(ch.error());
    made.push_back(name);
  }
  LK_LOG(debug, kExecutorTarget, "Pre-created IPC channels for node {}: {}, {}, {}", node_id,
         in_name, out_name, ctl_name);
  auto input = channels_->create_publisher(in_name);
  if (!input) co_return fail(input.error());

  Result<ProcessHandlePtr> spawned = std::unexpected(Error::execution("not spawned"));
  if (docker) {
    // The container's image brings its own Python; a managed environment is a host folder.
    spawned = co_await spawn_in_container(docker, processes_, docker_request.config,
                                          context.node_type, node_id, session_id, context.params);
  } else {
    if (env_manager_) co_await prepare_managed_env(context);
    spawned = co_await processes_->spawn_node_process(context.node_type, node_id, session_id,
                                                      context.params);
  }
  if (!spawned) co_return fail(spawned.error());
  ProcessHandlePtr handle = *spawned;

  auto [tx, rx] = base::channel<IpcResponse>(kResponseCapacity);
  auto link = std::make_shared<NodeLink>(std::move(rx));
  link->node_id = node_id;
  link->session_id = session_id;
  link->output_channel = out_name;
  link->control_channel = ctl_name;
  link->registry = channels_;
  link->child = handle->state;
  link->input = std::move(*input);
  std::optional<std::string> thread_error;
  try {
    link->thread = std::thread(run_ipc_thread, link, std::move(tx));
  } catch (const std::system_error& e) {
    thread_error = e.what();
  }
  if (thread_error) {
    (void)co_await processes_->terminate_process(handle, kStopGrace);
    std::vector<std::string> own{node_id};
    co_await cleanup_containers(session_id, std::move(own));
    co_return fail(Error::execution(
        fmt::format("Failed to start the IPC thread of node {}: {}", node_id, *thread_error)));
  }
  {
    auto& g = global_sessions();
    std::lock_guard glock(g.mu);
    g.sessions[session_id][node_id] = link;
  }
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it != sessions_.end()) {
      it->second.processes[node_id] = handle;
      it->second.links[node_id] = link;
      it->second.channels = made;
      LK_LOG(debug, kExecutorTarget, "Created IPC thread and channels for node {}: {}, {}", node_id,
             in_name, out_name);
    }
  }

  LK_LOG(debug, kExecutorTarget,
         "Waiting for the Python process of node {} to signal READY over shared memory", node_id);
  LK_LOG(debug, kExecutorTarget, "Subscribing to control channel: {}", ctl_name);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(config_.init_timeout_secs);
  auto self = shared_from_this();
  auto waited_job = base::spawn_blocking([self, ctl_name, node_id, session_id, handle, deadline] {
    return self->wait_for_ready(ctl_name, node_id, session_id, *handle->state, deadline);
  });
  auto waited = co_await waited_job.join();
  auto ready = waited ? std::move(*waited)
                      : Result<bool>(std::unexpected(Error::execution("Join error: cancelled")));
  if (!ready || !*ready) {
    Error e = !ready ? ready.error()
                     : Error::execution(
                           fmt::format("Node {} failed to signal ready within timeout", node_id));
    // Start-up failed: end the session at once so nothing of it stays behind (the reaction to
    // the node's exit may have begun that already; its containers are gone all the same).
    (void)co_await terminate_session(session_id);
    if (docker) {
      std::vector<std::string> own{node_id};
      co_await cleanup_containers(session_id, std::move(own));
    }
    co_return std::unexpected(std::move(e));
  }
  LK_LOG(debug, kExecutorTarget,
         "✅ Received READY signal - Python subscriber is ready to receive data");
  LK_LOG(debug, kExecutorTarget,
         "✅ Node initialization complete, IPC thread ready with persistent publishers");
  co_return Result<void>{};
}

Result<bool> MultiprocessExecutor::wait_for_ready(const std::string& control_channel,
                                                  const std::string& node_id,
                                                  const std::string& session_id,
                                                  const ChildState& child_c,
                                                  std::chrono::steady_clock::time_point deadline) {
  auto& child = const_cast<ChildState&>(child_c);
  auto sub = LK_TRY(channels_->create_raw_subscriber(control_channel));
  LK_LOG(debug, kExecutorTarget, "Control channel subscriber created, waiting for READY signal...");
  ProgressSink progress;
  {
    std::lock_guard lock(mu_);
    progress = progress_;
  }
  std::uint64_t polls = 0;
  for (;;) {
    ++polls;
    const ipc::FutexWait words[] = {
        {&sub.subscriber->service()->notify_word(),
         sub.subscriber->service()->notify_word().load(std::memory_order_acquire), true},
        {&child.exit_word, child.exit_word.load(std::memory_order_acquire), false},
    };
    while (auto m = ipc::IpcChannelRegistry::receive_raw(sub)) {
      const std::string text = text_of(*m);
      LK_LOG(debug, kExecutorTarget, "Received control message #{} - {} bytes: {}", polls,
             m->size(), base::utf8_lossy(text));
      if (text == "READY") {
        LK_LOG(debug, kExecutorTarget, "Node {} signalled READY over the shared-memory channel",
               node_id);
        return true;
      }
      if (text.starts_with("DEPS:")) {
        LK_LOG(debug, kExecutorTarget, "Node {} declared dependencies: {}", node_id,
               base::utf8_lossy(text.substr(5)));
      } else if (text.starts_with("PROGRESS:")) {
        auto j = base::parse_json(base::utf8_lossy(text.substr(9)));
        if (j && j->is_object()) {
          const std::string status = j->contains("status") && (*j)["status"].is_string()
                                         ? (*j)["status"].get<std::string>()
                                         : "loading";
          const std::string message = j->contains("message") && (*j)["message"].is_string()
                                          ? (*j)["message"].get<std::string>()
                                          : "";
          LK_LOG(info, kExecutorTarget, "[{}] Node {} progress: {} - {}", session_id, node_id,
                 status, message);
          if (progress) progress(status, message);
        }
      } else {
        LK_LOG(warn, kExecutorTarget, "Received unexpected control message from node {}: {}",
               node_id, base::utf8_lossy(text));
      }
    }
    if (auto st = child.exit_status()) {
      return std::unexpected(Error::execution(fmt::format(
          "Python node {} exited before signalling READY ({})", node_id, exit_text(child, *st))));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      LK_LOG(warn, kExecutorTarget, "Timeout waiting for READY signal from node {} after {} polls",
             node_id, polls);
      return false;
    }
    ipc::futex_wait_any(words, std::min<std::chrono::nanoseconds>(deadline - now, 1s));
  }
}

void MultiprocessExecutor::handle_control_message(std::span<const std::uint8_t> message,
                                                  const std::string& session_id,
                                                  const std::string& node_id) {
  if (starts_with(message, "PROGRESS:")) {
    auto j = base::parse_json(base::utf8_lossy(text_of(message.subspan(9))));
    if (!j) {
      LK_LOG(warn, kExecutorTarget, "[ctrl] node {} PROGRESS: payload was not valid JSON: {}",
             node_id, j.error().to_string());
      return;
    }
    auto control = control::SessionControlBus::get_global(session_id);
    if (!control) return;
    const auto str = [&](const char* k, std::string dflt) {
      return j->is_object() && j->contains(k) && (*j)[k].is_string() ? (*j)[k].get<std::string>()
                                                                     : dflt;
    };
    const std::string status = str("status", "loading"), msg = str("message", "");
    LK_LOG(info, kExecutorTarget, "[{}] Node {} runtime progress: {} - {}", session_id, node_id,
           status, msg);
    control->emit(node::kSystemPort, std::nullopt,
                  node::loading_record(node_id, status, msg, wall_ms()));
    return;
  }
  if (starts_with(message, "PUBLISH:")) {
    auto j = base::parse_json(base::utf8_lossy(text_of(message.subspan(8))));
    if (!j) {
      LK_LOG(warn, kExecutorTarget, "[ctrl] node {} PUBLISH: payload was not valid JSON: {}",
             node_id, j.error().to_string());
      return;
    }
    const auto field = [&](const char* k) -> std::optional<std::string> {
      if (!j->is_object() || !j->contains(k) || !(*j)[k].is_string()) return std::nullopt;
      auto s = (*j)[k].get<std::string>();
      if (s.empty()) return std::nullopt;
      return s;
    };
    const auto target = field("target");
    if (!target) {
      LK_LOG(warn, kExecutorTarget, "[ctrl] node {} PUBLISH missing/empty 'target': {}", node_id,
             j->dump());
      return;
    }
    const auto port = field("port");
    if (!port) {
      LK_LOG(warn, kExecutorTarget, "[ctrl] node {} PUBLISH missing/empty 'port': {}", node_id,
             j->dump());
      return;
    }
    RuntimeData value =
        RuntimeData::json(j->contains("payload") ? (*j)["payload"] : nlohmann::json(nullptr));
    if (!control::SessionControlBus::global()) {
      LK_LOG(debug, kExecutorTarget, "[ctrl] node {} PUBLISH dropped — no global SessionControlBus",
             node_id);
      return;
    }
    auto control = control::SessionControlBus::get_global(session_id);
    if (!control) {
      LK_LOG(debug, kExecutorTarget,
             "[ctrl] node {} PUBLISH dropped — no SessionControl for session {}", node_id,
             session_id);
      return;
    }
    auto result = base::block_on(
        control->publish(control::ControlAddress::in(*target, port), std::move(value)));
    if (result) {
      LK_LOG(debug, kExecutorTarget, "[ctrl] node {} PUBLISH -> {}.in.{} delivered", node_id,
             *target, *port);
    } else {
      LK_LOG(warn, kExecutorTarget, "[ctrl] node {} PUBLISH -> {}.in.{} failed: {}", node_id,
             *target, *port, result.error().message());
    }
    return;
  }
  LK_LOG(trace, kExecutorTarget, "[ctrl] node {} unknown control message: {}", node_id,
         base::utf8_lossy(text_of(message)));
}

base::Task<Result<std::size_t>> MultiprocessExecutor::process_runtime_data_streaming(
    RuntimeData input, std::optional<std::string> session_id,
    std::function<Result<void>(RuntimeData)> callback) {
  std::shared_ptr<NodeLink> link;
  std::string node_id, sid;
  {
    std::lock_guard lock(mu_);
    if (!node_context_) co_return std::unexpected(Error::execution("Node not initialized"));
    node_id = node_context_->node_id;
    sid = session_id ? *session_id
                     : node_context_->session_id.value_or(fmt::format("default_{}", node_id));
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) {
      if (failure_) co_return std::unexpected(*failure_);
      co_return std::unexpected(Error::execution(fmt::format("Session {} not found", sid)));
    }
    auto l = it->second.links.find(node_id);
    if (l == it->second.links.end()) {
      co_return std::unexpected(
          Error::execution(fmt::format("IPC thread not found for node {}", node_id)));
    }
    link = l->second;
  }
  LK_LOG(debug, kExecutorTarget,
         "MultiprocessExecutor::process_runtime_data_streaming for node {} (session: {})", node_id,
         sid);
  const auto crashed = [&](const base::ExitStatus& st) {
    return Error::execution(fmt::format("Python node {} exited while processing an input ({})",
                                        node_id, exit_text(*link->child, st)));
  };
  if (auto st = link->child->exit_status()) co_return std::unexpected(crashed(*st));
  ipc::Bytes frame = ipc::runtime_data_to_wire(input, sid);
  LK_LOG(debug, kExecutorTarget, "[Multiprocess] Converted input data for node '{}': {} bytes",
         node_id, frame.size());

  auto queue = co_await link->responses.lock();
  {
    std::lock_guard lock(link->input_mu);
    if (auto sent = ipc::IpcChannelRegistry::publish_raw(link->input, frame); !sent) {
      co_return std::unexpected(Error::execution(
          fmt::format("IPC send error: Publish failed: {}", sent.error().message())));
    }
  }
  LK_LOG(debug, kExecutorTarget, "Data sent successfully to node: {}", node_id);
  std::size_t count = 0;
  std::size_t discarded = 0;
  for (;;) {
    // What is queued already is taken without arming a timer (the end-of-input frame usually is).
    std::optional<IpcResponse> next;
    bool closed = false;
    if (auto ready = queue->rx.try_recv()) {
      next = std::move(*ready);
    } else if (ready.error() == base::TryRecvError::kDisconnected) {
      closed = true;
    } else {
      auto r = co_await base::timeout(kOutputSilence, queue->rx.recv());
      if (!r) {
        LK_LOG(debug, kExecutorTarget,
               "[Multiprocess] Output receive timeout for node '{}' after {} outputs", node_id,
               count);
        co_return count;
      }
      if (*r)
        next = std::move(**r);
      else
        closed = true;
    }
    if (closed) {
      if (auto st = link->child->exit_status()) co_return std::unexpected(crashed(*st));
      LK_LOG(debug, kExecutorTarget, "IPC thread disconnected for node {} after {} outputs",
             node_id, count);
      co_return count;
    }
    IpcResponse& resp = *next;
    if (auto* exited = std::get_if<ChildExited>(&resp))
      co_return std::unexpected(crashed(exited->status));
    auto& data = std::get<OutputData>(resp).frame;
    const bool end =
        !data.empty() && data[0] == static_cast<std::uint8_t>(ipc::IpcDataType::kEndOfInput);
    if (queue->discard_inputs > 0) {
      // Leftovers of an input whose collection stopped early.
      if (end) {
        queue->discard_inputs -= 1;
        LK_LOG(debug, kExecutorTarget,
               "[Multiprocess] Discarded {} leftover outputs of an earlier input of node '{}'",
               discarded, node_id);
        discarded = 0;
      } else {
        ++discarded;
      }
      continue;
    }
    if (end) {
      LK_LOG(debug, kExecutorTarget,
             "[Multiprocess] Received EndOfInput from node '{}' after {} outputs", node_id, count);
      co_return count;
    }
    auto value = ipc::decode_ipc_output(data);
    if (!value) {
      queue->discard_inputs += 1;
      co_return std::unexpected(
          Error::execution(fmt::format("{} (from Python node {})", value.error().text(), node_id)));
    }
    if (auto cb = callback(std::move(*value)); !cb) {
      queue->discard_inputs += 1;
      LK_LOG(debug, kExecutorTarget, "Callback stopped collection for node {} after {} outputs: {}",
             node_id, count, cb.error().message());
      co_return count;
    }
    ++count;
  }
}

base::Task<Result<void>> MultiprocessExecutor::cleanup() {
  std::optional<NodeContext> ctx = node_context();
  if (!ctx) co_return Result<void>{};
  const std::string sid = ctx->session_id.value_or(fmt::format("default_{}", ctx->node_id));
  auto r = co_await terminate_session(sid);
  if (r) {
    std::lock_guard lock(mu_);
    node_context_.reset();
  }
  co_return r;
}

base::Task<Result<void>> MultiprocessExecutor::terminate_session(std::string session_id) {
  SessionState state;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
      co_return std::unexpected(Error::execution(fmt::format("Session {} not found", session_id)));
    }
    state = std::move(it->second);
    sessions_.erase(it);
  }
  for (auto& [node_id, link] : state.links) {
    LK_LOG(debug, kExecutorTarget, "Shutting down IPC thread for node: {}", node_id);
    link->shutdown();
  }
  {
    auto& g = global_sessions();
    std::lock_guard lock(g.mu);
    g.sessions.erase(session_id);
  }
  LK_LOG(debug, kExecutorTarget, "Removed session {} from global sessions storage", session_id);
  std::optional<Error> first;
  for (auto& [node_id, handle] : state.processes) {
    if (auto r = co_await processes_->terminate_process(handle, kStopGrace); !r && !first) {
      first = r.error();
    }
  }
  // The session's containers go by their labels (the node's and the session's).
  std::vector<std::string> nodes;
  for (const auto& [node_id, handle] : state.processes) {
    if (!handle->container_id.empty()) nodes.push_back(node_id);
  }
  co_await cleanup_containers(session_id, std::move(nodes));
  for (const auto& name : state.channels) {
    if (auto d = channels_->drain_channel(name); !d) {
      LK_LOG(warn, kExecutorTarget, "Failed to drain channel {} during session cleanup: {}", name,
             d.error().message());
    }
    channels_->destroy_channel(name);
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return Result<void>{};
}

base::Task<void> MultiprocessExecutor::cleanup_containers(std::string session_id,
                                                          std::vector<std::string> node_ids) {
  std::shared_ptr<docker::DockerSupport> docker;
  {
    std::lock_guard lock(mu_);
    docker = docker_;
  }
  if (!docker) co_return;
  auto one_at_a_time = co_await container_cleanup_.lock();
  for (auto& node_id : node_ids) co_await cleanup_session_containers(docker, session_id, node_id);
}

void MultiprocessExecutor::on_child_exit(std::uint32_t pid, const ExitReason& reason) {
  // The task keeps the executor alive until the reaction is done.
  base::spawn([](std::shared_ptr<MultiprocessExecutor> self, std::uint32_t pid,
                 ExitReason reason) -> base::Task<void> {
    co_await self->handle_node_exit(pid, reason);
  }(shared_from_this(), pid, reason))
      .detach();
}

base::Task<void> MultiprocessExecutor::handle_node_exit(std::uint32_t pid, ExitReason reason) {
  std::optional<std::string> node_id, session_id;
  ProcessHandlePtr handle;
  {
    std::lock_guard lock(mu_);
    for (const auto& [sid, state] : sessions_) {
      for (const auto& [nid, h] : state.processes) {
        if (h->pid == pid) {
          node_id = nid;
          session_id = sid;
          handle = h;
        }
      }
    }
  }
  if (!node_id) co_return;
  health_->handle_process_exit(pid, reason, node_id, session_id);
  if (reason.kind == ExitKind::kNormal) {
    LK_LOG(debug, kExecutorTarget, "Node {} (PID {}) exited normally", *node_id, pid);
    co_return;
  }
  LK_LOG(error, kExecutorTarget, "Node {} (PID {}) failed, terminating pipeline {}", *node_id, pid,
         *session_id);
  {
    std::lock_guard lock(mu_);
    const auto st = handle->state->exit_status();
    failure_ = Error::execution(
        fmt::format("Python node {} exited ({}); its session was terminated", *node_id,
                    st ? exit_text(*handle->state, *st) : reason.debug()));
  }
  // The whole session goes: children, IPC threads, channels.
  if (auto r = co_await terminate_session(*session_id); !r) {
    LK_LOG(error, kExecutorTarget, "Failed to terminate session {}: {}", *session_id,
           r.error().message());
  }
}

}  // namespace larkspindle::multiprocess
