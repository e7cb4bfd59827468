// Pickled objects inside JSON: the signed "__pickled__" marker and the process's signing key.
#include <nanobind/stl/string.h>
#include <sys/random.h>

#include <array>
#include <cstdlib>

#include "larkspindle/base/env.h"
#include "larkspindle/base/hash.h"
#include "larkspindle/base/log.h"
#include "larkspindle/python/boundary.h"
#include "larkspindle/python/marshal.h"
#include "larkspindle/python/marshal_internal.h"

namespace larkspindle::python::marshal_internal {

using Json = nlohmann::json;

namespace {

// The key is built once, on the first call, and stays the same for the life of the process, so
// signatures made at different times agree. Concurrent first callers wait for that one
// initialisation.
std::array<uint8_t, 32>& signing_key() {
  static std::array<uint8_t, 32> key = [] {
    std::array<uint8_t, 32> k{};
    if (const auto env = base::env_text(kPickleKeyEnv)) {
      auto decoded = base::hex_decode(*env);
      // Only a value that decodes to exactly 32 bytes (64 hex digits) is taken; with any other, a
      // random key is drawn below.
      if (decoded && decoded->size() == k.size()) {
        std::copy(decoded->begin(), decoded->end(), k.begin());
        return k;
      }
    }
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked, or -1 when a signal interrupts it. After 20
    // bytes, the next round asks for 12 at offset 20.
    while (got < k.size()) {
      ssize_t n = getrandom(k.data() + got, k.size() - got, 0);
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    return k;
  }();
  return key;
}

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered without an early exit, so the time taken does not tell where the
  // first mismatch lies. Unequal lengths do return at once.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Needs the interpreter lock. Python failures leave as exceptions, so a marker is returned only
// when complete.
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
      // A cloudpickle that imports but cannot dump the object ends the call; plain pickle is tried
      // only when the import fails.
      throw;
    }
  } else {
    // The import error must be cleared before more Python calls are made.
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
  // The signature covers the raw pickle bytes, not their base64 text, so a check has to decode
  // "data" first. "type" is not covered.
  out["sig"] = pickle_signature(raw);
  out["type"] = tname;
  LK_LOG(info, kMarshalLogTarget, "Successfully pickled object of type: {}", tname);
  return out;
}

}  // namespace larkspindle::python::marshal_internal

namespace larkspindle::python {

using marshal_internal::signing_key;

// A process started with this name and value in its environment gets the same key from
// signing_key(), so both compute equal signatures.
std::pair<std::string, std::string> pickle_key_env() {
  auto& k = signing_key();
  return {kPickleKeyEnv, base::hex_encode(base::ByteView(k))};
}

// The 32-byte HMAC comes back as 64 hex digits.
std::string pickle_signature(const std::vector<uint8_t>& data) {
  auto& k = signing_key();
  return base::hex_encode(
      base::ByteView(base::hmac_sha256(base::ByteView(k), base::ByteView(data))));
}

}  // namespace larkspindle::python
