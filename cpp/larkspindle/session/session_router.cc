#include "larkspindle/session/session_router.h"

// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <type_traits>
#include <variant>

#include "larkspindle/base/env.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/runtime_borrow.h"
#include "larkspindle/base/select.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/time.h"
#include "larkspindle/control/log_targets.h"
#include "larkspindle/control/perf_aggregator.h"
#include "larkspindle/manifest/media_capabilities.h"
#include "larkspindle/node/node_context.h"
#include "larkspindle/node/tick_plan.h"
#include "larkspindle/session/barge_in_pump.h"
#include "larkspindle/session/node_task.h"
#include "larkspindle/session/node_trace.h"
#include "larkspindle/session/system_status.h"

namespace larkspindle::session {

using control::kSessionRouterTarget;
using types::Error;
using types::Result;
using types::RuntimeData;

namespace {

// Misuse of the router's calling order is a programming error, not a runtime condition.
[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

// ["a", "b"]
std::string quoted_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", ids[i]);
  }
  out += "]";
  return out;
}

}  // namespace

std::size_t router_input_capacity_from(std::optional<std::string_view> text) {
  std::optional<std::uint64_t> parsed = base::parse_unsigned_setting(text);
  if (!parsed || *parsed == 0) return kDefaultRouterInputCapacity;
  return static_cast<std::size_t>(*parsed);
}

std::size_t session_buffer_bytes_from(std::optional<std::string_view> text) {
  std::optional<std::uint64_t> parsed = base::parse_unsigned_setting(text);
  if (!parsed || *parsed == 0) return kDefaultSessionBufferBytes;
  return static_cast<std::size_t>(*parsed);
}

std::size_t channel_byte_share(std::size_t session_bytes, std::size_t nodes) {
  // The router input, three channels per node, three client outputs.
  const std::size_t channels = 4 + 3 * nodes;
  return std::max<std::size_t>(1, session_bytes / channels);
}

std::size_t payload_bytes(const RuntimeData& value) {
  return std::visit(
      [](const auto& v) -> std::size_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, RuntimeData::Audio>) {
          return v.samples.len() * sizeof(float);
        } else if constexpr (std::is_same_v<V, RuntimeData::Video>) {
          return v.pixel_data.size();
        } else if constexpr (std::is_same_v<V, RuntimeData::Image> ||
                             std::is_same_v<V, RuntimeData::Tensor> ||
                             std::is_same_v<V, RuntimeData::Numpy> ||
                             std::is_same_v<V, RuntimeData::Binary>) {
          return v.data.size();
        } else if constexpr (std::is_same_v<V, RuntimeData::Text>) {
          return v.text.size();
        } else {
          return 0;
        }
      },
      value.variant());
}

base::ByteBound<RuntimeData> payload_bound(std::size_t share) {
  return base::ByteBound<RuntimeData>{share, &payload_bytes};
}

std::pair<OutputSenders, OutputReceivers> create_output_channels(
    std::size_t capacity, base::ByteBound<RuntimeData> bound) {
  if (capacity == 0) fatal("output channel capacity must be at least 1");
  auto audio = base::channel<RuntimeData>(capacity, bound);
  auto video = base::channel<RuntimeData>(capacity, bound);
  auto data = base::channel<RuntimeData>(capacity, bound);
  auto ready = std::make_shared<base::Notify>();
  audio.second.notify_on_ready(ready);
  video.second.notify_on_ready(ready);
  data.second.notify_on_ready(ready);
  return {OutputSenders{std::move(audio.first), std::move(video.first), std::move(data.first)},
          OutputReceivers{std::move(audio.second), std::move(video.second), std::move(data.second),
                          std::move(ready)}};
}

