// The telephony submodule: the Python face of the SIP/RTP gateway.
//
// TelephonyServerConfig is a plain mutable settings object (every setting a property to read and
// write); nothing is checked until
// TelephonyServer.create, which converts it into the transport's configuration, parses and
// validates the manifest once and builds the executor and transport. Nothing is bound until
// start (or `async with`). Failures inside a running gateway never reach Python: they are logged.
#include "larkspindle/python/telephony_module.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/runtime.h"
#include "larkspindle/manifest/manifest_json.h"
#include "larkspindle/python/boundary.h"
#include "larkspindle/python/callables.h"
#include "larkspindle/python/pipeline_calls.h"
#include "larkspindle/telephony/server.h"

namespace nb = nanobind;

namespace larkspindle::python {
namespace {

constexpr const char* kDefaultManifest = R"({"nodes": [], "connections": []})";

// The transport's default codec order, by configuration name.
std::vector<std::string> default_codec_preferences() {
  std::vector<std::string> names;
  for (const telephony::AudioCodec codec : telephony::TelephonyConfig{}.codec_preferences) {
    names.emplace_back(telephony::codec_config_name(codec));
  }
  return names;
}

// Every codec of the codec table by configuration name, those of the default order first, as a
// choice in a message: "opus, pcmu, or pcma".
std::string codec_choices_text() {
  std::vector<std::string> names = default_codec_preferences();
  for (const auto& info : telephony::codec_table()) {
    if (std::find(names.begin(), names.end(), info.config_name) == names.end()) {
      names.emplace_back(info.config_name);
    }
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += names.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == names.size()) text += "or ";
    text += names[i];
  }
  return text;
}

struct TelephonyServerConfig {
  std::string sip_bind_address = "0.0.0.0:5060";
  std::vector<std::string> codec_preferences = default_codec_preferences();
  std::vector<std::string> allowed_peers;
  std::string manifest = kDefaultManifest;
  std::optional<std::string> advertised_media_address;
  std::uint32_t max_active_calls = 128;
  std::uint16_t rtp_port_start = 16384;
  std::uint16_t rtp_port_end = 32767;
  std::uint16_t frame_duration_ms = 20;
  bool enable_siprec = false;
  double media_timeout_secs = 60.0;
};

// Every setting is read from its Python value here, by the constructor and by its property's
// setter alike, so that a value of the wrong type (or out of the setting's range) is refused
// with the binding's argument error naming the setting, whichever way it came in.
std::vector<std::string> str_list(nb::handle v, const char* name) {
  return arg_str_list(v.ptr(), name);
}
std::uint16_t u16_arg(nb::handle v, const char* name) {
  return static_cast<std::uint16_t>(arg_uint(v.ptr(), name, 0xFFFF));
}
std::uint32_t u32_arg(nb::handle v, const char* name) {
  return static_cast<std::uint32_t>(arg_uint(v.ptr(), name, 0xFFFF'FFFF));
}

// The manifest as the text json.dumps makes of it. What json.dumps refuses (a value it cannot
// serialise, a circular reference) leaves with the exception type it raised, its text naming
// the setting and the original as its cause.
std::string dumps(nb::handle value, const char* name) {
  nb::object json = nb::module_::import_("json");
  try {
    return nb::cast<std::string>(json.attr("dumps")(value));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    const std::string text =
        fmt::format("argument '{}': {}", name, nb::cast<std::string>(nb::str(e.value())));
    nb::raise_from(e, e.type(), "%s", text.c_str());
  }
}

// A JSON value as a plain Python value: integers that fit signed 64 bits as int, larger ones and
// every other number as float, objects as dicts with their keys in sorted order (the stored
// value keeps keys in byte order, which for UTF-8 is code point order).
nb::object plain_python(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return nb::none();
    case T::boolean:
      return nb::bool_(v.get<bool>());
    case T::number_integer:
      return nb::int_(v.get<std::int64_t>());
    case T::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return nb::int_(static_cast<std::int64_t>(u));
      }
      return nb::float_(static_cast<double>(u));
    }
    case T::number_float:
      return nb::float_(v.get<double>());
    case T::string: {
      const auto& text = v.get_ref<const std::string&>();
      return nb::str(text.c_str(), text.size());
    }
    case T::array: {
      nb::list out;
      for (const auto& e : v) out.append(plain_python(e));
      return out;
    }
    case T::object: {
      nb::dict out;
      for (const auto& [key, e] : v.items())
        out[nb::str(key.c_str(), key.size())] = plain_python(e);
      return out;
    }
    case T::binary:
      break;
  }
  return nb::none();
}

