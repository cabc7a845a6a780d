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
#include "platform/codepage.h"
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
  // gbk: the texts are UTF-8, the engine gets and gives them in code page
  // 936.
  void ExpectSqliteRows(const std::vector<Case>& cases, bool gbk = false) {
    for (const Case& c : cases) {
      Rows theirs = sqlite.Query(c.lite.empty() ? c.engine : c.lite);
      if (!c.ordered) std::sort(theirs.begin(), theirs.end());
      for (const bool live : {true, false}) {
        SCOPED_TRACE(c.engine + (live ? " (live)" : " (canned)"));
        Rows mine;
        try {
          TDataCursor* result = Run(gbk ? Gbk(c.engine) : c.engine, live);
          ASSERT_NE(result, nullptr);
          mine = ReadRows(*result);
          EXPECT_EQ(statement->RowsAffected, static_cast<std::int32_t>(mine.size()));
        } catch (const EKORVAXEngineError& e) {
          ADD_FAILURE() << e.what();
          continue;
        }
        if (gbk)
          for (auto& row : mine)
            for (auto& v : row) v = platform::CodePageToUtf8(v, 936);
        if (!c.ordered) std::sort(mine.begin(), mine.end());
        EXPECT_EQ(Show(mine), Show(theirs));
      }
    }
  }

  static std::string Gbk(const std::string& utf8) { return platform::Utf8ToCodePage(utf8, 936); }

  // A statement in UTF-8 for both, the engine's in code page 936.
  void BothZh(const std::string& utf8) {
    Run(Gbk(utf8));
    sqlite.Exec(utf8);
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

// '=' and '<>' compare whole texts, case respected: a '*' at the end is a
// character like any other, in WHERE and ON, with and without an index.
TEST_F(SqliteStatementCasesTest, TextsEndingInAStarCompareTheWholeText) {
  for (const char* table : {"Names", "NamesIx"}) {
    Both(std::string("CREATE TABLE ") + table + " (Id INTEGER, LastName CHAR(12), DeptId INTEGER, PRIMARY KEY (Id))",
         std::string("CREATE TABLE ") + table + " (Id INTEGER, LastName TEXT, DeptId INTEGER)");
    for (const char* row : {"(1, 'Smith', 1)", "(2, 'Sm*', 2)", "(3, 'Smythe', 1)", "(4, 'apple', 2)", "(5, 'a*', 4)",
                            "(6, 'Baker', 2)", "(7, 'Smith', 4)", "(8, 'SM*', 1)", "(9, 'abc', 3)"})
      Both(std::string("INSERT INTO ") + table + " VALUES " + row);
  }
  Run("CREATE INDEX ByLast ON NamesIx (LastName)");
  Both("INSERT INTO Dept VALUES (4, 'S*')");
  for (const std::string table : {"Names", "NamesIx"}) {
    ExpectSqliteRows({
        {"SELECT LastName, COUNT(Id) FROM " + table + " WHERE LastName = 'Sm*' GROUP BY LastName"},
        {"SELECT Id FROM " + table + " WHERE LastName = 'Sm*'"},
        {"SELECT Id FROM " + table + " WHERE LastName = 'S*'"},
        {"SELECT Id FROM " + table + " WHERE LastName <> 'a*'"},
        {"SELECT Id FROM " + table + " WHERE LastName = 'smith'"},
        {"SELECT Id FROM " + table + " WHERE LastName = 'Smith' OR LastName = 'a*'"},
        {"SELECT Id FROM " + table + " WHERE NOT LastName = 'Sm*' AND DeptId < 3"},
        {"SELECT n.Id, d.Name FROM " + table + " n INNER JOIN Dept d ON d.DeptId = n.DeptId AND d.Name = 'S*'"},
        {"SELECT n.Id, d.Name FROM " + table + " n INNER JOIN Dept d ON d.DeptId = n.DeptId AND n.LastName = 'Sm*'"},
        {"SELECT n.Id, d.Name FROM " + table + " n, Dept d WHERE d.DeptId = n.DeptId AND d.Name <> 'S*'"},
        {"SELECT COUNT(*) FROM " + table + " WHERE LastName = 'Sm*'", "SELECT count(*) FROM " + table +
                                                                         " WHERE LastName = 'Sm*'"},
    });
  }
  Both("UPDATE NamesIx SET DeptId = 9 WHERE LastName = 'Sm*'");
  EXPECT_EQ(statement->RowsAffected, 1);
  Both("DELETE FROM Names WHERE LastName <> 'a*' AND DeptId = 2");
  EXPECT_EQ(statement->RowsAffected, 3);
  ExpectSqliteRows({{"SELECT Id, DeptId FROM NamesIx"}, {"SELECT Id FROM Names"}});
}

// COUNT of a memo counts its values and is an integer, alone, beside other
// columns and per group.
TEST_F(SqliteStatementCasesTest, CountOfAMemoIsAnInteger) {
  Both("INSERT INTO Emp (EmpId, DeptId, Grade) VALUES (6, 2, 4)");
  ExpectSqliteRows({
      {"SELECT COUNT(Notes) FROM Emp", "SELECT count(Notes) FROM Emp"},
      {"SELECT COUNT(Notes), COUNT(*), MAX(Grade) FROM Emp", "SELECT count(Notes), count(*), max(Grade) FROM Emp"},
      {"SELECT DeptId, COUNT(Notes) FROM Emp GROUP BY DeptId", "SELECT DeptId, count(Notes) FROM Emp GROUP BY DeptId"},
      {"SELECT DeptId, COUNT(Notes), SUM(Grade) FROM Emp GROUP BY DeptId HAVING COUNT(Notes) > 0",
       "SELECT DeptId, count(Notes), sum(Grade) FROM Emp GROUP BY DeptId HAVING count(Notes) > 0"},
      {"SELECT COUNT(Notes) FROM Emp WHERE DeptId = 2", "SELECT count(Notes) FROM Emp WHERE DeptId = 2"},
  });
  TDataCursor* result = Run("SELECT DeptId, COUNT(Notes) FROM Emp GROUP BY DeptId");
  ASSERT_NE(result, nullptr);
  TFieldDefinition d;
  result->GetFieldDef(2, d);
  EXPECT_EQ(d.DataType, ftInteger);
}

// Chinese texts (code page 936) under language 0: case mapping and LIKE
// never change or match a part of a double-byte character.  SQLite gets
// the same texts in UTF-8, where its upper() and LIKE leave them whole.
TEST_F(SqliteStatementCasesTest, ChineseTextsStayWholeUnderCaseMappingAndLike) {
  // Trail bytes that are letters: 癮 is B0 61, 娜 C4 C8, 中 D6 D0 (D6 reads as
  // 'Ö' in code page 1252), 李 C0 EE ('À' there), 刘 C1 F5 ('Á').
  BothZh("CREATE TABLE Zh (Id INTEGER, FirstName CHAR(20), S CHAR(20), PRIMARY KEY (Id))");
  BothZh("CREATE TABLE ZhIx (Id INTEGER, FirstName CHAR(20), S CHAR(20), PRIMARY KEY (Id))");
  for (const char* table : {"Zh", "ZhIx"})
    for (const char* row : {"(1, '李娜', '中文字符')", "(2, '刘洋', 'Oslo')", "(3, 'Anna', '癮a')", "(4, 'Bea', 'o中')",
                            "(5, 'alex', '癮癆')", "(6, '王芳', 'ab中文')", "(7, 'A李', 'ol')"})
      BothZh(std::string("INSERT INTO ") + table + " VALUES " + row);
  Run("CREATE INDEX ByFirst ON ZhIx (FirstName)");
  Run("CREATE INDEX ByS ON ZhIx (S)");
  for (const std::string table : {"Zh", "ZhIx"}) {
    ExpectSqliteRows({
        {"SELECT Id FROM " + table + " WHERE FirstName LIKE 'A%'"},
        {"SELECT Id FROM " + table + " WHERE NOT FirstName LIKE 'A%'"},
        {"SELECT Id FROM " + table + " WHERE FirstName NOT LIKE 'A%'"},
        {"SELECT Id FROM " + table + " WHERE S LIKE 'O%'"},
        {"SELECT Id FROM " + table + " WHERE S LIKE '%a%'"},
        {"SELECT Id FROM " + table + " WHERE S LIKE '_a'"},
        {"SELECT Id FROM " + table + " WHERE S LIKE '癮_'"},
        {"SELECT Id FROM " + table + " WHERE S LIKE '%中'"},
        {"SELECT Id FROM " + table + " WHERE FirstName LIKE '李%'"},
        {"SELECT Id FROM " + table + " WHERE FirstName = '李娜'"},
        {"SELECT Id, UPPER(S), LOWER(S), UPPER(FirstName) FROM " + table,
         "SELECT Id, upper(S), lower(S), upper(FirstName) FROM " + table},
        {"SELECT Id FROM " + table + " WHERE UPPER(S) = '癮A'", "SELECT Id FROM " + table + " WHERE upper(S) = '癮A'"},
    }, true);
  }
  BothZh("UPDATE Zh SET S = UPPER(S), FirstName = LOWER(FirstName)");
  BothZh("UPDATE ZhIx SET S = LOWER(S) WHERE S LIKE '癮%'");
  ExpectSqliteRows({{"SELECT Id, FirstName, S FROM Zh"}, {"SELECT Id, FirstName, S FROM ZhIx"}}, true);
}

// UPPER of a column finds the same rows with and without a case-insensitive
// index, whose keys upper-case every byte (癮 B0 61 has the key of 癆 B0 41,
// 唷 E0 A1 the key of 馈 C0 A1); also in IN, LIKE, OR and ON, and in changes.
TEST_F(SqliteStatementCasesTest, UpperOfAColumnFindsTheSameRowsThroughACaseInsensitiveIndex) {
  for (const char* table : {"Up", "UpIx"}) {
    BothZh(std::string("CREATE TABLE ") + table + " (Id INTEGER, S CHAR(12), PRIMARY KEY (Id))");
    for (const char* row : {"(1, '癮')", "(2, '癆')", "(3, '唷')", "(4, '馈')", "(5, '癮b')", "(6, '癆B')",
                            "(7, 'abc')", "(8, 'ABC')", "(9, '啊')", "(10, '啊a')"})
      BothZh(std::string("INSERT INTO ") + table + " VALUES " + row);
  }
  Run("CREATE NOCASE INDEX ByS ON UpIx (S)");
  for (const std::string table : {"Up", "UpIx"}) {
    const std::string from = " FROM " + table + " ";
    ExpectSqliteRows({
        {"SELECT Id" + from + "WHERE UPPER(S) = '癆'", "SELECT Id" + from + "WHERE upper(S) = '癆'"},
        {"SELECT Id" + from + "WHERE UPPER(S) = '馈'", "SELECT Id" + from + "WHERE upper(S) = '馈'"},
        {"SELECT Id" + from + "WHERE UPPER(S) = '癆B'", "SELECT Id" + from + "WHERE upper(S) = '癆B'"},
        {"SELECT Id" + from + "WHERE UPPER(S) <> '癆'", "SELECT Id" + from + "WHERE upper(S) <> '癆'"},
        {"SELECT Id" + from + "WHERE UPPER(S) IN ('癆', '馈', 'ABC')",
         "SELECT Id" + from + "WHERE upper(S) IN ('癆', '馈', 'ABC')"},
        {"SELECT Id" + from + "WHERE UPPER(S) LIKE '癆%'", "SELECT Id" + from + "WHERE upper(S) LIKE '癆%'"},
        {"SELECT Id" + from + "WHERE UPPER(S) = '癆' OR UPPER(S) = 'ABC'",
         "SELECT Id" + from + "WHERE upper(S) = '癆' OR upper(S) = 'ABC'"},
        {"SELECT Id" + from + "WHERE UPPER(S) = '啊A'", "SELECT Id" + from + "WHERE upper(S) = '啊A'"},
        {"SELECT Id" + from + "WHERE UPPER(S) = 'ABC'", "SELECT Id" + from + "WHERE upper(S) = 'ABC'"},
        {"SELECT u.Id, d.Name" + from + "u INNER JOIN Dept d ON d.DeptId = 1 AND UPPER(u.S) = '癆'",
         "SELECT u.Id, d.Name" + from + "u INNER JOIN Dept d ON d.DeptId = 1 AND upper(u.S) = '癆'"},
    }, true);
  }
  BothZh("UPDATE UpIx SET Id = Id + 100 WHERE UPPER(S) = '馈'");
  EXPECT_EQ(statement->RowsAffected, 1);
  BothZh("DELETE FROM UpIx WHERE UPPER(S) = '癆B'");
  EXPECT_EQ(statement->RowsAffected, 1);
  ExpectSqliteRows({{"SELECT Id, S FROM UpIx"}}, true);
}

// Chinese texts under language 0 compare as characters of code page 936:
// a double-byte character equals only itself and orders by its bytes, after
// ASCII, as the keys of an index order it.  Read as code page 1252 with
// marks ignored, 李 (C0 EE), 令 (C1 EE) and 骂 (C2 EE) would all be "Ai", and
// 丄 (81 41) would be "A".  SQLite orders the same texts by their GBK bytes
// (COLLATE GBK).  Every operator, join, sub-select and MIN/MAX, with no index,
// a plain index and a case-insensitive one, and the changes they steer.
TEST_F(SqliteStatementCasesTest, ChineseTextsEqualOnlyThemselves) {
  const char* tables[] = {"V", "VIx", "VCi"};
  for (const char* table : tables) {
    Run(Gbk(std::string("CREATE TABLE ") + table + " (Id INTEGER, S VARCHAR(20), PRIMARY KEY (Id))"));
    sqlite.Exec(std::string("CREATE TABLE ") + table + " (Id INTEGER, S TEXT COLLATE GBK)");
    for (const char* row : {"(1, '李')", "(2, '令')", "(3, '骂')", "(4, 'Ai')", "(5, '人')", "(6, '伤')", "(7, '丄')",
                            "(8, '李娜')", "(9, 'a')", "(10, 'A')"})
      BothZh(std::string("INSERT INTO ") + table + " VALUES " + row);
  }
  Run("CREATE INDEX ByS ON VIx (S)");
  Run("CREATE NOCASE INDEX ByS ON VCi (S)");
  Run("CREATE TABLE P (Id INTEGER, Name VARCHAR(20))");
  sqlite.Exec("CREATE TABLE P (Id INTEGER, Name TEXT COLLATE GBK)");
  for (const char* row : {"(1, '李娜')", "(2, '令娜')", "(3, '李')", "(4, '骂')"})
    BothZh(std::string("INSERT INTO P VALUES ") + row);
  for (const std::string table : tables) {
    const std::string from = " FROM " + table + " ";
    ExpectSqliteRows({
        {"SELECT Id" + from + "WHERE S = '李'"},
        {"SELECT Id" + from + "WHERE S <> '李'"},
        {"SELECT Id" + from + "WHERE S = '人'"},
        {"SELECT Id" + from + "WHERE S = 'Ai'"},
        {"SELECT Id" + from + "WHERE S < '令'"},
        {"SELECT Id" + from + "WHERE S > '骂'"},
        {"SELECT Id" + from + "WHERE S >= '李'"},
        {"SELECT Id" + from + "WHERE S <= '李娜'"},
        {"SELECT Id" + from + "WHERE S BETWEEN '李' AND '骂'"},
        {"SELECT Id" + from + "WHERE S NOT BETWEEN '李' AND '骂'"},
        {"SELECT Id" + from + "WHERE S IN ('李', '人')"},
        {"SELECT Id" + from + "WHERE S NOT IN ('李', 'Ai')"},
        {"SELECT Id" + from + "WHERE S IN (SELECT Name FROM P)"},
        {"SELECT Id" + from + "WHERE S NOT IN (SELECT Name FROM P WHERE Id > 2)"},
        {"SELECT Id" + from + "WHERE UPPER(S) = '丄'", "SELECT Id" + from + "WHERE upper(S) = '丄'"},
        {"SELECT Id" + from + "WHERE UPPER(S) = 'A'", "SELECT Id" + from + "WHERE upper(S) = 'A'"},
        {"SELECT MIN(S), MAX(S)" + from + "WHERE Id IN (1, 2, 3)", "SELECT min(S), max(S)" + from + "WHERE Id IN (1, 2, 3)"},
        {"SELECT MIN(S), MAX(S)" + from + "WHERE Id > 4 AND Id < 9",
         "SELECT min(S), max(S)" + from + "WHERE Id > 4 AND Id < 9"},
        {"SELECT v.Id, p.Id" + from + "v JOIN P p ON p.Name = v.S"},
        {"SELECT v.Id, p.Id" + from + "v LEFT JOIN P p ON p.Name = v.S"},
        {"SELECT v.Id, p.Id" + from + "v, P p WHERE p.Name = v.S AND v.Id < 9"},
        {"SELECT v.Id, p.Id" + from + "v JOIN P p ON p.Name > v.S WHERE v.Id < 4"},
        {"SELECT p.Id FROM P p WHERE p.Name = '李娜'"},
        {"SELECT p.Id FROM P p WHERE p.Name IN ('令娜', '骂')"},
    }, true);
  }
  for (const std::string table : tables) {
    BothZh("DELETE FROM " + table + " WHERE S = '李'");
    EXPECT_EQ(statement->RowsAffected, 1) << table;
    BothZh("UPDATE " + table + " SET S = 'zz' WHERE S = '人'");
    EXPECT_EQ(statement->RowsAffected, 1) << table;
    BothZh("UPDATE " + table + " SET S = '伤伤' WHERE S IN ('伤', '骂')");
    EXPECT_EQ(statement->RowsAffected, 2) << table;
    ExpectSqliteRows({{"SELECT Id, S FROM " + table}}, true);
  }
}

// ORDER BY with TOP n gives SQLite's LIMIT n over hash-scattered rows with
// many ties (each ORDER BY ends in keys that fix every row), DESC mixes,
// NULLs and Chinese texts from every row of GBK (COLLATE GBK), over a join,
// GROUP BY and DISTINCT; TOP 0 and TOP past the row count.
TEST_F(SqliteStatementCasesTest, TopOfAnOrderIsSqlitesLimit) {
  // Characters of code page 936 that SQLite can hold as UTF-8: leads 81-FE
  // and trails 40-7E and 80-FE, each pair one the code page maps.
  std::uint32_t h = 7;
  const auto next = [&h] { return h = h * 2654435761u + 0x9E3779B9u; };
  const auto character = [&]() -> std::string {
    for (;;) {
      const std::string pair = GbkPairOf(next());
      const std::string utf8 = platform::CodePageToUtf8(pair, 936);
      if (Gbk(utf8) == pair && utf8.find('?') == std::string::npos) return utf8;
    }
  };
  std::vector<std::string> names;
  for (int i = 0; i < 25; ++i) {
    std::string name = i % 6 == 0 ? "a" : "";
    for (std::uint32_t n = 1 + next() % 3; n > 0; --n) name += character();
    names.push_back(name);
  }
  Both("CREATE TABLE Tp (Id INTEGER, K INTEGER, N VARCHAR(8), V INTEGER)",
       "CREATE TABLE Tp (Id INTEGER, K INTEGER, N TEXT COLLATE GBK, V INTEGER)");
  const int rows = 500;
  for (int id = 1; id <= rows; ++id) {
    const ScatteredRow r(id, 6, names, 30);
    BothZh("INSERT INTO Tp VALUES (" + std::to_string(id) + ", " + r.k + ", " + r.n + ", " + r.v + ")");
  }
  Both("CREATE TABLE Dp (Grp INTEGER, Label CHAR(10))", "CREATE TABLE Dp (Grp INTEGER, Label TEXT)");
  for (const char* row : {"(0, 'zero')", "(1, 'one')", "(3, 'three')", "(3, 'drei')", "(5, 'five')"})
    Both(std::string("INSERT INTO Dp VALUES ") + row);
  const std::vector<std::string> orders = {
      "SELECT Id, K, N FROM Tp ORDER BY K, Id DESC",
      "SELECT Id, N, V FROM Tp ORDER BY N DESC, V, Id",
      "SELECT N, K, Id FROM Tp WHERE V > 0 ORDER BY K DESC, N, Id DESC",
      "SELECT t.Id, d.Label, t.N FROM Tp t JOIN Dp d ON t.K = d.Grp ORDER BY 2 DESC, 3, 1",
      "SELECT K, COUNT(*), SUM(V) FROM Tp GROUP BY K ORDER BY 3 DESC, 1",
      "SELECT N, COUNT(Id), MAX(V) FROM Tp GROUP BY N ORDER BY 2 DESC, 1",
      "SELECT DISTINCT N, K FROM Tp ORDER BY 2 DESC, 1",
  };
  std::vector<Case> cases;
  for (const std::string& order : orders)
    for (const int top : {0, 1, 7, 100, rows, rows + 10})
      cases.emplace_back(order + " TOP " + std::to_string(top), order + " LIMIT " + std::to_string(top), true);
  ExpectSqliteRows(cases, true);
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
      // A computed value is named as an expression.
      {"UPDATE Emp SET Grade = EmpId * 100000 WHERE EmpId = 4", KORVAX_SQLPARSE,
       "Type mismatch between column Grade and expression EmpId * 100000 in UPDATE statement", true},
      // The NULL literal is no left operand, as in NULL IS NULL.
      {"SELECT EmpId FROM Emp WHERE NULL IS NULL", KORVAX_SQLPARSE, "'NULL'", false},
      {"SELECT EmpId FROM Emp WHERE NULL = Grade", KORVAX_SQLPARSE, "'NULL'", false},
      {"SELECT EmpId FROM Emp WHERE NULL <> Grade", KORVAX_SQLPARSE, "'NULL'", false},
      {"SELECT EmpId FROM Emp WHERE Grade > 2 AND NULL = DeptId", KORVAX_SQLPARSE, "'NULL'", false},
      {"SELECT e.EmpId FROM Emp e JOIN Dept d ON d.DeptId = e.DeptId WHERE NULL = d.Name", KORVAX_SQLPARSE,
       "'NULL'", false},
      {"UPDATE Emp SET Grade = 1 WHERE NULL = Grade", KORVAX_SQLPARSE, "'NULL'", false},
      {"DELETE FROM Emp WHERE NULL <> Notes", KORVAX_SQLPARSE, "'NULL'", false},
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
