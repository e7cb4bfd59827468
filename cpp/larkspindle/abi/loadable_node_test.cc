// Node libraries end to end: the in-tree test libraries (testdata/) are loaded, their factories
// create nodes, and the nodes are driven through the router-facing node object.

#include "larkspindle/abi/loadable_node.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/testing.h"
#include "larkspindle/node/node_context.h"
#include "larkspindle/node/node_sink.h"
#include "larkspindle/node/test_nodes.h"

namespace larkspindle::abi {
namespace {

using base::run;
using namespace std::chrono_literals;
using node::StreamingNodePtr;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using types::RuntimeData;

// The library is loaded on first use and kept in a function-local static, so the tests share one
// root module and one factory list. The pointer comparisons against `full()` further down depend
// on that: a fresh load per call would give new factory objects each time.
const LoadedLibrary& full() {
  static const LoadedLibrary lib = [] {
    auto l = load_plugin_library(LK_TEST_PLUGIN_FULL);
    EXPECT_TRUE(l) << l.error().message();
    return *l;
  }();
  return lib;
}

// Linear search by type name in the library's own order. An unknown name records a test failure
// and gives null; callers such as `make` dereference the answer at once, so `type` has to be one
// the library lists.
registry::StreamingNodeFactoryPtr factory(const LoadedLibrary& lib, std::string_view type) {
  for (const auto& f : lib.factories) {
    if (f->node_type() == type) return f;
  }
  ADD_FAILURE() << "no factory " << type;
  return nullptr;
}

// Creates the node without a session id. The default id "n1" is the one that shows up as "(id=n1)"
// in the error texts the tests compare.
StreamingNodePtr make(std::string_view type,
                      const nlohmann::json& params = nlohmann::json::object(),
                      std::string id = "n1") {
  auto n = factory(full(), type)->create(std::move(id), params, std::nullopt);
  EXPECT_TRUE(n) << n.error().message();
  return std::move(*n);
}

// Folds value and failure into one string so a single comparison covers both. `message()` already
// starts with "Execution error: ", so a failed process call reads "error: Execution error: plugin
// ...".
std::string text_of(const Result<RuntimeData>& r) {
  if (!r) return "error: " + r.error().message();
  const auto* t = r->get_if<RuntimeData::Text>();
  return t == nullptr ? "not text" : t->text;
}

// The result and the outputs are kept side by side because a call that fails may still have
// delivered outputs first, and several tests check both.
struct Streamed {
  Result<node::OutputCount> result;
  std::vector<RuntimeData> outputs;
};

// Runs one streaming call to its end and then reads what the callback collected. A test passes its
// own `collector` when it needs one that refuses outputs or wants to look at its call count
// afterwards.
Streamed stream(const node::StreamingNode& n, RuntimeData input,
                node::test::OutputCollector* collector = nullptr) {
  node::test::OutputCollector own;
  node::test::OutputCollector& out = collector != nullptr ? *collector : own;
  node::BasicNodeSink sink("sess", "n1");
  auto r = run(n.process_streaming(std::move(input), sink, out.callback()));
  return {std::move(r), out.outputs()};
}

// ---- loading -------------------------------------------------------------------------------

TEST(LoadPluginLibrary, GivesTheLibrarysFactoriesInItsOrderAsPlainFactories) {
  std::vector<std::string> names;
  for (const auto& f : full().factories) names.emplace_back(f->node_type());
  // The exact order matters here: load_plugin_library appends one factory per list element, by
  // rising index, and does not sort.
  EXPECT_THAT(names, ::testing::ElementsAre("full_echo", "params_probe", "init_probe", "multi_only",
                                            "failing", "refuses_create", "slow", "keeps_sink",
                                            "panicking", "late_pusher", "batcher"));
  const auto& f = *full().factories.front();
  // LoadableNodeFactory overrides just `create` and `node_type`, so the answers from here to the
  // ports are the defaults of the factory interface. A library has no way to change them through
  // this class.
  EXPECT_FALSE(f.is_python_node());
  EXPECT_FALSE(f.is_multi_output_streaming());
  EXPECT_FALSE(f.schema());
  EXPECT_FALSE(f.media_capabilities(nlohmann::json::object()));
  EXPECT_EQ(f.capability_behavior(), manifest::CapabilityBehavior::kPassthrough);
  EXPECT_TRUE(f.input_ports().empty());
  EXPECT_TRUE(f.output_ports().empty());
  EXPECT_EQ(full().library->interface_version(), "0.3.0");
}

// The same file, however it is named, is one library; each load lists fresh, equal factories.
// Another file gives its own factories only.
TEST(LoadPluginLibrary, KeysLibrariesByTheirFileAndNeverMixesThemUp) {
  const std::filesystem::path p(LK_TEST_PLUGIN_FULL);
  // Puts a "." component in front of the file name, which gives a different string for the same
  // file. A cache keyed by the path text would miss here.
  const std::string other_spelling = (p.parent_path() / "." / p.filename()).string();
  auto again = load_plugin_library(other_spelling);
  ASSERT_TRUE(again) << again.error().message();
  // The same root module object is handed out again, while the factories below differ by pointer:
  // each load asks the library for a new list and wraps its objects in new LoadableNodeFactory
  // instances.
  EXPECT_EQ(again->library, full().library);
  ASSERT_EQ(again->factories.size(), full().factories.size());
  EXPECT_NE(again->factories[0], full().factories[0]);
  EXPECT_EQ(again->factories[0]->node_type(), full().factories[0]->node_type());

  auto minimal = load_plugin_library(LK_TEST_PLUGIN_MINIMAL);
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_NE(minimal->library, full().library);
  ASSERT_EQ(minimal->factories.size(), 1u);
  EXPECT_EQ(minimal->factories[0]->node_type(), "minimal_echo");

  // A library that lists nothing still loads. The loop over the factory list does not run, so no
  // entry is reported missing and the answer is an empty vector.
  auto empty = load_plugin_library(LK_TEST_PLUGIN_EMPTY);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->factories.empty());
}

// Counterpart of the refusals in the next test: there an earlier minor (0.2.0) and another major
// (1.0.0) are turned down against the expected 0.3.0.
TEST(LoadPluginLibrary, AcceptsLaterMinorsOfTheSameMajor) {
  for (const char* path : {LK_TEST_PLUGIN_V031, LK_TEST_PLUGIN_V050}) {
    auto l = load_plugin_library(path);
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_EQ(l->factories.size(), 1u);
  }
}

TEST(LoadPluginLibrary, RefusesWhatItCannotUseAndSaysWhy) {
  const std::string dir = std::filesystem::path(LK_TEST_PLUGIN_FULL).parent_path().string();
  // A file that exists but is no library, so opening it gets further than it does for the missing
  // path or the directory in the table below.
  const std::string text_file = ::testing::TempDir() + "/lk_abi_not_a_library.so";
  std::ofstream(text_file) << "not an ELF file";
  struct Case {
    std::string path;
    std::string description;  // after "loadable plugin load {path}: "
  };
  const std::vector<Case> cases = {
      {LK_TEST_PLUGIN_V020,
       "incompatible version of `node_plugin`: expected 0.3.0 (compatible), found 0.2.0"},
      {LK_TEST_PLUGIN_V100,
       "incompatible version of `node_plugin`: expected 0.3.0 (compatible), found 1.0.0"},
      {LK_TEST_PLUGIN_VBAD, "could not parse version string `0.3`"},
      {LK_TEST_PLUGIN_WRONG_LAYOUT,
       "type layouts differ: `LkByteVec` field 1: found len: u32 (offset 8, size 4), expected "
       "len: u64 (offset 8, size 8)"},
      {dir + "/no_such_library.so",
       "could not open library at `" + dir + "/no_such_library.so`: No such file or directory"},
      {dir, "could not open library at `" + dir + "`: not a regular file"},
      // A bare name is looked up as a file here, never through the loader's search path.
      {"libc.so.6", "could not open library at `libc.so.6`: No such file or directory"},
  };
  // Compares the whole message. load_plugin_library wraps the loader's `text()` and not its
  // `message()`, so "Execution error: " appears once at the front and is not repeated before the
  // description.
  for (const Case& c : cases) {
    auto l = load_plugin_library(c.path);
    ASSERT_FALSE(l) << c.path;
    EXPECT_EQ(l.error().kind(), types::ErrorKind::kExecution);
    EXPECT_EQ(l.error().message(),
              "Execution error: loadable plugin load " + c.path + ": " + c.description);
  }
  // Kept out of the table because just the beginning of this message is compared; the reason that
  // follows the path is left open.
  auto bad = load_plugin_library(text_file);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("Execution error: loadable plugin load " +
                                                text_file + ": could not open library at `"));
}

