// MessagePack writing of RuntimeData: the one canonical form described in msgpack.h.
#include "larkspindle/types/msgpack_writer.h"

#include "larkspindle/types/msgpack.h"

namespace larkspindle::types {
namespace {

using msgpack_detail::Writer;

// Turns presence into 0 or 1 so that map sizes can be summed before anything is written. The
// header goes out first and is not patched afterwards, so each sum has to match the keys that
// follow it.
size_t present(bool b) { return b ? 1 : 0; }

// Writes a one-entry map whose key is the variant name and whose value is the body picked by
// std::visit. Each struct-like body states its entry count, then writes its keys in a fixed order.
// Reordering the calls changes the bytes, and a count that differs from the keys written makes a
// decoder misread everything after it.
void write_value(Writer& w, const RuntimeData& value) {
  w.map_header(1);
  w.str(variant_name(value.kind()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, RuntimeData::Audio>) {
          // Three keys are unconditional and four depend on their optionals. With only stream_id
          // and metadata set, the count is 3 + 1 + 0 + 0 + 1 = 5, which gives the header byte
          // 0x85.
          w.map_header(3 + present(v.stream_id.has_value()) + present(v.timestamp_us.has_value()) +
                       present(v.arrival_ts_us.has_value()) + present(v.metadata.has_value()));
          w.str("samples");
          const auto s = v.samples.as_slice();
          w.array_header(s.size());
          // Samples keep their float form even when they are whole numbers, so each takes five
          // bytes. 480 samples need 3 bytes of array header and 2400 bytes of data.
          for (float f : s) w.f32(f);
          w.str("sample_rate");
          w.uint(v.sample_rate);
          w.str("channels");
          w.uint(v.channels);
          w.opt_str("stream_id", v.stream_id);
          w.opt_u64("timestamp_us", v.timestamp_us);
          w.opt_u64("arrival_ts_us", v.arrival_ts_us);
          w.opt_json("metadata", v.metadata);
        } else if constexpr (std::is_same_v<T, RuntimeData::Video>) {
          // The fixed 8 includes codec, because that key is written even when no codec is set.
          w.map_header(8 + present(v.stream_id.has_value()) + present(v.arrival_ts_us.has_value()));
          w.str("pixel_data");
          w.bytes(v.pixel_data);
          w.str("width");
          w.uint(v.width);
          w.str("height");
          w.uint(v.height);
          w.str("format");
          w.str(name(v.format));
          w.str("codec");
          if (v.codec) {
            w.str(name(*v.codec));
          } else {
            // The key is already out, so a value must follow; nil fills the slot and keeps the
            // count right.
            w.nil();
          }
          w.str("frame_number");
          w.uint(v.frame_number);
          w.str("timestamp_us");
          w.uint(v.timestamp_us);
          w.str("is_keyframe");
          w.boolean(v.is_keyframe);
          w.opt_str("stream_id", v.stream_id);
          w.opt_u64("arrival_ts_us", v.arrival_ts_us);
        } else if constexpr (std::is_same_v<T, RuntimeData::Image>) {
          // Here timestamp_us comes before stream_id, the reverse of the audio body.
          w.map_header(4 + present(v.timestamp_us.has_value()) + present(v.stream_id.has_value()) +
                       present(v.metadata.has_value()));
          w.str("data");
          w.bytes(v.data);
          w.str("format");
          w.image_format(v.format);
          w.str("width");
          w.uint(v.width);
          w.str("height");
          w.uint(v.height);
          w.opt_u64("timestamp_us", v.timestamp_us);
          w.opt_str("stream_id", v.stream_id);
          w.opt_json("metadata", v.metadata);
        } else if constexpr (std::is_same_v<T, RuntimeData::Tensor>) {
          w.map_header(3 + present(v.metadata.has_value()));
          w.str("data");
          w.bytes(v.data);
          w.str("shape");
          w.sint_list(v.shape);
          w.str("dtype");
          // The tensor dtype goes out as an integer, while the numpy dtype below is a string.
          w.sint(v.dtype);
          w.opt_json("metadata", v.metadata);
        } else if constexpr (std::is_same_v<T, RuntimeData::Numpy>) {
          w.map_header(6);
          w.str("data");
          w.bytes(v.data);
          w.str("shape");
          w.uint_list(v.shape);
          w.str("dtype");
          w.str(v.dtype);
          w.str("strides");
          // Strides use the signed list, so a negative step such as -8 survives as the single byte
          // 0xF8.
          w.sint_list(v.strides);
          w.str("c_contiguous");
          w.boolean(v.c_contiguous);
          w.str("f_contiguous");
          w.boolean(v.f_contiguous);
        } else if constexpr (std::is_same_v<T, RuntimeData::Json>) {
          // Json, Text and Binary have no field map: the value itself is the body, so the text
          // "hi" becomes A2 68 69.
          w.json(v.value);
        } else if constexpr (std::is_same_v<T, RuntimeData::Text>) {
          w.str(v.text);
        } else if constexpr (std::is_same_v<T, RuntimeData::Binary>) {
          w.bytes(v.data);
        } else if constexpr (std::is_same_v<T, RuntimeData::ControlMessage>) {
          // All four keys are unconditional: a missing segment_id is written as nil, and metadata
          // is written even when it is JSON null.
          w.map_header(4);
          w.str("message_type");
          w.control_type(v.message_type);
          w.str("segment_id");
          if (v.segment_id) {
            w.str(*v.segment_id);
          } else {
            w.nil();
          }
          w.str("timestamp_ms");
          w.uint(v.timestamp_ms);
          w.str("metadata");
          w.json(v.metadata);
        } else {
          // Stops the build if RuntimeData gains an alternative without a branch here, instead of
          // letting it be encoded as a File.
          static_assert(std::is_same_v<T, RuntimeData::File>);
          // Counting goes by has_value, not by the number held, so an offset of 0 that is set
          // still takes an entry.
          w.map_header(1 + present(v.filename.has_value()) + present(v.mime_type.has_value()) +
                       present(v.size.has_value()) + present(v.offset.has_value()) +
                       present(v.length.has_value()) + present(v.stream_id.has_value()));
          w.str("path");
          w.str(v.path);
          w.opt_str("filename", v.filename);
          w.opt_str("mime_type", v.mime_type);
          w.opt_u64("size", v.size);
          w.opt_u64("offset", v.offset);
          w.opt_u64("length", v.length);
          w.opt_str("stream_id", v.stream_id);
        }
      },
      value.variant());
}

}  // namespace

// Appends to out without clearing it, so bytes already there stay in front of the new value.
void runtime_data_to_msgpack(const RuntimeData& value, std::vector<uint8_t>& out) {
  Writer w(out);
  write_value(w, value);
}

std::vector<uint8_t> runtime_data_to_msgpack(const RuntimeData& value) {
  std::vector<uint8_t> out;
  runtime_data_to_msgpack(value, out);
  return out;
}

}  // namespace larkspindle::types
