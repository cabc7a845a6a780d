// The query component: SQL text and parameters, preparing and unpreparing,
// and what a failed open leaves behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "classlib/db_errors.h"
#include "components/korvax_query.h"
#include "components/korvax_table.h"
#include "dataset_support.h"
#include "engine/sql/query_statement.h"
#include "platform/file.h"

namespace korvax::components::testing {
namespace {

// Fixture for queries that name their database instead of holding it. A new query has only the
// name "Db", so its Database() pointer is filled while it is prepared or open and is null again
// afterwards. Several tests read that pointer and db->DataSetCount() to see whether anything was
// left registered.
class QueryDataSetTest : public DataSetTest {
 protected:
  // The query gets no owner, so the unique_ptr alone frees it. It comes back closed and
  // unprepared, which lets a test set options before the first Prepare or Open.
  std::unique_ptr<TKORVAXQuery> NewQuery(const std::string& sql) {
    auto q = std::make_unique<TKORVAXQuery>(nullptr);
    q->SetDatabaseName("Db");
    q->SetSQL(sql);
    return q;
  }
};

// No table is made here: splitting the text into markers and parameters needs only the string, not
// the database.
TEST_F(QueryDataSetTest, TextParametersAndTheirValues) {
  auto q = NewQuery("Select * From Data Where Id = :Id And Name = :Name");
  // Each :Name becomes one ? in the statement text, so the order of the parameter list is what
  // ties a value to its marker.
  EXPECT_EQ(q->StatementText(), "Select * From Data Where Id = ? And Name = ?");
  ASSERT_EQ(q->Params().Count(), 2);
  q->ParamByName("Id").SetAsInteger(7);
  q->ParamByName("Name").SetAsString("Abe");
  // A new text keeps the values of the parameters whose names remain.
  q->SetSQL("Select * From Data Where Name = :Name Or Born = :Born");
  // The old list was Id, Name and the new one is Name, Born. Name carries "Abe" over, Born starts
  // null and Id is dropped, so a pointer to a parameter should not be kept across SetSQL.
  ASSERT_EQ(q->Params().Count(), 2);
  EXPECT_EQ(q->ParamByName("Name").AsString(), "Abe");
  EXPECT_TRUE(q->ParamByName("Born").IsNull());
  EXPECT_EQ(q->Params().FindParam("Id"), nullptr);
  // With the check off the text goes through untouched, so the colon in :X stays where it is.
  q->SetParamCheck(false);
  q->SetSQL("Select :X From Data");
  EXPECT_EQ(q->StatementText(), "Select :X From Data");
  EXPECT_EQ(q->EngineVersion(), "3.12");
  // The setter accepts a value and drops it; the version that is read stays the engine's own.
  q->SetEngineVersion("9.99");
  EXPECT_EQ(q->EngineVersion(), "3.12");
}

// Options set before Prepare must arrive in the statement it creates, and options set later must
// reach the statement that already exists.
TEST_F(QueryDataSetTest, PreparesAndFreesTheStatement) {
  MakeDataTable();
  auto q = NewQuery("Select * From Data");
  q->SetRequestLive(true);
  q->SetMaxRowCount(5);
  q->Prepare();
  ASSERT_TRUE(q->Prepared());
  ASSERT_NE(q->StatementHandle(), nullptr);
  EXPECT_TRUE(q->StatementHandle()->RequestLive);
  EXPECT_EQ(q->StatementHandle()->MaxRowCount, 5);
  EXPECT_EQ(q->Database(), db.get());  // held while prepared
  // No second Prepare follows: the setter has to write through to the live statement as well as
  // store the value for the next one.
  q->SetMaxRowCount(9);
  EXPECT_EQ(q->StatementHandle()->MaxRowCount, 9);
  // Freeing the statement also gives up the hold on the database, hence the null Database() below.
  q->UnPrepare();
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(q->StatementHandle(), nullptr);
  EXPECT_EQ(q->Database(), nullptr);
  // Changing the text of a prepared query frees its statement.
  q->Prepare();
  q->SetSQL("Select Id From Data");
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(q->Database(), nullptr);
}

// Three stages can fail: no text at all, a text that does not parse, and a well-formed text naming
// an absent table. After each one the query must be as closed and unprepared as before.
TEST_F(QueryDataSetTest, RefusalsOfMissingAndBrokenTexts) {
  MakeDataTable();
  auto q = NewQuery("");
  EXPECT_EQ(RaisedMessage([&] { q->Open(); }), SNoSQLStatement);
  EXPECT_EQ(RaisedMessage([&] { q->Prepare(); }), SNoSQLStatement);
  EXPECT_FALSE(q->Active());
  q->SetSQL("Selec * Frm Data");
  // A try block is used because the engine code has to be read from the exception. ADD_FAILURE
  // records a missing throw and still lets the state checks below run.
  try {
    q->Prepare();
    ADD_FAILURE() << "a broken text was prepared";
  } catch (const EKORVAXEngineError& e) {
    EXPECT_EQ(e.EngineCode(), KORVAX_SQLPARSE);
  }
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(q->Database(), nullptr);
  // This text parses, so the failure comes from looking up the table. The final count of 0 shows
  // that the half-done open did not stay registered with the database.
  q->SetSQL("Select * From Missing");
  EXPECT_THROW(q->Open(), EKORVAXEngineError);
  EXPECT_FALSE(q->Active());
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(db->DataSetCount(), 0);
}

// A statement belongs to the database it was prepared on, so a new name has to free it. Nothing is
// opened afterwards; the new name only has to be stored.
TEST_F(QueryDataSetTest, DatabaseNameChangeFreesTheStatement) {
  MakeDataTable();
  auto q = NewQuery("Select * From Data");
  q->Prepare();
  q->SetDatabaseName("Other");
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(q->DatabaseName(), "Other");
}

TEST_F(QueryDataSetTest, LiveSelectStarReadsEveryRowInNaturalOrder) {
  MakeDataTable();
  // Written out of key order so that natural order differs from the index.
  std::vector<DataRow> rows = Rows(9);
  // The rows now stand as 5, 2, 3, 4, 1, 6, 7, 8, 9. Ids 2 and 7 still sit at positions 2 and 7,
  // so the deletion list names the same rows whichever way it is read.
  std::swap(rows[0], rows[4]);
  FillDataTable(rows, {2, 7});
  auto q = NewQuery("Select * From Data");
  q->SetRequestLive(true);
  q->Open();
  ASSERT_TRUE(q->Active());
  ASSERT_NE(q->Handle(), nullptr);
  // A live result is a cursor on the table itself, but the statement owns it, so it is freed with
  // the statement and not separately.
  EXPECT_TRUE(q->Handle()->TableOptions().OwnedByStatement);
  EXPECT_FALSE(q->ReadOnly());
  // The table's ten-byte field has no class-library type and shows no field, which leaves 17.
  EXPECT_EQ(q->FieldCount(), 17);
  // An independent cursor on the same table supplies the reference values. It starts before the
  // first record while the opened query already stands on it, which is why the cursor moves at the
  // top of the loop and the query at the bottom.
  auto c = OpenCursor();
  std::vector<std::uint8_t> record(c->RecordBufferSize());
  std::vector<std::int32_t> ids;
  while (!q->Eof()) {
    ASSERT_EQ(c->GetNextRecord(record.data()), 0);
    for (int i = 0; i < q->FieldCount(); ++i) {
      classlib::TField* f = q->Fields()[i];
      if (f->IsBlob()) continue;
      // Both buffers have one spare byte and start as zeros, so bytes that neither reader touches
      // compare equal and the whole vectors can be matched.
      std::vector<std::uint8_t> mine(static_cast<std::size_t>(f->DataSize()) + 1, 0);
      std::vector<std::uint8_t> theirs(mine.size(), 0);
      bool blank = true;
      c->GetField(static_cast<std::uint16_t>(f->FieldNo()), record.data(), theirs.data(), blank);
      // GetData answers true when there is a value, GetField sets blank when there is none, so the
      // two must be opposites.
      ASSERT_EQ(f->GetData(mine.data()), !blank) << f->FieldName();
      if (!blank) {
        EXPECT_EQ(mine, theirs) << f->FieldName();
      }
    }
    ids.push_back(q->FieldByName("Id")->AsInteger());
    q->Next();
  }
  // The stored order 5, 2, 3, 4, 1, 6, 7, 8, 9 without 2 and 7; an index order would start with 1.
  EXPECT_EQ(ids, (std::vector<std::int32_t>{5, 3, 4, 1, 6, 8, 9}));
  EXPECT_EQ(q->RecordCount(), 7);
  // Open prepared the statement by itself, so Close has to free it again.
  q->Close();
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(q->StatementHandle(), nullptr);
  EXPECT_EQ(db->DataSetCount(), 0);
  c->Close();
  // The table closed with its last cursor: an exclusive open succeeds.
  TDataCursor exclusive(*db->Handle());
  exclusive.SetTableName("Data");
  exclusive.SetExclusive(true);
  EXPECT_NO_THROW(exclusive.Open());
}

// Asking for a live result is a request and not a demand: the Order By forces a separate result,
// and the open still succeeds.
TEST_F(QueryDataSetTest, CannedResultsAreSorted) {
  MakeDataTable();
  FillDataTable(Rows(4));
  auto q = NewQuery("Select Id, Name From Data Order By Id Desc");
  q->SetRequestLive(true);  // a sorted result cannot be the table itself
  q->Open();
  EXPECT_EQ(q->FieldCount(), 2);
  std::vector<std::int32_t> ids;
  for (; !q->Eof(); q->Next()) ids.push_back(q->FieldByName("Id")->AsInteger());
  EXPECT_EQ(ids, (std::vector<std::int32_t>{4, 3, 2, 1}));
  q->Close();
  EXPECT_EQ(db->DataSetCount(), 0);
}

// Closed, freed and reopened queries and a closed database leave no
// result table in the private folder: the session's kept result tables and
// spare files (a data and an index file each, empty) aside.
TEST_F(QueryDataSetTest, ClosedQueriesLeaveNoResultTable) {
  MakeDataTable();
  FillDataTable(Rows(4));
  const korvax::TDataSession* engine = db->Handle()->Session();
  // Counts what belongs to results in use. With one spare pair and one kept result table, 2 * (1 +
  // 1) = 4 files are set aside, so 6 files found count as 2.
  const auto privateFiles = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(Folder("private"))) ++n;
    // Temporary result files are held by the platform layer, not on disk.
    n += platform::TemporaryFileNames(Folder("private")).size();
    const std::size_t spares = 2 * (engine->SpareTableFilesCount() + engine->KeptResultTableCount());
    // The counts are unsigned; without this test a smaller n would wrap round to a huge number.
    return n >= spares ? n - spares : n;
  };
  // The wanted id runs 2, 3, 4, 1 and repeats, so every open finds exactly one of the four rows.
  for (int i = 1; i <= 20; ++i) {
    auto q = NewQuery("Select Id From Data Where Id = " + std::to_string(i % 4 + 1));
    q->Open();
    EXPECT_EQ(q->FieldByName("Id")->AsInteger(), i % 4 + 1);
    EXPECT_GT(privateFiles(), 0u);
    if (i % 2 == 0) q->Close();  // the other half goes with the component
  }
  EXPECT_EQ(privateFiles(), 0u);
  // This query is closed, opened again and then left open on purpose, so that closing the database
  // has to clean up its result.
  auto q = NewQuery("Select Id From Data Order By Id Desc");
  q->Open();
  q->Close();
  q->Open();
  EXPECT_EQ(q->FieldByName("Id")->AsInteger(), 4);
  db->Close();
  EXPECT_EQ(privateFiles(), 0u);
}

