// The three LLM node types: configuration reading, one-shot calls, content parts, the WAV and
// embedding conversions, coalescing, and the remote pipeline node's checks.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "larkspindle/base/clock.h"
#include "larkspindle/base/hash.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/test_http_server.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/node/node_failure.h"
#include "larkspindle/node/shared_node_adapter.h"
#include "larkspindle/nodes/llm/content_parts.h"
#include "larkspindle/nodes/llm/multimodal_llm_node.h"
#include "larkspindle/nodes/llm/openai_chat_node.h"
#include "larkspindle/nodes/llm/remote_pipeline_node.h"
#include "larkspindle/session/streaming_scheduler.h"
#include "larkspindle/types/tagged_text.h"

namespace larkspindle::nodes::llm {
namespace {

using base::TestHttpRequest;
using base::TestHttpResponder;
using base::TestHttpServer;
using nlohmann::json;
using types::RuntimeData;

std::string sse_reply(std::initializer_list<const char*> pieces) {
  std::string body;
  for (const char* p : pieces)
    body +=
        "data: " + json{{"choices", json::array({{{"delta", {{"content", p}}}}})}}.dump() + "\n\n";
  return body + "data: [DONE]\n\n";
}

TestHttpServer::Handler stream_of(std::string body) {
  return [body](const TestHttpRequest&, TestHttpResponder& r) {
    r.start_chunked(200, {{"Content-Type", "text/event-stream"}});
    r.send_chunk(body);
    r.finish();
  };
}

TEST(OpenAIChatConfig, ReadsAliasesAndRefusesWhatDoesNotRead) {
  const auto& rec = registry::config_record<OpenAIChatConfig>();
  auto c = rec.read(json{{"apiKey", "k"},
                         {"historyTurns", 2},
                         {"provider", "anthropic"},
                         {"reasoning_channel", nullptr},
                         {"tools", json::array({json::array({"t", "d", 1})})}});
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(c->api_key, "k");
  EXPECT_EQ(c->history_turns, 2u);
  EXPECT_EQ(c->provider, ProviderKind::kAnthropic);
  EXPECT_EQ(c->reasoning_channel, std::nullopt);
  EXPECT_EQ(c->tools.size(), 1u);
  EXPECT_EQ(rec.defaults().reasoning_channel, "think");
  // Creation fails naming the member: defaults would drop the user's endpoint and key.
  const struct {
    json params;
    const char* error;
  } refused[] = {
      {json{{"apiKey", "a"}, {"api_key", "b"}},
       "Configuration error: OpenAIChatNode 'n': params member `apiKey` unusable (duplicate "
       "field `api_key`"},
      {json{{"base_url", "http://127.0.0.1:9/v1"}, {"provider", "openai"}},
       "Configuration error: OpenAIChatNode 'n': params member `provider` unusable (unknown "
       "variant `openai`"},
      {json{{"max_tokens", -1}},
       "Configuration error: OpenAIChatNode 'n': params member `max_tokens` unusable (invalid "
       "value: integer `-1`"},
      {json("text"), "Configuration error: OpenAIChatNode 'n': params unusable (invalid type: "},
      {json::array({1}), "Configuration error: OpenAIChatNode 'n': params "},
  };
  for (const auto& c : refused) {
    auto node = create_openai_chat("n", c.params, std::nullopt);
    ASSERT_FALSE(node.has_value()) << c.params;
    EXPECT_EQ(node.error().kind(), types::ErrorKind::kConfigError);
    EXPECT_TRUE(node.error().message().starts_with(c.error)) << node.error().message();
  }
  EXPECT_TRUE(create_openai_chat("n", nullptr, std::nullopt).has_value());
  EXPECT_FALSE(rec.read(json{{"provider", "openai"}}).has_value());
  EXPECT_TRUE(rec.read(json::array()).has_value());
  EXPECT_FALSE(rec.read(json(std::vector<int>(18, 0))).has_value());  // 17 places at most
  const json schema = openai_chat_config_schema();
  EXPECT_EQ(schema["properties"]["reasoning_channel"]["default"], "think");
  EXPECT_EQ(schema["properties"]["provider"]["default"], "open_a_i");
  EXPECT_TRUE(schema["definitions"].contains("ToolSpec"));
}

TEST(OpenAIChatNode, ProcessReturnsTheReplyAndRejectsOtherKinds) {
  TestHttpServer server(stream_of(sse_reply({"Hel", "lo"})));
  OpenAIChatConfig config;
  config.base_url = server.url("/v1");
  config.output_channel = "ui";
  OpenAIChatNode node(config);
  auto r = base::block_on(node.process(RuntimeData::text("hi")));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, RuntimeData::text(types::encode_tagged_text("Hello", "ui")));
  auto blank = base::block_on(node.process(RuntimeData::text(" \t\u3000")));
  EXPECT_EQ(blank, RuntimeData::text(""));
  auto audio = base::block_on(node.process(RuntimeData::audio({}, 16000, 1)));
  ASSERT_FALSE(audio.has_value());
  EXPECT_EQ(audio.error().message(),
            "Execution error: OpenAIChatNode expects Text or Json input, got: audio");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(OpenAIChatNode, EnvironmentKeyGoesToAnotherHostOnlyWithAWarning) {
  TestHttpServer server(stream_of(sse_reply({"ok"})));
  setenv("OPENAI_API_KEY", "sk-env-0123456789abcdefghij", 1);
  OpenAIChatConfig config;
  config.base_url = server.url("/v1");
  OpenAIChatNode node(config);
  base::LogCapture logs;
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(base::block_on(node.process(RuntimeData::text("hi"))).has_value());
  unsetenv("OPENAI_API_KEY");
  EXPECT_EQ(server.requests().at(1).header("Authorization"), "Bearer sk-env-0123456789abcdefghij");
  std::size_t warnings = 0;
  for (const auto& r : logs.records()) {
    warnings += r.message.starts_with("[llm] OPENAI_API_KEY from the environment") ? 1 : 0;
    // No log line carries the key itself.
    EXPECT_EQ(r.message.find("0123456789abcdefghij"), std::string::npos);
    for (const auto& f : r.fields)
      EXPECT_EQ(f.value.find("0123456789abcdefghij"), std::string::npos);
  }
  EXPECT_EQ(warnings, 1u);  // once per node, not once per turn
}

TEST(ContentParts, OneInputOnePart) {
  const auto sentinel = std::optional<std::string_view>("<|input_end|>");
  auto part = [&](const RuntimeData& v, bool coalesce = false) {
    return MultimodalLLMNode::content_part(v, coalesce ? sentinel : std::nullopt);
  };
  EXPECT_EQ(std::get<json>(*part(RuntimeData::text(types::encode_tagged_text("hello", "ui")))),
            (json{{"type", "text"}, {"text", "hello"}}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      *part(RuntimeData::text(types::encode_tagged_text("", "ui")))));
  EXPECT_TRUE(
      std::holds_alternative<SentinelMarker>(*part(RuntimeData::text("<|input_end|>"), true)));
  EXPECT_TRUE(std::holds_alternative<json>(*part(RuntimeData::text("<|input_end|> "), true)));
  EXPECT_TRUE(std::holds_alternative<json>(*part(RuntimeData::text("<|input_end|>"))));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      *part(RuntimeData::json({{"content", ""}, {"text", "x"}}))));

