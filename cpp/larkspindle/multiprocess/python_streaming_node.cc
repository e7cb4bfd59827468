/*
 * Runs a Python node in a child process and replaces that process when a call times out. A call
 * takes the current executor from started_, or goes through ensure_started to create one, then
 * streams its input through it. executor_ is an awaitable lock that serialises start-ups, while
 * started_mu_ is held briefly around the shared state and not across a co_await. A time-out moves
 * the executor from started_ to retired_, where the next start-up waits for it to stop, or sets
 * given_up_, which ends restarting.
 */
#include "larkspindle/multiprocess/python_streaming_node.h"

#include <fmt/format.h>

#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/control/session_control_bus.h"
#include "larkspindle/session/duration_text.h"

namespace larkspindle::multiprocess {

using types::Error;
using types::Result;
using types::RuntimeData;

namespace {
std::string debug_opt(const std::optional<std::string>& s) {
  return s ? fmt::format("Some(\"{}\")", *s) : std::string("None");
}
}  // namespace

node::StreamingNodePtr PythonStreamingNode::create(std::string node_id, std::string node_type,
                                                   nlohmann::json params) {
  std::optional<std::string> session;
  // A "__session_id__" that is not a string, such as the number 7, counts as no session. The
  // params are passed on whole, with the key still in them.
  if (params.is_object()) {
    if (auto it = params.find("__session_id__"); it != params.end() && it->is_string()) {
      session = it->get<std::string>();
    }
  }
  LK_LOG(info, kPythonStreamingTarget,
         "Python node {} (type: {}) created with multiprocess session: {}", node_id, node_type,
         debug_opt(session));
  return std::make_unique<PythonStreamingNode>(std::move(node_id), std::move(node_type),
                                               std::move(params), std::move(session));
}

node::StreamingNodePtr PythonStreamingNode::with_session(std::string node_id, std::string node_type,
                                                         nlohmann::json params,
                                                         std::string session_id) {
  return std::make_unique<PythonStreamingNode>(std::move(node_id), std::move(node_type),
                                               std::move(params), std::move(session_id));
}

PythonStreamingNode::PythonStreamingNode(std::string node_id, std::string node_type,
                                         nlohmann::json params,
                                         std::optional<std::string> session_id)
    : node_id_(std::move(node_id)),
      node_type_(std::move(node_type)),
      params_(std::move(params)),
      session_id_(std::move(session_id)) {}

// A destructor cannot wait, so the clean-up runs as a detached task that owns the executor and
// touches no member of the node. An executor stopped by a time-out is no longer in started_ and
// gets no second clean-up here.
PythonStreamingNode::~PythonStreamingNode() {
  std::shared_ptr<MultiprocessExecutor> ex;
  {
    std::lock_guard lock(started_mu_);
    ex = std::move(started_);
  }
  if (!ex) return;
  // The lambda captures nothing and takes the executor as a parameter: parameters live in the
  // coroutine's frame, while the lambda object is gone at the end of this statement.
  base::spawn([](std::shared_ptr<MultiprocessExecutor> ex) -> base::Task<void> {
    if (auto r = co_await ex->cleanup(); !r) {
      LK_LOG(warn, kPythonStreamingTarget, "Clean-up of a Python node failed: {}",
             r.error().message());
    }
  }(std::move(ex)))
      .detach();
}

std::shared_ptr<MultiprocessExecutor> PythonStreamingNode::executor() const {
  std::lock_guard lock(started_mu_);
  // Returns a shared copy, so a call keeps its executor alive even if a time-out clears started_
  // meanwhile.
  return started_;
}

std::optional<Error> PythonStreamingNode::fatal_error() const {
  std::shared_ptr<MultiprocessExecutor> ex;
  {
    std::lock_guard lock(started_mu_);
    // Giving up outranks the state of any child. Between a time-out and the restart both are
    // empty, so the node does not count as failed.
    if (given_up_) return given_up_;
    ex = started_;
  }
  return ex ? ex->failure() : std::nullopt;
}

void PythonStreamingNode::call_timed_out(std::chrono::nanoseconds limit) const {
  std::shared_ptr<MultiprocessExecutor> ex;
  int in_row = 0;
  {
    std::lock_guard lock(started_mu_);
    // When overlapping calls time out on the same child, the first takes the executor and the
    // others find null here, so one stopped child adds one to the run.
    if (!started_) return;
    ex = std::exchange(started_, nullptr);
    in_row = ++timeouts_in_row_;
    // With a limit of 3, the first and second time-outs in a row retire the executor for a
    // restart, and the third sets given_up_. An answer after the second sets the count back to 0.
    if (in_row >= kTimeoutsInRow) {
      given_up_ = Error::execution(fmt::format(
          "Python node {} was stopped: {} calls in a row timed out, the last after {}; it is not "
          "restarted again",
          node_id_, in_row, session::duration_text(limit)));
    } else {
      // Kept so that the next start-up can wait until this child is gone. After giving up there is
      // no next start-up, so nothing is kept.
      retired_ = ex;
    }
  }
  // The child is still inside the abandoned call: it goes at once. Unless the node gave up, the
  // next call starts a fresh one (ensure_started).
  ex->stop_after_timeout(limit);
  if (in_row < kTimeoutsInRow) {
    LK_LOG(warn, kPythonStreamingTarget,
           "Python node {}: a call timed out after {} ({} in a row); its process is restarted "
           "for the next input",
           node_id_, session::duration_text(limit), in_row);
  }
}

node::Task<Result<void>> PythonStreamingNode::ensure_started() const {
  // Held until the start-up ends, across its awaits. A second caller waits here and then leaves
  // through the check below with the executor the first one started.
  auto guard = co_await executor_.lock();
  std::shared_ptr<MultiprocessExecutor> retired;
  std::shared_ptr<HealthMonitor> health;
  {
    std::lock_guard lock(started_mu_);
    if (given_up_) co_return std::unexpected(*given_up_);
    // Needs both halves: before the first start both pointers are null and would compare equal,
    // and after a time-out the guard still holds the stopped executor while started_ is null.
    if (*guard && started_ == *guard) co_return Result<void>{};
    // Taken out once, so if this restart fails, the next attempt counts as a plain start and does
    // not wait again.
    retired = std::exchange(retired_, nullptr);
    health = health_;
  }
  const bool restart = retired != nullptr;
  if (restart) {
    // The child stopped at the time-out must be gone, its channels with it, before a fresh
    // one takes the same names.
    co_await retired->stopped();
    LK_LOG(info, kPythonStreamingTarget,
           "Python node {} (type: {}): starting a fresh process after a call timed out", node_id_,
           node_type_);
    // Lets go of the stopped executor now, so a failed start below leaves the guard empty.
    guard->reset();
  }
  LK_LOG(debug, kPythonStreamingTarget,
         "Using MULTIPROCESS execution for Python node {} (type: {})", node_id_, node_type_);
  auto loaded = MultiprocessConfig::load();
  if (!loaded) {
    // The node still runs, on the defaults; a broken settings file must not go unnoticed.
    LK_LOG(warn, kPythonStreamingTarget, "Python node {}: settings not loaded, using defaults: {}",
           node_id_, loaded.error().message());
  }
  // health is null on the first start. Later starts pass on the monitor saved from the one before.
  auto ex = MultiprocessExecutor::create(
      loaded ? std::move(*loaded) : MultiprocessConfig::defaults(), std::move(health));
  std::shared_ptr<node::ControlPlane> plane;
  {
    std::lock_guard lock(plane_mu_);
    plane = plane_;
  }
  const std::string node_id = node_id_;
  // Captures copies and not the node, because the executor can outlive it during the background
  // clean-up. Progress goes to the control plane if there is one, otherwise to the session's bus,
  // looked up for each message; with neither it is dropped.
  ex->set_progress_sink([plane, node_id, session = session_id_](std::string_view status,
                                                                std::string_view message) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    if (plane) {
      plane->emit(node_id, node::kSystemPort, node::loading_record(node_id, status, message, ms));
    } else if (session) {
      if (auto control = control::SessionControlBus::get_global(*session)) {
        control->emit(node::kSystemPort, std::nullopt,
                      node::loading_record(node_id, status, message, ms));
      }
    }
  });
  // The members are copied, not moved, since a later restart needs the same values again.
  NodeContext ctx{node_id_, node_type_, session_id_, params_, {}};
  auto r = co_await ex->initialize(std::move(ctx));
  std::lock_guard lock(started_mu_);
  // Saved before the result is checked, so the monitor carries over even when this start failed.
  health_ = ex->health_monitor();
  if (!r) {
    // The node stays constructed: the next call tries again with a fresh executor, whether this
    // was its first start or a restart after a time-out.
    if (restart) {
      LK_LOG(warn, kPythonStreamingTarget,
             "Python node {}: its process could not be restarted after a call timed out; the next "
             "input tries again: {}",
             node_id_, r.error().message());
    }
    co_return std::unexpected(r.error());
  }
  *guard = ex;
  // The guard and started_ now hold the same executor, the equality by which later calls recognise
  // a running node.
  started_ = ex;
  co_return Result<void>{};
}

