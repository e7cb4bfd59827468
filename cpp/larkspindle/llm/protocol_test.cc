// The pure pieces of the LLM layer: history window, tool lists and specs, tool dispatch,
// profiles (bodies, auth, stream events), the SSE line reader and key masking.

#include <gtest/gtest.h>

#include <cstdlib>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/json_record.h"
#include "larkspindle/base/json_writer.h"
#include "larkspindle/base/log.h"
#include "larkspindle/base/utf8.h"
#include "larkspindle/llm/api_key.h"
#include "larkspindle/llm/history.h"
#include "larkspindle/llm/provider_profile.h"
#include "larkspindle/llm/sse_reader.h"
#include "larkspindle/llm/tool_definition.h"
#include "larkspindle/llm/tool_dispatch.h"
#include "larkspindle/types/tagged_text.h"

namespace larkspindle::llm {
namespace {

using nlohmann::json;
using types::RuntimeData;

// Builds a history whose messages differ in role alone. The fixed content "x" is enough, since the
// window search reads nothing but the role.
std::vector<json> roles(std::initializer_list<const char*> rs) {
  std::vector<json> out;
  for (const char* r : rs) out.push_back({{"role", r}, {"content", "x"}});
  return out;
}

// The search counts user messages from the end. With six alternating messages and 2 turns, index 4
// is the first hit and index 2 the second, so the window starts at 2. Asking for 5 turns where two
// exist settles on the oldest user message, 0. In the third case the assistant message before the
// first user message stays outside the window, hence 1.
TEST(History, WindowKeepsTheLastTurnsWhole) {
  struct Case {
    std::vector<json> messages;
    std::size_t turns;
    std::size_t start;
  };
  const Case cases[] = {
      {roles({"user", "assistant", "user", "assistant", "user", "assistant"}), 2, 2},
      {roles({"user", "assistant", "user", "assistant"}), 5, 0},
      {roles({"assistant", "user", "tool"}), 9, 1},
      {roles({"user", "assistant"}), 0, 2},
      {{}, 3, 0},
      {roles({"assistant", "tool", "User"}), 1, 3},  // role compared exactly
  };
  for (const auto& c : cases) EXPECT_EQ(history_window_start(c.messages, c.turns), c.start);
}

// Pins how empty text is treated: a plain assistant message keeps it as "", while one with tool
// calls turns it into null. A tool result keeps an empty content as well.
TEST(History, MessageShapes) {
  EXPECT_EQ(assistant_text_message(""), (json{{"role", "assistant"}, {"content", ""}}));
  // The text is present but empty here, so this reaches the emptiness half of the builder's
  // condition rather than the absent one.
  EXPECT_EQ(assistant_tool_calls_message(std::string_view(""), json::array()),
            (json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array()}}));
  EXPECT_EQ(tool_result_message("c1", "say", ""),
            (json{{"role", "tool"}, {"tool_call_id", "c1"}, {"name", "say"}, {"content", ""}}));
}

// Fills in the same description and schema that the reading test feeds in, so a parsed spec can be
// compared as a whole. The default kind and cancelable flag match what the reader assumes when
// both are left out.
ToolSpec spec(std::string name, bool cancelable = true, ToolKind kind = ToolKind::kSideEffect) {
  return ToolSpec{std::move(name), "d", json{{"type", "object"}}, kind, cancelable};
}

// A spec can be read from an array, by position, or from an object, by member name. The
// three-element array shows that kind and cancelable are optional; the object shows that an
// unknown member such as "extra" is ignored.
TEST(ToolSpecs, ReadingDefaultsAndErrors) {
  auto three = base::read_json_value<ToolSpec>(json::array({"t", "d", {{"type", "object"}}}));
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(*three, spec("t"));
  auto full = base::read_json_value<ToolSpec>(json{{"name", "t"},
                                                   {"description", "d"},
                                                   {"parameters", 5},
                                                   {"kind", "return_value"},
                                                   {"cancelable", false},
                                                   {"extra", 1}});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->kind, ToolKind::kReturnValue);
  EXPECT_FALSE(full->cancelable);
  // The parameters are carried over as whatever JSON value was given; the reader does not insist
  // on an object.
  EXPECT_EQ(full->parameters, 5);

  struct Bad {
    json value;
    std::string error;
  };
  // The error texts are compared word for word, so rewording one in the reader means changing it
  // here. An array of two is too short because the third element, the parameters, has no default,
  // yet the message counts all 5 members. Six elements are refused too, unlike an extra member of
  // an object.
  const Bad bad[] = {
      {{{"name", "t"}, {"parameters", 1}}, "missing field `description`"},
      {{{"name", "t"}, {"description", "d"}, {"parameters", 1}, {"kind", "SideEffect"}},
       "unknown variant `SideEffect`, expected `side_effect` or `return_value`"},
      {json::array({"t", "d"}), "invalid length 2, expected struct ToolSpec with 5 elements"},
      {json::array({"t", "d", 1, "side_effect", true, 6}),
       "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& b : bad) {
    auto got = base::read_json_value<ToolSpec>(b.value);
    ASSERT_FALSE(got.has_value()) << b.value.dump();
    EXPECT_EQ(got.error().to_string(), b.error) << b.value.dump();
  }
}

