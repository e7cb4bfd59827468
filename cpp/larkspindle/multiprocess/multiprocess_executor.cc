#include "larkspindle/multiprocess/multiprocess_executor.h"

#include <fmt/format.h>

#include <array>
#include <climits>
#include <span>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"
#include "larkspindle/base/utf8.h"
#include "larkspindle/control/control_address.h"
#include "larkspindle/control/session_control.h"
#include "larkspindle/control/session_control_bus.h"
#include "larkspindle/docker/container_engine_client.h"
#include "larkspindle/ipc/control_message.h"
#include "larkspindle/ipc/wire_frame.h"
#include "larkspindle/multiprocess/child_registration.h"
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
  std::map<std::string, std::map<std::string, std::weak_ptr<ChildExchange>>, std::less<>> sessions;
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

std::optional<Error> MultiprocessExecutor::failure() const {
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  if (!node_context_) return std::nullopt;
  const std::string sid =
      node_context_->session_id.value_or(fmt::format("default_{}", node_context_->node_id));
  auto s = sessions_.find(sid);
  if (s == sessions_.end()) return std::nullopt;
  auto l = s->second.links.find(node_context_->node_id);
  if (l == s->second.links.end()) return std::nullopt;
  const auto& link = l->second;
  if (auto damage = link->damage()) return Error::execution(*damage);
  if (auto st = link->child()->exit_status()) {
    return Error::execution(fmt::format("Python node {} exited ({})", node_context_->node_id,
                                        exit_text(*link->child(), *st)));
  }
  return std::nullopt;
}

base::Task<Result<void>> MultiprocessExecutor::initialize(NodeContext context) {
  co_return co_await initialize_node(std::move(context));
}

// What node start-up has made so far; each phase adds to it, and a failure releases all of it.
struct MultiprocessExecutor::StartUp {
  NodeContext context;
  std::string node_id, session_id;
  std::string phase;
  docker::DockerRequest docker_request;
  std::shared_ptr<docker::DockerSupport> docker;  // the container's engine; none: native
  std::string in_name, out_name, ctl_name;
  std::vector<std::string> channels;  // made so far
  std::optional<ipc::IpcPublisher> input;
  ProcessHandlePtr handle;
};

std::string_view start_phase_name(StartPhase p) {
  switch (p) {
    case StartPhase::kSession:
      return "session";
    case StartPhase::kContainerDecision:
      return "container decision";
    case StartPhase::kChannels:
      return "channels";
    case StartPhase::kSpawn:
      return "spawn";
    case StartPhase::kLink:
      return "link";
    case StartPhase::kReady:
      return "ready";
  }
  return "session";
}

base::Task<Result<void>> MultiprocessExecutor::initialize_node(NodeContext context) {
  LK_LOG(debug, kExecutorTarget, "Initializing multiprocess node: {} ({})", context.node_id,
         context.node_type);
  StartUp s;
  s.node_id = context.node_id;
  s.session_id = context.session_id.value_or(fmt::format("default_{}", context.node_id));
  s.context = std::move(context);
  Result<void> r;
  StartPhase phase = StartPhase::kSession;
  for (StartPhase p : {StartPhase::kSession, StartPhase::kContainerDecision, StartPhase::kChannels,
                       StartPhase::kSpawn, StartPhase::kLink, StartPhase::kReady}) {
    phase = p;
    {
      std::lock_guard lock(mu_);
      if (auto it = sessions_.find(s.session_id); it != sessions_.end())
        it->second.status = std::string(start_phase_name(p));
    }
    switch (p) {
      case StartPhase::kSession:
        r = begin_session(s);
        break;
      case StartPhase::kContainerDecision:
        r = co_await decide_container(s);
        break;
      case StartPhase::kChannels:
        r = create_channels(s);
        break;
      case StartPhase::kSpawn:
        r = co_await spawn_child(s);
        break;
      case StartPhase::kLink:
        r = co_await start_link(s);
        break;
      case StartPhase::kReady:
        r = co_await await_ready(s);
        break;
    }
    if (!r) break;
  }
  if (!r) {
    LK_LOG(warn, kExecutorTarget, "Start-up of node {} failed in phase '{}': {}", s.node_id,
           start_phase_name(phase), r.error().message());
    std::lock_guard lock(mu_);
    last_start_failure_ = StartFailure{phase, r.error()};
    co_return r;
  }
  {
    std::lock_guard lock(mu_);
    last_start_failure_.reset();
    if (auto it = sessions_.find(s.session_id); it != sessions_.end()) it->second.status = "Ready";
  }
  LK_LOG(debug, kExecutorTarget, "Node {} is ready", s.node_id);
  co_return Result<void>{};
}

