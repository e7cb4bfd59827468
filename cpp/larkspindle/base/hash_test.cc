/*
 * Checks the digest, hex, Base64, SipHash and UUID helpers against fixed expected values, and
 * checks each pair of opposite helpers by a round trip. Table-driven tests loop over cases and
 * print the input on a mismatch. Error texts are compared word for word, so a change of wording or
 * of the order in which a decoder checks its input fails here. The incremental hashers are held to
 * the result of their one-call counterparts.
 */
#include "larkspindle/base/hash.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <string>

namespace larkspindle::base {
namespace {

// Counts up from 0 in a single byte, so the values wrap after 255; a length of 256 gives each byte
// value exactly once.
std::vector<std::uint8_t> iota_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

// The iterator-range constructor does not stop at a zero byte, so binary data keeps its full
// length.
std::string to_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Digest, PublishedVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This message is 56 bytes long. The 0x80 marker and the 8-byte length bring it to 65, one more
  // than a block holds, so the padding has to spill into a second block.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The raw digest must have the byte order of the hex form: "ba" comes first and "ad" last.
  const auto raw = sha256("abc");
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block is hashed first), and an empty
// key and message.
TEST(Digest, HmacSha256MatchesPublishedVectors) {
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    // All cases share the one EXPECT below, so the trace is what tells them apart in a failure
    // report.
    SCOPED_TRACE(c.data);
    EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.mac);
  }
}

