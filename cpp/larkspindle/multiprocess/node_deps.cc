/*
 * Finds the Python requirements a node class declares by running a probe script in the target
 * interpreter and reading one marked JSON line from its output. The cached entry point first
 * compares a fingerprint of the source files with the one stored beside an earlier answer, and
 * starts the interpreter only when they differ or nothing is stored. The uncached path spawns the
 * child, drains both of its pipes while waiting, and turns failures into a logged warning and an
 * empty list. The source roots reported by the probe link the two: without them no answer is
 * stored. The cache is shared by the whole process under one mutex.
 */
#include "larkspindle/multiprocess/node_deps.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "larkspindle/base/env.h"
#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/process.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/base/text.h"
#include "larkspindle/base/time.h"
#include "larkspindle/base/utf8.h"
#include "larkspindle/multiprocess/multiprocess_executor.h"

namespace larkspindle::multiprocess {

// Sources are parsed with ast and not imported, so a node's requirements can be read before they
// are installed. Roots are the LARKSPINDLE_PYTHON_SRC folder, then the sys.path entries holding a
// larkspindle folder, deduplicated by resolved path; the first matching class in sorted file order
// wins. Declared deps come first and inline script deps follow without duplicates: ["a", "b"] plus
// ["b", "c"] gives ["a", "b", "c"]. A caught exception still prints the marker line and exits with
// zero, so callers must look at the "error" field too.
const char* const kNodeDepsProbeScript = R"PY(
import ast, json, os, sys, traceback
from pathlib import Path
node_type = sys.argv[1]
result = {"deps": [], "error": None, "source_file": None, "roots_searched": []}
try:
    roots, seen = [], set()
    src = os.environ.get("LARKSPINDLE_PYTHON_SRC", "").strip()
    cands = ([src] if src else []) + [p for p in sys.path if p and os.path.isdir(os.path.join(p, "larkspindle"))]
    for c in cands:
        try:
            key = str(Path(c).resolve())
        except OSError:
            key = c
        if key not in seen:
            seen.add(key)
            roots.append(c)
    result["roots_searched"] = [str(r) for r in roots]

    def name_of(f):
        return f.id if isinstance(f, ast.Name) else f.attr if isinstance(f, ast.Attribute) else None

    def str_list(v):
        if isinstance(v, ast.List) and all(isinstance(e, ast.Constant) and isinstance(e.value, str) for e in v.elts):
            return [e.value for e in v.elts]
        return None

    def scan(path):
        try:
            text = path.read_text(encoding="utf-8")
            # A match names the type in a string literal: files without its text cannot match,
            # and are not parsed (parsing every file dominates the probe's time).
            if node_type not in text:
                return None
            tree = ast.parse(text)
        except (OSError, SyntaxError, ValueError):
            return None
        for cls in ast.walk(tree):
            if not isinstance(cls, ast.ClassDef):
                continue
            registered, declared = None, []
            for d in cls.decorator_list:
                if not isinstance(d, ast.Call):
                    continue
                n = name_of(d.func)
                if n in ("register_node", "streaming_node"):
                    if d.args and isinstance(d.args[0], ast.Constant) and isinstance(d.args[0].value, str):
                        registered = d.args[0].value
                    for k in d.keywords:
                        if k.arg in ("node_type", "name") and isinstance(k.value, ast.Constant) and isinstance(k.value.value, str):
                            registered = k.value.value
                elif n == "python_requires":
                    v = str_list(d.args[0]) if d.args else None
                    for k in d.keywords:
                        if k.arg == "deps" and str_list(k.value) is not None:
                            v = str_list(k.value)
                    declared = v if v is not None else declared
            if registered == node_type:
                return declared
        return None

    def inline_deps(path):
        try:
            import tomllib
        except ImportError:
            return []
        lines, inside = [], False
        for line in path.read_text(encoding="utf-8").splitlines():
            s = line.strip()
            if s == "# /// script":
                inside = True
                continue
            if inside and s == "# ///":
                break
            if inside and line.startswith("#"):
                lines.append(line[2:] if line.startswith("# ") else line[1:])
        try:
            d = tomllib.loads("\n".join(lines)).get("dependencies", [])
        except Exception:
            return []
        return [x for x in d if isinstance(x, str)] if isinstance(d, list) else []

