#pragma once

// SessionRouter: the per-session object that owns a running pipeline.
//
// Life of a router (session building drives it in this order):
//   1. SessionRouter::create     builds the execution graph, the session's input channel
//                                (capacity LARKSPINDLE_ROUTER_INPUT_CAPACITY, default 8), the
//                                shutdown channel, the scheduler and the metrics;
//   2. attach_control            lets the session's control plane publish into node inputs;
//   3. input_sender              a sender for the session handle;
//   4. start                     creates every node through the registry, initialises them
//                                concurrently and announces progress on "__system__";
//   5. SessionRouter::run        in the router's own task: one input pump, node task and
//                                forward task per node, then routes session inputs until a
//                                shutdown message (or, without a control, until every input
//                                sender is gone), and shuts the pipeline down in order.
//
// Data path: session input -> run loop -> node input channel (16) -> input pump -> node queue
// (1024) -> node task (scheduler: time-out, retries, breaker; barge-in cancel) -> fan-out (1024)
// -> forward task -> successors' input channels / client channels. Every channel is bounded and
// every send waits for room, so a slow consumer stalls its producers instead of losing values.
// A node whose calls complete inline (a synchronous node type that never ticks and is not
// retried) has one relay instead of three: its node task reads the input channel, calls the node
// and forwards each call's outputs itself, so a hop between two such nodes is one channel
// crossing and one task switch.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/clock.h"
#include "larkspindle/base/join_handle.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/task.h"
#include "larkspindle/caps/capability_resolver.h"
#include "larkspindle/control/session_control.h"
#include "larkspindle/manifest/manifest.h"
#include "larkspindle/node/barge_in_gate.h"
#include "larkspindle/node/drift_metrics.h"
#include "larkspindle/node/streaming_node.h"
#include "larkspindle/registry/streaming_node_registry.h"
#include "larkspindle/session/barge_in_pump.h"
#include "larkspindle/session/execution_graph.h"
#include "larkspindle/session/executor_config.h"
#include "larkspindle/session/forwarding.h"
#include "larkspindle/session/node_failure.h"
#include "larkspindle/session/rt_probe.h"
#include "larkspindle/session/streaming_scheduler.h"
#include "larkspindle/types/error.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::control {
class PerfAggregator;
}

namespace larkspindle::session {

inline constexpr std::string_view kRouterInputCapacityEnv = "LARKSPINDLE_ROUTER_INPUT_CAPACITY";
inline constexpr std::size_t kDefaultRouterInputCapacity = 8;
// Per-node channel capacities: input channel, node queue, fan-out.
inline constexpr std::size_t kNodeInputCapacity = 16;
inline constexpr std::size_t kNodeQueueCapacity = 1024;
inline constexpr std::size_t kFanOutCapacity = 1024;
// Above this many nodes, start-up reports initialisation failures strictly in manifest order.
inline constexpr std::size_t kOrderedInitThreshold = 30;

// The input channel's capacity from the variable's text: an unsigned decimal (one optional "+",
// digits only, no blanks, within 64 bits) above 0; anything else (unset included) gives 8.
std::size_t router_input_capacity_from(std::optional<std::string_view> text);

// What a session's channels may hold together, in bytes of payload, besides their counts of
// values (large frames would otherwise fill every count before anything waits): the router
// input, each node's input, queue and fan-out, and the three client outputs each take an equal
// share of it, and each always takes at least one value. LARKSPINDLE_SESSION_BUFFER_BYTES, read
// as router_input_capacity_from reads its variable; 256 MiB when unset or not valid.
inline constexpr std::string_view kSessionBufferBytesEnv = "LARKSPINDLE_SESSION_BUFFER_BYTES";
inline constexpr std::size_t kDefaultSessionBufferBytes = std::size_t{256} << 20;
std::size_t session_buffer_bytes_from(std::optional<std::string_view> text);
// One channel's share of `session_bytes` in a session of `nodes` nodes (at least 1 byte).
std::size_t channel_byte_share(std::size_t session_bytes, std::size_t nodes);
// The bytes a value's payload holds: samples, pixels, encoded or raw data, text. JSON, control
// and file values count as nothing.
std::size_t payload_bytes(const types::RuntimeData& value);
// The bound of a session channel of `share` bytes.
base::ByteBound<types::RuntimeData> payload_bound(std::size_t share);

// The session's three client output channels, receiving side.
struct OutputReceivers {
  base::Receiver<types::RuntimeData> audio;
  base::Receiver<types::RuntimeData> video;
  base::Receiver<types::RuntimeData> data;
  // Told by all three channels (see base::Receiver::notify_on_ready); recv_client_output waits
  // on it.
  std::shared_ptr<base::Notify> ready;
};

// Three bounded channels (audio, video, data) of `capacity` each, and of `bound` bytes each.
// REQUIRES: capacity > 0 (the process stops otherwise).
std::pair<OutputSenders, OutputReceivers> create_output_channels(
    std::size_t capacity, base::ByteBound<types::RuntimeData> bound = {});

// The next output of any of the three channels, starting each wait at a random one so that a
// busy channel cannot starve the others. A channel that has ended is skipped while another may
// still deliver: none only once all three have ended (or none is valid).
base::Task<std::optional<types::RuntimeData>> recv_client_output(OutputReceivers& receivers);

// The shutdown channel's message: it carries nothing; its arrival ends `run`.
using ShutdownMessage = std::monostate;

class SessionRouter {
 public:
  struct Created;