  RuntimeData::Image png;
  png.format = types::ImageFormat::png();
  png.data = {1, 2, 3};
  EXPECT_EQ(std::get<json>(*part(png))["image_url"]["url"], "data:image/png;base64,AQID");
  RuntimeData::Image raw;
  raw.format = types::ImageFormat::raw(types::PixelFormat::kRgb24);
  EXPECT_EQ(part(raw).error().message(),
            "Execution error: MultimodalLLMNode: raw-pixel images need an upstream encoder "
            "(insert a JPEG/PNG encoder node before the LLM)");
  EXPECT_EQ(part(RuntimeData::binary({1})).error().message(),
            "Execution error: MultimodalLLMNode does not accept binary input");
  EXPECT_EQ(part(RuntimeData::audio({}, 16000, 0)).error().message(),
            "Execution error: samples_to_wav_base64: channels must be ≥ 1");
}

TEST(ContentParts, WavHeaderAndEmbeddingTensor) {
  const float samples[] = {0.5f, -1.0f, 2.0f};
  auto b64 = samples_to_wav_base64(samples, 16000, 1);
  ASSERT_TRUE(b64.has_value());
  auto wav = *base::base64_decode(*b64);
  ASSERT_EQ(wav.size(), 56u);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, wav.data() + at, 4);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(wav[at] | (wav[at + 1] << 8));
  };
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(u32(4), 48u);
  EXPECT_EQ(u16(20), 3u);
  EXPECT_EQ(u16(22), 1u);
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(28), 64000u);
  EXPECT_EQ(u16(32), 4u);
  EXPECT_EQ(u16(34), 32u);
  EXPECT_EQ(u32(40), 12u);
  EXPECT_EQ(samples_to_wav_base64({}, 48000, 70000).error().message(),
            "Execution error: samples_to_wav_base64: channels 70000 > u16::MAX");

  auto t = embedding_tensor(json::parse(R"({"data":[{"embedding":[0.5,-1,2]}]})"));
  ASSERT_TRUE(t.has_value());
  const auto& tensor = *t->get_if<RuntimeData::Tensor>();
  EXPECT_EQ(tensor.shape, std::vector<std::int32_t>{3});
  EXPECT_EQ(tensor.dtype, 0);
  EXPECT_EQ(tensor.data, std::vector<std::uint8_t>(wav.begin() + 44, wav.end()));
  // A vector holding anything but numbers is refused, not turned into a tensor whose shape
  // and data disagree.
  EXPECT_FALSE(
      embedding_tensor(json::parse(R"({"data":[{"embedding":[0.5,"x",2]}]})")).has_value());
  EXPECT_FALSE(embedding_tensor(json::parse(R"({"data":[]})")).has_value());
}

