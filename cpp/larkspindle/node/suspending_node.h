#pragma once

// Node objects whose calls may wait but never block their thread: they wait by suspending (for
// another process's answer, a timer, a lock of their own). Such a node may run on a thread that
// lends itself to its session's worker (base::WorkerBorrow), which a node that blocks would hold
// up. There, an output that finds no room downstream is taken anyway, past the channel's bound,
// and asks to leave the borrow (base::leave_borrow); the call must then go on on the worker's own
// thread before its next output, or every later output would go past the bound too. The node
// never sees the router's callback: its outputs go through SuspendingOutput::emit, which makes
// that move itself, so no node of this kind can forget it.

#include <utility>

#include "larkspindle/node/streaming_node.h"

namespace larkspindle::node {

// The only way out of a suspending node's call for its outputs.
// Thread safety: one call's coroutine.
class SuspendingOutput {
 public:
  explicit SuspendingOutput(OutputCallback callback) : callback_(std::move(callback)) {}
  SuspendingOutput(SuspendingOutput&&) = default;
  SuspendingOutput& operator=(SuspendingOutput&&) = default;

  // Hands `value` to the call's callback and answers what it answered. When the output asked to
  // leave a borrow (it found no room while the call ran on a lent thread), the awaiting call
  // resumes on the worker's own thread, where the next output may wait for room.
  // REQUIRES: the object outlives the task.
  Task<Result<void>> emit(RuntimeData value);

 private:
  OutputCallback callback_;
};

// The base of every node object that waits only by suspending. The router's data path and the
// end-of-stream flush hand the node a SuspendingOutput instead of the callback. (Ticks keep the
// plain callback: a node that ticks never runs on a lent thread.)
class WaitsBySuspending : public StreamingNode {
 public:
  Task<Result<OutputCount>> process_streaming(RuntimeData input, const NodeSink& sink,
                                              OutputCallback callback) const final {
    return process_suspending(std::move(input), sink, SuspendingOutput(std::move(callback)));
  }
  Task<Result<OutputCount>> flush(const NodeSink& sink, OutputCallback callback) const final {
    return flush_suspending(sink, SuspendingOutput(std::move(callback)));
  }

 protected:
  // One input; every output through `output`. Answers how many it emitted.
  virtual Task<Result<OutputCount>> process_suspending(RuntimeData input, const NodeSink& sink,
                                                       SuspendingOutput output) const = 0;
  // End of stream, as StreamingNode::flush. Default: emits nothing, answers 0.
  virtual Task<Result<OutputCount>> flush_suspending(const NodeSink& sink,
                                                     SuspendingOutput output) const;
};

inline bool waits_by_suspending(const StreamingNode& node) {
  return dynamic_cast<const WaitsBySuspending*>(&node) != nullptr;
}

}  // namespace larkspindle::node
