// Binding, join and WHERE set-up and result set-up over a small database
// of three related tables (customers, orders, cities) with NULLs,
// duplicates, Chinese text in code page 936 and deleted records, made with
// the table engine.  Cursor filters are recorded by a double of the filter
// services; an index "answers" a condition when its first column is a
// table's key (Id, OrderId).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "engine/errors/korvax_engine_error.h"
#include "engine/library/expression_types.h"
#include "engine/library/tests/exp_test_support.h"
#include "engine/sql/query_processor.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_engine_services.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/cursor/tests/cursor_test_support.h"
#include "platform/file.h"

namespace korvax::sql {
namespace {

using korvax::testing::Dump;
using korvax::testing::TableWriter;

// Code page 936 texts.
const std::string kZhangSan = "\xD5\xC5\xC8\xFD";
const std::string kLiSi = "\xC0\xEE\xCB\xC4";
const std::string kWangWu = "\xCD\xF5\xCE\xE5";
const std::string kBeijing = "\xB1\xB1\xBE\xA9";
const std::string kShanghai = "\xC9\xCF\xBA\xA3";
const std::string kNorth = "\xBB\xAA\xB1\xB1";
const std::string kEast = "\xBB\xAA\xB6\xAB";

// Stands in for the filter services so a test can read which conditions were handed to which
// table's cursor. AddFilter and SetFilterExpression write to the log, DropFilter prunes it and
// Filters() renders it; nothing is filtered on the cursors themselves.
class FilterRecorder : public TCursorFilterServices {
 public:
  void* AddFilter(TDataCursor& cursor, ExpTree condition) override {
    // Dumped before the move below, which leaves the parameter empty.
    log[cursor.TableName()].push_back(Dump(condition.get()));
    kept.push_back(std::move(condition));
    // The handle is the count of trees kept so far, so the first is 1 and none is null. That
    // matters because DropFilter reads a null handle as "the whole table".
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(kept.size()));
  }
  void ActivateFilter(TDataCursor&, void*) override {}
  void SetFilterExpression(TDataCursor& cursor, void*, ExpTree condition) override {
    // The leading "=" tells a replaced expression from an added one in the log.
    log[cursor.TableName()].push_back("=" + Dump(condition.get()));
  }
  void DropFilter(TDataCursor& cursor, void* filter) override {
    // A null handle forgets what was logged for the table; a real handle leaves the log as it is.
    if (filter == nullptr) log.erase(cursor.TableName());
  }
  // Answers 1 when the first column token found is named Id or OrderId, otherwise 0. For "Id = 3
  // And Status = 'A'" the first column is Id, so the whole condition counts as answered by an
  // index; "Qty = 2" gives 0.
  std::uint8_t OptimizeCondition(TDataCursor&, TExpToken& condition) override {
    const TExpToken* c = FindFirstColumnToken(&condition);
    return c != nullptr && (c->ColumnName == "Id" || c->ColumnName == "OrderId") ? 1 : 0;
  }
  void SetFieldDefs(TDataCursor&, const TFieldDefinition*, int count) override { fieldLists.push_back(count); }

  // Renders the log as table{condition} entries separated by blanks, or "-" when it is empty. The
  // map sorts by table name, so the text does not depend on the order in which cursors received
  // their filters.
  std::string Filters() const {
    std::string s;
    for (const auto& [table, filters] : log)
      for (const auto& f : filters) s += (s.empty() ? "" : " ") + table + "{" + f + "}";
    return s.empty() ? "-" : s;
  }

  // Keyed by the cursor's table name, not the correlation name: a filter for "Ord o" is logged
  // under Ord.
  std::map<std::string, std::vector<std::string>> log;
  // Owns the trees passed to AddFilter, which takes them by value and would otherwise destroy them
  // on return.
  std::vector<ExpTree> kept;
  std::vector<int> fieldLists;
};

// One cell of a test row. The column's type decides which member CreateTable reads: text for
// strings, number for integers and booleans, real for floats.
struct Value {
  bool null = true;
  std::string text;
  std::int64_t number = 0;
  double real = 0;
  // An empty initializer leaves null at its default of true.
  static Value Null() { return {}; }
  static Value Text(std::string t) { return {false, std::move(t), 0, 0}; }
  static Value Int(std::int64_t n) { return {false, {}, n, 0}; }
  static Value Real(double r) { return {false, {}, 0, r}; }
};

// Gives a test the three-table database, a local query processor and the filter recorder, plus
// helpers that turn a bound query into short text. Tests prepare a statement, compare that text,
// and call Placed() when they also want the conditions distributed.
class BindingTest : public korvax::testing::CursorTest {
 protected:
  void SetUp() override {
    // Runs first because dir_, dir and session belong to the base fixture and are used below.
    CursorTest::SetUp();
    SetQueryProcessor(&processor);
    SetCursorFilterServices(&filters);
    // A subdirectory of the database directory, so the temporary result tables written here stay
    // out of DiskImage(), which does not descend into directories.
    std::filesystem::create_directory(dir_ + "/private");
    session->SetPrivateDir(dir_ + "/private");
    MakeDatabase();
  }
  void TearDown() override {
    // Both globals point at members of this fixture, which is destroyed after TearDown; they are
    // cleared so that no pointer to a dead object remains.
    SetCursorFilterServices(nullptr);
    SetQueryProcessor(nullptr);
    CursorTest::TearDown();
  }

