/*
 * Pins down the exact text the JSON writer produces, mostly by comparing literal strings. Numbers
 * are checked at the points where plain decimals give way to exponents, then come layout, key
 * order and the repair of broken UTF-8. The later tests pass written text back through parse_json,
 * so that writer and reader are held to the same value. The last one builds very deep values in a
 * loop and compares the output with a string assembled by hand.
 */
#include "larkspindle/base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "larkspindle/base/json_reader.h"

namespace larkspindle::base {
namespace {

// The pairs 1e15/1e16 and 1e-5/1e-6 sit on either side of the layout limits. 1e15 has one digit
// and 15 zeros, 16 integer digits in all, and stays plain; 1e16 needs 17 and gets an exponent.
// 1e-5 has four zeros after the point and stays plain; 1e-6 would have five.
TEST(JsonWriterTest, DoubleTexts) {
  const std::pair<double, std::string> cases[] = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {12.34, "12.34"},
      {123456.0, "123456.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {12345000000000.0, "12345000000000.0"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json_format_f64(value), text) << text;
}

// Floats switch at other points than doubles: 1e13f would need 14 integer digits, over the limit
// of 13, while 1e-6f stays plain where the double 1e-6 does not.
TEST(JsonWriterTest, FloatTextsUseTheirOwnShortestForm) {
  const std::pair<float, std::string> cases[] = {
      {0.1f, "0.1"},       {0.5f, "0.5"},   {16777216.0f, "16777216.0"},     {1e13f, "1e13"},
      {1e-6f, "0.000001"}, {1e-7f, "1e-7"}, {3.4028235e38f, "3.4028235e38"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json_format_f32(value), text) << text;
  // Widened for a value tree, an f32 prints as itself rather than as 0.10000000149011612.
  EXPECT_EQ(json_to_string(nlohmann::json(json_f32_as_f64(0.1f))), "0.1");
  // A plain cast keeps the float's binary value, and that value needs 17 significant digits to be
  // told apart from its neighbours as a double.
  EXPECT_EQ(json_to_string(nlohmann::json(static_cast<double>(0.1f))), "0.10000000149011612");
}

TEST(JsonWriterTest, CompactAndPrettyLayout) {
  // Braces become an object when each element is a pair starting with a string, otherwise an
  // array. The keys are given as b, a, c to show that output is sorted; the slash and 0x7f must
  // come out unescaped.
  nlohmann::json v = {{"b", {1, 2.0, nlohmann::json::object(), nlohmann::json::array()}},
                      {"a", "x\n\x01\xc3\xa9\"\\/\x7f"},
                      {"c", {{"z", nullptr}, {"y", -3}}}};
  EXPECT_EQ(json_to_string(v), R"({"a":"x\n\u0001)"
                               "\xc3\xa9"
                               R"(\"\\/)"
                               "\x7f"
                               R"(","b":[1,2.0,{},[]],"c":{"y":-3,"z":null}})");
  EXPECT_EQ(json_to_string_pretty(nlohmann::json{{"b", {1, 2.5}}, {"a", nlohmann::json::object()}}),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2.5\n  ]\n}");
  EXPECT_EQ(json_to_string_pretty(nlohmann::json::array()), "[]");
  // The largest unsigned and smallest signed 64-bit values would lose digits if integers went
  // through a double.
  EXPECT_EQ(json_to_string(nlohmann::json(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(json_to_string(nlohmann::json(INT64_MIN)), "-9223372036854775808");
}

TEST(JsonWriterTest, RecordsKeepDeclaredOrder) {
  // These keys are in neither ascending nor descending byte order, so sorting either way would
  // fail the comparison.
  nlohmann::ordered_json record;
  record["to_timestamp"] = 9;
  record["from_timestamp"] = 3;
  record["type"] = "CancelSpeculation";
  EXPECT_EQ(json_to_string(record),
            R"({"to_timestamp":9,"from_timestamp":3,"type":"CancelSpeculation"})");
  EXPECT_EQ(
      json_to_string_pretty(record),
      "{\n  \"to_timestamp\": 9,\n  \"from_timestamp\": 3,\n  \"type\": \"CancelSpeculation\"\n}");
}

TEST(JsonWriterTest, BrokenUtf8IsReplacedNotPassedOn) {
  std::string out;
  // The literal is split because a hex escape takes in following hex digits, and 'b' is one. \xc3
  // opens a two-byte sequence but meets another lead byte, so it alone is replaced and the
  // three-byte character after it survives.
  json_append_quoted(out,
                     "a\xff"
                     "b\xc3"
                     "\xe2\x82\xac");
  EXPECT_EQ(out,
            "\"a\xef\xbf\xbd"
            "b\xef\xbf\xbd"
            "\xe2\x82\xac\"");
  EXPECT_TRUE(parse_json(out));
}

// Text written and read back gives the same value, float kinds and all.
TEST(JsonWriterTest, RoundTripsThroughTheReader) {
  const char* docs[] = {
      R"({"a":[1,-1,1.0,0.1,1e-7,1.5e300,18446744073709551615,-9223372036854775808]})",
      R"(["\u0000\u001f\"\\", "\ud83d\ude00", {}, [], null, true, false])",
      R"({"nested":{"k":[{"x":[2.0]}]}, "":""})",
  };
  for (const char* doc : docs) {
    auto v = parse_json(doc);
    ASSERT_TRUE(v) << doc;
    for (bool pretty : {false, true}) {
      auto text = pretty ? json_to_string_pretty(*v) : json_to_string(*v);
      auto back = parse_json(text);
      ASSERT_TRUE(back) << text;
      // Both passes compare compact text, so the pretty layout is shown to carry the same value as
      // the compact one.
      EXPECT_EQ(json_to_string(*back), json_to_string(*v));
      EXPECT_EQ(*back, *v);
    }
  }
}

// Nesting far beyond any thread's stack (values that came from outside, built or copied without
// the reader's limit) is written without recursion. (Pretty output grows with the square of the
// depth, so it is checked at a depth that still fits in memory.)
TEST(JsonWriterTest, WritesNestingDeeperThanTheStack) {
  // Builds the value from the outside in: `at` points at the innermost slot, which each step turns
  // into a container with one new slot. The loop uses no recursion, so depth costs heap and not
  // stack.
  auto nested = [](std::size_t depth, bool objects) {
    nlohmann::json root;
    nlohmann::json* at = &root;
    for (std::size_t i = 0; i < depth; ++i) {
      if (objects) {
        *at = nlohmann::json::object();
        at = &(*at)["k"];
      } else {
        *at = nlohmann::json::array();
        at->push_back(nullptr);
        at = &at->back();
      }
    }
    *at = 1;
    return root;
  };
  for (bool objects : {false, true}) {
    // The object case gives five bytes per opening and one per closing, about 1.8 MB in total.
    constexpr std::size_t kDepth = 300000;
    const std::string compact = json_to_string(nested(kDepth, objects));
    std::string expected;
    for (std::size_t i = 0; i < kDepth; ++i) expected += objects ? "{\"k\":" : "[";
    expected += '1';
    expected.append(kDepth, objects ? '}' : ']');
    EXPECT_TRUE(compact == expected);  // (not printed: megabytes)

    // Indents grow by two spaces per level and appear on the way in and out, so 2000 levels give
    // 8,000,000 spaces; 300000 levels would need about 180 GB.
    constexpr std::size_t kPrettyDepth = 2000;
    const std::string pretty = json_to_string_pretty(nested(kPrettyDepth, objects));
    auto back = parse_json(json_to_string(nested(100, objects)));
    ASSERT_TRUE(back);
    EXPECT_EQ(json_to_string_pretty(*back), json_to_string_pretty(nested(100, objects)));
    // The innermost value sits at the deepest indent.
    const std::string innermost =
        "\n" + std::string(2 * kPrettyDepth, ' ') + (objects ? "\"k\": 1\n" : "1\n");
    // The newline ending the pattern belongs to the closing bracket's line, which shows that no
    // comma follows the innermost value.
    EXPECT_NE(pretty.find(innermost), std::string::npos);
  }
  // Mixed shallow layout still matches the reader's view of it.
  nlohmann::ordered_json ordered = {{"z", {1, {{"y", {true, nullptr}}}}}, {"a", "s"}};
  EXPECT_EQ(json_to_string(ordered), R"({"z":[1,{"y":[true,null]}],"a":"s"})");
  EXPECT_EQ(json_to_string_pretty(ordered),
            "{\n  \"z\": [\n    1,\n    {\n      \"y\": [\n        true,\n        null\n      ]\n"
            "    }\n  ],\n  \"a\": \"s\"\n}");
}

}  // namespace
}  // namespace larkspindle::base