// The list starts with the enabled built-ins, followed by the user's tools in the order given. A
// tool whose name is already in the list takes over that slot instead of being appended, and the
// optional filter is applied by name.
TEST(ToolSpecs, BuildToolListOrderReplacementAndFilter) {
  auto names = [](const std::vector<ToolSpec>& l) {
    std::vector<std::string> n;
    n.reserve(l.size());
    for (const auto& t : l) n.push_back(t.name);
    return n;
  };
  EXPECT_EQ(names(build_tool_list(true, true, {}, std::nullopt)),
            (std::vector<std::string>{"say", "show"}));
  ToolSpec my_say = spec("say", false);
  ToolSpec x1 = spec("x");
  ToolSpec x2 = spec("x", false);
  // Four user tools join two built-ins, but the result has four entries: "say" goes into slot 0,
  // "a" is appended as slot 2, and both "x" tools share slot 3.
  auto list = build_tool_list(true, true, {spec("a"), my_say, x1, x2}, std::nullopt);
  EXPECT_EQ(names(list), (std::vector<std::string>{"say", "show", "a", "x"}));
  EXPECT_FALSE(list[0].cancelable);  // the user's "say" replaced the built-in in place
  EXPECT_FALSE(list[3].cancelable);  // the later of two same-named tools wins
  // An empty filter lets nothing through, whereas an absent one, as in the calls above, lets
  // everything through. A filter name that matches no tool, like "nope" below, is simply ignored.
  EXPECT_TRUE(build_tool_list(true, false, {}, std::vector<std::string>{}).empty());
  EXPECT_EQ(names(build_tool_list(true, true, {}, std::vector<std::string>{"show", "nope"})),
            (std::vector<std::string>{"show"}));
  // Lookup is case-sensitive and reports a miss as a null pointer, so callers have to check the
  // result.
  EXPECT_EQ(find_tool_spec(list, "Say"), nullptr);
  // Pins the length of each built-in description in bytes, not characters. An edit to the wording
  // that changes the length has to be matched here.
  EXPECT_EQ(say_tool_spec().description.size(), 527u);
  EXPECT_EQ(show_tool_spec().description.size(), 541u);
  // Only the name, description and parameters go into the JSON; the kind and the cancelable flag
  // are left out of it.
  EXPECT_EQ(openai_tool_json(spec("t")),
            (json{{"type", "function"},
                  {"function",
                   {{"name", "t"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}}));
}

// Collects what a dispatch emits, in order. The sink captures this, so an instance has to be used
// where it was created: the sink of a copy would still append to the original's vector.
struct Dispatched {
  std::vector<RuntimeData> out;
  OutputSink sink = [this](RuntimeData v) -> types::Result<void> {
    out.push_back(std::move(v));
    return {};
  };
};

// Runs one tool call per row through the dispatcher and checks both the emitted values and the
// expected log message. The rows cover the built-in handlers, fallbacks among argument names, and
// calls that are dropped.
TEST(ToolDispatch, BuiltInBranchesAndDrops) {
  // "later" is the one return-value tool and "other" a side-effect tool without a handler, so each
  // reaches its own drop branch. "nope" and the empty name in the rows below are deliberately not
  // in this list.
  const std::vector<ToolSpec> tools = {say_tool_spec(), show_tool_spec(), spec("perform_motion"),
                                       spec("later", true, ToolKind::kReturnValue), spec("other")};
  struct Case {
    std::string name;
    std::string args;
    std::string channel;
    std::vector<RuntimeData> expected;
    std::string warning;  // a log message expected, if any
  };
  auto text = [](std::string t) { return RuntimeData::text(std::move(t)); };
  // Spoken text ends in exactly one newline: "Hello" gains one, "Hi\n" keeps its own. On "tts" it
  // is emitted once; on "ui" a tagged copy goes first and the plain text second; an empty channel
  // gives the plain text twice. An empty or non-string "text" falls through to "content" or
  // "message", and a bare JSON string is taken whole. The "show" output is tagged "ui" even when
  // the channel is "tts", and gets no newline.
  const Case cases[] = {
      {"say", R"({"text":"Hello"})", "tts", {text("Hello\n")}, ""},
      {"say", R"({"text":"Hi\n"})", "tts", {text("Hi\n")}, ""},
      {"say",
       R"({"text":"Hi"})",
       "ui",
       {text(types::encode_tagged_text("Hi\n", "ui")), text("Hi\n")},
       ""},
      {"say", R"({"text":"Hi"})", "", {text("Hi\n"), text("Hi\n")}, ""},
      {"say", R"({"text":"","content":"C"})", "tts", {text("C\n")}, ""},
      {"say", R"({"text":5,"message":"M"})", "tts", {text("M\n")}, ""},
      {"say", R"("whole")", "tts", {text("whole\n")}, ""},
      {"say",
       "{}",
       "tts",
       {},
       "[llm] `say` tool call had no recognisable text arg; nothing to synthesise"},
      {"say", "", "tts", {}, "[llm] tool call arguments did not parse as JSON; treating as empty"},
      {"show", R"({"markdown":"# T"})", "tts", {text(types::encode_tagged_text("# T", "ui"))}, ""},
      {"perform_motion",
       R"({"action":"wave"})",
       "tts",
       {RuntimeData::json({{"kind", "motion_intent"}, {"prompt", "wave"}})},
       ""},
      {"later",
       "{not json",
       "tts",
       {},
       "[llm] return_value tools require a second generation pass (not yet implemented in the "
       "streaming path); skipping"},
      {"nope", "{}", "tts", {}, "[llm] model called unregistered tool; dropping"},
      {"", "{}", "tts", {}, "[llm] tool call with no name received; dropping"},
      {"other",
       "[1",
       "tts",
       {},
       "[llm] side_effect tool dispatched; no built-in handler — dropping"},
  };
  // Each row gets its own log capture, sink and warning state, so no row depends on what an
  // earlier one left behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args + " on " + c.channel);
    base::LogCapture logs;
    Dispatched d;
    ToolCallWarnings warnings;
    // A dropped call still counts as success: unknown tools, missing names and unparseable
    // arguments are logged and return a value, not an error.
    ASSERT_TRUE(
        dispatch_tool_call(tools, {"id", c.name, c.args}, c.channel, d.sink, warnings).has_value());
    EXPECT_EQ(d.out, c.expected);
    // The message only has to appear somewhere among the records, since one dispatch may log
    // several lines. "say" with empty arguments, for instance, is expected to warn about the
    // parsing.
    if (!c.warning.empty()) {
      bool seen = false;
      for (const auto& r : logs.records()) seen = seen || r.message == c.warning;
      EXPECT_TRUE(seen);
    }
  }
}

// What the model sent shows in a log line as an error text shows it, on every line of the
// dispatch: its start, cut between characters, and its length, on one line. Arguments nested
// past the reader's limit count as unparseable.
TEST(ToolDispatch, LogLinesShowOnlyTheStartOfWhatTheModelSent) {
  std::string name(300000, 'n');
  name[1] = '\n';  // a log line stays one line
  // Well-formed brackets, 300000 bytes in all, so it is the nesting depth and not the syntax that
  // makes the reader refuse them.
  const std::string deep = std::string(150000, '[') + std::string(150000, ']');
  // Parses without trouble but holds a member that no handler looks for. That takes each built-in
  // tool past the parsing step to its own warning about a missing argument.
  const std::string unread = json{{"unread", std::string(300000, 'u')}}.dump();
  const std::string unread_head = R"({"unread":"uuu)";
  struct Case {
    std::string what;
    std::string tool;
    std::string args;
    std::string message;
    std::string field;
    std::string shown_start;  // the field's first bytes
    std::size_t length;       // the length shown after the cut
  };
  // The newline placed at index 1 of the name is expected to show as a space, which is why that
  // row's start reads "n nn". The length is that of the raw input: 300000 for the name and the
  // brackets, 300013 for the object, whose braces, quotes, colon and key add 13 bytes.
  const Case cases[] = {
      {"unregistered tool", name, "{}", "[llm] model called unregistered tool; dropping", "tool",
       "n nn", name.size()},
      {"unparseable arguments", "say", deep,
       "[llm] tool call arguments did not parse as JSON; treating as empty", "raw", "[[[[",
       deep.size()},
      {"say without text", "say", unread,
       "[llm] `say` tool call had no recognisable text arg; nothing to synthesise", "args",
       unread_head, unread.size()},
      {"show without content", "show", unread,
       "[llm] `show` tool call had no recognisable content arg", "args", unread_head,
       unread.size()},
      {"motion without prompt", "perform_motion", unread,
       "[llm] `perform_motion` tool call had no recognisable prompt arg", "args", unread_head,
       unread.size()},
      {"side effect", "other", unread,
       "[llm] side_effect tool dispatched; no built-in handler — dropping", "args", unread_head,
       unread.size()},
  };
  const std::vector<ToolSpec> tools = {say_tool_spec(), show_tool_spec(), spec("perform_motion"),
                                       spec("other")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::LogCapture logs;
    Dispatched d;
    ToolCallWarnings warnings;
    ASSERT_TRUE(
        dispatch_tool_call(tools, {"id", c.tool, c.args}, "tts", d.sink, warnings).has_value());
    // Each row ends in a drop, so nothing may reach the sink, whatever was logged.
    EXPECT_TRUE(d.out.empty());
    const auto record = logs.find(c.message);
    ASSERT_TRUE(record.has_value());
    const auto shown = record->field(c.field);
    ASSERT_TRUE(shown.has_value());
    // Rebuilds the suffix that marks a cut value, such as "... (300000 bytes in all)". Removing it
    // below leaves just the part copied from the input.
    const std::string tail = "... (" + std::to_string(c.length) + " bytes in all)";
    ASSERT_TRUE(shown->ends_with(tail)) << shown->substr(0, 100);
    const std::string head = shown->substr(0, shown->size() - tail.size());
    EXPECT_TRUE(head.starts_with(c.shown_start)) << head.substr(0, 100);
    // The copied part may be 2048 bytes at most, and the lower bound accepts a cut one byte short
    // of that.
    EXPECT_GE(head.size(), 2047u);
    EXPECT_LE(head.size(), 2048u);
    EXPECT_TRUE(base::is_valid_utf8(head));
    EXPECT_EQ(head.find('\n'), std::string::npos);
    // No field of any line carries more.
    for (const auto& r : logs.records()) {
      // Looks at all fields of all records, not just the one named in the row, so that a second
      // line cannot carry the input uncut. A cut value has at most 2048 bytes plus a suffix of
      // about 25, well under 4096, while the raw inputs are far above it.
      for (const auto& f : r.fields) EXPECT_LT(f.value.size(), 4096u) << r.message;
    }
  }
}

// On channel "ui" a "say" call normally emits twice, first tagged and then plain. The sink fails
// on the first, so a count of 1 proves that the second was not attempted and that the sink's error
// comes back to the caller.
TEST(ToolDispatch, SinkErrorStopsAtTheFirstEmission) {
  int calls = 0;
  OutputSink failing = [&](const RuntimeData&) -> types::Result<void> {
    ++calls;
    return std::unexpected(types::Error::execution("gone"));
  };
  ToolCallWarnings warnings;
  auto r = dispatch_tool_call({say_tool_spec()}, {"", "say", R"({"text":"x"})"}, "ui", failing,
                              warnings);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Execution error: gone");
  EXPECT_EQ(calls, 1);
}

// Covers the chat-completions profile from end to end: the URL, the request body, the
// authorization header, and the translation of stream chunks into deltas.
TEST(OpenAIProfile, BodyAuthAndChunks) {
  const auto& p = profile_for(ProviderKind::kOpenAI);
  // The path is appended to the base as it stands; a trailing slash in the base is kept, which
  // gives the double slash.
  EXPECT_EQ(p.chat_url("http://h/v1/"), "http://h/v1//chat/completions");
  ChatRequest r;
  r.model = "m";
  r.messages = {json{{"role", "user"}, {"content", "hi"}}};
  // 1.0 has the same value as a float and as a double, so the body compares equal. A value like
  // 0.7f would widen to about 0.69999999 and not match a literal 0.7.
  r.temperature = 1.0f;
  // JSON has no way to write NaN, so the expected body has no "top_p" member at all.
  r.top_p = std::numeric_limits<float>::quiet_NaN();
  r.tool_choice = "auto";  // left out without tools
  EXPECT_EQ(
      p.build_body(r),
      (json{{"model", "m"}, {"messages", r.messages}, {"stream", true}, {"temperature", 1.0}}));
  base::HttpRequest req;
  // An empty key adds no header, so servers that need no key get no bare "Bearer". The same
  // request is used again below, and the single header found there comes from the second call
  // alone.
  p.apply_auth(req, "");
  EXPECT_TRUE(req.headers.empty());
  p.apply_auth(req, "k");
  EXPECT_EQ(req.headers, (base::HttpHeaders{{"Authorization", "Bearer k"}}));

  // The deltas come out in a fixed order, reasoning, then content, then tool calls, although the
  // payload lists the content first. Only the first choice is read, so "second choice" yields
  // nothing and the total is four.
  auto deltas = p.parse_stream_chunk(json::parse(
      R"({"choices":[{"delta":{"content":"c","reasoning_content":"r","tool_calls":[
         {"id":"i","function":{"name":"say","arguments":""}},{"index":2,"function":{"arguments":"{"}}]}},
         {"delta":{"content":"second choice"}}]})"));
  ASSERT_EQ(deltas.size(), 4u);
  EXPECT_EQ(deltas[0], StreamDelta::reasoning("r"));
  EXPECT_EQ(deltas[1], StreamDelta::content("c"));
  // The first tool call carries no index and is read as 0; the second states its own, 2.
  EXPECT_EQ(deltas[2].index, 0u);
  EXPECT_EQ(deltas[2].id, "i");
  EXPECT_EQ(deltas[2].name, "say");
  // Present but empty arguments stay an empty string, while the missing name of the next call is
  // nullopt. Consumers can thus tell an empty fragment from an absent member.
  EXPECT_EQ(deltas[2].arguments, "");
  EXPECT_EQ(deltas[3].index, 2u);
  EXPECT_EQ(deltas[3].name, std::nullopt);
  // Empty content produces no delta, unlike the empty tool arguments above.
  EXPECT_TRUE(
      p.parse_stream_chunk(json::parse(R"({"choices":[{"delta":{"content":""}}]})")).empty());
  // A payload that is not an object gives an empty list rather than an exception.
  EXPECT_TRUE(p.parse_stream_chunk(json::parse(R"([1,2])")).empty());
  // The closing chunk: what its delta carries, then the reply counts as finished. A null reason
  // (every chunk before the last) is none.
  EXPECT_EQ(p.parse_stream_chunk(
                json::parse(R"({"choices":[{"delta":{"content":"z"},"finish_reason":"stop"}]})")),
            (std::vector<StreamDelta>{StreamDelta::content("z"), StreamDelta::finished()}));
  // This choice has no "delta" member at all, and the finish reason alone is enough for the
  // finished delta.
  EXPECT_EQ(p.parse_stream_chunk(json::parse(R"({"choices":[{"finish_reason":"length"}]})")),
            std::vector<StreamDelta>{StreamDelta::finished()});
  EXPECT_TRUE(
      p.parse_stream_chunk(json::parse(R"({"choices":[{"delta":{},"finish_reason":null}]})"))
          .empty());
}

