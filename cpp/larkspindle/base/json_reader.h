#pragma once
// The shared JSON reader: a byte-exact tokenizer that reads JSON text into nlohmann::json values
// and that the record readers (json_record.h) drive directly, so every error carries the system's
// serde-style wording and, when it comes from text, its position:
//
//   "expected value at line 1 column 1", "missing field `id` at line 1 column 2", ...
//
// Positions follow one rule everywhere: line is 1-based, column is the number of bytes consumed on
// that line when the error is raised (so EOF on empty input is "line 1 column 0"). Some errors are
// raised "one byte ahead" (peek errors: the byte that is wrong counts as consumed), others at the
// bytes consumed so far; which one applies is fixed per error site below and matters to callers
// that compare texts.
//
// Numbers stay exact: a non-negative integer that fits 64 bits is an unsigned integer, a negative
// one that fits is a signed integer, everything else (fractions, exponents, "-0", integers beyond
// 64 bits) is a double. A double that overflows to infinity is "number out of range".
//
// Nesting of arrays and objects (and of records, maps and enums read from text) is limited to 127
// levels; the 128th is refused with "recursion limit exceeded", so hostile input cannot exhaust
// the stack.
//
// Thread safety: a JsonTextReader is a cursor over caller-owned text; use one per thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspindle::base {

// Nesting levels a document may open before "recursion limit exceeded".
inline constexpr int kJsonDepthLimit = 128;

// A failure to read JSON or a record from it. `line` 0 means "no position": errors raised on an
// already-parsed value (as serde_json::from_value gives them) and errors a record reader raises
// before its enclosing container has given them a position.
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // "{message} at line {line} column {column}", or just the message without a position.
  std::string to_string() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// Syntax errors of the tokenizer, rendered with their fixed texts by json_error_text().
enum class JsonErrorCode {
  kEofWhileParsingList,       // "EOF while parsing a list"
  kEofWhileParsingObject,     // "EOF while parsing an object"
  kEofWhileParsingString,     // "EOF while parsing a string"
  kEofWhileParsingValue,      // "EOF while parsing a value"
  kExpectedColon,             // "expected `:`"
  kExpectedListCommaOrEnd,    // "expected `,` or `]`"
  kExpectedObjectCommaOrEnd,  // "expected `,` or `}`"
  kExpectedSomeIdent,         // "expected ident"
  kExpectedSomeValue,         // "expected value"
  kInvalidEscape,             // "invalid escape"
  kInvalidNumber,             // "invalid number"
  kNumberOutOfRange,          // "number out of range"
  kInvalidUnicodeCodePoint,   // "invalid unicode code point"
  kControlCharacterWhileParsingString,
  kKeyMustBeAString,                 // "key must be a string"
  kLoneLeadingSurrogateInHexEscape,  // "lone leading surrogate in hex escape"
  kTrailingComma,                    // "trailing comma"
  kTrailingCharacters,               // "trailing characters"
  kUnexpectedEndOfHexEscape,         // "unexpected end of hex escape"
  kRecursionLimitExceeded,           // "recursion limit exceeded"
};
std::string_view json_error_text(JsonErrorCode code);

// A number as the tokenizer found it.
struct JsonNumber {
  enum class Kind { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  std::uint64_t u = 0;  // kUnsigned
  std::int64_t i = 0;   // kSigned (always negative)
  double f = 0;         // kFloat