  // Builds the router. Errors: the execution graph's (unknown node, cycle), unchanged.
  // `config` defaults to ExecutorConfig::defaults(); manifest nodes with fast_path are added to
  // its fast-path set. `drift` defaults to DriftAlertSettings{} (monitoring is never off).
  // REQUIRES: `clock` outlives the router and every task it starts.
  static types::Result<Created> create(std::string session_id, manifest::ManifestPtr manifest,
                                       std::shared_ptr<const registry::StreamingNodeRegistry> reg,
                                       OutputSenders outputs,
                                       std::optional<ExecutorConfig> config = std::nullopt,
                                       std::optional<node::DriftAlertSettings> drift = std::nullopt,
                                       base::Clock& clock = base::system_clock());

  SessionRouter(const SessionRouter&) = delete;
  SessionRouter& operator=(const SessionRouter&) = delete;
  ~SessionRouter();

  // Attaches the session's control plane (the last one wins) and gives it a sender of the input
  // channel for publishes with direction In. REQUIRES: before `run` (the process stops).
  base::Task<void> attach_control(std::shared_ptr<control::SessionControl> control);
  // A new sender of the input channel. REQUIRES: before `run` (the process stops).
  base::Sender<control::RouterInput> input_sender();

  // Creates and initialises every node; see the header comment. Errors: the first node that
  // could not be created (registry or factory error), or the first that failed to initialise.
  base::Task<types::Result<void>> start();

  // The router task's body: routes until shutdown, then closes every node input, joins every
  // task and sends the session-end notice. Errors (Execution): "Input channel already taken",
  // "Shutdown channel already taken".
  static base::Task<types::Result<void>> run(std::unique_ptr<SessionRouter> router);

  // Publishes a start-up status on "__system__" (nothing without a control).
  void emit_system_status(std::string_view status, std::optional<std::string_view> node_id,
                          std::optional<std::string_view> message);

  const std::string& session_id() const { return session_id_; }
  const ExecutionGraph& graph() const { return graph_; }
  const std::shared_ptr<StreamingScheduler>& scheduler() const { return scheduler_; }
  const std::shared_ptr<RtProbe>& probe() const { return probe_; }
  const std::shared_ptr<control::PerfAggregator>& perf() const { return perf_; }
  // Closing the session through its handle closes this gate (see OutputGate).
  const std::shared_ptr<OutputGate>& output_gate() const { return output_gate_; }
  std::size_t input_capacity() const { return input_capacity_; }
  std::size_t node_count() const { return nodes_.size(); }
  const caps::CapabilityResolver* capability_resolver() const {
    return resolver_ ? &*resolver_ : nullptr;
  }

