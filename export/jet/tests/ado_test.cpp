// The ADO-like layer along the export's road: connect, clear, open the
// target, append and post rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "classlib/exceptions.h"
#include "classlib/variant.h"
#include "jet/ado_connection.h"
#include "jet/ado_query.h"
#include "template_builder.h"
#include "test_util.h"

namespace jet::test {
namespace {

using classlib::Variant;

// The trailing blanks are part of the input: the parser has to accept them after a table name.
const char* const kClearing[] = {"Delete From Data6   ",     "Delete From Data7   ",     "Delete From Data31  ",
                                 "Delete From Data83  ",     "drop table webpumpout  ", "drop table 大数表_离休  ",
                                 "drop table 大数表_退休  ", "drop table 封面信息  "};

// Gives an empty string when the statement ran and the error's message when it failed with
// EOleException. Other exceptions pass through and fail the calling test.
std::string ExecMessage(AdoConnection& c, const std::string& sql) {
  try {
    AdoQuery q(c);
    q.SetSQL(sql);
    q.ExecSQL();
    return "";
  } catch (const EOleException& e) {
    return e.Message();
  }
}

// Follows one export from clearing to reading back: four tables emptied, four dropped, then 50
// rows posted to each emptied table. The file is checked once while the connection is open and
// again after it has closed.
TEST(Ado, ExportRoadOnBuiltTemplate) {
  // A folder name with ";" and a quote must stay one file name.
  std::string dir = ScratchDir("ado_road;x=\"y\"");
  std::string path = dir + "/Tovra2015.pwqdata";
  BuildTemplate(path, ExportTemplateDesc());
  {
    AdoConnection conn;
    conn.SetLoginPrompt(false);
    conn.SetConnectionString(JetConnectionString(path));
    conn.Open();
    for (const char* sql : kClearing) EXPECT_EQ(ExecMessage(conn, sql), "") << sql;
    // A second run finds the dropped tables gone; the message names them.
    EXPECT_EQ(ExecMessage(conn, "drop table 封面信息  "), "Table '封面信息' does not exist.");
    for (const char* set : {"6", "7", "31", "83"}) {
      // Declared inside the loop so that the query is destroyed, and with it closed, before the
      // next table is opened.
      AdoQuery target(conn);
      target.SetSQL(std::string("Select * From Data") + set + " Where 1=0");
      target.Open();
      EXPECT_TRUE(target.Eof());
      for (int i = 0; i < 50; ++i) {
        target.Append();
        target.FieldByName("统计年度").SetAsString("");
        target.FieldByName("套表编号").SetAsString(set);
        target.FieldByName("套表名称").SetAsString("中央党群(6.中央离退休表)");
        target.FieldByName("单位名称").SetValue(Variant::FromString("单位" + std::to_string(i)));
        // Rows 0, 5, 10 and so on get a text of 3000 + 2 = 3002 characters; row 10 is measured
        // below.
        target.FieldByName("备注").SetAsString(i % 5 == 0 ? std::string(3000, 'm') + "##" : "备注");
        target.FieldByName("人数").SetValue(Variant::FromInt(i));
        // The amount is scaled by 10 000, so row 7 gives 7 * 10000 + 5 = 70005, that is 7.0005.
        target.FieldByName("金额").SetValue(Variant::FromCurrency(i * 10000 + 5));
        // Rows whose number is a multiple of 3 store a null, which the check on row 3 relies on.
        target.FieldByName("比例").SetValue(i % 3 ? Variant::FromDouble(i / 3.0) : Variant::Null());
        // Days since 1899-12-30; the half puts the time at noon.
        target.FieldByName("填报日期").SetValue(Variant::FromDate(42000.5 + i));
        target.Post();
      }
      // An unposted row is discarded when the query goes.
      target.Append();
      target.FieldByName("单位名称").SetAsString("never posted");
    }
    // Each query's close wrote its rows: the file holds them before the
    // connection's close syncs it.
    EXPECT_EQ(Database(path, false).ReadRows("Data83").size(), 50u);
    conn.Close();
  }
  // Opened afresh after the connection has gone, so these checks see what the file holds and not
  // the connection's state.
  Database db(path, false);
  for (const char* t : {"webpumpout", "大数表_离休", "大数表_退休", "封面信息"}) EXPECT_EQ(db.FindTable(t), nullptr);
  auto rows = db.ReadRows("Data31");
  ASSERT_EQ(rows.size(), 50u);  // the template's old row was deleted
  EXPECT_EQ(rows[0][0], Value::Text(""));
  EXPECT_EQ(rows[0][1], Value::Text("31"));
  // Cells are addressed by column position: 4 is 备注, 5 is 人数, 6 is 金额 and 7 is 比例.
  EXPECT_EQ(rows[7][5], Value::Int(7));
  EXPECT_EQ(rows[7][6], Value::Currency(70005));
  EXPECT_EQ(rows[3][7], Value::Null());
  EXPECT_EQ(rows[10][4].s.size(), 3002u);
  for (const auto& p : VerifyEverywhere(path)) ADD_FAILURE() << p;
  auto tables = MdbTables(path, false);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "webpumpout"), 0);
}

