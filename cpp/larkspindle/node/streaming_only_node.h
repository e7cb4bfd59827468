#pragma once

// Bases for node types that work only through process_streaming: they may emit any number of
// values per input, so a single-value answer cannot carry what they produce. The node type hands
// the base the text its single-value entries refuse with, and the base answers them:
//
//   process(input)          Execution <refusal>
//   process_multi(inputs)   Execution "No input data provided" for an empty map, else <refusal>
//
// A node type deriving from one of these implements process_streaming (and whatever else it
// needs) but never process or process_multi.

#include <string>
#include <string_view>
#include <utility>

#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/node_types.h"
#include "larkspindle/node/sync_streaming_node.h"

namespace larkspindle::node {

// What every node answers an empty input map with.
inline constexpr std::string_view kNoInputDataProvided = "No input data provided";

// "<node type> requires streaming mode - callers must use process_streaming() (the router does
// this automatically when the factory declares is_multi_output_streaming=true)": the refusal of a
// multi-output node type's single-value entries.
std::string requires_streaming_mode(std::string_view node_type);

// Thread safety: as SyncStreamingNode; the refusal text is immutable.
class SyncStreamingOnlyNode : public SyncStreamingNode {
 public:
  Result<RuntimeData> process(RuntimeData input) const final;
  Result<RuntimeData> process_multi(InputMap inputs) const final;

 protected:
  // `refusal`: the whole text of the Execution error, e.g. "X requires streaming mode".
  explicit SyncStreamingOnlyNode(std::string refusal) : refusal_(std::move(refusal)) {}

 private:
  std::string refusal_;
};

// Thread safety: as AsyncStreamingNode; the refusal text is immutable.
class AsyncStreamingOnlyNode : public AsyncStreamingNode {
 public:
  Task<Result<RuntimeData>> process(RuntimeData input) const final;
  Task<Result<RuntimeData>> process_multi(InputMap inputs) const final;

 protected:
  // `refusal`: the whole text of the Execution error, e.g. "X requires streaming mode".
  explicit AsyncStreamingOnlyNode(std::string refusal) : refusal_(std::move(refusal)) {}

 private:
  std::string refusal_;
};

}  // namespace larkspindle::node
