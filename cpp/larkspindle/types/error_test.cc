/*
 * Tables of expected strings pin the exact text that errors of each kind give through message(),
 * fmt and, for chosen kinds, debug(). Three small helper functions then send failures through
 * LK_TRY, in both its expression and its statement form, to show which error reaches the caller.
 * The last test leaves Error aside and checks how a list of ValidationError values is written as
 * JSON. The tests share no state, so they can run in any order.
 */
#include "larkspindle/types/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace larkspindle::types {
namespace {

// Each row pairs a factory call with the kind and the text it must give. Adding a kind means
// raising kErrorKindCount and adding a row here, or the count check at the end fails.
TEST(Error, EveryKindRendersItsMessage) {
  // Only the number of entries shows in the validation message, so one barely filled entry,
  // repeated three times, is enough to get "3 error(s)".
  ValidationError entry;
  entry.node_id = "n";
  // Error has no default constructor, so every row must supply one from a factory.
  struct Case {
    Error error;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Error::manifest("m"), ErrorKind::kManifest, "Manifest error: m"},
      {Error::invalid_manifest("m"), ErrorKind::kInvalidManifest, "Invalid manifest: m"},
      {Error::execution("e"), ErrorKind::kExecution, "Execution error: e"},
      {Error::invalid_data("d"), ErrorKind::kInvalidData, "Invalid data: d"},
      {Error::ipc("i"), ErrorKind::kIpcError, "IPC error: i"},
      {Error::transport("t"), ErrorKind::kTransport, "Transport error: t"},
      {Error::wasm("w"), ErrorKind::kWasm, "WASM error: w"},
      {Error::io(IoError::from_errno(ENOENT)), ErrorKind::kIo,
       "I/O error: No such file or directory (os error 2)"},
      {Error::io(IoError::other("pipe closed")), ErrorKind::kIo, "I/O error: pipe closed"},
      {Error::serialization({"expected value", 1, 1}), ErrorKind::kSerialization,
       "Serialization error: expected value at line 1 column 1"},
      {Error::serialization({"invalid type: null, expected a string", 0, 0}),
       ErrorKind::kSerialization, "Serialization error: invalid type: null, expected a string"},
      {Error::config("c"), ErrorKind::kConfigError, "Configuration error: c"},
      {Error::invalid_input("x", "n", "c"), ErrorKind::kInvalidInput, "Invalid input: x"},
      {Error::remote_execution_failed("r"), ErrorKind::kRemoteExecutionFailed,
       "Remote execution failed: r"},
      {Error::remote_timeout(1500, "ctx"), ErrorKind::kRemoteTimeout,
       "Remote execution timeout after 1500ms: ctx"},
      {Error::circuit_breaker_open("ep", "why"), ErrorKind::kCircuitBreakerOpen,
       "Circuit breaker open for endpoint ep: why"},
      {Error::all_endpoints_failed(3, "all down"), ErrorKind::kAllEndpointsFailed,
       "All 3 endpoints failed: all down"},
      {Error::manifest_fetch_failed("http://u", "404"), ErrorKind::kManifestFetchFailed,
       "Manifest fetch failed from http://u: 404"},
      {Error::circular_dependency({"a", "b", "a"}, "r"), ErrorKind::kCircularDependency,
       "Circular dependency detected: r\nDependency chain: a -> b -> a"},
      {Error::circular_dependency({}, "r"), ErrorKind::kCircularDependency,
       "Circular dependency detected: r\nDependency chain: "},
      {Error::other(""), ErrorKind::kOther, ""},
      {Error::other("plain"), ErrorKind::kOther, "plain"},
      {Error::validation({}), ErrorKind::kValidation, "Parameter validation failed: 0 error(s)"},
      {Error::validation({entry, entry, entry}), ErrorKind::kValidation,
       "Parameter validation failed: 3 error(s)"},
      {Error::ingest_file_not_found("/x"), ErrorKind::kIngestFileNotFound,
       "Ingest file not found: /x"},
      {Error::ingest_invalid_scheme("s", {"file", "rt\"s\\p"}), ErrorKind::kIngestInvalidScheme,
       "Invalid ingest scheme: s. Expected one of: [\"file\", \"rt\\\"s\\\\p\"]"},
      {Error::ingest_unsupported_scheme("s", {"file", "rtsp"}), ErrorKind::kIngestUnsupportedScheme,
       "Unsupported ingest scheme: s. Available: [\"file\", \"rtsp\"]"},
      {Error::ingest_unsupported_scheme("s", {}), ErrorKind::kIngestUnsupportedScheme,
       "Unsupported ingest scheme: s. Available: []"},
      {Error::ingest_decode_error("bad frame", "h264"), ErrorKind::kIngestDecodeError,
       "Ingest decode error: bad frame"},
      {Error::ingest_connection_error("refused", "rtsp://x"), ErrorKind::kIngestConnectionError,
       "Ingest connection error: refused"},
      {Error::ingest_plugin_already_registered("p"), ErrorKind::kIngestPluginAlreadyRegistered,
       "Ingest plugin already registered: p"},
      {Error::ingest_plugin_not_found("p"), ErrorKind::kIngestPluginNotFound,
       "Ingest plugin not found: p"},
      {Error::ingest_lock_error("poisoned"), ErrorKind::kIngestLockError,
       "Ingest registry lock error: poisoned"},
  };
  // A set collapses the doubled rows, so its size counts distinct kinds rather than rows.
  std::set<ErrorKind> kinds;
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
    // The fmt formatter goes through message(), so both routes must give the same text.
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    kinds.insert(c.kind);
  }
  // 33 rows less the six repeats leaves 27. A lower number means some kind has no row.
  EXPECT_EQ(kinds.size(), kErrorKindCount);
}