base::Task<std::optional<RuntimeData>> recv_client_output(OutputReceivers& receivers) {
  std::array<base::Receiver<RuntimeData>*, 3> all{&receivers.audio, &receivers.video,
                                                  &receivers.data};
  if (!receivers.ready) {
    // Receivers put together elsewhere: hook them up on first use.
    receivers.ready = std::make_shared<base::Notify>();
    for (auto* rx : all)
      if (rx->valid()) rx->notify_on_ready(receivers.ready);
  }
  std::array<bool, 3> ended{};
  for (std::size_t i = 0; i < 3; ++i) ended[i] = !all[i]->valid();
  for (;;) {
    base::Notify::Waiter armed(*receivers.ready);  // from here on no value or end is missed
    // What is there, from a random start; this also finds the channels that ended.
    const std::size_t start = base::detail::select_random_start(3);
    bool live = false;
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t i = (start + k) % 3;
      if (ended[i]) continue;
      auto ready = all[i]->try_recv();
      if (ready) co_return std::move(*ready);
      if (ready.error() == base::TryRecvError::kDisconnected) {
        ended[i] = true;
      } else {
        live = true;
      }
    }
    // An ended channel only means that kind of output is over; the session's output is over
    // once every channel has ended.
    if (!live) co_return std::nullopt;
    co_await armed.wait();
  }
}

// ---- construction ---------------------------------------------------------------------------

SessionRouter::SessionRouter(std::string session_id, ExecutionGraph graph,
                             manifest::ManifestPtr manifest,
                             std::shared_ptr<const registry::StreamingNodeRegistry> registry,
                             OutputSenders outputs, base::Clock& clock)
    : session_id_(std::move(session_id)),
      graph_(std::move(graph)),
      manifest_(std::move(manifest)),
      registry_(std::move(registry)),
      outputs_(std::move(outputs)),
      clock_(clock) {}

SessionRouter::~SessionRouter() = default;

Result<SessionRouter::Created> SessionRouter::create(
    std::string session_id, manifest::ManifestPtr manifest,
    std::shared_ptr<const registry::StreamingNodeRegistry> reg, OutputSenders outputs,
    std::optional<ExecutorConfig> config, std::optional<node::DriftAlertSettings> drift,
    base::Clock& clock) {
  ExecutionGraph graph = LK_TRY(build_execution_graph(*manifest));
  LK_LOG(info, kSessionRouterTarget,
         "Session {}: Built pipeline graph with {} nodes, execution_order: {}, sources: {}, "
         "sinks: {}",
         session_id, graph.nodes.size(), quoted_list(graph.execution_order),
         quoted_list(graph.sources), quoted_list(graph.sinks));

  std::unique_ptr<SessionRouter> router(new SessionRouter(std::move(session_id), std::move(graph),
                                                          std::move(manifest), std::move(reg),
                                                          std::move(outputs), clock));
  SessionRouter& r = *router;

  r.input_capacity_ = router_input_capacity_from(base::env_text(kRouterInputCapacityEnv));
  r.channel_bytes_ = channel_byte_share(
      session_buffer_bytes_from(base::env_text(kSessionBufferBytesEnv)), r.manifest_->nodes.size());
  auto input = base::channel<control::RouterInput>(
      r.input_capacity_,
      base::ByteBound<control::RouterInput>{
          r.channel_bytes_, [](const control::RouterInput& in) { return payload_bytes(in.data); }});
  r.input_tx_.emplace(std::move(input.first));
  r.input_rx_.emplace(std::move(input.second));
  auto shutdown = base::channel<ShutdownMessage>(1);
  r.shutdown_keepalive_ = shutdown.first;
  r.shutdown_rx_.emplace(std::move(shutdown.second));

  ExecutorConfig cfg = config ? std::move(*config) : ExecutorConfig::defaults();
  for (const manifest::NodeManifest& node : r.manifest_->nodes) {
    if (!node.fast_path) continue;
    cfg.fast_path_nodes.insert(node.id);
    LK_LOG(debug, kSessionRouterTarget, "Session {}: Node '{}' configured for fast path execution",
           r.session_id_, node.id);
  }
  r.scheduler_ = std::make_shared<StreamingScheduler>(std::move(cfg), clock);
  r.perf_ = control::PerfAggregator::from_env(r.session_id_, clock);
  r.drift_ = std::make_shared<DriftTable>();
  r.probe_ = std::make_shared<RtProbe>(clock);
  r.drift_settings_ = drift.value_or(node::DriftAlertSettings{});

  return Created{std::move(router), std::move(shutdown.first)};
}

base::Task<void> SessionRouter::attach_control(std::shared_ptr<control::SessionControl> control) {
  if (!input_tx_) fatal("attach_control must be called before run() consumes input_tx");
  co_await control->attach_router_input(*input_tx_);
  control_ = std::move(control);
}

