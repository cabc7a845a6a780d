// Execution of statements over tables made by the engine's own SQL:
// canned SELECT results with grouping, aggregates, DISTINCT, ORDER BY, TOP
// and UNION; live results; INSERT, UPDATE and DELETE with their counts,
// transactions and progress; the definition statements and their errors.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <type_traits>

#include "engine/sql/cursor_record_services.h"
#include "engine/table/operations/record_sort.h"
#include "execution_support.h"
#include "platform/codepage.h"
#include "platform/file.h"

namespace korvax::sql::testing {
namespace {

class SelectExecutionTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    Run("CREATE TABLE T (Id INT, G CHAR(8), V INT, S SMALLINT)");
    const char* rows[] = {
        "(1, 'b', 10, 1)", "(2, 'a', -5, 2)", "(3, 'b', NULL, 3)", "(4, NULL, 7, 1)",
        "(5, 'a', 3, NULL)", "(6, 'c', -2, 2)", "(7, 'b', 10, 1)",
    };
    for (const char* r : rows) Run(std::string("INSERT INTO T VALUES ") + r);
  }
};

TEST_F(SelectExecutionTest, CannedResultsOfEveryShape) {
  struct Case {
    const char* sql;
    const char* rows;
  };
  const Case cases[] = {
      {"SELECT Id, V FROM T WHERE V > 5", "1,10 | 4,7 | 7,10"},
      {"SELECT Id FROM T WHERE G = 'b' AND NOT V = 10", "3"},
      {"SELECT Id FROM T WHERE G IN ('a', 'c') OR V IS NULL", "2 | 3 | 5 | 6"},
      {"SELECT Id FROM T WHERE V BETWEEN -2 AND 7", "4 | 5 | 6"},
      {"SELECT Id, V * 2 + 1 FROM T WHERE Id < 3", "1,21 | 2,-9"},
      {"SELECT G, COUNT(*), COUNT(V), SUM(V), MIN(V), MAX(V) FROM T GROUP BY G",
       "NULL,1,1,7,7,7 | a,2,2,-2,-5,3 | b,3,2,20,10,10 | c,1,1,-2,-2,-2"},
      {"SELECT G, AVG(V) FROM T GROUP BY G", "NULL,7.000000 | a,-1.000000 | b,10.000000 | c,-2.000000"},
      {"SELECT G, SUM(S) FROM T GROUP BY G", "NULL,1 | a,2 | b,5 | c,2"},
      {"SELECT G, COUNT(Id) FROM T GROUP BY G HAVING COUNT(Id) > 1", "a,2 | b,3"},
      {"SELECT G, SUM(V) FROM T GROUP BY G HAVING SUM(V) < 0 OR G = 'b'", "a,-2 | b,20 | c,-2"},
      {"SELECT G, RUNSUM(V) FROM T GROUP BY G", "NULL,7 | a,5 | b,25 | c,23"},
      {"SELECT G, COUNT(*) FROM T GROUP BY G TOP 2", "NULL,1 | a,2"},
      {"SELECT COUNT(*) FROM T", "7"},
      {"SELECT COUNT(V), SUM(V), MAX(V), AVG(V) FROM T WHERE V > 100", "NULL,NULL,NULL,0.000000"},
      {"SELECT COUNT(V), SUM(V), MIN(V), AVG(V) FROM T", "6,23,-5,3.833333"},
      {"SELECT DISTINCT G FROM T", "NULL | a | b | c"},
      {"SELECT DISTINCT G, V FROM T WHERE G = 'b'", "b,NULL | b,10"},
      {"SELECT Id, G FROM T ORDER BY G DESC, Id", "6,c | 1,b | 3,b | 7,b | 2,a | 5,a | 4,NULL"},
      {"SELECT Id, V FROM T ORDER BY V, Id DESC", "3,NULL | 2,-5 | 6,-2 | 5,3 | 4,7 | 7,10 | 1,10"},
      {"SELECT Id FROM T TOP 3", "1 | 2 | 3"},
      {"SELECT Id FROM T ORDER BY Id DESC TOP 2", "7 | 6"},
      {"SELECT DISTINCT V FROM T ORDER BY V DESC TOP 3", "10 | 7 | 3"},
      // The last part of a chain is canned here (DISTINCT): a live part needs
      // the cursor's own filters and field lists.
      {"SELECT G FROM T WHERE Id < 3 UNION SELECT DISTINCT G FROM T WHERE Id > 5", "a | b | c"},
      {"SELECT G FROM T WHERE Id < 3 UNION ALL SELECT DISTINCT G FROM T WHERE Id > 5", "b | a | b | c"},
      {"SELECT Id FROM T WHERE Id < 3 UNION ALL SELECT Id FROM T WHERE Id = 2 UNION SELECT DISTINCT Id FROM T "
       "WHERE Id = 1",
       "1 | 2 | 1 | 2"},
      {"SELECT G, V FROM T WHERE Id < 3 UNION SELECT DISTINCT G, V FROM T WHERE Id > 5 ORDER BY 2 DESC",
       "b,10 | c,-2 | a,-5"},
      {"SELECT Id FROM T WHERE 1 = 0", ""},
      {"SELECT Id FROM T WHERE G LIKE 'b%' AND V <> 10", "3"},
      {"SELECT G, MAX(V) FROM T GROUP BY G HAVING MAX(V) > 5 WITH LOCKS", "NULL,7 | b,10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      EXPECT_EQ(Show(Query(c.sql)), c.rows);
    } catch (const EKORVAXEngineError& e) {
      ADD_FAILURE() << e.ErrorCode() << " " << e.what();
    }
  }
}

}  // namespace
}  // namespace korvax::sql::testing

