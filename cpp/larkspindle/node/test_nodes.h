#pragma once

// Reusable nodes and helpers for tests of the node contract and of everything that drives
// nodes (router, scheduler, pacer). Every node here is thread-safe: counters are atomics and
// recorded values sit behind a lock, so tests may drive one node from several tasks at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "larkspindle/base/clock.h"
#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/node_context.h"
#include "larkspindle/node/node_sink.h"
#include "larkspindle/node/snapshot.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/node/sync_streaming_node.h"

namespace larkspindle::node::test {

// --- Helpers ----------------------------------------------------------------------------------

// Collects what a node hands to its output callback. Optionally refuses from the n-th output on
// (0-based), answering `refusal` and keeping nothing, to play a forwarding side that is gone.
class OutputCollector {
 public:
  OutputCollector() = default;
  OutputCollector(std::size_t refuse_from, Error refusal);

  // A callback that feeds this collector. The collector must outlive every callback.
  OutputCallback callback();
  std::vector<RuntimeData> outputs() const;
  std::size_t size() const;
  // Number of callback calls, refused ones included.
  std::size_t calls() const { return calls_.load(); }

 private:
  mutable std::mutex mu_;
  std::vector<RuntimeData> outputs_;
  std::atomic<std::size_t> calls_{0};
  std::optional<std::size_t> refuse_from_;
  std::optional<Error> refusal_;
};

// A callback that owns `token`, to check when the callback has been released (the token's
// use_count falls back).
OutputCallback callback_owning(std::shared_ptr<int> token);

// Records what nodes publish on the control plane.
class RecordingControlPlane final : public ControlPlane {
 public:
  struct Emitted {
    std::string node_id;
    std::string port;
    RuntimeData value;
  };
  void emit(std::string_view node_id, std::string_view port, RuntimeData value) override;
  std::vector<Emitted> emitted() const;

 private:
  mutable std::mutex mu_;
  std::vector<Emitted> emitted_;
};

// An Audio value whose samples share `buffer`, so a test can tell when every holder of the value
// has released it (buffer.use_count() falls back to 1).
RuntimeData shared_audio(const std::shared_ptr<const std::vector<float>>& buffer);

// --- Synchronous nodes (for InlineNodeAdapter) --------------------------------------------------

// Answers its input unchanged. node_type "TestPassThrough".
class PassThroughNode final : public SyncStreamingNode {
 public:
  std::string_view node_type() const override { return "TestPassThrough"; }
  Result<RuntimeData> process(RuntimeData input) const override;
  std::uint64_t calls() const { return calls_.load(); }

 private:
  mutable std::atomic<std::uint64_t> calls_{0};
};

// Emits `count` copies of each input through the callback and answers `count`; stops at the
// first refused output and answers that error. Streaming-only: `process` answers
// "TestMultiOutput requires streaming mode (use process_streaming)". node_type
// "TestMultiOutput".
class MultiOutputNode final : public SyncStreamingNode {
 public:
  explicit MultiOutputNode(std::size_t count = 3) : count_(count) {}
  std::string_view node_type() const override { return "TestMultiOutput"; }
  Result<RuntimeData> process(RuntimeData input) const override;
  Result<OutputCount> process_streaming(RuntimeData input,
                                        std::optional<std::string_view> session_id,
                                        OutputCallback& callback) const override;

 private:
  std::size_t count_;
};

// --- Asynchronous nodes (for SharedNodeAdapter) -------------------------------------------------

// Waits `delay` on `clock`, then answers its input. Counts calls that started, finished and
// were abandoned while waiting (the task dropped or cancelled). node_type "TestSlow".
class SlowNode final : public AsyncStreamingNode {
 public:
  // REQUIRES: `clock` outlives the node.
  explicit SlowNode(base::Duration delay, base::Clock& clock = base::system_clock())
      : delay_(delay), clock_(clock) {}
  std::string_view node_type() const override { return "TestSlow"; }
  Task<Result<RuntimeData>> process(RuntimeData input) const override;

  std::uint64_t started() const { return started_.load(); }
  std::uint64_t finished() const { return finished_.load(); }
  std::uint64_t abandoned() const { return abandoned_.load(); }

 private:
  base::Duration delay_;
  base::Clock& clock_;
  mutable std::atomic<std::uint64_t> started_{0};
  mutable std::atomic<std::uint64_t> finished_{0};
  mutable std::atomic<std::uint64_t> abandoned_{0};
};

// Fails where told to, with Execution `message`. By default `process` fails on every call;
// `succeed_first` lets that many calls through first (for retry tests). node_type "TestFailing".
class FailingNode final : public AsyncStreamingNode {
 public:
  struct Options {
    std::string message = "TestFailing failed";
    bool fail_initialize = false;
    bool fail_process = true;
    bool fail_control = false;
    bool fail_tick = false;
    std::uint64_t succeed_first = 0;
  };
  FailingNode() : FailingNode(Options{}) {}
  explicit FailingNode(Options options) : options_(std::move(options)) {}

