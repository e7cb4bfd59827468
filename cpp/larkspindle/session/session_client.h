#pragma once

// A streaming session as a client program drives it: one task feeds input, others drain the
// outputs (SessionOutputs) and the owner ends input or closes. Front ends (the Python binding)
// only convert values and bridge this object's calls to their callers.
//
// Input:
// - Sends reach the session in the order they were made: a send that must wait for room is
//   counted from the moment it is made (`send` is called), and a non-waiting `try_send` refuses
//   to overtake it; waiting sends started on the client's worker take the input in that order.
// - A close ends a send that waits for room (a session nobody drains may never make room): it
//   fails with kInputClosedText. After end_input or close every send fails with that text.
// - Once a node of the session can never process input again (SessionHealth), sends fail with
//   "send_input failed: " and the session's refusal.
// Ending:
// - end_input drops the input sender and ends the handle's input: the session routes what was
//   sent, drains, and the output channels close once everything has flowed out.
// - close never waits behind a pending receive or send: it first raises the outputs' closing
//   signal (they give up), then shuts the session down, drops the input sender, drains the
//   outputs until the session has ended (bounded by the drain limit, 10 s by default) and waits
//   for its router within the same limit. Idempotent.
// - When the last reference goes without close, the session is closed then (detached, on its
//   worker), so a forgotten session does not run for ever.
// Which node factories a client's sessions see: client_executor.
//
// Thread-safe: every operation may be called from any thread; the awaiting ones suspend.

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/task.h"
#include "larkspindle/base/time.h"
#include "larkspindle/control/session_control.h"
#include "larkspindle/manifest/manifest.h"
#include "larkspindle/registry/streaming_node_factory.h"
#include "larkspindle/session/node_failure.h"
#include "larkspindle/session/session_outputs.h"
#include "larkspindle/session/stream_session.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::session {

class PipelineExecutor;

// Node types a caller binds to itself for the length of one call (inline Python node types
// bound to the caller's event loop), and how.
struct ClientFactories {
  std::vector<std::string> bound_types;
  // Given the factory the registry chose for one of bound_types: the caller's bound copy, or
  // null to keep the registry's choice (a higher-priority provider claimed the type).
  std::function<registry::StreamingNodeFactoryPtr(const registry::StreamingNodeFactoryPtr&)> bind;
};

// The executor of one client call: built afresh from the node providers (so node types
// registered since the last call appear), with the bound copies of `factories`, and, with
// `loaded_libraries` (streaming sessions), the factories of every node library loaded so far,
// in load order, each replacing a factory of the same type. One-shot runs and type listings
// never see loaded libraries.
// Replaces, in an executor made elsewhere, the factories of `factories.bound_types` by the
// caller's bound copies.
base::Task<void> bind_client_factories(PipelineExecutor& executor, ClientFactories factories);
base::Task<std::shared_ptr<PipelineExecutor>> client_executor(ClientFactories factories,
                                                              bool loaded_libraries);

class SessionClient {
 public:
  // The error of a send after end_input or close.
  static constexpr const char* kInputClosedText =
      "Input channel closed — send_input after signal_input_complete/close";
  static constexpr base::Duration kCloseDrainLimit = std::chrono::seconds(10);

  using Opened = types::Result<std::shared_ptr<SessionClient>>;

  // Creates a session of `manifest` on `executor` and takes it over. Errors (Execution, texts for
  // the caller): "create_session failed: {}", then those of `adopt`.
  static base::Task<Opened> open(std::shared_ptr<PipelineExecutor> executor,
                                 manifest::ManifestPtr manifest);
  // Takes over a session handle: its input sender and output receivers move into the client.
  // `executor` (may be null) is kept alive as long as the client. Errors: "session has no input
  // sender (already closed?)", "session output receivers already taken".
  static Opened adopt(StreamSessionHandlePtr handle, std::shared_ptr<PipelineExecutor> executor);

  SessionClient(const SessionClient&) = delete;
  SessionClient& operator=(const SessionClient&) = delete;
  // Closes a session that was never closed (detached, on its worker).
  ~SessionClient();

  const std::string& session_id() const { return session_id_; }
  // The worker the session runs on: calls that wait are cheapest there.
  const base::Executor& worker() const { return worker_; }
  const std::shared_ptr<SessionOutputs>& outputs() const { return outputs_; }

  // A send that did not complete at once.
  struct TrySend {
    enum class State { kSent, kWait, kFailed } state = State::kSent;
    std::optional<types::RuntimeData> value;  // kWait: the value, for `send`
    std::string error;                        // kFailed: the text for the caller
  };
  // Sends without waiting when the input lock is free, no earlier send still waits and there is
  // room; else hands the value back (kWait) or fails.
  TrySend try_send(types::RuntimeData value);
  // Sends, waiting for room; the error is Execution carrying the text for the caller. Counted as
  // waiting from this call on, so later try_send calls queue behind it.
  base::Task<types::Result<void>> send(types::RuntimeData value);

  // Ends input; see the header comment. Never fails; may be repeated.
  base::Task<void> end_input();
  // Closes the session; see the header comment. Idempotent.
  base::Task<void> close(base::Duration drain_limit = kCloseDrainLimit);

 private:
  using Input = std::optional<base::Sender<control::RouterInput>>;
  using WaitingCount = std::shared_ptr<std::atomic<std::size_t>>;
  class WaitingSend;

  SessionClient() = default;
  static base::Task<types::Result<void>> send_waiting(std::shared_ptr<base::Mutex<Input>> input,
                                                      std::shared_ptr<SessionOutputs> outputs,
                                                      SessionHealthPtr health,
                                                      std::string session_id,
                                                      types::RuntimeData value,
                                                      WaitingSend waiting);
  std::optional<std::string> refusal() const;

  std::string session_id_;
  base::Executor worker_;
  std::shared_ptr<PipelineExecutor> executor_;  // lives at least as long as the client
  std::shared_ptr<base::Mutex<Input>> input_ = std::make_shared<base::Mutex<Input>>();
  WaitingCount sends_waiting_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<SessionOutputs> outputs_;
  SessionHealthPtr health_;
  base::Mutex<StreamSessionHandlePtr> handle_;
};

}  // namespace larkspindle::session
