// Malformed SQL texts and the engine errors they give.
#include <gtest/gtest.h>

#include "sql_test_support.h"

namespace korvax::sql::testing {
namespace {

// Prepares statements that break the grammar or a limit and compares the error's code and extra
// text with exact expected values. The main test walks a table of such texts, and the others build
// theirs at run time: query chains far past and exactly at the nesting limit, and names of exactly
// the greatest length. The accepted cases at the two limits matter as much as the refused ones,
// since together they fix where each limit lies. The last test catches the exception itself to
// look at the parts that the table does not compare.
class MalformedSqlTest : public SqlTest {};

// Both members own their text, because the cases on long names are concatenated at run time; a
// plain character pointer would be left pointing into a destroyed temporary.
struct ErrorCase {
  std::string sql;
  // Compared whole, so wording, spacing and quoting all count: the message for INSERT INTO t (a)
  // TABLE u has two spaces after SELECT, and tidying them here breaks the case.
  std::string message;  // extra text of engine error 11949
};

// The quoted word is where the parser gave up, which need not be the word that is wrong. In SELECT
// a FROM t JOIN u WHERE x = y, WHERE is taken as the alias of u, so the message asks for ON and
// quotes 'x'. In UPDATE t a = 1 the a becomes an alias and '=' is quoted. Quotes and brackets are
// dropped from the quoted word, and '' stands for the end of the text. A change in which words may
// serve as an alias therefore moves the word reported in several cases.
TEST_F(MalformedSqlTest, MalformedTextsGiveTheirMessages) {
  // One character over the limit of 255. The cases put it in the place of a table, an alias, a
  // plain and a qualified column, a password, an insert column, a created column and an index, so
  // a path that skips the length check shows up. The messages quote the first 40 characters
  // followed by three dots, and those for a selected column also end in the clause where it stood.
  const std::string longName(256, 'n');
  // Several cases sit on a numeric or naming rule. 99999999999 is too large for a 32-bit integer;
  // 40000 would fit an unsigned 16-bit value but is still refused as a small integer, and 70000
  // fits neither kind; CHAR(300) passes the greatest length of 250. Correlation names are compared
  // without regard to case, so a and A collide, and a table without an alias counts under its own
  // name, so t collides with the alias T. The message quotes the later of the two names as it was
  // written.
  const ErrorCase cases[] = {
      // Statement detection.
      {"SELEC a FROM t",
       "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, instead found "
       "'SELEC'"},
      {"", "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, instead found ''"},
      {"CREATE VIEW v", "TABLE, INDEX, UNIQUE, ASC, ASCENDING, DESC, DESCENDING, or NOCASE keyword "
                        "expected, instead found 'VIEW'"},
      {"ALTER INDEX i", "TABLE keyword expected, instead found 'INDEX'"},
      {"DROP VIEW v", "TABLE or INDEX keyword expected, instead found 'VIEW'"},
      {"START WORK", "TRANSACTION keyword expected, instead found 'WORK'"},
      {"(DELETE FROM t)", "SELECT keyword expected, instead found 'DELETE'"},
      // SELECT clauses.
      {"SELECT a AS 5 FROM t", "Symbol or string expected after AS keyword, instead found '5'"},
      {"SELECT a x.( FROM t",
       "Symbol or string expected after table correlation name, instead found '('"},
      {"SELECT a INTO 5 FROM t", "Result table name expected in INTO clause, instead found '5'"},
      {"SELECT a", "FROM keyword expected, instead found ''"},
      {"SELECT a FROM 5", "Table name expected after FROM keyword, instead found '5'"},
      {"SELECT a FROM [t]", "Table name expected after FROM keyword, instead found 't'"},
      {"SELECT a FROM t AS 5", "Symbol or string expected after AS keyword, instead found '5'"},
      {"SELECT a FROM t JOIN 5 ON x = y", "Table name expected after JOIN keyword, instead found '5'"},
      // Only ON ends a JOIN table's bare alias.
      {"SELECT a FROM t JOIN u WHERE x = y", "ON keyword expected in JOIN clause, instead found 'x'"},
      {"SELECT a FROM t INNER u", "JOIN keyword expected after INNER keyword, instead found 'u'"},
      {"SELECT a FROM t LEFT OUTER u",
       "JOIN keyword expected after LEFT or OUTER keyword, instead found 'u'"},
      {"SELECT a FROM t RIGHT u", "JOIN keyword expected after RIGHT or OUTER keyword, instead found 'u'"},
      {"SELECT a FROM t GROUP a", "BY keyword expected after GROUP keyword, instead found 'a'"},
      {"SELECT a FROM t GROUP BY (a)",
       "Column name or column number expected in GROUP BY clause, instead found '('"},
      {"SELECT a FROM t ORDER a", "BY keyword expected after ORDER keyword, instead found 'a'"},
      {"SELECT a FROM t ORDER BY -1",
       "Column name or column number expected in ORDER BY clause, instead found '-'"},
      {"SELECT a FROM t TOP x", "Integer value expected after TOP keyword, instead found 'x'"},
      {"SELECT a FROM t TOP 99999999999", "'99999999999' is not a valid integer value"},
      {"SELECT a FROM t ORDER BY 40000", "'40000' is not a valid small integer value"},
      {"SELECT a FROM t WITH a", "LOCKS keyword expected after WITH keyword, instead found 'a'"},
      {"SELECT a FROM t ENCRYPTED 'x'", "WITH keyword expected after ENCRYPTED keyword, instead found 'x'"},
      {"(SELECT a FROM t", "Right parentheses expected after SELECT statement, instead found ''"},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u UNION SELECT c FROM v)",
       "Right parentheses expected after SELECT statement, instead found 'UNION'"},
      {"SELECT a INTO r FROM t UNION SELECT b INTO s FROM u",
       "The INTO clause can only be used with the master query"},
      {"SELECT a FROM t WHERE a IN (SELECT b INTO s FROM u)",
       "The INTO clause can only be used with the master query"},
      {"SELECT a FROM t ORDER BY a UNION SELECT b FROM u",
       "You cannot use an ORDER BY clause within a UNIONed query"},
      // FULL, OUTER and ON are never aliases: a full join is refused, not
      // run as an inner join.
      {"SELECT a FROM t FULL JOIN u ON t.x = u.x",
       "Full outer joins are currently not supported in KORVAX SQL SELECT statements"},
      {"SELECT a FROM t FULL OUTER JOIN u ON t.x = u.x",
       "Full outer joins are currently not supported in KORVAX SQL SELECT statements"},
      {"SELECT a FROM t JOIN u ON t.x = u.x FULL JOIN v ON v.y = u.y",
       "Full outer joins are currently not supported in KORVAX SQL SELECT statements"},
      {"SELECT a FROM t OUTER JOIN u ON t.x = u.x",
       "End of SELECT statement expected, instead found 'OUTER'"},
      {"SELECT a FROM t LANGUAGE 'Klingon'",
       "Invalid language constant 'Klingon' specified after LANGUAGE keyword"},
      {"SELECT a FROM t LANGUAGE 'ANSI Standard' SORT 'German Phone Book Order'",
       "Invalid sort constant 'German Phone Book Order' specified after SORT keyword"},
      {"SELECT a FROM t x y", "End of SELECT statement expected, instead found 'y'"},
      {"SELECT a FROM t [x]", "End of SELECT statement expected, instead found 'x'"},
      {"SELECT a FROM t WITH LOCKS TOP 5", "End of SELECT statement expected, instead found 'TOP'"},
      // SORT without LANGUAGE is no option but the table's alias.
      {"SELECT a FROM t SORT 'Default Order'",
       "End of SELECT statement expected, instead found 'Default Order'"},
      {"SELECT SUM(MAX(a)) FROM t", "Aggregate functions cannot be nested"},
      {"SELECT SUM(a) + 1 FROM t", "Aggregate functions cannot be used within expressions"},
      {"SELECT a FROM t WHERE SUM(a) > 1", "Aggregate functions are not allowed in WHERE or JOIN clause"},
      {"SELECT a FROM t JOIN u ON a IN (SELECT b FROM v)",
       "Sub-select queries are not allowed in WHERE or JOIN clause"},
      {"SELECT a FROM t HAVING a = ?", "Parameters are not allowed in HAVING clause"},
      {"SELECT ? FROM t", "Parameters are not allowed in source column expression"},
      {"SELECT a FROM t HAVING a LIKE 'x'",
       "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in HAVING clause"},
      {"SELECT a FROM t a, u A", "Duplicate table correlation name 'A' found in source tables"},
      {"SELECT a FROM t, u T", "Duplicate table correlation name 'T' found in source tables"},
      // INSERT, UPDATE, DELETE.
      {"INSERT t VALUES (1)", "INTO keyword expected, instead found 't'"},
      {"INSERT INTO 5 VALUES (1)", "Table name expected after INTO clause, instead found '5'"},
      {"INSERT INTO MEMORY 5 VALUES (1)", "Table name expected after INTO keyword, instead found '5'"},
      {"INSERT INTO t (a, b VALUES (1)",
       "Right parentheses expected after list of table columns, instead found 'VALUES'"},
      {"INSERT INTO t VALUES 1", "Left parentheses expected after VALUES keyword, instead found '1'"},
      {"INSERT INTO t VALUES (1, 2", "Right parentheses expected after list of values, instead found ''"},
      {"INSERT INTO t (a) TABLE u", "VALUES or SELECT  keyword expected, instead found 'TABLE'"},
      {"INSERT INTO t (SELECT a FROM u", "Right parentheses expected after SELECT statement, instead found ''"},
      {"INSERT INTO t VALUES (SUM(a))", "Aggregate functions are not allowed in value expression"},
      {"INSERT INTO t VALUES (1) COMMIT", "INTERVAL and/or FLUSH keywords expected after COMMIT keyword, "
                                          "instead found ''"},
      {"INSERT INTO t VALUES (1) COMMIT INTERVAL x",
       "Integer value expected after INTERVAL keyword, instead found 'x'"},
      {"UPDATE 5 SET a = 1", "Table name expected, instead found '5'"},
      {"UPDATE t AS 5 SET a = 1", "Symbol or string expected after AS keyword, instead found '5'"},
      {"UPDATE t a = 1", "SET keyword expected, instead found '='"},
      {"UPDATE t SET a 1", "Assignment (=) operator expected after column name, instead found '1'"},
      {"UPDATE t SET a = 1 FROM u",
       "The first source table specified in FROM clause must match the table being updated in the "
       "UPDATE statement"},
      {"UPDATE t x SET a = 1 FROM t y",
       "The first source table specified in FROM clause must match the table being updated in the "
       "UPDATE statement"},
      {"UPDATE t SET a = 1 FROM MEMORY t",
       "The first source table specified in FROM clause must match the table being updated in the "
       "UPDATE statement"},
      {"UPDATE t SET a = 1 FROM 5", "Table name expected after FROM keyword, instead found '5'"},
      {"DELETE t", "FROM keyword expected, instead found 't'"},
      {"DELETE FROM t WHERE", "WHERE or JOIN clause is empty"},
      // CREATE TABLE and its options.
      {"CREATE TABLE IF EXISTS t (a INT)", "NOT keyword expected after IF keyword, instead found 'EXISTS'"},
      {"CREATE TABLE IF NOT t (a INT)", "EXISTS keyword expected after NOT keyword, instead found 't'"},
      {"CREATE TABLE 5 (a INT)", "Table name expected after CREATE TABLE keywords, instead found '5'"},
      {"CREATE TABLE t a INT", "Left parentheses expected before list of table columns, instead found 'a'"},
      {"CREATE TABLE t (a)", "SQL data type keyword expected, instead found ')' in table column"},
      {"CREATE TABLE t (a CHAR(300))",
       "Length argument must be an integer greater than 0 and less than or equal to 250 in table column"},
      {"CREATE TABLE t (a INT NOT 5)", "NULL keyword expected after NOT keyword, instead found '5'"},
      {"CREATE TABLE t (a CHAR(2) CHARCASE MIXED)",
       "UPPER, LOWER, or NOCHANGE keyword expected after CHARCASE keyword, instead found 'MIXED'"},
      {"CREATE TABLE t (a INT DEFAULT -1)",
       "Right parentheses expected after CREATE TABLE statement, instead found '1'"},
      {"CREATE TABLE t (a INT, CONSTRAINT k KEY (a))", "PRIMARY keyword expected, instead found 'KEY'"},
      {"CREATE TABLE t (a INT, PRIMARY (a))", "KEY keyword expected after PRIMARY keyword, instead found '('"},
      {"CREATE TABLE t (a INT, PRIMARY KEY a)", "Left parentheses expected, instead found 'a'"},
      {"CREATE TABLE t (a INT, PRIMARY KEY (a b))", "Right parentheses expected, instead found 'b'"},
      {"CREATE TABLE t (a INT, PRIMARY KEY (t.a))",
       "Invalid use of table correlation name 't' specified in indexed columns"},
      {"CREATE TABLE t (a INT, PRIMARY KEY (a) COMPRESS SOME)",
       "FULL, DUPBYTE, TRAILBYTE, or NONE keyword expected after COMPRESS keyword, instead found 'SOME'"},
      {"CREATE TABLE t (a INT TEXT (a))", "INDEX keyword expected after TEXT keyword, instead found '('"},
      {"CREATE TABLE t (a INT TEXT INDEX a)",
       "Left parentheses expected after TEXTINDEX keyword, instead found 'a'"},
      {"CREATE TABLE t (a INT TEXT INDEX (a b))",
       "Right parentheses expected after TEXT INDEX clause, instead found 'b'"},
      {"CREATE TABLE t (a INT TEXT INDEX (a) STOP 'x')",
       "WORDS keyword expected after STOP keyword, instead found 'x'"},
      {"CREATE TABLE t (a INT TEXT INDEX (a) STOP WORDS a)", "String constant expected in stop words"},
      {"CREATE TABLE t (a INT TEXT INDEX (a) SPACE ' ')",
       "CHARS keyword expected after SPACE keyword, instead found ' '"},
      {"CREATE TABLE t (a INT TEXT INDEX (a) INCLUDE ' ')",
       "CHARS keyword expected after INCLUDE keyword, instead found ' '"},
      {"CREATE TABLE t (a INT BLOB SIZE 1)", "BLOCK keyword expected after BLOB keyword, instead found 'SIZE'"},
      {"CREATE TABLE t (a INT BLOB BLOCK 1)", "SIZE keyword expected after BLOCK keyword, instead found '1'"},
      {"CREATE TABLE t (a INT BLOB BLOCK SIZE x)",
       "Integer value expected after SIZE keyword, instead found 'x'"},
      {"CREATE TABLE t (a INT BLOB BLOCK SIZE 70000)", "'70000' is not a valid small integer value"},
      {"CREATE TABLE t (a INT USER VERSION 1)",
       "MAJOR or MINOR keyword expected after USER keyword, instead found 'VERSION'"},
      {"CREATE TABLE t (a INT USER MAJOR 1)", "VERSION keyword expected after MAJOR keyword, instead found '1'"},
      {"CREATE TABLE t (a INT USER MINOR 1)", "VERSION keyword expected after MINOR keyword, instead found '1'"},
      {"CREATE TABLE t (a INT USER MINOR VERSION x)",
       "Integer value expected after VERSION keyword, instead found 'x'"},
      {"CREATE TABLE t (a INT DESCRIPTION 'd' ENCRYPTED WITH 'p' BLOB BLOCK SIZE 512)",
       "Right parentheses expected after CREATE TABLE statement, instead found 'BLOB'"},
      {"CREATE TABLE t (a INT) x", "End of CREATE TABLE statement expected, instead found 'x'"},
      // ALTER TABLE, indexes, drops, transactions.
      {"ALTER TABLE 5", "Table name expected after ALTER TABLE keywords, instead found '5'"},
      {"ALTER TABLE t ADD c INT AT x", "Integer value expected after AT keyword, instead found 'x'"},
      {"ALTER TABLE t ADD c INT, d INT", "End of ALTER TABLE statement expected, instead found 'd'"},
      {"ALTER TABLE t DROP", "Table column name is empty"},
      {"ALTER TABLE t DROP PRIMARY x", "KEY keyword expected after PRIMARY keyword, instead found 'x'"},
      {"ALTER TABLE t NOBACKUP DESCRIPTION 'x'",
       "End of ALTER TABLE statement expected, instead found 'DESCRIPTION'"},
      {"CREATE NOCASE UNIQUE INDEX i ON t (a)", "INDEX keyword expected, instead found 'UNIQUE'"},
      {"CREATE INDEX 5 ON t (a)", "Index name expected after INDEX keyword, instead found '5'"},
      {"CREATE INDEX i t (a)", "ON keyword expected after index name, instead found 't'"},
      {"CREATE INDEX i ON 5 (a)", "Table name expected after ON keyword, instead found '5'"},
      {"CREATE INDEX i ON t (u.a)", "Invalid use of table correlation name 'u' specified in indexed columns"},
      {"DROP TABLE IF t", "EXISTS keyword expected after IF keyword, instead found 't'"},
      {"DROP TABLE 5", "Table name expected after DROP TABLE keywords, instead found '5'"},
      {"DROP INDEX 5", "Table name expected after DROP INDEX keywords, instead found '5'"},
      {"DROP INDEX IF EXISTS MEMORY", "Table name expected after DROP INDEX keywords, instead found ''"},
      {"COMMIT NOW", "End of COMMIT statement expected, instead found 'NOW'"},
      {"ROLLBACK WORK WORK", "End of ROLLBACK statement expected, instead found 'WORK'"},
      {"START TRANSACTION 1", "End of START TRANSACTION statement expected, instead found '1'"},
      // Names longer than 255 characters are refused, never cut.
      {"SELECT a FROM " + longName, "Name '" + longName.substr(0, 40) + "...' is longer than 255 characters"},
      {"SELECT a FROM t AS \"" + longName + "\"",
       "Name '" + longName.substr(0, 40) + "...' is longer than 255 characters"},
      {"SELECT " + longName + " FROM t",
       "Name '" + longName.substr(0, 40) + "...' is longer than 255 characters in source column expression"},
      {"SELECT t." + longName + " FROM t",
       "Name '" + longName.substr(0, 40) + "...' is longer than 255 characters in source column expression"},
      {"SELECT a FROM t ENCRYPTED WITH '" + longName + "'",
       "Name '" + longName.substr(0, 40) + "...' is longer than 255 characters"},
      {"INSERT INTO t ('" + longName + "') VALUES (1)",
       "Name '" + longName.substr(0, 40) + "...' is longer than 255 characters"},
      {"CREATE TABLE t (\"" + longName + "\" INT)",
       "Name '" + longName.substr(0, 40) + "...' is longer than 255 characters"},
      {"CREATE INDEX " + longName + " ON t (a)",
       "Name '" + longName.substr(0, 40) + "...' is longer than 255 characters"},
  };
  for (const ErrorCase& c : cases) {
    // All cases share the two expectations below, so the trace is what names the failing
    // statement. As these are EXPECT and not ASSERT, one wrong message does not hide the results
    // of the cases after it.
    SCOPED_TRACE(c.sql);
    const auto e = PrepareError(c.sql);
    // The same code is expected for every case, so only the extra text tells one error from
    // another.
    EXPECT_EQ(e.code, KORVAX_SQLPARSE);
    EXPECT_EQ(e.extra, c.message);
  }
}

