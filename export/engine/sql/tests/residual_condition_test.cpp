// WHERE conditions evaluated row by row on the table's record (compiled
// once) give the rows the general evaluator gives: each condition beside
// the same condition joined with one the compiled form does not take.
#include <string>

#include "execution_support.h"

namespace korvax::sql::testing {
namespace {

class ResidualConditionTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    try {
      Run("CREATE TABLE T (Id INT, G CHAR(8), V INT, S SMALLINT, F MONEY)");
    } catch (const std::exception& e) {
      FAIL() << "create: " << e.what();
    }
    const char* texts[] = {"'a'", "'ab'", "'b'", "'B'", "'abcdefgh'", "NULL", "'a b'"};
    const char* floats[] = {"0.5", "-1.25", "3", "NULL", "2.5"};
    for (int i = 1; i <= 60; ++i) {
      const std::string v = i % 7 == 0 ? "NULL" : std::to_string((i * 37) % 23 - 8);
      const std::string s = i % 9 == 0 ? "NULL" : std::to_string((i * 11) % 7 - 3);
      const std::string sql = "INSERT INTO T VALUES (" + std::to_string(i) + ", " + texts[(i * 5) % 7] + ", " + v +
                              ", " + s + ", " + floats[(i * 3) % 5] + ")";
      try {
        Run(sql);
      } catch (const std::exception& e) {
        FAIL() << sql << ": " << e.what();
      }
    }
  }
};

TEST_F(ResidualConditionTest, CompiledWhereGivesTheGeneralRows) {
  const char* conditions[] = {
      "V > 3",
      "V = S",
      "V < S OR G = 'ab'",
      "NOT (V >= 0) AND S <> 1",
      "G > 'a'",
      "G <= 'B'",
      "G = 'ab*'",
      "G LIKE 'a%'",
      "G LIKE '%b'",
      "G NOT LIKE 'a_'",
      "V IS NULL OR G IS NULL",
      "S IS NOT NULL AND F IS NULL",
      "V IN (1, 2, -3, 14)",
      "V NOT IN (0, 1)",
      "V BETWEEN -2 AND 5",
      "G BETWEEN 'a' AND 'b'",
      "F > 1",
      "F <= V",
      "S > 0.5",
      "F BETWEEN -1 AND 2.5",
      "V > 100",
  };
  for (const char* c : conditions) {
    SCOPED_TRACE(c);
    const Rows general = Query(std::string("SELECT Id FROM T WHERE (") + c + ") AND UPPER(G) = UPPER(G)");
    EXPECT_EQ(statement->MasterQuery->ResidualCompiled, nullptr);
    const Rows compiled = Query(std::string("SELECT Id FROM T WHERE ") + c);
    EXPECT_NE(statement->MasterQuery->ResidualCompiled, nullptr);
    EXPECT_EQ(compiled, general);
  }
}

}  // namespace
}  // namespace korvax::sql::testing