TEST(ContentParts, EmbeddingRequestShapeAndFailures) {
  TestHttpServer server([](const TestHttpRequest& req, TestHttpResponder& r) {
    if (req.target == "/v1/embeddings") {
      r.respond(200, R"({"data":[{"embedding":[1,2]}]})");
    } else {
      r.respond(404, "no");
    }
  });
  auto t = base::block_on(embed_text("reply", std::string("k"), server.url("/v1//"), "e"));
  ASSERT_TRUE(t.has_value());
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer k");
  EXPECT_EQ(json::parse(req.body), (json{{"model", "e"}, {"input", "reply"}}));
  EXPECT_FALSE(base::block_on(embed_text("x", std::nullopt, server.url("/v1"), "e")).has_value());
  EXPECT_EQ(server.request_count(), 1u);  // no key, no request
  base::LogCapture logs;
  EXPECT_FALSE(
      base::block_on(embed_text("x", std::string("k"), server.url("/other"), "e")).has_value());
  bool logged = false;
  for (const auto& r : logs.records())
    logged = logged || r.message == "embedding API returned 404 Not Found";
  EXPECT_TRUE(logged);
}

TEST(MultimodalLLMNode, CoalescesPerSessionAndForceFlushes) {
  TestHttpServer server(stream_of(sse_reply({"ok"})));
  auto config = *registry::config_record<MultimodalLLMConfig>().read(
      json{{"base_url", server.url("/v1")},
           {"aggregation", {{"kind", "coalesce_until"}, {"max_parts", 3}}},
           {"output_mode", "text_with_metadata"}});
  EXPECT_EQ(config.aggregation.sentinel, "<|input_end|>");
  MultimodalLLMNode node(config);
  auto send = [&](std::string session, std::string text, std::vector<RuntimeData>* out = nullptr) {
    node::OutputCallback cb = [out](RuntimeData v) -> types::Result<void> {
      if (out) out->push_back(std::move(v));
      return {};
    };
    return base::block_on(
        node.process_streaming(RuntimeData::text(std::move(text)), session, std::move(cb)));
  };
  EXPECT_EQ(send("a", "1"), 0u);
  EXPECT_EQ(send("b", "x"), 0u);
  EXPECT_EQ(send("a", "2"), 0u);
  std::vector<RuntimeData> out;
  EXPECT_EQ(send("a", "3", &out), 1u);  // third part of "a": flushed without a sentinel
  ASSERT_EQ(out.size(), 3u);            // "ok", end marker, metadata
  EXPECT_EQ(out[2].get_if<RuntimeData::Json>()->value["token_count"], 2);
  EXPECT_EQ(send("a", "<|input_end|>"), 0u);  // the entry was emptied by the flush
  EXPECT_EQ(send("b", "<|input_end|>"), 1u);
  ASSERT_EQ(server.request_count(), 2u);
  auto parts = [&](std::size_t i) {
    return json::parse(server.requests().at(i).body)["messages"].back()["content"];
  };
  EXPECT_EQ(parts(0).size(), 3u);
  EXPECT_EQ(parts(1), json::array({{{"type", "text"}, {"text", "x"}}}));

  // Unreadable params stop the creation, naming the member.
  auto refused = create_multimodal_llm("m", json{{"aggregation", "coalesce_until"}}, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with(
      "Configuration error: MultimodalLLMNode 'm': params member `aggregation` unusable ("))
      << refused.error().message();
  EXPECT_FALSE(registry::config_record<MultimodalLLMConfig>()
                   .read(json{{"output_mode", "TEXT"}})
                   .has_value());
}

