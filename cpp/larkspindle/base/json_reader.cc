/*
 * Turns JSON text into nlohmann::json values through a cursor that moves byte by byte, and words
 * the errors met on the way. parse_json drives it: parse_value_into reads one value, calling
 * itself for nested ones, then end() checks that only whitespace is left. Callers that fill their
 * own types take the same steps by hand: seq_next or map_next_key before an element, parse_colon
 * after a key, end_seq or end_map at the close. The steps share index_, the next unread byte, and
 * remaining_depth_, which enter() lowers, so a successful enter() needs a matching leave().
 * Failures are returned in JsonResult, with line and column computed from index_ at that moment.
 */
#include "larkspindle/base/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "larkspindle/base/escape.h"
#include "larkspindle/base/utf8.h"

namespace larkspindle::base {

namespace {

// The four characters JSON allows between tokens. isspace would also accept form feed and vertical
// tab.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is not a hex digit; decode_hex_escape has to test for it before
// adding the digit to its sum.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends cp as one to four UTF-8 bytes: a lead byte that tells the length, then six bits per
// following byte. 0xE9 gives C3 A9 and 0x20AC gives E2 82 AC. Surrogates are not rejected here, so
// parse_unicode_escape has to pair or refuse them before the call.
void push_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Rust's Debug form of a str (the quoted text in "string \"...\"").
std::string debug_quote(std::string_view s) {
  std::string out;
  append_quoted(out, s, EscapeForm::kDebug);
  return out;
}

}  // namespace

// ---- errors
// ---------------------------------------------------------------------------------------

std::string JsonError::to_string() const {
  // Errors from the json_invalid_type family carry only a message until fix_position places them,
  // so an error about an already parsed value prints without a line and column.
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Returns views of string literals, which stay valid for the whole run. The texts also serve as
// identity: skip_value recognises an out-of-range number by comparing its message with the text
// given here, so the position must stay out of the message.
std::string_view json_error_text(JsonErrorCode code) {
  switch (code) {
    case JsonErrorCode::kEofWhileParsingList:
      return "EOF while parsing a list";
    case JsonErrorCode::kEofWhileParsingObject:
      return "EOF while parsing an object";
    case JsonErrorCode::kEofWhileParsingString:
      return "EOF while parsing a string";
    case JsonErrorCode::kEofWhileParsingValue:
      return "EOF while parsing a value";
    case JsonErrorCode::kExpectedColon:
      return "expected `:`";
    case JsonErrorCode::kExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case JsonErrorCode::kExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case JsonErrorCode::kExpectedSomeIdent:
      return "expected ident";
    case JsonErrorCode::kExpectedSomeValue:
      return "expected value";
    case JsonErrorCode::kInvalidEscape:
      return "invalid escape";
    case JsonErrorCode::kInvalidNumber:
      return "invalid number";
    case JsonErrorCode::kNumberOutOfRange:
      return "number out of range";
    case JsonErrorCode::kInvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case JsonErrorCode::kControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonErrorCode::kKeyMustBeAString:
      return "key must be a string";
    case JsonErrorCode::kLoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case JsonErrorCode::kTrailingComma:
      return "trailing comma";
    case JsonErrorCode::kTrailingCharacters:
      return "trailing characters";
    case JsonErrorCode::kUnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case JsonErrorCode::kRecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "unknown error";
}

// Keeps the kind that parse_number chose, so 5 is stored as unsigned, -5 as signed and 5.0 as a
// float, and later type checks on the value can tell them apart.
nlohmann::json JsonNumber::to_json() const {
  switch (kind) {
    case Kind::kUnsigned:
      return nlohmann::json(u);
    case Kind::kSigned:
      return nlohmann::json(i);
    case Kind::kFloat:
      return nlohmann::json(f);
  }
  return nullptr;
}

std::string json_unexpected_float(double value) {
  // Rust's Display of an f64 (shortest round-trip digits, never an exponent), with ".0" added
  // when it shows no decimal point.
  if (std::isnan(value)) return "floating point `NaN`";
  if (std::isinf(value)) return value > 0 ? "floating point `inf`" : "floating point `-inf`";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double, such
  // as 1.5e+00 or 1e-03. The buffer is far larger than the longest such text.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // The exponent text has a sign and at least two digits; atoi takes both, so "+21" gives 21 and
  // "-03" gives -3.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // digits = d0 d1 d2 ..., value = d0.d1d2... × 10^exp
  if (exp >= 0) {
    // The number of digits before the point. For 1234.5 the digits are 12345 and exp is 3, so four
    // digits go in front and one behind. For 1e21 the only digit is 1 and int_len is 22, so 21
    // zeros are appended.
    std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  } else {
    // For 0.001 exp is -3, so two zeros stand between the point and the digit 1.
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  }
  if (out.find('.') == std::string::npos) out += ".0";
  return "floating point `" + out + "`";
}

std::string json_unexpected_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::kUnsigned:
      return "integer `" + std::to_string(n.u) + "`";
    case JsonNumber::Kind::kSigned:
      return "integer `" + std::to_string(n.i) + "`";
    case JsonNumber::Kind::kFloat:
      return json_unexpected_float(n.f);
  }
  return "number";
}

std::string json_unexpected_string(std::string_view text) { return "string " + debug_quote(text); }

// Names a parsed value for the "invalid type" messages with the same words that peek_invalid_type
// uses for text, so both reading paths describe a number, string or container alike. Arrays and
// objects are named by kind only, without their contents.
std::string json_unexpected(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return json_unexpected_float(v.get<double>());
    case nlohmann::json::value_t::string:
      return json_unexpected_string(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::discarded:
      return "discarded value";
  }
  return "value";
}

// Sets the message alone. A reader working on text passes the result through fix_position to add
// line and column; one working on a parsed value has no position to give.
JsonError json_invalid_type(std::string_view found, std::string_view expected) {
  return {"invalid type: " + std::string(found) + ", expected " + std::string(expected)};
}
JsonError json_invalid_value(std::string_view found, std::string_view expected) {
  return {"invalid value: " + std::string(found) + ", expected " + std::string(expected)};
}
JsonError json_invalid_length(std::size_t length, std::string_view expected) {
  return {"invalid length " + std::to_string(length) + ", expected " + std::string(expected)};
}
JsonError json_missing_field(std::string_view field) {
  return {"missing field `" + std::string(field) + "`"};
}
JsonError json_duplicate_field(std::string_view field) {
  return {"duplicate field `" + std::string(field) + "`"};
}
JsonError json_custom_error(std::string message) { return {std::move(message)}; }

// One name gives "`a`", two give "`a` or `b`", and three or more give "one of `a`, `b`, `c`". An
// empty list would leave a bare "one of ", which is why the callers below handle that case first.
std::string json_one_of(const std::vector<std::string>& names) {
  if (names.size() == 1) return "`" + names[0] + "`";
  if (names.size() == 2) return "`" + names[0] + "` or `" + names[1] + "`";
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + names[i] + "`";
  }
  return out;
}

