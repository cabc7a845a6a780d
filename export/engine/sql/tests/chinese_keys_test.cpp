// Index files with Chinese keys (process code page 936) written before case
// mapping and LIKE learnt to leave double-byte characters alone: the keys
// keep their order and encoding, so every record is still found through
// every index, in the order the file holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/table/cursor/tests/records_test_support.h"
#include "platform/codepage.h"

namespace korvax::testing {
namespace {

std::string Gbk(const char* utf8) { return platform::Utf8ToCodePage(utf8, 936); }

// The rows of the fixture: Name under the case-sensitive "ByName", Code
// under the unique case-insensitive "ByCode".  Some trail bytes are letters
// (癮 is B0 61; its key in "ByCode" holds B0 41, which is 癆).
struct ZhRow {
  std::int32_t id;
  const char* name;
  const char* code;
};
const ZhRow kRows[] = {
    {1, "李娜", "李"},       {2, "刘洋", "刘"},     {3, "中文字符", "中文"}, {4, "癮君子", "癮"},
    {5, "癆病", "病"},       {6, "Smith", "smith"}, {7, "abc", "ABD"},       {8, "A李", "a李"},
    {9, "a癮b", "x癮"},      {10, "张伟", "张"},    {11, "王芳", "王"},     {12, "Olzweig", "o"},
    {13, "中", "中文字"},    {14, "李", "lI"},      {15, "李娜娜", "娜"},   {16, "zz", "Zz癮"},
};

// The orders of the two string indexes in the fixture (ids).
const std::vector<std::int32_t> kByNameOrder = {8, 12, 6, 7, 9, 16, 5, 4, 14, 1, 15, 2, 11, 10, 13, 3};
const std::vector<std::int32_t> kByCodeOrder = {7, 8, 14, 12, 6, 9, 16, 4, 5, 1, 2, 15, 11, 10, 3, 13};

std::filesystem::path FixtureFolder() { return std::filesystem::path(__FILE__).parent_path() / "data"; }

// data/ZhKeys.DAT and .IDX: the wide test table (primary index on Id,
// "ByName", "ByQtyDesc", "ByCode" unique and case-insensitive) holding
// kRows, Qty = Id * 10, written through the cursor's appends by the key
// routines that index files on disk were made with.
class ChineseKeysTest : public RecordsTest {};

TEST_F(ChineseKeysTest, EveryKeyOfAnOlderIndexFileIsFoundInItsOrder) {
  for (const char* ext : {".DAT", ".IDX"})
    std::filesystem::copy_file(FixtureFolder() / (std::string("ZhKeys") + ext), dir_ + "/ZhKeys" + ext);
  auto c = Open("ZhKeys");
  ASSERT_EQ(c->GetTotalRecordCount(), static_cast<std::int32_t>(std::size(kRows)));
  const struct {
    const char* index;  // empty: the primary index
    std::vector<std::int32_t> ids;  // the order the file holds
  } orders[] = {
      {"", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"ByName", kByNameOrder},
      {"ByCode", kByCodeOrder},
  };
  for (const auto& o : orders) {
    SCOPED_TRACE(o.index);
    c->SetIndexName(o.index);
    std::vector<std::int32_t> ids;
    for (const Row& r : ReadAll(*c)) ids.push_back(r.id);
    EXPECT_EQ(ids, o.ids);
    // Each record through its own key.
    for (const ZhRow& zh : kRows) {
      SCOPED_TRACE(zh.id);
      const Row row{zh.id, Gbk(zh.name), zh.id * 10, Gbk(zh.code)};
      std::vector<std::uint8_t> key = RowBuffer(*c, row);
      std::vector<std::uint8_t> found(c->RecordBufferSize());
      ASSERT_TRUE(c->FindKey(false, key.data(), 0, false, 0, found.data()));
      EXPECT_EQ(RowOf(*c, found.data()), row);
    }
  }
  // The case-insensitive keys were made by mapping every byte: the code
  // written with 癮 (B0 61) is found by its upper-case form too.
  c->SetIndexName("ByCode");
  const Row probe{0, "", 0, Gbk("X癮")};
  std::vector<std::uint8_t> key = RowBuffer(*c, probe);
  std::vector<std::uint8_t> found(c->RecordBufferSize());
  ASSERT_TRUE(c->FindKey(false, key.data(), 0, false, 0, found.data()));
  EXPECT_EQ(RowOf(*c, found.data()).id, 9);
}

}  // namespace
}  // namespace korvax::testing
