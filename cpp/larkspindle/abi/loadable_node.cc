#include "larkspindle/abi/loadable_node.h"

// g++ 12 pairs asio's sized frame operator delete with the global new of coroutine frames and
// warns about a mismatch that is not there (asio allocates and frees its frames itself).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "larkspindle/abi/ffi_values.h"
#include "larkspindle/abi/output_sink.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/time.h"
#include "larkspindle/node/shared_node_adapter.h"
#include "larkspindle/types/msgpack.h"

namespace larkspindle::abi {
namespace {

using types::RuntimeData;

constexpr std::string_view kMsgpackName = "msgpack";
constexpr std::string_view kLoadableTarget = "larkspindle_core::nodes::loadable";
constexpr std::string_view kPanicked = "FFI future panicked";

bool has_entry(uint64_t mask, int entry) { return ((mask >> entry) & 1u) != 0; }

// ---- fallback compositions -----------------------------------------------------------------
//
// A library without `process_streaming` is served by a runtime-made future: it awaits the
// library's `process_multi` (or `process`, as a one-element list), then pushes the outputs
// through the sink in order and answers how many it pushed. The pushes run inside the
// drainer's poll, where a full queue never waits (see DrainScope).

struct Composition {
  std::optional<FutureGuard<LkFutureBytesList>> multi;
  std::optional<FutureGuard<LkFutureBytes>> single;
  LkOutputSink sink{};

