// The record locks of UPDATE and DELETE as another process meets them: in a
// transaction exactly the records the statement changed are locked until the
// transaction ends, also where neighbouring records change together and are
// locked in one step; a record another process holds stops the statement
// there, with the records before it changed and locked and none after it.
// A statement of its own that changes records spread over the table holds
// them exactly as locked while it runs and releases them at its commits.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "engine/sql/cursor_filter_services.h"
#include "engine/sql/cursor_record_services.h"
#include "execution_support.h"

namespace korvax::sql::testing {
namespace {

constexpr std::int32_t kRows = 3000;

// A child process and two pipes: the child answers each request of the
// parent with one line.
class Child {
 public:
  explicit Child(const std::function<std::string(const std::string&)>& answer) {
    int toChild[2], toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(toChild[1]);
      close(toParent[0]);
      FILE* in = fdopen(toChild[0], "r");
      FILE* out = fdopen(toParent[1], "w");
      char line[256];
      int code = 0;
      while (in && out && std::fgets(line, sizeof line, in)) {
        std::string request(line);
        if (!request.empty() && request.back() == '\n') request.pop_back();
        if (request == "end") break;
        try {
          std::fprintf(out, "%s\n", answer(request).c_str());
        } catch (...) {
          std::fprintf(out, "failed\n");
          code = 1;
        }
        std::fflush(out);
      }
      _exit(code);
    }
    close(toChild[0]);
    close(toParent[1]);
    in_ = fdopen(toParent[0], "r");
    out_ = fdopen(toChild[1], "w");
  }
  ~Child() { Join(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0 && in_ && out_; }
  std::string Ask(const std::string& request) {
    std::fprintf(out_, "%s\n", request.c_str());
    std::fflush(out_);
    std::string answer;
    for (int c; (c = std::fgetc(in_)) != EOF && c != '\n';) answer += static_cast<char>(c);
    return answer;
  }
  int Join() {
    if (pid_ <= 0) return -1;
    Ask("end");
    std::fclose(out_);
    std::fclose(in_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

class ChangeLocksTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    SetRecordServices(&TableCursorRecordServices());
    SetCursorFilterServices(&TableCursorFilterServices());
    session->SetLockRetryCount(0);
    Run("CREATE TABLE Data (Id INT, Grp INT, Name CHAR(10))");
    TDataCursor c(*dir);
    c.SetTableName("Data");
    c.Open();
    BulkAppend(c, kRows, 10);
    c.Close();
  }

  // The child's side (forked while this process has the table closed, so
  // that it opens files of its own): its own session on the folder; "probe"
  // answers, for
  // every record 1 .. kRows, 'L' when its lock is held elsewhere and '-'
  // when the child can take it; "hold n" takes record n's lock and keeps it.
  std::function<std::string(const std::string&)> ChildSide(const std::string& table = "Data") {
    const std::string folder = dir_;
    return [folder, table](const std::string& request) {
      static std::unique_ptr<TDataSession> s;
      static std::unique_ptr<TDataCursor> c;
      if (!c) {
        s = std::make_unique<TDataSession>(false);
        s->SetLockRetryCount(0);
        TDataDirectory* d = s->OpenDataDirectory("Child", folder, false);
        c = std::make_unique<TDataCursor>(*d);
        c->SetTableName(table);
        c->Open();
      }
      if (request.rfind("hold ", 0) == 0) {
        c->LockRecordForEdit(std::stoi(request.substr(5)));
        return std::string("held");
      }
      std::string seen;
      for (std::int32_t n = 1; n <= kRows; ++n) {
        if (c->Table()->IsRecordLocked(n)) {
          seen += 'H';
          continue;
        }
        try {
          c->LockRecordForEdit(n);
        } catch (const EKORVAXEngineError& e) {
          if (e.ErrorCode() != KORVAX_RECLOCKFAILED) throw;
          seen += 'L';
          continue;
        }
        c->UnlockRecordForEdit(n);
        seen += '-';
      }
      return seen;
    };
  }

  // 'L' for the records 1 .. kRows that pass, '-' for the others.
  static std::string Expected(const std::function<bool(std::int32_t id)>& passes, char held = '-',
                              std::int32_t heldRecord = 0) {
    std::string s;
    for (std::int32_t n = 1; n <= kRows; ++n) s += n == heldRecord ? held : passes(n) ? 'L' : '-';
    return s;
  }
};

TEST_F(ChangeLocksTest, ATransactionHoldsExactlyTheChangedRecords) {
  struct Case {
    const char* sql;
    std::function<bool(std::int32_t)> changes;  // by Id, which is the record number
  };
  const Case cases[] = {
      {"UPDATE Data SET Name = 'x' WHERE Grp < 3", [](std::int32_t id) { return id % 10 < 3; }},
      {"UPDATE Data SET Grp = Grp + 1 WHERE Id > 100 AND Id < 2600",
       [](std::int32_t id) { return id > 100 && id < 2600; }},
      {"UPDATE Data SET Name = 'y' WHERE Grp = 4 OR Id > 2990", [](std::int32_t id) {
         return id % 10 == 4 || id > 2990;
       }},
      {"DELETE FROM Data WHERE Grp = 7 OR (Id > 500 AND Id < 1700)",
       [](std::int32_t id) { return id % 10 == 7 || (id > 500 && id < 1700); }},
  };
  Child child(ChildSide());
  ASSERT_TRUE(child.Started());
  const std::string none = Expected([](std::int32_t) { return false; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    dir->StartTransaction(false);
    Run(c.sql);
    const std::int32_t changed = statement->MasterQuery->RowsAffected;
    const std::string seen = child.Ask("probe");
    EXPECT_EQ(seen, Expected(c.changes));
    EXPECT_EQ(changed, static_cast<std::int32_t>(std::count(seen.begin(), seen.end(), 'L')));
    dir->Rollback(false);
    EXPECT_EQ(child.Ask("probe"), none);
  }
  // The statement's own transaction: nothing is locked after it.
  Run("UPDATE Data SET Name = 'z' WHERE Grp < 5");
  EXPECT_EQ(child.Ask("probe"), none);
  EXPECT_EQ(Show(Query("SELECT COUNT(*) FROM Data WHERE Name = 'z'")), "1500");
  EXPECT_EQ(child.Join(), 0);
}

// An UPDATE or DELETE that walks a table larger than the record cache reads
// it in single-pass blocks and still starts from the records as this
// process holds them: a change of another cursor that the transaction has
// not written yet is the row the statement reads, tests and changes on.  The
// rollback restores both changes, the file's read setting is as before the
// statement (also after one that fails), and the locks are the changed
// records'.
TEST_F(ChangeLocksTest, AChangeOverABlockWalkStartsFromUnwrittenChanges) {
  session->SetRecordCacheCount(200);  // far fewer than the table's records
  const auto groupOf = [&](std::int32_t id) {
    return Show(Query("SELECT Grp FROM Data WHERE Id = " + std::to_string(id)));
  };
  struct Case {
    const char* sql;
    const char* group1234;  // record 1234's group after the statement ("": deleted)
    const char* check;      // a count over the changed table, and its answer
    const char* counted;
  };
  const Case cases[] = {
      {"UPDATE Data SET Grp = Grp + 1 WHERE Grp >= 9", "1001", "SELECT COUNT(*) FROM Data WHERE Grp = 10", "300"},
      {"DELETE FROM Data WHERE Grp >= 9", "", "SELECT COUNT(*), SUM(Id) FROM Data",
       // every Id but those ending in 9 and 1234
       "2699,4049066"},
  };
  Child child(ChildSide());
  ASSERT_TRUE(child.Started());
  TDataCursor other(*dir);
  other.SetTableName("Data");
  other.Open();
  TDataFile& file = other.Table()->DataFile();
  for (const bool fails : {false, true}) {
    // A record held elsewhere near the end stops each statement there.
    if (fails) {
      ASSERT_EQ(child.Ask("hold 2999"), "held");
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.sql) + (fails ? ", failing" : ""));
      dir->StartTransaction(false);
      // Record 1234 (Grp 4) takes Grp 1000 through the other cursor: cached,
      // not written.
      std::vector<std::uint8_t> b(other.RecordBufferSize());
      other.First();
      for (std::int32_t id = 0; id != 1234;) {
        ASSERT_EQ(other.GetNextRecord(b.data()), 0);
        bool blank = true;
        other.GetField(1, b.data(), &id, blank);
      }
      const std::int32_t group = 1000;
      other.PutField(2, b.data(), &group, false, false);
      other.ModifyRecord(b.data(), true, true);
      ASSERT_EQ(groupOf(1234), "1000");
      if (fails) {
        EXPECT_EQ(Fails(c.sql), KORVAX_RECLOCKFAILED);
        EXPECT_EQ(groupOf(1234), c.group1234);
      } else {
        Run(c.sql);
        EXPECT_EQ(statement->MasterQuery->RowsAffected, 301);
        EXPECT_EQ(groupOf(1234), c.group1234);
        EXPECT_EQ(Show(Query(c.check)), c.counted);
        EXPECT_EQ(child.Ask("probe"), Expected([](std::int32_t id) { return id % 10 == 9 || id == 1234; }));
      }
      EXPECT_FALSE(file.SinglePass());
      dir->Rollback(false);
      EXPECT_EQ(groupOf(1234), "4");
      EXPECT_EQ(Show(Query("SELECT COUNT(*) FROM Data WHERE Grp = 9")), "300");
      EXPECT_EQ(Show(Query("SELECT COUNT(*) FROM Data WHERE Grp >= 10")), "0");
      EXPECT_EQ(Show(Query("SELECT COUNT(*) FROM Data")), "3000");
      EXPECT_EQ(child.Ask("probe"), fails ? Expected([](std::int32_t) { return false; }, 'H', 2999)
                                          : Expected([](std::int32_t) { return false; }));
    }
  }
  other.Close();
  EXPECT_EQ(child.Join(), 0);
}

TEST_F(ChangeLocksTest, ARecordHeldElsewhereStopsTheChangeThere) {
  for (const char* sql : {"UPDATE Data SET Name = 'x' WHERE Id >= 10 AND Id <= 2000",
                          "DELETE FROM Data WHERE Id >= 10 AND Id <= 2000"}) {
    SCOPED_TRACE(sql);
    // The table closed here: the child opens files of its own.
    statement.reset();
    Child child(ChildSide());
    ASSERT_TRUE(child.Started());
    ASSERT_EQ(child.Ask("hold 1500"), "held");
    dir->StartTransaction(false);
    EXPECT_EQ(Fails(sql), KORVAX_RECLOCKFAILED);
    // Records 10 .. 1499 changed and locked; 1501 .. 2000 neither.
    EXPECT_EQ(Show(Query("SELECT COUNT(*), MIN(Id), MAX(Id) FROM Data WHERE Id >= 10 AND Id <= 2000 AND "
                         "Name IS NULL")),
              "501,1500,2000");
    EXPECT_EQ(child.Ask("probe"), Expected([](std::int32_t id) { return id >= 10 && id < 1500; }, 'H', 1500));
    dir->Rollback(false);
    EXPECT_EQ(child.Ask("probe"), Expected([](std::int32_t) { return false; }, 'H', 1500));
    EXPECT_EQ(child.Join(), 0);
  }
}

// The child's probe, which must show the record locks this process notes
// as held.
std::string ProbeAgainstHeld(Child& child, const TDataTable& table) {
  const std::string seen = child.Ask("probe");
  std::string held;
  for (std::int32_t n = 1; n <= kRows; ++n) held += table.IsRecordLocked(n) ? 'L' : '-';
  EXPECT_EQ(seen, held);
  return seen;
}

// The records an INSERT ... SELECT appends, as another process meets them:
// in a transaction exactly the new records are locked until it ends (the
// appends lock the new slots ahead in runs, but never past the rows the
// statement appends); while a statement of its own runs, the locks held are
// at every progress report those this process notes, every record appended
// so far among them, and nothing is locked after it; a slot another process
// holds stops the statement there with the records before it appended and
// locked and none after it.
TEST_F(ChangeLocksTest, AnInsertSelectHoldsTheRecordsItAppends) {
  Run("CREATE TABLE Ins (Id INT, Grp INT, Name CHAR(10))");
  statement.reset();
  Child child(ChildSide("Ins"));
  ASSERT_TRUE(child.Started());
  const std::string none(kRows, '-');
  const std::string sql = "INSERT INTO Ins SELECT Id, Grp, Name FROM Data WHERE Grp < 3";
  const auto firstLocked = [](std::int32_t count) {
    return std::string(static_cast<std::size_t>(count), 'L') + std::string(static_cast<std::size_t>(kRows - count), '-');
  };
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    dir->StartTransaction(false);
    Run(sql);
    EXPECT_EQ(statement->MasterQuery->RowsAffected, 900);
    EXPECT_EQ(child.Ask("probe"), firstLocked(900));
    if (commit)
      dir->Commit(true, false, false);
    else
      dir->Rollback(false);
    EXPECT_EQ(child.Ask("probe"), none);
    EXPECT_EQ(Show(Query("SELECT COUNT(*) FROM Ins")), commit ? "900" : "0");
  }
  Run("DELETE FROM Ins");
  statement.reset();

