// MessagePack reading of RuntimeData: the canonical form and the peer alternatives that
// msgpack.h lists, with the peers' failure wording.
#include <fmt/format.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "larkspindle/types/debug_text.h"
#include "larkspindle/types/error.h"
#include "larkspindle/types/msgpack.h"
#include "larkspindle/types/msgpack_writer.h"
#include "larkspindle/types/utf8.h"

namespace larkspindle::types {
namespace {

// Inside this namespace an error is just its message text; runtime_data_msgpack_decode wraps it
// into an InvalidData Error at the end.
template <typename T>
using R = std::expected<T, std::string>;

// Shorthand for functions returning R<void>. Functions that return a value build std::unexpected
// themselves, because an R<void> cannot stand in for their result type.
R<void> fail(std::string msg) { return std::unexpected(std::move(msg)); }

// Running out of input has three texts: no marker byte at all, a marker whose fixed-size part (a
// number, a length, an ext type byte) is cut short, and a str, bin or ext body shorter than its
// declared length.
const std::string kEofMarker = "IO error while reading marker: failed to fill whole buffer";
const std::string kEofData = "IO error while reading data: failed to fill whole buffer";
const std::string kEofBody = "IO error while reading data: unexpected end of file";

// The kind of value a marker byte starts.
enum class Fam { kNil, kBool, kUint, kInt, kF32, kF64, kStr, kBin, kArray, kMap, kExt, kReserved };

// A marker with its fixed-size part read; str/bin/ext bodies are still ahead of the cursor.
struct Head {
  Fam fam = Fam::kNil;
  // Kept so that marker_name can name the exact wire form; fam alone cannot tell U8 from FixPos.
  uint8_t marker = 0;
  bool b = false;
  uint64_t u = 0;         // kUint
  int64_t i = 0;          // kInt (signed forms, possibly non-negative)
  double f = 0;           // kF32 (widened), kF64
  uint32_t f32_bits = 0;  // kF32: the exact bits (a widening round trip could quiet a NaN)
  uint32_t len = 0;       // str/bin/ext byte length, array/map count
};

// How a marker kind is named in "wrong msgpack marker {}".
std::string marker_name(uint8_t m) {
  // These tests peel off the forms that carry a value or count in the marker itself. 0xC0 to 0xDF
  // remain and index the table. 0x83 gives FixMap(3), 0xFF gives FixNeg(-1), and 0xCA picks entry
  // 10, F32.
  if (m <= 0x7F) return fmt::format("FixPos({})", m);
  if (m <= 0x8F) return fmt::format("FixMap({})", m & 0x0F);
  if (m <= 0x9F) return fmt::format("FixArray({})", m & 0x0F);
  if (m <= 0xBF) return fmt::format("FixStr({})", m & 0x1F);
  if (m >= 0xE0) return fmt::format("FixNeg({})", static_cast<int8_t>(m));
  static constexpr std::string_view kNames[] = {
      "Null",     "Reserved", "False", "True",  "Bin8",    "Bin16",   "Bin32",   "Ext8",
      "Ext16",    "Ext32",    "F32",   "F64",   "U8",      "U16",     "U32",     "U64",
      "I8",       "I16",      "I32",   "I64",   "FixExt1", "FixExt2", "FixExt4", "FixExt8",
      "FixExt16", "Str8",     "Str16", "Str32", "Array16", "Array32", "Map16",   "Map32"};
  return std::string(kNames[m - 0xC0]);
}

std::string unexpected_float(double v) {
  return fmt::format("floating point `{}`", float_display(v, true));
}

// Describes one field for both body shapes. The two flags differ for the Video codec and the
// ControlMessage segment_id: a map may leave them out, but an array has no names, so the slot must
// be there and nil stands for absence.
struct FieldSpec {
  std::string_view name;
  bool map_required;    // required when the body is a map
  bool array_required;  // required (nil allowed where optional) when the body is an array
};

// The order of fields is part of the wire format: it gives the slot order of an array body, the
// meaning of an integer key, and the index tested by the switches in the read functions below.
// Reordering a table needs the same change in its switch and alters what a peer's array means.
struct StructSpec {
  std::string_view expecting;  // "struct variant RuntimeData::Audio"
  std::span<const FieldSpec> fields;
};

// Position must equal the DataKind value, because read_value casts the index found here straight
// to DataKind. A peer may also send the position instead of the name, so 2 means Image.
constexpr std::string_view kDataVariantNames[kDataKindCount] = {
    "Audio", "Video", "Image",  "Tensor",         "Numpy",
    "Json",  "Text",  "Binary", "ControlMessage", "File"};
// The index found here picks from kPixelFormats, so both lists must keep the same order.
constexpr std::string_view kPixelNames[7] = {"Unspecified", "Yuv420p", "I420",   "NV12",
                                             "Rgb24",       "Rgba32",  "Encoded"};
// The same rule ties this list to kVideoCodecs.
constexpr std::string_view kCodecNames[3] = {"Vp8", "H264", "Av1"};

std::string one_of(std::span<const std::string_view> names) {
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out.append(", ");
    out.push_back('`');
    out.append(names[i]);
    out.push_back('`');
  }
  return out;
}

constexpr FieldSpec kAudioFields[] = {
    {"samples", true, true},     {"sample_rate", true, true},    {"channels", true, true},
    {"stream_id", false, false}, {"timestamp_us", false, false}, {"arrival_ts_us", false, false},
    {"metadata", false, false}};
// codec stands between required fields, so an array body cannot drop its slot. Only the last two
// slots may be cut off, which makes eight the shortest array accepted.
constexpr FieldSpec kVideoFields[] = {
    {"pixel_data", true, true},     {"width", true, true},       {"height", true, true},
    {"format", true, true},         {"codec", false, true},      {"frame_number", true, true},
    {"timestamp_us", true, true},   {"is_keyframe", true, true}, {"stream_id", false, false},
    {"arrival_ts_us", false, false}};
constexpr FieldSpec kImageFields[] = {{"data", true, true},           {"format", true, true},
                                      {"width", true, true},          {"height", true, true},
                                      {"timestamp_us", false, false}, {"stream_id", false, false},
                                      {"metadata", false, false}};
constexpr FieldSpec kTensorFields[] = {
    {"data", true, true}, {"shape", true, true}, {"dtype", true, true}, {"metadata", false, false}};
constexpr FieldSpec kNumpyFields[] = {{"data", true, true},         {"shape", true, true},
                                      {"dtype", true, true},        {"strides", true, true},
                                      {"c_contiguous", true, true}, {"f_contiguous", true, true}};
// metadata must be given in both shapes, yet nil is a legal value for it: read_control reads it as
// plain JSON, where nil becomes null.
constexpr FieldSpec kControlFields[] = {{"message_type", true, true},
                                        {"segment_id", false, true},
                                        {"timestamp_ms", true, true},
                                        {"metadata", true, true}};
constexpr FieldSpec kFileFields[] = {{"path", true, true},        {"filename", false, false},
                                     {"mime_type", false, false}, {"size", false, false},
                                     {"offset", false, false},    {"length", false, false},
                                     {"stream_id", false, false}};
constexpr FieldSpec kRawFields[] = {{"pixel_format", true, true}};

constexpr StructSpec kAudioSpec{"struct variant RuntimeData::Audio", kAudioFields};
constexpr StructSpec kVideoSpec{"struct variant RuntimeData::Video", kVideoFields};
constexpr StructSpec kImageSpec{"struct variant RuntimeData::Image", kImageFields};
constexpr StructSpec kTensorSpec{"struct variant RuntimeData::Tensor", kTensorFields};
constexpr StructSpec kNumpySpec{"struct variant RuntimeData::Numpy", kNumpyFields};
constexpr StructSpec kControlSpec{"struct variant RuntimeData::ControlMessage", kControlFields};
constexpr StructSpec kFileSpec{"struct variant RuntimeData::File", kFileFields};
constexpr StructSpec kRawSpec{"struct variant ImageFormat::Raw", kRawFields};

// Text for an array body that ends too soon, such as: struct variant ImageFormat::Raw with 1
// element.
std::string length_expectation(const StructSpec& spec) {
  return fmt::format("{} with {} element{}", spec.expecting, spec.fields.size(),
                     spec.fields.size() == 1 ? "" : "s");
}

// Narrows a double to float without undefined behaviour for values beyond the float range
// (they round to the largest float or to infinity, as IEEE conversion does).
float narrow(double d) {
  // NaN and infinities go to the plain cast below. 3.4028235e38 lies slightly above FLT_MAX but
  // under the halfway point, so it becomes FLT_MAX, while 1e39 becomes infinity.
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
    // Halfway between FLT_MAX and the next power of two rounds (to even) up to infinity.
    const double halfway = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    const float mag = std::fabs(d) >= halfway ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return d < 0 ? -mag : mag;
  }
  return static_cast<float>(d);
}

