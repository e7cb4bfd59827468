// libFuzzer target for the MessagePack reader of runtime values: no crash, no hang, no leak on
// any input; and whatever it accepts must survive a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "larkspindle/base/json_writer.h"
#include "larkspindle/types/json_form.h"
#include "larkspindle/types/msgpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspindle::types;
  const std::span<const uint8_t> bytes(data, size);
  auto value = runtime_data_msgpack_decode(bytes);
  (void)runtime_data_from_msgpack(bytes);
  if (!value) return 0;

  const auto encoded = runtime_data_to_msgpack(*value);
  auto again = runtime_data_msgpack_decode(encoded);
  if (!again || !(*again == *value)) std::abort();

  // The other renderings of an accepted value must not fail either.
  (void)value->debug();
  (void)larkspindle::base::json_to_string(runtime_data_to_json(*value));
  return 0;
}
