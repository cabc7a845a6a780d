// INSERT, UPDATE, DELETE, table and index definitions and transaction
// statements, and the queries they parse into.
#include <gtest/gtest.h>

#include "sql_test_support.h"

namespace korvax::sql::testing {
namespace {

// Feeds SQL text to Prepared and inspects the statement object that comes back. One table-driven
// test compares a text dump of the whole query tree, plus the statement kind, for each case. Two
// further tests read single fields directly: column definitions after an explicit load step, and
// the options that an INSERT and its SELECT could both claim. The fixture adds nothing to SqlTest,
// and each statement is prepared separately.
class StatementGrammarTest : public SqlTest {};

// One row of the table: a text and the two results it must give. In the dump, q0 is the statement
// itself and further queries follow after " | ", so "source=q1" points an INSERT at its SELECT.
struct ParseCase {
  // Also serves as the trace label, so each text should be recognisable on its own.
  const char* sql;
  std::uint8_t kind;
  // Expressions appear as operator codes with their operands: 1 + 2 gives b17(i32:1,i32:2), and c
  // = 2 gives b3(col:c,i32:2). Character columns show the declared length plus one, so CHAR(20)
  // gives n21.
  const char* structure;  // DescribeAll of the prepared statement
};

// The comparison is by exact string, so a change to the wording or order of the dump breaks cases
// whose parsing is unchanged.
TEST_F(StatementGrammarTest, StatementTextsGiveTheirQueries) {
  // Some results are easy to misread. The ON condition of a joined UPDATE is folded into where,
  // marked ^1 and joined by b10 to the WHERE condition. Stop words are concatenated before they
  // are split: 'the a ' || 'of' gives the, a and of, and without the blank after "a" the last two
  // would merge.
  const ParseCase cases[] = {
      // INSERT: column lists, the single "*" target, VALUES and SELECT sources.
      {"INSERT INTO t VALUES (1, 'a', ?)", skInsert,
       "q0: INSERT from[t@1] set[*] values[i32:1; 'a'; ?]"},
      {"INSERT INTO Sales\\t x (a, 'b c', t.d) VALUES (1 + 2, NULL, ?) NOAUTOINC COMMIT INTERVAL 100 FLUSH",
       skInsert,
       "q0: INSERT from[t x@1] set[a; b c; t.d] values[b17(i32:1,i32:2); null; ?] noautoinc "
       "interval=100 flush"},
      {"INSERT INTO t (SELECT a FROM u)", skInsert,
       "q0: INSERT from[t@1] set[*] source=q1 | q1: SELECT cols[col:a] from[u@1]"},
      {"INSERT INTO t (a) SELECT b FROM u NOAUTOINC COMMIT FLUSH", skInsert,
       "q0: INSERT from[t@1] set[a] source=q1 noautoinc flush | q1: SELECT cols[col:b] from[u@1]"},
      {"INSERT INTO MEMORY m SELECT * FROM u WHERE k > 1", skInsert,
       "q0: INSERT from[m@1 mem] set[*] source=q1 | q1: SELECT cols[col:*] star from[u@1] "
       "where=b5(col:k,i32:1)"},
      // UPDATE: SET pairs, the FROM list led by the updated table, joins.
      {"UPDATE t SET a = 1, 'b' = b + ? WHERE c = 2 NOAUTOINC COMMIT FLUSH NOJOINOPTIMIZE", skUpdate,
       "q0: UPDATE from[t@1] set[a; b] values[i32:1; b17(col:b,?)] where=b3(col:c,i32:2) "
       "nojoinoptimize noautoinc flush"},
      {"UPDATE Orders o SET o.a = i.b FROM Orders o, Items i JOIN x ON x.k = i.k WHERE o.k = i.k",
       skUpdate,
       "q0: UPDATE from[Orders o@1; Items i@2; x@3] joins set[o.a] values[col:i.b] "
       "where=b10(b3(col:x.k,col:i.k)^1,b3(col:o.k,col:i.k))"},
      // DELETE: a bare NOAUTOINC is an alias.
      {"DELETE FROM t WHERE a IS NULL COMMIT INTERVAL 10 NOJOINOPTIMIZE", skDelete,
       "q0: DELETE from[t@1] where=b3(col:a,null) nojoinoptimize interval=10"},
      {"DELETE FROM t NOAUTOINC", skDelete, "q0: DELETE from[t NOAUTOINC@1]"},
      // CREATE TABLE: columns with options, a primary key, table options.
      {"CREATE TABLE IF NOT EXISTS \"Archive\\Orders\" (ID AUTOINC, Name CHAR(20) DESCRIPTION "
       "'the name' NOT NULL DEFAULT 'x' MIN a MAX z CHARCASE UPPER, Price DECIMAL(10, 2), "
       "Qty SMALLINT, Note MEMO, Pic BLOB(1, 2), 'Due Date' DATE, "
       "CONSTRAINT pk UNIQUE DESC NOCASE PRIMARY KEY (ID, Name) COMPRESS FULL)",
       skCreateTable,
       "q0: CREATE TABLE table=Archive\\Orders ifnotexists fields[ID t6.29 n4; Name t1 n21 "
       "desc='the name' notnull default=x min=a max=z case=2; Price t8 n34 s2; Qty t5 n2; "
       "Note t3.22 n0; Pic t3.23 n0; Due Date t2 n4] indexes[pk(ID,Name) unique desc nocase "
       "compress=3]"},
      {"CREATE TABLE MEMORY m (a INT TEXT INDEX (a, b) STOP WORDS 'the a ' || 'of' SPACE CHARS ' -' "
       "INCLUDE CHARS 'xy' DESCRIPTION 'Table' BLOB BLOCK SIZE 1024 LANGUAGE 'ANSI Standard' "
       "ENCRYPTED WITH secret USER MINOR VERSION 3 USER MAJOR VERSION 2 LAST AUTOINC -5)",
       skCreateTable,
       "q0: CREATE TABLE table=m memory lang=0 encrypted=secret fields[a t6 n4] text(a,b) "
       "stop[the,a,of] space= - include=xy description=Table blob=1024 major=2 minor=3 "
       "lastautoinc=-5"},
      // ALTER TABLE: column and key actions with AT and given flags.
      {"ALTER TABLE t ADD COLUMN c VARCHAR(10) AT 2 NOT NULL, REDEFINE b NewB INTEGER DEFAULT 0, "
       "REDEFINE d DESCRIPTION 'x', DROP COLUMN e, DROP CONSTRAINT k PRIMARY KEY, "
       "ADD PRIMARY KEY (c) NOBACKUP",
       skAlterTable,
       "q0: ALTER TABLE table=t fields[add c t1 n11 at=2 notnull given; redefine NewB<-b t6 n4 "
       "default=0 given; redefine d desc='x' given; drop e] indexes[pk() drop; pk(c) add] nobackup"},
      {"ALTER TABLE MEMORY t", skAlterTable, "q0: ALTER TABLE table=t memory"},
      // CREATE and DROP INDEX, DROP TABLE.
      {"CREATE UNIQUE DESC NOCASE INDEX IF NOT EXISTS ByName ON Archive\\t (Name, 'Due Date') "
       "COMPRESS TRAILBYTE",
       skCreateIndex,
       "q0: CREATE INDEX table=Archive\\t ifnotexists indexes[ByName(Name,Due Date) unique desc "
       "nocase compress=2]"},
      {"CREATE INDEX i ON MEMORY t (a)", skCreateIndex, "q0: CREATE INDEX table=t memory indexes[i(a)]"},
      {"DROP TABLE IF EXISTS MEMORY t", skDropTable, "q0: DROP TABLE table=t memory ifexists"},
      {"DROP TABLE Archive\\t", skDropTable, "q0: DROP TABLE table=Archive\\t"},
      {"DROP INDEX t.ByName", skDropIndex, "q0: DROP INDEX table=t index=ByName"},
      {"DROP INDEX IF EXISTS Archive\\t.ByName", skDropIndex,
       "q0: DROP INDEX table=Archive\\t index=ByName ifexists"},
      // Transactions.
      {"START TRANSACTION", skStartTransaction, "q0: START TRANSACTION"},
      {"ROLLBACK WORK;", skRollback, "q0: ROLLBACK"},
      {"COMMIT WORK FLUSH", skCommit, "q0: COMMIT flush"},
  };
  for (const ParseCase& c : cases) {
    // All cases share the assertions below, so only this trace tells which text failed.
    SCOPED_TRACE(c.sql);
    auto st = Prepared(c.sql);
    // EXPECT rather than ASSERT lets the kind and the remaining cases be checked after a mismatch.
    EXPECT_EQ(DescribeAll(*st), c.structure);
    EXPECT_EQ(st->StatementKind, c.kind);
  }
}

// Covers the step after parsing, in which each definition is loaded with its position.
TEST_F(StatementGrammarTest, ColumnDefinitionsLoadIntoTheirFields) {
  auto st = Prepared(
      "ALTER TABLE t ADD a CHAR(12), ADD b DECIMAL(8, 3), ADD c VARBYTES(7), REDEFINE d e SMALLINT");
  // A reference into the statement, so st must stay alive while f is used.
  const auto& f = st->MasterQuery->CreateFields;
  // Must stop the test on a mismatch, because f[0] to f[3] are indexed below.
  ASSERT_EQ(f.size(), 4u);
  // Positions count from 1: index 3 is loaded as 4, which the FieldNumber check below confirms.
  for (std::size_t i = 0; i < f.size(); ++i) f[i]->LoadFromFieldDef(static_cast<std::int16_t>(i + 1));
  EXPECT_EQ(f[0]->ColumnName, "a");
  EXPECT_EQ(f[0]->DataType, 1);
  // The loaded size is the declared 12, without the extra one that the dump shows for character
  // columns.
  EXPECT_EQ(f[0]->Size, 12);
  EXPECT_EQ(f[1]->DataType, 8);
  EXPECT_EQ(f[1]->Decimals, 3);
  EXPECT_EQ(f[2]->Size, 7);
  // A redefined column keeps its old name here and carries the new one separately; the dump writes
  // such a pair as NewB<-b.
  EXPECT_EQ(f[3]->ColumnName, "d");
  EXPECT_EQ(f[3]->NewColumnName, "e");
  EXPECT_EQ(f[3]->FieldNumber, 4);
  // The kept text starts at the column name, leaving out ADD and the separating comma.
  EXPECT_EQ(f[0]->DefinitionText, "a CHAR(12)");
}

TEST_F(StatementGrammarTest, TheSelectOfAnInsertKeepsNoAutoIncAndCommitForTheInsert) {
  // Without the INSERT, NOAUTOINC after a FROM table is its alias.
  auto alone = Prepared("SELECT a FROM u NOAUTOINC");
  EXPECT_EQ(alone->MasterQuery->SourceTables[0]->CorrelationName, "NOAUTOINC");
  auto insert = Prepared("INSERT INTO t SELECT a FROM u NOAUTOINC COMMIT FLUSH");
  // With no alias the correlation name is the table's own, so "u" proves that NOAUTOINC was not
  // consumed as one.
  EXPECT_EQ(insert->Queries[1]->SourceTables[0]->CorrelationName, "u");
  // Queries[1] is the SELECT; the options must land on the master query, the INSERT.
  EXPECT_TRUE(insert->MasterQuery->NoAutoInc);
  EXPECT_TRUE(insert->MasterQuery->CommitFlush);
}

}  // namespace
}  // namespace korvax::sql::testing
