// g++ 12 reports a false mismatched-new-delete on asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "larkspindle/session/handle_testing.h"

#include <utility>

#include "larkspindle/base/runtime.h"

namespace larkspindle::session::testing {
namespace {

// Stays suspended until end_router adds a permit, since the rig's semaphore starts at zero. Taking
// the shared_ptr by value keeps the semaphore alive in the coroutine frame, even once the rig is
// destroyed.
base::Task<types::Result<void>> stand_in_router(std::shared_ptr<base::Semaphore> end) {
  auto permit = co_await end->acquire(1);
  (void)permit;
  co_return types::ok();
}

}  // namespace

HandleRig::HandleRig(std::size_t capacity) {
  auto input = base::channel<control::RouterInput>(capacity);
  auto shutdown = base::channel<ShutdownMessage>(1);
  auto out = create_output_channels(32);
  inputs.emplace(std::move(input.second));
  shutdowns = std::move(shutdown.second);
  outputs.emplace(std::move(out.first));
  StreamSessionHandle::Parts parts;
  parts.session_id = "rig_1";
  parts.shutdown_tx = std::move(shutdown.first);
  parts.router_task = base::spawn(stand_in_router(router_end_));
  parts.input_tx = std::move(input.first);
  parts.outputs = std::move(out.second);
  parts_.emplace(std::move(parts));
}

// A permit added after an earlier end_router call goes unused, as the task acquires only once.
HandleRig::~HandleRig() { end_router(); }

StreamSessionHandle::Parts HandleRig::take_parts() {
  // Dereferences the optional unchecked and then empties it, so a second call would break the
  // precondition.
  StreamSessionHandle::Parts parts = std::move(*parts_);
  parts_.reset();
  return parts;
}

void HandleRig::end_router() { router_end_->add_permits(1); }

// Drains the channel without waiting; counted messages are consumed and can't be read from
// shutdowns afterwards.
std::size_t HandleRig::shutdowns_seen() {
  std::size_t n = 0;
  while (shutdowns.try_recv()) ++n;
  return n;
}

}  // namespace larkspindle::session::testing
