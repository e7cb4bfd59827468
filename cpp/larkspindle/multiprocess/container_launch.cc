/*
 * Decides whether a node runs in a container, starts that container, and follows it to its end.
 * spawn_in_container creates it, attaches to its streams, starts it, feeds it the params, then
 * hands the connection to a detached thread that logs the output until the stream ends. That
 * thread fetches the exit code, raises health events and then reports the exit through the process
 * manager, so a container looks like any other child to the rest of the runtime. ChildState's
 * mutex guards the stderr tail and the status that this thread shares with others.
 */
#include "larkspindle/multiprocess/container_launch.h"

#include <fmt/format.h>

#include <thread>

#include "larkspindle/base/hash.h"
#include "larkspindle/base/json_writer.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/docker/attach_stream.h"
#include "larkspindle/ipc/shm_channel.h"
#include "larkspindle/multiprocess/multiprocess_executor.h"

namespace larkspindle::multiprocess {

using types::Error;
using types::Result;

namespace {

// Lines of standard error kept for each container: the 21st line pushes out the first.
constexpr std::size_t kStderrTail = 20;
// The interpreter inside the container: the image's own Python.
constexpr const char* kContainerPython = "python3";

// Turns the policy into an error (do not run the node) or false (run it without a container). It
// does not return true, so the caller needs to look only at whether there is an error.
Result<bool> apply_docker_fallback(const std::string& node_id, DockerFallbackPolicy policy) {
  switch (policy) {
    case DockerFallbackPolicy::kDeny:
      return std::unexpected(Error::execution(fmt::format(
          "Docker is unavailable for node '{}' and fallback is denied by policy. Possible "
          "causes:\n  1. The Docker daemon is not running: start it (or open the Docker desktop "
          "application).\n  2. Docker is not installed: install it.\n  3. Permission denied: add "
          "your user to the `docker` group, then log out and in again.\nSet "
          "docker_fallback_policy to Allow or AllowWithWarning to allow the native fallback.",
          node_id)));
    case DockerFallbackPolicy::kAllow:
      LK_LOG(debug, kExecutorTarget,
             "Docker unavailable for node '{}', falling back to native multiprocess execution",
             node_id);
      return false;
    case DockerFallbackPolicy::kAllowWithWarning:
      LK_LOG(
          warn, kExecutorTarget,
          "Docker unavailable for node '{}', falling back to native multiprocess execution. This "
          "may result in different behavior than Docker-isolated execution.",
          node_id);
      return false;
  }
  return false;
}

// A container that ended on its own (not stopped by its session's end): what the engine says of
// it becomes the node's container health events, before its exit is reported.
void report_container_end(docker::DockerSupport& docker, HealthMonitor& health,
                          const ProcessHandle& handle, const Result<std::int64_t>& code) {
  const std::string& id = handle.container_id;
  // Without an exit code the container counts as unhealthy, and the engine is not asked for more.
  if (!code) {
    health.report(HealthEvent::now(ContainerUnhealthy{id, handle.node_id}));
    return;
  }
  // Blocking is acceptable here because the caller is the container's own watcher thread, not a
  // task on the runtime.
  auto end = base::block_on(docker.inspect_end_state(id));
  if (!end) {
    LK_LOG(warn, kProcessTarget, "Container {} of node {} ended with code {}: {}", id,
           handle.node_id, *code, end.error().text());
    // With no end state to go by, the exit code alone decides: 0 raises no event, and another
    // value raises one.
    if (*code != 0) health.report(HealthEvent::now(ContainerUnhealthy{id, handle.node_id}));
    return;
  }
  // Both signs must be good. Code 137 with oom_killed set is unhealthy, and so is code 0 with
  // oom_killed set, where the exit code by itself would look like a normal end.
  const bool healthy = *code == 0 && !end->oom_killed;
  // A stopped container has no usage left to report.
  health.report(HealthEvent::now(
      ContainerHealthChecked{id, handle.node_id, healthy, std::nullopt, std::nullopt}));
  // The memory limit is the more exact cause, so it replaces ContainerUnhealthy instead of adding
  // to it: a killed container gives ContainerHealthChecked and ResourceLimitExceeded, a plain exit
  // with code 1 gives ContainerHealthChecked and ContainerUnhealthy.
  if (end->oom_killed) {
    health.report(
        HealthEvent::now(ResourceLimitExceeded{id, handle.node_id, ResourceType::kMemory, *code}));
  } else if (!healthy) {
    health.report(HealthEvent::now(ContainerUnhealthy{id, handle.node_id}));
  }
}

// Reads the container's output stream until it ends with the container, then learns its exit
// code.
void watch_container(std::shared_ptr<base::HttpUpgraded> conn, ProcessHandlePtr handle,
                     std::shared_ptr<docker::DockerSupport> docker,
                     const std::weak_ptr<ProcessManager>& manager,
                     const std::weak_ptr<HealthMonitor>& health) {
  // Stream 2 is standard error in the engine's attach framing. Its lines are logged as warnings
  // and also kept in the handle, under the lock because other threads can read the tail while the
  // container runs.
  docker::AttachStreamLines lines([&](int stream, std::string_view line) {
    if (stream == 2) {
      LK_LOG(warn, kProcessTarget, "[Process {}] {}: {}", handle->pid, handle->node_id, line);
      std::lock_guard lock(handle->state->mu);
      handle->state->stderr_tail.emplace_back(line);
      if (handle->state->stderr_tail.size() > kStderrTail) handle->state->stderr_tail.pop_front();
    } else {
      LK_LOG(debug, kProcessTarget, "[Process {}] {} stdout: {}", handle->pid, handle->node_id,
             line);
    }
  });
  // Each receive blocks until output arrives. An error and an empty chunk both mean the stream is
  // over, and both lead on to the exit code below, so a broken connection does not skip the exit
  // report.
  for (;;) {
    auto chunk = conn->recv_some();
    if (!chunk || chunk->empty()) break;
    lines.feed(*chunk);
  }
  lines.finish();
  base::ExitStatus status;
  auto code = base::block_on(docker->wait_container(handle->container_id));
  bool stopped_by_runtime = false;
  {
    // Session termination marks the handle before it stops the container.
    std::lock_guard lock(handle->state->mu);
    // A stop asked for by the session is no health problem, so it raises no events. The flag is
    // copied out under the lock, and the lock is released before the engine calls that follow.
    stopped_by_runtime = handle->state->status == "Stopping" || handle->state->status == "Stopped";
  }
  // Health events go out before finish_external below, so a handler sees why the container ended
  // before it sees the exit. The monitor may already be gone, in which case the events are skipped
  // and the exit is still reported.
  if (auto monitor = health.lock(); monitor && !stopped_by_runtime) {
    report_container_end(*docker, *monitor, *handle, code);
  }
  if (code) {
    // The engine's code is passed on as it stands: 137 is recorded as exit code 137 and is not
    // turned into a signal.
    status.code = static_cast<int>(*code);
  } else {
    // Gone before its code could be read (removed by the session's clean-up): it was ended.
    LK_LOG(debug, kProcessTarget, "{}", code.error().text());
    status.signal = 9;
  }
  // The manager may have been destroyed while the container ran. The exit is then recorded on the
  // handle directly, so whoever still holds the handle can learn of it.
  if (auto mgr = manager.lock()) {
    mgr->finish_external(handle, status);
  } else {
    ProcessManager::record_exit(*handle, status);
  }
}

// Attaches to the created container's streams (before the start, so no output is missed and
// the params find the input open), starts it, writes the params and closes its input.
base::Task<Result<std::shared_ptr<base::HttpUpgraded>>> attach_start_feed(
    std::shared_ptr<docker::DockerSupport> docker, std::string id, std::string params_text) {
  // Attaching and feeding use blocking socket calls, so each runs on a blocking-pool thread while
  // this coroutine is suspended.
  auto attach_job = base::spawn_blocking([docker, id] { return docker->attach_blocking(id); });
  auto attached = co_await attach_job.join();
  // Two layers can fail: first the pool job itself, then the attach that ran in it, which carries
  // the engine's own error.
  if (!attached) co_return std::unexpected(Error::execution("Failed to attach to container"));
  if (!*attached) co_return std::unexpected(attached->error());
  std::shared_ptr<base::HttpUpgraded> conn = std::move(**attached);
  if (auto started = co_await docker->start_container(id); !started) {
    // Only the connection is dropped here. Removing the container is left to spawn_in_container,
    // which knows it was created.
    conn->abort();
    co_return std::unexpected(started.error());
  }
  auto feed_job = base::spawn_blocking([conn, text = std::move(params_text)]() -> Result<void> {
    if (!text.empty()) {
      if (auto s = conn->send_all(text); !s) {
        return std::unexpected(
            Error::execution("Failed to write params to stdin: " + s.error().message));
      }
    }
    // Closes just the sending direction: the runner reads end of input after the params, while its
    // output keeps arriving on the same connection. This also happens when there are no params,
    // otherwise a runner reading its input to the end would wait forever.
    if (auto s = conn->shutdown_write(); !s) {
      return std::unexpected(
          Error::execution("Failed to close the container's input: " + s.error().message));
    }
    return {};
  });
  auto fed = co_await feed_job.join();
  if (!fed || !*fed) {
    conn->abort();
    // `fed` tells the layers apart: when the job ran, its own send or close error is returned,
    // otherwise a general text stands in.
    co_return std::unexpected(fed ? fed->error()
                                  : Error::execution("Failed to write params to stdin"));
  }
  co_return conn;
}

}  // namespace

// The same session and node give the same number each time. It is a hash and names no process on
// the host, so it serves for logs and look-ups but must not be signalled.
std::uint32_t container_pid(const std::string& session_id, const std::string& node_id) {
  std::string key = fmt::format("{}_{}", session_id, node_id);
  key.push_back(static_cast<char>(0xFF));
  return static_cast<std::uint32_t>(base::siphash13(0, 0, key));
}

base::Task<Result<DockerDecision>> decide_docker(std::shared_ptr<docker::DockerSupport> current,
                                                 const docker::DockerRequest& request,
                                                 const std::string& node_id,
                                                 DockerFallbackPolicy policy) {
  // Starts as "no container, keep what was given", so the early return and the fallback both hand
  // the caller's support back unchanged.
  DockerDecision d{false, current};
  if (!request.use_docker) co_return d;
  if (!d.support) {
    LK_LOG(debug, kExecutorTarget, "Docker mode requested, initializing Docker support...");
    auto made = co_await docker::DockerSupport::create();
    if (!made) {
      // `d.support` stays null after either failure in this block, so control falls through to the
      // fallback below, and a later node tries to create the support again if the caller passes
      // the null on.
      LK_LOG(warn, kExecutorTarget,
             "Failed to initialize Docker support: {}. Docker will not be available.",
             made.error().text());
    } else if (co_await (*made)->check_availability()) {
      LK_LOG(debug, kExecutorTarget, "Docker support initialized and daemon is responsive");
      d.support = std::move(*made);
    } else {
      LK_LOG(warn, kExecutorTarget,
             "Docker daemon is not responsive. Docker support will not be available.");
    }
    if (d.support) {
      // Just asked: the engine answered a moment ago.
      LK_LOG(debug, kExecutorTarget, "Docker is available for node '{}'", node_id);
      d.use_container = true;
      co_return d;
    }
  }
  if (!d.support) {
    LK_LOG(warn, kExecutorTarget,
           "Docker support not initialized for node '{}'. Applying fallback policy: {}", node_id,
           docker_fallback_policy_name(policy));
  } else if (co_await d.support->check_availability()) {
    // An existing support is asked again for each node, since the engine may have stopped since
    // the last one. If it does not answer, the support is still returned and a later node can find
    // the engine back.
    LK_LOG(debug, kExecutorTarget, "Docker is available for node '{}'", node_id);
    d.use_container = true;
    co_return d;
  } else {
    LK_LOG(warn, kExecutorTarget,
           "Docker daemon is not responsive for node '{}'. Applying fallback policy: {}", node_id,
           docker_fallback_policy_name(policy));
  }
  auto fallback = apply_docker_fallback(node_id, policy);
  if (!fallback) co_return std::unexpected(fallback.error());
  LK_LOG(debug, kExecutorTarget,
         "Using native multiprocess execution for node '{}' (Docker fallback applied)", node_id);
  co_return d;
}

base::Task<Result<ProcessHandlePtr>> spawn_in_container(
    std::shared_ptr<docker::DockerSupport> docker, std::shared_ptr<ProcessManager> processes,
    std::shared_ptr<HealthMonitor> health, const std::optional<docker::DockerNodeConfig>& config,
    std::string node_type, std::string node_id, std::string session_id, nlohmann::json params) {
  if (!config) {
    co_return std::unexpected(
        Error::execution("Docker mode enabled but no docker_config provided"));
  }
  // The config checks, the params text and the segment names come before create_container, so a
  // failure in any of them has no container to remove.
  if (auto v = docker::validate(*config); !v) co_return std::unexpected(v.error());
  LK_LOG(debug, kExecutorTarget, "Spawning Docker container for node '{}' with config: {}", node_id,
         docker::debug_text(*config));
  LK_LOG(info, kProcessTarget, "Spawning Docker container for node {} ({})", node_id, node_type);
  std::string params_text;
  try {
    // Null params become an empty text: nothing is written and the input is just closed. Other
    // params, an empty object included, are sent as JSON.
    params_text = params.is_null() ? std::string() : base::json_to_string(params);
  } catch (const std::exception& e) {
    co_return std::unexpected(Error::execution(fmt::format(
        "Failed to write params to stdin: params of node {} are not JSON: {}", node_id, e.what())));
  }
  docker::ContainerCommand command;
  command.cmd.emplace_back(kContainerPython);
  for (auto& a : processes->runner_args(node_type, node_id, session_id)) {
    command.cmd.push_back(std::move(a));
  }
  // The runner finds this runtime's segments through its namespace.
  command.env.push_back(fmt::format("{}={}", ipc::kIpcNamespaceEnv, ipc::ipc_namespace()));
  // Without an open standard input the params written by attach_start_feed would have no reader.
  command.open_stdin = true;
  // Only this node's three segments go into the container.
  for (const auto& channel :
       {ipc::input_channel_name(session_id, node_id), ipc::output_channel_name(session_id, node_id),
        ipc::control_channel_name(session_id, node_id)}) {
    auto segment = ipc::segment_name(channel);
    if (!segment) co_return std::unexpected(segment.error());
    command.shared_memory_files.push_back(std::string(docker::kIpcSegmentDir) + *segment);
  }

  auto created = co_await docker->create_container(node_id, session_id, *config, command);
  if (!created) co_return std::unexpected(created.error());
  // A reference into `created`, which lives in this coroutine's frame and so stays valid across
  // the awaits below.
  const std::string& id = *created;
  auto connected = co_await attach_start_feed(docker, id, std::move(params_text));
  if (!connected) {
    // A failed start leaves nothing behind.
    Error failure = connected.error();
    (void)co_await docker->remove_container(id, true);
    co_return std::unexpected(std::move(failure));
  }
  std::shared_ptr<base::HttpUpgraded> conn = std::move(*connected);

  auto handle = std::make_shared<ProcessHandle>();
  handle->node_id = node_id;
  handle->node_type = node_type;
  handle->session_id = session_id;
  handle->started_at = std::chrono::steady_clock::now();
  handle->pid = container_pid(session_id, node_id);
  handle->state = std::make_shared<ChildState>();
  handle->container_id = id;
  // Adopted before the watcher thread starts: a container that ends at once would otherwise reach
  // finish_external before the manager knew its handle.
  processes->adopt(handle);
  // The thread shares ownership of the connection, the handle and the Docker support, as it can
  // outlive this call. It gets weak pointers to the manager and the monitor, so a long-running
  // container does not keep those two alive.
  std::thread(watch_container, conn, handle, docker, std::weak_ptr<ProcessManager>(processes),
              std::weak_ptr<HealthMonitor>(health))
      .detach();
  LK_LOG(info, kProcessTarget, "Docker container {} started for node {}", id, node_id);
  co_return handle;
}

// The ids are taken by value because a coroutine keeps its parameters in its frame, where
// references to a caller's strings could dangle after the first suspension.
base::Task<void> cleanup_session_containers(std::shared_ptr<docker::DockerSupport> docker,
                                            std::string session_id, std::string node_id) {
  // No support means no container was started through it, so there is nothing to look for and
  // nothing to log.
  if (!docker) co_return;
  LK_LOG(info, kExecutorTarget, "Cleaning up Docker containers for session: {}", session_id);
  auto removed = co_await docker->cleanup_session_containers(session_id, node_id);
  if (!removed) {
    LK_LOG(error, kExecutorTarget,
           "Failed to clean up Docker containers for session {}: {}. This may leave orphaned "
           "containers that require manual cleanup.",
           session_id, removed.error().text());
    co_return;
  }
  if (removed->empty()) {
    LK_LOG(debug, kExecutorTarget, "No Docker containers found for session {} to clean up",
           session_id);
    co_return;
  }
  for (const auto& id : *removed) {
    LK_LOG(info, kExecutorTarget, "Removed Docker container: {} from session {}", id, session_id);
  }
  LK_LOG(info, kExecutorTarget, "Cleaned up {} Docker containers for session {}", removed->size(),
         session_id);
}

}  // namespace larkspindle::multiprocess
