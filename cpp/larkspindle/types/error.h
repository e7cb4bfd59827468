#pragma once

// The system-wide error value and the result type built on it.
//
//   Result<Foo> make_foo(...) {
//     if (bad) return std::unexpected(Error::execution(fmt::format("no foo for '{}'", id)));
//     auto bar = LK_TRY(make_bar());        // returns early with bar's error
//     return Foo{bar};
//   }
//
// An Error has one of 27 kinds (ErrorKind) and a payload that depends on the kind. `message()`
// renders the kind's fixed text; that text is what logs show, what wrapping errors embed and
// what the Python caller reads. `debug()` is the structural form for diagnostics.
// Errors are plain immutable values: copy or move them freely, from any thread.

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "larkspindle/types/validation_error.h"

namespace larkspindle::types {

// In declaration order; the order is not carried by any file or wire format.
enum class ErrorKind : uint8_t {
  kManifest,
  kInvalidManifest,
  kExecution,
  kInvalidData,
  kIpcError,
  kTransport,
  kWasm,
  kIo,
  kSerialization,
  kConfigError,
  kInvalidInput,
  kRemoteExecutionFailed,
  kRemoteTimeout,
  kCircuitBreakerOpen,
  kAllEndpointsFailed,
  kManifestFetchFailed,
  kCircularDependency,
  kOther,
  kValidation,
  kIngestFileNotFound,
  kIngestInvalidScheme,
  kIngestUnsupportedScheme,
  kIngestDecodeError,
  kIngestConnectionError,
  kIngestPluginAlreadyRegistered,
  kIngestPluginNotFound,
  kIngestLockError,
};
inline constexpr size_t kErrorKindCount = 27;

// The kind's name as the debug form shows it ("Manifest", "IpcError", ...).
std::string_view error_kind_name(ErrorKind kind);

// An I/O error of the platform: either an operating-system error code or a described fault.
struct IoError {
  std::optional<int> os_code{};  // errno value when the fault came from the OS
  std::string description{};     // used when os_code is empty

  static IoError from_errno(int code) { return IoError{code, {}}; }
  static IoError other(std::string text) { return IoError{std::nullopt, std::move(text)}; }
  // "No such file or directory (os error 2)" or the description.
  std::string to_string() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

// An error of the JSON reader or writer: its message and, when it has one, its position.
struct SerializationError {
  std::string message{};
  size_t line = 0;  // 1-based; 0 = the error carries no position
  size_t column = 0;
  // "msg at line L column C" or "msg".
  std::string to_string() const;
  friend bool operator==(const SerializationError&, const SerializationError&) = default;
};

// Payloads of the record kinds, fields in declaration order.
struct InvalidInputInfo {
  std::string message{}, node_id{}, context{};
  friend bool operator==(const InvalidInputInfo&, const InvalidInputInfo&) = default;
};
struct RemoteTimeoutInfo {
  uint64_t timeout_ms = 0;
  std::string context{};
  friend bool operator==(const RemoteTimeoutInfo&, const RemoteTimeoutInfo&) = default;
};
struct CircuitBreakerOpenInfo {
  std::string endpoint{}, reason{};
  friend bool operator==(const CircuitBreakerOpenInfo&, const CircuitBreakerOpenInfo&) = default;
};
struct AllEndpointsFailedInfo {
  uint64_t count = 0;
  std::string details{};
  friend bool operator==(const AllEndpointsFailedInfo&, const AllEndpointsFailedInfo&) = default;
};
struct ManifestFetchFailedInfo {
  std::string url{}, reason{};
  friend bool operator==(const ManifestFetchFailedInfo&, const ManifestFetchFailedInfo&) = default;
};
struct CircularDependencyInfo {
  std::vector<std::string> chain{};
  std::string reason{};
  friend bool operator==(const CircularDependencyInfo&, const CircularDependencyInfo&) = default;
};
struct SchemeListInfo {  // IngestInvalidScheme (expected) and IngestUnsupportedScheme (available)
  std::string scheme{};
  std::vector<std::string> names{};
  friend bool operator==(const SchemeListInfo&, const SchemeListInfo&) = default;
};
struct IngestDecodeInfo {
  std::string message{};
  std::optional<std::string> codec{};
  friend bool operator==(const IngestDecodeInfo&, const IngestDecodeInfo&) = default;
};
struct IngestConnectionInfo {
  std::string message{}, url{};
  friend bool operator==(const IngestConnectionInfo&, const IngestConnectionInfo&) = default;
};

class Error {
 public:
  // A text payload; for IngestFileNotFound the path, for the plugin kinds the name, for
  // IngestLockError the message.
  using Payload =
      std::variant<std::string, IoError, SerializationError, InvalidInputInfo, RemoteTimeoutInfo,
                   CircuitBreakerOpenInfo, AllEndpointsFailedInfo, ManifestFetchFailedInfo,
                   CircularDependencyInfo, std::vector<ValidationError>, SchemeListInfo,
                   IngestDecodeInfo, IngestConnectionInfo>;

