/*
 * Runs HTTP exchanges over libcurl in two ways: as coroutines fed by one background thread, and as
 * a blocking call that hands back a raw connection. http_stream validates the request, stores the
 * sending ends of two channels in a shared HttpTransfer and queues it for CurlDriver. The driver's
 * thread runs libcurl, whose callbacks push first the response head and then body chunks, while
 * HttpStream pulls them out at the other end. Cancel and resume travel back as queued commands, so
 * the curl handles of these transfers are touched by that thread alone. The blocking path lets
 * libcurl do no more than connect and move bytes; it writes the request and parses the response
 * head itself.
 */
#include "larkspindle/base/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "larkspindle/base/oneshot.h"
#include "larkspindle/base/text.h"
#include "larkspindle/base/version.h"

namespace larkspindle::base {
namespace detail {

// State of one transfer, shared by the driver thread and the consumer. The queue, the driver's
// active map and the HttpStream each hold a reference, so it outlives whichever side lets go
// first.
struct HttpTransfer {
  // Not modified after the hand-over. libcurl keeps a pointer into its body for the whole
  // transfer, so the request has to live as long as the easy handle.
  HttpRequest request;

  // Touched only by the transfer thread once the transfer was handed to it.
  CURL* easy = nullptr;
  // libcurl does not copy this list; it must stay allocated until the easy handle is cleaned up.
  curl_slist* header_list = nullptr;
  // libcurl writes its detailed message here. It stays empty when there is none, which to_error
  // checks for.
  char errbuf[CURL_ERROR_SIZE] = {};
  HttpHeaders pending_headers;  // of the header block being read
  // Set once either a head or an error went through head_tx. It makes send_head idempotent and
  // tells complete which way a failure has to be reported.
  bool head_sent = false;
  OneshotSender<HttpResult<HttpResponseHead>> head_tx;
  Sender<std::string> body_tx;

  // Shared with the consumer.
  std::atomic<bool> paused{false};    // the transfer paused because the consumer fell behind
  std::atomic<bool> finished{false};  // the transfer thread let go of it
  std::mutex mu;
  std::optional<HttpError> final_error;  // guarded by mu; set before body_tx is dropped
};

}  // namespace detail

namespace {

using detail::HttpTransfer;

// True for a non-empty run of the characters HTTP allows in method and header names. Spaces,
// colons and control characters fail, so a checked name cannot break the line it is written into.
bool is_token(std::string_view s) {
  constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    // isalnum is undefined for negative values other than EOF, hence the cast for bytes above 127.
    return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
  });
}

// Returns the first problem found, or nullopt. It runs before any curl handle exists, and both
// request paths rely on it when they paste names and values into header lines.
std::optional<HttpError> validate(const HttpRequest& r) {
  using K = HttpError::Kind;
  if (r.url.empty()) return HttpError{K::kInvalidRequest, "empty URL"};
  if (!is_token(r.method)) {
    return HttpError{K::kInvalidRequest, fmt::format("invalid HTTP method \"{}\"", r.method)};
  }
  for (const auto& [name, value] : r.headers) {
    // CR or LF would let a value start a header (or a request) of its own.
    if (!is_token(name)) {
      return HttpError{K::kInvalidRequest, fmt::format("invalid header name \"{}\"", name)};
    }
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
    // would end before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return HttpError{K::kInvalidRequest, fmt::format("invalid value for header \"{}\"", name)};
    }
  }
  for (const auto& name : r.omit_headers) {
    if (!is_token(name)) {
      return HttpError{K::kInvalidRequest, fmt::format("invalid header name \"{}\"", name)};
    }
  }
  if (r.max_redirects < 0)
    return HttpError{K::kInvalidRequest, "max_redirects must not be negative"};
  return std::nullopt;
}

