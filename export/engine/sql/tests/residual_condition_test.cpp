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
      Run("CREATE TABLE T (Id INT, G CHAR(8), V INT, S SMALLINT, F MONEY, L LARGEINT, W WORD, D DATE, H TIME)");
    } catch (const std::exception& e) {
      FAIL() << "create: " << e.what();
    }
    const char* texts[] = {"'a'", "'ab'", "'b'", "'B'", "'abcdefgh'", "NULL", "'a b'"};
    const char* floats[] = {"0.5", "-1.25", "3", "NULL", "2.5"};
    // Each integer kind at its ends, beside dates and times.
    const char* larges[] = {"-9223372036854775807 - 1", "9223372036854775807", "0", "NULL", "-3", "5"};
    const char* words[] = {"0", "65535", "NULL", "7", "32768"};
    const char* dates[] = {"'2018-11-02'", "'0001-01-01'", "NULL", "'2018-11-03'", "'9999-12-31'"};
    const char* times[] = {"'12:34:56'", "'00:00:00'", "'23:59:59'", "NULL"};
    for (int i = 1; i <= 60; ++i) {
      const std::string v = i % 7 == 0 ? "NULL" : std::to_string((i * 37) % 23 - 8);
      const std::string s = i % 9 == 0    ? "NULL"
                            : i % 11 == 0 ? "-32768"
                            : i % 13 == 0 ? "32767"
                                          : std::to_string((i * 11) % 7 - 3);
      const std::string sql = "INSERT INTO T VALUES (" + std::to_string(i) + ", " + texts[(i * 5) % 7] + ", " + v +
                              ", " + s + ", " + floats[(i * 3) % 5] + ", " + larges[i % 6] + ", " + words[i % 5] +
                              ", " + dates[(i * 3) % 5] + ", " + times[i % 4] + ")";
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
      // A field against a constant on either side, at the ends of each
      // integer kind, and dates and times.
      "3 < V",
      "-2 >= S",
      "5 = V",
      "0 <> S",
      "V <> 3",
      "V > 2147483647",
      "V >= -2147483647 - 1",
      "V < -2147483647 - 1",
      "S > 32767",
      "S <= -32768",
      "-32768 < S",
      "L < -9223372036854775807 - 1",
      "L <= -9223372036854775807 - 1",
      "L > 9223372036854775807",
      "L >= 9223372036854775807",
      "9223372036854775807 > L",
      "L = 5 OR L = -3",
      "L <> 0",
      "W > 32767",
      "W < 1",
      "65535 = W",
      "W <> 7",
      "D = '2018-11-02'",
      "D > '2018-11-02'",
      "'2018-11-03' <= D",
      "D <> '0001-01-01'",
      "H < '12:34:56'",
      "'00:00:00' = H",
      "H >= '23:59:59'",
      "D IN ('2018-11-03', '9999-12-31')",
      "L BETWEEN -3 AND 9223372036854775807",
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