  // --- Construction, one factory per kind -----------------------------------------------
  static Error manifest(std::string text) { return {ErrorKind::kManifest, std::move(text)}; }
  static Error invalid_manifest(std::string text) {
    return {ErrorKind::kInvalidManifest, std::move(text)};
  }
  static Error execution(std::string text) { return {ErrorKind::kExecution, std::move(text)}; }
  static Error invalid_data(std::string text) { return {ErrorKind::kInvalidData, std::move(text)}; }
  static Error ipc(std::string text) { return {ErrorKind::kIpcError, std::move(text)}; }
  static Error transport(std::string text) { return {ErrorKind::kTransport, std::move(text)}; }
  static Error wasm(std::string text) { return {ErrorKind::kWasm, std::move(text)}; }
  static Error io(IoError e) { return {ErrorKind::kIo, std::move(e)}; }
  static Error serialization(SerializationError e) {
    return {ErrorKind::kSerialization, std::move(e)};
  }
  static Error config(std::string text) { return {ErrorKind::kConfigError, std::move(text)}; }
  static Error invalid_input(std::string message, std::string node_id, std::string context) {
    return {ErrorKind::kInvalidInput,
            InvalidInputInfo{std::move(message), std::move(node_id), std::move(context)}};
  }
  static Error remote_execution_failed(std::string text) {
    return {ErrorKind::kRemoteExecutionFailed, std::move(text)};
  }
  static Error remote_timeout(uint64_t timeout_ms, std::string context) {
    return {ErrorKind::kRemoteTimeout, RemoteTimeoutInfo{timeout_ms, std::move(context)}};
  }
  static Error circuit_breaker_open(std::string endpoint, std::string reason) {
    return {ErrorKind::kCircuitBreakerOpen,
            CircuitBreakerOpenInfo{std::move(endpoint), std::move(reason)}};
  }
  static Error all_endpoints_failed(uint64_t count, std::string details) {
    return {ErrorKind::kAllEndpointsFailed, AllEndpointsFailedInfo{count, std::move(details)}};
  }
  static Error manifest_fetch_failed(std::string url, std::string reason) {
    return {ErrorKind::kManifestFetchFailed,
            ManifestFetchFailedInfo{std::move(url), std::move(reason)}};
  }
  static Error circular_dependency(std::vector<std::string> chain, std::string reason) {
    return {ErrorKind::kCircularDependency,
            CircularDependencyInfo{std::move(chain), std::move(reason)}};
  }
  static Error other(std::string text) { return {ErrorKind::kOther, std::move(text)}; }
  static Error validation(std::vector<ValidationError> errors) {
    return {ErrorKind::kValidation, std::move(errors)};
  }
  static Error ingest_file_not_found(std::string path) {
    return {ErrorKind::kIngestFileNotFound, std::move(path)};
  }
  static Error ingest_invalid_scheme(std::string scheme, std::vector<std::string> expected) {
    return {ErrorKind::kIngestInvalidScheme,
            SchemeListInfo{std::move(scheme), std::move(expected)}};
  }
  static Error ingest_unsupported_scheme(std::string scheme, std::vector<std::string> available) {
    return {ErrorKind::kIngestUnsupportedScheme,
            SchemeListInfo{std::move(scheme), std::move(available)}};
  }
  static Error ingest_decode_error(std::string message, std::optional<std::string> codec) {
    return {ErrorKind::kIngestDecodeError, IngestDecodeInfo{std::move(message), std::move(codec)}};
  }
  static Error ingest_connection_error(std::string message, std::string url) {
    return {ErrorKind::kIngestConnectionError,
            IngestConnectionInfo{std::move(message), std::move(url)}};
  }
  static Error ingest_plugin_already_registered(std::string name) {
    return {ErrorKind::kIngestPluginAlreadyRegistered, std::move(name)};
  }
  static Error ingest_plugin_not_found(std::string name) {
    return {ErrorKind::kIngestPluginNotFound, std::move(name)};
  }
  static Error ingest_lock_error(std::string message) {
    return {ErrorKind::kIngestLockError, std::move(message)};
  }