// A failed load leaves nothing behind: once the file is a good library it loads.
TEST(LoadPluginLibrary, DoesNotRememberAFailure) {
  const std::string path = ::testing::TempDir() + "/lk_abi_fixed_later.so";
  // Clears what an earlier run may have left in the temp directory, so the test starts from a path
  // it fills itself.
  std::filesystem::remove(path);
  // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
  // before the load on the next line reads it.
  std::ofstream(path) << "garbage";
  ASSERT_FALSE(load_plugin_library(path));
  // `copy_file` without options fails when the target exists, so the garbage file has to go first.
  std::filesystem::remove(path);
  std::filesystem::copy_file(LK_TEST_PLUGIN_V031, path);
  auto l = load_plugin_library(path);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->factories.at(0)->node_type(), "minimal_echo");
}

// ---- creating nodes ------------------------------------------------------------------------

TEST(LoadableNodeFactory, HandsTheParamsOverAsCompactJsonWithSortedKeys) {
  struct Case {
    nlohmann::json params;
    std::string text;
  };
  // The last case writes "b" before "a" and expects "a" first: nlohmann's default object keeps its
  // keys sorted, and `dump()` without an indent adds no spaces. The space inside "x y" belongs to
  // the value and stays.
  const std::vector<Case> cases = {
      {nullptr, "null"},
      {nlohmann::json::object(), "{}"},
      {nlohmann::json::parse(R"({"b": 1, "a": [1, 2.5, "x y"]})"), R"({"a":[1,2.5,"x y"],"b":1})"},
  };
  for (const Case& c : cases) {
    // Each params value is tried with and without a session id and must give the same text, since
    // `create` does not pass the session on to the library.
    for (const std::optional<std::string>& session :
         {std::optional<std::string>(), std::optional<std::string>("s1")}) {
      auto n = factory(full(), "params_probe")->create("n1", c.params, session);
      ASSERT_TRUE(n) << n.error().message();
      // This node answers `process` with the params text it was created with, whatever the input,
      // which makes the JSON that crossed the boundary visible here.
      EXPECT_EQ(text_of(run((*n)->process(RuntimeData::text("x")))), c.text);
      EXPECT_EQ((*n)->node_type(), "params_probe");
    }
  }
}

