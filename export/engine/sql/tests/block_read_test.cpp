// A SELECT over one local table reads its records a block at a time where
// every row is read from its record alone: the same rows, order and changes
// seen as reading them one by one.

#include <map>
#include <string>
#include <vector>

#include "engine/sql/cursor_filter_services.h"
#include "engine/sql/cursor_record_services.h"
#include "execution_support.h"

namespace korvax::sql::testing {
namespace {

// More than four blocks of records.
constexpr std::int32_t kRows = 9000;

class BlockReadTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    SetRecordServices(&TableCursorRecordServices());
    SetCursorFilterServices(&TableCursorFilterServices());
    Run("CREATE TABLE Data (Id INT, Grp INT, Name CHAR(10))");
    {
      TDataCursor c(*dir);
      c.SetTableName("Data");
      c.Open();
      BulkAppend(c, kRows, 7);
      c.Close();
    }
    // Deleted records: scattered, and a run over the end of the first block.
    Run("DELETE FROM Data WHERE Id IN (1, 2, 64, 65, 4000, 8999) OR (Id > 2150 AND Id < 2250)");
    Run("CREATE TABLE Small (Id INT, Grp INT, Name CHAR(10))");
    for (int i = 1; i <= 9; ++i)
      Run("INSERT INTO Small VALUES (" + std::to_string(i) + ", " + std::to_string(i % 3) + ", 's" + std::to_string(i) +
          "')");
    Run("DELETE FROM Small WHERE Id = 4");
  }
  // The engine's filters on the cursor, or none answering a condition (the
  // WHERE is then read on each row).
  void UseCursorFilters(bool on) { SetCursorFilterServices(on ? &TableCursorFilterServices() : &filters); }
  std::int64_t BlocksOfLastQuery() { return statement->MasterQuery->SourceTables.front()->BlocksRead; }
};

TEST_F(BlockReadTest, BlocksGiveTheRowsOfTheRecordByRecordScan) {
  struct Case {
    const char* sql;
    bool blocks;  // whether the scan may read blocks
  };
  const Case cases[] = {
      {"SELECT Id, Name FROM Data WHERE Grp = 3 OR Id < 100", true},
      {"SELECT Id FROM Data WHERE Grp = 8 OR Id < 0", true},
      {"SELECT Id FROM Data WHERE Grp = 8", true},
      {"SELECT Id, Grp FROM Data WHERE (Id > 2140 AND Id < 2260) OR Grp = 9", true},
      {"SELECT * FROM Data", true},
      {"SELECT Grp, COUNT(*), SUM(Id), MIN(Id) FROM Data WHERE Id > 100 OR Grp = 1 GROUP BY Grp", true},
      {"SELECT Id, Grp FROM Data WHERE Grp = 2 OR Id < 20 ORDER BY Grp, Id DESC", true},
      {"SELECT Id FROM Data WHERE Grp = 5 OR Id = 3 ORDER BY Id DESC TOP 4", true},
      {"SELECT COUNT(*), MAX(Id), SUM(Grp) FROM Data WHERE Grp = 4 OR Id < 10", true},
      {"SELECT DISTINCT Grp FROM Data WHERE Id < 5000 OR Grp = 0", true},
      {"SELECT Id, Name FROM Small WHERE Grp = 1 OR Id < 3", true},
      {"SELECT Id FROM Data WHERE Grp = 1 AND Id > 8980", true},
      // The rows stop before the records do: read one by one.
      {"SELECT Id FROM Data WHERE Grp = 5 OR Id = 3 TOP 4", false},
      // A computed column may read more than the record.
      {"SELECT Id, Id * 2 FROM Data WHERE Grp = 6 OR Id < 5", false},
      // Two tables.
      {"SELECT Data.Id, Small.Name FROM Data JOIN Small ON Data.Id = Small.Id", false},
  };
  for (const bool cursorFilters : {true, false}) {
    UseCursorFilters(cursorFilters);
    for (const std::int32_t cacheBytes : {session->RecordCacheBytes(), 2048}) {
      session->SetRecordCacheBytes(cacheBytes);
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sql) + " with a cache of " + std::to_string(cacheBytes) + " bytes" +
                     (cursorFilters ? "" : ", no cursor filters"));
        const std::string blocks = Show(Query(c.sql));
        EXPECT_EQ(BlocksOfLastQuery() > 0, c.blocks);
        SetBlockReads(false);
        const std::string single = Show(Query(c.sql));
        EXPECT_EQ(BlocksOfLastQuery(), 0);
        SetBlockReads(true);
        EXPECT_EQ(blocks, single);
      }
    }
  }
  UseCursorFilters(true);
  // A few spelt out: deleted records stay out, rows come in record order.
  EXPECT_EQ(Show(Query("SELECT Id FROM Data WHERE Grp = 8")), "");
  EXPECT_EQ(Show(Query("SELECT Id FROM Data WHERE Grp = 1 AND Id > 8980")), "8982 | 8989 | 8996");
  EXPECT_EQ(Show(Query("SELECT Id FROM Data WHERE (Id > 2140 AND Id < 2260) AND Grp = 0")), "2142 | 2149 | 2254");
  EXPECT_EQ(Show(Query("SELECT COUNT(*) FROM Data WHERE Grp = 3 OR Id < 0")), "1271");
  EXPECT_EQ(Show(Query("SELECT Id, Name FROM Small WHERE Grp = 1 OR Id < 3")), "1,s1 | 2,s2 | 7,s7");
}

