/*
 * Turns ordinary C++ node classes into the C tables, boxes and futures that the runtime calls.
 * `LK_DEFINE_NODE_PLUGIN` publishes a header whose init function leads to the factory list; a
 * factory's create wraps a node in a `NodeBox`, and `NodeTable` forwards the runtime's calls to
 * it. Operation results pass through `run_op` into a shared `AsyncState`, which `poll_async` reads
 * and a `Completer` may fill later from another thread. Buffers crossing the boundary carry their
 * own release function, so each side frees memory through the owner that came with it.
 */
#pragma once

// A small C++ layer over node_abi.h for writing node libraries. Header-only and independent of
// the runtime's own libraries: a plugin includes this and nothing else of larkspindle.
//
//   struct Echo {
//     sdk::Result<sdk::Bytes> process(sdk::Bytes in) { return in; }
//   };
//   std::vector<sdk::FactoryDef> factories() {
//     return {sdk::node_factory<Echo>("echo", [](std::string_view params) {
//       return sdk::Result<std::unique_ptr<Echo>>(std::make_unique<Echo>());
//     })};
//   }
//   LK_DEFINE_NODE_PLUGIN(factories)
//
// A node class needs `process`; it may add `process_multi`, `process_streaming`, `initialize`
// and `flush` (end of stream: push what the node still holds through the sink, answer how many),
// and only the operations it defines are announced in its table's mask. Each
// operation answers either its Result directly or an `Async` of it (for work that completes
// later, from any thread, through a `Completer`). An exception escaping an operation never
// crosses into the runtime: the call's future answers "panicked".
//
// Overridable before including: LK_SDK_INTERFACE_VERSION (the version text announced) and
// LK_SDK_LAYOUTS (the layout catalogue announced), for libraries that must pose as another
// build of the interface.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspindle/abi/node_abi.h"

#ifndef LK_SDK_INTERFACE_VERSION
#define LK_SDK_INTERFACE_VERSION LK_NODE_PLUGIN_INTERFACE_VERSION
#endif
#ifndef LK_SDK_LAYOUTS
#define LK_SDK_LAYOUTS (&lk_node_abi_layouts)
#endif

