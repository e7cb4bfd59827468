/*
 * A mutex-guarded frame queue is exposed to a library as a C table whose push entry leads to
 * `push`. Frames enter at the back there and leave at the front through `try_pop`, while
 * `overflow_to` bypasses the queue when the drainer itself is pushing. A thread-local record set
 * by `DrainScope` is how `push` recognises that case. Each sender object keeps the queue alive and
 * counts as one sender, and the stream has ended once that count is zero and the queue is empty.
 */
#include "larkspindle/abi/output_sink.h"

#include <utility>

#include "larkspindle/base/runtime.h"

namespace larkspindle::abi {
namespace {

// The queue whose library future the calling thread is polling right now.
thread_local DrainScope::Draining tl_draining{};

struct SenderObject {
  std::shared_ptr<LoadableOutputSink> queue;
};

LkResultUnit sender_push(const void* self, LkByteVec data) noexcept {
  return static_cast<const SenderObject*>(self)->queue->push(data);
}

constexpr uint64_t kSinkTypeId = 0x4C4B525453494E4Bull;

}  // namespace

// The count is lowered before the delete because the object may hold the last reference to the
// queue.
void sink_release_sender(void* obj) noexcept {
  auto* s = static_cast<SenderObject*>(obj);
  s->queue->drop_sender();
  delete s;
}

namespace {
const LkObjectOps kSinkOps = {kSinkTypeId, sink_release_sender, nullptr, nullptr, nullptr};
const LkBoxTable kSinkBox = {0xFull, &lk_node_abi_layout_records[LK_ABI_LAYOUT_INDEX_BOX],
                             kSinkTypeId, sink_release_sender};
// Entries 0, 1 and 2 (push).
const LkOutputSinkTable kSinkTable = {
    0x7ull, &lk_node_abi_layout_records[LK_ABI_LAYOUT_INDEX_OUTPUT_SINK_TABLE], &kSinkOps,
    sender_push};
}  // namespace

LkResultUnit unit_ok() noexcept {
  LkResultUnit r{};
  r.tag = LK_RESULT_OK;
  return r;
}

LkResultUnit unit_err(std::string_view text) noexcept {
  LkResultUnit r{};
  r.tag = LK_RESULT_ERR;
  try {
    r.payload.err = make_string(text);
  } catch (...) {  // NOLINT(bugprone-empty-catch): see below
    // Out of memory: the failure still reaches the library, without its text.
  }
  return r;
}

LkOutputSink LoadableOutputSink::new_sender(const std::shared_ptr<LoadableOutputSink>& queue) {
  queue->add_sender();
  return LkOutputSink{&kSinkTable, new SenderObject{queue}, &kSinkBox};
}

void LoadableOutputSink::add_sender() {
  std::lock_guard lock(mu_);
  ++senders_;
}

// Wakes the drainer on each release, so that it can check `ended` again even when no further frame
// arrives.
void LoadableOutputSink::drop_sender() {
  {
    std::lock_guard lock(mu_);
    --senders_;
  }
  signal_->notify_one();
}

LkResultUnit LoadableOutputSink::push(LkByteVec data) noexcept {
  try {
    // Ownership is taken before any check, so a refused frame is released when `frame` goes out of
    // scope.
    OwnedBytes frame(data);
    std::unique_lock lock(mu_);
    if (closed_) return unit_err(kSinkReceiverClosed);
    if (items_.size() >= kSinkQueueCapacity && tl_draining.queue == this &&
        tl_draining.overflow != nullptr) {
      return overflow_to(*tl_draining.overflow, std::move(frame), lock);
    }
    // The drainer's own thread without an overflow skips this block and appends anyway: with 32
    // frames queued, the new one becomes the 33rd.
    if (items_.size() >= kSinkQueueCapacity && tl_draining.queue != this) {
      switch (base::current_flavor()) {
        case base::RuntimeFlavor::kCurrentThread:
          return unit_err(kSinkFullOnCurrentThread);
        case base::RuntimeFlavor::kMultiThread:
          // The lambda locks `mu_` itself, so holding it here would deadlock.
          lock.unlock();
          base::block_in_place([&] {
            std::unique_lock inner(mu_);
            wait_for_room(inner);
          });
          lock.lock();
          break;
        case base::RuntimeFlavor::kNone:
          wait_for_room(lock);
          break;
      }
      // The wait ends on room or on closing, so `closed_` has to be read again before the frame is
      // queued.
      if (closed_) return unit_err(kSinkClosedDuringBlockingSend);
    }
    items_.push_back(std::move(frame));
    lock.unlock();
    signal_->notify_one();
    return unit_ok();
  } catch (...) {
    return unit_err("sink push failed: internal error");
  }
}

LkResultUnit LoadableOutputSink::overflow_to(DrainOverflow& overflow, OwnedBytes frame,
                                             std::unique_lock<std::mutex>& lock) {
  // Emptying the queue in one swap lets `deliver` run without the mutex. With 32 frames queued, 33
  // are delivered, the new one last.
  std::deque<OwnedBytes> queued;
  queued.swap(items_);
  lock.unlock();
  room_.notify_all();
  queued.push_back(std::move(frame));
  while (!queued.empty()) {
    OwnedBytes next = std::move(queued.front());
    queued.pop_front();
    if (std::optional<std::string> failure = overflow.deliver(std::move(next))) {
      // Frames still in `queued` are released on return, undelivered.
      close_receiver();
      return unit_err(*failure);
    }
  }
  return unit_ok();
}

void LoadableOutputSink::wait_for_room(std::unique_lock<std::mutex>& lock) {
  ++blocked_;
  // A drainer past the library's answer keeps draining while pushes are on their way.
  signal_->notify_one();
  room_.wait(lock, [&] { return closed_ || items_.size() < kSinkQueueCapacity; });
  --blocked_;
}

std::optional<OwnedBytes> LoadableOutputSink::try_pop() {
  std::unique_lock lock(mu_);
  if (items_.empty()) return std::nullopt;
  OwnedBytes out = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  room_.notify_one();
  return out;
}

bool LoadableOutputSink::ended() {
  std::lock_guard lock(mu_);
  return senders_ == 0 && items_.empty();
}

std::size_t LoadableOutputSink::blocked() {
  std::lock_guard lock(mu_);
  return blocked_;
}

std::size_t LoadableOutputSink::size() {
  std::lock_guard lock(mu_);
  return items_.size();
}

void LoadableOutputSink::close_receiver() {
  // Declared outside the locked block so that the frames' release functions run after the mutex is
  // free.
  std::deque<OwnedBytes> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(items_);
  }
  room_.notify_all();
}

// The previous record is saved and put back by the destructor, so scopes can nest on one thread.
DrainScope::DrainScope(const LoadableOutputSink* queue, DrainOverflow* overflow)
    : saved_(std::exchange(tl_draining, Draining{queue, overflow})) {}
DrainScope::~DrainScope() { tl_draining = saved_; }

}  // namespace larkspindle::abi