// The stored manifest text read with the JSON reader every manifest goes through (`create`
// reads it the same way), or ValueError with the reader's message.
nb::object read_manifest_value(const std::string& text) {
  auto value = base::parse_json(text);
  if (!value) raise_value_error(value.error().to_string());
  return plain_python(*value);
}

// The transport configuration, or ValueError.
telephony::TelephonyConfig to_transport_config(const TelephonyServerConfig& c) {
  telephony::TelephonyConfig t;
  t.codec_preferences.clear();
  for (const auto& name : c.codec_preferences) {
    // Full Unicode lower-casing, as Python's str.lower does it.
    std::string lower = nb::cast<std::string>(nb::str(name.c_str(), name.size()).attr("lower")());
    // The names are the codec table's configuration names.
    const telephony::CodecInfo* codec = nullptr;
    for (const auto& info : telephony::codec_table()) {
      if (info.config_name == lower) codec = &info;
    }
    if (codec == nullptr) {
      raise_value_error(fmt::format("Invalid audio codec preference: '{}'. Must be {}", lower,
                                    codec_choices_text()));
    }
    t.codec_preferences.push_back(codec->codec);
  }
  t.sip_bind_address = c.sip_bind_address;
  t.allowed_peers = c.allowed_peers;
  t.advertised_media_address = c.advertised_media_address;
  t.max_active_calls = c.max_active_calls;
  t.max_rtp_sessions = c.max_active_calls * 2u;  // wraps in 32 bits, as the limit check expects
  t.rtp_port_start = c.rtp_port_start;
  t.rtp_port_end = c.rtp_port_end;
  t.frame_duration_ms = c.frame_duration_ms;
  t.enable_siprec = c.enable_siprec;
  t.media_timeout_ms = static_cast<std::uint32_t>(std::lround(c.media_timeout_secs * 1000.0));
  if (auto ok = t.validate(); !ok) raise_value_error(ok.error().message());
  return t;
}

struct TelephonyServer {
  TelephonyServerConfig config;
  std::shared_ptr<telephony::TelephonyGateway> gateway;
};

Body start_body(std::shared_ptr<telephony::TelephonyGateway> gw, SharedPyRef result) {
  auto r = co_await gw->run_gateway();
  if (!r) {
    // The start failure's own text ("Failed to bind SIP socket: ..."), without the kind's prefix.
    const auto* io = std::get_if<types::IoError>(&r.error().payload());
    std::string text = io != nullptr ? io->to_string() : r.error().message();
    co_return Deliver([text = std::move(text)]() -> nb::object { raise_runtime_error(text); });
  }
  co_return Deliver(
      [result = std::move(result)]() -> nb::object { return result ? result->get() : nb::none(); });
}

Body shutdown_body(std::shared_ptr<telephony::TelephonyGateway> gw) {
  co_await gw->shutdown_calls();
  co_return Deliver([]() -> nb::object { return nb::none(); });
}