TEST_F(BlockReadTest, LiveResultsAndBlobColumnsReadRecordByRecord) {
  Run("CREATE TABLE Notes (Id INT, Note MEMO)");
  for (int i = 1; i <= 6; ++i)
    Run("INSERT INTO Notes VALUES (" + std::to_string(i) + ", 'note " + std::to_string(i) + "')");
  EXPECT_EQ(Show(Query("SELECT Id, Note FROM Notes WHERE Id > 4 OR Id = 2")), "2,note 2 | 5,note 5 | 6,note 6");
  EXPECT_EQ(BlocksOfLastQuery(), 0);
  TDataCursor* live = Run("SELECT Id, Grp FROM Data WHERE Grp = 3 OR Id < 10", true);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(BlocksOfLastQuery(), 0);
  const std::string liveRows = Show(ReadRows(*live));
  EXPECT_EQ(liveRows, Show(Query("SELECT Id, Grp FROM Data WHERE Grp = 3 OR Id < 10")));
  EXPECT_GT(BlocksOfLastQuery(), 0);
}

// Another process's change between two statements is in the second one's
// rows, read in blocks.
TEST_F(BlockReadTest, AnotherProcesssChangeIsSeenByTheNextStatement) {
  const std::string sql = "SELECT Id FROM Data WHERE Grp = 1 AND (Id < 30 OR Id > 100000)";
  EXPECT_EQ(Show(Query(sql)), "8 | 15 | 22 | 29");
  EXPECT_GT(BlocksOfLastQuery(), 0);
  ASSERT_EQ(RunInAnotherProcess({"INSERT INTO Data VALUES (100001, 1, 'new')", "DELETE FROM Data WHERE Id = 15"}),
            0);
  EXPECT_EQ(Show(Query(sql)), "8 | 22 | 29 | 100001");
  EXPECT_GT(BlocksOfLastQuery(), 0);
  SetBlockReads(false);
  EXPECT_EQ(Show(Query(sql)), "8 | 22 | 29 | 100001");
  SetBlockReads(true);
}

// A walk's blocks hold no more than the rows the cursor still counts: key
// ranges of every size around the block bounds give the rows of the walk
// record by record, each one once, with the deleted record 4000 left out.
TEST_F(BlockReadTest, KeyRangesOfEverySizeAroundTheBlockBounds) {
  for (const bool indexed : {false, true}) {
    if (indexed) Run("CREATE INDEX ById ON Data (Id)");
    for (const int n : {1, 2, 3, 100, 155, 156, 157, 158, 159, 1000, 1001, 2519, 2520, 2521, 2522, 3900}) {
      const std::string sql =
          "SELECT Id, Name FROM Data WHERE Id >= 3000 AND Id < " + std::to_string(3000 + n);
      SCOPED_TRACE(sql + (indexed ? " on an index" : ""));
      const Rows blocks = Query(sql);
      EXPECT_GT(BlocksOfLastQuery(), 0);
      EXPECT_EQ(blocks.size(), static_cast<std::size_t>(3000 + n > 4000 ? n - 1 : n));
      SetBlockReads(false);
      const Rows single = Query(sql);
      SetBlockReads(true);
      EXPECT_EQ(Show(blocks), Show(single));
    }
  }
}