TEST(ChatNodes, CallsAreBoundedByTheClientsOwnLimit) {
  // The router-facing objects, as the factories build them, answer the chat client's total limit
  // (the embedding request adds its own), so the session's generic time-out gives way to it.
  using std::chrono::seconds;
  struct Case {
    const char* what;
    node::Result<node::StreamingNodePtr> (*create)(std::string, const json&,
                                                   std::optional<std::string>);
    json params;
    std::chrono::milliseconds expected;
  } cases[] = {
      {"chat", &create_openai_chat, json::object(), seconds(120)},
      {"multimodal text", &create_multimodal_llm, json::object(), seconds(120)},
      {"multimodal embedding", &create_multimodal_llm, json{{"output_mode", "text_with_embedding"}},
       seconds(180)},
  };
  for (const Case& c : cases) {
    auto created = c.create("llm", c.params, std::nullopt);
    ASSERT_TRUE(created.has_value()) << c.what;
    EXPECT_EQ((*created)->own_call_limit(), c.expected) << c.what;
  }
  // A client with other limits answers those.
  OpenAIChatNode shorter(OpenAIChatConfig{}, {.timeout = std::chrono::milliseconds(2500)});
  EXPECT_EQ(shorter.own_call_limit(), std::chrono::milliseconds(2500));
}

