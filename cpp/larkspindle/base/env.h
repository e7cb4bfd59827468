#pragma once

// The process environment, read in one place. Every LARKSPINDLE_* setting (and the few other
// variables the runtime honours) is read through these functions, where the system reads it.
//
// Thread safety: safe to call from any thread, concurrently with other readers. Like getenv, not
// safe against a concurrent setenv/unsetenv in the same process (tests set variables before the
// code under test runs). The value is copied out, so a later change of the environment never
// changes a value already read.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace larkspindle::base {

// The value of the variable `name`, or nullopt when it is not set. An empty value is a value.
std::optional<std::string> env_text(std::string_view name);

// The value when the variable is set and its bytes are valid UTF-8, else nullopt: how the system
// reads a variable that holds text (paths, keys, names). A value that is not UTF-8 counts as
// unset rather than being used with mangled bytes.
std::optional<std::string> env_utf8(std::string_view name);

// An unsigned number setting, read as the system reads its numeric variables: `text` (the
// variable's value, nullopt when unset) in the form of `parse_unsigned` (base/text.h): one
// optional leading "+", then decimal digits only, no white space, at most `max`. Nullopt when
// absent or not such a number; each caller applies its own default and range.
std::optional<std::uint64_t> parse_unsigned_setting(
    std::optional<std::string_view> text,
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

}  // namespace larkspindle::base
