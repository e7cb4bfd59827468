/*
 * Gives tests nodes with predictable answers and helpers that keep what those nodes emit. A data
 * call typically counts or records its input first, then answers it or passes it to the callback,
 * whose error becomes the node's own answer. The operations are const, so what they change is
 * mutable: atomics for counts, and lists that are read back as copies taken under their mutex.
 * SnapshotProducerNode and PacedNode form a pair: the first publishes records into a cell, and the
 * second reads them through its sink under the input name "value".
 */
#include "larkspindle/node/test_nodes.h"

#include <fmt/format.h>

#include <utility>

namespace larkspindle::node::test {

// --- Helpers ----------------------------------------------------------------------------------

OutputCollector::OutputCollector(std::size_t refuse_from, Error refusal)
    : refuse_from_(refuse_from), refusal_(std::move(refusal)) {}

OutputCallback OutputCollector::callback() {
  return [this](RuntimeData value) -> Result<void> {
    // Numbers the call before deciding on it, so concurrent calls get distinct numbers and refused
    // ones use one up too. With refuse_from 2, calls 0 and 1 are kept and call 2 onwards is
    // refused.
    const std::size_t n = calls_.fetch_add(1);
    // The constructor sets both optionals together, so `refusal_` has a value whenever
    // `refuse_from_` does. It is copied, not moved, because later calls answer it again.
    if (refuse_from_ && n >= *refuse_from_) return std::unexpected(*refusal_);
    std::lock_guard lock(mu_);
    outputs_.push_back(std::move(value));
    return {};
  };
}

std::vector<RuntimeData> OutputCollector::outputs() const {
  std::lock_guard lock(mu_);
  return outputs_;
}

std::size_t OutputCollector::size() const {
  std::lock_guard lock(mu_);
  return outputs_.size();
}

OutputCallback callback_owning(std::shared_ptr<int> token) {
  // Moving the token into the capture leaves no extra reference behind in this function, which
  // would distort the use_count a test checks.
  return [token = std::move(token)](const RuntimeData&) -> Result<void> { return {}; };
}

void RecordingControlPlane::emit(std::string_view node_id, std::string_view port,
                                 RuntimeData value) {
  std::lock_guard lock(mu_);
  emitted_.push_back(Emitted{std::string(node_id), std::string(port), std::move(value)});
}

std::vector<RecordingControlPlane::Emitted> RecordingControlPlane::emitted() const {
  std::lock_guard lock(mu_);
  return emitted_;
}

RuntimeData shared_audio(const std::shared_ptr<const std::vector<float>>& buffer) {
  return RuntimeData::audio(types::AudioSamples::shared(buffer), 16000, 1);
}

// --- Synchronous nodes ------------------------------------------------------------------------

Result<RuntimeData> PassThroughNode::process(RuntimeData input) const {
  calls_.fetch_add(1);
  return input;
}

Result<RuntimeData> MultiOutputNode::process(RuntimeData /*input*/) const {
  return std::unexpected(
      Error::execution("TestMultiOutput requires streaming mode (use process_streaming)"));
}

Result<OutputCount> MultiOutputNode::process_streaming(RuntimeData input,
                                                       std::optional<std::string_view>,
                                                       OutputCallback& callback) const {
  for (std::size_t i = 0; i < count_; ++i) {
    // Each output is a fresh clone, as `input` is needed again for the next round. With count 3
    // and the second output refused, the callback runs twice and the error is answered instead of
    // a count.
    if (Result<void> sent = callback(input.clone()); !sent) {
      return std::unexpected(std::move(sent).error());
    }
  }
  return count_;
}

// --- Asynchronous nodes -----------------------------------------------------------------------

namespace {

// Counts an abandoned call when the coroutine frame holding it is destroyed before the call
// finished: that is how a cancelled or dropped task shows inside the node.
class AbandonGuard {
 public:
  explicit AbandonGuard(std::atomic<std::uint64_t>& abandoned) : abandoned_(abandoned) {}
  ~AbandonGuard() {
    // Runs on every way out of the frame, so a call that completes must have called done() before
    // this point or it would be counted as abandoned.
    if (!done_) abandoned_.fetch_add(1);
  }
  void done() { done_ = true; }

