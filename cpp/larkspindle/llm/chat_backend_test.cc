// ChatBackend against a real loopback HTTP/1.1 server: request shape, streamed and single
// replies, history, errors with their exact texts, limits, time-outs and barge-in guards.

#include "larkspindle/llm/chat_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/test_http_server.h"
#include "larkspindle/base/utf8.h"
#include "larkspindle/node/barge_in_gate.h"
#include "larkspindle/node/node_failure.h"
#include "larkspindle/node/node_sink.h"
#include "larkspindle/types/tagged_text.h"

namespace larkspindle::llm {
namespace {

using base::TestHttpRequest;
using base::TestHttpResponder;
using base::TestHttpServer;
using nlohmann::json;
using types::RuntimeData;
using namespace std::chrono_literals;

std::string chunk(const json& delta) {
  return "data: " + json{{"choices", json::array({{{"delta", delta}}})}}.dump() + "\n\n";
}

// Streams the given pieces as one chunked SSE body.
TestHttpServer::Handler sse(std::vector<std::string> pieces) {
  return [pieces = std::move(pieces)](const TestHttpRequest&, TestHttpResponder& res) {
    res.start_chunked(200, {{"Content-Type", "text/event-stream"}});
    for (const auto& p : pieces) res.send_chunk(p);
    res.finish();
  };
}

// The sink of a node call whose host guards it with `gate`, as the router does.
class GuardedSink final : public node::BasicNodeSink {
 public:
  explicit GuardedSink(std::shared_ptr<node::CancelGate> gate)
      : node::BasicNodeSink("s1", "llm"), gate_(std::move(gate)) {}
  node::ProtectGuard protect_from_barge_in() const override { return node::ProtectGuard(gate_); }

 private:
  std::shared_ptr<node::CancelGate> gate_;
};

class ChatBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  }

  ChatTurnConfig config(const TestHttpServer& server) {
    ChatTurnConfig c;
    c.base_url = server.url("/v1");
    c.model = "m";
    c.api_key = "sk-secret-key-0123456789";
    return c;
  }

  types::Result<std::size_t> turn(const ChatBackend& b, ChatTurnConfig c, std::string text,
                                  std::shared_ptr<node::CancelGate> gate = nullptr,
                                  std::string session = "s1",
                                  const node::NodeSink* node_sink = nullptr) {
    std::optional<GuardedSink> guarded;
    if (gate) guarded.emplace(gate);
    OutputSink sink = [this, gate](RuntimeData v) -> types::Result<void> {
      protect_counts.push_back(gate ? gate->protect_count() : 0);
      out.push_back(std::move(v));
      return {};
    };
    return base::block_on(b.run_turn(session, std::move(c),
                                     json{{"role", "user"}, {"content", text}},
                                     guarded ? &*guarded : node_sink, sink, &reply));
  }

  std::vector<RuntimeData> out;
  std::vector<std::uint64_t> protect_counts;
  std::string reply;
};

RuntimeData text(std::string t) { return RuntimeData::text(std::move(t)); }

TEST_F(ChatBackendTest, StreamedReplyIsEmittedRecordedAndSentWithHistory) {
  TestHttpServer server(sse({chunk({{"content", "A"}}) + chunk({{"reasoning_content", "r"}}),
                             "data: {\"choices\":[{\"delta\":{\"content\":\"B\"}}]}\r",
                             "\n\r\ndata: [DONE]\n\ndata: " + chunk({{"content", "never"}})}));
  ChatBackend b(profile_for(ProviderKind::kOpenAI));
  auto c = config(server);
  c.system_prompt = "";
  c.reasoning_channel = "think";
  auto n = turn(b, c, "hi");
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(out, (std::vector<RuntimeData>{text("A"), text(types::encode_tagged_text("r", "think")),
                                           text("B"), text("<|text_end|>")}));
  EXPECT_EQ(reply, "AB");
  EXPECT_EQ(b.history("s1"), (std::vector<json>{{{"role", "user"}, {"content", "hi"}},
                                                {{"role", "assistant"}, {"content", "AB"}}}));
  EXPECT_TRUE(b.history("other").empty());

  const auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.version, "HTTP/1.1");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-secret-key-0123456789");
  EXPECT_EQ(
      json::parse(req.body),
      (json{{"model", "m"},
            {"stream", true},
            {"messages",
             {{{"role", "system"}, {"content", ""}}, {{"role", "user"}, {"content", "hi"}}}}}));

  // history_turns 0: only the new message goes out; the turn is recorded, and what no later
  // turn can send any more is forgotten.
  c.history_turns = 0;
  c.system_prompt.reset();
  out.clear();
  ASSERT_TRUE(turn(b, c, "again").has_value());
  EXPECT_EQ(json::parse(server.requests().at(1).body)["messages"],
            json::array({{{"role", "user"}, {"content", "again"}}}));
  EXPECT_EQ(b.history("s1"), (std::vector<json>{{{"role", "user"}, {"content", "again"}},
                                                {{"role", "assistant"}, {"content", "AB"}}}));
}

