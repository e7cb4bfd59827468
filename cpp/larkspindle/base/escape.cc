/*
 * Escapes text in one pass over its bytes, appending to whatever the output string already holds.
 * Both entry points run the same loop and differ only in the surrounding quotes and in whether
 * inner quotes and backslashes get a backslash. Bytes from 0x80 up are dealt with first; ASCII
 * then meets the escapes common to all forms before those of its own form.
 */
#include "larkspindle/base/escape.h"

#include <fmt/format.h>

#include <iterator>

#include "larkspindle/base/utf8.h"

namespace larkspindle::base {
namespace {

void append_form(std::string& out, std::string_view text, EscapeForm form, bool quoted) {
  auto hex = std::back_inserter(out);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Copied byte by byte without decoding, so malformed UTF-8 reaches the log unchanged.
      if (form == EscapeForm::kLog) {
        out.push_back(static_cast<char>(c));
        ++i;
        continue;
      }
      const std::size_t len = utf8_sequence_length(text, i);
      // No valid sequence starts here. Only one byte is consumed, so a cut-off E2 82 gives two
      // escapes, \x{e2} and \x{82}.
      if (len == 0) {
        if (form == EscapeForm::kDebug) {
          fmt::format_to(hex, "\\x{{{:02x}}}", c);
        } else {
          out += "\xEF\xBF\xBD";
        }
        ++i;
      } else if (form == EscapeForm::kDebug && c == 0xC2 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
        fmt::format_to(hex, "\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
        i += 2;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
      case '\\':
        if (quoted) out.push_back('\\');
        out.push_back(static_cast<char>(c));
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (form) {
      case EscapeForm::kDebug:
        if (c == 0) {
          out += "\\0";
        } else {
          fmt::format_to(hex, "\\u{{{:x}}}", c);
        }
        break;
      case EscapeForm::kJson:
        // JSON requires escapes only for control characters below U+0020, so DEL is copied as it
        // is.
        if (c == 0x7F) {
          out.push_back(static_cast<char>(c));
        } else if (c == '\b') {
          out += "\\b";
        } else if (c == '\f') {
          out += "\\f";
        } else {
          fmt::format_to(hex, "\\u{:04x}", c);
        }
        break;
      case EscapeForm::kLog:
        fmt::format_to(hex, "\\x{:02x}", c);
        break;
    }
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, EscapeForm form) {
  append_form(out, text, form, /*quoted=*/false);
}

void append_quoted(std::string& out, std::string_view text, EscapeForm form) {
  out.push_back('"');
  append_form(out, text, form, /*quoted=*/true);
  out.push_back('"');
}

}  // namespace larkspindle::base
