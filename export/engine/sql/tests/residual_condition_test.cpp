// WHERE conditions evaluated row by row on the table's record (compiled
// once) give the rows the general evaluator gives: each condition beside
// the same condition joined with one the compiled form does not take.
// LIKE over Chinese texts scattered by a hash gives the rows of a matcher
// of the test's own, in SELECT, joins, UPDATE and DELETE.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/library/tests/like_oracle.h"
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

// Names from a hash of the row (code page 936 over all of GBK, with ASCII
// bytes that are also trail bytes, '%' and '_'), NULLs and empty texts;
// every pattern's rows against the oracle over the names as stored.
TEST_F(ExecutionTest, LikeOverScatteredChineseRowsGivesTheOracleRows) {
  Run("CREATE TABLE Zh (Id INT, Name CHAR(12), Hits INT)");
  Run("CREATE TABLE Half (Id INT)");
  std::vector<std::string> texts;
  for (int i = 1; i <= 240; ++i) {
    std::string name = korvax::testing::OracleGbkText(static_cast<std::uint64_t>(i) * 7919);
    // A lead byte of its own at the end would take the closing quote.
    const std::vector<std::string> chars = korvax::testing::OracleCharacters(name, true);
    if (!chars.empty() && chars.back().size() == 1 && static_cast<std::uint8_t>(chars.back()[0]) >= 0x81)
      name.pop_back();
    texts.push_back(name);
    const std::string value = i % 17 == 0 ? "NULL" : "'" + name + "'";
    Run("INSERT INTO Zh VALUES (" + std::to_string(i) + ", " + value + ", 0)");
    if (i % 2 == 0) Run("INSERT INTO Half VALUES (" + std::to_string(i) + ")");
  }
  // The names as stored (an empty text reads as NULL).
  std::vector<std::pair<int, std::string>> stored;
  for (const auto& row : Query("SELECT Id, Name FROM Zh")) stored.emplace_back(std::stoi(row[0]), row[1]);
  ASSERT_EQ(stored.size(), 240u);

  std::vector<std::string> patterns = {"",       "%",    "%%",     "_",          "A",          "@",
                                       "%A%",    "%@%",  "%a%",    "A%",         "%A",         "%_%",
                                       "_A%",    "%A_",  "%!",     "!%",         "\x81!%",     "%\xB0\x61%",
                                       "\xB0\x61%", "%\xB0_", "%%a%%", "a%", "%\x81%", "\xB0\x41%"};
  for (std::size_t k = 0; k < texts.size() && patterns.size() < 90; k += 5) {
    const std::vector<std::string> chars = korvax::testing::OracleCharacters(texts[k], true);
    if (chars.size() < 2) continue;
    const std::string run = chars[0] + chars[1], inner = chars[chars.size() / 2];
    patterns.insert(patterns.end(), {run + "%", "%" + inner + "%", "%" + chars.back(), "_" + inner + "%"});
  }
  const auto sorted = [](const Rows& rows) {
    std::vector<int> ids;
    for (const auto& row : rows) ids.push_back(std::stoi(row[0]));
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  std::vector<int> hits(241, 0);
  for (std::size_t n = 0; n < patterns.size(); ++n) {
    const std::string& p = patterns[n];
    SCOPED_TRACE("LIKE '" + p + "'");
    std::vector<int> like, notLike, half;
    for (const auto& [id, name] : stored) {
      const bool match = name != "NULL" && korvax::testing::OracleLike(name, p, true);
      (match ? like : notLike).push_back(id);
      if (match && id % 2 == 0) half.push_back(id);
    }
    std::sort(like.begin(), like.end());
    std::sort(notLike.begin(), notLike.end());
    std::sort(half.begin(), half.end());
    EXPECT_EQ(sorted(Query("SELECT Id FROM Zh WHERE Name LIKE '" + p + "'")), like);
    EXPECT_EQ(sorted(Query("SELECT Id FROM Zh WHERE Name NOT LIKE '" + p + "'")), notLike);
    EXPECT_EQ(sorted(Query("SELECT Id FROM Zh WHERE Name LIKE '" + p + "' AND UPPER(Name) = UPPER(Name)")), like);
    EXPECT_EQ(sorted(Query("SELECT Zh.Id FROM Zh, Half WHERE Zh.Id = Half.Id AND Zh.Name LIKE '" + p + "'")), half);
    if (n % 3 == 0) {
      Run("UPDATE Zh SET Hits = Hits + 1 WHERE Name LIKE '" + p + "'");
      for (int id : like) ++hits[static_cast<std::size_t>(id)];
    }
  }
  for (const auto& row : Query("SELECT Id, Hits FROM Zh"))
    EXPECT_EQ(std::stoi(row[1]), hits[static_cast<std::size_t>(std::stoi(row[0]))]) << "Id " << row[0];
  // DELETE leaves the rows that do not match.
  const std::string gone = "%a%";
  std::vector<int> kept;
  for (const auto& [id, name] : stored)
    if (name == "NULL" || !korvax::testing::OracleLike(name, gone, true)) kept.push_back(id);
  Run("DELETE FROM Zh WHERE Name LIKE '" + gone + "'");
  EXPECT_EQ(sorted(Query("SELECT Id FROM Zh")), kept);
}

}  // namespace
}  // namespace korvax::sql::testing