    found = False
    for r in roots:
        base = Path(r) / "larkspindle"
        if not base.is_dir():
            continue
        for f in sorted(base.rglob("*.py")):
            if "tests" in f.parts or "__pycache__" in f.parts:
                continue
            declared = scan(f)
            if declared is not None:
                extra = inline_deps(f)
                deps = list(declared)
                for e in extra:
                    if e not in deps:
                        deps.append(e)
                result["deps"] = deps
                result["source_file"] = str(f)
                found = True
                break
        if found:
            break
    if not found:
        result["error"] = "no class found with @register_node(" + repr(node_type) + ") under any candidate root"
except Exception as e:
    result["error"] = type(e).__name__ + ": " + str(e)
    traceback.print_exc()
sys.stdout.write("LKDEPS:" + json.dumps(result) + "\n")
sys.stdout.flush()
)PY";

namespace {

// The "roots_searched" texts of the first readable marker line.
std::vector<std::string> parse_roots(const std::string& stdout_text) {
  std::istringstream lines(base::utf8_lossy(stdout_text));
  for (std::string line; std::getline(lines, line);) {
    const auto b = line.find("LKDEPS:");
    if (b == std::string::npos) continue;
    // Skips the seven characters of the marker; a line whose remainder is not a JSON object is
    // passed over and the search goes on.
    auto j = base::parse_json(std::string_view(line).substr(b + 7));
    if (!j || !j->is_object()) continue;
    std::vector<std::string> roots;
    if (auto r = j->find("roots_searched"); r != j->end() && r->is_array()) {
      for (const auto& x : *r)
        if (x.is_string()) roots.push_back(x.get<std::string>());
    }
    return roots;
  }
  return {};
}

// What the probe reads: every *.py file below each root's "larkspindle" folder (tests and
// caches aside), with its size and modification time.
std::string probe_fingerprint(const std::vector<std::string>& roots) {
  namespace fs = std::filesystem;
  // The result is compared as plain text, so a file that is added, removed, resized or touched
  // makes it differ. A file of 120 bytes gives a line such as "/r/larkspindle/a.py", tab, "120",
  // tab, and its modification count.
  std::string out;
  for (const auto& root : roots) {
    // The root is written before the folder check, so a root without the folder still leaves its
    // own line, and the later arrival of a Python file there changes the text.
    out += root;
    out += '\n';
    std::error_code ec;
    const fs::path base = fs::path(root) / "larkspindle";
    if (!fs::is_directory(base, ec)) continue;
    std::vector<std::string> entries;
    for (fs::recursive_directory_iterator
             it(base, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      const std::string name = p.filename().string();
      if (it->is_directory(ec) && (name == "tests" || name == "__pycache__")) {
        // Keeps the iterator from entering the folder, so edits to tests or caches do not cause a
        // new probe.
        it.disable_recursion_pending();
        continue;
      }
      if (p.extension() != ".py" || !it->is_regular_file(ec)) continue;
      // The error_code overloads return fixed failure values instead of throwing, so a file that
      // vanishes during the walk cannot end it with an exception.
      const auto size = it->file_size(ec);
      const auto mtime = it->last_write_time(ec).time_since_epoch().count();
      entries.push_back(fmt::format("{}\t{}\t{}", p.string(), size, mtime));
    }
    // Directory iteration order is unspecified; without sorting, an unchanged tree could give a
    // different text.
    std::sort(entries.begin(), entries.end());
    for (auto& e : entries) (out += e) += '\n';
  }
  return out;
}

// An answer and what is needed to check it again. The roots are kept because they depend on the
// interpreter's own sys.path, which is known here only from a probe's output.
struct ProbeCacheEntry {
  std::vector<std::string> roots;
  std::string fingerprint;
  std::vector<std::string> deps;
};
struct ProbeCache {
  // Guards the map and is released before any file walk or co_await.
  std::mutex mu;
  std::map<std::string, ProbeCacheEntry> entries;
};
ProbeCache& probe_cache() {
  // Allocated once and not deleted, so the cache stays usable by threads still running while
  // static objects are destroyed at exit.
  static auto* c = new ProbeCache();
  return *c;
}

}  // namespace

// The first marker line with valid JSON decides the result and sets found, even when it carries an
// error or no deps. An error text yields an empty list, and a null error counts as none. Elements
// that are not strings are dropped: a line LKDEPS:{"deps": ["a", 1]} returns just "a".
std::vector<std::string> parse_node_deps_output(const std::string& stdout_text, bool& found,
                                                std::string& error) {
  found = false;
  error.clear();
  std::istringstream lines(base::utf8_lossy(stdout_text));
  for (std::string line; std::getline(lines, line);) {
    line = std::string(base::trim_ascii(line, " \t\r\n"));
    if (line.empty()) continue;
    if (!line.starts_with("LKDEPS:")) continue;
    auto j = base::parse_json(std::string_view(line).substr(7));
    // A marker with broken JSON leaves found false, so a later well-formed line can still supply
    // the answer.
    if (!j) continue;
    found = true;
    std::vector<std::string> deps;
    if (j->is_object()) {
      if (auto e = j->find("error"); e != j->end() && e->is_string()) {
        error = e->get<std::string>();
        return {};
      }
      if (auto d = j->find("deps"); d != j->end() && d->is_array()) {
        for (const auto& x : *d) {
          if (x.is_string()) deps.push_back(x.get<std::string>());
        }
      }
    }
    return deps;
  }
  return {};
}

void log_probe_stderr(std::string_view stderr_bytes) {
  std::istringstream lines(base::utf8_lossy(stderr_bytes));
  for (std::string line; std::getline(lines, line);) {
    const std::string_view trimmed = base::trim_ascii(line, " \t\r\n");
    if (trimmed.empty()) continue;
    LK_LOG(warn, kExecutorTarget, "[discover_node_deps stderr] {}", trimmed);
  }
}

// The strings are taken by value because the coroutine frame must own them across its suspensions.
// An empty result can mean no requirements or a failed probe; only the log tells them apart.
// roots_out must outlive the task and is written only when a marker was found.
base::Task<std::vector<std::string>> discover_node_deps(std::string python, std::string node_type,
                                                        std::string python_path,
                                                        std::chrono::milliseconds limit,
                                                        std::vector<std::string>* roots_out) {
  // With -c, Python sets sys.argv[0] to "-c", so node_type arrives as the sys.argv[1] that the
  // script reads.
  base::Command cmd({python, "-c", kNodeDepsProbeScript, node_type});
  if (!python_path.empty()) cmd.env_overrides.emplace_back("PYTHONPATH", python_path);
  cmd.stdout_mode = base::Stdio::kPipe;
  cmd.stderr_mode = base::Stdio::kPipe;
  cmd.output_mode = base::OutputMode::kChunks;
  auto spawned = base::Child::spawn(cmd);
  if (!spawned) {
    LK_LOG(warn, kExecutorTarget, "Failed to run node deps discovery probe",
           base::field("node_type", node_type), base::field("error", spawned.error().message));
    co_return std::vector<std::string>{};
  }
  // The lambda captures nothing and takes the receiver as a parameter, so the coroutine frame
  // holds all it uses after the first suspension.
  auto collect = [](base::Receiver<std::string> rx) -> base::Task<std::string> {
    std::string all;
    while (auto c = co_await rx.recv()) all += *c;
    co_return all;
  };
  // Both pipes are drained before the wait starts: a child that fills a pipe nobody reads would
  // block on its write and run into the time limit.
  auto out_job = base::spawn(collect(spawned->take_stdout()));
  auto err_job = base::spawn(collect(spawned->take_stderr()));
  auto status = co_await spawned->wait_for(limit);
  if (!status) {
    // Killed and reaped: no probe outlives its time limit.
    (void)spawned->kill();
    (void)co_await spawned->wait();
    // The partial output is not used, so the collectors are dropped instead of joined.
    out_job.abort();
    err_job.abort();
    LK_LOG(warn, kExecutorTarget, "Node deps discovery probe timed out after 15s",
           base::field("node_type", node_type));
    co_return std::vector<std::string>{};
  }
  auto out = co_await out_job.join();
  auto err = co_await err_job.join();
  // Logged before the status check, so the traceback of a probe that failed appears next to the
  // warning about it.
  log_probe_stderr(err ? *err : std::string());
  if (!status->success()) {
    LK_LOG(warn, kExecutorTarget, "Node deps discovery probe exited with non-zero status",
           base::field("node_type", node_type), base::field("exit_status", status->to_string()));
    co_return std::vector<std::string>{};
  }
  bool found = false;
  std::string error;
  auto deps = parse_node_deps_output(out ? *out : std::string(), found, error);
  // The roots are handed out even when the probe reported an error, which lets the caller cache a
  // "no class found" answer until the sources change.
  if (found && roots_out != nullptr) *roots_out = parse_roots(out ? *out : std::string());
  if (!found) {
    LK_LOG(warn, kExecutorTarget, "Node deps discovery probe did not emit LKDEPS marker",
           base::field("node_type", node_type));
  } else if (!error.empty()) {
    LK_LOG(warn, kExecutorTarget, "Node deps discovery probe reported an error; using empty deps",
           base::field("node_type", node_type), base::field("error", error));
  } else if (deps.empty()) {
    LK_LOG(info, kExecutorTarget, "Node deps discovery probe returned empty deps",
           base::field("node_type", node_type));
  } else {
    LK_LOG(info, kExecutorTarget, "Discovered node-declared Python requirements",
           base::field("node_type", node_type), base::field("deps", fmt::format("{}", deps)));
  }
  co_return deps;
}

// Concurrent calls with the same key may each run a probe, since the lock is not held meanwhile;
// the last to finish replaces the entry.
base::Task<std::vector<std::string>> discover_node_deps_cached(std::string python,
                                                               std::string node_type,
                                                               std::string python_path) {
  const auto src = base::env_text("LARKSPINDLE_PYTHON_SRC");
  // The key holds the inputs that steer the probe's search. The marker text for an unset variable
  // keeps that case apart from a variable set to an empty string.
  const std::string key =
      fmt::format("{}\n{}\n{}\n{}", python, node_type, python_path, src ? *src : "\x01unset");
  {
    auto& cache = probe_cache();
    std::unique_lock lock(cache.mu);
    if (auto it = cache.entries.find(key); it != cache.entries.end()) {
      // Copied so that the lock can be released before the file walk; another thread may replace
      // the map's entry in the meantime.
      ProbeCacheEntry entry = it->second;
      lock.unlock();
      if (probe_fingerprint(entry.roots) == entry.fingerprint) {
        LK_LOG(debug, kExecutorTarget, "Node deps discovery reused (sources unchanged)",
               base::field("node_type", node_type));
        co_return entry.deps;
      }
    }
  }
  std::vector<std::string> roots;
  // The pointer to roots stays valid because this coroutine's frame lives on while it awaits the
  // probe.
  auto probing =
      discover_node_deps(python, node_type, python_path, std::chrono::seconds(15), &roots);
  auto deps = co_await std::move(probing);
  // A spawn failure, a timeout, a non-zero exit or a missing marker leaves roots empty. Such
  // results are not stored, so the next call probes again.
  if (!roots.empty()) {
    ProbeCacheEntry entry{roots, probe_fingerprint(roots), deps};
    auto& cache = probe_cache();
    std::lock_guard lock(cache.mu);
    cache.entries.insert_or_assign(key, std::move(entry));
  }
  co_return deps;
}

}  // namespace larkspindle::multiprocess
