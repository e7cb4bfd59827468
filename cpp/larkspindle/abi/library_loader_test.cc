// The loader's rules that need no library: version texts and compatibility, layout comparison.

#include "larkspindle/abi/library_loader.h"

#include <gtest/gtest.h>

#include <vector>

namespace larkspindle::abi {
namespace {

TEST(InterfaceVersion, ParsesOnlyThreeDecimalNumbers) {
  auto v = parse_interface_version("0.3.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 3u);
  EXPECT_EQ(v->patch, 7u);
  for (const char* bad : {"", "0.3", "0.3.", "0..3", "a.b.c", "0.3.0-rc1", "0.3.0.1", " 0.3.0",
                          "-1.3.0", "0.3.99999999999999999999999"}) {
    EXPECT_FALSE(parse_interface_version(bad)) << bad;
  }
}

TEST(InterfaceVersion, CompatibleWithinTheMajorFromTheExpectedMinorOn) {
  const InterfaceVersion expected = *parse_interface_version("0.3.0");
  struct Case {
    const char* library;
    bool ok;
  };
  // The patch number has no say: 0.2.9 fails on its minor despite the higher patch, and 1.3.0
  // fails on its major although its minor matches.
  for (const Case& c : std::vector<Case>{{"0.3.0", true},
                                         {"0.3.7", true},
                                         {"0.3.1", true},
                                         {"0.4.0", true},
                                         {"0.5.0", true},
                                         {"0.2.9", false},
                                         {"0.2.0", false},
                                         {"1.0.0", false},
                                         {"1.3.0", false}}) {
    EXPECT_EQ(version_compatible(expected, *parse_interface_version(c.library)), c.ok) << c.library;
  }
  // Past 0.x only the major decides.
  EXPECT_TRUE(version_compatible({1, 4, 0}, {1, 2, 0}));
  EXPECT_FALSE(version_compatible({1, 4, 0}, {2, 4, 0}));
}

// A copy of the runtime's catalogue that a test may change.
struct CatalogCopy {
  // Shallow copies: names still point at the runtime's own strings, and the field pointers are
  // redirected by relink.
  std::vector<LkLayoutRecord> records;
  // fields[i] belongs to records[i], so a test that erases a record must erase the same index in
  // both vectors.
  std::vector<std::vector<LkLayoutField>> fields;
  // Points into the vectors above. Copying this struct would leave the copy's pointers aimed at
  // the original's storage.
  LkLayoutCatalog catalog{};

  CatalogCopy() {
    for (uint64_t i = 0; i < lk_node_abi_layouts.count; ++i) {
      const LkLayoutRecord& r = lk_node_abi_layouts.records[i];
      records.push_back(r);
      fields.emplace_back(r.fields, r.fields + r.field_count);
    }
    relink();
  }
  // Must run after every change in length, since vectors may have moved their storage. It
  // refreshes pointers and counts only; a record's size and align stay as the test set them.
  void relink() {
    for (std::size_t i = 0; i < records.size(); ++i) {
      records[i].fields = fields[i].data();
      records[i].field_count = fields[i].size();
    }
    catalog = LkLayoutCatalog{records.size(), records.data()};
  }
};

// Tables point at their layout records by index: the indexes must name the right records.
TEST(LayoutCheck, TableIndexesNameTheirRecords) {
  auto name = [](int i) { return std::string(lk_node_abi_layout_records[i].name); };
  EXPECT_EQ(name(LK_ABI_LAYOUT_INDEX_BOX), "LkBoxTable");
  EXPECT_EQ(name(LK_ABI_LAYOUT_INDEX_OUTPUT_SINK_TABLE), "LkOutputSinkTable");
  EXPECT_EQ(name(LK_ABI_LAYOUT_INDEX_NODE_TABLE), "LkFfiNodeTable");
  EXPECT_EQ(name(LK_ABI_LAYOUT_INDEX_FACTORY_TABLE), "LkFfiNodeFactoryTable");
  EXPECT_EQ(name(LK_ABI_LAYOUT_INDEX_PLUGIN_TABLE), "LkNodePluginTable");
  // Results carry their payload at offset 8, whatever the payload.
  for (uint64_t i = 0; i < lk_node_abi_layouts.count; ++i) {
    const LkLayoutRecord& r = lk_node_abi_layouts.records[i];
    if (std::string(r.name).starts_with("LkResult") || std::string(r.name).starts_with("LkPoll")) {
      // Reads the second field, so every record with one of these name prefixes needs at least
      // two.
      EXPECT_EQ(r.fields[1].offset, 8u) << r.name;
    }
  }
}

TEST(LayoutCheck, AgreesWithItselfAndExplainsEachDifference) {
  CatalogCopy same;
  EXPECT_TRUE(compare_layouts(lk_node_abi_layouts, same.catalog).empty());

  CatalogCopy changed;
  changed.fields[1][1].type = "u32";  // LkByteVec.len
  changed.fields[1][1].size = 4;
  // Edited before the erase below, which moves this record from index 7 to 6.
  changed.records[7].align = 4;                        // LkWakerTable
  changed.records.erase(changed.records.begin() + 2);  // LkString missing
  // Without this second erase, relink would pair every later record with its neighbour's fields.
  changed.fields.erase(changed.fields.begin() + 2);
  changed.relink();
  const std::vector<std::string> diffs = compare_layouts(lk_node_abi_layouts, changed.catalog);
  // The texts follow the runtime's catalogue order, not the order of the edits above.
  ASSERT_EQ(diffs.size(), 3u);
  EXPECT_EQ(diffs[0],
            "`LkByteVec` field 1: found len: u32 (offset 8, size 4), expected len: u64 "
            "(offset 8, size 8)");
  EXPECT_EQ(diffs[1], "`LkString` is missing");
  // The alignment alone triggers this text; the sizes agree but are printed too.
  EXPECT_EQ(diffs[2], "`LkWakerTable`: size 32 align 4, expected size 32 align 8");
}

TEST(LayoutCheck, ExtensibleTablesMayDifferOnlyPastTheirLastRequiredEntry) {
  const std::size_t node_table = LK_ABI_LAYOUT_INDEX_NODE_TABLE;
  {
    CatalogCopy older;  // built when the node table ended at `process`
    // Five entries of 8 bytes make the 40 set below. The smaller size and count pass because the
    // record is a table and five meets its required number.
    older.fields[node_table].resize(5);
    older.records[node_table].size = std::uint64_t{5} * 8;
    older.relink();
    EXPECT_TRUE(compare_layouts(lk_node_abi_layouts, older.catalog).empty());
  }
  {
    CatalogCopy newer;  // a later entry the runtime does not know yet
    // Offset 72 plus 8 bytes gives the size of 80 set below. The comparison stops at the runtime's
    // own count, so this entry is not looked at.
    newer.fields[node_table].push_back({"future_entry", 72, 8, "fn(*const void)"});
    newer.records[node_table].size = 80;
    newer.relink();
    EXPECT_TRUE(compare_layouts(lk_node_abi_layouts, newer.catalog).empty());
  }
  {
    CatalogCopy too_short;  // lacks the required `process`
    // The size is left as it was, since a table's size is not compared. The four remaining entries
    // still match, so the count gives the only text.
    too_short.fields[node_table].resize(4);
    too_short.relink();
    const auto diffs = compare_layouts(lk_node_abi_layouts, too_short.catalog);
    ASSERT_EQ(diffs.size(), 1u);
    EXPECT_EQ(diffs[0], "`LkFfiNodeTable`: 4 entries, at least 5 required");
  }
  {
    CatalogCopy plain_record;  // plain records must match exactly, even in length
    // The record's size stays unchanged and the three remaining fields match, which leaves the
    // count as the single difference.
    plain_record.fields[1].pop_back();
    plain_record.relink();
    const auto diffs = compare_layouts(lk_node_abi_layouts, plain_record.catalog);
    ASSERT_EQ(diffs.size(), 1u);
    EXPECT_EQ(diffs[0], "`LkByteVec`: 3 fields, expected 4");
  }
}

}  // namespace
}  // namespace larkspindle::abi
