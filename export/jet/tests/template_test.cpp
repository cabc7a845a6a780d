// Built templates read back identically everywhere.
#include <gtest/gtest.h>

#include "jet/database.h"
#include "jet/jet_error.h"
#include "template_builder.h"
#include "test_util.h"

namespace jet::test {
namespace {

TEST(Template, ExportTemplateReadsBackEverywhere) {
  std::string path = ScratchDir("template_export") + "/sbj.dat";
  BuildTemplate(path, ExportTemplateDesc());
  Database db(path, false);
  ASSERT_NE(db.FindTable("Data6"), nullptr);
  ASSERT_NE(db.FindTable("大数表_离休"), nullptr);
  auto rows = db.ReadRows("Data31");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2].s, "旧数据");
  EXPECT_EQ(rows[0][4].s, "旧的备注");
  for (const auto& p : VerifyEverywhere(path)) ADD_FAILURE() << p;
}

TEST(Template, TextsThatLookLikeTheCompressedMarker) {
  // U+FEFF first gives the bytes FF FE, the compressed form's marker.  Where
  // the column allows compressed text, such a value is stored in that form,
  // switched at once to two-byte characters; our reader, mdbtools and
  // mdb-reader all read it back unchanged, in a text and in a memo stored
  // inline, in one long-value row and in a chain of them.
  std::string path = ScratchDir("template_marker") + "/m.mdb";
  TemplateDesc desc = ExportTemplateDesc();
  desc.tables.resize(1);
  desc.tables[0].rows.clear();
  const std::string bom = "\xEF\xBB\xBF";
  const std::string memos[] = {bom, bom + "短", bom + std::string(200, 'm'), bom + std::string(3000, 'c') + "链",
                               bom + bom + "\xEF\xBF\xBE"};
  for (const std::string& memo : memos)
    desc.tables[0].rows.push_back({Value::Text(bom + "文本"), Value::Null(), Value::Null(), Value::Null(),
                                   Value::Text(memo)});
  desc.tables[0].rows.push_back({Value::Text("##前缀"), Value::Null(), Value::Null(), Value::Null(), Value::Text("")});
  // Without that permission no form of the value reads back: refused.
  TableDesc plain;
  plain.name = "无压缩";
  for (uint8_t type : {kTypeText, kTypeMemo}) {
    plain.columns.push_back(MakeColumn(type == kTypeText ? "文本" : "备注", type));
    plain.columns.back().compressible = false;
  }
  desc.tables.push_back(plain);
  BuildTemplate(path, desc);
  {
    Database db(path, true);
    for (size_t k = 0; k < 2; ++k) {
      std::vector<Value> row(2);
      row[k] = Value::Text(bom + "x");
      try {
        db.Append("无压缩", row);
        ADD_FAILURE() << "accepted U+FEFF in column " << k;
      } catch (const Error& e) {
        EXPECT_EQ(e.Code(), kErrTypeMismatch);
        EXPECT_NE(std::string(e.what()).find("U+FEFF"), std::string::npos) << e.what();
      }
    }
    db.Append("无压缩", {Value::Text("x" + bom), Value::Text("y" + bom)});  // not first: plain UCS-2
    db.Flush();
  }
  Database db(path, false);
  auto rows = db.ReadRows("Data6");
  ASSERT_EQ(rows.size(), std::size(memos) + 1);
  for (size_t i = 0; i < std::size(memos); ++i) {
    EXPECT_EQ(rows[i][0].s, bom + "文本");
    EXPECT_EQ(rows[i][4].s, memos[i]) << i;
  }
  EXPECT_EQ(db.ReadRows("无压缩")[0][1].s, "y" + bom);
  for (const auto& p : VerifyEverywhere(path)) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace jet::test
