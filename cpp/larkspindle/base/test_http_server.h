#pragma once

// A small HTTP/1.1 server for tests: listens on 127.0.0.1 (an ephemeral port) or on a Unix
// socket, and hands every request to a handler on a thread of its own. One request per
// connection ("Connection: close"). Handlers answer whole (`respond`) or stream a chunked body
// (`start_chunked` / `send_chunk` / `finish`), e.g. server-sent events, and can see a client
// that went away. Never binds anything but loopback.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace larkspindle::base {

using TestHeaders = std::vector<std::pair<std::string, std::string>>;

struct TestHttpRequest {
  std::string method;
  std::string target;   // as sent: "/path?q" (or an absolute URL when sent to a proxy)
  std::string version;  // "HTTP/1.1"
  TestHeaders headers;
  std::string body;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

class TestHttpResponder {
 public:
  // A whole response with Content-Length. Returns false when the client is gone.
  bool respond(int status, std::string_view body, const TestHeaders& headers = {});
  // A chunked response: the head now, then any number of chunks, then the end.
  bool start_chunked(int status, const TestHeaders& headers = {});
  bool send_chunk(std::string_view data);
  bool finish();
  // Bytes exactly as given (for malformed responses).
  bool write_raw(std::string_view bytes);

  // True once a write failed because the peer closed the connection, or the server stops.
  bool client_gone() const { return gone_ || stopping_->load(); }
  // Sleeps up to `d`, returning early (false) when the server is stopping.
  bool pause(std::chrono::milliseconds d) const;
  // Waits up to `limit` for the client to close the connection (without sending anything);
  // true, and the client counts as gone, when it did.
  bool wait_client_closed(std::chrono::milliseconds limit);

 private:
  friend class TestHttpServer;
  TestHttpResponder(int fd, const std::atomic<bool>* stopping) : fd_(fd), stopping_(stopping) {}
  int fd_;
  const std::atomic<bool>* stopping_;
  bool gone_ = false;
};

class TestHttpServer {
 public:
  using Handler = std::function<void(const TestHttpRequest&, TestHttpResponder&)>;

  // Listens on 127.0.0.1 with a port chosen by the system.
  explicit TestHttpServer(Handler handler);
  // Listens on a Unix socket at `path` (removed first if present, and again on stop).
  static std::unique_ptr<TestHttpServer> on_unix_socket(std::string path, Handler handler);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string url(std::string_view path = "/") const;
  const std::string& socket_path() const { return socket_path_; }

  // Every request received so far, in arrival order.
  std::vector<TestHttpRequest> requests() const;
  std::size_t request_count() const;
  // Handlers that saw their client go away (a write failed).
  std::size_t clients_gone() const;
  // Waits until `n` handlers saw their client go away.
  bool wait_for_clients_gone(std::size_t n, std::chrono::milliseconds limit) const;

  void stop();

 private:
  struct UnixTag {};
  TestHttpServer(UnixTag, std::string path, Handler handler);
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::string socket_path_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<TestHttpRequest> requests_;
  std::size_t clients_gone_ = 0;
};

}  // namespace larkspindle::base