// Params that cannot be written as JSON (a string with invalid UTF-8) fail the create instead
// of reaching the library as "{}".
TEST(LoadableNodeFactory, RefusesParamsThatCannotBeWritten) {
  // The bytes 0xff and 0xfe cannot occur in UTF-8. Building the json value does not check that;
  // `dump()` throws on it, and `create` turns the exception into a failure before it calls the
  // library.
  nlohmann::json bad = {{"name", std::string("\xff\xfe")}};
  auto n = factory(full(), "params_probe")->create("n1", bad, std::nullopt);
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().message(),
              StartsWith("Execution error: loadable factory create 'params_probe' (id=n1): "
                         "params cannot be written as JSON: "));
}

TEST(LoadableNodeFactory, TurnsTheLibrarysRefusalIntoAnExecutionError) {
  const auto f = factory(full(), "refuses_create");
  // The library's refusal quotes the params text it received, so the expected "no node for {}"
  // also shows that the empty object arrived as "{}".
  auto a = f->create("n7", nlohmann::json::object(), "sess");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(),
            "Execution error: loadable factory create 'refuses_create' (id=n7): no node for {}");
  // An empty node id is accepted and leaves "(id=)" in the message; null params reach the library
  // as the text "null".
  auto b = f->create("", nullptr, std::nullopt);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(),
            "Execution error: loadable factory create 'refuses_create' (id=): no node for null");
  // A third create on the same factory after two refusals: a refusal is an ordinary answer and
  // leaves the factory object in place.
  EXPECT_TRUE(f->create("n8", 1, std::nullopt).has_value() == false) << "still usable";
}

// ---- driving nodes -------------------------------------------------------------------------