Result<void> MultiprocessExecutor::begin_session(StartUp& s) {
  std::lock_guard lock(mu_);
  node_context_ = s.context;
  if (sessions_.contains(s.session_id)) {
    return std::unexpected(
        Error::execution(fmt::format("Session {} already exists", s.session_id)));
  }
  sessions_[s.session_id].session_id = s.session_id;
  return {};
}

// A container when the node's params (or metadata) ask for one and the engine answers; the
// fallback policy decides otherwise.
base::Task<Result<void>> MultiprocessExecutor::decide_container(StartUp& s) {
  s.docker_request = docker::docker_request(s.context.params, s.context.metadata);
  if (!s.docker_request.use_docker) co_return Result<void>{};
  std::shared_ptr<docker::DockerSupport> docker;
  {
    std::lock_guard lock(mu_);
    docker = docker_;
  }
  auto decided =
      co_await decide_docker(docker, s.docker_request, s.node_id, config_.docker_fallback_policy);
  std::lock_guard lock(mu_);
  if (!decided) {
    sessions_.erase(s.session_id);
    co_return std::unexpected(decided.error());
  }
  if (decided->support) docker_ = decided->support;
  s.docker = decided->use_container ? decided->support : nullptr;
  co_return Result<void>{};
}

// Whatever fails from here until the link runs releases what was made: no segment is left.
Result<void> MultiprocessExecutor::abandon_start(StartUp& s, Error e) {
  for (const auto& n : s.channels) channels_->destroy_channel(n);
  std::lock_guard lock(mu_);
  sessions_.erase(s.session_id);
  return std::unexpected(std::move(e));
}

Result<void> MultiprocessExecutor::create_channels(StartUp& s) {
  s.in_name = ipc::input_channel_name(s.session_id, s.node_id);
  s.out_name = ipc::output_channel_name(s.session_id, s.node_id);
  s.ctl_name = ipc::control_channel_name(s.session_id, s.node_id);
  for (const auto& [name, cap] :
       {std::pair{s.in_name, config_.channel_capacity},
        std::pair{s.out_name, config_.channel_capacity}, std::pair{s.ctl_name, std::size_t{10}}}) {
    // A native child gets segments sealed at their size; a container binds named ones.
    auto ch = channels_->create_channel(
        name, cap, name != s.ctl_name && config_.enable_backpressure, s.docker == nullptr);
    if (!ch) return abandon_start(s, ch.error());
    s.channels.push_back(name);
  }
  LK_LOG(debug, kExecutorTarget, "Pre-created IPC channels for node {}: {}, {}, {}", s.node_id,
         s.in_name, s.out_name, s.ctl_name);
  auto input = channels_->create_publisher(s.in_name);
  if (!input) return abandon_start(s, input.error());
  s.input = std::move(*input);
  return {};
}

base::Task<Result<void>> MultiprocessExecutor::spawn_child(StartUp& s) {
  Result<ProcessHandlePtr> spawned = std::unexpected(Error::execution("not spawned"));
  if (s.docker) {
    // The container's image brings its own Python; a managed environment is a host folder.
    spawned =
        co_await spawn_in_container(s.docker, processes_, s.docker_request.config,
                                    s.context.node_type, s.node_id, s.session_id, s.context.params);
  } else {
    if (env_manager_) co_await prepare_managed_env(s.context);
    spawned = co_await processes_->spawn_node_process(s.context.node_type, s.node_id, s.session_id,
                                                      s.context.params);
  }
  if (!spawned) co_return abandon_start(s, spawned.error());
  s.handle = *spawned;
  co_return Result<void>{};
}

