// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/session/executor_testing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "larkspindle/base/env.h"
#include "larkspindle/manifest/manifest_json.h"
#include "larkspindle/node/inline_node_adapter.h"
#include "larkspindle/node/shared_node_adapter.h"
#include "larkspindle/node/test_nodes.h"
#include "larkspindle/nodes/core/core_nodes.h"
#include "larkspindle/registry/node_provider.h"
#include "larkspindle/registry/streaming_node_registry.h"
#include "larkspindle/session/node_failure.h"

namespace larkspindle::session::testing {
namespace {

using types::Error;
using types::Result;
using types::RuntimeData;

// Streaming calls succeed with a count of zero and leave the callback untouched, so a caller sees
// a finished call without output. The single-output calls have no value to return and therefore
// fail.
class SilentNode final : public node::StreamingNode {
 public:
  std::string_view node_type() const override { return "TestSilent"; }
  node::Task<Result<RuntimeData>> process(RuntimeData) const override {
    co_return std::unexpected(Error::execution("TestSilent has no single output"));
  }
  node::Task<Result<RuntimeData>> process_multi(node::InputMap) const override {
    co_return std::unexpected(Error::execution("TestSilent has no single output"));
  }
  node::Task<Result<node::OutputCount>> process_streaming(RuntimeData, const node::NodeSink&,
                                                          node::OutputCallback) const override {
    co_return node::OutputCount{0};
  }
};

// Answers every input unchanged, except a Text starting with "fail": for it emits
// "partial:<text>" and "<|end|>", then fails with Execution "refused <text>". With
// `reports_first` it hands its own failure record out just before "<|end|>".
class FailOnTextNode final : public node::StreamingNode {
 public:
  explicit FailOnTextNode(bool reports_first) : reports_first_(reports_first) {}
  // One class serves two registered types, so the name must follow the flag and match the name
  // used at registration.
  std::string_view node_type() const override {
    return reports_first_ ? "TestReportsThenEnds" : "TestFailOnText";
  }
  node::Task<Result<RuntimeData>> process(RuntimeData) const override {
    co_return std::unexpected(Error::execution("streaming only"));
  }
  node::Task<Result<RuntimeData>> process_multi(node::InputMap) const override {
    co_return std::unexpected(Error::execution("streaming only"));
  }
  node::Task<Result<node::OutputCount>> process_streaming(
      RuntimeData input, const node::NodeSink& sink, node::OutputCallback callback) const override {
    const auto* text = input.get_if<RuntimeData::Text>();
    // Values other than Text take the pass-through branch as well.
    if (text == nullptr || !text->text.starts_with("fail")) {
      // A refusal by the callback becomes the node's own error. `input` is moved away here, so
      // `text`, which points into it, must not be read afterwards.
      if (auto sent = callback(std::move(input)); !sent) co_return std::unexpected(sent.error());
      co_return node::OutputCount{1};
    }
    // One error object feeds both the optional record and the return value, so the two agree. For
    // "fail1" the callback gets "partial:fail1" and "<|end|>", and the call then ends with
    // "refused fail1". Callback results are ignored on this path so that a refusal cannot replace
    // this error.
    const Error error = Error::execution("refused " + text->text);
    (void)callback(RuntimeData::text("partial:" + text->text));
    if (reports_first_) (void)callback(node_failure_record(sink.node_id(), error));
    (void)callback(RuntimeData::text("<|end|>"));
    co_return std::unexpected(error);
  }

 private:
  bool reports_first_;
};

// The synchronous (inline) form: a Text starting with "fail" fails with Execution "refused
// inline", without output; anything else is answered unchanged.
class InlineFailOnTextNode final : public node::SyncStreamingNode {
 public:
  std::string_view node_type() const override { return "TestInlineFailOnText"; }
  // Returns its result directly instead of through a coroutine; InlineNodeAdapter wraps it into a
  // streaming node at registration.
  Result<RuntimeData> process(RuntimeData input) const override {
    const auto* text = input.get_if<RuntimeData::Text>();
    if (text != nullptr && text->text.starts_with("fail")) {
      return std::unexpected(Error::execution("refused inline"));
    }
    return input;
  }
};

// Its calls fail with Execution "worker gone" and, once one has, it reports the fatal error
// Execution "child process exited" (as a node whose child process died does).
class DyingNode final : public node::StreamingNode {
 public:
  std::string_view node_type() const override { return "TestDying"; }
  node::Task<Result<RuntimeData>> process(RuntimeData) const override {
    // Set before the error is returned, so a caller that has seen this failure also finds
    // fatal_error() set.
    dead_ = true;
    co_return std::unexpected(Error::execution("worker gone"));
  }
  node::Task<Result<RuntimeData>> process_multi(node::InputMap) const override {
    co_return std::unexpected(Error::execution("worker gone"));
  }
  std::optional<Error> fatal_error() const override {
    if (!dead_) return std::nullopt;
    return Error::execution("child process exited");
  }

