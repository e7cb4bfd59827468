/*
 * Turns the text of a plugin.toml into a PluginToml, or into an error that points at the place in
 * the text. parse_plugin_toml lets the TOML library build a tree, read_root hands each known
 * top-level table to its own reader, and the rules for python plugins are checked last. The
 * readers pass failures upward as a FieldError with a message and a position, and the first one
 * ends the reading. Only at the top is it combined with the original text, by report, into the
 * final message.
 */
#include "larkspindle/plugins/plugin_toml.h"

#include <fmt/format.h>

#include <sstream>
#include <utility>

#include "larkspindle/base/json_reader.h"

namespace larkspindle::plugins {

namespace {

// A field-level failure and the place in the text it points at (1-based; 0: unknown).
struct FieldError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
};

template <class T>
using Read = std::expected<T, FieldError>;

// Takes the position from the node, which the parser has stamped with the place where it begins.
FieldError at(const toml::node& node, std::string message) {
  const auto& src = node.source();
  return FieldError{std::move(message), src.begin.line, src.begin.column};
}

// How a value is named in "invalid type: {found}, expected {expected}" (the JSON reader's words,
// so every plugin file reports type faults alike).
std::string found_text(const toml::node& node) {
  // The typed cases come first; what falls through them all is handled at the end.
  if (auto s = node.as_string()) return base::json_unexpected_string(s->get());
  if (auto i = node.as_integer()) return fmt::format("integer `{}`", i->get());
  if (auto f = node.as_floating_point()) return base::json_unexpected_float(f->get());
  if (auto b = node.as_boolean()) return fmt::format("boolean `{}`", b->get() ? "true" : "false");
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  // What remains are TOML's dates, times and date-times. JSON has no such types, so they are
  // printed and reported as strings.
  std::ostringstream out;
  node.visit([&](const auto& v) { out << v; });
  return base::json_unexpected_string(out.str());
}

// For example, `name = 3` gives "invalid type: integer `3`, expected a string", placed at the
// value.
FieldError invalid_type(const toml::node& node, std::string_view expected) {
  return at(node, fmt::format("invalid type: {}, expected {}", found_text(node), expected));
}

// Converts nothing: a number or boolean where text is expected is an error.
Read<std::string> read_string(const toml::node& node) {
  if (auto s = node.as_string()) return s->get();
  return std::unexpected(invalid_type(node, "a string"));
}

// Stops at the first item that is not a string and points at that item, not at the array. An empty
// array is a valid result here; parse_plugin_toml decides later whether it is acceptable.
Read<std::vector<std::string>> read_strings(const toml::node& node) {
  auto arr = node.as_array();
  if (!arr) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : *arr) {
    auto s = read_string(item);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

// Has three outcomes: an absent key gives an empty optional, a string gives its value, and a value
// of another type is an error, not an absence.
Read<std::optional<std::string>> read_optional_string(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return std::optional<std::string>{};
  auto s = read_string(*n);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

FieldError missing(const toml::node& table, std::string_view key) {
  auto e = at(table, fmt::format("missing field `{}`", key));
  if (e.line == 0) e.line = e.column = 1;
  return e;
}

// On a node that is not a table, returns null and fills err; on success err is left untouched. The
// pointer refers into the parsed tree and is valid only as long as that tree.
const toml::table* as_record(const toml::node& node, std::string_view name, FieldError& err) {
  auto t = node.as_table();
  if (!t) err = invalid_type(node, fmt::format("struct {}", name));
  return t;
}

// Checks the types of the fields that are present first and looks for missing ones last. With
// `name = 3` and no version, the report is therefore about the type of name. Unknown keys in the
// table are passed over.
Read<PluginMeta> read_meta(const toml::node& node) {
  FieldError err;
  const toml::table* t = as_record(node, "PluginMeta", err);
  if (!t) return std::unexpected(std::move(err));
  PluginMeta meta;
  for (auto [key, member] : {std::pair{"name", &meta.name}, std::pair{"version", &meta.version}}) {
    const toml::node* n = t->get(key);
    // Absence is not an error yet; the loop at the end reports it.
    if (!n) continue;
    auto s = read_string(*n);
    if (!s) return std::unexpected(std::move(s.error()));
    *member = std::move(*s);
  }
  const toml::node* lang = t->get("language");
  if (lang) {
    auto s = lang->as_string();
    if (!s) return std::unexpected(invalid_type(*lang, "enum PluginLanguage"));
    // The match is exact and case-sensitive, so "Python" is an unknown variant.
    if (s->get() == "python") {
      meta.language = PluginLanguage::kPython;
    } else if (s->get() == "rust") {
      meta.language = PluginLanguage::kRust;
    } else {
      return std::unexpected(
          at(*lang, fmt::format("unknown variant `{}`, expected `python` or `rust`", s->get())));
    }
  }
  for (auto [key, member] :
       {std::pair{"description", &meta.description}, std::pair{"author", &meta.author},
        std::pair{"license", &meta.license}}) {
    auto s = read_optional_string(*t, key);
    if (!s) return std::unexpected(std::move(s.error()));
    *member = std::move(*s);
  }
  // If several are missing, the first in this order is reported.
  for (std::string_view key : {"name", "version", "language"})
    if (!t->contains(key)) return std::unexpected(missing(*t, key));
  return meta;
}

// Only entry_module is required here, and its absence is reported after the type checks. The other
// fields keep their defaults when absent, so a missing node_types looks like an empty list to
// parse_plugin_toml. The member is spelled requires_ because `requires` is a C++20 keyword.
Read<PluginPythonMeta> read_python(const toml::node& node) {
  FieldError err;
  const toml::table* t = as_record(node, "PluginPythonMeta", err);
  if (!t) return std::unexpected(std::move(err));
  PluginPythonMeta py;
  if (const toml::node* n = t->get("entry_module")) {
    auto s = read_string(*n);
    if (!s) return std::unexpected(std::move(s.error()));
    py.entry_module = std::move(*s);
  }
  for (auto [key, member] :
       {std::pair{"node_types", &py.node_types}, std::pair{"requires", &py.requires_}}) {
    if (const toml::node* n = t->get(key)) {
      auto list = read_strings(*n);
      if (!list) return std::unexpected(std::move(list.error()));
      *member = std::move(*list);
    }
  }
  if (const toml::node* n = t->get("module_root")) {
    auto s = read_string(*n);
    if (!s) return std::unexpected(std::move(s.error()));
    py.module_root = std::move(*s);
  }
  if (!t->contains("entry_module")) return std::unexpected(missing(*t, "entry_module"));
  return py;
}

// Has no required key, so an empty [rust] table is valid. Wrongly typed values are still errors.
Read<PluginRustMeta> read_rust(const toml::node& node) {
  FieldError err;
  const toml::table* t = as_record(node, "PluginRustMeta", err);
  if (!t) return std::unexpected(std::move(err));
  PluginRustMeta rust;
  if (const toml::node* n = t->get("node_types")) {
    auto list = read_strings(*n);
    if (!list) return std::unexpected(std::move(list.error()));
    rust.node_types = std::move(*list);
  }
  auto pattern = read_optional_string(*t, "asset_pattern");
  if (!pattern) return std::unexpected(std::move(pattern.error()));
  rust.asset_pattern = std::move(*pattern);
  return rust;
}

Read<PluginToml> read_root(const toml::table& root) {
  PluginToml out;
  bool have_plugin = false;
  // toml++ keeps table keys sorted, so [plugin] is read before [python] and [rust] wherever they
  // stand in the text, and its faults are reported first.
  for (const auto& [key, value] : root) {
    const std::string_view k = key.str();
    if (k == "plugin") {
      auto meta = read_meta(value);
      if (!meta) return std::unexpected(std::move(meta.error()));
      out.plugin = std::move(*meta);
      have_plugin = true;
    } else if (k == "python") {
      auto py = read_python(value);
      if (!py) return std::unexpected(std::move(py.error()));
      out.python = std::move(*py);
    } else if (k == "rust") {
      auto rust = read_rust(value);
      if (!rust) return std::unexpected(std::move(rust.error()));
      out.rust = std::move(*rust);
    } else {
      // Unknown top-level entries are copied and kept, not refused.
      out.extra.insert(key, value);
    }
  }
  // Reached only when the other tables were read without a fault. No node exists to point at,
  // hence the start of the text.
  if (!have_plugin) return std::unexpected(FieldError{"missing field `plugin`", 1, 1});
  return out;
}

// "TOML parse error at line L, column C", the offending line with a marker under the place, then
// the message: enough to find the fault without opening the file.
std::string report(std::string_view text, std::size_t line, std::size_t column,
                   std::string_view message) {
  // Zero means an unknown place. Besides reading badly, a column of 0 would make `column - 1`
  // below wrap round to a huge string length.
  if (line == 0) line = 1;
  if (column == 0) column = 1;
  std::string_view line_text;
  std::size_t start = 0;
  for (std::size_t n = 1; n < line && start <= text.size(); ++n) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      start = text.size();
      break;
    }
    start = nl + 1;
  }
  if (start <= text.size()) {
    auto end = text.find('\n', start);
    line_text =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // With CRLF line ends the '\r' would otherwise be printed inside the message.
    if (!line_text.empty() && line_text.back() == '\r') line_text.remove_suffix(1);
  }
  const std::string num = std::to_string(line);
  const std::string gutter(num.size(), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}\n", line,
                     column, gutter, num, line_text, gutter, std::string(column - 1, ' '), message);
}

}  // namespace

