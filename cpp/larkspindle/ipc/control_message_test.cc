/*
 * Exercises the control message parser on literal texts, passed as bytes through one helper. One
 * test covers each alternative of the result and the defaults for absent or mistyped fields; the
 * other covers the error kind and text of rejected payloads.
 */
#include "larkspindle/ipc/control_message.h"

#include <gtest/gtest.h>

namespace larkspindle::ipc {
namespace {

types::Result<ControlMessage> parse(std::string_view text) {
  return parse_control_message(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(ControlMessage, EveryTextOfTheRunner) {
  EXPECT_TRUE(std::holds_alternative<ControlReady>(*parse("READY")));
  EXPECT_TRUE(std::holds_alternative<ControlUnknown>(*parse("READY ")));  // exact text only
  EXPECT_EQ(std::get<ControlDeps>(*parse("DEPS:numpy, scipy")).text, "numpy, scipy");
  struct Progress {
    const char* text;
    const char* status;
    const char* message;
  };
  // The last two rows show that a numeric status and an array payload are accepted and leave the
  // defaults in place.
  for (const Progress& c :
       {Progress{R"(PROGRESS:{"status":"ready","message":"warm"})", "ready", "warm"},
        Progress{R"(PROGRESS:{"message":"m"})", "loading", "m"},
        Progress{R"(PROGRESS:{"status":3})", "loading", ""},
        Progress{"PROGRESS:[1]", "loading", ""}}) {
    auto p = std::get<ControlProgress>(*parse(c.text));
    EXPECT_EQ(p.status, c.status) << c.text;
    EXPECT_EQ(p.message, c.message) << c.text;
  }
  auto pub =
      std::get<ControlPublish>(*parse(R"(PUBLISH:{"target":"n","port":"in","payload":[1]})"));
  EXPECT_EQ(pub.target, "n");
  EXPECT_EQ(pub.port, "in");
  EXPECT_EQ(pub.payload, nlohmann::json::array({1}));
  EXPECT_TRUE(
      std::get<ControlPublish>(*parse(R"(PUBLISH:{"target":"n","port":"p"})")).payload.is_null());
  EXPECT_EQ(std::get<ControlUnknown>(*parse("HELLO")).text, "HELLO");
}

TEST(ControlMessage, FaultsAreNamed) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The JSON syntax rows stop before the parser's own reason, so its wording is not pinned. In the
  // last row port precedes target, although the input has them reversed, because nlohmann::json
  // keeps object keys sorted.
  const Case cases[] = {
      {"PROGRESS:{", "PROGRESS: payload was not valid JSON: "},
      {"PUBLISH:nope", "PUBLISH: payload was not valid JSON: "},
      {R"(PUBLISH:{"port":"p"})", R"(PUBLISH missing/empty 'target': {"port":"p"})"},
      {R"(PUBLISH:{"target":"t","port":""})",
       R"(PUBLISH missing/empty 'port': {"port":"","target":"t"})"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // ASSERT rather than EXPECT, since error() may only be read when the result holds no value.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), types::ErrorKind::kIpcError);
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
}

}  // namespace
}  // namespace larkspindle::ipc