base::Sender<control::RouterInput> SessionRouter::input_sender() {
  if (!input_tx_) fatal("input_tx not yet consumed by run()");
  return *input_tx_;
}

void SessionRouter::emit_system_status(std::string_view status,
                                       std::optional<std::string_view> node_id,
                                       std::optional<std::string_view> message) {
  session::emit_system_status(control_.get(), clock_, status, node_id, message);
}

// ---- start ----------------------------------------------------------------------------------

base::Task<Result<void>> SessionRouter::start() {
  const std::size_t count = manifest_->nodes.size();
  LK_LOG(info, kSessionRouterTarget, "Session {}: Initializing {} nodes (parallel)", session_id_,
         count);
  emit_system_status("initializing", std::nullopt, fmt::format("Starting {} nodes", count));

  std::vector<CreatedNode> created;
  created.reserve(count);
  for (const manifest::NodeManifest& spec : manifest_->nodes) {
    nlohmann::json params = manifest::prepared_node_params(*manifest_, spec, session_id_);
    Result<node::StreamingNodePtr> made = registry_->create_node(
        spec.node_type, spec.id, params, node::owned_session_id(session_id_));
    if (!made) co_return std::unexpected(std::move(made).error());
    // A tick rate the wall pacer cannot run (a period below 1 us) refuses the node here, not
    // later in its task where the node would silently never tick.
    if (Result<node::TickPlan> plan = node::plan_ticks(**made); !plan) {
      co_return std::unexpected(std::move(plan).error());
    }
    created.push_back(CreatedNode{spec.id, spec.node_type,
                                  std::shared_ptr<node::StreamingNode>(std::move(*made))});
  }
  for (const CreatedNode& c : created) {
    emit_system_status("loading_node", c.id, fmt::format("Loading {} ({})", c.id, c.type));
  }

  Result<void> initialized = co_await initialize_nodes(created);
  if (!initialized) co_return std::unexpected(std::move(initialized).error());

  for (CreatedNode& c : created) {
    emit_system_status("node_ready", c.id, fmt::format("Node '{}' ({}) ready", c.id, c.type));
    LK_LOG(debug, kSessionRouterTarget, "Session {}: Initialized node '{}' (type: {})", session_id_,
           c.id, c.type);
    nodes_[c.id] = std::move(c.node);
  }
  LK_LOG(info, kSessionRouterTarget, "Session {}: All {} nodes initialized", session_id_,
         nodes_.size());
  emit_system_status("ready", std::nullopt, "Pipeline ready");

  propagate_capabilities();
  co_return types::ok();
}

namespace {

// Aborts the initialisations still running when start-up leaves early: on a failure, and when
// the build itself is cancelled (the exception unwinds through here), so none keeps running
// detached with a node nobody will use.
struct AbortOnExit {
  std::vector<base::JoinHandle<void>>& steps;
  ~AbortOnExit() {
    for (auto& step : steps) {
      if (step.valid() && !step.is_finished()) step.abort();
    }
  }
};

struct InitBoard {
  std::mutex mu;
  std::vector<std::optional<Result<void>>> results;  // guarded by mu
  base::Notify changed;
};

base::Task<void> initialize_one(std::shared_ptr<node::StreamingNode> node, std::string session_id,
                                std::string node_id,
                                std::shared_ptr<control::SessionControl> control,
                                base::Clock* clock, std::shared_ptr<InitBoard> board,
                                std::size_t index) {
  node::BasicNodeContext context(std::move(session_id), std::move(node_id),
                                 control ? control->control_plane() : nullptr, *clock);
  // Every outcome lands on the board: a node that throws instead of answering an error must
  // fail the start-up like one that answers it, never leave it waiting for a result.
  Result<void> result = types::ok();
  try {
    result = co_await node->initialize(context);
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    if (base::is_cancellation(e)) {
      result = std::unexpected(Error::execution("initialization cancelled"));
    } else {
      result = std::unexpected(Error::execution(exception_text(e)));
    }
  }
  {
    std::lock_guard lock(board->mu);
    board->results[index] = std::move(result);
  }
  board->changed.notify_one();
}

}  // namespace

