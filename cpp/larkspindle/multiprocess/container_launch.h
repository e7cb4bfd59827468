#pragma once

// The container side of Python node start-up and session termination.
//
// A node asks for a container with "use_docker": true and a "docker_config" in its params (or
// its context metadata). `decide_docker` settles whether it gets one: the shared DockerSupport
// is made on first use and kept only when the engine answers; without an answering engine the
// executor's fallback policy decides (run natively, with a log, or fail with Deny).
//
// `spawn_in_container` then runs the node's runner inside a container: the runner module with
// the node's arguments as the command, this runtime's IPC namespace in the environment, and the
// node's own three shared-memory segment files (bound at their /dev/shm paths) as the only host
// paths it shares besides the volumes of its settings. The node's params travel on
// the container's standard input (attached before the start and closed after the params), never
// on its command line or environment. The same attach stream carries the runner's output to the
// log and ends with the container, whose exit then reaches the handle's ChildState and the
// manager's exit callbacks exactly as a child's exit would. A failure after the container was
// created removes it again, so a failed start leaves nothing behind.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "larkspindle/base/task.h"
#include "larkspindle/docker/container_engine_client.h"
#include "larkspindle/docker/docker_config.h"
#include "larkspindle/multiprocess/health_monitor.h"
#include "larkspindle/multiprocess/multiprocess_config.h"
#include "larkspindle/multiprocess/process_manager.h"
#include "larkspindle/types/error.h"

namespace larkspindle::multiprocess {

struct DockerDecision {
  bool use_container = false;
  // The support to keep for later nodes (the one given, or one made now); null when none.
  std::shared_ptr<docker::DockerSupport> support;
};

// Not asked for: no container, no log. Asked for: the shared support (made when `current` is
// null), the engine's answer, and the fallback policy when it cannot serve.
base::Task<types::Result<DockerDecision>> decide_docker(
    std::shared_ptr<docker::DockerSupport> current, const docker::DockerRequest& request,
    const std::string& node_id, DockerFallbackPolicy policy);

// Validates the config, then creates, attaches, starts and feeds the node's container. The
// handle is adopted by `processes` (its pid derived from the session and node ids). The errors
// are the settings' and the engine's own texts ("Docker mode enabled but no docker_config
// provided", "Memory limit too low: 511MB. Minimum: 512MB", "Failed to create container: ...").
// A container that later ends on its own (not stopped by its session's end) is inspected, and
// `health` (when given) gets ContainerHealthChecked, then ResourceLimitExceeded (its memory limit
// killed it) or ContainerUnhealthy (any other unclean end), before its exit is reported.
base::Task<types::Result<ProcessHandlePtr>> spawn_in_container(
    std::shared_ptr<docker::DockerSupport> docker, std::shared_ptr<ProcessManager> processes,
    std::shared_ptr<HealthMonitor> health, const std::optional<docker::DockerNodeConfig>& config,
    std::string node_type, std::string node_id, std::string session_id, nlohmann::json params);

// Session termination's container part: stops and removes the session's container of the
// node and logs the outcome; never fails the termination. Only the node's own container: the
// session's other nodes have executors of their own, and a crash of this node must not take
// their containers down.
base::Task<void> cleanup_session_containers(std::shared_ptr<docker::DockerSupport> docker,
                                            std::string session_id, std::string node_id);

// The process id a container-backed node is known by: the low 32 bits of SipHash-1-3 (both keys
// zero) over "{session}_{node}" followed by the byte 0xFF.
std::uint32_t container_pid(const std::string& session_id, const std::string& node_id);

}  // namespace larkspindle::multiprocess