node::Task<Result<void>> PythonStreamingNode::initialize(const node::NodeContext& context) const {
  // Stored before the start, because ensure_started copies plane_ into the progress sink; a plane
  // set later would not reach that executor.
  if (auto plane = context.control()) {
    std::lock_guard lock(plane_mu_);
    plane_ = std::move(plane);
  }
  co_return co_await ensure_started();
}

node::Task<Result<node::OutputCount>> PythonStreamingNode::process_suspending(
    RuntimeData input, const node::NodeSink& sink, node::SuspendingOutput output) const {
  // Started once; later calls skip the start's lock.
  auto ex = executor();
  if (!ex) {
    // A start (a restart after a time-out) is bounded by the start-up limit, not by the call's
    // time-out, which starts once the child is ready.
    node::CallTimeHold starting = sink.hold_call_time();
    // The hold lasts to the end of this block, so it is released on a failed start as well as on a
    // successful one.
    if (auto r = co_await ensure_started(); !r) co_return std::unexpected(r.error());
    ex = executor();
  }
  LK_LOG(debug, kPythonStreamingTarget,
         "[PythonStreamingNode] process_streaming called for node {} (type: {}) session {}, data "
         "type: {}",
         node_id_, node_type_, debug_opt(session_id_), input.data_type());
  // Has to come before the exchange, which moves the input away. Without a session there is no
  // timeline to publish to.
  if (node_type_ == "VornelMotionNode" && input.is<RuntimeData::Json>() && session_id_) {
    control::publish_timeline_event(*session_id_, "motion_intent", std::nullopt, node_id_);
  }
  // Still possible after a successful start: an overlapping call may have timed out and taken the
  // executor before it was read.
  if (!ex) co_return std::unexpected(Error::execution("Python node not initialized"));
  // The call is a named local (see base/task.h); `output` lives in this frame.
  auto exchange = ex->process_runtime_data_streaming(std::move(input), session_id_, output);
  auto r = co_await std::move(exchange);
  // An error returns before the reset below, so it leaves the run of time-outs as it was.
  if (!r) co_return std::unexpected(r.error());
  {
    // A call that answered ends a run of time-outs.
    std::lock_guard lock(started_mu_);
    timeouts_in_row_ = 0;
  }
  co_return static_cast<node::OutputCount>(*r);
}

