// A point lookup on a table its directory kept parked: right after a retake
// that found the files unchanged, the open reads nothing the table holds
// already, and whatever another process changes, while the table is parked,
// between the prepare and the execution or after the execution before the
// park, the rows are the ones a fresh open would give.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/sql/cursor_filter_services.h"
#include "engine/sql/cursor_record_services.h"
#include "execution_support.h"

namespace korvax::sql::testing {
namespace {

class ParkedLookupTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    SetRecordServices(&TableCursorRecordServices());
    SetCursorFilterServices(&TableCursorFilterServices());
  }
  // Table name made with 20 rows (Id i, K 10 i, Name "n" i) and an index on K.
  void MakeTable() {
    Run("CREATE TABLE " + name + " (Id INT, K INT, Name CHAR(10))");
    for (int i = 1; i <= 20; ++i)
      Run("INSERT INTO " + name + " VALUES (" + std::to_string(i) + ", " + std::to_string(i * 10) + ", 'n" +
          std::to_string(i) + "')");
    Run("CREATE INDEX TK ON " + name + " (K)");
    statement.reset();
  }
  // A file changed within the last tenth of a second is not parked.
  static void AgeFiles() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }
  std::string Lookup(int k) const { return "SELECT Id, K, Name FROM " + name + " WHERE K = " + std::to_string(k); }
  TDataTable* Parked() const {
    for (const auto& t : dir->ParkedTables())
      if (t->TableName() == name) return t.get();
    return nullptr;
  }
  // Parks the table with its files aged, after a lookup that takes it back
  // from the park once already: the next open is a retake of unchanged
  // files after an open that wrote nothing.
  void ParkAged() {
    AgeFiles();
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(Show(Query(Lookup(10))), "1,10,n1");
      statement.reset();
      ASSERT_NE(Parked(), nullptr);
    }
  }
  std::string name;
};

enum class When { WhileParked, BetweenPrepareAndExecute, AfterExecuteBeforePark };

TEST_F(ParkedLookupTest, AnotherProcesssChangesAreInTheRowsWheneverTheyAreMade) {
  struct Case {
    const char* change;  // {} the table name
    int k;
    const char* rows;
    // Needs the table to itself: made only while the table is parked (a
    // forked process shares this one's open file descriptions, and so its
    // share locks, while the table is open here).
    bool structural;
  };
  const Case cases[] = {
      {"UPDATE {} SET Name = 'x' WHERE K = 50", 50, "5,50,x", false},
      {"DELETE FROM {} WHERE K = 60", 60, "", false},
      {"INSERT INTO {} VALUES (99, 990, 'new')", 990, "99,990,new", false},
      {"UPDATE {} SET K = 75 WHERE K = 70", 75, "7,75,n7", false},
      {"CREATE INDEX ByName ON {} (Name)", 80, "8,80,n8", true},
  };
  int round = 0;
  for (const When when : {When::WhileParked, When::BetweenPrepareAndExecute, When::AfterExecuteBeforePark}) {
    for (const Case& c : cases) {
      name = "T" + std::to_string(++round);
      std::string change = c.change;
      change.replace(change.find("{}"), 2, name);
      SCOPED_TRACE(std::to_string(static_cast<int>(when)) + ": " + change);
      if (c.structural && when != When::WhileParked) continue;
      MakeTable();
      ParkAged();
      if (when == When::WhileParked) {
        ASSERT_EQ(RunInAnotherProcess({change}), 0);
        EXPECT_EQ(Show(Query(Lookup(c.k))), c.rows);
      } else {
        TDataTable* parked = Parked();
        ASSERT_NE(parked, nullptr);
        const std::uint64_t checks = parked->HeaderChecks();
        statement = std::make_unique<TQueryStatement>(dir);
        statement->Prepare(Lookup(c.k));
        TDataTable* table = statement->MasterQuery->SourceTables.front()->Cursor()->Table();
        ASSERT_EQ(table, parked);
        // The retake left nothing for the open to read.
        EXPECT_EQ(table->HeaderChecks(), checks);
        EXPECT_FALSE(table->ReadLocked());
        EXPECT_FALSE(table->ReadLockedForRead());
        const bool afterExecute = when == When::AfterExecuteBeforePark;
        if (!afterExecute) {
          ASSERT_EQ(RunInAnotherProcess({change}), 0);
        }
        TDataCursor* result = nullptr;
        statement->Execute(result, 0, true, nullptr, 0, nullptr);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(table->HeaderChecks() - checks, 1u);
        const std::string unchanged = c.structural || afterExecute
                                          ? (c.k == 990 || c.k == 75 ? "" : std::to_string(c.k / 10) + "," +
                                                                                 std::to_string(c.k) + ",n" +
                                                                                 std::to_string(c.k / 10))
                                          : c.rows;
        EXPECT_EQ(Show(ReadRows(*result)), unchanged);
        if (afterExecute) {
          ASSERT_EQ(RunInAnotherProcess({change}), 0);
        }
        statement.reset();
        if (!c.structural) {
          EXPECT_EQ(Show(Query(Lookup(c.k))), c.rows);
        }
      }
      statement.reset();
      // The lookups after it, through the park and after it again, agree.
      for (int again = 0; again < 3; ++again) {
        if (again == 1) AgeFiles();
        EXPECT_EQ(Show(Query(Lookup(c.k))), c.rows);
        statement.reset();
      }
      EXPECT_EQ(Show(Query(Lookup(200))), "20,200,n20");
      statement.reset();
    }
  }
}

}  // namespace
}  // namespace korvax::sql::testing
