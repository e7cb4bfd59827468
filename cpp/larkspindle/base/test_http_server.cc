/*
 * A blocking HTTP server for tests: one thread polls the listening socket and gives each accepted
 * connection a thread of its own, which parses a single request, records it, runs the handler and
 * closes the socket. The handler answers through a responder that writes straight to that socket
 * and remembers when the peer has gone. The connection threads share the lists of open sockets,
 * workers and requests under mu_, and cv_ announces each finished handler. Shutdown relies on
 * stopping_ plus a pipe that wakes the polling thread, and it joins that thread before it touches
 * the workers.
 */
#include "larkspindle/base/test_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "larkspindle/base/text.h"

namespace larkspindle::base {
namespace {

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      // A code outside the list, 503 for one, still gets a well-formed status line; clients go by
      // the number, not the phrase.
      return "Status";
  }
}

// `framing` is inserted as it stands, so it must be complete header lines, each with its own CRLF.
// The blank line that ends the head is added here, so the body or the first chunk can follow
// directly.
std::string head_text(int status, const TestHeaders& headers, std::string_view framing) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
  for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
  out += framing;
  out += "Connection: close\r\n\r\n";
  return out;
}

// Reads one request; false on a malformed request or a closed connection.
bool read_request(int fd, TestHttpRequest& req) {
  std::string data;
  char buf[8192];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    // Request methods start with a capital letter, so the first byte is enough to tell. data[0]
    // exists because recv returned at least one byte.
    if (!std::isupper(static_cast<unsigned char>(data[0]))) {
      // Not HTTP (e.g. a TLS handshake): answer in plain HTTP so the client fails at once.
      constexpr std::string_view kBad =
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(fd, kBad.data(), kBad.size(), MSG_NOSIGNAL);
      return false;
    }
    // The whole buffer is searched again after each recv, since the four-byte terminator may
    // arrive split between two of them.
    head_end = data.find("\r\n\r\n");
    if (data.size() > (1u << 20)) return false;
  }
  // The view stops before the blank line, so the last header line has no CRLF after it. It points
  // into `data`, which must stay unchanged while the head is parsed; the request gets copies.
  std::string_view head(data.data(), head_end);
  auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving the target "/a" (two bytes from 4) and
  // the version from 7. With a single space both searches find the same one, and the line is
  // refused.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = request_line.substr(sp2 + 1);
  // line_end is the CRLF before the next header line, or npos after the last one. It moves on
  // before the colon check, so skipping a line without a colon cannot stall the loop.
  while (line_end != std::string_view::npos) {
    const auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    const auto line = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // A client that sends this header may hold its body back until the interim answer arrives, so
  // the answer has to go out before the body is read.
  if (auto expect = req.header("Expect"); expect && ascii_iequals(*expect, "100-continue")) {
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ::send(fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
  }
  std::size_t length = 0;
  if (auto cl = req.header("Content-Length")) length = std::stoul(*cl);
  // The recv that completed the head may have brought the start of the body too; the loop below
  // fetches only what is still lacking.
  req.body = data.substr(head_end + 4);
  while (req.body.size() < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  // Cuts off bytes received beyond the declared length. Without a Content-Length the length is 0
  // and the body ends up empty.
  req.body.resize(length);
  return true;
}

}  // namespace

std::optional<std::string> TestHttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Sends everything, going on after partial sends. Once a send has failed, gone_ stays set and
// later writes return false without touching the socket.
bool TestHttpResponder::write_raw(std::string_view bytes) {
  if (gone_) return false;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
    // SIGPIPE, which would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      gone_ = true;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool TestHttpResponder::respond(int status, std::string_view body, const TestHeaders& headers) {
  return write_raw(
             head_text(status, headers, fmt::format("Content-Length: {}\r\n", body.size()))) &&
         write_raw(body);
}

bool TestHttpResponder::start_chunked(int status, const TestHeaders& headers) {
  return write_raw(head_text(status, headers, "Transfer-Encoding: chunked\r\n"));
}

bool TestHttpResponder::send_chunk(std::string_view data) {
  // An empty chunk would be encoded as "0\r\n\r\n", the very bytes finish() sends to end the body,
  // so nothing is written.
  if (data.empty()) return !client_gone();
  // The size is in hexadecimal and counts the data without its CRLF: 26 bytes are announced as
  // "1a".
  return write_raw(fmt::format("{:x}\r\n{}\r\n", data.size(), data));
}

bool TestHttpResponder::finish() { return write_raw("0\r\n\r\n"); }

bool TestHttpResponder::pause(std::chrono::milliseconds d) const {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping_->load()) return false;
    // Sleeps in slices of at most 5 ms, so a stop is noticed soon even during a long pause.
    std::this_thread::sleep_for(
        std::min<std::chrono::milliseconds>(d, std::chrono::milliseconds(5)));
  }
  return true;
}