  void release_sink() {
    if (sink.box != nullptr) {
      release_object(sink.obj, sink.box);
      sink = LkOutputSink{};
    }
  }
};

LkResultU64 u64_err(LkString err) {
  LkResultU64 r{};
  r.tag = LK_RESULT_ERR;
  r.payload.err = err;
  return r;
}

// Pushes the outputs in order; answers the count or the first push failure, releasing the
// outputs not pushed. Takes the list.
LkResultU64 push_all(Composition& c, LkByteVecList& list) {
  LkResultU64 answer{};
  answer.tag = LK_RESULT_OK;
  uint64_t pushed = 0;
  const uint64_t n = list.len;
  for (uint64_t i = 0; i < n; ++i) {
    LkByteVec out = std::exchange(list.data[i], LkByteVec{nullptr, 0, 0, list.data[i].owner});
    LkResultUnit r = c.sink.vtable->push(c.sink.obj, out);
    if (r.tag != LK_RESULT_OK) {
      for (uint64_t j = i + 1; j < n; ++j) release_vec(list.data[j]);
      answer = u64_err(r.payload.err);
      break;
    }
    ++pushed;
  }
  list.len = 0;  // every element is pushed or released: only the buffer is left
  release_list(list);
  if (answer.tag == LK_RESULT_OK) answer.payload.ok = pushed;
  return answer;
}

// Polls the inner future and settles every answer but a value: pending, panicked, or an error
// (the sink is then released). Gives the value, or nothing when `out` already holds the answer.
template <class Inner>
auto poll_inner(FutureGuard<Inner>& inner, Composition& c, const LkWakerContext* cx, LkPollU64& out)
    -> std::optional<decltype(inner.poll(cx).value.payload.ok)> {
  auto p = inner.poll(cx);
  if (p.tag == LK_POLL_PENDING) {
    out.tag = LK_POLL_PENDING;
    return std::nullopt;
  }
  inner.finish();
  if (p.tag != LK_POLL_READY) {
    out.tag = LK_POLL_PANICKED;
    return std::nullopt;
  }
  out.tag = LK_POLL_READY;
  if (p.value.tag != LK_RESULT_OK) {
    out.value = u64_err(p.value.payload.err);
    c.release_sink();
    return std::nullopt;
  }
  return p.value.payload.ok;
}

LkPollU64 composition_poll(void* state, const LkWakerContext* cx) noexcept {
  auto* c = static_cast<Composition*>(state);
  LkPollU64 out{};
  try {
    LkByteVecList list{};
    LkByteVec one[1] = {};
    if (c->multi) {
      auto value = poll_inner(*c->multi, *c, cx, out);
      if (!value) return out;
      list = *value;
    } else {
      auto value = poll_inner(*c->single, *c, cx, out);
      if (!value) return out;
      // One output as a one-element list in a runtime-owned buffer.
      static const LkByteVecListOwner kOneOwner = {
          0, [](LkByteVecList* l) { *l = LkByteVecList{}; }, nullptr, nullptr};
      one[0] = *value;
      list = LkByteVecList{one, 1, 1, &kOneOwner};
    }
    out.value = push_all(*c, list);
    c->release_sink();
    return out;
  } catch (...) {
    c->release_sink();
    out = LkPollU64{};
    out.tag = LK_POLL_PANICKED;
    return out;
  }
}

void composition_release(void* state) noexcept {
  auto* c = static_cast<Composition*>(state);
  c->release_sink();
  delete c;  // the guards release an unfinished inner future
}

LkFutureU64 compose_multi(LkFutureBytesList inner, LkOutputSink sink) {
  auto* c = new Composition();
  c->multi.emplace(inner);
  c->sink = sink;
  return LkFutureU64{c, composition_poll, composition_release};
}

LkFutureU64 compose_single(LkFutureBytes inner, LkOutputSink sink) {
  auto* c = new Composition();
  c->single.emplace(inner);
  c->sink = sink;
  return LkFutureU64{c, composition_poll, composition_release};
}

// ---- polling -------------------------------------------------------------------------------

// Polls until the future answers ready or panicked (any other tag counts as panicked); waits
// for the waker between polls.
template <class Future>
auto poll_to_end(FutureGuard<Future>& future, TaskWaker& waker)
    -> node::Task<decltype(future.poll(nullptr))> {
  for (;;) {
    auto p = future.poll(waker.context());
    if (p.tag != LK_POLL_PENDING) {
      future.finish();
      if (p.tag != LK_POLL_READY) p.tag = LK_POLL_PANICKED;
      co_return p;
    }
    co_await waker.signal().notified();
  }
}

std::vector<uint8_t> encode(const RuntimeData& value) {
  return types::runtime_data_to_msgpack(value);
}

}  // namespace

// ---- LoadableNode --------------------------------------------------------------------------

namespace {
std::atomic<base::Duration::rep> g_sink_release_limit{
    std::chrono::duration_cast<base::Duration>(std::chrono::seconds(2)).count()};
}  // namespace

base::Duration sink_release_limit() { return base::Duration(g_sink_release_limit.load()); }

void set_sink_release_limit(base::Duration limit) { g_sink_release_limit.store(limit.count()); }

LoadableNode::LoadableNode(std::string node_type, std::string node_id, LkFfiNode plugin_node)
    : node_type_(std::move(node_type)), node_id_(std::move(node_id)), plugin_node_(plugin_node) {}

LoadableNode::~LoadableNode() { release_object(plugin_node_.obj, plugin_node_.box); }

Error LoadableNode::plugin_error(std::string_view text) const {
  return Error::execution(fmt::format("plugin '{}' (id={}): {}", node_type_, node_id_, text));
}

Error LoadableNode::decode_error(std::string_view text) const {
  return Error::execution(fmt::format("{} decode from plugin '{}' (id={}): {}", kMsgpackName,
                                      node_type_, node_id_, text));
}

node::Task<Result<void>> LoadableNode::initialize(const node::NodeContext& context) const {
  const LkFfiNodeTable* t = plugin_node_.vtable;
  if (!has_entry(t->mask, LK_NODE_ENTRY_INITIALIZE) || t->initialize == nullptr)
    co_return Result<void>{};
  LkString session_id = make_string(context.session_id());
  LkString node_id = make_string(node_id_);
  TaskWaker waker(std::make_shared<base::Notify>());
  FutureGuard<LkFutureUnit> future(t->initialize(plugin_node_.obj, session_id, node_id));
  LkPollUnit p = co_await poll_to_end(future, waker);
  if (p.tag == LK_POLL_PANICKED) co_return std::unexpected(plugin_error(kPanicked));
  if (p.value.tag != LK_RESULT_OK) {
    co_return std::unexpected(plugin_error(take_string(p.value.payload.err)));
  }
  co_return Result<void>{};
}

node::Task<Result<RuntimeData>> LoadableNode::process(RuntimeData input) const {
  std::vector<uint8_t> encoded = encode(input);
  LkByteVec in = make_byte_vec(encoded);
  encoded = {};
  TaskWaker waker(std::make_shared<base::Notify>());
  FutureGuard<LkFutureBytes> future(plugin_node_.vtable->process(plugin_node_.obj, in));
  LkPollBytes p = co_await poll_to_end(future, waker);
  if (p.tag == LK_POLL_PANICKED) co_return std::unexpected(plugin_error(kPanicked));
  if (p.value.tag != LK_RESULT_OK) {
    co_return std::unexpected(plugin_error(take_string(p.value.payload.err)));
  }
  OwnedBytes out(p.value.payload.ok);
  auto decoded = types::runtime_data_msgpack_decode(out.bytes());
  if (!decoded) co_return std::unexpected(decode_error(decoded.error().text()));
  co_return std::move(*decoded);
}

node::Task<Result<node::OutputCount>> LoadableNode::process_streaming(
    RuntimeData input, std::optional<std::string> session_id, node::OutputCallback callback) const {
  // The session id stays with the call: the library's entry does not take one.
  std::vector<uint8_t> encoded = encode(input);
  LkByteVec in = make_byte_vec(encoded);
  encoded = {};
  const LkFfiNodeTable* t = plugin_node_.vtable;
  auto start = [t, obj = plugin_node_.obj, in](LkOutputSink sink) {
    if (has_entry(t->mask, LK_NODE_ENTRY_PROCESS_STREAMING) && t->process_streaming != nullptr)
      return t->process_streaming(obj, in, sink);
    if (has_entry(t->mask, LK_NODE_ENTRY_PROCESS_MULTI) && t->process_multi != nullptr)
      return compose_multi(t->process_multi(obj, in), sink);
    return compose_single(t->process(obj, in), sink);
  };
  auto call = run_sink_call(start, std::move(callback));
  co_return co_await std::move(call);
}

node::Task<Result<node::OutputCount>> LoadableNode::flush(std::optional<std::string> /*session_id*/,
                                                          node::OutputCallback callback) const {
  // A library built before the flush entry holds nothing it could hand over at the end.
  const LkFfiNodeTable* t = plugin_node_.vtable;
  if (!has_entry(t->mask, LK_NODE_ENTRY_FLUSH) || t->flush == nullptr) co_return 0;
  auto start = [t, obj = plugin_node_.obj](LkOutputSink sink) { return t->flush(obj, sink); };
  auto call = run_sink_call(start, std::move(callback));
  co_return co_await std::move(call);
}

node::Task<Result<node::OutputCount>> LoadableNode::run_sink_call(
    std::function<LkFutureU64(LkOutputSink)> start, node::OutputCallback callback) const {
  auto signal = std::make_shared<base::Notify>();
  TaskWaker waker(signal);
  auto queue = std::make_shared<LoadableOutputSink>(signal);
  LkOutputSink sink = LoadableOutputSink::new_sender(queue);
  node::OutputCount delivered = 0;

  // Gives one frame to the callback. A failure ends the call: a decode failure with the decode
  // error, a callback failure with its own error.
  std::optional<Error> failure;
  auto hand_on = [&](OwnedBytes frame) -> bool {
    auto value = types::runtime_data_msgpack_decode(frame.bytes());
    if (!value) {
      failure = decode_error(value.error().text());
      return false;
    }
    frame = OwnedBytes();
    if (auto r = callback(std::move(*value)); !r) {
      failure = std::move(r.error());
      return false;
    }
    ++delivered;
    return true;
  };
  // A library that pushes more than the queue holds from inside this task's own poll (a loop
  // in a synchronous call) has its outputs handed straight on, so they stream to the consumer
  // under its back-pressure instead of piling up until the call answers.
  struct Overflow final : DrainOverflow {
    decltype(hand_on)& to;
    std::optional<Error>& failure;
    Overflow(decltype(hand_on)& d, std::optional<Error>& f) : to(d), failure(f) {}
    std::optional<std::string> deliver(OwnedBytes frame) override {
      if (failure) return std::string(kSinkReceiverClosed);
      if (to(std::move(frame))) return std::nullopt;
      return failure->message();
    }
  } overflow(hand_on, failure);

  // A library may push while making its future, on this thread, before anything drains: that
  // counts as the drainer's own poll.
  std::optional<DrainScope> making(std::in_place, queue.get(), &overflow);
  LkFutureU64 raw = start(sink);
  making.reset();
  // Destroyed in reverse order: the receiving end closes before an unfinished future is
  // released, so a library whose release joins a thread blocked in push does not deadlock.
  FutureGuard<LkFutureU64> future(raw);
  struct CloseOnExit {
    LoadableOutputSink& q;
    ~CloseOnExit() { q.close_receiver(); }
  } closer{*queue};

  // The library's answer, once it came: empty for success, else its failure text (taken at
  // once, so an early end below leaks nothing).
  std::optional<std::optional<std::string>> answer;
  // Polls the library's future once; false when it panicked.
  auto poll_once = [&]() -> bool {
    LkPollU64 p{};
    {
      DrainScope scope(queue.get(), &overflow);
      p = future.poll(waker.context());
    }
    if (p.tag == LK_POLL_PENDING) return true;
    future.finish();
    if (p.tag != LK_POLL_READY) return false;
    answer.emplace();
    if (p.value.tag != LK_RESULT_OK) answer->emplace(take_string(p.value.payload.err));
    return true;
  };
  std::optional<base::MonoTime> linger_until;  // set once the library answered
  if (failure) co_return std::unexpected(std::move(*failure));
  for (;;) {
    if (std::optional<OwnedBytes> frame = queue->try_pop()) {
      if (!hand_on(std::move(*frame))) co_return std::unexpected(std::move(*failure));
      continue;
    }
    if (queue->ended()) break;
    if (!answer) {
      const bool polled = poll_once();
      if (failure) co_return std::unexpected(std::move(*failure));
      if (!polled) co_return std::unexpected(plugin_error(kPanicked));
      if (answer) continue;
    } else {
      // The library has answered but still holds its sink: what it pushes until it releases the
      // sink is delivered, up to the limit. Past it, later pushes are refused.
      if (!linger_until) linger_until = base::system_clock().now() + sink_release_limit();
      auto woken = co_await base::timeout_at(*linger_until, signal->notified());
      if (!woken && queue->size() == 0 && queue->blocked() == 0) {
        LK_LOG(warn, kLoadableTarget,
               "plugin '{}' (id={}) still holds its output sink {} ms after answering; later "
               "outputs are refused",
               node_type_, node_id_,
               std::chrono::duration_cast<std::chrono::milliseconds>(sink_release_limit()).count());
        break;
      }
      continue;
    }
    co_await signal->notified();
  }
  while (!answer) {
    const bool polled = poll_once();
    if (failure) co_return std::unexpected(std::move(*failure));
    if (!polled) co_return std::unexpected(plugin_error(kPanicked));
    if (!answer) co_await signal->notified();
  }
  if (*answer) co_return std::unexpected(plugin_error(**answer));
  co_return delivered;
}

// ---- LoadableNodeFactory -------------------------------------------------------------------

LoadableNodeFactory::LoadableNodeFactory(std::string node_type, LkFfiNodeFactory plugin_factory,
                                         PluginLibraryPtr library)
    : node_type_(std::move(node_type)),
      plugin_factory_(plugin_factory),
      library_(std::move(library)) {}

LoadableNodeFactory::~LoadableNodeFactory() {
  release_object(plugin_factory_.obj, plugin_factory_.box);
}

Result<node::StreamingNodePtr> LoadableNodeFactory::create(
    std::string node_id, const nlohmann::json& params,
    std::optional<std::string> session_id) const {
  auto fail = [&](std::string_view text) {
    return std::unexpected(Error::execution(
        fmt::format("loadable factory create '{}' (id={}): {}", node_type_, node_id, text)));
  };
  std::string text;
  try {
    text = params.dump();  // compact; object keys come out in byte order
  } catch (const std::exception& e) {
    // Handing the library "{}" instead would run the node on settings nobody gave it.
    return fail(fmt::format("params cannot be written as JSON: {}", e.what()));
  }
  const LkFfiNodeFactoryTable* t = plugin_factory_.vtable;
  if (!has_entry(t->mask, LK_FACTORY_ENTRY_CREATE) || t->create == nullptr) {
    return fail(fmt::format("the plugin factory lacks the entry `create` (index {}) of {} {}",
                            LK_FACTORY_ENTRY_CREATE, LK_NODE_PLUGIN_MODULE_NAME,
                            LK_NODE_PLUGIN_INTERFACE_VERSION));
  }
  LkResultNode r = t->create(plugin_factory_.obj, make_string(text));
  if (r.tag != LK_RESULT_OK) return fail(take_string(r.payload.err));
  LkFfiNode n = r.payload.ok;
  // node_type and process are required of every node table.
  constexpr uint64_t kRequired = (1u << LK_NODE_ENTRY_PROCESS) | (1u << LK_NODE_ENTRY_NODE_TYPE);
  if (n.vtable == nullptr || (n.vtable->mask & kRequired) != kRequired ||
      n.vtable->process == nullptr) {
    release_object(n.obj, n.box);
    return fail(fmt::format("the plugin node lacks the required entry `process` (index {})",
                            LK_NODE_ENTRY_PROCESS));
  }
  return node::make_shared_node<LoadableNode>(node_type_, std::move(node_id), n);
}

// ---- loading -------------------------------------------------------------------------------

Result<LoadedLibrary> load_plugin_library(std::string_view path) {
  auto fail = [&](std::string_view text) {
    return std::unexpected(
        Error::execution(fmt::format("loadable plugin load {}: {}", path, text)));
  };
  auto library = open_plugin_library(path);
  if (!library) return fail(library.error().text());

  LkFactoryList list = (*library)->root().list_factories();
  LoadedLibrary out;
  out.library = *library;
  std::optional<std::string> missing;
  for (uint64_t i = 0; i < list.len; ++i) {
    LkFfiNodeFactory f = list.data[i];
    const LkFfiNodeFactoryTable* t = f.vtable;
    if (missing || t == nullptr || !has_entry(t->mask, LK_FACTORY_ENTRY_NODE_TYPE) ||
        t->node_type == nullptr) {
      if (!missing) {
        missing = fmt::format("factory {} lacks the entry `node_type` (index {})", i,
                              LK_FACTORY_ENTRY_NODE_TYPE);
      }
      release_object(f.obj, f.box);
      continue;
    }
    LkString name = t->node_type(f.obj);
    out.factories.push_back(
        std::make_shared<const LoadableNodeFactory>(take_string(name), f, *library));
  }
  list.len = 0;  // the factory objects now belong to the runtime: only the buffer is released
  release_list(list);
  if (missing) return fail(*missing);
  return out;
}

}  // namespace larkspindle::abi