TelephonyServer create_server(const TelephonyServerConfig& config) {
  TelephonyServerConfig copy = config;
  telephony::TelephonyConfig tconf = to_transport_config(copy);
  auto parsed = manifest::read_manifest_text(copy.manifest);
  if (!parsed) raise_value_error(fmt::format("Invalid manifest: {}", parsed.error().to_string()));
  if (auto ok = parsed->validate(); !ok) {
    raise_value_error(fmt::format("Manifest validation failed: {}", ok.error().message()));
  }
  auto manifest = std::make_shared<const manifest::Manifest>(std::move(*parsed));
  // Inline Python node classes run on the loop that created the server, when there is one.
  std::optional<TaskLocals> locals;
  {
    nb::object asyncio = nb::module_::import_("asyncio");
    nb::object loop = nb::steal(PyObject_CallMethod(asyncio.ptr(), "_get_running_loop", nullptr));
    if (!loop.is_valid()) throw nb::python_error();
    if (!loop.is_none()) locals = capture_task_locals();
  }
  std::shared_ptr<session::PipelineExecutor> executor;
  {
    nb::gil_scoped_release unlocked;
    executor = base::block_on(new_call_executor(std::move(locals)));
  }
  auto transport = telephony::UserAgentCore::create(std::move(tconf), executor);
  if (!transport) {
    raise_runtime_error(
        fmt::format("Failed to build TelephonyTransport: {}", transport.error().message()));
  }
  TelephonyServer server;
  server.config = std::move(copy);
  server.gateway = std::make_shared<telephony::TelephonyGateway>(std::move(*transport), manifest);
  return server;
}

nb::dict counters_of(const TelephonyServer& s) {
  const auto& c = s.gateway->counters();
  nb::dict d;
#define LK_COUNTER(name) d[#name] = c.name.load();
  LK_COUNTER(sip_malformed)
  LK_COUNTER(sip_oversized)
  LK_COUNTER(sip_filtered)
  LK_COUNTER(sip_responses_ignored)
  LK_COUNTER(invite_retransmissions)
  LK_COUNTER(foreign_bye_cancel)
  LK_COUNTER(calls_accepted)
  LK_COUNTER(calls_refused)
  LK_COUNTER(calls_failed)
  LK_COUNTER(calls_ended)
  LK_COUNTER(byes_sent)
  LK_COUNTER(rtp_received)
  LK_COUNTER(rtp_invalid)
  LK_COUNTER(rtp_stranger)
  LK_COUNTER(rtp_sent)
  LK_COUNTER(rtp_punched)
  LK_COUNTER(rtp_concealed)
  LK_COUNTER(rtp_late)
  LK_COUNTER(rtp_stray)
  LK_COUNTER(outbound_overflow)
  LK_COUNTER(calls_timed_out)
  LK_COUNTER(sip_refused)
  LK_COUNTER(foreign_reinvite)
  LK_COUNTER(foreign_ack)
  LK_COUNTER(rtp_held_up)
  LK_COUNTER(rtp_held_up_longest_ms)
#undef LK_COUNTER
  d["active_calls"] = s.gateway->active_call_count();
  d["leased_rtp_ports"] = s.gateway->user_agent()->ports().leased_count();
  d["registered_calls"] = s.gateway->user_agent()->sessions().count();
  return d;
}

constexpr const char* kConfigDoc =
    "TelephonyServerConfig(sip_bind_address=\"0.0.0.0:5060\", advertised_media_address=None, "
    "rtp_port_start=16384, rtp_port_end=32767, codec_preferences=None, frame_duration_ms=20, "
    "max_active_calls=128, allowed_peers=None, enable_siprec=False, manifest=None)\n--\n\n"
    "Telephony server configuration for Python";

// The ten settings and media_timeout_secs, as properties.
constexpr const char* kConfigProperties[] = {
    "sip_bind_address",         "codec_preferences", "allowed_peers",     "manifest",
    "advertised_media_address", "max_active_calls",  "rtp_port_start",    "rtp_port_end",
    "frame_duration_ms",        "enable_siprec",     "media_timeout_secs"};

double checked_media_timeout(double secs) {
  // Up to 49 days, the most the transport's millisecond setting holds.
  if (!(secs >= 0.0 && secs <= 4'294'967.0)) {
    raise_value_error(
        fmt::format("media_timeout_secs must be between 0 and 4294967, got {}", secs));
  }
  return secs;
}

