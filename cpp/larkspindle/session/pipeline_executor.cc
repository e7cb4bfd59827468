// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/session/pipeline_executor.h"

#include <fmt/format.h>

#include <cstdlib>
#include <set>
#include <utility>

#include "larkspindle/base/env.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/caps/constraint_match.h"
#include "larkspindle/caps/negotiation.h"
#include "larkspindle/control/perf_aggregator.h"
#include "larkspindle/control/session_recorder.h"
#include "larkspindle/manifest/manifest_json.h"
#include "larkspindle/session/execution_graph.h"

namespace larkspindle::session {

using types::Error;
using types::Result;

namespace {

// Operators filter the executor's records on this module path.
constexpr std::string_view kExecutorTarget = "larkspindle_core::transport::executor";

base::Task<void> install_process_bus() {
  control::SessionControlBus::install_global(control::SessionControlBus::create());
  co_return;
}

// The process-wide bus, installed on first need. Installation captures the runtime it runs on
// (plugin PUBLISH messages are delivered there), so it always happens on a runtime worker.
std::shared_ptr<control::SessionControlBus> process_bus() {
  if (auto bus = control::SessionControlBus::global()) return bus;
  if (base::current_flavor() == base::RuntimeFlavor::kMultiThread) {
    control::SessionControlBus::install_global(control::SessionControlBus::create());
  } else {
    auto installing = base::spawn_on(base::Runtime::get().next_worker(), install_process_bus());
    (void)installing.blocking_join();
  }
  return control::SessionControlBus::global();
}

// Removes the session's entry only while it is still this session's control: the bus is shared
// by every executor of the process, and an entry must never take another session's with it.
void unregister_if_same(control::SessionControlBus& bus, std::string_view session_id,
                        const std::shared_ptr<control::SessionControl>& control) {
  bus.unregister_if(session_id, control.get());
}

// A session's entry on the bus while its build runs: taken off again when the build ends any
// other way than by handing the entry to the router task (commit).
class BusRegistration {
 public:
  BusRegistration(control::SessionControlBus& bus, std::string_view session_id,
                  const std::shared_ptr<control::SessionControl>& control)
      : bus_(bus), session_id_(session_id), control_(control) {
    bus_.register_control(control_);
  }
  BusRegistration(const BusRegistration&) = delete;
  BusRegistration& operator=(const BusRegistration&) = delete;
  ~BusRegistration() {
    if (!committed_) unregister_if_same(bus_, session_id_, control_);
  }

  void commit() { committed_ = true; }

 private:
  control::SessionControlBus& bus_;
  std::string_view session_id_;
  const std::shared_ptr<control::SessionControl>& control_;
  bool committed_ = false;
};

// The pool's view of an executor: builds sessions with it and finds their controls on its bus.
class ExecutorPoolBuilder final : public WarmSessionBuilder {
 public:
  explicit ExecutorPoolBuilder(std::shared_ptr<PipelineExecutor> executor)
      : executor_(std::move(executor)) {}

  control::Task<control::Result<WarmSessionPtr>> build_session(PoolManifestPtr manifest) override {
    manifest::ManifestPtr m = manifest->manifest;
    if (!m) {
      // A pool manifest made from a value alone: read the manifest back from it.
      auto read = manifest::read_manifest_value(manifest->value);
      if (!read) {
        co_return std::unexpected(
            Error::manifest(fmt::format("Failed to parse manifest: {}", read.error().to_string())));
      }
      m = std::make_shared<const manifest::Manifest>(std::move(*read));
    }
    auto building = executor_->build_session(std::move(m));
    Result<StreamSessionHandlePtr> built = co_await std::move(building);
    if (!built) co_return std::unexpected(std::move(built).error());
    co_return WarmSessionPtr(std::move(*built));
  }

  std::shared_ptr<control::SessionControl> find_control(std::string_view session_id) override {
    return executor_->control_bus()->get(session_id);
  }

 private:
  std::shared_ptr<PipelineExecutor> executor_;
};

}  // namespace

bool perf_tap_enabled(std::optional<std::string_view> text) {
  if (!text) return false;
  return *text == "1" || *text == "on" || *text == "yes" || *text == "true" || *text == "TRUE";
}

std::string next_session_id(std::string_view prefix) {
  // One counter for the process: the control bus is process-wide, so ids drawn by two executors
  // must never meet there.
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}_{}", prefix, counter.fetch_add(1, std::memory_order_relaxed));
}

// ---- construction -----------------------------------------------------------------------------

