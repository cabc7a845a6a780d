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
  BuildTemplate(path, ExportTemplateSpec());
  Database db(path, false);
  ASSERT_NE(db.FindTable("Data6"), nullptr);
  ASSERT_NE(db.FindTable("大数表_离休"), nullptr);
  auto rows = db.ReadRows("Data31");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2].s, "旧数据");
  EXPECT_EQ(rows[0][4].s, "旧的备注");
  for (const auto& p : VerifyEverywhere(path)) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace jet::test