namespace larkspindle::abi::sdk {

using Bytes = std::vector<uint8_t>;
template <class T>
using Result = std::expected<T, std::string>;

// ---- values --------------------------------------------------------------------------------

namespace detail {
// The owner stays in place while data and sizes are cleared, so releasing the same struct again
// only frees a null pointer.
inline void vec_release(LkByteVec* v) noexcept {
  std::free(v->data);
  *v = LkByteVec{nullptr, 0, 0, v->owner};
}
// Makes room for `more` bytes beyond `len`, relying on `len` never exceeding `cap`. With len 5 and
// cap 8, asking for 3 changes nothing, while asking for 4 reallocates to exactly 9. On failure it
// answers 0 and the old block and sizes remain valid.
inline uint8_t vec_grow(LkByteVec* v, uint64_t more) noexcept {
  if (v->cap - v->len >= more) return 1;
  void* p = std::realloc(v->data, v->len + more);
  if (p == nullptr) return 0;
  v->data = static_cast<uint8_t*>(p);
  v->cap = v->len + more;
  return 1;
}
// Keeping the spare capacity is valid, since `cap` still describes the block.
inline void vec_shrink(LkByteVec*) noexcept {}
inline const LkVecOwner kVecOwner = {0x504C5547494E5631ull, vec_release, vec_grow, vec_shrink};

// Elements are released before the array that holds them, each through its own owner, because the
// list's owner knows only about the array.
inline void list_release(LkByteVecList* l) noexcept {
  for (uint64_t i = 0; i < l->len; ++i) {
    if (l->data[i].owner != nullptr) l->data[i].owner->release(&l->data[i]);
  }
  std::free(l->data);
  *l = LkByteVecList{nullptr, 0, 0, l->owner};
}
// Lists are built at their final size, so growth is refused with the same 0 that `vec_grow`
// answers on failure.
inline uint8_t list_grow(LkByteVecList*, uint64_t) noexcept { return 0; }
inline void list_shrink(LkByteVecList*) noexcept {}
inline const LkByteVecListOwner kListOwner = {0x504C5547494E4C31ull, list_release, list_grow,
                                              list_shrink};
}  // namespace detail

// Copies the bytes into a malloc block, matching the free and realloc used by `kVecOwner`. Empty
// input allocates nothing and gives a null pointer with a valid owner. Throws std::bad_alloc, so
// callers that must not throw have to catch it.
inline LkByteVec to_vec(std::span<const uint8_t> bytes) {
  LkByteVec v{nullptr, 0, 0, &detail::kVecOwner};
  if (!bytes.empty()) {
    v.data = static_cast<uint8_t*>(std::malloc(bytes.size()));
    if (v.data == nullptr) throw std::bad_alloc();
    std::memcpy(v.data, bytes.data(), bytes.size());
    v.len = v.cap = bytes.size();
  }
  return v;
}
// The text is carried by length alone; no terminating zero is added.
inline LkString to_string(std::string_view text) {
  return LkString{to_vec({reinterpret_cast<const uint8_t*>(text.data()), text.size()})};
}
// Clears the owner too, unlike `vec_release`, so a second call on the same vector does nothing.
inline void release(LkByteVec& v) noexcept {
  if (v.owner != nullptr && v.owner->release != nullptr) v.owner->release(&v);
  v = LkByteVec{};
}
// Copy out, then release through the vector's own owner.
inline Bytes take_bytes(LkByteVec& v) {
  Bytes out(v.data, v.data + v.len);
  release(v);
  return out;
}
inline std::string take_text(LkString& s) {
  std::string out(reinterpret_cast<const char*>(s.bytes.data), s.bytes.len);
  release(s.bytes);
  return out;
}

// ---- the output sink -----------------------------------------------------------------------

// The runtime's sink, owned: released when this goes (or by `reset`). Movable to any thread.
class Sink {
 public:
  Sink() = default;
  explicit Sink(LkOutputSink s) : s_(s) {}
  // The source is left empty, so its destructor releases nothing and the sink object keeps exactly
  // one owner.
  Sink(Sink&& o) noexcept : s_(std::exchange(o.s_, LkOutputSink{})) {}
  Sink& operator=(Sink&& o) noexcept {
    // Without this check a self-move would release the sink object and leave this empty.
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, LkOutputSink{});
    }
    return *this;
  }
  ~Sink() { reset(); }

  // Sends a copy of `value`, so the caller's buffer may be reused at once; the copy belongs to the
  // receiving side whatever the answer. Depending on the sink's rules the call may block until
  // there is room. A moved-from or reset sink answers an error instead of calling through a null
  // table.
  Result<void> push(std::span<const uint8_t> value) const {
    if (s_.vtable == nullptr) return std::unexpected(std::string("sink already released"));
    LkResultUnit r = s_.vtable->push(s_.obj, to_vec(value));
    if (r.tag == LK_RESULT_OK) return {};
    return std::unexpected(take_text(r.payload.err));
  }
  // Clearing the handle makes repeated calls harmless, including the one from the destructor after
  // an explicit reset. Releasing early matters to a runtime that waits for its senders to go
  // before it treats the stream as ended.
  void reset() {
    if (s_.box != nullptr) s_.box->release(s_.obj);
    s_ = LkOutputSink{};
  }

 private:
  LkOutputSink s_{};
};

// ---- asynchronous answers ------------------------------------------------------------------

namespace detail {
// The meeting point of the polling side and the completing side, kept alive by whichever holds it
// last. `mu` guards the other fields once both sides can reach them.
template <class T>
struct AsyncState {
  std::mutex mu;
  bool done = false;
  bool panicked = false;
  std::optional<T> value;
  // The waker from the latest pending poll, owned here. It is dropped when replaced or when the
  // state dies, or handed to `wake`, after which no drop follows.
  LkWaker* waker = nullptr;
  ~AsyncState() {
    if (waker != nullptr) waker->table->drop(waker);
  }
  // The first call wins: if `complete` and then `panic` are called, the value stands.
  void finish(std::optional<T> v, bool panic) {
    LkWaker* w = nullptr;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      panicked = panic;
      value = std::move(v);
      w = std::exchange(waker, nullptr);
    }
    // Called after the lock is gone, because waking may lead straight to a poll, and `poll_async`
    // takes the same mutex.
    if (w != nullptr) w->table->wake(w);
  }
};
}  // namespace detail

