// Statements over the table engine's own record operations at the edges of
// what they take: long flat expressions, memos emptied by every path, values
// a restructure cannot convert, and the messages of definitions.
#include <filesystem>
#include <string>
#include <vector>

#include "engine/sql/cursor_filter_services.h"
#include "engine/sql/cursor_record_services.h"
#include "execution_support.h"

namespace korvax::sql::testing {
namespace {

class EngineMendsTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    SetRecordServices(&TableCursorRecordServices());
    SetCursorFilterServices(&TableCursorFilterServices());
  }
  std::string Message(const std::string& sql) {
    std::string message;
    EXPECT_EQ(Fails(sql, &message), 11949) << sql.substr(0, 80);
    return message;
  }
};

std::string Chain(const std::string& first, const std::string& op, int terms,
                  const std::string& (*term)(int, std::string&)) {
  std::string s = first;
  std::string buffer;
  for (int i = 1; i < terms; ++i) s += op + term(i, buffer);
  return s;
}

const std::string& One(int, std::string& b) { return b = "1"; }
const std::string& Text(int, std::string& b) { return b = "S"; }
const std::string& IdIs(int i, std::string& b) { return b = "Id = " + std::to_string(i); }

// A flat chain of operators is as deep a tree as the same count of nested
// parentheses: within the nesting limit it runs, beyond it the statement is
// refused before any walk over the tree, in whichever clause it stands.
TEST_F(EngineMendsTest, LongFlatExpressionsRunOrAreRefusedWithoutACrash) {
  Run("CREATE TABLE D (Id INT, S CHAR(2))");
  for (int i = 0; i < 3; ++i) Run("INSERT INTO D VALUES (" + std::to_string(i) + ", 'x')");
  EXPECT_EQ(Show(Query("SELECT " + Chain("1", "+", 150, One) + " FROM D WHERE Id = 0")), "150");
  EXPECT_EQ(Show(Query("SELECT LENGTH(" + Chain("S", "||", 150, Text) + ") FROM D WHERE Id = 0")), "150");
  EXPECT_EQ(Show(Query("SELECT Id FROM D WHERE " + Chain("Id = 0", " OR ", 150, IdIs))), "0 | 1 | 2");
  EXPECT_EQ(Show(Query("SELECT Id FROM D WHERE " + Chain("Id >= 0", " AND ", 150, IdIs) + " OR Id = 2")),
            "2");
  const struct {
    std::string sql;
    const char* clause;
  } refused[] = {
      {"SELECT " + Chain("1", "+", 100000, One) + " FROM D", "source column"},
      {"SELECT " + Chain("S", "||", 100000, Text) + " FROM D", "source column"},
      {"SELECT Id FROM D WHERE " + Chain("Id = 0", " OR ", 100000, IdIs), "WHERE or JOIN clause"},
      {"SELECT Id FROM D WHERE " + Chain("Id >= 0", " AND ", 100000, IdIs), "WHERE or JOIN clause"},
      {"SELECT " + Chain("2", "*", 100000, One) + " FROM D", "source column"},
      {"UPDATE D SET Id = " + Chain("1", "-", 100000, One), "value expression"},
      {"INSERT INTO D (Id) VALUES (" + Chain("1", "+", 100000, One) + ")", "value expression"},
      {"SELECT Id FROM D WHERE Id IN (SELECT Id FROM D WHERE " + Chain("Id = 0", " OR ", 100000, IdIs) + ")",
       "WHERE or JOIN clause"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.clause);
    const std::string message = Message(c.sql);
    EXPECT_NE(message.find("Expression nested too deeply in " + std::string(c.clause)), std::string::npos)
        << message;
  }
  EXPECT_EQ(Show(Query("SELECT COUNT(Id) FROM D")), "3");
}

}  // namespace
}  // namespace korvax::sql::testing
