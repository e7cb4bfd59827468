/*
 * Reads JSON scalars, null and bracketed containers, from text at a cursor or, for all but the
 * containers, from a value in memory. The text readers skip whitespace, peek one character to
 * choose a path and consume it only when it fits the expected type. Both number readers produce a
 * JsonNumber, which number_to_integer and number_to_double convert, so range rules are the same
 * for either source. Results are assigned only after a successful read, except that a string's
 * text is parsed straight into the caller's buffer.
 */
#include "larkspindle/base/json_codec.h"

namespace larkspindle::base {
namespace json_detail {

JsonResult<void> read_bool(JsonTextReader& r, bool& out) {
  auto p = r.peek_ws();
  if (!p) return std::unexpected(r.peek_error(JsonErrorCode::kEofWhileParsingValue));
  if (*p == 't' || *p == 'f') {
    r.eat();
    // The first letter is already consumed, so only the rest of the literal is matched.
    auto ok = r.parse_ident(*p == 't' ? "rue" : "alse");
    if (!ok) return ok;
    out = *p == 't';
    return {};
  }
  return std::unexpected(r.peek_invalid_type("a boolean"));
}

JsonResult<void> read_bool(const nlohmann::json& v, bool& out) {
  if (!v.is_boolean()) return std::unexpected(json_invalid_type(json_unexpected(v), "a boolean"));
  out = v.get<bool>();
  return {};
}

JsonResult<void> read_string(JsonTextReader& r, std::string& out) {
  auto p = r.peek_ws();
  if (!p) return std::unexpected(r.peek_error(JsonErrorCode::kEofWhileParsingValue));
  if (*p != '"') return std::unexpected(r.peek_invalid_type("a string"));
  r.eat();
  return r.parse_string_body(out);
}

JsonResult<void> read_string(const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(json_invalid_type(json_unexpected(v), "a string"));
  out = v.get_ref<const std::string&>();
  return {};
}

JsonResult<JsonNumber> read_number(JsonTextReader& r, std::string_view expected) {
  auto p = r.peek_ws();
  if (!p) return std::unexpected(r.peek_error(JsonErrorCode::kEofWhileParsingValue));
  if (*p == '-') {
    r.eat();
    // The flag carries the sign: false once a minus has been eaten, true when the first digit is
    // still unread.
    return r.parse_number(false);
  }
  if (*p >= '0' && *p <= '9') return r.parse_number(true);
  return std::unexpected(r.peek_invalid_type(expected));
}

JsonResult<JsonNumber> read_number(const nlohmann::json& v, std::string_view expected) {
  JsonNumber n;
  // Tested first because is_number_integer also answers true for unsigned values.
  if (v.is_number_unsigned()) {
    n.kind = JsonNumber::Kind::kUnsigned;
    n.u = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // A value built from a C++ int is stored as signed even when it is 5. Filing it as kUnsigned
    // makes it meet the upper bound in number_to_integer, which the kSigned case does not check.
    if (i >= 0) {
      n.kind = JsonNumber::Kind::kUnsigned;
      n.u = static_cast<std::uint64_t>(i);
    } else {
      n.kind = JsonNumber::Kind::kSigned;
      n.i = i;
    }
  } else if (v.is_number_float()) {
    n.kind = JsonNumber::Kind::kFloat;
    n.f = v.get<double>();
  } else {
    return std::unexpected(json_invalid_type(json_unexpected(v), expected));
  }
  return n;
}

JsonResult<void> number_to_integer(const JsonNumber& n, std::string_view expected, bool is_signed,
                                   std::int64_t min, std::uint64_t max, std::int64_t& out_signed,
                                   std::uint64_t& out_unsigned) {
  switch (n.kind) {
    case JsonNumber::Kind::kUnsigned:
      // Compared while still unsigned, before the cast: 300 for a u8 exceeds 255 and is refused.
      if (n.u > max)
        return std::unexpected(json_invalid_value(json_unexpected_number(n), expected));
      out_unsigned = n.u;
      // For a u64 above the int64 range this cast turns negative; the integer codec reads
      // out_signed only for signed types, whose max rules that out.
      out_signed = static_cast<std::int64_t>(n.u);
      return {};
    case JsonNumber::Kind::kSigned:
      // An unsigned target refuses every kSigned number; a signed one checks the lower bound, so
      // -129 fails for an i8.
      if (!is_signed || n.i < min)
        return std::unexpected(json_invalid_value(json_unexpected_number(n), expected));
      out_signed = n.i;
      return {};
    case JsonNumber::Kind::kFloat:
      // Even a whole float such as 2.0 is refused, as a wrong type rather than a wrong value.
      break;
  }
  return std::unexpected(json_invalid_type(json_unexpected_number(n), expected));
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
double number_to_double(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::kUnsigned:
      return static_cast<double>(n.u);
    case JsonNumber::Kind::kSigned:
      return static_cast<double>(n.i);
    case JsonNumber::Kind::kFloat:
      return n.f;
  }
  return 0;
}

namespace {
JsonResult<void> read_text_container(JsonTextReader& r, char open, std::string_view expected,
                                     const std::function<JsonResult<void>(JsonTextReader&)>& body) {
  auto p = r.peek_ws();
  if (!p) return std::unexpected(r.peek_error(JsonErrorCode::kEofWhileParsingValue));
  if (*p != open) return std::unexpected(r.peek_invalid_type(expected));
  // Entered before the bracket is eaten, so a refused depth returns with the bracket unread and no
  // leave() owed.
  if (auto depth = r.enter(); !depth) return depth;
  r.eat();
  auto ok = body(r);
  // Runs whether or not the body succeeded, to pair with enter().
  r.leave();
  // The closing step runs on the error path too: an error without a position (missing field,
  // duplicate field, invalid length, ...) is then placed after the container's end.
  auto end = open == '[' ? r.end_seq() : r.end_map();
  // The body's error takes precedence; a failure of the closing step is reported only when the
  // body succeeded.
  if (!ok) return std::unexpected(r.fix_position(std::move(ok.error())));
  return end;
}
}  // namespace

JsonResult<void> read_text_seq(JsonTextReader& r, std::string_view expected,
                               const std::function<JsonResult<void>(JsonTextReader&)>& body) {
  return read_text_container(r, '[', expected, body);
}

JsonResult<void> read_text_map(JsonTextReader& r, std::string_view expected,
                               const std::function<JsonResult<void>(JsonTextReader&)>& body) {
  return read_text_container(r, '{', expected, body);
}

JsonResult<void> read_unit(JsonTextReader& r) {
  auto p = r.peek_ws();
  if (!p) return std::unexpected(r.peek_error(JsonErrorCode::kEofWhileParsingValue));
  if (*p == 'n') {
    r.eat();
    return r.parse_ident("ull");
  }
  return std::unexpected(r.peek_invalid_type("unit"));
}

JsonResult<void> read_unit(const nlohmann::json& v) {
  if (v.is_null()) return {};
  return std::unexpected(json_invalid_type(json_unexpected(v), "unit"));
}

}  // namespace json_detail

JsonResult<void> JsonCodec<nlohmann::json>::read(JsonTextReader& r, nlohmann::json& out) {
  auto v = r.parse_value();
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

}  // namespace larkspindle::base