namespace korvax::sql::testing {
namespace {

class ChangeExecutionTest : public SelectExecutionTest {
 protected:
  std::int32_t Changed() const { return statement->RowsAffected; }
};

TEST_F(ChangeExecutionTest, InsertUpdateDeleteChangeRowsAndCountThem) {
  struct Step {
    const char* sql;
    std::int32_t rows;
    const char* after;  // SELECT Id, G, V FROM T ORDER BY 1
  };
  const Step steps[] = {
      {"INSERT INTO T VALUES (8, 'd', 1, 0)", 1,
       "1,b,10 | 2,a,-5 | 3,b,NULL | 4,NULL,7 | 5,a,3 | 6,c,-2 | 7,b,10 | 8,d,1"},
      {"INSERT INTO T (Id, V) VALUES (9, 2 * 3)", 1,
       "1,b,10 | 2,a,-5 | 3,b,NULL | 4,NULL,7 | 5,a,3 | 6,c,-2 | 7,b,10 | 8,d,1 | 9,NULL,6"},
      {"UPDATE T SET V = V + 1 WHERE G = 'b'", 3,
       "1,b,11 | 2,a,-5 | 3,b,NULL | 4,NULL,7 | 5,a,3 | 6,c,-2 | 7,b,11 | 8,d,1 | 9,NULL,6"},
      // Every SET value is computed from the row as read: the two swap.
      {"UPDATE T SET Id = V, V = Id WHERE Id = 2", 1,
       "-5,a,2 | 1,b,11 | 3,b,NULL | 4,NULL,7 | 5,a,3 | 6,c,-2 | 7,b,11 | 8,d,1 | 9,NULL,6"},
      {"DELETE FROM T WHERE V > 6 OR G IS NULL", 4, "-5,a,2 | 3,b,NULL | 5,a,3 | 6,c,-2 | 8,d,1"},
      {"UPDATE T SET G = 'z' WHERE 1 = 0", 0, "-5,a,2 | 3,b,NULL | 5,a,3 | 6,c,-2 | 8,d,1"},
      {"INSERT INTO T (SELECT DISTINCT Id + 100, G, V, S FROM T WHERE V < 3)", 3,
       "-5,a,2 | 3,b,NULL | 5,a,3 | 6,c,-2 | 8,d,1 | 95,a,2 | 106,c,-2 | 108,d,1"},
      {"DELETE FROM T", 8, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sql);
    try {
      Run(s.sql);
      EXPECT_EQ(Changed(), s.rows);
      EXPECT_FALSE(dir->InTransaction());
      EXPECT_EQ(Show(Query("SELECT Id, G, V FROM T ORDER BY 1")), s.after);
    } catch (const EKORVAXEngineError& e) {
      ADD_FAILURE() << e.ErrorCode() << " " << e.what();
    }
  }
}

// A text cut to its field keeps whole characters of code page 936 on every
// path that fits a text into a field: a中文字符串 (11 bytes) in 10 bytes is
// a中文字符, never a中文字符 plus the lead byte B4 of 串 (which C10 + 'z' would
// turn into 磟, B4 7A).
TEST_F(ChangeExecutionTest, TextsCutToTheirFieldKeepWholeCharacters) {
  const auto gbk = [](const std::string& utf8) { return platform::Utf8ToCodePage(utf8, 936); };
  // The table engine's own record operations, restructure included.
  SetRecordServices(&TableCursorRecordServices());
  Run("CREATE TABLE Cut (Id INTEGER, C10 VARCHAR(10), C20 VARCHAR(20), PRIMARY KEY (Id))");
  Run("CREATE INDEX ByC10 ON Cut (C10)");
  const struct {
    std::string sql;
    std::string shown;  // SELECT Id, C10 FROM Cut ORDER BY Id, in UTF-8
  } steps[] = {
      {"INSERT INTO Cut (Id, C10, C20) VALUES (20, 'a中文字符串', 'a中文字符串')", "20,a中文字符"},
      {"INSERT INTO Cut (Id, C10) VALUES (21, 'ab中文字符串')", "20,a中文字符 | 21,ab中文字符"},
      {"UPDATE Cut SET C10 = 'abc中文字符串' WHERE Id = 21", "20,a中文字符 | 21,abc中文字"},
      {"INSERT INTO Cut (Id, C10) SELECT Id + 10, C20 FROM Cut WHERE Id = 20", "20,a中文字符 | 21,abc中文字 | 30,a中文字符"},
      {"UPDATE Cut SET C10 = C20 + 'x' WHERE Id = 20", "20,a中文字符 | 21,abc中文字 | 30,a中文字符"},
      {"UPDATE Cut SET C10 = '中文字符串' WHERE Id = 30", "20,a中文字符 | 21,abc中文字 | 30,中文字符串"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.sql);
    Run(gbk(s.sql));
    Rows rows = Query("SELECT Id, C10 FROM Cut ORDER BY Id");
    for (auto& row : rows)
      for (auto& v : row) v = platform::CodePageToUtf8(v, 936);
    EXPECT_EQ(Show(rows), s.shown);
  }
  const struct {
    std::string sql;
    std::string shown;
  } queries[] = {
      {"SELECT C10 + 'z' FROM Cut WHERE Id = 20", "a中文字符z"},
      {"SELECT CAST(C20 AS VARCHAR(10)) FROM Cut WHERE Id = 20", "a中文字符"},
      {"SELECT CAST('a中文字符串' AS VARCHAR(10)) FROM Cut WHERE Id = 20", "a中文字符"},
      {"SELECT CAST(C20 AS VARCHAR(2)) FROM Cut WHERE Id = 20", "a"},
      {"SELECT Id FROM Cut WHERE C10 = 'a中文字符'", "20"},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.sql);
    Rows rows = Query(gbk(q.sql));
    for (auto& row : rows)
      for (auto& v : row) v = platform::CodePageToUtf8(v, 936);
    EXPECT_EQ(Show(rows), q.shown);
  }
  // A restructure that narrows the column cuts as the writes do.
  Run("ALTER TABLE Cut REDEFINE C20 C20 VARCHAR(10)");
  Rows rows = Query("SELECT Id, C20 FROM Cut WHERE Id = 20");
  for (auto& row : rows)
    for (auto& v : row) v = platform::CodePageToUtf8(v, 936);
  EXPECT_EQ(Show(rows), "20,a中文字符");
}

TEST_F(ChangeExecutionTest, ValueErrorsNameTheColumnAndTheValue) {
  std::string message;
  EXPECT_EQ(Fails("INSERT INTO T (Id, V) SELECT DISTINCT Id + 50, G || 'x' FROM T", &message), 11949);
  EXPECT_NE(message.find("Type mismatch between column V and expression G || 'x' in INSERT statement"),
            std::string::npos)
      << message;
  EXPECT_EQ(Fails("UPDATE T SET V = G || 'x' WHERE Id = 1", &message), 11949);
  EXPECT_NE(message.find("Type mismatch between column V and expression G || 'x' in UPDATE statement"),
            std::string::npos)
      << message;
  EXPECT_EQ(records.cancels, 1);
  // A product that leaves the column's width is an expression too.
  EXPECT_EQ(Fails("UPDATE T SET S = Id * 100000 WHERE Id = 1", &message), 11949);
  EXPECT_NE(message.find("Type mismatch between column S and expression Id * 100000 in UPDATE statement"),
            std::string::npos)
      << message;
  // A constant that does not fit stays a constant value.
  EXPECT_EQ(Fails("UPDATE T SET S = 100000 WHERE Id = 1", &message), 11949);
  EXPECT_NE(message.find("Type mismatch between column S and constant value 100000 in UPDATE statement"),
            std::string::npos)
      << message;
  EXPECT_FALSE(dir->InTransaction());
  EXPECT_EQ(Show(Query("SELECT V FROM T WHERE Id = 1")), "10");
}

// SET values of every kind of operand and operator, on every kind of
// target field: the values, NULLs, wrapping, conversions and errors an
// UPDATE gives (the values the general evaluation of the expression for
// each row gave).  The source fields stay as they are; each case writes one
// target field, and a failing one leaves the table as it was.
TEST_F(ChangeExecutionTest, SetValuesOfEveryKindOfExpressionAndField) {
  Run("CREATE TABLE W (Id INT, S SMALLINT, I INT, L LARGEINT, F FLOAT, M DECIMAL(20, 2), D DATE, H TIME, "
      "C CHAR(8), XS SMALLINT, XI INT, XL LARGEINT, XF FLOAT, XM DECIMAL(20, 2), XD DATE, XH TIME, XC CHAR(8))");
  const char* rows[] = {
      "(1, 32767, 2147483647, 9223372036854775807, 1.5, 12.25, '2018-11-02', '23:59:59', 'ab', 1, 1, 1, 1, 1, "
      "'2000-01-01', '01:00:00', 'q')",
      "(2, -32768, -2147483647 - 1, -9223372036854775807 - 1, -1e300, -3.5, '0001-01-01', '00:00:00', 'x', 1, 1, 1, "
      "1, 1, '2000-01-01', '01:00:00', 'q')",
      "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1, 1, 1, 1, 1, '2000-01-01', '01:00:00', 'q')",
      "(4, 7, -7, 100, -0.25, 0.5, '2020-02-29', '12:00:00', 'abcdefg', 1, 1, 1, 1, 1, '2000-01-01', '01:00:00', "
      "'q')",
  };
  for (const char* r : rows) Run(std::string("INSERT INTO W VALUES ") + r);
  const std::string sources = Show(Query("SELECT Id, S, I, L, F, M * 1.0, D, H, C FROM W ORDER BY Id"));
  struct Case {
    const char* set;     // UPDATE W SET ...
    const char* target;  // the field it writes, as read back
    const char* after;   // SELECT Id, target FROM W ORDER BY Id; or "error <code>"
  };
  const Case cases[] = {
      {"XI = I + 1", "XI", "1,-2147483648 | 2,-2147483647 | 3,NULL | 4,-6"},
      {"XI = I - 1", "XI", "1,2147483646 | 2,2147483647 | 3,NULL | 4,-8"},
      {"XI = I * 2", "XI", "1,-2 | 2,0 | 3,NULL | 4,-14"},
      {"XI = I / 2", "XI", "1,1073741823 | 2,-1073741824 | 3,NULL | 4,-3"},
      {"XI = I / 0", "XI", "1,NULL | 2,NULL | 3,NULL | 4,NULL"},
      {"XI = -I", "XI", "1,-2147483647 | 2,-2147483648 | 3,NULL | 4,7"},
      {"XI = +I", "XI", "1,2147483647 | 2,-2147483648 | 3,NULL | 4,-7"},
      {"XI = S + S", "XI", "1,65534 | 2,-65536 | 3,NULL | 4,14"},
      {"XI = S * 70000", "XI", "1,-2001277296 | 2,2001207296 | 3,NULL | 4,490000"},
      {"XI = L + 0", "XI", "error 11949"},
      {"XI = (I + 1) * (S - 2)", "XI", "1,-2147483648 | 2,-32770 | 3,NULL | 4,-30"},
      {"XI = I", "XI", "1,2147483647 | 2,-2147483648 | 3,NULL | 4,-7"},
      {"XI = 5", "XI", "1,5 | 2,5 | 3,5 | 4,5"},
      {"XI = NULL", "XI", "1,NULL | 2,NULL | 3,NULL | 4,NULL"},
      {"XI = D - D", "XI", "1,0 | 2,0 | 3,NULL | 4,0"},
      {"XI = F * 2", "XI", "error 11949"},
      {"XI = M * 2", "XI", "1,24 | 2,-7 | 3,NULL | 4,1"},
      {"XS = S + 1", "XS", "error 11949"},
      {"XS = I", "XS", "error 11949"},
      {"XS = -S", "XS", "1,-32767 | 2,-32768 | 3,NULL | 4,-7"},
      {"XL = L + 1", "XL", "1,-9223372036854775808 | 2,-9223372036854775807 | 3,NULL | 4,101"},
      {"XL = L - 1", "XL", "1,9223372036854775806 | 2,9223372036854775807 | 3,NULL | 4,99"},
      {"XL = I * I", "XL", "1,1 | 2,0 | 3,NULL | 4,49"},
      {"XL = L * 2", "XL", "1,-2 | 2,0 | 3,NULL | 4,200"},
      {"XL = -L", "XL", "1,-9223372036854775807 | 2,-9223372036854775808 | 3,NULL | 4,-100"},
      {"XL = L / 7", "XL", "1,1317624576693539328 | 2,-1317624576693539328 | 3,NULL | 4,14"},
      {"XF = F + I", "XF", "1,2147483648.500000 | 2,-10000000000000000525047602552044202487044685811081591549158541 | 3,NULL | 4,-7.250000"},
      {"XF = F / 0", "XF", "1,NULL | 2,NULL | 3,NULL | 4,NULL"},
      {"XF = I / 3", "XF", "1,715827882.333333 | 2,-715827882.666667 | 3,NULL | 4,-2.333333"},
      {"XF = -F", "XF", "1,-1.500000 | 2,100000000000000005250476025520442024870446858110815915491585411 | 3,NULL | 4,0.250000"},
      {"XF = S * 1.5", "XF", "1,49150.500000 | 2,-49152.000000 | 3,NULL | 4,10.500000"},
      {"XF = F * F", "XF", "1,2.250000 | 2,inf | 3,NULL | 4,0.062500"},
      {"XF = M + F", "XF", "1,13.750000 | 2,-10000000000000000525047602552044202487044685811081591549158541 | 3,NULL | 4,0.250000"},
      {"XF = L", "XF", "1,9223372036854775808.000000 | 2,-9223372036854775808.000000 | 3,NULL | 4,100.000000"},
      {"XM = M + 1", "XM * 1.0", "1,13.250000 | 2,-2.500000 | 3,NULL | 4,1.500000"},
      {"XM = M * M", "XM * 1.0", "1,150.060000 | 2,12.250000 | 3,NULL | 4,0.250000"},
      {"XM = M / 3", "XM * 1.0", "1,4.080000 | 2,-1.170000 | 3,NULL | 4,0.170000"},
      {"XM = M - I", "XM * 1.0", "1,-2147483634.750000 | 2,2147483644.500000 | 3,NULL | 4,7.500000"},
      {"XM = -M", "XM * 1.0", "1,-12.250000 | 2,3.500000 | 3,NULL | 4,-0.500000"},
      {"XM = M / 0", "XM * 1.0", "1,NULL | 2,NULL | 3,NULL | 4,NULL"},
      {"XM = M * 100000000000000000", "XM * 1.0", "error BCD value out of range"},
      {"XM = L * M", "XM * 1.0", "error BCD value out of range"},
      {"XD = D + 1", "XD", "1,2018-11-03 | 2,0001-01-02 | 3,NULL | 4,2020-03-01"},
      {"XD = D - 30", "XD", "1,2018-10-03 | 2,#-29 | 3,NULL | 4,2020-01-30"},
      {"XD = D + S", "XD", "1,2108-07-20 | 2,#-32767 | 3,NULL | 4,2020-03-07"},
      {"XD = 1 + D", "XD", "1,2018-11-03 | 2,0001-01-02 | 3,NULL | 4,2020-03-01"},
      {"XH = H + 1000", "XH", "1,00:00 | 2,00:00:01 | 3,NULL | 4,12:00:01"},
      {"XH = H - 1", "XH", "1,23:59:58.999 | 2,23:59:59.999 | 3,NULL | 4,11:59:59.999"},
      {"XH = H + I", "XH", "1,20:31:22.647 | 2,03:28:36.352 | 3,NULL | 4,11:59:59.993"},
      {"XC = C", "XC", "1,ab | 2,x | 3,NULL | 4,abcdefg"},
      {"XC = C + 'z'", "XC", "1,abz | 2,xz | 3,z | 4,abcdefgz"},
      {"XC = 'k'", "XC", "1,k | 2,k | 3,k | 4,k"},
      {"XI = I + 1, XL = XI, XS = XS + 1", "XI, XL, XS", "1,-2147483648,24,-32766 | 2,-2147483647,-7,-32767 | 3,NULL,NULL,NULL | 4,-6,1,-6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    const std::string read = std::string("SELECT Id, ") + c.target + " FROM W ORDER BY Id";
    const std::string before = Show(Query(read));
    std::string after;
    try {
      Run(std::string("UPDATE W SET ") + c.set);
      after = Show(Query(read));
    } catch (const EKORVAXEngineError& e) {
      after = "error " + std::to_string(e.ErrorCode());
    } catch (const EConvertError& e) {
      after = std::string("error ") + e.what();
    }
    if (after.rfind("error ", 0) == 0) {
      EXPECT_EQ(Show(Query(read)), before);
    }
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(Show(Query("SELECT Id, S, I, L, F, M * 1.0, D, H, C FROM W ORDER BY Id")), sources);
  }
}

// VALUES constants of every kind on every kind of field, the whole row in
// one statement or the columns named in another order: each constant is
// written as it stands, converted to its field or refused, as its copy
// through the general evaluation was; a refused row leaves nothing.
TEST_F(ChangeExecutionTest, ValuesConstantsOfEveryKindOnEveryKindOfField) {
  SetRecordServices(&TableCursorRecordServices());
  Run("CREATE TABLE V (Id INT, S SMALLINT, I INT, L LARGEINT, F FLOAT, M DECIMAL(20, 2), D DATE, H TIME, "
      "C CHAR(8))");
  const auto gbk = [](const std::string& utf8) { return platform::Utf8ToCodePage(utf8, 936); };
  const auto row = [&] {
    Rows rows = Query("SELECT Id, S, I, L, F, M * 1.0, D, H, C FROM V WHERE Id = 1");
    for (auto& r : rows)
      for (auto& v : r) v = platform::CodePageToUtf8(v, 936);
    return Show(rows);
  };
  struct Case {
    const char* insert;  // INSERT INTO V ...
    const char* after;   // the row as SELECT shows it (DECIMAL times 1.0); or "error <code>"
  };
  const Case cases[] = {
      {"VALUES (1, 32767, 2147483647, 9223372036854775807, 1.5, 12.25, '2018-11-02', '23:59:59', 'ab')",
       "1,32767,2147483647,9223372036854775807,1.500000,12.250000,2018-11-02,23:59:59,ab"},
      {"VALUES (1, -32768, -2147483648, -9223372036854775808, -1e300, -3.5, '0001-01-01', '00:00:00', 'x')",
       "1,-32768,-2147483648,-9223372036854775808,-10000000000000000525047602552044202487044685811081591549158541,-3.500000,0001-01-01,00:00,x"},
      {"VALUES (1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
       "1,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL"},
      {"VALUES (1, '', '', '', '', '', '', '', '')", "1,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL"},
      {"VALUES (1, 7, -7, 5, 2, 7, '2020-02-29', '12:00', 'abcdefghij')",
       "1,7,-7,5,2.000000,7.000000,2020-02-29,12:00,abcdefgh"},
      {"VALUES (1, 7, 7, 3000000000, 4, 0.125, '2020-02-29', '12:00:00.5', #67)",
       "1,7,7,3000000000,4.000000,0.130000,2020-02-29,12:00:00.5,C"},
      {"VALUES (1, 7, 7, 7, 7, 7, '2020-02-29', '12:00', '中文字符串')",
       "1,7,7,7,7.000000,7.000000,2020-02-29,12:00,中文字符"},
      {"VALUES (1, 7, 7, 7, 7, 7, '2020-02-29', '12:00', 'a中文字符串')",
       "1,7,7,7,7.000000,7.000000,2020-02-29,12:00,a中文字"},
      {"(C, H, D, M, F, L, I, S, Id) VALUES ('z', '10:20:30', '1999-12-31', 99.99, 0.5, -1, -2, -3, 1)",
       "1,-3,-2,-1,0.500000,99.990000,1999-12-31,10:20:30,z"},
      {"(Id, C) VALUES (1, 'only')", "1,NULL,NULL,NULL,NULL,NULL,NULL,NULL,only"},
      {"VALUES (1, 100000, 1, 1, 1, 1, NULL, NULL, NULL)", "error 11949"},
      {"VALUES (1, 1, 3000000000, 1, 1, 1, NULL, NULL, NULL)", "error 11949"},
      {"VALUES (1, 1.5, 1, 1, 1, 1, NULL, NULL, NULL)", "1,1,1,1,1.000000,1.000000,NULL,NULL,NULL"},
      {"VALUES (1, 1, 1, 1.5, 1, 1, NULL, NULL, NULL)", "1,1,1,1,1.000000,1.000000,NULL,NULL,NULL"},
      {"VALUES (1, 'a', 1, 1, 1, 1, NULL, NULL, NULL)", "error 11949"},
      {"VALUES (1, 1, 1, 1, 'x', 1, NULL, NULL, NULL)", "error 11949"},
      {"VALUES (1, 1, 1, 1, 1, 1, '2020-13-01', NULL, NULL)", "error 11949"},
      {"VALUES (1, 1, 1, 1, 1, 1, 5, NULL, NULL)", "error 11949"},
      {"VALUES (1, 1, 1, 1, 1, 1, NULL, '25:00:00', NULL)", "error 11949"},
      {"VALUES (1, 1, 1, 1, 1, 1, NULL, NULL, 12)", "error 11949"},
      {"VALUES (1, 2, 3)", "error 11949"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.insert);
    Run("DELETE FROM V");
    std::string after;
    try {
      Run(gbk(std::string("INSERT INTO V ") + c.insert));
      after = row();
    } catch (const EKORVAXEngineError& e) {
      after = "error " + std::to_string(e.ErrorCode());
      EXPECT_EQ(Show(Query("SELECT COUNT(*) FROM V")), "0");
    } catch (const EConvertError& e) {
      after = std::string("error ") + e.what();
      EXPECT_EQ(Show(Query("SELECT COUNT(*) FROM V")), "0");
    }
    EXPECT_EQ(after, c.after);
  }
}

TEST_F(ChangeExecutionTest, TransactionsOfTheDirectory) {
  const std::string db = dir->GetDatabaseName();
  struct Case {
    const char* sql;
    const char* error;  // "" for success
    bool inTransactionAfter;
  };
  const Case cases[] = {
      {"COMMIT", "Transaction not in progress for database '", false},
      {"ROLLBACK", "Transaction not in progress for database '", false},
      {"START TRANSACTION", "", true},
      {"START TRANSACTION", "Transaction already in progress for database '", true},
      // A statement inside someone else's transaction leaves it running.
      {"UPDATE T SET V = 1 WHERE Id = 1", "", true},
      {"INSERT INTO T (SELECT DISTINCT Id + 10, G, V, S FROM T)", "", true},
      {"COMMIT", "", false},
      {"START TRANSACTION", "", true},
      {"ROLLBACK", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string message;
    const int code = Fails(c.sql, &message);
    if (*c.error) {
      EXPECT_EQ(code, 11949);
      EXPECT_NE(message.find(std::string(c.error) + db + "'"), std::string::npos) << message;
    } else {
      EXPECT_EQ(code, 0) << message;
    }
    EXPECT_EQ(dir->InTransaction(), c.inTransactionAfter);
  }
}

TEST_F(ChangeExecutionTest, FailureAndAbortEndTheOwnTransaction) {
  // A write failure in the middle of INSERT ... SELECT is reported, and the
  // transaction the statement started is gone.
  records.failAppendAt = records.appends + 3;
  EXPECT_EQ(Fails("INSERT INTO T (SELECT DISTINCT Id + 10, G, V, S FROM T)"), 9218);
  EXPECT_FALSE(dir->InTransaction());
  EXPECT_EQ(statement->MasterQuery->RowsAffected, 0);
  // With interval commits the rows committed before the failure stay and are
  // the ones counted.
  records.failAppendAt = records.appends + 6;
  EXPECT_EQ(Fails("INSERT INTO T (SELECT DISTINCT Id + 20, G, V, S FROM T) COMMIT INTERVAL 2"), 9218);
  EXPECT_FALSE(dir->InTransaction());
  EXPECT_EQ(statement->MasterQuery->RowsAffected, 4);
  // Inside the caller's transaction every change so far is counted: the
  // transaction is the caller's to commit or roll back.
  Run("START TRANSACTION");
  records.failAppendAt = records.appends + 3;
  EXPECT_EQ(Fails("INSERT INTO T (SELECT DISTINCT Id + 30, G, V, S FROM T)"), 9218);
  EXPECT_TRUE(dir->InTransaction());
  EXPECT_EQ(statement->MasterQuery->RowsAffected, 2);
  Run("COMMIT");
  records.failAppendAt = 0;
  // An abort from the progress call-back stops the walk without an error;
  // the rows changed so far are counted and committed.
  for (int i = 0; i < 100; ++i) Run("INSERT INTO T VALUES (" + std::to_string(100 + i) + ", 'x', 0, 0)");
  const auto before = Query("SELECT COUNT(*) FROM T");
  abortAt = 50;
  reports.clear();
  Run("UPDATE T SET V = 1");
  EXPECT_TRUE(statement->Aborted);
  const std::int32_t changed = Changed();
  EXPECT_GT(changed, 0);
  EXPECT_LT(changed, 100);
  EXPECT_FALSE(reports.empty());
  EXPECT_FALSE(dir->InTransaction());
  abortAt = -1;
  EXPECT_EQ(Show(Query("SELECT COUNT(Id) FROM T WHERE V = 1")), std::to_string(changed));
  EXPECT_FALSE(statement->Aborted);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM T"), before);
}

TEST_F(ChangeExecutionTest, ProgressRisesInStepsToOneHundred) {
  for (int i = 0; i < 93; ++i) Run("INSERT INTO T VALUES (" + std::to_string(100 + i) + ", 'x', 0, 0)");
  session->SetProgressSteps(10);
  reports.clear();
  Run("UPDATE T SET V = 2");
  EXPECT_EQ(Changed(), 100);
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_EQ(reports.back(), 100);
  EXPECT_GE(reports.size(), 9u);
}

// The reports of a walk over a table: the percent of the records passed
// (the cursor opens on the first record, so the count moves from the
// second on), rounded half to even, each time it reaches the last report
// plus the step (100 divided by the session's steps, 100 for none).
TEST_F(ChangeExecutionTest, ProgressOfAWalkReportsEveryStepItReaches) {
  const std::int32_t sizes[] = {1, 2, 3, 7, 40, 199, 333};
  const std::uint16_t counts[] = {0, 1, 3, 7, 10, 33, 50, 99, 100, 101};
  std::int32_t filled = 0;
  Run("CREATE TABLE P (Id INT)");
  for (std::int32_t size : sizes) {
    for (; filled < size; ++filled) Run("INSERT INTO P VALUES (" + std::to_string(filled + 1) + ")");
    for (std::uint16_t count : counts) {
      SCOPED_TRACE(std::to_string(size) + " records, " + std::to_string(count) + " steps");
      const int step = count == 0 || count > 100 ? 100 : 100 / count;
      std::vector<int> expected;
      int last = 0;
      for (std::int32_t counter = 2; counter <= size; ++counter) {
        const int percent = static_cast<int>(std::nearbyint(counter * 100.0 / size));
        if (percent >= last + step) {
          expected.push_back(percent);
          last = percent;
        }
      }
      session->SetProgressSteps(count);
      for (const char* sql : {"SELECT Id, Id + 1 FROM P", "SELECT Id FROM P WHERE Id > 0 OR Id < 0"}) {
        SCOPED_TRACE(sql);
        reports.clear();
        EXPECT_EQ(Query(sql).size(), static_cast<std::size_t>(size));
        EXPECT_EQ(reports, expected);
      }
    }
  }
}

// Sums of dates, times and integers that leave their accumulator's width
// raise instead of wrapping, on every fold: one group, groups kept in
// memory, groups folded by the record sort, and the running sum; sums that
// fit keep their values.
TEST_F(SelectExecutionTest, AggregateSumsThatLeaveTheirWidthRaise) {
  // 3,000 rows of the same values in A (their dates sum past 2^31), 32,769
  // of the widest 16-bit values in B (the fewest whose words sum past 2^31).
  Run("CREATE TABLE A (Id INT, G INT, D DATE, H TIME, L LARGEINT, M DECIMAL(20, 2))");
  // The copies of each table's first row go in through the table itself.
  const auto copies = [&](const char* table, std::int32_t rows) {
    TDataCursor c(*dir);
    c.SetTableName(table);
    c.Open();
    AppendCopiesOfFirst(c, rows);
    c.Close();
  };
  Run("INSERT INTO A VALUES (1, 1, '2018-11-02', '23:59:59', 4611686018427387904, 500000000000000)");
  copies("A", 3000);
  Run("CREATE TABLE B (Id INT, G INT, S SMALLINT, W WORD)");
  Run("INSERT INTO B VALUES (1, 1, 32767, 65535)");
  copies("B", 32769);
  ASSERT_EQ(Show(Query("SELECT COUNT(*) FROM B")), "32769");
  ASSERT_EQ(Show(Query("SELECT Id, G, D, H, L, M FROM A WHERE Id = 3000")),
            "3000,1,2018-11-02,23:59:59,4611686018427387904,?8");
  struct Case {
    const char* what;    // aggregate
    const char* from;    // table and condition
    const char* result;  // the value, or nullptr when the sum leaves its width
  };
  const Case cases[] = {
      {"SUM(H)", "A WHERE Id <= 25", nullptr},
      {"AVG(H)", "A WHERE Id <= 25", nullptr},
      {"AVG(H)", "A WHERE Id <= 24", "23:59:59"},
      {"SUM(D)", "A", nullptr},
      {"AVG(D)", "A", nullptr},
      {"AVG(D)", "A WHERE Id <= 1000", "2018-11-02"},
      {"SUM(L)", "A WHERE Id <= 2", nullptr},
      {"SUM(L)", "A WHERE Id <= 1", "4611686018427387904"},
      {"SUM(M)", "A WHERE Id <= 2", nullptr},
      {"SUM(W)", "B", nullptr},
      // Sums that fit, side by side in one query.
      {"SUM(W), SUM(S), COUNT(*)", "B WHERE Id <= 32768", "2147450880,1073709056,32768"},
  };
  const std::size_t limit = MemoryRowLimit();
  for (const Case& k : cases) {
    const std::string where = std::string(" FROM ") + k.from;
    const std::pair<std::string, std::size_t> forms[] = {
        {std::string("SELECT ") + k.what + where, limit},
        {std::string("SELECT G, ") + k.what + where + " GROUP BY G", limit},
        {std::string("SELECT G, ") + k.what + where + " GROUP BY G", 0},
    };
    for (const auto& [sql, bytes] : forms) {
      SCOPED_TRACE(sql + " with " + std::to_string(bytes) + " bytes");
      SetMemoryRowLimit(bytes);
      std::string shown, error;
      try {
        shown = Show(Query(sql));
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (k.result == nullptr) {
        EXPECT_NE(error.find(std::string(k.what).substr(0, 5) == "SUM(M" ? "BCD overflow" : "Aggregate value out of range"),
                  std::string::npos)
            << "shown: " << shown << " error: " << error;
      } else {
        EXPECT_EQ(error, "");
        const std::string expected = sql.find("GROUP BY") != std::string::npos ? std::string("1,") + k.result : k.result;
        EXPECT_EQ(shown, expected);
      }
    }
  }
  SetMemoryRowLimit(limit);
  // The running sum over groups: each group's sum fits, their running total
  // does not.
  Run("UPDATE A SET G = Id WHERE Id <= 25");
  std::string error;
  try {
    Query("SELECT G, RUNSUM(H) FROM A WHERE Id <= 25 GROUP BY G");
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("Aggregate value out of range"), std::string::npos) << error;
}

// ---- Definitions ------------------------------------------------------------------------------------

TEST_F(ChangeExecutionTest, DefinitionStatements) {
  struct Case {
    const char* sql;
    int code;
    const char* message;  // part of the error text
  };
  const Case cases[] = {
      {"CREATE TABLE T (A INT)", 13060, ""},
      {"CREATE TABLE IF NOT EXISTS T (A INT)", 0, ""},
      {"DROP TABLE IF EXISTS Missing", 0, ""},
      {"DROP TABLE Missing", 0, "?"},
      {"CREATE TABLE P (A INT, B CHAR(10), PRIMARY KEY (a))", 0, ""},
      {"CREATE TABLE Q (A INT, PRIMARY KEY (Zz))", 11949, "Invalid field name 'Zz' specified for index ''"},
      {"CREATE TABLE Q2 (A INT TEXT INDEX (Zz))", 11949, "Invalid field name 'Zz' specified for text index"},
      {"CREATE INDEX ByV ON T (v, G)", 0, ""},
      {"CREATE INDEX IF NOT EXISTS ByV ON T (V)", 0, ""},
      {"CREATE INDEX ByX ON T (X)", 11949, "Invalid field name 'X' specified for index 'ByX'"},
      {"DROP INDEX IF EXISTS T.PRIMARY", 0, ""},
      {"DROP INDEX P.PRIMARY", 0, ""},
      {"DROP INDEX IF EXISTS T.Nothing", 0, ""},
      {"DROP INDEX T.ByV", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string message;
    const int code = Fails(c.sql, &message);
    if (std::string(c.message) == "?") {
      EXPECT_NE(code, 0);
      continue;
    }
    EXPECT_EQ(code, c.code) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
  EXPECT_EQ(korvax::sql::testing::Show({records.log}), "add ByV(3,2),drop <primary>,drop ByV");
  EXPECT_TRUE(dir->TableExists("P", false));
  Run("DROP TABLE P");
  EXPECT_FALSE(dir->TableExists("P", false));
}

TEST_F(ChangeExecutionTest, CreatedTablesKeepTheirRowsAcrossAReopen) {
  Run("CREATE TABLE K (Id INT, Name CHAR(12) DEFAULT 'none', Amount DECIMAL(10, 2), PRIMARY KEY (Id))");
  Run("INSERT INTO K VALUES (2, 'two', 2.5)");
  Run("INSERT INTO K (Id) VALUES (1)");
  Run("INSERT INTO K (SELECT DISTINCT Id + 10, G, V FROM T WHERE Id < 3)");
  const Rows expected = Query("SELECT Id, Name FROM K ORDER BY Id");
  EXPECT_EQ(Show(expected), "1,none | 2,two | 11,b | 12,a");
  statement.reset();
  session.reset();
  session = std::make_unique<TDataSession>(false);
  dir = session->OpenDataDirectory("Db", dir_, false);
  std::filesystem::create_directory(dir_ + "/private");
  session->SetPrivateDir(dir_ + "/private");
  EXPECT_EQ(Query("SELECT Id, Name FROM K ORDER BY Id"), expected);
}

// A canned result lives in the private folder only as long as its
// statement: freed statements, ended sessions and INTO tables.  What a freed
// result leaves is at most the session's kept result tables and spare files
// (a data and an index file each), empty, and they go with the session.
TEST_F(ChangeExecutionTest, FreedResultsLeaveNoFileBehind) {
  const std::string privateDir = dir_ + "/private";
  const auto privateFiles = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(privateDir)) names.push_back(e.path().filename().string());
    // Temporary result files are held by the platform layer, not on disk.
    for (std::string& n : platform::TemporaryFileNames(privateDir)) names.push_back(std::move(n));
    std::sort(names.begin(), names.end());
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : " ") + n;
    return s;
  };
  // The private files less the session's kept tables and spare files: ""
  // when only those are left.
  const auto leftBehind = [&] {
    std::string all = privateFiles();
    const std::size_t kept = session ? session->KeptResultTableCount() : 0;
    EXPECT_LE(kept, TDataSession::kMaxKeptResultTables);
    EXPECT_LE(session ? session->SpareTableFilesCount() : 0, TDataSession::kMaxSpareTableFiles);
    const std::size_t spares = kept + (session ? session->SpareTableFilesCount() : 0);
    const std::size_t count = all.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(all.begin(), all.end(), ' '));
    return count == 2 * spares ? std::string() : all;
  };
  for (int i = 1; i <= 50; ++i) {
    EXPECT_EQ(Show(Query("SELECT Id, G FROM T WHERE Id = " + std::to_string(i % 7 + 1))),
              Show(Query("SELECT Id, G FROM T WHERE Id = " + std::to_string(i % 7 + 1))));
    statement.reset();
  }
  EXPECT_EQ(leftBehind(), "");
  EXPECT_GT(session->KeptResultTableCount(), 0u);
  // A result still held, and several held at once.
  EXPECT_EQ(Show(Query("SELECT G, SUM(V) FROM T GROUP BY G ORDER BY 2")), "a,-2 | c,-2 | NULL,7 | b,20");
  EXPECT_NE(leftBehind(), "");
  statement.reset();
  EXPECT_EQ(leftBehind(), "");
  std::vector<std::unique_ptr<TQueryStatement>> held;
  for (int i = 0; i < 3; ++i) {
    Query("SELECT DISTINCT G FROM T");
    held.push_back(std::move(statement));
  }
  held.clear();
  EXPECT_EQ(leftBehind(), "");
  // The last ones freed are kept, the one before lends its files.
  EXPECT_EQ(session->KeptResultTableCount(), TDataSession::kMaxKeptResultTables);
  EXPECT_GT(session->SpareTableFilesCount(), 0u);
  // An ended session leaves nothing, spare files included.
  Query("SELECT G, COUNT(*) FROM T GROUP BY G");
  EXPECT_NE(leftBehind(), "");
  statement.reset();
  session.reset();
  EXPECT_EQ(privateFiles(), "");
  session = std::make_unique<TDataSession>(false);
  dir = session->OpenDataDirectory("Db", dir_, false);
  session->SetPrivateDir(privateDir);
  // An INTO table stays.
  Run("SELECT Id INTO Kept FROM T WHERE Id < 3");
  statement.reset();
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/Kept.DAT"));
  EXPECT_EQ(Show(Query("SELECT Id FROM Kept")), "1 | 2");
  statement.reset();
  EXPECT_EQ(leftBehind(), "");
  session.reset();
  EXPECT_EQ(privateFiles(), "");
}

// ---- Live results ---------------------------------------------------------------------------------

TEST_F(ChangeExecutionTest, LiveSelectStarIsTheTableItself) {
  const auto privateFiles = [&] {
    return std::distance(std::filesystem::directory_iterator(dir_ + "/private"), std::filesystem::directory_iterator{});
  };
  const auto before = privateFiles();
  TDataCursor* c = Run("Select * From T", true);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(statement->LiveResult);
  EXPECT_EQ(c, statement->MasterQuery->SourceTables.front()->Cursor());
  EXPECT_EQ(statement->RowsAffected, 7);
  EXPECT_EQ(privateFiles(), before);
  EXPECT_EQ(Show(ReadRows(*c)), "1,b,10,1 | 2,a,-5,2 | 3,b,NULL,3 | 4,NULL,7,1 | 5,a,3,NULL | 6,c,-2,2 | 7,b,10,1");
}

}  // namespace
}  // namespace korvax::sql::testing

