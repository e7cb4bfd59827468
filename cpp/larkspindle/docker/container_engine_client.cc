/*
 * Drives a local container engine over its Unix socket: builds the JSON describing a container,
 * sends HTTP requests and turns the answers into results, log lines and errors. The awaited
 * operations go through request, which makes an error of any status from 400 up, on top of
 * exchange, which fails only when no answer arrives; the session listing uses exchange directly so
 * that it can retry. Attaching takes a blocking path of its own over an upgraded connection and
 * shares make_request with the others. Cleanup finds containers by the labels written at creation,
 * so both places must agree on them.
 */
#include "larkspindle/docker/container_engine_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "larkspindle/base/env.h"
#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/json_writer.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/time.h"

namespace larkspindle::docker {

using base::field;
using types::Error;
using types::Result;
using namespace std::chrono_literals;

namespace {

// The engine API version spoken: every operation used here exists in it, and both Docker (20.10
// and later) and Podman's compatible service serve it.
constexpr const char* kApiPrefix = "/v1.41";
constexpr auto kRequestLimit = 120s;
constexpr std::int64_t kCleanupStopSecs = 5;
// Counts the first request too: 3 means one listing and at most two repeats.
constexpr int kListTries = 3;
constexpr auto kListRetryPause = 100ms;
// With noexec nothing stored on these mounts can be executed, and writes beyond 64 MiB on a mount
// fail.
constexpr const char* kTmpfsOptions = "rw,noexec,nosuid,size=64m";

std::string list_text(const std::vector<std::string>& items) {
  return base::json_to_string(nlohmann::json(items));
}

// cpu_cores × 1e9 in single precision, truncated toward zero (saturating instead of overflowing).
std::int64_t nano_cpus(float cores) {
  // 1.5 cores give 1500000000. NaN and out-of-range products are sorted out before the cast,
  // because converting such a float to an integer is undefined behaviour.
  const float product = cores * 1e9f;
  if (std::isnan(product)) return 0;
  // The constant is 2^63, one more than the largest int64, so equality has to saturate as well.
  if (product >= 9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::max();
  if (product <= -9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(product);
}

// The engine's message from an error body ({"message": "..."}), else the body itself.
std::string engine_message(const std::string& body) {
  // The type of "message" is tested before it is read, since get<std::string>() throws on any
  // other JSON type.
  if (auto j = base::parse_json(body); j && j->is_object()) {
    if (auto m = j->find("message"); m != j->end() && m->is_string()) return m->get<std::string>();
  }
  // Trailing line breaks are dropped so that the text fits at the end of a one-line error.
  std::string text = body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// This Transport error is the inner one: the public operations that return a Result put its text
// into an Execution error of their own.
Error status_error(int status, const std::string& body) {
  return Error::transport(
      fmt::format("Docker responded with status code {}: {}", status, engine_message(body)));
}

}  // namespace

std::string docker_socket_path() {
  if (const auto host = base::env_text("DOCKER_HOST")) {
    std::string_view v(*host);
    if (v.starts_with("unix://") && v.size() > 7) return std::string(v.substr(7));
  }
  return kDefaultDockerSocket;
}

// Works from its arguments alone and contacts nothing, so the result can be examined without an
// engine. Empty capability, GPU and command lists leave their keys out, and the engine's or
// image's defaults then apply.
nlohmann::json container_create_body(const std::string& node_id, const std::string& session_id,
                                     const DockerNodeConfig& config,
                                     const ContainerCommand& command) {
  const SecurityConfig& sec = config.security;
  nlohmann::json host = nlohmann::json::object();
  // Shifting by 20 turns MiB into bytes: 512 becomes 536870912. A value of 0 is sent as 0, which
  // the engine takes as no memory limit.
  host["Memory"] = static_cast<std::int64_t>(config.memory_mb << 20);
  host["NanoCpus"] = nano_cpus(config.cpu_cores);
  host["ShmSize"] = static_cast<std::int64_t>(config.shm_size_mb << 20);
  if (!sec.cap_drop.empty()) host["CapDrop"] = sec.cap_drop;
  if (!sec.cap_add.empty()) host["CapAdd"] = sec.cap_add;
  if (!sec.security_opt.empty()) {
    std::vector<std::string> opts = sec.security_opt;
    if (sec.enable_apparmor && !sec.apparmor_profile.empty()) {
      opts.push_back("apparmor=" + sec.apparmor_profile);
    }
    host["SecurityOpt"] = std::move(opts);
  }
  host["ReadonlyRootfs"] = sec.read_only_rootfs;
  std::vector<std::string> binds;
  // None of these binds carries a mode suffix, so the engine mounts them read-write and the
  // container can write into the segments as well as read them.
  if (command.shared_memory_files.empty()) {
    binds.push_back(fmt::format("{}:{}", kIpcSegmentDir, kIpcSegmentDir));
  } else {
    for (const auto& f : command.shared_memory_files) binds.push_back(fmt::format("{}:{}", f, f));
  }
  for (const auto& v : config.volumes) {
    binds.push_back(v.read_only ? fmt::format("{}:{}:ro", v.host_path, v.container_path)
                                : fmt::format("{}:{}", v.host_path, v.container_path));
  }
  host["Binds"] = std::move(binds);
  // Only a read-only root needs these mounts; with a writable root the same paths can already be
  // written in the container's own layer.
  if (sec.read_only_rootfs && !sec.tmpfs_mounts.empty()) {
    nlohmann::json tmpfs = nlohmann::json::object();
    for (const auto& p : sec.tmpfs_mounts) tmpfs[p] = kTmpfsOptions;
    host["Tmpfs"] = std::move(tmpfs);
  }
  if (!config.gpu_devices.empty()) {
    // Capabilities is a list of alternatives, each itself a list of capabilities needed together,
    // hence [["gpu"]]. The explicit array() calls keep the JSON library from having to choose
    // between array and object for nested braces.
    nlohmann::json req = {
        {"Driver", "nvidia"},
        {"Capabilities", nlohmann::json::array({nlohmann::json::array({"gpu"})})}};
    // "all" anywhere in the list wins: ["0", "all"] asks for every device. Count and DeviceIDs are
    // set in separate branches because the engine rejects a request that carries both.
    if (std::find(config.gpu_devices.begin(), config.gpu_devices.end(), "all") !=
        config.gpu_devices.end()) {
      req["Count"] = -1;
    } else {
      req["DeviceIDs"] = config.gpu_devices;
    }
    host["DeviceRequests"] = nlohmann::json::array({std::move(req)});
  }

  // PYTHONUNBUFFERED makes Python write its output at once, so lines reach an attached reader
  // while the process runs instead of when a buffer fills. The order is fixed entries, node
  // entries, command entries; duplicate names are not merged here.
  std::vector<std::string> env{"NODE_ID=" + node_id, "SESSION_ID=" + session_id,
                               "PYTHONUNBUFFERED=1"};
  for (const auto& [k, v] : config.env_vars) env.push_back(fmt::format("{}={}", k, v));
  for (const auto& e : command.env) env.push_back(e);

  nlohmann::json body = nlohmann::json::object();
  // A configured base image wins and python_version is then ignored; otherwise a version of "3.11"
  // selects python:3.11.
  body["Image"] = config.base_image ? *config.base_image : "python:" + config.python_version;
  body["Env"] = std::move(env);
  body["User"] = sec.user + ":" + sec.group;
  // cleanup_session_containers filters on exactly these two keys. Renaming one here alone would
  // leave containers that no cleanup finds.
  body["Labels"] = {{"larkspindle.node_id", node_id}, {"larkspindle.session_id", session_id}};
  body["HostConfig"] = std::move(host);
  if (!command.cmd.empty()) body["Cmd"] = command.cmd;
  // StdinOnce has the engine close the container's input when the first attached client is done,
  // so the process sees end of file. No Tty is requested, which is why the output arrives in
  // frames that tell stdout from stderr.
  if (command.open_stdin) {
    body["OpenStdin"] = true;
    body["StdinOnce"] = true;
    body["AttachStdin"] = true;
    body["AttachStdout"] = true;
    body["AttachStderr"] = true;
  }
  return body;
}

// ---- client ---------------------------------------------------------------------------------

base::HttpRequest DockerSupport::make_request(std::string method, const std::string& path,
                                              std::string body) const {
  // The host name only completes the URL, as the connection goes to the Unix socket. Callers must
  // percent-encode ids and names in the path before passing it, since it is appended as it stands.
  base::HttpRequest req(std::string("http://localhost") + kApiPrefix + path, std::move(method));
  req.unix_socket = socket_;
  // The Upgrade header that attach_blocking sends belongs to HTTP/1.1 and has no place in HTTP/2.
  req.version = base::HttpVersion::kHttp11;
  req.follow_redirects = false;
  req.timeout = kRequestLimit;
  req.max_body_bytes = 64u << 20;
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
  }
  return req;
}

base::Task<Result<DockerSupport::Answer>> DockerSupport::request(std::string method,
                                                                 std::string path, std::string body,
                                                                 bool no_limit) const {
  auto res = co_await exchange(std::move(method), std::move(path), std::move(body), no_limit);
  // Statuses below 400 pass as success. That includes 304, which the engine gives for starting a
  // running container or stopping a stopped one, so repeating those calls does no harm.
  if (res && res->status >= 400) {
    co_return std::unexpected(status_error(res->status, res->body));
  }
  co_return res;
}

base::Task<Result<DockerSupport::Answer>> DockerSupport::exchange(std::string method,
                                                                  std::string path,
                                                                  std::string body,
                                                                  bool no_limit) const {
  base::HttpRequest req = make_request(std::move(method), path, std::move(body));
  // A duration of zero stands for no limit; wait_container needs it because its answer may take as
  // long as the container runs.
  if (no_limit) req.timeout = base::Duration(0);
  auto res = co_await base::http_send(std::move(req));
  // Only a failure to get an answer ends here. An error status is still an answer and is returned
  // with its body.
  if (!res) {
    co_return std::unexpected(Error::transport(
        fmt::format("error reaching the engine at {}: {}", socket_, res.error().message)));
  }
  co_return Answer{res->status, std::move(res->body)};
}

base::Task<Result<std::shared_ptr<DockerSupport>>> DockerSupport::create() {
  LK_LOG(info, kDockerTarget, "Initializing Docker support");
  const std::string socket = docker_socket_path();
  // The 108 bytes include the terminating NUL, so the longest usable path has 107 characters.
  if (socket.empty() || socket.size() >= 108) {  // sockaddr_un's path limit
    const std::string why = fmt::format("invalid Unix socket path \"{}\"", socket);
    LK_LOG(error, kDockerTarget, "Failed to connect to Docker daemon: {}", why);
    co_return std::unexpected(
        Error::execution(fmt::format("Failed to connect to Docker: {}", why)));
  }
  // The constructor is private, so make_shared could not call it; the object is created here and
  // handed to the shared_ptr directly.
  std::shared_ptr<DockerSupport> self(new DockerSupport(socket));
  LK_LOG(info, kDockerTarget, "Successfully connected to Docker daemon");
  auto version = co_await self->request("GET", "/version");
  if (!version) {
    LK_LOG(warn, kDockerTarget, "Could not retrieve Docker version info: {}",
           version.error().text());
  } else {
    auto j = base::parse_json(version->body);
    // Covers a body that is not JSON as well as a missing or non-string key, so an unusual answer
    // costs only the version text in the log.
    const auto text = [&](const char* key) -> std::string {
      if (j && j->is_object()) {
        if (auto it = j->find(key); it != j->end() && it->is_string())
          return it->get<std::string>();
      }
      return "unknown";
    };
    LK_LOG(info, kDockerTarget, "Docker daemon version: {}, API version: {}", text("Version"),
           text("ApiVersion"));
  }
  co_return self;
}

base::Task<bool> DockerSupport::check_availability() const {
  // An unreachable engine and an error status both end as false; the difference shows only in the
  // log.
  auto r = co_await request("GET", "/_ping");
  if (!r) {
    LK_LOG(warn, kDockerTarget, "Docker daemon not responding: {}", r.error().text());
    co_return false;
  }
  LK_LOG(debug, kDockerTarget, "Docker daemon is available");
  co_return true;
}

// The arguments are taken by value because the coroutine suspends at the request, and references
// to a caller's temporaries could be dangling when it resumes.
base::Task<Result<std::string>> DockerSupport::create_container(std::string node_id,
                                                                std::string session_id,
                                                                DockerNodeConfig config,
                                                                ContainerCommand command) const {
  LK_LOG(info, kDockerTarget, "Creating Docker container for node", field("node_id", node_id),
         field("session_id", session_id));
  // Session "s1" and node "tts" give "s1_tts". The engine refuses a name already in use, so a
  // second create for the same pair fails until the earlier container is removed.
  const std::string name = fmt::format("{}_{}", session_id, node_id);
  const SecurityConfig& sec = config.security;
  LK_LOG(info, kDockerTarget, "Applying container security hardening", field("node_id", node_id),
         field("cap_drop", list_text(sec.cap_drop)), field("cap_add", list_text(sec.cap_add)),
         field("read_only_rootfs", sec.read_only_rootfs), field("user", sec.user));
  nlohmann::json body = container_create_body(node_id, session_id, config, command);
  LK_LOG(debug, kDockerTarget, "Host security configuration applied",
         field("read_only_rootfs", sec.read_only_rootfs),
         field("cap_drop", list_text(sec.cap_drop)), field("cap_add", list_text(sec.cap_add)),
         field("security_opt", list_text(sec.security_opt)));
  LK_LOG(debug, kDockerTarget, "Added {} bind for the shared-memory IPC channels", kIpcSegmentDir);
  for (const auto& v : config.volumes) {
    LK_LOG(debug, kDockerTarget, "Added custom volume mount", field("host_path", v.host_path),
           field("container_path", v.container_path), field("read_only", v.read_only));
  }
  LK_LOG(info, kDockerTarget, "IPC bind configured: {} (shared-memory segments)", kIpcSegmentDir);
  if (sec.read_only_rootfs && !sec.tmpfs_mounts.empty()) {
    LK_LOG(debug, kDockerTarget, "Configured tmpfs mounts for writable areas",
           field("tmpfs_mounts", list_text(sec.tmpfs_mounts)));
  }
  if (!config.gpu_devices.empty()) {
    LK_LOG(debug, kDockerTarget, "Configuring GPU device passthrough for NVIDIA",
           field("gpu_devices", list_text(config.gpu_devices)));
    // Repeats the test made in container_create_body, for the log alone: ["0", "1"] is logged as
    // 2. Keep the two in step.
    const bool all = std::find(config.gpu_devices.begin(), config.gpu_devices.end(), "all") !=
                     config.gpu_devices.end();
    LK_LOG(
        info, kDockerTarget, "Configured NVIDIA GPU device passthrough",
        field("gpu_count", all ? std::string("all") : std::to_string(config.gpu_devices.size())));
  } else {
    LK_LOG(debug, kDockerTarget, "No GPU devices requested, skipping GPU configuration");
  }
  // Only the number of entries: values may be secrets.
  LK_LOG(debug, kDockerTarget, "Container configuration prepared",
         field("image", body["Image"].get<std::string>()), field("env_vars", body["Env"].size()),
         field("memory_mb", config.memory_mb), field("cpu_cores", plain_f32(config.cpu_cores)));
  LK_LOG(debug, kDockerTarget, "Configuring container to run as non-root user",
         field("user", body["User"].get<std::string>()));

  auto r = co_await request("POST", "/containers/create?name=" + base::url_encode_component(name),
                            base::json_to_string(body));
  std::string id;
  if (r) {
    auto j = base::parse_json(r->body);
    if (j && j->is_object() && j->contains("Id") && (*j)["Id"].is_string()) {
      id = (*j)["Id"].get<std::string>();
    }
    // A successful status without a usable id is turned into an error here, so that it takes the
    // same logging and return path as a refused request.
    if (id.empty()) {
      r = std::unexpected(
          Error::transport("the engine's answer holds no container id: " + r->body));
    }
  }
  if (!r) {
    LK_LOG(error, kDockerTarget, "Failed to create container", field("container_name", name),
           field("error", r.error().text()));
    co_return std::unexpected(
        Error::execution(fmt::format("Failed to create container: {}", r.error().text())));
  }
  LK_LOG(info, kDockerTarget, "Container created successfully", field("container_id", id),
         field("container_name", name));
  log_container_event(id, "created", "Node: " + node_id);
  co_return id;
}

// The shared tail of start, stop and remove: one request, then the error log and text
// ("Failed to {verb} container: {}") or the success log ("Container {done} successfully") and
// the container event.
base::Task<Result<void>> DockerSupport::container_step(std::string id, std::string method,
                                                       std::string path, const char* verb,
                                                       const char* done, const char* event,
                                                       const char* details) const {
  // verb, done, event and details are plain pointers read after this suspension, so they must
  // point to text that outlives the call, as the string literals passed by the callers do.
  auto r = co_await request(std::move(method), std::move(path));
  if (!r) {
    LK_LOG(error, kDockerTarget, "Failed to {} container", verb, field("container_id", id),
           field("error", r.error().text()));
    co_return std::unexpected(
        Error::execution(fmt::format("Failed to {} container: {}", verb, r.error().text())));
  }
  LK_LOG(info, kDockerTarget, "Container {} successfully", done, field("container_id", id));
  log_container_event(id, event, details);
  co_return Result<void>{};
}

base::Task<Result<void>> DockerSupport::start_container(std::string id) const {
  LK_LOG(info, kDockerTarget, "Starting container", field("container_id", id));
  // id is copied rather than moved, because the path argument reads it in the same call and the
  // order in which arguments are evaluated is not fixed.
  co_return co_await container_step(id, "POST",
                                    "/containers/" + base::url_encode_component(id) + "/start",
                                    "start", "started", "started", "Container is now running");
}

base::Task<Result<void>> DockerSupport::stop_container(std::string id,
                                                       std::int64_t timeout_secs) const {
  LK_LOG(info, kDockerTarget, "Stopping container", field("container_id", id),
         field("timeout", timeout_secs));
  const auto t = static_cast<std::int32_t>(timeout_secs);
  // The engine asks the process to stop, waits t seconds and then kills it, answering only
  // afterwards. Keep timeout_secs well below the 120 s request limit, or the request can end
  // before the stop does.
  co_return co_await container_step(
      id, "POST", fmt::format("/containers/{}/stop?t={}", base::url_encode_component(id), t),
      "stop", "stopped", "stopped", "Container stopped successfully");
}

base::Task<Result<void>> DockerSupport::remove_container(std::string id, bool force) const {
  LK_LOG(info, kDockerTarget, "Removing container", field("container_id", id),
         field("force", force));
  // v=true also deletes the container's anonymous volumes, while named volumes and host paths
  // stay. With force=true the engine kills a container that is still running instead of refusing
  // to remove it.
  co_return co_await container_step(id, "DELETE",
                                    fmt::format("/containers/{}?v=true&force={}&link=false",
                                                base::url_encode_component(id), force),
                                    "remove", "removed", "removed",
                                    "Container removed from system");
}

base::Task<Result<std::vector<std::string>>> DockerSupport::cleanup_session_containers(
    std::string session_id, std::optional<std::string> node_id) const {
  LK_LOG(info, kDockerTarget, "Cleaning up containers for session",
         field("session_id", session_id));
  nlohmann::json labels = nlohmann::json::array({"larkspindle.session_id=" + session_id});
  if (node_id) labels.push_back("larkspindle.node_id=" + *node_id);  // label filters all apply
  // For session "s1" and node "tts" this is
  // {"label":["larkspindle.session_id=s1","larkspindle.node_id=tts"]}, percent-encoded below
  // because it travels in the query.
  const nlohmann::json filters = {{"label", std::move(labels)}};
  // all=true is essential: by default the engine lists running containers only, and stopped ones
  // would never be removed.
  const std::string path =
      "/containers/json?all=true&size=false&filters=" + base::url_encode_component(filters.dump());
  // An engine can fail a listing that meets a container half-removed (it reads each container's
  // state after picking it): a server error is asked again, a few times, before it counts.
  auto listed = co_await exchange("GET", path);
  // Uses exchange because request would already have turned the 5xx into an error without a status
  // to test. A transport failure or a 4xx ends the loop at once, since the first condition or the
  // second no longer holds.
  for (int tries = 1; listed && listed->status >= 500 && tries < kListTries; ++tries) {
    co_await base::sleep(kListRetryPause);
    listed = co_await exchange("GET", path);
  }
  if (listed && listed->status >= 400) {
    listed = std::unexpected(status_error(listed->status, listed->body));
  }
  std::optional<nlohmann::json> items;
  if (listed) {
    auto j = base::parse_json(listed->body);
    if (j && j->is_array()) {
      // An empty array is a valid answer: the loop below does nothing and the result is an empty
      // list, not an error.
      items = std::move(*j);
    } else {
      listed = std::unexpected(Error::transport("the engine's container list is not a JSON array"));
    }
  }
  if (!listed) {
    LK_LOG(error, kDockerTarget, "Failed to list containers", field("session_id", session_id),
           field("error", listed.error().text()));
    co_return std::unexpected(
        Error::execution(fmt::format("Failed to list containers: {}", listed.error().text())));
  }
  // Every container is tried, so one that cannot be stopped does not keep the others alive;
  // the first failure is the answer.
  std::vector<std::string> removed;
  std::optional<Error> first;
  for (const auto& item : *items) {
    if (!item.is_object() || !item.contains("Id") || !item["Id"].is_string()) continue;
    const std::string id = item["Id"].get<std::string>();
    if (id.empty()) continue;
    // In a listing State is a plain string, unlike the object that inspect_end_state reads.
    // Containers in other states, such as created or exited, skip the stop and go straight to the
    // forced removal.
    if (item.contains("State") && item["State"] == "running") {
      LK_LOG(debug, kDockerTarget, "Stopping running container before removal",
             field("container_id", id));
      if (auto s = co_await stop_container(id, kCleanupStopSecs); !s) {
        // Later failures do not replace the first one; container_step has already logged each of
        // them.
        if (!first) first = s.error();
        continue;
      }
    }
    if (auto r = co_await remove_container(id, true); !r) {
      if (!first) first = r.error();
      continue;
    }
    removed.push_back(id);
  }
  // A failure hides the ids already removed from the caller, but those removals stand. Calling
  // again is fine, as the new listing holds only what is left.
  if (first) co_return std::unexpected(std::move(*first));
  LK_LOG(info, kDockerTarget, "Session cleanup completed", field("session_id", session_id),
         field("containers_removed", removed.size()));
  co_return removed;
}

void DockerSupport::log_container_event(const std::string& container_id, const std::string& event,
                                        const std::string& details) {
  LK_LOG(info, kDockerTarget, "Docker container event", field("container_id", container_id),
         field("event", event), field("details", details));
}

Result<std::unique_ptr<base::HttpUpgraded>> DockerSupport::attach_blocking(
    const std::string& id) const {
  // The query does not ask for logs, so output written before the attach is not replayed. Attach
  // between create_container and start_container to receive everything from the first byte.
  base::HttpRequest req = make_request("POST",
                                       "/containers/" + base::url_encode_component(id) +
                                           "/attach?stream=1&stdin=1&stdout=1&stderr=1",
                                       {});
  // Replaces the whole header list, which loses nothing because a request without a body gets no
  // Content-Type from make_request.
  req.headers = {{"Connection", "Upgrade"}, {"Upgrade", "tcp"}};
  req.timeout = kRequestLimit;  // for the answer's head; the stream itself has no limit
  auto up = base::http_upgrade_blocking(std::move(req));
  if (!up) {
    return std::unexpected(Error::execution(
        fmt::format("Failed to attach to container {}: error reaching the engine at {}: {}", id,
                    socket_, up.error().message)));
  }
  // 101 is the answer to an accepted upgrade; with 200 the engine switches to the raw stream
  // without the upgrade handshake. With any other status the connection carries an ordinary error
  // body.
  if ((*up)->status() != 101 && (*up)->status() != 200) {
    std::string body;
    // Only to end the request: the error body is read whether or not the half-close worked.
    (void)(*up)->shutdown_write();
    // Ends when recv_some yields nothing, on an empty chunk, or once more than 65536 bytes are
    // held. The size is tested before appending, so the text can exceed that mark by up to one
    // chunk.
    while (auto chunk = (*up)->recv_some()) {
      if (chunk->empty() || body.size() > std::size_t{64} * 1024) break;
      body += *chunk;
    }
    return std::unexpected(Error::execution(
        fmt::format("Failed to attach to container {}: Docker responded with status code {}: {}",
                    id, (*up)->status(), engine_message(body))));
  }
  // Ownership of the open connection passes to the caller.
  return std::move(*up);
}

base::Task<Result<std::int64_t>> DockerSupport::wait_container(std::string id) const {
  // Without a condition in the query the engine waits for "not running", which already holds for a
  // container that was created but not started. Call this after start_container, or it returns at
  // once.
  auto r = co_await request("POST", "/containers/" + base::url_encode_component(id) + "/wait", {},
                            /*no_limit=*/true);
  if (!r) {
    co_return std::unexpected(
        Error::execution(fmt::format("Failed to wait for container {}: {}", id, r.error().text())));
  }
  auto j = base::parse_json(r->body);
  if (!j || !j->is_object() || !j->contains("StatusCode") || !(*j)["StatusCode"].is_number()) {
    co_return std::unexpected(Error::execution(
        fmt::format("Failed to wait for container {}: unexpected answer {}", id, r->body)));
  }
  // A non-zero exit code is a normal result here; errors are kept for a wait that could not be
  // carried out or understood.
  co_return (*j)["StatusCode"].get<std::int64_t>();
}

}  // namespace larkspindle::docker

namespace larkspindle::docker {

base::Task<Result<ContainerEndState>> DockerSupport::inspect_end_state(std::string id) const {
  auto r = co_await request("GET", "/containers/" + base::url_encode_component(id) + "/json");
  if (!r) {
    co_return std::unexpected(
        Error::execution(fmt::format("Failed to inspect container {}: {}", id, r.error().text())));
  }
  auto j = base::parse_json(r->body);
  // Points into j and owns nothing, so j must stay alive and unchanged until the last field has
  // been read.
  const nlohmann::json* state = nullptr;
  if (j && j->is_object()) {
    if (auto it = j->find("State"); it != j->end() && it->is_object()) state = &*it;
  }
  if (state == nullptr) {
    co_return std::unexpected(Error::execution(
        fmt::format("Failed to inspect container {}: unexpected answer {}", id, r->body)));
  }
  ContainerEndState end;
  // A missing or non-integer code leaves exit_code empty, which callers can tell from a real 0.
  // The engine also reports 0 while a container is still running, so ask only after it has
  // stopped.
  if (auto it = state->find("ExitCode"); it != state->end() && it->is_number_integer()) {
    end.exit_code = it->get<std::int64_t>();
  }
  // The exit code alone cannot show this: a process killed for memory typically ends with 137 (128
  // + signal 9), the same as after any other SIGKILL.
  if (auto it = state->find("OOMKilled"); it != state->end() && it->is_boolean()) {
    end.oom_killed = it->get<bool>();
  }
  co_return end;
}

}  // namespace larkspindle::docker
