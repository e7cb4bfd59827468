/*
 * Turns errors into two kinds of text. message() gives the sentence for users, chosen by the
 * error's kind, and debug() gives the structural form, starting with the kind's name and
 * continuing with the payload's fields. Both depend on the kind and the payload alternative being
 * set as a matching pair. The message often leaves out fields that the debug text prints, so
 * diagnosis should use the latter.
 */
#include "larkspindle/types/error.h"

#include <cstring>

#include "larkspindle/types/debug_text.h"

namespace larkspindle::types {
namespace {

// Kinds no operation of the runtime raises: Io, Serialization, RemoteExecutionFailed,
// RemoteTimeout, CircuitBreakerOpen, AllEndpointsFailed, ManifestFetchFailed, CircularDependency,
// Other and the eight Ingest kinds are kept for their messages and their Python mapping only (a
// library or OS failure is worded into one of the raised kinds instead); no failure produces
// Transport or Wasm either (the gateway's transport errors are TelephonyError, and there are no
// WASM nodes). Validation comes only from the parameter validator.
constexpr std::string_view kKindNames[kErrorKindCount] = {
    "Manifest",
    "InvalidManifest",
    "Execution",
    "InvalidData",
    "IpcError",
    "Transport",
    "Wasm",
    "Io",
    "Serialization",
    "ConfigError",
    "InvalidInput",
    "RemoteExecutionFailed",
    "RemoteTimeout",
    "CircuitBreakerOpen",
    "AllEndpointsFailed",
    "ManifestFetchFailed",
    "CircularDependency",
    "Other",
    "Validation",
    "IngestFileNotFound",
    "IngestInvalidScheme",
    "IngestUnsupportedScheme",
    "IngestDecodeError",
    "IngestConnectionError",
    "IngestPluginAlreadyRegistered",
    "IngestPluginNotFound",
    "IngestLockError",
};

// ["a", "b"]: each name quoted with quotes and backslashes escaped.
std::string bracketed_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out.append(", ");
    out.push_back('"');
    // Just the quote and the backslash are escaped; control characters pass through as they are,
    // unlike in append_debug_list. A name a"b is written as "a\"b".
    for (char c : names[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

// The debug counterpart of bracketed_names: items go through the full debug escaping. An empty
// list gives "[]".
void append_debug_list(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(", ");
    append_debug_quoted(out, items[i]);
  }
  out.push_back(']');
}

std::string os_error_description(int code) {
  // The description may lie in this local buffer, so it is copied into a string before returning.
  char buf[256];
  // GNU strerror_r: returns a pointer to the description (maybe not into buf).
  const char* s = strerror_r(code, buf, sizeof buf);
  return s ? std::string(s) : fmt::format("Unknown error {}", code);
}

}  // namespace

// The enumerator's value is the index, so kKindNames must follow the order of ErrorKind. If the
// count grows without a name being added, the array still compiles and the new slot yields an
// empty name.
std::string_view error_kind_name(ErrorKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

std::string IoError::to_string() const {
  // An OS code takes precedence: the text is then looked up from the code and the stored
  // description is not used. Code 2 on Linux gives "No such file or directory (os error 2)".
  if (os_code) return fmt::format("{} (os error {})", os_error_description(*os_code), *os_code);
  return description;
}

std::string SerializationError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

const std::string& Error::text() const {
  // A reference is returned, so the fallback needs static storage. It lets text() answer with an
  // empty string for a structured payload instead of throwing; otherwise the reference points into
  // this error and lives no longer than its payload.
  static const std::string kEmpty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s ? *s : kEmpty;
}

std::string Error::message() const {
  // Cases with a structured payload use std::get, which throws std::bad_variant_access when the
  // payload doesn't belong to the kind; the text() cases would just lose their detail. A new kind
  // needs a case here, or it falls through to the bare text at the end.
  switch (kind_) {
    case ErrorKind::kManifest:
      return "Manifest error: " + text();
    case ErrorKind::kInvalidManifest:
      return "Invalid manifest: " + text();
    case ErrorKind::kExecution:
      return "Execution error: " + text();
    case ErrorKind::kInvalidData:
      return "Invalid data: " + text();
    case ErrorKind::kIpcError:
      return "IPC error: " + text();
    case ErrorKind::kTransport:
      return "Transport error: " + text();
    case ErrorKind::kWasm:
      return "WASM error: " + text();
    case ErrorKind::kIo:
      return "I/O error: " + std::get<IoError>(payload_).to_string();
    case ErrorKind::kSerialization:
      return "Serialization error: " + std::get<SerializationError>(payload_).to_string();
    case ErrorKind::kConfigError:
      return "Configuration error: " + text();
    case ErrorKind::kInvalidInput:
      // The node id and context are left out here and appear in debug().
      return "Invalid input: " + std::get<InvalidInputInfo>(payload_).message;
    case ErrorKind::kRemoteExecutionFailed:
      return "Remote execution failed: " + text();
    case ErrorKind::kRemoteTimeout: {
      const auto& p = std::get<RemoteTimeoutInfo>(payload_);
      return fmt::format("Remote execution timeout after {}ms: {}", p.timeout_ms, p.context);
    }
    case ErrorKind::kCircuitBreakerOpen: {
      const auto& p = std::get<CircuitBreakerOpenInfo>(payload_);
      return fmt::format("Circuit breaker open for endpoint {}: {}", p.endpoint, p.reason);
    }
    case ErrorKind::kAllEndpointsFailed: {
      const auto& p = std::get<AllEndpointsFailedInfo>(payload_);
      return fmt::format("All {} endpoints failed: {}", p.count, p.details);
    }
    case ErrorKind::kManifestFetchFailed: {
      const auto& p = std::get<ManifestFetchFailedInfo>(payload_);
      return fmt::format("Manifest fetch failed from {}: {}", p.url, p.reason);
    }
    case ErrorKind::kCircularDependency: {
      const auto& p = std::get<CircularDependencyInfo>(payload_);
      std::string chain;
      // The separator goes before each name but the first: a, b, a reads "a -> b -> a". An empty
      // chain leaves nothing after the label.
      for (size_t i = 0; i < p.chain.size(); ++i) {
        if (i) chain.append(" -> ");
        chain.append(p.chain[i]);
      }
      return fmt::format("Circular dependency detected: {}\nDependency chain: {}", p.reason, chain);
    }
    case ErrorKind::kOther:
      // No prefix: the text is the whole message.
      return text();
    case ErrorKind::kValidation:
      // Gives just the number of failures; debug() lists them one by one.
      return fmt::format("Parameter validation failed: {} error(s)",
                         std::get<std::vector<ValidationError>>(payload_).size());
    case ErrorKind::kIngestFileNotFound:
      return "Ingest file not found: " + text();
    // The two scheme kinds share one payload type, and the kind decides whether the names are
    // introduced as expected or as available.
    case ErrorKind::kIngestInvalidScheme: {
      const auto& p = std::get<SchemeListInfo>(payload_);
      return fmt::format("Invalid ingest scheme: {}. Expected one of: {}", p.scheme,
                         bracketed_names(p.names));
    }
    case ErrorKind::kIngestUnsupportedScheme: {
      const auto& p = std::get<SchemeListInfo>(payload_);
      return fmt::format("Unsupported ingest scheme: {}. Available: {}", p.scheme,
                         bracketed_names(p.names));
    }
    case ErrorKind::kIngestDecodeError:
      // The codec, like the URL of a connection error below, is printed by debug() and not here.
      return "Ingest decode error: " + std::get<IngestDecodeInfo>(payload_).message;
    case ErrorKind::kIngestConnectionError:
      return "Ingest connection error: " + std::get<IngestConnectionInfo>(payload_).message;
    case ErrorKind::kIngestPluginAlreadyRegistered:
      return "Ingest plugin already registered: " + text();
    case ErrorKind::kIngestPluginNotFound:
      return "Ingest plugin not found: " + text();
    case ErrorKind::kIngestLockError:
      return "Ingest registry lock error: " + text();
  }
  return text();
}

std::string Error::debug() const {
  // The kind's name comes first, and the visitor then appends the payload directly after it, so
  // each overload starts with its own parenthesis or with a space and a brace.
  std::string out(error_kind_name(kind_));
  // Overloads are picked by payload type, and std::visit compiles only if each alternative is
  // accepted by one. The kind is carried along because a plain string and a scheme list each serve
  // several kinds.
  struct Visitor {
    std::string& out;
    ErrorKind kind;
    void operator()(const std::string& s) const {
      // The single-field record kinds print their field by name.
      std::string_view field;
      switch (kind) {
        case ErrorKind::kIngestFileNotFound:
          field = "path";
          break;
        case ErrorKind::kIngestPluginAlreadyRegistered:
        case ErrorKind::kIngestPluginNotFound:
          field = "name";
          break;
        case ErrorKind::kIngestLockError:
          field = "message";
          break;
        default:
          break;
      }
      // Kinds without a field name use the parenthesised form, such as Execution("x"); the named
      // ones give IngestFileNotFound { path: "x" }.
      if (field.empty()) {
        out.push_back('(');
        append_debug_quoted(out, s);
        out.push_back(')');
      } else {
        out.append(" { ").append(field).append(": ");
        append_debug_quoted(out, s);
        out.append(" }");
      }
    }
    void operator()(const IoError& e) const {
      // Mirrors IoError::to_string(): with an OS code the description is looked up and the stored
      // one is not shown.
      if (e.os_code) {
        // Braces are doubled only in strings passed to fmt::format; those appended directly, such
        // as the closing " })", are written once.
        out.append(fmt::format("(Os {{ code: {}, message: ", *e.os_code));
        append_debug_quoted(out, os_error_description(*e.os_code));
        out.append(" })");
      } else {
        out.append("(Custom { error: ");
        append_debug_quoted(out, e.description);
        out.append(" })");
      }
    }
    void operator()(const SerializationError& e) const {
      out.append("(Error(");
      append_debug_quoted(out, e.message);
      // The position is printed even when it is 0, unlike in to_string(): Serialization(Error("x",
      // line: 0, column: 0)).
      out.append(fmt::format(", line: {}, column: {}))", e.line, e.column));
    }
    void operator()(const InvalidInputInfo& p) const {
      out.append(" { message: ");
      append_debug_quoted(out, p.message);
      out.append(", node_id: ");
      append_debug_quoted(out, p.node_id);
      out.append(", context: ");
      append_debug_quoted(out, p.context);
      out.append(" }");
    }
    void operator()(const RemoteTimeoutInfo& p) const {
      // Numbers are written bare and texts quoted, so a context made of digits can't be mistaken
      // for a number.
      out.append(fmt::format(" {{ timeout_ms: {}, context: ", p.timeout_ms));
      append_debug_quoted(out, p.context);
      out.append(" }");
    }
    void operator()(const CircuitBreakerOpenInfo& p) const {
      out.append(" { endpoint: ");
      append_debug_quoted(out, p.endpoint);
      out.append(", reason: ");
      append_debug_quoted(out, p.reason);
      out.append(" }");
    }
    void operator()(const AllEndpointsFailedInfo& p) const {
      out.append(fmt::format(" {{ count: {}, details: ", p.count));
      append_debug_quoted(out, p.details);
      out.append(" }");
    }
    void operator()(const ManifestFetchFailedInfo& p) const {
      out.append(" { url: ");
      append_debug_quoted(out, p.url);
      out.append(", reason: ");
      append_debug_quoted(out, p.reason);
      out.append(" }");
    }
    void operator()(const CircularDependencyInfo& p) const {
      out.append(" { chain: ");
      // The chain is printed as a list of quoted names, not joined with arrows as in message(), so
      // a name that contains " -> " stays unambiguous.
      append_debug_list(out, p.chain);
      out.append(", reason: ");
      append_debug_quoted(out, p.reason);
      out.append(" }");
    }
    void operator()(const std::vector<ValidationError>& list) const {
      // An empty list gives Validation([]); otherwise each entry supplies its own debug text.
      out.append("([");
      for (size_t i = 0; i < list.size(); ++i) {
        if (i) out.append(", ");
        out.append(list[i].debug());
      }
      out.append("])");
    }
    void operator()(const SchemeListInfo& p) const {
      out.append(" { scheme: ");
      append_debug_quoted(out, p.scheme);
      // The label matches the wording of message() for the same kind; any kind other than the
      // invalid scheme one gets "available".
      out.append(kind == ErrorKind::kIngestInvalidScheme ? ", expected: " : ", available: ");
      append_debug_list(out, p.names);
      out.append(" }");
    }
    void operator()(const IngestDecodeInfo& p) const {
      out.append(" { message: ");
      append_debug_quoted(out, p.message);
      out.append(", codec: ");
      // A missing codec prints None and a present one Some("x"), so an empty codec name can be
      // told from no codec.
      append_debug_opt_text(out, p.codec);
      out.append(" }");
    }
    void operator()(const IngestConnectionInfo& p) const {
      out.append(" { message: ");
      append_debug_quoted(out, p.message);
      out.append(", url: ");
      append_debug_quoted(out, p.url);
      out.append(" }");
    }
  };
  std::visit(Visitor{out, kind_}, payload_);
  return out;
}

std::string debug_result(const Result<void>& r) {
  // Success carries no value and prints as an empty pair of parentheses; a failure wraps the
  // error's debug text, as in Err(Execution("x")).
  if (r) return "Ok(())";
  return "Err(" + r.error().debug() + ")";
}

}  // namespace larkspindle::types