TEST(LoadableNode, ProcessCarriesValuesBothWaysInTheirBinaryForm) {
  const auto n = make("full_echo");
  // Chosen for the edges of the encoding: an empty text, nested JSON, and binary data with the
  // bytes 0 and 255, which would not survive being handled as a terminated string.
  const std::vector<RuntimeData> values = {RuntimeData::text("hello"), RuntimeData::text(""),
                                           RuntimeData::json(nlohmann::json{{"k", {1, 2, 3}}}),
                                           RuntimeData::binary({0, 1, 2, 255})};
  for (const RuntimeData& v : values) {
    auto r = run(n->process(v));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, v);
  }
  // A library written in C, with only the required entries, does the same.
  auto minimal = load_plugin_library(LK_TEST_PLUGIN_MINIMAL);
  ASSERT_TRUE(minimal);
  auto m = minimal->factories[0]->create("m1", nullptr, std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_EQ(run((*m)->process(RuntimeData::text("c"))), RuntimeData::text("c"));
}

// `initialize` takes the session from the context but the node id from the node itself. With
// session "sess-1" and node "node-9" the probe answers "init:sess-1|node-9"; with an empty session
// it answers "init:|node-9".
TEST(LoadableNode, InitializePassesSessionAndNodeIdOrSucceedsWithoutTheEntry) {
  for (std::string session : {"sess-1", ""}) {
    const auto n = make("init_probe", nullptr, "node-9");
    node::BasicNodeContext ctx(session, "ctx-node-id");
    ASSERT_TRUE(run(n->initialize(ctx)));
    EXPECT_EQ(text_of(run(n->process(RuntimeData::text("?")))), "init:" + session + "|node-9")
        << "the node's own id, not the context's, reaches the library";
  }
  auto minimal = load_plugin_library(LK_TEST_PLUGIN_MINIMAL);
  auto m = minimal->factories[0]->create("m1", nullptr, std::nullopt);
  node::BasicNodeContext ctx("s", "m1");
  // The minimal library has no `initialize` entry, so the node answers success without making a
  // library call.
  EXPECT_TRUE(run((*m)->initialize(ctx)));
}

TEST(LoadableNode, ReportsLibraryFailuresAndPanicsAsExecutionErrors) {
  node::BasicNodeContext ctx("s", "n1");
  const auto failing = make("failing");
  // The text the library gave, "init refused", is wrapped by `plugin_error`, which adds the node
  // type and id. The process failure below takes the same route.
  auto init = run(failing->initialize(ctx));
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message(), "Execution error: plugin 'failing' (id=n1): init refused");
  EXPECT_EQ(text_of(run(failing->process(RuntimeData::text("x")))),
            "error: Execution error: plugin 'failing' (id=n1): process refused");

  // A panicked future ends the operation with an error; the node task is not torn down.
  const auto panicking = make("panicking", nullptr, "p1");
  EXPECT_EQ(text_of(run(panicking->process(RuntimeData::text("x")))),
            "error: Execution error: plugin 'panicking' (id=p1): FFI future panicked");
  node::test::OutputCollector out;
  Streamed s = stream(*panicking, RuntimeData::text("v"), &out);
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error().message(),
            "Execution error: plugin 'panicking' (id=p1): FFI future panicked");
  // The streaming loop empties the queue before it polls the library's future again, so an output
  // queued ahead of the poll that reports the panic has already gone to the callback.
  EXPECT_EQ(s.outputs, std::vector<RuntimeData>{RuntimeData::text("v")})
      << "what was pushed before the panic was delivered";
}

