#pragma once

// Digests, keyed hashing and text encodings of bytes: SHA-256 and SHA-1 (OpenSSL EVP),
// lower-case hexadecimal, standard Base64 (RFC 4648 alphabet, "=" padding), SipHash and random
// version-4 UUIDs. Every function here is thread-safe; the incremental hashers are not shared.

#include <openssl/types.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkspindle::base {

using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- digests ----

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Sha256Digest sha256(ByteView data);
inline Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }
Sha1Digest sha1(ByteView data);
inline Sha1Digest sha1(std::string_view data) { return sha1(as_bytes(data)); }

// The digest as lower-case hexadecimal (64 and 40 characters).
std::string sha256_hex(ByteView data);
inline std::string sha256_hex(std::string_view data) { return sha256_hex(as_bytes(data)); }
std::string sha1_hex(ByteView data);
inline std::string sha1_hex(std::string_view data) { return sha1_hex(as_bytes(data)); }

// HMAC-SHA256 (RFC 2104) of `data` under `key` (any length).
Sha256Digest hmac_sha256(ByteView key, ByteView data);
inline Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(as_bytes(key), as_bytes(data));
}

// Digest of data that arrives in pieces (files, downloads). `finish` ends it; `update` or
// `finish` after that starts nothing new and is a programming error (checked, aborts).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(ByteView data);
  void update(std::string_view data) { update(as_bytes(data)); }
  Sha256Digest finish();

 private:
  EVP_MD_CTX* ctx_;
};

// ---- hexadecimal ----

// Lower-case, two characters per byte.
std::string hex_encode(ByteView data);
inline std::string hex_encode(std::string_view data) { return hex_encode(as_bytes(data)); }
// Accepts upper and lower case; fails on an odd length or a non-hex character.
std::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text);

// ---- Base64 (standard alphabet, "=" padding, no line breaks) ----

std::string base64_encode(ByteView data);
inline std::string base64_encode(std::string_view data) { return base64_encode(as_bytes(data)); }

// Strict: the length is a multiple of 4, padding is present and only at the end, no whitespace,
// and the unused bits of the last symbol are zero (so each byte string has exactly one accepted
// text). The error text says what is wrong and where, e.g. "invalid byte 0x2a at offset 0".
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

// Lenient: like strict, but ASCII whitespace anywhere is skipped, the padding may be missing and
// non-zero unused bits are ignored. Characters outside the alphabet and misplaced "=" still fail.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode_lenient(std::string_view text);

// ---- SipHash ----

// SipHash-c-d with a 128-bit key (k0 = the key's first 8 bytes little-endian, k1 the last 8),
// 64-bit output. Bytes may be written in any number of pieces; the result depends only on the
// concatenation. `finish` does not change the state, so more bytes may be written after it.
template <int C, int D>
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}
  explicit SipHasher(const std::array<std::uint8_t, 16>& key)
      : SipHasher(load_le(key.data()), load_le(key.data() + 8)) {}

  void write(ByteView data) {
    length_ += data.size();
    std::size_t i = 0;
    if (tail_len_ > 0) {
      while (tail_len_ < 8 && i < data.size()) tail_[tail_len_++] = data[i++];
      if (tail_len_ < 8) return;
      compress(load_le(tail_.data()));
      tail_len_ = 0;
    }
    for (; i + 8 <= data.size(); i += 8) compress(load_le(data.data() + i));
    while (i < data.size()) tail_[tail_len_++] = data[i++];
  }
  void write(std::string_view data) { write(as_bytes(data)); }

  std::uint64_t finish() const {
    SipHasher s = *this;
    std::uint64_t b = (s.length_ & 0xff) << 56;
    for (std::size_t i = 0; i < s.tail_len_; ++i) b |= std::uint64_t{s.tail_[i]} << (8 * i);
    s.compress(b);
    s.v2_ ^= 0xff;
    for (int r = 0; r < D; ++r) s.round();
    return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
  }

 private:
  static std::uint64_t load_le(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    for (int r = 0; r < C; ++r) round();
    v0_ ^= m;
  }
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::array<std::uint8_t, 8> tail_{};
  std::size_t tail_len_ = 0;
  std::uint64_t length_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, ByteView data) {
  SipHasher13 h(k0, k1);
  h.write(data);
  return h.finish();
}
inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash13(k0, k1, as_bytes(data));
}
inline std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, ByteView data) {
  SipHasher24 h(k0, k1);
  h.write(data);
  return h.finish();
}

// ---- UUID ----

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A random version-4 UUID: 16 bytes from the system's entropy source with the version (4) and
  // variant (10xx) bits set.
  static Uuid v4();
  // The hyphenated form in either case, e.g. "0f8fad5b-d9cb-469f-a165-70867728950e".
  static std::optional<Uuid> parse(std::string_view text);

  // Lower-case hyphenated form, 36 characters.
  std::string to_string() const;
  int version() const { return bytes[6] >> 4; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Uuid::v4().to_string().
std::string uuid_v4_string();

}  // namespace larkspindle::base
