// Fixed statements over ordinary tables, each run as a live and as a canned
// result and compared with SQLite over the same rows: constant select
// lists, ORs in an outer join's ON, string functions over memos, live
// results under a false WHERE or TOP, many memos in one result; and the
// statements that must be refused with one clear engine error (a result
// column without a type, a number too large for its column).
//
// The SQLite texts say the same in SQLite's words: a select list of
// constants is one group ("max(...)" over the rows, NULL without rows).
#include <algorithm>
#include <random>

#include "engine/sql/cursor_filter_services.h"
#include "engine/sql/cursor_record_services.h"
#include "engine/sql/tests/execution_support.h"
#include "sqlite_oracle.h"

namespace korvax::sql::testing {
namespace {

class SqliteStatementCasesTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    SetRecordServices(&TableCursorRecordServices());
    SetCursorFilterServices(&TableCursorFilterServices());
    Both("CREATE TABLE Dept (DeptId INTEGER, Name CHAR(10))",
         "CREATE TABLE Dept (DeptId INTEGER, Name TEXT)");
    for (const char* row : {"(1, 'Sales')", "(2, 'Stock')", "(3, 'Admin')"})
      Both(std::string("INSERT INTO Dept VALUES ") + row);
    Both("CREATE TABLE Emp (EmpId INTEGER, DeptId INTEGER, Grade SMALLINT, Notes MEMO, PRIMARY KEY (EmpId))",
         "CREATE TABLE Emp (EmpId INTEGER, DeptId INTEGER, Grade INTEGER, Notes TEXT)");
    for (const char* row : {"(1, 1, 3, 'full time')", "(2, 1, 5, '  on leave  ')", "(3, 2, 2, 'part time')",
                            "(4, 3, 7, 'time and a half')", "(5, 2, 1, 'temp')"})
      Both(std::string("INSERT INTO Emp VALUES ") + row);
    Both("CREATE TABLE T (Id INTEGER, G SMALLINT, B LARGEINT, M MEMO, K INTEGER)",
         "CREATE TABLE T (Id INTEGER, G INTEGER, B INTEGER, M TEXT, K INTEGER)");
    Both("INSERT INTO T VALUES (1, 2, 3, 'm', 4)");
    Both("CREATE TABLE U (K INTEGER, F SMALLINT)", "CREATE TABLE U (K INTEGER, F INTEGER)");
    Both("INSERT INTO U VALUES (9, 1)");
    // Larger join tables without NULLs (the dialect's NULL = NULL is true).
    Both("CREATE TABLE T2 (Id INTEGER, G SMALLINT, K INTEGER)", "CREATE TABLE T2 (Id INTEGER, G INTEGER, K INTEGER)");
    Both("CREATE TABLE U2 (K INTEGER, F SMALLINT)", "CREATE TABLE U2 (K INTEGER, F INTEGER)");
    std::mt19937 random(40);
    for (int id = 1; id <= 60; ++id)
      Both("INSERT INTO T2 VALUES (" + std::to_string(id) + ", " + std::to_string(random() % 4) + ", " +
           std::to_string(random() % 10) + ")");
    for (int i = 0; i < 40; ++i)
      Both("INSERT INTO U2 VALUES (" + std::to_string(random() % 12) + ", " + std::to_string(random() % 4) + ")");
  }

  void Both(const std::string& engine, const std::string& lite = {}) {
    Run(engine);
    sqlite.Exec(lite.empty() ? engine : lite);
  }

  // A table of count records whose memo is never empty.
  void MakeMemoTable(int count) {
    Both("CREATE TABLE Big (Id INTEGER, Notes MEMO)", "CREATE TABLE Big (Id INTEGER, Notes TEXT)");
    for (int id = 1; id <= count; ++id)
      Both("INSERT INTO Big VALUES (" + std::to_string(id) + ", 'note " + std::to_string(id) + "')");
  }

