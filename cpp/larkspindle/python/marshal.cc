#include "larkspindle/python/marshal.h"

#include <nanobind/stl/string.h>

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "larkspindle/python/boundary.h"
#include "larkspindle/python/marshal_internal.h"

namespace larkspindle::python {

using namespace marshal_internal;  // NOLINT(google-build-using-namespace)
using types::RuntimeData;

namespace {

// The sample buffer of the last audio frame this thread handed to Python, kept for the next one
// it reads from Python: a program that receives and sends frames of one size (a voice agent's
// loop) then allocates and frees no sample buffer per frame. One buffer per thread, at most
// kMaxSpare samples, taken only for a frame it fits without holding more than twice its size.
class SpareSamples {
 public:
  static void keep(std::vector<float>&& samples) {
    if (samples.capacity() == 0 || samples.capacity() > kMaxSpare) return;
    samples.clear();
    slot() = std::move(samples);
  }
  // An empty vector with room for `n` samples, or an empty one without.
  static std::vector<float> take(std::size_t n) {
    std::vector<float>& spare = slot();
    if (n == 0 || spare.capacity() < n || spare.capacity() / 2 > n) return {};
    return std::exchange(spare, {});
  }

 private:
  static constexpr std::size_t kMaxSpare = 48000 * 2 / 10;  // 100 ms of 48 kHz stereo
  static std::vector<float>& slot() {
    thread_local std::vector<float> spare;
    return spare;
  }
};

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
    // Copied as it is, without zero-filling the vector first. An empty array may expose no
    // buffer at all: its null pointer is never read.
    const auto* f = static_cast<const float*>(view.buf);
    const auto n = static_cast<std::size_t>(view.len) / 4;
    if (n == 0) {
      out.clear();
    } else {
      out = SpareSamples::take(n);
      out.assign(f, f + n);
    }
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

// One element of a samples list as a float: exact floats are read directly, anything else
// through its __float__ (which may fail).
float sample_of(PyObject* item) {
#ifndef Py_LIMITED_API
  if (PyFloat_CheckExact(item)) return static_cast<float>(PyFloat_AS_DOUBLE(item));
#endif
  double d = PyFloat_AsDouble(item);
  if (d == -1.0 && PyErr_Occurred()) throw_pending();
  return static_cast<float>(d);
}

std::vector<float> extract_samples(nb::handle v) {
  is_str_like_refused(v);
  std::vector<float> out;
  if (samples_from_buffer(v, out)) return out;
  if (!PySequence_Check(v.ptr()) || PyDict_Check(v.ptr())) {
    raise_type_error(fmt::format("'{}' object is not an instance of 'Sequence'", py_type_name(v)));
  }
  // Lists and tuples are read in place (borrowed items, no reference traffic per sample);
  // other sequences are first turned into a list.
  nb::object seq = nb::steal(PySequence_Fast(v.ptr(), "samples must be a sequence"));
  if (!seq.is_valid()) throw_pending();
  const bool is_list = PyList_Check(seq.ptr());
  Py_ssize_t n = is_list ? PyList_Size(seq.ptr()) : PyTuple_Size(seq.ptr());
  if (n < 0) throw_pending();
  out.resize(static_cast<std::size_t>(n));
#ifndef Py_LIMITED_API
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = sample_of(items[i]);
#else
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = is_list ? PyList_GetItem(seq.ptr(), i) : PyTuple_GetItem(seq.ptr(), i);
    if (item == nullptr) throw_pending();
    out[static_cast<std::size_t>(i)] = sample_of(item);
  }
#endif
  return out;
}

#if !defined(Py_LIMITED_API) && !defined(Py_GIL_DISABLED)
// The floats of received audio come from a ring of float objects the module keeps. A program
// that drops each frame once it has read it hands the floats back: when the ring's reference is
// the only one left, nobody can see the object any more, so the next frame writes its sample
// into it rather than freeing it and allocating another (the same rule the interpreter follows
// when it resizes or extends a string in place). A float anybody else still holds - in a list a
// program kept, or on its own - is left alone: the ring lets go of it and takes a new one for
// the slot. That saves the allocation and the freeing of every sample's float, most of what a
// received frame costs the interpreter. Only with the interpreter lock held; the ring is never
// freed, as its floats must not be released after the interpreter is gone.
class FloatRing {
 public:
  static FloatRing& instance() {
    static auto* ring = new FloatRing;  // NOLINT(cppcoreguidelines-owning-memory): see above
    return *ring;
  }

