#pragma once

// Turns an asynchronous node, held behind a shared handle, into the router-facing node object.
// The adapter holds nothing but that handle and never copies it, so the node lives exactly as
// long as the node object. It forwards the type name, initialisation, the three data operations,
// control messages, ticks, the end-of-stream flush, the node's own call limit and what closes
// a refused input; every other operation is the object default.

#include <concepts>
#include <memory>
#include <utility>
#include <vector>

#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/streaming_node.h"

namespace larkspindle::node {

// Thread safety: no lock is taken; overlapping calls (a tick beside a data call) reach the node
// at the same time, and N guards its own state. A task dropped while the node's task waits
// destroys the node's task at its suspension point.
template <class N>
requires std::derived_from<N, AsyncStreamingNode>
class SharedNodeAdapter final : public StreamingNode {
 public:
  // REQUIRES: `node` is not null.
  explicit SharedNodeAdapter(std::shared_ptr<N> node) : node_(std::move(node)) {}

  const N& node() const { return *node_; }

  std::string_view node_type() const override { return node_->node_type(); }

  Task<Result<void>> initialize(const NodeContext& context) const override {
    co_return co_await node_->initialize(context);
  }

  Task<Result<RuntimeData>> process(RuntimeData input) const override {
    co_return co_await node_->process(std::move(input));
  }

  Task<Result<RuntimeData>> process_multi(InputMap inputs) const override {
    co_return co_await node_->process_multi(std::move(inputs));
  }

  // The whole sink goes to the node, so node types may use its other services.
  Task<Result<OutputCount>> process_streaming(RuntimeData input, const NodeSink& sink,
                                              OutputCallback callback) const override {
    co_return co_await node_->process_streaming_with_sink(std::move(input), sink,
                                                          std::move(callback));
  }

  // The node gets only an owned copy of the session id (absent when empty), read at the first
  // resumption.
  Task<Result<bool>> process_control_message(RuntimeData message,
                                             const NodeSink& sink) const override {
    std::optional<std::string> session_id = owned_session_id(sink.session_id());
    co_return co_await node_->process_control_message(std::move(message), std::move(session_id));
  }

  Task<Result<void>> tick(Tick tick, const NodeSink& sink, OutputCallback callback) const override {
    std::optional<std::string> session_id = owned_session_id(sink.session_id());
    co_return co_await node_->tick(std::move(tick), std::move(session_id), std::move(callback));
  }

  Task<Result<OutputCount>> flush(const NodeSink& sink, OutputCallback callback) const override {
    std::optional<std::string> session_id = owned_session_id(sink.session_id());
    co_return co_await node_->flush(std::move(session_id), std::move(callback));
  }

  std::optional<std::chrono::milliseconds> own_call_limit() const override {
    return node_->own_call_limit();
  }

  std::vector<RuntimeData> refused_call_outputs(const RuntimeData& input,
                                                const NodeSink& sink) const override {
    return node_->refused_call_outputs(input, sink);
  }

 private:
  std::shared_ptr<N> node_;
};

// Builds N behind a new shared handle inside a fresh adapter, as a factory returns it; the
// adapter holds the only reference.
template <class N, class... Args>
StreamingNodePtr make_shared_node(Args&&... args) {
  return std::make_unique<SharedNodeAdapter<N>>(std::make_shared<N>(std::forward<Args>(args)...));
}

}  // namespace larkspindle::node