std::string_view plugin_language_name(PluginLanguage language) {
  return language == PluginLanguage::kPython ? "python" : "rust";
}

// Only kInvalidToml uses detail; the other kinds have a fixed text, so they are created with an
// empty one.
std::string PluginTomlError::message() const {
  switch (kind) {
    case Kind::kInvalidToml:
      return fmt::format("plugin.toml is not valid TOML: {}", detail);
    case Kind::kMissingPythonTable:
      return "plugin.toml has `language = \"python\"` but no `[python]` table. Add: \n\n"
             "[python]\nentry_module = \"...\"\nnode_types = [\"...\"]";
    case Kind::kEmptyPythonNodeTypes:
      return "plugin.toml `[python].node_types` must be non-empty";
  }
  return detail;
}

std::expected<PluginToml, PluginTomlError> parse_plugin_toml(std::string_view text) {
  toml::table root;
  // toml::parse throws on malformed text. The exception is turned into the same kind of error as a
  // field fault, so callers deal with one result type.
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    return std::unexpected(
        PluginTomlError{PluginTomlError::Kind::kInvalidToml,
                        report(text, src.begin.line, src.begin.column, e.description())});
  }
  auto read = read_root(root);
  if (!read) {
    return std::unexpected(PluginTomlError{
        PluginTomlError::Kind::kInvalidToml,
        report(text, read.error().line, read.error().column, read.error().message)});
  }
  // A Rust plugin is accepted as read: its library comes from the release index, so neither
  // language table is looked at.
  if (read->plugin.language == PluginLanguage::kPython) {
    // Has to come before the next check, which reads through the optional.
    if (!read->python)
      return std::unexpected(PluginTomlError{PluginTomlError::Kind::kMissingPythonTable, {}});
    // Covers both an empty list and an absent key, since read_python leaves the list empty in
    // either case.
    if (read->python->node_types.empty())
      return std::unexpected(PluginTomlError{PluginTomlError::Kind::kEmptyPythonNodeTypes, {}});
  }
  // The move is written out because `*read` is part of another object, which a plain return would
  // copy.
  return std::move(*read);
}

}  // namespace larkspindle::plugins
