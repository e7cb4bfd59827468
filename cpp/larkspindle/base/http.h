#pragma once

// HTTP client over libcurl.
//
//   HttpRequest req("https://api.example.test/v1/chat", "POST");
//   req.headers = {{"Content-Type", "application/json"}};
//   req.body = payload;
//   auto stream = co_await http_stream(std::move(req));     // resolves with status + headers
//   while (auto chunk = co_await stream->next_chunk()) {     // body pieces as they arrive
//     if (!*chunk) break;                                    // clean end
//     feed(**chunk);
//   }
//
// All transfers run on one dedicated thread driving a curl multi handle, so no runtime worker
// ever blocks on the network. Results reach the awaiting tasks through base channels.
//
// - HTTP and HTTPS only (also for redirects); TLS peers are always verified (`ca_file` adds
//   trust anchors, e.g. for a private registry).
// - HTTP/2 is used over TLS when the server offers it; `HttpVersion::kHttp11` forces HTTP/1.1.
// - Proxies come from the environment (http_proxy, https_proxy, no_proxy, ...), as libcurl reads
//   them.
// - A status of 4xx or 5xx is a response, not an error: callers decide what it means.
// - Cancellation: dropping an HttpStream, or cancelling the task that awaits a request, stops
//   the transfer and closes its connection.
// - Back-pressure: when the consumer of a stream falls `stream_capacity` chunks behind, the
//   transfer pauses until it catches up.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/clock.h"
#include "larkspindle/base/task.h"

namespace larkspindle::base {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of the named header, compared without regard to ASCII case.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// The standard reason phrase of a status ("Too Many Requests" for 429); empty when unknown.
std::string_view http_reason_phrase(int status);
// "429 Too Many Requests" (just the number when the phrase is unknown).
std::string http_status_text(int status);

// `text` as one URL component (a path segment or a query value): every byte other than
// A-Z a-z 0-9 - . _ ~ becomes %XX.
std::string url_encode_component(std::string_view text);

enum class HttpVersion {
  kDefault,  // HTTP/2 over TLS when the server agrees, HTTP/1.1 otherwise
  kHttp11,   // HTTP/1.1 only
};

struct HttpRequest {
  HttpRequest() = default;
  explicit HttpRequest(std::string url_text, std::string method_text = "GET")
      : method(std::move(method_text)), url(std::move(url_text)) {}

  std::string method = "GET";  // any token; "HEAD" asks for no body
  std::string url;
  HttpHeaders headers;  // names are tokens; values must not hold CR, LF or NUL
  // Names of headers the client adds on its own (such as "Accept") to leave out of the request;
  // names are tokens. A header named in `headers` is still sent.
  std::vector<std::string> omit_headers;
  std::string body;     // sent when non-empty, or always for POST/PUT/PATCH
  Duration timeout{0};  // whole transfer, body included; 0: no limit
  Duration connect_timeout = std::chrono::seconds(30);
  bool follow_redirects = true;
  int max_redirects = 10;
  HttpVersion version = HttpVersion::kDefault;
  // Non-empty: connect to this Unix socket; the URL's host then only names the Host header
  // (e.g. "http://localhost/v1.43/containers/json" for a container engine).
  std::string unix_socket;
  std::string ca_file;  // extra trust anchors (PEM) for TLS
  // Body chunks buffered for a slow consumer before the transfer pauses.
  std::size_t stream_capacity = 16;
  // Largest body read_all (and so http_send) accepts before giving up with kTransfer, so a
  // misbehaving server cannot exhaust memory; 0: no limit. Streams read chunk by chunk are not
  // limited.
  std::size_t max_body_bytes = 0;
};

struct HttpError {
  enum class Kind {
    kInvalidRequest,    // bad URL, scheme, method or header
    kConnect,           // name resolution or connection failed
    kTimeout,           // the total or connect timeout ran out
    kTls,               // handshake or certificate verification failed
    kTooManyRedirects,  // more than max_redirects
    kCancelled,         // the transfer was cancelled
    kTransfer,          // anything else during the exchange (reset, bad framing, ...)
  };
  Kind kind = Kind::kTransfer;
  std::string message;  // libcurl's description, e.g. "Operation timed out after 200 ms ..."
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;        // of the final response (after redirects)
  std::string effective_url;  // the URL that answered
  int http_version = 0;       // 10, 11, 20 or 30

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct HttpResponse : HttpResponseHead {
  std::string body;
};

namespace detail {
struct HttpTransfer;
}  // namespace detail

// A response whose body is still arriving. Move-only; one task reads it at a time. Dropping it
// (or cancel()) stops the transfer.
class HttpStream {
 public:
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  const HttpResponseHead& head() const { return head_; }
  int status() const { return head_.status; }
  std::optional<std::string_view> header(std::string_view name) const { return head_.header(name); }

