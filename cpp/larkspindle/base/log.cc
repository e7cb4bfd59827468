/*
 * Decides which log events are wanted and delivers them to standard error and to in-process
 * captures. log_enabled answers from the current filter, which is installed from the environment
 * on first use unless set_log_filter came earlier. detail::emit does not consult the filter: it
 * formats and writes the line, then hands a record to the registered LogCapture objects. A capture
 * swaps in its own filter while it lives and puts the old text back at its end. Filter state,
 * capture list and each capture's records have separate mutexes.
 */
#include "larkspindle/base/log.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "larkspindle/base/env.h"
#include "larkspindle/base/escape.h"
#include "larkspindle/base/text.h"

namespace larkspindle::base {
namespace {

constexpr std::string_view kEnvVar = "LARKSPINDLE_LOG";
constexpr std::string_view kDefaultFilter = "info";

// A directive and its parts lose spaces, tabs and line ends at either end (not \v or \f).
std::string_view trim(std::string_view s) { return trim_ascii(s, " \t\r\n"); }

// A target is module path segments joined by "::"; each segment an identifier.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  std::size_t pos = 0;
  // "a::b" yields the segments "a" and "b". "a::" leaves an empty last segment and "a:b" has a
  // stray colon inside a segment, so both are refused.
  while (true) {
    const auto sep = t.find("::", pos);
    const auto seg =
        t.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
    if (seg.empty()) return false;
    for (char c : seg) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
      if (!ok) return false;
    }
    if (sep == std::string_view::npos) return true;
    pos = sep + 2;
  }
}

// `prefix` covers `target` when they are equal or the target continues with "::".
bool covers(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  // The "::" test keeps whole segments apart: "net" covers "net::http" but not "network".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// The installed filter. Readers take the raw pointer without a lock; a replaced filter is kept
// alive (filters change only at start-up and in tests, so the retired list stays tiny) because a
// reader on another thread may still be looking at it.
struct FilterState {
  // Guards `all` and `text`, and serialises writers of `current`.
  std::mutex mu;
  std::vector<std::unique_ptr<LogFilter>> all;
  std::string text;
  // Null until the first install, afterwards a pointer to the newest element of `all`.
  std::atomic<const LogFilter*> current{nullptr};
};

FilterState& filter_state() {
  static FilterState* state = new FilterState();  // never destroyed: used during static teardown
  return *state;
}

// REQUIRES: state.mu held.
bool install_locked(FilterState& state, std::string_view text) {
  // Text that does not parse still replaces the current filter, with the default one; the false
  // result is the caller's sole sign of it.
  auto parsed = LogFilter::parse(text);
  const bool ok = parsed.has_value();
  if (!ok) parsed = LogFilter::parse(kDefaultFilter);
  // The vector may reallocate, but each filter has its own heap block, so pointers held by readers
  // stay valid.
  state.all.push_back(std::make_unique<LogFilter>(std::move(*parsed)));
  state.text = ok ? std::string(text) : std::string(kDefaultFilter);
  // The release store pairs with the acquire loads in current_filter: a reader that sees the
  // pointer also sees the finished filter.
  state.current.store(state.all.back().get(), std::memory_order_release);
  return ok;
}

std::string env_filter_text() { return env_text(kEnvVar).value_or(std::string(kDefaultFilter)); }

const LogFilter& current_filter() {
  auto& state = filter_state();
  const LogFilter* f = state.current.load(std::memory_order_acquire);
  if (f != nullptr) [[likely]] {
    return *f;
  }
  std::lock_guard lock(state.mu);
  // Checked again under the lock, because another thread may have installed a filter since the
  // first load. Without this, the environment's text could replace one just given to
  // set_log_filter.
  f = state.current.load(std::memory_order_acquire);
  if (f == nullptr) {
    install_locked(state, env_filter_text());
    f = state.current.load(std::memory_order_acquire);
  }
  return *f;
}

// Output side: one spdlog logger writing finished lines to standard error, plus the captures.
struct OutputState {
  std::mutex captures_mu;
  // Not owned: a LogCapture enters itself in its constructor and leaves in its destructor.
  std::vector<LogCapture*> captures;
  std::atomic<bool> to_stderr{true};
  std::shared_ptr<spdlog::logger> logger;

  OutputState() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    logger = std::make_shared<spdlog::logger>("larkspindle", std::move(sink));
    // Our own filter decides; spdlog only formats the time stamp and writes the line.
    logger->set_level(spdlog::level::trace);
    // The Z is literal text, so it is true only together with the utc time type. The pattern
    // prints no level; emit puts that into the line itself.
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc));
  }
};

