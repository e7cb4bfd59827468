#pragma once

// A StreamSessionHandle for tests that drive a handle (or a client over one) without a router:
// its channels' other ends stay with the test, and a stand-in router task runs until the test
// ends it.

#include <cstddef>
#include <memory>
#include <optional>

#include "larkspindle/base/channel.h"
#include "larkspindle/base/sync.h"
#include "larkspindle/control/session_control.h"
#include "larkspindle/session/stream_session.h"

namespace larkspindle::session::testing {

// The parts of one handle (session id "rig_1") over fresh channels; the router input channel
// holds `capacity` values. The stand-in router task ends when end_router is called, at the
// latest when the rig goes.
class HandleRig {
 public:
  explicit HandleRig(std::size_t capacity = 8);
  ~HandleRig();
  HandleRig(const HandleRig&) = delete;
  HandleRig& operator=(const HandleRig&) = delete;

  // The handle's parts; taken once.
  StreamSessionHandle::Parts take_parts();
  // Lets the stand-in router task end.
  void end_router();

  // The receiving end of the router input channel.
  std::optional<base::Receiver<control::RouterInput>> inputs;
  // The receiving end of the shutdown channel.
  base::Receiver<ShutdownMessage> shutdowns;
  // The sending ends of the three output channels.
  std::optional<OutputSenders> outputs;

  // How many shutdown messages have arrived since the last call.
  std::size_t shutdowns_seen();

 private:
  std::shared_ptr<base::Semaphore> router_end_ = std::make_shared<base::Semaphore>(0);
  std::optional<StreamSessionHandle::Parts> parts_;
};

}  // namespace larkspindle::session::testing
