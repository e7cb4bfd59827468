#pragma once
// Conversions between Python objects and runtime values.
//
// python_to_runtime_data / runtime_data_to_python are the only two doors values pass through at
// the Python boundary; python_to_json / json_to_python carry values that have no typed form,
// with marker objects for NumPy arrays and pickled objects inside the JSON.
//
// Pickled markers are signed: a marker written here carries "sig", an HMAC-SHA256 of the pickle
// bytes under a key private to this process (handed to the child processes the runtime spawns
// through the environment variable kPickleKeyEnv). Only markers with a valid signature are
// unpickled; any other marker stays a plain dict, since unpickling outside data can run
// arbitrary code.
//
// Every function here REQUIRES the interpreter lock and raises nb::python_error on failure.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "larkspindle/types/runtime_data.h"

namespace larkspindle::python {

namespace nb = nanobind;

inline constexpr const char* kMarshalLogTarget = "larkspindle_ffi::marshal";
inline constexpr const char* kPickleKeyEnv = "LARKSPINDLE_PICKLE_KEY";

struct NumpyArrayMeta {
  std::vector<uint64_t> shape;
  std::string dtype;
  uint64_t size = 0;
  bool c_contiguous = false;
  bool f_contiguous = false;
};

struct NumpyArrayData {
  NumpyArrayMeta meta;
  std::string data;  // base64 of the row-major bytes
};

types::RuntimeData python_to_runtime_data(nb::handle obj);
nb::object runtime_data_to_python(const types::RuntimeData& value);
// The same, taking the value over: NumPy float data is handed to the array without a copy.
nb::object runtime_data_to_python(types::RuntimeData&& value);

nlohmann::json python_to_json(nb::handle obj);
nb::object json_to_python(const nlohmann::json& value);

bool is_numpy_array(nb::handle obj) noexcept;
NumpyArrayMeta read_numpy_meta(nb::handle obj);
nlohmann::json numpy_to_json(nb::handle obj);
nb::object json_to_numpy(const nlohmann::json& marker);

// The signing key as lower-case hex, created on first use (or taken from kPickleKeyEnv when this
// process was started by one that shares its key). Child processes the runtime spawns get it as
// {kPickleKeyEnv, key}.
std::pair<std::string, std::string> pickle_key_env();
// The hex HMAC-SHA256 of `data` under the process key.
std::string pickle_signature(const std::vector<uint8_t>& data);

}  // namespace larkspindle::python
