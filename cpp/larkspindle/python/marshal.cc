#include "larkspindle/python/marshal.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <sys/random.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "larkspindle/base/hash.h"
#include "larkspindle/base/json_record.h"
#include "larkspindle/base/log.h"
#include "larkspindle/python/boundary.h"
#include "larkspindle/types/msgpack.h"

namespace larkspindle::python {

using types::Bytes;
using types::RuntimeData;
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

namespace {

// ---- small helpers ----------------------------------------------------------------------

nb::object getattr_or_throw(nb::handle obj, const char* name) {
  PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
  if (r == nullptr) throw_pending();
  return nb::steal(r);
}

nb::object call0(nb::handle obj, const char* method) {
  nb::object fn = getattr_or_throw(obj, method);
  PyObject* r = PyObject_CallNoArgs(fn.ptr());
  if (r == nullptr) throw_pending();
  return nb::steal(r);
}

std::string str_value(nb::handle v) {
  if (!PyUnicode_Check(v.ptr())) {
    raise_type_error(fmt::format("'{}' object is not an instance of 'str'", py_type_name(v)));
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &len);
  if (s == nullptr) throw_pending();
  return std::string(s, static_cast<std::size_t>(len));
}

// An integer through the index protocol, range-checked; raises TypeError/OverflowError.
uint64_t index_u64(nb::handle v, uint64_t max) {
  nb::object idx = nb::steal(PyNumber_Index(v.ptr()));
  if (!idx.is_valid()) throw_pending();
  unsigned long long x = PyLong_AsUnsignedLongLong(idx.ptr());
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
  if (x > max) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return x;
}

bool is_str_like_refused(nb::handle v) {
  if (PyUnicode_Check(v.ptr())) raise_type_error("Can't extract `str` to `Vec`");
  return false;
}

// A non-str sequence of integers 0..255. With `strict` a bad value raises; without, the answer is
// false and no exception is left pending.
bool extract_bytes(nb::handle v, Bytes& out, bool strict) {
  if (PyBytes_Check(v.ptr())) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(v.ptr(), &p, &n) != 0) throw_pending();
    out.assign(reinterpret_cast<uint8_t*>(p), reinterpret_cast<uint8_t*>(p) + n);
    return true;
  }
  if (PyByteArray_Check(v.ptr())) {
    const char* p = PyByteArray_AsString(v.ptr());
    Py_ssize_t n = PyByteArray_Size(v.ptr());
    out.assign(reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + n);
    return true;
  }
  if (PyUnicode_Check(v.ptr())) {
    if (strict) is_str_like_refused(v);
    return false;
  }
  if (!PySequence_Check(v.ptr()) || PyDict_Check(v.ptr())) {
    if (strict)
      raise_type_error(
          fmt::format("'{}' object is not an instance of 'Sequence'", py_type_name(v)));
    return false;
  }
  Py_ssize_t n = PySequence_Size(v.ptr());
  if (n < 0) {
    if (strict) throw_pending();
    PyErr_Clear();
    return false;
  }
  Bytes tmp;
  tmp.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(v.ptr(), i));
    try {
      if (!item.is_valid()) throw_pending();
      tmp.push_back(static_cast<uint8_t>(index_u64(item, 255)));
    } catch (nb::python_error&) {
      if (strict) throw;
      return false;
    }
  }
  out = std::move(tmp);
  return true;
}