// Checks which statements run and the exact message of each one refused, then which connection
// strings fail to open and how quoting is parsed.
TEST(Ado, CommandsAndConnectionStrings) {
  std::string path = ScratchDir("ado_commands") + "/t.pwqdata";
  BuildTemplate(path, ExportTemplateDesc());
  AdoConnection conn;
  conn.SetConnectionString("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + path + ";Persist Security Info=False");
  conn.Open();
  struct Case {
    const char* sql;
    const char* message;  // "" = runs
  } cases[] = {
      {"delete from [Data7]", ""},
      {"DELETE  FROM  Data83", ""},
      {"Delete From NoSuch  ", "The Microsoft Jet database engine cannot find the input table or query 'NoSuch'.  "
                               "Make sure it exists and that its name is spelled correctly."},
      {"Delete From Data6 Where 1=1", "Only 'Delete From <table>' is supported for DELETE statements."},
      {"drop table Data6; drop table Data7", "Syntax error in DROP TABLE or DROP INDEX."},
      {"drop table Data6;", "'Data6;' is not a valid name.  Make sure that it does not include "
                                             "invalid characters or punctuation and that it is not too long."},
      {"drop table", "Syntax error in DROP TABLE or DROP INDEX."},
      {"update Data6 set x=1",
       "Invalid SQL statement; expected 'DELETE', 'INSERT', 'PROCEDURE', 'SELECT', or 'UPDATE'."},
      {"drop table [Data31", "Invalid bracketing of name '[Data31'."},
  };
  // The cases share one connection and run in order, so a drop that wrongly succeeded would affect
  // the ones after it.
  for (const Case& c : cases) EXPECT_EQ(ExecMessage(conn, c.sql), c.message) << c.sql;
  // Several refused statements name Data6, among them a drop followed by a second statement; the
  // table must have survived them all.
  EXPECT_NE(conn.Db().FindTable("Data6"), nullptr);

  // In order: another provider, a quote left open, Data Source given twice, and a file that does
  // not exist. Setting the string must succeed, since that call stands outside EXPECT_THROW; the
  // error is due at Open.
  struct Bad {
    std::string text;
  } bad[] = {{"Provider=Microsoft.ACE.OLEDB.12.0;Data Source=" + path},
             {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"" + path},
             {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a;Data Source=" + path},
             {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + path + ".missing"}};
  for (const Bad& b : bad) {
    AdoConnection c;
    c.SetConnectionString(b.text);
    EXPECT_THROW(c.Open(), EOleException) << b.text;
  }
  // Keys come back in lower case without the blanks around them. Quotes of either kind protect a
  // semicolon, and a doubled quote inside quotes stands for one.
  auto keys = ParseConnectionString("A=1; b = 'x;y' ;C=\"q\"\"q\";");
  EXPECT_EQ(keys["a"], "1");
  EXPECT_EQ(keys["b"], "x;y");
  EXPECT_EQ(keys["c"], "q\"q");
}

// Field lookups in any order and ASCII case find the named field; a query
// opened again over another table with the same names in another order
// finds that table's fields.
TEST(Ado, FieldLookupsInAnyOrderAndAfterReopening) {
  std::string path = ScratchDir("ado_lookup") + "/l.mdb";
  TemplateDesc desc;
  TableDesc first;
  first.name = "First";
  // Alpha, Beta and 甲 occur in both tables at different positions: Alpha is first here and last in
  // the second table. A field position remembered from one table would therefore hit the wrong
  // column in the other.
  first.columns = {MakeColumn("Alpha", kTypeText, 20), MakeColumn("Beta", kTypeLong), MakeColumn("甲", kTypeText, 20)};
  TableDesc second;
  second.name = "Second";
  second.columns = {MakeColumn("甲", kTypeText, 20), MakeColumn("Gamma", kTypeText, 20), MakeColumn("Beta", kTypeLong),
                    MakeColumn("Alpha", kTypeText, 20)};
  desc.tables = {first, second};
  BuildTemplate(path, desc);
  AdoConnection conn;
  conn.SetConnectionString(JetConnectionString(path));
  conn.Open();
  AdoQuery q(conn);
  struct Lookup {
    const char* name;
    const char* value;
  };
  // Each inner list is one row, with its fields set in that order. In the third, Beta is set twice
  // and the later value, 4, must win; the fourth leaves Alpha and Beta unset, so they must be
  // stored as null.
  const std::vector<std::vector<Lookup>> orders = {
      {{"Alpha", "a1"}, {"Beta", "1"}, {"甲", "j1"}},                  // field order
      {{"甲", "j2"}, {"beta", "2"}, {"ALPHA", "a2"}},                  // reversed, other case
      {{"Beta", "3"}, {"Beta", "4"}, {"alpha", "a3"}, {"甲", "j3"}},  // the same name twice
      {{"甲", "j4"}},                                                   // one only
  };
  for (const char* table : {"First", "Second"}) {
    SCOPED_TRACE(table);
    // The same query object is used for both tables on purpose, to show that reopening replaces
    // its field list.
    q.SetSQL(std::string("Select * From ") + table + " Where 1=0");
    q.Open();
    // Gamma exists only in the second table, so finding it in the first, or missing it in the
    // second, means a stale field list.
    EXPECT_EQ(q.FindField("Gamma") != nullptr, std::string(table) == "Second");
    EXPECT_EQ(q.FindField("Alph"), nullptr);
    for (const auto& order : orders) {
      q.Append();
      for (const Lookup& l : order) {
        AdoField& f = q.FieldByName(l.name);
        const std::string name = l.name;
        // The four-iterator form also compares lengths, so a field whose name is merely a prefix
        // of the wanted one fails.
        EXPECT_TRUE(std::equal(f.FieldName().begin(), f.FieldName().end(), name.begin(), name.end(),
                               [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); }))
            << f.FieldName() << " for " << name;
        // Beta is a Long column but is given text here; the rows read back must hold integers.
        f.SetAsString(l.value);
      }
      q.Post();
    }
    q.Close();
    auto rows = conn.Db().ReadRows(table);
    // Has to stop the test on a mismatch, because the loop below uses the row number as a
    // subscript into `want`.
    ASSERT_EQ(rows.size(), orders.size());
    const Database& db = conn.Db();
    TableDef def = db.Definition(*db.FindTable(table));
    // Finds a column's position by its exact name, as the order differs between the tables. An
    // unknown name is reported as a failure and yields 0, so the caller still has an index; the
    // cast keeps both return types the same.
    auto column = [&](const std::string& name) {
      for (size_t k = 0; k < def.columns.size(); ++k)
        if (def.columns[k].name == name) return k;
      ADD_FAILURE() << name;
      return size_t(0);
    };
    // One line per entry of `orders`, with the values always in the sequence Alpha, Beta, 甲
    // whatever the table's own column order.
    const Value want[][3] = {{Value::Text("a1"), Value::Int(1), Value::Text("j1")},
                             {Value::Text("a2"), Value::Int(2), Value::Text("j2")},
                             {Value::Text("a3"), Value::Int(4), Value::Text("j3")},
                             {Value::Null(), Value::Null(), Value::Text("j4")}};
    for (size_t r = 0; r < rows.size(); ++r) {
      SCOPED_TRACE(r);
      EXPECT_EQ(rows[r][column("Alpha")], want[r][0]);
      EXPECT_EQ(rows[r][column("Beta")], want[r][1]);
      EXPECT_EQ(rows[r][column("甲")], want[r][2]);
    }
  }
}

// Names of every length: a name finds the field equal to it with the case
// of its letters folded (ASCII, Latin-1 and full-width letters alike) and
// trailing blanks aside on either side, and no other, whatever its length,
// a prefix or extension of another; bytes that are no UTF-8 stay as they are.
TEST(Ado, FieldLookupFoldsCaseAsTheTargetDoes) {
  std::string path = ScratchDir("ado_fold") + "/f.mdb";
  // Includes names that extend one another (Name and Name7, and three starting with
  // LongColumnName), characters bordering the capitals, multi-byte names, and one stored with a
  // trailing blank.
  const std::vector<std::string> names = {"Ab", "Name", "Name7", "A@Z[", "LongColumnName", "LongColumnName_",
                                          "LongColumnNameXYZ", "单位Z", "\xC3\x83\xC3\x83\xC3\x83\xC3\x83\xC3\x83",
                                          "ＦＵＬＬ２", "备注 "};
  TemplateDesc desc;
  TableDesc t;
  t.name = "Fold";
  for (const std::string& n : names) t.columns.push_back(MakeColumn(n, kTypeLong));
  desc.tables = {t};
  BuildTemplate(path, desc);
  AdoConnection conn;
  conn.SetConnectionString(JetConnectionString(path));
  conn.Open();
  AdoQuery q(conn);
  q.SetSQL("Select * From Fold Where 1=0");
  q.Open();
  struct Case {
    std::string lookup;
    const char* finds;  // nullptr: none
  };
  // Several misses differ from a real name only by bit 0x20, which separates ASCII capitals from
  // small letters: '@' 0x40 becomes '`' 0x60, '[' 0x5B becomes '{' 0x7B, and '_' 0x5F becomes
  // 0x7F. Folding by that bit without checking for a letter would match them wrongly.
  const std::vector<Case> cases = {
      {"ab", "Ab"},
      {"AB", "Ab"},
      {"a", nullptr},
      {"NAME", "Name"},
      {"name7", "Name7"},
      {"Nam", nullptr},
      {"Name77", nullptr},
      {"a@z[", "A@Z["},
      {"a`z{", nullptr},  // '@' and '[' border the capitals
      {"longcolumnname", "LongColumnName"},
      {"LONGCOLUMNNAME_", "LongColumnName_"},
      {"longcolumnnamexyz", "LongColumnNameXYZ"},
      {"longcolumnnamexy", nullptr},
      {"LongColumnName\x7F", nullptr},
      {"单位z", "单位Z"},
      {"单位Z", "单位Z"},
      {"\xC3\x83\xC3\x83\xC3\x83\xC3\x83\xC3\x83", "\xC3\x83\xC3\x83\xC3\x83\xC3\x83\xC3\x83"},
      {"\xE3\x83\xC3\x83\xC3\x83\xC3\x83\xC3\x83", nullptr},  // 0xC3 is not 'C' with its top bit
      {"\xC3\x83\xC3\x83\xC3\x83\xC3\x83\xC3\xA3", "\xC3\x83\xC3\x83\xC3\x83\xC3\x83\xC3\x83"},  // ã is Ã
      {"ｆｕｌｌ２", "ＦＵＬＬ２"},
      {"Ｆｕｌｌ２  ", "ＦＵＬＬ２"},
      {"fULL2", nullptr},  // full-width is not half-width
      {"备注", "备注 "},
      {"备注   ", "备注 "},
      {" 备注", nullptr},  // only trailing blanks
      {"ab ", "Ab"},
  };
  // Twice over, so that each search starts after another field.
  for (int pass = 0; pass < 2; ++pass)
    for (const Case& c : cases) {
      SCOPED_TRACE(c.lookup);
      AdoField* f = q.FindField(c.lookup);
      if (!c.finds) {
        // The message is evaluated only when the check fails, and then `f` is not null.
        EXPECT_EQ(f, nullptr) << f->FieldName();
      } else {
        // An ASSERT, because the next line dereferences the pointer; a miss ends the whole test
        // here.
        ASSERT_NE(f, nullptr);
        // The name is expected as stored, so a lookup of "备注" must report "备注 " with its blank.
        EXPECT_EQ(f->FieldName(), c.finds);
      }
    }
}

// Checks field access outside an insert, then takes one row through two refused posts to a good
// one.
TEST(Ado, FieldsAndPostErrors) {
  std::string path = ScratchDir("ado_fields") + "/t.pwqdata";
  BuildTemplate(path, ExportTemplateDesc());
  AdoConnection conn;
  conn.SetConnectionString(JetConnectionString(path));
  conn.Open();
  AdoQuery q(conn);
  q.SetSQL("Select * From Data6 Where 1=0");
  q.Open();
  ASSERT_EQ(q.FieldCount(), 9u);
  EXPECT_EQ(q.Field(0).FieldName(), "统计年度");
  // The two lookups differ on an unknown name: FindField returns null, while FieldByName throws.
  EXPECT_EQ(q.FindField("没有"), nullptr);
  EXPECT_THROW(q.FieldByName("没有"), classlib::EDatabaseError);
  EXPECT_THROW(q.FieldByName("人数").SetAsString("1"), classlib::EDatabaseError);  // not inserting
  q.Append();
  // Setting the text must not throw even though the column is numeric; the conversion error is due
  // at Post.
  q.FieldByName("人数").SetAsString("not a number");
  EXPECT_THROW(q.Post(), EOleException);
  EXPECT_TRUE(q.Inserting());  // the row can be corrected
  q.FieldByName("人数").SetAsString(" 42 ");
  // Eleven characters for a column of ten. The bad number has been corrected by now, so this
  // length is the only reason left for Post to fail.
  q.FieldByName("套表编号").SetAsString(std::string(11, '9'));  // Text(10)
  try {
    q.Post();
    ADD_FAILURE() << "too long a text was accepted";
  } catch (const EOleException& e) {
    EXPECT_EQ(e.JetCode(), 3163);
  }
  // Replaces the overlong text in the same pending row, without a new Append. The integer 6 must
  // be stored as the text "6".
  q.FieldByName("套表编号").SetValue(Variant::FromInt(6));
  q.Post();
  q.Close();
  auto rows = conn.Db().ReadRows("Data6");
  // Two rows in all also shows that neither refused post left a row behind.
  ASSERT_EQ(rows.size(), 2u);  // the template's row and ours
  EXPECT_EQ(rows[1][5], Value::Int(42));
  EXPECT_EQ(rows[1][1], Value::Text("6"));
  AdoQuery other(conn);
  other.SetSQL("Select * From Data99 Where 1=0");
  EXPECT_THROW(other.Open(), EOleException);
  // A column list in place of * is refused, and the query object is used again after its failed
  // Open.
  other.SetSQL("Select a From Data6");
  EXPECT_THROW(other.Open(), EOleException);
}

}  // namespace
}  // namespace jet::test