// What the library's streaming call (or the composition standing in for it) hands out reaches
// the callback in order, and the call reports the number delivered.
TEST(LoadableNode, StreamingDeliversEveryOutputInOrderAndCountsWhatWasDelivered) {
  const RuntimeData v = RuntimeData::text("v");
  // Builds the outputs expected from the multi_only node: `texts(3)` is "out0", "out1", "out2".
  // The numbering makes a swapped or lost output visible, which equal values would hide.
  auto texts = [](std::size_t n) {
    std::vector<RuntimeData> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(RuntimeData::text("out" + std::to_string(i)));
    return out;
  };
  auto minimal = load_plugin_library(LK_TEST_PLUGIN_MINIMAL);
  auto only_process = minimal->factories[0]->create("m1", nullptr, std::nullopt);
  struct Case {
    std::string name;
    StreamingNodePtr node;
    std::vector<RuntimeData> expected;
  };
  std::vector<Case> cases;
  // The call reports its own `delivered` counter, raised once per output the callback accepted,
  // and ignores the number the library answers. Five pushes therefore give 5 here, not 99.
  cases.push_back({"streaming entry, library answers 99 after 5 pushes",
                   make("full_echo", {{"repeat", 5}}), std::vector<RuntimeData>(5, v)});
  cases.push_back({"streaming entry, no pushes", make("full_echo", {{"repeat", 0}}), {}});
  // Pushed synchronously inside the library's streaming entry, before any draining started.
  cases.push_back({"streaming entry, pushes beyond the queue", make("full_echo", {{"repeat", 40}}),
                   std::vector<RuntimeData>(40, v)});
  cases.push_back({"process_multi composition", make("multi_only"), texts(3)});
  cases.push_back(
      {"process_multi composition, empty list", make("multi_only", {{"count", 0}}), {}});
  // More outputs than the queue holds, pushed from inside the runtime's own poll: they must not
  // wait for a drainer that is busy polling.
  cases.push_back({"process_multi composition beyond the queue",
                   make("multi_only", {{"count", 40}}), texts(40)});
  // With `process` alone, the runtime wraps the one output as a one-element list and pushes it
  // through the sink itself, so a plain echo streams as exactly one output.
  cases.push_back({"process composition", std::move(*only_process), {v}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Streamed s = stream(*c.node, v);
    ASSERT_TRUE(s.result) << s.result.error().message();
    // Both checks are needed: the count comes from the call's return value, the outputs from the
    // collector, and the two have to agree.
    EXPECT_EQ(*s.result, c.expected.size());
    EXPECT_EQ(s.outputs, c.expected);
  }
}

TEST(LoadableNode, StreamingFailuresKeepWhatWasDeliveredBefore) {
  const RuntimeData v = RuntimeData::text("v");
  // A failure answered by the library is held back until the queue has ended, or the release limit
  // has passed, so the two outputs pushed before "boom after two" still reach the callback.
  Streamed boom = stream(*make("failing"), v);
  ASSERT_FALSE(boom.result);
  EXPECT_EQ(boom.result.error().message(),
            "Execution error: plugin 'failing' (id=n1): boom after two");
  EXPECT_EQ(boom.outputs, std::vector<RuntimeData>(2, v));

  // Here the failure arises on the runtime's side: the first frame decodes and is delivered, a
  // later one does not, and `hand_on` ends the call with the decode error in place of the
  // library's own answer.
  Streamed garbage = stream(*make("failing", {{"garbage", true}}), v);
  ASSERT_FALSE(garbage.result);
  EXPECT_THAT(garbage.result.error().message(),
              StartsWith("Execution error: msgpack decode from plugin 'failing' (id=n1): "));
  EXPECT_EQ(garbage.outputs, std::vector<RuntimeData>{v});
}

TEST(LoadableNode, ACallbackFailureEndsTheCallWithThatError) {
  // This collector refuses from the first output on, so nothing counts as delivered.
  node::test::OutputCollector refusing(0, Error::execution("downstream gone"));
  Streamed s = stream(*make("full_echo", {{"repeat", 3}}), RuntimeData::text("v"), &refusing);
  ASSERT_FALSE(s.result);
  // The callback's error comes back unchanged, without the "plugin '...' (id=...)" wrapping that
  // library failures get, so the caller can recognise its own error.
  EXPECT_EQ(s.result.error(), Error::execution("downstream gone"));
  // The library is set to push three outputs, yet the callback runs once: after the first failure
  // neither the loop nor the overflow path calls it again.
  EXPECT_EQ(refusing.calls(), 1u);
}

// Futures completed later from the library's own thread wake the task; pushes from that thread
// beyond the queue's 32 wait for the drainer and all arrive, on either kind of runtime.
TEST(LoadableNode, WaitsForLibraryThreadsThroughTheWaker) {
  // 40 is 8 more than the queue's 32, so the library's thread cannot finish pushing until the task
  // has taken some outputs out.
  const auto slow = make("slow", {{"pushes", 40}});
  EXPECT_EQ(text_of(run(slow->process(RuntimeData::text("late")))), "late");

  Streamed s = stream(*slow, RuntimeData::text("p"));
  ASSERT_TRUE(s.result) << s.result.error().message();
  EXPECT_EQ(*s.result, 40u);
  EXPECT_EQ(s.outputs.size(), 40u);

  // A coroutine lambda reads its captures from the closure object, not from its own frame. The
  // closure is therefore a named local that outlives `block_on`; a temporary closure destroyed
  // before the coroutine finished would leave them dangling.
  auto on_workers = [&]() -> node::Task<Result<node::OutputCount>> {
    node::BasicNodeSink sink("sess", "n1");
    node::test::OutputCollector out;
    co_return co_await slow->process_streaming(RuntimeData::text("p"), sink, out.callback());
  };
  auto r = base::block_on(on_workers());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 40u);
  // The same number pushed from inside the library's call on a worker does not deadlock.
  const auto inline_pusher = make("full_echo", {{"repeat", 40}});
  auto inline_on_workers = [&]() -> node::Task<Result<node::OutputCount>> {
    node::BasicNodeSink sink("sess", "n1");
    node::test::OutputCollector out;
    co_return co_await inline_pusher->process_streaming(RuntimeData::text("p"), sink,
                                                        out.callback());
  };
  auto r2 = base::block_on(inline_on_workers());
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(*r2, 40u);
}