  // Called before a list's floats are taken: a program that dropped the last list hands its
  // floats back before the next is built, so the next list starts where the last one did and
  // reuses the floats just touched; when the last list is still held, it goes on after it.
  //
  // A program that keeps every list for longer than the ring lasts (a receiver per stream that
  // holds the last frame of each of a hundred streams, a buffer of recent audio) leaves the ring
  // nothing to reuse: each take would only look at a float someone else holds, far back in memory,
  // and let go of it. After a list that reused none of its floats the ring is left alone for 2, 4
  // ... up to kMaxBypass lists (their floats come straight from the allocator), then tried again.
  void begin_list() {
    if (!bypassing_ && taken_ > 0) {
      if (reused_ == 0) {
        idle_lists_ = std::min<std::size_t>(idle_lists_ == 0 ? 2 : idle_lists_ * 2, kMaxBypass);
        bypass_left_ = idle_lists_;
      } else {
        idle_lists_ = 0;
      }
    }
    taken_ = reused_ = 0;
    bypassing_ = bypass_left_ > 0;
    if (bypassing_) {
      --bypass_left_;
      return;
    }
    PyObject* first = slots_[last_start_];
    if (first != nullptr && Py_REFCNT(first) == 1) next_ = last_start_;
    last_start_ = next_;
  }

  // A new reference to a float holding `value`, or nullptr with a Python error set.
  PyObject* take(double value) {
    if (bypassing_) return PyFloat_FromDouble(value);
    ++taken_;
    PyObject*& slot = slots_[next_];
    next_ = (next_ + 1) % kSlots;
    if (slot != nullptr && Py_REFCNT(slot) == 1) {
      ++reused_;
      reinterpret_cast<PyFloatObject*>(slot)->ob_fval = value;
    } else {
      PyObject* fresh = PyFloat_FromDouble(value);
      if (fresh == nullptr) return nullptr;
      Py_XDECREF(slot);  // never the last reference: somebody else holds it
      slot = fresh;
    }
    Py_INCREF(slot);
    return slot;
  }

 private:
  static constexpr std::size_t kSlots = 8192;  // four 20 ms stereo 48 kHz frames
  std::array<PyObject*, kSlots> slots_{};
  std::size_t next_ = 0;
  std::size_t last_start_ = 0;
  static constexpr std::size_t kMaxBypass = 64;
  std::size_t taken_ = 0;        // floats the current list took from the ring
  std::size_t reused_ = 0;       // ... of which were reused
  std::size_t idle_lists_ = 0;   // the last bypass's length (0: the last list reused floats)
  std::size_t bypass_left_ = 0;  // lists still to leave the ring alone
  bool bypassing_ = false;       // the current list leaves the ring alone
};

PyObject* new_float(double value) { return FloatRing::instance().take(value); }
void begin_float_list() { FloatRing::instance().begin_list(); }
#else
PyObject* new_float(double value) { return PyFloat_FromDouble(value); }
void begin_float_list() {}
#endif

// A list of Python floats, one per sample, built with the cheapest calls there are: the list is
// allocated at its final size and filled in place. A run of equal samples (silence above all)
// shares one float object: floats are immutable, so nobody can tell, and it saves a float per
// repeated sample.
nb::object float_list(std::span<const float> samples) {
  const auto n = static_cast<Py_ssize_t>(samples.size());
  nb::object list = nb::steal(PyList_New(n));
  if (!list.is_valid()) throw_pending();
  begin_float_list();
  PyObject* previous = nullptr;
  std::uint32_t previous_bits = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const float f = samples[static_cast<std::size_t>(i)];
    const auto bits = std::bit_cast<std::uint32_t>(f);
    PyObject* x = nullptr;
    if (previous != nullptr && bits == previous_bits) {
      x = previous;
      Py_INCREF(x);
    } else {
      x = new_float(static_cast<double>(f));
      if (x == nullptr) throw_pending();  // the list owns what it holds so far
      previous = x;
      previous_bits = bits;
    }
#ifndef Py_LIMITED_API
    PyList_SET_ITEM(list.ptr(), i, x);
#else
    if (PyList_SetItem(list.ptr(), i, x) != 0) throw_pending();
#endif
  }
  return list;
}