TEST(ChatNodes, ARefusedInputClosesTheTurnItWouldHaveRun) {
  // What the router-facing objects say closes an input the session refused (an open breaker):
  // the end marker on the output channel where the input would have run a turn (or been refused
  // as one), nothing where it would have run none.
  const RuntimeData end = RuntimeData::text("<|text_end|>");
  const RuntimeData audio = RuntimeData::audio(std::vector<float>{0.5f}, 16000, 1);
  const json coalesce = {{"aggregation", {{"kind", "coalesce_until"}}}};
  const json one_part = {{"aggregation", {{"kind", "coalesce_until"}, {"max_parts", 1}}}};
  RuntimeData::Image raw;
  raw.format = types::ImageFormat::raw(types::PixelFormat::kRgb24);
  const RuntimeData raw_image = raw;
  struct Case {
    const char* what;
    node::Result<node::StreamingNodePtr> (*create)(std::string, const json&,
                                                   std::optional<std::string>);
    json params;
    RuntimeData input;
    std::vector<RuntimeData> closing;
  };
  const Case cases[] = {
      {"chat text", &create_openai_chat, json::object(), RuntimeData::text("hi"), {end}},
      {"chat text on its channel",
       &create_openai_chat,
       json{{"output_channel", "ui"}},
       RuntimeData::text("hi"),
       {RuntimeData::text(types::encode_tagged_text("<|text_end|>", "ui"))}},
      {"chat blank text", &create_openai_chat, json::object(), RuntimeData::text(" \t"), {}},
      {"chat json text",
       &create_openai_chat,
       json::object(),
       RuntimeData::json({{"content", "hi"}}),
       {end}},
      {"chat json without text",
       &create_openai_chat,
       json::object(),
       RuntimeData::json({{"content", 5}}),
       {}},
      {"chat audio", &create_openai_chat, json::object(), audio, {end}},
      {"multimodal text", &create_multimodal_llm, json::object(), RuntimeData::text("hi"), {end}},
      {"multimodal empty text", &create_multimodal_llm, json::object(), RuntimeData::text(""), {}},
      {"multimodal audio", &create_multimodal_llm, json::object(), audio, {end}},
      {"multimodal json without text",
       &create_multimodal_llm,
       json::object(),
       RuntimeData::json({{"x", 1}}),
       {}},
      {"gathered part", &create_multimodal_llm, coalesce, RuntimeData::text("part"), {}},
      {"gathered audio", &create_multimodal_llm, coalesce, audio, {}},
      {"sentinel with nothing gathered",
       &create_multimodal_llm,
       coalesce,
       RuntimeData::text("<|input_end|>"),
       {}},
      // With max_parts 1 each part sends its own turn: a refused one closes it.
      {"part of one", &create_multimodal_llm, one_part, RuntimeData::text("part"), {end}},
      {"audio part of one", &create_multimodal_llm, one_part, audio, {end}},
      {"json part of one",
       &create_multimodal_llm,
       one_part,
       RuntimeData::json({{"content", "hi"}}),
       {end}},
      {"json without text, one part",
       &create_multimodal_llm,
       one_part,
       RuntimeData::json({{"x", 1}}),
       {}},
      {"empty text, one part", &create_multimodal_llm, one_part, RuntimeData::text(""), {}},
      // A part the node would refuse (a raw image) fills no buffer and sends no turn.
      {"raw image, one part", &create_multimodal_llm, one_part, raw_image, {}},
      {"sentinel, one part",
       &create_multimodal_llm,
       one_part,
       RuntimeData::text("<|input_end|>"),
       {}},
  };
  const node::BasicNodeSink sink("s1", "llm");
  for (const Case& c : cases) {
    auto created = c.create("llm", c.params, std::nullopt);
    ASSERT_TRUE(created.has_value()) << c.what;
    EXPECT_EQ((*created)->refused_call_outputs(c.input, sink), c.closing) << c.what;
  }
  // A sentinel ends a gathered turn when its session has parts to send.
  auto gathering = create_multimodal_llm("llm", coalesce, std::nullopt);
  ASSERT_TRUE(gathering.has_value());
  node::OutputCallback none = [](const RuntimeData&) -> types::Result<void> { return {}; };
  ASSERT_EQ(base::block_on(
                (*gathering)->process_streaming(RuntimeData::text("part"), sink, std::move(none))),
            0u);
  EXPECT_EQ((*gathering)->refused_call_outputs(RuntimeData::text("<|input_end|>"), sink),
            std::vector<RuntimeData>{end});
  const node::BasicNodeSink other("s2", "llm");
  EXPECT_TRUE(
      (*gathering)->refused_call_outputs(RuntimeData::text("<|input_end|>"), other).empty());
  // So does the part that fills the session's buffer to max_parts; the parts before it do not.
  auto three = create_multimodal_llm(
      "llm", json{{"aggregation", {{"kind", "coalesce_until"}, {"max_parts", 3}}}}, std::nullopt);
  ASSERT_TRUE(three.has_value());
  for (int gathered = 0; gathered < 3; ++gathered) {
    const std::vector<RuntimeData> expected =
        gathered == 2 ? std::vector<RuntimeData>{end} : std::vector<RuntimeData>{};
    EXPECT_EQ((*three)->refused_call_outputs(RuntimeData::text("part"), sink), expected)
        << gathered;
    EXPECT_EQ((*three)->refused_call_outputs(audio, sink), expected) << gathered;
    EXPECT_TRUE((*three)->refused_call_outputs(audio, other).empty()) << gathered;
    if (gathered == 2) break;
    node::OutputCallback ignore = [](const RuntimeData&) -> types::Result<void> { return {}; };
    ASSERT_EQ(base::block_on(
                  (*three)->process_streaming(RuntimeData::text("part"), sink, std::move(ignore))),
              0u);
  }
}