template <class T>
class Completer {
 public:
  explicit Completer(std::shared_ptr<detail::AsyncState<T>> s) : s_(std::move(s)) {}
  // Completes the answer and wakes the runtime's task. Later calls are ignored.
  void complete(T value) const { s_->finish(std::move(value), false); }
  void panic() const { s_->finish(std::nullopt, true); }

 private:
  std::shared_ptr<detail::AsyncState<T>> s_;
};

template <class T>
class Async {
 public:
  // No lock is needed, since nobody else can reach the new state yet.
  static Async ready(T value) {
    Async a;
    a.s_->done = true;
    a.s_->value = std::move(value);
    return a;
  }
  static Async panicked() {
    Async a;
    a.s_->done = a.s_->panicked = true;
    return a;
  }
  // Both halves share one state, so either may be destroyed first. Destroying the last `Completer`
  // does not answer anything: `complete` or `panic` has to be called, or the future stays pending.
  static std::pair<Async, Completer<T>> pending() {
    Async a;
    Completer<T> c(a.s_);
    return {std::move(a), std::move(c)};
  }
  const std::shared_ptr<detail::AsyncState<T>>& state() const { return s_; }

 private:
  Async() : s_(std::make_shared<detail::AsyncState<T>>()) {}
  std::shared_ptr<detail::AsyncState<T>> s_;
};