namespace korvax::sql::testing {
namespace {

TEST_F(ExecutionTest, LiveSelectOfAMillionRecordsCopiesNothing) {
#if defined(__SANITIZE_ADDRESS__)
  const std::int32_t rows = 100000;
#else
  const std::int32_t rows = 1000000;
#endif
  Run("CREATE TABLE Data (Id INT, Grp INT, Name CHAR(10))");
  {
    TDataCursor c(*dir);
    c.SetTableName("Data");
    c.Open();
    BulkAppend(c, rows, 7);
    c.Close();
  }
  const auto files = [&] {
    return std::distance(std::filesystem::directory_iterator(dir_ + "/private"), std::filesystem::directory_iterator{});
  };
  const auto before = files();
  TDataCursor* c = Run("Select * From Data", true);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c, statement->MasterQuery->SourceTables.front()->Cursor());
  EXPECT_EQ(statement->RowsAffected, rows);
  EXPECT_EQ(files(), before);
  std::vector<std::uint8_t> record(c->RecordBufferSize());
  std::int32_t expected = 0;
  c->First();
  while (c->GetNextRecord(record.data()) == 0) {
    std::int32_t id = 0;
    bool blank = true;
    c->GetField(1, record.data(), &id, blank);
    if (id != ++expected) {
      ADD_FAILURE() << "record " << expected << " holds " << id;
      break;
    }
  }
  EXPECT_EQ(expected, rows);
}

TEST_F(SelectExecutionTest, SubSelectInReadsItsResultOnceForAllOuterRows) {
  // The filter services here only keep the conditions they get: the outer
  // rows are tested against the sub-select's values read once, and no
  // condition goes to the sub-select's result.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    filters.kept.clear();
    EXPECT_EQ(Show(Query("SELECT Id FROM T WHERE V IN (SELECT DISTINCT V FROM T WHERE G = 'a')")), "2 | 5");
    EXPECT_TRUE(filters.kept.empty());
  }
}

}  // namespace
}  // namespace korvax::sql::testing

namespace korvax::sql::testing {
namespace {

TEST_F(SelectExecutionTest, WithLocksHoldsTheSourceReadLockOnlyWhileItRuns) {
  bool heldDuringTheWalk = false;
  struct Probe {
    bool* held;
    TQueryStatement** statement;
  };
  TQueryStatement* running = nullptr;
  Probe probe{&heldDuringTheWalk, &running};
  auto st = std::make_unique<TQueryStatement>(dir);
  running = st.get();
  st->Prepare("SELECT Id FROM T WHERE V > 0 WITH LOCKS");
  st->SetProgressCallback(&probe, [](void* p, TQueryStatement* s, int, bool&) {
    auto* probe = static_cast<Probe*>(p);
    if (s->MasterQuery->SourceTables.front()->Cursor()->Table()->ReadLocked()) *probe->held = true;
  });
  TDataCursor* result = nullptr;
  st->Execute(result, 0, true, nullptr, 0, nullptr);
  EXPECT_TRUE(heldDuringTheWalk);
  EXPECT_FALSE(st->MasterQuery->SourceTables.front()->Cursor()->Table()->ReadLocked());
  EXPECT_EQ(Show(ReadRows(*result)), "1 | 4 | 5 | 7");
}

}  // namespace
}  // namespace korvax::sql::testing

