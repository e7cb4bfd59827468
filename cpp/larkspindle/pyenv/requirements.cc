/*
 * Handles requirement strings as text: it finds and normalizes package names, merges lists,
 * derives the key that names an environment's folder, and checks callers' input. Normalized names
 * serve only for comparing and hashing; merge_deps returns the requirements as they were written.
 * Merging and hashing do not run the checks themselves, so a caller has to do that first.
 */
#include "larkspindle/pyenv/requirements.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "larkspindle/base/hash.h"
#include "larkspindle/base/text.h"

namespace larkspindle::pyenv {

namespace {

// Space is not among these: "numpy >=1" is cut at ">" and then trimmed, while "-e /client" has no
// such character and counts as a name in full.
constexpr std::string_view kNameEnds = "!;<=>@[";

std::string_view trimmed(std::string_view s) { return base::trim_white_space(s); }

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Without the cast, bytes of non-ASCII UTF-8 text could be negative and pass for control
    // characters.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

std::string requirement_name(std::string_view requirement) {
  std::string_view t = trimmed(requirement);
  if (auto cut = t.find_first_of(kNameEnds); cut != std::string_view::npos) t = t.substr(0, cut);
  return std::string(trimmed(t));
}

// The root locale keeps the result independent of the machine's language settings. "Foo_Bar.x"
// becomes "foo-bar-x"; runs are not collapsed, so "a__b" becomes "a--b".
std::string normalize_package_name(std::string_view name) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  std::replace(out.begin(), out.end(), '.', '-');
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Changes only the name: " Foo_Bar >=1" becomes "foo-bar >=1". Spacing after the name stays, so
// "foo>=1" and "foo >=1" lead to different keys.
std::string canonical_requirement(std::string_view requirement) {
  const std::string name = requirement_name(requirement);
  // The name starts where the leading white space ends; the rest follows it unchanged.
  const std::string_view lead_trimmed = base::trim_white_space(requirement);
  // Trimming returns a view into the same buffer, so the pointer distance is the number of leading
  // bytes removed.
  const std::size_t start = static_cast<std::size_t>(lead_trimmed.data() - requirement.data());
  std::string rest(requirement.substr(std::min(requirement.size(), start + name.size())));
  return normalize_package_name(name) + rest;
}

// For the same name and marker the later entry wins whole: "numpy>=1" then "NumPy==2" leaves
// "NumPy==2". Entries with different markers are both kept.
std::vector<std::string> merge_deps(const std::vector<std::string>& first,
                                    const std::vector<std::string>& second,
                                    const std::vector<std::string>& third) {
  std::map<std::pair<std::string, std::string>, std::string> by_key;
  for (const auto* list : {&first, &second, &third}) {
    for (const std::string& r : *list) {
      std::string marker;
      if (auto semi = r.find(';'); semi != std::string::npos) {
        marker = std::string(trimmed(std::string_view(r).substr(semi + 1)));
      }
      by_key[{normalize_package_name(requirement_name(r)), std::move(marker)}] = r;
    }
  }
  std::vector<std::string> out;
  out.reserve(by_key.size());
  for (auto& [_, r] : by_key) out.push_back(std::move(r));
  // The map is ordered by normalized name, so the original texts still need sorting.
  std::sort(out.begin(), out.end());
  return out;
}

// Hashes version, NUL, then the sorted requirements with NUL between them, so list order does not
// matter and {"ab", "c"} differs from {"a", "bc"}. Any change to this layout gives existing
// environments new keys, and they are no longer found.
std::string compute_cache_key(std::string_view python_version,
                              const std::vector<std::string>& requirements,
                              const std::optional<std::string>& scope_context) {
  std::vector<std::string> canon;
  canon.reserve(requirements.size());
  for (const auto& r : requirements) canon.push_back(canonical_requirement(r));
  std::sort(canon.begin(), canon.end());
  std::string bytes(python_version);
  bytes.push_back('\0');
  for (std::size_t i = 0; i < canon.size(); ++i) {
    if (i > 0) bytes.push_back('\0');
    bytes += canon[i];
  }
  // An empty scope gives the same key as none.
  if (scope_context && !scope_context->empty()) {
    // The length is explicit because the literal starts with NUL and would otherwise read as
    // empty: 1 + 5 + 1 = 7.
    bytes += std::string_view("\0scope\0", 7);
    bytes += *scope_context;
  }
  return base::sha256_hex(bytes);
}

types::Result<void> check_requirement(std::string_view requirement) {
  auto refuse = [&](std::string_view why) -> types::Result<void> {
    return std::unexpected(types::Error::execution(
        fmt::format("Invalid Python requirement {:?}: {}", requirement, why)));
  };
  if (has_control(requirement)) return refuse("control characters are not allowed");
  if (trimmed(requirement).starts_with("-")) return refuse("installer options are not accepted");
  // Looks for options further along: "numpy --pre" is refused, while "a--b" passes because no
  // blank comes before the dashes.
  for (std::size_t at = requirement.find("--"); at != std::string_view::npos;
       at = requirement.find("--", at + 1)) {
    if (at > 0 && (requirement[at - 1] == ' ' || requirement[at - 1] == '\t')) {
      return refuse("installer options are not accepted");
    }
  }
  return {};
}

types::Result<void> check_python_version(std::string_view version) {
  const std::string_view t = trimmed(version);
  // Control characters are sought in the untrimmed text, so a trailing line break is refused and
  // not trimmed away.
  if (t.empty() || t.starts_with("-") || has_control(version)) {
    return std::unexpected(
        types::Error::execution(fmt::format("Invalid Python version {:?}", version)));
  }
  return {};
}

// Whole seconds since the epoch as decimal text, so two calls within one second can return the
// same stamp. A clock set before the epoch gives "0".
std::string now_timestamp() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return "0";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace larkspindle::pyenv
