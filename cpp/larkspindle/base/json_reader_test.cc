/*
 * Pins down the JSON reader's observable contract: the exact error texts and positions, how
 * numbers are classified, how strings decode, and how unexpected values and expected names are
 * worded. Syntax tables go through parse_json() and compare the rendered error as one string, so a
 * changed word or a column off by one fails. Skipping is driven on a JsonTextReader directly,
 * because it accepts some documents that a full parse refuses. The wording tests call the message
 * builders without any text, so no position appears in them.
 */
#include "larkspindle/base/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace larkspindle::base {
namespace {

// A document that parses comes back as "ok: " plus its dump, so a wrongly accepted input shows up
// as a readable mismatch instead of reading an error that isn't there.
std::string error_of(std::string_view text) {
  auto r = parse_json(text);
  if (r) return "ok: " + r->dump();
  return r.error().to_string();
}

struct SyntaxCase {
  std::string text;
  std::string error;
};

// Every syntax error with its exact text and position (column = bytes consumed on the line;
// "peek" errors count the offending byte).
TEST(JsonReaderTest, SyntaxErrorsCarryTextAndPosition) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 2"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
       "column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e999", "number out of range at line 1 column 8"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << "input: " << c.text;
}

TEST(JsonReaderTest, NestingLimitIs127Levels) {
  for (char open : {'[', '{'}) {
    // Builds `depth` containers around a single 1: nest(2) gives `[[1]]` or `{"a":{"a":1}}`.
    auto nest = [&](int depth) {
      std::string s;
      for (int i = 0; i < depth; ++i) s += open == '[' ? "[" : "{\"a\":";
      s += "1";
      for (int i = 0; i < depth; ++i) s += open == '[' ? "]" : "}";
      return s;
    };
    EXPECT_TRUE(parse_json(nest(127))) << open;
    auto deep = parse_json(nest(128));
    ASSERT_FALSE(deep) << open;
    // Only the message is compared because the column depends on the container: the 128th `[` is
    // byte 128, while each `{"a":` takes five bytes and puts the 128th brace at byte 636.
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  }
  // The closing brackets can be left out, since the 128th opening is refused before the end of the
  // text is reached.
  EXPECT_EQ(error_of(std::string(128, '[')), "recursion limit exceeded at line 1 column 128");
  // Far deeper input is refused the same way, without exhausting the stack.
  EXPECT_EQ(error_of(std::string(1 << 20, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReaderTest, NumbersKeepTheirExactKind) {
  // The integers sit in pairs on either side of a 64-bit limit: 2^64-1 stays unsigned and 2^64
  // becomes a double; -2^63 stays signed and one below it becomes a double.
  auto v = parse_json(
      "[0, 18446744073709551615, 18446744073709551616, -1, -9223372036854775808, "
      "-9223372036854775809, -0, 1.0, 1e2, 0.1, 1e-400, 2.5E+3]");
  ASSERT_TRUE(v) << v.error().to_string();
  const auto& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_TRUE(a[1].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_EQ(a[2].get<double>(), 18446744073709551616.0);
  // nlohmann's is_number_integer() is also true for unsigned values, so the second test is what
  // proves the signed kind.
  EXPECT_TRUE(a[3].is_number_integer() && !a[3].is_number_unsigned());
  EXPECT_EQ(a[4].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[4].is_number_integer() && !a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_TRUE(a[6].is_number_float());
  // -0.0 compares equal to 0.0, so only the sign bit shows that the minus survived.
  EXPECT_TRUE(std::signbit(a[6].get<double>()));
  EXPECT_TRUE(a[7].is_number_float());  // 1.0 stays a float, distinct from 1
  EXPECT_TRUE(parse_json("1")->is_number_unsigned());
  EXPECT_EQ(a[8].get<double>(), 100.0);
  EXPECT_EQ(a[9].get<double>(), 0.1);
  // Underflow is not an error: 1e-400 rounds to zero, whereas 1e400 is out of range.
  EXPECT_EQ(a[10].get<double>(), 0.0);
  EXPECT_EQ(a[11].get<double>(), 2500.0);
}

TEST(JsonReaderTest, StringsDecodeEscapesAndObjectsSortKeys) {
  auto v = parse_json(R"({"b": 1, "a": "\u00e9\ud83d\ude00\n\/\"", "b": 3, "": null})");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ((*v)["a"], "\xc3\xa9\xf0\x9f\x98\x80\n/\"");
  EXPECT_EQ((*v)["b"], 3);  // a key given twice keeps its last value
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"", "a", "b"}));
}