base::Task<Result<void>> SessionRouter::initialize_nodes(std::vector<CreatedNode>& created) {
  const std::size_t n = created.size();
  auto board = std::make_shared<InitBoard>();
  board->results.resize(n);

  // The initialisations run concurrently on this task's executor (the same worker), each with
  // its own context; their completion is reported on the board.
  const base::Executor executor = co_await asio::this_coro::executor;
  std::vector<base::JoinHandle<void>> steps;
  steps.reserve(n);
  AbortOnExit abort_on_exit{steps};
  for (std::size_t i = 0; i < n; ++i) {
    steps.push_back(base::spawn_on(
        executor,
        initialize_one(created[i].node, session_id_, created[i].id, control_, &clock_, board, i)));
  }

  // Which failure ends the wait: with few nodes, the first failed one in list order among those
  // finished so far; with many, strictly in list order (a node still initialising holds back
  // the report of failures behind it).
  std::optional<std::size_t> failed;
  std::optional<Error> failure;
  std::size_t next_in_order = 0;
  for (;;) {
    bool all_done = true;
    {
      std::lock_guard lock(board->mu);
      if (n <= kOrderedInitThreshold) {
        for (std::size_t i = 0; i < n; ++i) {
          if (!board->results[i]) {
            all_done = false;
            continue;
          }
          if (!*board->results[i]) {
            failed = i;
            failure = board->results[i]->error();
            break;
          }
        }
      } else {
        while (next_in_order < n && board->results[next_in_order]) {
          if (!*board->results[next_in_order]) {
            failed = next_in_order;
            failure = board->results[next_in_order]->error();
            break;
          }
          ++next_in_order;
        }
        all_done = next_in_order == n;
      }
    }
    if (failed || all_done) break;
    co_await board->changed.notified();
  }

  if (failed) {
    // Stop the initialisations still running and wait until they have let go of their nodes.
    for (auto& step : steps) step.abort();
  }
  for (auto& step : steps) (void)co_await step.join();

  if (!failed) co_return types::ok();
  const CreatedNode& bad = created[*failed];
  LK_LOG(error, kSessionRouterTarget, "Node initialization failed; aborting session startup",
         base::field("session_id", session_id_), base::field("node_id", bad.id),
         base::field("node_type", bad.type), base::field("error", fmt::format("{}", *failure)));
  emit_system_status(
      "error", bad.id,
      fmt::format("Node '{}' ({}) failed to initialize: {}", bad.id, bad.type, *failure));
  created.clear();
  co_return std::unexpected(std::move(*failure));
}

void SessionRouter::propagate_capabilities() {
  if (!resolver_) {
    // Edges and declared capabilities of the manifest, then what each created node says of how
    // its capabilities are settled.
    caps::CapabilityResolver resolver =
        caps::CapabilityResolver::from_manifest(*manifest_, *registry_);
    for (const auto& entry : nodes_)
      resolver.set_behavior(entry.first, entry.second->capability_behavior());
    resolver_.emplace(std::move(resolver));
  }

  std::vector<std::string> ids;
  ids.reserve(nodes_.size());
  for (const auto& entry : nodes_) ids.push_back(entry.first);
  for (const std::string& id : ids) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) continue;
    node::MediaCapabilitiesPtr actual = it->second->actual_capabilities();
    if (!actual) continue;
    LK_LOG(info, kSessionRouterTarget,
           "Session {}: Node '{}' reported actual capabilities, propagating to downstream nodes",
           session_id_, id);
    Result<void> applied = resolver_->apply_discovered_capabilities(id, *actual);
    if (!applied) {
      LK_LOG(warn, kSessionRouterTarget,
             "Session {}: Failed to propagate capabilities from '{}': {}", session_id_, id,
             applied.error());
    }
  }

  std::vector<std::string> pending = resolver_->pending_update_ids();
  if (!pending.empty()) {
    LK_LOG(debug, kSessionRouterTarget, "Session {}: Applying {} pending capability updates",
           session_id_, pending.size());
  }
  for (const std::string& id : pending) {
    std::optional<caps::PendingCapabilityUpdate> update = resolver_->take_pending_update(id);
    if (!update) continue;
    auto it = nodes_.find(id);
    if (it == nodes_.end()) continue;
    LK_LOG(debug, kSessionRouterTarget, "Session {}: Configuring '{}' from upstream '{}'",
           session_id_, id, update->from_node);
    Result<void> applied = it->second->apply_resolved_capabilities(update->capabilities);
    if (!applied) {
      LK_LOG(warn, kSessionRouterTarget, "Session {}: Failed to configure '{}' from upstream: {}",
             session_id_, id, applied.error());
    }
  }
}