// A contiguous one-dimensional float buffer (NumPy float32/float64), copied once into `out`.
bool samples_from_buffer(nb::handle v, std::vector<float>& out) {
  if (!PyObject_CheckBuffer(v.ptr()) || PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr())) {
    return false;
  }
  Py_buffer view;
  if (PyObject_GetBuffer(v.ptr(), &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    return false;
  }
  bool ok = false;
  std::string_view fmt = view.format ? view.format : "B";
  // Only native-order floats are copied as they are; the other order goes the element-wise way.
  constexpr char kNativeMark = std::endian::native == std::endian::little ? '<' : '>';
  if (!fmt.empty() && (fmt[0] == kNativeMark || fmt[0] == '=' || fmt[0] == '@')) {
    fmt.remove_prefix(1);
  }
  if (view.ndim == 1 && fmt == "f" && view.itemsize == 4) {
    out.resize(static_cast<std::size_t>(view.len) / 4);
    // An empty array may expose no buffer at all, and an empty vector has no storage: memcpy
    // must not be handed their null pointers even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), view.buf, out.size() * 4);
    ok = true;
  } else if (view.ndim == 1 && fmt == "d" && view.itemsize == 8) {
    const double* d = static_cast<const double*>(view.buf);
    out.resize(static_cast<std::size_t>(view.len) / 8);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(d[i]);
    ok = true;
  }
  PyBuffer_Release(&view);
  return ok;
}

std::vector<float> extract_samples(nb::handle v) {
  is_str_like_refused(v);
  std::vector<float> out;
  if (samples_from_buffer(v, out)) return out;
  if (!PySequence_Check(v.ptr()) || PyDict_Check(v.ptr())) {
    raise_type_error(fmt::format("'{}' object is not an instance of 'Sequence'", py_type_name(v)));
  }
  nb::object seq = nb::steal(PySequence_Fast(v.ptr(), "samples must be a sequence"));
  if (!seq.is_valid()) throw_pending();
  Py_ssize_t n = PySequence_Size(seq.ptr());
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(seq.ptr(), i));
    if (!item.is_valid()) throw_pending();
    double d = PyFloat_AsDouble(item.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw_pending();
    out[static_cast<std::size_t>(i)] = static_cast<float>(d);
  }
  return out;
}

// dict lookup where a failing lookup counts as absent.
nb::object dict_get(nb::handle dict, const char* key) {
  PyObject* r = PyDict_GetItemString(dict.ptr(), key);  // borrowed, swallows errors
  if (r == nullptr) return nb::object();
  return nb::borrow(r);
}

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

// ---- the pickle signing key -------------------------------------------------------------