namespace detail {

inline LkString err_string(const std::string& e) { return to_string(e); }

// Copies the successful value into C-owned memory. The copy can throw; `poll_async` catches that
// and answers panicked.
inline LkResultBytes to_c(Result<Bytes>&& r) {
  LkResultBytes c{};
  c.tag = r ? LK_RESULT_OK : LK_RESULT_ERR;
  if (r)
    c.payload.ok = to_vec(*r);
  else
    c.payload.err = err_string(r.error());
  return c;
}
// Builds an array of exactly the needed size, with `len` counting the filled slots: three values
// give len 3 and cap 3. An empty result has a null array but keeps its owner, so it is released
// like any other list.
inline LkResultBytesList to_c(Result<std::vector<Bytes>>&& r) {
  LkResultBytesList c{};
  c.tag = r ? LK_RESULT_OK : LK_RESULT_ERR;
  if (!r) {
    c.payload.err = err_string(r.error());
    return c;
  }
  LkByteVecList l{nullptr, 0, 0, &kListOwner};
  if (!r->empty()) {
    l.data = static_cast<LkByteVec*>(std::calloc(r->size(), sizeof(LkByteVec)));
    if (l.data == nullptr) throw std::bad_alloc();
    l.cap = r->size();
    for (const Bytes& b : *r) l.data[l.len++] = to_vec(b);
  }
  c.payload.ok = l;
  return c;
}
inline LkResultU64 to_c(Result<uint64_t>&& r) {
  LkResultU64 c{};
  c.tag = r ? LK_RESULT_OK : LK_RESULT_ERR;
  if (r)
    c.payload.ok = *r;
  else
    c.payload.err = err_string(r.error());
  return c;
}
inline LkResultUnit to_c(Result<void>&& r) {
  LkResultUnit c{};
  c.tag = r ? LK_RESULT_OK : LK_RESULT_ERR;
  if (!r) c.payload.err = err_string(r.error());
  return c;
}

// Maps an operation's C++ result type to the C poll and future structs that carry it. A new result
// type needs a specialisation here and a matching `to_c`.
template <class T>
struct CFuture;
template <>
struct CFuture<Result<Bytes>> {
  using Poll = LkPollBytes;
  using Future = LkFutureBytes;
};
template <>
struct CFuture<Result<std::vector<Bytes>>> {
  using Poll = LkPollBytesList;
  using Future = LkFutureBytesList;
};
template <>
struct CFuture<Result<uint64_t>> {
  using Poll = LkPollU64;
  using Future = LkFutureU64;
};
template <>
struct CFuture<Result<void>> {
  using Poll = LkPollUnit;
  using Future = LkFutureUnit;
};

// Answers pending, ready or panicked from the shared state. The state is checked and the waker
// stored under one lock, so a completion cannot slip in between and leave the task asleep.
template <class T>
typename CFuture<T>::Poll poll_async(void* state, const LkWakerContext* cx) noexcept {
  using Poll = typename CFuture<T>::Poll;
  auto& s = **static_cast<std::shared_ptr<AsyncState<T>>*>(state);
  Poll p{};
  try {
    std::lock_guard lock(s.mu);
    if (!s.done) {
      // Each poll may bring a different waker, so the new one replaces the old. The context's
      // waker is only borrowed, hence the clone.
      LkWaker* fresh = cx->waker->table->clone(cx->waker);
      if (s.waker != nullptr) s.waker->table->drop(s.waker);
      s.waker = fresh;
      p.tag = LK_POLL_PENDING;
    } else if (s.panicked || !s.value) {
      p.tag = LK_POLL_PANICKED;
    } else {
      p.tag = LK_POLL_READY;
      p.value = to_c(std::move(*s.value));
      // The value can be handed out once; a further poll finds none and answers panicked.
      s.value.reset();
    }
  } catch (...) {
    // Discards a partly filled answer so that only the panicked tag goes out.
    p = Poll{};
    p.tag = LK_POLL_PANICKED;
  }
  return p;
}

// Frees only the future's handle on the state. A `Completer` still held elsewhere can finish later
// without touching freed memory.
template <class T>
void release_async(void* state) noexcept {
  delete static_cast<std::shared_ptr<AsyncState<T>>*>(state);
}

// Throws std::bad_alloc when out of memory; run_op, its only caller, turns that into a panicked
// future (or gives up when even that fails).
template <class T>
typename CFuture<T>::Future to_future(Async<T>&& a) {
  // The C future has room for one plain pointer, so the shared_ptr itself is put on the heap. The
  // poll and release functions must use the same `T`, since both cast that pointer back.
  return {new std::shared_ptr<AsyncState<T>>(a.state()), poll_async<T>, release_async<T>};
}

// Runs a node operation: its answer (direct or Async) becomes a foreign future; an exception
// becomes a panicked one.
template <class T, class F>
typename CFuture<T>::Future run_op(F&& f) noexcept {
  try {
    // The operation runs now, inside the runtime's call and not at the first poll. A node that
    // answers directly therefore does all its work before the future exists; long work belongs in
    // an `Async`.
    auto r = f();
    if constexpr (std::is_same_v<decltype(r), Async<T>>) {
      return to_future<T>(std::move(r));
    } else {
      // The conversion to `T` lets an operation return anything its Result can be built from, such
      // as plain `Bytes` for `Result<Bytes>`.
      return to_future<T>(Async<T>::ready(T(std::move(r))));
    }
  } catch (...) {
    // Building the panicked future allocates as well, and this function is noexcept, so it needs
    // its own handler.
    try {
      return to_future<T>(Async<T>::panicked());
    } catch (...) {
      std::abort();  // out of memory while reporting a failure: nothing sane is left
    }
  }
}

// Tests the call with an lvalue, so a `process_multi` that takes `Bytes&&` does not match and its
// entry is left out of the mask. The result type is not checked here; a wrong one fails to compile
// in `run_op`.
template <class N>
concept HasMulti = requires(N& n, Bytes b) {
  n.process_multi(b);
};
// The sink is moved because `Sink` cannot be copied; the method should take it by value or by
// rvalue reference.
template <class N>
concept HasStreaming = requires(N& n, Bytes b, Sink s) {
  n.process_streaming(b, std::move(s));
};
template <class N>
concept HasInitialize = requires(N& n, std::string a) {
  n.initialize(a, a);
};
template <class N>
concept HasFlush = requires(N& n, Sink s) {
  n.flush(std::move(s));
};

// What the runtime's opaque object pointer points to, for both the node table and its box.
template <class N>
struct NodeBox {
  std::unique_ptr<N> node;
  std::string node_type;
};

// The C entries receive a const pointer, while node methods may change the node. Dropping const is
// valid because `make_node` creates the box as a non-const object. No lock is taken, so a node
// whose calls may overlap must guard its own state.
template <class N>
N& self_of(const void* self) {
  return *static_cast<NodeBox<N>*>(const_cast<void*>(self))->node;
}

template <class N>
struct NodeTable {
  static void release(void* obj) noexcept { delete static_cast<NodeBox<N>*>(obj); }
  static LkString node_type(const void* self) noexcept {
    try {
      return to_string(static_cast<const NodeBox<N>*>(self)->node_type);
    } catch (...) {
      // An empty name that can still be released is the answer when memory runs out, as nothing
      // may be thrown from here.
      return LkString{LkByteVec{nullptr, 0, 0, &kVecOwner}};
    }
  }
  static LkFutureBytes process(const void* self, LkByteVec in) noexcept {
    // The input is taken inside the lambda so that a failed copy becomes a panicked future.
    // Capturing by reference is fine because `run_op` calls the lambda before it returns.
    return run_op<Result<Bytes>>([&] { return self_of<N>(self).process(take_bytes(in)); });
  }
  static LkFutureBytesList process_multi(const void* self, LkByteVec in) noexcept {
    if constexpr (HasMulti<N>) {
      return run_op<Result<std::vector<Bytes>>>(
          [&] { return self_of<N>(self).process_multi(take_bytes(in)); });
    } else {
      ::larkspindle::abi::sdk::release(in);
      // The argument has been released because the call took ownership of it. The empty future has
      // no poll function and must not be polled, so callers have to consult the mask first.
      return {};
    }
  }
  static LkFutureU64 process_streaming(const void* self, LkByteVec in, LkOutputSink s) noexcept {
    if constexpr (HasStreaming<N>) {
      return run_op<Result<uint64_t>>(
          [&] { return self_of<N>(self).process_streaming(take_bytes(in), Sink(s)); });
    } else {
      ::larkspindle::abi::sdk::release(in);
      // Needs a name: the object takes over the sink and releases it at the end of the block.
      Sink drop(s);
      return {};
    }
  }
  static LkFutureUnit initialize(const void* self, LkString session, LkString node) noexcept {
    if constexpr (HasInitialize<N>) {
      return run_op<Result<void>>([&] {
        // Both texts are copied out and released before the node runs, so an exception from
        // `initialize` leaves neither behind.
        std::string sid = take_text(session);
        std::string nid = take_text(node);
        return self_of<N>(self).initialize(std::move(sid), std::move(nid));
      });
    } else {
      ::larkspindle::abi::sdk::release(session.bytes);
      ::larkspindle::abi::sdk::release(node.bytes);
      return {};
    }
  }
  static LkFutureU64 flush(const void* self, LkOutputSink s) noexcept {
    if constexpr (HasFlush<N>) {
      return run_op<Result<uint64_t>>([&] { return self_of<N>(self).flush(Sink(s)); });
    } else {
      Sink drop(s);
      return {};
    }
  }