// Feeds a chat-completions history to the other profile and compares the whole translated body,
// then checks its defaults, headers, reply text and stream events.
TEST(AnthropicProfile, TranslatesTheConversation) {
  const auto& p = profile_for(ProviderKind::kAnthropic);
  ChatRequest r;
  r.model = "claude";
  // The first system message moves to the body's "system" field and the second is dropped. A tool
  // result opens a user message, and a user message right after it joins the same one, as c1 and
  // U2 do. The result for c2 comes after a user message instead, and starts a message of its own.
  r.messages = {
      json{{"role", "system"}, {"content", "S"}},
      json{{"role", "system"}, {"content", "ignored"}},
      json{{"role", "user"}, {"content", "U1"}},
      json{{"role", "assistant"},
           {"content", nullptr},
           {"tool_calls",
            json::array({{{"id", "c1"},
                          {"type", "function"},
                          {"function", {{"name", "say"}, {"arguments", R"({"text":"t"})"}}}},
                         {{"id", "c2"},
                          {"type", "function"},
                          {"function", {{"name", "x"}, {"arguments", "not json"}}}}})}},
      json{{"role", "tool"}, {"tool_call_id", "c1"}, {"name", "say"}, {"content", ""}},
      json{{"role", "user"},
           {"content",
            json::array(
                {{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,QUJD"}}}},
                 {{"type", "image_url"}, {"image_url", {{"url", "data:image/png,raw"}}}},
                 {{"type", "image_url"}, {"image_url", {{"url", "https://x/y.png"}}}},
                 {{"type", "input_audio"}, {"input_audio", {{"data", "A"}}}},
                 {{"type", "text"}, {"text", "U2"}}})}},
      json{{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "r"}},
  };
  r.max_tokens = 256;
  // Has to exist before the body is built, because the warning about audio parts is logged during
  // that call.
  base::LogCapture logs;
  const json body = p.build_body(r);
  EXPECT_EQ(body["system"], "S");
  EXPECT_EQ(body["max_tokens"], 256);
  // Arguments that do not parse become an empty input object, as for c2. Of the three images, the
  // base64 data URL is split into media type and data, the web address is passed on as a URL
  // source, and the data URL without base64 is left out, as is the audio part.
  const json expected = json::parse(R"([
    {"role":"user","content":[{"type":"text","text":"U1"}]},
    {"role":"assistant","content":[
      {"type":"tool_use","id":"c1","name":"say","input":{"text":"t"}},
      {"type":"tool_use","id":"c2","name":"x","input":{}}]},
    {"role":"user","content":[
      {"type":"tool_result","tool_use_id":"c1","content":""},
      {"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}},
      {"type":"image","source":{"type":"url","url":"https://x/y.png"}},
      {"type":"text","text":"U2"}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"c2","content":"r"}]}])");
  EXPECT_EQ(body["messages"], expected);
  std::size_t warnings = 0;
  for (const auto& rec : logs.records())
    warnings += rec.message.starts_with("[anthropic] input_audio content parts") ? 1 : 0;
  // The history holds one audio part, and exactly one warning is expected for it.
  EXPECT_EQ(warnings, 1u);

  // With no limit set the body still carries "max_tokens", 4096 by default, and without a system
  // message that field is absent. Empty text and a non-text content of 3 both give an empty block
  // list, and the messages themselves stay in place.
  ChatRequest bare;
  bare.messages = {json{{"role", "assistant"}, {"content", ""}},
                   json{{"role", "user"}, {"content", 3}}};
  const json b = p.build_body(bare);
  EXPECT_EQ(b["max_tokens"], 4096);
  EXPECT_FALSE(b.contains("system"));
  EXPECT_EQ(b["messages"],
            json::parse(R"([{"role":"assistant","content":[]},{"role":"user","content":[]}])"));

  base::HttpRequest req;
  // The key goes into its own header without a "Bearer" prefix, and a version header is sent along
  // with it.
  p.apply_auth(req, "k");
  EXPECT_EQ(req.headers,
            (base::HttpHeaders{{"anthropic-version", "2023-06-01"}, {"x-api-key", "k"}}));
  // Text blocks are joined with no separator, and the tool-use block between them is skipped.
  EXPECT_EQ(
      p.single_response_text(json::parse(
          R"({"content":[{"type":"text","text":"A"},{"type":"tool_use"},{"type":"text","text":"B"}]})")),
      "AB");

  // A tool call arrives in pieces here: the block start brings index, id and name but no
  // arguments, and later events with the same index bring the argument text. That is why the
  // arguments are nullopt in the first and "" in the second.
  auto start = p.parse_stream_chunk(json::parse(
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"say"}})"));
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].index, 1u);
  EXPECT_EQ(start[0].name, "say");
  EXPECT_EQ(start[0].arguments, std::nullopt);
  auto frag = p.parse_stream_chunk(json::parse(
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})"));
  ASSERT_EQ(frag.size(), 1u);
  EXPECT_EQ(frag[0].arguments, "");
  // The start of a text block holds nothing to pass on, so it yields no delta.
  EXPECT_TRUE(p.parse_stream_chunk(
                   json::parse(R"({"type":"content_block_start","content_block":{"type":"text"}})"))
                  .empty());
  EXPECT_EQ(p.parse_stream_chunk(json::parse(R"({"type":"message_stop"})")),
            std::vector<StreamDelta>{StreamDelta::done()});
}