  // --- Inspection -----------------------------------------------------------------------
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }
  const Payload& payload() const { return payload_; }
  // The payload as T, or nullptr when the kind carries another payload type.
  template <typename T>
  const T* payload_if() const {
    return std::get_if<T>(&payload_);
  }
  // The stored text of the text-payload kinds (empty for the record kinds).
  const std::string& text() const;

  // The kind's message, e.g. "Execution error: no foo". Never fails.
  std::string message() const;
  // "Execution(\"no foo\")", "RemoteTimeout { timeout_ms: 1500, context: \"c\" }", ...
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }

 private:
  Error(ErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  ErrorKind kind_;
  Payload payload_;
};

// A value or the Error that kept it from being made. [[nodiscard]] (libstdc++'s std::expected is
// not): a dropped Result is a dropped error, so a caller handles it, logs it, or discards it
// with `(void)` and a comment saying why that is safe. It is a std::expected in every other
// respect, and converts from one (so the monadic operations' results return as a Result).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // Comparisons with a Result on either side. Without this, std::expected's own operators would
  // be reached through a derived-to-base conversion and tie with (or, for Result == Result,
  // recurse into) libstdc++ 12's unconstrained value comparison. The Result side is deduced, so
  // nothing converts to a Result to reach it.
  template <typename L, typename R>
  requires std::same_as<L, Result>
  friend bool operator==(const L& a, const R& b) {
    if constexpr (std::same_as<R, Result>) {
      return static_cast<const Base&>(a) == static_cast<const Base&>(b);
    } else {
      return static_cast<const Base&>(a) == b;
    }
  }
};

// Success of a Result<void>.
inline Result<void> ok() { return {}; }

// "Ok(())" or "Err(<debug form>)".
std::string debug_result(const Result<void>& r);

}  // namespace larkspindle::types

// Evaluates `expr` (a Result<T>); on error returns that error from the enclosing function
// (whose return type must accept std::unexpected<Error>), otherwise yields the value (or
// nothing, for Result<void>). Usable as a statement or as an expression:
//   auto v = LK_TRY(parse(x));   LK_TRY(check(y));
#define LK_TRY(expr)                                                 \
  __extension__({                                                    \
    auto&& lk_try_result_ = (expr);                                  \
    if (!lk_try_result_.has_value()) [[unlikely]]                    \
      return ::std::unexpected(::std::move(lk_try_result_).error()); \
    ::std::move(lk_try_result_).value();                             \
  })

// The same inside a coroutine returning a Result (co_return instead of return).
#define LK_CO_TRY(expr)                                                 \
  __extension__({                                                       \
    auto&& lk_try_result_ = (expr);                                     \
    if (!lk_try_result_.has_value()) [[unlikely]]                       \
      co_return ::std::unexpected(::std::move(lk_try_result_).error()); \
    ::std::move(lk_try_result_).value();                                \
  })

template <>
struct fmt::formatter<larkspindle::types::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const larkspindle::types::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