  // Creates the table through the directory, closes it, then reopens it with a cursor to append
  // the rows and delete some again. Index lists hold 1-based field numbers. A failing ASSERT
  // leaves this function but not its caller.
  void CreateTable(const std::string& name, std::vector<TFieldDefinition> fields,
                   std::vector<std::vector<std::uint16_t>> indexes, const std::vector<std::vector<Value>>& rows,
                   const std::vector<std::int32_t>& deleted) {
    TTableDefinition def;
    def.Header.LanguageId = 2052;
    def.Header.BlobBlockSize = 512;
    def.Header.UserMajorVersion = 1;
    def.Fields = std::move(fields);
    LayoutRecord(def.Fields.data(), static_cast<int>(def.Fields.size()), name, "Db");
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      TIndexDescriptor d = ZeroIndexDescriptor();
      // The first index keeps its empty name; later ones are called "By" plus their first column,
      // so the second index of Cust is ByName. Field numbers start at 1, hence the subtraction.
      if (i > 0) d.Name.Assign("By" + def.Fields[indexes[i][0] - 1].FieldName.Str());
      int key = 0;
      for (std::size_t k = 0; k < indexes[i].size(); ++k) {
        d.FieldNumbers[k] = indexes[i][k];
        // Each key column takes its key length plus one byte, and an index after the first adds 4
        // for the whole key. A second index on one column of key length k therefore has a KeySize
        // of k + 5.
        key += GetFieldKeyLength(def.Fields[indexes[i][k] - 1]) + 1;
      }
      d.FieldCount = static_cast<std::uint8_t>(indexes[i].size());
      d.KeySize = static_cast<std::uint16_t>(key + (i > 0 ? 4 : 0));
      def.Indexes.push_back(d);
    }
    TDataTable* t = nullptr;
    ASSERT_EQ(dir->CreateTable(name, t, false, false, def), 0);
    // The new table is flushed and closed before the cursor below opens it by name.
    t->FlushChanges(false, true, true, true, false);
    ASSERT_EQ(dir->CloseTable(t, false, false, false), 0);
    auto c = OpenCursor(name);
    TableWriter w(*c);
    for (const auto& row : rows) {
      // Zero-filled, so a field that is skipped below keeps a flag byte of 0, which is how a NULL
      // is stored here.
      std::vector<std::uint8_t> image(c->RecordBufferSize(), 0);
      for (std::size_t f = 0; f < row.size(); ++f) {
        TFieldDefinition fd;
        c->GetFieldDef(static_cast<std::uint16_t>(f + 1), fd);
        if (row[f].null) continue;
        // The byte at the field's offset marks it as present; the value starts one byte later.
        image[fd.Offset] = 1;
        std::uint8_t* at = image.data() + fd.Offset + 1;
        switch (fd.DataType) {
          // Longer text is cut to the field's size, and shorter text is followed by the zeros
          // already in the image.
          case ftString: std::memcpy(at, row[f].text.data(), std::min<std::size_t>(row[f].text.size(), fd.Size)); break;
          case ftSmallInt:
          // Booleans are stored as 16-bit values, like small integers.
          case ftBoolean: { const auto v = static_cast<std::int16_t>(row[f].number); std::memcpy(at, &v, 2); break; }
          case ftInteger:
          // Signed and unsigned 32-bit columns share this path because the four bytes are the same
          // for both.
          case ftUInt32: { const auto v = static_cast<std::int32_t>(row[f].number); std::memcpy(at, &v, 4); break; }
          case ftFloat: std::memcpy(at, &row[f].real, 8); break;
          default: break;
        }
      }
      w.Append(image);
    }
    // Deletion comes after all appends, so the numbers refer to the rows in the order written: 5
    // in Cust removes "Gone" and leaves four visible customers.
    for (std::int32_t d : deleted) w.Delete(d);
    c->Close();
  }

