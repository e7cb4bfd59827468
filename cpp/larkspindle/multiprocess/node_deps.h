#pragma once

// Discovery of the Python requirements a node's own source declares (`@python_requires([...])`
// on the class registered with `@register_node("Type")`, plus PEP 723 inline script metadata).
// Managed environments provision these; this is the probe, run in a child interpreter.
//
// The node type reaches the probe as an argument, never inside its source text. The probe has
// 15 s; on time-out it is killed and reaped. Every failure gives an empty list and a warning.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/base/task.h"

namespace larkspindle::multiprocess {

// The probe script (run as `python -c SCRIPT NODE_TYPE`): prints one line "LKDEPS:" + JSON
// {"deps", "error", "source_file", "roots_searched"}.
extern const char* const kNodeDepsProbeScript;

// Parses the probe's standard output: the first trimmed line that starts with "LKDEPS:" and whose
// rest is JSON; its "deps" texts, or nothing when "error" is a text. `found` tells whether a
// marker line was read at all.
std::vector<std::string> parse_node_deps_output(const std::string& stdout_text, bool& found,
                                                std::string& error);

// Logs each non-blank line of the probe's standard error (trimmed) as a warning.
void log_probe_stderr(std::string_view stderr_bytes);

// `roots_out`, when given, receives the roots the probe searched (empty when the probe did not
// answer with its marker line).
base::Task<std::vector<std::string>> discover_node_deps(
    std::string python, std::string node_type, std::string python_path,
    std::chrono::milliseconds limit = std::chrono::seconds(15),
    std::vector<std::string>* roots_out = nullptr);

// As discover_node_deps, but an answer is remembered for the process (per interpreter, node
// type, import path and LARKSPINDLE_PYTHON_SRC) and reused while the Python files the probe
// reads are unchanged: the same set of *.py files below each searched root's "larkspindle"
// folder, each with the same size and modification time. A node start with a cached
// environment then costs no interpreter start for the probe.
base::Task<std::vector<std::string>> discover_node_deps_cached(std::string python,
                                                               std::string node_type,
                                                               std::string python_path);

}  // namespace larkspindle::multiprocess
