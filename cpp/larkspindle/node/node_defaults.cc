// The defaults of the two node interfaces and of the node object.

#include <utility>

#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/sync_streaming_node.h"

namespace larkspindle::node {
namespace {

constexpr std::string_view kNoInputData = "No input data provided";

// Runs one output through the callback and turns the outcome into the streaming result: the
// callback's error, else the count 1.
Result<OutputCount> deliver_one(OutputCallback& callback, RuntimeData output) {
  if (Result<void> sent = callback(std::move(output)); !sent) {
    return std::unexpected(std::move(sent).error());
  }
  return OutputCount{1};
}

}  // namespace

// --- SyncStreamingNode ------------------------------------------------------------------------

// The input map is ordered by port name, so the input processed is always the one on the lowest
// port name: a node fed the same inputs twice behaves the same way twice.
Result<RuntimeData> SyncStreamingNode::process_multi(InputMap inputs) const {
  if (inputs.empty()) return std::unexpected(Error::execution(std::string(kNoInputData)));
  RuntimeData first = std::move(inputs.begin()->second);
  inputs.clear();
  return process(std::move(first));
}

Result<OutputCount> SyncStreamingNode::process_streaming(
    RuntimeData input, std::optional<std::string_view> /*session_id*/,
    OutputCallback& callback) const {
  Result<RuntimeData> output = process(std::move(input));
  if (!output) return std::unexpected(std::move(output).error());
  return deliver_one(callback, std::move(output).value());
}

Result<OutputCount> SyncStreamingNode::flush(std::optional<std::string_view> /*session_id*/,
                                             OutputCallback& /*callback*/) const {
  return OutputCount{0};
}

// --- AsyncStreamingNode -----------------------------------------------------------------------

Task<Result<void>> AsyncStreamingNode::initialize(const NodeContext& /*context*/) const {
  co_return types::ok();
}

Task<Result<RuntimeData>> AsyncStreamingNode::process_multi(InputMap inputs) const {
  if (inputs.empty()) co_return std::unexpected(Error::execution(std::string(kNoInputData)));
  RuntimeData first = std::move(inputs.begin()->second);
  // The other inputs are released with this task's frame when it completes.
  co_return co_await process(std::move(first));
}

Task<Result<OutputCount>> AsyncStreamingNode::process_streaming(
    RuntimeData input, std::optional<std::string> /*session_id*/, OutputCallback callback) const {
  Result<RuntimeData> output = co_await process(std::move(input));
  if (!output) co_return std::unexpected(std::move(output).error());
  co_return deliver_one(callback, std::move(output).value());
}

Task<Result<OutputCount>> AsyncStreamingNode::process_streaming_with_sink(
    RuntimeData input, const NodeSink& sink, OutputCallback callback) const {
  co_return co_await process_streaming(std::move(input), owned_session_id(sink.session_id()),
                                       std::move(callback));
}

Task<Result<bool>> AsyncStreamingNode::process_control_message(
    RuntimeData /*message*/, std::optional<std::string> /*session_id*/) const {
  co_return false;
}

Task<Result<void>> AsyncStreamingNode::tick(Tick /*tick*/,
                                            std::optional<std::string> /*session_id*/,
                                            OutputCallback /*callback*/) const {
  co_return types::ok();
}

Task<Result<OutputCount>> AsyncStreamingNode::flush(std::optional<std::string> /*session_id*/,
                                                    OutputCallback /*callback*/) const {
  co_return OutputCount{0};
}

// --- StreamingNode ----------------------------------------------------------------------------

Task<Result<void>> StreamingNode::initialize(const NodeContext& /*context*/) const {
  co_return types::ok();
}

Task<Result<OutputCount>> StreamingNode::process_streaming(RuntimeData input,
                                                           const NodeSink& /*sink*/,
                                                           OutputCallback callback) const {
  Result<RuntimeData> output = co_await process(std::move(input));
  if (!output) co_return std::unexpected(std::move(output).error());
  co_return deliver_one(callback, std::move(output).value());
}

Task<Result<bool>> StreamingNode::process_control_message(RuntimeData /*message*/,
                                                          const NodeSink& /*sink*/) const {
  co_return false;
}

Task<Result<void>> StreamingNode::tick(Tick /*tick*/, const NodeSink& /*sink*/,
                                       OutputCallback /*callback*/) const {
  co_return types::ok();
}

Task<Result<OutputCount>> StreamingNode::flush(const NodeSink& /*sink*/,
                                               OutputCallback /*callback*/) const {
  co_return OutputCount{0};
}

std::shared_ptr<NodeTaskState> StreamingNode::create_node_state(
    const NodeContext& /*context*/) const {
  return std::make_shared<EmptyNodeTaskState>();
}

Task<Result<void>> StreamingNode::on_capability_update(std::string_view name,
                                                       MediaCapabilitiesPtr caps,
                                                       const NodeSink& sink) const {
  sink.set_capabilities(name, std::move(caps));
  co_return types::ok();
}

// --- Names ------------------------------------------------------------------------------------

std::string to_string(PacingMode mode) {
  switch (mode.kind()) {
    case PacingMode::Kind::kReactive:
      return "Reactive";
    case PacingMode::Kind::kClockedToOutboundMedia:
      return "ClockedToOutboundMedia";
    case PacingMode::Kind::kSourceWall:
      return "SourceWall(" + std::to_string(mode.hz()) + ")";
  }
  return "Unknown";
}

}  // namespace larkspindle::node