  session->SetProgressSteps(25);
  TDataCursor mine(*dir);
  mine.SetTableName("Ins");
  mine.Open();
  for (const char* interval : {" COMMIT INTERVAL 100000", " COMMIT INTERVAL 250"}) {
    SCOPED_TRACE(interval);
    const std::int32_t before = static_cast<std::int32_t>(mine.Table()->GetPhysicalRecordCount());
    struct Watch {
      Child* child;
      const TDataTable* table;
      TQueryStatement* st = nullptr;
      std::int32_t before = 0, probes = 0, mostLocked = 0;
      bool allKept = false;
    } watch{&child, mine.Table()};
    watch.before = before;
    watch.allKept = std::string(interval).find("100000") != std::string::npos;
    auto st = std::make_unique<TQueryStatement>(dir);
    watch.st = st.get();
    st->SetProgressCallback(&watch, [](void* p, TQueryStatement*, int, bool&) {
      auto& w = *static_cast<Watch*>(p);
      const std::string seen = ProbeAgainstHeld(*w.child, *w.table);
      const std::int32_t appended = w.st->MasterQuery->RowsAffected;
      for (std::int32_t n = 1; n <= kRows; ++n) {
        // Only slots of this statement's rows, and with every row kept to
        // the end each appended one.
        if (n <= w.before || n > w.before + 900) {
          EXPECT_EQ(seen[n - 1], '-') << n;
        }
        if (w.allKept && n > w.before && n <= w.before + appended) {
          EXPECT_EQ(seen[n - 1], 'L') << n;
        }
      }
      ++w.probes;
      w.mostLocked =
          std::max<std::int32_t>(w.mostLocked, static_cast<std::int32_t>(std::count(seen.begin(), seen.end(), 'L')));
    });
    st->Prepare(sql + interval);
    TDataCursor* result = nullptr;
    st->Execute(result, 0, true, nullptr, 0, nullptr);
    EXPECT_EQ(st->MasterQuery->RowsAffected, 900);
    EXPECT_GE(watch.probes, 2);
    EXPECT_GT(watch.mostLocked, 0);
    st.reset();
    EXPECT_EQ(child.Ask("probe"), none);
  }
  EXPECT_EQ(Show(Query("SELECT COUNT(*), MIN(Id), MAX(Id) FROM Ins")), "1800,1,3000");
  statement.reset();
  Run("DELETE FROM Ins");
  statement.reset();
  mine.Close();
  EXPECT_EQ(child.Join(), 0);