// Deleting a setting is refused with the text Python itself gave before 3.11: the properties
// are rebuilt with a deleter that raises it. The manifest's setter gets its own documentation.
void refuse_deleting_properties(nb::handle cls) {
  nb::object property = nb::module_::import_("builtins").attr("property");
  nb::object deleter = nb::cpp_function([](nb::handle) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    throw nb::python_error();
  });
  for (const char* name : kConfigProperties) {
    nb::object p = cls.attr(name);
    nb::object setter = p.attr("fset");
    if (std::string_view(name) == "manifest") {
      setter = nb::cpp_function(
          [](TelephonyServerConfig& c, nb::handle v) { c.manifest = dumps(v, "manifest"); },
          nb::is_method(), nb::arg("value").none(), "Set pipeline manifest from Python dict");
    }
    nb::setattr(cls, name, property(p.attr("fget"), setter, deleter, p.attr("__doc__")));
  }
}

// inspect reads a class's signature from its __init__, which for a native class carries none:
// the class gets the signature its documentation's first line states.
void expose_text_signature(nb::handle cls) {
  nb::object text = cls.attr("__text_signature__");
  if (text.is_none()) return;
  const auto params = nb::cast<std::string>(text);  // "(...)"
  // The interpreter's own eval (the stable ABI has no PyRun_String): a lambda with those
  // parameters is what inspect turns into the signature.
  nb::object fn =
      nb::module_::import_("builtins")
          .attr("eval")(fmt::format("lambda {}: None", params.substr(1, params.size() - 2)),
                        nb::dict());
  nb::setattr(cls, "__signature__", nb::module_::import_("inspect").attr("signature")(fn));
}
constexpr const char* kServerDoc =
    "Native SIP/RTP Telephony Server for Python\n\n"
    "Binds a SIP signaling UDP socket, accepts inbound calls from Twilio/SBCs,\n"
    "and dynamically runs pipeline execution instances per call session.";

// The server's methods are plain CPython callables, each carrying its text signature in its
// documentation's head as the other classes' methods do, so that inspect and the stub generator
// read the signature the class documents.
TelephonyServer& server_of(PyObject* self) { return nb::cast<TelephonyServer&>(nb::handle(self)); }

struct CreateServer {
  static inline const ParamSpec spec{"create()", {"config"}, 1};
  static nb::object run(PyObject*, std::vector<PyObject*>& a) {
    nb::handle config(a[0]);
    if (!nb::isinstance<TelephonyServerConfig>(config)) {
      raise_type_error(
          fmt::format("argument 'config': '{}' object is not an instance of "
                      "'TelephonyServerConfig'",
                      nb::cast<std::string>(nb::type_name(config.type()))));
    }
    return nb::cast(create_server(nb::cast<const TelephonyServerConfig&>(config)));
  }
};

struct StartServer {
  static nb::object run(PyObject* self) {
    return spawn_awaitable(start_body(server_of(self).gateway, nullptr));
  }
};

struct ShutdownServer {
  static nb::object run(PyObject* self) {
    return spawn_awaitable(shutdown_body(server_of(self).gateway));
  }
};

struct EnterServer {
  static nb::object run(PyObject* self) {
    return spawn_awaitable(start_body(server_of(self).gateway, share(nb::handle(self))));
  }
};

struct ExitServer {
  static inline const ParamSpec spec{"__aexit__()", {"_exc_type", "_exc_val", "_exc_tb"}, 0};
  static nb::object run(PyObject* self, std::vector<PyObject*>&) {
    return spawn_awaitable(shutdown_body(server_of(self).gateway));
  }
};

PyMethodDef kCreateServer = fastcall_def<CreateServer>(
    "create",
    "create(config)\n--\n\nCreate a new Telephony gateway server\n\nArgs:\n    config: "
    "TelephonyServerConfig instance\n\nReturns:\n    TelephonyServer instance");