// A forward cursor over bytes it does not own. Reading goes in two steps: head() consumes the
// marker with its fixed-size part, then the caller looks at the kind and consumes what follows (a
// body, items or entries). The methods ending in _from take a head that was already read. On
// failure neither the cursor nor the nesting counter is put back, so a Reader that reported an
// error must not be read further.
class Reader {
 public:
  // The nesting counter belongs to the caller and is passed by pointer, so that a second Reader
  // over converted bytes draws on the same allowance.
  Reader(const uint8_t* p, const uint8_t* end, size_t* depth) : p_(p), end_(end), depth_(depth) {}

  const uint8_t* pos() const { return p_; }
  void seek(const uint8_t* p) { p_ = p; }

  // ---- primitives ----------------------------------------------------------------------------

  R<Head> head() {
    // The range tests handle markers that hold a value or count in their own bits; the switch then
    // takes 0xC0 to 0xDF one by one. The reserved marker 0xC1 comes back as an ordinary head, so
    // callers have to turn kReserved into an error themselves.
    if (p_ == end_) return std::unexpected(kEofMarker);
    Head h;
    const uint8_t m = *p_++;
    h.marker = m;
    if (m <= 0x7F) {
      h.fam = Fam::kUint;
      h.u = m;
    } else if (m <= 0x8F) {
      h.fam = Fam::kMap;
      h.len = m & 0x0F;
    } else if (m <= 0x9F) {
      h.fam = Fam::kArray;
      h.len = m & 0x0F;
    } else if (m <= 0xBF) {
      h.fam = Fam::kStr;
      h.len = m & 0x1F;
    } else if (m >= 0xE0) {
      h.fam = Fam::kInt;
      // A negative fixint is the marker byte itself in two's complement: sign-extend it.
      h.i = static_cast<int8_t>(m);  // NOLINT(bugprone-signed-char-misuse)
    } else {
      switch (m) {
        case 0xC0:
          h.fam = Fam::kNil;
          break;
        case 0xC1:
          h.fam = Fam::kReserved;
          break;
        case 0xC2:
          h.fam = Fam::kBool;
          h.b = false;
          break;
        case 0xC3:
          h.fam = Fam::kBool;
          h.b = true;
          break;
        case 0xC4:
          h.fam = Fam::kBin;
          LK_TRY(len_of<uint8_t>(h));
          break;
        case 0xC5:
          h.fam = Fam::kBin;
          LK_TRY(len_of<uint16_t>(h));
          break;
        case 0xC6:
          h.fam = Fam::kBin;
          LK_TRY(len_of<uint32_t>(h));
          break;
        case 0xC7:
          h.fam = Fam::kExt;
          // The ext length comes before the type byte and does not count it. The type is stepped
          // over here, so body() later takes exactly len bytes; the type itself is not kept.
          LK_TRY(len_of<uint8_t>(h));
          LK_TRY(skip_fixed(1));
          break;
        case 0xC8:
          h.fam = Fam::kExt;
          LK_TRY(len_of<uint16_t>(h));
          LK_TRY(skip_fixed(1));
          break;
        case 0xC9:
          h.fam = Fam::kExt;
          LK_TRY(len_of<uint32_t>(h));
          LK_TRY(skip_fixed(1));
          break;
        case 0xCA: {
          h.fam = Fam::kF32;
          const auto bits = LK_TRY(fixed<uint32_t>());
          // sample_from takes these bits, while describe and json_from use the widened value in f.
          h.f32_bits = bits;
          h.f = static_cast<double>(std::bit_cast<float>(bits));
          break;
        }
        case 0xCB: {
          h.fam = Fam::kF64;
          const auto bits = LK_TRY(fixed<uint64_t>());
          h.f = std::bit_cast<double>(bits);
          break;
        }
        case 0xCC:
          h.fam = Fam::kUint;
          h.u = LK_TRY(fixed<uint8_t>());
          break;
        case 0xCD:
          h.fam = Fam::kUint;
          h.u = LK_TRY(fixed<uint16_t>());
          break;
        case 0xCE:
          h.fam = Fam::kUint;
          h.u = LK_TRY(fixed<uint32_t>());
          break;
        case 0xCF:
          h.fam = Fam::kUint;
          h.u = LK_TRY(fixed<uint64_t>());
          break;
        case 0xD0:
          h.fam = Fam::kInt;
          // int8: sign-extend the byte. NOLINTNEXTLINE(bugprone-signed-char-misuse)
          h.i = static_cast<int8_t>(LK_TRY(fixed<uint8_t>()));
          break;
        case 0xD1:
          h.fam = Fam::kInt;
          // Reading unsigned and then casting to the signed type of the same width recovers the
          // sign: the bytes 0xFF 0x38 read as 65336 and become -200.
          h.i = static_cast<int16_t>(LK_TRY(fixed<uint16_t>()));
          break;
        case 0xD2:
          h.fam = Fam::kInt;
          h.i = static_cast<int32_t>(LK_TRY(fixed<uint32_t>()));
          break;
        case 0xD3:
          h.fam = Fam::kInt;
          h.i = static_cast<int64_t>(LK_TRY(fixed<uint64_t>()));
          break;
        case 0xD4:
          h.fam = Fam::kExt;
          // A fixext marker implies its length, so just the type byte is left to read.
          h.len = 1;
          LK_TRY(skip_fixed(1));
          break;
        case 0xD5:
          h.fam = Fam::kExt;
          h.len = 2;
          LK_TRY(skip_fixed(1));
          break;
        case 0xD6:
          h.fam = Fam::kExt;
          h.len = 4;
          LK_TRY(skip_fixed(1));
          break;
        case 0xD7:
          h.fam = Fam::kExt;
          h.len = 8;
          LK_TRY(skip_fixed(1));
          break;
        case 0xD8:
          h.fam = Fam::kExt;
          h.len = 16;
          LK_TRY(skip_fixed(1));
          break;
        case 0xD9:
          h.fam = Fam::kStr;
          LK_TRY(len_of<uint8_t>(h));
          break;
        case 0xDA:
          h.fam = Fam::kStr;
          LK_TRY(len_of<uint16_t>(h));
          break;
        case 0xDB:
          h.fam = Fam::kStr;
          LK_TRY(len_of<uint32_t>(h));
          break;
        case 0xDC:
          h.fam = Fam::kArray;
          LK_TRY(len_of<uint16_t>(h));
          break;
        case 0xDD:
          h.fam = Fam::kArray;
          LK_TRY(len_of<uint32_t>(h));
          break;
        case 0xDE:
          h.fam = Fam::kMap;
          LK_TRY(len_of<uint16_t>(h));
          break;
        case 0xDF:
          h.fam = Fam::kMap;
          LK_TRY(len_of<uint32_t>(h));
          break;
        // Not reached: the cases cover 0xC0 to 0xDF, and the range tests take the other markers.
        default:
          break;
      }
    }
    return h;
  }

