#pragma once

// select: race two or more tasks; the first to finish wins, the others are cancelled.
//
//   auto r = co_await select(rx.recv(), sleep(50ms));
//   if (r.index() == 0) { auto value = std::get<0>(r); ... }
//
// - The result is a std::variant whose index is the winning argument's position; a `void` task
//   gives std::monostate.
// - `select` is biased: branches are started in argument order, each running until its first
//   suspension before the next one starts, and a branch that finishes without suspending wins
//   before later ones start (those are then never run). So when several are ready at once, the
//   first in argument order wins. `select_fair` does the same from a random starting branch.
// - Losers are cancelled and select returns only after every started branch has ended, so a
//   branch may safely refer to the caller's locals. A branch that ignores cancellation (a long
//   synchronous loop) delays select until it ends.
// - The waiting primitives of base/ are cancel-safe: a losing `recv` leaves its value in the
//   channel, a losing `acquire`/`lock` takes nothing. A losing `send` that had already placed its
//   value keeps it placed (the value is delivered; only the outcome is discarded).
// - An exception escaping the winning branch is rethrown by select; exceptions of losers are
//   discarded. When the task calling select is itself cancelled, every branch is cancelled and
//   select throws the cancellation after they have ended (unless one had already won).
// REQUIRES: called from a task (uses the calling task's executor for the branches).

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "larkspindle/base/task.h"

namespace larkspindle::base {

template <class... Ts>
using SelectResult = std::variant<VoidToMonostate<Ts>...>;

namespace detail {

// A random index in [0, n), from a per-thread generator.
std::size_t select_random_start(std::size_t n) noexcept;

template <class... Ts>
class SelectState final : public WaitOwner {
 public:
  static constexpr std::size_t kCount = sizeof...(Ts);

  template <std::size_t I, class V>
  void win(V&& value) {
    {
      std::lock_guard lock(mutex_);
      if (decided_) return;
      decided_ = true;
      result_.emplace(std::in_place_index<I>, std::forward<V>(value));
    }
    cancel_others(I);
  }
  void fail(std::size_t index, std::exception_ptr e) {
    {
      std::lock_guard lock(mutex_);
      if (decided_) return;
      // A cancelled branch does not decide the race: it lost, or select itself is being
      // cancelled (then every branch ends this way and select rethrows the cancellation).
      if (is_cancellation(e)) return;
      decided_ = true;
      error_ = std::move(e);
    }
    cancel_others(index);
  }
  void started(std::size_t index) {
    std::lock_guard lock(mutex_);
    ++running_;
    started_[index] = true;
  }
  void branch_done(std::size_t index) {
    WaitNode* wake = nullptr;
    {
      std::lock_guard lock(mutex_);
      finished_[index] = true;
      if (--running_ == 0 && parent_ != nullptr && parent_->linked_) {
        parents_.remove(parent_);
        wake = parent_;
      }
    }
    if (wake != nullptr) wake->wake({});
  }
  bool decided() {
    std::lock_guard lock(mutex_);
    return decided_;
  }
  // Emits a cancellation on every started, unfinished branch except `except`.
  void cancel_others(std::size_t except) {
    std::array<bool, kCount> targets{};
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < kCount; ++i)
        targets[i] = i != except && started_[i] && !finished_[i];
    }
    for (std::size_t i = 0; i < kCount; ++i)
      if (targets[i]) signals_[i].emit(asio::cancellation_type::terminal);
  }

  // The waiting caller is cancelled: pass it on to the branches, keep waiting for them.
  bool cancel_wait(WaitNode&) noexcept override {
    cancel_others(kCount);
    return false;
  }

  Task<SelectResult<Ts...>> wait_all() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) cancel_others(kCount);
    bool all_ended = false;
    {
      std::lock_guard lock(mutex_);
      all_ended = running_ == 0;
    }
    // Branches that all finished without suspending (a call that answers at once under a
    // timeout) need no parking, and so no trip through the scheduler.
    if (!all_ended) {
      CoroWaitNode node;
      co_await park(*this, node, [this, &node] {
        std::lock_guard lock(mutex_);
        if (running_ == 0) return false;
        parent_ = &node;
        parents_.push_back(&node);
        return true;
      });
    }
    std::lock_guard lock(mutex_);
    parent_ = nullptr;
    if (error_) std::rethrow_exception(error_);
    if (!result_) throw_cancelled();
    co_return std::move(*result_);
  }

  std::array<asio::cancellation_signal, kCount> signals_;

 private:
  std::mutex mutex_;
  bool decided_ = false;
  std::size_t running_ = 0;
  std::array<bool, kCount> started_{};
  std::array<bool, kCount> finished_{};
  std::optional<SelectResult<Ts...>> result_;
  std::exception_ptr error_;
  WaitNode* parent_ = nullptr;
  WaitList parents_;
};

template <std::size_t I, class T, class State>
Task<void> select_branch(std::shared_ptr<State> state, Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->template win<I>(std::monostate{});
    } else {
      state->template win<I>(co_await std::move(task));
    }
  } catch (...) {
    state->fail(I, std::current_exception());
  }
  state->branch_done(I);
}

template <class... Ts, std::size_t... Is>
Task<SelectResult<Ts...>> select_impl(bool fair, std::index_sequence<Is...>, Task<Ts>... tasks) {
  using State = SelectState<Ts...>;
  constexpr std::size_t n = sizeof...(Ts);
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>();
  std::tuple<Task<Ts>...> pending(std::move(tasks)...);
  std::array<void (*)(Executor&, std::shared_ptr<State>&, std::tuple<Task<Ts>...>&), n> starters{
      [](Executor& ex, std::shared_ptr<State>& st, std::tuple<Task<Ts>...>& ts) {
        st->started(Is);
        asio::co_spawn(ex,
                       select_branch<Is, std::tuple_element_t<Is, std::tuple<Ts...>>>(
                           st, std::move(std::get<Is>(ts))),
                       // The completion keeps the state (which owns the signal the branch's
                       // cancellation state lives in) alive until Asio is done with the branch.
                       asio::bind_cancellation_slot(st->signals_[Is].slot(),
                                                    [keep = st](const std::exception_ptr&) {}));
      }...};
  std::size_t first = fair ? select_random_start(n) : 0;
  // The caller's own cancellation must not unwind this frame while branches still run: the
  // wait below handles it (see SelectState::cancel_wait), so switch off the automatic throw.
  bool throw_before = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  for (std::size_t k = 0; k < n; ++k) {
    if (state->decided()) break;
    starters[(first + k) % n](executor, state, pending);
  }
  std::exception_ptr failure;
  std::optional<SelectResult<Ts...>> out;
  try {
    out.emplace(co_await state->wait_all());
  } catch (...) {
    failure = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(throw_before);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*out);
}

}  // namespace detail

template <class... Ts>
requires(sizeof...(Ts) >= 2) Task<SelectResult<Ts...>> select(Task<Ts>... tasks) {
  return detail::select_impl<Ts...>(false, std::index_sequence_for<Ts...>{}, std::move(tasks)...);
}

template <class... Ts>
requires(sizeof...(Ts) >= 2) Task<SelectResult<Ts...>> select_fair(Task<Ts>... tasks) {
  return detail::select_impl<Ts...>(true, std::index_sequence_for<Ts...>{}, std::move(tasks)...);
}

}  // namespace larkspindle::base
