#pragma once
// Helpers shared by the conversion files of the module (marshal.cc, numpy_bridge.cc,
// json_values.cc, pickle_markers.cc). Not for use outside them. Every function REQUIRES the
// interpreter lock and raises nb::python_error on failure.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/types/runtime_data.h"

namespace larkspindle::python::marshal_internal {

namespace nb = nanobind;
using types::Bytes;

nb::object getattr_or_throw(nb::handle obj, const char* name);
nb::object call0(nb::handle obj, const char* method);
// The text of a str; TypeError naming the type otherwise.
std::string str_value(nb::handle v);
// An integer through the index protocol, range-checked; raises TypeError/OverflowError.
uint64_t index_u64(nb::handle v, uint64_t max);
// Raises TypeError "Can't extract `str` to `Vec`" for a str; false otherwise.
bool is_str_like_refused(nb::handle v);
// A non-str sequence of integers 0..255. With `strict` a bad value raises; without, the answer is
// false and no exception is left pending.
bool extract_bytes(nb::handle v, Bytes& out, bool strict);
// dict lookup where a failing lookup counts as absent (an invalid object).
nb::object dict_get(nb::handle dict, const char* key);
// The same under a key string object (an interned one is hashed once, not per lookup).
nb::object dict_get(nb::handle dict, nb::handle key);

// ---- NumPy (numpy_bridge.cc) ----
// The array itself when its elements are in the machine's byte order, else a converted copy.
nb::object in_native_order(nb::handle arr);
// The C-ordered bytes of an array.
Bytes array_bytes(nb::handle arr);
std::vector<int64_t> read_strides(nb::handle arr);
// A NumPy float32/float64 array of `shape` that owns `data` (no copy).
nb::object numpy_from_bytes(Bytes&& data, const std::string& dtype,
                            const std::vector<uint64_t>& shape);
// numpy.bool_ (and numpy.bool) scalars.
bool is_numpy_bool(nb::handle obj);

// ---- pickled objects (pickle_markers.cc) ----
// The signed "__pickled__" marker of an object that has no other JSON form.
nlohmann::json pickle_object(nb::handle obj);
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace larkspindle::python::marshal_internal