 private:
  std::atomic<std::uint64_t>& abandoned_;
  bool done_ = false;
};

}  // namespace

Task<Result<RuntimeData>> SlowNode::process(RuntimeData input) const {
  started_.fetch_add(1);
  // Lives in the coroutine frame across the wait below: destroying the suspended frame runs its
  // destructor, the only trace a dropped call leaves. `started_` is already raised by then, so
  // such a call shows as started and abandoned, never finished.
  AbandonGuard guard(abandoned_);
  co_await clock_.sleep_until(clock_.now() + delay_);
  guard.done();
  finished_.fetch_add(1);
  co_return input;
}

Task<Result<void>> FailingNode::initialize(const NodeContext&) const {
  if (options_.fail_initialize) co_return std::unexpected(error());
  co_return types::ok();
}

Task<Result<RuntimeData>> FailingNode::process(RuntimeData input) const {
  // fetch_add answers the count before this call, so `n` is 0-based: with succeed_first 2, calls 0
  // and 1 answer their input and call 2 is the first to fail. Calls are counted even when
  // fail_process is off.
  const std::uint64_t n = process_calls_.fetch_add(1);
  if (options_.fail_process && n >= options_.succeed_first) co_return std::unexpected(error());
  co_return input;
}

Task<Result<bool>> FailingNode::process_control_message(RuntimeData,
                                                        std::optional<std::string>) const {
  if (options_.fail_control) co_return std::unexpected(error());
  co_return false;
}

Task<Result<void>> FailingNode::tick(Tick, std::optional<std::string>, OutputCallback) const {
  if (options_.fail_tick) co_return std::unexpected(error());
  co_return types::ok();
}

void ProbeNode::record(Seen seen) const {
  std::lock_guard lock(mu_);
  seen_.push_back(std::move(seen));
}

std::vector<ProbeNode::Seen> ProbeNode::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::size_t ProbeNode::count(std::string_view operation) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const Seen& s : seen_) n += s.operation == operation ? 1 : 0;
  return n;
}

Task<Result<void>> ProbeNode::initialize(const NodeContext& context) const {
  record(Seen{"initialize", std::string(context.session_id()), std::nullopt, std::nullopt});
  co_return types::ok();
}

Task<Result<RuntimeData>> ProbeNode::process(RuntimeData input) const {
  record(Seen{"process", std::nullopt, input.clone(), std::nullopt});
  co_return input;
}

Task<Result<OutputCount>> ProbeNode::process_streaming(RuntimeData input,
                                                       std::optional<std::string> session_id,
                                                       OutputCallback callback) const {
  // Recorded before the callback runs, so an input whose output is refused still appears in
  // seen(). The clone is needed because the value itself moves into the callback next.
  record(Seen{"process_streaming", session_id, input.clone(), std::nullopt});
  if (Result<void> sent = callback(std::move(input)); !sent) {
    co_return std::unexpected(std::move(sent).error());
  }
  co_return OutputCount{1};
}

Task<Result<bool>> ProbeNode::process_control_message(RuntimeData message,
                                                      std::optional<std::string> session_id) const {
  record(Seen{"control", std::move(session_id), std::move(message), std::nullopt});
  co_return handles_control_;
}

Task<Result<void>> ProbeNode::tick(Tick tick, std::optional<std::string> session_id,
                                   OutputCallback callback) const {
  // Read before `tick` is moved into the record, since the text below still needs it.
  const std::uint64_t seq = tick.seq;
  record(Seen{"tick", std::move(session_id), std::nullopt, std::move(tick)});
  co_return callback(RuntimeData::text(fmt::format("tick:{}", seq)));
}

// --- Node objects implemented directly --------------------------------------------------------

Task<Result<RuntimeData>> SnapshotProducerNode::process(RuntimeData input) const {
  // The cell gets a clone because the input itself is the answer; publishing comes first, so the
  // record is in place by the time the caller has its answer.
  cell_->publish(Record{input.clone(), 0, seq_.fetch_add(1)});
  co_return input;
}

Task<Result<RuntimeData>> SnapshotProducerNode::process_multi(InputMap inputs) const {
  if (inputs.empty()) co_return std::unexpected(Error::execution("No input data provided"));
  // Goes through process so that this entry publishes a record as well. Only the first input of
  // the map is used; the others appear in no record.
  co_return co_await process(std::move(inputs.begin()->second));
}

// Hands out the shared pointer itself, so readers see the very cell that process publishes into,
// and it stays alive as long as one of them holds it.
SnapshotProducers SnapshotProducerNode::snapshot_producers() const { return {{"value", cell_}}; }

namespace {
constexpr std::string_view kPacedRefusal =
    "TestPaced is tick-driven; does not consume reactive inputs";
}  // namespace

Task<Result<RuntimeData>> PacedNode::process(RuntimeData) const {
  co_return std::unexpected(Error::execution(std::string(kPacedRefusal)));
}

// Does not look at the map, so an empty one gets this same refusal.
Task<Result<RuntimeData>> PacedNode::process_multi(InputMap) const {
  co_return std::unexpected(Error::execution(std::string(kPacedRefusal)));
}

Task<Result<void>> PacedNode::tick(Tick tick, const NodeSink& sink, OutputCallback callback) const {
  // Counted before the wait, so a tick dropped during its work is included.
  ticks_.fetch_add(1);
  // The wait needs both a clock and a positive tick_work; with either missing, the tick emits
  // without suspending.
  if (options_.clock != nullptr && options_.tick_work > base::Duration::zero()) {
    co_await options_.clock->sleep_until(options_.clock->now() + options_.tick_work);
  }
  std::string text = fmt::format("tick:{}", tick.seq);
  // Read after the wait, so the text reflects the snapshot at the time of emission, not at the
  // start of the tick. Tick 4 with record 2 gives "tick:4:2"; with no record of this type it stays
  // "tick:4".
  if (auto record = sink.read_snapshot("value").downcast<SnapshotProducerNode::Record>()) {
    text += fmt::format(":{}", record->seq);
  }
  co_return callback(RuntimeData::text(std::move(text)));
}

}  // namespace larkspindle::node::test