// ---- wiring ---------------------------------------------------------------------------------

SessionRouter::NodeTaskSet SessionRouter::spawn_node_tasks(const base::Executor& executor) {
  NodeTaskSet set;
  std::map<std::string, base::Receiver<RuntimeData>, std::less<>> receivers;
  std::map<std::string, std::vector<base::Sender<RuntimeData>>, std::less<>> successors;
  std::map<std::string, node::SnapshotInputs, std::less<>> snapshot_inputs;
  std::set<std::string, std::less<>> fed;  // nodes that other nodes send to
  for (const auto& entry : nodes_) {
    auto ch = base::channel<RuntimeData>(kNodeInputCapacity, payload_bound(channel_bytes_));
    set.inputs.emplace(entry.first, std::move(ch.first));
    receivers.emplace(entry.first, std::move(ch.second));
    successors[entry.first];
  }

  for (const manifest::Connection& conn : manifest_->connections) {
    const std::string consumer_port = conn.to_port.value_or("default");
    bool is_snapshot = false;
    if (const GraphNode* consumer = graph_.find(conn.to)) {
      if (auto factory = registry_->get_factory(consumer->node_type)) {
        const registry::PortMap ports = factory->input_ports();
        auto port = ports.find(consumer_port);
        is_snapshot = port != ports.end() && port->second;
      }
    }
    if (is_snapshot) {
      const std::string producer_port = conn.from_port.value_or("default");
      auto producer = nodes_.find(conn.from);
      if (producer == nodes_.end()) {
        LK_LOG(warn, kSessionRouterTarget,
               "Session {}: snapshot connection '{}' -> '{}' references unknown producer; skipping",
               session_id_, conn.from, conn.to);
        continue;
      }
      node::SnapshotProducers exposed = producer->second->snapshot_producers();
      auto slot = exposed.find(producer_port);
      if (slot == exposed.end()) {
        LK_LOG(warn, kSessionRouterTarget,
               "Session {}: producer '{}' did not expose snapshot output '{}' (consumer '{}' input "
               "'{}'); snapshot will read None until producer is updated",
               session_id_, conn.from, producer_port, conn.to, consumer_port);
        continue;
      }
      snapshot_inputs[conn.to][consumer_port] = slot->second;
      LK_LOG(debug, kSessionRouterTarget, "Session {}: wired snapshot {}::{} -> {}::{}",
             session_id_, conn.from, producer_port, conn.to, consumer_port);
      continue;
    }
    auto target = set.inputs.find(conn.to);
    if (target == set.inputs.end()) continue;
    successors[conn.from].push_back(target->second);
    fed.insert(conn.to);
  }

  const std::set<std::string, std::less<>> sinks(graph_.sinks.begin(), graph_.sinks.end());
  // A task that fails ends the session in order (the run loop sees a shutdown message), so the
  // client sees the end of the outputs instead of waiting for a node that is gone; before that
  // end it gets the node's failure record (dropped, like the outputs after it, when the client
  // has let its data channel fill up).
  auto end_session_for = [this](const std::string& id) {
    return [tx = shutdown_keepalive_, data = outputs_.data, id](const types::Error& error) mutable {
      (void)data.try_send(node_failure_record(id, error));
      (void)tx.try_send(ShutdownMessage{});  // full: a shutdown is on its way already
    };
  };
  auto nodes = std::move(nodes_);
  nodes_.clear();
  for (auto& entry : nodes) {
    const std::string& id = entry.first;
    std::optional<OutputSenders> sink;
    if (sinks.contains(id)) sink = outputs_;
    ForwardTarget forward{id,      session_id_,  std::move(successors[id]),
                          probe_,  control_,     std::move(sink),
                          &clock_, outputs_.data};
    auto gate = std::make_shared<node::CancelGate>();

    NodeTaskArgs args;
    args.session_id = session_id_;
    args.node_id = id;
    args.snapshot_inputs = std::move(snapshot_inputs[id]);
    args.gate = gate;
    args.perf = perf_;
    args.output_gate = output_gate_;
    args.scheduler = scheduler_;
    args.probe = probe_;
    args.control = control_;
    args.clock = &clock_;
    std::function<void(const types::Error&)> end_session = end_session_for(id);
    args.on_failure = end_session;
    args.health = health_;

    base::JoinHandle<void> forward_handle;
    if (direct_mode_allowed(*entry.second, scheduler_->config().retry_nodes.contains(id))) {
      // One relay for the node: its task reads the input channel and forwards what each call
      // emitted (see NodeTaskArgs::forward).
      args.node_queue = std::move(receivers.at(id));
      args.forward = std::move(forward);
    } else {
      auto fan = base::channel<RuntimeData>(kFanOutCapacity, payload_bound(channel_bytes_));
      auto queue = base::channel<RuntimeData>(kNodeQueueCapacity, payload_bound(channel_bytes_));
      forward_handle = base::spawn_on(
          executor,
          guard_task("forward", session_id_, id,
                     forward_outputs(std::move(fan.second), std::move(forward)), end_session));
      // The run loop, the only sender of a node no other node sends to, may pass its pump.
      std::shared_ptr<std::atomic<std::uint64_t>> in_pump;
      if (!fed.contains(id)) {
        in_pump = set.bypasses.emplace(id, PumpBypass{queue.first}).first->second.in_pump;
      }
      args.input_pump = base::spawn_on(
          executor, guard_task("input pump", session_id_, id,
                               barge_in_task(session_id_, id, std::move(receivers.at(id)), gate,
                                             std::move(queue.first), std::move(in_pump)),
                               end_session));
      args.fan_tx = std::move(fan.first);
      args.node_queue = std::move(queue.second);
    }
    args.node = std::move(entry.second);
    set.handles.push_back(base::spawn_on(executor, node_task(std::move(args))));
    set.calls.emplace_back(set.handles.back(), gate);
    if (forward_handle.valid()) set.handles.push_back(std::move(forward_handle));
  }
  return set;
}