// A provider's report of a failure inside a stream, in each profile's shape, is an error delta
// with the provider's type and message; shapes that only look alike are not. The same report as
// the whole body of a single response reads the same.
TEST(ProviderProfiles, ErrorsInsideAStream) {
  const auto& openai = profile_for(ProviderKind::kOpenAI);
  const auto& anthropic = profile_for(ProviderKind::kAnthropic);
  // The profile is held by reference, so the table relies on profile_for returning an object that
  // outlives it.
  struct Case {
    const ProviderProfile& profile;
    const char* payload;
    std::vector<StreamDelta> expected;
  };
  const Case cases[] = {
      {openai,
       R"({"error":{"object":"error","message":"out of memory","type":"InternalServerError","code":500}})",
       {StreamDelta::error("InternalServerError", "out of memory")}},
      // No type: the code stands for it, a number as its digits.
      {openai, R"({"error":{"message":"busy","code":503}})", {StreamDelta::error("503", "busy")}},
      {openai,
       R"({"error":{"message":"busy","code":"rate_limited"}})",
       {StreamDelta::error("rate_limited", "busy")}},
      // No message: the whole object is shown.
      {openai, R"({"error":{"type":"x"}})", {StreamDelta::error("x", R"({"type":"x"})")}},
      {openai, R"({"error":"model crashed"})", {StreamDelta::error("", "model crashed")}},
      // An error member that is neither text nor an object is no report; the choices count.
      {openai,
       R"({"error":null,"choices":[{"delta":{"content":"a"}}]})",
       {StreamDelta::content("a")}},
      {anthropic,
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       {StreamDelta::error("overloaded_error", "Overloaded")}},
      {anthropic, R"({"type":"error"})", {StreamDelta::error("", R"({"type":"error"})")}},
      // A typed event or reply other than "error" is no report, whatever else it carries ...
      {anthropic, R"({"type":"ping","error":{"message":"no"}})", {}},
      {anthropic,
       R"({"type":"message","content":[{"type":"text","text":"hi"}],"error":{"message":"no"}})",
       {}},
      // ... but a payload without a type, neither reply nor event, that carries an error (as
      // gateways answer) is the provider's report.
      {anthropic,
       R"({"error":{"type":"overloaded_error","message":"Overloaded"}})",
       {StreamDelta::error("overloaded_error", "Overloaded")}},
      {anthropic, R"({"error":"model crashed"})", {StreamDelta::error("", "model crashed")}},
      {anthropic, R"({"error":null})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const json payload = json::parse(c.payload);
    // Each payload goes through both readers, the one for stream chunks and the one for whole
    // bodies, so the two cannot drift apart on what counts as an error.
    EXPECT_EQ(c.profile.parse_stream_chunk(payload), c.expected);
    // Derives the second expectation from the first: a lone error delta must come back from the
    // single-response reader too, and otherwise nullopt is expected. The row with a null error and
    // content "a" yields a content delta, hence nullopt.
    const bool reports_error =
        c.expected.size() == 1 && c.expected[0].type == StreamDelta::Type::kError;
    EXPECT_EQ(c.profile.single_response_error(payload),
              reports_error ? std::optional<StreamDelta>(c.expected[0]) : std::nullopt);
  }
  // Whole replies, empty ones included, are no error reports.
  EXPECT_EQ(openai.single_response_error(json::parse(
                R"({"choices":[{"finish_reason":"content_filter","message":{"content":null}}]})")),
            std::nullopt);
  // An empty block list with a refusal as stop reason is still a reply, because its type is
  // "message".
  EXPECT_EQ(anthropic.single_response_error(
                json::parse(R"({"type":"message","content":[],"stop_reason":"refusal"})")),
            std::nullopt);
}

// Stored tool-call arguments become the "input" of a tool-use block: whatever a model streamed,
// the body is built and written without exhausting the stack, and arguments past the reader's
// nesting limit count as unparseable.
TEST(AnthropicProfile, ToolUseInputFromArbitraryArguments) {
  const std::string deep = std::string(150000, '[') + std::string(150000, ']');
  // A hundred levels lie within the reader's limit, so this input must survive, in contrast to the
  // one above.
  const std::string ok_depth = std::string(100, '[') + std::string(100, ']');
  // An empty string is not valid JSON and gives an empty object, just like "not json". Deep
  // nesting is refused inside an object member as well as at the top. The hundred-level array is
  // kept as an array and is not replaced by an object.
  const struct {
    std::string arguments;
    std::optional<json> input;  // none: the parsed arguments themselves
  } cases[] = {
      {deep, json::object()},       {R"({"a":)" + deep + "}", json::object()},
      {"not json", json::object()}, {"", json::object()},
      {ok_depth, std::nullopt},     {R"({"text":"t"})", json{{"text", "t"}}},
  };
  for (const auto& c : cases) {
    ChatRequest r;
    r.messages = {
        json{{"role", "assistant"},
             {"content", nullptr},
             {"tool_calls",
              json::array({{{"id", "c"},
                            {"type", "function"},
                            {"function", {{"name", "say"}, {"arguments", c.arguments}}}}})}},
        json{{"role", "user"}, {"content", "next"}}};
    const json body = profile_for(ProviderKind::kAnthropic).build_body(r);
    // Null content adds no text block, so the tool use is block 0 of the first message. The body
    // is const, and operator[] on a const json requires the key to exist.
    const json& input = body["messages"][0]["content"][0]["input"];
    if (c.input) {
      EXPECT_EQ(input, *c.input) << c.arguments.substr(0, 20);
    } else {
      // Compares the written text, which works because the arguments contain no whitespace and
      // come back byte for byte.
      EXPECT_EQ(base::json_to_string(input), c.arguments);
    }
    EXPECT_FALSE(base::json_to_string(body).empty());
  }
}

// A kind can be given as a plain string or as an object with the name as its key and null as its
// value. The spelling has to match exactly: "openai" fails for lack of underscores, "Anthropic"
// for its capital.
TEST(ProviderKindJson, OnlyTheTwoNames) {
  EXPECT_EQ(*base::read_json_value<ProviderKind>(json("anthropic")), ProviderKind::kAnthropic);
  EXPECT_EQ(*base::read_json_value<ProviderKind>(json{{"open_a_i", nullptr}}),
            ProviderKind::kOpenAI);
  for (const char* bad : {"openai", "OpenAI", "Anthropic"}) {
    auto got = base::read_json_value<ProviderKind>(json(bad));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(),
              fmt::format("unknown variant `{}`, expected `open_a_i` or `anthropic`", bad));
  }
}