  // The first four bits are set for every node type. The optional bits use the same concepts as
  // the entries above; if the two disagreed, the runtime could be told about an entry that only
  // returns an empty future.
  static constexpr uint64_t mask() {
    uint64_t m =
        (1u << 0) | (1u << 1) | (1u << LK_NODE_ENTRY_NODE_TYPE) | (1u << LK_NODE_ENTRY_PROCESS);
    if (HasMulti<N>) m |= 1u << LK_NODE_ENTRY_PROCESS_MULTI;
    if (HasStreaming<N>) m |= 1u << LK_NODE_ENTRY_PROCESS_STREAMING;
    if (HasInitialize<N>) m |= 1u << LK_NODE_ENTRY_INITIALIZE;
    if (HasFlush<N>) m |= 1u << LK_NODE_ENTRY_FLUSH;
    return m;
  }
  // The same id and release function appear here and in `box`, so both describe one kind of
  // object.
  static constexpr LkObjectOps ops = {0x504C55474E4F4445ull, release, nullptr, nullptr, nullptr};
  static constexpr LkBoxTable box = {0xF, &lk_node_abi_layout_records[LK_ABI_LAYOUT_INDEX_BOX],
                                     0x504C55474E4F4445ull, release};
  // One constant table exists per node class and is shared by its nodes. Entries for undefined
  // operations still point to real functions, which release their arguments.
  static constexpr LkFfiNodeTable table = {
      mask(),
      &lk_node_abi_layout_records[LK_ABI_LAYOUT_INDEX_NODE_TABLE],
      &ops,
      node_type,
      process,
      process_multi,
      process_streaming,
      initialize,
      flush};
};

}  // namespace detail