TEST(ChatNodes, ATurnTheSessionAbandonsAtItsTimeOutEndsWithItsMarker) {
  // A provider that answers 500 and trickles its body for longer than the session's time-out for
  // the node: the session abandons the call before the client's own limits end it. The turn's
  // reader still gets the turn's error, the time-out's, and then the end marker, so a loop that
  // reads to the marker stops. The session's time-out runs on a clock of the test's.
  TestHttpServer server([](const TestHttpRequest&, TestHttpResponder& r) {
    r.start_chunked(500, {{"Content-Type", "text/plain"}});
    r.send_chunk("overloaded, ");
    r.wait_client_closed(std::chrono::seconds(30));
  });
  const json gathered_one = {{"aggregation", {{"kind", "coalesce_until"}, {"max_parts", 1}}}};
  struct Case {
    const char* what;
    node::Result<node::StreamingNodePtr> (*create)(std::string, const json&,
                                                   std::optional<std::string>);
    json params;
  };
  const Case cases[] = {
      {"chat", &create_openai_chat, json::object()},
      {"multimodal", &create_multimodal_llm, json::object()},
      {"multimodal, one part per turn", &create_multimodal_llm, gathered_one},
  };
  base::ManualClock clock;
  session::ExecutorConfig config;
  config.node_timeouts_ms["llm"] = 1000;
  std::size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session::StreamingScheduler scheduler(config, clock);
    json params = c.params;
    params["base_url"] = server.url("/v1");
    auto created = c.create("llm", params, std::nullopt);
    ASSERT_TRUE(created.has_value());
    const node::BasicNodeSink sink("s1", "llm");
    std::vector<RuntimeData> outputs;
    node::OutputCallback collect = [&outputs](RuntimeData v) -> types::Result<void> {
      outputs.push_back(std::move(v));
      return {};
    };
    auto call = base::spawn_on(base::Runtime::get().worker(0),
                               scheduler.execute_node("llm", false, RuntimeData::text("hi"), sink,
                                                      **created, std::move(collect), {}));
    ++requests;
    ASSERT_TRUE(base::eventually([&] { return server.request_count() == requests; }));
    ASSERT_TRUE(clock.wait_for_sleepers(1));  // the session's deadline
    clock.advance(std::chrono::seconds(1));
    auto result = call.blocking_join().value();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Execution error: Node 'llm' timed out after 1s");
    EXPECT_EQ(outputs, (std::vector<RuntimeData>{node::node_failure_record("llm", result.error()),
                                                 RuntimeData::text("<|text_end|>")}));
    EXPECT_TRUE(server.wait_for_clients_gone(requests, std::chrono::seconds(10)));
  }
}