JsonError json_unknown_variant(std::string_view variant, const std::vector<std::string>& expected) {
  if (expected.empty())
    return {"unknown variant `" + std::string(variant) + "`, there are no variants"};
  return {"unknown variant `" + std::string(variant) + "`, expected " + json_one_of(expected)};
}
JsonError json_unknown_variant(std::string_view variant,
                               std::initializer_list<std::string_view> expected) {
  std::vector<std::string> names(expected.begin(), expected.end());
  return json_unknown_variant(variant, names);
}
JsonError json_unknown_field(std::string_view field, const std::vector<std::string>& expected) {
  if (expected.empty()) return {"unknown field `" + std::string(field) + "`, there are no fields"};
  return {"unknown field `" + std::string(field) + "`, expected " + json_one_of(expected)};
}

// ---- cursor -------------------------------------------------------------------------------------

JsonError JsonTextReader::position_error(std::string message, std::size_t index) const {
  JsonError e{std::move(message), 1, 0};
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      e.column = 0;
    } else {
      ++e.column;
    }
  }
  return e;
}

// Positions the error at the last byte consumed. Use it once the offending byte has been eaten,
// and peek_error while that byte is still unread.
JsonError JsonTextReader::error(JsonErrorCode code) const {
  return position_error(std::string(json_error_text(code)), index_);
}