// Feeds one stream in three pieces, cut in the middle of a field name and in the middle of a
// character, and drains the reader after each piece.
TEST(SseReader, CutsLinesAcrossChunksAndSkipsWhatIsNotData) {
  // The argument caps how much an unfinished line may hold, 64 bytes here; the last feed below
  // goes past it.
  SseDataReader r(64);
  std::vector<std::string> got;
  auto drain = [&] {
    while (auto p = r.next_data()) got.push_back(*p);
  };
  // A line counts as data only with the space after "data:", so the "nospace" line is skipped
  // along with the comment, the event and the blank line. The closing "da" stays buffered until
  // the next piece completes it.
  ASSERT_TRUE(r.feed("data: {\"a\":1}\r\n\r\n: comment\nevent: x\ndata:{\"nospace\":1}\nda"));
  drain();
  // Ends on the first byte of a two-byte UTF-8 character whose second byte opens the next piece.
  // Text can therefore be checked only once a line is complete.
  ASSERT_TRUE(r.feed("ta: h\xC3"));
  drain();
  // The line with invalid UTF-8 is passed over without failing the feed. The last data line has no
  // newline yet, so it is not delivered and is missing from the expected list.
  ASSERT_TRUE(r.feed("\xA9llo\n\xFF\xFE bad utf8\ndata: tail-without-newline"));
  drain();
  EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "h\xC3\xA9llo"}));
  EXPECT_FALSE(r.feed(std::string(100, 'x')));  // an endless line is refused, not buffered
  // Surrounding spaces are ignored, but the marker must otherwise be the entire payload.
  EXPECT_TRUE(is_done_payload("  [DONE] "));
  EXPECT_FALSE(is_done_payload("[DONE]x"));
}