 private:
  // Mutable because process is const, atomic because the flag may be read on another thread than
  // the one that sets it.
  mutable std::atomic<bool> dead_{false};
};

// A factory whose nodes ignore their id.
std::shared_ptr<NodeFactory> factory(std::string type,
                                     std::function<node::StreamingNodePtr()> make) {
  // Adapts a maker without arguments to the signature NodeFactory expects. The maker is moved into
  // the closure because the factory outlives this call, and its node is wrapped as a success, so
  // creation through this helper cannot report an error.
  return std::make_shared<NodeFactory>(
      std::move(type),
      [make = std::move(make)](const std::string&) -> Result<node::StreamingNodePtr> {
        return make();
      });
}

class TestNodesProvider final : public registry::NodeProvider {
 public:
  // Registers makers, not nodes: the lambdas run when a node is created, and each run builds a new
  // one.
  void register_factories(registry::StreamingNodeRegistry& registry) const override {
    registry.register_factory(factory("TestPassThrough", [] {
      return std::make_unique<node::InlineNodeAdapter<node::test::PassThroughNode>>(std::in_place);
    }));
    registry.register_factory(factory("TestMultiOutput", [] {
      return std::make_unique<node::InlineNodeAdapter<node::test::MultiOutputNode>>(std::in_place,
                                                                                    3);
    }));
    registry.register_factory(factory("TestSilent", [] { return std::make_unique<SilentNode>(); }));
    // The flag is captured by value, since the loop variable is gone by the time a node is made.
    for (bool reports_first : {false, true}) {
      registry.register_factory(
          factory(reports_first ? "TestReportsThenEnds" : "TestFailOnText",
                  [reports_first] { return std::make_unique<FailOnTextNode>(reports_first); }));
    }
    registry.register_factory(factory("TestInlineFailOnText", [] {
      return std::make_unique<node::InlineNodeAdapter<InlineFailOnTextNode>>(std::in_place);
    }));
    registry.register_factory(factory("TestDying", [] { return std::make_unique<DyingNode>(); }));
    // Creating this node succeeds; the refusal comes later, when it is initialised.
    registry.register_factory(factory("TestFailInit", [] {
      node::test::FailingNode::Options options;
      options.message = "init refused";
      options.fail_initialize = true;
      return std::make_unique<node::SharedNodeAdapter<node::test::FailingNode>>(
          std::make_shared<node::test::FailingNode>(options));
    }));
  }
  std::string_view name() const override { return "session-test-nodes"; }
  // Equals the number of types registered above, with the loop contributing two. Change both
  // together.
  std::size_t node_count() const override { return 8; }
  std::int32_t priority() const override { return 100; }
};

}  // namespace

NodeFactory::NodeFactory(std::string type, Make make, registry::PortMap inputs)
    : type_(std::move(type)), make_(std::move(make)), inputs_(std::move(inputs)) {}

// Parameters and session are ignored; the maker sees just the node id, and an error it returns is
// passed on unchanged.
Result<node::StreamingNodePtr> NodeFactory::create(std::string node_id, const nlohmann::json&,
                                                   std::optional<std::string>) const {
  return make_(node_id);
}

void register_test_node_types() {
  // Providers are added to process-wide state, so without the flag a second call would add them
  // again. Concurrent callers wait until the first has finished.
  static std::once_flag once;
  std::call_once(once, [] {
    nodes::core::register_core_nodes_provider();
    registry::add_node_provider(std::make_shared<TestNodesProvider>());
  });
}

manifest::ManifestPtr manifest_from(std::string_view json) {
  Result<manifest::Manifest> parsed = manifest::parse_manifest(json);
  if (!parsed) {
    // Records a failure without stopping the test, so the caller goes on with an empty but
    // non-null manifest.
    ADD_FAILURE() << parsed.error().message();
    return std::make_shared<const manifest::Manifest>();
  }
  return std::make_shared<const manifest::Manifest>(std::move(*parsed));
}

// Goes through JSON text and the parser, so a chain is subject to the same reading rules as a
// handwritten manifest. Ids a, b, c give the connections a to b and b to c; a single node gives
// none.
manifest::ManifestPtr chain(const std::vector<std::pair<std::string, std::string>>& nodes) {
  nlohmann::json value = {{"version", "v1"},
                          {"metadata", {{"name", "test"}}},
                          {"nodes", nlohmann::json::array()},
                          {"connections", nlohmann::json::array()}};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    value["nodes"].push_back({{"id", nodes[i].first}, {"node_type", nodes[i].second}});
    if (i > 0) {
      value["connections"].push_back({{"from", nodes[i - 1].first}, {"to", nodes[i].first}});
    }
  }
  return manifest_from(value.dump());
}

RuntimeData text(std::string s) { return RuntimeData::text(std::move(s)); }

std::string text_of(const RuntimeData& value) {
  const auto* t = value.get_if<RuntimeData::Text>();
  // The marker keeps a comparison with expected text failing readably when the value has another
  // type.
  return t != nullptr ? t->text : "<not text: " + value.debug() + ">";
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as stored. If the file does not open, the iterator is at its end
  // at once and the result is empty.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint64_t id_number(std::string_view session_id) {
  // Searching from the end permits underscores in the prefix: "my_session_17" gives 17. If no
  // digits follow the last one, std::stoull below throws.
  const std::size_t at = session_id.rfind('_');
  if (at == std::string_view::npos) {
    ADD_FAILURE() << "session id without a number: " << session_id;
    return 0;
  }
  return std::stoull(std::string(session_id.substr(at + 1)));
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Must be read before the change, as the destructor restores from it. Objects for the same
  // variable have to end in reverse order of creation, or an inner value is put back last.
  saved_ = base::env_text(name_);
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // No saved value means the variable did not exist before, so it is removed rather than set to an
  // empty string.
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempDir::TempDir(std::string_view label) {
  // The process id separates test programs running at once, and the counter separates objects
  // within one process, even with equal labels.
  static std::atomic<int> n{0};
  path_ = std::filesystem::temp_directory_path() /
          ("lk-" + std::string(label) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(n.fetch_add(1)));
  // A finished process with the same id may have left this directory behind; clearing it first
  // makes sure it starts empty.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
  // Needs an existing path, so it follows the creation. Resolving symbolic links lets tests
  // compare this path with resolved ones.
  path_ = std::filesystem::canonical(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code reports a failed removal there instead of throwing, which
  // would end the program from a destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace larkspindle::session::testing