// What a library pushes from its own thread after answering, until it releases the sink, is
// delivered; a library that keeps the sink holds the call only up to the limit, and its later
// push is refused.
TEST(LoadableNode, StreamingReadsUntilTheSinkIsReleasedUnderATimeLimit) {
  // The limit is process-wide, so it is remembered here and put back at the end for the tests that
  // follow.
  const base::Duration saved = sink_release_limit();
  set_sink_release_limit(5s);
  // More late pushes than the queue holds: the library's thread has to wait for room after the
  // answer has come, so the call must keep draining and not just collect what is already queued.
  Streamed late = stream(*make("late_pusher", {{"pushes", 40}}), RuntimeData::text("v"));
  ASSERT_TRUE(late.result) << late.result.error().message();
  EXPECT_EQ(*late.result, 40u);
  EXPECT_EQ(late.outputs, std::vector<RuntimeData>(40, RuntimeData::text("v")));

  set_sink_release_limit(300ms);
  // Created before the call starts so that it is in place when the warning is logged.
  base::LogCapture logs;
  const auto n = make("keeps_sink");
  const auto started = std::chrono::steady_clock::now();
  // Runs on a second thread so that this one can give up after 10 s; called directly, a call that
  // did not return would hang the whole test program.
  auto call = std::async(std::launch::async, [&] { return stream(*n, RuntimeData::text("v")); });
  // The destructor of a future from `std::async` waits for its thread. Leaving the test while the
  // call is still stuck would block there, which is why the library is first made to let go of its
  // sink.
  if (call.wait_for(10s) != std::future_status::ready) {
    // Only lets the library release the sink; the test has failed already, whatever it answers.
    (void)run(n->process(RuntimeData::text("?")));
    FAIL() << "the call waited past its limit for the library to release its sink";
  }
  Streamed s = call.get();
  // A lower bound only: the 300 ms are counted from the moment the loop starts waiting after the
  // library's answer, which is later than `started`.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  ASSERT_TRUE(s.result);
  EXPECT_EQ(*s.result, 1u);
  EXPECT_EQ(s.outputs, std::vector<RuntimeData>{RuntimeData::text("v")});
  EXPECT_TRUE(logs.contains("still holds its output sink 300 ms after answering"));
  // When the streaming call ended it closed the receiving end of its queue, so the sink the
  // library still holds is valid to push into but answers with this refusal.
  EXPECT_EQ(text_of(run(n->process(RuntimeData::text("late")))), "late push: sink receiver closed");
  set_sink_release_limit(saved);
}

// ---- end of stream -------------------------------------------------------------------------

Streamed flush(const node::StreamingNode& n, node::test::OutputCollector* collector = nullptr) {
  node::test::OutputCollector own;
  node::test::OutputCollector& out = collector != nullptr ? *collector : own;
  node::BasicNodeSink sink("sess", "n1");
  auto r = run(n.flush(sink, out.callback()));
  return {std::move(r), out.outputs()};
}

