// Fuzz target for the control lines a Python child sends its parent (READY, DEPS:, PROGRESS:,
// PUBLISH:): a child is outside input.
//
// Invariants checked on every input, besides "no crash, no hang, no leak, no UB": "READY" is
// recognised exactly, and a message is either read or refused with a reason.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "larkspindle/ipc/control_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (larkspindle::ipc::is_control_ready(message) != (text == "READY")) std::abort();
  auto parsed = larkspindle::ipc::parse_control_message(message);
  if (!parsed && parsed.error().text().empty()) std::abort();
  return 0;
}
