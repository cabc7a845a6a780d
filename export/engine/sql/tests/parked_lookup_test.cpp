// A point lookup on a table its directory kept parked: right after a retake
// that found the files unchanged, the open reads nothing the table holds
// already, and whatever another process changes, while the table is parked,
// between the prepare and the execution or after the execution before the
// park, the rows are the ones a fresh open would give.  The same holds for a
// table parked right after its files changed, under a watch of them.

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/sql/cursor_filter_services.h"
#include "engine/sql/cursor_record_services.h"
#include "execution_support.h"
#include "platform/codepage.h"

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
  // Parks the table with its files aged (or, not settled, right after they
  // were written, under a watch of them), after a lookup that takes it back
  // from the park once already: the next open is a retake of unchanged
  // files after an open that wrote nothing.
  void ParkAged(bool settled = true) {
    if (settled) AgeFiles();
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
    // What K = 200 finds after it.
    const char* rows200 = "20,200,n20";
  };
  const Case cases[] = {
      {"UPDATE {} SET Name = 'x' WHERE K = 50", 50, "5,50,x", false},
      {"DELETE FROM {} WHERE K = 60", 60, "", false},
      {"INSERT INTO {} VALUES (99, 990, 'new')", 990, "99,990,new", false},
      {"UPDATE {} SET K = 75 WHERE K = 70", 75, "7,75,n7", false},
      {"CREATE INDEX ByName ON {} (Name)", 80, "8,80,n8", true},
      {"ALTER TABLE {} ADD Extra INT; UPDATE {} SET Name = 'y' WHERE K = 80", 80, "8,80,y", true},
      {"DROP TABLE {}; CREATE TABLE {} (Id INT, K INT, Name CHAR(10)); INSERT INTO {} VALUES (1, 80, 'again')", 80,
       "1,80,again", true, ""},
  };
  int round = 0;
  for (const bool settled : {true, false})
  for (const When when : {When::WhileParked, When::BetweenPrepareAndExecute, When::AfterExecuteBeforePark}) {
    for (const Case& c : cases) {
      name = "T" + std::to_string(++round);
      std::string change = c.change;
      for (std::size_t at; (at = change.find("{}")) != std::string::npos;) change.replace(at, 2, name);
      SCOPED_TRACE(std::string(settled ? "" : "not settled, ") + std::to_string(static_cast<int>(when)) + ": " +
                   change);
      if (c.structural && when != When::WhileParked) continue;
      MakeTable();
      ParkAged(settled);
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
      EXPECT_EQ(Show(Query(Lookup(200))), c.rows200);
      statement.reset();
    }
  }
}


// A name of three double-byte characters of code page 936 from a hash of n,
// over the whole of GBK (lead bytes 81-FE, trail bytes 40-7E and 80-FE, the
// letters and the backslash among them).
std::string ChineseName(std::uint32_t n) {
  std::uint64_t h = (n + 1) * 0x9E3779B97F4A7C15ull;
  std::string name;
  for (int i = 0; i < 3; ++i) {
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    const unsigned lead = 0x81 + static_cast<unsigned>(h % 126);
    unsigned trail = 0x40 + static_cast<unsigned>((h >> 8) % 190);
    if (trail >= 0x7F) ++trail;
    name += static_cast<char>(lead);
    name += static_cast<char>(trail);
  }
  return name;
}

// K of a row: scattered over the table by a hash, unique.
int ScatteredKey(int id) { return static_cast<int>((static_cast<std::uint32_t>(id) * 2654435761u) % 1000003u); }

