/*
 * Turns a RuntimeData's kind into a name and its contents into structural debug text. debug()
 * visits the active alternative: Json, Text and Binary are written as a name around one value,
 * while the other seven go through StructWriter. StructWriter and the append helpers all extend
 * the same output string, so the order of the calls is the order of the text. The two name tables
 * stand apart from that path and are indexed by the kind's numeric value.
 */
#include "larkspindle/types/runtime_data.h"

#include <fmt/format.h>

#include "larkspindle/types/debug_text.h"
#include "larkspindle/types/json_value.h"

namespace larkspindle::types {
namespace {

// Entries must stay in DataKind order, because kind_name() uses the enum value as the index. A
// missing entry would still compile and leave an empty name at the end; an extra one would not
// compile.
constexpr std::string_view kKindNames[kDataKindCount] = {
    "audio", "video", "image",  "tensor",          "numpy",
    "json",  "text",  "binary", "control_message", "file"};
// Same order rule as kKindNames. debug() spells its names as literals, so a renamed variant has to
// be changed there as well.
constexpr std::string_view kVariantNames[kDataKindCount] = {
    "Audio", "Video", "Image",  "Tensor",         "Numpy",
    "Json",  "Text",  "Binary", "ControlMessage", "File"};

// Writes "Name { a: 1, b: 2 }" field by field.
class StructWriter {
 public:
  // Keeps a reference to the caller's string, which must outlive the writer. No space follows the
  // brace, so that close() can turn a struct without fields into "Name {}".
  StructWriter(std::string& out, std::string_view name) : out_(out) {
    out_.append(name).append(" {");
  }
  // Writes the separator and the name, then returns the whole output string. The caller must
  // append the value before starting the next field, or the text runs together.
  std::string& field(std::string_view name) {
    out_.append(first_ ? " " : ", ").append(name).append(": ");
    first_ = false;
    return out_;
  }
  void text(std::string_view name, std::string_view v) { append_debug_quoted(field(name), v); }
  void opt_text(std::string_view name, const std::optional<std::string>& v) {
    append_debug_opt_text(field(name), v);
  }
  void num(std::string_view name, uint64_t v) { field(name).append(std::to_string(v)); }
  void opt_num(std::string_view name, const std::optional<uint64_t>& v) {
    append_debug_opt_u64(field(name), v);
  }
  void boolean(std::string_view name, bool v) { field(name).append(v ? "true" : "false"); }
  void bytes(std::string_view name, const Bytes& b) {
    append_debug_numbers(field(name), std::span<const uint8_t>(b));
  }
  void opt_json(std::string_view name, const std::optional<JsonValue>& j) {
    auto& o = field(name);
    if (!j) {
      o.append("None");
      return;
    }
    o.append("Some(");
    append_json_debug(o, *j);
    o.push_back(')');
  }
  // Has to be called explicitly after the last field, since no destructor writes the closing
  // brace.
  void close() { out_.append(first_ ? "}" : " }"); }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

// The index is not checked, so kind must be one of the ten enumerators.
std::string_view kind_name(DataKind kind) { return kKindNames[static_cast<size_t>(kind)]; }
std::string_view variant_name(DataKind kind) { return kVariantNames[static_cast<size_t>(kind)]; }

std::string RuntimeData::debug() const {
  std::string out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The branches must be chosen at compile time: the lambda is instantiated once per
        // alternative, and an ordinary if would require every T to have the members of all the
        // others.
        if constexpr (std::is_same_v<T, Audio>) {
          StructWriter w(out, "Audio");
          w.field("samples").append(v.samples.debug());
          w.num("sample_rate", v.sample_rate);
          w.num("channels", v.channels);
          w.opt_text("stream_id", v.stream_id);
          w.opt_num("timestamp_us", v.timestamp_us);
          w.opt_num("arrival_ts_us", v.arrival_ts_us);
          w.opt_json("metadata", v.metadata);
          w.close();
        } else if constexpr (std::is_same_v<T, Video>) {
          StructWriter w(out, "Video");
          w.bytes("pixel_data", v.pixel_data);
          w.num("width", v.width);
          w.num("height", v.height);
          w.field("format").append(name(v.format));
          // c is the output string itself, positioned just after "codec: ", so both branches
          // append in place.
          auto& c = w.field("codec");
          if (v.codec) {
            c.append("Some(").append(name(*v.codec)).append(")");
          } else {
            c.append("None");
          }
          w.num("frame_number", v.frame_number);
          w.num("timestamp_us", v.timestamp_us);
          w.boolean("is_keyframe", v.is_keyframe);
          w.opt_text("stream_id", v.stream_id);
          w.opt_num("arrival_ts_us", v.arrival_ts_us);
          w.close();
        } else if constexpr (std::is_same_v<T, Image>) {
          StructWriter w(out, "Image");
          w.bytes("data", v.data);
          w.field("format").append(v.format.debug());
          w.num("width", v.width);
          w.num("height", v.height);
          w.opt_num("timestamp_us", v.timestamp_us);
          w.opt_text("stream_id", v.stream_id);
          w.opt_json("metadata", v.metadata);
          w.close();
        } else if constexpr (std::is_same_v<T, Tensor>) {
          StructWriter w(out, "Tensor");
          w.bytes("data", v.data);
          append_debug_numbers(w.field("shape"), std::span<const int32_t>(v.shape));
          // dtype is signed, so it bypasses num(), whose uint64_t parameter would print -1 as
          // 18446744073709551615.
          w.field("dtype").append(std::to_string(v.dtype));
          w.opt_json("metadata", v.metadata);
          w.close();
        } else if constexpr (std::is_same_v<T, Numpy>) {
          StructWriter w(out, "Numpy");
          w.bytes("data", v.data);
          append_debug_numbers(w.field("shape"), std::span<const uint64_t>(v.shape));
          w.text("dtype", v.dtype);
          append_debug_numbers(w.field("strides"), std::span<const int64_t>(v.strides));
          w.boolean("c_contiguous", v.c_contiguous);
          w.boolean("f_contiguous", v.f_contiguous);
          w.close();
        } else if constexpr (std::is_same_v<T, Json>) {
          out.append("Json(");
          append_json_debug(out, v.value);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, Text>) {
          out.append("Text(");
          append_debug_quoted(out, v.text);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, Binary>) {
          out.append("Binary(");
          append_debug_numbers(out, std::span<const uint8_t>(v.data));
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, ControlMessage>) {
          StructWriter w(out, "ControlMessage");
          w.field("message_type").append(v.message_type.debug());
          w.opt_text("segment_id", v.segment_id);
          w.num("timestamp_ms", v.timestamp_ms);
          // This metadata is not optional, so it gets no Some(...) wrapper, and an absent detail
          // prints as Null instead of None.
          append_json_debug(w.field("metadata"), v.metadata);
          w.close();
        } else {
          // An alternative added to Variant without its own branch above stops the build here
          // instead of being printed as a File.
          static_assert(std::is_same_v<T, File>);
          StructWriter w(out, "File");
          w.text("path", v.path);
          w.opt_text("filename", v.filename);
          w.opt_text("mime_type", v.mime_type);
          w.opt_num("size", v.size);
          w.opt_num("offset", v.offset);
          w.opt_num("length", v.length);
          w.opt_text("stream_id", v.stream_id);
          w.close();
        }
      },
      v_);
  return out;
}

}  // namespace larkspindle::types
