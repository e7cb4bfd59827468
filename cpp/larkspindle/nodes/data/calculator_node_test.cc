/*
 * Tests CalculatorNode and PassThroughNode by calling them directly, with no adapter or factory
 * between. The calculator tests parse JSON text into a RuntimeData, run process and compare either
 * the compact JSON of the result or the whole Error, so key order, number formatting and error
 * wording are all pinned. One test goes through process_multi, which picks a single input from a
 * port map before the calculation runs.
 */
#include "larkspindle/nodes/data/calculator_node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/json_writer.h"
#include "larkspindle/nodes/data/pass_through.h"

namespace larkspindle::nodes::data {
namespace {

using types::Error;
using types::RuntimeData;

// The third case overflows: 1e308 * 10 exceeds the range of a double and becomes infinity, hence
// the null result. In the last case 18446744073709551615 (2^64 - 1) has no exact double and rounds
// to 2^64, printed as 1.8446744073709552e19. The unknown "extra" member is dropped from the
// output.
TEST(CalculatorNode, Results) {
  struct Case {
    const char* input;
    const char* output;  // compact JSON text
  };
  const std::vector<Case> cases = {
      {R"({"operation":"add","operands":[2,3]})",
       R"({"operands":[2.0,3.0],"operation":"add","result":5.0})"},
      {R"({"operation":"subtract","operands":[-1,0.5],"extra":1})",
       R"({"operands":[-1.0,0.5],"operation":"subtract","result":-1.5})"},
      {R"({"operation":"multiply","operands":[1e308,10]})",
       R"({"operands":[1e308,10.0],"operation":"multiply","result":null})"},
      {R"({"operation":"divide","operands":[1,0.5]})",
       R"({"operands":[1.0,0.5],"operation":"divide","result":2.0})"},
      {R"({"operation":"add","operands":[18446744073709551615,0]})",
       R"({"operands":[1.8446744073709552e19,0.0],"operation":"add","result":1.8446744073709552e19})"},
  };
  CalculatorNode node("calc");
  for (const auto& c : cases) {
    auto got = node.process(RuntimeData::json(*base::parse_json(c.input)));
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().message();
    EXPECT_EQ(base::json_to_string(got->get_if<RuntimeData::Json>()->value), c.output) << c.input;
  }
}

TEST(CalculatorNode, InputChecksInOrder) {
  struct Case {
    RuntimeData input;
    std::string message;
    std::string context;
  };
  auto json = [](const char* text) { return RuntimeData::json(*base::parse_json(text)); };
  // A non-object input and a non-text operation both end in the missing-operation error, and
  // numeric text such as "1" is not converted. Operation names are case-sensitive, so "Add" is
  // unknown.
  const std::vector<Case> cases = {
      {RuntimeData::text("2+3"), "CalculatorNode expects JSON input", "Received text"},
      {json("[1]"), "Missing 'operation' field", "Expected: add, subtract, multiply, divide"},
      {json(R"({"operation":5,"operands":[1,2]})"), "Missing 'operation' field",
       "Expected: add, subtract, multiply, divide"},
      {json(R"({"operation":"add","operands":{}})"), "Missing 'operands' array",
       "Expected: [number, number]"},
      // Operands are checked before the operation name.
      {json(R"({"operation":"pow","operands":[1]})"), "Expected 2 operands, got 1",
       "Operands array must contain exactly 2 numbers"},
      {json(R"({"operation":"add","operands":["1",2]})"), "First operand must be a number",
       "Got: \"1\""},
      {json(R"({"operation":"add","operands":[1,null]})"), "Second operand must be a number",
       "Got: null"},
      {json(R"({"operation":"pow","operands":[1,2]})"), "Unknown operation: pow",
       "Supported: add, subtract, multiply, divide"},
      {json(R"({"operation":"Add","operands":[1,2]})"), "Unknown operation: Add",
       "Supported: add, subtract, multiply, divide"},
  };
  CalculatorNode node("calc");
  for (const auto& c : cases) {
    auto got = node.process(c.input);
    ASSERT_FALSE(got.has_value()) << c.message;
    // The error is built from the bare message; the "Invalid input: " prefix appears only in what
    // message() returns.
    EXPECT_EQ(got.error(), Error::invalid_input(c.message, "calc", c.context));
    EXPECT_EQ(got.error().message(), "Invalid input: " + c.message);
  }
}

TEST(CalculatorNode, DivisionByZeroIsAnExecutionError) {
  CalculatorNode node("calc");
  // Integer zero, float zero and negative zero must all be caught, since -0.0 compares equal to
  // 0.0 and would otherwise give an infinite quotient.
  for (const char* zero : {"0", "0.0", "-0.0"}) {
    auto got = node.process(RuntimeData::json(
        *base::parse_json(std::string(R"({"operation":"divide","operands":[1,)") + zero + "]}")));
    ASSERT_FALSE(got.has_value()) << zero;
    EXPECT_EQ(got.error(), Error::execution("Division by zero"));
  }
}

TEST(CalculatorNode, ProcessMultiUsesTheFirstPortAndRefusesAnEmptyMap) {
  CalculatorNode node("calc");
  node::InputMap inputs;
  // Port "b" goes in first and holds text that process would refuse, so success shows that
  // insertion order does not decide which port is used.
  inputs.emplace("b", RuntimeData::text("ignored"));
  inputs.emplace("a", RuntimeData::json({{"operation", "add"}, {"operands", {1, 1}}}));
  auto got = node.process_multi(std::move(inputs));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get_if<RuntimeData::Json>()->value["result"], 2.0);
  auto empty = node.process_multi({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), Error::execution("No input data provided"));
}

TEST(PassThroughNode, ReturnsEachInputUnchanged) {
  PassThroughNode node("p");
  for (const RuntimeData& v :
       {RuntimeData::text("x"), RuntimeData::json({{"a", 1}}), RuntimeData::binary({1, 2})}) {
    // The const v is copied into process, which leaves the original intact for the comparison
    // below.
    auto got = node.process(v);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, v);
  }
}

}  // namespace
}  // namespace larkspindle::nodes::data
