// Python values that have no typed runtime form, as JSON and back.
#include <nanobind/stl/string.h>

#include <cmath>
#include <limits>

#include "larkspindle/base/hash.h"
#include "larkspindle/base/log.h"
#include "larkspindle/python/boundary.h"
#include "larkspindle/python/marshal.h"
#include "larkspindle/python/marshal_internal.h"
#include "larkspindle/types/msgpack.h"

namespace larkspindle::python {

using namespace marshal_internal;  // NOLINT(google-build-using-namespace)
using Json = nlohmann::json;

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

  // Scope guard for one open container: the constructor pushes it, the destructor pops it. Since
  // it lives on the C stack beside the recursion, open_ shrinks again when an exception unwinds. A
  // constructor that raises has pushed nothing, and its destructor does not run, so the two stay
  // balanced.
  class Level {
   public:
    Level(Nesting& n, PyObject* container) : n_(n) {
      // Tested before the push, so exactly kMaxDepth containers may be open at once and the next
      // one inside them is refused. This also bounds the length of the scan below.
      if (n_.open_.size() >= kMaxDepth) {
        raise_value_error(fmt::format(
            "Python value nested too deeply: more than {} levels of lists, tuples and dicts",
            kMaxDepth));
      }
      // Compared by identity, and only against containers still open. With a = [1], the value [a,
      // a] converts to [[1],[1]], because the first a is popped before the second is entered;
      // after a.append(a) the inner a matches the open one and raises.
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

// The order of the tests decides the result, as several of them accept the same object. A numeric
// attempt that fails clears its Python error and falls through to the later tests, so no error may
// be left pending on the way down.
Json to_json(nb::handle obj, Nesting& nesting) {
  PyObject* o = obj.ptr();
  if (o == Py_None) return nullptr;
  // Must come before the integer test: bool is a subclass of int, and True would otherwise become
  // 1.
  if (PyBool_Check(o)) return o == Py_True;
  if (is_numpy_bool(obj)) {
    int t = PyObject_IsTrue(o);
    if (t < 0) throw_pending();
    return t == 1;
  }
  // Objects that are not ints but offer __index__ are converted as integers too.
  if (PyLong_Check(o) || (PyIndex_Check(o) && !PyFloat_Check(o))) {
    nb::object idx = nb::steal(PyNumber_Index(o));
    if (idx.is_valid()) {
      int overflow = 0;
      long long x = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
      // -1 is both a valid result and the error mark, hence the PyErr_Occurred test. An int
      // outside int64 sets overflow instead: 2**63 leaves this branch and becomes the double
      // 9223372036854775808.0 below.
      if (overflow == 0 && !(x == -1 && PyErr_Occurred())) return static_cast<int64_t>(x);
    }
    PyErr_Clear();
  }
  // PyLong_Check catches the ints that did not fit above, at the cost of precision. One too large
  // even for a double, such as 10**400, fails here and ends in pickle_object. A NumPy array with
  // several elements also has __float__, fails the conversion and goes on to the array test.
  if (!PyUnicode_Check(o) &&
      (PyFloat_Check(o) || PyLong_Check(o) || PyObject_HasAttrString(o, "__float__") == 1)) {
    double d = PyFloat_AsDouble(o);
    if (!(d == -1.0 && PyErr_Occurred())) {
      // JSON has no NaN or infinity, so these become null and come back as None.
      if (std::isnan(d) || std::isinf(d)) return nullptr;
      return d;
    }
    PyErr_Clear();
  }
  if (PyUnicode_Check(o)) return str_value(obj);
  // Tuples become arrays as well, so they come back from json_to_python as lists.
  if (PyList_Check(o) || PyTuple_Check(o)) {
    Nesting::Level level(nesting, o);
    Json arr = Json::array();
    Py_ssize_t n = PySequence_Size(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      nb::object item = nb::steal(PySequence_GetItem(o, i));
      // Converting an item can run Python code that shortens the list; the length read earlier is
      // then too large and the failed fetch is raised here.
      if (!item.is_valid()) throw_pending();
      arr.push_back(to_json(item, nesting));
    }
    return arr;
  }
  if (PyDict_Check(o)) {
    Nesting::Level level(nesting, o);
    Json out = Json::object();
    const Py_ssize_t size = PyDict_Size(o);
    // The loop walks its own list of keys, so code run while a value is converted cannot disturb
    // the iteration; changes to the dict are detected separately.
    nb::object keys = nb::steal(PyDict_Keys(o));
    if (!keys.is_valid()) throw_pending();
    for (Py_ssize_t i = 0; i < PyList_Size(keys.ptr()); ++i) {
      nb::handle key = PyList_GetItem(keys.ptr(), i);
      std::string k = str_value(key);
      PyObject* val = PyDict_GetItemWithError(o, key.ptr());
      if (val == nullptr) {
        // A null without a pending error means the key has gone since the list was made.
        if (PyErr_Occurred()) throw_pending();
        raise_runtime_error("dictionary keys changed during iteration");
      }
      // The lookup returned a borrowed reference; owning one keeps the value alive if its
      // conversion removes it from the dict.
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
      // Up to 2**63-1 the value stays an int; anything larger becomes a float, as in to_json, so
      // 2**64-1 comes back as 18446744073709551616.0.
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
      // A marker counts only when it is the boolean true; with 1 or "true" the object stays an
      // ordinary dict.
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
        // Malformed base64 raises before the signature is looked at, rather than falling back to a
        // plain dict.
        if (!raw) raise_value_error(fmt::format("Failed to decode base64: {}", raw.error()));
        auto type_it = value.find("type");
        std::string tname = (type_it != value.end() && type_it->is_string())
                                ? type_it->get<std::string>()
                                : std::string("unknown");
        auto sig_it = value.find("sig");
        // The signature is recomputed over the decoded bytes; a missing or non-string "sig" counts
        // as unsigned.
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
      // Reached by ordinary objects and by markers not restored above, which keep their marker
      // keys. Json holds its keys sorted, so a dict's insertion order is lost on a round trip:
      // {"b": 1, "a": 2} returns as {"a": 2, "b": 1}.
      nb::dict out;
      for (auto it = value.begin(); it != value.end(); ++it) {
        nb::object k = nb::steal(PyUnicode_DecodeUTF8(
            it.key().data(), static_cast<Py_ssize_t>(it.key().size()), "replace"));
        if (!k.is_valid()) throw_pending();
        out[k] = json_to_python(it.value());
      }
      return out;
    }
    // Binary and discarded Json values end here.
    default:
      return nb::none();
  }
}

}  // namespace larkspindle::python