  // The rows are chosen for their edge cases. Customers 1 and 4 share name and city, customer 2
  // has no city and customer 4 no status. Orders 10 and 11 differ in OrderId alone, order 12 has
  // NULLs, and order 13 names customer 9, who does not exist. City lists one city twice.
  void MakeDatabase() {
    using V = Value;
    // The second index, on Name, is what lets "Order By Name" stay live and report index 1.
    CreateTable("Cust",
                {korvax::testing::MakeField(1, "Id", ftInteger), korvax::testing::MakeField(2, "Name", ftString, 20),
                 korvax::testing::MakeField(3, "City", ftString, 12), korvax::testing::MakeField(4, "Status", ftString, 10),
                 korvax::testing::MakeField(5, "Score", ftUInt32), korvax::testing::MakeField(6, "Active", ftBoolean)},
                {{1}, {2}},
                {{V::Int(1), V::Text(kZhangSan), V::Text(kBeijing), V::Text("A"), V::Int(10), V::Int(1)},
                 {V::Int(2), V::Text(kLiSi), V::Null(), V::Text("B"), V::Int(20), V::Int(0)},
                 {V::Int(3), V::Text(kWangWu), V::Text(kShanghai), V::Text("A"), V::Int(30), V::Int(1)},
                 {V::Int(4), V::Text(kZhangSan), V::Text(kBeijing), V::Null(), V::Int(40), V::Int(1)},
                 {V::Int(5), V::Text("Gone"), V::Null(), V::Null(), V::Int(50), V::Int(0)}},
                {5});
    // CustId has no index; OrderId is the single key.
    CreateTable("Ord",
                {korvax::testing::MakeField(1, "OrderId", ftInteger), korvax::testing::MakeField(2, "CustId", ftInteger),
                 korvax::testing::MakeField(3, "Qty", ftSmallInt), korvax::testing::MakeField(4, "Amount", ftFloat),
                 korvax::testing::MakeField(5, "Note", ftString, 30)},
                {{1}},
                {{V::Int(10), V::Int(1), V::Int(2), V::Real(9.5), V::Text(kNorth)},
                 {V::Int(11), V::Int(1), V::Int(2), V::Real(9.5), V::Text(kNorth)},
                 {V::Int(12), V::Int(3), V::Null(), V::Real(1.25), V::Null()},
                 {V::Int(13), V::Int(9), V::Int(5), V::Real(3), V::Text("x")}},
                {});
    // Has no index at all, so joins to it cannot rely on a key.
    CreateTable("City",
                {korvax::testing::MakeField(1, "City", ftString, 12), korvax::testing::MakeField(2, "Region", ftString, 20)},
                {},
                {{V::Text(kBeijing), V::Text(kNorth)}, {V::Text(kShanghai), V::Text(kEast)}, {V::Text(kBeijing), V::Text(kNorth)}},
                {});
  }

  // RequestLive is set before Prepare because binding decides there whether the result is live.
  // Errors in the statement leave as exceptions from Prepare.
  std::unique_ptr<TQueryStatement> Prepared(const std::string& sql, bool live) {
    auto st = std::make_unique<TQueryStatement>(dir);
    st->RequestLive = live;
    st->Prepare(sql);
    return st;
  }

  // Writes each result column as name:type/size, with "a" and the aggregate kind appended for
  // aggregates. Select Name gives "Name:1/21", one more than the field's 20 characters; Count(*)
  // gives "Count Of *:6/4a6".
  static std::string Columns(const TDataQuery& q) {
    std::string s;
    for (const auto& f : q.ResultFields) {
      s += (s.empty() ? "" : " ") + f->DisplayName + ":" + std::to_string(f->ResultType) + "/" +
           std::to_string(f->ResultSize);
      if (f->AggregateKind) s += "a" + std::to_string(f->AggregateKind);
    }
    return s;
  }

  // Lists the sources in join order as name@level, each followed by its edges as
  // ->joined^kind{condition}. In the expected texts kind 0 is a plain product without a condition,
  // 1 an inner join and 2 an outer join whose left table is preserved.
  static std::string Tables(const TDataQuery& q) {
    std::string s;
    for (const auto& t : q.SourceTables) {
      s += (s.empty() ? "" : " ") + t->CorrelationName + "@" + std::to_string(t->JoinLevel);
      for (const auto& e : t->Joins)
        s += "->" + e->JoinedTable->CorrelationName + "^" + std::to_string(e->JoinKind) +
             (e->Condition ? "{" + Dump(e->Condition.get()) + "}" : "");
    }
    return s;
  }

  static std::string Shape(const TDataQuery& q) {
    std::string s = q.LiveResult ? "live" : "canned";
    // 255 stands for no index, so such a live result prints just "live".
    if (q.LiveResult && q.LiveIndex != 255) s += " index " + std::to_string(q.LiveIndex);
    s += " | " + Tables(q);
    if (q.HasWhere) s += " | where " + Dump(q.WhereCondition.get());
    if (q.HasJoinCondition) s += " | join " + Dump(q.JoinCondition.get());
    return s;
  }

  // Runs SetUpConditions and reports where the conditions went: to the cursors' filters, or to the
  // residual tested on rows. The log is cleared first so that it shows this call alone. The call
  // changes the query, so read Shape() beforehand.
  std::string Placed(TDataQuery& q) {
    filters.log.clear();
    q.SetUpConditions();
    std::string s = filters.Filters();
    s += " | residual " + (q.HasResidualCondition ? Dump(q.ResidualCondition.get()) : std::string("-"));
    if (q.WhereAlwaysFalse) s += " | no rows";
    return s;
  }