// ---- run ------------------------------------------------------------------------------------

void SessionRouter::evict_least_recent_drift_entry() {
  auto oldest = drift_->entries.begin();
  for (auto it = drift_->entries.begin(); it != drift_->entries.end(); ++it) {
    if (it->second->last_seen < oldest->second->last_seen) oldest = it;
  }
  if (oldest == drift_->entries.end()) return;
  if (!drift_->warned_evicting) {
    drift_->warned_evicting = true;
    LK_LOG(warn, kSessionRouterTarget,
           "Session {}: more than {} streams carry timestamps; drift monitoring keeps the {} seen "
           "most recently and drops the others (first dropped: '{}')",
           session_id_, kMaxDriftStreams, kMaxDriftStreams, oldest->first);
  }
  drift_->entries.erase(oldest);
}

void SessionRouter::observe_drift(const RuntimeData& value, std::uint64_t arrival_us) {
  std::optional<std::uint64_t> media_us;
  const std::optional<std::string>* stream = nullptr;
  const bool audio = value.is<RuntimeData::Audio>();
  if (const auto* a = value.get_if<RuntimeData::Audio>()) {
    media_us = a->timestamp_us;
    stream = &a->stream_id;
  } else if (const auto* v = value.get_if<RuntimeData::Video>()) {
    media_us = v->timestamp_us;
    stream = &v->stream_id;
  }
  if (!media_us) return;
  const std::string_view stream_id = *stream ? std::string_view(**stream) : "default";

  std::shared_ptr<DriftEntry> entry;
  {
    std::lock_guard lock(drift_->mu);
    auto it = drift_->entries.find(stream_id);
    if (it == drift_->entries.end()) {
      if (drift_->entries.size() >= kMaxDriftStreams) evict_least_recent_drift_entry();
      it = drift_->entries
               .emplace(std::string(stream_id), std::make_shared<DriftEntry>(node::DriftMetrics(
                                                    std::string(stream_id), drift_settings_)))
               .first;
    }
    it->second->last_seen = ++drift_->seen;
    entry = it->second;
  }
  std::lock_guard lock(entry->mu);
  const bool changed = audio ? entry->metrics.observe_audio(*media_us, arrival_us)
                             : entry->metrics.observe_video(*media_us, arrival_us);
  if (changed) {
    LK_LOG(warn, kSessionRouterTarget,
           "Session {}: Stream '{}' alert state changed: {}, health_score: {:.2}", session_id_,
           stream_id, entry->metrics.alerts(), entry->metrics.health_score());
  }
}