  struct Case {
    Case(std::string e, std::string l = {}, bool o = false)
        : engine(std::move(e)), lite(std::move(l)), ordered(o) {}
    std::string engine;
    std::string lite;  // the same text when empty
    bool ordered;
  };

  // Each case live and canned: the rows of SQLite, in order when asked.
  void ExpectSqliteRows(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      Rows theirs = sqlite.Query(c.lite.empty() ? c.engine : c.lite);
      if (!c.ordered) std::sort(theirs.begin(), theirs.end());
      for (const bool live : {true, false}) {
        SCOPED_TRACE(c.engine + (live ? " (live)" : " (canned)"));
        Rows mine;
        try {
          TDataCursor* result = Run(c.engine, live);
          ASSERT_NE(result, nullptr);
          mine = ReadRows(*result);
          EXPECT_EQ(statement->RowsAffected, static_cast<std::int32_t>(mine.size()));
        } catch (const EKORVAXEngineError& e) {
          ADD_FAILURE() << e.what();
          continue;
        }
        if (!c.ordered) std::sort(mine.begin(), mine.end());
        EXPECT_EQ(Show(mine), Show(theirs));
      }
    }
  }

  Sqlite sqlite;
};

TEST_F(SqliteStatementCasesTest, ASelectListOfConstantsIsOneGroup) {
  ExpectSqliteRows({
      {"SELECT 1 + 2 FROM Dept", "SELECT max(1 + 2) FROM Dept"},
      {"SELECT 'abc', 5 FROM Dept", "SELECT max('abc'), max(5) FROM Dept"},
      {"SELECT 'abc', 5 FROM Dept WHERE DeptId < 0", "SELECT max('abc'), max(5) FROM Dept WHERE DeptId < 0"},
      {"SELECT 2 * 3, COUNT(*) FROM Dept WHERE DeptId > 1", "SELECT max(2 * 3), count(*) FROM Dept WHERE DeptId > 1"},
  });
}

TEST_F(SqliteStatementCasesTest, AnOrInsideAnOuterJoinsOnConditionIsKeptWhole) {
  ExpectSqliteRows({
      {"SELECT t.Id, u.K FROM T t LEFT JOIN U u ON u.K = t.K OR u.F = 1"},
      {"SELECT t.Id, u.K FROM T t LEFT JOIN U u ON t.K = u.K OR u.F = 1"},
      {"SELECT t.Id, u.K FROM T t LEFT JOIN U u ON u.K = t.K OR u.F = 2"},
      {"SELECT t.Id, u.K, u.F FROM T2 t LEFT JOIN U2 u ON u.K = t.K OR u.F = 1"},
      {"SELECT t.Id, u.K, u.F FROM T2 t LEFT JOIN U2 u ON u.F = 1 OR t.K = u.K"},
      {"SELECT t.Id, u.K, u.F FROM T2 t LEFT JOIN U2 u ON u.K = t.K OR t.G = 2"},
      {"SELECT t.Id, u.K, u.F FROM T2 t LEFT JOIN U2 u ON u.K > t.K OR u.F = 3"},
      {"SELECT t.Id, u.K, u.F FROM T2 t JOIN U2 u ON u.K = t.K OR u.F = 1"},
      {"SELECT t.Id, u.K, u.F FROM T2 t LEFT JOIN U2 u ON u.K = t.K AND t.G = 2"},
      {"SELECT t.Id, u.K, u.F FROM T2 t LEFT JOIN U2 u ON (u.K = t.K OR u.F = 1) AND u.F <> 3"},
      {"SELECT COUNT(*) FROM T2 t LEFT JOIN U2 u ON u.K = t.K OR u.F = 1",
       "SELECT count(*) FROM T2 t LEFT JOIN U2 u ON u.K = t.K OR u.F = 1"},
  });
}

