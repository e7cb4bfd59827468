/*
 * Computes digests and HMACs through OpenSSL and converts bytes to and from hexadecimal, Base64
 * and UUID text. Malformed text comes back as an error value or an empty optional, while a failing
 * crypto call ends the process, so no caller goes on with a wrong digest. Both Base64 decoders
 * check the characters themselves, then share decode_symbols, which relies on that check. The
 * incremental hasher owns an OpenSSL context until it is finished or moved from; a null context
 * marks both states.
 */
#include "larkspindle/base/hash.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace larkspindle::base {
namespace {

// Digest failures mean the crypto library is unusable (allocation failure, a provider refusing
// the algorithm); nothing sensible can continue with a wrong digest, so stop loudly.
[[noreturn]] void crypto_fatal(const char* what) {
  std::fprintf(stderr, "larkspindle: OpenSSL %s failed\n", what);
  std::abort();
}

// N must be the output size of `md`: EVP_Digest writes that many bytes into `out` before the
// length is compared.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    crypto_fatal("EVP_Digest");
  }
  return out;
}

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Answers 0 to 15, or -1 for a character that is no hex digit; callers test the sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The inverse of kB64Alphabet, so the offsets must follow its order: 'a' is 26, '0' is 52. Answers
// -1 for characters outside it, "=" included.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A fixed set, independent of the locale and defined for negative char values, unlike
// std::isspace.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string invalid_byte(char c, std::size_t offset) {
  return fmt::format("invalid byte 0x{:02x} at offset {}", static_cast<unsigned char>(c), offset);
}

// Decodes validated symbols (alphabet only: no whitespace, padding split off). `last_offset` is
// where the last symbol stood in the caller's text, for the error text.
std::expected<std::vector<std::uint8_t>, std::string> decode_symbols(std::string_view symbols,
                                                                     std::size_t last_offset,
                                                                     bool strict) {
  const std::size_t n = symbols.size();
  // Two or three symbols left after the groups of four give one or two bytes; a single one carries
  // just 6 bits, too few for a byte.
  if (n % 4 == 1) {
    return std::unexpected(fmt::format("invalid length: {} symbols cannot end a byte", n));
  }
  std::vector<std::uint8_t> out;
  // An incomplete last group adds at most 2 bytes: 7 symbols reserve 3 + 2 = 5, exactly what they
  // decode to.
  out.reserve(n / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : symbols) {
    // `acc` is never cleared: used bits move up and fall off the top, and the casts below ignore
    // them. For "TQ" (19, 16) it reaches 1232 with 12 bits pending; shifting right by 4 gives 77,
    // the byte 'M'.
    acc = (acc << 6) | static_cast<std::uint32_t>(b64_value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // `bits` is 0, 2 or 4 here. "TR" also decodes to 77 but leaves a 1 in its low four bits, so
  // strict mode refuses it.
  const std::uint32_t leftover = acc & ((1u << bits) - 1);
  if (strict && leftover != 0) {
    return std::unexpected(
        fmt::format("non-zero unused bits in the last symbol at offset {}", last_offset));
  }
  return out;
}

}  // namespace

Sha256Digest sha256(ByteView data) { return digest<32>(EVP_sha256(), data); }
Sha1Digest sha1(ByteView data) { return digest<20>(EVP_sha1(), data); }
std::string sha256_hex(ByteView data) { return hex_encode(sha256(data)); }
std::string sha1_hex(ByteView data) { return hex_encode(sha1(data)); }

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  Sha256Digest out{};
  unsigned int len = 0;
  // Empty spans may carry null pointers, which OpenSSL reads as "no key"/"no data" rather than
  // as zero bytes: hand it a valid address either way.
  static const std::uint8_t kNothing = 0;
  // The sizes passed on stay zero for empty spans, so kNothing lends its address only.
  const std::uint8_t* k = key.empty() ? &kNothing : key.data();
  const std::uint8_t* d = data.empty() ? &kNothing : data.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), d, data.size(), out.data(), &len) ==
          nullptr ||
      len != out.size()) {
    crypto_fatal("HMAC");
  }
  return out;
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    crypto_fatal("EVP_DigestInit_ex");
  }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(ctx_); }

// The source keeps a null context: destroying it frees nothing, and using it for hashing aborts.
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept : ctx_(other.ctx_) {
  other.ctx_ = nullptr;
}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  // Without this test a self-move would free the context it is about to keep.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

void Sha256Hasher::update(ByteView data) {
  if (ctx_ == nullptr || EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) {
    crypto_fatal("EVP_DigestUpdate");
  }
}

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (ctx_ == nullptr || EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) {
    crypto_fatal("EVP_DigestFinal_ex");
  }
  // Releasing the context here makes a later update or finish hit the null check and abort.
  EVP_MD_CTX_free(ctx_);
  ctx_ = nullptr;
  return out;
}

