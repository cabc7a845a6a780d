/*
 * Builds the demo input of an export: a template description made in memory, and one database
 * folder per table set filled through the table engine. MakeDemoDataFolder ties them together,
 * using each set's name both as its folder and inside its row texts. Row contents depend only on
 * the row index and the set name, so repeated runs give the same values. Literals here are UTF-8
 * and go through A() before they reach the engine, while the template description keeps them as
 * UTF-8.
 */
#include "demo_data.h"

#include <filesystem>
#include <memory>

#include "classlib/fields.h"
#include "components/korvax_database.h"
#include "components/korvax_query.h"
#include "components/korvax_table.h"
#include "export_run.h"
#include "platform/codepage.h"
#include "platform/path.h"

namespace exportapp::demo {

using jet::test::ColumnDesc;
using jet::test::MakeColumn;
using jet::test::TableDesc;
using jet::test::TemplateDesc;
using jet::Value;

// MakeTableSet addresses its fields by position in this list, so a change of order must be matched
// in its f[0] to f[9] assignments.
const std::vector<std::string> kSourceColumns = {"单位名称", "备注", "人数", "金额", "比例",
                                                  "填报日期", "序号", "在职", "更新时间", "内部编号"};

TemplateDesc DemoTemplateDesc() {
  TemplateDesc desc;
  for (const TTableSet& set : kTableSets) {
    TableDesc t;
    t.name = std::string("Data") + set.number;
    t.columns = {MakeColumn("统计年度", jet::kTypeText, 10),  MakeColumn("套表编号", jet::kTypeText, 10),
                 MakeColumn("套表名称", jet::kTypeText, 100), MakeColumn("单位名称", jet::kTypeText, 100),
                 MakeColumn("备注", jet::kTypeMemo),          MakeColumn("人数", jet::kTypeLong),
                 MakeColumn("金额", jet::kTypeCurrency),      MakeColumn("比例", jet::kTypeDouble),
                 MakeColumn("填报日期", jet::kTypeDate),      MakeColumn("序号", jet::kTypeInteger),
                 MakeColumn("在职", jet::kTypeBoolean),       MakeColumn("更新时间", jet::kTypeDate),
                 MakeColumn("空列", jet::kTypeText, 20)};
    // This old row gives the export's "Delete From" commands something to remove; if it is still
    // there after a run, clearing did not work.
    t.rows = {{Value::Text("2014"), Value::Text(set.number), Value::Text("旧数据"), Value::Text("旧单位"),
               Value::Text("旧的备注"), Value::Int(1), Value::Currency(10000), Value::Double(0.5),
               Value::Date(41000), Value::Int(1), Value::Bool(true), Value::Date(41000.5), Value::Text("旧")}};
    desc.tables.push_back(std::move(t));
  }
  // The same four names stand in the "drop table" entries of kClearingCommands; a table absent
  // here would make its drop command fail.
  for (const char* name : {"webpumpout", "大数表_离休", "大数表_退休", "封面信息"}) {
    TableDesc t;
    t.name = name;
    t.columns = {MakeColumn("项目", jet::kTypeText, 50), MakeColumn("数值", jet::kTypeDouble)};
    t.rows = {{Value::Text("x"), Value::Double(1)}};
    desc.tables.push_back(std::move(t));
  }
  return desc;
}

namespace {

std::string A(const std::string& utf8) { return platform::Utf8ToAnsi(utf8); }

// The marker test comes first, so row 507, which meets both conditions (507 = 13 * 39 and 507 % 50
// = 7), gets the 0xFF 0xFE memo and not the long one.
std::string MemoBytes(int i, const std::string& set) {
  if (i % 13 == 0) return A("前") + "\xFF\xFE" + A("中") + "\xFF\xFE" + A("后");
  if (i % 50 == 7) {
    std::string s;
    while (s.size() < 6000) s += A("长备注第" + std::to_string(i) + "行，套表" + set + "。");
    // Whole sentences are appended until at least 6000 bytes are reached, so no multi-byte
    // character is cut.
    return s;
  }
  return A("备注" + std::to_string(i) + "\r\n第二行");
}

}  // namespace

void MakeTableSet(const std::string& folder, const std::string& setNumber, int rows) {
  std::filesystem::create_directories(folder);
  using korvax::components::TKORVAXDatabase;
  using korvax::components::TKORVAXQuery;
  using korvax::components::TKORVAXTable;
  TKORVAXDatabase db(nullptr);
  // The GUID gives each call its own database name; the query and the table below find this
  // database by that name.
  db.SetDatabaseName("Demo" + CDataOperate::NewGuidString());
  db.SetDirectory(platform::OsPathToEngineName(folder));
  db.Open();
  {
    // The inner block destroys this query before the table is opened exclusively.
    TKORVAXQuery create(nullptr);
    create.SetDatabaseName(db.DatabaseName());
    create.SetSQL(A("CREATE TABLE Data (\"单位名称\" CHAR(60), \"备注\" MEMO, \"人数\" INTEGER, \"金额\" MONEY, "
                    "\"比例\" FLOAT, \"填报日期\" DATE, \"序号\" SMALLINT, \"在职\" BOOLEAN, "
                    "\"更新时间\" TIMESTAMP, \"内部编号\" CHAR(20))"));
    create.ExecSQL();
  }
  TKORVAXTable table(nullptr);
  table.SetDatabaseName(db.DatabaseName());
  table.SetTableName("Data");
  table.SetExclusive(true);
  table.Open();
  std::vector<classlib::TField*> f;
  for (const std::string& name : kSourceColumns) f.push_back(table.FieldByName(A(name)));
  for (int i = 0; i < rows; ++i) {
    table.Append();
    // A field left unassigned stays NULL. Each column uses its own prime and remainder, so the
    // NULLs fall on different rows: row 5 has no name, row 2 no f[2]. At least 12 rows are needed
    // to see them all, since f[8] is first skipped at row 11.
    if (i % 17 != 5) f[0]->SetAsString(A("第" + std::to_string(i) + "单位（套表" + setNumber + "）"));
    // Three memo cases: row 3 is left unassigned, row 4 is assigned an empty string, row 5 is
    // written through the stream.
    if (i % 11 == 4) {
      f[1]->SetAsString("");
    } else if (i % 11 != 3) {
      // The stream is local to this branch, so it is gone before Post.
      auto s = table.CreateBlobStream(f[1], classlib::bmWrite);
      s->WriteAll(MemoBytes(i, setNumber));
    }
    if (i % 19 != 2) f[2]->SetAsInteger(i * 3 - 100);
    if (i % 23 != 6) f[3]->SetAsFloat(i * 12.25 - 50);
    if (i % 29 != 8) f[4]->SetAsFloat(i / 8.0);
    if (i % 31 != 9) f[5]->SetAsDateTime(41640 + i % 3000);  // from 2014-01-01
    // The remainder keeps the number within a 16-bit SMALLINT.
    if (i % 37 != 10) f[6]->SetAsInteger(i % 30000);
    f[7]->SetAsBoolean(i % 2 == 1);
    // Starts at 06:00 (.25 of a day) and moves on by a day and a quarter of an hour per row: row 1
    // is 06:15 on the next day.
    if (i % 41 != 11) f[8]->SetAsDateTime(41640.25 + i % 3000 + (i % 96) / 96.0);
    f[9]->SetAsString("K" + std::to_string(i));
    table.Post();
  }
  table.Close();
}

void MakeDemoDataFolder(const std::string& dataFolder, const DemoOptions& options) {
  std::filesystem::create_directories(dataFolder);
  for (const std::string& set : options.sets) MakeTableSet(dataFolder + "/" + set, set, options.rowsPerSet);
  if (options.withTemplate) jet::test::BuildTemplate(dataFolder + "/sbj.dat", DemoTemplateDesc());
}

}  // namespace exportapp::demo