TEST_F(SqliteStatementCasesTest, StringFunctionsOverAMemoKeepTheirValue) {
  ExpectSqliteRows({
      {"SELECT EmpId, UPPER(Notes) FROM Emp WHERE EmpId = 3", "SELECT EmpId, upper(Notes) FROM Emp WHERE EmpId = 3"},
      {"SELECT EmpId, LOWER(UPPER(Notes)) FROM Emp", "SELECT EmpId, lower(upper(Notes)) FROM Emp"},
      {"SELECT EmpId, SUBSTRING(Notes FROM 1 FOR 4) FROM Emp", "SELECT EmpId, substr(Notes, 1, 4) FROM Emp"},
      {"SELECT EmpId, REPLACE('time' WITH 'day' IN Notes) FROM Emp",
       "SELECT EmpId, replace(Notes, 'time', 'day') FROM Emp"},
      {"SELECT EmpId, TRIM(BOTH ' ' FROM Notes) FROM Emp", "SELECT EmpId, trim(Notes, ' ') FROM Emp"},
      {"SELECT EmpId, LENGTH(UPPER(Notes)) FROM Emp", "SELECT EmpId, length(upper(Notes)) FROM Emp"},
  });
}

TEST_F(SqliteStatementCasesTest, LiveResultsHoldTheRowsOfCannedOnes) {
  ExpectSqliteRows({
      {"SELECT EmpId FROM Emp WHERE 1 = 0"},
      {"SELECT EmpId FROM Emp WHERE 1 = 1"},
      {"SELECT EmpId, Grade FROM Emp WHERE 1 = 0 OR 2 = 3"},
      {"SELECT EmpId FROM Emp WHERE Grade > 2 AND 1 = 0"},
      {"SELECT * FROM Emp WHERE 'a' = 'b'"},
      {"SELECT EmpId FROM Emp ORDER BY EmpId TOP 0", "SELECT EmpId FROM Emp ORDER BY EmpId LIMIT 0", true},
      {"SELECT EmpId FROM Emp ORDER BY EmpId TOP 2", "SELECT EmpId FROM Emp ORDER BY EmpId LIMIT 2", true},
      {"SELECT EmpId FROM Emp TOP 0", "SELECT EmpId FROM Emp LIMIT 0", true},
      {"SELECT EmpId, Grade FROM Emp WHERE Grade > 1 TOP 3", "SELECT EmpId, Grade FROM Emp WHERE Grade > 1 LIMIT 3",
       true},
  });
}

TEST_F(SqliteStatementCasesTest, ManyMemosInOneResultOpenOneBlobAtATime) {
  MakeMemoTable(300);
  ExpectSqliteRows({
      {"SELECT Id, Notes FROM Big"},
      {"SELECT Notes, Id FROM Big WHERE Id > 20"},
      {"SELECT Id, UPPER(Notes) FROM Big", "SELECT Id, upper(Notes) FROM Big"},
      {"SELECT Id FROM Big WHERE Notes LIKE 'note 1%'"},
      {"SELECT DISTINCT Id, LENGTH(Notes) FROM Big", "SELECT DISTINCT Id, length(Notes) FROM Big"},
  });
  // Copied into another table whole.
  Both("CREATE TABLE Copy (Id INTEGER, Notes MEMO)", "CREATE TABLE Copy (Id INTEGER, Notes TEXT)");
  Both("INSERT INTO Copy SELECT Id, Notes FROM Big");
  EXPECT_EQ(statement->RowsAffected, 300);
  ExpectSqliteRows({{"SELECT Id, Notes FROM Copy"}});
  // Every memo rewritten by one statement.
  Both("UPDATE Copy SET Notes = UPPER(Notes) WHERE Id > 5", "UPDATE Copy SET Notes = upper(Notes) WHERE Id > 5");
  EXPECT_EQ(statement->RowsAffected, 295);
  ExpectSqliteRows({{"SELECT Id, Notes FROM Copy"}});
}

