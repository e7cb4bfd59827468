/*
 * Converts runtime data to and from the binary frames exchanged with child processes: a tag byte,
 * a length-prefixed session id, a timestamp and a length-prefixed payload, integers little-endian.
 * Encoding runs from runtime_data_to_wire through payload_of, which picks the tag and lays out the
 * body, to encode_with_time, which puts the header in front. Decoding runs read_header first and
 * then hands the payload to the decoder for its tag. The SDK codec at the end works on WireFrame
 * values; it shares the header code but has its own tag range, error wording and tensor body. The
 * functions keep no state between calls, so a layout lives only in its encoder and decoder, which
 * must change together.
 */
#include "larkspindle/ipc/wire_frame.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/json_writer.h"
#include "larkspindle/base/utf8.h"

namespace larkspindle::ipc {

namespace {

void put_u8(Bytes& b, std::uint8_t v) { b.push_back(v); }
// Low byte first, whatever the host's own order: 0x1234 is appended as 34 12.
void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_bytes(Bytes& b, std::span<const std::uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
// Appends the bytes alone, with no length and no terminator; where a reader needs the length, the
// caller writes it first.
void put_text(Bytes& b, std::string_view s) {
  b.insert(b.end(), reinterpret_cast<const std::uint8_t*>(s.data()),
           reinterpret_cast<const std::uint8_t*>(s.data()) + s.size());
}

std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
// Each byte is widened to 32 bits before its shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would not fit. The caller has checked that four bytes are there.
std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint64_t get_u64(const std::uint8_t* p) {
  return std::uint64_t{get_u32(p)} | std::uint64_t{get_u32(p + 4)} << 32;
}
// A view, not a copy: it is good only while the bytes behind it live.
std::string_view as_text(std::span<const std::uint8_t> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// What a frame from outside holds that cannot be read: InvalidData with the reader's message.
std::unexpected<types::Error> bad(std::string reason) {
  return std::unexpected(types::Error::invalid_data(std::move(reason)));
}

// Used where bad JSON must not cost the whole message: the parse error is dropped and the value
// counts as absent. Decoders that must refuse bad JSON call base::parse_json themselves.
std::optional<nlohmann::json> parse_opt(std::string_view text) {
  auto r = base::parse_json(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The header, with checks in the order of the reader's messages. `unknown` words the bad-tag
// message (the SDK codec words it differently).
struct Header {
  std::uint8_t tag;
  // Both this view and the payload point into the frame given to read_header, so a Header must not
  // outlive that buffer.
  std::string_view session;
  std::uint64_t timestamp;
  std::span<const std::uint8_t> payload;
};
// The fixed parts take 15 bytes: tag at 0, session length at 1, session at 3, then with a session
// of s bytes the timestamp at 3 + s, the payload length at 11 + s and the payload at 15 + s. Bytes
// after the payload are ignored.
types::Result<Header> read_header(std::span<const std::uint8_t> f, bool sdk) {
  const std::size_t len = f.size();
  // 15 bytes is the smallest frame, with session and payload both empty; passing this also makes
  // the reads of the tag and session length below stay inside the buffer.
  if (len <= 14) return bad(fmt::format("wire blob too short: {} bytes", len));
  const std::uint8_t tag = f[0];
  // The plugin SDK's runner speaks the kinds up to the end of input only; a flush request goes
  // to a child, never comes from one.
  const auto last = sdk ? IpcDataType::kEndOfInput : IpcDataType::kImage;
  if (tag < static_cast<std::uint8_t>(IpcDataType::kAudio) ||
      tag > static_cast<std::uint8_t>(last)) {
    return bad(sdk ? fmt::format("unknown data type {}", tag)
                   : fmt::format("unknown wire data type {}", tag));
  }
  // Each length is checked before anything behind it is read. For a 20-byte frame with s = 4 the
  // three sums are 7, 15 and 19, so the payload length can be read at offset 15, and a payload of
  // at most 1 byte fits.
  const std::size_t s = get_u16(f.data() + 1);
  if (3 + s > len) return bad("session length overruns buffer");
  if (11 + s > len) return bad("timestamp overruns buffer");
  if (15 + s > len) return bad("payload length overruns buffer");
  const std::size_t p = get_u32(f.data() + 11 + s);
  if (15 + s + p > len) {
    if (sdk) {
      return bad(fmt::format("payload length {} overruns buffer ({} remaining)", p, len - 15 - s));
    }
    return bad("payload overruns buffer");
  }
  return Header{tag, as_text(f.subspan(3, s)), get_u64(f.data() + 3 + s), f.subspan(15 + s, p)};
}

// Absent metadata and metadata that cannot be serialised both give empty text. The encoders then
// write a metadata length of 0, which the decoders take as no metadata, so a bad value never stops
// the data it came with.
std::string metadata_text(const std::optional<nlohmann::json>& m) {
  if (!m) return {};
  try {
    return base::json_to_string(*m);
  } catch (...) {
    return {};
  }
}

// As metadata_text, but the caller picks what stands in for a value that fails to serialise, since
// here the JSON is the body itself.
std::string compact_or(const nlohmann::json& v, std::string fallback) {
  try {
    return base::json_to_string(v);
  } catch (...) {
    return fallback;
  }
}

// An absent value is written as null, so the key is present either way; get_string finds no string
// there on the way back and returns absent again.
nlohmann::json opt_text(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}
nlohmann::json opt_u64(const std::optional<std::uint64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
// Only a number held as an unsigned integer counts. A missing key, null, -1, 1.5 or "1" all read
// as absent, and the caller decides on the default.
std::optional<std::uint64_t> get_unsigned(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}
std::optional<std::string> get_string(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string control_type_name(const types::ControlMessageType& t) {
  switch (t.kind()) {
    case types::ControlMessageType::Kind::kCancelSpeculation:
      return "cancel_speculation";
    case types::ControlMessageType::Kind::kBatchHint:
      return "batch_hint";
    case types::ControlMessageType::Kind::kDeadlineWarning:
      return "deadline_warning";
  }
  // Reached only for a kind outside the enumerators above; the switch has no default, so the
  // compiler can still warn when a new kind is not handled.
  return "batch_hint";
}

// Returns the body without the frame header and reports its tag through `kind`. The field order
// and widths in each branch are what the matching *_from_wire function reads by offset, so neither
// side can change alone.
Bytes payload_of(const RuntimeData& data, IpcDataType& kind) {
  Bytes b;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, RuntimeData::Audio>) {
          kind = IpcDataType::kAudio;
          const std::string meta = metadata_text(v.metadata);
          const auto samples = v.samples.as_slice();
          // The fixed part is 4 + 2 + 4 = 10 bytes: sample rate, channels and metadata length.
          // Metadata follows, then the samples.
          b.reserve(10 + meta.size() + samples.size() * 4);
          put_u32(b, v.sample_rate);
          put_u16(b, static_cast<std::uint16_t>(v.channels));
          put_u32(b, static_cast<std::uint32_t>(meta.size()));
          put_text(b, meta);
          const std::size_t at = b.size();
          b.resize(at + samples.size() * 4);
          // The samples are copied as they lie in memory, in the host's byte order, unlike the
          // integers before them. The test for empty keeps a possibly null pointer away from
          // memcpy.
          if (!samples.empty()) std::memcpy(b.data() + at, samples.data(), samples.size() * 4);
        } else if constexpr (std::is_same_v<T, RuntimeData::Video>) {
          kind = IpcDataType::kVideo;
          // 27 = 4 + 4 + 1 + 1 + 8 + 8 + 1, the fields before the pixels; the pixels have no
          // length of their own and run to the end of the payload.
          b.reserve(27 + v.pixel_data.size());
          put_u32(b, v.width);
          put_u32(b, v.height);
          put_u8(b, static_cast<std::uint8_t>(v.format));
          // Codec 0 stands for no codec; video_from_wire sets one only for 1 to 3.
          put_u8(b, v.codec ? static_cast<std::uint8_t>(*v.codec) : 0);
          put_u64(b, v.frame_number);
          put_u64(b, v.timestamp_us);
          put_u8(b, v.is_keyframe ? 1 : 0);
          put_bytes(b, v.pixel_data);
        } else if constexpr (std::is_same_v<T, RuntimeData::Image>) {
          kind = IpcDataType::kImage;
          const std::string meta = metadata_text(v.metadata);
          // 14 = 1 + 1 + 4 + 4 + 4: two format bytes, width, height and metadata length.
          b.reserve(14 + meta.size() + v.data.size());
          put_u8(b, static_cast<std::uint8_t>(v.format.kind));
          put_u8(b, static_cast<std::uint8_t>(v.format.pixel_format));
          put_u32(b, v.width);
          put_u32(b, v.height);
          put_u32(b, static_cast<std::uint32_t>(meta.size()));
          put_text(b, meta);
          put_bytes(b, v.data);
        } else if constexpr (std::is_same_v<T, RuntimeData::Tensor>) {
          kind = IpcDataType::kTensor;
          const std::string meta = metadata_text(v.metadata);
          // The data size takes the first 8 bytes, but tensor_from_wire does not read it: it
          // starts at the dtype at offset 8 and takes everything after the metadata as data. The
          // field must stay, or each later offset shifts.
          put_u64(b, v.data.size());
          put_u32(b, static_cast<std::uint32_t>(v.dtype));
          put_u32(b, static_cast<std::uint32_t>(v.shape.size()));
          for (auto d : v.shape) put_u32(b, static_cast<std::uint32_t>(d));
          put_u32(b, static_cast<std::uint32_t>(meta.size()));
          put_text(b, meta);
          put_bytes(b, v.data);
        } else if constexpr (std::is_same_v<T, RuntimeData::Numpy>) {
          kind = IpcDataType::kNumpy;
          put_u32(b, static_cast<std::uint32_t>(v.dtype.size()));
          put_text(b, v.dtype);
          put_u32(b, static_cast<std::uint32_t>(v.shape.size()));
          for (auto d : v.shape) put_u32(b, static_cast<std::uint32_t>(d));
          put_u32(b, static_cast<std::uint32_t>(v.strides.size()));
          for (auto d : v.strides) put_u32(b, static_cast<std::uint32_t>(d));
          put_u8(b, v.c_contiguous ? 1 : 0);
          put_u8(b, v.f_contiguous ? 1 : 0);
          put_bytes(b, v.data);
        } else if constexpr (std::is_same_v<T, RuntimeData::Json>) {
          // Json and Text share one tag, so the frame does not say which it was; text_from_wire
          // decides by trying to parse.
          kind = IpcDataType::kText;
          put_text(b, compact_or(v.value, "{}"));
        } else if constexpr (std::is_same_v<T, RuntimeData::Text>) {
          kind = IpcDataType::kText;
          put_text(b, v.text);
        } else if constexpr (std::is_same_v<T, RuntimeData::Binary>) {
          kind = IpcDataType::kBinary;
          put_bytes(b, v.data);
        } else if constexpr (std::is_same_v<T, RuntimeData::ControlMessage>) {
          kind = IpcDataType::kControlMessage;
          nlohmann::json o = nlohmann::json::object();
          o["metadata"] = v.metadata;
          o["segment_id"] = opt_text(v.segment_id);
          o["timestamp_ms"] = v.timestamp_ms;
          o["type"] = control_type_name(v.message_type);
          put_text(b, compact_or(o, ""));
        } else if constexpr (std::is_same_v<T, RuntimeData::File>) {
          kind = IpcDataType::kFile;
          nlohmann::json o = nlohmann::json::object();
          o["filename"] = opt_text(v.filename);
          o["length"] = opt_u64(v.length);
          o["mime_type"] = opt_text(v.mime_type);
          o["offset"] = opt_u64(v.offset);
          o["path"] = v.path;
          o["size"] = opt_u64(v.size);
          o["stream_id"] = opt_text(v.stream_id);
          put_text(b, compact_or(o, ""));
        }
      },
      data.variant());
  return b;
}

using Decoded = types::Result<RuntimeData>;

Decoded audio_from_wire(std::span<const std::uint8_t> p) {
  const std::size_t n = p.size();
  if (n < 10) return bad("Audio wire payload too short");
  RuntimeData::Audio a;
  a.sample_rate = get_u32(p.data());
  a.channels = get_u16(p.data() + 4);
  const std::size_t m = get_u32(p.data() + 6);
  // Metadata that overruns the payload or does not parse is left out and the audio is still
  // delivered; decode_audio refuses an overrun instead.
  if (m > 0 && 10 + m <= n) a.metadata = parse_opt(as_text(p.subspan(10, m)));
  // A metadata length past the payload leaves no samples rather than reading beyond it.
  const std::size_t start = 10 + m <= n ? 10 + m : n;
  // The division drops a trailing partial sample: 10 bytes left give 2 floats and 2 bytes unused.
  // The copy goes through memcpy because the payload may start at an address not aligned for
  // float.
  std::vector<float> samples((n - start) / 4);
  if (!samples.empty()) std::memcpy(samples.data(), p.data() + start, samples.size() * 4);
  a.samples = std::move(samples);
  return RuntimeData(std::move(a));
}

Decoded video_from_wire(std::span<const std::uint8_t> p) {
  const std::size_t n = p.size();
  // With 27 bytes present, all the fixed offsets below are in range: 0, 4, 8, 9, 10, 18 and 26. A
  // payload of exactly 27 bytes gives a frame with no pixels.
  if (n < 27) return bad("Video wire payload too short");
  RuntimeData::Video v;
  v.width = get_u32(p.data());
  v.height = get_u32(p.data() + 4);
  const std::uint8_t fmt_byte = p[8];
  // Other bytes become kUnspecified, so a format this code does not accept costs the label and not
  // the frame.
  v.format = (fmt_byte <= 5 || fmt_byte == 255) ? static_cast<types::PixelFormat>(fmt_byte)
                                                : types::PixelFormat::kUnspecified;
  const std::uint8_t codec = p[9];
  if (codec >= 1 && codec <= 3) v.codec = static_cast<types::VideoCodec>(codec);
  v.frame_number = get_u64(p.data() + 10);
  v.timestamp_us = get_u64(p.data() + 18);
  v.is_keyframe = p[26] != 0;
  v.pixel_data.assign(p.begin() + 27, p.end());
  return RuntimeData(std::move(v));
}

Decoded text_from_wire(std::span<const std::uint8_t> p) {
  // Invalid UTF-8 is replaced before parsing, so what reaches the parser and the text result is
  // the same repaired string.
  std::string text = base::utf8_lossy(as_text(p));
  // Text that happens to be valid JSON arrives as Json: a child that sends the text 42 delivers
  // the number 42, while "hello" without quotes stays text.
  if (auto j = parse_opt(text)) return RuntimeData::json(std::move(*j));
  return RuntimeData::text(std::move(text));
}

Decoded tensor_from_wire(std::span<const std::uint8_t> p) {
  const std::size_t n = p.size();
  if (n < 16) return bad("Tensor wire payload too short");
  RuntimeData::Tensor t;
  t.dtype = static_cast<std::int32_t>(get_u32(p.data() + 8));
  const std::size_t dims = get_u32(p.data() + 12);
  std::size_t at = 16;
  // The count comes from the frame and is not trusted: each dimension is checked before it is read
  // and nothing is reserved ahead, so a huge count ends with an error once the payload runs out.
  for (std::size_t i = 0; i < dims; ++i, at += 4) {
    if (at + 4 > n) return bad("Tensor shape overruns");
    t.shape.push_back(static_cast<std::int32_t>(get_u32(p.data() + at)));
  }
  if (at + 4 > n) return bad("Tensor metadata overruns");
  // With 2 dimensions and 10 bytes of metadata, the shape ends at 24, the metadata length is read
  // there, the metadata starts at 28 and the data at 38.
  const std::size_t m = get_u32(p.data() + at);
  at += 4;
  if (at + m > n) return bad("Tensor metadata overruns");
  if (m > 0) t.metadata = parse_opt(as_text(p.subspan(at, m)));
  at += m;
  t.data.assign(p.begin() + static_cast<std::ptrdiff_t>(at), p.end());
  return RuntimeData(std::move(t));
}

// Only text that is not JSON is an error. JSON that is not an object, or has an unknown type,
// still yields a message, a batch hint of 1.
Decoded control_from_wire(std::span<const std::uint8_t> p) {
  auto j = base::parse_json(as_text(p));
  if (!j) return bad(fmt::format("ControlMessage JSON parse: {}", j.error().to_string()));
  RuntimeData::ControlMessage c;
  const nlohmann::json& o = *j;
  const auto type = o.is_object() ? get_string(o, "type") : std::nullopt;
  const auto u = [&](const char* k) { return o.is_object() ? get_unsigned(o, k) : std::nullopt; };
  using CT = types::ControlMessageType;
  // A batch hint needs its size to be taken as one; without it the last branch gives a hint of 1.
  // The other two types fall back to 0 for missing numbers.
  if (type == "batch_hint" && u("suggested_batch_size")) {
    c.message_type = CT::BatchHint{*u("suggested_batch_size")};
  } else if (type == "deadline_warning") {
    c.message_type = CT::DeadlineWarning{u("deadline_us").value_or(0)};
  } else if (type == "cancel_speculation") {
    c.message_type =
        CT::CancelSpeculation{u("from_timestamp").value_or(0), u("to_timestamp").value_or(0)};
  } else {
    c.message_type = CT::BatchHint{1};
  }
  if (o.is_object()) {
    c.segment_id = get_string(o, "segment_id");
    c.timestamp_ms = u("timestamp_ms").value_or(0);
    auto it = o.find("metadata");
    c.metadata = it != o.end() ? *it : nlohmann::json(nullptr);
  }
  return RuntimeData(std::move(c));
}

Decoded numpy_from_wire(std::span<const std::uint8_t> p) {
  const std::size_t n = p.size();
  if (n < 4) return bad("Numpy wire payload too short");
  RuntimeData::Numpy a;
  const std::size_t d = get_u32(p.data());
  // Covers the dtype text and the dimension count after it in one check, so both reads below are
  // in range.
  if (4 + d + 4 > n) return bad("Numpy wire payload too short");
  a.dtype = base::utf8_lossy(as_text(p.subspan(4, d)));
  std::size_t at = 4 + d;
  const std::size_t dims = get_u32(p.data() + at);
  at += 4;
  for (std::size_t i = 0; i < dims; ++i, at += 4) {
    if (at + 4 > n) return bad("Numpy shape overruns");
    a.shape.push_back(get_u32(p.data() + at));
  }
  if (at + 4 > n) return bad("Numpy strides overruns");
  const std::size_t k = get_u32(p.data() + at);
  at += 4;
  for (std::size_t i = 0; i < k; ++i, at += 4) {
    if (at + 4 > n) return bad("Numpy strides overruns");
    a.strides.push_back(static_cast<std::int64_t>(get_u32(p.data() + at)));
  }
  // The two flag bytes end the fixed part. With dtype "<f4", one dimension and one stride, they
  // are at 23 and 24 and the data starts at 25, after 4 + 3 + 4 + 4 + 4 + 4 bytes.
  if (at + 2 > n) return bad("Numpy wire payload too short");
  a.c_contiguous = p[at] != 0;
  a.f_contiguous = p[at + 1] != 0;
  a.data.assign(p.begin() + static_cast<std::ptrdiff_t>(at + 2), p.end());
  return RuntimeData(std::move(a));
}

Decoded file_from_wire(std::span<const std::uint8_t> p) {
  auto j = base::parse_json(as_text(p));
  if (!j) return bad(fmt::format("File JSON parse: {}", j.error().to_string()));
  RuntimeData::File f;
  // JSON that is not an object leaves the File as constructed; in an object, a missing path
  // becomes an empty string and the other fields stay absent.
  if (j->is_object()) {
    f.path = get_string(*j, "path").value_or("");
    f.filename = get_string(*j, "filename");
    f.mime_type = get_string(*j, "mime_type");
    f.stream_id = get_string(*j, "stream_id");
    f.size = get_unsigned(*j, "size");
    f.offset = get_unsigned(*j, "offset");
    f.length = get_unsigned(*j, "length");
  }
  return RuntimeData(std::move(f));
}

Decoded binary_from_wire(std::span<const std::uint8_t> p) {
  return RuntimeData::binary(types::Bytes(p.begin(), p.end()));
}

Decoded image_from_wire(std::span<const std::uint8_t> p) {
  const std::size_t n = p.size();
  if (n < 14) return bad("Image wire payload too short");
  // An unknown image format refuses the frame, unlike an unknown pixel format below, which only
  // becomes kUnspecified.
  if (p[0] > 3) return bad(fmt::format("unknown image format {}", p[0]));
  RuntimeData::Image img;
  img.format.kind = static_cast<types::ImageFormat::Kind>(p[0]);
  const std::uint8_t pf = p[1];
  img.format.pixel_format = (pf <= 5 || pf == 255) ? static_cast<types::PixelFormat>(pf)
                                                   : types::PixelFormat::kUnspecified;
  img.width = get_u32(p.data() + 2);
  img.height = get_u32(p.data() + 6);
  const std::size_t m = get_u32(p.data() + 10);
  // n is at least 14 here, so the subtraction cannot wrap below zero.
  if (m > n - 14) return bad("Image metadata overruns");
  if (m > 0) img.metadata = parse_opt(as_text(p.subspan(14, m)));
  img.data.assign(p.begin() + static_cast<std::ptrdiff_t>(14 + m), p.end());
  return RuntimeData(std::move(img));
}

// One decoder per kind the runtime reads from a child.
Decoded decode_payload(IpcDataType kind, std::span<const std::uint8_t> p) {
  switch (kind) {
    case IpcDataType::kAudio:
      return audio_from_wire(p);
    case IpcDataType::kVideo:
      return video_from_wire(p);
    case IpcDataType::kText:
      return text_from_wire(p);
    case IpcDataType::kTensor:
      return tensor_from_wire(p);
    case IpcDataType::kControlMessage:
      return control_from_wire(p);
    case IpcDataType::kNumpy:
      return numpy_from_wire(p);
    case IpcDataType::kFile:
      return file_from_wire(p);
    case IpcDataType::kBinary:
      return binary_from_wire(p);
    case IpcDataType::kImage:
      return image_from_wire(p);
    // These kinds have no RuntimeData of their own and come out as the empty text below. A caller
    // that must tell the end of input from a message has to look at the tag itself.
    case IpcDataType::kEndOfInput:
    case IpcDataType::kFlush:
      break;
  }
  return RuntimeData::text("");
}

}  // namespace

std::string_view ipc_data_type_name(IpcDataType t) {
  switch (t) {
    case IpcDataType::kAudio:
      return "Audio";
    case IpcDataType::kVideo:
      return "Video";
    case IpcDataType::kText:
      return "Text";
    case IpcDataType::kTensor:
      return "Tensor";
    case IpcDataType::kControlMessage:
      return "ControlMessage";
    case IpcDataType::kNumpy:
      return "Numpy";
    case IpcDataType::kFile:
      return "File";
    case IpcDataType::kEndOfInput:
      return "EndOfInput";
    case IpcDataType::kBinary:
      return "Binary";
    case IpcDataType::kImage:
      return "Image";
    case IpcDataType::kFlush:
      return "Flush";
  }
  return "Unknown";
}

std::uint64_t wire_timestamp_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the cast to unsigned would turn into a
  // time far in the future.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

// Reads the time without decoding the frame: it checks only that the header fits, not the tag or
// the payload length, so a result does not mean that the frame will decode. With a 4-byte session
// the time is at offset 7.
std::optional<std::uint64_t> wire_frame_timestamp(std::span<const std::uint8_t> frame) {
  if (frame.size() < kWireHeaderMin) return std::nullopt;
  const std::size_t s = get_u16(frame.data() + 1);
  if (kWireHeaderMin + s > frame.size()) return std::nullopt;
  return get_u64(frame.data() + 3 + s);
}

namespace {
// The time is a parameter because there are two uses: encode_wire_frame stamps the present moment,
// while WireFrame::to_bytes repeats the time the frame already holds.
Bytes encode_with_time(std::uint8_t tag, std::string_view session, std::uint64_t ts,
                       std::span<const std::uint8_t> payload) {
  Bytes b;
  b.reserve(15 + session.size() + payload.size());
  put_u8(b, tag);
  put_u16(b, static_cast<std::uint16_t>(session.size()));
  put_text(b, session.substr(0, 0xFFFF));
  put_u64(b, ts);
  put_u32(b, static_cast<std::uint32_t>(payload.size()));
  put_bytes(b, payload);
  return b;
}
}  // namespace

Bytes encode_wire_frame(std::uint8_t tag, std::string_view session_id,
                        std::span<const std::uint8_t> payload) {
  return encode_with_time(tag, session_id, wire_timestamp_now(), payload);
}

Bytes runtime_data_to_wire(const RuntimeData& data, std::string_view session_id) {
  // Only a starting value: payload_of sets the kind, so it must run before the tag is written.
  IpcDataType kind = IpcDataType::kText;
  Bytes payload = payload_of(data, kind);
  return encode_wire_frame(static_cast<std::uint8_t>(kind), session_id, payload);
}

types::Result<RuntimeData> wire_to_runtime_data(std::span<const std::uint8_t> frame) {
  auto h = read_header(frame, false);
  if (!h) return std::unexpected(std::move(h.error()));
  // Only the payload goes on; the session and the time are dropped here. The decoders copy what
  // they keep, so the result does not depend on the frame's buffer.
  return decode_payload(static_cast<IpcDataType>(h->tag), h->payload);
}

types::Result<RuntimeData> decode_ipc_output(std::span<const std::uint8_t> frame) {
  auto r = wire_to_runtime_data(frame);
  if (!r) {
    // Turns the decoder's invalid-data error into an execution error, keeping its text after the
    // prefix.
    return std::unexpected(types::Error::execution("Invalid IPC wire data: " + r.error().text()));
  }
  return std::move(*r);
}

// ---- SDK codec ----------------------------------------------------------------------------

Bytes WireFrame::to_bytes() const {
  // Uses the stored time, so a frame that is decoded and written again keeps its original
  // timestamp.
  return encode_with_time(static_cast<std::uint8_t>(data_type), session_id, timestamp, payload);
}

types::Result<WireFrame> decode_wire_frame(std::span<const std::uint8_t> bytes) {
  auto h = read_header(bytes, true);
  if (!h) return std::unexpected(std::move(h.error()));
  // Session and payload are copied, so unlike a Header the WireFrame outlives the bytes it was
  // read from.
  return WireFrame{static_cast<IpcDataType>(h->tag), base::utf8_lossy(h->session), h->timestamp,
                   Bytes(h->payload.begin(), h->payload.end())};
}

// Reads the same layout as audio_from_wire but more strictly: overrunning metadata and a partial
// last sample are errors. Metadata is skipped over and not returned.
types::Result<DecodedAudio> decode_audio(const WireFrame& frame) {
  if (frame.data_type != IpcDataType::kAudio) {
    return bad(
        fmt::format("decode_audio on non-audio frame: {}", ipc_data_type_name(frame.data_type)));
  }
  const auto& p = frame.payload;
  if (p.size() <= 9) return bad(fmt::format("audio payload too short: {}", p.size()));
  DecodedAudio a;
  a.sample_rate = get_u32(p.data());
  a.channels = get_u16(p.data() + 4);
  const std::size_t m = get_u32(p.data() + 6);
  if (p.size() < 10 + m) return bad(fmt::format("audio metadata_len {} overruns payload", m));
  // Cannot go below zero after the check above. For a payload of 30 bytes with 12 of metadata the
  // area is 8 bytes, 2 samples.
  const std::size_t area = p.size() - 10 - m;
  if (area % 4 != 0) {
    return bad(fmt::format("audio samples length {} not f32-aligned", area));
  }
  a.samples.resize(area / 4);
  if (area != 0) std::memcpy(a.samples.data(), p.data() + 10 + m, area);
  return a;
}

// The SDK's tensor body is not the one payload_of writes: a one-byte dimension count, the
// dimensions, a one-byte dtype, the metadata length, the metadata, the data. Its counterpart is
// encode_tensor_frame.
types::Result<DecodedTensor> decode_tensor(const WireFrame& frame) {
  if (frame.data_type != IpcDataType::kTensor) {
    return bad(fmt::format("decode_tensor on non-tensor: {}", ipc_data_type_name(frame.data_type)));
  }
  const auto& p = frame.payload;
  if (p.empty()) return bad("tensor payload empty");
  const std::size_t n = p[0];
  // The count byte and n dimensions need 4n + 1 bytes. With n = 2, a payload of 8 bytes stops
  // here, and one of 9 holds the shape but fails the dtype check below.
  if (4 * n >= p.size()) return bad(fmt::format("tensor shape truncated (n_dims={})", n));
  DecodedTensor t;
  for (std::size_t i = 0; i < n; ++i) t.shape.push_back(get_u32(p.data() + 1 + 4 * i));
  std::size_t at = 1 + 4 * n;
  if (at >= p.size()) return bad("tensor dtype byte missing");
  t.dtype = p[at++];
  if (at + 4 > p.size()) return bad("tensor metadata_len missing");
  const std::size_t m = get_u32(p.data() + at);
  at += 4;
  if (at + m > p.size()) return bad(fmt::format("tensor metadata truncated (need {})", m));
  if (m > 0) {
    auto j = base::parse_json(as_text(std::span(p).subspan(at, m)));
    // Here bad metadata refuses the frame, where tensor_from_wire would drop the metadata and keep
    // the tensor.
    if (!j) return bad(fmt::format("tensor metadata json: {}", j.error().to_string()));
    t.metadata = std::move(*j);
  }
  t.data.assign(p.begin() + static_cast<std::ptrdiff_t>(at + m), p.end());
  return t;
}

WireFrame encode_audio_frame(std::span<const float> samples, std::uint32_t sample_rate,
                             std::uint16_t channels, std::string_view session_id) {
  WireFrame f{IpcDataType::kAudio, std::string(session_id), wire_timestamp_now(), {}};
  put_u32(f.payload, sample_rate);
  put_u16(f.payload, channels);
  // A metadata length of 0 completes the 10-byte prefix, so both decode_audio and audio_from_wire
  // find the samples at offset 10.
  put_u32(f.payload, 0);
  const std::size_t at = f.payload.size();
  f.payload.resize(at + samples.size() * 4);
  if (!samples.empty()) std::memcpy(f.payload.data() + at, samples.data(), samples.size() * 4);
  return f;
}

WireFrame encode_tensor_frame(std::span<const std::uint8_t> data,
                              std::span<const std::uint32_t> shape, std::uint8_t dtype,
                              const std::optional<nlohmann::json>& metadata,
                              std::string_view session_id) {
  WireFrame f{IpcDataType::kTensor, std::string(session_id), wire_timestamp_now(), {}};
  // The count is written in a single byte, so at most 255 dimensions go out; the loop uses the
  // same capped number, which keeps count and shape in step.
  const std::size_t n = std::min<std::size_t>(shape.size(), 255);
  put_u8(f.payload, static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) put_u32(f.payload, shape[i]);
  put_u8(f.payload, dtype);
  const std::string meta = metadata_text(metadata);
  put_u32(f.payload, static_cast<std::uint32_t>(meta.size()));
  put_text(f.payload, meta);
  put_bytes(f.payload, data);
  return f;
}

Bytes encode_flush_frame(std::string_view session_id) {
  // Header only: the payload length is 0, so the frame is 15 bytes plus the session id, 17 for a
  // two-letter session.
  return encode_wire_frame(static_cast<std::uint8_t>(IpcDataType::kFlush), session_id, {});
}

// The text goes in as given, without a check of its encoding; readers here repair invalid UTF-8
// themselves.
WireFrame encode_text_frame(std::string_view text, std::string_view session_id) {
  WireFrame f{IpcDataType::kText, std::string(session_id), wire_timestamp_now(), {}};
  put_text(f.payload, text);
  return f;
}

WireFrame encode_control_frame(const nlohmann::json& value, std::string_view session_id) {
  WireFrame f{IpcDataType::kControlMessage, std::string(session_id), wire_timestamp_now(), {}};
  // A value that cannot be serialised leaves the payload empty, and the frame is still returned.
  put_text(f.payload, compact_or(value, ""));
  return f;
}

}  // namespace larkspindle::ipc