TEST(JsonReaderTest, SkippedValuesAreCheckedForSyntaxOnly) {
  auto skip = [](std::string_view text) -> std::string {
    JsonTextReader r(text);
    auto ok = r.skip_value();
    if (!ok) return ok.error().to_string();
    auto end = r.end();
    return end ? "ok" : end.error().to_string();
  };
  // Parsing this would fail on the lone surrogate and on 1e999; skipping produces no string or
  // number, so both pass.
  EXPECT_EQ(skip(R"({"a": [1, {"b": "\uDC00"}, 1e999], "c": true} )"), "ok");
  // 200 levels would exceed the parser's nesting limit, which doesn't apply to skipped values.
  EXPECT_EQ(skip(std::string(200, '[') + std::string(200, ']')), "ok");
  EXPECT_EQ(skip("[1, {\"a\" 2}]"), "expected `:` at line 1 column 10");
  EXPECT_EQ(skip("[1, 2"), "EOF while parsing a list at line 1 column 5");
  EXPECT_EQ(skip("\"a\\q\""), "invalid escape at line 1 column 4");
  EXPECT_EQ(skip("[1,]"), "trailing comma at line 1 column 4");
  // Raw bytes are still checked as UTF-8 when skipping, and the column includes the closing quote.
  EXPECT_EQ(skip("[\"a\xff\"]"), "invalid unicode code point at line 1 column 5");
  // Reaching the end of 2^20 open brackets shows that skipping copes with depth that one stack
  // frame per level could exhaust.
  EXPECT_EQ(skip(std::string(1 << 20, '[')), "EOF while parsing a list at line 1 column 1048576");
}

TEST(JsonReaderTest, UnexpectedValueNames) {
  // 1u and 5 are stored as different nlohmann kinds, unsigned and signed, yet must be named alike.
  // The 1e21 and 1e-7 rows require plain decimal digits, never an exponent.
  const std::pair<nlohmann::json, std::string> cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {1u, "integer `1`"},
      {5, "integer `5`"},
      {-1, "integer `-1`"},
      {1.5, "floating point `1.5`"},
      {2.0, "floating point `2.0`"},
      {-0.0, "floating point `-0.0`"},
      {1e21, "floating point `1000000000000000000000.0`"},
      {1e-7, "floating point `0.0000001`"},
      {"a\"b\n\t\\", "string \"a\\\"b\\n\\t\\\\\""},
      {"\x01", "string \"\\u{1}\""},
      {nlohmann::json::array(), "sequence"},
      {nlohmann::json::object(), "map"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json_unexpected(value), text) << value.dump();
  EXPECT_EQ(json_unexpected_float(std::nan("")), "floating point `NaN`");
}

TEST(JsonReaderTest, ListsOfExpectedNames) {
  EXPECT_EQ(
      json_unknown_variant("Auto", {"rust_python", "cpython", "cpython_wasm", "auto"}).message,
      "unknown variant `Auto`, expected one of `rust_python`, `cpython`, `cpython_wasm`, "
      "`auto`");
  EXPECT_EQ(json_unknown_variant("x", {"a"}).message, "unknown variant `x`, expected `a`");
  EXPECT_EQ(json_unknown_variant("x", {"a", "b"}).message,
            "unknown variant `x`, expected `a` or `b`");
  // Naming the vector type picks the std::vector overload; bare braces would pick the
  // initializer_list one.
  EXPECT_EQ(json_unknown_variant("x", std::vector<std::string>{}).message,
            "unknown variant `x`, there are no variants");
  EXPECT_EQ(json_unknown_field("x", {}).message, "unknown field `x`, there are no fields");
}

}  // namespace
}  // namespace larkspindle::base
