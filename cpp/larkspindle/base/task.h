#pragma once

// Tasks and the parking machinery every asynchronous primitive of base/ is built on.
//
// A `Task<T>` is an Asio awaitable. Cancellation follows Asio's per-operation model: a task is
// cancelled by emitting on the cancellation slot it was spawned with (JoinHandle::abort, a lost
// select or timeout race). Every waiting operation of base/ (channel send/recv, acquire, lock,
// notified, sleep, join) listens on that slot, so a parked task stops at once; a task that is
// running is stopped at its next `co_await`. Inside the task the stop shows as an
// `asio::system_error` carrying `asio::error::operation_aborted`; it never leaves the task:
// JoinHandle, select and timeout turn it into a value.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace larkspindle::base {

// A `Task<T>` (or any awaitable a call returns) is awaited from a named local, and its
// arguments are moved in from named locals, in two steps:
//
//   auto preparing = prepare_manifest(std::move(manifest));
//   Result<ManifestPtr> prepared = co_await std::move(preparing);
//
// rather than `co_await prepare_manifest(make_manifest())`. g++ 12 may destroy the temporaries
// of a co_await expression (the awaitable itself, argument objects built in the call) twice. A
// named local is destroyed once, at the end of its scope; a temporary that was only moved from
// is empty, so its second destruction is harmless. A temporary that still owns something (a
// shared pointer, a callback) would be freed twice. Every awaited call whose awaitable or
// arguments own anything is written this way.
template <class T = void>
using Task = asio::awaitable<T>;

// The executor tasks run on: one runtime worker's io_context, or a current-thread runtime's.
using Executor = asio::any_io_executor;

// `void` as a value type, for results of tasks that return nothing (select, timeout).
template <class T>
using VoidToMonostate = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// True when `e` is the exception that unwinds a cancelled task.
bool is_cancellation(const std::exception_ptr& e) noexcept;

// Throws the exception that unwinds a cancelled task.
[[noreturn]] void throw_cancelled();

// Throws the cancellation when the calling task has been asked to stop. Primitives call it after
// being woken and before consuming anything, so a cancelled waiter takes nothing. (An awaitable
// itself, so awaiting it in a cancelled task throws at once.)
inline Task<void> throw_if_cancel_requested() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw_cancelled();
}

// The same check without a coroutine frame, for hot paths:
//   LK_THROW_IF_CANCELLED();
#define LK_THROW_IF_CANCELLED()                                             \
  do {                                                                      \
    auto lk_cancel_state_ = co_await ::asio::this_coro::cancellation_state; \
    if (lk_cancel_state_.cancelled() != ::asio::cancellation_type::none)    \
      ::larkspindle::base::throw_cancelled();                               \
  } while (false)

namespace detail {

// A parked waiter: a coroutine suspended in `park`, or a foreign thread blocked in a
// `ThreadWaitNode`. Primitives link nodes into a `WaitList` under their own lock; whoever unlinks
// a node owns the right to wake it, exactly once, after setting `status_`. `wake` must be called
// without the primitive's lock held: it only posts (coroutines) or signals (threads).
class WaitNode {
 public:
  virtual ~WaitNode() = default;
  // `ec` is operation_aborted when the wait was cancelled, success otherwise.
  virtual void wake(std::error_code ec) = 0;

  // Primitive-defined outcome, written by the waker before `wake` (e.g. granted / closed).
  int status_ = 0;
  // Primitive-defined payload: the value a sender offers, the permits an acquirer wants.
  void* payload_ = nullptr;
  std::size_t amount_ = 0;