OutputState& output_state() {
  static OutputState* state = new OutputState();  // never destroyed: used during static teardown
  return *state;
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return spdlog::level::err;
    case LogLevel::kWarn:
      return spdlog::level::warn;
    case LogLevel::kInfo:
      return spdlog::level::info;
    case LogLevel::kDebug:
      return spdlog::level::debug;
    case LogLevel::kTrace:
      return spdlog::level::trace;
    case LogLevel::kOff:
      break;
  }
  return spdlog::level::off;
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kOff:
      return "OFF";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kTrace:
      return "TRACE";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer.
  return "?";
}

std::optional<LogLevel> parse_log_level(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "off") return LogLevel::kOff;
  if (lower == "error") return LogLevel::kError;
  if (lower == "warn") return LogLevel::kWarn;
  if (lower == "info") return LogLevel::kInfo;
  if (lower == "debug") return LogLevel::kDebug;
  if (lower == "trace") return LogLevel::kTrace;
  return std::nullopt;
}

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  bool has_base = false;
  std::vector<Directive> targets;
  std::size_t pos = 0;
  // The last part sets pos to size + 1, which ends the loop; pos == size still runs once, for
  // empty text or after a trailing comma.
  while (pos <= directives.size()) {
    const auto comma = directives.find(',', pos);
    const auto part = trim(directives.substr(
        pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    if (part.empty()) continue;  // "info," and ",," are harmless
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_log_level(part)) {
        filter.base_level_ = *level;  // the last bare level wins
        has_base = true;
      } else if (valid_target(part)) {
        // A bare word that is no level opens that target fully, so "warning" is read as a target
        // at trace and not as a level.
        targets.push_back({std::string(part), LogLevel::kTrace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    const auto target = trim(part.substr(0, eq));
    const auto level = parse_log_level(trim(part.substr(eq + 1)));
    // The split is at the first '=', so "a=b=info" leaves "b=info" as the level and fails. One bad
    // directive rejects the whole text.
    if (!level || !valid_target(target)) return std::nullopt;
    targets.push_back({std::string(target), *level});
  }
  if (!has_base && targets.empty()) {
    filter.base_level_ = LogLevel::kInfo;  // nothing but separators: the default
  }
  // Longest target first so the first cover is the most specific; for equal targets the later
  // directive wins (stable sort keeps order, so reverse first).
  std::reverse(targets.begin(), targets.end());
  // For "net=info,net::http=debug,net=warn" the reversal and sort give net::http=debug, net=warn,
  // net=info. A lookup of "net" stops at warn, and the earlier info is not reached.
  std::stable_sort(targets.begin(), targets.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  filter.targets_ = std::move(targets);
  filter.max_level_ = filter.base_level_;
  // The most verbose level that could pass for some target, which lets log_enabled turn down an
  // event without walking the targets.
  for (const auto& d : filter.targets_) filter.max_level_ = std::max(filter.max_level_, d.level);
  return filter;
}

LogFilter LogFilter::parse_or_default(std::string_view directives) {
  if (auto f = parse(directives)) return std::move(*f);
  return *parse(kDefaultFilter);
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  if (level == LogLevel::kOff || level > max_level_) return false;
  for (const auto& d : targets_) {
    // The first cover decides even when it is the stricter one: with "net=debug,net::http=error" a
    // debug event from net::http is refused.
    if (covers(d.target, target)) return level <= d.level;
  }
  return level <= base_level_;
}

bool set_log_filter(std::string_view directives) {
  auto& state = filter_state();
  std::lock_guard lock(state.mu);
  return install_locked(state, directives);
}

void reset_log_filter_from_env() { set_log_filter(env_filter_text()); }

// current_filter() runs first so that the text is filled in even before anything was logged. It
// has to come before the lock, as it may take the same mutex itself.
std::string current_log_filter() {
  (void)current_filter();
  auto& state = filter_state();
  std::lock_guard lock(state.mu);
  return state.text;
}

void set_log_stderr(bool enabled) { output_state().to_stderr.store(enabled); }

bool log_enabled(LogLevel level, std::string_view target) {
  // The reference outlives a filter change on another thread, since replaced filters are kept.
  const LogFilter& f = current_filter();
  if (level > f.max_level()) return false;
  return f.enabled(level, target);
}

// With duplicate names the first field is returned, as a copy.
std::optional<std::string> LogRecord::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

// Holds captures_mu during the calls, so a capture being destroyed waits in its destructor until
// delivery ends. The lock order is captures_mu, then the capture's own mu_; code holding mu_ must
// not take captures_mu.
void deliver_to_captures(const LogRecord& record) {
  auto& out = output_state();
  std::lock_guard lock(out.captures_mu);
  for (LogCapture* c : out.captures) c->add(record);
}

namespace detail {

void emit(LogLevel level, std::string_view target, std::string message,
          std::vector<LogField> fields) {
  auto& out = output_state();
  if (out.to_stderr.load(std::memory_order_relaxed)) {
    std::string line;
    line.reserve(target.size() + message.size() + 16 + fields.size() * 24);
    line += log_level_name(level);
    line += ' ';
    // Messages and values carry text from manifests, clients and peers (node ids, header
    // values): written escaped, one event is always exactly one line.
    append_escaped(line, target, EscapeForm::kLog);
    line += ": ";
    append_escaped(line, message, EscapeForm::kLog);
    for (const auto& f : fields) {
      line += ' ';
      append_escaped(line, f.name, EscapeForm::kLog);
      line += '=';
      // Text values are quoted and others left bare, as in: INFO net: started port=8080 peer="n1".
      if (f.is_text) {
        append_quoted(line, f.value, EscapeForm::kLog);
      } else {
        append_escaped(line, f.value, EscapeForm::kLog);
      }
    }
    // The finished line goes in as a plain message, so braces inside it are not taken for format
    // placeholders.
    out.logger->log(to_spdlog(level), std::string_view(line));
  }
  // Only build a record when someone is listening.
  bool any_capture;
  {
    // The lock is released before deliver_to_captures takes it again. The list may change in
    // between; delivery walks whatever it holds by then.
    std::lock_guard lock(out.captures_mu);
    any_capture = !out.captures.empty();
  }
  // Message and fields are moved from here, so this has to follow the building of the line.
  if (any_capture) {
    deliver_to_captures(
        LogRecord{level, std::string(target), std::move(message), std::move(fields)});
  }
}

}  // namespace detail

// The old text must be read before the new filter replaces it. The filter is process-wide, so
// overlapping captures have to end in reverse order for the right text to come back.
LogCapture::LogCapture(std::string_view filter) {
  previous_filter_ = current_log_filter();
  set_log_filter(filter);
  auto& out = output_state();
  std::lock_guard lock(out.captures_mu);
  out.captures.push_back(this);
}

LogCapture::~LogCapture() {
  {
    auto& out = output_state();
    std::lock_guard lock(out.captures_mu);
    std::erase(out.captures, this);
  }
  // The saved text was accepted when it was installed, so it parses again to the same filter.
  set_log_filter(previous_filter_);
}

void LogCapture::add(const LogRecord& record) {
  {
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  cv_.notify_all();
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mu_);
  return {records_.begin(), records_.end()};
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

// Matches by substring, so an empty part counts every record.
std::size_t LogCapture::count(std::string_view message_part) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(
      records_.begin(), records_.end(),
      [&](const auto& r) { return r.message.find(message_part) != std::string::npos; }));
}

std::size_t LogCapture::count(LogLevel level, std::string_view message_part) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(records_.begin(), records_.end(), [&](const auto& r) {
        return r.level == level && r.message.find(message_part) != std::string::npos;
      }));
}

// Returns a copy of the oldest match, which stays usable after clear().
std::optional<LogRecord> LogCapture::find(std::string_view message_part) const {
  std::lock_guard lock(mu_);
  for (const auto& r : records_) {
    if (r.message.find(message_part) != std::string::npos) return r;
  }
  return std::nullopt;
}

bool LogCapture::wait_for(const std::function<bool(const LogRecord&)>& match,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before the first wait, so records captured earlier count too; call
  // clear() first to wait for new ones. `match` runs with mu_ held and must not call back into
  // this capture. The result is false when the timeout passes without a match.
  return cv_.wait_for(lock, timeout,
                      [&] { return std::any_of(records_.begin(), records_.end(), match); });
}

bool LogCapture::wait_for_message(std::string_view message_part,
                                  std::chrono::milliseconds timeout) const {
  return wait_for(
      [&](const LogRecord& r) { return r.message.find(message_part) != std::string::npos; },
      timeout);
}

}  // namespace larkspindle::base
