/*
 * Runs the HTTP client against real local peers: a scripted loopback or Unix-socket server, the
 * openssl tool for TLS, and a raw socket thread for protocol switches. A typical test starts a
 * peer with a handler, drives a client coroutine to its end with block_on, then compares the
 * result with what the peer recorded. Results have two sides: a response of whatever status, or an
 * HttpError whose kind the tests check. Where timing matters, handlers and tests wait on each
 * other's events, with limits that end the test if the event never comes. The fixture clears the
 * proxy variables first, so the one proxy test has to set its own after that.
 */
#include "larkspindle/base/http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "larkspindle/base/process.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/test_http_server.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/base/time.h"

namespace larkspindle::base {
namespace {

using namespace std::chrono_literals;
using Kind = HttpError::Kind;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback tests must not be routed through a proxy of the machine they run on.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      // This changes the environment of the whole process and nothing restores it. The no_proxy
      // pair goes too, since an entry covering loopback could make the proxy test bypass its
      // proxy.
      unsetenv(v);
    }
  }
};

// Answers with what it received, so tests can check the request side.
void echo(const TestHttpRequest& req, TestHttpResponder& res) {
  // The three parts are joined by single spaces, so a request without a body leaves a trailing
  // one: "GET /path?q=1 ". The repeated X-Multi differs in case, which lets a test check that
  // lookup ignores case and returns the first value.
  res.respond(
      200, req.method + " " + req.target + " " + req.body,
      {{"X-Echo-Length", std::to_string(req.body.size())}, {"X-Multi", "one"}, {"x-multi", "two"}});
}

