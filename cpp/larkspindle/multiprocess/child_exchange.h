#pragma once

// ChildExchange: the one exchange loop with a child that runs a node (the executor's Python
// nodes, native or in a container, and the source-Python plugins' runners), over the node's
// input, output and control channels.
//
//   auto ex = ChildExchange::start(std::move(settings));   // starts the node's IPC thread
//   auto r = co_await ex->exchange(frame, [&](ipc::Bytes& out) -> Task<Result<bool>> { ... });
//   ex->shutdown();                                        // stops the IPC thread
//
// An exchange publishes one input frame and hands every output to the sink as it arrives, until
// the child's end-of-input frame. The exchange counts the inputs it sent and the end frames it
// saw: an exchange that ends before its end frame, whichever way (the sink stops or fails, a
// time-out or barge-in cancels it, the output silence limit passes), leaves the rest of its
// outputs to be discarded by the next exchange, never credited to a later input. A child that
// exits fails the exchange at once (with its exit status); a channel the child damaged, or
// outputs it wrote over before they were read, fail it likewise and the child is killed. The
// output channel holds the child back when the runtime reads slower than it writes (ipc::Pace):
// no output is lost to a child that merely outruns the runtime.
//
// The IPC thread sleeps on the output and control channels and on the child's exit at once; it
// hands every output frame to the exchange and serves the control channel (settings'
// serve_control). While an exchange waits for the child's answer, and for a moment after it
// handed one over, it polls before it sleeps (backing off when that does not pay): an answer
// found by polling costs neither the child's wake-up call nor this thread's wake-up.
//
// The exchange itself first polls the output channel on its worker, up to 50 us per output,
// while the IPC thread leaves the channel alone: an answer that comes that soon reaches the sink
// without any thread hop, and the child publishes it without a wake-up call. A slower one is
// left to the IPC thread (the exchange rings its doorbell and waits); the polling backs off when
// it does not pay, so a slow node's worker is held for it only now and then. Whether the child
// answers soon is also read from the timestamps its frames carry: when every output of an input,
// and its end frame, came within the poll's time of the one before (the first: of the input),
// the next exchange polls, however its answer reached the worker. So a fast node that was slow
// for a moment (a processor taken by other work, its answer then read by the IPC thread) is
// polled again from its next input on, instead of paying the IPC thread's hop until the back-off
// has run out.
//
// Thread safety: exchanges may be started concurrently; one at a time reads the outputs (the
// others wait for it, in turn). shutdown and damage may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/process.h"
#include "larkspindle/base/spin.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/task.h"
#include "larkspindle/ipc/channel_registry.h"
#include "larkspindle/multiprocess/process_manager.h"
#include "larkspindle/types/error.h"

namespace larkspindle::multiprocess {

// What the IPC thread hands to the exchange.
struct OutputData {
  ipc::Bytes frame;
};
struct ChildExited {
  base::ExitStatus status;
};
// A channel of the node was found damaged (written outside its layout, or outputs written over
// before they were read); the child is killed.
struct ChannelDamaged {
  std::string text;
};
using IpcResponse = std::variant<OutputData, ChildExited, ChannelDamaged>;

struct ChildExchangeSettings {
  std::string node_id;
  std::string session_id;
  ipc::IpcPublisher input;
  ipc::IpcSubscriber output;
  std::optional<ipc::IpcSubscriber> control;  // none: the control channel is not served
  std::shared_ptr<ChildState> child;
  std::shared_ptr<base::Child> process;  // killed when it damages a channel; none for a container
  // Reads what it wants of the control channel; called on the IPC thread each time it wakes.
  std::function<void(ipc::IpcSubscriber& control)> serve_control;
  // An exchange whose child says nothing for this long ends (with what it had); none: it waits
  // as long as the child lives.
  std::optional<std::chrono::nanoseconds> output_silence;
  std::size_t response_capacity = 100;
  const char* log_target = "larkspindle_core::python::multiprocess::child_exchange";
};

// Each output frame of an exchange: true to go on, false to stop here (the exchange ends with
// what it counted), an error to fail the exchange with it. The sink may take the frame's bytes,
// and may suspend (a node's output path does: node::SuspendingOutput); the exchange reads the
// next frame once it has answered. The frame stays valid until then.
using FrameSink = std::function<base::Task<types::Result<bool>>(ipc::Bytes& frame)>;
// A sink that answers each frame at once, without suspending.
inline FrameSink frame_sink_now(std::function<types::Result<bool>(ipc::Bytes& frame)> take) {
  return [take = std::move(take)](ipc::Bytes& frame) -> base::Task<types::Result<bool>> {
    co_return take(frame);
  };
}

// How an exchange ended without failing.
enum class ExchangeEnd {
  kEndFrame,      // the child's end-of-input frame came
  kStopped,       // the sink said stop
  kSilent,        // the output silence limit passed
  kDisconnected,  // the IPC thread stopped (the session ended) with the child alive
};
struct ExchangeOutcome {
  std::size_t count = 0;  // outputs the sink took (answered true)
  ExchangeEnd end = ExchangeEnd::kEndFrame;
};

// Why an exchange failed.
struct ExchangeFailure {
  enum class Kind {
    kSend,            // the input could not be published (`error`)
    kChildExited,     // the child exited before the end frame (`exit`)
    kChannelDamaged,  // a channel was damaged (`error` holds the text); the child was killed
    kSink,            // the sink failed (`error` is its error)
  };
  Kind kind;
  types::Error error;
  std::optional<base::ExitStatus> exit;
};
using ExchangeResult = std::expected<ExchangeOutcome, ExchangeFailure>;

class ChildExchange : public std::enable_shared_from_this<ChildExchange> {
 public:
  // Starts the IPC thread. Fails (with the system's text) when the thread cannot be started.
  static types::Result<std::shared_ptr<ChildExchange>> start(ChildExchangeSettings settings);
  ChildExchange(const ChildExchange&) = delete;
  ChildExchange& operator=(const ChildExchange&) = delete;
  ~ChildExchange();