// Values must arrive by position: Low fills the first marker and Top the second. Row n holds the
// amount n * 12300, so row 7 has 86100, below the limit of 110700, and row 9 equals it.
TEST_F(QueryDataSetTest, ParametersReachTheStatement) {
  MakeDataTable();
  FillDataTable(Rows(9));
  auto q = NewQuery("Select Id, Name From Data Where Id > :Low And Amount < :Top Order By Id Desc");
  q->ParamByName("Low").SetAsInteger(5);
  q->ParamByName("Top").SetAsBCD(9 * 12300);  // 11.07 as a scaled amount
  q->Open();
  std::vector<std::int32_t> ids;
  for (; !q->Eof(); q->Next()) ids.push_back(q->FieldByName("Id")->AsInteger());
  EXPECT_EQ(ids, (std::vector<std::int32_t>{7, 6}));  // 8 has no amount, 9 is not below
  q->Close();
  // A blank text is passed as null: Name = NULL finds the row without one.
  q->SetSQL("Select Id From Data Where Name = :N");
  q->ParamByName("N").SetAsString("   ");
  q->Open();
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(q->FieldByName("Id")->AsInteger(), 6);
  // Row 6 is the single row without a name, so one step reaches the end.
  q->Next();
  EXPECT_TRUE(q->Eof());
  q->Close();
  q->SetSQL("Select Id From Data Where Id = :V");
  // The parameter gets a type but no value, and the open is refused by name before the query
  // becomes active or registers.
  q->Params()[0].SetDataType(classlib::ftVariant);
  EXPECT_EQ(RaisedMessage([&] { q->Open(); }), "No value for parameter 'V'");
  EXPECT_FALSE(q->Active());
  EXPECT_EQ(db->DataSetCount(), 0);
}

