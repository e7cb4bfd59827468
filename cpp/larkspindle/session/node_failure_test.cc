// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/session/node_failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "larkspindle/base/clock.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/test_http_server.h"
#include "larkspindle/base/time.h"
#include "larkspindle/session/executor_testing.h"
#include "larkspindle/session/pipeline_executor.h"
#include "larkspindle/session/stream_session.h"

namespace larkspindle::session {
namespace {

using namespace std::chrono_literals;
using testing::chain;
using ::testing::ElementsAreArray;
using testing::text_of;
using ::testing::UnorderedElementsAreArray;
using types::Error;
using types::RuntimeData;

// A value as the tests compare it: its text, or "FAILED <node>: <error>" for a failure record.
std::string describe(const RuntimeData& value) {
  if (auto failure = node_failure_of(value)) {
    return "FAILED " + failure->node_id + ": " + failure->error;
  }
  return text_of(value);
}

class NodeFailureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::register_test_node_types(); }

  StreamSessionHandlePtr built(manifest::ManifestPtr m) {
    auto r = base::block_on(executor_->build_session(std::move(m)));
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return nullptr;
    }
    return std::move(*r);
  }
  static types::Result<void> send(StreamSessionHandle& h, std::string text) {
    return base::block_on(h.send_input(TransportData::create(RuntimeData::text(std::move(text)))));
  }
  // The next `n` outputs, each within a second.
  static std::vector<std::string> next(StreamSessionHandle& h, std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto r = base::block_on(base::timeout(1s, h.recv_output()));
      if (!r || !*r) {
        ADD_FAILURE() << "output " << out.size() << " of " << n << " did not come";
        break;
      }
      out.push_back(describe((*r)->data));
    }
    return out;
  }

  std::shared_ptr<PipelineExecutor> executor_ = PipelineExecutor::create();
};

TEST(NodeFailureRecordTest, RoundTripsAndNoOrdinaryValueIsOne) {
  RuntimeData record = node_failure_record("llm", Error::execution("HTTP 401"));
  EXPECT_EQ(node_failure_of(record), (NodeFailure{"llm", "Execution error: HTTP 401"}));
  EXPECT_EQ(node_failure_of(record)->message(), "Node 'llm' failed: Execution error: HTTP 401");
  for (const char* json :
       {R"({"__node_failure__": {"node_id": "a"}})", R"({"__node_failure__": "x"})",
        R"({"__node_failure__": {"node_id": "a", "error": "e"}, "more": 1})", R"([1])"}) {
    EXPECT_FALSE(node_failure_of(RuntimeData::json(types::JsonValue::parse(json)))) << json;
  }
  EXPECT_FALSE(node_failure_of(RuntimeData::text(R"({"__node_failure__": {}})")));
}

// Whatever the node's kind and place, the client gets its failure once, behind what the failed
// call emitted, and the node goes on with its next input.
TEST_F(NodeFailureTest, AFailedCallReachesTheClientAndTheSessionLivesOn) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> nodes;
    std::vector<std::string> expected;
    bool ordered;  // outputs through a successor race the record, which goes to the client direct
  };
  const std::vector<Case> cases = {
      {"waiting sink",
       {{"n", "TestFailOnText"}},
       {"partial:fail 1", "<|end|>", "FAILED n: Execution error: refused fail 1"},
       true},
      {"node handing out its own record before its end marker",
       {{"n", "TestReportsThenEnds"}},
       {"partial:fail 1", "FAILED n: Execution error: refused fail 1", "<|end|>"},
       true},
      {"inline sink",
       {{"n", "TestInlineFailOnText"}},
       {"FAILED n: Execution error: refused inline"},
       true},
      {"waiting node before a sink",
       {{"n", "TestFailOnText"}, {"s", "TestPassThrough"}},
       {"partial:fail 1", "<|end|>", "FAILED n: Execution error: refused fail 1"},
       false},
      {"inline node before a sink",
       {{"n", "TestInlineFailOnText"}, {"s", "TestPassThrough"}},
       {"FAILED n: Execution error: refused inline"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSessionHandlePtr h = built(chain(c.nodes));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(send(*h, "fail 1"));
    std::vector<std::string> got = next(*h, c.expected.size());
    if (c.ordered) {
      EXPECT_THAT(got, ElementsAreArray(c.expected));
    } else {
      EXPECT_THAT(got, UnorderedElementsAreArray(c.expected));
    }
    // A later good input still works, and nothing of the failure came twice.
    ASSERT_TRUE(send(*h, "ok"));
    EXPECT_THAT(next(*h, 1), ElementsAreArray({"ok"}));
    ASSERT_TRUE(base::block_on(h->close()));
  }
}

TEST_F(NodeFailureTest, ANodeThatCanNeverProcessAgainRefusesFurtherInput) {
  StreamSessionHandlePtr h = built(chain({{"d", "TestDying"}}));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(send(*h, "x"));
  EXPECT_THAT(next(*h, 1), ElementsAreArray({"FAILED d: Execution error: worker gone"}));
  // Noted before the record was sent: the refusal holds from now on.
  auto refused = send(*h, "y");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Execution error: Node 'd' can no longer process input: Execution error: child "
            "process exited");
  ASSERT_TRUE(base::block_on(h->close()));
}

