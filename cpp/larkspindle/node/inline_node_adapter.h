#pragma once

// Turns a synchronous node, held by value, into the router-facing node object. The adapter is the
// node and nothing else: no lock, counter, flag or cache. It reaches the node for its type name,
// its three data operations, its multi-input flag, its end-of-stream flush and its own call
// limit; every other operation is the object default, so synchronous node types are never
// initialised through the object, never see control messages and never tick.

#include <concepts>
#include <memory>
#include <utility>

#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/suspending_node.h"
#include "larkspindle/node/sync_streaming_node.h"

namespace larkspindle::node {

// Marks a node object whose data calls finish at their first resumption: the call never waits,
// so no deadline can overtake it and nothing can cancel it half-way. The router runs such nodes
// with less machinery around each call (see completes_inline).
class CompletesInline {
 public:
  virtual ~CompletesInline() = default;
  // The data call on the calling thread, answering what process_streaming's task would: for a
  // caller that would otherwise make and resume a task only to run it to its end at once.
  virtual Result<OutputCount> process_streaming_now(RuntimeData input, const NodeSink& sink,
                                                    OutputCallback& callback) const = 0;
};

// Whether every data call of `node` runs to completion without waiting (a synchronous node type
// behind InlineNodeAdapter).
inline bool completes_inline(const StreamingNode& node) {
  return dynamic_cast<const CompletesInline*>(&node) != nullptr;
}

// Thread safety: calls on one adapter reach the node concurrently (no lock here); N guards its
// own state. Each call's task runs the node's operation to completion at its first resumption.
template <class N>
requires std::derived_from<N, SyncStreamingNode>
class InlineNodeAdapter final : public StreamingNode, public CompletesInline {
 public:
  explicit InlineNodeAdapter(N node) : node_(std::move(node)) {}
  template <class... Args>
  explicit InlineNodeAdapter(std::in_place_t, Args&&... args)
      : node_(std::forward<Args>(args)...) {}

  const N& node() const { return node_; }

  std::string_view node_type() const override { return node_.node_type(); }

  // The task owns the input until its first resumption; a task dropped before that releases it
  // and never reaches the node.
  Task<Result<RuntimeData>> process(RuntimeData input) const override {
    co_return node_.process(std::move(input));
  }

  Task<Result<RuntimeData>> process_multi(InputMap inputs) const override {
    co_return node_.process_multi(std::move(inputs));
  }

  bool is_multi_input() const override { return node_.is_multi_input(); }

  // The session id is viewed in place in the sink for the call (absent when empty); the callback
  // is lent to the node and released when the call returns, whatever its result.
  Task<Result<OutputCount>> process_streaming(RuntimeData input, const NodeSink& sink,
                                              OutputCallback callback) const override {
    co_return process_streaming_now(std::move(input), sink, callback);
  }

  Result<OutputCount> process_streaming_now(RuntimeData input, const NodeSink& sink,
                                            OutputCallback& callback) const override {
    return node_.process_streaming(std::move(input), borrowed_session_id(sink.session_id()),
                                   callback);
  }

  // As process_streaming: the session id viewed in the sink, the callback lent for the call.
  Task<Result<OutputCount>> flush(const NodeSink& sink, OutputCallback callback) const override {
    co_return node_.flush(borrowed_session_id(sink.session_id()), callback);
  }

  std::optional<std::chrono::milliseconds> own_call_limit() const override {
    return node_.own_call_limit();
  }

 private:
  N node_;
};

// Builds N in place inside a fresh adapter, as a factory returns it.
template <class N, class... Args>
StreamingNodePtr make_inline_node(Args&&... args) {
  return std::make_unique<InlineNodeAdapter<N>>(std::in_place, std::forward<Args>(args)...);
}

}  // namespace larkspindle::node
