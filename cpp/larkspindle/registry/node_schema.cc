/*
 * Turns a RuntimeDataType into its display name with one switch, returning views of string
 * literals, which stay valid for the whole process.
 */
#include "larkspindle/registry/node_schema.h"

namespace larkspindle::registry {

std::string_view runtime_data_type_name(RuntimeDataType type) {
  switch (type) {
    case RuntimeDataType::kAudio:
      return "Audio";
    case RuntimeDataType::kVideo:
      return "Video";
    case RuntimeDataType::kImage:
      return "Image";
    case RuntimeDataType::kJson:
      return "Json";
    case RuntimeDataType::kText:
      return "Text";
    case RuntimeDataType::kBinary:
      return "Binary";
    case RuntimeDataType::kTensor:
      return "Tensor";
    case RuntimeDataType::kNumpy:
      return "Numpy";
    case RuntimeDataType::kControlMessage:
      return "ControlMessage";
  }
  // Reached only by a value that matches no enumerator, such as 9 cast to the enum.
  return "Unknown";
}

}  // namespace larkspindle::registry
