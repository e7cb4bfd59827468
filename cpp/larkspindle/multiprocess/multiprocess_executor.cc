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
#include "larkspindle/multiprocess/child_start.h"
#include "larkspindle/multiprocess/container_launch.h"
#include "larkspindle/session/duration_text.h"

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
// What a damaged channel does to the node: the IPC layer's own failure, so every exchange and the
// node's failure name it the same way.
Error ipc_error(const std::string& damage) {
  return Error::execution(fmt::format("IPC error: {}", damage));
}
std::string exit_text(ChildState& state, const base::ExitStatus& st) {
  std::string text = st.to_string();
  if (auto line = state.last_stderr_line(); !line.empty()) text += ": " + line;
  return text;
}

// The interpreter that ran the child cannot import this package (it is not the environment
// the package is installed in): the child's last error line says so.
bool lacks_package(std::string_view line) {
  return line.find("No module named 'larkspindle'") != std::string_view::npos ||
         line.find("No module named 'larkspindle.") != std::string_view::npos;
}

// A child that exited before READY, with its status and last error line; when `interpreter`
// could not import the package, what to do about it.
Error exited_before_ready(const std::string& node_id, ChildState& child,
                          const base::ExitStatus& status, const std::string& interpreter) {
  const std::string line = child.last_stderr_line();
  std::string text = fmt::format("Python node {} exited before signalling READY ({})", node_id,
                                 exit_text(child, status));
  if (!interpreter.empty() && lacks_package(line)) {
    text += fmt::format(
        ": the interpreter \"{}\"{} cannot import larkspindle; set PYTHON_EXECUTABLE to a Python "
        "that has it installed (such as the bin/python of your virtual environment)",
        interpreter, interpreter.find('/') == std::string::npos ? " (found on PATH)" : "");
  }
  return Error::execution(std::move(text));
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

// ---- executor ------------------------------------------------------------------------------

MultiprocessExecutor::MultiprocessExecutor(MultiprocessConfig config,
                                           std::shared_ptr<HealthMonitor> health,
                                           base::Clock& clock)
    : config_(std::move(config)),
      clock_(clock),
      processes_(std::make_shared<ProcessManager>(config_)),
      channels_(ipc::IpcChannelRegistry::global()),
      health_(health ? std::move(health) : std::make_shared<HealthMonitor>()),
      env_manager_(make_env_manager(config_)) {}

std::shared_ptr<MultiprocessExecutor> MultiprocessExecutor::create(
    MultiprocessConfig config, std::shared_ptr<HealthMonitor> health, base::Clock& clock) {
  std::shared_ptr<MultiprocessExecutor> ex(
      new MultiprocessExecutor(std::move(config), std::move(health), clock));
  // Registered here, synchronously, so an exit can never happen before anyone listens.
  std::weak_ptr<MultiprocessExecutor> weak = ex;
  ex->processes_->on_exit([weak](std::uint32_t pid, const ExitReason& reason) {
    if (auto self = weak.lock()) self->on_child_exit(pid, reason);
  });
  ex->health_->add_handler([weak](const HealthEvent& event) {
    const auto* e = event.as<PipelineTerminated>();
    if (e == nullptr) return;
    LK_LOG(error, kExecutorTarget, "Pipeline {} terminated: node {} failed - {}", e->session_id,
           e->failed_node, e->reason);
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      if (auto it = self->sessions_.find(e->session_id); it != self->sessions_.end()) {
        it->second.status = "Failed: " + e->reason;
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

std::optional<std::chrono::steady_clock::time_point> MultiprocessExecutor::session_created_at(
    std::string_view session_id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.created_at;
}

std::size_t MultiprocessExecutor::unreported_exits() const {
  std::lock_guard lock(mu_);
  return children_.size();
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
  if (auto damage = link->damage()) return ipc_error(*damage);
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
  docker::DockerRequest docker_request;
  std::shared_ptr<docker::DockerSupport> docker;  // the container's engine; none: native
  std::vector<std::string> channels;              // made so far
  ProcessHandlePtr handle;
  std::string interpreter;  // what ran a native child ("python3", a path); empty: a container
  StartPhase phase = StartPhase::kSession;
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
  auto starting = run_start_phases(s);
  Result<void> r = co_await std::move(starting);
  if (!r) {
    LK_LOG(warn, kExecutorTarget, "Start-up of node {} failed in phase '{}': {}", s.node_id,
           start_phase_name(s.phase), r.error().message());
    if (s.handle) {
      // The child is gone by now, or going (start-up ended its session): its exit is reported
      // first, then the failed start-up, whichever way the exit was learnt.
      co_await report_start_exit(s.handle);
      health_->report(
          HealthEvent::now(InitializationFailed{s.handle->pid, s.node_id, r.error().text()}));
    }
    std::lock_guard lock(mu_);
    last_start_failure_ = StartFailure{s.phase, r.error()};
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

namespace {
StartPhase phase_of(ChildStartStep step) {
  switch (step) {
    case ChildStartStep::kChannels:
      return StartPhase::kChannels;
    case ChildStartStep::kSpawn:
      return StartPhase::kSpawn;
    case ChildStartStep::kReady:
      return StartPhase::kReady;
    case ChildStartStep::kLink:
      break;
  }
  return StartPhase::kLink;
}
}  // namespace

void MultiprocessExecutor::enter_phase(StartUp& s, StartPhase p) {
  s.phase = p;
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(s.session_id); it != sessions_.end()) {
    it->second.status = std::string(start_phase_name(p));
  }
}

// The node's session and the container decision, then the child's start-up sequence
// (child_start.h): channels, spawn, READY, link. Each phase releases what the earlier ones made
// when it fails.
base::Task<Result<void>> MultiprocessExecutor::run_start_phases(StartUp& s) {
  enter_phase(s, StartPhase::kSession);
  if (auto r = begin_session(s); !r) co_return r;
  enter_phase(s, StartPhase::kContainerDecision);
  if (auto r = co_await decide_container(s); !r) co_return r;
  auto starting = start_child(child_start_steps(s));
  auto started = co_await std::move(starting);
  if (!started) {
    auto failing = abandon_child_start(s, std::move(started.error()));
    co_return co_await std::move(failing);
  }
  health_->report(HealthEvent::now(ProcessReady{s.handle->pid, s.node_id}));
  register_link(s, std::move(started->link));
  co_return Result<void>{};
}

Result<void> MultiprocessExecutor::begin_session(StartUp& s) {
  std::lock_guard lock(mu_);
  node_context_ = s.context;
  if (sessions_.contains(s.session_id)) {
    return std::unexpected(
        Error::execution(fmt::format("Session {} already exists", s.session_id)));
  }
  SessionState& state = sessions_[s.session_id];
  state.session_id = s.session_id;
  state.created_at = std::chrono::steady_clock::now();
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

ChildStartSteps MultiprocessExecutor::child_start_steps(StartUp& s) {
  ChildStartSteps steps;
  steps.node_id = s.node_id;
  steps.session_id = s.session_id;
  steps.entering = [this, &s](ChildStartStep step) { enter_phase(s, phase_of(step)); };
  steps.channels = [this, &s] { return create_channels(s); };
  steps.spawn = [this, &s] { return spawn_child(s); };
  steps.ready_timeout_secs = config_.init_timeout_secs;
  ProgressSink progress;
  {
    std::lock_guard lock(mu_);
    progress = progress_;
  }
  steps.before_ready = [node_id = s.node_id, session_id = s.session_id, progress](
                           std::span<const std::uint8_t> raw,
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
  steps.serve_control = [node_id = s.node_id,
                         session_id = s.session_id](ipc::IpcSubscriber& control) {
    while (auto m = ipc::IpcChannelRegistry::receive_raw(control)) {
      handle_control_message(*m, session_id, node_id);
    }
  };
  steps.output_silence = kOutputSilence;
  steps.response_capacity = kResponseCapacity;
  steps.log_target = kExecutorTarget;
  return steps;
}

// Whatever fails from here until the child runs releases what was made: no segment is left.
Result<void> MultiprocessExecutor::abandon_start(StartUp& s, Error e) {
  for (const auto& n : s.channels) channels_->destroy_channel(n);
  std::lock_guard lock(mu_);
  sessions_.erase(s.session_id);
  return std::unexpected(std::move(e));
}

// The three channels, made afresh, and their ends, opened before the child exists.
Result<ChildEnds> MultiprocessExecutor::create_channels(StartUp& s) {
  // A native child gets segments sealed at their size; a container binds named ones.
  const ChildChannelSettings settings{config_.channel_capacity, config_.enable_backpressure,
                                      s.docker == nullptr};
  auto ends = create_child_channels(*channels_, s.session_id, s.node_id, settings, s.channels,
                                    kExecutorTarget);
  if (!ends) return ends;
  LK_LOG(debug, kExecutorTarget, "Pre-created IPC channels for node {}: {}, {}, {}", s.node_id,
         ends->input.channel, ends->output.channel, ends->control.channel);
  // The rings' pages, mapped into this process on the blocking pool while the child starts (it
  // maps its own): on the first lap each message would otherwise pay a page fault at this end.
  base::spawn_blocking([in = ends->input.publisher->service(),
                        out = ends->output.subscriber->service()] {
    (void)in->populate();
    (void)out->populate();
  }).detach();
  return ends;
}

// The child, native (in its managed environment when there is one) or in a container; listed in
// the session at once, so ending the session ends it whatever happens next.
base::Task<Result<ProcessHandlePtr>> MultiprocessExecutor::spawn_child(StartUp& s) {
  Result<ProcessHandlePtr> spawned = std::unexpected(Error::execution("not spawned"));
  if (s.docker) {
    // The container's image brings its own Python; a managed environment is a host folder.
    spawned =
        co_await spawn_in_container(s.docker, processes_, health_, s.docker_request.config,
                                    s.context.node_type, s.node_id, s.session_id, s.context.params);
  } else {
    if (env_manager_) co_await prepare_managed_env(s.context);
    s.interpreter = processes_->spawn_config().python_executable;
    spawned = co_await processes_->spawn_node_process(s.context.node_type, s.node_id, s.session_id,
                                                      s.context.params);
  }
  if (!spawned) co_return spawned;
  s.handle = *spawned;
  {
    std::lock_guard lock(mu_);
    children_[s.handle->pid] = StartedChild{s.node_id, s.session_id};
  }
  health_->report(HealthEvent::now(ProcessStarted{s.handle->pid, s.node_id}));
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(s.session_id); it != sessions_.end()) {
    it->second.processes[s.node_id] = s.handle;
    it->second.channels = s.channels;
  }
  co_return spawned;
}

// A failed child start: the error in this node's words, and nothing of the start left behind.
base::Task<Result<void>> MultiprocessExecutor::abandon_child_start(StartUp& s,
                                                                   ChildStartFailure f) {
  if (f.step == ChildStartStep::kChannels || f.step == ChildStartStep::kSpawn) {
    co_return abandon_start(s, std::move(*f.error));
  }
  Error e =
      Error::execution(fmt::format("Node {} failed to signal ready within timeout", s.node_id));
  if (f.step == ChildStartStep::kLink) {
    e = exit_before_ready(s).value_or(Error::execution(
        fmt::format("Failed to start the IPC thread of node {}: {}", s.node_id, f.error->text())));
  } else if (f.error) {
    e = exit_before_ready(s).value_or(*f.error);
  } else if (f.outcome->status == Registration::kExited) {
    e = exited_before_ready(s.node_id, *s.handle->state, *f.outcome->exit, s.interpreter);
  } else {
    LK_LOG(warn, kExecutorTarget, "Timeout waiting for READY signal from node {} after {} polls",
           s.node_id, f.outcome->polls);
  }
  // End the session at once so nothing of it stays behind (the reaction to the node's exit may
  // have begun that already; its containers are gone all the same).
  (void)co_await terminate_session(s.session_id);
  if (s.docker) {
    std::vector<std::string> own{s.node_id};
    co_await cleanup_containers(s.session_id, std::move(own));
  }
  co_return std::unexpected(std::move(e));
}

void MultiprocessExecutor::register_link(StartUp& s, std::shared_ptr<ChildExchange> link) {
  {
    auto& g = global_sessions();
    std::lock_guard glock(g.mu);
    g.sessions[s.session_id][s.node_id] = link;
  }
  LK_LOG(debug, kExecutorTarget, "IPC thread ready for node: {} (publishers created)", s.node_id);
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(s.session_id); it != sessions_.end()) {
    it->second.links[s.node_id] = std::move(link);
    LK_LOG(debug, kExecutorTarget, "Created IPC thread and channels for node {}", s.node_id);
  }
}

std::optional<Error> MultiprocessExecutor::exit_before_ready(const StartUp& s) {
  if (!s.handle) return std::nullopt;
  auto st = s.handle->state->exit_status();
  if (!st) return std::nullopt;
  return exited_before_ready(s.node_id, *s.handle->state, *st, s.interpreter);
}

std::optional<MultiprocessExecutor::StartFailure> MultiprocessExecutor::last_start_failure() const {
  std::lock_guard lock(mu_);
  return last_start_failure_;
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

// The exchange's own task (its arguments live in its frame).
base::Task<Result<std::size_t>> MultiprocessExecutor::process_runtime_data_streaming(
    RuntimeData input, std::optional<std::string> session_id,
    std::function<Result<void>(RuntimeData)> callback) {
  return exchange(std::move(input), std::move(session_id), std::move(callback), nullptr);
}

base::Task<Result<std::size_t>> MultiprocessExecutor::flush_streaming(
    std::optional<std::string> session_id, std::function<Result<void>(RuntimeData)> callback) {
  return exchange(std::nullopt, std::move(session_id), std::move(callback), nullptr);
}

base::Task<Result<std::size_t>> MultiprocessExecutor::process_runtime_data_streaming(
    RuntimeData input, std::optional<std::string> session_id, node::SuspendingOutput& output) {
  return exchange(std::move(input), std::move(session_id), nullptr, &output);
}

base::Task<Result<std::size_t>> MultiprocessExecutor::flush_streaming(
    std::optional<std::string> session_id, node::SuspendingOutput& output) {
  return exchange(std::nullopt, std::move(session_id), nullptr, &output);
}

base::Task<Result<std::size_t>> MultiprocessExecutor::exchange(
    std::optional<RuntimeData> input, std::optional<std::string> session_id,
    std::function<Result<void>(RuntimeData)> callback, node::SuspendingOutput* output) {
  std::shared_ptr<ChildExchange> link;
  std::string node_id, sid;
  {
    std::lock_guard lock(mu_);
    if (!node_context_) co_return std::unexpected(Error::execution("Node not initialized"));
    // A node stopped after a time-out (or whose child is gone) fails at once.
    if (failure_) co_return std::unexpected(*failure_);
    node_id = node_context_->node_id;
    if (session_id) {
      sid = std::move(*session_id);
    } else if (node_context_->session_id) {
      sid = *node_context_->session_id;
    } else {
      sid = fmt::format("default_{}", node_id);
    }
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
  const bool flushing = !input.has_value();
  const auto crashed = [&](const base::ExitStatus& st) {
    return Error::execution(
        fmt::format("Python node {} exited while {} ({})", node_id,
                    flushing ? "flushing at the end of its input" : "processing an input",
                    exit_text(*link->child(), st)));
  };
  if (auto st = link->child()->exit_status()) {
    if (auto damage = link->damage()) co_return std::unexpected(ipc_error(*damage));
    co_return std::unexpected(crashed(*st));
  }
  // No input: the end-of-stream request, answered like an input.
  ipc::Bytes frame = input ? ipc::runtime_data_to_wire(*input, sid) : ipc::encode_flush_frame(sid);
  LK_LOG(debug, kExecutorTarget, "[Multiprocess] Converted input data for node '{}': {} bytes",
         node_id, frame.size());
  // Each output becomes a value for the callback; one that does not decode fails the exchange,
  // a callback that fails stops it (with what it counted).
  std::size_t taken = 0;
  // The per-output trace lines are looked up once per exchange, not once per output.
  const bool tracing = base::log_enabled(base::LogLevel::kDebug, kExecutorTarget);
  FrameSink sink = [&](ipc::Bytes& data) -> base::Task<Result<bool>> {
    if (tracing) {
      LK_LOG(debug, kExecutorTarget, "[Multiprocess] Received OutputData from node '{}': {} bytes",
             node_id, data.size());
    }
    auto value = ipc::decode_ipc_output(data);
    if (!value) {
      LK_LOG(error, kExecutorTarget, "[Multiprocess] Undecodable output from node '{}': {}",
             node_id, value.error().text());
      co_return std::unexpected(std::move(value.error()));
    }
    if (tracing) {
      LK_LOG(debug, kExecutorTarget,
             "[Multiprocess] Converted to RuntimeData, invoking callback for node '{}'", node_id);
    }
    Result<void> cb;
    if (output != nullptr) {
      auto emitting = output->emit(std::move(*value));
      cb = co_await std::move(emitting);
    } else {
      cb = callback(std::move(*value));
    }
    if (!cb) {
      LK_LOG(debug, kExecutorTarget, "Callback stopped collection for node {} after {} outputs: {}",
             node_id, taken, cb.error().message());
      co_return false;
    }
    ++taken;
    if (tracing) {
      LK_LOG(debug, kExecutorTarget,
             "[Multiprocess] Callback succeeded for node '{}', total outputs: {}", node_id, taken);
    }
    co_return true;
  };
  LK_LOG(debug, kExecutorTarget, "[Multiprocess] Continuously collecting output from node '{}'",
         node_id);
  auto exchanging = link->exchange(std::move(frame), std::move(sink));
  ExchangeResult r = co_await std::move(exchanging);
  if (r) co_return r->count;
  switch (r.error().kind) {
    case ExchangeFailure::Kind::kSend:
      LK_LOG(error, kExecutorTarget, "[IPC Thread] Node '{}': Publish failed: {}", node_id,
             r.error().error.message());
      co_return std::unexpected(Error::execution(
          fmt::format("IPC send error: Publish failed: {}", r.error().error.message())));
    case ExchangeFailure::Kind::kChildExited:
      co_return std::unexpected(crashed(*r.error().exit));
    case ExchangeFailure::Kind::kChannelDamaged:
      LK_LOG(error, kExecutorTarget, "[Multiprocess] IPC error from node '{}': {}", node_id,
             r.error().error.text());
      co_return std::unexpected(ipc_error(r.error().error.text()));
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

void MultiprocessExecutor::stop_after_timeout(std::chrono::nanoseconds limit) {
  std::string sid;
  std::string node_id;
  ProcessHandlePtr handle;
  std::optional<SessionState> state;
  {
    std::lock_guard lock(mu_);
    if (!node_context_ || failure_) return;
    node_id = node_context_->node_id;
    sid = node_context_->session_id.value_or(fmt::format("default_{}", node_id));
    auto s = sessions_.find(sid);
    if (s == sessions_.end()) return;
    failure_ = Error::execution(fmt::format("Python node {} was stopped: a call timed out after {}",
                                            node_id, session::duration_text(limit)));
    if (auto p = s->second.processes.find(node_id); p != s->second.processes.end()) {
      handle = p->second;
    }
    // The session ends here, on purpose, before the kill: the stopped child's exit is not a
    // crash to react to.
    state = take_session_locked(sid);
    stopping_ = true;
  }
  LK_LOG(warn, kExecutorTarget,
         "Python node {}: a call timed out after {}; stopping its process (session {})", node_id,
         session::duration_text(limit), sid);
  // The child is still inside the abandoned call: it gets no grace, every later input would
  // wait behind it.
  if (handle && handle->child) (void)handle->child->kill();
  base::spawn([](std::shared_ptr<MultiprocessExecutor> self, std::string sid,
                 SessionState state) -> base::Task<void> {
    if (auto r = co_await self->end_session(sid, std::move(state)); !r) {
      LK_LOG(debug, kExecutorTarget, "Session {} after a time-out: {}", sid, r.error().message());
    }
    self->stopped_.notify_one();
  }(shared_from_this(), std::move(sid), std::move(*state)))
      .detach();
}

base::Task<void> MultiprocessExecutor::stopped() {
  bool stopping = false;
  {
    std::lock_guard lock(mu_);
    stopping = std::exchange(stopping_, false);
  }
  if (stopping) {
    co_await stopped_.notified();
  } else {
    (void)co_await cleanup();
  }
}

base::Task<void> MultiprocessExecutor::report_start_exit(ProcessHandlePtr handle) {
  if (handle->child && !handle->state->exit_status()) {
    // A child of a failed start-up has been stopped; its exit monitor records the exit soon, as
    // a rule. The wait only keeps the exit's report ahead of the failed start-up's, so it is
    // bounded: a child that takes longer to go does not hold up the start-up's error. (A
    // container's end comes from its watcher, once the container has been removed.)
    base::Notify::Waiter waiter(handle->state->exited);
    if (!handle->state->exit_status()) {
      (void)co_await base::timeout(2 * kStopGrace, waiter.wait(), clock_);
    }
  }
  const auto st = handle->state->exit_status();
  if (!st) {
    // Reported when it comes, by a task of its own: the node may drop this executor as soon as
    // its start-up has failed, and the report must still reach the node's health monitor.
    base::spawn(report_late_exit(weak_from_this(), health_, std::move(handle))).detach();
    co_return;
  }
  // Reported here or by the exit's reaction, whichever claims it; either way before the caller
  // reports the failed start-up.
  std::lock_guard reporting(exit_report_mu_);
  if (!claim_child(handle->pid)) co_return;
  health_->handle_process_exit(handle->pid, ExitReason::from_status(*st), std::nullopt,
                               std::nullopt);
}

base::Task<void> MultiprocessExecutor::report_late_exit(std::weak_ptr<MultiprocessExecutor> self,
                                                        std::shared_ptr<HealthMonitor> health,
                                                        ProcessHandlePtr handle) {
  // Every exit is recorded in the end (the exit monitor reaps the child, a container's watcher
  // learns its end), and recorded once: nothing to poll, no limit to give up at.
  std::optional<base::ExitStatus> st;
  while (!(st = handle->state->exit_status())) {
    base::Notify::Waiter waiter(handle->state->exited);
    if (!handle->state->exit_status()) co_await waiter.wait();
  }
  const ExitReason reason = ExitReason::from_status(*st);
  if (auto ex = self.lock()) {
    // The child's record goes with the report. Its session is gone, so the exit's reaction
    // leaves the child alone: this is the one report.
    std::lock_guard reporting(ex->exit_report_mu_);
    if (!ex->claim_child(handle->pid)) co_return;
    health->handle_process_exit(handle->pid, reason, std::nullopt, std::nullopt);
    co_return;
  }
  // The executor is gone, its records with it.
  health->handle_process_exit(handle->pid, reason, std::nullopt, std::nullopt);
}

std::optional<MultiprocessExecutor::StartedChild> MultiprocessExecutor::claim_child(
    std::uint32_t pid) {
  std::lock_guard lock(mu_);
  auto it = children_.find(pid);
  if (it == children_.end()) return std::nullopt;
  StartedChild c = std::move(it->second);
  children_.erase(it);
  return c;
}

std::optional<MultiprocessExecutor::SessionState> MultiprocessExecutor::take_session_locked(
    std::string_view session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  SessionState state = std::move(it->second);
  sessions_.erase(it);
  // A running node's child is ended on purpose from here on: no session lists it any more, and
  // its exit is not reported. A child still starting keeps its record: the failed start-up that
  // ends its session reports the exit itself (report_start_exit), whenever it comes.
  for (const auto& [node_id, handle] : state.processes) {
    if (state.links.contains(node_id)) children_.erase(handle->pid);
  }
  return state;
}

base::Task<Result<void>> MultiprocessExecutor::terminate_session(std::string session_id) {
  std::optional<SessionState> state;
  {
    // Out of the map before any child is signalled: the exit reaction then finds no session
    // listing the child, so an ended session's exits raise no events and no log lines.
    std::lock_guard lock(mu_);
    state = take_session_locked(session_id);
  }
  if (!state) {
    co_return std::unexpected(Error::execution(fmt::format("Session {} not found", session_id)));
  }
  co_return co_await end_session(std::move(session_id), std::move(*state));
}

base::Task<Result<void>> MultiprocessExecutor::end_session(std::string session_id,
                                                           SessionState state) {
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
    if (auto r = co_await processes_->terminate_process(handle, kStopGrace, clock_); !r && !first) {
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
  // Only the exit of a child that a starting or running session lists is reported, once: a
  // session that was ended (closed, stopped after a time-out, terminated after a crash) took its
  // children out of the map before signalling them. A start-up that fails reports its child's
  // exit itself (report_start_exit), before its failure when the exit comes in time, whichever
  // of the two sees it first.
  std::optional<std::string> node_id;
  std::optional<std::string> session_id;
  ProcessHandlePtr handle;
  {
    std::lock_guard lock(mu_);
    for (const auto& [sid, state] : sessions_) {
      for (const auto& [nid, h] : state.processes) {
        if (h->pid != pid) continue;
        node_id = nid;
        // Only a session that runs (its node linked after READY) is terminated for the exit.
        if (state.links.contains(nid)) session_id = sid;
        handle = h;
        break;
      }
      if (node_id) break;
    }
  }
  if (!node_id) {
    LK_LOG(debug, kExecutorTarget, "Process {} exited; no session lists it", pid);
    co_return;
  }
  {
    std::lock_guard reporting(exit_report_mu_);
    if (!claim_child(pid)) co_return;
    health_->handle_process_exit(pid, reason, node_id, session_id);
  }
  if (!session_id) {
    LK_LOG(debug, kExecutorTarget, "Node {} (PID {}) exited while starting", *node_id, pid);
    co_return;
  }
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
    // The first cause stays: a child killed at a call's time-out was stopped for that.
    if (!failure_)
      failure_ = damage ? ipc_error(*damage)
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