// Interned key and value strings of the audio dict, made once.
struct AudioKeys {
  nb::object type = intern("type");
  nb::object audio = intern("audio");
  nb::object samples = intern("samples");
  nb::object sample_rate = intern("sample_rate");
  nb::object channels = intern("channels");

  static nb::object intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw_pending();
    return nb::steal(s);
  }
};
const AudioKeys& audio_keys() {
  static const auto* keys = new AudioKeys();  // kept to the process's end
  return *keys;
}

void set_item(nb::handle dict, nb::handle key, nb::handle value) {
  if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw_pending();
}

nb::object audio_dict(const RuntimeData::Audio& a) {
  const AudioKeys& k = audio_keys();
  nb::object samples = float_list(a.samples.as_slice());
  nb::object rate = nb::steal(PyLong_FromUnsignedLong(a.sample_rate));
  if (!rate.is_valid()) throw_pending();
  nb::object channels = nb::steal(PyLong_FromUnsignedLong(a.channels));
  if (!channels.is_valid()) throw_pending();
  nb::object d = nb::steal(PyDict_New());
  if (!d.is_valid()) throw_pending();
  set_item(d, k.type, k.audio);
  set_item(d, k.samples, samples);
  set_item(d, k.sample_rate, rate);
  set_item(d, k.channels, channels);
  return d;
}

template <class Value>
nb::object to_python_impl(Value&& value) {
  using types::DataKind;
  auto& v = value.variant();
  // Each kind makes the dict it answers with (none for audio, text, bytes and float arrays).
  switch (value.kind()) {
    case DataKind::kAudio: {
      nb::object d = audio_dict(std::get<RuntimeData::Audio>(v));
      if constexpr (!std::is_const_v<std::remove_reference_t<Value>>) {
        // The value is the caller's to give up: its buffer serves the next frame sent.
        if (auto* samples = std::get<RuntimeData::Audio>(v).samples.as_mut_vec()) {
          SpareSamples::keep(std::move(*samples));
        }
      }
      return d;
    }
    case DataKind::kVideo: {
      nb::dict d;
      d["type"] = "video";
      d["note"] = "Video data not fully supported in FFI yet";
      return d;
    }
    case DataKind::kImage: {
      nb::dict d;
      const auto& im = std::get<RuntimeData::Image>(v);
      d["type"] = "image";
      d["data"] = nb::bytes(reinterpret_cast<const char*>(im.data.data()), im.data.size());
      d["width"] = im.width;
      d["height"] = im.height;
      if (auto mime = im.format.mime_type()) d["mime_type"] = std::string(*mime);
      return d;
    }
    case DataKind::kTensor: {
      nb::dict d;
      d["type"] = "tensor";
      d["note"] = "Tensor data not fully supported in FFI yet";
      return d;
    }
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
      nb::dict d;
      d["type"] = "numpy";
      d["shape"] = shape;
      d["dtype"] = np.dtype;
      d["note"] = fmt::format("Dtype {} not yet supported in FFI", np.dtype);
      return d;
    }
    case DataKind::kJson: {
      nb::dict d;
      d["type"] = "json";
      d["value"] = json_to_python(std::get<RuntimeData::Json>(v).value);
      return d;
    }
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
    case DataKind::kControlMessage: {
      nb::dict d;
      d["type"] = "control_message";
      d["note"] = "Control message data not fully supported in FFI yet";
      return d;
    }
    case DataKind::kFile: {
      const auto& f = std::get<RuntimeData::File>(v);
      nb::dict d;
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
    const AudioKeys& keys = audio_keys();
    nb::object type = dict_get(obj, keys.type);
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
        auto audio_field = [&](nb::handle key) {
          nb::object v = dict_get(obj, key);
          if (!v.is_valid()) {
            raise_value_error(fmt::format("Audio data missing '{}' field", str_value(key)));
          }
          return v;
        };
        std::vector<float> samples = extract_samples(audio_field(keys.samples));
        auto rate = static_cast<uint32_t>(index_u64(audio_field(keys.sample_rate), UINT32_MAX));
        auto ch = static_cast<uint32_t>(index_u64(audio_field(keys.channels), UINT32_MAX));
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