// Text kinds print as Name("..."), record kinds as Name { field: value }. The rows are a
// selection, one or two for each shape, so a new payload type needs its own row here.
TEST(Error, DebugForms) {
  struct Case {
    Error error;
    std::string debug;
  };
  // IngestFileNotFound stores a bare string like the text kinds, yet prints as a record with a
  // path field. An absent codec prints None and a present one Some("vp8"). The constraint prints
  // as a bare name, without the quotes that strings get.
  const std::vector<Case> cases = {
      {Error::execution("say \"hi\"\n"), "Execution(\"say \\\"hi\\\"\\n\")"},
      {Error::invalid_input("x", "n", "c"),
       "InvalidInput { message: \"x\", node_id: \"n\", context: \"c\" }"},
      {Error::remote_timeout(1500, "c"), "RemoteTimeout { timeout_ms: 1500, context: \"c\" }"},
      {Error::circular_dependency({"a", "b"}, "r"),
       "CircularDependency { chain: [\"a\", \"b\"], reason: \"r\" }"},
      {Error::ingest_decode_error("m", std::nullopt),
       "IngestDecodeError { message: \"m\", codec: None }"},
      {Error::ingest_decode_error("m", "vp8"),
       "IngestDecodeError { message: \"m\", codec: Some(\"vp8\") }"},
      {Error::ingest_file_not_found("/x"), "IngestFileNotFound { path: \"/x\" }"},
      {Error::validation({ValidationError{.node_id = "n",
                                          .node_type = "T",
                                          .path = "/a",
                                          .constraint = ValidationConstraint::Kind::kMinLength,
                                          .expected = "1",
                                          .received = "0",
                                          .message = "too short"}}),
       "Validation([ValidationError { node_id: \"n\", node_type: \"T\", path: \"/a\", constraint: "
       "MinLength, expected: \"1\", received: \"0\", message: \"too short\" }])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.debug);

  EXPECT_EQ(debug_result(ok()), "Ok(())");
  // debug_result takes a Result<void>, so the std::unexpected converts to a temporary one on the
  // way in.
  EXPECT_EQ(debug_result(std::unexpected(Error::other("x"))), "Err(Other(\"x\"))");
}

// Zero is rejected along with the negatives; the smallest accepted value is 1.
Result<int> parse_positive(int v) {
  if (v <= 0) return std::unexpected(Error::invalid_data(fmt::format("{} is not positive", v)));
  return v;
}

Result<void> check(bool good) {
  if (!good) return std::unexpected(Error::execution("check failed"));
  return ok();
}

// Both forms of LK_TRY in one function: the first yields the int, the second yields nothing and
// only matters when it fails.
Result<int> twice(int v, bool good) {
  // On failure this returns from twice() at once, so check() is not called.
  const int x = LK_TRY(parse_positive(v));
  // The macro returns only the std::unexpected<Error>, which is why a failed Result<void> can
  // leave a function that returns Result<int>.
  LK_TRY(check(good));
  return 2 * x;
}

// 4 passes both steps and doubles to 8; -1 stops at parse_positive; 4 with a false flag gets past
// it and stops at check. Comparing a Result with 8 is false when it holds an error, whereas
// error() may be called only on a Result that does hold one.
TEST(Error, TryReturnsTheFirstError) {
  EXPECT_EQ(twice(4, true), 8);
  EXPECT_EQ(twice(-1, true).error().message(), "Invalid data: -1 is not positive");
  EXPECT_EQ(twice(4, false).error().message(), "Execution error: check failed");
}

// Keys must come out as declared, starting with node_id. A plain nlohmann::json object sorts its
// keys and would put constraint first.
TEST(ValidationErrorList, PrettyJsonKeepsDeclaredKeyOrder) {
  // The message holds a quote and a newline so that the output also proves the escaping.
  ValidationError other{.node_id = "n",
                        .node_type = "T",
                        .path = "p",
                        .constraint = ValidationConstraint::other("custom"),
                        .expected = "",
                        .received = "",
                        .message = "a \"quote\"\nline"};
  // An empty list is just the two brackets, with no line break between them.
  EXPECT_EQ(validation_errors_pretty_json({}), "[]");
  // Indentation is two spaces a level, and a custom constraint becomes a nested object with the
  // single key "other".
  EXPECT_EQ(validation_errors_pretty_json({other}),
            "[\n"
            "  {\n"
            "    \"node_id\": \"n\",\n"
            "    \"node_type\": \"T\",\n"
            "    \"path\": \"p\",\n"
            "    \"constraint\": {\n"
            "      \"other\": \"custom\"\n"
            "    },\n"
            "    \"expected\": \"\",\n"
            "    \"received\": \"\",\n"
            "    \"message\": \"a \\\"quote\\\"\\nline\"\n"
            "  }\n"
            "]");
  // Assigning a Kind replaces the custom constraint. A listed kind is written to JSON as a plain
  // snake_case string, while debug() gives it in CamelCase.
  other.constraint = ValidationConstraint::Kind::kAdditionalProperties;
  EXPECT_EQ(other.to_json()["constraint"], "additional_properties");
  EXPECT_EQ(other.constraint.debug(), "AdditionalProperties");
  EXPECT_EQ(ValidationConstraint::other("x").debug(), "Other(\"x\")");
}

}  // namespace
}  // namespace larkspindle::types