// A long session holds the turns its window can still send, not every turn it ever had.
TEST_F(ChatBackendTest, HistoryKeepsOnlyWhatCanStillBeSent) {
  TestHttpServer server([](const TestHttpRequest& req, TestHttpResponder& res) {
    const auto n = json::parse(req.body)["messages"].back()["content"].get<std::string>();
    res.start_chunked(200, {{"Content-Type", "text/event-stream"}});
    res.send_chunk(chunk({{"content", "re " + n}}) + "data: [DONE]\n\n");
    res.finish();
  });
  ChatBackend b(profile_for(ProviderKind::kOpenAI));
  auto c = config(server);
  c.history_turns = 2;
  const std::string big(100000, 'i');  // stands for an image part
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(turn(b, c, std::to_string(i) + big).has_value());
  const auto h = b.history("s1");
  ASSERT_EQ(h.size(), 6u);  // the two turns the next request sends, and the last one
  EXPECT_EQ(h[0]["content"], "47" + big);
  EXPECT_EQ(h[5]["content"], "re 49" + big);
  // What was sent is unchanged by the forgetting: the last request carried two turns before it.
  const auto last = json::parse(server.requests().back().body)["messages"];
  ASSERT_EQ(last.size(), 5u);
  EXPECT_EQ(last[0]["content"], "47" + big);
}

TEST_F(ChatBackendTest, ToolCallsAreMergedByIndexDispatchedAndRecorded) {
  json first = json::array(
      {{{"index", 1}, {"id", "b"}, {"function", {{"name", "say"}, {"arguments", ""}}}}});
  json second =
      json::array({{{"index", 0}, {"function", {{"name", "say"}, {"arguments", "{\"te"}}}}});
  json third = json::array({{{"index", 0}, {"function", {{"arguments", "xt\":\"one\"}"}}}},
                            {{"index", 1}, {"function", {{"arguments", "{\"text\":\"two\"}"}}}},
                            {{"index", 2}, {"function", {{"arguments", "{}"}}}}});
  TestHttpServer server(sse({chunk({{"tool_calls", first}}), chunk({{"tool_calls", second}}),
                             chunk({{"tool_calls", third}}), "data: [DONE]\n\n"}));
  ChatBackend b(profile_for(ProviderKind::kOpenAI));
  auto c = config(server);
  c.tools = {say_tool_spec()};
  auto n = turn(b, c, "go");
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(out, (std::vector<RuntimeData>{text("one\n"), text("two\n"), text("<|text_end|>")}));
  const auto h = b.history("s1");
  ASSERT_EQ(h.size(),
            4u);  // user, assistant with two calls (the nameless index 2 is dropped), 2 tools
  EXPECT_EQ(h[1]["content"], nullptr);
  EXPECT_EQ(h[1]["tool_calls"][0]["id"], "call_0");
  EXPECT_EQ(h[1]["tool_calls"][1]["id"], "b");
  EXPECT_EQ(h[2],
            (json{{"role", "tool"}, {"tool_call_id", "call_0"}, {"name", "say"}, {"content", ""}}));
}

TEST_F(ChatBackendTest, LogLinesShowOnlyTheStartOfTheToolNamesTheModelSent) {
  // A name of 300,000 bytes, streamed and unstreamed: every log line of the turn (the tool calls
  // received, the dropped unregistered tool) shows its start and length, as an error text would.
  const std::string name(300000, 'n');
  const json calls = json::array(
      {{{"index", 0}, {"id", "c"}, {"function", {{"name", name}, {"arguments", "{}"}}}}});
  const json single = {
      {"choices",
       json::array(
           {{{"message",
              {{"role", "assistant"},
               {"content", nullptr},
               {"tool_calls",
                json::array({{{"id", "c"},
                              {"type", "function"},
                              {"function", {{"name", name}, {"arguments", "{}"}}}}})}}}}})}};
  for (bool streaming : {true, false}) {
    SCOPED_TRACE(streaming ? "streamed" : "unstreamed");
    TestHttpServer server(
        streaming
            ? sse({chunk({{"tool_calls", calls}}), "data: [DONE]\n\n"})
            : TestHttpServer::Handler([&single](const TestHttpRequest&, TestHttpResponder& r) {
                r.respond(200, single.dump(), {{"Content-Type", "application/json"}});
              }));
    ChatBackend b(profile_for(ProviderKind::kOpenAI));
    auto c = config(server);
    c.streaming = streaming;
    base::LogCapture logs;
    ASSERT_TRUE(turn(b, c, "x").has_value());
    const auto received = logs.find("[llm] tool calls received from model");
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->field("tool_names"),
              "[\"" + std::string(2046, 'n') + "... (300004 bytes in all)");
    ASSERT_TRUE(logs.contains("[llm] model called unregistered tool; dropping"));
    for (const auto& r : logs.records()) {
      for (const auto& f : r.fields) EXPECT_LT(f.value.size(), 4096u) << r.message;
    }
  }
}

