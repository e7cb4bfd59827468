#include "larkspindle/nodes/audio/format_converter_node.h"

#include <vector>

namespace larkspindle::nodes::audio {

types::Result<types::RuntimeData> FastFormatConverterNode::process(types::RuntimeData input) const {
  auto* audio = input.get_if<types::RuntimeData::Audio>();
  if (audio == nullptr) return input;
  // f32 leaves the (possibly shared) samples untouched; the integer targets work on an owned
  // copy.
  switch (converter_->target()) {
    case FastSampleFormat::kF32:
      break;
    case FastSampleFormat::kI16:
      quantize_dequantize(audio->samples.make_mut(), AudioSampleFormat::kI16);
      break;
    case FastSampleFormat::kI32:
      quantize_dequantize(audio->samples.make_mut(), AudioSampleFormat::kI32);
      break;
  }
  return input;
}

}  // namespace larkspindle::nodes::audio