namespace korvax::sql::testing {
namespace {

TEST_F(SelectExecutionTest, LimitsAndAbortCutTheRowsReadButNotTheirShaping) {
  // At most MaxRowCount source rows reach the grouping.
  statement = std::make_unique<TQueryStatement>(dir);
  statement->SetMaxRowCount(4);
  statement->Prepare("SELECT G, COUNT(Id), SUM(V) FROM T GROUP BY G");
  TDataCursor* result = nullptr;
  statement->Execute(result, 0, false, nullptr, 0, nullptr);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Show(ReadRows(*result)), "NULL,1,7 | a,1,-5 | b,2,10");
  // An abort ends the walk without an error; what was read is still grouped
  // and sorted.
  for (int i = 0; i < 93; ++i) Run("INSERT INTO T VALUES (" + std::to_string(100 + i) + ", 'x', 1, 0)");
  abortAt = 30;
  const Rows grouped = Query("SELECT G, COUNT(Id) FROM T GROUP BY G ORDER BY 2 DESC");
  abortAt = -1;
  ASSERT_EQ(grouped.size(), 5u);
  EXPECT_EQ(grouped[0][0], "x");
  const int read = std::stoi(grouped[0][1]);
  EXPECT_GT(read, 0);
  EXPECT_LT(read, 93);
  EXPECT_EQ(Show(Query("SELECT COUNT(Id) FROM T WHERE G = 'x'")), "93");
}

// Enough rows for many groups and many ties: grouping, DISTINCT and ORDER BY
// over them give the rows that the plain rules give (groups in key order
// with NULL first, equal sort keys in the order the rows were read).
TEST_F(SelectExecutionTest, ManyGroupsAndTiesKeepKeyAndReadingOrder) {
  Run("DELETE FROM T");
  struct Row {
    int id;
    std::optional<std::string> g;
    std::optional<int> v;
  };
  std::vector<Row> rows;
  for (int i = 1; i <= 400; ++i) {
    Row r{i, std::nullopt, std::nullopt};
    if (i % 50 != 0) {
      const int k = (i * 37) % 53;
      r.g = std::string("k") + static_cast<char>('0' + k / 10) + static_cast<char>('0' + k % 10);
    }
    if (i % 13 != 0) r.v = (i * 7) % 11 - 5;
    rows.push_back(r);
    Run("INSERT INTO T VALUES (" + std::to_string(i) + ", " + (r.g ? "'" + *r.g + "'" : "NULL") + ", " +
        (r.v ? std::to_string(*r.v) : "NULL") + ", 0)");
  }
  const auto text = [](const auto& o) {
    if (!o) return std::string("NULL");
    if constexpr (std::is_same_v<std::decay_t<decltype(*o)>, std::string>) return *o;
    else return std::to_string(*o);
  };
  const auto join = [](const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts) s += (s.empty() ? "" : " | ") + p;
    return s;
  };
  // Text groups: count, count of values, sum, min, max.
  {
    std::map<std::optional<std::string>, std::vector<const Row*>> groups;
    for (const Row& r : rows) groups[r.g].push_back(&r);
    std::vector<std::string> expected;
    for (const auto& [g, members] : groups) {
      int values = 0, sum = 0, low = 1000, high = -1000;
      for (const Row* r : members) {
        if (!r->v) continue;
        ++values;
        sum += *r->v;
        low = std::min(low, *r->v);
        high = std::max(high, *r->v);
      }
      const std::string none = "NULL";
      expected.push_back(text(g) + "," + std::to_string(members.size()) + "," + std::to_string(values) + "," +
                         (values ? std::to_string(sum) : none) + "," + (values ? std::to_string(low) : none) + "," +
                         (values ? std::to_string(high) : none));
    }
    EXPECT_EQ(Show(Query("SELECT G, COUNT(*), COUNT(V), SUM(V), MIN(V), MAX(V) FROM T GROUP BY G")), join(expected));
  }
  // Integer groups with an average, HAVING and TOP.
  {
    std::map<std::optional<int>, std::vector<int>> groups;
    for (const Row& r : rows) groups[r.v].push_back(r.id);
    std::vector<std::string> all, kept;
    for (const auto& [v, ids] : groups) {
      long sum = 0;
      for (int id : ids) sum += id;
      char avg[32];
      std::snprintf(avg, sizeof avg, "%.6f", static_cast<double>(sum) / static_cast<double>(ids.size()));
      const std::string line = text(v) + "," + std::to_string(ids.size()) + "," + std::to_string(sum) + "," + avg;
      all.push_back(line);
      if (sum > 7000 && kept.size() < 3) kept.push_back(line);
    }
    EXPECT_EQ(Show(Query("SELECT V, COUNT(*), SUM(Id), AVG(Id) FROM T GROUP BY V")), join(all));
    EXPECT_EQ(Show(Query("SELECT V, COUNT(*), SUM(Id), AVG(Id) FROM T GROUP BY V HAVING SUM(Id) > 7000 TOP 3")),
              join(kept));
  }
  // Ties keep the order the rows were read in, whichever way the key goes.
  for (const bool descending : {false, true}) {
    std::vector<Row> sorted = rows;
    std::stable_sort(sorted.begin(), sorted.end(), [&](const Row& a, const Row& b) {
      if (a.v == b.v) return false;
      if (!a.v || !b.v) return descending ? !b.v && a.v.has_value() : !a.v;
      return descending ? *a.v > *b.v : *a.v < *b.v;
    });
    std::vector<std::string> expected;
    for (const Row& r : sorted) expected.push_back(std::to_string(r.id) + "," + text(r.v));
    const std::string sql = std::string("SELECT Id, V FROM T ORDER BY V") + (descending ? " DESC" : "");
    SCOPED_TRACE(sql);
    EXPECT_EQ(Show(Query(sql)), join(expected));
    // The same statement run again writes the same result.
    TDataCursor* again = Run(sql);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetRecordCount(), 400);
    const Rows forward = ReadRows(*again);
    EXPECT_EQ(Show(forward), join(expected));
    // Read backwards from the end, the result is the same rows reversed.
    std::vector<std::uint8_t> record(again->RecordBufferSize());
    again->Last();
    std::vector<std::string> backward;
    while (again->GetPriorRecord(record.data()) == 0)
      backward.push_back(FieldText(*again, 1, record.data()) + "," + FieldText(*again, 2, record.data()));
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(join(backward), join(expected));
  }
  {
    std::set<std::optional<std::string>> distinct;
    for (const Row& r : rows) distinct.insert(r.g);
    std::vector<std::string> expected;
    for (const auto& g : distinct) expected.push_back(text(g));
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(Show(Query("SELECT DISTINCT G FROM T ORDER BY G DESC")), join(expected));
    // TOP after ORDER BY: the first two of the sorted rows.
    std::vector<Row> fives;
    for (const Row& r : rows)
      if (r.v == 5) fives.push_back(r);
    std::stable_sort(fives.begin(), fives.end(), [](const Row& a, const Row& b) { return a.g < b.g; });
    ASSERT_GE(fives.size(), 2u);
    EXPECT_EQ(Show(Query("SELECT Id, G FROM T WHERE V = 5 ORDER BY G TOP 2")),
              std::to_string(fives[0].id) + "," + text(fives[0].g) + " | " + std::to_string(fives[1].id) + "," +
                  text(fives[1].g));
  }
}

// A sorted result written in one go and one written through the result table
// behave alike afterwards, scrambled or not: deletes, counts, appends into
// freed slots and reading both ways.
TEST_F(SelectExecutionTest, SortedResultsTakeDeletesAndAppendsAlikeOnEitherPath) {
  Run("DELETE FROM T");
  for (int i = 1; i <= 1000; ++i) {
    const std::string g = i % 17 == 0 ? "NULL" : "'k" + std::to_string((i * 7) % 13) + "'";
    const std::string v = i % 19 == 0 ? "NULL" : std::to_string((i * 11) % 29 - 14);
    Run("INSERT INTO T VALUES (" + std::to_string(i) + ", " + g + ", " + v + ", 0)");
  }
  const auto exercise = [&](const std::string& sql, std::size_t bytes) {
    SetMemoryRowLimit(bytes);
    TDataCursor* c = Run(sql);
    std::string log;
    if (c == nullptr) return log;
    log += std::to_string(c->GetRecordCount()) + ":" + Show(ReadRows(*c));
    std::vector<std::uint8_t> b(c->RecordBufferSize());
    for (const std::int32_t at : {1, 2, 453, 454, 455, 906, 993, 600}) {
      c->SetToRecNo(at);
      EXPECT_EQ(c->GetCurrentRecord(b.data(), false), 0) << at;
      EXPECT_EQ(c->GetCurrentRecord(b.data(), true), 0) << at;
      c->DeleteRecord(b.data(), true);
      log += "|del " + std::to_string(at) + " now " + std::to_string(c->GetCurrentRecordNumber());
    }
    log += "|" + std::to_string(c->GetRecordCount()) + "," + std::to_string(c->GetTotalRecordCount());
    for (int i = 0; i < 3; ++i) {
      c->First();
      EXPECT_EQ(c->GetNextRecord(b.data()), 0);
      c->AppendRecord(b.data(), true);
      log += "|app " + std::to_string(c->GetCurrentRecordNumber());
    }
    log += "|" + std::to_string(c->GetRecordCount()) + "," + std::to_string(c->GetTotalRecordCount());
    c->First();
    log += "|" + Show(ReadRows(*c));
    c->Last();
    std::vector<std::string> backward;
    while (c->GetPriorRecord(b.data()) == 0) backward.push_back(FieldText(*c, 1, b.data()));
    log += "|" + std::to_string(backward.size());
    return log;
  };
  const std::size_t limit = MemoryRowLimit();
  // A scrambled result table as well: its index pages are built the same way.
  for (const std::string sql : {"SELECT Id, G, V FROM T ORDER BY G DESC, V, Id DESC",
                                "SELECT Id, G, V FROM T ORDER BY G DESC, V, Id DESC ENCRYPTED WITH 'pw'"}) {
    SCOPED_TRACE(sql);
    const std::string inOneGo = exercise(sql, limit);
    const std::string throughTable = exercise(sql, 0);
    SetMemoryRowLimit(limit);
    EXPECT_EQ(inOneGo, throughTable);
    EXPECT_EQ(inOneGo.substr(0, 5), "1000:");
    EXPECT_NE(inOneGo.find("|del 1 now 2|del 2 now 4|"), std::string::npos);
    EXPECT_NE(inOneGo.find("|992,992|app 1001|app 1002|app 1003|995,995|"), std::string::npos);
    EXPECT_EQ(inOneGo.substr(inOneGo.size() - 4), "|995");
  }
}

TEST_F(SelectExecutionTest, InsertFromALiveSelectCopiesEveryRow) {
  Run("CREATE TABLE U (Id INT, G CHAR(8), V INT, S SMALLINT)");
  Run("INSERT INTO U SELECT * FROM T");
  EXPECT_EQ(statement->RowsAffected, 7);
  EXPECT_TRUE(statement->Queries.back()->LiveResult);
  EXPECT_EQ(Query("SELECT Id, G, V, S FROM U"), Query("SELECT Id, G, V, S FROM T"));
  Run("INSERT INTO U (Id, V) SELECT Id + 10, V * 2 FROM T");
  EXPECT_EQ(statement->RowsAffected, 7);
  EXPECT_EQ(Show(Query("SELECT Id, G, V FROM U WHERE Id > 10")),
            "11,NULL,20 | 12,NULL,-10 | 13,NULL,NULL | 14,NULL,14 | 15,NULL,6 | 16,NULL,-4 | 17,NULL,20");
}

}  // namespace
}  // namespace korvax::sql::testing

namespace korvax::sql::testing {
namespace {

TEST_F(ChangeExecutionTest, AlterTableBuildsTheNewDefinitions) {
  Run("CREATE TABLE P (A INT, B CHAR(10), C INT, PRIMARY KEY (A) DESCRIPTION 'keep')");
  struct Case {
    const char* sql;
    const char* definition;  // "" when the statement fails with error
    const char* error;
  };
  const Case cases[] = {
      {"ALTER TABLE P ADD COLUMN X CHAR(4) AT 1", "P: X#4t1n4 A#1t6 B#2t1n10 C#3t6 pk(1) secondary=0 description=keep", ""},
      {"ALTER TABLE P ADD COLUMN X INT AT 9, ADD COLUMN Y INT AT 2",
       "P: A#1t6 Y#5t6 B#2t1n10 C#3t6 X#4t6 pk(1) secondary=0 description=keep", ""},
      {"ALTER TABLE P REDEFINE b NewB CHAR(20) AT 9 NOT NULL DEFAULT 'q', DROP COLUMN c",
       "P: A#1t6 NewB#2t1n20 notnull default=q pk(1) secondary=0 description=keep", ""},
      {"ALTER TABLE P REDEFINE C AT 1 DESCRIPTION 'x' NOBACKUP",
       "P: C#3t6 desc=x A#1t6 B#2t1n10 pk(1) secondary=0 description=keep nobackup", ""},
      {"ALTER TABLE P REDEFINE Zz INT", "", "Column Zz not found"},
      {"ALTER TABLE P DROP COLUMN Zz", "", "Column Zz not found"},
      {"ALTER TABLE P ADD PRIMARY KEY (B)", "", "Cannot REDEFINE the primary key using the ADD keyword"},
      {"ALTER TABLE P DROP CONSTRAINT k PRIMARY KEY, ADD PRIMARY KEY (B, a)",
       "P: A#1t6 B#2t1n10 C#3t6 pk(2,1) secondary=0 description=keep", ""},
      {"ALTER TABLE P DROP CONSTRAINT k PRIMARY KEY", "P: A#1t6 B#2t1n10 C#3t6 pk() nopk secondary=0 description=keep",
       ""},
      {"ALTER TABLE P ADD PRIMARY KEY (Zz)", "", "Cannot REDEFINE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    records.restructures.clear();
    std::string message;
    const int code = Fails(c.sql, &message);
    if (*c.error) {
      EXPECT_EQ(code, 11949);
      EXPECT_NE(message.find(c.error), std::string::npos) << message;
      EXPECT_TRUE(records.restructures.empty());
    } else {
      EXPECT_EQ(code, 0) << message;
      EXPECT_EQ(Show({records.restructures}), c.definition);
    }
  }
  // The table itself is not changed by these doubles, and stays usable.
  EXPECT_EQ(Query("SELECT A FROM P").size(), 0u);
}

}  // namespace
}  // namespace korvax::sql::testing

// ---- Over the table engine's own record and filter operations ------------------------------

#include "engine/sql/cursor_filter_services.h"
#include "engine/sql/cursor_record_services.h"

namespace korvax::sql::testing {
namespace {

// The engine's record services, with an append to one table that fails on
// demand.
class FailingEngineRecords : public ForwardedEngineRecords {
 public:
  void AppendRecord(TDataCursor& c, std::uint8_t* b) override {
    if (c.TableName() == failTable && ++appends == failAppendAt) RaiseEngineError(KORVAX_WRITEERR, "", "", "", c.TableName());
    engine.AppendRecord(c, b);
  }
  std::string failTable = "Target";
  int appends = 0;
  int failAppendAt = 0;
};

class EngineExecutionTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    SetRecordServices(&engineRecords);
    SetCursorFilterServices(&TableCursorFilterServices());
    Run("CREATE TABLE T (Id INT, G CHAR(8), V INT, PRIMARY KEY (Id))");
    for (int i = 1; i <= 40; ++i)
      Run("INSERT INTO T VALUES (" + std::to_string(i) + ", '" + std::string(1, static_cast<char>('a' + i % 3)) +
          "', " + std::to_string(i * 10) + ")");
    Run("CREATE TABLE Target (Id INT, G CHAR(8), V INT)");
  }
  std::string Count(const std::string& table, const std::string& where = "") {
    return Show(Query("SELECT COUNT(Id), SUM(V) FROM " + table + where));
  }
  struct JoinCase {
    const char* sql;
    const char* rows;
  };
  // Each join gives its rows with the key runs and without them.
  void ExpectJoinRowsWithAndWithoutKeyRuns(const std::vector<JoinCase>& cases) {
    std::vector<std::string> withRuns;
    for (const JoinCase& c : cases) withRuns.push_back(Show(Query(c.sql)));
    const std::size_t limit = JoinKeyRunLimit();
    SetJoinKeyRunLimit(0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(withRuns[i], cases[i].rows) << cases[i].sql;
      EXPECT_EQ(Show(Query(cases[i].sql)), cases[i].rows) << cases[i].sql;
    }
    SetJoinKeyRunLimit(limit);
  }
  FailingEngineRecords engineRecords;
};

TEST_F(EngineExecutionTest, TransactionsKeepOrUndoTheChanges) {
  const std::string before = Count("T");
  EXPECT_EQ(before, "40,8200");
  Run("START TRANSACTION");
  Run("UPDATE T SET V = 0 WHERE G = 'a'");
  EXPECT_EQ(statement->RowsAffected, 13);
  Run("DELETE FROM T WHERE Id > 35");
  EXPECT_TRUE(dir->InTransaction());
  Run("ROLLBACK");
  EXPECT_FALSE(dir->InTransaction());
  EXPECT_EQ(Count("T"), before);
  Run("START TRANSACTION");
  Run("INSERT INTO Target SELECT * FROM T WHERE V > 300");
  EXPECT_EQ(statement->RowsAffected, 10);
  Run("COMMIT");
  EXPECT_EQ(Count("Target"), "10,3550");
}

// What another process sees after the statements, run there on a session
// of its own (so that its files and caches are its own): the rows of the
// last statement as text, or "failed: " and the error.
std::string SeenInAnotherProcess(const std::string& folder, const std::vector<std::string>& statements) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == -1) return "no fork";
  if (pid == 0) {
    close(pipeEnds[0]);
    std::string out;
    try {
      out = RunOnOwnSession(folder, statements, true);
    } catch (const std::exception& e) {
      out = std::string("failed: ") + e.what();
    }
    const ssize_t wrote = write(pipeEnds[1], out.data(), out.size());
    _exit(wrote == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  close(pipeEnds[1]);
  std::string seen;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
  close(pipeEnds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seen : "child failed: " + seen;
}

// In a transaction that the statement did not start, COMMIT INTERVAL writes
// the changes so far and leaves the transaction to its owner: ROLLBACK
// undoes what came after the last interval commit, COMMIT writes the rest,
// and either ends the transaction and its table locks.  This process and
// another one see the same rows.
TEST_F(EngineExecutionTest, IntervalCommitsInsideATransactionLeaveItToItsOwner) {
  struct Case {
    const char* change;
    const char* end;
    const char* rows;
  };
  const Case cases[] = {
      {"UPDATE TI SET V = V + 10 COMMIT INTERVAL 2", "ROLLBACK", "1,11 | 2,12 | 3,3"},
      {"UPDATE TI SET V = V + 10 COMMIT INTERVAL 2", "COMMIT", "1,11 | 2,12 | 3,13 | 11,11"},
      {"DELETE FROM TI WHERE V > 0 COMMIT INTERVAL 2", "ROLLBACK", "3,3"},
      {"DELETE FROM TI WHERE V > 0 COMMIT INTERVAL 2", "COMMIT", "11,11"},
      {"INSERT INTO TI SELECT Id + 20, V FROM TI COMMIT INTERVAL 2", "ROLLBACK", "1,1 | 2,2 | 3,3 | 21,1 | 22,2"},
      {"INSERT INTO TI SELECT Id + 20, V FROM TI COMMIT INTERVAL 2", "COMMIT",
       "1,1 | 2,2 | 3,3 | 11,11 | 21,1 | 22,2 | 23,3"},
  };
  const std::string db = dir->GetDatabaseName();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.change) + "; " + c.end);
    Run("CREATE TABLE TI (Id INTEGER, V INTEGER, PRIMARY KEY (Id))");
    for (int i = 1; i <= 3; ++i) Run("INSERT INTO TI VALUES (" + std::to_string(i) + ", " + std::to_string(i) + ")");
    Run("START TRANSACTION");
    Run(c.change);
    EXPECT_EQ(statement->RowsAffected, 3);
    EXPECT_TRUE(dir->InTransaction());
    std::string message;
    EXPECT_EQ(Fails("START TRANSACTION", &message), 11949);
    EXPECT_NE(message.find("Transaction already in progress for database '" + db + "'"), std::string::npos) << message;
    Run("INSERT INTO TI VALUES (11, 11)");
    EXPECT_EQ(Fails(c.end, &message), 0) << message;
    EXPECT_FALSE(dir->InTransaction());
    bool locked = false;
    for (const auto& t : dir->Tables()) locked = locked || t->InTransaction() || t->TransactionLocked();
    ASSERT_FALSE(locked);
    EXPECT_EQ(Show(Query("SELECT Id, V FROM TI ORDER BY Id")), c.rows);
    statement.reset();
    EXPECT_EQ(SeenInAnotherProcess(dir_, {"SELECT Id, V FROM TI ORDER BY Id"}), c.rows);
    // Nothing of the transaction holds the other process back.
    EXPECT_EQ(SeenInAnotherProcess(dir_, {"UPDATE TI SET V = V + 1", "SELECT COUNT(*) FROM TI WHERE V > 1"}),
              std::to_string(std::count(c.rows, c.rows + std::strlen(c.rows), '|') + 1));
    Run("DROP TABLE TI");
  }
}

