/*
 * Runs a Python class as a streaming node. One instance is built on first use and shared by later
 * inputs; each input is passed to its `process` method, and dispatch turns the result into zero or
 * more outputs. Awaitables and generator steps are scheduled on a captured asyncio loop by
 * run_on_loop, which waits for the answer on a oneshot channel. That loop comes from the node's
 * own locals or from a table by session id, which SessionTaskLocalsBinding fills. The interpreter
 * lock is taken in short scopes and is never held across a co_await, because the loop's thread
 * needs it to make progress.
 */
#include "larkspindle/python/inline_node.h"

#include <nanobind/stl/string.h>

#include <map>
#include <mutex>
#include <utility>

#include "larkspindle/base/log.h"
#include "larkspindle/base/oneshot.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/node/async_streaming_node.h"
#include "larkspindle/node/shared_node_adapter.h"
#include "larkspindle/python/marshal.h"

namespace larkspindle::python {

using node::OutputCallback;
using node::OutputCount;
using node::Task;
using types::Error;
using types::Result;
using types::RuntimeData;

// ---- task locals per session -------------------------------------------------------------

namespace {
struct LocalsTable {
  // Guards `by_session`. Code holding it should not wait for the interpreter lock, since a thread
  // that has that lock may be waiting here.
  std::mutex mu;
  std::map<std::string, TaskLocals, std::less<>> by_session;
};
// Allocated once and never destroyed, so a binding that ends late in process exit still finds a
// valid table, and no Python reference is released by a static destructor.
LocalsTable& locals_table() {
  static auto* t = new LocalsTable();
  return *t;
}
}  // namespace

SessionTaskLocalsBinding::SessionTaskLocalsBinding(std::string session_id, TaskLocals locals)
    : session_id_(std::move(session_id)) {
  // The id is stored in the object first because the destructor needs it as the key to erase.
  auto& t = locals_table();
  std::lock_guard lock(t.mu);
  t.by_session.insert_or_assign(session_id_, std::move(locals));
}

SessionTaskLocalsBinding::~SessionTaskLocalsBinding() {
  // Being declared before the lock guard, this is destroyed after it, as locals are destroyed in
  // reverse order. Moving the declaration below the guard would release the references with the
  // table still locked.
  TaskLocals dropped;  // released outside the lock (its destructor may take the interpreter lock)
  auto& t = locals_table();
  std::lock_guard lock(t.mu);
  auto it = t.by_session.find(session_id_);
  // An id that is no longer in the table is not an error; there is then nothing to release.
  if (it != t.by_session.end()) {
    dropped = std::move(it->second);
    t.by_session.erase(it);
  }
}

// Returns a copy made under the lock, so the caller can go on using it after the binding has
// ended. An unknown session gives nullopt.
std::optional<TaskLocals> session_task_locals(const std::string& session_id) {
  auto& t = locals_table();
  std::lock_guard lock(t.mu);
  auto it = t.by_session.find(session_id);
  if (it == t.by_session.end()) return std::nullopt;
  return it->second;
}

namespace {

constexpr const char* kNoLoopCoroutine =
    "Inline async dispatch requires a captured asyncio loop, but none was registered. Call "
    "from inside `await execute_pipeline*(...)`.";
// This text carries its own "RuntimeError: " prefix, while the two no-loop texts get theirs where
// they are used.
constexpr const char* kShuttingDown = "RuntimeError: the interpreter is shutting down";
constexpr const char* kNoLoopAsyncGen =
    "Inline async-gen dispatch requires a captured asyncio loop, but none was registered.";

// Wraps the exception text for the pipeline: kShuttingDown becomes "Python error: RuntimeError:
// the interpreter is shutting down".
Error python_error(const std::string& text) {
  return Error::execution(fmt::format("Python error: {}", text));
}

// An attribute whose lookup fails counts as absent. A pending exception is cleared so that it
// cannot surface in a later, unrelated Python call.
bool has_attr(nb::handle obj, const char* name) {
  int r = PyObject_HasAttrString(obj.ptr(), name);
  if (PyErr_Occurred()) PyErr_Clear();
  return r == 1;
}

// The outcome of one awaitable run on the captured loop.
struct LoopOutcome {
  // The default is kError, so code that reports a failure only has to fill `error`.
  enum class Kind { kValue, kStop, kError } kind = Kind::kError;
  // Set only with kValue. It may refer to Python's None, which is not the same as being empty.
  SharedPyRef value;
  std::string error;
};

// A Python exception raised while stepping an awaitable or an async generator: the end of the
// generator (StopAsyncIteration) or a failure. REQUIRES: the interpreter lock is held.
LoopOutcome outcome_of(nb::python_error& e) {
  // A stop leaves `error` empty, because the end of a generator is not a failure.
  LoopOutcome o;
  if (e.matches(PyExc_StopAsyncIteration)) {
    o.kind = LoopOutcome::Kind::kStop;
  } else {
    o.error = exception_text(e);
  }
  return o;
}

// Schedules `awaitable` as a task of the captured loop, inside the captured context, and waits
// (without the interpreter lock) for its end. REQUIRES: not holding the interpreter lock.
Task<LoopOutcome> run_on_loop(TaskLocals locals, SharedPyRef awaitable) {
  // (No structured binding here: g++ 12 mis-handles them in coroutine frames.)
  auto channel = base::oneshot<LoopOutcome>();
  base::OneshotSender<LoopOutcome> tx = std::move(channel.first);
  base::OneshotReceiver<LoopOutcome> rx = std::move(channel.second);
  {
    // This scope ends before the wait below. If the lock were still held there, the loop's thread
    // could never run the callbacks that send the answer.
    WorkerGil gil;
    if (!gil) {
      LoopOutcome o;
      o.error = kShuttingDown;
      co_return o;
    }
    // Both callbacks run on the loop's thread with the interpreter lock, so the lock also
    // guards the single send.
    auto sender = std::make_shared<std::optional<base::OneshotSender<LoopOutcome>>>(std::move(tx));
    // Copied into both callbacks, which share one sender. The first outcome is sent and empties
    // it, so a second call does nothing.
    auto finish = [sender](LoopOutcome o) {
      if (sender->has_value()) {
        (void)(*sender)->send(std::move(o));
        sender->reset();
      }
    };
    nb::object on_done = nb::cpp_function([finish](nb::handle fut) {
      LoopOutcome o;
      // Cancellation has to be tested first: on a cancelled future, exception() raises instead of
      // returning.
      if (nb::cast<bool>(fut.attr("cancelled")())) {
        o.error = "CancelledError";
      } else {
        nb::object exc = fut.attr("exception")();
        if (exc.is_none()) {
          o.kind = LoopOutcome::Kind::kValue;
          o.value = share(fut.attr("result")());
        } else if (PyObject_IsInstance(exc.ptr(), PyExc_StopAsyncIteration) == 1) {
          // An `__anext__` step ends this way when the generator is exhausted, so it is reported
          // as a stop and not as an error.
          o.kind = LoopOutcome::Kind::kStop;
        } else {
          o.error = exception_text(exc);
        }
      }
      finish(std::move(o));
    });
    // Runs on the loop's thread, where ensure_future finds the running loop. ensure_future takes
    // any awaitable; this matters because the object returned by a native generator's `__anext__`
    // is not a coroutine, which create_task would demand.
    nb::object starter = nb::cpp_function([finish, awaitable, on_done]() {
      try {
        nb::object fut = nb::module_::import_("asyncio").attr("ensure_future")(awaitable->get());
        fut.attr("add_done_callback")(on_done);
      } catch (nb::python_error& e) {
        // If scheduling fails, the done callback will not report anything, so the failure is sent
        // from here.
        finish(outcome_of(e));
      }
    });
    try {
      nb::dict kwargs;
      // The starter runs in this context and the task copies it, so context variables set by the
      // original caller are visible to the awaitable.
      if (locals.context) kwargs["context"] = locals.context->get();
      // This runs on a worker thread, and call_soon_threadsafe is the asyncio call that may be
      // used from outside the loop's thread; it also wakes a sleeping loop.
      locals.loop->get().attr("call_soon_threadsafe")(starter, **kwargs);
    } catch (nb::python_error& e) {
      LoopOutcome o;
      o.error = exception_text(e);  // the loop is closed: report it as the awaitable's failure
      finish(std::move(o));
    }
  }
  auto r = co_await rx.recv();
  // Reached when every copy of the callbacks was destroyed before either sent an outcome, for
  // example because the loop discarded what was queued. Destroying the sender is what ends the
  // wait.
  if (!r) {
    LoopOutcome o;
    o.error = "RuntimeError: the asyncio loop dropped the scheduled task";
    co_return o;
  }
  co_return std::move(*r);
}

using Emit = std::function<Result<void>(RuntimeData)>;

// The node methods are const, and `instance_` is the one member that changes after construction,
// always under its own mutex. Concurrent calls may therefore share one node.
class InlinePythonNode final : public node::AsyncStreamingNode {
 public:
  InlinePythonNode(const InlineNodeSpec& spec, std::string node_id, nlohmann::json params,
                   std::optional<std::string> session_id, std::optional<TaskLocals> locals)
      : node_id_(std::move(node_id)),
        node_type_(spec.node_type),
        params_(std::move(params)),
        cls_(spec.cls),
        session_id_(std::move(session_id)),
        locals_(std::move(locals)) {}