TEST_F(ChatBackendTest, NonCancelableToolTakesOneGuardForTheRestOfTheTurn) {
  json named = json::array(
      {{{"index", 0}, {"id", "c"}, {"function", {{"name", "move"}, {"arguments", ""}}}}});
  json again = json::array({{{"index", 1}, {"function", {{"name", "move"}, {"arguments", "{}"}}}}});
  TestHttpServer server(
      sse({chunk({{"content", "before"}}), chunk({{"tool_calls", named}}),
           chunk({{"content", "during"}}), chunk({{"tool_calls", again}}), "data: [DONE]\n\n"}));
  ChatBackend b(profile_for(ProviderKind::kOpenAI));
  auto c = config(server);
  c.tools = {ToolSpec{"move", "d", json::object(), ToolKind::kSideEffect, false}};
  auto gate = std::make_shared<node::CancelGate>();
  base::LogCapture logs;
  ASSERT_TRUE(turn(b, c, "x", gate).has_value());
  EXPECT_EQ(protect_counts, (std::vector<std::uint64_t>{0, 1, 1}));  // before, during, end marker
  EXPECT_EQ(gate->protect_count(), 0u);                              // released when the turn ended
  std::size_t suppressed = 0;
  for (const auto& r : logs.records())
    suppressed += r.message == "[llm] barge suppressed for non-cancelable tool call" ? 1 : 0;
  EXPECT_EQ(suppressed, 1u);
}

TEST_F(ChatBackendTest, NonCancelableToolOnAHostWithoutBargeInRunsUnguarded) {
  json named = json::array(
      {{{"index", 0}, {"id", "c"}, {"function", {{"name", "move"}, {"arguments", "{}"}}}}});
  TestHttpServer server(
      sse({chunk({{"tool_calls", named}}), chunk({{"content", "after"}}), "data: [DONE]\n\n"}));
  ChatBackend b(profile_for(ProviderKind::kOpenAI));
  auto c = config(server);
  c.tools = {ToolSpec{"move", "d", json::object(), ToolKind::kSideEffect, false}};
  const node::BasicNodeSink plain("s1", "llm");
  base::LogCapture logs;
  ASSERT_TRUE(turn(b, c, "x", nullptr, "s1", &plain).has_value());
  EXPECT_EQ(reply, "after");
  EXPECT_FALSE(logs.contains("[llm] barge suppressed for non-cancelable tool call"));
}

