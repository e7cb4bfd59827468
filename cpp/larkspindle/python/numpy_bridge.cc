// NumPy arrays at the boundary: reading their description and bytes, the "__numpy__" JSON
// marker, and arrays that own runtime bytes.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <bit>
#include <limits>
#include <string>
#include <string_view>

#include "larkspindle/base/hash.h"
#include "larkspindle/base/json_record.h"
#include "larkspindle/python/boundary.h"
#include "larkspindle/python/marshal.h"
#include "larkspindle/python/marshal_internal.h"

namespace larkspindle::python::marshal_internal {

// The array itself when its elements are in the machine's byte order, else a copy converted to
// it. The runtime reads array bytes in native order (and hands them back to NumPy as native), so
// the bytes of a big-endian array on this little-endian machine would come back as other
// numbers. Arrays without a byte order (bytes, structured dtypes: "|") are taken as they are.
nb::object in_native_order(nb::handle arr) {
  constexpr char kForeign = std::endian::native == std::endian::little ? '>' : '<';
  PyObject* dtype = PyObject_GetAttrString(arr.ptr(), "dtype");
  if (dtype == nullptr) {
    PyErr_Clear();
    return nb::borrow(arr);
  }
  nb::object dt = nb::steal(dtype);
  PyObject* order = PyObject_GetAttrString(dtype, "byteorder");
  if (order == nullptr) {
    PyErr_Clear();
    return nb::borrow(arr);
  }
  nb::object o = nb::steal(order);
  const char* c = PyUnicode_Check(order) ? PyUnicode_AsUTF8AndSize(order, nullptr) : nullptr;
  if (c == nullptr) {
    PyErr_Clear();
    return nb::borrow(arr);
  }
  if (c[0] != kForeign) return nb::borrow(arr);
  try {
    return arr.attr("astype")(dt.attr("newbyteorder")("="));
  } catch (nb::python_error& e) {
    raise_type_error(fmt::format("an array of non-native byte order ('{}') cannot be converted: {}",
                                 c[0], exception_text(e)));
  }
}

// Copies the C-ordered bytes of an array: straight from its buffer when it exposes a contiguous
// one (no intermediate bytes object), else through tobytes().
Bytes array_bytes(nb::handle arr) {
  if (PyObject_CheckBuffer(arr.ptr())) {
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_C_CONTIGUOUS) == 0) {
      const auto* p = static_cast<const uint8_t*>(view.buf);
      Bytes out(p, p + view.len);
      PyBuffer_Release(&view);
      return out;
    }
    PyErr_Clear();
  }
  nb::object b = call0(arr, "tobytes");
  if (!PyBytes_Check(b.ptr())) {
    raise_type_error(fmt::format("'{}' object is not an instance of 'bytes'", py_type_name(b)));
  }
  Bytes out;
  extract_bytes(b, out, true);
  return out;
}

std::vector<int64_t> read_strides(nb::handle arr) {
  nb::object s = getattr_or_throw(arr, "strides");
  is_str_like_refused(s);
  nb::object seq = nb::steal(PySequence_Fast(s.ptr(), "strides must be a sequence"));
  if (!seq.is_valid()) throw_pending();
  std::vector<int64_t> out;
  Py_ssize_t n = PySequence_Size(seq.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(seq.ptr(), i));
    if (!item.is_valid()) throw_pending();
    nb::object idx = nb::steal(PyNumber_Index(item.ptr()));
    if (!idx.is_valid()) throw_pending();
    long long x = PyLong_AsLongLong(idx.ptr());
    if (x == -1 && PyErr_Occurred()) throw_pending();
    out.push_back(x);
  }
  return out;
}

nb::object numpy_from_bytes(Bytes&& data, const std::string& dtype,
                            const std::vector<uint64_t>& shape) {
  const std::size_t item = dtype == "float32" ? 4 : 8;
  const std::size_t n = data.size() / item;
  auto* holder = new Bytes(std::move(data));
  nb::capsule owner(holder, [](void* p) noexcept { delete static_cast<Bytes*>(p); });
  nb::object flat;
  if (item == 4) {
    flat = nb::cast(nb::ndarray<nb::numpy, float, nb::ndim<1>>(holder->data(), {n}, owner));
  } else {
    flat = nb::cast(nb::ndarray<nb::numpy, double, nb::ndim<1>>(holder->data(), {n}, owner));
  }
  nb::list dims;
  for (uint64_t d : shape) dims.append(d);
  return flat.attr("reshape")(dims);  // a view: the data is not copied again
}

bool is_numpy_bool(nb::handle obj) {
  nb::handle t = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
  std::string name = py_type_name(obj);
  if (name != "bool_" && name != "bool") return false;
  PyObject* mod = PyObject_GetAttrString(t.ptr(), "__module__");
  if (mod == nullptr) {
    PyErr_Clear();
    return false;
  }
  nb::object m = nb::steal(mod);
  const char* s = PyUnicode_Check(mod) ? PyUnicode_AsUTF8AndSize(mod, nullptr) : nullptr;
  if (s == nullptr) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(s) == "numpy";
}

}  // namespace larkspindle::python::marshal_internal