// Counts the unread byte as well, so the column names the byte that was peeked at. At the end of
// the text there is none, and min keeps the index within bounds.
JsonError JsonTextReader::peek_error(JsonErrorCode code) const {
  return position_error(std::string(json_error_text(code)), std::min(text_.size(), index_ + 1));
}

JsonError JsonTextReader::error_here(std::string message) const {
  return position_error(std::move(message), index_);
}

// Adds the current position to an error that has none. One that is already placed passes through
// unchanged, so an outer reader cannot move an inner reader's error.
JsonError JsonTextReader::fix_position(JsonError err) const {
  if (err.has_position()) return err;
  return position_error(std::move(err.message), index_);
}

// Moves past whitespace but leaves the character it returns unread; nullopt means the text has
// ended. Comparing that nullopt with a character is simply false, which the callers below rely on
// when they write p == ']'.
std::optional<char> JsonTextReader::peek_ws() {
  while (index_ < text_.size() && is_ws(text_[index_])) ++index_;
  return peek();
}

std::optional<char> JsonTextReader::peek() const {
  if (index_ < text_.size()) return text_[index_];
  return std::nullopt;
}

// Checks the remainder of null, true or false after the caller has eaten the first letter. It does
// not look past the word, so "nullx" is only refused by whatever reads the x next.
JsonResult<void> JsonTextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return std::unexpected(error(JsonErrorCode::kEofWhileParsingValue));
    char next = text_[index_++];
    if (next != expected) return std::unexpected(error(JsonErrorCode::kExpectedSomeIdent));
  }
  return {};
}