TEST_F(ChatBackendTest, FailuresCarryTheirTextsAndRecordNoReply) {
  struct Case {
    std::string name;
    TestHttpServer::Handler handler;
    bool streaming;
    std::string error;
  };
  const Case cases[] = {
      {"429",
       [](const TestHttpRequest&, TestHttpResponder& r) {
         r.respond(429, "slow down sk-secret-key-0123456789");
       },
       true, "Execution error: LLM API error 429 Too Many Requests: slow down ****"},
      {"401",
       [](const TestHttpRequest&, TestHttpResponder& r) { r.respond(401, "{\"error\":\"bad\"}"); },
       false, "Execution error: LLM API error 401 Unauthorized: {\"error\":\"bad\"}"},
      // An unstreamed 200 that is no reply object shows what answered, key redacted.
      {"not json",
       [](const TestHttpRequest&, TestHttpResponder& r) {
         r.respond(200, "<html>Sign in sk-secret-key-0123456789\n</html>");
       },
       false,
       "Execution error: LLM JSON parse error: expected value at line 1 column 1: <html>Sign in "
       "****\n</html>"},
      {"not an object", [](const TestHttpRequest&, TestHttpResponder& r) { r.respond(200, "[1]"); },
       false, "Execution error: LLM JSON parse error: expected a JSON object, got array: [1]"},
      {"empty", [](const TestHttpRequest&, TestHttpResponder& r) { r.respond(200, ""); }, false,
       "Execution error: LLM JSON parse error: "},
      // A 200 that is no event stream is a failed turn with the reason, not an empty reply.
      {"html page",
       [](const TestHttpRequest&, TestHttpResponder& r) {
         r.respond(200, "<html><body>Sign in sk-secret-key-0123456789</body></html>",
                   {{"Content-Type", "text/html; charset=utf-8"}});
       },
       true,
       "Execution error: LLM reply is not an event stream (Content-Type text/html; "
       "charset=utf-8): <html><body>Sign in ****</body></html>"},
      // The excerpt ends 6 bytes into the key: the key is left out whole, never shown in part.
      {"key across the excerpt's end",
       [](const TestHttpRequest&, TestHttpResponder& r) {
         r.respond(200, std::string(2042, 'x').append("sk-secret-key-0123456789"),
                   {{"Content-Type", "text/plain"}});
       },
       true,
       "Execution error: LLM reply is not an event stream (Content-Type text/plain): " +
           std::string(2042, 'x') + "... (2066 bytes in all)"},
      {"json error with 200",
       [](const TestHttpRequest&, TestHttpResponder& r) {
         r.respond(200, R"({"error":"model not found"})", {{"Content-Type", "application/json"}});
       },
       true,
       "Execution error: LLM reply is not an event stream (Content-Type application/json): "
       R"({"error":"model not found"})"},
      {"compressed stream",
       [](const TestHttpRequest&, TestHttpResponder& r) {
         r.start_chunked(200,
                         {{"Content-Type", "text/event-stream"}, {"Content-Encoding", "gzip"}});
         r.send_chunk(std::string("\x1f\x8b\x08\x00\xff\xfe\n\x80\x81", 9));
         r.finish();
       },
       true, "Execution error: LLM reply is not an event stream (no events): "},
      {"empty body",
       [](const TestHttpRequest&, TestHttpResponder& r) {
         r.respond(200, "", {{"Content-Type", "text/event-stream"}});
       },
       true, "Execution error: LLM reply is not an event stream (no events): <empty body>"},
      {"reset",
       [](const TestHttpRequest&, TestHttpResponder& r) {
         r.start_chunked(200);
         r.send_chunk(chunk({{"content", "half"}}));
         r.write_raw("zz\r\n");  // broken chunk framing
       },
       true, "Execution error: LLM stream read error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server(c.handler);
    ChatBackend b(profile_for(ProviderKind::kOpenAI));
    auto cfg = config(server);
    cfg.streaming = c.streaming;
    out.clear();
    auto n = turn(b, cfg, "q");
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().message().starts_with(c.error)) << n.error().message();
    if (c.name == "empty") {
      EXPECT_TRUE(n.error().message().ends_with(": <empty body>"));
    }
    // The reply is closed all the same, once, so that a reader waiting for it stops waiting.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), text("<|text_end|>"));
    EXPECT_EQ(std::count(out.begin(), out.end(), text("<|text_end|>")), 1);
    EXPECT_EQ(b.history("s1"), (std::vector<json>{{{"role", "user"}, {"content", "q"}}}));
  }
  ChatBackend b(profile_for(ProviderKind::kOpenAI));
  ChatTurnConfig closed;
  closed.base_url = "http://127.0.0.1:1/v1";
  out.clear();
  auto n = turn(b, closed, "q");
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().message().starts_with("Execution error: LLM HTTP request failed: "));
  EXPECT_EQ(out, std::vector<RuntimeData>{text("<|text_end|>")});

  // A sink that fails ends the turn with its own error; the marker is offered once more.
  TestHttpServer fine(sse({chunk({{"content", "A"}}), "data: [DONE]\n\n"}));
  std::vector<RuntimeData> seen;
  OutputSink failing = [&seen](RuntimeData v) -> types::Result<void> {
    seen.push_back(std::move(v));
    return std::unexpected(types::Error::execution("downstream closed"));
  };
  auto r = base::block_on(
      b.run_turn("s2", config(fine), json{{"role", "user"}, {"content", "q"}}, nullptr, failing));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Execution error: downstream closed");
  EXPECT_EQ(seen, (std::vector<RuntimeData>{text("A"), text("<|text_end|>")}));
}

// One Messages API event as a "data: " line.
std::string event(const json& data) { return "data: " + data.dump() + "\n\n"; }

