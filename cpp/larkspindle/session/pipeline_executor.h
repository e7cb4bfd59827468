#pragma once

// PipelineExecutor: where a manifest becomes a running session.
//
// build_session runs these phases in order, each only when the earlier ones succeeded:
//  - prepare the manifest (prepare_manifest): load its plugins into this executor's registry
//    (load_session_plugins); validate it (validate_manifest): node ids unique (Manifest
//    "Duplicate node ID: {}"), the execution graph, then every node type against the registry
//    (Execution "Unknown node type '{}' for node '{}'"); negotiate media capabilities
//    (negotiate_capabilities: converter nodes inserted; mismatches logged, or an Execution error
//    "Capability validation failed (strict mode): {}" in strict mode);
//  - draw the session id "{prefix}_{n}" (one counter for the whole process, so two executors
//    never hand out the same id on the process-wide control bus);
//  - create the router (create_router): the three output channels (audio, video, data; 256
//    each), a snapshot of the registry (later registrations do not affect the session), the
//    SessionRouter;
//  - the control plane: a SessionControl attached to the router, then registered on the bus;
//  - the recorder when LARKSPINDLE_RECORD_DIR is set (attach_recorder);
//  - the handle's ends of the router (take_handle_ends): its input sender, and its
//    PerfAggregator when LARKSPINDLE_PERF_TAP is "1", "on", "yes", "true" or "TRUE";
//  - router start-up: nodes created and initialised (on failure the bus entry is removed and
//    everything built is released);
//  - launch the router task (launch_router), placed on the least-loaded runtime worker
//    (base::Runtime::place), where the session's router, node, forward and pacer tasks stay for
//    its life; it removes the session from the bus when the router ends;
//  - the StreamSessionHandle.
//
// create_session hands out a prebuilt session of the default warm pool when one fits, else
// builds. execute_with_input runs a manifest once over one input and answers its first output.
//
// Thread safety: every operation may run concurrently on any runtime thread. The registry sits
// behind an asynchronous read-write lock that is never held across another await.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/abi/loadable_node.h"
#include "larkspindle/base/clock.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/task.h"
#include "larkspindle/control/session_control_bus.h"
#include "larkspindle/manifest/manifest.h"
#include "larkspindle/registry/streaming_node_registry.h"
#include "larkspindle/session/executor_config.h"
#include "larkspindle/session/stream_session.h"
#include "larkspindle/session/warm_session_pool.h"
#include "larkspindle/types/error.h"

namespace larkspindle::session {

inline constexpr std::size_t kOutputChannelCapacity = 256;
inline constexpr std::string_view kRecordDirEnv = "LARKSPINDLE_RECORD_DIR";
inline constexpr std::string_view kPerfTapEnv = "LARKSPINDLE_PERF_TAP";

// The LARKSPINDLE_PERF_TAP rule of session building: exactly "1", "on", "yes", "true" or "TRUE".
bool perf_tap_enabled(std::optional<std::string_view> text);

// A node library loaded for this executor's sessions, keyed by its canonical path.
struct LoadedPluginLibrary {
  std::vector<registry::StreamingNodeFactoryPtr> factories;  // in the library's export order
  abi::PluginLibraryPtr module;                              // kept open for the process
};

class PipelineExecutor : public std::enable_shared_from_this<PipelineExecutor> {
 public:
  // A new executor with its own registry, built from the registered node providers (highest
  // priority first). Libraries loaded through abi::load_plugin are not part of it (the Python
  // create_streaming_session registers them into its executor). `bus` defaults to the
  // process-wide control bus.
  // REQUIRES: `clock` outlives the executor and every session it builds.
  static std::shared_ptr<PipelineExecutor> create(
      PipelineExecutorSettings settings = PipelineExecutorSettings::defaults(),
      std::shared_ptr<control::SessionControlBus> bus = nullptr,
      base::Clock& clock = base::system_clock());

  PipelineExecutor(const PipelineExecutor&) = delete;
  PipelineExecutor& operator=(const PipelineExecutor&) = delete;
  ~PipelineExecutor();