// Scans the token by JSON's number grammar first and converts it afterwards, so the library
// conversion never sees a form that JSON forbids, such as "1." or ".5". With positive false, the
// caller must already have eaten the minus sign. An integer that fits in 64 bits stays an integer;
// other numbers become a float.
JsonResult<JsonNumber> JsonTextReader::parse_number(bool positive) {
  const std::size_t start = positive ? index_ : index_ - 1;  // include the eaten '-'
  if (index_ >= text_.size()) return std::unexpected(error(JsonErrorCode::kEofWhileParsingValue));
  char first = text_[index_++];
  if (first == '0') {
    // Only one leading zero.
    if (index_ < text_.size() && is_digit(text_[index_]))
      return std::unexpected(peek_error(JsonErrorCode::kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  } else {
    return std::unexpected(error(JsonErrorCode::kInvalidNumber));
  }
  const std::size_t int_end = index_;
  bool is_float = false;
  if (index_ < text_.size() && text_[index_] == '.') {
    is_float = true;
    ++index_;
    std::size_t digits = 0;
    while (index_ < text_.size() && is_digit(text_[index_])) {
      ++index_;
      ++digits;
    }
    // At least one digit must follow the point. "1.x" is an invalid number, while "1." at the end
    // of the text is reported as an early end.
    if (digits == 0) {
      if (index_ < text_.size()) return std::unexpected(peek_error(JsonErrorCode::kInvalidNumber));
      return std::unexpected(peek_error(JsonErrorCode::kEofWhileParsingValue));
    }
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    is_float = true;
    ++index_;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    // The exponent needs a digit too, even after a sign: "1e+" runs out of text and "1e+x" is an
    // invalid number.
    if (index_ >= text_.size()) return std::unexpected(error(JsonErrorCode::kEofWhileParsingValue));
    char d = text_[index_++];
    if (!is_digit(d)) return std::unexpected(error(JsonErrorCode::kInvalidNumber));
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  }

  JsonNumber n;
  // The integer part without its minus sign, because from_chars does not accept one for an
  // unsigned type.
  const std::string_view digits =
      text_.substr(positive ? start : start + 1, int_end - start - (positive ? 0 : 1));
  if (!is_float) {
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) {
      if (positive) {
        n.kind = JsonNumber::Kind::kUnsigned;
        n.u = value;
        return n;
      }
      if (value == 0) {  // "-0" is the float -0.0
        n.kind = JsonNumber::Kind::kFloat;
        n.f = -0.0;
        return n;
      }
      // The magnitude may be one larger than the int64 maximum, since the minimum is
      // -9223372036854775808. That value is assigned directly, as the cast followed by the
      // negation could not produce it without overflow.
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = JsonNumber::Kind::kSigned;
        n.i = value == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                  ? std::numeric_limits<std::int64_t>::min()
                  : -static_cast<std::int64_t>(value);
        return n;
      }
      // A magnitude that fits in uint64 but not in a negative int64, such as -9223372036854775809,
      // becomes a double and may lose low digits.
      n.kind = JsonNumber::Kind::kFloat;
      n.f = -static_cast<double>(value);
      return n;
    }
    // Beyond 64 bits: a float, like any other number that does not fit.
  }
  // Here the minus sign is included, since from_chars does accept it for a double.
  const std::string_view token = text_.substr(start, index_ - start);
  double value = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // from_chars gives the same code for a number that is too large and one that is too small, and
  // leaves value unset. Only the too large one is an error, so the two are told apart by
  // magnitude: the written exponent plus the place of the first non-zero digit.
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: find the decimal exponent of the first significant digit.
    std::string_view t = positive ? token : token.substr(1);
    auto epos = t.find_first_of("eE");
    std::string_view mant = t.substr(0, epos);
    long long exp10 = 0;
    if (epos != std::string_view::npos) {
      std::string_view e = t.substr(epos + 1);
      bool neg = !e.empty() && e[0] == '-';
      if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
      for (char c : e) {
        exp10 = exp10 * 10 + (c - '0');
        if (exp10 > 1000000000LL) break;  // far beyond any double either way
      }
      if (neg) exp10 = -exp10;
    }
    auto dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    std::string_view fp = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
    // The power of ten of the first non-zero digit, before the written exponent is applied: 2 for
    // "123" and -3 for "0.001". So "0.001e400" has magnitude 397 and is out of range, while
    // "1e-400" has -400 and becomes zero.
    long long lead = 0;
    auto nz = ip.find_first_not_of('0');
    if (nz != std::string_view::npos) {
      lead = static_cast<long long>(ip.size() - nz) - 1;
    } else {
      auto fnz = fp.find_first_not_of('0');
      lead = fnz == std::string_view::npos ? 0 : -static_cast<long long>(fnz) - 1;
    }
    if (exp10 + lead > 0) return std::unexpected(error(JsonErrorCode::kNumberOutOfRange));
    // A number too small for a double is accepted as zero and keeps its sign.
    value = positive ? 0.0 : -0.0;
  } else if (ec != std::errc() || std::isinf(value)) {
    return std::unexpected(error(JsonErrorCode::kNumberOutOfRange));
  }
  n.kind = JsonNumber::Kind::kFloat;
  n.f = value;
  return n;
}

JsonResult<std::uint16_t> JsonTextReader::decode_hex_escape() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return std::unexpected(error(JsonErrorCode::kEofWhileParsingString));
  }
  int value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(text_[index_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    value = value * 16 + (h < 0 ? 0 : h);
  }
  // The cursor passes all four characters even when one is not a hex digit, so the error column
  // lies at the end of the escape and not at the bad digit.
  index_ += 4;
  if (!ok) return std::unexpected(error(JsonErrorCode::kInvalidEscape));
  return static_cast<std::uint16_t>(value);
}