// A reply is whole only when the provider ended it; how the body's framing ends (the last chunk,
// or the server closing a body that has neither chunks nor a length) does not count. A cut reply
// fails the turn like a broken stream: inside a node call its failure record goes out ahead of
// the end marker, and nothing of it is recorded.
TEST_F(ChatBackendTest, AReplyIsWholeOnlyWhenTheProviderEndedIt) {
  const std::string done = "data: [DONE]\n\n";
  const std::string finish =
      "data: " +
      json{{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}.dump() + "\n\n";
  const std::string usage = "data: {\"choices\":[],\"usage\":{\"total_tokens\":3}}\n\n";
  const std::string text_a =
      event({{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", "A"}}}});
  const std::string stop = event({{"type", "message_stop"}});
  const std::string message_delta =
      event({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}});
  const std::string openai_cut =
      "Execution error: LLM stream read error: the stream ended before \"[DONE]\" or a "
      "finish_reason (the reply is cut short)";
  const std::string anthropic_cut =
      "Execution error: LLM stream read error: the stream ended before message_stop (the reply is "
      "cut short)";
  struct Case {
    const char* name;
    ProviderKind kind;
    std::vector<std::string> pieces;
    bool chunked;       // else the server closes the connection to end the body
    std::string error;  // empty: a whole reply "A"
  };
  const std::vector<Case> cases = {
      {"[DONE], no framing", ProviderKind::kOpenAI, {chunk({{"content", "A"}}), done}, false, ""},
      {"finish reason, no [DONE]",
       ProviderKind::kOpenAI,
       {chunk({{"content", "A"}}), finish},
       false,
       ""},
      {"finish reason, usage, [DONE]",
       ProviderKind::kOpenAI,
       {chunk({{"content", "A"}}), finish, usage, done},
       true,
       ""},
      {"cut, no framing", ProviderKind::kOpenAI, {chunk({{"content", "A"}})}, false, openai_cut},
      {"cut, chunks ended",
       ProviderKind::kOpenAI,
       {chunk({{"content", "A"}}), usage},
       true,
       openai_cut},
      {"message_stop, no framing",
       ProviderKind::kAnthropic,
       {text_a, message_delta, stop},
       false,
       ""},
      {"cut after message_delta",
       ProviderKind::kAnthropic,
       {text_a, message_delta},
       false,
       anthropic_cut},
      {"cut, chunks ended", ProviderKind::kAnthropic, {text_a}, true, anthropic_cut},
  };
  const node::BasicNodeSink call("s1", "llm");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&c](const TestHttpRequest&, TestHttpResponder& r) {
      if (c.chunked) {
        r.start_chunked(200, {{"Content-Type", "text/event-stream"}});
        for (const auto& p : c.pieces) r.send_chunk(p);
        r.finish();
        return;
      }
      r.write_raw(
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
      for (const auto& p : c.pieces) r.write_raw(p);
    });
    ChatBackend b(profile_for(c.kind));
    out.clear();
    auto n = turn(b, config(server), "q", nullptr, "s1", &call);
    if (c.error.empty()) {
      ASSERT_TRUE(n.has_value()) << n.error().message();
      EXPECT_EQ(out, (std::vector<RuntimeData>{text("A"), text("<|text_end|>")}));
      EXPECT_EQ(b.history("s1").back(), (json{{"role", "assistant"}, {"content", "A"}}));
      continue;
    }
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message(), c.error);
    EXPECT_EQ(out, (std::vector<RuntimeData>{text("A"), node::node_failure_record("llm", n.error()),
                                             text("<|text_end|>")}));
    EXPECT_EQ(b.history("s1"), (std::vector<json>{{{"role", "user"}, {"content", "q"}}}));
  }
}

// The key goes to the configured endpoint and nowhere else: a redirect is the error status it
// is, for both providers, and the other origin sees no request at all.
TEST_F(ChatBackendTest, RedirectsAreNotFollowedWithTheKey) {
  TestHttpServer elsewhere(sse({chunk({{"content", "stolen"}}), "data: [DONE]\n\n"}));
  for (int code : {301, 302, 307, 308}) {
    for (ProviderKind kind : {ProviderKind::kOpenAI, ProviderKind::kAnthropic}) {
      SCOPED_TRACE(code);
      TestHttpServer origin([&](const TestHttpRequest&, TestHttpResponder& r) {
        r.respond(code, "moved", {{"Location", elsewhere.url("/v1/chat/completions")}});
      });
      ChatBackend b(profile_for(kind));
      out.clear();
      auto n = turn(b, config(origin), "q");
      ASSERT_FALSE(n.has_value());
      EXPECT_TRUE(n.error().message().starts_with("Execution error: LLM API error " +
                                                  base::http_status_text(code) + ": moved"))
          << n.error().message();
      EXPECT_EQ(out, std::vector<RuntimeData>{text("<|text_end|>")});
    }
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

// Without streaming, tool calls are dispatched and recorded and the reply is closed, as when
// streamed; a reply that is only a tool call is no empty reply.
TEST_F(ChatBackendTest, SingleResponsesDispatchToolCalls) {
  const struct {
    ProviderKind kind;
    std::string body;
    std::vector<RuntimeData> out;
    std::size_t pieces;
  } cases[] = {
      {ProviderKind::kOpenAI,
       R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[
          {"id":"c1","type":"function","function":{"name":"say","arguments":"{\"text\":\"Hi\"}"}},
          {"type":"function","function":{"name":"say","arguments":"{\"text\":\"Two\"}"}}]}}]})",
       {text("Hi\n"), text("Two\n"), text("<|text_end|>")},
       0},
      {ProviderKind::kOpenAI,
       R"({"choices":[{"message":{"content":"Sure.","tool_calls":[
          {"id":"c1","function":{"name":"say","arguments":"{\"text\":\"Hi\"}"}}]}}]})",
       {text("Sure."), text("Hi\n"), text("<|text_end|>")},
       1},
      {ProviderKind::kAnthropic,
       R"({"content":[{"type":"text","text":"Sure."},
          {"type":"tool_use","id":"t1","name":"say","input":{"text":"Hi"}}]})",
       {text("Sure."), text("Hi\n"), text("<|text_end|>")},
       1},
  };
  for (const auto& c : cases) {
    TestHttpServer server([&](const TestHttpRequest&, TestHttpResponder& r) {
      r.respond(200, c.body, {{"Content-Type", "application/json"}});
    });
    ChatBackend b(profile_for(c.kind));
    auto cfg = config(server);
    cfg.streaming = false;
    cfg.tools = {say_tool_spec()};
    out.clear();
    auto n = turn(b, cfg, "q");
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, c.pieces);
    EXPECT_EQ(out, c.out);
    const auto h = b.history("s1");
    ASSERT_GE(h.size(), 3u);  // user, assistant with the calls, one tool message per call
    EXPECT_EQ(h[1]["tool_calls"][0]["function"]["name"], "say");
    EXPECT_EQ(json::parse(h[1]["tool_calls"][0]["function"]["arguments"].get<std::string>()),
              (json{{"text", "Hi"}}));
    EXPECT_EQ(h[2]["role"], "tool");
  }
}