base::Task<Result<void>> MultiprocessExecutor::start_link(StartUp& s) {
  // The child waits for room rather than overwrite an output the runtime has not read.
  auto out = channels_->create_subscriber(s.out_name, ipc::Pace::kHold);
  if (!out) {
    (void)co_await processes_->terminate_process(s.handle, kStopGrace);
    std::vector<std::string> own{s.node_id};
    co_await cleanup_containers(s.session_id, std::move(own));
    co_return abandon_start(s, out.error());
  }
  ChildExchangeSettings settings;
  settings.node_id = s.node_id;
  settings.session_id = s.session_id;
  settings.input = std::move(*s.input);
  settings.output = std::move(*out);
  if (auto ctl = channels_->create_raw_subscriber(s.ctl_name)) {
    settings.control = std::move(*ctl);
  } else {
    LK_LOG(warn, kExecutorTarget,
           "Failed to create runtime control subscriber for node {}: {} — publish_progress() / "
           "publish_to_node_port() will be silently dropped",
           s.node_id, ctl.error().message());
  }
  settings.serve_control = [node_id = s.node_id,
                            session_id = s.session_id](ipc::IpcSubscriber& control) {
    while (auto m = ipc::IpcChannelRegistry::receive_raw(control)) {
      handle_control_message(*m, session_id, node_id);
    }
  };
  settings.child = s.handle->state;
  settings.process = s.handle->child;
  settings.output_silence = kOutputSilence;
  settings.response_capacity = kResponseCapacity;
  settings.log_target = kExecutorTarget;
  auto started = ChildExchange::start(std::move(settings));
  if (!started) {
    (void)co_await processes_->terminate_process(s.handle, kStopGrace);
    std::vector<std::string> own{s.node_id};
    co_await cleanup_containers(s.session_id, std::move(own));
    co_return abandon_start(
        s, Error::execution(fmt::format("Failed to start the IPC thread of node {}: {}", s.node_id,
                                        started.error().text())));
  }
  std::shared_ptr<ChildExchange> link = std::move(*started);
  {
    auto& g = global_sessions();
    std::lock_guard glock(g.mu);
    g.sessions[s.session_id][s.node_id] = link;
  }
  std::lock_guard lock(mu_);
  auto it = sessions_.find(s.session_id);
  if (it != sessions_.end()) {
    it->second.processes[s.node_id] = s.handle;
    it->second.links[s.node_id] = link;
    it->second.channels = s.channels;
    LK_LOG(debug, kExecutorTarget, "Created IPC thread and channels for node {}: {}, {}", s.node_id,
           s.in_name, s.out_name);
  }
  co_return Result<void>{};
}

base::Task<Result<void>> MultiprocessExecutor::await_ready(StartUp& s) {
  LK_LOG(debug, kExecutorTarget,
         "Waiting for the Python process of node {} to signal READY over shared memory", s.node_id);
  const auto deadline = deadline_in(config_.init_timeout_secs);
  auto self = shared_from_this();
  auto waited_job = base::spawn_blocking([self, ctl = s.ctl_name, node_id = s.node_id,
                                          session_id = s.session_id, handle = s.handle, deadline] {
    return self->wait_for_ready(ctl, node_id, session_id, *handle->state, deadline);
  });
  auto waited = co_await waited_job.join();
  auto ready = waited ? std::move(*waited)
                      : Result<bool>(std::unexpected(Error::execution("Join error: cancelled")));
  if (ready && *ready) co_return Result<void>{};
  Error e = !ready ? ready.error()
                   : Error::execution(
                         fmt::format("Node {} failed to signal ready within timeout", s.node_id));
  // Start-up failed: end the session at once so nothing of it stays behind (the reaction to the
  // node's exit may have begun that already; its containers are gone all the same).
  (void)co_await terminate_session(s.session_id);
  if (s.docker) {
    std::vector<std::string> own{s.node_id};
    co_await cleanup_containers(s.session_id, std::move(own));
  }
  co_return std::unexpected(std::move(e));
}