TEST_F(SqliteStatementCasesTest, LaterDuplicateNamesAreNumbered) {
  const struct {
    const char* sql;
    std::vector<std::string> names;
  } cases[] = {
      {"SELECT DeptId, DeptId FROM Dept", {"DeptId", "DeptId_1"}},
      {"SELECT DeptId, Name, DeptId, DeptId FROM Dept", {"DeptId", "Name", "DeptId_1", "DeptId_2"}},
      {"SELECT Name AS DeptId, DeptId FROM Dept", {"DeptId", "DeptId_1"}},
      {"SELECT DeptId, * FROM Dept", {"DeptId", "DeptId_1", "Name"}},
      {"SELECT 1 + DeptId, 2 + DeptId FROM Dept", {"Expression", "Expression_1"}},
  };
  for (const auto& c : cases) {
    for (const bool live : {true, false}) {
      SCOPED_TRACE(std::string(c.sql) + (live ? " (live)" : " (canned)"));
      TDataCursor* result = Run(c.sql, live);
      ASSERT_NE(result, nullptr);
      std::vector<std::string> names;
      for (std::uint16_t n = 1; n <= result->FieldCount(); ++n) {
        TFieldDefinition d;
        result->GetFieldDef(n, d);
        if (!d.HiddenColumn) names.push_back(d.FieldName.Str());
      }
      EXPECT_EQ(names, c.names);
    }
  }
}

TEST_F(SqliteStatementCasesTest, RefusedStatementsGiveOneEngineErrorAndChangeNothing) {
  const struct {
    const char* sql;
    int code;
    const char* message;
    bool narrowing = false;
  } cases[] = {
      // A result column whose type is none.
      {"SELECT EmpId, Grade + NULL FROM Emp", KORVAX_SQLPARSE, "'Grade + NULL'", false},
      {"SELECT NULL FROM Emp", KORVAX_SQLPARSE, "'NULL'", false},
      {"INSERT INTO U2 SELECT K, NULL FROM T2", KORVAX_SQLPARSE, "'NULL'", false},
      // A whole number too large for a 16-bit column, on every path.
      {"SELECT CAST(70000 AS SMALLINT) FROM Dept", KORVAX_SQLPARSE, "70000", true},
      {"SELECT EmpId, CAST(Grade * 20000 AS SMALLINT) FROM Emp", KORVAX_SQLPARSE, "60000", true},
      {"INSERT INTO Emp (EmpId, Grade) VALUES (99, 70000)", KORVAX_SQLPARSE, "70000", true},
      {"UPDATE Emp SET Grade = 70000 WHERE EmpId = 1", KORVAX_SQLPARSE, "70000", true},
      {"UPDATE Emp SET Grade = Grade + 69999 WHERE EmpId = 1", KORVAX_SQLPARSE, "Grade + 69999", true},
      {"INSERT INTO Emp (EmpId, Grade) SELECT DISTINCT 98, 70000 + Grade FROM Emp WHERE EmpId = 1",
       KORVAX_SQLPARSE, "70000 + Grade", true},
  };
  for (const auto& c : cases) {
    for (const bool live : {true, false}) {
      SCOPED_TRACE(std::string(c.sql) + (live ? " (live)" : " (canned)"));
      int code = 0;
      std::string message;
      try {
        // A live result computes its columns as its records are read.
        if (TDataCursor* result = Run(c.sql, live)) ReadRows(*result);
      } catch (const EKORVAXEngineError& e) {
        code = e.ErrorCode();
        message = e.what();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "not an engine error: " << e.what();
        continue;
      }
      EXPECT_EQ(code, c.code);
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      // A number that does not fit is a mismatch of the value with its
      // column (written into a table) or its type (CAST).
      if (c.narrowing) {
        EXPECT_TRUE(message.find("SQL error - Type mismatch between column ") != std::string::npos ||
                    message.find("SQL error - Cannot convert ") != std::string::npos)
            << message;
      }
    }
  }
  ExpectSqliteRows({{"SELECT EmpId, DeptId, Grade, Notes FROM Emp"}, {"SELECT K, F FROM U2"}});
}

}  // namespace
}  // namespace korvax::sql::testing