  // A row that fails (a key the target holds) ends the appends there: the
  // records appended and the failed one's slot stay locked to the
  // transaction's end, the slots locked ahead after them go at once.
  Run("DROP TABLE Ins");
  Run("CREATE TABLE Ins (Id INT, Grp INT, Name CHAR(10), PRIMARY KEY (Id))");
  Run("INSERT INTO Ins VALUES (500, 0, 'own')");
  statement.reset();
  {
    Child keys(ChildSide("Ins"));
    ASSERT_TRUE(keys.Started());
    dir->StartTransaction(false);
    EXPECT_EQ(Fails(sql), KORVAX_KEYVIOL);
    // Ids 1, 2, 10, 11, 12, ... 492 before 500: 149 rows in records 2 .. 150.
    EXPECT_EQ(keys.Ask("probe"), "-" + std::string(150, 'L') + std::string(kRows - 151, '-'));
    dir->Rollback(false);
    EXPECT_EQ(keys.Ask("probe"), none);
    EXPECT_EQ(keys.Join(), 0);
  }

  // A new slot held elsewhere: records 1 .. 4 appended and locked, none after.
  Run("DROP TABLE Ins");
  Run("CREATE TABLE Ins (Id INT, Grp INT, Name CHAR(10))");
  statement.reset();
  Child holder(ChildSide("Ins"));
  ASSERT_TRUE(holder.Started());
  ASSERT_EQ(holder.Ask("hold 5"), "held");
  dir->StartTransaction(false);
  EXPECT_EQ(Fails(sql), KORVAX_RECLOCKFAILED);
  EXPECT_EQ(Show(Query("SELECT COUNT(*) FROM Ins")), "4");
  EXPECT_EQ(holder.Ask("probe"), "LLLLH" + std::string(kRows - 5, '-'));
  dir->Rollback(false);
  EXPECT_EQ(holder.Ask("probe"), "----H" + std::string(kRows - 5, '-'));
  EXPECT_EQ(holder.Join(), 0);
}

// Single-row INSERTs of a transaction, as another process meets them: each
// row's record is locked from its statement to the transaction's end, with
// the records an UPDATE or DELETE between them changed, and no other; the
// transaction's end, by COMMIT or ROLLBACK, releases them all, and an
// INSERT after it holds nothing once it is done.
TEST_F(ChangeLocksTest, SingleRowInsertsOfATransactionHoldTheirRecordsToItsEnd) {
  Run("CREATE TABLE Ins (Id INT, Grp INT, Name CHAR(10))");
  statement.reset();
  Child child(ChildSide("Ins"));
  ASSERT_TRUE(child.Started());
  const std::string none(kRows, '-');
  for (const char* end : {"COMMIT", "ROLLBACK"}) {
    SCOPED_TRACE(end);
    Run("DELETE FROM Ins");
    statement.reset();
    // Deleted slots of a table without a primary index are not taken again.
    std::int32_t first = 0;
    {
      TDataCursor c(*dir);
      c.SetTableName("Ins");
      c.Open();
      first = static_cast<std::int32_t>(c.Table()->GetPhysicalRecordCount()) + 1;
    }
    std::string expected = none;
    Run("START TRANSACTION");
    for (std::int32_t i = 1; i <= 6; ++i) {
      const std::int32_t id = static_cast<std::int32_t>(MixBits(static_cast<std::uint32_t>(i)) % 1000);
      Run("INSERT INTO Ins VALUES (" + std::to_string(id) + ", " + std::to_string(i % 3) + ", 'n" + std::to_string(i) + "')");
      expected[static_cast<std::size_t>(first + i - 2)] = 'L';
      if (i == 3) {
        // The second row of this transaction changed, the first deleted.
        Run("UPDATE Ins SET Grp = 7 WHERE Name = 'n2'");
        Run("DELETE FROM Ins WHERE Name = 'n1'");
      }
      EXPECT_EQ(child.Ask("probe"), expected) << "after row " << i;
    }
    EXPECT_EQ(Show(Query("SELECT Name, Grp FROM Ins ORDER BY Name")), "n2,7 | n3,0 | n4,1 | n5,2 | n6,0");
    Run(end);
    EXPECT_EQ(child.Ask("probe"), none);
    Run("INSERT INTO Ins VALUES (1, 1, 'after')");
    statement.reset();
    EXPECT_EQ(child.Ask("probe"), none);
    EXPECT_EQ(Show(Query("SELECT Name FROM Ins ORDER BY Name")),
              std::string(end) == "COMMIT" ? "after | n2 | n3 | n4 | n5 | n6" : "after");
  }
  statement.reset();
  EXPECT_EQ(child.Join(), 0);
}

// Runs of 'L' in a probe's answer.
std::int32_t LockedRuns(const std::string& seen) {
  std::int32_t runs = 0;
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (seen[i] == 'L' && (i == 0 || seen[i - 1] != 'L')) ++runs;
  return runs;
}

// H is a hash of the row: a WHERE on it picks records spread over the
// whole file, few of them neighbours.
std::int32_t Spread(std::int32_t row) { return static_cast<std::int32_t>((row * 2654435761u) >> 16) % 10; }

// While a statement of its own changes records spread over the table,
// another process sees exactly the records this process holds locked at
// every progress report, all of them records the statement changes, and
// never the bulk of them at once: the statement's commits release them as
// it goes.  A COMMIT INTERVAL written keeps them all to its interval.  After
// the statement nothing is locked and every record is changed.
TEST_F(ChangeLocksTest, AnOwnTransactionReleasesSpreadLocksAsItCommits) {
  Run("CREATE TABLE Spread (Id INT, H INT, V INT)");
  {
    TDataCursor c(*dir);
    c.SetTableName("Spread");
    c.Open();
    BulkAppendRecords(c, 1, kRows, [&](std::int32_t row, std::uint8_t* buffer) {
      const std::int32_t h = Spread(row);
      c.PutField(1, buffer, &row, false, false);
      c.PutField(2, buffer, &h, false, false);
    });
    c.Close();
  }
  statement.reset();
  Child child(ChildSide("Spread"));
  ASSERT_TRUE(child.Started());
  const std::string none(kRows, '-');
  struct Case {
    const char* sql;
    std::function<bool(std::int32_t h)> changes;
    bool intervalGiven;
  };
  const Case cases[] = {
      {"UPDATE Spread SET V = 1 WHERE H < 3", [](std::int32_t h) { return h < 3; }, false},
      {"UPDATE Spread SET V = 2 WHERE H >= 6 COMMIT INTERVAL 100000", [](std::int32_t h) { return h >= 6; }, true},
      {"DELETE FROM Spread WHERE H = 4 OR H = 8", [](std::int32_t h) { return h == 4 || h == 8; }, false},
  };
  session->SetProgressSteps(25);
  TDataCursor mine(*dir);
  mine.SetTableName("Spread");
  mine.Open();
  const TDataTable& table = *mine.Table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string all;
    for (std::int32_t n = 1; n <= kRows; ++n) all += c.changes(Spread(n)) ? 'L' : '-';
    struct Watch {
      Child* child;
      const TDataTable* table;
      const std::string* all;
      std::int32_t probes = 0, mostRuns = 0, mostLocked = 0;
    } watch{&child, &table, &all};
    auto st = std::make_unique<TQueryStatement>(dir);
    st->SetProgressCallback(&watch, [](void* p, TQueryStatement*, int, bool&) {
      auto& w = *static_cast<Watch*>(p);
      const std::string seen = ProbeAgainstHeld(*w.child, *w.table);
      for (std::int32_t n = 1; n <= kRows; ++n) {
        if (seen[n - 1] == 'L') {
          EXPECT_EQ((*w.all)[n - 1], 'L') << n;
        }
      }
      ++w.probes;
      w.mostRuns = std::max(w.mostRuns, LockedRuns(seen));
      w.mostLocked =
          std::max<std::int32_t>(w.mostLocked, static_cast<std::int32_t>(std::count(seen.begin(), seen.end(), 'L')));
    });
    st->Prepare(c.sql);
    TDataCursor* result = nullptr;
    st->Execute(result, 0, true, nullptr, 0, nullptr);
    const std::int32_t changed = static_cast<std::int32_t>(std::count(all.begin(), all.end(), 'L'));
    EXPECT_EQ(st->MasterQuery->RowsAffected, changed);
    EXPECT_GE(watch.probes, 20);
    EXPECT_GT(watch.mostLocked, 0);
    if (c.intervalGiven)
      EXPECT_GT(2 * watch.mostRuns, LockedRuns(all));
    else
      EXPECT_LT(3 * watch.mostRuns, LockedRuns(all));
    st.reset();
    EXPECT_EQ(child.Ask("probe"), none);
  }
  mine.Close();
  std::int32_t ones = 0, twos = 0, left = 0;
  for (std::int32_t n = 1; n <= kRows; ++n) {
    const std::int32_t h = Spread(n);
    if (h == 4 || h == 8) continue;
    ++left;
    if (h < 3) ++ones;
    if (h >= 6) ++twos;
  }
  EXPECT_EQ(Show(Query("SELECT COUNT(*) FROM Spread")), std::to_string(left));
  EXPECT_EQ(Show(Query("SELECT COUNT(*) FROM Spread WHERE V = 1")), std::to_string(ones));
  EXPECT_EQ(Show(Query("SELECT COUNT(*) FROM Spread WHERE V = 2")), std::to_string(twos));
  EXPECT_EQ(child.Join(), 0);
}

}  // namespace
}  // namespace korvax::sql::testing