  std::string_view node_type() const override { return node_type_; }

  Task<Result<void>> initialize(const node::NodeContext& context) const override {
    // Lock order here and in process_core is the instance mutex first, then the interpreter lock.
    // Waiting for the mutex suspends the coroutine, which must not happen with the interpreter
    // lock held.
    auto guard = co_await instance_.lock();
    if (*guard) co_return types::ok();
    WorkerGil gil;
    if (!gil) co_return std::unexpected(python_error(kShuttingDown));
    // The new object goes into `instance_` only at the very end, so if its initialize() raises,
    // the slot stays empty and a later call builds another one.
    auto built = build_instance();
    if (!built) co_return std::unexpected(built.error());
    nb::object inst = (*built)->get();
    try {
      int has = PyObject_HasAttrString(inst.ptr(), "initialize");
      // An error raised by the lookup itself is treated as a failed initialize, unlike in
      // has_attr, which ignores it.
      if (PyErr_Occurred()) throw nb::python_error();
      if (has == 1) {
        // The result is dropped at once: a coroutine returned here is never awaited.
        (void)inst.attr("initialize")();
      }
    } catch (nb::python_error& e) {
      std::string text = exception_text(e);
      LK_LOG(error, kInlineLogTarget, "Inline node '{}' initialize raised: {}", node_id_, text);
      co_return std::unexpected(python_error(text));
    }
    *guard = std::move(*built);
    co_return types::ok();
  }

