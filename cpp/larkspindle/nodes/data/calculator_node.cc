/*
 * Performs one arithmetic operation on two numbers taken from a JSON message and answers with a
 * JSON object that repeats the request beside its result. process() checks the shape step by step,
 * and the first failed check returns an error, so the arithmetic sees only two valid doubles. The
 * node keeps no state between calls.
 */
#include "larkspindle/nodes/data/calculator_node.h"

#include <fmt/format.h>

#include <cmath>

#include "larkspindle/base/json_writer.h"
#include "larkspindle/node/inline_node_adapter.h"

namespace larkspindle::nodes::data {
namespace {

using types::Error;
using types::RuntimeData;

// Unsigned comes first because is_number_integer() is also true for unsigned values, and reading
// 2^64-1 as signed would give -1. Integers beyond 2^53 may be rounded. Booleans and numeric
// strings give nullopt.
std::optional<double> as_number(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return std::nullopt;
}

}  // namespace

types::Result<RuntimeData> CalculatorNode::process(RuntimeData input) const {
  auto invalid = [&](std::string message, std::string context) {
    return std::unexpected(Error::invalid_input(std::move(message), node_id_, std::move(context)));
  };
  const auto* json = input.get_if<RuntimeData::Json>();
  if (json == nullptr)
    return invalid("CalculatorNode expects JSON input",
                   fmt::format("Received {}", input.data_type()));
  const nlohmann::json& value = json->value;

  // Both point into input, which outlives them. JSON that is not an object leaves them null and is
  // reported as a missing operation.
  const nlohmann::json* operation = nullptr;
  const nlohmann::json* operands = nullptr;
  if (value.is_object()) {
    auto op = value.find("operation");
    if (op != value.end()) operation = &*op;
    auto args = value.find("operands");
    if (args != value.end()) operands = &*args;
  }
  if (operation == nullptr || !operation->is_string())
    return invalid("Missing 'operation' field", "Expected: add, subtract, multiply, divide");
  if (operands == nullptr || !operands->is_array())
    return invalid("Missing 'operands' array", "Expected: [number, number]");
  if (operands->size() != 2)
    return invalid(fmt::format("Expected 2 operands, got {}", operands->size()),
                   "Operands array must contain exactly 2 numbers");
  const std::optional<double> a = as_number((*operands)[0]);
  if (!a)
    return invalid("First operand must be a number",
                   fmt::format("Got: {}", base::json_to_string((*operands)[0])));
  const std::optional<double> b = as_number((*operands)[1]);
  if (!b)
    return invalid("Second operand must be a number",
                   fmt::format("Got: {}", base::json_to_string((*operands)[1])));

  const std::string& op = operation->get_ref<const std::string&>();
  double result = 0;
  if (op == "add") {
    result = *a + *b;
  } else if (op == "subtract") {
    result = *a - *b;
  } else if (op == "multiply") {
    result = *a * *b;
  } else if (op == "divide") {
    // Negative zero compares equal to 0.0 and is refused too.
    if (*b == 0.0) return std::unexpected(Error::execution("Division by zero"));
    result = *a / *b;
  } else {
    return invalid(fmt::format("Unknown operation: {}", op),
                   "Supported: add, subtract, multiply, divide");
  }

  nlohmann::json out = nlohmann::json::object();
  out["operands"] = nlohmann::json::array({*a, *b});
  out["operation"] = op;
  // JSON has no infinity or NaN: 1e308 times 10 overflows and yields a null result, not an error.
  out["result"] = std::isfinite(result) ? nlohmann::json(result) : nlohmann::json(nullptr);
  return RuntimeData::json(std::move(out));
}

types::Result<node::StreamingNodePtr> create_calculator(std::string node_id,
                                                        const nlohmann::json& params,
                                                        std::optional<std::string> session_id) {
  return node::make_inline_node<CalculatorNode>(std::move(node_id));
}

}  // namespace larkspindle::nodes::data
