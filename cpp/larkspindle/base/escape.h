#pragma once

// Escaping text for the places it is shown: debug forms, JSON strings and log lines. One loop
// serves every form, so a control character is never escaped one way here and another way there.
//
// In every form, text inside quotes has its double quotes and backslashes escaped; unquoted text
// keeps them. Thread safety: pure functions.

#include <string>
#include <string_view>

namespace larkspindle::base {

enum class EscapeForm {
  // The debug form of a text: \n \r \t \0; every other control character (U+0000..U+001F,
  // U+007F and the C1 controls U+0080..U+009F) as \u{hex}; a byte that is not UTF-8 as \x{hex}.
  kDebug,
  // A JSON string: \b \f \n \r \t; the other characters below U+0020 as \u00hh; a byte that is
  // not UTF-8 as U+FFFD.
  kJson,
  // A log line: \n \r \t; the other bytes below 0x20 and 0x7F as \xhh, so no text can end a line
  // early, forge the next one or drive a terminal; every other byte unchanged.
  kLog,
};

// Appends `text` escaped in `form`, without quotes.
void append_escaped(std::string& out, std::string_view text, EscapeForm form);
// Appends `text` escaped in `form` between double quotes.
void append_quoted(std::string& out, std::string_view text, EscapeForm form);

}  // namespace larkspindle::base
