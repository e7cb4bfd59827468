#pragma once

// The built-in node types implemented by a Python class in a child process: what the runner
// imports for each, what it takes and gives, its category and description. Data only: the
// multiprocess layer's registry of Python node types (multiprocess/python_node_registry.h)
// starts from these rows, and a node type added here is one row.

#include <string>
#include <vector>

namespace larkspindle::nodes::python {

struct PythonNodeRow {
  const char* node_type;
  const char* python_class;  // nullptr: the node type
  const char* category;
  std::vector<std::string> accepts;   // data-kind names ("audio", "text", "json", ...)
  std::vector<std::string> produces;  // the same
  bool multi_output;
  const char* description;  // nullptr: none
};

// In registration order.
std::vector<PythonNodeRow> builtin_python_node_rows();

}  // namespace larkspindle::nodes::python