// Wraps a node object for the runtime; `node_type` is what its own node_type entry answers.
template <class N>
LkFfiNode make_node(std::unique_ptr<N> node, std::string node_type) {
  auto* b = new detail::NodeBox<N>{std::move(node), std::move(node_type)};
  // The returned handle is the only owner of the box and has no destructor; whoever holds it must
  // call the box's release once.
  return LkFfiNode{&detail::NodeTable<N>::table, b, &detail::NodeTable<N>::box};
}

// ---- factories and the plugin header -------------------------------------------------------

// One node type: its name and how to create a node from the params' JSON text.
struct FactoryDef {
  std::string node_type;
  // May be called many times, once for each node wanted, so it must not use up what it captures.
  std::function<Result<LkFfiNode>(std::string_view params)> create;
};

template <class N>
FactoryDef node_factory(std::string node_type,
                        std::function<Result<std::unique_ptr<N>>(std::string_view)> make) {
  // Copied before `node_type` is moved away, because both the definition and every node it creates
  // need the name.
  std::string name = node_type;
  return FactoryDef{std::move(node_type),
                    [name, make = std::move(make)](std::string_view params) -> Result<LkFfiNode> {
                      auto n = make(params);
                      // The maker's error text is passed on unchanged and no box is created.
                      if (!n) return std::unexpected(n.error());
                      return make_node<N>(std::move(*n), name);
                    }};
}

