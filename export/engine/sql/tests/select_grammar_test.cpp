// SELECT texts and the queries they parse into.
#include <gtest/gtest.h>

#include "sql_test_support.h"

namespace korvax::sql::testing {
namespace {

class SelectGrammarTest : public SqlTest {};

struct ParseCase {
  const char* sql;
  const char* structure;  // DescribeAll of the prepared statement
};

TEST_F(SelectGrammarTest, SelectTextsGiveTheirQueries) {
  const ParseCase cases[] = {
      {"Select * From Data", "q0: SELECT cols[col:*] star from[Data@1]"},
      {"SELECT *, a FROM t", "q0: SELECT cols[col:*; col:a] from[t@1]"},
      {"select all distinct a x, b AS [Long Name], c AS t.\"n\" from \"Data.DAT\" d",
       "q0: SELECT distinct cols[col:a as x; col:b as Long Name; col:c as n] from[Data d@1]"},
      {"SELECT t.a, t.* FROM t", "q0: SELECT cols[col:t.a; col:t.*] from[t@1]"},
      // Aggregates: a plain column argument is no computed column.
      {"SELECT SUM(a), COUNT(*), AVG(b + 1), MIN(t.c), RUNSUM(d), MAX(e) FROM t",
       "q0: SELECT cols[f23[t0](col:a) agg1; f25[t0](col:*) agg6; f28[t0](b17(col:b,i32:1)) agg5 "
       "expr'AVG(b + 1)'; f26[t0](col:t.c) agg3; f24[t0](col:d) agg2; f27[t0](col:e) agg4] "
       "from[t@1]"},
      {"SELECT a || 'x' AS j, UPPER(b) FROM t",
       "q0: SELECT cols[b17(col:a,'x') as j expr'a || 'x''; f36[t1](col:b) expr'UPPER(b)'] "
       "from[t@1]"},
      // INTO a disk table and into memory.
      {"SELECT a INTO Result FROM t", "q0: SELECT cols[col:a] table=Result from[t@1]"},
      {"SELECT a INTO Archive\\Result FROM t",
       "q0: SELECT cols[col:a] table=Archive\\Result from[t@1]"},
      {"SELECT a INTO MEMORY Scratch FROM MEMORY m",
       "q0: SELECT cols[col:a] table=Scratch memory from[m@1 mem]"},
      {"SELECT a INTO MEMORY FROM t", "q0: SELECT cols[col:a] memory from[t@1]"},
      // Table references with a directory part and a ".DAT" extension.
      {"SELECT a FROM Sales\\Orders o, \"Items.dat\"",
       "q0: SELECT cols[col:a] from[Orders o@1; Items@2] joins"},
      // Joins: kinds, a RIGHT JOIN table in front, written positions kept,
      // ON conditions joined into WHERE with their comparisons marked.
      {"SELECT * FROM a JOIN b ON a.x = b.x LEFT OUTER JOIN c ON c.y = a.y AND c.z > 1 "
       "WHERE a.k = 5",
       "q0: SELECT cols[col:*] star from[a@1; b@2; c@3] joins where=b10(b10(b3(col:a.x,col:b.x)^1,"
       "b10(b3(col:c.y,col:a.y)^2,b5(col:c.z,i32:1))),b3(col:a.k,i32:5))"},
      {"SELECT * FROM a INNER JOIN b ON a.x = b.x RIGHT JOIN c cc ON cc.y <> a.y",
       "q0: SELECT cols[col:*] star from[c cc@3; a@1; b@2] joins "
       "where=b10(b3(col:a.x,col:b.x)^1,b4(col:cc.y,col:a.y)^3)"},
      {"SELECT * FROM a LEFT JOIN b ON NOT (a.x = b.x OR a.y = b.y)",
       "q0: SELECT cols[col:*] star from[a@1; b@2] joins where=u9(b11(b3(col:a.x,col:b.x)^2,"
       "b3(col:a.y,col:b.y)^2))"},
      // WHERE with extended predicates, parameters and sub-selects.
      {"SELECT a FROM t WHERE a LIKE 'x%' AND b IN (SELECT c FROM u) AND d = ?",
       "q0: SELECT cols[col:a] from[t@1] where=b10(p32(col:a,'x%'),b10(p34(col:b,sel),b3(col:d,?))) "
       "| q1: SELECT cols[col:c] from[u@1]"},
      // GROUP BY, HAVING, ORDER BY with numbers, names, directions and NOCASE.
      {"SELECT a, SUM(b) FROM t GROUP BY a, t.c, 2 HAVING SUM(b) > 10 "
       "ORDER BY 2 DESC, t.a ASCENDING, c DESCENDING NOCASE",
       "q0: SELECT cols[col:a; f23[t0](col:b) agg1] from[t@1] group[a; t.c; #2] "
       "having=b5(f23[t0](col:b),i32:10) order[#2 desc; t.a; c desc] nocase"},
      // Options, each in its fixed order.
      {"SELECT a FROM t TOP 5 WITH LOCKS LANGUAGE 'German (Standard)' SORT "
       "'German Phone Book Order' ENCRYPTED WITH 'pw' NOJOINOPTIMIZE",
       "q0: SELECT cols[col:a] from[t@1] top=5 locks lang=1031 sort=1 encrypted=pw nojoinoptimize"},
      {"SELECT a FROM t LANGUAGE \"ANSI Standard\" ENCRYPTED WITH ''",
       "q0: SELECT cols[col:a] from[t@1] lang=0 unencrypted="},
      // UNION chains: ORDER BY and TOP after the last part go to the first.
      {"SELECT a FROM t UNION SELECT b FROM u UNION ALL (SELECT c FROM v) ORDER BY 1 TOP 3;",
       "q0: SELECT cols[col:a] from[t@1] order[#1] top=3 union->q1 | "
       "q1: SELECT cols[col:b] from[u@1] union all->q2 | q2: SELECT cols[col:c] from[v@1]"},
      {"(SELECT a FROM t)", "q0: SELECT cols[col:a] from[t@1]"},
      // A bare OUTER is no alias; a FROM alias is never a clause keyword.
      {"SELECT a FROM t WHERE a = 1", "q0: SELECT cols[col:a] from[t@1] where=b3(col:a,i32:1)"},
      {"SELECT a FROM t GROUP BY a", "q0: SELECT cols[col:a] from[t@1] group[a]"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.sql);
    auto st = Prepared(c.sql);
    EXPECT_EQ(DescribeAll(*st), c.structure);
    EXPECT_EQ(st->StatementKind, skSelect);
  }
}

TEST_F(SelectGrammarTest, SourceTablesTakeTheirDirectoryAndCorrelation) {
  auto st = Prepared("SELECT * FROM Orders, \"D:\\Legacy\\Items.DAT\" i, MEMORY Temp");
  const auto& tables = st->MasterQuery->SourceTables;
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[0]->DirectoryPath, "C:\\Data\\");
  EXPECT_EQ(tables[0]->CorrelationName, "Orders");
  EXPECT_EQ(tables[1]->TableName, "Items");
  EXPECT_EQ(tables[1]->DirectoryPath, "D:\\Legacy\\");
  EXPECT_EQ(tables[1]->CorrelationName, "i");
  EXPECT_EQ(tables[2]->DirectoryPath, "Memory");
  // Setting the same reference again keeps a correlation name set in between.
  tables[0]->SetCorrelationName("o");
  tables[0]->SetTableName("Orders");
  EXPECT_EQ(tables[0]->CorrelationName, "o");
  tables[0]->SetTableName("Orders.DAT");
  EXPECT_EQ(tables[0]->TableName, "Orders");
}

TEST_F(SelectGrammarTest, StatementEndsAtItsSemicolonAndTheParserAtTheNextStatement) {
  auto st = Prepared("SELECT a FROM t; DELETE FROM t");
  EXPECT_TRUE(st->Parser->TokenIs("DELETE"));
  auto single = Prepared("SELECT a FROM t;");
  EXPECT_TRUE(single->Parser->TokenKindIs(tkEnd));
  // The statement's parameter list holds the "?" of the first statement in
  // text order; the clause name is back between clauses.
  auto params = Prepared("SELECT a FROM t WHERE a = ? AND b IN (SELECT c FROM u WHERE d = ?) AND e = ?");
  ASSERT_EQ(params->Params.size(), 3u);
  const TExpToken* where = params->MasterQuery->WhereCondition.get();
  EXPECT_EQ(params->Params[0], where->Left->Right);
  EXPECT_EQ(params->Params[1], params->Queries[1]->WhereCondition->Right);
  EXPECT_EQ(params->Params[2], where->Right->Right->Right);
  EXPECT_EQ(params->Parser->ClauseName, "SQL statement");
}

TEST_F(SelectGrammarTest, ResetKeepsOwnedListsAndRequestSettings) {
  auto st = Prepared("SELECT DISTINCT a FROM t ORDER BY a TOP 2");
  TDataQuery& q = *st->MasterQuery;
  q.SetRequestLive(true);
  q.MaxRowCount = 7;
  q.Reset();
  EXPECT_TRUE(q.RequestLive());
  EXPECT_EQ(q.MaxRowCount, 7);
  EXPECT_EQ(q.ResultFields.size(), 1u);
  EXPECT_EQ(q.OrderByList.size(), 1u);
  EXPECT_FALSE(q.Distinct);
  EXPECT_FALSE(q.HasOrderBy);
  EXPECT_EQ(q.TopCount, -1);
  EXPECT_EQ(q.StatementKind, skUnknown);
}

}  // namespace
}  // namespace korvax::sql::testing
