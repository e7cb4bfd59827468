// A library that announces a different byte-vector layout (its `len` field a 32-bit word), as a
// library built against an incompatible build of the interface would.

#include <algorithm>
#include <array>

#include "larkspindle/abi/node_abi.h"

namespace {

constexpr std::size_t kCount = sizeof(lk_node_abi_layout_records) / sizeof(LkLayoutRecord);

struct Altered {
  std::array<LkLayoutRecord, kCount> records;
  std::array<LkLayoutField, 4> byte_vec_fields;
  LkLayoutCatalog catalog;
  Altered() {
    std::copy(std::begin(lk_node_abi_layout_records), std::end(lk_node_abi_layout_records),
              records.begin());
    std::copy(std::begin(lk_abi_f_byte_vec), std::end(lk_abi_f_byte_vec), byte_vec_fields.begin());
    byte_vec_fields[1].size = 4;
    byte_vec_fields[1].type = "u32";
    records[1].fields = byte_vec_fields.data();  // LkByteVec
    catalog = LkLayoutCatalog{kCount, records.data()};
  }
};

[[maybe_unused]] const Altered& altered() {
  static const Altered a;
  return a;
}

}  // namespace

#ifndef LK_TEST_PLAIN_LAYOUT
#define LK_SDK_LAYOUTS (&altered().catalog)
#endif
#include "larkspindle/abi/plugin_sdk.h"

namespace {
std::vector<larkspindle::abi::sdk::FactoryDef> factories() { return {}; }
}  // namespace

LK_DEFINE_NODE_PLUGIN(factories)
