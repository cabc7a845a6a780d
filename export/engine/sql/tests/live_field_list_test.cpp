// Live results whose columns are not the table's own: the source cursor
// carries the result's field list, with computed columns evaluated on every
// record, and the statements that read such results see the same rows.
#include "execution_support.h"

#include "engine/sql/cursor_filter_services.h"
#include "engine/sql/cursor_record_services.h"

namespace korvax::sql::testing {
namespace {

// Each test runs SELECTs over the four rows that SetUp inserts and compares the rows read back
// with literal text, columns joined by commas and rows by bars. NULL in V and in G shows how
// missing values pass through filters and computed columns.
class LiveFieldListTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    SetRecordServices(&TableCursorRecordServices());
    SetCursorFilterServices(&TableCursorFilterServices());
    Run("CREATE TABLE T (Id INT, G CHAR(8), V INT)");
    const char* rows[] = {"(1, 'b', 10)", "(2, 'a', -5)", "(3, 'b', NULL)", "(4, NULL, 7)"};
    for (const char* r : rows) Run(std::string("INSERT INTO T VALUES ") + r);
  }
};

TEST_F(LiveFieldListTest, ResultColumnsOverTheSourceCursor) {
  struct Case {
    const char* sql;
    const char* rows;
  };
  const Case cases[] = {
      {"SELECT V, Id FROM T", "10,1 | -5,2 | NULL,3 | 7,4"},
      {"SELECT G AS Grp FROM T WHERE Id > 2", "b | NULL"},
      {"SELECT Id, V * 2 FROM T", "1,20 | 2,-10 | 3,NULL | 4,14"},
      {"SELECT Id * 100 + V AS Mix, G FROM T WHERE V > 0", "110,b | 407,NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    TDataCursor* cursor = Run(c.sql, true);
    ASSERT_NE(cursor, nullptr);
    EXPECT_TRUE(statement->LiveResult);
    // Pointer equality shows that the rows come straight from the source table's cursor, so the
    // reordered and computed columns must come from the field list it carries.
    EXPECT_EQ(cursor, statement->MasterQuery->SourceTables.front()->Cursor());
    EXPECT_EQ(Show(ReadRows(*cursor)), c.rows);
  }
}

TEST_F(LiveFieldListTest, StatementsReadingReorderedLiveSources) {
  Run("CREATE TABLE U (A INT, B INT)");
  // The target list is reversed, so Id lands in B and V in A: source row 3 becomes A NULL, B 3.
  Run("INSERT INTO U (B, A) SELECT Id, V FROM T");
  EXPECT_EQ(statement->RowsAffected, 4);
  EXPECT_EQ(Show(Query("SELECT A, B FROM U")), "10,1 | -5,2 | NULL,3 | 7,4");
  EXPECT_EQ(Show(Query("SELECT Id FROM T WHERE Id IN (SELECT B FROM U WHERE A > 0)")), "1 | 4");
}

TEST_F(LiveFieldListTest, MemoValuesInConditionsAndColumns) {
  Run("CREATE TABLE M (Id INT, Note MEMO)");
  Run("INSERT INTO M VALUES (1, 'alpha beta')");
  Run("INSERT INTO M VALUES (2, 'gamma')");
  Run("INSERT INTO M (Id) VALUES (3)");
  for (const bool live : {true, false}) {
    SCOPED_TRACE(live);
    TDataCursor* c = Run("SELECT Id FROM M WHERE Note LIKE 'al%' OR Note = 'gamma' OR Id = 0", live);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Show(ReadRows(*c)), "1 | 2");
    c = Run("SELECT Id FROM M WHERE Note IS NULL", live);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Show(ReadRows(*c)), "3");
  }
  // Id pairs the rows: 'alpha beta' does not end in 'b', 'gamma' ends in 'a', and the NULL note of
  // row 3 matches nothing.
  EXPECT_EQ(Show(Query("SELECT M.Id, T.G FROM M, T WHERE M.Id = T.Id AND M.Note LIKE '%' || T.G")), "2,a");
}

}  // namespace
}  // namespace korvax::sql::testing