  // The body of a str, bin or ext whose head was just read.
  R<std::string_view> body(const Head& h) {
    // Comparing len with the bytes left before moving the pointer keeps a declared length such as
    // 4294967295 from pushing p_ past end_. The returned view points into the input, so whatever
    // goes into the result must be copied from it, as string_from does.
    if (static_cast<size_t>(end_ - p_) < h.len) return std::unexpected(kEofBody);
    std::string_view s(reinterpret_cast<const char*>(p_), h.len);
    p_ += h.len;
    return s;
  }

  R<void> enter() {
    // Each open container takes one level and the last one is not handed out: a counter starting
    // at 1024 allows 1023 open at once, and the next fails. Testing before the decrement keeps a
    // start of 0 from wrapping around. The counter also bounds the recursion of skip() and
    // json_from().
    if (*depth_ <= 1) return fail("depth limit exceeded");
    --*depth_;
    return {};
  }
  // Gives the level back once a container was read in full. Without it, siblings would use up the
  // allowance as if they were nested in each other.
  void leave() { ++*depth_; }

  // "invalid type: {found}, expected {exp}" for a value whose head was just read (consuming a
  // string to name it). Containers take their nesting level first, as reading them would.
  std::string wrong_type(const Head& h, std::string_view exp) {
    // Naming the value can fail too, and then that failure becomes the message: a truncated string
    // yields its end-of-input text, and a container met at the nesting limit yields the depth
    // text. A nil where a u32 is wanted gives: invalid type: unit value, expected u32.
    auto found = describe(h);
    if (!found) return found.error();
    return fmt::format("invalid type: {}, expected {}", *found, exp);
  }

  R<std::string> describe(const Head& h) {
    switch (h.fam) {
      case Fam::kNil:
        return std::string("unit value");
      case Fam::kBool:
        return fmt::format("boolean `{}`", h.b);
      case Fam::kUint:
        return fmt::format("integer `{}`", h.u);
      case Fam::kInt:
        return fmt::format("integer `{}`", h.i);
      case Fam::kF32:
      case Fam::kF64:
        return unexpected_float(h.f);
      case Fam::kStr: {
        const auto s = LK_TRY(body(h));
        if (auto e = utf8_check(s)) return std::unexpected(utf8_message(*e));
        return "string " + debug_quoted(s);
      }
      case Fam::kBin:
        return std::string("byte array");
      case Fam::kArray:
        // This just tests whether a level is free. The items stay unread, because the caller is
        // about to report an error anyway.
        LK_TRY(enter());
        leave();
        return std::string("sequence");
      case Fam::kMap:
        LK_TRY(enter());
        leave();
        return std::string("map");
      case Fam::kExt:
        LK_TRY(enter());
        leave();
        return std::string("newtype struct");
      case Fam::kReserved:
        return std::unexpected(reserved());
    }
    return std::string("unit value");
  }

  static std::string reserved() { return "wrong msgpack marker Reserved"; }
  static std::string utf8_message(const Utf8Error& e) {
    return "string found to be invalid utf8: " + e.to_string();
  }

  // Skips one whole value of any shape (the value of an unknown field); nesting still counts.
  R<void> skip() {
    // Strings are stepped over without a UTF-8 check, so an unknown field may hold text that a
    // known field would refuse.
    const Head h = LK_TRY(head());
    switch (h.fam) {
      case Fam::kStr:
      case Fam::kBin:
        LK_TRY(body(h));
        return {};
      case Fam::kExt:
        LK_TRY(enter());
        LK_TRY(body(h));
        leave();
        return {};
      case Fam::kArray:
        LK_TRY(enter());
        // Every item needs at least its marker byte, so a count larger than the input stops with
        // the marker text at the first missing item.
        for (uint32_t k = 0; k < h.len; ++k) LK_TRY(skip());
        leave();
        return {};
      case Fam::kMap:
        LK_TRY(enter());
        for (uint32_t k = 0; k < h.len; ++k) {
          // The first call takes the key, which may have any shape here, and the second takes its
          // value.
          LK_TRY(skip());
          LK_TRY(skip());
        }
        leave();
        return {};
      case Fam::kReserved:
        return fail(reserved());
      default:
        // Numbers, booleans and nil were consumed whole by head().
        return {};
    }
  }

  // ---- scalars -------------------------------------------------------------------------------

  template <typename T>
  R<T> integer(std::string_view type_name) {
    const Head h = LK_TRY(head());
    return integer_from<T>(h, type_name);
  }

  template <typename T>
  R<T> integer_from(const Head& h, std::string_view type_name) {
    // A number is judged by its range and not by its wire width: for a u8 target, 5 may arrive as
    // a fixint, a U64 or an I8, while 300 is refused as an invalid value. Floats are refused even
    // when they are whole numbers.
    if (h.fam == Fam::kUint) {
      if (h.u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected {}", h.u, type_name));
      }
      return static_cast<T>(h.u);
    }
    if (h.fam == Fam::kInt) {
      // Non-negative values are compared as unsigned, which avoids mixing signs. A negative one
      // needs a signed target: -1 is refused for u32, while for i32 it is compared with the
      // minimum.
      const bool fits =
          h.i >= 0
              ? static_cast<uint64_t>(h.i) <= static_cast<uint64_t>(std::numeric_limits<T>::max())
              : std::is_signed_v<T> && h.i >= static_cast<int64_t>(std::numeric_limits<T>::min());
      if (!fits) {
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected {}", h.i, type_name));
      }
      return static_cast<T>(h.i);
    }
    return std::unexpected(wrong_type(h, type_name));
  }