// An UPDATE or DELETE whose WHERE reads only its table's fields steps over
// the rows it refuses inside the walk: another cursor sees the changed
// values in record and in key order, a failure half-way leaves the table as
// it was, and a deleted range leaves counts and positions right.
TEST_F(EngineExecutionTest, ChangesOfTheRowsAWhereStepsOverAreSeenAndUndone) {
  TDataCursor other(*dir);
  other.SetTableName("T");
  other.Open();
  const auto ids = [&] {
    std::string s;
    for (const auto& row : ReadRows(other)) s += (s.empty() ? "" : " ") + row[0];
    return s;
  };
  Run("UPDATE T SET V = V + 1 WHERE Id > 30 OR Id < 3");
  EXPECT_EQ(statement->RowsAffected, 12);
  EXPECT_EQ(Count("T"), "40,8212");
  Rows rows = ReadRows(other);
  ASSERT_EQ(rows.size(), 40u);
  EXPECT_EQ(rows[0][2] + " " + rows[1][2] + " " + rows[2][2] + " " + rows[30][2] + " " + rows[39][2],
            "11 21 30 311 401");
  // A key changed by the walk: the primary index holds the new order.
  Run("UPDATE T SET Id = 100 - Id WHERE Id > 35");
  EXPECT_EQ(statement->RowsAffected, 5);
  other.SetIndexName("");
  std::string expected;
  for (int id = 1; id <= 35; ++id) expected += (id > 1 ? " " : "") + std::to_string(id);
  EXPECT_EQ(ids(), expected + " 60 61 62 63 64");

  // Row 30 becomes 130, which the last record holds: the key violation comes
  // after ten rows were changed, and the statement's transaction takes them
  // back, keys and values.
  Run("INSERT INTO T VALUES (130, 'x', 0)");
  const std::string keyOrder = ids();
  const std::string recordOrder = Show(Query("SELECT Id, G, V FROM T"));
  const std::string sums = Count("T");
  EXPECT_NE(Fails("UPDATE T SET Id = Id + 100, V = V + 1 WHERE Id >= 20 AND Id < 100"), 0);
  EXPECT_FALSE(dir->InTransaction());
  EXPECT_EQ(ids(), keyOrder);
  EXPECT_EQ(Show(Query("SELECT Id, G, V FROM T")), recordOrder);
  EXPECT_EQ(Count("T"), sums);
  EXPECT_EQ(Show(Query("SELECT Id FROM T WHERE Id >= 120 AND Id < 130")), "");

  // A range of neighbouring records deleted: the other cursor counts and
  // numbers the rest in both orders.
  Run("DELETE FROM T WHERE Id >= 10 AND Id < 20");
  EXPECT_EQ(statement->RowsAffected, 10);
  EXPECT_EQ(Count("T"), "31,6762");
  for (const bool natural : {false, true}) {
    SCOPED_TRACE(natural ? "record order" : "key order");
    if (natural)
      other.SetIndexNumber(kNaturalOrder);
    else
      other.SetIndexName("");
    std::vector<std::uint8_t> record(other.RecordBufferSize());
    other.First();
    std::int32_t n = 0;
    while (other.GetNextRecord(record.data()) == 0) EXPECT_EQ(other.GetRecNo(), ++n);
    EXPECT_EQ(n, 31);
    EXPECT_EQ(other.GetRecordCount(), 31);
  }
  EXPECT_EQ(Show(Query("SELECT COUNT(*) FROM T WHERE Id >= 9 AND Id <= 20")), "2");
  other.Close();
}

// The progress of a change walk is the same whichever rows its WHERE steps
// over, and an abort stops it at the same row.
TEST_F(EngineExecutionTest, ProgressOfAChangeWalkDoesNotDependOnTheRowsItChanges) {
  for (const std::uint16_t steps : {0, 3, 7, 10, 33, 100}) {
    SCOPED_TRACE(steps);
    session->SetProgressSteps(steps);
    std::vector<int> first;
    bool haveFirst = false;
    for (const char* sql :
         {"UPDATE T SET V = V WHERE V > 0", "UPDATE T SET V = V WHERE V < 0",
          "UPDATE T SET V = V WHERE V > 250 OR V < 50", "UPDATE T SET V = V WHERE V = 400",
          "DELETE FROM T WHERE V < 0"}) {
      SCOPED_TRACE(sql);
      reports.clear();
      Run(sql);
      if (!haveFirst) {
        first = reports;
        haveFirst = true;
        EXPECT_FALSE(first.empty());
      }
      EXPECT_EQ(reports, first);
    }
  }
  // Steps of 10 over 40 rows: the report of 50 % comes at the 20th row,
  // before its test; rows 11 .. 19 were changed, and the end reports 100.
  session->SetProgressSteps(10);
  abortAt = 50;
  reports.clear();
  Run("UPDATE T SET V = V + 1 WHERE V > 100");
  EXPECT_TRUE(statement->Aborted);
  EXPECT_EQ(statement->RowsAffected, 9);
  EXPECT_EQ(reports, (std::vector<int>{10, 20, 30, 40, 50, 100}));
  abortAt = -1;
  EXPECT_EQ(Count("T", " WHERE Id > 10 AND Id < 20"), "9,1359");
  EXPECT_EQ(Count("T"), "40,8209");
}

TEST_F(EngineExecutionTest, AFailedInsertKeepsWhatItsIntervalCommitsWrote) {
  // Own transaction, no interval given: nothing stays.
  engineRecords.failAppendAt = engineRecords.appends + 5;
  EXPECT_EQ(Fails("INSERT INTO Target SELECT * FROM T"), 9218);
  EXPECT_FALSE(dir->InTransaction());
  EXPECT_EQ(Count("Target"), "NULL,NULL");
  // Every 3 records committed: the 3 of the first interval stay.
  engineRecords.failAppendAt = engineRecords.appends + 5;
  EXPECT_EQ(Fails("INSERT INTO Target SELECT * FROM T COMMIT INTERVAL 3"), 9218);
  EXPECT_EQ(statement->MasterQuery->RowsAffected, 3);
  EXPECT_EQ(Count("Target"), "3,60");
}

TEST_F(EngineExecutionTest, JoinsRestrictTheJoinedTablesAndUpdateEachTargetOnce) {
  Run("CREATE TABLE Tag (Id INT, Code CHAR(4))");
  for (const char* row : {"(1, 'x')", "(1, 'y')", "(2, 'x')", "(5, 'z')", "(99, 'x')"})
    Run(std::string("INSERT INTO Tag VALUES ") + row);
  EXPECT_EQ(Show(Query("SELECT T.Id, Code FROM T JOIN Tag ON T.Id = Tag.Id")), "1,x | 1,y | 2,x | 5,z");
  EXPECT_EQ(Show(Query("SELECT T.Id, Code FROM T LEFT JOIN Tag ON T.Id = Tag.Id WHERE T.Id < 4")),
            "1,x | 1,y | 2,x | 3,NULL");
  EXPECT_EQ(Show(Query("SELECT Code, COUNT(*), SUM(V) FROM T JOIN Tag ON T.Id = Tag.Id GROUP BY Code")),
            "x,2,30 | y,1,10 | z,1,50");
  // A row without a match groups under NULL; one with two matches counts twice.
  EXPECT_EQ(Show(Query("SELECT Code, COUNT(*), SUM(T.Id) FROM T LEFT JOIN Tag ON T.Id = Tag.Id WHERE T.Id < 4 "
                       "GROUP BY Code")),
            "NULL,1,3 | x,2,3 | y,1,1");
  EXPECT_EQ(Show(Query("SELECT T.Id, COUNT(*) FROM T JOIN Tag ON T.Id = Tag.Id GROUP BY T.Id")), "1,2 | 2,1 | 5,1");
  // Record 1 joins two tags: it is changed once.
  Run("UPDATE T SET V = V + 1 FROM T, Tag WHERE T.Id = Tag.Id");
  EXPECT_EQ(statement->RowsAffected, 3);
  EXPECT_EQ(Show(Query("SELECT Id, V FROM T WHERE Id < 6")), "1,11 | 2,21 | 3,30 | 4,40 | 5,51");
  Run("DELETE FROM T, Tag WHERE T.Id = Tag.Id AND Code = 'x'");
  EXPECT_EQ(statement->RowsAffected, 2);
  EXPECT_EQ(Count("T"), "38,8171");
}

// The inner table of a join read once into a run sorted by the join column
// gives the rows, and their order, that a filter per driving row gives.
TEST_F(EngineExecutionTest, JoinKeyRunsGiveTheRowsAndOrderOfTheJoinFilter) {
  // Big: the larger side, so that the reorder makes it the inner table.
  Run("CREATE TABLE Big (N INT, K INT, S SMALLINT, Txt CHAR(10), F FLOAT)");
  Run("CREATE TABLE Keyed (K INT, Name CHAR(10), PRIMARY KEY (K))");
  Run("CREATE TABLE Small (K INT, Txt CHAR(10), F FLOAT)");
  const char* texts[] = {"'abc'", "'ABC'", "'abd'", "NULL", "'b'", "'abc '"};
  for (int n = 1; n <= 30; ++n) {
    const std::string k = n % 7 == 0 ? "NULL" : std::to_string(n % 5);
    Run("INSERT INTO Big VALUES (" + std::to_string(n) + ", " + k + ", " + std::to_string(n % 4) + ", " +
        texts[n % 6] + ", " + std::to_string(n % 3) + ".0)");
  }
  for (int k = 0; k <= 3; ++k) Run("INSERT INTO Keyed VALUES (" + std::to_string(k) + ", 'k" + std::to_string(k) + "')");
  Run("INSERT INTO Small VALUES (1, 'abc', 1.0)");
  Run("INSERT INTO Small VALUES (2, 'b', 2.5)");
  Run("INSERT INTO Small VALUES (NULL, NULL, NULL)");
  Run("INSERT INTO Small VALUES (9, 'zzz', 9.0)");
  Run("INSERT INTO Small VALUES (1, 'abd', 0.0)");
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Duplicates on both sides, NULL keys, a key without match.
      {"SELECT Small.K, N FROM Big JOIN Small ON Big.K = Small.K", ""},
      {"SELECT Small.K, N FROM Small LEFT JOIN Big ON Small.K = Big.K", ""},
      // Written the other way round, with a WHERE on the inner table.
      {"SELECT Small.K, N FROM Big, Small WHERE Small.K = Big.K AND N > 10", ""},
      // A second condition on the edge.
      {"SELECT Small.K, N FROM Big JOIN Small ON Big.K = Small.K AND Big.N > Small.K * 5", ""},
      {"SELECT Small.K, N FROM Small LEFT JOIN Big ON Small.K = Big.K AND Big.S <> 1", ""},
      // Keys of other types: a small integer, a text, a float driving an
      // integer column.
      {"SELECT Small.K, N FROM Big JOIN Small ON Big.S = Small.K", ""},
      {"SELECT Small.Txt, N FROM Big JOIN Small ON Big.Txt = Small.Txt", ""},
      {"SELECT Small.Txt, N FROM Small LEFT JOIN Big ON Small.Txt = Big.Txt", ""},
      {"SELECT Small.F, N FROM Big JOIN Small ON Big.K = Small.F", ""},
      // The inner table with an index on the join column.
      {"SELECT Name, N FROM Big JOIN Keyed ON Big.K = Keyed.K NOJOINOPTIMIZE", ""},
      {"SELECT Name, N FROM Big LEFT JOIN Keyed ON Big.K = Keyed.K WHERE N < 9", ""},
      {"SELECT Name, N FROM Big JOIN Keyed ON Big.K = Keyed.K", ""},
      {"SELECT Name, COUNT(*), SUM(N) FROM Big JOIN Keyed ON Big.K = Keyed.K GROUP BY Name", ""},
      // No inner row at all.
      {"SELECT Small.K, N FROM Small LEFT JOIN Big ON Small.K = Big.K AND Big.N > 100", ""},
      // A WHERE on the inner table alone leaves its failing records out of
      // the run: an OR of two of its fields, IS NULL beside a condition on
      // the driving table, under GROUP BY; a left join keeps every record
      // for its rows of nulls, a condition the record form cannot read
      // keeps them too.
      {"SELECT Small.K, N FROM Big JOIN Small ON Big.K = Small.K WHERE Big.S = 2 OR Big.Txt = 'b'", ""},
      {"SELECT Small.K, N FROM Big JOIN Small ON Big.K = Small.K WHERE Big.Txt IS NULL AND Small.F > 0", ""},
      {"SELECT Small.K, COUNT(*), SUM(N) FROM Big JOIN Small ON Big.K = Small.K WHERE N > 3 GROUP BY Small.K", ""},
      {"SELECT Small.K, N FROM Small LEFT JOIN Big ON Small.K = Big.K WHERE Big.N > 10 OR Big.N IS NULL", ""},
      {"SELECT Small.K, N FROM Big JOIN Small ON Big.K = Small.K WHERE UPPER(Big.Txt) = 'ABC'", ""},
  };
  std::vector<std::string> withRuns;
  for (const auto& c : cases) withRuns.push_back(Show(Query(c.first)));
  const std::size_t limit = JoinKeyRunLimit();
  SetJoinKeyRunLimit(0);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(withRuns[i], Show(Query(cases[i].first))) << cases[i].first;
  SetJoinKeyRunLimit(limit);
  // A few of them spelt out: every match in the inner table's order.
  // NULL keys match NULL keys.
  EXPECT_EQ(withRuns[0],
            "1,1 | 1,6 | 1,11 | 1,16 | 1,26 | 2,2 | 2,12 | 2,17 | 2,22 | 2,27 | NULL,7 | NULL,14 | NULL,21 | NULL,28 | "
            "1,1 | 1,6 | 1,11 | 1,16 | 1,26");
  EXPECT_EQ(Show(Query("SELECT Small.K, N FROM Small LEFT JOIN Big ON Small.K = Big.K WHERE Small.K = 9")), "9,NULL");
  EXPECT_EQ(withRuns[10], "k1,1 | k2,2 | k3,3 | NULL,4 | k0,5 | k1,6 | NULL,7 | k3,8");
  EXPECT_EQ(withRuns[14], "1,6 | 1,16 | 1,26 | 2,2 | 2,22 | NULL,14 | NULL,28 | 1,6 | 1,16 | 1,26");
}

