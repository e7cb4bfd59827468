#include "larkspindle/types/tagged_text.h"

#include <gtest/gtest.h>

#include "larkspindle/types/utf8.h"

namespace larkspindle::types {
namespace {

using namespace std::string_literals;

TEST(TaggedText, Encode) {
  EXPECT_EQ(encode_tagged_text("hi", "tts"), "hi");
  EXPECT_EQ(encode_tagged_text("hi", ""), "hi");
  EXPECT_EQ(encode_tagged_text("hi", "ui"), "\x00\x02uihi"s);
  EXPECT_EQ(encode_tagged_text("", "ui"), "\x00\x02ui"s);
  EXPECT_EQ(encode_tagged_text("x", "TTS"), "\x00\x03TTSx"s);  // compared byte for byte
}

TEST(TaggedText, Decode) {
  struct Case {
    std::string input;
    std::string channel;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain", "tts", "plain"},
      {"\x00\x02uihi"s, "ui", "hi"},
      {"\x00\x02ui"s, "ui", ""},
      {"\x00\x00hi"s, "tts", "\x00\x00hi"s},  // empty channel name
      {"\x00\x05"
       "ab"s,
       "tts",
       "\x00\x05"
       "ab"s},                                        // shorter than the declared name
      {"\x00"s, "tts", "\x00"s},                      // too short
      {"\x00\x01\xFFhi"s, "tts", "\x00\x01\xFFhi"s},  // channel not UTF-8
      {"\x00\x02ui\xC3"s, "tts", "\x00\x02ui\xC3"s},  // text not UTF-8
      {"\x00\x03tts!"s, "tts", "!"},                  // a written "tts" prefix still decodes
      {"", "tts", ""},
  };
  for (const auto& c : cases) {
    const auto [channel, text] = decode_tagged_text(c.input);
    EXPECT_EQ(channel, c.channel);
    EXPECT_EQ(text, c.text);
  }
}

TEST(TaggedText, RoundTripForEveryChannelLength) {
  for (size_t len = 1; len <= kMaxTaggedChannelLen; ++len) {
    const std::string channel(len, 'c');
    const std::string tagged = encode_tagged_text("body é", channel);
    EXPECT_TRUE(is_valid_utf8(tagged));
    const auto [c, t] = decode_tagged_text(tagged);
    EXPECT_EQ(c, channel);
    EXPECT_EQ(t, "body é");
  }
}

TEST(TaggedText, LongChannelNamesAreCutToValidUtf8) {
  // 200 ASCII bytes: cut to 127.
  const std::string tagged = encode_tagged_text("t", std::string(200, 'a'));
  EXPECT_TRUE(is_valid_utf8(tagged));
  EXPECT_EQ(static_cast<unsigned char>(tagged[1]), 127);
  EXPECT_EQ(decode_tagged_text(tagged).first, std::string(127, 'a'));

  // 126 ASCII bytes then a two-byte character straddling the cut: the character is dropped
  // whole rather than split.
  std::string name(130, 'z');
  name.replace(0, 126, std::string(126, 'a'));
  name[126] = '\xC3';  // é straddles bytes 126..127
  name[127] = '\xA9';
  const std::string cut = encode_tagged_text("t", name);
  EXPECT_TRUE(is_valid_utf8(cut));
  EXPECT_EQ(decode_tagged_text(cut).first, std::string(126, 'a'));
  EXPECT_EQ(decode_tagged_text(cut).second, "t");
}

}  // namespace
}  // namespace larkspindle::types