  nlohmann::json to_json() const;
};

// ---- serde-style message builders (no position; the reader adds it where it applies) ----------

// How a found value is named in "invalid type: {found}, expected {exp}":
//   null → "null", true → "boolean `true`", 1 → "integer `1`", -1 → "integer `-1`",
//   1.5 → "floating point `1.5`" (always with a decimal point: 2.0 → "floating point `2.0`"),
//   "a" → "string \"a\"", arrays → "sequence", objects → "map".
std::string json_unexpected(const nlohmann::json& value);
std::string json_unexpected_number(const JsonNumber& number);
std::string json_unexpected_string(std::string_view text);
std::string json_unexpected_float(double value);

JsonError json_invalid_type(std::string_view found, std::string_view expected);
JsonError json_invalid_value(std::string_view found, std::string_view expected);
JsonError json_invalid_length(std::size_t length, std::string_view expected);
JsonError json_missing_field(std::string_view field);
JsonError json_duplicate_field(std::string_view field);
// "unknown variant `x`, expected one of `a`, `b`, `c`" ("expected `a`", "expected `a` or `b`",
// "there are no variants").
JsonError json_unknown_variant(std::string_view variant,
                               std::initializer_list<std::string_view> expected);
JsonError json_unknown_variant(std::string_view variant, const std::vector<std::string>& expected);
JsonError json_unknown_field(std::string_view field, const std::vector<std::string>& expected);
JsonError json_custom_error(std::string message);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": serde's list of expected names.
std::string json_one_of(const std::vector<std::string>& names);

// ---- the text cursor ---------------------------------------------------------------------------

// A cursor over JSON text with the serde_json deserializer's primitive steps. The record readers
// call these; ordinary callers only need parse_json().
class JsonTextReader {
 public:
  explicit JsonTextReader(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t offset() const { return index_; }

  // Skips space, tab, line feed and carriage return, then peeks (nullopt at EOF).
  std::optional<char> peek_ws();
  std::optional<char> peek() const;
  void eat() { ++index_; }

  // An error at the bytes consumed so far, and one counting the next byte as consumed.
  JsonError error(JsonErrorCode code) const;
  JsonError peek_error(JsonErrorCode code) const;
  JsonError error_here(std::string message) const;
  // Gives a position-less error the current position; keeps one that has a position.
  JsonError fix_position(JsonError err) const;

  // After the first byte of `null`/`true`/`false` was eaten: checks the rest.
  JsonResult<void> parse_ident(std::string_view rest);
  // At a digit (positive) or just after an eaten '-' (negative).
  JsonResult<JsonNumber> parse_number(bool positive);
  // Just after an eaten opening quote: reads to the closing quote, decoding escapes.
  JsonResult<void> parse_string_body(std::string& out);
  // Reads (and consumes) the scalar at the cursor to name it in "invalid type: {found},
  // expected {expected}"; for '[' and '{' nothing is consumed. Always returns an error.
  JsonError peek_invalid_type(std::string_view expected);

  // Depth accounting around a container; enter() fails (one byte ahead) at the limit.
  JsonResult<void> enter();
  void leave() { ++remaining_depth_; }

  // Container steps. `first` tracks whether an element was read yet.
  JsonResult<bool> seq_next(bool& first);                        // true: an element follows
  JsonResult<bool> map_next_key(bool& first, std::string& key);  // true: `key` was read
  JsonResult<void> parse_colon();
  // The closing step of a container: consumes ']' / '}' if it is next. Called on the error path
  // too (so that a position-less error of a record gets the position after the container).
  JsonResult<void> end_seq();
  JsonResult<void> end_map();

  // Whole values.
  JsonResult<nlohmann::json> parse_value();
  JsonResult<void> skip_value();
  // Only whitespace may follow the document.
  JsonResult<void> end();

 private:
  JsonResult<void> parse_value_into(nlohmann::json& out);
  JsonResult<std::uint16_t> decode_hex_escape();
  JsonResult<void> parse_escape(std::string& out);
  JsonResult<void> parse_unicode_escape(std::string& out);
  JsonError position_error(std::string message, std::size_t index) const;

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = kJsonDepthLimit;
};

// Reads one whole JSON document (only whitespace may follow it). Object keys end up in byte order;
// a key given twice keeps its last value.
JsonResult<nlohmann::json> parse_json(std::string_view text);

}  // namespace larkspindle::base