// Point lookups on an indexed key, statement after statement, on tables of
// different sizes (a cursor's bitmaps are reused by the next one's) and
// between changes another process makes: each one's rows are those the
// WHERE gives read on every row.
TEST_F(BlockReadTest, PointLookupsSeeEachTablesRecordsAndEveryChange) {
  Run("CREATE INDEX ById ON Data (Id)");
  Run("CREATE TABLE Whole (Id INT, Grp INT, Name CHAR(10))");
  for (int i = 1; i <= 40; ++i)
    Run("INSERT INTO Whole VALUES (" + std::to_string(i) + ", " + std::to_string(i % 4) + ", 'w" +
        std::to_string(i) + "')");
  Run("CREATE INDEX ByWholeId ON Whole (Id)");
  Run("CREATE INDEX BySmallId ON Small (Id)");
  struct Lookup {
    const char* table;
    int id;
  };
  const Lookup lookups[] = {{"Data", 3},  {"Small", 4},  {"Data", 2200}, {"Whole", 40}, {"Small", 5},
                            {"Data", 64}, {"Whole", 1},  {"Data", 8998}, {"Small", 9},  {"Whole", 17},
                            {"Data", 1},  {"Whole", 41}, {"Data", 100001}};
  const auto sql = [](const Lookup& l) {
    return std::string("SELECT Id, Grp, Name FROM ") + l.table + " WHERE Id = " + std::to_string(l.id);
  };
  const auto checkAll = [&](const char* when) {
    for (const Lookup& l : lookups) {
      SCOPED_TRACE(sql(l) + " " + when);
      UseCursorFilters(false);
      const std::string expected = Show(Query(sql(l)));
      UseCursorFilters(true);
      EXPECT_EQ(Show(Query(sql(l))), expected);
      // Twice in a row: the second statement's cursor takes the first one's
      // bitmaps.
      EXPECT_EQ(Show(Query(sql(l))), expected);
    }
  };
  checkAll("at first");
  EXPECT_EQ(Show(Query("SELECT Id, Name FROM Small WHERE Id = 5")), "5,s5");
  EXPECT_EQ(Show(Query("SELECT Id FROM Small WHERE Id = 4")), "");
  EXPECT_EQ(Show(Query("SELECT Id, Name FROM Whole WHERE Id = 17")), "17,w17");

  // A cursor left open holds none of the locks its open took: the other
  // process's changes go through.
  TDataCursor held(*dir);
  held.SetTableName("Whole");
  held.Open();
  ASSERT_EQ(RunInAnotherProcess({"DELETE FROM Whole WHERE Id = 17", "DELETE FROM Small WHERE Id = 5",
                                 "INSERT INTO Small VALUES (4, 1, 'again')", "INSERT INTO Data VALUES (100001, 1, 'new')",
                                 "DELETE FROM Data WHERE Id = 8998"}),
            0);
  held.Close();
  EXPECT_EQ(Show(Query("SELECT Id FROM Whole WHERE Id = 17")), "");
  EXPECT_EQ(Show(Query("SELECT Id, Name FROM Whole WHERE Id = 16")), "16,w16");
  EXPECT_EQ(Show(Query("SELECT Id FROM Small WHERE Id = 5")), "");
  EXPECT_EQ(Show(Query("SELECT Id, Name FROM Small WHERE Id = 4")), "4,again");
  EXPECT_EQ(Show(Query("SELECT Id, Name FROM Data WHERE Id = 100001")), "100001,new");
  EXPECT_EQ(Show(Query("SELECT Id FROM Data WHERE Id = 8998")), "");
  checkAll("after another process's changes");
}