  std::string_view node_type() const override { return "TestFailing"; }
  Task<Result<void>> initialize(const NodeContext& context) const override;
  Task<Result<RuntimeData>> process(RuntimeData input) const override;
  Task<Result<bool>> process_control_message(RuntimeData message,
                                             std::optional<std::string> session_id) const override;
  Task<Result<void>> tick(Tick tick, std::optional<std::string> session_id,
                          OutputCallback callback) const override;

  std::uint64_t process_calls() const { return process_calls_.load(); }

 private:
  Error error() const { return Error::execution(options_.message); }
  Options options_;
  mutable std::atomic<std::uint64_t> process_calls_{0};
};

// Records everything it is handed and answers simply: `process` answers the input,
// `process_control_message` answers `handles_control`, `tick` emits Text "tick:<seq>".
// node_type "TestProbe".
class ProbeNode final : public AsyncStreamingNode {
 public:
  struct Seen {
    std::string operation;  // "initialize", "process", "process_streaming", "control", "tick"
    std::optional<std::string> session_id;
    std::optional<RuntimeData> value;
    std::optional<Tick> tick;
  };
  explicit ProbeNode(bool handles_control = false) : handles_control_(handles_control) {}

  std::string_view node_type() const override { return "TestProbe"; }
  Task<Result<void>> initialize(const NodeContext& context) const override;
  Task<Result<RuntimeData>> process(RuntimeData input) const override;
  Task<Result<OutputCount>> process_streaming(RuntimeData input,
                                              std::optional<std::string> session_id,
                                              OutputCallback callback) const override;
  Task<Result<bool>> process_control_message(RuntimeData message,
                                             std::optional<std::string> session_id) const override;
  Task<Result<void>> tick(Tick tick, std::optional<std::string> session_id,
                          OutputCallback callback) const override;

  std::vector<Seen> seen() const;
  std::size_t count(std::string_view operation) const;

 private:
  void record(Seen seen) const;
  bool handles_control_;
  mutable std::mutex mu_;
  mutable std::vector<Seen> seen_;
};

// --- Node objects implemented directly -----------------------------------------------------------

// A producer of snapshots: every input it processes is published into its "value" cell as a
// SnapshotRecord<RuntimeData> (seq 0, 1, ...), then answered unchanged. node_type
// "TestSnapshotProducer".
class SnapshotProducerNode final : public StreamingNode {
 public:
  using Record = SnapshotRecord<RuntimeData>;
  std::string_view node_type() const override { return "TestSnapshotProducer"; }
  Task<Result<RuntimeData>> process(RuntimeData input) const override;
  Task<Result<RuntimeData>> process_multi(InputMap inputs) const override;
  SnapshotProducers snapshot_producers() const override;
  const std::shared_ptr<LatestValueCell<Record>>& cell() const { return cell_; }

 private:
  std::shared_ptr<LatestValueCell<Record>> cell_ = std::make_shared<LatestValueCell<Record>>();
  mutable std::atomic<std::uint64_t> seq_{0};
};

// A paced node with configurable pacing answers. Each tick emits Text "tick:<seq>", or, when its
// sink has a snapshot on input "value" (a SnapshotProducerNode record), Text "tick:<seq>:<seq of
// the record>". It refuses data: "TestPaced is tick-driven; does not consume reactive inputs".
// node_type "TestPaced".
class PacedNode final : public StreamingNode {
 public:
  struct Options {
    PacingMode pacing = PacingMode::source_wall(30);
    std::optional<std::string> wire_clock;
    std::uint32_t fallback_hz = kDefaultFallbackPacerHz;
    base::Duration tick_work{};  // time each tick takes on `clock`
    base::Clock* clock = nullptr;
  };
  PacedNode() : PacedNode(Options{}) {}
  explicit PacedNode(Options options) : options_(std::move(options)) {}

  std::string_view node_type() const override { return "TestPaced"; }
  Task<Result<RuntimeData>> process(RuntimeData input) const override;
  Task<Result<RuntimeData>> process_multi(InputMap inputs) const override;
  Task<Result<void>> tick(Tick tick, const NodeSink& sink, OutputCallback callback) const override;
  PacingMode pacing_mode() const override { return options_.pacing; }
  std::optional<std::string> wire_clock_binding() const override { return options_.wire_clock; }
  std::uint32_t fallback_pacer_hz() const override { return options_.fallback_hz; }

  std::uint64_t ticks() const { return ticks_.load(); }

 private:
  Options options_;
  mutable std::atomic<std::uint64_t> ticks_{0};
};

}  // namespace larkspindle::node::test