JsonResult<void> JsonTextReader::parse_unicode_escape(std::string& out) {
  auto first = decode_hex_escape();
  if (!first) return std::unexpected(std::move(first.error()));
  std::uint32_t n = *first;
  if (n >= 0xDC00 && n <= 0xDFFF)
    return std::unexpected(error(JsonErrorCode::kLoneLeadingSurrogateInHexEscape));
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(n, out);
    return {};
  }
  // A leading surrogate: a trailing one must follow as another \u escape.
  for (char expected : {'\\', 'u'}) {
    if (index_ >= text_.size())
      return std::unexpected(error(JsonErrorCode::kEofWhileParsingString));
    char c = text_[index_++];
    if (c != expected) return std::unexpected(error(JsonErrorCode::kUnexpectedEndOfHexEscape));
  }
  auto second = decode_hex_escape();
  if (!second) return std::unexpected(std::move(second.error()));
  std::uint32_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF)
    return std::unexpected(error(JsonErrorCode::kLoneLeadingSurrogateInHexEscape));
  push_utf8((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000, out);
  return {};
}

// Expects the backslash to be eaten already, and appends to out without touching what is there.
JsonResult<void> JsonTextReader::parse_escape(std::string& out) {
  if (index_ >= text_.size()) return std::unexpected(error(JsonErrorCode::kEofWhileParsingString));
  char c = text_[index_++];
  switch (c) {
    case '"':
      out += '"';
      break;
    case '\\':
      out += '\\';
      break;
    case '/':
      out += '/';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'u':
      return parse_unicode_escape(out);
    default:
      return std::unexpected(error(JsonErrorCode::kInvalidEscape));
  }
  return {};
}

// Reads up to and including the closing quote; the opening one must already be eaten. Plain bytes
// are copied in runs from start, and only escapes are decoded singly. out is cleared first, so
// callers can reuse one string for many keys, but after a failure it may hold part of the text.
JsonResult<void> JsonTextReader::parse_string_body(std::string& out) {
  out.clear();
  std::size_t start = index_;
  while (true) {
    while (index_ < text_.size()) {
      // Without the cast, bytes of 0x80 and above would be negative where char is signed, and
      // every non-ASCII character would count as a control character.
      unsigned char c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ >= text_.size())
      return std::unexpected(error(JsonErrorCode::kEofWhileParsingString));
    char c = text_[index_];
    if (c == '"') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      // Checked once on the decoded whole, when the quote has been passed, so the error points at
      // the end of the string and not at the bad byte.
      if (!is_valid_utf8(out))
        return std::unexpected(error(JsonErrorCode::kInvalidUnicodeCodePoint));
      return {};
    }
    if (c == '\\') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      auto ok = parse_escape(out);
      if (!ok) return ok;
      // The next run begins after the escape, whose decoded form is already in out.
      start = index_;
      continue;
    }
    // The control byte is consumed first so that the reported column includes it.
    ++index_;
    return std::unexpected(error(JsonErrorCode::kControlCharacterWhileParsingString));
  }
}

// Builds the "invalid type" error for the value at the cursor, which must already be past any
// whitespace. Scalars are actually parsed, both to quote their value and to move the cursor behind
// them. If the value is itself malformed, such as "nulx", its syntax error is returned in place of
// the type error.
JsonError JsonTextReader::peek_invalid_type(std::string_view expected) {
  std::string found;
  // The end of the text is treated as a NUL byte, which no case matches, so it falls through to
  // "expected value".
  char c = peek().value_or('\0');
  switch (c) {
    case 'n': {
      eat();
      if (auto ok = parse_ident("ull"); !ok) return ok.error();
      found = "null";
      break;
    }
    case 't': {
      eat();
      if (auto ok = parse_ident("rue"); !ok) return ok.error();
      found = "boolean `true`";
      break;
    }
    case 'f': {
      eat();
      if (auto ok = parse_ident("alse"); !ok) return ok.error();
      found = "boolean `false`";
      break;
    }
    case '-': {
      eat();
      auto n = parse_number(false);
      if (!n) return n.error();
      found = json_unexpected_number(*n);
      break;
    }
    case '"': {
      eat();
      std::string s;
      if (auto ok = parse_string_body(s); !ok) return ok.error();
      found = json_unexpected_string(s);
      break;
    }
    // Containers are left unread, so the error is placed just before the bracket.
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (is_digit(c)) {
        auto n = parse_number(true);
        if (!n) return n.error();
        found = json_unexpected_number(*n);
        break;
      }
      return peek_error(JsonErrorCode::kExpectedSomeValue);
  }
  return fix_position(json_invalid_type(found, expected));
}