std::string hex_encode(ByteView data) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0x0f];
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::unexpected(fmt::format("odd number of hex digits ({})", text.size()));
  }
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // The even length checked above keeps i + 1 in range. The high digit is tested first, so the
    // error names the leftmost bad character.
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0) return std::unexpected(invalid_byte(text[i], i));
    if (lo < 0) return std::unexpected(invalid_byte(text[i + 1], i + 1));
    out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::string base64_encode(ByteView data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: 77, 97, 110 become 19, 22, 5, 46,
    // which is "TWFu".
    const std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kB64Alphabet[(v >> 18) & 63]);
    out.push_back(kB64Alphabet[(v >> 12) & 63]);
    out.push_back(kB64Alphabet[(v >> 6) & 63]);
    out.push_back(kB64Alphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    // Eight bits need two symbols, the second ending in four zero bits, which the strict decoder
    // requires: 77 becomes "TQ==".
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(kB64Alphabet[(v >> 18) & 63]);
    out.push_back(kB64Alphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(kB64Alphabet[(v >> 18) & 63]);
    out.push_back(kB64Alphabet[(v >> 12) & 63]);
    out.push_back(kB64Alphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(fmt::format("invalid length {}: not a multiple of 4", text.size()));
  }
  // Stops at two, so a third "=" stays among the symbols and is refused: "A===" fails at offset 1.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view symbols = text.substr(0, text.size() - pad);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (b64_value(symbols[i]) < 0) return std::unexpected(invalid_byte(symbols[i], i));
  }
  // A length that is a multiple of 4 with at most two "=" at the end always leaves a whole
  // number of bytes, so the padding needs no further check.
  return decode_symbols(symbols, symbols.empty() ? 0 : symbols.size() - 1, /*strict=*/true);
}

// Copies the symbols without whitespace and padding, so error offsets must come from positions in
// `text`, not in `symbols`.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode_lenient(std::string_view text) {
  std::string symbols;
  symbols.reserve(text.size());
  std::size_t last_offset = 0;
  std::size_t pad = 0;
  std::size_t first_pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_ascii_space(c)) continue;
    if (c == '=') {
      // Kept so that a misplaced "=" is reported where the padding began: "TQ=a" fails at offset
      // 2.
      if (pad == 0) first_pad = i;
      ++pad;
      continue;
    }
    // A symbol after padding means the "=" stood in the middle.
    if (pad > 0) return std::unexpected(invalid_byte('=', first_pad));
    if (b64_value(c) < 0) return std::unexpected(invalid_byte(c, i));
    symbols.push_back(c);
    last_offset = i;
  }
  // Padding may be absent, but if present it must complete the last group: "TQ==" passes, "TQ="
  // and "TWFu=" fail.
  if (pad > 0 && (pad > 2 || symbols.size() % 4 == 0 || symbols.size() % 4 + pad != 4)) {
    return std::unexpected(std::string("invalid padding"));
  }
  return decode_symbols(symbols, last_offset, /*strict=*/false);
}

Uuid Uuid::v4() {
  Uuid u;
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // resumes at `got`. Other errors leave it, and RAND_bytes then refills the whole array.
  while (got < u.bytes.size()) {
    const ssize_t n = getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < u.bytes.size() && RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
    crypto_fatal("RAND_bytes");
  }
  // Bytes 6 and 8 keep their low 4 and 6 random bits: 0xd9 becomes 0x49, and 0xff becomes 0xbf.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

// Checks the layout only; a UUID of any version or variant is accepted.
std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid u;
  std::size_t b = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // With 36 characters and hyphens at four fixed places, the digits fall into whole pairs: i + 1
    // stays in range and `b` ends at 16. A hyphen elsewhere fails as a non-hex digit.
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[b++] = static_cast<std::uint8_t>((hi << 4) | lo);
    i += 2;
  }
  return u;
}

std::string Uuid::to_string() const {
  const std::string hex = hex_encode(bytes);
  std::string out;
  out.reserve(36);
  // Each append takes a start and a count in the 32 hex digits, cutting them 8-4-4-4-12.
  out.append(hex, 0, 8).push_back('-');
  out.append(hex, 8, 4).push_back('-');
  out.append(hex, 12, 4).push_back('-');
  out.append(hex, 16, 4).push_back('-');
  out.append(hex, 20, 12);
  return out;
}

std::string uuid_v4_string() { return Uuid::v4().to_string(); }

}  // namespace larkspindle::base