// Folds libcurl's many codes into the few kinds callers act on. Codes not listed become kTransfer.
HttpError::Kind kind_of(CURLcode code) {
  using K = HttpError::Kind;
  switch (code) {
    // libcurl reports an expired connect timeout and an expired total timeout with this same code.
    case CURLE_OPERATION_TIMEDOUT:
      return K::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return K::kConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return K::kTls;
    case CURLE_TOO_MANY_REDIRECTS:
      return K::kTooManyRedirects;
    // Also reached when a redirect points to a scheme outside the list set in setup.
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return K::kInvalidRequest;
    default:
      return K::kTransfer;
  }
}

// Prefers the specific text in errbuf and falls back to libcurl's generic description of the code.
// errbuf must not be null, but may be empty.
HttpError to_error(CURLcode code, const char* errbuf) {
  std::string message = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
  return HttpError{kind_of(code), std::move(message)};
}

// Encodes the version as major times ten plus minor, so HTTP/1.1 gives 11; 0 means libcurl
// reported something else.
int version_number(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0:
      return 10;
    case CURL_HTTP_VERSION_1_1:
      return 11;
    case CURL_HTTP_VERSION_2_0:
      return 20;
    case CURL_HTTP_VERSION_3:
      return 30;
    default:
      return 0;
  }
}

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  return ascii_iequals(url.substr(0, kScheme.size()), kScheme);
}

// Statuses whose head on_header withholds when a Location comes along, because the caller wants
// the answer after the hop.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Delivers the collected headers with status, URL and version read from the easy handle. Calls
// after the first do nothing, so on_header, on_body and complete can all call it. The handle must
// still be alive.
void send_head(HttpTransfer& t) {
  if (t.head_sent) return;
  t.head_sent = true;
  HttpResponseHead head;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  head.status = static_cast<int>(status);
  // Moving leaves pending_headers empty; nothing is collected afterwards because on_header returns
  // early once the head is sent.
  head.headers = std::move(t.pending_headers);
  char* url = nullptr;
  // After redirects this is the last URL, not the requested one. The string belongs to the easy
  // handle and is copied here.
  if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
    head.effective_url = url;
  }
  long version = 0;
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
  head.http_version = version_number(version);
  (void)t.head_tx.send(std::move(head));
}

// libcurl calls this once per complete header line, with the line ending still attached. Returning
// anything other than len would make it abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<HttpTransfer*>(user);
  const size_t len = size * count;
  if (t.head_sent) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line opens each header block, so clearing here keeps headers of an interim or
  // redirect response out of the final head.
  if (line.starts_with("HTTP/")) {
    t.pending_headers.clear();  // a new response (after a 1xx or a redirect)
    return len;
  }
  // The blank line closes a header block; now it is known whether this block is the final
  // response.
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status / 100 == 1) return len;  // interim response: the real one follows
    if (t.request.follow_redirects && is_followed_redirect(status) &&
        find_header(t.pending_headers, "Location")) {
      return len;  // libcurl follows it (or fails with too many redirects)
    }
    send_head(t);
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.pending_headers.empty()) {
    // Obsolete line folding: continues the previous value.
    auto& value = t.pending_headers.back().second;
    value += ' ';
    value += line.substr(line.find_first_not_of(" \t"));
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  auto value = line.substr(colon + 1);
  value = trim_ascii(value, " \t");
  t.pending_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

// Pushes one body piece into the bounded channel without blocking, since a wait here would stall
// every other transfer on this thread. The return value steers libcurl: len continues, a short
// count aborts, and the pause constant holds the data back.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<HttpTransfer*>(user);
  const size_t len = size * count;
  // The consumer must get the head before the first chunk. This does nothing if the blank line
  // already sent it.
  send_head(t);
  // Zero equals the length here, so libcurl takes it as success. An empty chunk is not forwarded.
  if (len == 0) return 0;
  auto r = t.body_tx.try_send(std::string(data, len));
  if (r) return len;
  if (r.error().is_closed()) return 0;  // nobody reads any more: abort the transfer
  // Full. Announce the pause first, then try once more: a consumer that took a chunk in between
  // either made room for this retry or will see the flag and ask for a resume.
  t.paused.store(true);
  // The refused chunk comes back inside the error, so it is moved out and retried rather than
  // copied again.
  r = t.body_tx.try_send(std::move(r.error().value));
  if (r) {
    // The retry found room, so no pause happens. If the consumer already cleared the flag and
    // queued a resume, that resume merely continues a running transfer.
    t.paused.store(false);
    return len;
  }
  if (r.error().is_closed()) return 0;
  return CURL_WRITEFUNC_PAUSE;  // libcurl hands the same bytes again on resume
}