// Counts one level of nesting. On failure the counter is put back at once, so the caller must call
// leave() only after a success. Callers enter before eating the bracket, which makes peek_error
// point at it.
JsonResult<void> JsonTextReader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return std::unexpected(peek_error(JsonErrorCode::kRecursionLimitExceeded));
  }
  return {};
}

// Moves to the next element of a list and says whether there is one. The closing bracket stays
// unread for end_seq. first must be true for the first call after the opening bracket and is
// cleared here; from then on a comma is required between elements.
JsonResult<bool> JsonTextReader::seq_next(bool& first) {
  auto p = peek_ws();
  if (p == ']') return false;
  if (p == ',' && !first) {
    eat();
    p = peek_ws();
  } else if (p) {
    // A comma right after the opening bracket also gets here. It counts as the start of an
    // element, so for "[,1]" the value reader then reports "expected value".
    if (!first) return std::unexpected(peek_error(JsonErrorCode::kExpectedListCommaOrEnd));
    first = false;
  } else {
    return std::unexpected(peek_error(JsonErrorCode::kEofWhileParsingList));
  }
  // A bracket here can only follow a comma, as in "[1,]".
  if (p == ']') return std::unexpected(peek_error(JsonErrorCode::kTrailingComma));
  if (!p) return std::unexpected(peek_error(JsonErrorCode::kEofWhileParsingValue));
  return true;
}

// The counterpart of seq_next for objects: it also reads the key into key, replacing its former
// content, and leaves the cursor before the colon. The closing brace stays unread for end_map. A
// comma straight after the opening brace fails as "key must be a string".
JsonResult<bool> JsonTextReader::map_next_key(bool& first, std::string& key) {
  auto p = peek_ws();
  if (p == '}') return false;
  if (p == ',' && !first) {
    eat();
    p = peek_ws();
  } else if (p) {
    if (!first) return std::unexpected(peek_error(JsonErrorCode::kExpectedObjectCommaOrEnd));
    first = false;
  } else {
    return std::unexpected(peek_error(JsonErrorCode::kEofWhileParsingObject));
  }
  if (p == '"') {
    eat();
    auto ok = parse_string_body(key);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return true;
  }
  if (p == '}') return std::unexpected(peek_error(JsonErrorCode::kTrailingComma));
  if (p) return std::unexpected(peek_error(JsonErrorCode::kKeyMustBeAString));
  return std::unexpected(peek_error(JsonErrorCode::kEofWhileParsingValue));
}

JsonResult<void> JsonTextReader::parse_colon() {
  auto p = peek_ws();
  if (p == ':') {
    eat();
    return {};
  }
  if (p) return std::unexpected(peek_error(JsonErrorCode::kExpectedColon));
  return std::unexpected(peek_error(JsonErrorCode::kEofWhileParsingObject));
}

// Eats the closing bracket that seq_next left unread. The other branches serve callers that stop
// before the list is finished: for "[1,2]" read as one element, the comma is eaten and the 2 gives
// "trailing characters".
JsonResult<void> JsonTextReader::end_seq() {
  auto p = peek_ws();
  if (p == ']') {
    eat();
    return {};
  }
  if (p == ',') {
    eat();
    if (peek_ws() == ']') return std::unexpected(peek_error(JsonErrorCode::kTrailingComma));
    return std::unexpected(peek_error(JsonErrorCode::kTrailingCharacters));
  }
  if (p) return std::unexpected(peek_error(JsonErrorCode::kTrailingCharacters));
  return std::unexpected(peek_error(JsonErrorCode::kEofWhileParsingList));
}

