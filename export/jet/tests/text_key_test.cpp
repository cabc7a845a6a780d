// Index keys: text keys of the General sort order against the keys Access
// wrote in real files and against worked examples, and the byte order of
// the numeric kinds.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "jet/database.h"
#include "jet/index_tree.h"
#include "jet/text.h"
#include "jet/text_key.h"
#include "test_util.h"

namespace jet::test {
namespace {

// Two upper-case digits a byte with a space between, so {0x7F, 0x0A} gives "7F 0A" and no bytes
// give an empty string. The four chars of buf are just enough for the space, the two digits and
// the terminator.
std::string Hex(const std::vector<uint8_t>& b) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
    out += buf;
  }
  return out;
}

// Takes the text through its UCS-2 bytes and JetTextUnits, as a stored cell would go, before
// keying it. A text beginning with U+FEFF would become the bytes FF FE and be read as compressed,
// so the examples must not start with one.
std::string TextSegment(const std::string& utf8, bool ascending = true) {
  std::vector<uint8_t> ucs2 = Utf8ToUcs2(utf8);
  std::vector<uint16_t> units = JetTextUnits(ucs2.data(), ucs2.size());
  std::vector<uint8_t> key;
  AppendGeneralTextKey(units.data(), units.size(), ascending, key);
  return Hex(key);
}

// Rebuilds each key from the row's cells with IndexKey and compares it with the bytes found in the
// index tree, so the expected values come from the files and not from this code.
TEST(TextKey, EveryTextKeyAccessStoredInTheFixtures) {
  std::string dir = FixtureDir();
  if (dir.empty()) GTEST_SKIP() << "Jet fixtures not found under " << SHARED_DIR << "/fixtures/jet";
  // Number of keys compared in each file. Without these counts the test would also pass if the
  // index walk or the text filter found nothing; they add up to the 171 checked at the end.
  const std::map<std::string, int> expected = {{"delTestV2000.mdb", 20},   {"empty.mdb", 18},
                                               {"empty2003.mdb", 45},      {"emptyJet4.mdb", 8},
                                               {"indexTestV2000.mdb", 43}, {"overflowTestV2000.mdb", 19},
                                               {"test2V2000.mdb", 18}};
  int total = 0;
  for (const auto& [file, want] : expected) {
    SCOPED_TRACE(file);
    Database db(dir + "/" + file, false);
    int keys = 0;
    for (const TableInfo& t : db.Tables()) {
      TableDef def = db.Definition(t);
      std::map<uint32_t, RowCells> rows;
      // Cells are kept under the row's index pointer, the same number an index entry carries as
      // row_pointer, so each entry can be matched to its row whatever order the scan and the tree
      // have.
      db.ScanRows(def, [&](const StoredRow& r) { rows[r.index_pointer] = r.cells; });
      for (const RealIndex& ix : def.real_indexes) {
        bool text = false;
        // One Text column is enough for an index to take part. Its key is then compared whole, so
        // the other columns of a composite index are checked too.
        for (const IndexColumn& ic : ix.columns)
          for (const Column& c : def.columns) text |= c.col_num == ic.col_num && c.type == kTypeText;
        if (!text) continue;
        std::vector<uint32_t> pages;
        std::vector<IndexEntry> entries;
        WalkIndex(db.File(), ix.root_page, pages, entries);
        // Text indexes with a column of a kind this layer does not key
        // (MSysAccessXML's GUID) hold no entries in these files.
        if (!WhyNotKeyable(def, ix).empty()) {
          EXPECT_TRUE(entries.empty()) << t.name << ": " << WhyNotKeyable(def, ix);
          continue;
        }
        for (const IndexEntry& e : entries) {
          auto row = rows.find(e.row_pointer);
          ASSERT_NE(row, rows.end()) << t.name << ": entry for a missing row";
          // The last four bytes of an entry are not part of the key that IndexKey builds, so they
          // are cut off before the comparison.
          std::vector<uint8_t> stored(e.bytes.begin(), e.bytes.end() - 4);
          EXPECT_EQ(Hex(IndexKey(def, ix, row->second)), Hex(stored)) << t.name;
          ++keys;
        }
      }
    }
    EXPECT_EQ(keys, want);
    total += keys;
  }
  EXPECT_EQ(total, 171);
}