  // Maps the name of each regular file directly in the database directory to its bytes, so two
  // images differ when a file is added, removed or changed.
  std::map<std::string, std::vector<std::uint8_t>> DiskImage() {
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      if (e.is_regular_file()) files[e.path().filename().string()] = ReadRaw(e.path().filename().string());
    return files;
  }

  TLocalQueryProcessor processor;
  FilterRecorder filters;
};

// ---- Bound structure --------------------------------------------------------------------------

TEST_F(BindingTest, BoundStructureOfQueries) {
  // One statement with the three texts expected from Columns(), Shape() and Placed().
  struct Case {
    const char* sql;
    // What is asked for, not what is granted: "Order By Name" stays live through an index, while
    // "Order By Name Desc", a join or an aggregate turns canned.
    bool live;
    const char* columns;
    // Join operands are turned so that the leading table is on the left. "c.Id > o.CustId" stays
    // b5, while "o.CustId > c.Id" becomes b6, that is c.Id less than o.CustId. An Or across two
    // tables cannot be an edge and appears as "join".
    const char* shape;
    // Literals may change type on the way: "o.Qty = 2" is i32:2 in the shape but i16:2 here,
    // matching the small integer column.
    const char* placed;
  };
  const Case cases[] = {
      {"Select * From Cust", true, "Id:6/4 Name:1/21 City:1/13 Status:1/11 Score:13/4 Active:4/2",
       "live | Cust@1", "- | residual -"},
      {"Select * From Cust", false, "Id:6/4 Name:1/21 City:1/13 Status:1/11 Score:13/4 Active:4/2",
       "canned | Cust@1", "- | residual -"},
      {"Select Name, City From Cust Where Id = 3 And Status = 'A'", false, "Name:1/21 City:1/13",
       "canned | Cust@1 | where b10(b3(col:Cust.Id,i32:3),b3(col:Cust.Status,'A'))",
       "Cust{b10(b3(col:Cust.Id,i32:3),b3(col:Cust.Status,'A'))} | residual -"},
      {"Select Name From Cust Where Status = 'A'", true, "Name:1/21",
       "live | Cust@1 | where b3(col:Status,'A')", "Cust{b3(col:Cust.Status,'A')} | residual -"},
      {"Select Name From Cust Order By Name", true, "Name:1/21", "live index 1 | Cust@1", "- | residual -"},
      {"Select Name From Cust Order By Name Desc", true, "Name:1/21", "canned | Cust@1", "- | residual -"},
      {"Select c.Name, o.Qty From Cust c, Ord o Where o.CustId = c.Id", true, "Name:1/21 Qty:5/2",
       "canned | c@1->o^1{b3(col:c.Id,col:o.CustId)} o@2", "- | residual -"},
      {"Select c.Name From Cust c, Ord o Where c.Id > o.CustId", false, "Name:1/21",
       "canned | c@1->o^1{b5(col:c.Id,col:o.CustId)} o@2", "- | residual -"},
      {"Select c.Name From Cust c, Ord o Where o.CustId > c.Id", false, "Name:1/21",
       "canned | c@1->o^1{b6(col:c.Id,col:o.CustId)} o@2", "- | residual -"},
      {"Select c.Name From Cust c, Ord o Where c.Id = 1 Or o.Qty = 2", false, "Name:1/21",
       "canned | c@1->o^0 o@2 | join b11(b3(col:c.Id,i32:1),b3(col:o.Qty,i32:2))", "- | residual -"},
      {"Select c.Name From Cust c, Ord o, City t Where c.City = t.City", false, "Name:1/21",
       "canned | c@1->o^0->t^1{b3(col:c.City,col:t.City)} o@2 t@3", "- | residual -"},
      {"Select Name, Qty From Cust c Left Join Ord o On c.Id = o.CustId Where o.Qty = 2", false,
       "Name:1/21 Qty:5/2", "canned | c@1->o^2{b3(col:c.Id,col:o.CustId)} o@2 | where b3(col:o.Qty,i32:2)",
       "- | residual b3(col:o.Qty,i16:2)"},
      {"Select Count(*) From Cust", true, "Count Of *:6/4a6", "canned | Cust@1", "- | residual -"},
      {"Select Sum(Qty), Sum(Qty), Avg(Amount), Max(Qty), Avg(Qty) From Ord", false,
       "Sum Of Qty:6/4a1 Sum Of Qty_1:6/4a1 Average Of Amount:7/8a5 Max Of Qty:5/2a4 Average Of Qty:7/8a5",
       "canned | Ord@1", "- | residual -"},
      {"Select Sum(Score), Avg(Score), Min(Name), Max(Name), Max(Active) From Cust", false,
       "Sum Of Score:18/8a1 Average Of Score:7/8a5 Min Of Name:1/21a3 Max Of Name:1/21a4 Max Of Active:4/2a4",
       "canned | Cust@1", "- | residual -"},
      {"Select CustId, Sum(Qty), Min(Qty) From Ord Group By CustId Having Min(Qty) > 1", false,
       "CustId:6/4 Sum Of Qty:6/4a1 Min Of Qty:5/2a3", "canned | Ord@1", "- | residual -"},
      {"Select Id * 2 As Twice, Name From Cust", true, "Twice:6/4 Name:1/21", "live | Cust@1", "- | residual -"},
      {"Select City, * From City", false, "City:1/13 City_1:1/13 Region:1/21", "canned | City@1", "- | residual -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::unique_ptr<TQueryStatement> st;
    // A statement that fails to prepare is reported and skipped, so the remaining cases still run.
    try {
      st = Prepared(c.sql, c.live);
    } catch (const EKORVAXEngineError& e) {
      ADD_FAILURE() << e.ErrorCode() << " " << e.what();
      continue;
    }
    TDataQuery& q = *st->MasterQuery;
    EXPECT_EQ(Columns(q), c.columns);
    EXPECT_EQ(Shape(q), c.shape);
    // Must come after Shape(): SetUpConditions rewrites the condition, for example col:Status into
    // col:Cust.Status.
    EXPECT_EQ(Placed(q), c.placed);
  }
}

// ---- Mended rules -----------------------------------------------------------------------------

TEST_F(BindingTest, StringLiteralsAreValuesNotColumns) {
  // Cust has a column called Name, so a binder that looked up the literal's text would find one;
  // the dump would then start with "col:" instead of a quote.
  auto update = Prepared("Update Cust Set Status = 'Name'", true);
  const TExpToken& value = *update->MasterQuery->UpdateValues.front()->Value;
  EXPECT_EQ(value.Kind, ekConstant);
  EXPECT_EQ(Dump(&value), "'Name'");
  auto select = Prepared("Select Id From Cust Where City = 'Name'", false);
  // Stays residual because the result is canned and the recorder reports no index for City.
  EXPECT_EQ(Placed(*select->MasterQuery), "- | residual b3(col:Cust.City,'Name')");
}

TEST_F(BindingTest, UpdatedTableStaysTheTargetWhateverTheJoinOrder) {
  auto st = Prepared("Update Ord o Set Qty = 1 From Ord o, Cust c, City t "
                     "Where c.City = t.City And o.Note = t.Region",
                     true);
  TDataQuery& q = *st->MasterQuery;
  // The written order is o, c, t, but the conditions form the chain c to t to o, so the updated
  // table ends up last. Code that took the first source as the target would update Cust.
  EXPECT_EQ(Tables(q), "c@1->t^1{b3(col:c.City,col:t.City)} t@2->o^1{b3(col:t.Region,col:o.Note)} o@3");
  ASSERT_NE(q.TargetTable, nullptr);
  EXPECT_EQ(q.TargetTable->CorrelationName, "o");
}

// A constant True disappears and a constant False sets WhereAlwaysFalse, even when other terms
// remain in the residual. A parameter alone is treated the same way, but one inside a comparison
// under an Or is kept.
TEST_F(BindingTest, ConstantConditionsAreEvaluatedOnce) {
  struct Case {
    const char* sql;
    int parameter;  // -1 none, else the boolean value of the one "?"
    const char* placed;
  };
  const Case cases[] = {
      {"Select Id From Cust Where False", -1, "- | residual - | no rows"},
      {"Select Id From Cust Where True", -1, "- | residual -"},
      {"Select Id From Cust Where ?", 0, "- | residual - | no rows"},
      {"Select Id From Cust Where ?", 1, "- | residual -"},
      {"Select Id From Cust Where Status = 'A' And False", -1, "- | residual b3(col:Cust.Status,'A') | no rows"},
      {"Select Id From Cust Where (? = 0 Or Status = 'A')", 0,
       "- | residual b11(b3(?,i32:0),b3(col:Cust.Status,'A'))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto st = Prepared(c.sql, false);
    // The value is supplied between Prepare and Placed(), which is why the same text "Where ?" can
    // yield no rows for 0 and no condition for 1.
    if (c.parameter >= 0) {
      ASSERT_EQ(st->Params.size(), 1u);
      TExpToken& p = *st->Params.front();
      // A parameter compared with a number is given as a 4-byte integer, one that is the whole
      // condition as a 2-byte boolean.
      const bool compared = std::string(c.sql).find("? =") != std::string::npos;
      p.DataType = compared ? ftInteger : ftBoolean;
      p.IsNull = 0;
      // The size is set before Value() is written so that the token has room for the bytes.
      p.SetDataSize(compared ? 4 : 2);
      const std::int32_t v = c.parameter;
      // For a boolean this copies the first two of v's four bytes, which hold 0 or 1 on a
      // little-endian machine.
      std::memcpy(p.Value(), &v, compared ? 4 : 2);
    }
    EXPECT_EQ(Placed(*st->MasterQuery), c.placed);
  }
}

TEST_F(BindingTest, OuterJoinOnConditionsDecideMatchesOnly) {
  struct Case {
    const char* sql;
    const char* shape;
  };
  const Case cases[] = {
      // An OR of the ON stays whole on the outer edge.
      {"Select Name From Cust c Left Join Ord o On c.Id = o.CustId Or o.Qty = 5",
       "canned | c@1->o^2{b11(b3(col:c.Id,col:o.CustId),b3(col:o.Qty,i32:5))} o@2"},
      // A condition on the preserved table joins the edge instead of
      // filtering the preserved rows.
      {"Select Name From Cust c Left Join Ord o On c.Id = o.CustId And c.Status = 'A'",
       "canned | c@1->o^2{b10(b3(col:c.Id,col:o.CustId),b3(col:c.Status,'A'))} o@2"},
      // A condition on the joined table stays a filter of that table.
      {"Select Name From Cust c Left Join Ord o On c.Id = o.CustId And o.Qty = 2",
       "canned | c@1->o^2{b3(col:c.Id,col:o.CustId)} o@2 | where b3(col:o.Qty,i32:2)"},
      // RIGHT JOIN: the written-second table is preserved and leads.
      {"Select Name From Ord o Right Join Cust c On o.CustId = c.Id And c.Status = 'A'",
       "canned | c@1->o^2{b10(b3(col:c.Id,col:o.CustId),b3(col:c.Status,'A'))} o@2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto st = Prepared(c.sql, false);
    EXPECT_EQ(Shape(*st->MasterQuery), c.shape);
  }
  // The same "o.Qty = 2" stays residual when written in WHERE. From ON it must act on Ord before
  // matching, since testing joined rows afterwards would drop customers whose orders all fail it,
  // instead of showing them with NULLs.
  auto st = Prepared(cases[2].sql, false);
  EXPECT_EQ(Placed(*st->MasterQuery), "Ord{b3(col:o.Qty,i16:2)} | residual -");
}

TEST_F(BindingTest, IntoTableIsCreatedAtExecutionAndNeverOverASource) {
  auto st = Prepared("Select Id, Name Into Copy From Cust", true);
  TDataQuery& q = *st->MasterQuery;
  // A live result was requested, but INTO needs a table of its own.
  EXPECT_FALSE(q.LiveResult);
  EXPECT_TRUE(q.ResultTablePending);
  EXPECT_FALSE(std::filesystem::exists(PathOf("Copy.DAT")));
  // Preparing leaves the table pending; this call makes the file and opens the cursor on it.
  q.CreateResultTable(true);
  EXPECT_TRUE(std::filesystem::exists(PathOf("Copy.DAT")));
  ASSERT_NE(q.ResultCursor(), nullptr);
  EXPECT_EQ(q.ResultCursor()->FieldCount(), 2);
  // Naming a source as the target is refused during Prepare, before any result table could replace
  // it.
  const auto e = korvax::testing::CatchEngineError([&] { Prepared("Select Id Into Cust From Cust", false); });
  EXPECT_EQ(e.code, 11949);
  EXPECT_EQ(e.extra, "Table 'Cust' is a source of the query and cannot receive its result");
}

TEST_F(BindingTest, TemporaryResultTables) {
  // Both statements stay alive together, so their result tables exist side by side and need
  // different names.
  auto a = Prepared("Select Avg(Qty), Avg(Amount) From Ord", true);
  auto b = Prepared("Select Name From Cust", false);
  TDataQuery& qa = *a->MasterQuery;
  TDataQuery& qb = *b->MasterQuery;
  ASSERT_NE(qa.ResultCursor(), nullptr);
  ASSERT_NE(qb.ResultCursor(), nullptr);
  EXPECT_NE(qa.ResultTableName, qb.ResultTableName);
  // The result's files are temporary ones, there for this process only.
  EXPECT_TRUE(platform::FileExistsOnDisk(dir_ + "/private/" + qa.ResultTableName + ".DAT"));
  TDataCursor& c = *qa.ResultCursor();
  // Two averages plus one hidden count column for each. The counts follow the visible columns and
  // carry their own field number in the name, so the second average finds its count in field 4.
  ASSERT_EQ(c.FieldCount(), 4);
  TFieldDefinition d;
  c.GetFieldDef(3, d);
  EXPECT_EQ(d.FieldName.Str(), "Sys__Avg__Count3");
  EXPECT_EQ(d.DataType, ftInteger);
  c.GetFieldDef(4, d);
  EXPECT_EQ(d.FieldName.Str(), "Sys__Avg__Count4");
  EXPECT_EQ(qa.ResultFields[1]->AvgCountFieldNumber, 4);
  c.GetFieldDef(1, d);
  EXPECT_EQ(d.FieldName.Str(), "Average Of Qty");
  EXPECT_EQ(d.DataType, ftFloat);
  // Preparing builds the table but puts no rows in it.
  EXPECT_EQ(c.GetRecordCount(), 0);
}

TEST_F(BindingTest, AggregateTypesAndAccumulator) {
  struct TypeCase {
    // The aggregate, the type of its argument, and the type and size expected for the result.
    std::uint8_t kind, argument, type, size;
  };
  const TypeCase types[] = {
      {akSum, ftSmallInt, ftInteger, 4}, {akSum, ftWord, ftInteger, 4},     {akSum, ftInteger, ftLargeInt, 8},
      {akSum, ftUInt32, ftLargeInt, 8},  {akAvg, ftUInt32, ftFloat, 8},     {akAvg, ftInteger, ftFloat, 8},
      {akAvg, ftBCD, ftBCD, 34},         {akCount, ftString, ftInteger, 4}, {akMax, ftUInt32, ftUInt32, 4},
  };
  for (const TypeCase& c : types) {
    // These go in describing the argument and come out describing the result. MAX leaves them
    // alone, while SUM of a 4-byte integer widens them to an 8-byte one.
    std::uint8_t type = c.argument, sub = 0, size = c.argument == ftBCD ? 34 : 4, scale = 0;
    AggregateResultType(c.kind, c.argument, type, sub, size, scale);
    EXPECT_EQ(type, c.type) << int(c.kind) << "/" << int(c.argument);
    EXPECT_EQ(size, c.size) << int(c.kind) << "/" << int(c.argument);
  }
  // Needed just as the query that the accumulator calls take as their first argument.
  auto st = Prepared("Select Name From Cust", true);
  TDataQuery& q = *st->MasterQuery;
  // Puts the value into an 8-byte zeroed buffer. The vector is a temporary that lives until the
  // end of the calling statement, long enough for data() to be read.
  const auto u32 = [](std::uint32_t v) {
    std::vector<std::uint8_t> b(8, 0);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  std::uint8_t acc[256] = {};
  // The flag after the type marks the first value, which starts the accumulator; later calls add
  // to it. 4000000000 twice gives 8000000000, too large for 32 bits, and read as signed each value
  // would be -294967296.
  AccumulateAggregate(q, akSum, ftUInt32, true, acc, u32(4000000000u).data(), 0);
  AccumulateAggregate(q, akSum, ftUInt32, false, acc, u32(4000000000u).data(), 0);
  std::int64_t sum = 0;
  std::memcpy(&sum, acc, 8);
  EXPECT_EQ(sum, 8000000000LL);
  std::memset(acc, 0, sizeof acc);
  AccumulateAggregate(q, akAvg, ftUInt32, true, acc, u32(3000000000u).data(), 0);
  double avg = 0;
  std::memcpy(&avg, acc, 8);
  EXPECT_EQ(avg, 3000000000.0);
  std::memset(acc, 0, sizeof acc);
  AccumulateAggregate(q, akMax, ftUInt32, true, acc, u32(1).data(), 0);
  // Read as signed, 3000000000 would be negative and 1 would wrongly stay the maximum.
  AccumulateAggregate(q, akMax, ftUInt32, false, acc, u32(3000000000u).data(), 0);
  std::uint32_t max = 0;
  std::memcpy(&max, acc, 4);
  EXPECT_EQ(max, 3000000000u);
  // Booleans: false before true, whatever non-zero value stands for true.
  std::memset(acc, 0, sizeof acc);
  const std::int16_t t = 5, f = 0;
  AccumulateAggregate(q, akMin, ftBoolean, true, acc, reinterpret_cast<const std::uint8_t*>(&t), 0);
  AccumulateAggregate(q, akMin, ftBoolean, false, acc, reinterpret_cast<const std::uint8_t*>(&f), 0);
  // Starts at 1 so that the expected 0 has to come from the accumulator.
  std::int16_t b = 1;
  std::memcpy(&b, acc, 2);
  EXPECT_EQ(b, 0);
  // Continues from the 0 that MIN left, without a first-value flag. The 5 wins as true and is
  // stored as 1.
  AccumulateAggregate(q, akMax, ftBoolean, false, acc, reinterpret_cast<const std::uint8_t*>(&t), 0);
  std::memcpy(&b, acc, 2);
  EXPECT_EQ(b, 1);
  // Strings compare in the query's language (2052 here), which puts the
  // Chinese text before Latin letters; byte order would put it last.
  std::memset(acc, 0, sizeof acc);
  // "b" comes first in the list, so comparing with it supplies the first-value flag.
  for (const std::string& v : {std::string("b"), kZhangSan, std::string("a")})
    AccumulateAggregate(q, akMax, ftString, v == "b", acc, reinterpret_cast<const std::uint8_t*>(v.c_str()), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(acc)), "b");
  std::memset(acc, 0, sizeof acc);
  for (const std::string& v : {std::string("b"), kZhangSan, std::string("a")})
    AccumulateAggregate(q, akMin, ftString, v == "b", acc, reinterpret_cast<const std::uint8_t*>(v.c_str()), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(acc)), kZhangSan);
  // MAX over negatives after a first NULL (not accumulated) keeps the largest.
  std::memset(acc, 0, sizeof acc);
  // The accumulator was just zeroed. If the first value were compared with that 0 instead of
  // replacing it, the maximum of -7 and -2 would come out as 0.
  const std::int32_t minus7 = -7, minus2 = -2;
  AccumulateAggregate(q, akMax, ftInteger, true, acc, reinterpret_cast<const std::uint8_t*>(&minus7), 0);
  AccumulateAggregate(q, akMax, ftInteger, false, acc, reinterpret_cast<const std::uint8_t*>(&minus2), 0);
  std::int32_t m = 0;
  std::memcpy(&m, acc, 4);
  EXPECT_EQ(m, -2);
}

// ---- Live results and errors ----------------------------------------------------------------

TEST_F(BindingTest, LiveResultIsTheSourceCursor) {
  auto st = Prepared("Select * From Cust", true);
  TDataQuery& q = *st->MasterQuery;
  ASSERT_TRUE(q.LiveResult);
  // The same cursor object, not a copy: what is done through a live result happens on the source
  // table's cursor.
  ASSERT_EQ(q.ResultCursor(), q.SourceTables.front()->Cursor());
  EXPECT_EQ(q.ResultCursor()->IndexNumber, 255);
  EXPECT_FALSE(q.ResultCursor()->ReadOnly());
  ASSERT_EQ(q.LiveFieldDefs.size(), 6u);
  EXPECT_EQ(q.LiveFieldDefs[1].QualifiedName.Str(), "Cust.Name");
  // Field numbers start at 1, so the element at index 1 is field 2.
  EXPECT_EQ(q.LiveFieldDefs[1].FieldNo, 2);
  EXPECT_EQ(q.ResultCursor()->GetRecordCount(), 4);  // the deleted record is not seen
  auto canned = Prepared("Select * From Cust", false);
  // For a canned result the source is just read, so its cursor is opened read-only.
  EXPECT_TRUE(canned->MasterQuery->SourceTables.front()->Cursor()->ReadOnly());
}

TEST_F(BindingTest, BindingErrors) {
  struct Case {
    const char* sql;
    // True when the error appears in SetUpConditions, where constants are matched to their
    // columns' types; the other statements must already fail in Prepare.
    bool atSetUp;
    // Compared character by character, doubled blanks included.
    const char* message;
  };
  const Case cases[] = {
      {"Select Id From Cust Having Id > 1", false, "A GROUP BY clause must exist in order to use the HAVING clause"},
      {"Select Id, Count(*) From Cust", false,
       "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing"},
      {"Select Nope From Cust", false,
       "Invalid column name 'Nope' or table correlation name '' specified in source columns"},
      {"Select x.* From Cust", false, "Invalid column name '*' or table correlation name 'x' specified in source columns"},
      {"Select * As a From Cust", false,
       "Invalid use of column correlation name 'a' for '*' specified in source columns"},
      {"Select c.Id From Cust c, Ord o, City t Where c.Id = o.CustId And c.City = t.City And o.Note = t.Region",
       false, "Internal join error - table correlation name \"t\" is target of multiple join conditions in WHERE or JOIN clause"},
      {"Select c.Id From Cust c, Ord o Where c.Id + o.Qty = o.CustId", false,
       "The join condition cannot contain multiple table correlation names in either the left or right operand in "
       "WHERE or JOIN clause"},
      {"Select Id From Cust Order By 9", false, "Invalid column number '9' specified in ORDER BY clause"},
      {"Select Id From Cust Where Id = 1 Union Select Id, Name From Cust", false,
       "The number of columns  in the UNION query must match the  number of columns in the master query"},
      {"Select Id From Cust Where Name = 1", true, "Type mismatch between column 'Name' and constant '1' in WHERE or JOIN clause"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto e = korvax::testing::CatchEngineError([&] {
      auto st = Prepared(c.sql, false);
      if (c.atSetUp) st->MasterQuery->SetUpConditions();
    });
    // One code covers all these errors, so the message is what tells them apart.
    EXPECT_EQ(e.code, 11949);
    EXPECT_EQ(e.extra, c.message);
  }
}

// INTO, UPDATE, DELETE and INSERT are prepared but not executed, so the files in the database
// directory must be byte for byte the same afterwards.
TEST_F(BindingTest, PreparingChangesNoTableOnDisk) {
  const char* statements[] = {
      "Select * From Cust",
      "Select c.Name, o.Qty From Cust c Left Join Ord o On c.Id = o.CustId Where o.Qty = 2 Order By 1",
      "Select Name Into Copy From Cust",
      "Update Cust Set Status = 'Z' Where Id = 1",
      "Delete From Ord Where Qty = 2",
      "Insert Into City Values ('x', 'y')",
  };
  for (const bool live : {true, false}) {
    for (const char* sql : statements) {
      SCOPED_TRACE(sql);
      const auto before = DiskImage();
      {
        // The inner block destroys the statement before the second image is taken, so its clean-up
        // is covered as well.
        auto st = Prepared(sql, live);
      }
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print the contents of the files on
      // failure.
      EXPECT_TRUE(before == DiskImage());
    }
  }
}

}  // namespace
}  // namespace korvax::sql