// A driving table much smaller than the inner one: the run keeps only the
// inner records whose key one of the driving records holds; a driving row
// whose key the run cannot vouch for (a value that becomes another in the
// column's type) is answered by the filter.  Rows and order stay those of
// the filter.
TEST_F(EngineExecutionTest, JoinKeyRunsOfASmallDrivingTableKeepOnlyItsKeys) {
  Run("CREATE TABLE Big (N INT, K INT, S SMALLINT, W LARGEINT, D DATE)");
  Run("CREATE TABLE Few (K INT, L LARGEINT, D DATE)");
  for (int n = 1; n <= 40; ++n) {
    const std::string k = n % 7 == 0 ? "NULL" : std::to_string(n % 9);
    Run("INSERT INTO Big VALUES (" + std::to_string(n) + ", " + k + ", " + std::to_string(n % 4) + ", " + k +
        ", '2020-01-0" + std::to_string(1 + n % 5) + "')");
  }
  // 65540 is no SMALLINT: in that type it is a value no record of Few holds.
  for (const char* row : {"(1, 1, '2020-01-02')", "(3, NULL, '2020-01-04')", "(1, 3, NULL)", "(65540, 8, NULL)",
                          "(NULL, 9, '2020-01-09')"})
    Run(std::string("INSERT INTO Few VALUES ") + row);
  const std::vector<std::string> cases = {
      "SELECT Few.K, N FROM Big JOIN Few ON Big.K = Few.K",
      "SELECT Few.K, N FROM Few LEFT JOIN Big ON Few.K = Big.K",
      "SELECT Few.K, N FROM Few JOIN Big ON Few.K = Big.K AND Big.N > 10",
      "SELECT Few.K, N FROM Few JOIN Big ON Few.K = Big.K WHERE Few.K < 3",
      // Other integer kinds on either side, a date.
      "SELECT Few.K, N FROM Big JOIN Few ON Big.S = Few.K",
      "SELECT Few.L, N FROM Big JOIN Few ON Big.K = Few.L",
      "SELECT Few.K, N FROM Big JOIN Few ON Big.W = Few.K",
      "SELECT Few.D, N FROM Few LEFT JOIN Big ON Few.D = Big.D",
      "SELECT Few.K, COUNT(*), SUM(N) FROM Big JOIN Few ON Big.K = Few.K GROUP BY Few.K",
  };
  std::vector<std::string> withRuns;
  for (const std::string& c : cases) withRuns.push_back(Show(Query(c)));
  const auto runOf = [&](const std::string& text) -> const TTableJoin* {
    Query(text);
    for (const auto& t : statement->MasterQuery->SourceTables)
      for (const auto& e : t->Joins)
        if (e->KeyRun) return e.get();
    return nullptr;
  };
  // The run of the first case: the records of NULL keys, 1 and 3 alone.
  const TTableJoin* edge = runOf(cases[0]);
  ASSERT_NE(edge, nullptr);
  EXPECT_TRUE(edge->KeyRun->Reduced);
  EXPECT_EQ(edge->KeyRun->Entries.size(), 13u);
  EXPECT_EQ(edge->Filter, nullptr);
  // 65540, no SMALLINT, stays what it is: the run holds no record of it and
  // answers that row too, with no filter.
  edge = runOf(cases[4]);
  ASSERT_NE(edge, nullptr);
  EXPECT_TRUE(edge->KeyRun->Reduced);
  EXPECT_EQ(edge->Filter, nullptr);
  const std::size_t limit = JoinKeyRunLimit();
  SetJoinKeyRunLimit(0);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(withRuns[i], Show(Query(cases[i]))) << cases[i];
  SetJoinKeyRunLimit(limit);
  EXPECT_EQ(withRuns[0], "1,1 | 1,10 | 1,19 | 1,37 | 3,3 | 3,12 | 3,30 | 3,39 | 1,1 | 1,10 | 1,19 | 1,37 | "
                         "NULL,7 | NULL,14 | NULL,21 | NULL,28 | NULL,35");
}

// Each run takes over the memory the last one filled: a run of fewer and
// narrower records after a larger one holds its own records alone, and the
// larger one run again gives its rows again.
TEST_F(EngineExecutionTest, JoinKeyRunsAfterALargerOneHoldOnlyTheirOwnRecords) {
  Run("CREATE TABLE Wide (N INT, K INT, Txt CHAR(40))");
  Run("CREATE TABLE Narrow (N INT, K INT)");
  Run("CREATE TABLE Drive (K INT)");
  for (int n = 1; n <= 40; ++n)
    Run("INSERT INTO Wide VALUES (" + std::to_string(n) + ", " + std::to_string(n % 4) + ", 'w" + std::to_string(n) +
        "')");
  for (int n = 1; n <= 12; ++n)
    Run("INSERT INTO Narrow VALUES (" + std::to_string(n) + ", " + std::to_string(n % 4) + ")");
  for (int k : {1, 2, 5}) Run("INSERT INTO Drive VALUES (" + std::to_string(k) + ")");
  const std::string wide = "SELECT Drive.K, N, Txt FROM Wide JOIN Drive ON Wide.K = Drive.K";
  const std::string narrow = "SELECT Drive.K, N FROM Narrow JOIN Drive ON Narrow.K = Drive.K WHERE N > 4";
  const auto runOf = [&]() -> const TJoinKeyRun* {
    for (const auto& t : statement->MasterQuery->SourceTables)
      for (const auto& e : t->Joins)
        if (e->KeyRun) return e->KeyRun.get();
    return nullptr;
  };
  const std::string wideRows = Show(Query(wide));
  ASSERT_NE(runOf(), nullptr);
  EXPECT_EQ(runOf()->Entries.size(), 20u);
  const std::string narrowRows = Show(Query(narrow));
  ASSERT_NE(runOf(), nullptr);
  EXPECT_EQ(runOf()->Entries.size(), 4u);
  EXPECT_EQ(runOf()->Images.size(), 4 * runOf()->ImageSize);
  EXPECT_EQ(narrowRows, "1,5 | 1,9 | 2,6 | 2,10");
  EXPECT_EQ(Show(Query(wide)), wideRows);
  const std::size_t limit = JoinKeyRunLimit();
  SetJoinKeyRunLimit(0);
  EXPECT_EQ(Show(Query(wide)), wideRows);
  EXPECT_EQ(Show(Query(narrow)), narrowRows);
  SetJoinKeyRunLimit(limit);
}

// An inner table larger than the run's memory, with G and C from a hash of
// the row so that the records a join row meets lie far apart: a run that
// leaves records out (a WHERE on the inner table alone, the keys of a much
// smaller driving table, an inner edge below to a smaller table) is
// measured by the records it keeps and serves the join when they fit; one
// whose kept records pass the limit holds them a batch of driving keys at a
// time, and keys whose records alone pass it are left to the filter.  The
// rows, in the driving table's order and the inner table's within it, are
// those an independent walk over the same values finds.
TEST_F(EngineExecutionTest, JoinKeyRunsOfALargeTableAreMeasuredByTheRecordsTheyKeep) {
  constexpr int kBig = 300;
  const auto mix = [](int row) { return static_cast<int>((static_cast<std::uint32_t>(row) * 2654435761u) >> 8); };
  const auto groupOf = [&](int row) { return mix(row) % 20; };
  const auto catOf = [&](int row) { return (mix(row) >> 8) % 5; };
  Run("CREATE TABLE Big (N INT, G INT, C INT)");
  Run("CREATE TABLE Grp (K INT, L CHAR(6))");
  Run("CREATE TABLE Few (K INT)");
  for (int n = 1; n <= kBig; ++n)
    Run("INSERT INTO Big VALUES (" + std::to_string(n) + ", " + std::to_string(groupOf(n)) + ", " +
        std::to_string(catOf(n)) + ")");
  // The groups out of order; the first once more at the end.
  std::vector<int> groups;
  for (int k = 19; k >= 0; --k) groups.push_back(k);
  groups.push_back(19);
  for (const int k : groups) Run("INSERT INTO Grp VALUES (" + std::to_string(k) + ", 'g" + std::to_string(k) + "')");
  const std::vector<int> few = {7, 2};
  for (const int k : few) Run("INSERT INTO Few VALUES (" + std::to_string(k) + ")");
  // Links to a tenth of Big's records, one to none and one without a key.
  Run("CREATE TABLE Lnk (BN INT, V INT)");
  std::vector<int> links;
  for (int j = 1; j <= kBig / 10; ++j) {
    links.push_back(j * 37 % kBig + 1);
    Run("INSERT INTO Lnk VALUES (" + std::to_string(links.back()) + ", " + std::to_string(j) + ")");
  }
  Run("INSERT INTO Lnk VALUES (" + std::to_string(kBig + 5) + ", 0)");
  Run("INSERT INTO Lnk VALUES (NULL, 0)");
  std::string linked;
  for (const int k : groups)
    for (int n = 1; n <= kBig; ++n)
      for (std::size_t j = 0; j < links.size(); ++j)
        if (groupOf(n) == k && links[j] == n)
          linked += (linked.empty() ? "" : " | ") + ("g" + std::to_string(k)) + "," + std::to_string(n) + "," +
                    std::to_string(j + 1);
  // The rows of a join whose driving table holds keys, walked by hand.
  const auto walk = [&](const std::vector<int>& keys, const std::function<bool(int)>& keep, bool label) {
    std::string rows;
    for (const int k : keys)
      for (int n = 1; n <= kBig; ++n) {
        if (groupOf(n) != k || !keep(n)) continue;
        rows += (rows.empty() ? "" : " | ") + (label ? "g" + std::to_string(k) : std::to_string(k)) + "," +
                std::to_string(n);
      }
    return rows;
  };
  struct Case {
    std::string sql;
    std::string rows;
    bool batches;  // within the limit below, the run holds its records a batch of keys at a time
  };
  const std::vector<Case> cases = {
      {"SELECT Grp.L, N FROM Big JOIN Grp ON Big.G = Grp.K WHERE Big.C = 3", walk(groups, [&](int n) {
         return catOf(n) == 3;
       }, true), false},
      {"SELECT Few.K, N FROM Big JOIN Few ON Big.G = Few.K", walk(few, [](int) { return true; }, false), false},
      // Big between its groups and a table of links to a tenth of it: only
      // the records a link names are in a row.
      {"SELECT Grp.L, N, V FROM Lnk JOIN Big ON Lnk.BN = Big.N JOIN Grp ON Big.G = Grp.K", linked, false},
      {"SELECT Grp.L, N FROM Big JOIN Grp ON Big.G = Grp.K WHERE Big.C < 4", walk(groups, [&](int n) {
         return catOf(n) < 4;
       }, true), true},
      {"SELECT Grp.L, N FROM Big JOIN Grp ON Big.G = Grp.K", walk(groups, [](int) { return true; }, true), true},
  };
  // The edge to Big.
  const auto edgeOf = [&]() -> const TTableJoin* {
    for (const auto& t : statement->MasterQuery->SourceTables)
      for (const auto& e : t->Joins)
        if (e->JoinKind == jkInner && e->JoinedTable->TableName == "Big") return e.get();
    return nullptr;
  };
  // Within the usual limit every case fits.
  for (const Case& c : cases) {
    EXPECT_EQ(Show(Query(c.sql)), c.rows) << c.sql;
    ASSERT_NE(edgeOf(), nullptr);
    EXPECT_NE(edgeOf()->KeyRun, nullptr) << c.sql;
  }
  const std::size_t limit = JoinKeyRunLimit();
  // Room for a hundred records of Big: the kept records of the first three
  // cases fit (a fifth of Big, a tenth, a tenth); those of the others are
  // read a batch of keys at a time, and the last driving row reads the
  // first batch again.  Nothing is left to the filter.
  Query(cases[0].sql);
  const std::size_t recordBytes = edgeOf()->KeyRun->ImageSize + sizeof(TJoinKeyRun::Entry);
  SetJoinKeyRunLimit(recordBytes * 100);
  for (const Case& c : cases) {
    EXPECT_EQ(Show(Query(c.sql)), c.rows) << c.sql;
    ASSERT_NE(edgeOf(), nullptr);
    ASSERT_NE(edgeOf()->KeyRun, nullptr) << c.sql;
    EXPECT_EQ(edgeOf()->KeyRun->Batches.size() > 1, c.batches) << c.sql;
    EXPECT_EQ(edgeOf()->Filter, nullptr) << c.sql;
  }
  // Room for fewer records than most keys hold: the keys that fit are
  // answered by the run, the others by the filter, and after the first of
  // those the filter answers every row whose records are not held.
  SetJoinKeyRunLimit(recordBytes * 12);
  for (const Case& c : cases) EXPECT_EQ(Show(Query(c.sql)), c.rows) << c.sql;
  // Driving rows that go back and forth between two batches: after a few
  // passes the filter answers them.
  Run("CREATE TABLE Alt (K INT)");
  std::vector<int> alternating;
  for (int i = 0; i < 10; ++i)
    for (const int k : {0, 19}) {
      alternating.push_back(k);
      Run("INSERT INTO Alt VALUES (" + std::to_string(k) + ")");
    }
  int most = 0, both = 0;
  for (const int k : {0, 19}) {
    int n = 0;
    for (int row = 1; row <= kBig; ++row) n += groupOf(row) == k;
    most = std::max(most, n);
    both += n;
  }
  ASSERT_GT(both, most);
  SetJoinKeyRunLimit(recordBytes * static_cast<std::size_t>(most));
  const std::string alt = "SELECT Alt.K, N FROM Big JOIN Alt ON Big.G = Alt.K";
  EXPECT_EQ(Show(Query(alt)), walk(alternating, [](int) { return true; }, false));
  ASSERT_NE(edgeOf(), nullptr);
  EXPECT_EQ(edgeOf()->KeyRun, nullptr);
  SetJoinKeyRunLimit(0);
  for (const Case& c : cases) EXPECT_EQ(Show(Query(c.sql)), c.rows) << c.sql;
  EXPECT_EQ(Show(Query(alt)), walk(alternating, [](int) { return true; }, false));
  SetJoinKeyRunLimit(limit);
}

