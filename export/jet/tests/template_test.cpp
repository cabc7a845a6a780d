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
  // U+FEFF first gives the bytes FF FE, the compressed form's marker.
  std::string path = ScratchDir("template_marker") + "/m.mdb";
  TemplateDesc desc = ExportTemplateDesc();
  desc.tables.resize(1);
  const std::string bom = "\xEF\xBB\xBF";
  desc.tables[0].rows = {{Value::Text(bom + "文本"), Value::Null(), Value::Null(), Value::Null(),
                          Value::Text(bom + std::string(200, 'm'))},
                         {Value::Text("##前缀"), Value::Null(), Value::Null(), Value::Null(), Value::Text(bom)}};
  BuildTemplate(path, desc);
  Database db(path, false);
  auto rows = db.ReadRows("Data6");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].s, bom + "文本");
  EXPECT_EQ(rows[0][4].s, bom + std::string(200, 'm'));
  EXPECT_EQ(rows[1][4].s, bom);
  for (const auto& p : VerifyEverywhere(path)) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace jet::test