  R<float> sample_from(const Head& h) {
    switch (h.fam) {
      case Fam::kUint:
        // Integers are taken as sample values without scaling, so 1 becomes 1.0. Magnitudes above
        // 2^24 may be rounded, since a float has 24 bits of precision.
        return static_cast<float>(h.u);
      case Fam::kInt:
        return static_cast<float>(h.i);
      case Fam::kF32:
        return std::bit_cast<float>(h.f32_bits);
      case Fam::kF64:
        return narrow(h.f);
      default:
        return std::unexpected(wrong_type(h, "f32"));
    }
  }

  R<bool> boolean() {
    const Head h = LK_TRY(head());
    if (h.fam == Fam::kBool) return h.b;
    return std::unexpected(wrong_type(h, "a boolean"));
  }

  R<std::string> string() {
    const Head h = LK_TRY(head());
    return string_from(h);
  }

  R<std::string> string_from(const Head& h) {
    // Text and bin are both accepted and both must be valid UTF-8, but they fail differently: a
    // str names the UTF-8 error, while a bin is reported as a byte array where a string was
    // expected.
    if (h.fam == Fam::kStr) {
      const auto s = LK_TRY(body(h));
      if (auto e = utf8_check(s)) return std::unexpected(utf8_message(*e));
      return std::string(s);
    }
    if (h.fam == Fam::kBin) {
      const auto s = LK_TRY(body(h));
      if (!is_valid_utf8(s)) {
        return std::unexpected(std::string("invalid value: byte array, expected a string"));
      }
      return std::string(s);
    }
    return std::unexpected(wrong_type(h, "a string"));
  }

  R<std::optional<std::string>> opt_string() {
    const Head h = LK_TRY(head());
    // The head is read once and then either means absence or is handed on, so the cursor does not
    // have to step back.
    if (h.fam == Fam::kNil) return std::optional<std::string>();
    return string_from(h);
  }

  R<std::optional<uint64_t>> opt_u64() {
    const Head h = LK_TRY(head());
    if (h.fam == Fam::kNil) return std::optional<uint64_t>();
    return integer_from<uint64_t>(h, "u64");
  }

  // ---- lists ---------------------------------------------------------------------------------

  // A list of numbers: an array read item by item, or a bin read as its byte values.
  // `item` converts one item's head.
  template <typename T, typename ItemFn>
  R<std::vector<T>> list(ItemFn&& item) {
    const Head h = LK_TRY(head());
    std::vector<T> out;
    // A bin takes no nesting level. Its bytes pass through item as small unsigned integers, so the
    // same conversion applies as for array items: in a sample list the byte 128 becomes 128.0.
    if (h.fam == Fam::kBin) {
      const auto s = LK_TRY(body(h));
      out.reserve(s.size());
      for (char c : s) {
        Head b;
        b.fam = Fam::kUint;
        // char may be signed, so the cast keeps the byte 0xFF at 255 instead of sign-extending it
        // to a huge number.
        b.u = static_cast<uint8_t>(c);
        out.push_back(LK_TRY(item(b)));
      }
      return out;
    }
    if (h.fam != Fam::kArray) return std::unexpected(wrong_type(h, "a sequence"));
    LK_TRY(enter());
    // The cap applies to the reservation alone: at most 262144 floats or 1048576 bytes. The loop
    // still runs to the full count, and the vector grows as items are read.
    out.reserve(std::min<size_t>(h.len, kMsgpackReserveBytes / sizeof(T)));
    for (uint32_t k = 0; k < h.len; ++k) {
      const Head ih = LK_TRY(head());
      out.push_back(LK_TRY(item(ih)));
    }
    leave();
    return out;
  }

  R<Bytes> bytes() {
    // Items outside 0 to 255 fail in integer_from, so the array [1, 256] is refused rather than
    // cut down to bytes.
    return list<uint8_t>([this](const Head& h) { return integer_from<uint8_t>(h, "u8"); });
  }

  // ---- JSON values ---------------------------------------------------------------------------

  R<nlohmann::json> json() {
    const Head h = LK_TRY(head());
    return json_from(h);
  }

  R<nlohmann::json> json_from(const Head& h) {
    static constexpr std::string_view kExp = "any valid JSON value";
    switch (h.fam) {
      case Fam::kNil:
        return nlohmann::json(nullptr);
      case Fam::kBool:
        return nlohmann::json(h.b);
      case Fam::kUint:
        return nlohmann::json(h.u);
      case Fam::kInt:
        // Stored unsigned, so that 5 sent as I8 gets the same nlohmann number type as 5 sent as a
        // fixint.
        if (h.i >= 0) return nlohmann::json(static_cast<uint64_t>(h.i));
        return nlohmann::json(h.i);
      case Fam::kF32:
      case Fam::kF64:
        // JSON has no NaN or infinity, so both turn into null here rather than failing the read.
        if (!std::isfinite(h.f)) return nlohmann::json(nullptr);
        return nlohmann::json(h.f);
      case Fam::kStr: {
        const auto s = LK_TRY(body(h));
        if (auto e = utf8_check(s)) return std::unexpected(utf8_message(*e));
        return nlohmann::json(std::string(s));
      }
      // Bin is refused as a value but accepted as a map key, since keys go through string_from
      // below.
      case Fam::kBin:
        return std::unexpected(wrong_type(h, kExp));
      case Fam::kExt:
        return std::unexpected(wrong_type(h, kExp));
      case Fam::kReserved:
        return std::unexpected(reserved());
      case Fam::kArray: {
        LK_TRY(enter());
        nlohmann::json arr = nlohmann::json::array();
        arr.get_ref<nlohmann::json::array_t&>().reserve(
            std::min<size_t>(h.len, kMsgpackReserveBytes / sizeof(nlohmann::json)));
        for (uint32_t k = 0; k < h.len; ++k) arr.push_back(LK_TRY(json()));
        leave();
        return arr;
      }
      case Fam::kMap: {
        LK_TRY(enter());
        nlohmann::json obj = nlohmann::json::object();
        for (uint32_t k = 0; k < h.len; ++k) {
          const Head kh = LK_TRY(head());
          // Keys must be text: an integer key fails with the wrong type message, expecting a
          // string.
          std::string key = LK_TRY(string_from(kh));
          obj[std::move(key)] = LK_TRY(json());  // a repeated key keeps its last value
        }
        leave();
        return obj;
      }
    }
    return nlohmann::json(nullptr);
  }

  // A JSON value that may be absent ("metadata"): nil means absent, and so does anything else
  // that reads as JSON null (a NaN or infinite float). The writer puts a null there as nil, so
  // keeping a present null here would make a value that changes on its next trip.
  R<std::optional<nlohmann::json>> opt_json() {
    const Head h = LK_TRY(head());
    if (h.fam == Fam::kNil) return std::optional<nlohmann::json>();
    nlohmann::json value = LK_TRY(json_from(h));
    if (value.is_null()) return std::optional<nlohmann::json>();
    return std::optional<nlohmann::json>(std::move(value));
  }

  // ---- identifiers ---------------------------------------------------------------------------