std::shared_ptr<PipelineExecutor> PipelineExecutor::create(
    PipelineExecutorSettings settings, std::shared_ptr<control::SessionControlBus> bus,
    base::Clock& clock) {
  if (!bus) bus = process_bus();
  return std::shared_ptr<PipelineExecutor>(
      new PipelineExecutor(std::move(settings), std::move(bus), clock));
}

PipelineExecutor::PipelineExecutor(PipelineExecutorSettings settings,
                                   std::shared_ptr<control::SessionControlBus> bus,
                                   base::Clock& clock)
    : settings_(std::move(settings)), bus_(std::move(bus)), clock_(clock) {
  registry::StreamingNodeRegistry reg = registry::StreamingNodeRegistry::from_providers();
  registry_ = std::make_shared<base::RwLock<registry::StreamingNodeRegistry>>(std::move(reg));
}

PipelineExecutor::~PipelineExecutor() = default;

// ---- building ---------------------------------------------------------------------------------

base::Task<Result<void>> PipelineExecutor::validate_manifest(manifest::ManifestPtr manifest) {
  // A session without nodes has no source to take its input and no sink to end its outputs: it
  // would accept every input and answer nothing.
  if (manifest->nodes.empty()) {
    co_return std::unexpected(Error::manifest("Manifest must contain at least one node"));
  }
  // The graph keeps one node per id, so a repeated id would silently replace the earlier node:
  // refuse it with the manifest's own words.
  std::set<std::string_view> seen;
  for (const manifest::NodeManifest& node : manifest->nodes) {
    if (!seen.insert(node.id).second) {
      co_return std::unexpected(Error::manifest(fmt::format("Duplicate node ID: {}", node.id)));
    }
  }
  // The graph is only checked here; the router builds its own.
  Result<ExecutionGraph> graph = build_execution_graph(*manifest);
  if (!graph) co_return std::unexpected(std::move(graph).error());
  auto reg = co_await registry_->read();
  for (const manifest::NodeManifest& node : manifest->nodes) {
    if (!reg->has_factory(node.node_type)) {
      co_return std::unexpected(Error::execution(
          fmt::format("Unknown node type '{}' for node '{}'", node.node_type, node.id)));
    }
  }
  co_return types::ok();
}

base::Task<Result<manifest::ManifestPtr>> PipelineExecutor::negotiate_capabilities(
    manifest::ManifestPtr manifest) {
  caps::NegotiationResult result;
  {
    auto reg = co_await registry_->read();
    result = caps::negotiate_capabilities(manifest, *reg);
  }
  manifest.reset();
  if (!result.inserted.empty()) {
    std::string list;
    for (std::size_t i = 0; i < result.inserted.size(); ++i) {
      const caps::InsertedConverter& c = result.inserted[i];
      if (i > 0) list += ", ";
      list +=
          fmt::format("{}({} between {}\u2192{})", c.node_type, c.node_id, c.from_node, c.to_node);
    }
    LK_LOG(info, kExecutorTarget, "Capability negotiation inserted {} conversion node(s): {}",
           result.inserted.size(), list);
  }
  if (!result.mismatches.empty()) {
    const std::string joined = caps::join_mismatches(result.mismatches);
    if (caps::strict_capabilities_enabled(*result.manifest)) {
      co_return std::unexpected(
          Error::execution(fmt::format("Capability validation failed (strict mode): {}", joined)));
    }
    LK_LOG(warn, kExecutorTarget,
           "Capability validation reported {} unresolved mismatch(es) (pipeline will still "
           "attempt to run; set metadata.strict_capabilities or LARKSPINDLE_STRICT_CAPS to fail "
           "fast): {}",
           result.mismatches.size(), joined);
  }
  co_return std::move(result.manifest);
}

// Awaited calls take their arguments moved from named locals (see base/task.h).