// Nested sub-selects and a flat chain of UNIONs must meet the same limit, although only the first
// looks nested in the text. Without a limit, a parser that recurses for each query could exhaust
// the stack, which would end the whole test program instead of failing one expectation.
TEST_F(MalformedSqlTest, DeeplyNestedQueriesAreRefusedBeforeTheStackRunsOut) {
  std::string subSelects = "SELECT a FROM t WHERE a IN (";
  std::string unions = "SELECT a FROM t";
  // Each text ends up with 5001 repetitions: the one it starts with and 5000 added. The count has
  // to stay above kMaxQueryNesting, or the chain of unions, which is well formed apart from its
  // length, would be accepted and the test would fail.
  for (int i = 0; i < 5000; ++i) {
    subSelects += "SELECT a FROM t WHERE a IN (";
    unions += " UNION SELECT a FROM t";
  }
  // The sub-select text never closes its parentheses and stops right after the last one, so it is
  // also malformed at its end. Expecting the nesting message shows that the depth is checked on
  // the way down, before the end of the text is reached.
  for (const std::string& text : {subSelects, unions}) {
    const auto e = PrepareError(text);
    EXPECT_EQ(e.code, KORVAX_SQLPARSE);
    EXPECT_EQ(e.extra, "SQL statement nested too deeply");
  }
  std::string chain = "SELECT a FROM t";
  // Counting starts at 1 because the text already holds one query: with a limit of 4, the loop
  // would add three for a total of four. This is the longest chain that must still be accepted, so
  // a limit that is off by one fails here.
  for (int i = 1; i < kMaxQueryNesting; ++i) chain += " UNION SELECT a FROM t";
  // Each SELECT of the chain has an entry in Queries, so the size also shows that none was
  // dropped. The cast keeps both sides of the comparison unsigned.
  EXPECT_EQ(Prepared(chain)->Queries.size(), static_cast<std::size_t>(kMaxQueryNesting));
}

