#pragma once

// Node types from loaded libraries as ordinary factories and nodes: LoadableNodeFactory (one per
// factory object a library lists), LoadableNode (one per created node, driven through the
// shared-handle adapter) and load_plugin_library, which turns a library file into factories.
//
// Values cross the boundary as the MessagePack form of one RuntimeData per byte vector.
// Asynchronous library calls come back as foreign futures, polled inside the node operation's
// task with a waker that resumes that task. Streamed outputs come back through an output sink
// (a bounded queue of 32 byte vectors) that the library may push into from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/abi/library_loader.h"
#include "larkspindle/abi/node_abi.h"
#include "larkspindle/abi/output_sink.h"
#include "larkspindle/base/clock.h"
#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/registry/streaming_node_factory.h"

namespace larkspindle::abi {

using types::Error;
using types::Result;

// How long a streaming call keeps reading after the library answered while the library still
// holds its output sink (2 s unless set): a library may finish its output from a thread of its
// own after answering, and what it pushes until it releases the sink is delivered. Past the
// limit the call ends (with a warning) and later pushes are refused. Process-wide; the setter is
// for tests and embedders.
base::Duration sink_release_limit();
void set_sink_release_limit(base::Duration limit);

// Drives one library node. Operations may overlap; each owns its own future, waker and queue.
class LoadableNode final : public node::AsyncStreamingNode {
 public:
  // REQUIRES: `plugin_node` holds at least the required entries (checked by the factory).
  LoadableNode(std::string node_type, std::string node_id, LkFfiNode plugin_node);
  ~LoadableNode() override;
  LoadableNode(const LoadableNode&) = delete;
  LoadableNode& operator=(const LoadableNode&) = delete;

  std::string_view node_type() const override { return node_type_; }
  const std::string& node_id() const { return node_id_; }

  node::Task<Result<void>> initialize(const node::NodeContext& context) const override;
  node::Task<Result<types::RuntimeData>> process(types::RuntimeData input) const override;
  node::Task<Result<node::OutputCount>> process_streaming(
      types::RuntimeData input, std::optional<std::string> session_id,
      node::OutputCallback callback) const override;
  // End of stream: the library's `flush` entry, its outputs drained as a streaming call's are
  // (they reach `callback` before this answers). A library without the entry (built before it)
  // holds nothing to hand over: answers 0 without calling it.
  node::Task<Result<node::OutputCount>> flush(std::optional<std::string> session_id,
                                              node::OutputCallback callback) const override;

 private:
  // One library call that outputs through a sink: `start` makes the call's future with the
  // sink; its outputs go to `callback` until the library releases the sink (see
  // sink_release_limit), and the call answers how many reached the callback.
  node::Task<Result<node::OutputCount>> run_sink_call(
      std::function<LkFutureU64(LkOutputSink)> start, node::OutputCallback callback) const;
  Error plugin_error(std::string_view text) const;
  Error decode_error(std::string_view text) const;

  std::string node_type_;
  std::string node_id_;
  LkFfiNode plugin_node_;
};

// Thread safety: immutable after construction; create may run concurrently.
class LoadableNodeFactory final : public registry::StreamingNodeFactory {
 public:
  // Keeps `library` (the root module) alive as long as the factory.
  LoadableNodeFactory(std::string node_type, LkFfiNodeFactory plugin_factory,
                      PluginLibraryPtr library);
  ~LoadableNodeFactory() override;
  LoadableNodeFactory(const LoadableNodeFactory&) = delete;
  LoadableNodeFactory& operator=(const LoadableNodeFactory&) = delete;

  // The params go to the library as compact JSON text; the session id does not.
  Result<node::StreamingNodePtr> create(std::string node_id, const nlohmann::json& params,
                                        std::optional<std::string> session_id) const override;
  std::string_view node_type() const override { return node_type_; }

 private:
  std::string node_type_;
  LkFfiNodeFactory plugin_factory_;
  PluginLibraryPtr library_;
};

// What load_plugin_library answers: the library's factories in its order, and the root module.
struct LoadedLibrary {
  std::vector<registry::StreamingNodeFactoryPtr> factories;
  PluginLibraryPtr library;
};

// Opens and checks the library at `path` (loading the same file again reuses it), then asks it
// for its factories; each call builds a new, equal list. Nothing is registered here.
// Failure: Execution "loadable plugin load {path}: {description}".
Result<LoadedLibrary> load_plugin_library(std::string_view path);

}  // namespace larkspindle::abi