// The one thread that runs every transfer, through a curl multi handle.
class CurlDriver {
 public:
  // The function-local static makes creation happen exactly once, even when several threads make
  // the first request together.
  static CurlDriver& get() {
    static CurlDriver* driver = new CurlDriver();  // never destroyed: transfers may run to the end
    return *driver;
  }

  void add(std::shared_ptr<HttpTransfer> t) { submit(Op::kAdd, std::move(t)); }
  void cancel(std::shared_ptr<HttpTransfer> t) { submit(Op::kCancel, std::move(t)); }
  void resume(std::shared_ptr<HttpTransfer> t) { submit(Op::kResume, std::move(t)); }

 private:
  enum class Op { kAdd, kCancel, kResume };
  // Holds a reference, so a transfer stays alive while its command waits, even if the consumer has
  // dropped its stream.
  struct Command {
    Op op;
    std::shared_ptr<HttpTransfer> transfer;
  };

  CurlDriver() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    // Detaching is sound because the driver is never destroyed, so the captured this stays valid
    // for the life of the thread.
    std::thread([this] { loop(); }).detach();
  }

  // Callable from any thread. Commands keep their order, so a cancel queued after its add is
  // applied after it.
  void submit(Op op, std::shared_ptr<HttpTransfer> t) {
    {
      std::lock_guard lock(mu_);
      commands_.push_back(Command{op, std::move(t)});
    }
    // Of the multi interface, this is the call libcurl allows from other threads. A wakeup sent
    // while the loop is busy is remembered and ends the next poll at once, so a command does not
    // wait out the poll time.
    curl_multi_wakeup(multi_);
  }

  void loop() {
    for (;;) {
      std::vector<Command> commands;
      {
        std::lock_guard lock(mu_);
        // Taking the whole batch keeps the lock short: commands are applied without it, and other
        // threads can submit meanwhile.
        commands.swap(commands_);
      }
      for (auto& c : commands) apply(c);
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      // Collects transfers that ended during perform. finish removes the handle, which invalidates
      // msg, so the result is passed by value beforehand.
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it != active_.end()) finish(it->second, msg->data.result);
      }
      // Sleeps until a socket is ready, a libcurl timer is due, a wakeup arrives or one second has
      // passed.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // Runs on the transfer thread between calls to perform, so it may touch the easy handles and
  // active_.
  void apply(Command& c) {
    HttpTransfer& t = *c.transfer;
    switch (c.op) {
      case Op::kAdd: {
        const CURLcode setup_result = setup(t);
        if (setup_result == CURLE_OK && curl_multi_add_handle(multi_, t.easy) == CURLM_OK) {
          active_.emplace(t.easy, c.transfer);
        } else {
          // The handle never entered the multi handle or active_, so finish is skipped. When setup
          // worked but adding failed, a generic init error stands in.
          finish_detached(t, setup_result == CURLE_OK ? CURLE_FAILED_INIT : setup_result);
        }
        break;
      }
      case Op::kCancel:
        // A cancel may arrive after the transfer ended by itself. complete has then set easy to
        // null, and the command is ignored.
        if (t.easy != nullptr && active_.contains(t.easy)) finish(c.transfer, std::nullopt);
        break;
      case Op::kResume:
        // libcurl may call on_body from inside this call to deliver the held bytes, and that can
        // pause the transfer again.
        if (t.easy != nullptr && active_.contains(t.easy)) curl_easy_pause(t.easy, CURLPAUSE_CONT);
        break;
    }
  }

  // Builds the easy handle from the request. On failure, whatever was allocated stays in t, where
  // complete frees it.
  static CURLcode setup(HttpTransfer& t) {
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return CURLE_FAILED_INIT;
    const HttpRequest& r = t.request;
    CURL* e = t.easy;
    CURLcode rc = CURLE_OK;
    // Remembers the first failure and skips later options, so one check of rc covers them all.
    // libcurl copies string options, which lets temporaries such as the user agent text pass;
    // CURLOPT_POSTFIELDS is the exception and keeps the pointer into t.request.body.
    auto set = [&](CURLoption opt, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
    };
    set(CURLOPT_ERRORBUFFER, t.errbuf);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_URL, r.url.c_str());
    // Only the web: no file://, no other protocols, also not through a redirect. What began
    // over TLS stays on TLS: a redirect from https to plain http would hand the rest of the
    // exchange (and whatever it downloads) to anyone on the path.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, is_https(r.url) ? "https" : "http,https");
    set(CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
    set(CURLOPT_TIMEOUT_MS,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(r.timeout).count()));
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(r.connect_timeout).count()));
    set(CURLOPT_HTTP_VERSION, r.version == HttpVersion::kHttp11
                                  ? static_cast<long>(CURL_HTTP_VERSION_1_1)
                                  : static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_USERAGENT, fmt::format("larkspindle/{}", kVersion).c_str());
    if (!r.unix_socket.empty()) set(CURLOPT_UNIX_SOCKET_PATH, r.unix_socket.c_str());
    if (!r.ca_file.empty()) set(CURLOPT_CAINFO, r.ca_file.c_str());

    // POST, PUT and PATCH take this path even with an empty body, which announces a length of 0.
    // Other methods take it when they carry a body.
    const bool sends_body =
        !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
    if (r.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      set(CURLOPT_POSTFIELDS, r.body.data());
      // Setting the post fields turns the request into a POST, so another method's name has to be
      // put back. A GET with a body also comes through here.
      if (r.method != "POST") set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method != "GET") {
      set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    // An empty "Expect:" stops libcurl from waiting for "100 Continue" before larger bodies.
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    // "Name:" with nothing after the colon removes a header libcurl would add by itself.
    for (const auto& name : r.omit_headers) {
      // A value the caller supplied wins over the omission; otherwise the list would hold both a
      // removal and a setting for one name.
      if (find_header(r.headers, name)) continue;
      t.header_list = curl_slist_append(t.header_list, (name + ":").c_str());
    }
    for (const auto& [name, value] : r.headers) {
      // For libcurl "Name:" means remove, so an empty value needs the form "Name;". A header
      // X-Empty without a value becomes "X-Empty;" in the list and "X-Empty:" on the wire.
      const std::string line =
          value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    set(CURLOPT_HTTPHEADER, t.header_list);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    return rc;
  }

  // `code` empty: cancelled.
  void finish(std::shared_ptr<HttpTransfer> keep, std::optional<CURLcode> code) {
    HttpTransfer& t = *keep;
    // libcurl wants the handle out of the multi handle before it is cleaned up in complete.
    curl_multi_remove_handle(multi_, t.easy);
    active_.erase(t.easy);
    if (code) {
      finish_detached(t, *code);
    } else {
      complete(t, HttpError{HttpError::Kind::kCancelled, "transfer cancelled"});
    }
  }

  static void finish_detached(HttpTransfer& t, CURLcode code) {
    if (code == CURLE_OK) {
      complete(t, std::nullopt);
    } else {
      complete(t, to_error(code, t.errbuf));
    }
  }

  // The single exit of every transfer: reports the outcome, closes both channels and frees the
  // curl objects. The order matters, as the consumer can react as soon as each step becomes
  // visible.
  static void complete(HttpTransfer& t, std::optional<HttpError> error) {
    // A success must yield a head even if neither callback sent one. It has to happen here, while
    // the easy handle can still be queried.
    if (!error && t.easy != nullptr) send_head(t);
    // Before the head, the error resolves the awaited response itself. After it, the error waits
    // in final_error until next_chunk has drained the buffered chunks.
    if (error && !t.head_sent) {
      t.head_sent = true;
      (void)t.head_tx.send(std::unexpected(*error));
    } else if (error) {
      std::lock_guard lock(t.mu);
      t.final_error = std::move(error);
    }
    t.head_tx = {};
    t.body_tx.reset();  // the consumer sees the end after the chunks already sent
    // Handle first, list second: the handle still refers to the list until it is cleaned up.
    if (t.easy != nullptr) curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
    // Set last, so whoever reads true knows the curl objects are gone and a cancel would be
    // pointless.
    t.finished.store(true);
  }

  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::vector<Command> commands_;                                    // guarded by mu_
  std::unordered_map<CURL*, std::shared_ptr<HttpTransfer>> active_;  // transfer thread only
};

