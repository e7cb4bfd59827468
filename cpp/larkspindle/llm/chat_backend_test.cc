// ChatBackend against a real loopback HTTP/1.1 server: request shape, streamed and single
// replies, history, errors with their exact texts, limits, time-outs and barge-in guards.

#include "larkspindle/llm/chat_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/test_http_server.h"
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
                                  std::shared_ptr<session::CancelGate> gate = nullptr,
                                  std::string session = "s1") {
    OutputSink sink = [this, gate](RuntimeData v) -> types::Result<void> {
      protect_counts.push_back(gate ? gate->protect_count() : 0);
      out.push_back(std::move(v));
      return {};
    };
    return base::block_on(b.run_turn(
        session, std::move(c), json{{"role", "user"}, {"content", text}}, gate, sink, &reply));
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

  // history_turns 0: only the new message goes out, but both turns are recorded.
  c.history_turns = 0;
  c.system_prompt.reset();
  out.clear();
  ASSERT_TRUE(turn(b, c, "again").has_value());
  EXPECT_EQ(json::parse(server.requests().at(1).body)["messages"],
            json::array({{{"role", "user"}, {"content", "again"}}}));
  EXPECT_EQ(b.history("s1").size(), 4u);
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
  auto gate = std::make_shared<session::CancelGate>();
  base::LogCapture logs;
  ASSERT_TRUE(turn(b, c, "x", gate).has_value());
  EXPECT_EQ(protect_counts, (std::vector<std::uint64_t>{0, 1, 1}));  // before, during, end marker
  EXPECT_EQ(gate->protect_count(), 0u);                              // released when the turn ended
  std::size_t suppressed = 0;
  for (const auto& r : logs.records())
    suppressed += r.message == "[llm] barge suppressed for non-cancelable tool call" ? 1 : 0;
  EXPECT_EQ(suppressed, 1u);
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
      {"not json", [](const TestHttpRequest&, TestHttpResponder& r) { r.respond(200, "<html>"); },
       false, "Execution error: LLM JSON parse error: expected value at line 1 column 1"},
      {"not an object", [](const TestHttpRequest&, TestHttpResponder& r) { r.respond(200, "[1]"); },
       false, "Execution error: LLM JSON parse error: expected a JSON object, got array"},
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
    for (const auto& v : out) EXPECT_NE(v, text("<|text_end|>"));
    EXPECT_EQ(b.history("s1"), (std::vector<json>{{{"role", "user"}, {"content", "q"}}}));
  }
  ChatBackend b(profile_for(ProviderKind::kOpenAI));
  ChatTurnConfig closed;
  closed.base_url = "http://127.0.0.1:1/v1";
  auto n = turn(b, closed, "q");
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().message().starts_with("Execution error: LLM HTTP request failed: "));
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
  EXPECT_TRUE(out.empty());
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

TEST_F(ChatBackendTest, LimitsAndTimeOutEndTheTurn) {
  TestHttpServer big(sse(
      {chunk({{"content", std::string(600, 'x')}}), chunk({{"content", std::string(600, 'y')}})}));
  ChatBackend small(profile_for(ProviderKind::kOpenAI),
                    {.timeout = 10s, .max_reply_bytes = 1000, .max_line_bytes = 4096});
  auto n = turn(small, config(big), "q");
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
}

}  // namespace
}  // namespace larkspindle::llm