  // Links, touched only under the owning primitive's lock.
  WaitNode* prev_ = nullptr;
  WaitNode* next_ = nullptr;
  bool linked_ = false;
};

// Intrusive FIFO of waiters. Not thread-safe: the owning primitive's lock guards it.
class WaitList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  WaitNode* front() const noexcept { return head_; }
  // Walks the list: for tests and diagnostics, not for hot paths.
  std::size_t size() const noexcept {
    std::size_t n = 0;
    for (const WaitNode* w = head_; w != nullptr; w = w->next_) ++n;
    return n;
  }
  void push_back(WaitNode* n) noexcept {
    n->prev_ = tail_;
    n->next_ = nullptr;
    if (tail_ != nullptr) {
      tail_->next_ = n;
    } else {
      head_ = n;
    }
    tail_ = n;
    n->linked_ = true;
  }
  void remove(WaitNode* n) noexcept {
    if (n->prev_ != nullptr) {
      n->prev_->next_ = n->next_;
    } else {
      head_ = n->next_;
    }
    if (n->next_ != nullptr) {
      n->next_->prev_ = n->prev_;
    } else {
      tail_ = n->prev_;
    }
    n->prev_ = n->next_ = nullptr;
    n->linked_ = false;
  }
  WaitNode* pop_front() noexcept {
    WaitNode* n = head_;
    if (n != nullptr) remove(n);
    return n;
  }
  // Moves every node out (in order) into a new list, leaving this one empty. The nodes count as
  // unlinked from here on: each is about to be woken, so a cancellation that comes meanwhile must
  // find it gone (cancel_wait answers false and the waiter waits for its wake-up) instead of
  // unlinking it from the owner's list, which no longer holds it, while the taker still walks it.
  WaitList take_all() noexcept {
    WaitList out;
    out.head_ = std::exchange(head_, nullptr);
    out.tail_ = std::exchange(tail_, nullptr);
    out.mark_taken();
    return out;
  }
  // Marks every node of this list as taken out of its owner's list (unlinked, as take_all
  // does): for a list of nodes gathered one by one to be woken once the owner's lock is let go.
  void mark_taken() noexcept {
    for (WaitNode* n = head_; n != nullptr; n = n->next_) n->linked_ = false;
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// The primitive side of cancellation: removes `node` if it is still linked (under the
// primitive's lock) and answers whether it did; only then does the waiter end as cancelled.
class WaitOwner {
 public:
  virtual bool cancel_wait(WaitNode& node) noexcept = 0;

 protected:
  ~WaitOwner() = default;
};

// A coroutine parked through `park`. It lives in the parked coroutine's frame, which cannot go
// away before the completion handler it holds has been invoked.
class CoroWaitNode final : public WaitNode {
 public:
  void wake(std::error_code ec) override {
    // Always post (never resume inline): the waker may be another coroutine in the middle of
    // its own step, or a foreign thread.
    asio::post(executor_, [h = std::move(handler_), ec]() mutable { h(ec); });
  }

  Executor executor_;
  std::move_only_function<void(std::error_code)> handler_;
};

// A foreign (non-runtime) thread blocked on a primitive.
class ThreadWaitNode final : public WaitNode {
 public:
  void wake(std::error_code ec) override {
    // Notify under the lock so the waiter cannot return (and destroy this node) before the
    // waker has stopped touching it.
    std::lock_guard lock(mutex_);
    done_ = true;
    cancelled_ = static_cast<bool>(ec);
    cv_.notify_one();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool cancelled_ = false;
};

struct ParkCancelHandler {
  WaitOwner* owner;
  WaitNode* node;
  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    if (owner->cancel_wait(*node)) node->wake(asio::error::operation_aborted);
  }
};

// Parks the calling coroutine on `node` until a waker calls `node.wake()`.
// `arm()` runs exactly once, from inside the suspension: it takes the owner's lock and either
// links `node` into the owner's wait list and returns true, or returns false when waiting is no
// longer needed (the coroutine then resumes at once, through a post). When the coroutine is
// cancelled while linked, the owner unlinks it (`cancel_wait`) and `park` throws
// operation_aborted. A node that was already unlinked by a waker is not cancelled: its outcome
// (status_) stands and the caller decides what a late cancellation means.
template <class Arm>
Task<void> park(WaitOwner& owner, CoroWaitNode& node, Arm arm) {
  // Not a coroutine itself: the awaitable returned by async_initiate is awaited directly by the
  // caller, which saves a frame per wait on the hot path.
  auto init = [&owner, &node, arm = std::move(arm)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    node.executor_ = asio::get_associated_executor(handler);
    node.handler_ = std::move(handler);
    if (slot.is_connected()) slot.template emplace<ParkCancelHandler>(&owner, &node);
    if (!arm()) {
      if (slot.is_connected()) slot.clear();
      node.wake({});
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      std::move(init), asio::use_awaitable);
}

}  // namespace detail
}  // namespace larkspindle::base