// Cancels the transfer when the task awaiting its response goes away first.
struct CancelOnExit {
  std::shared_ptr<HttpTransfer> transfer;
  ~CancelOnExit() {
    // After an error head this may still queue a cancel, as finished is set slightly later than
    // the head is sent. apply then finds easy null and ignores it.
    if (transfer && !transfer->finished.load()) CurlDriver::get().cancel(std::move(transfer));
  }
};

}  // namespace

// The view points into headers and dies with them or when they change. A header present with an
// empty value gives an empty view, which differs from nullopt.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// The returned views refer to string literals, so they stay valid without an owner.
std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// 404 gives "404 Not Found", while 299, which is not in the table, gives "299".
std::string http_status_text(int status) {
  const std::string_view phrase = http_reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

HttpStream::HttpStream(std::shared_ptr<detail::HttpTransfer> transfer, Receiver<std::string> body,
                       HttpResponseHead head)
    : transfer_(std::move(transfer)), body_(std::move(body)), head_(std::move(head)) {}

// Moving leaves the source's transfer_ null, so its destructor cancels nothing.
HttpStream::HttpStream(HttpStream&&) noexcept = default;

HttpStream& HttpStream::operator=(HttpStream&& other) noexcept {
  // Without this check a self-assignment would cancel the very transfer it is meant to keep.
  if (this != &other) {
    // The transfer being replaced loses its reader here, so it is stopped rather than left
    // running.
    cancel();
    transfer_ = std::move(other.transfer_);
    body_ = std::move(other.body_);
    head_ = std::move(other.head_);
    max_body_bytes_ = other.max_body_bytes_;
  }
  return *this;
}

HttpStream::~HttpStream() { cancel(); }

// Asks the driver thread to stop and returns at once. transfer_ is kept, because next_chunk still
// reads the final error from it.
void HttpStream::cancel() {
  if (transfer_ && !transfer_->finished.load()) CurlDriver::get().cancel(transfer_);
}

// Waits for a chunk and, once the channel has ended, tells a clean end from a failure. transfer_
// is dereferenced, so the stream must not be moved-from.
Task<HttpResult<std::optional<std::string>>> HttpStream::next_chunk() {
  auto item = co_await body_.recv();
  // Taking a chunk made room: let a transfer that paused for us continue.
  if (transfer_->paused.exchange(false)) CurlDriver::get().resume(transfer_);
  if (item) co_return std::move(item);
  // complete stores the error before closing the channel, so it is already there when the end is
  // seen. It is copied out, so a repeated call reports it again.
  std::lock_guard lock(transfer_->mu);
  if (transfer_->final_error) co_return std::unexpected(*transfer_->final_error);
  co_return std::optional<std::string>();
}

Task<HttpResult<std::string>> HttpStream::read_all() {
  std::string out;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return out;
    // Checked before appending, and 0 switches it off. With a limit of 10 and 8 bytes held, a
    // chunk of 3 makes 11 and fails, while a chunk of 2 reaches exactly 10 and is accepted.
    if (max_body_bytes_ != 0 && out.size() + (*chunk)->size() > max_body_bytes_) {
      cancel();
      co_return std::unexpected(
          HttpError{HttpError::Kind::kTransfer,
                    fmt::format("response body exceeds the limit of {} bytes", max_body_bytes_)});
    }
    out += **chunk;
  }
}