// A driving value the joined column's type cannot hold (out of its range,
// or with a fraction) equals none of its values, as in a WHERE: it is not
// wrapped or cut into one of them, on the filter's path (an index, the keys
// of the table) and in the key run alike; the other comparisons keep their
// meaning for it.
TEST_F(EngineExecutionTest, JoinOfADrivingValueTheColumnCannotHoldMatchesNothing) {
  Run("CREATE TABLE Big (N INT, S SMALLINT, K INT, W LARGEINT)");
  Run("CREATE INDEX BigS ON Big (S)");
  Run("CREATE INDEX BigW ON Big (W)");
  Run("CREATE TABLE Few (I INT, V INT, F FLOAT, L LARGEINT)");
  for (int n = 1; n <= 16; ++n) {
    const std::string k = std::to_string(n % 4);
    Run("INSERT INTO Big VALUES (" + std::to_string(n) + ", " + k + ", " + k + ", " + k + ")");
  }
  // 65539 and 2^32 + 3 wrap to 3, 3.5 cuts to 3.
  Run("INSERT INTO Few VALUES (1, 65539, 3.5, 4294967299)");
  Run("INSERT INTO Few VALUES (2, 3, 3.0, 3)");
  Run("INSERT INTO Few VALUES (3, NULL, NULL, NULL)");
  const std::vector<JoinCase> cases = {
      {"SELECT Few.I, N FROM Few JOIN Big ON Big.S = Few.V", "2,3 | 2,7 | 2,11 | 2,15"},
      {"SELECT Few.I, N FROM Few JOIN Big ON Few.V = Big.S", "2,3 | 2,7 | 2,11 | 2,15"},
      {"SELECT Few.I, N FROM Few LEFT JOIN Big ON Big.S = Few.V", "1,NULL | 2,3 | 2,7 | 2,11 | 2,15 | 3,NULL"},
      {"SELECT Few.I, N FROM Few JOIN Big ON Big.S = Few.F", "2,3 | 2,7 | 2,11 | 2,15"},
      {"SELECT Few.I, N FROM Few JOIN Big ON Big.K = Few.L", "2,3 | 2,7 | 2,11 | 2,15"},
      {"SELECT Few.I, N FROM Few JOIN Big ON Big.K = Few.F", "2,3 | 2,7 | 2,11 | 2,15"},
      {"SELECT Few.I, N FROM Few JOIN Big ON Big.W = Few.F", "2,3 | 2,7 | 2,11 | 2,15"},
      {"SELECT Few.I, N FROM Few JOIN Big ON Big.S < Few.V AND Big.N <= 4", "1,1 | 1,2 | 1,3 | 1,4 | 2,1 | 2,2 | 2,4"},
      // A NULL is unequal to a value here.
      {"SELECT Few.I, N FROM Few JOIN Big ON Big.S <> Few.V AND Big.N <= 4",
       "1,1 | 1,2 | 1,3 | 1,4 | 2,1 | 2,2 | 2,4 | 3,1 | 3,2 | 3,3 | 3,4"},
      {"SELECT Few.I, N FROM Few JOIN Big ON Big.S >= Few.F AND Big.N <= 4", "2,3"},
      {"SELECT Few.I, N FROM Few JOIN Big ON Big.K > Few.L AND Big.N <= 4", ""},
  };
  ExpectJoinRowsWithAndWithoutKeyRuns(cases);
  // The values of a sub-select the column cannot hold match none of its
  // values either.
  const std::vector<JoinCase> lists = {
      {"SELECT N FROM Big WHERE S IN (SELECT V FROM Few)", "3 | 7 | 11 | 15"},
      {"SELECT N FROM Big WHERE S IN (SELECT F FROM Few)", "3 | 7 | 11 | 15"},
      {"SELECT N FROM Big WHERE K IN (SELECT L FROM Few)", "3 | 7 | 11 | 15"},
      {"SELECT N FROM Big WHERE W IN (SELECT F FROM Few WHERE I = 1)", ""},
      {"SELECT N FROM Big WHERE S IN (SELECT V FROM Few WHERE I = 1) OR N = 1", "1"},
      {"SELECT N FROM Big WHERE S NOT IN (SELECT V FROM Few WHERE I = 1) AND N <= 4", "1 | 2 | 3 | 4"},
      {"SELECT N FROM Big WHERE S IN (70000, 3.5) OR W IN (4294967299)", ""},
  };
  for (const JoinCase& c : lists) EXPECT_EQ(Show(Query(c.sql)), c.rows) << c.sql;
}

// A driving timestamp with a time of day is compared with a date column's
// midnights, as in a WHERE: it is not cut to its day, on the index's path,
// on the table's and in the key run alike.
TEST_F(EngineExecutionTest, JoinOfADrivingTimestampAgainstADateComparesMidnights) {
  Run("CREATE TABLE Days (N INT, D DATE, U DATE)");
  Run("CREATE INDEX DaysD ON Days (D)");
  Run("CREATE TABLE At (I INT, T TIMESTAMP)");
  for (int n = 1; n <= 4; ++n) {
    const std::string day = "'2018-11-0" + std::to_string(n) + "'";
    Run("INSERT INTO Days VALUES (" + std::to_string(n) + ", " + day + ", " + day + ")");
  }
  Run("INSERT INTO At VALUES (1, '2018-11-02 12:00:00')");
  Run("INSERT INTO At VALUES (2, '2018-11-03 00:00:00')");
  Run("INSERT INTO At VALUES (3, NULL)");
  const std::vector<JoinCase> cases = {
      {"SELECT At.I, N FROM At JOIN Days ON Days.D = At.T", "2,3"},
      {"SELECT At.I, N FROM At JOIN Days ON Days.U = At.T", "2,3"},
      {"SELECT At.I, N FROM At JOIN Days ON At.T = Days.D", "2,3"},
      {"SELECT At.I, N FROM At LEFT JOIN Days ON Days.D = At.T", "1,NULL | 2,3 | 3,NULL"},
      {"SELECT At.I, N FROM At JOIN Days ON Days.D < At.T", "1,1 | 1,2 | 2,1 | 2,2"},
      {"SELECT At.I, N FROM At JOIN Days ON Days.U <= At.T", "1,1 | 1,2 | 2,1 | 2,2 | 2,3"},
      {"SELECT At.I, N FROM At JOIN Days ON Days.D > At.T", "1,3 | 1,4 | 2,4"},
      {"SELECT At.I, N FROM At JOIN Days ON Days.U >= At.T", "1,3 | 1,4 | 2,3 | 2,4"},
  };
  ExpectJoinRowsWithAndWithoutKeyRuns(cases);
  // The same comparisons as a WHERE on the indexed column.
  EXPECT_EQ(Show(Query("SELECT N FROM Days WHERE D = CAST('2018-11-02 12:00:00' AS TIMESTAMP)")), "");
  EXPECT_EQ(Show(Query("SELECT N FROM Days WHERE D > CAST('2018-11-02 12:00:00' AS TIMESTAMP)")), "3 | 4");
  EXPECT_EQ(Show(Query("SELECT N FROM Days WHERE D <= CAST('2018-11-03 00:00:00' AS TIMESTAMP)")), "1 | 2 | 3");
}

// Below an outer edge the run keeps the records that fail a WHERE on its
// table alone: an outer row whose records all fail takes its row of nulls,
// and that row's NULL key meets other records of the table.
TEST_F(EngineExecutionTest, JoinKeyRunsBelowAnOuterJoinKeepRecordsTheWhereRejects) {
  Run("CREATE TABLE A (N INT, J INT, X INT)");
  Run("CREATE TABLE B (K INT, J INT)");
  Run("CREATE TABLE C (K INT)");
  Run("INSERT INTO A VALUES (1, NULL, 1)");
  Run("INSERT INTO A VALUES (2, 5, 2)");
  for (int n = 3; n <= 40; ++n) Run("INSERT INTO A VALUES (" + std::to_string(n) + ", " + std::to_string(100 + n) + ", 0)");
  Run("INSERT INTO B VALUES (1, 5)");
  Run("INSERT INTO B VALUES (2, 6)");
  Run("INSERT INTO C VALUES (1)");
  const std::vector<std::string> cases = {
      "SELECT C.K, B.K, A.N FROM C LEFT JOIN B ON C.K = B.K JOIN A ON B.J = A.J WHERE A.X = 1",
      "SELECT C.K, B.K, A.N FROM C LEFT JOIN B ON C.K = B.K JOIN A ON B.J = A.J WHERE A.X = 1 OR A.X IS NULL",
      "SELECT C.K, B.K, A.N FROM C LEFT JOIN B ON C.K = B.K JOIN A ON B.J = A.J",
      "SELECT B.K, A.N FROM B JOIN A ON B.J = A.J WHERE A.X = 2",
  };
  std::vector<std::string> withRuns;
  for (const std::string& c : cases) withRuns.push_back(Show(Query(c)));
  const std::size_t limit = JoinKeyRunLimit();
  SetJoinKeyRunLimit(0);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(withRuns[i], Show(Query(cases[i]))) << cases[i];
  SetJoinKeyRunLimit(limit);
  EXPECT_EQ(withRuns[0], "");
  EXPECT_EQ(withRuns[3], "1,2");
}

// Results too large to build in memory go to the result table part way and
// take the table path from there: the same rows in the same order.
TEST_F(EngineExecutionTest, ResultsPastTheMemoryLimitKeepTheirRowsAndOrder) {
  Run("INSERT INTO T VALUES (41, NULL, 70)");
  Run("INSERT INTO T VALUES (42, 'b', NULL)");
  const std::vector<std::string> queries = {
      "SELECT Id, G, V FROM T",
      "SELECT G, V, Id FROM T ORDER BY G, V DESC",
      "SELECT G, Id FROM T WHERE V > 100 ORDER BY G DESC, Id TOP 7",
      "SELECT DISTINCT G FROM T",
      "SELECT DISTINCT G, V FROM T WHERE V < 100 ORDER BY V DESC",
      "SELECT G, COUNT(*), SUM(V), AVG(V) FROM T GROUP BY G",
      "SELECT G, RUNSUM(V) FROM T GROUP BY G",
      "SELECT G, COUNT(Id) FROM T GROUP BY G HAVING COUNT(Id) > 1 ORDER BY G DESC",
      "SELECT T.Id, X.V FROM T JOIN T X ON T.Id = X.Id / 2 ORDER BY X.V",
  };
  std::vector<std::string> inMemory;
  for (const auto& q : queries) inMemory.push_back(Show(Query(q)));
  const std::size_t limit = MemoryRowLimit();
  // Nothing kept, a few records kept, then everything kept again.
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{200}, limit}) {
    SetMemoryRowLimit(bytes);
    for (std::size_t i = 0; i < queries.size(); ++i)
      EXPECT_EQ(Show(Query(queries[i])), inMemory[i]) << queries[i] << " with " << bytes << " bytes";
  }
  SetMemoryRowLimit(limit);
  EXPECT_EQ(inMemory[1].substr(0, 20), "NULL,70,41 | a,390,3");
  EXPECT_EQ(inMemory[3], "NULL | a | b | c");
}

// Groups kept in memory are bounded by the same limit: past it the rows are
// grouped by the record sort instead, with the same rows in the same order.
TEST_F(EngineExecutionTest, GroupsPastTheMemoryLimitKeepTheirRowsAndOrder) {
  Run("CREATE TABLE W (Id INT, K INT, S CHAR(6), F FLOAT)");
  for (int i = 1; i <= 600; ++i) {
    const std::string k = i % 41 == 0 ? "NULL" : std::to_string((i * 37) % 250);
    const std::string f = i % 29 == 0 ? "NULL" : std::to_string(i / 7.0 - 30);
    Run("INSERT INTO W VALUES (" + std::to_string(i) + ", " + k + ", 's" + std::to_string(i % 5) + "', " + f + ")");
  }
  const std::vector<std::string> queries = {
      "SELECT K, COUNT(*), SUM(F), AVG(F), MIN(S), MAX(Id) FROM W GROUP BY K",
      "SELECT S, K, COUNT(F), SUM(Id) FROM W GROUP BY S, K HAVING COUNT(F) > 1 ORDER BY K DESC, S",
      "SELECT K, MIN(F), MAX(F) FROM W WHERE Id > 20 GROUP BY K ORDER BY K DESC TOP 9",
      "SELECT W.K, COUNT(*), SUM(T.V), AVG(W.F) FROM W JOIN T ON W.Id = T.Id * 3 GROUP BY W.K",
  };
  std::vector<std::string> inMemory;
  for (const auto& q : queries) inMemory.push_back(Show(Query(q)));
  // Every key from 0 to 249 and NULL, each its own group.
  EXPECT_EQ(std::count(inMemory[0].begin(), inMemory[0].end(), '|'), 250);
  EXPECT_EQ(inMemory[0].substr(0, 5), "NULL,");
  const std::size_t limit = MemoryRowLimit();
  // Nothing kept; some groups kept, then the rows; all groups but not all
  // rows; everything kept again.
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{3000}, std::size_t{40000}, limit}) {
    SetMemoryRowLimit(bytes);
    for (std::size_t i = 0; i < queries.size(); ++i)
      EXPECT_EQ(Show(Query(queries[i])), inMemory[i]) << queries[i] << " with " << bytes << " bytes";
  }
  SetMemoryRowLimit(limit);
}

// Rows past the sort's memory bound are sorted in parts to run files and
// merged: ORDER BY, GROUP BY and DISTINCT give the rows and the order of
// one sort in memory (ties, NULLs, DESC, Chinese texts), and the runs leave
// nothing in the private folder.
TEST_F(EngineExecutionTest, RowsPastTheSortBoundGiveTheRowsOfOneSort) {
  Run("CREATE TABLE W (Id INT, K INT, N CHAR(6), F FLOAT)");
  const auto gbk = [](const std::string& utf8) { return platform::Utf8ToCodePage(utf8, 936); };
  const std::string names[] = {gbk("中文"), gbk("安"), gbk("八"), gbk("啊"), "a", "B", "ab", gbk("中")};
  for (int i = 1; i <= 700; ++i) {
    const std::uint32_t h = static_cast<std::uint32_t>(i) * 2654435761u;
    const std::string k = h % 37 == 0 ? "NULL" : std::to_string((h >> 9) % 300);
    const std::string n = (h >> 5) % 23 == 0 ? "NULL" : "'" + names[(h >> 13) % 8] + "'";
    const std::string f = (h >> 3) % 19 == 0 ? "NULL" : std::to_string(static_cast<int>((h >> 17) % 90) - 40) + ".5";
    Run("INSERT INTO W VALUES (" + std::to_string(i) + ", " + k + ", " + n + ", " + f + ")");
  }
  const std::vector<std::string> queries = {
      "SELECT K, Id, N FROM W ORDER BY K, Id",
      "SELECT N, K, Id FROM W ORDER BY N DESC, K",
      "SELECT K, F, Id FROM W ORDER BY F DESC, K DESC TOP 50",
      "SELECT N, Id FROM W ORDER BY N",
      "SELECT K, COUNT(*), SUM(F), AVG(F), MIN(N), MAX(Id) FROM W GROUP BY K",
      "SELECT N, K, COUNT(F) FROM W GROUP BY N, K HAVING COUNT(F) > 1 ORDER BY K DESC, N",
      "SELECT K, MIN(F) FROM W GROUP BY K TOP 9",
      "SELECT DISTINCT N FROM W",
      "SELECT DISTINCT K, N FROM W",
      "SELECT DISTINCT F FROM W TOP 5",
      "SELECT DISTINCT K FROM W WHERE Id > 100 ORDER BY K DESC",
  };
  std::vector<std::string> oneSort;
  for (const auto& q : queries) oneSort.push_back(Show(Query(q)));
  EXPECT_EQ(oneSort[0].substr(0, 5), "NULL,");
  EXPECT_EQ(oneSort[3].substr(0, 5), "NULL,");
  // Eight names and NULL.
  EXPECT_EQ(std::count(oneSort[7].begin(), oneSort[7].end(), '|'), 8);
  const std::size_t limit = SortMemoryLimit();
  // A run per row, a few rows per run, most rows in one run, then one sort
  // again.
  for (const std::size_t bytes : {std::size_t{1}, std::size_t{700}, std::size_t{30000}, limit}) {
    SetSortMemoryLimit(bytes);
    for (std::size_t i = 0; i < queries.size(); ++i)
      EXPECT_EQ(Show(Query(queries[i])), oneSort[i]) << queries[i] << " with " << bytes << " bytes";
    for (const std::string& name : platform::TemporaryFileNames(dir_ + "/private")) EXPECT_EQ(name.find(".TMP"), std::string::npos) << name;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/private")) ADD_FAILURE() << e.path();
  }
  SetSortMemoryLimit(limit);
}

