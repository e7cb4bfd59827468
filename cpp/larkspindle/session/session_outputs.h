#pragma once
// The receiving side of a streaming session as a client holds it: its three output channels
// (audio, video, data), the closing signal, and the rules every client front end (the Python
// binding first of all) must follow when it hands outputs to callers that may give up.
//
// Contract:
// - Nothing is lost to a caller that gave up. A receive that has taken a value asks its caller
//   (the `KeepCheck`) whether it still wants it; when it does not, the value goes back to the
//   front of its kind and the next receive of that kind gets it first, in the original order.
// - recv_any takes audio before video before data when several are ready (kept values first).
// - Closing is raised once (raise_closing). From then on pending and new receives give up and
//   resolve to nothing; finish_close drains the channels until the session has ended, bounded
//   by a deadline, and then empties every kind.
// - Each kind sits behind its own asynchronous mutex, so one task may drain audio while another
//   drains data. The try_* calls never wait: they report kBusy when another operation holds
//   the kind, so a caller can fall back to the awaiting form without overtaking it.
// - Thread-safe: any worker or thread may call; the awaiting calls suspend, never block.

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/base/task.h"
#include "larkspindle/base/time.h"
#include "larkspindle/base/watch.h"
#include "larkspindle/session/session_router.h"
#include "larkspindle/types/runtime_data.h"

namespace larkspindle::session {

// Asked once a receive holds a value: true when its caller still takes it. A caller that
// cancelled meanwhile answers false and the value is kept for the next receive.
using KeepCheck = std::function<bool()>;

// Values taken for a caller that had gone, handed out first by the next receive.
template <class T>
class PutBack {
 public:
  bool empty() const { return kept_.empty(); }
  void clear() { kept_.clear(); }
  std::optional<T> take() {
    if (kept_.empty()) return std::nullopt;
    T value = std::move(kept_.front());
    kept_.pop_front();
    return value;
  }
  // The value for the caller when `keep()` says it still waits; else kept (in front) and none.
  std::optional<T> hand_over(T value, const KeepCheck& keep) {
    if (!keep || keep()) return value;
    kept_.push_front(std::move(value));
    return std::nullopt;
  }

 private:
  std::deque<T> kept_;
};

enum class OutputKind : std::size_t { kAudio = 0, kVideo = 1, kData = 2 };
inline constexpr std::size_t kOutputKinds = 3;
// "audio", "video", "data".
const char* output_kind_name(OutputKind kind);

class SessionOutputs {
 public:
  // What a non-waiting take found.
  enum class Found {
    kValue,  // a value (in `value`)
    kEmpty,  // nothing now; more may come
    kEnded,  // nothing will ever come (the channel ended, or closing is raised)
    kBusy,   // another operation holds the kind: use the awaiting form
  };
  struct Take {
    Found found = Found::kEmpty;
    OutputKind kind = OutputKind::kAudio;
    std::optional<types::RuntimeData> value;
  };

  // Takes the session's receivers; they notify this object when a value arrives or a channel
  // ends.
  explicit SessionOutputs(OutputReceivers receivers);
  SessionOutputs(const SessionOutputs&) = delete;
  SessionOutputs& operator=(const SessionOutputs&) = delete;

  // The next value of one kind, or none once its channel ended, closing was raised, or the
  // caller declined the value (then it is kept).
  base::Task<std::optional<types::RuntimeData>> recv(OutputKind kind, KeepCheck keep);
  // The next value of any kind (audio, then video, then data), or none once every channel
  // ended, closing was raised, or the caller declined the value.
  base::Task<std::optional<std::pair<OutputKind, types::RuntimeData>>> recv_any(KeepCheck keep);

  // recv without waiting: a kept value or one buffered now.
  Take try_take(OutputKind kind);
  // recv_any without waiting.
  Take try_take_any();
  // A buffered value of one kind or none; never reports the end, ignores closing (a plain peek).
  std::optional<types::RuntimeData> try_recv(OutputKind kind);

  // Raised once; pending receives give up. Also wakes watchers of closing_watch().
  void raise_closing();
  bool closing() const { return closing_rx_.get(); }
  // A receiver of the closing flag (true once raised), for operations outside this object
  // (sends) that must give up on close too.
  base::WatchReceiver<bool> closing_watch() const { return closing_rx_; }

  // After raise_closing and the session's shutdown: with `drain`, discards outputs until every
  // channel has ended (the session has then routed what was in flight and let go of its
  // senders) or `deadline` passes; then empties every kind. All three channels are drained
  // together: the router may be stuck on a full channel that is not being drained yet.
  base::Task<void> finish_close(base::MonoTime deadline, bool drain);

 private:
  struct Slot {
    std::optional<base::Receiver<types::RuntimeData>> rx;  // none once its channel ended
    PutBack<types::RuntimeData> kept;
    void clear() {
      rx.reset();
      kept.clear();
    }
  };
  using SlotGuard = base::MutexGuard<Slot>;

  // The non-waiting step shared by try_take and the awaiting receives. REQUIRES: the kind's lock.
  Take take_locked(Slot& slot, OutputKind kind);
  base::Task<void> drain_to_end(std::array<Slot*, kOutputKinds> slots);

  std::array<base::Mutex<Slot>, kOutputKinds> slots_;
  base::WatchSender<bool> closing_tx_;
  base::WatchReceiver<bool> closing_rx_;  // never waited on itself: copies are
  // Told when a channel gets a value or ends and when closing is raised: one wait covers all.
  std::shared_ptr<base::Notify> ready_ = std::make_shared<base::Notify>();
};

}  // namespace larkspindle::session
