#include "larkspindle/llm/chat_backend.h"

#include <fmt/format.h>

#include <set>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/json_writer.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/text.h"
#include "larkspindle/base/time.h"
#include "larkspindle/control/session_control_bus.h"
#include "larkspindle/llm/api_key.h"
#include "larkspindle/llm/history.h"
#include "larkspindle/llm/log_targets.h"
#include "larkspindle/llm/provider_text.h"
#include "larkspindle/llm/sse_reader.h"
#include "larkspindle/node/node_failure.h"
#include "larkspindle/types/tagged_text.h"

namespace larkspindle::llm {
namespace {

using nlohmann::json;
using types::Error;
using types::Result;
using types::RuntimeData;

struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

RuntimeData tagged(std::string_view text, std::string_view channel) {
  return RuntimeData::text(types::encode_tagged_text(text, channel));
}

std::optional<std::string_view> key_of(const ChatTurnConfig& c) {
  if (!c.api_key) return std::nullopt;
  return std::string_view(*c.api_key);
}

Error reply_too_large(std::size_t limit) {
  return Error::execution(fmt::format("LLM reply exceeds the limit of {} bytes", limit));
}

// What one more tool-call entry costs against the reply limit, beyond its text: fragments that
// only name a new index must not grow the accumulator for free.
constexpr std::size_t kToolCallEntryCost = 64;

// Bytes of the provider's error type shown (an identifier such as "overloaded_error").
constexpr std::size_t kErrorTypeBytes = 64;

// Bytes of a body kept for its excerpt: the excerpt's, and a key's length more, so that a key
// the excerpt's end would cut is recognised and left out.
std::size_t excerpt_bytes(const ChatTurnConfig& c) {
  return kProviderTextBytes + (c.api_key ? c.api_key->size() : 0);
}

// The media type of a Content-Type value ("text/event-stream; charset=utf-8" gives
// "text/event-stream").
std::string media_type(std::string_view content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  return base::ascii_lower(base::trim_ascii(content_type, " \t"));
}

// Bytes of a dropped stream line shown in its warning, and how many such warnings one turn
// logs (a server that sends nothing but oddities must not flood the log).
constexpr std::size_t kDroppedLineExcerptBytes = 120;
constexpr std::size_t kDroppedLineWarnings = 5;

// What was read of a body: its first bytes (the excerpt's and a key's length more, see
// provider_text), how many bytes arrived, and whether that is all of it.
struct BodyStart {
  std::string head;
  std::size_t bytes = 0;
  bool whole = true;
};

// A body for an error text: as provider_text shows it, "<empty body>" for an empty one and
// "<no body>" for one that broke off before its first byte.
std::string body_text(const BodyStart& body, std::optional<std::string_view> key) {
  if (body.bytes == 0) return body.whole ? "<empty body>" : "<no body>";
  return provider_text(body.head, body.bytes, body.whole, key);
}

// Reads a body to its end, keeping only its first `keep` bytes and counting the rest: an error
// body is shown in part however large it is. Stops, and cancels the transfer, once more than
// `limit` bytes arrived, the body falls silent for `idle`, or the transfer fails.
base::Task<BodyStart> read_body_start(base::HttpStream& response, std::size_t keep,
                                      std::size_t limit, base::Duration idle) {
  BodyStart body;
  for (;;) {
    auto waited = co_await base::timeout(idle, response.next_chunk());
    if (!waited || !*waited) {
      body.whole = false;
      break;
    }
    if (!**waited) co_return body;  // the end
    const std::string& piece = ***waited;
    if (body.head.size() < keep) body.head.append(piece, 0, keep - body.head.size());
    body.bytes += piece.size();
    if (body.bytes > limit) {
      body.whole = false;
      break;
    }
  }
  response.cancel();
  co_return body;
}

// The provider's own report of a failure, as an error answer's status would be: inside a
// stream (`where` "in stream") or as the whole body of a single response ("in response").
Error provider_error(const StreamDelta& d, std::string_view where,
                     std::optional<std::string_view> key) {
  std::string message = d.text.empty() ? std::string("<no message>") : provider_text(d.text, key);
  if (d.error_type.empty())
    return Error::execution(fmt::format("LLM API error {}: {}", where, message));
  return Error::execution(fmt::format("LLM API error {} ({}): {}", where,
                                      provider_text(d.error_type, key, kErrorTypeBytes), message));
}

Error not_an_event_stream(std::string_view why, const BodyStart& body,
                          std::optional<std::string_view> key) {
  return Error::execution(
      fmt::format("LLM reply is not an event stream ({}): {}", why, body_text(body, key)));
}

// An unstreamed 200 whose body is no reply object: why, then the body's start.
Error not_a_reply(std::string_view why, std::string_view body, const ChatTurnConfig& config) {
  const BodyStart start{std::string(body.substr(0, excerpt_bytes(config))), body.size()};
  return Error::execution(
      fmt::format("LLM JSON parse error: {}: {}", why, body_text(start, key_of(config))));
}

// The end of a reply, streamed or not: the completed tool calls are announced on the session's
// timeline, recorded with the reply text and dispatched in index order; then the end marker
// closes the reply. `marker_sent` is set once the marker went to the sink.
Result<void> finish_reply(const ChatBackend& backend, const std::string& session_id,
                          const ChatTurnConfig& config, const std::string& reply,
                          std::map<std::uint64_t, PartialToolCall>& calls, OutputSink& sink,
                          bool& marker_sent) {
  json names = json::array();
  for (const auto& [index, c] : calls)
    if (!c.name.empty()) names.push_back(c.name);
  LK_LOG(info, kChatBackendTarget, "[llm] tool calls received from model",
         base::field("provider", backend.profile().name()),
         base::field("tool_calls_received", calls.size()),
         base::field("tool_names", provider_log_text(base::json_to_string(names))));
  for (const auto& name : names)
    control::publish_timeline_event(session_id, "tool_call", name.get_ref<const std::string&>(),
                                    "llm");

  json entries = json::array();
  std::vector<json> tool_messages;
  ToolCallWarnings warnings;
  Result<void> dispatched;
  for (auto& [index, c] : calls) {
    if (c.name.empty()) continue;
    std::string id = c.id.empty() ? fmt::format("call_{}", index) : c.id;
    entries.push_back({{"id", id},
                       {"type", "function"},
                       {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
    tool_messages.push_back(tool_result_message(id, c.name, ""));
    CompletedToolCall completed{c.id, c.name, c.arguments};
    dispatched = dispatch_tool_call(config.tools, completed, config.output_channel, sink, warnings);
    if (!dispatched) break;
  }
  if (warnings.left_out() > 0) {
    LK_LOG(warn, kChatBackendTarget, "[llm] more tool-call warnings this turn were not logged",
           base::field("provider", backend.profile().name()),
           base::field("logged", ToolCallWarnings::kLogged),
           base::field("left_out", warnings.left_out()));
  }
  LK_TRY(dispatched);
  std::vector<json> records;
  if (entries.empty()) {
    if (!reply.empty()) records.push_back(assistant_text_message(reply));
  } else {
    records.push_back(assistant_tool_calls_message(
        reply.empty() ? std::nullopt : std::optional<std::string_view>(reply), std::move(entries)));
    for (auto& m : tool_messages) records.push_back(std::move(m));
  }
  backend.append_messages(session_id, std::move(records));
  marker_sent = true;
  return sink(turn_end_marker(config.output_channel));
}

}  // namespace

RuntimeData turn_end_marker(std::string_view output_channel) {
  return tagged(kTextEndMarker, output_channel);
}

void close_failed_turn(const node::NodeSink* node_sink, const Error& error,
                       std::string_view output_channel, OutputSink& sink) {
  // Inside a node call the failure goes out ahead of the marker, so a reader that stops at the
  // marker has seen its turn's error by then (the session sends no second record for it).
  if (node_sink != nullptr) (void)sink(node::node_failure_record(node_sink->node_id(), error));
  (void)sink(turn_end_marker(output_channel));
}

std::vector<json> ChatBackend::build_messages(std::string_view session_id,
                                              const ChatTurnConfig& config,
                                              const json& user_message) const {
  std::vector<json> out;
  if (config.system_prompt) out.push_back({{"role", "system"}, {"content", *config.system_prompt}});
  {
    auto sessions = history_.lock();
    if (const auto* stored = sessions.find(session_id)) {
      const std::size_t start = history_window_start(*stored, config.history_turns);
      out.insert(out.end(), stored->begin() + static_cast<std::ptrdiff_t>(start), stored->end());
    }
  }
  out.push_back(user_message);
  return out;
}

void ChatBackend::append_message(std::string_view session_id, json message) const {
  history_.lock()[session_id].push_back(std::move(message));
}

void ChatBackend::drop_unsendable(std::string_view session_id, std::size_t turns) const {
  auto sessions = history_.lock();
  auto* stored = sessions.find(session_id);
  if (stored == nullptr) return;
  const std::size_t start = history_window_start(*stored, turns);
  stored->erase(stored->begin(), stored->begin() + static_cast<std::ptrdiff_t>(start));
}

void ChatBackend::append_messages(std::string_view session_id, std::vector<json> messages) const {
  if (messages.empty()) return;
  auto sessions = history_.lock();
  auto& stored = sessions[session_id];
  for (auto& m : messages) stored.push_back(std::move(m));
}

std::vector<json> ChatBackend::history(std::string_view session_id) const {
  auto sessions = history_.lock();
  const auto* stored = sessions.find(session_id);
  return stored == nullptr ? std::vector<json>{} : *stored;
}

base::Task<Result<std::size_t>> ChatBackend::run_turn(std::string session_id, ChatTurnConfig config,
                                                      json user_message,
                                                      const node::NodeSink* node_sink,
                                                      OutputSink& sink,
                                                      std::string* reply_text) const {
  const std::string channel = config.output_channel;
  bool marker_sent = false;
  auto result =
      co_await run_turn_once(std::move(session_id), std::move(config), std::move(user_message),
                             node_sink, sink, reply_text, marker_sent);
  if (!result && !marker_sent) close_failed_turn(node_sink, result.error(), channel, sink);
  co_return result;
}

base::Task<Result<std::size_t>> ChatBackend::run_turn_once(std::string session_id,
                                                           ChatTurnConfig config, json user_message,
                                                           const node::NodeSink* node_sink,
                                                           OutputSink& sink,
                                                           std::string* reply_text,
                                                           bool& marker_sent) const {
  ChatRequest request;
  request.messages = build_messages(session_id, config, user_message);
  drop_unsendable(session_id, config.history_turns);
  append_message(session_id, std::move(user_message));
  request.max_tokens = config.max_tokens;
  request.temperature = config.temperature;
  request.top_p = config.top_p;
  request.model = config.model;
  request.tools = config.tools;
  request.tool_choice = config.tool_choice;
  request.stream = config.streaming;
  const json body = profile_.build_body(request);

  json tool_names = json::array();
  for (const auto& t : config.tools) tool_names.push_back(t.name);
  LK_LOG(info, kChatBackendTarget, "[llm] sending chat completion request",
         base::field("provider", profile_.name()), base::field("model", config.model),
         base::field("base_url", config.base_url), base::field("streaming", config.streaming),
         base::field("tool_count", config.tools.size()),
         base::field("tools", base::json_to_string(tool_names)),
         base::field("tool_choice",
                     config.tool_choice ? base::json_to_string(*config.tool_choice) : "null"));

  base::HttpRequest http(profile_.chat_url(config.base_url), "POST");
  http.headers.emplace_back("Content-Type", "application/json");
  http.body = base::json_to_string(body);
  http.timeout = options_.timeout;
  http.version = base::HttpVersion::kHttp11;
  http.max_body_bytes = options_.max_reply_bytes;
  // The credential is meant for the configured endpoint alone: a redirect (to another host,
  // port or scheme, or anywhere) is answered as the error status it is, never followed with
  // the key attached.
  http.follow_redirects = false;
  profile_.apply_auth(http, key_of(config));

  auto response = co_await base::http_stream(std::move(http));
  if (!response) {
    co_return std::unexpected(Error::execution(fmt::format(
        "LLM HTTP request failed: {}", redact_key(response.error().message, key_of(config)))));
  }
  const int status = response->status();
  if (status < 200 || status > 299) {
    const BodyStart body = co_await read_body_start(
        *response, excerpt_bytes(config), options_.max_reply_bytes, options_.idle_timeout);
    co_return std::unexpected(Error::execution(fmt::format(
        "LLM API error {}: {}", base::http_status_text(status),
        body.bytes == 0 && body.whole ? std::string() : body_text(body, key_of(config)))));
  }

  std::string local_reply;
  std::string& reply = reply_text != nullptr ? *reply_text : local_reply;
  reply.clear();
  if (config.streaming) {
    co_return co_await stream_turn(*response, session_id, config, node_sink, sink, reply,
                                   marker_sent);
  }

  auto raw = co_await response->read_all();
  if (!raw) {
    co_return std::unexpected(Error::execution(fmt::format(
        "LLM HTTP request failed: {}", redact_key(raw.error().message, key_of(config)))));
  }
  // A body that is no JSON (an HTML page) or JSON but no object is not a reply at all: an error,
  // not an empty answer, that shows what answered, as a streamed turn's does.
  auto parsed = base::parse_json(*raw);
  if (!parsed) {
    co_return std::unexpected(not_a_reply(parsed.error().to_string(), *raw, config));
  }
  if (!parsed->is_object()) {
    co_return std::unexpected(not_a_reply(
        fmt::format("expected a JSON object, got {}", parsed->type_name()), *raw, config));
  }
  // A 200 can still carry the provider's error report instead of a reply: it fails the turn as
  // the same report inside a stream does, rather than pass for an empty answer.
  if (auto failure = profile_.single_response_error(*parsed)) {
    co_return std::unexpected(provider_error(*failure, "in response", key_of(config)));
  }
  std::string text = profile_.single_response_text(*parsed);
  std::map<std::uint64_t, PartialToolCall> calls;
  for (StreamDelta& d : profile_.single_response_tool_calls(*parsed)) {
    PartialToolCall& entry = calls[d.index];
    if (d.id) entry.id = std::move(*d.id);
    if (d.name) entry.name = std::move(*d.name);
    if (d.arguments) entry.arguments += *d.arguments;
  }
  // A reply with neither text nor tool calls (content null with finish_reason "content_filter",
  // an empty choice list) is an empty answer, not a failure: nothing is recorded, but the turn
  // still ends with its marker, as an empty streamed reply does, so its reader stops waiting.
  reply = text;
  std::size_t pieces = 0;
  if (!text.empty()) {
    LK_CO_TRY(sink(tagged(text, config.output_channel)));
    pieces = 1;
  }
  LK_CO_TRY(finish_reply(*this, session_id, config, reply, calls, sink, marker_sent));
  LK_LOG(info, kChatBackendTarget, "[llm] non-streaming response complete",
         base::field("provider", profile_.name()), base::field("chars", text.size()));
  co_return pieces;
}

base::Task<Result<std::size_t>> ChatBackend::stream_turn(base::HttpStream& response,
                                                         const std::string& session_id,
                                                         const ChatTurnConfig& config,
                                                         const node::NodeSink* node_sink,
                                                         OutputSink& sink, std::string& reply,
                                                         bool& marker_sent) const {
  // A body that says it is something else (an HTML error page, JSON, a file) is no reply. Its
  // start is all the error shows, so that much is all that is read: a large or slow body fails
  // the turn as soon as its excerpt is in, not once it has all come.
  if (auto type = response.header("Content-Type");
      type && media_type(*type) != "text/event-stream") {
    const BodyStart body = co_await read_body_start(response, excerpt_bytes(config),
                                                    excerpt_bytes(config), options_.idle_timeout);
    co_return std::unexpected(
        not_an_event_stream(fmt::format("Content-Type {}", *type), body, key_of(config)));
  }

  SseDataReader reader(options_.max_line_bytes);
  std::size_t pieces = 0;
  std::size_t tool_bytes = 0;
  std::size_t payloads = 0;       // "data: " lines read, "[DONE]" included
  std::size_t dropped_lines = 0;  // payloads that were not JSON
  BodyStart body;                 // the first bytes, for the error of a body without events
  bool done = false;              // the provider's end of stream: nothing after it is read
  bool finished = false;  // the provider said the reply is complete; its stream end may follow
  std::map<std::uint64_t, PartialToolCall> calls;
  std::set<std::string, std::less<>> protected_names;
  std::vector<node::ProtectGuard> guards;  // released whichever way the turn ends
  const bool emit_reasoning = config.reasoning_channel && !config.reasoning_channel->empty();

  auto apply = [&](StreamDelta& d) -> Result<void> {
    switch (d.type) {
      case StreamDelta::Type::kContent:
        reply += d.text;
        if (reply.size() + tool_bytes > options_.max_reply_bytes)
          return std::unexpected(reply_too_large(options_.max_reply_bytes));
        ++pieces;
        return sink(tagged(d.text, config.output_channel));
      case StreamDelta::Type::kReasoning:
        if (emit_reasoning) return sink(tagged(d.text, *config.reasoning_channel));
        return {};
      case StreamDelta::Type::kToolCall: {
        auto [it, added] = calls.try_emplace(d.index);
        if (added) tool_bytes += kToolCallEntryCost;
        PartialToolCall& entry = it->second;
        if (d.id) {
          tool_bytes += d.id->size();
          entry.id = std::move(*d.id);
        }
        if (d.name) {
          if (node_sink != nullptr && !protected_names.contains(*d.name)) {
            const ToolSpec* spec = find_tool_spec(config.tools, *d.name);
            if (spec != nullptr && !spec->cancelable) {
              protected_names.insert(*d.name);
              // A host without barge-in hands out a guard that holds nothing: nothing to log.
              if (node::ProtectGuard guard = node_sink->protect_from_barge_in()) {
                guards.push_back(std::move(guard));
                LK_LOG(info, kChatBackendTarget,
                       "[llm] barge suppressed for non-cancelable tool call",
                       base::field("tool", *d.name));
              }
            }
          }
          tool_bytes += d.name->size();
          entry.name = std::move(*d.name);
        }
        if (d.arguments) {
          tool_bytes += d.arguments->size();
          entry.arguments += *d.arguments;
        }
        if (reply.size() + tool_bytes > options_.max_reply_bytes)
          return std::unexpected(reply_too_large(options_.max_reply_bytes));
        return {};
      }
      case StreamDelta::Type::kDone:
        done = true;
        return {};
      case StreamDelta::Type::kFinished:
        finished = true;
        return {};
      case StreamDelta::Type::kError:
        return std::unexpected(provider_error(d, "in stream", key_of(config)));
    }
    return {};
  };

  while (!done) {
    // A healthy stream keeps sending: a silence longer than the idle limit ends the turn, as
    // does the limit on the whole request.
    auto waited = co_await base::timeout(options_.idle_timeout, response.next_chunk());
    if (!waited) {
      response.cancel();
      co_return std::unexpected(Error::execution(fmt::format(
          "LLM stream read error: no data for {} ms",
          std::chrono::duration_cast<std::chrono::milliseconds>(options_.idle_timeout).count())));
    }
    auto& chunk = *waited;
    if (!chunk) {
      co_return std::unexpected(Error::execution(fmt::format(
          "LLM stream read error: {}", redact_key(chunk.error().message, key_of(config)))));
    }
    if (!*chunk) break;  // end of body: a whole reply only if the provider said it ended
    body.bytes += (**chunk).size();
    if (payloads == 0 && body.head.size() < excerpt_bytes(config))
      body.head.append(**chunk, 0, excerpt_bytes(config) - body.head.size());
    if (!reader.feed(**chunk)) {
      co_return std::unexpected(Error::execution(
          fmt::format("LLM stream line exceeds the limit of {} bytes", options_.max_line_bytes)));
    }
    while (auto payload = reader.next_data()) {
      ++payloads;
      if (is_done_payload(*payload)) {
        done = true;
        break;
      }
      auto value = base::parse_json(*payload);
      if (!value) {
        // Dropped (servers send keep-alives and oddities), but never silently: a content piece
        // whose JSON was cut loses words of the reply, and this is how an operator learns of it.
        if (++dropped_lines <= kDroppedLineWarnings) {
          LK_LOG(warn, kChatBackendTarget, "[llm] dropping a stream line that is not JSON",
                 base::field("node", node_sink != nullptr ? node_sink->node_id() : "-"),
                 base::field("provider", profile_.name()),
                 base::field("line", provider_text(*payload, key_of(config),
                                                   kDroppedLineExcerptBytes, false)),
                 base::field("later_lines_not_logged", dropped_lines == kDroppedLineWarnings));
        }
        continue;
      }
      for (StreamDelta& d : profile_.parse_stream_chunk(*value)) LK_CO_TRY(apply(d));
    }
  }
  // A 200 whose body held not a single event (binary, compressed, cut before the first line)
  // is a failed turn, not an empty answer.
  if (payloads == 0)
    co_return std::unexpected(not_an_event_stream("no events", body, key_of(config)));
  // A body that ends before the provider's end of stream (a server that went away mid-reply and
  // closed a body without chunked framing, or ended its chunks early) is a cut reply, as a broken
  // chunked stream is: its text is not recorded as a whole assistant turn.
  if (!done && !finished) {
    co_return std::unexpected(Error::execution(
        fmt::format("LLM stream read error: the stream ended before {} (the reply is cut short)",
                    profile_.stream_end())));
  }

  LK_CO_TRY(finish_reply(*this, session_id, config, reply, calls, sink, marker_sent));
  LK_LOG(info, kChatBackendTarget, "[llm] streaming complete",
         base::field("provider", profile_.name()), base::field("tokens", pieces),
         base::field("chars", reply.size()));
  co_return pieces;
}

}  // namespace larkspindle::llm