base::Task<Result<StreamSessionHandlePtr>> PipelineExecutor::build_session(
    manifest::ManifestPtr manifest) {
  {
    manifest::ManifestPtr arg = std::move(manifest);
    auto preparing = prepare_manifest(std::move(arg));
    Result<manifest::ManifestPtr> prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(std::move(prepared).error());
    manifest = std::move(*prepared);
  }
  // The id: a build that failed above consumed none.
  StreamSessionHandle::Parts parts;
  parts.session_id = next_session_id(settings_.session_id_prefix);

  std::unique_ptr<SessionRouter> router;
  {
    std::string id_arg = parts.session_id;
    manifest::ManifestPtr arg = manifest;
    auto creating = create_router(std::move(id_arg), std::move(arg), parts);
    Result<std::unique_ptr<SessionRouter>> created = co_await std::move(creating);
    if (!created) co_return std::unexpected(std::move(created).error());
    router = std::move(*created);
  }

  std::shared_ptr<control::SessionControl> control =
      control::SessionControl::create(parts.session_id, clock_);
  {
    std::shared_ptr<control::SessionControl> arg = control;
    co_await router->attach_control(std::move(arg));
  }
  // Until the router task owns the entry, leaving this build by any way (a failed start-up, or
  // the build cancelled at one of its waits: the exception unwinds through here) takes the
  // entry off the bus again.
  BusRegistration registration(*bus_, parts.session_id, control);

  {
    std::string id_arg = parts.session_id;
    std::shared_ptr<control::SessionControl> control_arg = control;
    manifest::ManifestPtr arg = manifest;
    auto attaching = attach_recorder(std::move(id_arg), std::move(control_arg), std::move(arg));
    parts.recorder = co_await std::move(attaching);
  }
  take_handle_ends(*router, parts);

  // Nodes created and initialised.
  {
    auto starting = router->start();
    Result<void> started = co_await std::move(starting);
    if (!started) co_return std::unexpected(std::move(started).error());
  }

  registration.commit();
  launch_router(std::move(router), std::move(control), parts);
  co_return std::make_unique<StreamSessionHandle>(std::move(parts));
}

base::Task<Result<manifest::ManifestPtr>> PipelineExecutor::prepare_manifest(
    manifest::ManifestPtr manifest) {
  // Plugins first, so every later step sees their node types.
  {
    manifest::ManifestPtr arg = manifest;
    auto loading = load_session_plugins(std::move(arg));
    Result<void> loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
  }
  {
    manifest::ManifestPtr arg = manifest;
    auto validating = validate_manifest(std::move(arg));
    Result<void> valid = co_await std::move(validating);
    if (!valid) co_return std::unexpected(std::move(valid).error());
  }
  manifest::ManifestPtr arg = std::move(manifest);
  auto negotiating = negotiate_capabilities(std::move(arg));
  co_return co_await std::move(negotiating);
}

base::Task<Result<std::unique_ptr<SessionRouter>>> PipelineExecutor::create_router(
    std::string session_id, manifest::ManifestPtr manifest, StreamSessionHandle::Parts& parts) {
  auto [senders, receivers] = create_output_channels(
      kOutputChannelCapacity, payload_bound(channel_byte_share(
                                  session_buffer_bytes_from(base::env_text(kSessionBufferBytesEnv)),
                                  manifest->nodes.size())));
  // The session's own copy of the registry: later registrations do not reach it.
  std::shared_ptr<const registry::StreamingNodeRegistry> snapshot;
  {
    auto reg = co_await registry_->read();
    snapshot = std::make_shared<const registry::StreamingNodeRegistry>(*reg);
  }
  std::optional<node::DriftAlertSettings> drift;
  if (settings_.drift_enabled) drift = settings_.drift_alert_settings;
  Result<SessionRouter::Created> created =
      SessionRouter::create(std::move(session_id), std::move(manifest), std::move(snapshot),
                            std::move(senders), settings_.executor_config, drift, clock_);
  if (!created) co_return std::unexpected(std::move(created).error());
  parts.outputs = std::move(receivers);
  parts.shutdown_tx = std::move(created->shutdown_tx);
  co_return std::move(created->router);
}

base::Task<std::unique_ptr<control::SessionRecorder>> PipelineExecutor::attach_recorder(
    std::string session_id, std::shared_ptr<control::SessionControl> control,
    manifest::ManifestPtr manifest) {
  // One tap per node of the session's manifest (converters included).
  std::vector<std::string> node_ids;
  node_ids.reserve(manifest->nodes.size());
  for (const manifest::NodeManifest& node : manifest->nodes) node_ids.push_back(node.id);
  auto attaching = control::SessionRecorder::attach_from_env(
      std::move(session_id), std::move(control), std::move(node_ids));
  co_return co_await std::move(attaching);
}

void PipelineExecutor::take_handle_ends(SessionRouter& router, StreamSessionHandle::Parts& parts) {
  parts.input_tx = router.input_sender();
  parts.health = router.health();
  if (perf_tap_enabled(base::env_text(kPerfTapEnv))) parts.perf = router.perf();
  parts.gate = router.output_gate();
}

void PipelineExecutor::launch_router(std::unique_ptr<SessionRouter> router,
                                     std::shared_ptr<control::SessionControl> control,
                                     StreamSessionHandle::Parts& parts) {
  // The session goes to the least-loaded worker, not the one that happened to run this build
  // (a warm-pool refill or one accept loop would otherwise stack every session on one core).
  base::WorkerLease lease = base::Runtime::get().place();
  parts.worker = lease.index();
  const base::Executor executor = lease.executor();
  parts.router_task = base::spawn_on(
      executor,
      router_task(std::move(router), parts.session_id, bus_, std::move(control), std::move(lease)));
}