// The library's flush entry hands over what it still holds, through the sink, in order; a
// library without the entry is not asked and holds nothing.
TEST(LoadableNode, FlushHandsOverWhatTheLibraryStillHolds) {
  auto texts = [](std::initializer_list<const char*> items) {
    std::vector<RuntimeData> out;
    for (const char* t : items) out.push_back(RuntimeData::text(t));
    return out;
  };
  const auto batcher = make("batcher", {{"batch", 3}});
  std::vector<RuntimeData> streamed;
  // With a batch of 3, five inputs complete one batch: a, b and c come out by the time the third
  // has been sent, and d and e stay inside the library until the flush below.
  for (const char* t : {"a", "b", "c", "d", "e"}) {
    Streamed s = stream(*batcher, RuntimeData::text(t));
    ASSERT_TRUE(s.result) << s.result.error().message();
    streamed.insert(streamed.end(), s.outputs.begin(), s.outputs.end());
  }
  EXPECT_EQ(streamed, texts({"a", "b", "c"}));
  Streamed rest = flush(*batcher);
  ASSERT_TRUE(rest.result) << rest.result.error().message();
  EXPECT_EQ(*rest.result, 2u);
  EXPECT_EQ(rest.outputs, texts({"d", "e"}));

  // Nothing held: nothing handed over.
  Streamed none = flush(*make("batcher"));
  // An empty flush is a success with a count of 0, not a failure.
  ASSERT_TRUE(none.result);
  EXPECT_EQ(*none.result, 0u);
  EXPECT_TRUE(none.outputs.empty());

  // A library without the entry: the C library with only the required entries, and one built
  // before the entry existed (its node table ends at `initialize`, its layout says so).
  for (const char* path : {LK_TEST_PLUGIN_MINIMAL, LK_TEST_PLUGIN_PRE_FLUSH}) {
    SCOPED_TRACE(path);
    auto lib = load_plugin_library(path);
    ASSERT_TRUE(lib) << lib.error().message();
    auto m = lib->factories.at(0)->create("m1", nullptr, std::nullopt);
    ASSERT_TRUE(m) << m.error().message();
    // Shows that the node streams normally before the flush. The flush then answers 0 without
    // creating a sink, because the entry is missing from the node table.
    EXPECT_EQ(stream(**m, RuntimeData::text("x")).outputs, texts({"x"}));
    Streamed s = flush(**m);
    ASSERT_TRUE(s.result) << s.result.error().message();
    EXPECT_EQ(*s.result, 0u);
    EXPECT_TRUE(s.outputs.empty());
  }
}

TEST(LoadableNode, AFailedFlushKeepsWhatItDeliveredAndSaysWhy) {
  Streamed s = flush(*make("failing"));
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error().message(), "Execution error: plugin 'failing' (id=n1): flush refused");
  // The output pushed before the refusal is delivered first; the failure text is reported once the
  // queue has been drained.
  EXPECT_EQ(s.outputs, std::vector<RuntimeData>{RuntimeData::text("last words")});

  node::test::OutputCollector refusing(0, Error::execution("downstream gone"));
  // A batch of 10 keeps the single "a" inside the library, so the streaming call succeeds and the
  // flush has something to offer the refusing collector.
  const auto batcher = make("batcher", {{"batch", 10}});
  ASSERT_TRUE(stream(*batcher, RuntimeData::text("a")).result);
  Streamed refused = flush(*batcher, &refusing);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error(), Error::execution("downstream gone"));
}

// LoadableNode does not override `process_multi`, so this exercises the inherited version, which
// ends in the library's `process`. It is unrelated to the library's own `process_multi` entry,
// which is used just for streaming.
TEST(LoadableNode, ProcessMultiRunsProcessOnTheFirstPortOnly) {
  const auto n = make("params_probe", {{"p", 1}});
  node::InputMap inputs;
  inputs.emplace("b", RuntimeData::text("b"));
  inputs.emplace("a", RuntimeData::text("a"));
  EXPECT_EQ(text_of(run(n->process_multi(std::move(inputs)))), R"({"p":1})");
  // With no inputs there is nothing to pass on. The message lacks the "plugin '...' (id=...)"
  // part, so it comes from the inherited method and not from a library call.
  EXPECT_EQ(text_of(run(n->process_multi({}))), "error: Execution error: No input data provided");
}

}  // namespace
}  // namespace larkspindle::abi
