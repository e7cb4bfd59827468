// Fuzz target for the readers of the frames Python node processes send back.
//
// Invariants checked on every input, besides "no crash, no hang, no leak, no UB": a frame the
// runtime reads is written again by the runtime's own writer and reads back to an equal value;
// the SDK codec's frame survives its own write and read; the stamp read from the header alone
// is the one the whole frame's reader finds.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "larkspindle/ipc/wire_frame.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larkspindle::ipc;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto value = wire_to_runtime_data(bytes)) {
    const Bytes again = runtime_data_to_wire(*value, "s");
    auto back = wire_to_runtime_data(again);
    check(back.has_value() && *back == *value);
  }
  (void)decode_ipc_output(bytes);
  if (auto frame = decode_wire_frame(bytes)) {
    (void)decode_audio(*frame);
    (void)decode_tensor(*frame);
    auto back = decode_wire_frame(frame->to_bytes());
    check(back.has_value() && back->payload == frame->payload &&
          back->session_id == frame->session_id && back->data_type == frame->data_type);
    check(wire_frame_timestamp(bytes) == frame->timestamp);
  }
  (void)wire_frame_timestamp(bytes);
  return 0;
}