  Task<Result<RuntimeData>> process(RuntimeData input) const override {
    // Only the first output is returned, but the whole result is still run. A generator yielding
    // a, b and c is stepped to its end, and a is returned.
    std::optional<RuntimeData> first;
    Emit emit = [&first](RuntimeData v) -> Result<void> {
      if (!first) first.emplace(std::move(v));
      return types::ok();
    };
    auto count = co_await process_core(std::move(input), emit, session_id_);
    if (!count) co_return std::unexpected(count.error());
    // A `process` that returns None, or a generator that yields nothing, ends here as an error,
    // since this call must return one value.
    if (*count == 0 || !first) {
      co_return std::unexpected(
          Error::execution(fmt::format("Inline node '{}' produced no output", node_id_)));
    }
    co_return std::move(*first);
  }

  Task<Result<OutputCount>> process_streaming(RuntimeData input,
                                              std::optional<std::string> session_id,
                                              OutputCallback callback) const override {
    // Whatever error the callback returns comes back through Emit and stops dispatch at that
    // output.
    Emit emit = [&callback](RuntimeData v) -> Result<void> { return callback(std::move(v)); };
    // The session given with the call wins over the one the node was built with; it decides which
    // loop is looked up.
    co_return co_await process_core(std::move(input), emit, session_id ? session_id : session_id_);
  }