std::optional<MultiprocessExecutor::StartFailure> MultiprocessExecutor::last_start_failure() const {
  std::lock_guard lock(mu_);
  return last_start_failure_;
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
  const ControlHandler before_ready = [&](std::span<const std::uint8_t> raw,
                                          const Result<ipc::ControlMessage>& msg) {
    LK_LOG(debug, kExecutorTarget, "Received control message - {} bytes: {}", raw.size(),
           base::utf8_lossy(text_of(raw)));
    if (!msg) {
      // A progress report that does not parse is dropped; publish requests are not served
      // before READY.
      if (!text_of(raw).starts_with(ipc::kControlProgress)) {
        LK_LOG(warn, kExecutorTarget, "Received unexpected control message from node {}: {}",
               node_id, base::utf8_lossy(text_of(raw)));
      }
      return;
    }
    if (const auto* deps = std::get_if<ipc::ControlDeps>(&*msg)) {
      LK_LOG(debug, kExecutorTarget, "Node {} declared dependencies: {}", node_id, deps->text);
    } else if (const auto* p = std::get_if<ipc::ControlProgress>(&*msg)) {
      LK_LOG(info, kExecutorTarget, "[{}] Node {} progress: {} - {}", session_id, node_id,
             p->status, p->message);
      if (progress) progress(p->status, p->message);
    } else {
      LK_LOG(warn, kExecutorTarget, "Received unexpected control message from node {}: {}", node_id,
             base::utf8_lossy(text_of(raw)));
    }
  };
  const ExitWatch exit{&child.exit_word, [&child] { return child.exit_status(); }};
  const RegistrationOutcome outcome =
      await_registration(*sub.subscriber, exit, deadline, before_ready);
  switch (outcome.status) {
    case Registration::kReady:
      LK_LOG(debug, kExecutorTarget, "Node {} signalled READY over the shared-memory channel",
             node_id);
      return true;
    case Registration::kExited:
      return std::unexpected(
          Error::execution(fmt::format("Python node {} exited before signalling READY ({})",
                                       node_id, exit_text(child, *outcome.exit))));
    case Registration::kTimedOut:
      break;
  }
  LK_LOG(warn, kExecutorTarget, "Timeout waiting for READY signal from node {} after {} polls",
         node_id, outcome.polls);
  return false;
}

void MultiprocessExecutor::handle_control_message(std::span<const std::uint8_t> message,
                                                  const std::string& session_id,
                                                  const std::string& node_id) {
  auto msg = ipc::parse_control_message(message);
  if (!msg) {
    LK_LOG(warn, kExecutorTarget, "[ctrl] node {} {}", node_id, msg.error().text());
    return;
  }
  if (auto* p = std::get_if<ipc::ControlProgress>(&*msg)) {
    auto control = control::SessionControlBus::get_global(session_id);
    if (!control) return;
    LK_LOG(info, kExecutorTarget, "[{}] Node {} runtime progress: {} - {}", session_id, node_id,
           p->status, p->message);
    control->emit(node::kSystemPort, std::nullopt,
                  node::loading_record(node_id, p->status, p->message, wall_ms()));
    return;
  }
  if (auto* p = std::get_if<ipc::ControlPublish>(&*msg)) {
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
    auto result = base::block_on(control->publish(control::ControlAddress::in(p->target, p->port),
                                                  RuntimeData::json(std::move(p->payload))));
    if (result) {
      LK_LOG(debug, kExecutorTarget, "[ctrl] node {} PUBLISH -> {}.in.{} delivered", node_id,
             p->target, p->port);
    } else {
      LK_LOG(warn, kExecutorTarget, "[ctrl] node {} PUBLISH -> {}.in.{} failed: {}", node_id,
             p->target, p->port, result.error().message());
    }
    return;
  }
  LK_LOG(trace, kExecutorTarget, "[ctrl] node {} unknown control message: {}", node_id,
         base::utf8_lossy(text_of(message)));
}

base::Task<Result<std::size_t>> MultiprocessExecutor::process_runtime_data_streaming(
    RuntimeData input, std::optional<std::string> session_id,
    std::function<Result<void>(RuntimeData)> callback) {
  auto exchanged = exchange(std::move(input), std::move(session_id), std::move(callback));
  co_return co_await std::move(exchanged);
}

