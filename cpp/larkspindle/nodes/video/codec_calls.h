#pragma once

// How a video node calls its FFmpeg object: one call at a time under the node's lock, either
// inline on the calling thread (the session's worker) or on the node's own blocking lane.
//
// The rule (CallPlacement): a call runs inline when each of the node's last kShortRun calls took
// less than the node's limit (kInlineCallLimit unless set otherwise), and no earlier call is
// still queued on or running on the lane; every other call runs on the lane. A decoder or an
// encoder starts on its lane (its first call opens the codec), a scaler or a format converter
// starts inline (one pass over the picture, no codec to open). A node moves to the worker once
// its frames have shown they are short (a 640×480 decoder), and goes back to the lane for at
// least kShortRun calls after any call that took the limit or longer; a node whose frames take
// long (an encoder) stays on its lane, and the worker's other tasks are held up by at most one
// over-limit call in every kShortRun + 1.
//
// Why not always the lane: each call handed to another thread and back waits for two wake-ups
// of a sleeping thread, on a virtual machine some tens of microseconds each, which the guest's
// run-queue counters do not even show. Beside an encoder's 10 ms that is lost; beside a
// scaler's 0.2 ms or a decoder's 0.6 ms it cost 5 to 30 % of the frame rate (README, "Video
// nodes").

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "larkspindle/base/join_handle.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/task.h"
#include "larkspindle/node/node_types.h"

namespace larkspindle::nodes::video {

// Calls shorter than this may run inline on the worker (see above).
inline constexpr std::chrono::microseconds kInlineCallLimit{3000};

// The inline-or-lane rule of one node. Deterministic: the answer depends only on the durations
// recorded so far and the limit. Thread-safe (the node records under its lock; the answer may be
// read without it).
class CallPlacement {
 public:
  // Short calls in a row before calls run inline.
  static constexpr int kShortRun = 4;

  explicit CallPlacement(std::chrono::nanoseconds limit = kInlineCallLimit) : limit_(limit) {}

  // For a node that wants another limit; before its first call.
  void set_limit(std::chrono::nanoseconds limit) noexcept { limit_ = limit; }

  // Lets the first calls run inline, for work whose cost is known to be a pass over the picture
  // (no codec to open): a long one still sends the next kShortRun calls to the lane.
  void start_inline() noexcept { short_in_a_row_.store(kShortRun, std::memory_order_relaxed); }

  // Whether the next call may run inline.
  bool run_inline() const noexcept {
    return short_in_a_row_.load(std::memory_order_relaxed) >= kShortRun;
  }
  // One call's wall time, wherever it ran.
  void record(std::chrono::nanoseconds took) noexcept {
    const int was = short_in_a_row_.load(std::memory_order_relaxed);
    short_in_a_row_.store(took < limit_ ? std::min(was + 1, kShortRun) : 0,
                          std::memory_order_relaxed);
  }

 private:
  std::chrono::nanoseconds limit_;
  std::atomic<int> short_in_a_row_{0};
};

// One FFmpeg object behind the lock its node's calls take, with the lane they run on when not
// inline, and the rule that picks.
template <class T>
struct Locked {
  template <class... Args>
  explicit Locked(Args&&... args) : value(std::forward<Args>(args)...) {}
  std::mutex mu;
  T value;
  CallPlacement placement;
  std::atomic<int> lane_calls{0};  // posted to the lane and not yet ended (or dropped)
  base::BlockingLane lane;
};

namespace detail {

// `fn(locked.value)`, with the lock held by the caller; its wall time goes to the placement
// rule, also when it throws.
template <class T, class F>
std::invoke_result_t<F&, T&> call_timed(Locked<T>& locked, F& fn) {
  struct Record {
    Locked<T>& locked;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Record() { locked.placement.record(std::chrono::steady_clock::now() - start); }
  } record{locked};
  return fn(locked.value);
}

// Counts a call posted to the lane until it has run (released before its caller learns the
// result, so the caller's next call sees nothing pending), or until the job that carries it is
// dropped unrun.
template <class T>
class LaneTicket {
 public:
  explicit LaneTicket(std::shared_ptr<Locked<T>> locked) : locked_(std::move(locked)) {
    locked_->lane_calls.fetch_add(1, std::memory_order_acq_rel);
  }
  LaneTicket(LaneTicket&& other) noexcept
      : locked_(std::move(other.locked_)), counted_(std::exchange(other.counted_, false)) {}
  LaneTicket& operator=(LaneTicket&&) = delete;
  ~LaneTicket() { release(); }
  void release() noexcept {
    if (std::exchange(counted_, false)) locked_->lane_calls.fetch_sub(1, std::memory_order_acq_rel);
  }
  Locked<T>& operator*() const { return *locked_; }

 private:
  std::shared_ptr<Locked<T>> locked_;
  bool counted_ = true;
};

}  // namespace detail

// Runs `fn` on the FFmpeg object under its lock, inline or on the lane as `locked->placement`
// says. A lane job owns its share of the object, so a caller that gives up (timeout) leaves it
// to finish safely; an inline call falls back to the lane when the lock is taken or a lane call
// is still pending, so the worker never waits for the lock and calls keep their order.
template <class T, class F>
node::Task<base::JoinResult<std::invoke_result_t<F&, T&>>> run_locked(
    std::shared_ptr<Locked<T>> locked, F fn) {
  using R = std::invoke_result_t<F&, T&>;
  if (locked->placement.run_inline() && locked->lane_calls.load(std::memory_order_acquire) == 0) {
    std::unique_lock lock(locked->mu, std::try_to_lock);
    if (lock.owns_lock()) {
      // What a lane job answers: the value, or the text of the exception that escaped.
      try {
        if constexpr (std::is_void_v<R>) {
          detail::call_timed(*locked, fn);
          co_return base::JoinResult<R>{};
        } else {
          co_return base::JoinResult<R>(detail::call_timed(*locked, fn));
        }
      } catch (const std::exception& e) {
        co_return std::unexpected(base::JoinError{base::JoinError::Kind::kFailed, e.what()});
      } catch (...) {
        co_return std::unexpected(
            base::JoinError{base::JoinError::Kind::kFailed, "unknown exception"});
      }
    }
  }
  base::BlockingLane& lane = locked->lane;
  auto job = base::spawn_blocking_on(
      lane, [ticket = detail::LaneTicket<T>(std::move(locked)), fn = std::move(fn)]() mutable {
        Locked<T>& l = *ticket;
        struct Done {
          detail::LaneTicket<T>& ticket;
          ~Done() { ticket.release(); }
        } done{ticket};
        std::lock_guard lock(l.mu);
        return detail::call_timed(l, fn);
      });
  co_return co_await job.join();
}

}  // namespace larkspindle::nodes::video