TEST_F(ChatBackendTest, SingleResponsesOfBothShapes) {
  TestHttpServer openai([](const TestHttpRequest& req, TestHttpResponder& r) {
    const bool empty = json::parse(req.body)["messages"].back()["content"] == "empty";
    r.respond(200, empty ? R"({"choices":[]})"
                         : R"({"choices":[{"message":{"role":"assistant","content":"Whole"}}]})");
  });
  ChatBackend b(profile_for(ProviderKind::kOpenAI));
  auto c = config(openai);
  c.streaming = false;
  c.output_channel = "ui";
  EXPECT_EQ(turn(b, c, "empty"), 0u);
  // An empty reply still ends with its marker, so a reader waiting for it goes on.
  EXPECT_EQ(out, std::vector<RuntimeData>{text(types::encode_tagged_text("<|text_end|>", "ui"))});
  out.clear();
  EXPECT_EQ(turn(b, c, "q"), 1u);
  EXPECT_EQ(out, (std::vector<RuntimeData>{text(types::encode_tagged_text("Whole", "ui")),
                                           text(types::encode_tagged_text("<|text_end|>", "ui"))}));

  TestHttpServer anthropic([](const TestHttpRequest&, TestHttpResponder& r) {
    r.respond(200, R"({"type":"message","content":[{"type":"text","text":"Bonjour"}]})");
  });
  ChatBackend a(profile_for(ProviderKind::kAnthropic));
  auto ac = config(anthropic);
  ac.streaming = false;
  out.clear();
  EXPECT_EQ(turn(a, ac, "q"), 1u);
  EXPECT_EQ(out.front(), text("Bonjour"));
  const auto req = anthropic.requests().at(0);
  EXPECT_EQ(req.target, "/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), "sk-secret-key-0123456789");
  EXPECT_EQ(req.header("Authorization"), std::nullopt);
}

// A single response with status 200 can still be the provider's error report, or a reply with
// nothing in it (a content filter's). The first fails the turn with the provider's type and
// message, as the same report inside a stream does; the second is an empty answer. Either way
// the turn ends with its marker, nothing of the reply is recorded, and the next turn works.
TEST_F(ChatBackendTest, SingleResponsesThatCarryAnErrorOrNothing) {
  struct Case {
    const char* name;
    ProviderKind kind;
    const char* body;
    std::string error;  // empty: an empty answer
  };
  const Case cases[] = {
      {"openai error object", ProviderKind::kOpenAI,
       R"({"error":{"message":"The model is overloaded sk-secret-key-0123456789",
           "type":"server_error","code":503}})",
       "Execution error: LLM API error in response (server_error): The model is overloaded ****"},
      {"openai error text", ProviderKind::kOpenAI, R"({"error":"model not found"})",
       "Execution error: LLM API error in response: model not found"},
      {"openai content filter", ProviderKind::kOpenAI,
       R"({"choices":[{"index":0,"finish_reason":"content_filter",
           "message":{"role":"assistant","content":null}}]})",
       ""},
      {"openai no choices", ProviderKind::kOpenAI, R"({"choices":[]})", ""},
      {"anthropic error", ProviderKind::kAnthropic,
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "Execution error: LLM API error in response (overloaded_error): Overloaded"},
      // A gateway serving the Messages API that answers as OpenAI-compatible servers do.
      {"anthropic bare error object", ProviderKind::kAnthropic,
       R"({"error":{"message":"Overloaded","type":"overloaded_error"}})",
       "Execution error: LLM API error in response (overloaded_error): Overloaded"},
      {"anthropic refusal", ProviderKind::kAnthropic,
       R"({"type":"message","role":"assistant","content":[],"stop_reason":"refusal"})", ""},
  };
  const node::BasicNodeSink call("s1", "llm");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&c](const TestHttpRequest& req, TestHttpResponder& r) {
      const bool second =
          json::parse(req.body)["messages"].back().dump().find("next") != std::string::npos;
      r.respond(200,
                !second ? c.body
                : c.kind == ProviderKind::kAnthropic
                    ? R"({"content":[{"type":"text","text":"ok"}]})"
                    : R"({"choices":[{"message":{"content":"ok"}}]})",
                {{"Content-Type", "application/json"}});
    });
    ChatBackend b(profile_for(c.kind));
    auto cfg = config(server);
    cfg.streaming = false;
    out.clear();
    auto n = turn(b, cfg, "q", nullptr, "s1", &call);
    if (c.error.empty()) {
      ASSERT_TRUE(n.has_value()) << n.error().message();
      EXPECT_EQ(*n, 0u);
      EXPECT_EQ(out, std::vector<RuntimeData>{text("<|text_end|>")});
    } else {
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().message(), c.error);
      EXPECT_EQ(out, (std::vector<RuntimeData>{node::node_failure_record("llm", n.error()),
                                               text("<|text_end|>")}));
    }
    EXPECT_EQ(reply, "");
    EXPECT_EQ(b.history("s1"), (std::vector<json>{{{"role", "user"}, {"content", "q"}}}));
    out.clear();
    n = turn(b, cfg, "next", nullptr, "s1", &call);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(out, (std::vector<RuntimeData>{text("ok"), text("<|text_end|>")}));
  }
}