base::Task<Result<std::size_t>> MultiprocessExecutor::flush_streaming(
    std::optional<std::string> session_id, std::function<Result<void>(RuntimeData)> callback) {
  auto exchanged = exchange(std::nullopt, std::move(session_id), std::move(callback));
  co_return co_await std::move(exchanged);
}

base::Task<Result<std::size_t>> MultiprocessExecutor::exchange(
    std::optional<RuntimeData> input, std::optional<std::string> session_id,
    std::function<Result<void>(RuntimeData)> callback) {
  std::shared_ptr<ChildExchange> link;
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
                                        node_id, exit_text(*link->child(), st)));
  };
  if (auto st = link->child()->exit_status()) {
    if (auto damage = link->damage()) co_return std::unexpected(Error::execution(*damage));
    co_return std::unexpected(crashed(*st));
  }
  // No input: the end-of-stream request, answered like an input.
  ipc::Bytes frame = input ? ipc::runtime_data_to_wire(*input, sid) : ipc::encode_flush_frame(sid);
  LK_LOG(debug, kExecutorTarget, "[Multiprocess] Converted input data for node '{}': {} bytes",
         node_id, frame.size());
  // Each output becomes a value for the callback; one that does not decode fails the exchange,
  // a callback that fails stops it (with what it counted).
  std::size_t taken = 0;
  FrameSink sink = [&](ipc::Bytes& data) -> Result<bool> {
    auto value = ipc::decode_ipc_output(data);
    if (!value) {
      LK_LOG(error, kExecutorTarget, "[Multiprocess] Undecodable output from node '{}': {}",
             node_id, value.error().text());
      return std::unexpected(std::move(value.error()));
    }
    if (auto cb = callback(std::move(*value)); !cb) {
      LK_LOG(debug, kExecutorTarget, "Callback stopped collection for node {} after {} outputs: {}",
             node_id, taken, cb.error().message());
      return false;
    }
    ++taken;
    return true;
  };
  auto exchanging = link->exchange(std::move(frame), std::move(sink));
  ExchangeResult r = co_await std::move(exchanging);
  if (r) co_return r->count;
  switch (r.error().kind) {
    case ExchangeFailure::Kind::kSend:
      co_return std::unexpected(Error::execution(
          fmt::format("IPC send error: Publish failed: {}", r.error().error.message())));
    case ExchangeFailure::Kind::kChildExited:
      co_return std::unexpected(crashed(*r.error().exit));
    case ExchangeFailure::Kind::kChannelDamaged:
    case ExchangeFailure::Kind::kSink:
      break;
  }
  co_return std::unexpected(std::move(r.error().error));
}

base::Task<Result<void>> MultiprocessExecutor::cleanup() {
  std::optional<NodeContext> ctx = node_context();
  if (!ctx) co_return Result<void>{};
  const std::string sid = ctx->session_id.value_or(fmt::format("default_{}", ctx->node_id));
  {
    // A child that failed has had its session ended already: nothing is left to clean.
    std::lock_guard lock(mu_);
    if (failure_ && !sessions_.contains(sid)) {
      node_context_.reset();
      co_return Result<void>{};
    }
  }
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
    std::optional<std::string> damage;
    if (auto s = sessions_.find(*session_id); s != sessions_.end()) {
      if (auto l = s->second.links.find(*node_id); l != s->second.links.end()) {
        damage = l->second->damage();
      }
    }
    const auto st = handle->state->exit_status();
    failure_ = damage ? Error::execution(*damage)
                      : Error::execution(fmt::format(
                            "Python node {} exited ({}); its session was terminated", *node_id,
                            st ? exit_text(*handle->state, *st) : reason.debug()));
  }
  // The whole session goes: children, IPC threads, channels.
  if (auto r = co_await terminate_session(*session_id); !r) {
    LK_LOG(error, kExecutorTarget, "Failed to terminate session {}: {}", *session_id,
           r.error().message());
  }
}

}  // namespace larkspindle::multiprocess