// Point lookups on scattered keys and on Chinese names, each statement on
// its own, while another process inserts, renames, moves and deletes rows
// and restructures the table between them: every lookup finds what the
// table holds then, whether the table was parked with its files settled,
// parked right after they changed, or opened afresh.
TEST_F(ParkedLookupTest, LookupsOnScatteredAndChineseKeysFollowAnotherProcesssChanges) {
  name = "G";
  struct Row {
    int k;
    std::string name;
  };
  std::map<int, Row> rows;  // what G holds, by Id
  Run("CREATE TABLE G (Id INT, K INT, Name CHAR(20))");
  for (int id = 1; id <= 60; ++id) {
    rows[id] = {ScatteredKey(id), ChineseName(static_cast<std::uint32_t>(id))};
    Run("INSERT INTO G VALUES (" + std::to_string(id) + ", " + std::to_string(rows[id].k) + ", '" + rows[id].name +
        "')");
  }
  Run("CREATE INDEX GK ON G (K)");
  Run("CREATE INDEX GN ON G (Name)");
  statement.reset();
  const auto expected = [&](auto match) {
    std::vector<std::string> found;
    for (const auto& [id, r] : rows)
      if (match(r)) found.push_back(std::to_string(id) + "," + std::to_string(r.k) + "," + r.name);
    std::sort(found.begin(), found.end());
    return found;
  };
  const auto lookup = [&](const std::string& where) {
    std::vector<std::string> found;
    for (const auto& r : Query("SELECT Id, K, Name FROM G WHERE " + where)) {
      std::string line;
      for (std::size_t i = 0; i < r.size(); ++i) line += (i ? "," : "") + r[i];
      found.push_back(line);
    }
    statement.reset();
    std::sort(found.begin(), found.end());
    return found;
  };
  const auto check = [&](int id) {
    SCOPED_TRACE("row " + std::to_string(id));
    const auto it = rows.find(id);
    const int k = it != rows.end() ? it->second.k : ScatteredKey(id);
    const std::string n = it != rows.end() ? it->second.name : ChineseName(static_cast<std::uint32_t>(id));
    EXPECT_EQ(lookup("K = " + std::to_string(k)), expected([&](const Row& r) { return r.k == k; }));
    EXPECT_EQ(lookup("Name = '" + n + "'"), expected([&](const Row& r) { return r.name == n; }));
  };
  int next = 61;
  for (int step = 0; step < 24; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Parked with settled files every third step, else right after the
    // other process's change (or opened afresh after it).
    if (step % 3 == 0) AgeFiles();
    for (const int id : {step + 1, step + 30, next - 1}) check(id);
    ASSERT_NE(Parked(), nullptr);
    std::string change;
    const int id = step + 1;
    switch (step % 5) {
      case 0:
        rows[next] = {ScatteredKey(next), ChineseName(static_cast<std::uint32_t>(next))};
        change = "INSERT INTO G (Id, K, Name) VALUES (" + std::to_string(next) + ", " +
                 std::to_string(rows[next].k) + ", '" + rows[next].name + "')";
        ++next;
        break;
      case 1:
        rows[id].name = ChineseName(static_cast<std::uint32_t>(id + 1000));
        change = "UPDATE G SET Name = '" + rows[id].name + "' WHERE Id = " + std::to_string(id);
        break;
      case 2:
        rows[id].k = ScatteredKey(id + 5000);
        change = "UPDATE G SET K = " + std::to_string(rows[id].k) + " WHERE Id = " + std::to_string(id);
        break;
      case 3:
        rows.erase(id);
        change = "DELETE FROM G WHERE Id = " + std::to_string(id);
        break;
      default:
        change = "ALTER TABLE G ADD Extra" + std::to_string(step) + " INT";
        break;
    }
    ASSERT_EQ(RunInAnotherProcess({change}), 0) << change;
    for (const int changed : {id, next - 1, step + 30}) check(changed);
  }
}

// Point lookups on scattered keys and Chinese names, while between them
// another process moves the database folder away and puts a copy of it in
// its place (keeping the folder moved away, or removing it), then changes a
// row of the copy: the parked files are still there, unchanged, in the folder
// moved away, and only their names tell that they are no longer the table's.
// Every lookup finds the copy's rows.
TEST_F(ParkedLookupTest, LookupsAfterTheFolderWasMovedAndReplacedReadTheTableNowInItsPlace) {
  name = "G";
  std::map<int, std::pair<int, std::string>> rows;  // K and Name by Id
  Run("CREATE TABLE G (Id INT, K INT, Name CHAR(20))");
  for (int id = 1; id <= 40; ++id) {
    rows[id] = {ScatteredKey(id), ChineseName(static_cast<std::uint32_t>(id))};
    Run("INSERT INTO G VALUES (" + std::to_string(id) + ", " + std::to_string(rows[id].first) + ", '" +
        rows[id].second + "')");
  }
  Run("CREATE INDEX GK ON G (K)");
  Run("CREATE INDEX GN ON G (Name)");
  statement.reset();
  const std::string moved = dir_ + ".moved";
  struct RemoveMoved {
    std::string folder;
    ~RemoveMoved() { std::filesystem::remove_all(folder); }
  } removeMoved{moved};
  const auto lookup = [&](const std::string& where) {
    std::string found;
    for (const auto& r : Query("SELECT Id, K, Name FROM G WHERE " + where))
      found += (found.empty() ? "" : ";") + r[0] + "," + r[1] + "," + r[2];
    statement.reset();
    return found;
  };
  const auto expected = [&](int id) {
    return std::to_string(id) + "," + std::to_string(rows[id].first) + "," + rows[id].second;
  };
  const auto checkAll = [&](const std::vector<int>& ids) {
    for (const int id : ids) {
      SCOPED_TRACE("row " + std::to_string(id));
      EXPECT_EQ(lookup("K = " + std::to_string(rows[id].first)), expected(id));
      EXPECT_EQ(lookup("Name = '" + rows[id].second + "'"), expected(id));
    }
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool keepMoved = round % 2 == 0;
    // Parked with its files settled, or right after they changed.
    if (round < 2) AgeFiles();
    const int id = 3 + round * 7;
    checkAll({id, 40 - round});
    ASSERT_NE(Parked(), nullptr);
    const int oldKey = rows[id].first;
    rows[id] = {ScatteredKey(id + 1000 * (round + 1)), ChineseName(static_cast<std::uint32_t>(id + 1000 * (round + 1)))};
    const std::string change = "UPDATE G SET K = " + std::to_string(rows[id].first) + ", Name = '" + rows[id].second +
                               "' WHERE Id = " + std::to_string(id);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      int code = 0;
      try {
        std::filesystem::remove_all(moved);
        std::filesystem::rename(dir_, moved);
        std::filesystem::copy(moved, dir_, std::filesystem::copy_options::recursive);
        if (!keepMoved) std::filesystem::remove_all(moved);
        RunOnOwnSession(dir_, {change});
      } catch (...) {
        code = 1;
      }
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << change;
    EXPECT_EQ(lookup("K = " + std::to_string(oldKey)), "");
    checkAll({id, 40 - round, 1});
  }
}

}  // namespace
}  // namespace korvax::sql::testing