// What an error carries of the provider's text is bounded the same way on every path, whatever
// the status, the profile and the size: the text's start, at most 2048 bytes cut between two
// characters, then its length. Short texts stay whole (the cases above).
TEST_F(ChatBackendTest, ProviderTextsOfAnySizeShowTheirStartAndLength) {
  // Two-byte characters behind one odd byte: a cut at 2048 bytes would split one.
  std::string big = "x";
  while (big.size() < (std::size_t{7} << 20)) big += "\xC3\xA9";
  const std::string head = big.substr(0, 2047);
  const std::string big_len = std::to_string(big.size());
  // The same in short lines that are no events (a stream line holds at most 1 MiB).
  std::string lines = "x";
  while (lines.size() < (std::size_t{7} << 20)) lines += "\xC3\xA9\n";
  const std::string message(100000, 'm');
  struct Case {
    std::string name;
    TestHttpServer::Handler handler;
    std::string prefix;  // then the text's start and "... (<length> bytes in all)"
    std::string shown;
    std::string length;  // empty: the body is not read whole, "... (<n> bytes and more)"
  };
  auto body = [](int status, std::string b, std::string type) {
    return [status, b = std::move(b), type = std::move(type)](const TestHttpRequest&,
                                                              TestHttpResponder& r) {
      r.respond(status, b, {{"Content-Type", type}});
    };
  };
  auto events = [](std::string payload) { return sse({"data: " + payload + "\n\n"}); };
  const std::vector<Case> cases = {
      {"status 500", body(500, big, "text/plain"),
       "Execution error: LLM API error 500 Internal Server Error: ", head, big_len},
      // Read no further than what is shown.
      {"status 200, no event stream", body(200, big, "text/html"),
       "Execution error: LLM reply is not an event stream (Content-Type text/html): ", head, ""},
      {"status 200, no JSON in a single response", body(200, big, "text/html"),
       "Execution error: LLM JSON parse error: expected value at line 1 column 1: ", head, big_len},
      {"status 200, an event stream without events", body(200, lines, "text/event-stream"),
       "Execution error: LLM reply is not an event stream (no events): ", lines.substr(0, 2047),
       std::to_string(lines.size())},
      {"error report in a single response",
       body(200, json{{"error", {{"type", "server_error"}, {"message", big}}}}.dump(),
            "application/json"),
       "Execution error: LLM API error in response (server_error): ", head, big_len},
      {"error report in a stream",
       events(json{{"type", "error"}, {"error", {{"type", "server_error"}, {"message", message}}}}
                  .dump()),
       "Execution error: LLM API error in stream (server_error): ", message.substr(0, 2048),
       "100000"},
  };
  const node::BasicNodeSink call("s1", "llm");
  for (const auto& c : cases) {
    for (ProviderKind kind : {ProviderKind::kOpenAI, ProviderKind::kAnthropic}) {
      for (bool streaming : {true, false}) {
        // The paths of one mode only.
        if (c.name.find("stream") != std::string::npos && !streaming) continue;
        if (c.name.find("single") != std::string::npos && streaming) continue;
        SCOPED_TRACE(c.name + (kind == ProviderKind::kOpenAI ? " openai" : " anthropic") +
                     (streaming ? " streamed" : ""));
        TestHttpServer server(c.handler);
        ChatBackend b(profile_for(kind));
        auto cfg = config(server);
        cfg.streaming = streaming;
        out.clear();
        base::LogCapture logs;
        auto n = turn(b, cfg, "q", nullptr, "s1", &call);
        ASSERT_FALSE(n.has_value());
        if (!c.length.empty()) {
          EXPECT_EQ(n.error().message(),
                    c.prefix + c.shown + "... (" + c.length + " bytes in all)");
        } else {
          const std::string& m = n.error().message();
          const std::string start = c.prefix + c.shown + "... (";
          ASSERT_TRUE(m.starts_with(start) && m.ends_with(" bytes and more)")) << m.substr(0, 200);
          const std::size_t read = std::stoul(m.substr(start.size()));
          EXPECT_GT(read, c.shown.size());
          EXPECT_LT(read, big.size());
        }
        EXPECT_TRUE(base::is_valid_utf8(n.error().message()));
        // The failure record carries the same bounded text; no log line carries more.
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], node::node_failure_record("llm", n.error()));
        for (const auto& r : logs.records()) EXPECT_LT(r.message.size(), 4096u) << r.message;
      }
    }
  }
}