base::Task<void> SessionRouter::route_input(control::RouterInput input, NodeTaskSet& tasks) {
  RuntimeData stamped = std::move(input.data);
  const std::uint64_t arrival = wall_us(clock_);
  if (auto* a = stamped.get_if<RuntimeData::Audio>()) a->arrival_ts_us = arrival;
  if (auto* v = stamped.get_if<RuntimeData::Video>()) v->arrival_ts_us = arrival;
  observe_drift(stamped, arrival);

  const bool trace = node_trace_enabled();
  // The last delivery takes the value itself: an owned sample buffer is copied only for
  // additional source nodes.
  auto deliver = [&](const std::string& target, bool last) -> base::Task<void> {
    auto it = tasks.inputs.find(target);
    if (it == tasks.inputs.end()) {
      LK_LOG(warn, kSessionRouterTarget, "Session {}: input routed to unknown node '{}'",
             session_id_, target);
      co_return;
    }
    if (trace) {
      LK_LOG(info, kSessionRouterTarget, "router input routed to source",
             base::field("session_id", session_id_), base::field("target_node", target),
             base::field("input", runtime_data_summary(stamped)));
    }
    // Waits while the node's input channel is full: back-pressure reaches the session's input.
    RuntimeData value = last ? std::move(stamped) : stamped;
    auto bypass = tasks.bypasses.find(target);
    PumpBypass* pass = bypass == tasks.bypasses.end() ? nullptr : &bypass->second;
    if (pass != nullptr && pass->pass_or_count(value)) co_return;
    auto sent = co_await it->second.send(std::move(value));
    if (!sent) {
      if (pass != nullptr) pass->not_sent();
      LK_LOG(warn, kSessionRouterTarget, "Session {}: node '{}' input channel closed; drop packet",
             session_id_, target);
    }
  };
  if (input.target_node) {
    co_await deliver(*input.target_node, true);
  } else {
    const std::size_t count = graph_.sources.size();
    for (std::size_t i = 0; i < count; ++i) co_await deliver(graph_.sources[i], i + 1 == count);
  }
}

namespace {

// While the session winds down: once its client has closed it, the calls still in flight have
// the close grace to end (the moment their outputs are refused, see OutputGate); the ones still
// running then are cancelled and their node tasks end without taking further inputs, so a call
// that never returns cannot keep the session, nor the node's resources (a child process), alive.
// An input that ended without a close (end_input, a one-shot run) lets every call finish under
// the scheduler's time-out, as before.
base::Task<void> cancel_calls_at_close(
    std::shared_ptr<OutputGate> gate,
    std::vector<std::pair<base::JoinHandle<void>, std::shared_ptr<node::CancelGate>>> calls,
    base::Clock& clock) {
  std::optional<base::MonoTime> from;
  for (;;) {
    base::Notify::Waiter armed(gate->closed());
    from = gate->refusing_from();
    if (from) break;
    co_await armed.wait();
  }
  co_await base::sleep_until(*from, clock);
  for (auto& [task, call_gate] : calls) {
    if (task.is_finished()) continue;
    // The task first (it must not take another input once its call ends), then its call.
    task.abort();
    call_gate->signal();
  }
}

}  // namespace