TEST_F(MalformedSqlTest, The255CharacterNamesAreKeptWhole) {
  const std::string name(255, 'n');
  // One name of the greatest length serves as column, display name and table at once. With its
  // qualifier, or with its quotes, it takes 257 characters of the text, so the limit must apply to
  // the bare name and not to the text as written.
  auto st = Prepared("SELECT t." + name + " AS \"" + name + "\" FROM " + name + " t");
  // The table keeps its real name here, not the alias t that qualifies the column.
  EXPECT_EQ(st->MasterQuery->SourceTables[0]->TableName, name);
  EXPECT_EQ(st->MasterQuery->ResultFields[0]->ColumnName, name);
  EXPECT_EQ(st->MasterQuery->ResultFields[0]->DisplayName, name);
}

// Catches the exception directly, because the table name, the database name and the full message
// are to be checked beside the code. Prepare alone must throw; the statement is never executed.
TEST_F(MalformedSqlTest, EngineErrorCarriesTheMessageAsExtraTextOnly) {
  TQueryStatement st(directory);
  try {
    st.Prepare("SELECT a FROM t WITH x");
    // Reached only when Prepare returns normally. Without this line a statement wrongly accepted
    // would skip the handler and the test would pass with nothing checked.
    FAIL() << "no error";
  } catch (const EKORVAXEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORVAX_SQLPARSE);
    // Stays empty even though the statement names t, so a syntax error is not reported as an error
    // of that table.
    EXPECT_EQ(e.TableName(), "");
    EXPECT_EQ(e.DatabaseName(), "");
    // Searches for a part of the message instead of comparing all of it, so other text may
    // surround it. The prefix before LOCKS belongs to the full message; the extra texts in the
    // table above are without it.
    EXPECT_NE(std::string(e.what()).find("SQL error - LOCKS keyword expected"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvax::sql::testing