std::array<uint8_t, 32>& signing_key() {
  static std::array<uint8_t, 32> key = [] {
    std::array<uint8_t, 32> k{};
    if (const char* env = std::getenv(kPickleKeyEnv)) {
      auto decoded = base::hex_decode(env);
      if (decoded && decoded->size() == k.size()) {
        std::copy(decoded->begin(), decoded->end(), k.begin());
        return k;
      }
    }
    std::size_t got = 0;
    while (got < k.size()) {
      ssize_t n = getrandom(k.data() + got, k.size() - got, 0);
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    return k;
  }();
  return key;
}

base::Sha256Digest hmac_sha256(base::ByteView key, base::ByteView data) {
  std::array<uint8_t, 64> block{};
  std::copy(key.begin(), key.end(), block.begin());  // key is 32 bytes: no pre-hash needed
  std::vector<uint8_t> inner(64 + data.size());
  for (int i = 0; i < 64; ++i) inner[i] = block[i] ^ 0x36;
  std::copy(data.begin(), data.end(), inner.begin() + 64);
  auto ih = base::sha256(base::ByteView(inner));
  std::vector<uint8_t> outer(64 + ih.size());
  for (int i = 0; i < 64; ++i) outer[i] = block[i] ^ 0x5c;
  std::copy(ih.begin(), ih.end(), outer.begin() + 64);
  return base::sha256(base::ByteView(outer));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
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

Json pickle_object(nb::handle obj) {
  std::string tname = py_type_name(obj);
  LK_LOG(info, kMarshalLogTarget, "Complex Python object encountered: {}", tname);
  LK_LOG(info, kMarshalLogTarget, "No cache available, attempting to pickle {}", tname);
  nb::object dumped;
  PyObject* cp = PyImport_ImportModule("cloudpickle");
  if (cp != nullptr) {
    nb::object mod = nb::steal(cp);
    LK_LOG(info, kMarshalLogTarget, "Using cloudpickle for serialization of {}", tname);
    try {
      dumped = getattr_or_throw(mod, "dumps")(obj);
    } catch (nb::python_error& e) {
      LK_LOG(error, kMarshalLogTarget, "CloudPickle failed for {}: {}", tname, e.what());
      throw;
    }
  } else {
    PyErr_Clear();
    LK_LOG(info, kMarshalLogTarget, "cloudpickle not available, using standard pickle");
    nb::object mod = nb::steal(PyImport_ImportModule("pickle"));
    if (!mod.is_valid()) throw_pending();
    dumped = getattr_or_throw(mod, "dumps")(obj);
  }
  if (!PyBytes_Check(dumped.ptr())) {
    raise_type_error(
        fmt::format("'{}' object is not an instance of 'bytes'", py_type_name(dumped)));
  }
  Bytes raw;
  extract_bytes(dumped, raw, true);
  Json out = Json::object();
  out["__pickled__"] = true;
  out["data"] = base::base64_encode(base::ByteView(raw));
  out["sig"] = pickle_signature(raw);
  out["type"] = tname;
  LK_LOG(info, kMarshalLogTarget, "Successfully pickled object of type: {}", tname);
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

template <class Value>
nb::object to_python_impl(Value&& value) {
  using types::DataKind;
  nb::dict d;
  auto& v = value.variant();
  switch (value.kind()) {
    case DataKind::kAudio: {
      const auto& a = std::get<RuntimeData::Audio>(v);
      auto s = a.samples.as_slice();
      nb::list samples;
      for (float f : s) {
        PyObject* x = PyFloat_FromDouble(static_cast<double>(f));
        if (x == nullptr) throw_pending();
        samples.append(nb::steal(x));
      }
      d["type"] = "audio";
      d["samples"] = samples;
      d["sample_rate"] = a.sample_rate;
      d["channels"] = a.channels;
      return d;
    }
    case DataKind::kVideo:
      d["type"] = "video";
      d["note"] = "Video data not fully supported in FFI yet";
      return d;
    case DataKind::kImage: {
      const auto& im = std::get<RuntimeData::Image>(v);
      d["type"] = "image";
      d["data"] = nb::bytes(reinterpret_cast<const char*>(im.data.data()), im.data.size());
      d["width"] = im.width;
      d["height"] = im.height;
      if (auto mime = im.format.mime_type()) d["mime_type"] = std::string(*mime);
      return d;
    }
    case DataKind::kTensor:
      d["type"] = "tensor";
      d["note"] = "Tensor data not fully supported in FFI yet";
      return d;
    case DataKind::kNumpy: {
      auto& np = std::get<RuntimeData::Numpy>(v);
      if (np.dtype == "float32" || np.dtype == "float64") {
        if constexpr (std::is_const_v<std::remove_reference_t<Value>>) {
          Bytes copy = np.data;
          return numpy_from_bytes(std::move(copy), np.dtype, np.shape);
        } else {
          return numpy_from_bytes(std::move(np.data), np.dtype, np.shape);
        }
      }
      nb::list shape;
      for (uint64_t x : np.shape) shape.append(x);
      d["type"] = "numpy";
      d["shape"] = shape;
      d["dtype"] = np.dtype;
      d["note"] = fmt::format("Dtype {} not yet supported in FFI", np.dtype);
      return d;
    }
    case DataKind::kJson:
      d["type"] = "json";
      d["value"] = json_to_python(std::get<RuntimeData::Json>(v).value);
      return d;
    case DataKind::kText: {
      const auto& t = std::get<RuntimeData::Text>(v).text;
      PyObject* s = PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "replace");
      if (s == nullptr) throw_pending();
      return nb::steal(s);
    }
    case DataKind::kBinary: {
      const auto& b = std::get<RuntimeData::Binary>(v).data;
      return nb::bytes(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case DataKind::kControlMessage:
      d["type"] = "control_message";
      d["note"] = "Control message data not fully supported in FFI yet";
      return d;
    case DataKind::kFile: {
      const auto& f = std::get<RuntimeData::File>(v);
      d["type"] = "file";
      d["path"] = f.path;
      if (f.filename) d["filename"] = *f.filename;
      if (f.mime_type) d["mime_type"] = *f.mime_type;
      if (f.size) d["size"] = *f.size;
      if (f.offset) d["offset"] = *f.offset;
      if (f.length) d["length"] = *f.length;
      if (f.stream_id) d["stream_id"] = *f.stream_id;
      return d;
    }
  }
  return nb::none();
}

}  // namespace

// ---- public: signing ---------------------------------------------------------------------

std::pair<std::string, std::string> pickle_key_env() {
  auto& k = signing_key();
  return {kPickleKeyEnv, base::hex_encode(base::ByteView(k))};
}

std::string pickle_signature(const std::vector<uint8_t>& data) {
  auto& k = signing_key();
  return base::hex_encode(base::ByteView(hmac_sha256(base::ByteView(k), base::ByteView(data))));
}

// ---- public: NumPy bridge ----------------------------------------------------------------

bool is_numpy_array(nb::handle obj) noexcept {
  for (const char* name : {"shape", "dtype", "strides", "tobytes", "__array_interface__"}) {
    int has = PyObject_HasAttrString(obj.ptr(), name);  // errors count as absent
    if (PyErr_Occurred()) PyErr_Clear();
    if (has != 1) return false;
  }
  return true;
}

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
  meta.dtype = str_value(getattr_or_throw(getattr_or_throw(obj, "dtype"), "name"));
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

// ---- public: JSON ------------------------------------------------------------------------

namespace {

// The lists, tuples and dicts being converted, outermost first. Converting recurses once per
// level, so a value nested tens of thousands of levels deep would overflow the C stack, and a
// list or dict that contains itself would recurse for ever: both are refused with ValueError.
// The bound is the nesting a Json value may have in the runtime's own value form (what the
// MessagePack reader accepts for a Json payload), so every value converted here can also travel.
class Nesting {
 public:
  static constexpr std::size_t kMaxDepth = types::kMsgpackDepthLimit - 1;

  class Level {
   public:
    Level(Nesting& n, PyObject* container) : n_(n) {
      if (n_.open_.size() >= kMaxDepth) {
        raise_value_error(fmt::format(
            "Python value nested too deeply: more than {} levels of lists, tuples and dicts",
            kMaxDepth));
      }
      for (PyObject* outer : n_.open_) {
        if (outer == container) {
          raise_value_error(fmt::format(
              "Python value contains itself: a {} holds a reference to a container that "
              "encloses it (reference cycles cannot be converted)",
              py_type_name(container)));
        }
      }
      n_.open_.push_back(container);
    }
    ~Level() { n_.open_.pop_back(); }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    Nesting& n_;
  };

 private:
  std::vector<PyObject*> open_;  // borrowed: each is kept alive by the level converting it
};

Json to_json(nb::handle obj, Nesting& nesting);

}  // namespace

Json python_to_json(nb::handle obj) {
  Nesting nesting;
  return to_json(obj, nesting);
}

namespace {

Json to_json(nb::handle obj, Nesting& nesting) {
  PyObject* o = obj.ptr();
  if (o == Py_None) return nullptr;
  if (PyBool_Check(o)) return o == Py_True;
  if (is_numpy_bool(obj)) {
    int t = PyObject_IsTrue(o);
    if (t < 0) throw_pending();
    return t == 1;
  }
  if (PyLong_Check(o) || (PyIndex_Check(o) && !PyFloat_Check(o))) {
    nb::object idx = nb::steal(PyNumber_Index(o));
    if (idx.is_valid()) {
      int overflow = 0;
      long long x = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
      if (overflow == 0 && !(x == -1 && PyErr_Occurred())) return static_cast<int64_t>(x);
    }
    PyErr_Clear();
  }
  if (!PyUnicode_Check(o) &&
      (PyFloat_Check(o) || PyLong_Check(o) || PyObject_HasAttrString(o, "__float__") == 1)) {
    double d = PyFloat_AsDouble(o);
    if (!(d == -1.0 && PyErr_Occurred())) {
      if (std::isnan(d) || std::isinf(d)) return nullptr;
      return d;
    }
    PyErr_Clear();
  }
  if (PyUnicode_Check(o)) return str_value(obj);
  if (PyList_Check(o) || PyTuple_Check(o)) {
    Nesting::Level level(nesting, o);
    Json arr = Json::array();
    Py_ssize_t n = PySequence_Size(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      nb::object item = nb::steal(PySequence_GetItem(o, i));
      if (!item.is_valid()) throw_pending();
      arr.push_back(to_json(item, nesting));
    }
    return arr;
  }
  if (PyDict_Check(o)) {
    Nesting::Level level(nesting, o);
    Json out = Json::object();
    const Py_ssize_t size = PyDict_Size(o);
    nb::object keys = nb::steal(PyDict_Keys(o));
    if (!keys.is_valid()) throw_pending();
    for (Py_ssize_t i = 0; i < PyList_Size(keys.ptr()); ++i) {
      nb::handle key = PyList_GetItem(keys.ptr(), i);
      std::string k = str_value(key);
      PyObject* val = PyDict_GetItemWithError(o, key.ptr());
      if (val == nullptr) {
        if (PyErr_Occurred()) throw_pending();
        raise_runtime_error("dictionary keys changed during iteration");
      }
      nb::object keep = nb::borrow(val);
      out[k] = to_json(keep, nesting);
      if (PyDict_Size(o) != size) raise_runtime_error("dictionary changed size during iteration");
    }
    return out;
  }
  if (is_numpy_array(obj)) {
    LK_LOG(info, kMarshalLogTarget, "Converting numpy array to JSON with metadata");
    return numpy_to_json(obj);
  }
  return pickle_object(obj);
}

}  // namespace

nb::object json_to_python(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return nb::none();
    case Json::value_t::boolean:
      return nb::bool_(value.get<bool>());
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      PyObject* r = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
      if (r == nullptr) throw_pending();
      return nb::steal(r);
    }
    case Json::value_t::number_integer:
      return nb::int_(value.get<int64_t>());
    case Json::value_t::number_unsigned: {
      uint64_t u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return nb::int_(static_cast<int64_t>(u));
      }
      return nb::float_(static_cast<double>(u));
    }
    case Json::value_t::number_float:
      return nb::float_(value.get<double>());
    case Json::value_t::array: {
      nb::list out;
      for (const auto& e : value) out.append(json_to_python(e));
      return out;
    }
    case Json::value_t::object: {
      auto flag = [&](const char* key) {
        auto it = value.find(key);
        return it != value.end() && it->is_boolean() && it->get<bool>();
      };
      if (flag("__numpy__")) {
        LK_LOG(info, kMarshalLogTarget, "Converting JSON back to numpy array");
        return json_to_numpy(value);
      }
      if (flag("__pyobj__")) {
        LK_LOG(warn, kMarshalLogTarget,
               "__pyobj__ reference found but cache not available or ID missing");
      }
      auto data_it = value.find("data");
      if (flag("__pickled__") && data_it != value.end() && data_it->is_string()) {
        auto raw = base::base64_decode(data_it->get_ref<const std::string&>());
        if (!raw) raise_value_error(fmt::format("Failed to decode base64: {}", raw.error()));
        auto type_it = value.find("type");
        std::string tname = (type_it != value.end() && type_it->is_string())
                                ? type_it->get<std::string>()
                                : std::string("unknown");
        auto sig_it = value.find("sig");
        const bool signed_here =
            sig_it != value.end() && sig_it->is_string() &&
            constant_time_equal(sig_it->get_ref<const std::string&>(), pickle_signature(*raw));
        if (signed_here) {
          LK_LOG(info, kMarshalLogTarget, "Unpickling Python object: {}", tname);
          nb::object mod = nb::steal(PyImport_ImportModule("pickle"));
          if (!mod.is_valid()) throw_pending();
          nb::bytes b(reinterpret_cast<const char*>(raw->data()), raw->size());
          nb::object result = getattr_or_throw(mod, "loads")(b);
          LK_LOG(info, kMarshalLogTarget, "Successfully unpickled object");
          return result;
        }
        // Unpickling data from elsewhere could run arbitrary code: keep it as plain data.
        LK_LOG(warn, kMarshalLogTarget,
               "Refusing to unpickle a marker not signed by this process: {}", tname);
      }
      nb::dict out;
      for (auto it = value.begin(); it != value.end(); ++it) {
        nb::object k = nb::steal(PyUnicode_DecodeUTF8(
            it.key().data(), static_cast<Py_ssize_t>(it.key().size()), "replace"));
        if (!k.is_valid()) throw_pending();
        out[k] = json_to_python(it.value());
      }
      return out;
    }
    default:
      return nb::none();
  }
}