  // The next piece of the body as it arrived; std::nullopt at the clean end; an error when the
  // transfer failed (timeout, reset, cancel). Cancel-safe.
  Task<HttpResult<std::optional<std::string>>> next_chunk();
  // The rest of the body (at most the request's max_body_bytes; beyond that the transfer is
  // cancelled and the result is a kTransfer error).
  Task<HttpResult<std::string>> read_all();
  // Stops the transfer; next_chunk then reports kCancelled after the chunks already received.
  void cancel();

 private:
  friend Task<HttpResult<HttpStream>> http_stream(HttpRequest request);
  HttpStream(std::shared_ptr<detail::HttpTransfer> transfer, Receiver<std::string> body,
             HttpResponseHead head);

  std::shared_ptr<detail::HttpTransfer> transfer_;
  Receiver<std::string> body_;
  HttpResponseHead head_;
  std::size_t max_body_bytes_ = 0;
};

// Starts the request; resolves once the final response's status and headers have arrived.
Task<HttpResult<HttpStream>> http_stream(HttpRequest request);
// The whole exchange: resolves with the complete body.
Task<HttpResult<HttpResponse>> http_send(HttpRequest request);

inline Task<HttpResult<HttpResponse>> http_get(std::string url, HttpHeaders headers = {}) {
  HttpRequest req(std::move(url));
  req.headers = std::move(headers);
  return http_send(std::move(req));
}

inline Task<HttpResult<HttpResponse>> http_post(std::string url, std::string body,
                                                HttpHeaders headers = {}) {
  HttpRequest req(std::move(url), "POST");
  req.body = std::move(body);
  req.headers = std::move(headers);
  return http_send(std::move(req));
}

// ---- connections taken over after the response head ---------------------------------------

// A plain-HTTP connection (http:// or a Unix socket, never TLS) on which the server switched
// protocols after its response head: "101 Switching Protocols", or a 2xx that hands the raw
// connection over, as container engines answer an attach. From then on both sides speak raw
// bytes. The request goes out whole (head and body); the head of the answer is parsed here and
// whatever arrived after it is the first data `recv_some` returns.
//
// Blocking: run it on a thread of its own or on the blocking pool. `abort` may be called from
// any thread and wakes a blocked `recv_some` (which then reports the end).
class HttpUpgraded {
 public:
  ~HttpUpgraded();
  HttpUpgraded(const HttpUpgraded&) = delete;
  HttpUpgraded& operator=(const HttpUpgraded&) = delete;

  const HttpResponseHead& head() const { return head_; }
  int status() const { return head_.status; }
  // Writes every byte, waiting while the peer's buffer is full.
  HttpResult<void> send_all(std::string_view bytes);
  // Ends our direction: the peer reads end-of-file, our reading stays open.
  HttpResult<void> shutdown_write();
  // Waits for data: some bytes, an empty string at the peer's end, or an error.
  HttpResult<std::string> recv_some();
  // Ends both directions now.
  void abort();

 private:
  friend HttpResult<std::unique_ptr<HttpUpgraded>> http_upgrade_blocking(HttpRequest request);
  HttpUpgraded() = default;
  void* easy_ = nullptr;  // the CURL handle that owns the connection
  int fd_ = -1;
  HttpResponseHead head_;
  std::string pending_;  // bytes received after the head, not yet returned
};

// Connects (request.connect_timeout), sends the request and reads the answer's head within
// request.timeout (0: no limit). Any status is returned as a connection: the caller reads an
// error's body with recv_some. Only methods, headers and URLs `http_send` accepts; https:// is
// refused (kInvalidRequest).
HttpResult<std::unique_ptr<HttpUpgraded>> http_upgrade_blocking(HttpRequest request);

}  // namespace larkspindle::base