// ExecSQL runs a statement without opening a dataset; ids 1, 2 and 3 are below 4, hence three
// rows.
TEST_F(QueryDataSetTest, ExecSqlChangesRowsAndCountsThem) {
  MakeDataTable();
  FillDataTable(Rows(6));
  auto q = NewQuery("Update Data Set Small = 7 Where Id < :Top");
  q->ParamByName("Top").SetAsInteger(4);
  q->ExecSQL();
  EXPECT_EQ(q->RowsAffected(), 3);
  q->SetSQL("Delete From Data Where Small = 7");
  q->ExecSQL();
  // The second count of 3 shows both that the update was stored and that no other row held 7.
  EXPECT_EQ(q->RowsAffected(), 3);
  q->SetSQL("Select Count(*) As N From Data");
  q->Open();
  EXPECT_EQ(q->FieldByName("N")->AsInteger(), 3);
}

TEST_F(QueryDataSetTest, HiddenResultColumnsShowNoField) {
  MakeDataTable();
  FillDataTable(Rows(4));
  auto q = NewQuery("Select Id, Avg(Small) As Mean From Data Group By Id");
  q->Open();
  std::vector<std::string> names;
  for (int i = 0; i < q->FieldDefs().Count(); ++i) names.push_back(q->FieldDefs()[i].Name);
  // The average's hidden count column shows no field.
  EXPECT_EQ(names, (std::vector<std::string>{"Id", "Mean"}));
  // The engine cursor has more columns than the component shows, so a position in FieldDefs cannot
  // be used as an engine field number.
  EXPECT_GT(q->Handle()->FieldCount(), 2);
  // Each id forms a group of one row, so the first mean is simply row 1's own value, -1.
  EXPECT_DOUBLE_EQ(q->FieldByName("Mean")->AsFloat(), -1.0);
}

