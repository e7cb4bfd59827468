#pragma once

// DockerSupport: the multiprocess executor's client of the local container engine (the Docker
// Engine API over a Unix socket, through base/http).
//
//   auto docker = co_await DockerSupport::create();          // never contacts more than /version
//   if (co_await (*docker)->check_availability()) {
//     auto id = co_await (*docker)->create_container("tts", "s1", config);
//     co_await (*docker)->start_container(*id);
//   }
//   co_await (*docker)->cleanup_session_containers("s1");    // stop + remove, found by label
//
// Contract:
// - Socket: DOCKER_HOST when it names a unix:// socket, else /var/run/docker.sock. Every request
//   has a 120 s limit except `wait_container`, which waits for the container's end.
// - Containers are named "{session}_{node}" and labelled larkspindle.node_id and
//   larkspindle.session_id; no list is kept, a session's containers are found by label.
// - The only host path a container gets besides the node's own volumes is the shared-memory
//   segment directory its IPC channels live in (never the host's whole /tmp or /dev).
// - No image is pulled or built: a missing image fails the create.
// - Failures are Execution errors: "Failed to create container: {}" and so on, with the
//   client's text inside (the engine's own message for an error status).
// - Thread safety: no mutable state; every operation may run concurrently.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "larkspindle/base/http.h"
#include "larkspindle/base/task.h"
#include "larkspindle/docker/docker_config.h"
#include "larkspindle/types/error.h"

namespace larkspindle::docker {

inline constexpr const char* kDefaultDockerSocket = "/var/run/docker.sock";
// Where the runtime's POSIX shared-memory segments live; the one directory a container shares.
inline constexpr const char* kIpcSegmentDir = "/dev/shm";

// What the runtime runs inside the container. Empty `cmd`: the image's own command.
struct ContainerCommand {
  std::vector<std::string> cmd;
  // "NAME=value" entries after the node's own environment.
  std::vector<std::string> env;
  // Standard input stays open for the first attach, which closes it when it is done writing.
  bool open_stdin = false;
  // The host's shared-memory files of this node (paths under /dev/shm): each is bound into the
  // container at the same path, so the container sees its own node's segments and no other
  // session's. Empty: the whole /dev/shm is bound.
  std::vector<std::string> shared_memory_files;
};

// The socket DOCKER_HOST names when it is unix://PATH, else the default socket.
std::string docker_socket_path();

// The body of POST /containers/create for this node.
nlohmann::json container_create_body(const std::string& node_id, const std::string& session_id,
                                     const DockerNodeConfig& config,
                                     const ContainerCommand& command = {});

// How a stopped container ended, as the engine reports it.
struct ContainerEndState {
  std::optional<std::int64_t> exit_code;
  bool oom_killed = false;  // its memory limit killed it
};

class DockerSupport {
 public:
  // `new`: binds the client to the socket and asks GET /version for the log only; an engine
  // that is down does not fail it (check_availability is the test).
  static base::Task<types::Result<std::shared_ptr<DockerSupport>>> create();

  // GET /_ping answered: true. Never an error.
  base::Task<bool> check_availability() const;
  // The new container's id.
  base::Task<types::Result<std::string>> create_container(std::string node_id,
                                                          std::string session_id,
                                                          DockerNodeConfig config,
                                                          ContainerCommand command = {}) const;
  base::Task<types::Result<void>> start_container(std::string container_id) const;
  base::Task<types::Result<void>> stop_container(std::string container_id,
                                                 std::int64_t timeout_secs) const;
  base::Task<types::Result<void>> remove_container(std::string container_id, bool force) const;
  // Stops (5 s) the running ones and force-removes every container labelled with the session,
  // in the engine's order. Every container is tried; the first failure is returned after the
  // others were handled. The ids removed, in order. With `node_id`, only that node's container
  // (the other nodes of a session may run on and be ended by their own executors).
  base::Task<types::Result<std::vector<std::string>>> cleanup_session_containers(
      std::string session_id, std::optional<std::string> node_id = std::nullopt) const;
  static void log_container_event(const std::string& container_id, const std::string& event,
                                  const std::string& details);

  // Attaches to the container's standard streams (stdin, stdout, stderr, multiplexed). Blocking:
  // run it on a thread of its own.
  types::Result<std::unique_ptr<base::HttpUpgraded>> attach_blocking(
      const std::string& container_id) const;
  // Waits, without a time limit, until the container has stopped; its exit code.
  base::Task<types::Result<std::int64_t>> wait_container(std::string container_id) const;
  // GET /containers/{id}/json: the exit code and whether the memory limit ended it.
  base::Task<types::Result<ContainerEndState>> inspect_end_state(std::string container_id) const;

  const std::string& socket_path() const { return socket_; }

 private:
  explicit DockerSupport(std::string socket) : socket_(std::move(socket)) {}
  struct Answer {
    int status = 0;
    std::string body;
  };
  // One request; a Transport error for a failure to reach the engine or an error status.
  base::Task<types::Result<Answer>> request(std::string method, std::string path,
                                            std::string body = {}, bool no_limit = false) const;
  base::Task<types::Result<void>> container_step(std::string id, std::string method,
                                                 std::string path, const char* verb,
                                                 const char* done, const char* event,
                                                 const char* details) const;
  // The same exchange, any status: the answer as the engine gave it.
  base::Task<types::Result<Answer>> exchange(std::string method, std::string path,
                                             std::string body = {}, bool no_limit = false) const;
  base::HttpRequest make_request(std::string method, const std::string& path,
                                 std::string body) const;

  std::string socket_;
};

}  // namespace larkspindle::docker