namespace detail {
inline void factory_release(void* obj) noexcept { delete static_cast<FactoryDef*>(obj); }
inline LkString factory_node_type(const void* self) noexcept {
  try {
    return to_string(static_cast<const FactoryDef*>(self)->node_type);
  } catch (...) {
    return LkString{LkByteVec{nullptr, 0, 0, &kVecOwner}};
  }
}
// Creates a node and reports the outcome as a tagged result. Unlike node operations, which answer
// panicked through a future, an exception here becomes an ordinary error text: a thrown "bad
// params" arrives as "create panicked: bad params".
inline LkResultNode factory_create(const void* self, LkString params) noexcept {
  LkResultNode r{};
  try {
    std::string text = take_text(params);
    auto n = static_cast<const FactoryDef*>(self)->create(text);
    if (n) {
      r.tag = LK_RESULT_OK;
      // Copies only the handle; ownership of the node passes to the runtime with it.
      r.payload.ok = *n;
    } else {
      r.tag = LK_RESULT_ERR;
      r.payload.err = to_string(n.error());
    }
  } catch (const std::exception& e) {
    r.tag = LK_RESULT_ERR;
    r.payload.err = to_string(std::string("create panicked: ") + e.what());
  } catch (...) {
    r.tag = LK_RESULT_ERR;
    r.payload.err = to_string("create panicked");
  }
  return r;
}
inline constexpr LkObjectOps kFactoryOps = {0x504C554746414354ull, factory_release, nullptr,
                                            nullptr, nullptr};
inline constexpr LkBoxTable kFactoryBox = {0xF,
                                           &lk_node_abi_layout_records[LK_ABI_LAYOUT_INDEX_BOX],
                                           0x504C554746414354ull, factory_release};
inline constexpr LkFfiNodeFactoryTable kFactoryTable = {
    0x1F, &lk_node_abi_layout_records[LK_ABI_LAYOUT_INDEX_FACTORY_TABLE], &kFactoryOps,
    factory_node_type, factory_create};

// Releases every factory still in the list before freeing the array.
inline void factory_list_release(LkFactoryList* l) noexcept {
  for (uint64_t i = 0; i < l->len; ++i) {
    if (l->data[i].box != nullptr) l->data[i].box->release(l->data[i].obj);
  }
  std::free(l->data);
  *l = LkFactoryList{nullptr, 0, 0, l->owner};
}
inline uint8_t factory_list_grow(LkFactoryList*, uint64_t) noexcept { return 0; }
inline void factory_list_shrink(LkFactoryList*) noexcept {}
inline const LkFactoryListOwner kFactoryListOwner = {0x504C55474C495354ull, factory_list_release,
                                                     factory_list_grow, factory_list_shrink};

// Moves each definition to the heap and lists it with the shared factory table and box. No
// definitions, or no memory for the array, gives an empty list with a valid owner.
inline LkFactoryList to_factory_list(std::vector<FactoryDef> defs) noexcept {
  LkFactoryList l{nullptr, 0, 0, &kFactoryListOwner};
  try {
    if (defs.empty()) return l;
    l.data = static_cast<LkFfiNodeFactory*>(std::calloc(defs.size(), sizeof(LkFfiNodeFactory)));
    if (l.data == nullptr) return l;
    l.cap = defs.size();
    for (FactoryDef& d : defs) {
      // The right side of an assignment is evaluated first, so `len` rises only after the new
      // definition exists. If the third allocation fails, `len` is still 2 and the list release
      // touches only finished entries.
      l.data[l.len++] =
          LkFfiNodeFactory{&kFactoryTable, new FactoryDef(std::move(d)), &kFactoryBox};
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch)
    // Out of memory: the runtime gets the factories made so far (`len` counts only those) and
    // releases them with the list; nothing may unwind into it.
  }
  return l;
}
}  // namespace detail

}  // namespace larkspindle::abi::sdk

// Defines the library's entry symbol. `factories_fn`: std::vector<sdk::FactoryDef>(), called on
// every list_factories.
#define LK_DEFINE_NODE_PLUGIN(factories_fn)                                                      \
  namespace {                                                                                    \
  LkFactoryList lk_sdk_list_factories() noexcept {                                               \
    try {                                                                                        \
      return ::larkspindle::abi::sdk::detail::to_factory_list(factories_fn());                   \
    } catch (...) {                                                                              \
      return ::larkspindle::abi::sdk::detail::to_factory_list({});                               \
    }                                                                                            \
  }                                                                                              \
  constexpr LkObjectOps lk_sdk_root_ops = {0x504C5547524F4F54ull, nullptr, nullptr, nullptr,     \
                                           nullptr};                                             \
  constexpr LkNodePluginTable lk_sdk_root = {                                                    \
      0x7, &lk_node_abi_layout_records[LK_ABI_LAYOUT_INDEX_PLUGIN_TABLE], &lk_sdk_root_ops,      \
      lk_sdk_list_factories};                                                                    \
  LkRootModuleResult lk_sdk_init() noexcept {                                                    \
    LkRootModuleResult r{};                                                                      \
    r.tag = LK_RESULT_OK;                                                                        \
    r.payload.ok = &lk_sdk_root;                                                                 \
    return r;                                                                                    \
  }                                                                                              \
  const LkPluginHeader lk_sdk_header = {                                                         \
      LK_ABI_HEADER_MAGIC,      LK_ABI_LAYER_VERSION, LK_C_ABI_INFO, LK_NODE_PLUGIN_MODULE_NAME, \
      LK_SDK_INTERFACE_VERSION, LK_SDK_LAYOUTS,       lk_sdk_init};                              \
  }                                                                                              \
  extern "C" LK_ABI_EXPORT const LkPluginHeader* lk_node_plugin_header(void) {                   \
    return &lk_sdk_header;                                                                       \
  }
