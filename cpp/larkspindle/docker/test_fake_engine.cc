/*
 * Stands up an HTTP server on a fresh Unix socket and points DOCKER_HOST at it for as long as a
 * FakeEngine lives.
 */
#include "larkspindle/docker/test_fake_engine.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

namespace larkspindle::docker {

ScopedDockerHost::ScopedDockerHost(const std::string& value) {
  if (const char* old = std::getenv("DOCKER_HOST")) old_ = old;
  ::setenv("DOCKER_HOST", value.c_str(), 1);
}

ScopedDockerHost::~ScopedDockerHost() {
  if (old_) {
    ::setenv("DOCKER_HOST", old_->c_str(), 1);
  } else {
    ::unsetenv("DOCKER_HOST");
  }
}

std::string temp_engine_socket(const char* what) {
  static std::atomic<int> n{0};
  return fmt::format("/tmp/lk-docker-{}-{}-{}.sock", what, ::getpid(), ++n);
}

std::string path_of(const base::TestHttpRequest& request) {
  return request.target.substr(0, request.target.find('?'));
}

FakeEngine::FakeEngine(Route route) {
  const std::string path = temp_engine_socket("fake");
  // The server goes up before DOCKER_HOST names it. Members are destroyed in reverse order, so the
  // variable is restored before the server goes away.
  server = base::TestHttpServer::on_unix_socket(path, std::move(route));
  host = std::make_unique<ScopedDockerHost>("unix://" + path);
}

}  // namespace larkspindle::docker