TEST_F(HttpTest, GetSendsHeadersAndReturnsStatusHeadersAndBody) {
  TestHttpServer server(echo);
  auto r =
      block_on(http_get(server.url("/path?q=1"), {{"X-Token", "abc"}, {"Accept", "text/plain"}}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET /path?q=1 ");
  EXPECT_EQ(r->header("x-echo-length"), "0");
  EXPECT_EQ(r->header("X-MULTI"), "one");  // the first of repeated headers
  EXPECT_EQ(r->header("Missing"), std::nullopt);
  EXPECT_EQ(r->effective_url, server.url("/path?q=1"));
  // 11 stands for HTTP/1.1, the version the server saw as well.
  EXPECT_EQ(r->http_version, 11);
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.header("X-Token"), "abc");
  EXPECT_EQ(seen.header("User-Agent"), "larkspindle/0.4.3");
  EXPECT_EQ(seen.version, "HTTP/1.1");
}

// Each request finishes before the next one starts, so the recorded requests can be matched by
// index: plain, bare, kept.
TEST_F(HttpTest, OmittedHeadersAreLeftOutUnlessGivenExplicitly) {
  TestHttpServer server(echo);
  HttpRequest plain(server.url("/"));
  ASSERT_TRUE(block_on(http_send(plain)).has_value());
  HttpRequest bare(server.url("/"));
  // Omission removes the named header and no other; User-Agent is still expected on this request.
  bare.omit_headers = {"Accept"};
  ASSERT_TRUE(block_on(http_send(bare)).has_value());
  HttpRequest kept(server.url("/"));
  kept.headers = {{"Accept", "text/plain"}};
  // When a header is both given and omitted, the given value wins: omission applies to what the
  // client would add by itself.
  kept.omit_headers = {"Accept"};
  ASSERT_TRUE(block_on(http_send(kept)).has_value());
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Accept"), "*/*");  // what the client adds when asked nothing
  EXPECT_EQ(seen[1].header("Accept"), std::nullopt);
  EXPECT_EQ(seen[1].header("User-Agent"), "larkspindle/0.4.3");
  EXPECT_EQ(seen[2].header("Accept"), "text/plain");
}

TEST_F(HttpTest, MethodsAndBodiesReachTheServer) {
  TestHttpServer server(echo);
  struct Case {
    std::string method;
    std::string body;
    std::string expected;
  };
  // The explicit lengths keep the embedded zero byte: "bin\0ary" has 7 bytes, and "PUT /x " adds 7
  // more to make 14. Built from a bare literal, the strings would end at the zero and no longer
  // cover binary bodies.
  const Case cases[] = {
      {"POST", "{\"a\":1}", "POST /x {\"a\":1}"},
      {"POST", "", "POST /x "},
      {"PUT", std::string("bin\0ary", 7), std::string("PUT /x bin\0ary", 14)},
      {"DELETE", "", "DELETE /x "},
      {"PATCH", "p", "PATCH /x p"},
  };
  for (const auto& c : cases) {
    HttpRequest req(server.url("/x"), c.method);
    req.body = c.body;
    auto r = block_on(http_send(req));
    ASSERT_TRUE(r.has_value()) << c.method << ": " << r.error().message;
    EXPECT_EQ(r->body, c.expected) << c.method;
    EXPECT_EQ(r->header("X-Echo-Length"), std::to_string(c.body.size())) << c.method;
  }
  // echo composes a body for HEAD as for the other methods, but a response to HEAD carries none.
  // The client must finish with an empty body instead of waiting for one.
  HttpRequest head(server.url("/h"), "HEAD");
  auto r = block_on(http_send(head));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
}

// A completed exchange counts as success whatever its status, and the body is kept, so callers
// have to look at the status themselves.
TEST_F(HttpTest, ErrorStatusesAreResponses) {
  TestHttpServer server([](const TestHttpRequest& req, TestHttpResponder& res) {
    res.respond(req.target == "/missing" ? 404 : 500, "{\"error\":\"nope\"}");
  });
  for (auto [path, status] : {std::pair{"/missing", 404}, std::pair{"/boom", 500}}) {
    auto r = block_on(http_get(server.url(path)));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "{\"error\":\"nope\"}");
  }
}

TEST_F(HttpTest, RedirectsAreFollowedUpToTheLimit) {
  TestHttpServer server([](const TestHttpRequest& req, TestHttpResponder& res) {
    if (req.target == "/start") {
      res.respond(302, "moved", {{"Location", "/final"}});
    } else if (req.target == "/loop") {
      // Points back to itself, so only the client's limit can end the chain.
      res.respond(302, "", {{"Location", "/loop"}});
    } else if (req.target == "/to-file") {
      res.respond(302, "", {{"Location", "file:///etc/passwd"}});
    } else {
      res.respond(200, "final body");
    }
  });
  auto followed = block_on(http_get(server.url("/start")));
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "final body");
  // The relative Location "/final" is resolved against the request URL, and the result is reported
  // as the address that finally answered.
  EXPECT_EQ(followed->effective_url, server.url("/final"));

  HttpRequest no_follow(server.url("/start"));
  // With following turned off, the 302 is returned as it came, with its own Location and body.
  no_follow.follow_redirects = false;
  auto kept = block_on(http_send(no_follow));
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("Location"), "/final");
  EXPECT_EQ(kept->body, "moved");

  HttpRequest looping(server.url("/loop"));
  looping.max_redirects = 3;
  // The server's count is cumulative. Three requests have been made by now (/start, /final, and
  // /start again), so the test compares the difference.
  const std::size_t before = server.request_count();
  auto loop = block_on(http_send(looping));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().kind, Kind::kTooManyRedirects) << loop.error().message;
  EXPECT_EQ(server.request_count() - before, 4u);  // the first request and 3 redirects

  // A redirect never leaves HTTP(S).
  auto to_file = block_on(http_get(server.url("/to-file")));
  ASSERT_FALSE(to_file.has_value());
  // The same kind as for a file: URL passed in directly, so callers see one error for both ways of
  // reaching an unsupported scheme.
  EXPECT_EQ(to_file.error().kind, Kind::kInvalidRequest) << to_file.error().message;
}

// The timeout covers the whole transfer, not just the wait for the head. The head and "early" are
// sent at once, so the 200ms run out in the middle of the body, and the part already received does
// not turn the result into a response.
TEST_F(HttpTest, TotalTimeoutStopsASlowServer) {
  TestHttpServer server([](const TestHttpRequest&, TestHttpResponder& res) {
    res.start_chunked(200);
    res.send_chunk("early");
    res.pause(3s);
    res.finish();
  });
  HttpRequest req(server.url("/slow"));
  req.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = block_on(http_send(req));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::kTimeout) << r.error().message;
  // The bound lies below the handler's 3s pause, so passing shows that the client gave up by
  // itself. It is still far above 200ms, to tolerate a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(HttpTest, ConnectionAndTlsFailuresAreErrors) {
  // The URL outlives the server: once the inner scope ends, nothing listens on that port any more
  // and connecting is refused.
  std::string closed_url;
  {
    TestHttpServer gone(echo);
    closed_url = gone.url("/");
  }
  auto refused = block_on(http_get(closed_url));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::kConnect) << refused.error().message;
  EXPECT_FALSE(refused.error().message.empty());

  // TLS against a plain HTTP server fails the handshake.
  TestHttpServer plain(echo);
  HttpRequest tls_req("https://127.0.0.1:" + std::to_string(plain.port()) + "/");
  // Keeps the test from hanging should the handshake stall instead of failing.
  tls_req.timeout = 5s;
  auto tls = block_on(http_send(tls_req));
  ASSERT_FALSE(tls.has_value());
  EXPECT_EQ(tls.error().kind, Kind::kTls) << tls.error().message;
}

TEST_F(HttpTest, InvalidRequestsAreRefusedBeforeSending) {
  TestHttpServer server(echo);
  struct Case {
    HttpRequest req;
    std::string message;  // empty: only the kind is checked
  };
  std::vector<Case> cases;
  HttpRequest injected(server.url("/"));
  // Written out unchanged, the CR LF would end this header line and turn the rest of the value
  // into a second header. The omitted name further down carries the same sequence, because omitted
  // names need the same check.
  injected.headers = {{"X-Evil", "a\r\nX-Injected: 1"}};
  cases.push_back({injected, "invalid value for header \"X-Evil\""});
  HttpRequest bad_name(server.url("/"));
  bad_name.headers = {{"Bad Name", "v"}};
  cases.push_back({bad_name, "invalid header name \"Bad Name\""});
  HttpRequest bad_omit(server.url("/"));
  bad_omit.omit_headers = {"Accept:\r\nX-Injected"};
  cases.push_back({bad_omit, ""});
  cases.push_back({HttpRequest(server.url("/"), "GE T"), "invalid HTTP method \"GE T\""});
  cases.push_back({HttpRequest(""), "empty URL"});
  cases.push_back({HttpRequest("file:///etc/passwd"), ""});
  cases.push_back({HttpRequest("ftp://127.0.0.1/x"), ""});
  cases.push_back({HttpRequest("not a url"), ""});
  for (auto& c : cases) {
    auto r = block_on(http_send(c.req));
    ASSERT_FALSE(r.has_value()) << c.req.url;
    EXPECT_EQ(r.error().kind, Kind::kInvalidRequest) << c.req.url << ": " << r.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // Several of the cases point at this running server, so a count of zero shows that they were
  // refused locally and not by the peer.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpTest, StreamDeliversChunksAsTheyArrive) {
  // Carries the signal from the client coroutine to the server's handler that the first event has
  // arrived.
  std::promise<void> first_seen;
  auto first_seen_future = first_seen.get_future().share();
  TestHttpServer server([&](const TestHttpRequest&, TestHttpResponder& res) {
    res.start_chunked(200, {{"Content-Type", "text/event-stream"}});
    res.send_chunk("data: one\n\n");
    // The rest only after the client has seen the first event: proves it is not buffered.
    first_seen_future.wait_for(5s);
    res.send_chunk("data: two\n\n");
    res.send_chunk("data: [DONE]\n\n");
    res.finish();
  });
  HttpRequest req(server.url("/events"), "POST");
  req.body = "{}";
  // The coroutine lambda captures nothing and takes its inputs as parameters. Parameters live in
  // the coroutine frame, whereas captures live in the lambda object and would dangle if the
  // coroutine outlived it.
  auto chunks =
      block_on([](HttpRequest r, std::promise<void>& seen) -> Task<HttpResult<std::string>> {
        auto stream = co_await http_stream(std::move(r));
        if (!stream) co_return std::unexpected(stream.error());
        EXPECT_EQ(stream->status(), 200);
        EXPECT_EQ(stream->header("content-type"), "text/event-stream");
        // A chunk result has two layers: the outer one holds an error if the transfer failed, the
        // inner one is empty at the end of the body. Both have to be checked before the data is
        // used.
        auto first = co_await stream->next_chunk();
        EXPECT_TRUE(first.has_value() && first->has_value());
        EXPECT_EQ(first->value_or(""), "data: one\n\n");
        seen.set_value();
        // Returns what next_chunk has not already taken, which is why the final comparison starts
        // at "data: two".
        auto rest = co_await stream->read_all();
        if (!rest) co_return std::unexpected(rest.error());
        // After the end, the stream keeps saying so.
        auto after = co_await stream->next_chunk();
        EXPECT_TRUE(after.has_value() && !after->has_value());
        co_return *rest;
      }(req, first_seen));
  ASSERT_TRUE(chunks.has_value()) << chunks.error().message;
  EXPECT_EQ(*chunks, "data: two\n\ndata: [DONE]\n\n");
}

TEST_F(HttpTest, DroppingAStreamMidwayClosesTheConnection) {
  TestHttpServer server([](const TestHttpRequest&, TestHttpResponder& res) {
    res.start_chunked(200);
    // 500 rounds of 10ms last about 5s, so the handler ends even if the client never leaves. That
    // is longer than the 3s allowed below, so a handler that merely ran to its end could not
    // satisfy the check in time.
    for (int i = 0; i < 500 && !res.client_gone(); ++i) {
      if (!res.send_chunk(fmt::format("event {}\n", i))) break;
      res.pause(10ms);
    }
    res.finish();
  });
  auto got = block_on([](std::string url) -> Task<int> {
    auto stream = co_await http_stream(HttpRequest(std::move(url)));
    EXPECT_TRUE(stream.has_value());
    int n = 0;
    while (n < 3) {
      auto c = co_await stream->next_chunk();
      // An error and an early end both leave the loop, and either shows up as a count below 3.
      if (!c || !*c) break;
      ++n;
    }
    co_return n;  // the stream is dropped here, mid-body
  }(server.url("/forever")));
  EXPECT_EQ(got, 3);
  EXPECT_TRUE(server.wait_for_clients_gone(1, 3s));
}

TEST_F(HttpTest, CancelledStreamReportsCancelAfterBufferedChunks) {
  TestHttpServer server([](const TestHttpRequest&, TestHttpResponder& res) {
    res.start_chunked(200);
    res.send_chunk("a");
    // Holds the response open after one chunk, so the client's second read cannot end because the
    // body did.
    res.wait_client_closed(5s);
  });
  auto r = block_on([](std::string url) -> Task<HttpResult<std::optional<std::string>>> {
    auto stream = co_await http_stream(HttpRequest(std::move(url)));
    EXPECT_TRUE(stream.has_value());
    auto first = co_await stream->next_chunk();
    // value_or folds a failed read into "no chunk", so one comparison covers error, early end and
    // wrong data.
    EXPECT_EQ(first.value_or(std::nullopt), std::optional<std::string>("a"));
    stream->cancel();
    // After cancel the stream reports an error and not a normal end, so a body cut short cannot be
    // mistaken for a complete one.
    co_return co_await stream->next_chunk();
  }(server.url("/")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::kCancelled);
  EXPECT_TRUE(server.wait_for_clients_gone(1, 3s));
}

TEST_F(HttpTest, AbortingTheWaitingTaskCancelsTheRequest) {
  TestHttpServer server([](const TestHttpRequest&, TestHttpResponder& res) {
    if (!res.wait_client_closed(5s)) res.respond(200, "too late");
  });
  auto handle = spawn(http_get(server.url("/hang")));
  // The abort must hit a request already in flight. Aborted earlier, the task might never have
  // connected, and there would be no client whose departure the server could count.
  ASSERT_TRUE(eventually([&] { return server.request_count() != 0; }));
  ASSERT_EQ(server.request_count(), 1u);
  handle.abort();
  auto joined = handle.blocking_join();
  // Cancellation appears here as a join error, outside the HttpResult, unlike the kCancelled kind
  // that a cancelled stream returns.
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_TRUE(server.wait_for_clients_gone(1, 3s));

  // A timeout around the request works the same way.
  auto timed = block_on(timeout(50ms, http_get(server.url("/hang"))));
  EXPECT_FALSE(timed.has_value());
  // The count includes the client aborted above, hence 2.
  EXPECT_TRUE(server.wait_for_clients_gone(2, 3s));
}

TEST_F(HttpTest, SlowConsumerPausesTheTransferWithoutLosingBytes) {
  constexpr std::size_t kPieces = 256;
  constexpr std::size_t kPiece = std::size_t{16} * 1024;
  // Each piece is filled with one letter chosen by its index: piece 0 is all 'a', piece 25 all
  // 'z', piece 26 'a' again. Neighbours always differ, so a lost, repeated or swapped piece shows
  // in the comparison and not just in the total of 256 * 16 KiB = 4 MiB.
  auto piece = [](std::size_t i) { return std::string(kPiece, static_cast<char>('a' + i % 26)); };
  TestHttpServer server([&](const TestHttpRequest&, TestHttpResponder& res) {
    res.start_chunked(200);
    for (std::size_t i = 0; i < kPieces; ++i) {
      if (!res.send_chunk(piece(i))) return;
    }
    res.finish();
  });
  HttpRequest req(server.url("/big"));
  // A very small capacity, so that the 4 MiB body cannot fit and the transfer has to stop and
  // resume.
  req.stream_capacity = 2;
  auto body = block_on([](HttpRequest r) -> Task<HttpResult<std::string>> {
    auto stream = co_await http_stream(std::move(r));
    if (!stream) co_return std::unexpected(stream.error());
    co_await sleep(200ms);  // let the channel fill and the transfer pause
    co_return co_await stream->read_all();
  }(req));
  ASSERT_TRUE(body.has_value()) << body.error().message;
  // Checked before the loop, because compare throws when its offset lies beyond the end of the
  // string.
  ASSERT_EQ(body->size(), kPieces * kPiece);
  for (std::size_t i = 0; i < kPieces; ++i) {
    ASSERT_EQ(body->compare(i * kPiece, kPiece, piece(i)), 0) << "piece " << i;
  }
}

TEST_F(HttpTest, BodyLimitStopsAnOversizedResponse) {
  TestHttpServer server([](const TestHttpRequest& req, TestHttpResponder& res) {
    // "/endless" goes on until the client leaves (bounded, to end the test in any case).
    const int chunks = req.target == "/endless" ? 100000 : 1000;
    res.start_chunked(200);
    // send_chunk returning false ends the loop once the client has gone. Otherwise "/exact" gets
    // 1000 * 4096 = 4096000 bytes.
    for (int i = 0; i < chunks && res.send_chunk(std::string(4096, 'z')); ++i) {
    }
    res.finish();
  });
  HttpRequest limited(server.url("/endless"));
  // Two chunks make 8192 bytes and still fit; the third brings the total to 12288 and crosses the
  // limit.
  limited.max_body_bytes = 10000;
  auto r = block_on(http_send(limited));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::kTransfer);
  EXPECT_EQ(r.error().message, "response body exceeds the limit of 10000 bytes");
  // The client hangs up on reaching the limit; it does not read the remainder just to discard it.
  EXPECT_TRUE(server.wait_for_clients_gone(1, 5s));

  HttpRequest exact(server.url("/exact"));
  exact.max_body_bytes = std::size_t{4096} * 1000;  // exactly the body: accepted
  auto whole = block_on(http_send(exact));
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(whole->body.size(), 4096u * 1000u);
}

TEST_F(HttpTest, TruncatedBodyIsATransferError) {
  TestHttpServer server([](const TestHttpRequest&, TestHttpResponder& res) {
    // Announces 100 bytes but sends 10, so the close arrives while 90 are still owed.
    res.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten..");
  });
  // Returns the collected bytes next to the outcome, because both matter: data that arrived is
  // delivered first, and the shortfall is then reported as an error and not as the end of the
  // body.
  auto r = block_on([](std::string url) -> Task<std::pair<std::string, HttpResult<std::string>>> {
    auto stream = co_await http_stream(HttpRequest(std::move(url)));
    EXPECT_TRUE(stream.has_value());
    std::string got;
    for (;;) {
      auto c = co_await stream->next_chunk();
      if (!c) co_return std::pair{got, HttpResult<std::string>(std::unexpected(c.error()))};
      if (!*c) co_return std::pair{got, HttpResult<std::string>(got)};
      got += **c;
    }
  }(server.url("/")));
  EXPECT_EQ(r.first, "only ten..");
  ASSERT_FALSE(r.second.has_value());
  EXPECT_EQ(r.second.error().kind, Kind::kTransfer) << r.second.error().message;
}

TEST_F(HttpTest, UnixSocketRequests) {
  // The process id keeps test processes running at the same time from using the same socket file.
  const std::string path = "/tmp/lk-http-test-" + std::to_string(getpid()) + ".sock";
  auto server =
      TestHttpServer::on_unix_socket(path, [](const TestHttpRequest& req, TestHttpResponder& res) {
        res.respond(
            200, "[]",
            {{"Content-Type", "application/json"}, {"X-Host", req.header("Host").value_or("")}});
      });
  // With a Unix socket set, the host in the URL no longer decides where to connect; it still
  // supplies the Host header, which the handler sends back as X-Host.
  HttpRequest req("http://localhost/v1.43/containers/json?all=1");
  req.unix_socket = path;
  auto r = block_on(http_send(req));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[]");
  EXPECT_EQ(r->header("X-Host"), "localhost");
  EXPECT_EQ(server->requests().at(0).target, "/v1.43/containers/json?all=1");

  HttpRequest missing("http://localhost/_ping");
  missing.unix_socket = path + ".absent";
  auto m = block_on(http_send(missing));
  ASSERT_FALSE(m.has_value());
  // A missing socket file gives the same kind as a refused TCP connection.
  EXPECT_EQ(m.error().kind, Kind::kConnect) << m.error().message;
}

TEST_F(HttpTest, ProxyComesFromTheEnvironment) {
  TestHttpServer proxy([](const TestHttpRequest& req, TestHttpResponder& res) {
    res.respond(200, "via proxy " + req.target);
  });
  ASSERT_EQ(setenv("http_proxy", proxy.url("").c_str(), 1), 0);
  // A loopback address no server listens on: reached only through the proxy.
  auto r = block_on(http_get("http://127.0.0.2:9/through"));
  // Unset before the first assertion, since a failing ASSERT leaves the test at once and would
  // keep the variable set for code that runs later in this process.
  unsetenv("http_proxy");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // A request to a proxy names the full URL as its target and not just the path, which is how the
  // handler can show where the request was bound.
  EXPECT_EQ(r->body, "via proxy http://127.0.0.2:9/through");
}

// A real TLS peer: the openssl tool's test server on loopback with a fresh self-signed
// certificate for the address 127.0.0.1. `mode` is "-www" (a status page for any request) or
// "-HTTP" (each request path names a file in `docs` holding a complete raw response).
class OpensslServer {
 public:
  // Failures are recorded, not thrown: callers must check missing_tool() and then failure() before
  // using url(), which has no port until the server has started.
  OpensslServer(std::string mode, const std::filesystem::path& docs = {}) {
    // The process id separates concurrent test processes, and the counter separates instances
    // within one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("lk-tls-" + std::to_string(getpid()) + "-" + std::to_string(++counter_));
    std::filesystem::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    const std::string key = (dir_ / "key.pem").string();
    auto made = block_on(run_process(
        Command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert_, "-days",
                 "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"})));
    // ENOENT means that the program itself was not found, and the tests then skip. Any other
    // problem goes into failure_ and makes them fail.
    if (!made && made.error().os_error == ENOENT) {
      missing_tool_ = true;
      return;
    }
    if (!made || !made->status.success()) {
      failure_ = made ? made->stderr_text : made.error().message;
      return;
    }
    // Port 0 lets the system pick a free port, so the real one has to be read from the server's
    // output below.
    Command serve(
        {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert_, "-key", key, mode});
    // In "-HTTP" mode the server looks up request paths relative to its working directory, so that
    // has to be `docs`.
    serve.cwd = docs.string();
    serve.stdout_mode = Stdio::kPipe;
    // Discarded, because nothing reads it and a full pipe could block the server.
    serve.stderr_mode = Stdio::kNull;
    auto child = Child::spawn(serve);
    if (!child) {
      failure_ = child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    auto out = child_->take_stdout();
    for (;;) {
      // The 10s apply to each line, not to the whole start. Other output is skipped until the line
      // with the address arrives.
      auto line = block_on(timeout(10s, out.recv()));
      if (!line || !*line) break;  // silent for too long, or gone
      if ((*line)->starts_with("ACCEPT ")) {
        port_ = (*line)->substr((*line)->rfind(':') + 1);
        break;
      }
    }
    if (port_.empty()) failure_ = "the TLS test server did not start";
  }
  ~OpensslServer() {
    // The server goes first, as it may still be using files in the directory removed next. After
    // stop() there is no child left and this does nothing.
    if (child_) (void)block_on(child_->terminate(2s));
    std::filesystem::remove_all(dir_);
  }

  bool missing_tool() const { return missing_tool_; }
  const std::string& failure() const { return failure_; }
  const std::string& cert() const { return cert_; }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + port_ + std::string(path);
  }
  // Needs a child that was started and not yet stopped, as child_ is used without a check.
  // Clearing it keeps the destructor from terminating the same process twice.
  ExitStatus stop() {
    auto s = block_on(child_->terminate(2s));
    child_.reset();
    return s;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::string cert_, port_, failure_;
  bool missing_tool_ = false;
  std::optional<Child> child_;
};

TEST_F(HttpTest, TlsPeersAreVerifiedByCertificateAndName) {
  OpensslServer server("-www");
  if (server.missing_tool()) GTEST_SKIP() << "no openssl tool";
  ASSERT_TRUE(server.failure().empty()) << server.failure();

  HttpRequest trusted(server.url("/"));
  // The certificate is self-signed, so it serves as its own authority.
  trusted.ca_file = server.cert();
  trusted.timeout = 10s;
  auto ok = block_on(http_send(trusted));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->status, 200);

  HttpRequest untrusted = trusted;
  untrusted.ca_file.clear();
  auto unknown_ca = block_on(http_send(untrusted));
  ASSERT_FALSE(unknown_ca.has_value());
  EXPECT_EQ(unknown_ca.error().kind, Kind::kTls) << unknown_ca.error().message;

  HttpRequest wrong_name = trusted;
  wrong_name.url = "https://localhost:" + trusted.url.substr(trusted.url.rfind(':') + 1);
  auto mismatch = block_on(http_send(wrong_name));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, Kind::kTls) << mismatch.error().message;

  // Death by SIGTERM shows that the server was still running after the two failed handshakes and
  // had not exited earlier.
  EXPECT_EQ(server.stop().signal, SIGTERM);
}

// A download that began over TLS must not be handed to a cleartext server by a redirect; a
// redirect to another https address is still followed.
TEST_F(HttpTest, RedirectsFromHttpsNeverFallBackToHttp) {
  TestHttpServer plain(echo);
  const auto docs =
      std::filesystem::temp_directory_path() / ("lk-tls-docs-" + std::to_string(getpid()));
  std::filesystem::create_directories(docs);
  // The answers are written after the server has started, because "across" must contain its port.
  // This works since files are opened when requested.
  auto put = [&](const std::string& name, const std::string& response) {
    std::ofstream(docs / name, std::ios::binary) << response;
  };
  OpensslServer server("-HTTP", docs);
  if (server.missing_tool()) GTEST_SKIP() << "no openssl tool";
  ASSERT_TRUE(server.failure().empty()) << server.failure();
  put("down", "HTTP/1.0 302 Found\r\nLocation: " + plain.url("/stolen") + "\r\n\r\n");
  put("across", "HTTP/1.0 302 Found\r\nLocation: " + server.url("/final") + "\r\n\r\n");
  // There is no Content-Length, so the body lasts until the server closes the connection.
  put("final", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nsecure body");

  HttpRequest down(server.url("/down"));
  down.ca_file = server.cert();
  down.timeout = 10s;
  // The files hold raw HTTP/1 answers, so the client must not negotiate a newer protocol over TLS.
  down.version = HttpVersion::kHttp11;
  auto refused = block_on(http_send(down));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::kInvalidRequest) << refused.error().message;
  // The redirect was refused before the cleartext server was contacted, not after.
  EXPECT_EQ(plain.request_count(), 0u);

  HttpRequest across = down;
  // The copy keeps the authority file, timeout and version, so the two requests differ only in
  // their redirect target.
  across.url = server.url("/across");
  auto followed = block_on(http_send(across));
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "secure body");
  std::filesystem::remove_all(docs);
}

TEST_F(HttpTest, Http11OnlyAndDefaultBothWorkInCleartext) {
  TestHttpServer server(echo);
  for (auto v : {HttpVersion::kDefault, HttpVersion::kHttp11}) {
    HttpRequest req(server.url("/v"));
    req.version = v;
    auto r = block_on(http_send(req));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->http_version, 11);
  }
}

TEST_F(HttpTest, ManyConcurrentRequestsFromRuntimeTasks) {
  TestHttpServer server(echo);
  std::vector<JoinHandle<HttpResult<HttpResponse>>> handles;
  handles.reserve(24);
  // All tasks are spawned before the first join, so the requests can overlap. The index in the
  // path would expose a response delivered to the wrong task.
  for (int i = 0; i < 24; ++i)
    handles.push_back(spawn(http_get(server.url("/n" + std::to_string(i)))));
  for (int i = 0; i < 24; ++i) {
    auto r = handles[static_cast<std::size_t>(i)].blocking_join();
    ASSERT_TRUE(r.has_value());
    // The outer result says whether the task finished, the inner one whether the request
    // succeeded.
    ASSERT_TRUE(r->has_value()) << (*r).error().message;
    EXPECT_EQ((*r)->body, "GET /n" + std::to_string(i) + " ");
  }
}

// A Unix-socket peer that switches protocols: answers the head with `status`, then sends
// "early", echoes everything until our end of input, and says "bye" before closing.
class SwitchingPeer {
 public:
  // Serves a single connection. The socket is already listening when the thread starts, so a
  // client may connect as soon as the constructor returns. A file left at this path would make
  // bind fail, hence the unlink first.
  explicit SwitchingPeer(int status) : path_(fmt::format("/tmp/lk-http-up-{}.sock", ::getpid())) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this, status] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // The head may arrive in several reads, so reading goes on until the blank line. Bytes of
      // the body that come with the last read stay in head_ as well.
      while (head_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head_.append(buf, static_cast<std::size_t>(n));
      }
      // "early" leaves in the same write as the head, so a client that reads past the blank line
      // has to keep those bytes for its caller. The refusal announces exactly the 9 bytes of "not
      // here!".
      const std::string answer =
          status == 101 ? "HTTP/1.1 101 UPGRADED\r\nUpgrade: tcp\r\n\r\nearly"
                        : "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!";
      (void)!::write(c, answer.data(), answer.size());
      if (status == 101) {
        // Ends when the client shuts down its writing side; the peer can still send after that.
        for (;;) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          (void)!::write(c, buf, static_cast<std::size_t>(n));
        }
        (void)!::write(c, "bye", 3);
      }
      ::close(c);
    });
  }
  // Shutting down the listening socket wakes a thread still blocked in accept, so join returns
  // even if no client ever came. The descriptor is closed after the join, when the thread can no
  // longer be using it.
  ~SwitchingPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // The request head and body as received (read once the peer is done).
  const std::string& head() const { return head_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string head_;
  std::thread thread_;
};

std::string read_to_end(HttpUpgraded& up) {
  std::string all;
  for (;;) {
    // Here an empty chunk marks the end, unlike the stream's next_chunk, which uses an empty
    // optional.
    auto chunk = up.recv_some();
    EXPECT_TRUE(chunk.has_value());
    if (!chunk || chunk->empty()) return all;
    all += *chunk;
  }
}

TEST_F(HttpTest, UpgradedConnectionCarriesRawBytesBothWays) {
  SwitchingPeer peer(101);
  HttpRequest req("http://localhost/v1/containers/a%20b/attach?stream=1", "POST");
  req.unix_socket = peer.path();
  req.headers = {{"Upgrade", "tcp"}, {"Connection", "Upgrade"}};
  req.body = "{}";
  auto up = http_upgrade_blocking(req);
  ASSERT_TRUE(up.has_value()) << up.error().message;
  EXPECT_EQ((*up)->status(), 101);
  EXPECT_EQ((*up)->head().header("upgrade"), "tcp");
  ASSERT_TRUE((*up)->send_all("params-json"));
  // Closes the sending half only. Without it the peer would go on echoing, "bye" would never be
  // sent, and read_to_end would wait forever.
  ASSERT_TRUE((*up)->shutdown_write());
  // What came after the head first, then the echo (the request body went with the head), then
  // the peer's goodbye and the end.
  EXPECT_EQ(read_to_end(**up), "earlyparams-jsonbye");
  // The escaped "%20" must go out exactly as given, neither decoded nor escaped again.
  EXPECT_TRUE(peer.head().starts_with(
      "POST /v1/containers/a%20b/attach?stream=1 HTTP/1.1\r\nHost: localhost\r\n"))
      << peer.head();
  EXPECT_NE(peer.head().find("Content-Length: 2\r\n\r\n{}"), std::string::npos);
}

TEST_F(HttpTest, UpgradeRefusedStillHandsOverTheAnswer) {
  SwitchingPeer peer(404);
  HttpRequest req("http://localhost/x", "POST");
  req.unix_socket = peer.path();
  auto up = http_upgrade_blocking(req);
  // A refusal by the server is not an error: the connection is handed over all the same, and the
  // status tells the caller that no switch took place.
  ASSERT_TRUE(up.has_value()) << up.error().message;
  EXPECT_EQ((*up)->status(), 404);
  EXPECT_EQ(read_to_end(**up), "not here!");

  // https is refused here although http_send accepts it: this call works on cleartext connections.
  for (const char* bad : {"https://localhost/x", "ftp://localhost/x"}) {
    auto refused = http_upgrade_blocking(HttpRequest(bad, "POST"));
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().kind, Kind::kInvalidRequest) << bad;
  }
  HttpRequest nobody("http://localhost/x", "POST");
  nobody.unix_socket = "/tmp/lk-http-up-nobody.sock";
  auto absent = http_upgrade_blocking(nobody);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind, Kind::kConnect);
}

TEST(UrlEncodeComponent, EscapesAllButUnreserved) {
  EXPECT_EQ(url_encode_component("aZ09-._~"), "aZ09-._~");
  // Escapes use upper-case hex, a space becomes "%20" and not "+", and the byte 0xff becomes
  // "%FF", so bytes above 0x7f must not be treated as negative numbers.
  EXPECT_EQ(url_encode_component("s 1/{\"x\"}=%\xff"), "s%201%2F%7B%22x%22%7D%3D%25%FF");
}

}  // namespace
}  // namespace larkspindle::base
