#pragma once

// Requirement texts of managed environments: their package names, the merge of the lists a
// node's environment is built from, the cache key of an environment, and the check that keeps
// requirements taken from manifests, node sources and plugin files from carrying installer
// options.
//
// A requirement is a text in the installer's requirement syntax: a name with optional extras,
// version constraints and an environment marker after ";", or a name, "@" and a location. Pure
// functions, thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/types/error.h"

namespace larkspindle::pyenv {

// Trimmed (Unicode white space), cut before the first of ! ; < = > @ [ , trimmed again:
// "  Foo.Bar[extra] >= 1; os_name=='nt'" gives "Foo.Bar"; "pkg~=1.0" gives "pkg~".
std::string requirement_name(std::string_view requirement);
// Unicode lower-casing, then every "." and "_" becomes "-" one for one ("A__b.C" → "a--b-c").
std::string normalize_package_name(std::string_view name);
// The normalised name followed by the rest of the requirement unchanged; leading white space
// before the name is dropped ("NumPy_Ext >= 1.0" → "numpy-ext >= 1.0").
std::string canonical_requirement(std::string_view requirement);

// One requirement per (normalised name, trimmed marker after ";"), the later lists winning,
// returned exactly as given and sorted byte-wise. Nothing is filtered.
std::vector<std::string> merge_deps(const std::vector<std::string>& first,
                                    const std::vector<std::string>& second,
                                    const std::vector<std::string>& third);

// SHA-256 (64 lowercase hex digits) over: the version bytes, 0x00, the sorted canonical
// requirements joined by 0x00, and, for a non-empty scope context, 0x00 "scope" 0x00 context.
// Order of the list does not matter; every duplicate does; absent and empty contexts are equal.
std::string compute_cache_key(std::string_view python_version,
                              const std::vector<std::string>& requirements,
                              const std::optional<std::string>& scope_context);

// Requirements from outside (manifests, node sources, plugin files) are written one per line
// into a requirements file, where a line beginning with "-" is an installer option (another
// index, a file to include, an editable path) and a line break starts another line. So a
// requirement holding a control character, beginning with "-" (after white space) or holding an
// option token (" --x") is refused: Execution "Invalid Python requirement {:?}: {reason}".
types::Result<void> check_requirement(std::string_view requirement);

// A Python version text goes to the tools as one argument: it must not be blank, begin with
// "-" (after white space) or hold control characters. Execution "Invalid Python version {:?}".
types::Result<void> check_python_version(std::string_view version);

// Whole seconds since the Unix epoch in decimal; "0" before the epoch.
std::string now_timestamp();

}  // namespace larkspindle::pyenv