// In the ascending examples the letters' codes come first, then 01, then what marks the accents,
// then 00. "Cafe" has nothing after the 01, while the accented form adds 02 02 02 0E, one byte for
// each letter up to the accent. Case and full width leave no trace, and trailing spaces are
// dropped, so three spaces give the key of the empty text.
TEST(TextKey, WorkedExamples) {
  struct Case {
    const char* text;
    // A descending segment is the ascending one with every byte inverted and a 00 added: for
    // "Abc", 7F 4A 4C 4D 01 00 becomes 80 B5 B3 B2 FE FF 00.
    bool ascending;
    const char* segment;
  } cases[] = {
      {"Abc", true, "7F 4A 4C 4D 01 00"},
      {"ABC", true, "7F 4A 4C 4D 01 00"},
      {"\xEF\xBC\xA1\xEF\xBD\x82\xEF\xBD\x83", true, "7F 4A 4C 4D 01 00"},  // full-width
      {"Caf\xC3\xA9", true, "7F 4D 4A 53 51 01 02 02 02 0E 00"},
      {"Cafe", true, "7F 4D 4A 53 51 01 00"},
      {"\xC3\xA4\xC3\xA4kk\xC3\xB6si\xC3\xA4", true, "7F 4A 4A 5C 5C 64 6B 59 4A 01 13 13 02 02 13 02 02 13 00"},
      {"O'Brien, J.", true, "7F 64 4C 69 59 51 62 1A 07 5B 1C 01 01 01 01 80 0B 06 80 00"},
      {"Order-2", true, "7F 64 69 4F 51 69 3A 01 01 01 01 80 1B 06 82 00"},
      {"Zip 90210  ", true, "7F 78 59 66 07 48 36 3A 38 36 01 00"},
      {"大数表_离休", true, "7F AA 75 B6 DF DA 40 2B 03 CB 72 A0 32 01 00"},
      {"漢字仮名交じり文", true,
       "7F C0 B6 AC AC A0 0D A5 47 9F BE 7F 13 7F 43 B6 F6 01 02 02 02 02 02 03 01 01 FF 02 80 FF 80 00"},
      {"がっこう", true, "7F 7F 0A 7F 1C 7F 0E 7F 04 01 03 01 01 B8 FF 02 80 FF 80 00"},
      {"\x03" "DirData", true, "7F 4F 59 69 4F 4A 6D 4A 01 01 01 01 80 07 06 05 00"},
      {"a\xCA\xBB", true, "7F 4A 01 47 00"},
      {"", true, "7F 01 00"},
      {"   ", true, "7F 01 00"},
      {"Abc", false, "80 B5 B3 B2 FE FF 00"},
      {"Caf\xC3\xA9", false, "80 B2 B5 AC AE FE FD FD FD F1 FF 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextSegment(c.text, c.ascending), c.segment) << c.text;
  // Only the first 255 units count.
  EXPECT_EQ(TextSegment(std::string(255, 'a') + "b"), TextSegment(std::string(255, 'a') + "c"));
  // Here the differing letter is unit 255, the last that counts; in the pair above it is unit 256
  // and drops out.
  EXPECT_NE(TextSegment(std::string(254, 'a') + "b"), TextSegment(std::string(254, 'a') + "c"));
  // Strings sort before their extensions, accents only break ties.
  EXPECT_LT(TextSegment("Tab"), TextSegment("Table"));
  // Comparing the hex texts gives the same order as comparing the bytes, because each byte has two
  // digits, the digits sort before A to F, and the space sorts before both.
  EXPECT_LT(TextSegment("Cafe"), TextSegment("Caf\xC3\xA9"));
  // The 01 after the four letters meets the code 6B of the "s", so the longer word sorts later
  // before the accent bytes are reached.
  EXPECT_LT(TextSegment("Caf\xC3\xA9"), TextSegment("Cafes"));
}

// Segments of the numeric kinds keep the values' order in unsigned byte order.
TEST(IndexKeyOrder, NumericKindsSortLikeTheirValues) {
  // Builds the smallest definition IndexKey accepts for this purpose, one fixed column with an
  // index on it, and keys a single cell. A cell of nullopt stands for a null.
  auto key = [](uint8_t type, const std::optional<std::vector<uint8_t>>& cell, bool ascending = true) {
    TableDef def;
    Column c;
    c.type = type;
    c.flags = kColFixed;
    def.columns = {c};
    RealIndex ix;
    ix.columns = {{0, ascending}};
    return IndexKey(def, ix, {cell});
  };
  auto bytes = [](std::initializer_list<uint8_t> b) { return std::optional<std::vector<uint8_t>>(b); };
  struct Case {
    const char* what;
    uint8_t type;
    // Cells in their stored form, low byte first: FF FF is the Integer -1. Plain byte order would
    // put it after 01 00, and likewise the Double -1.0 after 0.5, so the key has to rearrange the
    // bits of signed kinds.
    std::optional<std::vector<uint8_t>> lower, higher;
  } cases[] = {
      {"Byte 0 < 200", kTypeByte, bytes({0}), bytes({200})},
      {"Byte 127 < 128 (unsigned)", kTypeByte, bytes({127}), bytes({128})},
      {"Byte null first", kTypeByte, std::nullopt, bytes({0})},
      {"Boolean true (-1) < false (0)", kTypeBoolean, bytes({}), std::nullopt},
      {"Integer -1 < 1", kTypeInteger, bytes({0xFF, 0xFF}), bytes({1, 0})},
      {"Long -2 < 0", kTypeLong, bytes({0xFE, 0xFF, 0xFF, 0xFF}), bytes({0, 0, 0, 0})},
      {"Double -1.0 < 0.5", kTypeDouble, bytes({0, 0, 0, 0, 0, 0, 0xF0, 0xBF}), bytes({0, 0, 0, 0, 0, 0, 0xE0, 0x3F})},
  };
  for (const Case& c : cases) {
    // Vectors of uint8_t compare byte by byte as unsigned numbers, which is the order the keys
    // have to keep. The descending keys of the same pair must compare the other way round.
    EXPECT_LT(key(c.type, c.lower), key(c.type, c.higher)) << c.what;
    EXPECT_GT(key(c.type, c.lower, false), key(c.type, c.higher, false)) << c.what << " (descending)";
  }
  // A Boolean's value lies in whether the cell is present, not in its bytes: an empty cell is true
  // and a missing one false. True gets 00 and false FF, so true (-1) sorts first.
  EXPECT_EQ(Hex(key(kTypeBoolean, bytes({}))), "7F 00");
  EXPECT_EQ(Hex(key(kTypeBoolean, std::nullopt)), "7F FF");
  EXPECT_EQ(Hex(key(kTypeByte, bytes({0x2A}))), "7F 2A");
}

}  // namespace
}  // namespace jet::test