bool TestHttpResponder::wait_client_closed(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!stopping_->load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    // Polls for at most 20 ms at a time so that stopping_ is looked at again between rounds.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 20)));
    if (n > 0) {
      char c;
      // Readable can mean data or end of stream. Peeking tells them apart without consuming
      // anything: 0 is the end of the peer's stream, while EAGAIN and EINTR just lead to another
      // round.
      const ssize_t r = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
        gone_ = true;
        return true;
      }
      if (r > 0) return false;  // the client sent more data: not closed
    }
  }
  return false;
}

TestHttpServer::TestHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below learns which one it was.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error(fmt::format("bind/listen failed: {}", std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last: the loop uses the listening socket and the pipe from its first step.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestHttpServer::TestHttpServer(UnixTag, std::string path, Handler handler)
    : handler_(std::move(handler)), socket_path_(std::move(path)) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero, hence >=; the copy below takes size() + 1 bytes.
  if (socket_path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  ::unlink(socket_path_.c_str());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error(fmt::format("bind/listen failed: {}", std::strerror(errno)));
  }
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  acceptor_ = std::thread([this] { accept_loop(); });
}

std::unique_ptr<TestHttpServer> TestHttpServer::on_unix_socket(std::string path, Handler handler) {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<TestHttpServer>(
      new TestHttpServer(UnixTag{}, std::move(path), std::move(handler)));
}

TestHttpServer::~TestHttpServer() { stop(); }

// `path` is appended as given and should begin with a slash. A server on a Unix socket keeps port_
// at 0 and is reached through socket_path() instead.
std::string TestHttpServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void TestHttpServer::accept_loop() {
  for (;;) {
    // The poll has no timeout; the pipe is what lets stop() end it when no client connects.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || stopping_.load()) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held across both insertions, so the socket is listed before its worker can reach the locked
    // erase at the end of serve().
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestHttpServer::serve(int fd) {
  TestHttpRequest req;
  if (read_request(fd, req)) {
    {
      // Recorded before the handler runs, so a test can see a request whose handler is still busy.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    TestHttpResponder responder(fd, &stopping_);
    handler_(req, responder);
    // Reads gone_ rather than client_gone(), which is also true when the server is merely
    // stopping.
    if (responder.gone_) {
      std::lock_guard lock(mu_);
      ++clients_gone_;
    }
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  // Erased and closed under one lock: otherwise stop() could shut down a descriptor number that
  // the system had already given to something else.
  std::erase(open_fds_, fd);
  ::close(fd);
}

std::vector<TestHttpRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t TestHttpServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::size_t TestHttpServer::clients_gone() const {
  std::lock_guard lock(mu_);
  return clients_gone_;
}

bool TestHttpServer::wait_for_clients_gone(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Returns at once if the count is already reached; at the time limit the answer is the
  // condition's last value.
  return cv_.wait_for(lock, limit, [&] { return clients_gone_ >= n; });
}

void TestHttpServer::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop(). A handler
  // must not call this, as its own thread is among those joined.
  if (stopping_.exchange(true)) return;
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(wake_pipe_[1], &byte, 1);
  // Once the accepting thread has ended, no worker or socket can be added behind the steps below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Unblock handlers waiting on their client.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Moved out so the joins happen without mu_, which each worker needs to finish serve().
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
}

}  // namespace larkspindle::base
