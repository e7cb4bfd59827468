#pragma once

// The context lent to `initialize` and `create_node_state`, and what it needs of the session's
// control plane.

#include <memory>
#include <string>
#include <string_view>

#include "larkspindle/base/clock.h"
#include "larkspindle/node/any_ref.h"
#include "larkspindle/node/node_types.h"

namespace larkspindle::node {

// The port on which loading progress and other session-wide states are published.
inline constexpr std::string_view kSystemPort = "__system__";

// What the node contract needs of a session's control plane. The control layer sits above the
// node contract and implements this with its session control object.
// Thread safety: implementations must allow calls from any thread.
class ControlPlane {
 public:
  virtual ~ControlPlane() = default;
  // Publishes `value` on port `port` of node `node_id` of the session; values on "__system__"
  // are also retained for subscribers that come later.
  virtual void emit(std::string_view node_id, std::string_view port, RuntimeData value) = 0;
};

// Borrowed for the duration of one `initialize` or `create_node_state` call; a node that needs
// its contents later copies them.
class NodeContext {
 public:
  virtual ~NodeContext() = default;

  virtual std::string_view session_id() const = 0;
  virtual std::string_view node_id() const = 0;
  // Reports loading progress of the node to the session's control plane (nothing without one).
  virtual void report_loading(std::string_view status, std::string_view message) const = 0;
  // The session's control plane, for a node that publishes later on its own (a worker process
  // reporting its progress); nullptr when the host has none.
  virtual std::shared_ptr<ControlPlane> control() const { return nullptr; }
  // The context's dynamic type, erased; hosts and tests use it to tell their records apart.
  // Nodes reach the host's services through the operations above.
  virtual AnyRef as_any() const { return AnyRef::of(*this); }
};

// The loading record `report_loading` publishes on "__system__":
// {"kind": "loading", "message", "node", "status", "ts_ms"}; ts_ms is wall-clock milliseconds
// since the Unix epoch (0 when the clock reads before the epoch).
RuntimeData loading_record(std::string_view node_id, std::string_view status,
                           std::string_view message, std::int64_t wall_ms);

// The context a host builds for one node: session id, node id and, optionally, the session's
// control plane. Hosts with more to lend derive from it and override the operations they serve.
class BasicNodeContext : public NodeContext {
 public:
  // REQUIRES: `clock` (the source of the loading record's wall time) outlives the context.
  BasicNodeContext(std::string session_id, std::string node_id,
                   std::shared_ptr<ControlPlane> control = nullptr,
                   base::Clock& clock = base::system_clock());

  std::string_view session_id() const override { return session_id_; }
  std::string_view node_id() const override { return node_id_; }
  void report_loading(std::string_view status, std::string_view message) const override;

  std::shared_ptr<ControlPlane> control() const override { return control_; }

 private:
  std::string session_id_;
  std::string node_id_;
  std::shared_ptr<ControlPlane> control_;
  base::Clock* clock_;
};

}  // namespace larkspindle::node