base::Task<Result<void>> PipelineExecutor::router_task(
    std::unique_ptr<SessionRouter> router, std::string session_id,
    std::shared_ptr<control::SessionControlBus> bus,
    std::shared_ptr<control::SessionControl> control, base::WorkerLease lease) {
  auto running = SessionRouter::run(std::move(router));
  Result<void> result = co_await std::move(running);
  if (!result) {
    LK_LOG(error, kExecutorTarget, "Session router task exited with error",
           base::field("session_id", session_id), base::field("error", result.error().message()));
  }
  unregister_if_same(*bus, session_id, control);
  // The router and everything it held (node state, queues, histograms) are gone by now.
  base::trim_freed_memory_soon();
  co_return result;
}

// ---- obtaining sessions -------------------------------------------------------------------------

void PipelineExecutor::set_default_pool(const std::shared_ptr<WarmSessionPool>& pool) {
  std::lock_guard lock(pool_mu_);
  default_pool_ = pool;
}

std::shared_ptr<WarmSessionPool> PipelineExecutor::default_pool() const {
  std::lock_guard lock(pool_mu_);
  return default_pool_.lock();
}

std::shared_ptr<WarmSessionBuilder> PipelineExecutor::pool_builder() {
  return std::make_shared<ExecutorPoolBuilder>(shared_from_this());
}

PoolManifestPtr PipelineExecutor::pool_manifest(manifest::ManifestPtr manifest) {
  nlohmann::json value = manifest->to_value();
  return std::make_shared<const PoolManifest>(PoolManifest{std::move(manifest), std::move(value)});
}

base::Task<Result<StreamSessionHandlePtr>> PipelineExecutor::create_session(
    manifest::ManifestPtr manifest) {
  std::shared_ptr<WarmSessionPool> pool = default_pool();
  if (!pool) {
    auto building = build_session(std::move(manifest));
    co_return co_await std::move(building);
  }
  auto acquiring = pool->acquire(pool_manifest(std::move(manifest)));
  Result<WarmSessionPtr> acquired = co_await std::move(acquiring);
  if (!acquired) co_return std::unexpected(std::move(acquired).error());
  WarmSessionPtr warm = std::move(*acquired);
  // Pools hand out what their builder made; an executor's builder makes session handles.
  auto* handle = dynamic_cast<StreamSessionHandle*>(warm.get());
  if (handle == nullptr) {
    co_return std::unexpected(Error::execution(
        "warm pool handed out a session that was not built by a pipeline executor"));
  }
  (void)warm.release();
  co_return StreamSessionHandlePtr(handle);
}

base::Task<Result<TransportData>> PipelineExecutor::execute_with_input(
    manifest::ManifestPtr manifest, TransportData input) {
  {
    manifest::ManifestPtr arg = manifest;
    auto validating = validate_manifest(std::move(arg));
    Result<void> valid = co_await std::move(validating);
    if (!valid) co_return std::unexpected(std::move(valid).error());
  }
  manifest::ManifestPtr negotiated_manifest;
  {
    auto negotiating = negotiate_capabilities(std::move(manifest));
    Result<manifest::ManifestPtr> negotiated = co_await std::move(negotiating);
    if (!negotiated) co_return std::unexpected(std::move(negotiated).error());
    negotiated_manifest = std::move(*negotiated);
  }
  StreamSessionHandlePtr handle;
  {
    auto creating = create_session(std::move(negotiated_manifest));
    Result<StreamSessionHandlePtr> created = co_await std::move(creating);
    if (!created) co_return std::unexpected(std::move(created).error());
    handle = std::move(*created);
  }
  {
    auto sending = handle->send_input(std::move(input));
    Result<void> sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent).error());  // released without close
  }
  // Input ends here: the session routes it, drains and ends, so a pipeline that produces
  // nothing closes its output channels instead of holding this call for ever.
  co_await handle->end_input();
  std::optional<TransportData> output = co_await handle->recv_output();
  (void)co_await handle->close();
  // Whatever the pipeline still produces is discarded with the handle.
  handle.reset();
  if (!output) co_return std::unexpected(Error::execution("No output from pipeline"));
  // A node that failed before anything else came out fails the run, naming the node.
  if (auto failure = node_failure_of(output->data)) {
    co_return std::unexpected(Error::execution(failure->message()));
  }
  co_return std::move(*output);
}

base::Task<void> PipelineExecutor::register_factory(registry::StreamingNodeFactoryPtr factory) {
  auto reg = co_await registry_->write();
  reg->register_factory(std::move(factory));
}

}  // namespace larkspindle::session