  // A variant chosen by name (text or bin, byte for byte) or by position.
  R<size_t> variant_id(const Head& h, std::span<const std::string_view> names) {
    if (h.fam == Fam::kStr || h.fam == Fam::kBin) {
      // Names are compared as raw bytes, without a UTF-8 check. utf8_lossy is needed for the
      // message, because the unknown name may not be valid text.
      const auto s = LK_TRY(body(h));
      for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == s) return i;
      }
      return std::unexpected(
          fmt::format("unknown variant `{}`, expected {}", utf8_lossy(s), one_of(names)));
    }
    // The unsigned forms alone count as a position: 1 sent as a fixint works, but the same 1 sent
    // as I8 falls through to the wrong type error.
    if (h.fam == Fam::kUint) {
      if (h.u < names.size()) return static_cast<size_t>(h.u);
      return std::unexpected(fmt::format(
          "invalid value: integer `{}`, expected variant index 0 <= i < {}", h.u, names.size()));
    }
    if (h.fam == Fam::kReserved) return std::unexpected(reserved());
    return std::unexpected(wrong_type(h, "variant identifier"));
  }

  // A field chosen by name or position; none for a key that names no field.
  R<std::optional<size_t>> field_id(const Head& h, std::span<const FieldSpec> fields) {
    if (h.fam == Fam::kStr || h.fam == Fam::kBin) {
      const auto s = LK_TRY(body(h));
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == s) return std::optional<size_t>(i);
      }
      // An unknown name is not an error here; the caller skips its value, so a body with extra
      // fields still reads. A position past the last field is treated the same way.
      return std::optional<size_t>();
    }
    if (h.fam == Fam::kUint) {
      if (h.u < fields.size()) return std::optional<size_t>(static_cast<size_t>(h.u));
      return std::optional<size_t>();
    }
    if (h.fam == Fam::kReserved) return std::unexpected(reserved());
    return std::unexpected(wrong_type(h, "field identifier"));
  }

  // ---- struct bodies -------------------------------------------------------------------------

  // Reads a struct body (map or array form; a bin is taken as an array of its byte values).
  // `field(i)` reads the value of field i at the cursor; `absent(i)` is told of a may-be-missing
  // field that was not given (it keeps its default).
  template <typename FieldFn>
  R<void> struct_body(const StructSpec& spec, FieldFn&& field) {
    const Head h = LK_TRY(head());
    return struct_body_from(h, spec, field);
  }

  template <typename FieldFn>
  R<void> struct_body_from(const Head& h, const StructSpec& spec, FieldFn& field) {
    const size_t n = spec.fields.size();
    if (h.fam == Fam::kMap) {
      LK_TRY(enter());
      // Indexed by field position. The longest table in use has 10 fields; one with more than 16
      // would need a larger array.
      std::array<bool, 16> seen{};
      for (uint32_t k = 0; k < h.len; ++k) {
        const Head kh = LK_TRY(head());
        const auto idx = LK_TRY(field_id(kh, spec.fields));
        if (!idx) {
          LK_TRY(skip());
          continue;
        }
        // Checked before the value is read, so a repeated field is reported as a duplicate even
        // when its second value is malformed.
        if (seen[*idx]) {
          return fail(fmt::format("duplicate field `{}`", spec.fields[*idx].name));
        }
        seen[*idx] = true;
        LK_TRY(field(*idx, *this));
      }
      leave();
      // Runs after the whole map, because entries may come in any order. When several required
      // fields are missing, the first in table order is named.
      for (size_t i = 0; i < n; ++i) {
        if (!seen[i] && spec.fields[i].map_required) {
          return fail(fmt::format("missing field `{}`", spec.fields[i].name));
        }
      }
      return {};
    }
    if (h.fam == Fam::kArray) {
      LK_TRY(enter());
      for (size_t i = 0; i < n; ++i) {
        // An Audio array of 2 slots fails at i = 2, since channels is required: invalid length 2,
        // expected struct variant RuntimeData::Audio with 7 elements. With 3 slots the loop stops
        // at stream_id, and the remaining fields keep their defaults. It stops at the first field
        // that may be missing, so no table may place a required field after such a one.
        if (i >= h.len) {
          if (spec.fields[i].array_required) {
            return fail(
                fmt::format("invalid length {}, expected {}", h.len, length_expectation(spec)));
          }
          break;
        }
        LK_TRY(field(i, *this));
      }
      // Tested after the known slots were read, so a bad value in one of them is reported before
      // the excess length.
      if (h.len > n) return fail(fmt::format("array had incorrect length, expected {}", n));
      leave();
      return {};
    }
    if (h.fam == Fam::kBin) {
      // A peer's bin stands for an array of its byte values: re-read it as exactly that.
      const auto s = LK_TRY(body(h));
      // synth has to outlive sub, which points into it. sub shares depth_, so the array form still
      // takes its nesting level. As an example, a Raw body sent as a bin with the single byte 4 is
      // read as the array [4], and pixel_format takes 4 as Rgb24.
      std::vector<uint8_t> synth;
      std::vector<uint8_t> payload(s.begin(), s.end());
      msgpack_detail::Writer(synth).bytes(payload);
      Reader sub(synth.data(), synth.data() + synth.size(), depth_);
      const Head ah = LK_TRY(sub.head());
      return sub.struct_body_from(ah, spec, field);
    }
    return fail(wrong_type(h, spec.expecting));
  }

  // ---- enums -------------------------------------------------------------------------------

  // PixelFormat, VideoCodec or ImageFormat: a bare identifier, or a one-entry map from the
  // identifier to its content (nil for a variant without fields, a struct body for Raw).
  // `struct_variant` is the position of the variant with fields (or -1); `read_struct` reads it.
  template <typename StructFn>
  R<size_t> enumeration(std::span<const std::string_view> names, std::string_view enum_name,
                        int struct_variant, StructFn&& read_struct) {
    const Head h = LK_TRY(head());
    if (h.fam == Fam::kMap) {
      if (h.len != 1)
        return std::unexpected(fmt::format("array had incorrect length, expected {}", h.len));
      LK_TRY(enter());
      const Head ih = LK_TRY(head());
      const size_t idx = LK_TRY(variant_id(ih, names));
      // When struct_variant is -1 no index matches, so for PixelFormat and VideoCodec the map's
      // content must be nil.
      if (static_cast<int>(idx) == struct_variant) {
        LK_TRY(read_struct(*this));
      } else {
        const Head ch = LK_TRY(head());
        // Content other than nil is named by its marker: Jpeg with the content 1 gives: wrong
        // msgpack marker FixPos(1).
        if (ch.fam != Fam::kNil) {
          return std::unexpected(fmt::format("wrong msgpack marker {}", marker_name(ch.marker)));
        }
      }
      leave();
      return idx;
    }
    if (h.fam == Fam::kStr || h.fam == Fam::kBin || h.fam == Fam::kUint) {
      const size_t idx = LK_TRY(variant_id(h, names));
      // A bare Raw has no place for its pixel format, so the identifier alone is refused. The unit
      // variants are complete at this point.
      if (static_cast<int>(idx) == struct_variant) {
        return std::unexpected(std::string("invalid type: unit variant, expected struct variant"));
      }
      return idx;
    }
    if (h.fam == Fam::kReserved) return std::unexpected(reserved());
    return std::unexpected(wrong_type(h, fmt::format("enum {}", enum_name)));
  }

  R<PixelFormat> pixel_format() {
    // The callback is not called, because -1 matches no index; it is passed to satisfy the
    // template.
    const size_t idx =
        LK_TRY(enumeration(kPixelNames, "PixelFormat", -1, [](Reader&) { return R<void>{}; }));
    return kPixelFormats[idx];
  }

  R<VideoCodec> video_codec() {
    const size_t idx =
        LK_TRY(enumeration(kCodecNames, "VideoCodec", -1, [](Reader&) { return R<void>{}; }));
    return kVideoCodecs[idx];
  }

  R<std::optional<VideoCodec>> opt_video_codec() {
    // Peeks at the marker without consuming it, because enumeration() reads the head itself. At
    // the end of the input the test is false, and video_codec reports the missing marker.
    if (p_ != end_ && *p_ == 0xC0) {
      ++p_;
      return std::optional<VideoCodec>();
    }
    return video_codec();
  }

  R<ImageFormat> image_format() {
    // Filled through two nested callbacks: enumeration calls raw for the struct body, and
    // struct_body calls field for pixel_format. Each must read from the Reader it is handed, since
    // a bin body is read through a temporary one.
    PixelFormat raw_format = PixelFormat::kUnspecified;
    auto raw = [&](Reader& r) -> R<void> {
      auto field = [&](size_t, Reader& rr) -> R<void> {
        raw_format = LK_TRY(rr.pixel_format());
        return {};
      };
      return r.struct_body(kRawSpec, field);
    };
    // 3 is the position of Raw in kImageFormatNames. The other positions are cast to Kind below,
    // so the names and Kind must keep the same order.
    const size_t idx = LK_TRY(enumeration(kImageFormatNames, "ImageFormat", 3, raw));
    if (idx == 3) return ImageFormat::raw(raw_format);
    return ImageFormat{static_cast<ImageFormat::Kind>(idx), PixelFormat::kUnspecified};
  }

  // ControlMessageType: the whole value is taken first (its shape, nesting and length are
  // checked), then the variant is chosen by its "type" entry wherever it stands.
  R<ControlMessageType> control_type();

 private:
  template <typename T>
  R<T> fixed() {
    if (static_cast<size_t>(end_ - p_) < sizeof(T)) return std::unexpected(kEofData);
    // MessagePack numbers are big-endian, so bytes are shifted in from the right: 0x01 0x2C gives
    // 1, then 256 + 44 = 300. The result does not depend on the host's byte order.
    T v = 0;
    for (size_t k = 0; k < sizeof(T); ++k) v = static_cast<T>((v << 8) | p_[k]);
    p_ += sizeof(T);
    return v;
  }
  template <typename T>
  R<void> len_of(Head& h) {
    h.len = static_cast<uint32_t>(LK_TRY(fixed<T>()));
    return {};
  }
  R<void> skip_fixed(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) return std::unexpected(kEofData);
    p_ += n;
    return {};
  }

  // p_ must not pass end_: the checks cast end_ - p_ to size_t, where a negative distance would
  // look like a huge number of bytes left.
  const uint8_t* p_;
  const uint8_t* end_;
  size_t* depth_;
};

