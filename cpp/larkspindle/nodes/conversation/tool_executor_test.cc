/*
 * Runs the tool executor against a scripted tool whose behaviour is chosen by the args of each
 * call. Decisions go in as JSON, text or audio, block_on drives the coroutine to its end, and
 * context_of extracts the JSON that came out. Since many different outcomes share the null
 * context, the tests also capture the log to tell which branch was taken. Further cases cover the
 * allowed list, the reading of params and the logged size.
 */
#include "larkspindle/nodes/conversation/tool_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/node/node_context.h"

namespace larkspindle::nodes::conversation {
namespace {

using types::RuntimeData;

// A tool that answers by its args: {"say": text} → text, {"miss": true} → no context,
// {"fail": text} → an error, {"throw": true} → throws.
class ScriptedTool final : public ContextTool {
 public:
  explicit ScriptedTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  ToolSpec spec() const override { return ToolSpec{name_, "scripted", nlohmann::json::object()}; }
  base::Task<ContextToolResult> call(nlohmann::json args) const override {
    // Recorded before any branch, so a test can see the args even when the call goes on to fail or
    // throw. The member is mutable because call is const.
    last_args = args;
    // The first key found wins, in the order throw, fail, miss, say; the values of "throw" and
    // "miss" are not looked at.
    if (args.contains("throw")) throw std::runtime_error("tool blew up");
    if (args.contains("fail"))
      co_return std::unexpected(
          ContextToolError{ContextToolError::Kind::kExecutionFailed, args["fail"]});
    if (args.contains("miss")) co_return std::nullopt;
    // value() throws on JSON that is not an object, so a call with null args ends as a throwing
    // tool, after last_args has been stored.
    co_return args.value("say", std::string("default"));
  }
  mutable nlohmann::json last_args;