JsonResult<void> JsonTextReader::end_map() {
  auto p = peek_ws();
  if (p == '}') {
    eat();
    return {};
  }
  // Unlike end_seq, this does not look past the comma, so a further member is reported as a
  // trailing comma too.
  if (p == ',') return std::unexpected(peek_error(JsonErrorCode::kTrailingComma));
  if (p) return std::unexpected(peek_error(JsonErrorCode::kTrailingCharacters));
  return std::unexpected(peek_error(JsonErrorCode::kEofWhileParsingObject));
}

// Reads one value of any type, recursing for containers. enter() bounds that recursion, so deeply
// nested text ends in an error and not in a stack overflow. On failure out may already hold the
// part of a container read so far and should not be used.
JsonResult<void> JsonTextReader::parse_value_into(nlohmann::json& out) {
  auto p = peek_ws();
  if (!p) return std::unexpected(peek_error(JsonErrorCode::kEofWhileParsingValue));
  JsonResult<void> ok;
  switch (*p) {
    case 'n':
      eat();
      ok = parse_ident("ull");
      if (ok) out = nullptr;
      break;
    case 't':
      eat();
      ok = parse_ident("rue");
      if (ok) out = true;
      break;
    case 'f':
      eat();
      ok = parse_ident("alse");
      if (ok) out = false;
      break;
    case '"': {
      eat();
      std::string s;
      ok = parse_string_body(s);
      if (ok) out = std::move(s);
      break;
    }
    case '[': {
      if (auto d = enter(); !d) return d;
      eat();
      out = nlohmann::json::array();
      // The loop sits in a lambda so that each early return inside it still reaches leave() below;
      // otherwise one failed element would use up a nesting level for good.
      auto body = [&]() -> JsonResult<void> {
        bool first = true;
        while (true) {
          auto more = seq_next(first);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return {};
          nlohmann::json item;
          if (auto got = parse_value_into(item); !got) return got;
          out.push_back(std::move(item));
        }
      };
      ok = body();
      leave();
      // Runs even when the body has failed, but the body's error is then the one kept, since it
      // came first.
      auto end = end_seq();
      if (ok && !end) ok = std::move(end);
      break;
    }
    case '{': {
      if (auto d = enter(); !d) return d;
      eat();
      out = nlohmann::json::object();
      auto body = [&]() -> JsonResult<void> {
        bool first = true;
        std::string key;
        while (true) {
          auto more = map_next_key(first, key);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return {};
          if (auto colon = parse_colon(); !colon) return colon;
          nlohmann::json item;
          if (auto got = parse_value_into(item); !got) return got;
          // A repeated key overwrites the earlier value: {"a":1,"a":2} leaves a as 2.
          out[key] = std::move(item);
        }
      };
      ok = body();
      leave();
      auto end = end_map();
      if (ok && !end) ok = std::move(end);
      break;
    }
    default:
      if (*p == '-' || is_digit(*p)) {
        bool positive = *p != '-';
        // parse_number expects the sign to be consumed and steps back over it to find the start of
        // the token.
        if (!positive) eat();
        auto n = parse_number(positive);
        if (!n) return std::unexpected(std::move(n.error()));
        out = n->to_json();
        return {};
      }
      return std::unexpected(peek_error(JsonErrorCode::kExpectedSomeValue));
  }
  if (!ok) return std::unexpected(fix_position(std::move(ok.error())));
  return {};
}