// Shapes of the three control-message kinds.
struct ControlShape {
  std::array<std::string_view, 2> fields;
  // Says how many slots of fields are in use; loops must stop here and not at the array's size.
  size_t count;
  std::string_view length_text;
};
// Indexed by the position that variant_id finds in kControlMessageTypeNames. make_control tests
// the same positions, so the three must agree.
constexpr ControlShape kControlShapes[3] = {
    {{"from_timestamp", "to_timestamp"},
     2,
     "struct variant ControlMessageType::CancelSpeculation with 2 elements"},
    {{"suggested_batch_size", ""},
     1,
     "struct variant ControlMessageType::BatchHint with 1 element"},
    {{"deadline_us", ""}, 1, "struct variant ControlMessageType::DeadlineWarning with 1 element"},
};

// f holds the values in the field order of kControlShapes; the kinds with one field use f[0]
// alone.
ControlMessageType make_control(size_t variant, const std::array<uint64_t, 2>& f) {
  switch (variant) {
    case 0:
      return ControlMessageType::CancelSpeculation{f[0], f[1]};
    case 1:
      return ControlMessageType::BatchHint{f[0]};
    default:
      return ControlMessageType::DeadlineWarning{f[0]};
  }
}

R<ControlMessageType> Reader::control_type() {
  // First pass: take the whole value (as a buffered read would), so that truncation and nesting
  // faults anywhere in it come first.
  const uint8_t* start = p_;
  // This also moves the outer cursor past the value at once, so the next field is read from the
  // right place whatever the temporary readers below leave unread.
  LK_TRY(skip());
  const uint8_t* stop = p_;
  // skip() has already counted the nesting against the real limit, so the second look gets an
  // allowance it cannot use up.
  size_t unlimited = std::numeric_limits<size_t>::max();
  Reader r(start, stop, &unlimited);

  const Head h = LK_TRY(r.head());
  std::array<uint64_t, 2> values{};
  if (h.fam == Fam::kMap) {
    // Find the tag first; remember where the other entries start.
    std::optional<size_t> variant;
    const uint8_t* entries = r.pos();
    for (uint32_t k = 0; k < h.len; ++k) {
      const uint8_t* key_at = r.pos();
      const Head kh = LK_TRY(r.head());
      bool is_tag = false;
      if (kh.fam == Fam::kStr || kh.fam == Fam::kBin) {
        // body() steps past the key as well, so both branches leave r standing at the entry's
        // value.
        is_tag = LK_TRY(r.body(kh)) == "type";
      } else {
        // Not the tag; it is judged as a field identifier below. Step over the whole key.
        r.seek(key_at);
        LK_TRY(r.skip());
      }
      if (is_tag) {
        if (variant) return std::unexpected(std::string("duplicate field `type`"));
        const Head th = LK_TRY(r.head());
        // variant_id accepts a position too, so a tag of 1 selects BatchHint.
        variant = LK_TRY(r.variant_id(th, kControlMessageTypeNames));
      } else {
        LK_TRY(r.skip());
      }
    }
    if (!variant) return std::unexpected(std::string("missing field `type`"));
    const ControlShape& shape = kControlShapes[*variant];
    // A small table for this kind, so that field_id can match keys by name or by position. fields
    // points into specs and covers just the slots in use.
    std::array<FieldSpec, 2> specs{};
    const size_t field_count = std::min<size_t>(shape.count, specs.size());
    for (size_t i = 0; i < field_count; ++i) specs[i] = FieldSpec{shape.fields[i], true, true};
    const std::span<const FieldSpec> fields(specs.data(), field_count);
    std::array<bool, 2> seen{};
    // The entries are walked a second time because the tag may come after them, and until it is
    // known the keys cannot be matched to fields.
    Reader e(entries, stop, &unlimited);
    for (uint32_t k = 0; k < h.len; ++k) {
      const uint8_t* key_at = e.pos();
      const Head kh = LK_TRY(e.head());
      if (kh.fam == Fam::kStr || kh.fam == Fam::kBin) {
        if (LK_TRY(e.body(kh)) == "type") {
          // The first walk has already read the tag and refused a second one, so its value is just
          // stepped over.
          LK_TRY(e.skip());
          continue;
        }
      }
      // e has consumed the key, so another Reader reads it again from key_at to match it with a
      // field. A key that is not text, bin or an unsigned integer makes field_id fail, so the walk
      // does not go on from inside a half-read key.
      Reader key_reader(key_at, stop, &unlimited);
      const Head kh2 = LK_TRY(key_reader.head());
      const auto idx = LK_TRY(key_reader.field_id(kh2, fields));
      if (!idx) {
        // Fields of the other kinds count as unknown: a from_timestamp inside a BatchHint is
        // ignored.
        LK_TRY(e.skip());
        continue;
      }
      if (seen[*idx]) {
        return std::unexpected(fmt::format("duplicate field `{}`", fields[*idx].name));
      }
      seen[*idx] = true;
      values[*idx] = LK_TRY(e.integer<uint64_t>("u64"));
    }
    // These fields have no defaults: CancelSpeculation needs both timestamps, and the first one
    // missing is named.
    for (size_t i = 0; i < shape.count; ++i) {
      if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
    }
    return make_control(*variant, values);
  }
  if (h.fam == Fam::kArray) {
    if (h.len == 0) return std::unexpected(std::string("missing field `type`"));
    const Head th = LK_TRY(r.head());
    const size_t variant = LK_TRY(r.variant_id(th, kControlMessageTypeNames));
    const ControlShape& shape = kControlShapes[variant];
    // Slot 0 holds the tag, so lengths are counted without it: ["BatchHint", 8] has given = 1.
    const size_t given = h.len - 1;
    for (size_t i = 0; i < shape.count; ++i) {
      if (i >= given) {
        // CancelSpeculation with one value stops at i = 1 and reports invalid length 1, expected
        // struct variant ControlMessageType::CancelSpeculation with 2 elements.
        return std::unexpected(fmt::format("invalid length {}, expected {}", i, shape.length_text));
      }
      values[i] = LK_TRY(r.integer<uint64_t>("u64"));
    }
    // Extra slots are refused, unlike unknown keys in the map form. BatchHint with two values
    // gives: invalid length 2, expected 1 element in sequence.
    if (given > shape.count) {
      return std::unexpected(fmt::format("invalid length {}, expected {} element{} in sequence",
                                         given, shape.count, shape.count == 1 ? "" : "s"));
    }
    return make_control(variant, values);
  }
  if (h.fam == Fam::kReserved) return std::unexpected(reserved());
  return std::unexpected(r.wrong_type(h, "internally tagged enum ControlMessageType"));
}

