#pragma once

// Structured logging.
//
//   LK_LOG(info, "larkspindle::session::router", "node {} ready", node_id,
//          base::field("session_id", session_id), base::field("node_type", type));
//
// The level is one of error, warn, info, debug, trace. The target is the module path of the
// origin. The message is an fmt format string checked at compile time against the format
// arguments; named fields (`base::field(name, value)`) follow the format arguments. When the
// filter rejects the event nothing after the target is evaluated, so a filtered-out call costs a
// level comparison (and a short target match when some directive could enable it).
//
// The filter comes from the LARKSPINDLE_LOG environment variable, read on first use: a
// comma-separated list of directives, each a level ("warn"), a target ("larkspindle::ipc", all
// levels) or both ("larkspindle::session=debug"). An event is judged by the directive with the
// longest target that is the event's target or a module prefix of it ("larkspindle::session"
// covers "larkspindle::session::router" but not "larkspindle::sessions"); events that no target
// directive covers take the bare level, or are dropped when the text names only targets. Unset,
// empty or unparseable text means "info".
//
// Events go to standard error through spdlog, one line each:
//   2026-01-01T12:00:00.000000Z INFO larkspindle::session::router: node a ready session_id=s1
// Tests collect them with `LogCapture`. Everything here is thread-safe.

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace larkspindle::base {

// Ordered from the most to the least severe; a filter at level L lets through every level <= L.
enum class LogLevel : std::uint8_t { kOff = 0, kError, kWarn, kInfo, kDebug, kTrace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for kOff).
std::string_view log_level_name(LogLevel level);

// Accepts the level names in any ASCII case, plus "off".
std::optional<LogLevel> parse_log_level(std::string_view text);

// The bare identifiers LK_LOG takes as its first argument.
namespace log_levels {
inline constexpr LogLevel error = LogLevel::kError;
inline constexpr LogLevel warn = LogLevel::kWarn;
inline constexpr LogLevel info = LogLevel::kInfo;
inline constexpr LogLevel debug = LogLevel::kDebug;
inline constexpr LogLevel trace = LogLevel::kTrace;
}  // namespace log_levels

// One named value of an event. The value is formatted when the field is built, which only
// happens once the filter has let the event through.
struct LogField {
  std::string name;
  std::string value;
  bool is_text = false;  // written quoted in the output line

  friend bool operator==(const LogField&, const LogField&) = default;
};

template <typename T>
LogField field(std::string_view name, const T& value) {
  constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;
  if constexpr (kIsText) {
    return LogField{std::string(name), std::string(std::string_view(value)), true};
  } else {
    return LogField{std::string(name), fmt::format("{}", value), false};
  }
}

// A parsed LARKSPINDLE_LOG filter.
class LogFilter {
 public:
  // The filter of the text, or nothing when any directive is malformed.
  static std::optional<LogFilter> parse(std::string_view directives);
  // The filter of the text, or "info" when it does not parse.
  static LogFilter parse_or_default(std::string_view directives);

  bool enabled(LogLevel level, std::string_view target) const;
  // The most verbose level any directive allows: events above it are rejected without a lookup.
  LogLevel max_level() const { return max_level_; }

 private:
  struct Directive {
    std::string target;  // empty for the bare level
    LogLevel level;
  };
  LogFilter() = default;

  std::vector<Directive> targets_;  // longest target first
  LogLevel base_level_ = LogLevel::kOff;
  LogLevel max_level_ = LogLevel::kOff;
};

// Replaces the process-wide filter. Returns false (and installs "info") when the text does not
// parse.
bool set_log_filter(std::string_view directives);
// Re-reads LARKSPINDLE_LOG into the process-wide filter.
void reset_log_filter_from_env();
// The filter's text as last installed ("info" when it fell back).
std::string current_log_filter();

// Turns the standard-error output on or off (captures keep working either way).
void set_log_stderr(bool enabled);

// Whether an event of this level and target would be emitted.
bool log_enabled(LogLevel level, std::string_view target);

// One emitted event, as a capture sees it.
struct LogRecord {
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<LogField> fields;

  // The value of the named field, if present.
  std::optional<std::string> field(std::string_view name) const;
};

// Collects every event emitted while it lives (from any thread). With a filter text it also
// installs that filter for its lifetime, restoring the previous one after; the default collects
// at "trace" so tests see debug events without touching the environment. Captures may nest; each
// sees every event emitted while it is alive.
class LogCapture {
 public:
  LogCapture() : LogCapture("trace") {}
  explicit LogCapture(std::string_view filter);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  void clear();

  // Events whose message contains the text (and, when given, of that level).
  std::size_t count(std::string_view message_part) const;
  std::size_t count(LogLevel level, std::string_view message_part) const;
  bool contains(std::string_view message_part) const { return count(message_part) > 0; }
  bool contains(LogLevel level, std::string_view message_part) const {
    return count(level, message_part) > 0;
  }
  // The first event whose message contains the text.
  std::optional<LogRecord> find(std::string_view message_part) const;

  // Waits (without spinning) until an event matches or the time runs out; for events that
  // other threads emit.
  bool wait_for(const std::function<bool(const LogRecord&)>& match,
                std::chrono::milliseconds timeout) const;
  bool wait_for_message(std::string_view message_part, std::chrono::milliseconds timeout) const;

 private:
  friend void deliver_to_captures(const LogRecord& record);
  void add(const LogRecord& record);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<LogRecord> records_;
  std::string previous_filter_;
};

namespace detail {

template <typename T>
inline constexpr bool kIsField = std::is_same_v<std::remove_cvref_t<T>, LogField>;

// How many leading arguments are format arguments (the rest are fields).
template <typename... Ts>
consteval std::size_t format_arg_count() {
  constexpr bool kFlags[] = {false, kIsField<Ts>...};
  std::size_t n = sizeof...(Ts);
  while (n > 0 && kFlags[n]) --n;
  return n;
}

template <typename... Ts>
consteval bool fields_are_trailing() {
  constexpr bool kFlags[] = {false, kIsField<Ts>...};
  for (std::size_t i = 0; i < format_arg_count<Ts...>(); ++i) {
    if (kFlags[i + 1]) return false;
  }
  return true;
}

template <typename Seq, typename... Ts>
struct PrefixFormat;
template <std::size_t... I, typename... Ts>
struct PrefixFormat<std::index_sequence<I...>, Ts...> {
  using type = fmt::format_string<std::tuple_element_t<I, std::tuple<Ts...>>...>;
};

// The message format, checked at compile time against the format arguments only.
template <typename... Ts>
struct LogFormat {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval LogFormat(const S& s) : text(s) {  // NOLINT(google-explicit-constructor)
    static_assert(fields_are_trailing<Ts...>(), "log fields must follow the format arguments");
    [[maybe_unused]]
    typename PrefixFormat<std::make_index_sequence<format_arg_count<Ts...>()>, Ts...>::type checked(
        s);
  }
  std::string_view text;
};

void emit(LogLevel level, std::string_view target, std::string message,
          std::vector<LogField> fields);

template <typename Tuple, std::size_t... I, std::size_t... F>
void emit_split(LogLevel level, std::string_view target, std::string_view format, Tuple&& args,
                std::index_sequence<I...>, std::index_sequence<F...>) {
  constexpr std::size_t kArgs = sizeof...(I);
  std::string message = fmt::vformat(format, fmt::make_format_args(std::get<I>(args)...));
  std::vector<LogField> fields;
  fields.reserve(sizeof...(F));
  // Each step forwards the tuple to take out a different element: nothing is used twice.
  // NOLINTNEXTLINE(bugprone-use-after-move)
  (fields.push_back(std::get<kArgs + F>(std::forward<Tuple>(args))), ...);
  emit(level, target, std::move(message), std::move(fields));
}

template <typename... Ts>
void log(LogLevel level, std::string_view target, LogFormat<std::type_identity_t<Ts>...> format,
         Ts&&... args) {
  constexpr std::size_t kArgs = format_arg_count<Ts...>();
  emit_split(level, target, format.text, std::forward_as_tuple(std::forward<Ts>(args)...),
             std::make_index_sequence<kArgs>(), std::make_index_sequence<sizeof...(Ts) - kArgs>());
}

}  // namespace detail
}  // namespace larkspindle::base

// LK_LOG(level, target, format, format_args..., fields...) with level one of error, warn, info,
// debug, trace. LK_LOG_AT takes a LogLevel value instead.
#define LK_LOG_AT(level_value, target, ...)                                            \
  do {                                                                                 \
    const ::larkspindle::base::LogLevel lk_log_level_ = (level_value);                 \
    /* A reference, so a temporary string target lives through the whole statement. */ \
    const auto& lk_log_target_ = (target);                                             \
    if (::larkspindle::base::log_enabled(lk_log_level_, lk_log_target_)) {             \
      ::larkspindle::base::detail::log(lk_log_level_, lk_log_target_, __VA_ARGS__);    \
    }                                                                                  \
  } while (false)

#define LK_LOG(level, target, ...) \
  LK_LOG_AT(::larkspindle::base::log_levels::level, target, __VA_ARGS__)
