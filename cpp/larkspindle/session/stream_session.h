#pragma once

// What a caller holds of a running session.
//
// TransportData wraps one value entering or leaving a session. StreamSession is the interface of
// a session held as an object (the telephony gateway keeps one per call); StreamSessionHandle is
// the one implementation, made by PipelineExecutor::build_session and handed out by
// PipelineExecutor::create_session, fresh or from a warm pool.
//
// Ending a session: `close` sends one shutdown message and returns at once. The router routes
// every input already queued, then closes the node inputs from the sources downstream, lets the
// values in flight reach the output channels and releases its senders, so a receiver drains what
// was produced and then sees the end. Dropping the handle does not stop the session: the
// session's control keeps a sender of the router's input channel and the router keeps one of its
// own shutdown channel.
//
// Thread safety: one owner at a time. send_input only reads the handle; recv_output and close
// change it and need it to themselves while they wait.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/join_handle.h"
#include "larkspindle/base/task.h"
#include "larkspindle/control/session_control.h"
#include "larkspindle/control/session_recorder.h"
#include "larkspindle/session/node_failure.h"
#include "larkspindle/session/session_router.h"
#include "larkspindle/session/warm_session_pool.h"
#include "larkspindle/types/error.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::control {
class PerfAggregator;
}

namespace larkspindle::session {

// One value crossing a session's boundary.
struct TransportData {
  types::RuntimeData data;
  std::optional<std::uint64_t> sequence;  // set by the producer; none when not set
  std::map<std::string, std::string, std::less<>> metadata;

  // The value with no sequence and no metadata.
  static TransportData create(types::RuntimeData data);
  // Adds one metadata entry (replacing one with the same key) and returns the envelope.
  TransportData with_metadata(std::string key, std::string value) &&;
};

// A session held as an object.
class StreamSession {
 public:
  virtual ~StreamSession() = default;
  virtual std::string_view session_id() const = 0;
  // The envelope's metadata entries go into the metadata object of an audio, image or tensor
  // value (replacing entries of the same key), so the nodes see them; other kinds have none.
  // Errors (Execution): "Session is closed", "Input channel closed (input complete signalled)",
  // "Failed to send input: channel closed", "Node '{}' can no longer process input: {}" (a node
  // of the session reported a fatal state, see node_failure.h).
  virtual base::Task<types::Result<void>> send_input(TransportData input) = 0;
  // The next output of the audio, video or data channel, starting each wait at a random one of
  // the three; none once all three have ended (or were taken out of the handle).
  virtual base::Task<std::optional<TransportData>> recv_output() = 0;
  // Sends the shutdown message once; always succeeds.
  virtual base::Task<types::Result<void>> close() = 0;
  // True while the handle is open and the router task runs.
  virtual bool is_active() const = 0;
  // True when send_input would have to wait for room (the session is not taking input as fast as
  // it comes). A hint: the session may take an input the next moment.
  virtual bool input_full() const { return false; }
};

class StreamSessionHandle final : public StreamSession, public WarmSession {
 public:
  // Every part of a built session the handle owns (PipelineExecutor::build_session fills it).
  struct Parts {
    std::string session_id;
    std::unique_ptr<control::SessionRecorder> recorder;  // may be null
    base::Sender<ShutdownMessage> shutdown_tx;
    base::JoinHandle<types::Result<void>> router_task;
    std::optional<base::Sender<control::RouterInput>> input_tx;
    std::optional<OutputReceivers> outputs;
    std::shared_ptr<control::PerfAggregator> perf;  // null unless LARKSPINDLE_PERF_TAP was on
    std::optional<std::size_t> worker;              // the runtime worker the session's tasks run on
    std::shared_ptr<OutputGate> gate;               // closed by close(); may be null
    SessionHealthPtr health;                        // may be null
  };

  explicit StreamSessionHandle(Parts parts);
  StreamSessionHandle(const StreamSessionHandle&) = delete;
  StreamSessionHandle& operator=(const StreamSessionHandle&) = delete;
  // Releases every part; the router task is detached, not stopped.
  ~StreamSessionHandle() override;

  std::string_view session_id() const override { return session_id_; }
  base::Task<types::Result<void>> send_input(TransportData input) override;
  base::Task<std::optional<TransportData>> recv_output() override;
  base::Task<types::Result<void>> close() override;
  bool is_active() const override;
  bool input_full() const override { return input_tx_ && input_tx_->capacity() == 0; }
  // Close without waiting: the shutdown message is posted when there is room (there always is,
  // unless one was sent already). For a session parked in a pool that is going.
  void close_parked() override;

  // A new sender of the router's input channel (none once input was ended).
  std::optional<base::Sender<control::RouterInput>> input_sender() const;
  // Moves the three receivers out; recv_output on this handle then yields none at once.
  std::optional<OutputReceivers> take_output_receivers();
  // Ends input: releases the handle's input sender (send_input then fails with "Input channel
  // closed (input complete signalled)") and sends the shutdown message, so that the session
  // routes what was sent, drains and ends; the output channels close once everything has flowed
  // out. Unlike close, the handle stays open: recv_output keeps draining. Does nothing the
  // second time or after close.
  base::Task<void> end_input();

  const std::shared_ptr<control::PerfAggregator>& perf() const { return perf_; }
  const control::SessionRecorder* recorder() const { return recorder_.get(); }
  // The router task: finished once the session has ended.
  const base::JoinHandle<types::Result<void>>& router_task() const { return router_task_; }
  // The runtime worker the session was placed on (its router and node tasks run there); none
  // for a handle put together without one. Calls that feed or drain the session are cheapest
  // from that worker (base::Runtime::worker(index)).
  std::optional<std::size_t> worker_index() const { return worker_; }
  // Nodes of the session that can never process again; null for a handle put together without.
  const SessionHealthPtr& health() const { return health_; }

 private:
  base::Task<void> send_shutdown_once();

  std::string session_id_;
  std::optional<std::size_t> worker_;
  std::unique_ptr<control::SessionRecorder> recorder_;
  base::Sender<ShutdownMessage> shutdown_tx_;
  base::JoinHandle<types::Result<void>> router_task_;
  std::optional<base::Sender<control::RouterInput>> input_tx_;
  std::optional<OutputReceivers> outputs_;
  std::shared_ptr<control::PerfAggregator> perf_;
  std::shared_ptr<OutputGate> gate_;
  SessionHealthPtr health_;
  // Read by is_active from any thread (the warm pool's watchdog checks parked sessions).
  std::atomic<bool> active_{true};
  bool shutdown_sent_ = false;
};

using StreamSessionHandlePtr = std::unique_ptr<StreamSessionHandle>;

}  // namespace larkspindle::session