node::Task<Result<node::OutputCount>> PythonStreamingNode::flush_suspending(
    const node::NodeSink&, node::SuspendingOutput output) const {
  auto ex = executor();
  // A flush does not start a child. It reports 0 outputs before the first start and also between a
  // time-out and the restart.
  if (!ex) co_return node::OutputCount{0};
  auto exchange = ex->flush_streaming(session_id_, output);
  auto r = co_await std::move(exchange);
  if (!r) co_return std::unexpected(r.error());
  co_return static_cast<node::OutputCount>(*r);
}

node::Task<Result<RuntimeData>> PythonStreamingNode::process(RuntimeData input) const {
  if (auto r = co_await ensure_started(); !r) co_return std::unexpected(r.error());
  auto ex = executor();
  if (!ex) co_return std::unexpected(Error::execution("Python node not initialized"));
  // Shared with the callback, so the slot stays valid for as long as either of them lives.
  auto slot = std::make_shared<std::optional<RuntimeData>>();
  std::function<Result<void>(RuntimeData)> keep_first = [slot](RuntimeData v) -> Result<void> {
    *slot = std::move(v);
    // The error asks the exchange to stop after the first output, since this method returns a
    // single value.
    return std::unexpected(Error::execution("StopIteration"));
  };
  auto exchange =
      ex->process_runtime_data_streaming(std::move(input), std::nullopt, std::move(keep_first));
  auto r = co_await std::move(exchange);
  // Looked at before r, because r may carry nothing worse than the callback's own StopIteration
  // after a good output.
  if (*slot) co_return std::move(**slot);
  // A failure of the child (its crash, a bad frame) is the clearer answer than "no output".
  if (!r) co_return std::unexpected(r.error());
  co_return std::unexpected(Error::execution("No output from Python node"));
}

node::Task<Result<RuntimeData>> PythonStreamingNode::process_multi(node::InputMap inputs) const {
  if (inputs.empty()) co_return std::unexpected(Error::execution("No input for Python node"));
  // Passes on only the first entry in the map's order; further inputs are not sent to the child.
  co_return co_await process(std::move(inputs.begin()->second));
}

}  // namespace larkspindle::multiprocess
