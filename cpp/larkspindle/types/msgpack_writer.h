/*
 * Appends MessagePack values to a byte vector owned by the caller, choosing the shortest marker
 * for integers, lengths and counts. The composite methods are built from the scalar and header
 * ones, and all output ends up in that one vector in call order. Nothing tracks nesting: after a
 * header for n elements or pairs, the caller must write exactly that many, with each map key
 * directly before its value.
 */
#pragma once

// The MessagePack encoder under runtime_data_to_msgpack (msgpack.h): markers and big-endian
// bodies, integers in their shortest form. The reader uses it too, to re-read a peer's bin as
// the integer array it stands for.

#include <bit>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/types/runtime_data.h"

namespace larkspindle::types::msgpack_detail {

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

  void byte(uint8_t b) { out_.push_back(b); }
  template <typename T>
  void be(T v) {
    for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) {
      out_.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> shift));
    }
  }

  void nil() { byte(0xC0); }
  void boolean(bool v) { byte(v ? 0xC3 : 0xC2); }

  // The first range that fits wins, so a number has one encoding whatever the width of the field
  // it came from: 100 is 64, 200 is CC C8 and 300 is CD 01 2C.
  void uint(uint64_t n) {
    if (n < 128) {
      byte(static_cast<uint8_t>(n));
    } else if (n < 256) {
      byte(0xCC);
      be<uint8_t>(static_cast<uint8_t>(n));
    } else if (n < 65536) {
      byte(0xCD);
      be<uint16_t>(static_cast<uint16_t>(n));
    } else if (n <= 0xFFFFFFFFull) {
      byte(0xCE);
      be<uint32_t>(static_cast<uint32_t>(n));
    } else {
      byte(0xCF);
      be<uint64_t>(n);
    }
  }

  // Non-negative values go through uint, so a signed 5 and an unsigned 5 give the same byte.
  // Negative values keep their two's complement bits in the narrowest width that holds them: -5 is
  // FB, -100 is D0 9C and -200 is D1 FF 38.
  void sint(int64_t v) {
    if (v >= 0) {
      uint(static_cast<uint64_t>(v));
    } else if (v >= -32) {
      byte(static_cast<uint8_t>(static_cast<int8_t>(v)));
    } else if (v >= -128) {
      byte(0xD0);
      be<uint8_t>(static_cast<uint8_t>(static_cast<int8_t>(v)));
    } else if (v >= -32768) {
      byte(0xD1);
      be<uint16_t>(static_cast<uint16_t>(static_cast<int16_t>(v)));
    } else if (v >= std::numeric_limits<int32_t>::min()) {
      byte(0xD2);
      be<uint32_t>(static_cast<uint32_t>(static_cast<int32_t>(v)));
    } else {
      byte(0xD3);
      be<uint64_t>(static_cast<uint64_t>(v));
    }
  }

  void f32(float v) {
    byte(0xCA);
    // The bit pattern is copied, not converted, so negative zero keeps its sign.
    be<uint32_t>(std::bit_cast<uint32_t>(v));
  }
  void f64(double v) {
    byte(0xCB);
    be<uint64_t>(std::bit_cast<uint64_t>(v));
  }

  // The length counts bytes, not characters, and the content is copied as it stands with no UTF-8
  // check. Up to 31 bytes the length sits in the marker itself, so a 5-byte string starts with A5.
  void str(std::string_view s) {
    const size_t n = s.size();
    if (n < 32) {
      byte(static_cast<uint8_t>(0xA0 + n));
    } else if (n < 256) {
      byte(0xD9);
      be<uint8_t>(static_cast<uint8_t>(n));
    } else if (n < 65536) {
      byte(0xDA);
      be<uint16_t>(static_cast<uint16_t>(n));
    } else {
      byte(0xDB);
      be<uint32_t>(static_cast<uint32_t>(n));
    }
    out_.insert(out_.end(), s.begin(), s.end());
  }

  // The count is of elements, not of encoded bytes: 3 gives 93, and 16 gives DC 00 10.
  void array_header(size_t n) {
    if (n < 16) {
      byte(static_cast<uint8_t>(0x90 + n));
    } else if (n < 65536) {
      byte(0xDC);
      be<uint16_t>(static_cast<uint16_t>(n));
    } else {
      byte(0xDD);
      be<uint32_t>(static_cast<uint32_t>(n));
    }
  }

  // Counts key-value pairs, so n = 2 must be followed by four values.
  void map_header(size_t n) {
    if (n < 16) {
      byte(static_cast<uint8_t>(0x80 + n));
    } else if (n < 65536) {
      byte(0xDE);
      be<uint16_t>(static_cast<uint16_t>(n));
    } else {
      byte(0xDF);
      be<uint32_t>(static_cast<uint32_t>(n));
    }
  }

  // A byte sequence: an array of one small integer per byte (0-127 in one byte, 128-255 as
  // 0xCC and the byte). Never bin: peers read these as lists.
  void bytes(std::span<const uint8_t> b) {
    array_header(b.size());
    for (uint8_t v : b) {
      // The prefix is needed because a lone byte of 128 or more would be read as a marker. The
      // bytes {1, 200} become 92 01 CC C8, with the header still counting two elements.
      if (v >= 128) byte(0xCC);
      byte(v);
    }
  }

  // Recurses through arrays and objects, so call depth follows the nesting of the document.
  // Integers take their shortest form, but a float stays a 64-bit float: 1.0 is not folded into
  // the integer 1.
  void json(const nlohmann::json& j) {
    switch (j.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        nil();
        return;
      case nlohmann::json::value_t::boolean:
        boolean(j.get<bool>());
        return;
      case nlohmann::json::value_t::number_unsigned:
        uint(j.get<uint64_t>());
        return;
      case nlohmann::json::value_t::number_integer:
        sint(j.get<int64_t>());
        return;
      case nlohmann::json::value_t::number_float:
        f64(j.get<double>());
        return;
      case nlohmann::json::value_t::string:
        str(j.get_ref<const std::string&>());
        return;
      case nlohmann::json::value_t::array:
        array_header(j.size());
        for (const auto& item : j) json(item);
        return;
      case nlohmann::json::value_t::object:
        // nlohmann::json keeps members in byte order of the keys.
        map_header(j.size());
        for (auto it = j.begin(); it != j.end(); ++it) {
          str(it.key());
          json(it.value());
        }
        return;
      case nlohmann::json::value_t::binary: {
        const auto& b = j.get_binary();
        // Goes out as an integer array like other byte data; a binary subtype, if set, is not
        // written.
        bytes(std::span<const uint8_t>(b.data(), b.size()));
        return;
      }
    }
  }

  template <typename T>
  void sint_list(const std::vector<T>& items) {
    array_header(items.size());
    for (T v : items) sint(static_cast<int64_t>(v));
  }
  void uint_list(const std::vector<uint64_t>& items) {
    array_header(items.size());
    for (uint64_t v : items) uint(v);
  }

  // An empty optional writes neither key nor value, so the caller must have left it out of the map
  // count. An empty string that is set is still written, as A0.
  void opt_str(std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    str(key);
    str(*v);
  }
  void opt_u64(std::string_view key, const std::optional<uint64_t>& v) {
    if (!v) return;
    str(key);
    uint(*v);
  }
  // An optional that holds JSON null counts as set: the key is written, followed by nil.
  void opt_json(std::string_view key, const std::optional<nlohmann::json>& v) {
    if (!v) return;
    str(key);
    json(*v);
  }

  // Yields a plain string for named formats, but a nested map for raw ones, {"Raw":
  // {"pixel_format": ...}}, since those must also carry the pixel format.
  void image_format(const ImageFormat& f) {
    if (!f.is_raw()) {
      str(f.name());
      return;
    }
    map_header(1);
    str("Raw");
    map_header(1);
    str("pixel_format");
    str(name(f.pixel_format));
  }

  // Puts the type tag inside the same map as the fields, unlike the outer name-to-body wrapping of
  // RuntimeData. The last branch takes whatever the first two do not match, so a new alternative
  // needs its own branch before it.
  void control_type(const ControlMessageType& t) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, ControlMessageType::CancelSpeculation>) {
            map_header(3);
            str("type");
            str("CancelSpeculation");
            str("from_timestamp");
            uint(v.from_timestamp);
            str("to_timestamp");
            uint(v.to_timestamp);
          } else if constexpr (std::is_same_v<T, ControlMessageType::BatchHint>) {
            map_header(2);
            str("type");
            str("BatchHint");
            str("suggested_batch_size");
            uint(v.suggested_batch_size);
          } else {
            map_header(2);
            str("type");
            str("DeadlineWarning");
            str("deadline_us");
            uint(v.deadline_us);
          }
        },
        t.value);
  }

 private:
  // Held by reference, so the vector must outlive the Writer.
  std::vector<uint8_t>& out_;
};

}  // namespace larkspindle::types::msgpack_detail