TEST(Digest, IncrementalHasherMatchesOneShot) {
  // One million 'a' in uneven pieces: the published long-message vector.
  Sha256Hasher h;
  // 997 is 15 × 64 + 37, so the pieces keep starting at different offsets within a 64-byte block.
  // 1003 whole pieces make 999,991 bytes, which leaves a last piece of 9.
  const std::string piece(997, 'a');
  std::size_t left = 1'000'000;
  while (left > 0) {
    const std::size_t n = std::min(left, piece.size());
    h.update(std::string_view(piece).substr(0, n));
    left -= n;
  }
  EXPECT_EQ(hex_encode(h.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  // Two bytes do not fill a block, so they are still pending when the hasher is moved. The move
  // has to carry them along for the later "c" to complete "abc".
  Sha256Hasher moved_from;
  moved_from.update("ab");
  Sha256Hasher moved = std::move(moved_from);
  moved.update("c");
  EXPECT_EQ(moved.finish(), sha256("abc"));
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa0ff");
  EXPECT_EQ(hex_decode("000FA0ff"), bytes);
  EXPECT_EQ(hex_decode("")->size(), 0u);
  // The three digits are valid, so only the length can fail. The next input has an even length and
  // so reaches the check of each byte, where 0x67 is 'g'.
  EXPECT_EQ(hex_decode("abc").error(), "odd number of hex digits (3)");
  EXPECT_EQ(hex_decode("0g").error(), "invalid byte 0x67 at offset 1");
}

TEST(Base64, RoundTripsPublishedVectors) {
  // Lengths 0 to 6 cover inputs that end with no padding, with one '=' and with two. The lenient
  // decoder must also take whatever the strict one takes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(to_text(base64_decode(encoded).value()), plain) << encoded;
    EXPECT_EQ(to_text(base64_decode_lenient(encoded).value()), plain) << encoded;
  }
  // Four little-endian floats 0.0, 1.0, -1.0, 0.5, and every byte value.
  const auto floats = hex_decode("000000000000803f000080bf0000003f").value();
  // Sixteen bytes are five groups of three and one byte over, hence "==". The '/' pins the
  // standard alphabet rather than the URL-safe one.
  EXPECT_EQ(base64_encode(floats), "AAAAAAAAgD8AAIC/AAAAPw==");
  const auto all = iota_bytes(256);
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
}

TEST(Base64, StrictRejectsAnythingButTheCanonicalText) {
  // The length is checked first, so the text with a newline reports length 9 and not the newline.
  // A misplaced '=' counts as an invalid byte. In "Zh==" the 'h' is 33, binary 100001, and only
  // its top two bits belong to the output byte; the low four must be zero, as in 'g' (32).
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "invalid length 2: not a multiple of 4"},
      {"Zm9vY", "invalid length 5: not a multiple of 4"},
      {"Zm9*", "invalid byte 0x2a at offset 3"},
      {"Zg=A", "invalid byte 0x3d at offset 2"},
      {"Z===", "invalid byte 0x3d at offset 1"},
      {"Zg==Zg==", "invalid byte 0x3d at offset 2"},
      {"Zm9v\nYmFy", "invalid length 9: not a multiple of 4"},
      {"Zm9 ", "invalid byte 0x20 at offset 3"},
      {"Zm-_", "invalid byte 0x2d at offset 2"},
      {"Zh==", "non-zero unused bits in the last symbol at offset 1"},
      {"Zm9=", "non-zero unused bits in the last symbol at offset 2"},
  };
  for (const auto& [text, error] : cases) {
    const auto r = base64_decode(text);
    // The ASSERT ends the test before error() is read from a result that holds a value.
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

TEST(Base64, LenientAcceptsMissingPaddingWhitespaceAndLooseBits) {
  // Whitespace may even split a group, as in "Zm 8=". For "Zh" the bits 011001 100001 give
  // 01100110, which is 'f', and the 0001 left over is dropped.
  const std::pair<std::string_view, std::string_view> accepted[] = {
      {"Zg", "f"},     {"Zm8", "fo"}, {"Zm9vYmE", "fooba"}, {" Zm9v\r\nYmFy\t", "foobar"},
      {"Zm 8=", "fo"}, {"Zh==", "f"}, {"Zh", "f"},          {"", ""},
      {" \n", ""},
  };
  for (const auto& [text, plain] : accepted) {
    const auto r = base64_decode_lenient(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    EXPECT_EQ(to_text(*r), plain) << text;
  }
  // Padding may be left out, but if present it must be complete: "Zg" takes exactly two '=' and
  // "Zm9v" none. One symbol left after the groups of four carries only 6 bits, too few for a byte.
  const std::pair<std::string_view, std::string_view> rejected[] = {
      {"Z", "invalid length: 1 symbols cannot end a byte"},
      {"Zm9vY", "invalid length: 5 symbols cannot end a byte"},
      {"***", "invalid byte 0x2a at offset 0"},
      {"Zg=", "invalid padding"},
      {"Zm9v=", "invalid padding"},
      {"Zg===", "invalid padding"},
      {"Zg==Zg==", "invalid byte 0x3d at offset 2"},
      {"Zm-_", "invalid byte 0x2d at offset 2"},
  };
  for (const auto& [text, error] : rejected) {
    const auto r = base64_decode_lenient(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

// SipHash-2-4 reference outputs for key 00 01 .. 0f over the messages 00 01 .. (n-1).
TEST(SipHash, TwoFourMatchesReferenceVectors) {
  // Key bytes 0 to 7 read as a little-endian number form k0, and bytes 8 to 15 form k1.
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  // SipHash reads 8-byte words. Length 15 is one whole word and a tail of 7, the longest tail
  // there is.
  const std::pair<std::size_t, std::uint64_t> vectors[] = {
      {0, 0x726fdb47dd0e0e31ULL},
      {1, 0x74f839c593dc67fdULL},
      {15, 0xa129ca6149be45e5ULL},
  };
  for (const auto& [len, expected] : vectors) {
    EXPECT_EQ(siphash24(k0, k1, iota_bytes(len)), expected) << len;
  }
  // Building from the 16 key bytes must load the same two words as k0 and k1 above.
  std::array<std::uint8_t, 16> key{};
  std::iota(key.begin(), key.end(), std::uint8_t{0});
  SipHasher24 from_bytes(key);
  from_bytes.write(iota_bytes(15));
  EXPECT_EQ(from_bytes.finish(), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, OneThreeWithZeroKeyGivesFixedValues) {
  // The all-zero key is the one the system uses for manifest keys and container process ids.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"abc", 0xc03bc3a0042630f2ULL},
      {"hello world", 0xb1b1f2e707e4ac8aULL},
      {to_text(iota_bytes(15)), 0xf30eb725bb91c9eaULL},
      {to_text(iota_bytes(64)), 0x75e05fd5bbc870c6ULL},
      {std::string("s1_n1\xff"), 0xc4f0baf71bdc73e3ULL},
  };
  for (const auto& [text, expected] : cases) {
    // Prints the size because some of the texts hold unprintable bytes.
    EXPECT_EQ(siphash13(0, 0, text), expected) << text.size();
  }
}

TEST(SipHash, IncrementalWritesAreSplitIndependent) {
  const auto data = iota_bytes(40);
  const std::uint64_t whole = siphash13(0x1234, 0x5678, data);
  // The cuts fall inside 8-byte words as well as on their edges, and some pieces are empty: 0/0
  // makes two empty writes before the whole message.
  for (std::size_t split_a = 0; split_a <= data.size(); split_a += 3) {
    for (std::size_t split_b = split_a; split_b <= data.size(); split_b += 5) {
      SipHasher13 h(0x1234, 0x5678);
      h.write(ByteView(data).subspan(0, split_a));
      h.write(ByteView(data).subspan(split_a, split_b - split_a));
      h.write(ByteView(data).subspan(split_b));
      ASSERT_EQ(h.finish(), whole) << split_a << "/" << split_b;
    }
  }
  // finish leaves the state usable.
  SipHasher13 h(0, 0);
  h.write("ab");
  EXPECT_EQ(h.finish(), siphash13(0, 0, "ab"));
  // Had finish mixed its padding into the live state, this write would no longer continue "ab".
  h.write("c");
  EXPECT_EQ(h.finish(), siphash13(0, 0, "abc"));
}

TEST(SipHash, KeyRoundsAndLengthAllMatter) {
  const std::string msg = "manifest";
  const std::uint64_t base = siphash13(0, 0, msg);
  EXPECT_NE(siphash13(1, 0, msg), base);
  EXPECT_NE(siphash13(0, 1, msg), base);
  EXPECT_NE(siphash24(0, 0, as_bytes(msg)), base);
  // Trailing zero bytes change the result (the length is part of the final block).
  EXPECT_NE(siphash13(0, 0, std::string_view("\0", 1)), siphash13(0, 0, ""));
  // The explicit length 8 keeps the trailing zero, which a plain C string would lose.
  EXPECT_NE(siphash13(0, 0, std::string("abcdefg\0", 8)), siphash13(0, 0, "abcdefg"));
}

TEST(Uuid, V4HasVersionVariantAndLowerCaseForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid u = Uuid::v4();
    EXPECT_EQ(u.version(), 4);
    // The variant is the top two bits of byte 8, which must be binary 10; the other six are free.
    EXPECT_EQ(u.bytes[8] & 0xc0, 0x80);
    const std::string s = u.to_string();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[8], '-');
    EXPECT_EQ(s[13], '-');
    EXPECT_EQ(s[14], '4');
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef-"), std::string::npos) << s;
    EXPECT_EQ(Uuid::parse(s), u);
    seen.insert(s);
  }
  // A version 4 UUID has 122 random bits, so a repeat among 64 points to a broken generator.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, ParseAcceptsEitherCaseAndRejectsMalformed) {
  const auto u = Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->to_string(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  // The last two texts have the right length of 36, so only the check of each character can turn
  // them down.
  for (std::string_view bad :
       {"", "0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950",
        "0f8fad5b-d9cb-469f-a165_70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g"}) {
    EXPECT_FALSE(Uuid::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace larkspindle::base