JsonResult<nlohmann::json> JsonTextReader::parse_value() {
  nlohmann::json out;
  auto ok = parse_value_into(out);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// Skips one well-formed value without building it. Iterative with its own stack: a discarded
// value has no nesting limit (its contents are never looked at), and it must not cost stack.
JsonResult<void> JsonTextReader::skip_value() {
  // The top entry decides whether a key or a plain element comes next. An empty stack after a
  // value means the outermost value is complete.
  std::string stack;  // '[' or '{' per open container
  std::string scratch;
  // Whether the innermost open container has had no element yet. One flag is enough for all
  // levels: it is set when a container opens and cleared after its first step, and a container
  // that has just closed was itself an element of its parent.
  bool first = true;
  while (true) {
    // One value.
    auto p = peek_ws();
    if (!p) return std::unexpected(peek_error(JsonErrorCode::kEofWhileParsingValue));
    switch (*p) {
      case 'n':
        eat();
        if (auto ok = parse_ident("ull"); !ok) return ok;
        break;
      case 't':
        eat();
        if (auto ok = parse_ident("rue"); !ok) return ok;
        break;
      case 'f':
        eat();
        if (auto ok = parse_ident("alse"); !ok) return ok;
        break;
      case '"': {
        eat();
        // Discarded strings are checked for their syntax and for UTF-8 (so that a document a
        // record reader accepts is always one parse_json accepts too), not for their escapes'
        // code points.
        const std::size_t start = index_;
        while (true) {
          while (index_ < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++index_;
          }
          if (index_ >= text_.size())
            return std::unexpected(error(JsonErrorCode::kEofWhileParsingString));
          char c = text_[index_++];
          if (c == '"') {
            if (!is_valid_utf8(text_.substr(start, index_ - 1 - start)))
              return std::unexpected(error(JsonErrorCode::kInvalidUnicodeCodePoint));
            break;
          }
          if (c != '\\')
            return std::unexpected(error(JsonErrorCode::kControlCharacterWhileParsingString));
          if (index_ >= text_.size())
            return std::unexpected(error(JsonErrorCode::kEofWhileParsingString));
          char esc = text_[index_++];
          if (esc == 'u') {
            if (auto h = decode_hex_escape(); !h) return std::unexpected(std::move(h.error()));
          } else if (std::strchr("\"\\/bfnrt", esc) == nullptr || esc == '\0') {
            return std::unexpected(error(JsonErrorCode::kInvalidEscape));
          }
        }
        break;
      }
      case '[':
      case '{':
        eat();
        // p holds a copy of the character, so it is still valid after eat().
        stack.push_back(*p);
        first = true;
        break;
      default:
        if (*p == '-' || is_digit(*p)) {
          bool positive = *p != '-';
          if (!positive) eat();
          // parse_number has consumed the entire token by the time it reports a number out of
          // range, so skipping can go on right behind it.
          auto n = parse_number(positive);
          // A discarded number may be out of range; only its syntax matters.
          if (!n && n.error().message != json_error_text(JsonErrorCode::kNumberOutOfRange))
            return std::unexpected(std::move(n.error()));
          break;
        }
        return std::unexpected(peek_error(JsonErrorCode::kExpectedSomeValue));
    }
    // Then: open a container (its first key), or close finished ones, or go to the next element.
    while (true) {
      if (stack.empty()) return {};
      const bool in_object = stack.back() == '{';
      if (in_object) {
        // seq_next and map_next_key do not clear the flag when the container is empty, so they get
        // a copy and first is cleared here in every case.
        bool f = first;
        auto more = map_next_key(f, scratch);
        if (!more) return std::unexpected(std::move(more.error()));
        first = false;
        if (!*more) {
          if (auto end = end_map(); !end) return end;
          stack.pop_back();
          continue;
        }
        if (auto colon = parse_colon(); !colon) return colon;
      } else {
        bool f = first;
        auto more = seq_next(f);
        if (!more) return std::unexpected(std::move(more.error()));
        first = false;
        if (!*more) {
          if (auto end = end_seq(); !end) return end;
          stack.pop_back();
          continue;
        }
      }
      break;  // a value follows
    }
  }
}

// Trailing whitespace is allowed, anything else is not.
JsonResult<void> JsonTextReader::end() {
  if (peek_ws()) return std::unexpected(peek_error(JsonErrorCode::kTrailingCharacters));
  return {};
}

JsonResult<nlohmann::json> parse_json(std::string_view text) {
  JsonTextReader reader(text);
  auto value = reader.parse_value();
  if (!value) return value;
  if (auto end = reader.end(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

}  // namespace larkspindle::base