 private:
  std::string name_;
};

// Returns the whole output object, not just its "context" member, so a comparison also catches
// extra keys.
nlohmann::json context_of(const types::Result<RuntimeData>& out) {
  EXPECT_TRUE(out.has_value());
  return out->get_if<RuntimeData::Json>()->value;
}

TEST(ToolExecutor, DispatchesDecisionsAndTurnsEveryOtherOutcomeIntoNullContext) {
  auto registry = std::make_shared<ContextToolRegistry>();
  auto tool = std::make_shared<ScriptedTool>("echo");
  registry->register_tool(tool);
  registry->register_tool(std::make_shared<ScriptedTool>("other"));
  ToolExecutorNode node({}, registry);
  struct Case {
    RuntimeData input;
    nlohmann::json context;
    const char* log;  // a message logged for the case, or nullptr
  };
  std::vector<Case> cases;
  cases.push_back({RuntimeData::json({{"tool", "echo"}, {"args", {{"say", "abc"}}}}), "abc",
                   "tool returned context"});
  // The spaces around the object show that surrounding white space does not stop text from being
  // read as a decision.
  cases.push_back(
      {RuntimeData::text(R"(  {"tool":"echo","args":{"say":"txt"}}  )"), "txt", nullptr});
  cases.push_back({RuntimeData::json({{"tool", "echo"}, {"args", {{"miss", true}}}}), nullptr,
                   "tool returned no context (miss)"});
  cases.push_back({RuntimeData::json({{"tool", "echo"}, {"args", {{"fail", "nope"}}}}), nullptr,
                   "tool returned error; emitting null context"});
  cases.push_back({RuntimeData::json({{"tool", "echo"}, {"args", {{"throw", true}}}}), nullptr,
                   "tool panicked; emitting null context"});
  cases.push_back(
      {RuntimeData::json({{"tool", ""}}), nullptr, "decision explicitly chose no tool"});
  // A tool of the wrong type is handled as no choice, not as an unknown name.
  cases.push_back({RuntimeData::json({{"tool", 5}}), nullptr, "decision explicitly chose no tool"});
  cases.push_back(
      {RuntimeData::json({{"tool", "nope"}}), nullptr, "unknown tool name; emitting null context"});
  cases.push_back({RuntimeData::text(R"([1,2])"), nullptr,
                   "input not a {tool, args} envelope; emitting null context"});
  // The stray x after the object makes the whole text unreadable; the valid part in front is not
  // used.
  cases.push_back({RuntimeData::text(R"({"tool":"echo"}x)"), nullptr, nullptr});
  cases.push_back({RuntimeData::audio(std::vector<float>{0.0F}, 16000, 1), nullptr, nullptr});
  for (auto& c : cases) {
    // A fresh capture for each case keeps a message logged by an earlier case from satisfying this
    // one.
    base::LogCapture logs;
    auto out = base::block_on(node.process(c.input));
    EXPECT_EQ(context_of(out), nlohmann::json({{"context", c.context}}));
    if (c.log != nullptr) {
      bool seen = false;
      for (const auto& r : logs.records()) seen = seen || r.message == c.log;
      EXPECT_TRUE(seen) << c.log;
    }
  }
  // Missing "args": an empty object; "args" null: null.
  (void)base::block_on(node.process(RuntimeData::json({{"tool", "echo"}})));
  EXPECT_EQ(tool->last_args, nlohmann::json::object());
  (void)base::block_on(node.process(RuntimeData::json({{"tool", "echo"}, {"args", nullptr}})));
  // The tool throws on these args, but it has already recorded them, so the null is still visible
  // here.
  EXPECT_EQ(tool->last_args, nullptr);
}

TEST(ToolExecutor, AllowedListAndParams) {
  auto registry = std::make_shared<ContextToolRegistry>();
  registry->register_tool(std::make_shared<ScriptedTool>("echo"));
  // The params allow just "other" and carry an unknown key "x". The node is still created, so
  // unknown keys are ignored, and the registered tool "echo" is refused.
  auto restricted =
      create_tool_executor("t", *base::parse_json(R"({"tools":["other"],"x":1})"), registry);
  ASSERT_TRUE(restricted.has_value());
  base::LogCapture logs;
  auto out = base::block_on((*restricted)->process(RuntimeData::json({{"tool", "echo"}})));
  EXPECT_EQ(context_of(out), nlohmann::json({{"context", nullptr}}));
  bool warned = false;
  for (const auto& r : logs.records())
    warned =
        warned || (r.message == "tool not in this node's allowed list; emitting null context" &&
                   r.field("tool") == "echo");
  EXPECT_TRUE(warned);
  // All four forms leave the list of tools empty, which opens the whole registry; "echo" therefore
  // answers in each case.
  for (const char* params : {"null", "{}", R"({"tools":[]})", R"({"unrelated":true})"}) {
    auto node = create_tool_executor("t", *base::parse_json(params), registry);
    ASSERT_TRUE(node.has_value()) << params;
    auto got = base::block_on(
        (*node)->process(RuntimeData::json({{"tool", "echo"}, {"args", {{"say", "ok"}}}})));
    EXPECT_EQ(context_of(got)["context"], "ok") << params;
  }
  // A bare string is not taken as a list of one name: creation fails and the reader's error
  // follows the prefix.
  auto bad = create_tool_executor("t", *base::parse_json(R"({"tools":"echo"})"), registry);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(),
              ::testing::StartsWith("Execution error: ToolExecutorNode params: "));
  // initialize names the exposed tools.
  ToolExecutorNode all({}, registry);
  EXPECT_EQ(all.exposed_tools(), std::vector<std::string>{"echo"});
  node::BasicNodeContext context("s", "t");
  EXPECT_TRUE(base::block_on(all.initialize(context)).has_value());
}

TEST(ToolExecutor, ByteLengthOfTheContextIsLogged) {
  auto registry = std::make_shared<ContextToolRegistry>();
  registry->register_tool(std::make_shared<ScriptedTool>("echo"));
  ToolExecutorNode node({}, registry);
  // The text is two characters of two bytes each, so the logged size is 4, not 2.
  base::LogCapture logs;
  (void)base::block_on(
      node.process(RuntimeData::json({{"tool", "echo"}, {"args", {{"say", "\xC3\xA9\xC3\xA9"}}}})));
  for (const auto& r : logs.records()) {
    if (r.message == "tool returned context") {
      EXPECT_EQ(r.field("ctx_chars"), "4");
    }
  }
}

}  // namespace
}  // namespace larkspindle::nodes::conversation