TEST_F(QueryDataSetTest, MasterRecordsSupplyTheParameters) {
  MakeDataTable();
  MakeDataTable("Lines");
  FillDataTable({{1, "A", false}, {2, "B", false}, {3, "C", false}});
  FillDataTable({{1, "A", false}, {2, "B", false}, {3, "A", false}}, {}, "Lines");
  auto master = OpenTable();
  classlib::TDataSource source(nullptr);
  source.SetDataSet(master.get());
  auto q = NewQuery("Select Id From Lines Where Name = :Name Order By Id");
  // A parameter without a value of its own takes it from the master's field of the same name, here
  // Name.
  q->SetDataSource(&source);
  q->Open();
  auto ids = [&] {
    std::vector<std::int32_t> v;
    // First is needed because the previous reading left the query at its end.
    for (q->First(); !q->Eof(); q->Next()) v.push_back(q->FieldByName("Id")->AsInteger());
    return v;
  };
  EXPECT_EQ(ids(), (std::vector<std::int32_t>{1, 3}));
  master->Next();  // B: the query opens again with the new value
  EXPECT_EQ(ids(), (std::vector<std::int32_t>{2}));
  master->Next();  // C
  EXPECT_TRUE(q->IsEmpty());
  // A value taken from the master does not mark the parameter as bound; otherwise the next master
  // move could no longer replace it.
  EXPECT_FALSE(q->ParamByName("Name").Bound());
  std::vector<classlib::TField*> masterFields, detailFields;
  q->GetDetailLinkFields(masterFields, detailFields);
  ASSERT_EQ(masterFields.size(), 1u);
  EXPECT_EQ(masterFields[0], master->FieldByName("Name"));
  // The two lists may differ in length, so a caller must not pair them by index without checking.
  EXPECT_TRUE(detailFields.empty());  // the query has no field Name
  // A value the program gives stays.
  q->ParamByName("Name").SetAsString("A");
  master->First();
  EXPECT_EQ(ids(), (std::vector<std::int32_t>{1, 3}));
  classlib::TDataSource back(nullptr);
  back.SetDataSet(q.get());
  // Here the query would be its own master, and each reopening would set off the next.
  EXPECT_EQ(RaisedMessage([&] { q->SetDataSource(&back); }), "Circular data links are not allowed.");
}

}  // namespace
}  // namespace korvax::components::testing