// ---- variant bodies ------------------------------------------------------------------------

R<RuntimeData> read_audio(Reader& r) {
  RuntimeData::Audio a;
  // i is a position in kAudioFields, and default stands for the last one. Values must be read from
  // rr and not from r: for a bin body rr is a temporary Reader over the converted bytes, while r
  // already stands past the body. The other struct readers below follow the same scheme.
  auto field = [&](size_t i, Reader& rr) -> R<void> {
    switch (i) {
      case 0: {
        auto samples = LK_TRY(rr.list<float>([&rr](const Head& h) { return rr.sample_from(h); }));
        // The vector is moved in, so the samples are owned by the result and do not point into the
        // input.
        a.samples = AudioSamples(std::move(samples));
        return {};
      }
      case 1:
        a.sample_rate = LK_TRY(rr.integer<uint32_t>("u32"));
        return {};
      case 2:
        a.channels = LK_TRY(rr.integer<uint32_t>("u32"));
        return {};
      case 3:
        a.stream_id = LK_TRY(rr.opt_string());
        return {};
      case 4:
        a.timestamp_us = LK_TRY(rr.opt_u64());
        return {};
      case 5:
        a.arrival_ts_us = LK_TRY(rr.opt_u64());
        return {};
      default:
        a.metadata = LK_TRY(rr.opt_json());
        return {};
    }
  };
  // Fields that were not given keep the defaults of the struct. When the body fails, the partly
  // filled value is dropped here and the caller sees just the error.
  LK_TRY(r.struct_body(kAudioSpec, field));
  return RuntimeData(std::move(a));
}

R<RuntimeData> read_video(Reader& r) {
  RuntimeData::Video v;
  auto field = [&](size_t i, Reader& rr) -> R<void> {
    switch (i) {
      case 0:
        v.pixel_data = LK_TRY(rr.bytes());
        return {};
      case 1:
        v.width = LK_TRY(rr.integer<uint32_t>("u32"));
        return {};
      case 2:
        v.height = LK_TRY(rr.integer<uint32_t>("u32"));
        return {};
      case 3:
        v.format = LK_TRY(rr.pixel_format());
        return {};
      case 4:
        // nil in this slot means no codec; in a map the key may also be left out, and then the
        // field stays at its default.
        v.codec = LK_TRY(rr.opt_video_codec());
        return {};
      case 5:
        v.frame_number = LK_TRY(rr.integer<uint64_t>("u64"));
        return {};
      case 6:
        v.timestamp_us = LK_TRY(rr.integer<uint64_t>("u64"));
        return {};
      case 7:
        v.is_keyframe = LK_TRY(rr.boolean());
        return {};
      case 8:
        v.stream_id = LK_TRY(rr.opt_string());
        return {};
      default:
        v.arrival_ts_us = LK_TRY(rr.opt_u64());
        return {};
    }
  };
  LK_TRY(r.struct_body(kVideoSpec, field));
  return RuntimeData(std::move(v));
}

R<RuntimeData> read_image(Reader& r) {
  RuntimeData::Image m;
  auto field = [&](size_t i, Reader& rr) -> R<void> {
    switch (i) {
      case 0:
        m.data = LK_TRY(rr.bytes());
        return {};
      case 1:
        // A Raw format takes at least one nesting level for the enum map, and usually another for
        // its body, on top of the image body's own.
        m.format = LK_TRY(rr.image_format());
        return {};
      case 2:
        m.width = LK_TRY(rr.integer<uint32_t>("u32"));
        return {};
      case 3:
        m.height = LK_TRY(rr.integer<uint32_t>("u32"));
        return {};
      case 4:
        m.timestamp_us = LK_TRY(rr.opt_u64());
        return {};
      case 5:
        m.stream_id = LK_TRY(rr.opt_string());
        return {};
      default:
        m.metadata = LK_TRY(rr.opt_json());
        return {};
    }
  };
  LK_TRY(r.struct_body(kImageSpec, field));
  return RuntimeData(std::move(m));
}