// ORDER BY with TOP n keeps the first n rows of the whole sort, whichever
// way it gets them (the n best kept as the rows come, sorted parts cut to n,
// the result table sorted and cut): ties in reading order, DESC mixes,
// NULLs, Chinese texts over all of GBK with and without a language, NOCASE,
// joins, GROUP BY, DISTINCT, a memo column, an INTO table and a scrambled
// result; TOP 0 and TOP past the row count.  The oracle is the same
// statement without TOP, cut to n rows.
TEST_F(EngineExecutionTest, TopOfAnOrderIsTheFirstRowsOfTheWholeSort) {
  Run("CREATE TABLE W (Id INT, K INT, N CHAR(8), V INT, S SMALLINT, M MEMO)");
  Run("CREATE TABLE D (Grp INT, Label CHAR(10))");
  // Texts of one to three characters, double-byte ones from every row of
  // GBK (leads 81-FE, trails 40-7E and 80-FE), ASCII beside them.
  const auto text = [](std::uint32_t h) {
    std::string t;
    for (std::uint32_t i = 0, n = 1 + h % 3; i < n; ++i) {
      h = h * 2654435761u + 0x9E3779B9u;
      if ((h >> 29) == 0) {
        t += "aBz"[(h >> 7) % 3];
        continue;
      }
      t += GbkPairOf(h);
    }
    return t;
  };
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < 30; ++i) names.push_back(text(i * 40503u + 17u));
  const int rows = 800;
  for (int i = 1; i <= rows; ++i) {
    const ScatteredRow r(i, 7, names, 40);
    Run("INSERT INTO W VALUES (" + std::to_string(i) + ", " + r.k + ", " + r.n + ", " + r.v + ", " +
        std::to_string((r.hash >> 23) % 3) + ", 'm" + std::to_string(i % 5) + "')");
  }
  for (const char* row : {"0, 'zero'", "1, 'one'", "3, 'three'", "3, 'drei'", "5, 'five'", "6, 'six'"})
    Run(std::string("INSERT INTO D VALUES (") + row + ")");
  struct Case {
    std::string head;  // up to the ORDER BY list
    std::string tail;  // the options after TOP
  };
  const std::vector<Case> cases = {
      {"SELECT Id, K, N FROM W ORDER BY K, Id DESC", ""},
      {"SELECT Id, K, V FROM W ORDER BY K DESC", ""},
      {"SELECT Id, K, V FROM W WHERE V > -10 ORDER BY V, K DESC", ""},
      {"SELECT N, K, Id FROM W ORDER BY N DESC, K", ""},
      {"SELECT N, V, Id FROM W ORDER BY N, V DESC", ""},
      {"SELECT N, Id FROM W ORDER BY N NOCASE", ""},
      {"SELECT N, K, Id FROM W ORDER BY N DESC, K", " LANGUAGE 'English (USA)'"},
      {"SELECT N, S, Id FROM W ORDER BY S, N NOCASE", " LANGUAGE 'English (USA)'"},
      {"SELECT K, V, Id FROM W ORDER BY V DESC, K DESC", " ENCRYPTED WITH 'pw'"},
      {"SELECT W.Id, D.Label, W.N FROM W JOIN D ON W.K = D.Grp ORDER BY 2 DESC, 3", ""},
      {"SELECT W.Id, D.Label, W.V FROM W LEFT JOIN D ON W.K = D.Grp ORDER BY 2, 3 DESC", ""},
      {"SELECT K, COUNT(*), SUM(V), MIN(N) FROM W GROUP BY K ORDER BY 3 DESC", ""},
      {"SELECT N, COUNT(Id), MAX(V) FROM W GROUP BY N ORDER BY 2, 3 DESC", ""},
      {"SELECT DISTINCT N, S FROM W ORDER BY S DESC, N", ""},
      {"SELECT DISTINCT K, S FROM W ORDER BY 2", ""},
      // Grouped and distinct rows in the order of their keys: the sort that
      // folds them stops at n.
      {"SELECT DISTINCT N, S FROM W ORDER BY N, S", ""},
      {"SELECT DISTINCT N, K FROM W ORDER BY N, K", " LANGUAGE 'English (USA)'"},
      {"SELECT K, COUNT(*), SUM(V) FROM W GROUP BY K ORDER BY K", ""},
      {"SELECT N, COUNT(Id), MIN(Id) FROM W GROUP BY N HAVING COUNT(Id) > 24 ORDER BY N", " LANGUAGE 'English (USA)'"},
      {"SELECT Id, M, K FROM W ORDER BY K, M DESC", ""},
      {"SELECT Id, K, N INTO TopInto FROM W ORDER BY K DESC, N", ""},
  };
  const std::int32_t tops[] = {0, 1, 9, 100, rows - 1, rows, rows + 100, 1000000};
  const std::size_t rowLimit = MemoryRowLimit();
  const std::size_t sortLimit = SortMemoryLimit();
  for (const Case& c : cases) {
    const Rows all = Query(c.head + c.tail);
    ASSERT_FALSE(all.empty()) << c.head;
    // Rows in memory with the default bounds, past a small sort bound (cut
    // runs), and through the result table.
    for (const auto& [rowBytes, sortBytes] : {std::pair<std::size_t, std::size_t>{rowLimit, sortLimit},
                                              {rowLimit, std::size_t{700}}, {std::size_t{0}, sortLimit},
                                              {std::size_t{0}, std::size_t{700}}}) {
      SetMemoryRowLimit(rowBytes);
      SetSortMemoryLimit(sortBytes);
      for (const std::int32_t top : tops) {
        const std::string sql = c.head + " TOP " + std::to_string(top) + c.tail;
        SCOPED_TRACE(sql + " with " + std::to_string(rowBytes) + " / " + std::to_string(sortBytes) + " bytes");
        const Rows expected(all.begin(), all.begin() + std::min<std::size_t>(all.size(), static_cast<std::size_t>(top)));
        EXPECT_EQ(Query(sql), expected);
        EXPECT_EQ(statement->RowsAffected, static_cast<std::int32_t>(expected.size()));
      }
    }
    SetMemoryRowLimit(rowLimit);
    SetSortMemoryLimit(sortLimit);
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/private")) ADD_FAILURE() << e.path();
  }
}

// Rows and groups reuse their buffers: a NULL after a value and a shorter
// text after a longer one leave nothing behind that a group key, a MIN or
// MAX, a DISTINCT or a sort could see, kept in memory or not.
TEST_F(EngineExecutionTest, ShorterTextsAndNullsAfterValuesLeaveNoBytesBehind) {
  Run("CREATE TABLE X (Id INT, S CHAR(8), N INT)");
  for (const char* row : {"1, 'abcdef', 5", "2, 'ab', NULL", "3, NULL, 7", "4, 'abcdef', NULL", "5, 'ab', 2",
                          "6, 'abc', 5", "7, NULL, NULL", "8, 'abcdefg', 2", "9, 'ab', 2"})
    Run(std::string("INSERT INTO X VALUES (") + row + ")");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT S, COUNT(*), COUNT(N), SUM(N), MIN(N), MAX(N) FROM X GROUP BY S",
       "NULL,2,1,7,7,7 | ab,3,2,4,2,2 | abc,1,1,5,5,5 | abcdef,2,1,5,5,5 | abcdefg,1,1,2,2,2"},
      {"SELECT N, MIN(S), MAX(S), COUNT(S) FROM X GROUP BY N",
       "NULL,ab,abcdef,2 | 2,ab,abcdefg,3 | 5,abc,abcdef,2 | 7,NULL,NULL,0"},
      {"SELECT DISTINCT S FROM X ORDER BY S DESC", "abcdefg | abcdef | abc | ab | NULL"},
      // The shortest text of a group that saw a longer one first equals the
      // same text read from a record.
      {"SELECT N, MIN(S) FROM X WHERE N = 5 GROUP BY N UNION SELECT N, S FROM X WHERE Id = 6", "5,abc"},
      {"SELECT N, MIN(S) FROM X WHERE Id > 7 GROUP BY N UNION SELECT N, S FROM X WHERE Id = 9", "2,ab"},
      {"SELECT S, N, Id FROM X WHERE Id > 1 ORDER BY S, N DESC, Id",
       "NULL,7,3 | NULL,NULL,7 | ab,2,5 | ab,2,9 | ab,NULL,2 | abc,5,6 | abcdef,NULL,4 | abcdefg,2,8"},
  };
  const std::size_t limit = MemoryRowLimit();
  for (const std::size_t bytes : {limit, std::size_t{0}, std::size_t{200}}) {
    SetMemoryRowLimit(bytes);
    for (const auto& [sql, expected] : cases) EXPECT_EQ(Show(Query(sql)), expected) << sql << " with " << bytes;
  }
  SetMemoryRowLimit(limit);
}

TEST_F(EngineExecutionTest, LiveWhereAndInSubSelectsFilterTheRows) {
  TDataCursor* c = Run("SELECT * FROM T WHERE V > 350", true);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(statement->LiveResult);
  EXPECT_EQ(statement->RowsAffected, 5);
  EXPECT_EQ(Show(ReadRows(*c)), "36,a,360 | 37,b,370 | 38,c,380 | 39,a,390 | 40,b,400");
  Run("INSERT INTO Target SELECT * FROM T WHERE Id IN (3, 7, 11)");
  for (int run = 0; run < 2; ++run)
    EXPECT_EQ(Show(Query("SELECT Id FROM T WHERE Id IN (SELECT DISTINCT Id FROM Target) OR V = 400")),
              "3 | 7 | 11 | 40");
  EXPECT_EQ(Show(Query("SELECT COUNT(*) FROM T WHERE V > 100")), "30");
}

TEST_F(EngineExecutionTest, AlterTableRestructuresTheTableAndKeepsItsRows) {
  const std::string before = Count("T");
  // A new column: the records are copied into the new layout.
  Run("ALTER TABLE T ADD COLUMN Note CHAR(6) AT 2");
  EXPECT_EQ(Show(Query("SELECT Id, Note, G, V FROM T WHERE Id < 3")), "1,NULL,b,10 | 2,NULL,c,20");
  Run("UPDATE T SET Note = 'n' WHERE Id = 2");
  // A dropped and a retyped column.
  Run("ALTER TABLE T DROP COLUMN G, REDEFINE V V FLOAT");
  EXPECT_EQ(Count("T"), before + ".000000");
  EXPECT_EQ(Show(Query("SELECT Id, Note, V FROM T WHERE Id < 3")), "1,NULL,10.000000 | 2,n,20.000000");
  EXPECT_EQ(Fails("SELECT G FROM T"), 11949);
  // Keys: the primary key redefined over the rows, then a reopen finds the
  // same.
  Run("ALTER TABLE T DROP CONSTRAINT k PRIMARY KEY, ADD PRIMARY KEY (Note, Id)");
  const Rows expected = Query("SELECT Id, Note, V FROM T ORDER BY Id");
  ASSERT_EQ(expected.size(), 40u);
  statement.reset();
  session.reset();
  session = std::make_unique<TDataSession>(false);
  dir = session->OpenDataDirectory("Db", dir_, false);
  std::filesystem::create_directory(dir_ + "/private");
  session->SetPrivateDir(dir_ + "/private");
  EXPECT_EQ(Query("SELECT Id, Note, V FROM T ORDER BY Id"), expected);
}

// A WHERE comparison of an integer field with a constant outside the
// field's kind, or of another kind, counts the rows whose values pass.
TEST_F(EngineExecutionTest, WhereComparesIntegerFieldsWithConstantsOfAnyRange) {
  Run("CREATE TABLE K (S SMALLINT, W WORD, I INT)");
  Run("INSERT INTO K VALUES (32767, 65535, 2147483647)");
  Run("INSERT INTO K VALUES (-32768, 0, -2147483647)");
  Run("INSERT INTO K VALUES (7, 7, 7)");
  Run("INSERT INTO K VALUES (NULL, NULL, NULL)");
  // The low bits of 70000 and of 3,000,000,000: a wrapped constant meets them.
  Run("INSERT INTO K VALUES (4464, 4464, -1294967296)");
  // A NULL field is unequal to every value (and NOT looks at the answer only).
  const std::pair<const char*, const char*> cases[] = {
      {"S < 70000", "4"},
      {"S > -70000", "4"},
      {"S >= 32768", "0"},
      {"S = 70000", "0"},
      {"S <> 70000", "5"},
      {"S <= 70000 AND S > 4464", "1"},
      {"W > -1", "4"},
      {"W = -1", "0"},
      {"W <> -1", "5"},
      {"W < 70000", "4"},
      {"I < 3000000000", "4"},
      {"I > -3000000000", "4"},
      {"I = 3000000000", "0"},
      {"S = 1.5", "0"},
      {"S < 7.5", "2"},
      {"S <= 6.5", "1"},
      {"S > 6.5", "3"},
      {"W > 0.5", "3"},
      {"W >= 4463.5", "2"},
      {"S IN (7, 70000)", "1"},
      {"S IN (70000, 1.5)", "0"},
      {"S NOT IN (70000, 1.5)", "5"},
      {"NOT (S = 7)", "4"},
      {"NOT (S = 70000)", "5"},
      {"W BETWEEN -5 AND 7", "2"},
      {"S BETWEEN -1 AND 70000", "3"},
      {"S BETWEEN 6.5 AND 7.5", "1"},
      {"S BETWEEN 40000 AND 70000", "0"},
      {"S NOT BETWEEN 40000 AND 70000", "5"},
      {"S = 7", "1"},
      {"S = 7 OR S = -32768", "2"},
      {"S = 70000 OR S = 7", "1"},
      {"NOT (S = 70000) AND W IN (7, 70000)", "1"},
  };
  for (const auto& [where, count] : cases) {
    SCOPED_TRACE(where);
    EXPECT_EQ(Show(Query(std::string("SELECT COUNT(*) FROM K WHERE ") + where)), count);
    // The same rows through a walk of the table (the condition read per row).
    EXPECT_EQ(std::to_string(Query(std::string("SELECT S, I + 0 FROM K WHERE ") + where).size()), count);
  }
  // A date against a timestamp with a time of day: the date's midnight is
  // compared, not the day the timestamp is cut to.
  Run("CREATE TABLE KD (D DATE)");
  Run("INSERT INTO KD VALUES ('2018-11-02')");
  Run("INSERT INTO KD VALUES ('2018-11-03')");
  const std::pair<const char*, const char*> days[] = {
      {"D < CAST('2018-11-02 12:00:00' AS TIMESTAMP)", "1"},
      {"D = CAST('2018-11-02 12:00:00' AS TIMESTAMP)", "0"},
      {"D >= CAST('2018-11-02 12:00:00' AS TIMESTAMP)", "1"},
      {"D = CAST('2018-11-03 00:00:00' AS TIMESTAMP)", "1"},
  };
  for (const auto& [where, count] : days) {
    SCOPED_TRACE(where);
    EXPECT_EQ(Show(Query(std::string("SELECT COUNT(*) FROM KD WHERE ") + where)), count);
    EXPECT_EQ(std::to_string(Query(std::string("SELECT D FROM KD WHERE ") + where).size()), count);
  }
}

}  // namespace
}  // namespace korvax::sql::testing