Task<HttpResult<HttpStream>> http_stream(HttpRequest request) {
  if (auto bad = validate(request)) co_return std::unexpected(std::move(*bad));
  auto transfer = std::make_shared<HttpTransfer>();
  // At least one slot, as a transfer needs room for a chunk to make progress. Read before the
  // request is moved away on the next line.
  const std::size_t capacity = std::max<std::size_t>(request.stream_capacity, 1);
  transfer->request = std::move(request);
  auto [head_tx, head_rx] = oneshot<HttpResult<HttpResponseHead>>();
  auto [body_tx, body_rx] = channel<std::string>(capacity);
  transfer->head_tx = std::move(head_tx);
  transfer->body_tx = std::move(body_tx);
  // Request and senders must be in place by now, since the driver thread may start using them
  // immediately.
  CurlDriver::get().add(transfer);
  // Covers the wait for the head: if this coroutine is destroyed while suspended there, the
  // destructor cancels the transfer.
  CancelOnExit guard{transfer};
  auto head = co_await head_rx.recv();
  // The sending end was dropped without a value. This is distinct from the check below, where a
  // value arrived and holds an error.
  if (!head) {
    co_return std::unexpected(
        HttpError{HttpError::Kind::kTransfer, "transfer ended without a response"});
  }
  if (!*head) co_return std::unexpected(std::move(head->error()));
  // Disarms the guard. From here the HttpStream is responsible for cancelling; an armed guard
  // would stop the transfer on a successful return.
  guard.transfer.reset();
  HttpStream stream(transfer, std::move(body_rx), std::move(**head));
  stream.max_body_bytes_ = transfer->request.max_body_bytes;
  co_return stream;
}