  // Per-stream drift monitors, created by `run` on the first value of a stream ("default" for
  // values without a stream id). Shared so that they can be read while the session runs.
  // A monitor holds tens of kilobytes of windows, and a client may send any number of stream
  // ids: at most kMaxDriftStreams are kept; a new stream beyond that evicts the one seen least
  // recently (warned once per session).
  struct DriftEntry {
    std::mutex mu;
    node::DriftMetrics metrics;   // guarded by mu
    std::uint64_t last_seen = 0;  // guarded by the table's mu
    explicit DriftEntry(node::DriftMetrics m) : metrics(std::move(m)) {}
  };
  using DriftMap = std::map<std::string, std::shared_ptr<DriftEntry>, std::less<>>;
  struct DriftTable {
    mutable std::mutex mu;  // guards the map, not the entries
    DriftMap entries;
    std::uint64_t seen = 0;        // stamp source for last_seen
    bool warned_evicting = false;  // the eviction warning is given once
  };
  static constexpr std::size_t kMaxDriftStreams = 64;
  const std::shared_ptr<DriftTable>& drift_metrics() const { return drift_; }
  // Nodes that can never process again (see node_failure.h); shared with the session's clients.
  const SessionHealthPtr& health() const { return health_; }

 private:
  struct NodeTaskSet {
    std::vector<base::JoinHandle<void>> handles;
    std::map<std::string, base::Sender<types::RuntimeData>, std::less<>> inputs;
    // The ways past the input pumps of the nodes that only the run loop feeds (see PumpBypass).
    std::map<std::string, PumpBypass, std::less<>> bypasses;
    // Each node task (also in `handles`) with its barge-in gate: what a close cancels.
    std::vector<std::pair<base::JoinHandle<void>, std::shared_ptr<node::CancelGate>>> calls;
  };
  struct CreatedNode {
    std::string id;
    std::string type;
    std::shared_ptr<node::StreamingNode> node;
  };

  SessionRouter(std::string session_id, ExecutionGraph graph, manifest::ManifestPtr manifest,
                std::shared_ptr<const registry::StreamingNodeRegistry> registry,
                OutputSenders outputs, base::Clock& clock);

  base::Task<types::Result<void>> initialize_nodes(std::vector<CreatedNode>& created);
  void propagate_capabilities();
  NodeTaskSet spawn_node_tasks(const base::Executor& executor);
  base::Task<void> route_input(control::RouterInput input, NodeTaskSet& tasks);
  void observe_drift(const types::RuntimeData& value, std::uint64_t arrival_us);
  // REQUIRES: drift_->mu held.
  void evict_least_recent_drift_entry();

  const std::string session_id_;
  ExecutionGraph graph_;
  manifest::ManifestPtr manifest_;
  std::shared_ptr<const registry::StreamingNodeRegistry> registry_;
  std::optional<caps::CapabilityResolver> resolver_;
  std::map<std::string, std::shared_ptr<node::StreamingNode>, std::less<>> nodes_;
  OutputSenders outputs_;
  base::Clock& clock_;

  // Kept, never sent on: while the router exists its shutdown channel never reports closed, so
  // dropping the session handle's sender does not end the session.
  base::Sender<ShutdownMessage> shutdown_keepalive_;
  std::optional<base::Receiver<ShutdownMessage>> shutdown_rx_;
  std::optional<base::Receiver<control::RouterInput>> input_rx_;
  std::optional<base::Sender<control::RouterInput>> input_tx_;
  std::size_t input_capacity_ = kDefaultRouterInputCapacity;
  std::size_t channel_bytes_ = kDefaultSessionBufferBytes;  // each channel's share

  std::shared_ptr<StreamingScheduler> scheduler_;
  std::shared_ptr<control::PerfAggregator> perf_;
  std::shared_ptr<OutputGate> output_gate_ = std::make_shared<OutputGate>();
  std::shared_ptr<RtProbe> probe_;
  std::shared_ptr<DriftTable> drift_;
  node::DriftAlertSettings drift_settings_;
  std::shared_ptr<control::SessionControl> control_;
  SessionHealthPtr health_ = std::make_shared<SessionHealth>();
};

struct SessionRouter::Created {
  std::unique_ptr<SessionRouter> router;
  // A second sender of the shutdown channel, for the session handle: one message ends `run`.
  base::Sender<ShutdownMessage> shutdown_tx;
};

}  // namespace larkspindle::session
