#pragma once

// LoadableOutputSink: the runtime's OutputSink. A bounded queue (capacity 32) of byte vectors
// between a library's streaming call and the runtime task that drains it; the library pushes
// through one or more `OutputSink` objects (each holds a sending end) from any thread.
//
// A push that finds the queue full:
// - from inside the drainer's own poll of the library's future (see DrainScope): waiting there
//   could never end (the drainer is the caller), so the queued frames and this one go straight
//   to the drainer's consumer, in order, through the scope's DrainOverflow (the consumer's own
//   back-pressure then holds the library); without one, queued beyond the bound;
// - from a thread outside any runtime: waits for room;
// - from a multi-thread runtime worker: waits inside block_in_place, so the worker's other
//   tasks (the drainer among them) keep running;
// - from a current-thread runtime: refused at once (waiting would stall its only thread).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "larkspindle/abi/ffi_values.h"
#include "larkspindle/abi/node_abi.h"

namespace larkspindle::abi {

inline constexpr std::size_t kSinkQueueCapacity = 32;

// Refusals `push` answers to the library.
inline constexpr std::string_view kSinkReceiverClosed = "sink receiver closed";
inline constexpr std::string_view kSinkClosedDuringBlockingSend =
    "sink receiver closed during blocking send";
inline constexpr std::string_view kSinkFullOnCurrentThread =
    "sink full on non-multi-thread runtime; dropping frame";

class DrainOverflow;

// Thread safety: every operation may be called from any thread.
class LoadableOutputSink {
 public:
  // `signal` is notified on every push and when the last sending end goes.
  explicit LoadableOutputSink(WakeSignal signal) : signal_(std::move(signal)) {}

  // A new sending end as an OutputSink interface object (the library releases it).
  static LkOutputSink new_sender(const std::shared_ptr<LoadableOutputSink>& queue);

  // The push rules above; takes `data` in every case. Never throws.
  LkResultUnit push(LkByteVec data) noexcept;

  // ---- the receiving end (one task) ----
  std::optional<OwnedBytes> try_pop();
  // Every sending end released and nothing left queued.
  bool ended();
  // Pushes waiting for room right now.
  std::size_t blocked();
  // Later pushes fail, waiting ones wake and fail, queued frames are released.
  void close_receiver();

  std::size_t size();

 private:
  friend class DrainScope;
  void add_sender();
  void drop_sender();
  void wait_for_room(std::unique_lock<std::mutex>& lock);
  // Hands the queued frames and `frame` to `overflow` in order. Called with `lock` held.
  LkResultUnit overflow_to(DrainOverflow& overflow, OwnedBytes frame,
                           std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable room_;
  std::deque<OwnedBytes> items_;
  std::size_t senders_ = 0;
  std::size_t blocked_ = 0;
  bool closed_ = false;
  WakeSignal signal_;

  friend void sink_release_sender(void* obj) noexcept;
};

// Takes frames of a full queue while the library pushes from inside the drainer's own poll.
class DrainOverflow {
 public:
  virtual ~DrainOverflow() = default;
  // Hands one frame to the consumer; a failure text is answered to the library's push (and the
  // queue refuses every later push).
  virtual std::optional<std::string> deliver(OwnedBytes frame) = 0;
};

// Marks the calling thread as the drainer of `queue` while it polls the library's future.
class DrainScope {
 public:
  explicit DrainScope(const LoadableOutputSink* queue, DrainOverflow* overflow = nullptr);
  ~DrainScope();
  DrainScope(const DrainScope&) = delete;
  DrainScope& operator=(const DrainScope&) = delete;

  struct Draining {
    const LoadableOutputSink* queue = nullptr;
    DrainOverflow* overflow = nullptr;
  };

 private:
  Draining saved_;
};

// Answers for the library: success, or a failure carrying `text` (runtime-owned string).
LkResultUnit unit_ok() noexcept;
LkResultUnit unit_err(std::string_view text) noexcept;

}  // namespace larkspindle::abi