// Covers how a key is shown, where it is taken from, and which hosts count as a provider's own.
TEST(ApiKeys, MaskingAndResolution) {
  EXPECT_EQ(mask_api_key(std::nullopt), "(none)");
  EXPECT_EQ(mask_api_key("sk-short"), "****");
  // A key of this length is hidden entirely, since four visible characters would give away a good
  // part of it. The next one has 23 bytes and shows its last four.
  EXPECT_EQ(mask_api_key("sk-0123456789abcdef"), "****");  // 19 bytes
  EXPECT_EQ(mask_api_key("sk-0123456789abcdefWXYZ"), "****WXYZ");
  // Replaces each occurrence of the key, not just the first.
  EXPECT_EQ(redact_key("bad key sk-abc in sk-abc", "sk-abc"), "bad key **** in ****");

  // Changes the environment of the whole test process, and the last argument overwrites a value
  // already set. The checks up to unsetenv depend on it.
  setenv("OPENAI_API_KEY", "env-key", 1);
  auto openai = resolve_api_key(std::nullopt, ProviderKind::kOpenAI);
  ASSERT_TRUE(openai.has_value());
  EXPECT_EQ(openai->value, "env-key");
  EXPECT_TRUE(openai->from_environment);
  // The OpenAI variable does not serve the other provider, while a key passed in explicitly, as
  // below, is used as given.
  EXPECT_FALSE(resolve_api_key(std::nullopt, ProviderKind::kAnthropic).has_value());
  EXPECT_EQ(resolve_api_key(std::string("own"), ProviderKind::kAnthropic)->value, "own");
  unsetenv("OPENAI_API_KEY");
  // An empty configured key counts as no key; with the variable removed there is nothing left to
  // fall back on.
  EXPECT_FALSE(resolve_api_key(std::string(""), ProviderKind::kOpenAI).has_value());

  // The host is compared without regard to case, and neither the port nor the path matters. The
  // whole host has to match: one that merely begins with the provider's name, as in the last
  // check, is a different host.
  EXPECT_TRUE(is_default_host("https://API.openai.com:443/v2", ProviderKind::kOpenAI));
  EXPECT_FALSE(is_default_host("http://127.0.0.1:8080/v1", ProviderKind::kOpenAI));
  EXPECT_FALSE(is_default_host("https://api.openai.com.evil.test/v1", ProviderKind::kOpenAI));
}

}  // namespace
}  // namespace larkspindle::llm
