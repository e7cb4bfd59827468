#pragma once

// WarmSessionPool: ready-built sessions per manifest, so that creating a session can hand one
// out at once instead of loading every node. Sessions are keyed by a hash of the manifest's
// canonical JSON text. A refill task rebuilds sessions in the background (doubling back-off,
// giving up after a number of consecutive failures); a watchdog removes sessions that died and
// restarts refills for manifests below their target.
//
// The pool builds sessions and looks up their control planes through WarmSessionBuilder, which
// the executor implements (tests put their own builders in between), and holds sessions as
// WarmSession objects that wrap the executor's session handles. A session that is no longer
// active is never handed out.
//
// Thread safety: every operation may run concurrently. All pool state sits behind one
// asynchronous mutex, never held across a build or a sleep; at most one builder per manifest
// hash runs at a time.
//
// Dropping the pool closes the sessions parked in it: nothing else could ever reach them.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "larkspindle/base/clock.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/control/session_control.h"
#include "larkspindle/manifest/manifest.h"

namespace larkspindle::session {

// A session as the pool keeps it.
class WarmSession {
 public:
  virtual ~WarmSession() = default;
  virtual std::string_view session_id() const = 0;
  // False once the session's router has stopped.
  virtual bool is_active() const = 0;
  // Ends a session nobody took: called when its pool goes, without waiting. A session handle
  // closes (its router ends and releases its nodes and their child processes).
  virtual void close_parked() {}
};
using WarmSessionPtr = std::unique_ptr<WarmSession>;

// A manifest as the pool sees it: the manifest (handed to the builder unchanged; null when the
// pool manifest was made from a JSON value alone) and its JSON form, from which the hash is
// computed.
struct PoolManifest {
  manifest::ManifestPtr manifest;
  nlohmann::json value;
};
using PoolManifestPtr = std::shared_ptr<const PoolManifest>;

// What the pool needs of the executor.
class WarmSessionBuilder {
 public:
  virtual ~WarmSessionBuilder() = default;
  // Builds and starts a new session for the manifest.
  virtual base::Task<types::Result<WarmSessionPtr>> build_session(PoolManifestPtr manifest) = 0;
  // The control plane of a session on the executor's bus, or nullptr.
  virtual std::shared_ptr<control::SessionControl> find_control(std::string_view session_id) = 0;
};

// (hash, canonical text): the canonical text is the compact JSON text with every object's keys in
// byte order; the hash is SipHash-1-3 with an all-zero key over its bytes.
struct ManifestHash {
  std::uint64_t hash = 0;
  std::string canonical;
};
ManifestHash manifest_hash(const nlohmann::json& manifest_value);

struct WarmPoolConfig {
  base::Duration watchdog_interval = std::chrono::seconds(1);
  base::Duration refill_initial_backoff = std::chrono::seconds(1);
  base::Duration refill_max_backoff = std::chrono::seconds(60);
  std::uint32_t max_consecutive_failures = 5;  // failed builds in a row before giving up
  // "__system__" retention of every warm session, so its start-up records reach later
  // subscribers even where the environment turned retention off.
  std::size_t system_retention = 256;
};

class WarmSessionPool : public std::enable_shared_from_this<WarmSessionPool> {
 public:
  // REQUIRES: `clock` outlives the pool and its tasks.
  static std::shared_ptr<WarmSessionPool> create(std::shared_ptr<WarmSessionBuilder> executor,
                                                 WarmPoolConfig config = {},
                                                 base::Clock& clock = base::system_clock());
  // Closes every parked session (WarmSession::close_parked).
  ~WarmSessionPool();
  WarmSessionPool(const WarmSessionPool&) = delete;
  WarmSessionPool& operator=(const WarmSessionPool&) = delete;

  const WarmPoolConfig& config() const { return config_; }

  // Starts the watchdog the first time; later calls do nothing. It holds only a weak reference.
  void ensure_watchdog();
  // Makes sure one warm session for the manifest exists (waits for a running builder of the same
  // manifest instead of racing it). Errors: the build's, or Execution "warm-pool refill chain
  // gave up for manifest hash {}; fix the manifest or call set_target() again to retry" /
  // "warm-pool concurrent refill for manifest hash {} did not produce an entry".
  base::Task<types::Result<void>> prewarm(PoolManifestPtr manifest);
  // A warm session for the manifest when one is ready (starting a refill when the queue falls
  // below its target), else a newly built one. With a target and a refill in flight, waits for
  // that refill first.
  base::Task<types::Result<WarmSessionPtr>> acquire(PoolManifestPtr manifest);
  // Records how many warm sessions the manifest should have, clears a give-up and starts a refill
  // when the queue is short.
  base::Task<void> set_target(PoolManifestPtr manifest, std::size_t count);

  // Introspection, mainly for tests and diagnostics.
  base::Task<std::size_t> warm_count(std::uint64_t hash);
  base::Task<bool> is_given_up(std::uint64_t hash);
  base::Task<bool> is_in_flight(std::uint64_t hash);
  // Callers (acquire, prewarm) waiting for the refill in flight; 0 with none in flight.
  base::Task<std::size_t> in_flight_waiters(std::uint64_t hash);

 private:
  using Token = std::shared_ptr<base::Notify>;
  struct Entry {
    WarmSessionPtr session;
    std::string canonical;
  };
  struct Target {
    PoolManifestPtr manifest;
    std::size_t target = 0;
  };
  struct State {
    std::map<std::uint64_t, std::deque<Entry>> entries;
    std::map<std::uint64_t, Target> targets;
    std::map<std::uint64_t, Token> in_flight;
    std::set<std::uint64_t> given_up;

    std::size_t queue_len(std::uint64_t hash) const;
    std::size_t target_of(std::uint64_t hash) const;
  };

  WarmSessionPool(std::shared_ptr<WarmSessionBuilder> executor, WarmPoolConfig config,
                  base::Clock& clock);

  void spawn_refill(PoolManifestPtr manifest, ManifestHash hash, Token token);
  static base::Task<void> refill_task(std::shared_ptr<WarmSessionPool> pool,
                                      PoolManifestPtr manifest, ManifestHash hash, Token token);
  static base::Task<void> watchdog_task(std::weak_ptr<WarmSessionPool> weak,
                                        base::Duration interval, base::Clock& clock);
  void set_retention(const WarmSession& session);

  const WarmPoolConfig config_;
  const std::shared_ptr<WarmSessionBuilder> executor_;
  base::Clock& clock_;
  base::Mutex<State> state_;
  std::once_flag watchdog_started_;
};

}  // namespace larkspindle::session
