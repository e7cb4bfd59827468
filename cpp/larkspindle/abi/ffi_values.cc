/*
 * Builds the byte vectors, strings and wakers that cross the node ABI, each carrying a pointer to
 * a static table of the functions that manage it. A holder releases a value through that table, so
 * memory from malloc here goes back to free here. A waker starts with one reference, clones add
 * more, and the drop that removes the last one deletes it.
 */
#include "larkspindle/abi/ffi_values.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace larkspindle::abi {
namespace {

// Type identities of the runtime's own owner tables ("LKRT" + kind).
constexpr uint64_t kRuntimeVecTypeId = 0x4C4B525456454331ull;

void runtime_vec_release(LkByteVec* vec) noexcept {
  if (vec == nullptr) return;
  std::free(vec->data);
  *vec = LkByteVec{};
}

uint8_t runtime_vec_grow(LkByteVec* vec, uint64_t additional) noexcept {
  if (vec == nullptr) return 0;
  // Relies on len not exceeding cap, since the unsigned difference would otherwise wrap and report
  // room that is not there.
  if (vec->cap - vec->len >= additional) return 1;
  uint64_t want = vec->len + additional;
  if (want < vec->len) return 0;  // overflow
  // Growth is to the exact need: len 10, cap 12 and additional 5 give cap 15. If realloc fails,
  // the old block stays valid and vec is unchanged.
  void* p = std::realloc(vec->data, want == 0 ? 1 : want);
  if (p == nullptr) return 0;
  vec->data = static_cast<uint8_t*>(p);
  vec->cap = want;
  return 1;
}

void runtime_vec_shrink(LkByteVec* vec) noexcept {
  // An empty vector keeps its block, since realloc to size zero may free it and return null.
  if (vec == nullptr || vec->cap == vec->len || vec->len == 0) return;
  if (void* p = std::realloc(vec->data, vec->len)) {
    vec->data = static_cast<uint8_t*>(p);
    vec->cap = vec->len;
  }
}

const LkVecOwner kRuntimeVecOwner = {kRuntimeVecTypeId, runtime_vec_release, runtime_vec_grow,
                                     runtime_vec_shrink};

// ---- wakers ----

struct RuntimeWaker {
  LkWaker base;  // first: the library sees only this
  std::atomic<uint64_t> refs;
  WakeSignal signal;
};

RuntimeWaker* as_runtime(const LkWaker* w) {
  // Valid only while base is the first member, which the static_assert below enforces.
  return const_cast<RuntimeWaker*>(reinterpret_cast<const RuntimeWaker*>(w));
}

LkWaker* waker_clone(const LkWaker* w) noexcept {
  // Relaxed is enough because the caller already holds a reference, so the count cannot reach zero
  // meanwhile.
  as_runtime(w)->refs.fetch_add(1, std::memory_order_relaxed);
  return const_cast<LkWaker*>(w);
}
void waker_drop(LkWaker* w) noexcept {
  if (w == nullptr) return;
  RuntimeWaker* rw = as_runtime(w);
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acq_rel order makes other threads' earlier use of the waker happen before the delete.
  if (rw->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete rw;
}
void waker_wake_by_ref(const LkWaker* w) noexcept {
  try {
    as_runtime(w)->signal->notify_one();
  } catch (...) {  // NOLINT(bugprone-empty-catch): see below
    // Nothing may unwind into the library; a lost wake-up here could only come from an
    // allocation failure inside the lock, which the next push or poll recovers from.
  }
}
void waker_wake(LkWaker* w) noexcept {
  waker_wake_by_ref(w);
  // Waking by value consumes the caller's reference, unlike waker_wake_by_ref.
  waker_drop(w);
}

const LkWakerTable kRuntimeWakerTable = {waker_clone, waker_wake, waker_wake_by_ref, waker_drop};

}  // namespace

static_assert(offsetof(RuntimeWaker, base) == 0);

LkByteVec make_byte_vec(std::span<const uint8_t> bytes) {
  // An empty span leaves data null but still sets the owner, so the vector can grow later: realloc
  // of null acts as malloc.
  LkByteVec v{nullptr, 0, 0, &kRuntimeVecOwner};
  if (!bytes.empty()) {
    v.data = static_cast<uint8_t*>(std::malloc(bytes.size()));
    if (v.data == nullptr) throw std::bad_alloc();
    std::memcpy(v.data, bytes.data(), bytes.size());
    v.len = v.cap = bytes.size();
  }
  return v;
}

LkString make_string(std::string_view text) {
  return LkString{make_byte_vec({reinterpret_cast<const uint8_t*>(text.data()), text.size()})};
}

void release_vec(LkByteVec& vec) noexcept {
  if (vec.owner != nullptr && vec.owner->release != nullptr) vec.owner->release(&vec);
  // Clearing the owner turns a second release into a no-op, whatever the callback left in the
  // value.
  vec = LkByteVec{};
}
void release_string(LkString& text) noexcept { release_vec(text.bytes); }
void release_list(LkByteVecList& list) noexcept {
  if (list.owner != nullptr && list.owner->release != nullptr) list.owner->release(&list);
  list = LkByteVecList{};
}
void release_list(LkFactoryList& list) noexcept {
  if (list.owner != nullptr && list.owner->release != nullptr) list.owner->release(&list);
  list = LkFactoryList{};
}
void release_object(void* obj, const LkBoxTable* box) noexcept {
  if (box != nullptr && box->release != nullptr) box->release(obj);
}

std::string take_string(LkString& text) {
  // Copied before the release because the view points into the memory about to be freed.
  std::string out(view(text.bytes));
  release_string(text);
  return out;
}

LkWaker* new_waker(WakeSignal signal) {
  auto* w = new RuntimeWaker{LkWaker{&kRuntimeWakerTable}, {1}, std::move(signal)};
  return &w->base;
}

void drop_waker(LkWaker* waker) noexcept { waker_drop(waker); }

}  // namespace larkspindle::abi
