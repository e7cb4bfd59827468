#pragma once

// A recording stand-in for the container engine in tests: a loopback Unix-socket HTTP server
// answering by route, with DOCKER_HOST pointed at it for its lifetime. For exact assertions on
// what the client sends; real container behaviour is tested against a real engine.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "larkspindle/base/test_http_server.h"

namespace larkspindle::docker {

// Sets DOCKER_HOST for a scope, restoring what was there (or its absence) after.
class ScopedDockerHost {
 public:
  explicit ScopedDockerHost(const std::string& value);
  ~ScopedDockerHost();
  ScopedDockerHost(const ScopedDockerHost&) = delete;
  ScopedDockerHost& operator=(const ScopedDockerHost&) = delete;

 private:
  std::optional<std::string> old_;
};

// A fresh socket path under /tmp that nothing listens on.
std::string temp_engine_socket(const char* what);

// The request's path without its query.
std::string path_of(const base::TestHttpRequest& request);

struct FakeEngine {
  using Route = std::function<void(const base::TestHttpRequest&, base::TestHttpResponder&)>;
  explicit FakeEngine(Route route);

  std::unique_ptr<base::TestHttpServer> server;
  std::unique_ptr<ScopedDockerHost> host;
};

}  // namespace larkspindle::docker
