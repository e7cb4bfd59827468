// Fuzz target for the shared JSON reader, the record readers and the writer.
//
// Invariants checked on every input, besides "no crash, no hang, no leak, no UB":
//   * an error always carries a position inside the text;
//   * a document that reads is written (compact and pretty) as text that reads back to the same
//     text again, float kinds included;
//   * a discarded value is accepted wherever a full read is;
//   * a record that reads from the text also reads from the parsed value (when parse_json takes
//     the text too), to the same record.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspindle/base/json_reader.h"
#include "larkspindle/base/json_record.h"
#include "larkspindle/base/json_writer.h"

namespace fuzzrec {

using namespace larkspindle::base;

enum class Mode { kA, kB, kC };
inline const JsonEnum<Mode>& json_describe(Mode*) {
  static const auto e =
      JsonEnum<Mode>("Mode").unit("a", Mode::kA).unit("b", Mode::kB).unit("c", Mode::kC);
  return e;
}

struct Inner {
  std::uint32_t n = 0;
  std::optional<std::string> s;
  bool operator==(const Inner&) const = default;
};
inline const JsonRecord<Inner>& json_describe(Inner*) {
  static const auto r = JsonRecord<Inner>("Inner")
                            .field("n", &Inner::n)
                            .field("s", &Inner::s, JsonPresence::kDefault)
                            .alias("S");
  return r;
}

struct Outer {
  std::string id;
  std::vector<Inner> items;
  std::map<std::string, double> weights;
  std::optional<Mode> mode;
  nlohmann::json params;
  std::int8_t small = 0;
  bool operator==(const Outer& o) const {
    return id == o.id && items == o.items && weights == o.weights && mode == o.mode &&
           json_to_string(params) == json_to_string(o.params) && small == o.small;
  }
};
inline const JsonRecord<Outer>& json_describe(Outer*) {
  static const auto r = JsonRecord<Outer>("Outer")
                            .field("id", &Outer::id)
                            .field("items", &Outer::items, JsonPresence::kDefault)
                            .field("weights", &Outer::weights, JsonPresence::kDefault)
                            .field("mode", &Outer::mode)
                            .field("params", &Outer::params, JsonPresence::kDefault)
                            .field("small", &Outer::small, JsonPresence::kDefault);
  return r;
}

}  // namespace fuzzrec

namespace {

using namespace larkspindle::base;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_position(const JsonError& e, std::string_view text) {
  check(e.has_position());
  check(e.line >= 1 && e.column <= text.size() && e.line <= text.size() + 1);
  check(!e.message.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = parse_json(text);
  if (!value) {
    check_position(value.error(), text);
  } else {
    for (bool pretty : {false, true}) {
      const std::string written = pretty ? json_to_string_pretty(*value) : json_to_string(*value);
      auto back = parse_json(written);
      check(back.has_value());
      check(json_to_string(*back) == json_to_string(*value));
    }
    JsonTextReader skipper(text);
    check(skipper.skip_value().has_value() && skipper.end().has_value());
  }

  auto from_text = read_json_text<fuzzrec::Outer>(text);
  // (A discarded member may hold what parse_json refuses, such as 1e999, so only compare when
  // both reads could run.)
  if (from_text && value) {
    auto from_value = read_json_value<fuzzrec::Outer>(*value);
    check(from_value.has_value());
    check(*from_text == *from_value);
  } else if (!from_text && from_text.error().has_position()) {
    check_position(from_text.error(), text);
  }
  if (value) (void)read_json_value<std::vector<fuzzrec::Outer>>(*value);
  return 0;
}