  // One exchange: publishes `frame` and hands this input's outputs to `sink`, up to the end
  // frame (see above).
  base::Task<ExchangeResult> exchange(ipc::Bytes frame, FrameSink sink);

  // Stops the IPC thread (it hands over what the child wrote before it goes); the join runs on a
  // joiner thread of its own so no caller blocks on it. An exchange waiting then ends with
  // kDisconnected (or the child's exit).
  void shutdown();

  // The text of a channel damage, once one was found.
  std::optional<std::string> damage() const;
  const std::string& node_id() const { return s_.node_id; }
  const std::string& session_id() const { return s_.session_id; }
  const std::shared_ptr<ChildState>& child() const { return s_.child; }
  // Exchanges that polled the output channel on their worker (see above), whether or not the
  // answer came in time.
  std::uint64_t polled_exchanges() const { return polled_.load(std::memory_order_relaxed); }
  // Whether an exchange polls the output channel on its worker right now.
  bool polling_output() const { return exchange_reads_.load(std::memory_order_acquire); }

 private:
  // The outputs of the node, with the count of inputs sent and of end-of-input frames seen. An
  // exchange that ends before its input's end frame leaves the counts apart; the next exchange
  // drops every output until they meet again, so no input ever receives an earlier input's
  // outputs. Both counts change only under the queue's lock, together with the publish and the
  // receive, so they hold whichever way an exchange ends.
  struct ResponseQueue {
    base::Receiver<IpcResponse> rx;
    std::uint64_t inputs_sent = 0;
    std::uint64_t inputs_ended = 0;
  };
  struct Awaiting;
  // The next response of an exchange, or why there is none.
  struct Next {
    enum Kind { kResponse, kClosed, kSilent } kind;  // kClosed: the IPC thread stopped
    std::optional<IpcResponse> response = {};        // kResponse
  };

  ChildExchange(ChildExchangeSettings settings, base::Receiver<IpcResponse> rx);
  static void run_ipc_thread(std::shared_ptr<ChildExchange> self, base::Sender<IpcResponse> tx);
  std::optional<IpcResponse> poll_output(base::Receiver<IpcResponse>& rx,
                                         std::chrono::nanoseconds limit);
  // How an exchange waits: takes, polls, hands back, waits (see the .cc).
  base::Task<Next> next_response(ResponseQueue& queue, bool& polling);
  ExchangeResult exit_failure(const base::ExitStatus& st) const;
  void hand_back_output();
  // The next output frame (out_mu_ held); none after a gap of lost outputs (lost_outputs_ says
  // how many), when nothing is pending or the channel is damaged.
  std::optional<ipc::Bytes> receive_output();
  // The text of what is wrong with the node's channels, if anything: a damaged output or control
  // channel, or outputs lost.
  std::optional<std::string> channel_fault() const;
  void request_stop();

  ChildExchangeSettings s_;  // input guarded by input_mu_, output by out_mu_
  mutable std::mutex damage_mu_;
  std::optional<std::string> damage_;  // guarded by damage_mu_
  std::mutex input_mu_;
  base::Mutex<ResponseQueue> responses_;
  std::atomic<std::uint32_t> doorbell_{0};
  std::atomic<bool> stop_{false};
  // Exchanges waiting for outputs: while there are any the IPC thread polls a moment for the
  // child's answer before it sleeps.
  std::atomic<std::uint32_t> awaiting_{0};
  base::SpinAdvice answer_spin_;  // used by the IPC thread only
  // The output channel has one reader at a time, under out_mu_: the IPC thread, which hands
  // every frame to the exchange through the response queue, or an exchange polling it directly.
  // While `exchange_reads_` is set the IPC thread neither reads the output channel nor sleeps on
  // it (so the child's publish needs no wake-up for it), except to hand over what the child wrote
  // before it exited or the session ended. An exchange that stops polling clears the flag and
  // rings the doorbell. Whatever the IPC thread read is in the response queue before the lock is
  // let go, and an exchange reads the channel only after it found the queue empty under the lock:
  // the outputs keep their order.
  std::mutex out_mu_;
  std::atomic<bool> exchange_reads_{false};
  std::atomic<std::uint64_t> lost_outputs_{0};
  base::SpinAdvice exchange_poll_;  // used by the exchange holding `responses_`
  // The last whole exchange's answer was stamped within the poll's time (see above): the next
  // one polls whatever exchange_poll_ says. Used by the exchange holding `responses_`.
  bool answered_soon_ = false;
  std::atomic<std::uint64_t> polled_{0};
  std::thread thread_;
};

}  // namespace larkspindle::multiprocess