namespace larkspindle::python {

using namespace marshal_internal;  // NOLINT(google-build-using-namespace)
using Json = nlohmann::json;

// Record readers for the array marker (object or array form, serde-style texts).
inline const base::JsonRecord<NumpyArrayMeta>& json_describe(NumpyArrayMeta*) {
  static const auto record = base::JsonRecord<NumpyArrayMeta>("NumpyArrayMeta")
                                 .field("shape", &NumpyArrayMeta::shape)
                                 .field("dtype", &NumpyArrayMeta::dtype)
                                 .field("size", &NumpyArrayMeta::size)
                                 .field("c_contiguous", &NumpyArrayMeta::c_contiguous)
                                 .field("f_contiguous", &NumpyArrayMeta::f_contiguous);
  return record;
}
inline const base::JsonRecord<NumpyArrayData>& json_describe(NumpyArrayData*) {
  static const auto record = base::JsonRecord<NumpyArrayData>("NumpyArrayData")
                                 .field("meta", &NumpyArrayData::meta)
                                 .field("data", &NumpyArrayData::data);
  return record;
}

bool is_numpy_array(nb::handle obj) noexcept {
#ifndef Py_LIMITED_API
  // NumPy's own array type answers at once: asking it for __array_interface__ builds a dict.
  if (std::string_view(Py_TYPE(obj.ptr())->tp_name) == "numpy.ndarray") return true;
#endif
  // The built-in containers and scalars have none of the attributes below; asking them would
  // raise and clear an AttributeError on every frame sent as a dict.
  PyObject* o = obj.ptr();
  if (PyDict_CheckExact(o) || PyList_CheckExact(o) || PyTuple_CheckExact(o) ||
      PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || PyByteArray_CheckExact(o) ||
      PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o) || o == Py_None) {
    return false;
  }
  for (const char* name : {"shape", "dtype", "strides", "tobytes", "__array_interface__"}) {
    int has = PyObject_HasAttrString(obj.ptr(), name);  // errors count as absent
    if (PyErr_Occurred()) PyErr_Clear();
    if (has != 1) return false;
  }
  return true;
}

namespace {

// A dtype's name. NumPy builds `name` anew on every access, slowly; for the plain numeric kinds
// it is the kind's word and the width in bits ("float32", "uint8", "complex128", "bool"), read
// from `kind` and `itemsize`. Any other kind asks for `name` itself.
std::string dtype_name(nb::handle dtype) {
  const std::string kind = str_value(getattr_or_throw(dtype, "kind"));
  const char* word = nullptr;
  if (kind == "f") word = "float";
  if (kind == "i") word = "int";
  if (kind == "u") word = "uint";
  if (kind == "c") word = "complex";
  if (kind == "b") return "bool";
  if (word == nullptr) return str_value(getattr_or_throw(dtype, "name"));
  const uint64_t bytes = index_u64(getattr_or_throw(dtype, "itemsize"), UINT64_MAX / 8);
  return std::string(word) + std::to_string(bytes * 8);
}

}  // namespace

NumpyArrayMeta read_numpy_meta(nb::handle obj) {
  NumpyArrayMeta meta;
  nb::object shape = getattr_or_throw(obj, "shape");
  is_str_like_refused(shape);
  nb::object seq = nb::steal(PySequence_Fast(shape.ptr(), "shape must be a sequence"));
  if (!seq.is_valid()) throw_pending();
  Py_ssize_t n = PySequence_Size(seq.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(seq.ptr(), i));
    if (!item.is_valid()) throw_pending();
    meta.shape.push_back(index_u64(item, std::numeric_limits<uint64_t>::max()));
  }
  meta.dtype = dtype_name(getattr_or_throw(obj, "dtype"));
  meta.size = index_u64(getattr_or_throw(obj, "size"), std::numeric_limits<uint64_t>::max());
  nb::object flags = getattr_or_throw(obj, "flags");
  auto flag = [&](const char* key) {
    // NumPy's flags object answers the lower-case names as attributes (its mapping form takes
    // the upper-case ones); other array-likes may only offer the mapping.
    PyObject* attr = PyObject_GetAttrString(flags.ptr(), key);
    nb::object v;
    if (attr != nullptr) {
      v = nb::steal(attr);
    } else {
      PyErr_Clear();
      v = flags[key];
    }
    if (!PyBool_Check(v.ptr())) {
      raise_type_error(fmt::format("'{}' object is not an instance of 'bool'", py_type_name(v)));
    }
    return v.ptr() == Py_True;
  };
  meta.c_contiguous = flag("c_contiguous");
  meta.f_contiguous = flag("f_contiguous");
  return meta;
}

Json numpy_to_json(nb::handle obj) {
  NumpyArrayMeta meta = read_numpy_meta(obj);
  nb::object b = call0(in_native_order(obj), "tobytes");
  if (!PyBytes_Check(b.ptr())) {
    raise_type_error(fmt::format("'{}' object is not an instance of 'bytes'", py_type_name(b)));
  }
  Bytes raw;
  extract_bytes(b, raw, true);
  Json m = Json::object();
  m["shape"] = meta.shape;
  m["dtype"] = meta.dtype;
  m["size"] = meta.size;
  m["c_contiguous"] = meta.c_contiguous;
  m["f_contiguous"] = meta.f_contiguous;
  Json out = Json::object();
  out["__numpy__"] = true;
  out["array"] = Json{{"meta", m}, {"data", base::base64_encode(base::ByteView(raw))}};
  return out;
}

nb::object json_to_numpy(const Json& marker) {
  auto it = marker.find("array");
  if (it == marker.end()) raise_value_error("Missing 'array' field");
  auto data = base::read_json_value<NumpyArrayData>(*it);
  if (!data)
    raise_value_error(fmt::format("Failed to parse array data: {}", data.error().to_string()));
  auto raw = base::base64_decode(data->data);
  if (!raw) raise_value_error(fmt::format("Failed to decode base64: {}", raw.error()));
  nb::object np = nb::steal(PyImport_ImportModule("numpy"));
  if (!np.is_valid()) throw_pending();
  nb::bytes buf(reinterpret_cast<const char*>(raw->data()), raw->size());
  nb::list dims;
  for (uint64_t d : data->meta.shape) dims.append(d);
  return np.attr("frombuffer")(buf, data->meta.dtype).attr("reshape")(dims);
}

}  // namespace larkspindle::python
