// Execution of statements over tables made by the engine's own SQL:
// canned SELECT results with grouping, aggregates, DISTINCT, ORDER BY, TOP
// and UNION; live results; INSERT, UPDATE and DELETE with their counts,
// transactions and progress; the definition statements and their errors.
#include "execution_support.h"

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