// ---- public: RuntimeData -----------------------------------------------------------------

RuntimeData python_to_runtime_data(nb::handle obj) {
  if (is_numpy_array(obj)) {
    NumpyArrayMeta meta = read_numpy_meta(obj);
    RuntimeData::Numpy np;
    np.data = array_bytes(in_native_order(obj));
    np.strides = read_strides(obj);
    np.shape = std::move(meta.shape);
    np.dtype = std::move(meta.dtype);
    np.c_contiguous = meta.c_contiguous;
    np.f_contiguous = meta.f_contiguous;
    return np;
  }
  if (PyDict_Check(obj.ptr())) {
    nb::object type = dict_get(obj, "type");
    if (type.is_valid()) {
      std::string t = str_value(type);
      auto required = [&](const char* key, const char* what) {
        nb::object v = dict_get(obj, key);
        if (!v.is_valid()) raise_value_error(fmt::format("{} data missing '{}' field", what, key));
        return v;
      };
      if (t == "text") return RuntimeData::text(str_value(required("data", "Text")));
      if (t == "json") return RuntimeData::json(python_to_json(required("value", "Json")));
      if (t == "binary") {
        Bytes b;
        extract_bytes(required("data", "Binary"), b, true);
        return RuntimeData::binary(std::move(b));
      }
      if (t == "audio") {
        std::vector<float> samples = extract_samples(required("samples", "Audio"));
        auto rate = static_cast<uint32_t>(index_u64(required("sample_rate", "Audio"), UINT32_MAX));
        auto ch = static_cast<uint32_t>(index_u64(required("channels", "Audio"), UINT32_MAX));
        return RuntimeData::audio(std::move(samples), rate, ch);
      }
      if (t == "file") {
        RuntimeData::File f;
        f.path = str_value(required("path", "File"));
        // Optional keys with a value of the wrong kind are simply left out.
        auto opt_str = [&](const char* key) -> std::optional<std::string> {
          nb::object v = dict_get(obj, key);
          if (!v.is_valid() || !PyUnicode_Check(v.ptr())) return std::nullopt;
          try {
            return str_value(v);
          } catch (nb::python_error&) {
            return std::nullopt;
          }
        };
        auto opt_u64 = [&](const char* key) -> std::optional<uint64_t> {
          nb::object v = dict_get(obj, key);
          if (!v.is_valid()) return std::nullopt;
          try {
            return index_u64(v, std::numeric_limits<uint64_t>::max());
          } catch (nb::python_error&) {
            return std::nullopt;
          }
        };
        f.filename = opt_str("filename");
        f.mime_type = opt_str("mime_type");
        f.size = opt_u64("size");
        f.offset = opt_u64("offset");
        f.length = opt_u64("length");
        f.stream_id = opt_str("stream_id");
        return f;
      }
    }
  } else if (PyUnicode_Check(obj.ptr())) {
    return RuntimeData::text(str_value(obj));
  } else {
    Bytes b;
    if (extract_bytes(obj, b, false)) return RuntimeData::binary(std::move(b));
  }
  return RuntimeData::json(python_to_json(obj));
}

nb::object runtime_data_to_python(const RuntimeData& value) { return to_python_impl(value); }
nb::object runtime_data_to_python(RuntimeData&& value) { return to_python_impl(value); }

}  // namespace larkspindle::python