base::Task<Result<void>> SessionRouter::run(std::unique_ptr<SessionRouter> router) {
  SessionRouter& r = *router;
  const base::Executor executor = co_await asio::this_coro::executor;
  // A caller may run this worker's work on its own thread while the worker is parked (a Python
  // caller feeding a session runs its pass that way): only calls that finish without waiting, or
  // that wait by suspending, may run there, so a session with any other node keeps its worker
  // from being borrowed. (Looked at before the node tasks take the nodes.)
  std::optional<base::BorrowVeto> borrow_veto;
  if (const std::optional<std::size_t> here = base::current_worker_index();
      here && !std::ranges::all_of(r.nodes_, [&r](const auto& entry) {
        return borrow_allowed(*entry.second,
                              r.scheduler_->config().retry_nodes.contains(entry.first));
      })) {
    borrow_veto.emplace(*here);
  }
  NodeTaskSet tasks = r.spawn_node_tasks(executor);

  auto stop = std::make_shared<base::Notify>();
  std::optional<base::JoinHandle<void>> perf_task;
  if (r.perf_->enabled()) {
    perf_task =
        base::spawn_on(executor, control::PerfAggregator::tick_task(r.perf_, stop, r.control_));
  }

  // From here on only the senders given out earlier keep the input channel open.
  r.input_tx_.reset();
  if (!r.input_rx_ || !r.shutdown_rx_) {
    tasks.inputs.clear();
    tasks.bypasses.clear();
    stop->notify_one();
    co_return std::unexpected(Error::execution(!r.input_rx_ ? "Input channel already taken"
                                                            : "Shutdown channel already taken"));
  }
  base::Receiver<control::RouterInput> input_rx = std::move(*r.input_rx_);
  r.input_rx_.reset();
  base::Receiver<ShutdownMessage> shutdown_rx = std::move(*r.shutdown_rx_);
  r.shutdown_rx_.reset();

  // The worker the session runs on (a session keeps all its tasks there), for operators.
  const std::optional<std::size_t> worker = base::current_worker_index();
  LK_LOG(info, kSessionRouterTarget, "Session {}: Router running, waiting for input...",
         r.session_id_,
         base::field("worker", worker ? static_cast<std::int64_t>(*worker) : std::int64_t{-1}));

  // Both channels tell one Notify, so one wait covers them (cheaper than racing two receives).
  auto wake = std::make_shared<base::Notify>();
  input_rx.notify_on_ready(wake);
  shutdown_rx.notify_on_ready(wake);

  for (;;) {
    const base::MonoTime t0 = r.clock_.now();
    // Input first: an input already queued is routed before a queued shutdown message.
    std::optional<control::RouterInput> input;
    bool input_closed = false;
    bool shutdown = false;
    for (;;) {
      base::Notify::Waiter armed(*wake);  // from here on nothing sent is missed
      auto ready = input_rx.try_recv();
      if (ready) {
        input = std::move(*ready);
        break;
      }
      if (ready.error() == base::TryRecvError::kDisconnected) {
        input_closed = true;
        break;
      }
      // The router keeps a shutdown sender, so that channel cannot end under it.
      if (shutdown_rx.try_recv()) {
        shutdown = true;
        break;
      }
      co_await armed.wait();
    }

    if (input) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(r.clock_.now() - t0).count();
      r.probe_->record_ns(RtStage::kIngress, ns < 1 ? 1 : static_cast<std::uint64_t>(ns));
      co_await r.route_input(std::move(*input), tasks);
      continue;
    }
    if (input_closed) {
      LK_LOG(warn, kSessionRouterTarget,
             "Session {}: Input channel closed (all senders dropped), shutting down pipeline",
             r.session_id_);
    } else if (shutdown) {
      LK_LOG(info, kSessionRouterTarget, "Session {}: Shutdown signal received, closing pipeline",
             r.session_id_);
    }
    break;
  }

  // Ordered shutdown. Dropping the router's input senders lets each node's input close once its
  // predecessors are done too, so the nodes finish what they hold from the sources downstream.
  tasks.inputs.clear();
  tasks.bypasses.clear();
  auto cancelling = base::spawn_on(
      executor, cancel_calls_at_close(r.output_gate_, std::move(tasks.calls), r.clock_));
  for (auto& handle : tasks.handles) (void)co_await handle.join();
  cancelling.abort();
  stop->notify_one();
  if (perf_task) (void)co_await perf_task->join();
  if (r.control_) r.control_->end_session(std::nullopt);
  co_return types::ok();
}

}  // namespace larkspindle::session
