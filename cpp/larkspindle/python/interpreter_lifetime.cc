// Python references and the interpreter lock as seen from runtime workers: references that may
// be dropped on any thread, and worker sections that take the lock only while the interpreter
// is not shutting down.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "larkspindle/python/boundary.h"

namespace larkspindle::python {

namespace {
std::atomic<bool> g_finalizing{false};

// Worker sections holding (or about to take) the interpreter lock.
struct WorkerSections {
  std::mutex mu;
  std::condition_variable idle;
  int active = 0;
};
WorkerSections& worker_sections() {
  static auto* w = new WorkerSections();
  return *w;
}

// How long interpreter exit waits for worker sections in progress.
constexpr auto kExitWaitLimit = std::chrono::seconds(5);
}  // namespace

bool interpreter_finalizing() noexcept {
  return g_finalizing.load(std::memory_order_acquire) || !Py_IsInitialized();
}

void install_finalization_hook(nb::module_& m) {
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([]() {
    g_finalizing.store(true, std::memory_order_release);
    // Let the sections in progress finish (they may need the lock this thread holds).
    nb::gil_scoped_release unlocked;
    auto& w = worker_sections();
    std::unique_lock lock(w.mu);
    w.idle.wait_for(lock, kExitWaitLimit, [&w] { return w.active == 0; });
  }));
}

WorkerGil::WorkerGil() {
  auto& w = worker_sections();
  {
    std::lock_guard lock(w.mu);
    if (interpreter_finalizing()) return;
    ++w.active;
  }
  state_ = PyGILState_Ensure();
  held_ = true;
}

WorkerGil::~WorkerGil() {
  if (!held_) return;
  PyGILState_Release(state_);
  auto& w = worker_sections();
  std::lock_guard lock(w.mu);
  if (--w.active == 0) w.idle.notify_all();
}

namespace {

// Whether the calling thread holds the interpreter lock; callable without it.
bool this_thread_holds_the_lock() noexcept {
#if defined(Py_LIMITED_API)
  // The limited API has no PyGILState_Check. It is built for 3.12 and later only, where the
  // current thread state is kept per thread and cleared while the thread has let go of the lock:
  // PyThreadState_GetDict answers null exactly then (and when its dictionary cannot be made,
  // which only makes the caller take the safe way).
  return PyThreadState_GetDict() != nullptr;
#else
  return PyGILState_Check() != 0;
#endif
}

// References dropped by threads that do not hold the interpreter lock. They are released by the
// next thread that holds it (a pending call the interpreter runs, or any guarded call), never by
// the dropping thread taking the lock itself: a runtime worker that waited for the lock while the
// interpreter began to finalise would be ended on the spot, and taking the lock per drop would
// also make every worker contend with the Python thread.
struct DeferredReleases {
  std::mutex mu;
  std::vector<PyObject*> objects;
  bool scheduled = false;
  std::atomic<bool> nonempty{false};
};
DeferredReleases& deferred() {
  static auto* d = new DeferredReleases();  // used until the very end of the process
  return *d;
}

int release_deferred_call(void*) {
  release_deferred_references();
  return 0;
}

void defer_release(PyObject* obj) {
  auto& d = deferred();
  std::lock_guard lock(d.mu);
  d.objects.push_back(obj);
  d.nonempty.store(true, std::memory_order_release);
  // The interpreter's pending-call queue is small: one entry serves the whole batch, and a full
  // queue leaves the batch to the next guarded call.
  if (!d.scheduled) d.scheduled = Py_AddPendingCall(&release_deferred_call, nullptr) == 0;
}

}  // namespace

void release_deferred_references() noexcept {
  auto& d = deferred();
  if (!d.nonempty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(d.mu);
    batch.swap(d.objects);
    d.scheduled = false;
    d.nonempty.store(false, std::memory_order_release);
  }
  for (PyObject* o : batch) Py_DECREF(o);
}

PyRef::~PyRef() {
  if (ptr_ == nullptr) return;
  // At interpreter exit a worker may still drop its last reference; the object is then left to
  // the process's end.
  if (interpreter_finalizing()) return;
  if (this_thread_holds_the_lock()) {
    Py_DECREF(ptr_);
    return;
  }
  defer_release(ptr_);
}

}  // namespace larkspindle::python
