/*
 * Hands out a session's audio, video and data outputs from three separately locked slots, each
 * pairing a channel receiver with values that earlier callers declined. Takes look at the declined
 * values first, then at the channel. The waiting loops share one notifier: they arm a waiter,
 * inspect the slots and sleep only when nothing was found, keeping their locks meanwhile. Code
 * that needs all three slots locks them in index order, so two such tasks cannot deadlock.
 */
#include "larkspindle/session/session_outputs.h"

namespace larkspindle::session {

using types::RuntimeData;

namespace {
constexpr std::array<const char*, kOutputKinds> kKindNames = {"audio", "video", "data"};
constexpr std::array<OutputKind, kOutputKinds> kKinds = {OutputKind::kAudio, OutputKind::kVideo,
                                                         OutputKind::kData};
std::size_t index_of(OutputKind kind) { return static_cast<std::size_t>(kind); }
}  // namespace

const char* output_kind_name(OutputKind kind) { return kKindNames[index_of(kind)]; }

SessionOutputs::SessionOutputs(OutputReceivers receivers) {
  auto [tx, rx] = base::watch<bool>(false);
  closing_tx_ = std::move(tx);
  closing_rx_ = std::move(rx);
  receivers.audio.notify_on_ready(ready_);
  receivers.video.notify_on_ready(ready_);
  receivers.data.notify_on_ready(ready_);
  // Nobody else holds the locks yet.
  slots_[0].try_lock().value()->rx.emplace(std::move(receivers.audio));
  slots_[1].try_lock().value()->rx.emplace(std::move(receivers.video));
  slots_[2].try_lock().value()->rx.emplace(std::move(receivers.data));
}

void SessionOutputs::raise_closing() {
  // The flag is set before the wake-up because a woken receive reads closing() again from the top
  // of its loop; woken first, it could still see false and go back to sleep.
  closing_tx_.send(true);
  ready_->notify_waiters();
}

SessionOutputs::Take SessionOutputs::take_locked(Slot& slot, OutputKind kind) {
  Take t;
  t.kind = kind;
  if (closing()) {
    slot.clear();
    t.found = Found::kEnded;
    return t;
  }
  // Checked before rx, since a kept value can outlive its channel: the slot then yields that
  // value, and kEnded only on the next take.
  if (auto kept = slot.kept.take()) {
    t.found = Found::kValue;
    t.value = std::move(kept);
    return t;
  }
  if (!slot.rx) {
    t.found = Found::kEnded;
    return t;
  }
  auto ready = slot.rx->try_recv();
  if (ready) {
    t.found = Found::kValue;
    t.value.emplace(std::move(*ready));
    return t;
  }
  if (ready.error() == base::TryRecvError::kDisconnected) {
    slot.rx.reset();  // the channel ended: the slot stays empty from now on
    t.found = Found::kEnded;
  }
  return t;
}

SessionOutputs::Take SessionOutputs::try_take(OutputKind kind) {
  auto guard = slots_[index_of(kind)].try_lock();
  if (!guard) return Take{Found::kBusy, kind, std::nullopt};
  return take_locked(**guard, kind);
}

SessionOutputs::Take SessionOutputs::try_take_any() {
  auto audio = slots_[0].try_lock();
  auto video = audio ? slots_[1].try_lock() : std::nullopt;
  auto data = video ? slots_[2].try_lock() : std::nullopt;
  if (!data) return Take{Found::kBusy, OutputKind::kAudio, std::nullopt};
  std::array<Slot*, kOutputKinds> slots = {&**audio, &**video, &**data};
  bool all_ended = true;
  for (OutputKind kind : kKinds) {
    Take t = take_locked(*slots[index_of(kind)], kind);
    if (t.found == Found::kValue) return t;
    // One open channel is enough for kEmpty: with audio and data ended and video merely empty, the
    // result is kEmpty, not kEnded.
    all_ended = all_ended && t.found == Found::kEnded;
  }
  return Take{all_ended ? Found::kEnded : Found::kEmpty, OutputKind::kAudio, std::nullopt};
}

std::optional<RuntimeData> SessionOutputs::try_recv(OutputKind kind) {
  auto guard = slots_[index_of(kind)].try_lock();
  if (!guard) return std::nullopt;  // busy: a receive or close holds it
  Slot& slot = **guard;
  if (auto kept = slot.kept.take()) return kept;
  if (!slot.rx) return std::nullopt;
  auto ready = slot.rx->try_recv();
  if (ready) return std::move(*ready);
  if (ready.error() == base::TryRecvError::kDisconnected) slot.rx.reset();
  return std::nullopt;
}

base::Task<std::optional<RuntimeData>> SessionOutputs::recv(OutputKind kind, KeepCheck keep) {
  auto guard = co_await slots_[index_of(kind)].lock();
  Slot& slot = *guard;
  for (;;) {
    base::Notify::Waiter armed(*ready_);  // from here on nothing is missed
    Take t = take_locked(slot, kind);
    if (t.found == Found::kEnded) co_return std::nullopt;
    // If "a" is declined while "b" is still in the channel, "a" goes to the front of kept and this
    // call returns none; the next receive gets "a", the one after it "b".
    if (t.found == Found::kValue) co_return slot.kept.hand_over(std::move(*t.value), keep);
    co_await armed.wait();
  }
}

base::Task<std::optional<std::pair<OutputKind, RuntimeData>>> SessionOutputs::recv_any(
    KeepCheck keep) {
  auto audio = co_await slots_[0].lock();
  auto video = co_await slots_[1].lock();
  auto data = co_await slots_[2].lock();
  std::array<Slot*, kOutputKinds> slots = {&*audio, &*video, &*data};
  for (;;) {
    base::Notify::Waiter armed(*ready_);  // from here on nothing is missed
    if (closing()) {
      for (Slot* slot : slots) slot->clear();
      co_return std::nullopt;
    }
    // Kept values of every kind come before anything still in a channel.
    for (OutputKind kind : kKinds) {
      Slot& slot = *slots[index_of(kind)];
      if (auto kept = slot.kept.take()) {
        auto value = slot.kept.hand_over(std::move(*kept), keep);
        // A refusal ends the whole call instead of trying the next kind, since the same caller
        // would be asked again.
        if (!value) co_return std::nullopt;
        co_return std::pair(kind, std::move(*value));
      }
    }
    // Stays false only when no slot has a receiver left, so waiting could bring no further value.
    bool any = false;
    for (OutputKind kind : kKinds) {
      Slot& slot = *slots[index_of(kind)];
      if (!slot.rx) continue;
      auto ready = slot.rx->try_recv();
      if (ready) {
        auto value = slot.kept.hand_over(std::move(*ready), keep);
        if (!value) co_return std::nullopt;
        co_return std::pair(kind, std::move(*value));
      }
      if (ready.error() == base::TryRecvError::kDisconnected) {
        slot.rx.reset();
      } else {
        any = true;
      }
    }
    if (!any) co_return std::nullopt;
    co_await armed.wait();  // a value, an end or the close; looked at from the top
  }
}

base::Task<void> SessionOutputs::drain_to_end(std::array<Slot*, kOutputKinds> slots) {
  for (;;) {
    base::Notify::Waiter armed(*ready_);  // from here on nothing is missed
    bool any = false;
    for (Slot* slot : slots) {
      if (!slot->rx) continue;
      // Reads until the channel reports empty or disconnected, so a sender waiting for room can go
      // on before this task sleeps.
      for (;;) {
        auto ready = slot->rx->try_recv();
        if (ready) continue;  // discarded
        if (ready.error() == base::TryRecvError::kDisconnected) slot->rx.reset();
        break;
      }
      any = any || slot->rx.has_value();
    }
    if (!any) co_return;
    co_await armed.wait();
  }
}

base::Task<void> SessionOutputs::finish_close(base::MonoTime deadline, bool drain) {
  // The deadline does not cover these locks: a pending receive holds its slot while it waits, and
  // raise_closing is what makes it let go.
  auto audio = co_await slots_[0].lock();
  auto video = co_await slots_[1].lock();
  auto data = co_await slots_[2].lock();
  std::array<Slot*, kOutputKinds> slots = {&*audio, &*video, &*data};
  if (drain) (void)co_await base::timeout_at(deadline, drain_to_end(slots));
  // Runs after a timeout too; dropping the receivers is what makes later sends fail when the
  // session is still alive.
  for (Slot* slot : slots) slot->clear();
}

}  // namespace larkspindle::session