R<RuntimeData> read_tensor(Reader& r) {
  RuntimeData::Tensor t;
  auto field = [&](size_t i, Reader& rr) -> R<void> {
    switch (i) {
      case 0:
        t.data = LK_TRY(rr.bytes());
        return {};
      case 1:
        // Dimensions are signed 32-bit here, so -1 is accepted while 2147483648 is refused.
        t.shape = LK_TRY(
            rr.list<int32_t>([&rr](const Head& h) { return rr.integer_from<int32_t>(h, "i32"); }));
        return {};
      case 2:
        t.dtype = LK_TRY(rr.integer<int32_t>("i32"));
        return {};
      default:
        t.metadata = LK_TRY(rr.opt_json());
        return {};
    }
  };
  LK_TRY(r.struct_body(kTensorSpec, field));
  return RuntimeData(std::move(t));
}

R<RuntimeData> read_numpy(Reader& r) {
  RuntimeData::Numpy n;
  auto field = [&](size_t i, Reader& rr) -> R<void> {
    switch (i) {
      case 0:
        n.data = LK_TRY(rr.bytes());
        return {};
      case 1:
        n.shape = LK_TRY(rr.list<uint64_t>(
            [&rr](const Head& h) { return rr.integer_from<uint64_t>(h, "u64"); }));
        return {};
      case 2:
        n.dtype = LK_TRY(rr.string());
        return {};
      case 3:
        // NumPy uses negative strides for reversed views, so these are read as signed, while the
        // shape above is unsigned.
        n.strides = LK_TRY(
            rr.list<int64_t>([&rr](const Head& h) { return rr.integer_from<int64_t>(h, "i64"); }));
        return {};
      case 4:
        n.c_contiguous = LK_TRY(rr.boolean());
        return {};
      default:
        n.f_contiguous = LK_TRY(rr.boolean());
        return {};
    }
  };
  LK_TRY(r.struct_body(kNumpySpec, field));
  return RuntimeData(std::move(n));
}

R<RuntimeData> read_control(Reader& r) {
  RuntimeData::ControlMessage c;
  auto field = [&](size_t i, Reader& rr) -> R<void> {
    switch (i) {
      case 0:
        c.message_type = LK_TRY(rr.control_type());
        return {};
      case 1:
        c.segment_id = LK_TRY(rr.opt_string());
        return {};
      case 2:
        c.timestamp_ms = LK_TRY(rr.integer<uint64_t>("u64"));
        return {};
      default:
        // Uses json() and not opt_json(), so nil is kept as a JSON null instead of meaning
        // absence.
        c.metadata = LK_TRY(rr.json());
        return {};
    }
  };
  LK_TRY(r.struct_body(kControlSpec, field));
  return RuntimeData(std::move(c));
}

R<RuntimeData> read_file(Reader& r) {
  RuntimeData::File f;
  auto field = [&](size_t i, Reader& rr) -> R<void> {
    switch (i) {
      case 0:
        // path is the one required field, so an array body with a single slot is already a
        // complete File.
        f.path = LK_TRY(rr.string());
        return {};
      case 1:
        f.filename = LK_TRY(rr.opt_string());
        return {};
      case 2:
        f.mime_type = LK_TRY(rr.opt_string());
        return {};
      case 3:
        f.size = LK_TRY(rr.opt_u64());
        return {};
      case 4:
        f.offset = LK_TRY(rr.opt_u64());
        return {};
      case 5:
        f.length = LK_TRY(rr.opt_u64());
        return {};
      default:
        f.stream_id = LK_TRY(rr.opt_string());
        return {};
    }
  };
  LK_TRY(r.struct_body(kFileSpec, field));
  return RuntimeData(std::move(f));
}

R<RuntimeData> read_value(Reader& r) {
  // The envelope map is not passed to enter(), so it takes no nesting level; the first level goes
  // to the body.
  const Head h = LK_TRY(r.head());
  if (h.fam != Fam::kMap) {
    // A bare identifier: every variant carries data, so a known one is still the wrong shape.
    const size_t idx = LK_TRY(r.variant_id(h, kDataVariantNames));
    const auto kind = static_cast<DataKind>(idx);
    // Chooses the wording alone: a bare "Text" reports that a newtype variant was expected, a bare
    // "Audio" that a struct variant was.
    const bool newtype =
        kind == DataKind::kJson || kind == DataKind::kText || kind == DataKind::kBinary;
    return std::unexpected(fmt::format("invalid type: unit variant, expected {}",
                                       newtype ? "newtype variant" : "struct variant"));
  }
  if (h.len != 1) {
    return std::unexpected(fmt::format("array had incorrect length, expected {}", h.len));
  }
  const Head ih = LK_TRY(r.head());
  const size_t idx = LK_TRY(r.variant_id(ih, kDataVariantNames));
  switch (static_cast<DataKind>(idx)) {
    case DataKind::kAudio:
      return read_audio(r);
    case DataKind::kVideo:
      return read_video(r);
    case DataKind::kImage:
      return read_image(r);
    case DataKind::kTensor:
      return read_tensor(r);
    case DataKind::kNumpy:
      return read_numpy(r);
    case DataKind::kJson:
      // A nil payload is a valid value here and is kept as a JSON null.
      return RuntimeData::json(LK_TRY(r.json()));
    case DataKind::kText:
      return RuntimeData::text(LK_TRY(r.string()));
    case DataKind::kBinary:
      return RuntimeData::binary(LK_TRY(r.bytes()));
    case DataKind::kControlMessage:
      return read_control(r);
    case DataKind::kFile:
      return read_file(r);
  }
  // variant_id returns positions inside the name table, and the switch handles all ten of those
  // names, so this line just gives the function a result on every path.
  return std::unexpected(std::string("unreachable variant"));
}

}  // namespace

Result<RuntimeData> runtime_data_msgpack_decode(std::span<const uint8_t> bytes,
                                                size_t depth_limit) {
  // A fresh counter for each call, which the Readers change through the pointer. With a limit of 0
  // or 1 an Audio map body fails at once, while a Text value still decodes, since it opens no
  // container below the envelope.
  size_t depth = depth_limit;
  // For empty input both pointers are equal, and the first head() reports the missing marker.
  Reader r(bytes.data(), bytes.data() + bytes.size(), &depth);
  auto value = read_value(r);
  if (!value) return std::unexpected(Error::invalid_data(std::move(value.error())));
  return std::move(*value);
}

Result<RuntimeData> runtime_data_from_msgpack(std::span<const uint8_t> payload) {
  // The size test comes first so that memcmp stays within the payload. The marker cannot be
  // confused with a plain value: its first byte, L, is 0x4C, a positive fixint, while a readable
  // envelope starts with a map marker. A payload holding just the marker leaves nothing behind it
  // and fails like empty input.
  if (payload.size() >= kIpcPayloadMarker.size() &&
      std::memcmp(payload.data(), kIpcPayloadMarker.data(), kIpcPayloadMarker.size()) == 0) {
    payload = payload.subspan(kIpcPayloadMarker.size());
  }
  auto value = runtime_data_msgpack_decode(payload, kMsgpackDepthLimit);
  if (!value) {
    // Builds a new error from the inner text, so the prefix stands directly before the decoder's
    // message, as in: msgpack deserialize: depth limit exceeded.
    return std::unexpected(Error::invalid_data("msgpack deserialize: " + value.error().text()));
  }
  return value;
}

}  // namespace larkspindle::types