TEST_F(NodeFailureTest, AOneShotRunFailsWithTheNodesError) {
  auto run = base::block_on(executor_->execute_with_input(
      chain({{"n", "TestInlineFailOnText"}}), TransportData::create(RuntimeData::text("fail"))));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(),
            "Execution error: Node 'n' failed: Execution error: refused inline");
}

// A clock of its own for each session, living until the process ends: a session's tasks finish
// after its close has returned (a node's flush at the end of its input, on the session's clock),
// when the test may have moved on.
base::ManualClock& lasting_clock() {
  static auto* clocks = new std::vector<std::unique_ptr<base::ManualClock>>();
  return *clocks->emplace_back(std::make_unique<base::ManualClock>());
}

// A chat node whose provider is down, for each profile, streamed and not: every turn ends with
// its error item and then its end marker, the turns the open breaker refuses without a request
// too, so a reader that reads up to the marker reads one turn per input and never waits for
// ever. Once the breaker lets a call through again (30 s after the last failure, on the
// session's clock), a healthy provider answers.
TEST(ChatTurnsAndTheBreaker, RefusedTurnsEndWithTheirErrorAndMarkerUntilTheProviderAnswers) {
  testing::register_test_node_types();
  std::atomic<bool> healthy{false};
  base::TestHttpServer server(
      [&healthy](const base::TestHttpRequest& req, base::TestHttpResponder& r) {
        if (!healthy.load()) {
          r.respond(500, "down");
          return;
        }
        const bool anthropic = req.target.ends_with("/messages");
        if (!nlohmann::json::parse(req.body)["stream"].get<bool>()) {
          r.respond(200,
                    anthropic ? R"({"type":"message","content":[{"type":"text","text":"fine"}]})"
                              : R"({"choices":[{"message":{"content":"fine"}}]})",
                    {{"Content-Type", "application/json"}});
          return;
        }
        r.start_chunked(200, {{"Content-Type", "text/event-stream"}});
        r.send_chunk(anthropic ? "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
                                 "{\"type\":\"text_delta\",\"text\":\"fine\"}}\n\n"
                                 "data: {\"type\":\"message_stop\"}\n\n"
                               : "data: {\"choices\":[{\"delta\":{\"content\":\"fine\"}}]}\n\n"
                                 "data: [DONE]\n\n");
        r.finish();
      });
  const std::string refused = "FAILED llm: Execution error: Circuit breaker open for node 'llm'";
  const std::string down =
      "FAILED llm: Execution error: LLM API error 500 Internal Server Error: down";
  for (const char* provider : {"open_a_i", "anthropic"}) {
    for (const bool streaming : {true, false}) {
      SCOPED_TRACE(std::string(provider) + (streaming ? " streamed" : " unstreamed"));
      healthy = false;
      const std::size_t requests_before = server.request_count();
      base::ManualClock& clock = lasting_clock();
      auto executor =
          PipelineExecutor::create(PipelineExecutorSettings::defaults(), nullptr, clock);
      nlohmann::json manifest = {{"version", "v1"},
                                 {"metadata", {{"name", "chat"}}},
                                 {"connections", nlohmann::json::array()},
                                 {"nodes",
                                  {{{"id", "llm"},
                                    {"node_type", "OpenAIChatNode"},
                                    {"params",
                                     {{"base_url", server.url("/v1")},
                                      {"api_key", "sk-test"},
                                      {"provider", provider},
                                      {"streaming", streaming}}}}}}};
      auto built = base::block_on(executor->build_session(testing::manifest_from(manifest.dump())));
      ASSERT_TRUE(built) << built.error().message();
      StreamSessionHandle& h = **built;
      // One turn: its outputs up to its end marker.
      auto turn = [&h](std::string text) {
        std::vector<std::string> out;
        if (!base::block_on(h.send_input(TransportData::create(RuntimeData::text(text))))) {
          ADD_FAILURE() << "input refused";
          return out;
        }
        while (out.empty() || out.back() != "<|text_end|>") {
          auto r = base::block_on(base::timeout(10s, h.recv_output()));
          if (!r || !*r) {
            ADD_FAILURE() << "the turn did not end: " << ::testing::PrintToString(out);
            break;
          }
          out.push_back(describe((*r)->data));
        }
        return out;
      };
      for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE("turn " + std::to_string(i + 1));
        EXPECT_THAT(turn("hello " + std::to_string(i)),
                    ElementsAreArray({i < 5 ? down : refused, std::string("<|text_end|>")}));
      }
      // The refused turns sent nothing.
      EXPECT_EQ(server.request_count() - requests_before, 5u);
      healthy = true;
      clock.advance(29s);
      EXPECT_THAT(turn("still down?"), ElementsAreArray({refused, std::string("<|text_end|>")}));
      clock.advance(1s);
      EXPECT_THAT(turn("and now?"), ElementsAreArray({"fine", "<|text_end|>"}));
      EXPECT_EQ(server.request_count() - requests_before, 6u);
      ASSERT_TRUE(base::block_on(h.close()));
    }
  }
}

}  // namespace
}  // namespace larkspindle::session