TEST(RemotePipelineNode, EnvironmentReferences) {
  setenv("LK_TEST_TOKEN", "tok", 1);
  unsetenv("LK_TEST_MISSING");
  EXPECT_EQ(substitute_env("Bearer ${LK_TEST_TOKEN}"), "Bearer tok");
  EXPECT_EQ(substitute_env("${LK_TEST_TOKEN}-$LK_TEST_TOKEN"), "tok-$LK_TEST_TOKEN");
  EXPECT_EQ(substitute_env("$LK_TEST_TOKEN/x"), "tok/x");
  EXPECT_EQ(substitute_env("plain $lower"), "plain $lower");
  EXPECT_EQ(substitute_env("Bearer ${LK_TEST_MISSING}").error().message(),
            "Configuration error: Environment variable 'LK_TEST_MISSING' not found (referenced in "
            "auth_token)");
}

TEST(RemotePipelineNode, ConfigChecksAndCalls) {
  const json inline_manifest = {
      {"version", "v1"},
      {"metadata", {{"name", "r"}}},
      {"nodes", json::array({{{"id", "a"}, {"node_type", "PassThrough"}}})},
      {"connections", json::array()}};
  struct Case {
    json params;
    std::string error;  // empty: created
  };
  const Case cases[] = {
      {{{"transport", "grpc"}, {"endpoint", "x"}, {"manifest", inline_manifest}}, ""},
      {{{"transport", "http"}, {"endpoints", json::array()}, {"manifest_url", "u"}}, ""},
      {json::array({"grpc"}),
       "Configuration error: Failed to parse RemotePipelineConfig: invalid type: sequence, "
       "expected struct RemotePipelineConfig"},
      {{{"endpoint", "x"}, {"manifest_url", "u"}},
       "Configuration error: Failed to parse RemotePipelineConfig: missing field `transport`"},
      {{{"transport", "grpc"}, {"endpoint", "x"}, {"manifest_url", "u"}, {"retry", {5}}}, ""},
      {{{"transport", "grpc"},
        {"endpoint", "x"},
        {"manifest_url", "u"},
        {"circuit_breaker", {1, 2, 3, 4}}},
       "Configuration error: Failed to parse RemotePipelineConfig: invalid length 4, expected "
       "fewer elements in array"},
      {{{"transport", "grpc"},
        {"endpoint", "x"},
        {"manifest_url", "u"},
        {"load_balance_strategy", "fastest"}},
       "Configuration error: Failed to parse RemotePipelineConfig: unknown variant `fastest`, "
       "expected one of "
       "`round_robin`, `least_connections`, `random`"},
      {{{"transport", "grpc"}, {"endpoint", "x"}, {"manifest", {{"version", "v2"}}}},
       "Invalid manifest: Failed to parse inline manifest: missing field `metadata`"},
      {{{"transport", "grpc"},
        {"endpoint", "x"},
        {"manifest",
         [&] {
           json m = inline_manifest;
           m["version"] = "v2";
           return m;
         }()}},
       "Invalid manifest: Unsupported manifest version: 'v2' (expected 'v1')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto node = create_remote_pipeline("r", c.params, std::nullopt);
    if (c.error.empty()) {
      EXPECT_TRUE(node.has_value()) << node.error().message();
    } else {
      ASSERT_FALSE(node.has_value());
      EXPECT_EQ(node.error().message(), c.error);
    }
  }
  auto inline_node = create_remote_pipeline("r", cases[0].params, std::nullopt);
  auto out = base::block_on((*inline_node)->process(RuntimeData::text("x")));
  EXPECT_EQ(out.error().message(),
            "Configuration error: gRPC client not enabled - compile with 'grpc-client' feature");
  auto url_node = create_remote_pipeline("r2", cases[1].params, std::nullopt);
  out = base::block_on((*url_node)->process(RuntimeData::text("x")));
  EXPECT_EQ(out.error().message(),
            "Execution error: RemotePipelineNode 'r2' not initialized - manifest is None");
  const auto* remote =
      dynamic_cast<const node::SharedNodeAdapter<RemotePipelineNode>*>(url_node->get());
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(
      base::block_on(remote->node().process_control_message(RuntimeData::text("t"), std::nullopt)),
      false);
}

}  // namespace
}  // namespace larkspindle::nodes::llm