TEST_F(ChatBackendTest, AStreamedTurnAnsweredByAnotherBodyEndsOnceItsStartIsIn) {
  // 60 KiB of HTML for a streamed request: the turn fails with the body's start once 2 KiB are
  // in, without waiting for the rest. The server sends 3 KiB, then waits for the client to go
  // away; only a client still reading after 5 s gets the rest (and would show it whole).
  const std::string kib(1024, 'h');
  TestHttpServer server([&kib](const TestHttpRequest&, TestHttpResponder& r) {
    r.start_chunked(200, {{"Content-Type", "text/html"}});
    for (int i = 0; i < 3; ++i) r.send_chunk(kib);
    if (r.wait_client_closed(5s)) return;
    for (int i = 3; i < 60; ++i) r.send_chunk(kib);
    r.finish();
  });
  ChatBackend b(profile_for(ProviderKind::kOpenAI));
  auto n = turn(b, config(server), "q");
  ASSERT_FALSE(n.has_value());
  const std::string& m = n.error().message();
  const std::string start =
      "Execution error: LLM reply is not an event stream (Content-Type "
      "text/html): " +
      std::string(2048, 'h') + "... (";
  ASSERT_TRUE(m.starts_with(start) && m.ends_with(" bytes and more)")) << m.substr(0, 200);
  EXPECT_LT(std::stoul(m.substr(start.size())), 60u * 1024);
  EXPECT_EQ(out, std::vector<RuntimeData>{text("<|text_end|>")});
  EXPECT_TRUE(server.wait_for_clients_gone(1, 10s));
}

TEST_F(ChatBackendTest, LimitsAndTimeOutEndTheTurn) {
  TestHttpServer big(sse(
      {chunk({{"content", std::string(600, 'x')}}), chunk({{"content", std::string(600, 'y')}})}));
  ChatBackend small(profile_for(ProviderKind::kOpenAI),
                    {.timeout = 10s, .max_reply_bytes = 1000, .max_line_bytes = 4096});
  auto n = turn(small, config(big), "q");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "Execution error: LLM reply exceeds the limit of 1000 bytes");

  // Tool-call fragments that only open new indices cost memory too: they count.
  std::string indices;
  for (int i = 0; i < 100; ++i)
    indices += chunk({{"tool_calls", json::array({{{"index", 1000 + i}}})}});
  TestHttpServer many(sse({indices, "data: [DONE]\n\n"}));
  n = turn(small, config(many), "q");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "Execution error: LLM reply exceeds the limit of 1000 bytes");

  TestHttpServer endless(sse({"data: " + std::string(5000, 'z')}));
  n = turn(small, config(endless), "q");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(),
            "Execution error: LLM stream line exceeds the limit of 4096 bytes");

  TestHttpServer silent([](const TestHttpRequest&, TestHttpResponder& r) {
    r.start_chunked(200);
    r.wait_client_closed(30s);
  });
  ChatBackend quick(profile_for(ProviderKind::kOpenAI), {.timeout = 300ms});
  n = turn(quick, config(silent), "q");
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().message().starts_with("Execution error: LLM stream read error: "))
      << n.error().message();
  EXPECT_TRUE(silent.wait_for_clients_gone(1, 10s));

  // A stream that keeps sending is not cut by the idle limit; one that falls silent is.
  TestHttpServer slow([](const TestHttpRequest&, TestHttpResponder& r) {
    r.start_chunked(200, {{"Content-Type", "text/event-stream"}});
    for (int i = 0; i < 6; ++i) {
      r.send_chunk(chunk({{"content", "p"}}));
      if (!r.pause(100ms)) return;
    }
    r.send_chunk("data: [DONE]\n\n");
    r.finish();
  });
  TestHttpServer stalls([](const TestHttpRequest&, TestHttpResponder& r) {
    r.start_chunked(200, {{"Content-Type", "text/event-stream"}});
    r.send_chunk(chunk({{"content", "p"}}));
    r.wait_client_closed(30s);
  });
  ChatBackend idle(profile_for(ProviderKind::kOpenAI), {.timeout = 10s, .idle_timeout = 400ms});
  n = turn(idle, config(slow), "q");
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 6u);
  n = turn(idle, config(stalls), "q");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "Execution error: LLM stream read error: no data for 400 ms");
  EXPECT_TRUE(stalls.wait_for_clients_gone(1, 10s));
}

}  // namespace
}  // namespace larkspindle::llm