 private:
  // REQUIRES: the interpreter lock.
  Result<SharedPyRef> build_instance() const {
    try {
      nb::dict kwargs;
      // Parameters that are not a JSON object add no arguments at all.
      if (params_.is_object()) {
        for (auto it = params_.begin(); it != params_.end(); ++it) {
          // The inner try exists to name the parameter that failed; the outer one catches errors
          // from the dict itself.
          try {
            kwargs[it.key().c_str()] = json_to_python(it.value());
          } catch (nb::python_error& e) {
            return std::unexpected(
                Error::execution(fmt::format("Inline node '{}' param '{}' conversion failed: {}",
                                             node_id_, it.key(), exception_text(e))));
          }
        }
      }
      // For node "n1" with parameters {"gain": 2} the class is called as cls(gain=2, name="n1"). A
      // "name" given in the parameters is left as it is.
      if (!kwargs.contains("name")) kwargs["name"] = node_id_;
      try {
        nb::object inst = cls_->get()(**kwargs);
        return share(inst);
      } catch (nb::python_error& e) {
        return std::unexpected(Error::execution(
            fmt::format("Inline node '{}' constructor raised: {}", node_id_, exception_text(e))));
      }
    } catch (nb::python_error& e) {
      return std::unexpected(python_error(exception_text(e)));
    }
  }

  Task<Result<OutputCount>> process_core(RuntimeData input, Emit& emit,
                                         std::optional<std::string> session_id) const {
    // A copy of the shared reference, so the mutex is free again before `process` runs. Calls on
    // one node can then overlap on the same Python instance.
    SharedPyRef instance;
    {
      auto guard = co_await instance_.lock();
      // Builds the instance if no earlier call has done so. The mutex makes concurrent first
      // inputs wait and then share the same object.
      if (!*guard) {
        WorkerGil gil;
        if (!gil) co_return std::unexpected(python_error(kShuttingDown));
        auto built = build_instance();
        if (!built) co_return std::unexpected(built.error());
        *guard = std::move(*built);
      }
      instance = *guard;
    }
    SharedPyRef result;
    {
      WorkerGil gil;
      if (!gil) co_return std::unexpected(python_error(kShuttingDown));
      try {
        nb::object arg = runtime_data_to_python(std::move(input));
        // If `process` is an `async def`, this only creates the coroutine object; its body runs
        // later on the loop, through dispatch.
        result = share(instance->get().attr("process")(arg));
      } catch (nb::python_error& e) {
        co_return std::unexpected(python_error(exception_text(e)));
      }
    }
    co_return co_await dispatch(std::move(result), emit, std::move(session_id));
  }

  // Locals given at construction win over the session table. With neither, the result is nullopt,
  // which matters only if the result turns out to need a loop.
  std::optional<TaskLocals> loop_for(const std::optional<std::string>& session_id) const {
    if (locals_) return locals_;
    return session_id ? session_task_locals(*session_id) : std::nullopt;
  }