// http_stream followed by read_all. The stream lives in this coroutine's frame, so cancelling the
// awaiting task destroys it and stops the transfer.
Task<HttpResult<HttpResponse>> http_send(HttpRequest request) {
  auto stream = co_await http_stream(std::move(request));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto body = co_await stream->read_all();
  if (!body) co_return std::unexpected(std::move(body.error()));
  HttpResponse response;
  // Assigns just the base part of the response; the body is filled in separately.
  static_cast<HttpResponseHead&>(response) = stream->head();
  response.body = std::move(*body);
  co_return response;
}

}  // namespace larkspindle::base

// ---- connections taken over after the response head ---------------------------------------

namespace larkspindle::base {

namespace {

// Compared before each read, so the buffer can grow past it by up to one read of 4096 bytes.
constexpr std::size_t kMaxUpgradeHead = std::size_t{64} * 1024;

// Waits until `fd` is ready for `events`; false on time-out. A negative `ms` waits forever.
bool wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, ms);
    // poll also reports errors and hang-ups that were not asked for, so true means the next call
    // will not block, not that it will succeed.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // the next call reports the socket's error
  }
}

// Converts a deadline into poll's argument. No deadline gives -1, which waits forever; a passed
// one is clamped to 0, because a negative number would mean forever as well.
int remaining_ms(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// "METHOD /path?query HTTP/1.1" with the Host the URL names.
HttpResult<std::pair<std::string, std::string>> target_and_host(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::unexpected(HttpError{HttpError::Kind::kTransfer, "out of memory"});
  // Fetches one URL part, or nullopt if it is absent. The text is copied because libcurl's own
  // allocation has to go back through curl_free.
  auto part = [&](CURLUPart what, unsigned flags = 0) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u, what, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  // Errors are collected instead of returned on the spot, so that the URL handle is released in
  // one place.
  std::optional<HttpError> err;
  std::string target, host;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    err = HttpError{HttpError::Kind::kInvalidRequest, fmt::format("invalid URL \"{}\"", url)};
  } else if (part(CURLUPART_SCHEME) != "http") {
    err = HttpError{HttpError::Kind::kInvalidRequest,
                    fmt::format("only http:// connections can be taken over: \"{}\"", url)};
  } else {
    target = part(CURLUPART_PATH).value_or("/");
    if (auto q = part(CURLUPART_QUERY)) target += "?" + *q;
    host = part(CURLUPART_HOST).value_or("localhost");
    if (auto port = part(CURLUPART_PORT)) host += ":" + *port;
  }
  curl_url_cleanup(u);
  if (err) return std::unexpected(std::move(*err));
  return std::pair{std::move(target), std::move(host)};
}

}  // namespace