PyMethodDef kServerMethods[] = {
    noargs_def<StartServer>("start",
                            "start($self)\n--\n\nStart the telephony signaling and media gateway "
                            "loops"),
    noargs_def<ShutdownServer>("shutdown",
                               "shutdown($self)\n--\n\nShutdown the server and tear down all "
                               "active call legs gracefully"),
    noargs_def<EnterServer>("__aenter__",
                            "__aenter__($self)\n--\n\nContext manager support: async with server"),
    fastcall_def<ExitServer>("__aexit__",
                             "__aexit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"
                             "Context manager support: cleanup on exit"),
};

void add_server_methods(nb::handle cls) {
  for (PyMethodDef& def : kServerMethods) {
    nb::object method =
        nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def));
    if (!method.is_valid()) throw nb::python_error();
    nb::setattr(cls, def.ml_name, method);
  }
  nb::object create = nb::steal(PyCFunction_NewEx(&kCreateServer, nullptr, nullptr));
  if (!create.is_valid()) throw nb::python_error();
  nb::setattr(cls, "create", nb::module_::import_("builtins").attr("staticmethod")(create));
}

}  // namespace

void add_telephony_classes(nb::module_& tel) {
  using C = TelephonyServerConfig;
  nb::class_<TelephonyServer>(tel, "TelephonyServer", kServerDoc)
      // Internal: what the gateway counted and dropped, for tests and diagnostics.
      .def("_counters", &counters_of);
  add_server_methods(tel.attr("TelephonyServer"));

  nb::class_<C>(tel, "TelephonyServerConfig", kConfigDoc)
      .def(
          "__init__",
          [](C* self, nb::handle sip_bind_address, nb::handle advertised, nb::handle rtp_port_start,
             nb::handle rtp_port_end, nb::handle codecs, nb::handle frame_duration_ms,
             nb::handle max_active_calls, nb::handle peers, nb::handle enable_siprec,
             nb::handle manifest, nb::handle media_timeout_secs) {
            C c;
            c.sip_bind_address = arg_str(sip_bind_address.ptr(), "sip_bind_address");
            c.advertised_media_address = arg_opt_str(advertised.ptr(), "advertised_media_address");
            c.rtp_port_start = u16_arg(rtp_port_start, "rtp_port_start");
            c.rtp_port_end = u16_arg(rtp_port_end, "rtp_port_end");
            if (!codecs.is_none()) c.codec_preferences = str_list(codecs, "codec_preferences");
            c.frame_duration_ms = u16_arg(frame_duration_ms, "frame_duration_ms");
            c.max_active_calls = u32_arg(max_active_calls, "max_active_calls");
            if (!peers.is_none()) c.allowed_peers = str_list(peers, "allowed_peers");
            c.enable_siprec = arg_bool(enable_siprec.ptr(), "enable_siprec", false);
            if (!manifest.is_none()) c.manifest = dumps(manifest, "manifest");
            c.media_timeout_secs =
                checked_media_timeout(arg_f64(media_timeout_secs.ptr(), "media_timeout_secs"));
            new (self) C(std::move(c));
          },
          // Each argument is taken as it comes, None included, and read above naming it.
          nb::arg("sip_bind_address").none() = "0.0.0.0:5060",
          nb::arg("advertised_media_address").none() = nb::none(),
          nb::arg("rtp_port_start").none() = 16384, nb::arg("rtp_port_end").none() = 32767,
          nb::arg("codec_preferences").none() = nb::none(),
          nb::arg("frame_duration_ms").none() = 20, nb::arg("max_active_calls").none() = 128,
          nb::arg("allowed_peers").none() = nb::none(), nb::arg("enable_siprec").none() = false,
          nb::arg("manifest").none() = nb::none(), nb::arg("media_timeout_secs").none() = 60.0)
      // Every setting reads and writes; values are stored unchecked (`create` validates).
      .def_prop_rw(
          "sip_bind_address", [](const C& c) { return c.sip_bind_address; },
          [](C& c, nb::handle v) { c.sip_bind_address = arg_str(v.ptr(), "sip_bind_address"); },
          nb::for_setter(nb::arg("value").none()),
          "Address for the SIP listener (e.g. 0.0.0.0:5060)")
      .def_prop_rw(
          "codec_preferences", [](const C& c) { return c.codec_preferences; },
          [](C& c, nb::handle v) { c.codec_preferences = str_list(v, "codec_preferences"); },
          nb::for_setter(nb::arg("value").none()),
          "Codec preference order (e.g. ['opus', 'pcmu', 'pcma'])")
      .def_prop_rw(
          "allowed_peers", [](const C& c) { return c.allowed_peers; },
          [](C& c, nb::handle v) { c.allowed_peers = str_list(v, "allowed_peers"); },
          nb::for_setter(nb::arg("value").none()), "Allow-list of SIP peer IPs or domains")
      // (Its setter gets a documentation of its own below.)
      .def_prop_rw(
          "manifest", [](const C& c) { return read_manifest_value(c.manifest); },
          [](C& c, nb::handle v) { c.manifest = dumps(v, "manifest"); },
          nb::for_setter(nb::arg("value").none()), "Get pipeline manifest as Python dict")
      .def_prop_rw(
          "advertised_media_address", [](const C& c) { return c.advertised_media_address; },
          [](C& c, nb::handle v) {
            c.advertised_media_address = arg_opt_str(v.ptr(), "advertised_media_address");
          },
          nb::for_setter(nb::arg("value").none()),
          "Optional advertised address in SDP media answers")
      .def_prop_rw(
          "max_active_calls", [](const C& c) { return c.max_active_calls; },
          [](C& c, nb::handle v) { c.max_active_calls = u32_arg(v, "max_active_calls"); },
          nb::for_setter(nb::arg("value").none()), "Maximum concurrent calls allowed")
      .def_prop_rw(
          "rtp_port_start", [](const C& c) { return c.rtp_port_start; },
          [](C& c, nb::handle v) { c.rtp_port_start = u16_arg(v, "rtp_port_start"); },
          nb::for_setter(nb::arg("value").none()), "First UDP port available for RTP sockets")
      .def_prop_rw(
          "rtp_port_end", [](const C& c) { return c.rtp_port_end; },
          [](C& c, nb::handle v) { c.rtp_port_end = u16_arg(v, "rtp_port_end"); },
          nb::for_setter(nb::arg("value").none()), "Last UDP port available for RTP sockets")
      .def_prop_rw(
          "frame_duration_ms", [](const C& c) { return c.frame_duration_ms; },
          [](C& c, nb::handle v) { c.frame_duration_ms = u16_arg(v, "frame_duration_ms"); },
          nb::for_setter(nb::arg("value").none()), "Audio frame duration in milliseconds")
      .def_prop_rw(
          "enable_siprec", [](const C& c) { return c.enable_siprec; },
          [](C& c, nb::handle v) { c.enable_siprec = arg_bool(v.ptr(), "enable_siprec", false); },
          nb::for_setter(nb::arg("value").none()), "Enable SIPREC mirrored-call ingestion")
      .def_prop_rw(
          "media_timeout_secs", [](const C& c) { return c.media_timeout_secs; },
          [](C& c, nb::handle v) {
            c.media_timeout_secs = checked_media_timeout(arg_f64(v.ptr(), "media_timeout_secs"));
          },
          nb::for_setter(nb::arg("value").none()),
          "Seconds without RTP from the caller after which a call is ended (0: never)")
      .def("__repr__", [](const C& c) {
        return fmt::format(
            "TelephonyServerConfig(sip_bind_address='{}', rtp_port_range={}-{}, "
            "max_active_calls={})",
            c.sip_bind_address, c.rtp_port_start, c.rtp_port_end, c.max_active_calls);
      });
  nb::object config_cls = tel.attr("TelephonyServerConfig");
  refuse_deleting_properties(config_cls);
  expose_text_signature(config_cls);
}

}  // namespace larkspindle::python