// A point lookup's execution looks at the table's headers once, under the
// read lock its refresh takes and its WHERE's index and record reads use,
// and holds that lock no longer than the execution: another process's
// change made after the prepare is in the rows, and one made after the
// execution goes through at once and is seen by the next.
TEST_F(BlockReadTest, APointLookupLooksAtTheHeadersOnceUnderALockItGivesUp) {
  Run("CREATE INDEX ById ON Data (Id)");
  struct Lookup {
    int id;
    // Run by another process between the prepare and the execution: its
    // index pages are then read from disk again.
    const char* change;
    const char* rows;
  };
  const Lookup lookups[] = {
      {5, "DELETE FROM Data WHERE Id = 6", "5,5"},
      {100005, "INSERT INTO Data VALUES (100005, 1, 'new')", "100005,1"},
      {6, "UPDATE Data SET Grp = 0 WHERE Id = 7", ""},
      {7, "INSERT INTO Data VALUES (100006, 1, 'new')", "7,0"},
  };
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.id);
    statement = std::make_unique<TQueryStatement>(dir);
    statement->Prepare("SELECT Id, Grp FROM Data WHERE Id = " + std::to_string(l.id));
    TDataTable* table = statement->MasterQuery->SourceTables.front()->Cursor()->Table();
    ASSERT_NE(table, nullptr);
    EXPECT_FALSE(table->ReadLocked());
    ASSERT_EQ(RunInAnotherProcess({l.change}), 0);
    const std::uint64_t checks = table->HeaderChecks();
    TDataCursor* result = nullptr;
    statement->Execute(result, 0, true, nullptr, 0, nullptr);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(table->HeaderChecks() - checks, 1u);
    EXPECT_FALSE(table->ReadLocked());
    EXPECT_FALSE(table->ReadLockedForRead());
    EXPECT_EQ(Show(ReadRows(*result)), l.rows);
  }
}

// Point lookups that come back to the blocks of earlier ones, between
// changes made by this process and by another one (whose changes make the
// next statement drop what it had cached), with the table fitting the
// record cache and larger than it: every lookup gives the rows as they now
// are.
TEST_F(BlockReadTest, LookupsBackInTheSameBlocksSeeEveryChange) {
  Run("CREATE INDEX ById ON Data (Id)");
  for (const std::int32_t cacheBytes : {session->RecordCacheBytes(), 2048}) {
    SCOPED_TRACE(cacheBytes);
    session->SetRecordCacheBytes(cacheBytes);
    // What a lookup of each touched Id must give.
    std::map<int, std::string> rows;
    const auto expect = [&](int id) {
      const auto it = rows.find(id);
      return it != rows.end() ? it->second : std::to_string(id) + "," + std::to_string(id % 7);
    };
    const auto lookUp = [&](int id) {
      SCOPED_TRACE(id);
      EXPECT_EQ(Show(Query("SELECT Id, Grp FROM Data WHERE Id = " + std::to_string(id))), expect(id));
    };
    // Ids of three blocks, the first few again and again.
    const int ids[] = {300, 301, 310, 5000, 302, 300, 8000, 5003, 311, 301, 8001, 300};
    int step = 0;
    for (const int id : ids) {
      ++step;
      lookUp(id);
      lookUp(id + 1);
      const std::string grp = std::to_string(100 + step + (cacheBytes == 2048 ? 50 : 0));
      const std::string where = " WHERE Id = " + std::to_string(id);
      switch (step % 4) {
        case 0:  // this process
          Run("UPDATE Data SET Grp = " + grp + where);
          rows[id] = std::to_string(id) + "," + grp;
          break;
        case 1:  // another process
          ASSERT_EQ(RunInAnotherProcess({"UPDATE Data SET Grp = " + grp + where}), 0);
          rows[id] = std::to_string(id) + "," + grp;
          break;
        case 2:  // another process deletes and inserts a row in the block
          ASSERT_EQ(RunInAnotherProcess({"DELETE FROM Data" + where, "INSERT INTO Data VALUES (" +
                                                                         std::to_string(id) + ", " + grp + ", 'x')"}),
                    0);
          rows[id] = std::to_string(id) + "," + grp;
          break;
        default:  // nothing changes: the same block read again
          break;
      }
      lookUp(id);
      lookUp(id - 1);
    }
    for (const auto& [id, row] : rows) lookUp(id);
    // Back to the stored rows for the next cache size.
    for (const auto& [id, row] : rows)
      Run("UPDATE Data SET Grp = " + std::to_string(id % 7) + " WHERE Id = " + std::to_string(id));
  }
}

}  // namespace
}  // namespace korvax::sql::testing