std::string url_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // As a signed char, a byte above 127 would be negative and c >> 4 no longer an index from 0 to
    // 15.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      // Works byte by byte, so a UTF-8 character becomes several escapes: "a b/é" turns into
      // "a%20b%2F%C3%A9".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

HttpUpgraded::~HttpUpgraded() {
  // Cleaning up the easy handle also closes its connection, which is why fd_ is not closed
  // separately.
  if (easy_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(easy_));
}

void HttpUpgraded::abort() {
  // Shuts the socket down without closing it, so the descriptor number stays valid for a thread
  // still polling it. That thread wakes up and reads the end.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

HttpResult<void> HttpUpgraded::shutdown_write() {
  if (::shutdown(fd_, SHUT_WR) != 0) {
    return std::unexpected(
        HttpError{HttpError::Kind::kTransfer, fmt::format("shutdown: {}", std::strerror(errno))});
  }
  return {};
}

// curl_easy_send does not block and may take a part: if 4 of 10 bytes go out, the loop goes on
// with the remaining 6. When the socket is full it waits without a time limit.
HttpResult<void> HttpUpgraded::send_all(std::string_view bytes) {
  auto* e = static_cast<CURL*>(easy_);
  while (!bytes.empty()) {
    std::size_t sent = 0;
    const CURLcode rc = curl_easy_send(e, bytes.data(), bytes.size(), &sent);
    if (rc == CURLE_AGAIN) {
      wait_fd(fd_, POLLOUT, -1);
      continue;
    }
    if (rc != CURLE_OK) return std::unexpected(to_error(rc, ""));
    bytes.remove_prefix(sent);
  }
  return {};
}

HttpResult<std::string> HttpUpgraded::recv_some() {
  // Bytes that came in together with the head go out first. An empty pending_ must not be
  // returned, as an empty string means the peer's end.
  if (!pending_.empty()) return std::exchange(pending_, {});
  auto* e = static_cast<CURL*>(easy_);
  char buf[16 * 1024];
  for (;;) {
    std::size_t got = 0;
    const CURLcode rc = curl_easy_recv(e, buf, sizeof buf, &got);
    if (rc == CURLE_AGAIN) {
      wait_fd(fd_, POLLIN, -1);
      continue;
    }
    if (rc != CURLE_OK) return std::unexpected(to_error(rc, ""));
    // With got at 0 the peer has closed, and the resulting empty string is the end marker.
    return std::string(buf, got);
  }
}

HttpResult<std::unique_ptr<HttpUpgraded>> http_upgrade_blocking(HttpRequest request) {
  if (auto bad = validate(request)) return std::unexpected(std::move(*bad));
  auto target = target_and_host(request.url);
  if (!target) return std::unexpected(std::move(target.error()));
  // A plain new, because the constructor is private and make_unique has no access to it.
  std::unique_ptr<HttpUpgraded> up(new HttpUpgraded());
  CURL* e = curl_easy_init();
  if (e == nullptr) return std::unexpected(to_error(CURLE_FAILED_INIT, ""));
  // up owns the handle from here on, so each early return below also closes the connection.
  up->easy_ = e;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http");
  set(CURLOPT_CONNECT_ONLY, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(request.connect_timeout).count()));
  if (!request.unix_socket.empty()) set(CURLOPT_UNIX_SOCKET_PATH, request.unix_socket.c_str());
  // CURLOPT_CONNECT_ONLY makes this return once connected, with no HTTP sent. The request is
  // written by hand further down.
  if (rc == CURLE_OK) rc = curl_easy_perform(e);
  if (rc != CURLE_OK) return std::unexpected(to_error(rc, errbuf));
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) {
    return std::unexpected(HttpError{HttpError::Kind::kConnect, "no connected socket"});
  }
  up->fd_ = static_cast<int>(sock);

  // The clock starts after the connection stands, so the time spent connecting does not count. It
  // stays unset when the timeout is 0.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (request.timeout.count() > 0) {
    deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(request.timeout);
  }
  std::string head =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", request.method, target->first, target->second);
  // validate ruled out CR, LF and NUL, so these lines can be joined without escaping.
  for (const auto& [name, value] : request.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += fmt::format("Content-Length: {}\r\n\r\n", request.body.size());
  head += request.body;
  if (auto sent = up->send_all(head); !sent) return std::unexpected(std::move(sent.error()));

  // The answer's head, byte runs at a time; what follows it stays for recv_some.
  std::string in;
  char buf[4096];
  std::size_t end = std::string::npos;
  // Searches the whole buffer again after each read, since the four-byte terminator may be split
  // across two reads.
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > kMaxUpgradeHead) {
      return std::unexpected(HttpError{HttpError::Kind::kTransfer, "response head too large"});
    }
    std::size_t got = 0;
    const CURLcode r = curl_easy_recv(e, buf, sizeof buf, &got);
    if (r == CURLE_AGAIN) {
      if (!wait_fd(up->fd_, POLLIN, remaining_ms(deadline))) {
        return std::unexpected(
            HttpError{HttpError::Kind::kTimeout, "timed out waiting for the response head"});
      }
      continue;
    }
    if (r != CURLE_OK) return std::unexpected(to_error(r, errbuf));
    // A successful read of 0 bytes means the server closed before the head was complete.
    if (got == 0) {
      return std::unexpected(
          HttpError{HttpError::Kind::kTransfer, "connection closed before the response head"});
    }
    in.append(buf, got);
  }
  // Skips the terminator itself. For "HTTP/1.1 101 X\r\n\r\nabc", end is 14 and the bytes from 18
  // on, "abc", are kept.
  up->pending_ = in.substr(end + 4);
  std::string_view lines(in.data(), end);
  // npos when the response has no headers; substr then takes everything as the status line, and
  // the header loop is skipped.
  const auto first_end = lines.find("\r\n");
  const std::string_view status_line = lines.substr(0, first_end);
  // "HTTP/1.1 101 UPGRADED"
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
    return std::unexpected(HttpError{HttpError::Kind::kTransfer,
                                     fmt::format("malformed status line \"{}\"", status_line)});
  }
  // Works by fixed positions: in "HTTP/1.1 101" index 7 is the minor version and 9 to 11 are the
  // status, hence the minimum of 12 characters above.
  up->head_.http_version = status_line[7] == '0' ? 10 : 11;
  up->head_.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  up->head_.effective_url = request.url;
  lines = first_end == std::string_view::npos ? std::string_view() : lines.substr(first_end + 2);
  while (!lines.empty()) {
    const auto nl = lines.find("\r\n");
    const std::string_view line = lines.substr(0, nl);
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      up->head_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // The terminator was cut off with the head's end, so the last header line has no line break
    // after it and is recognised here.
    if (nl == std::string_view::npos) break;
    lines.remove_prefix(nl + 2);
  }
  return up;
}

}  // namespace larkspindle::base