  // The phases above.
  base::Task<types::Result<StreamSessionHandlePtr>> build_session(manifest::ManifestPtr manifest);
  // One step of prepare_manifest on its own: the validation.
  base::Task<types::Result<void>> validate_manifest(manifest::ManifestPtr manifest);
  // One step of prepare_manifest on its own: the capability negotiation; the negotiated
  // manifest.
  base::Task<types::Result<manifest::ManifestPtr>> negotiate_capabilities(
      manifest::ManifestPtr manifest);
  // One step of prepare_manifest on its own: resolves every plugin of the manifest and registers
  // its node types into this executor's registry; a library is loaded once per executor.
  // Errors (Manifest): "plugin resolution failed: {}", "loadable plugin {} failed to load: {}",
  // "source-python plugin '{}' missing [python] table at registration time".
  base::Task<types::Result<void>> load_session_plugins(manifest::ManifestPtr manifest);

  // A session for the manifest: from the default pool when one is attached and alive, else
  // built here.
  base::Task<types::Result<StreamSessionHandlePtr>> create_session(manifest::ManifestPtr manifest);
  // Validates and negotiates the manifest, obtains a session, sends the input, ends input, and
  // answers the first output. Errors: those of the phases, Execution "No output from pipeline".
  base::Task<types::Result<TransportData>> execute_with_input(manifest::ManifestPtr manifest,
                                                              TransportData input);

  // Registers one factory into this executor's registry (a later one of the same name replaces
  // the earlier one). Sessions built afterwards see it.
  base::Task<void> register_factory(registry::StreamingNodeFactoryPtr factory);

  // The pool create_session asks first. The executor holds it weakly; nullptr detaches.
  void set_default_pool(const std::shared_ptr<WarmSessionPool>& pool);
  std::shared_ptr<WarmSessionPool> default_pool() const;
  // The pool's view of this executor (build_session and the bus lookup). Holds the executor
  // strongly: a pool made with it keeps its executor alive.
  std::shared_ptr<WarmSessionBuilder> pool_builder();
  // The manifest as the pool takes it (its JSON form computed once).
  static PoolManifestPtr pool_manifest(manifest::ManifestPtr manifest);

  const PipelineExecutorSettings& settings() const { return settings_; }
  const std::shared_ptr<control::SessionControlBus>& control_bus() const { return bus_; }
  base::RwLock<registry::StreamingNodeRegistry>& registry() { return *registry_; }
  base::Clock& clock() const { return clock_; }

 private:
  PipelineExecutor(PipelineExecutorSettings settings,
                   std::shared_ptr<control::SessionControlBus> bus, base::Clock& clock);

  // The phases of build_session (see above). The handle's parts are filled in as they come.
  base::Task<types::Result<manifest::ManifestPtr>> prepare_manifest(manifest::ManifestPtr manifest);
  // Fills in the handle's output receivers and shutdown sender.
  base::Task<types::Result<std::unique_ptr<SessionRouter>>> create_router(
      std::string session_id, manifest::ManifestPtr manifest, StreamSessionHandle::Parts& parts);
  static base::Task<std::unique_ptr<control::SessionRecorder>> attach_recorder(
      std::string session_id, std::shared_ptr<control::SessionControl> control,
      manifest::ManifestPtr manifest);
  static void take_handle_ends(SessionRouter& router, StreamSessionHandle::Parts& parts);
  // Fills in the handle's router task and worker.
  void launch_router(std::unique_ptr<SessionRouter> router,
                     std::shared_ptr<control::SessionControl> control,
                     StreamSessionHandle::Parts& parts);

  // The router task holds the session's worker lease until the session has ended.
  static base::Task<types::Result<void>> router_task(
      std::unique_ptr<SessionRouter> router, std::string session_id,
      std::shared_ptr<control::SessionControlBus> bus,
      std::shared_ptr<control::SessionControl> control, base::WorkerLease lease);

  const PipelineExecutorSettings settings_;
  std::shared_ptr<control::SessionControlBus> bus_;
  base::Clock& clock_;
  std::shared_ptr<base::RwLock<registry::StreamingNodeRegistry>> registry_;
  base::Mutex<std::map<std::string, LoadedPluginLibrary, std::less<>>> loaded_plugin_libraries_;
  mutable std::mutex pool_mu_;
  std::weak_ptr<WarmSessionPool> default_pool_;  // guarded by pool_mu_
};

// The next session id for `prefix`: "{prefix}_{n}", n from one process-wide counter.
std::string next_session_id(std::string_view prefix);

}  // namespace larkspindle::session