  // inline_async_dispatch: None, async generator, awaitable, or one plain value.
  Task<Result<OutputCount>> dispatch(SharedPyRef obj, Emit& emit,
                                     std::optional<std::string> session_id) const {
    enum class Kind { kNone, kAsyncGen, kAwaitable, kValue };
    OutputCount count = 0;
    // Each round classifies `obj`, and only an awaitable leads to another round. An `async def`
    // returning 5 is awaited in the first round; in the second, 5 is a plain value, is emitted,
    // and the count returned is 1.
    for (;;) {
      Kind kind = Kind::kValue;
      std::optional<RuntimeData> value;
      {
        WorkerGil gil;
        if (!gil) co_return std::unexpected(python_error(kShuttingDown));
        nb::handle h = obj->ptr();
        if (h.is_none()) {
          kind = Kind::kNone;
        } else if (has_attr(h, "__aiter__") && has_attr(h, "__anext__")) {
          kind = Kind::kAsyncGen;
        } else if (has_attr(h, "__await__")) {
          kind = Kind::kAwaitable;
        } else {
          try {
            value.emplace(python_to_runtime_data(h));
          } catch (nb::python_error& e) {
            co_return std::unexpected(python_error(exception_text(e)));
          }
        }
      }
      if (kind == Kind::kNone) co_return count;
      if (kind == Kind::kValue) {
        // Emitted after the interpreter lock is released, so a slow consumer does not hold up
        // Python.
        auto sent = emit(std::move(*value));
        if (!sent) co_return std::unexpected(sent.error());
        co_return count + 1;
      }
      // Looked up only now, so a node that returns plain values works without any loop.
      std::optional<TaskLocals> locals = loop_for(session_id);
      if (kind == Kind::kAwaitable) {
        if (!locals)
          co_return std::unexpected(python_error(std::string("RuntimeError: ") + kNoLoopCoroutine));
        LoopOutcome out = co_await run_on_loop(*locals, obj);
        if (out.kind == LoopOutcome::Kind::kError)
          co_return std::unexpected(python_error(out.error));
        // Outside a generator there is no sequence to end, so a StopAsyncIteration is passed on as
        // an ordinary failure.
        if (out.kind == LoopOutcome::Kind::kStop) {
          co_return std::unexpected(python_error("StopAsyncIteration"));
        }
        obj = std::move(out.value);
        continue;  // a coroutine may hand back a value, another awaitable or a generator
      }
      // An asynchronous generator: step it on the loop until it is exhausted.
      for (;;) {
        // Tested before every step, because `locals` is looked up again after each one.
        if (!locals)
          co_return std::unexpected(python_error(std::string("RuntimeError: ") + kNoLoopAsyncGen));
        SharedPyRef step;
        std::optional<LoopOutcome> failed;
        {
          WorkerGil gil;
          if (!gil) co_return std::unexpected(python_error(kShuttingDown));
          try {
            // This only creates the awaitable for the next step; a native generator's body
            // advances when the loop runs it.
            step = share(obj->get().attr("__anext__")());
          } catch (nb::python_error& e) {
            // An `__anext__` that raises directly is handled like one that raises on the loop, so
            // a stop still ends the generator normally.
            failed = outcome_of(e);
          }
        }
        LoopOutcome out;
        if (failed) {
          out = std::move(*failed);
        } else {
          out = co_await run_on_loop(*locals, step);
        }
        if (out.kind == LoopOutcome::Kind::kStop) co_return count;
        // Items emitted before the failure have already reached the consumer; the call returns the
        // error in place of their count.
        if (out.kind == LoopOutcome::Kind::kError)
          co_return std::unexpected(python_error(out.error));
        std::optional<RuntimeData> item;
        {
          WorkerGil gil;
          if (!gil) co_return std::unexpected(python_error(kShuttingDown));
          nb::handle h = out.value->ptr();
          // A yielded None is skipped and not counted: a generator yielding 1, None and 2 emits
          // two values and returns 2.
          if (!h.is_none()) {
            try {
              item.emplace(python_to_runtime_data(h));
            } catch (nb::python_error& e) {
              co_return std::unexpected(python_error(exception_text(e)));
            }
          }
        }
        if (item) {
          auto sent = emit(std::move(*item));
          if (!sent) co_return std::unexpected(sent.error());
          ++count;
        }
        // Read again so that a change to the session's entry takes effect at the next step. If the
        // entry is gone, the test at the top of the loop ends the run with an error.
        locals = loop_for(session_id);
      }
    }
  }

  std::string node_id_;
  std::string node_type_;
  nlohmann::json params_;
  SharedPyRef cls_;
  std::optional<std::string> session_id_;
  std::optional<TaskLocals> locals_;  // the loop of the call that built the executor
  // Empty until the first successful build; after that it is not replaced.
  mutable base::Mutex<SharedPyRef> instance_;
};

}  // namespace

// No Python code of the class runs here. Errors from its constructor or from converting parameters
// appear later, from initialize or from the first input.
types::Result<node::StreamingNodePtr> make_inline_python_node(const InlineNodeSpec& spec,
                                                              std::string node_id,
                                                              const nlohmann::json& params,
                                                              std::optional<std::string> session_id,
                                                              std::optional<TaskLocals> locals) {
  return node::make_shared_node<InlinePythonNode>(spec, std::move(node_id), params,
                                                  std::move(session_id), std::move(locals));
}

}  // namespace larkspindle::python
