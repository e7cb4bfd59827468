#pragma once

// One call's media loop: from the first silence packet to the last, RTP in and out of the call's
// session, until a stop signal, the session's end, a socket failure, a missing ACK or silence on
// the wire ends it (call_media_loop.cc describes its phases). Started by the gateway server for
// every INVITE it answers 200; runs on the worker of the call's RTP socket.

#include <variant>

#include "larkspindle/base/oneshot.h"
#include "larkspindle/base/task.h"
#include "larkspindle/telephony/server_internal.h"

namespace larkspindle::telephony {

// Runs until the call's media ends; then closes the session, gives the port back, and (when the
// loop ended on its own and was still the call's) ends the call and sends the caller a BYE.
base::Task<void> run_call_media_loop(GatewayShared sh, CallMedia m,
                                     base::OneshotReceiver<std::monostate> stop);

}  // namespace larkspindle::telephony
