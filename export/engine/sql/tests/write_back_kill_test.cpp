// A process killed at a fixed step of a write-back (a statement's interval
// commit outside a transaction, the COMMIT of a user's transaction): the
// next open, in another process, shows each write-back whole or not at all.
// The records, a full walk of the secondary index and the counts its ranges
// answer agree with each other and with the statement's changes.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "engine/sql/cursor_filter_services.h"
#include "engine/sql/cursor_record_services.h"
#include "engine/table/files/tests/journal_test_support.h"
#include "engine/table/files/write_back_journal.h"
#include "engine/table/session/tests/table_test_support.h"
#include "execution_support.h"

namespace korvax::sql::testing {
namespace {

constexpr std::int32_t kRows = 10000;

// K of a row: from a hash of its Id, so that the index order is not the
// record order.
std::int32_t KOf(std::int32_t id) { return static_cast<std::int32_t>((static_cast<std::uint32_t>(id) * 2654435761u >> 7) % 1000); }
// W of a row as loaded, 0 .. 9: from another hash of its Id, so that a
// WHERE on it picks records spread over the file, a few apart.
std::int32_t WOf(std::int32_t id) { return static_cast<std::int32_t>((static_cast<std::uint32_t>(id) * 40503u >> 5) % 10); }

// Whether C has a journal that holds anything (an empty one is none).
bool JournalHeld(const std::string& folder) {
  std::error_code error;
  const auto size = std::filesystem::file_size(folder + "/C.JNL", error);
  return !error && size > 0;
}

// The step hook of the child: counts the steps and ends the process with
// SIGKILL at the chosen one (0: never).
int g_steps = 0;
int g_killAt = 0;
// With a folder: the first step after which the headers of its C.DAT or
// C.IDX differ from g_headers (0: none yet).
std::string g_probeFolder;
std::string g_headers;
int g_firstMoved = 0;
// The first step after which the journal, having held a unit, is empty.
bool g_journalHeld = false;
int g_firstEmptied = 0;
std::string HeadersOf(const std::string& folder) {
  std::string bytes;
  for (const char* ext : {"/C.DAT", "/C.IDX"}) {
    std::ifstream in(folder + ext, std::ios::binary);
    std::string part(64, '\0');
    in.read(part.data(), static_cast<std::streamsize>(part.size()));
    bytes += part;
  }
  return bytes;
}
void CountOrKill() {
  ++g_steps;
  if (!g_probeFolder.empty() && g_firstMoved == 0 && HeadersOf(g_probeFolder) != g_headers) g_firstMoved = g_steps;
  if (!g_probeFolder.empty() && g_firstEmptied == 0) {
    const bool held = JournalHeld(g_probeFolder);
    if (g_journalHeld && !held) g_firstEmptied = g_steps;
    g_journalHeld = g_journalHeld || held;
  }
  if (g_killAt != 0 && g_steps == g_killAt) raise(SIGKILL);
}

struct Scenario {
  const char* name;
  std::vector<std::string> statements;
  // Whether every record must show the same state (one write-back for all).
  bool allOrNone;
  // The kill points besides the first and last two steps: this many equal
  // shares of the steps.
  int shares = 0;
  // The records the statements change: those loaded with W below this.
  std::int32_t changedBelow = 10;
};

// How many records the scenario's statements change.
std::int32_t Changes(const Scenario& scenario) {
  std::int32_t n = 0;
  for (std::int32_t id = 1; id <= kRows; ++id) n += WOf(id) < scenario.changedBelow;
  return n;
}

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class WriteBackKillTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    SetRecordServices(&TableCursorRecordServices());
    SetCursorFilterServices(&TableCursorFilterServices());
    Run("CREATE TABLE S (Id INTEGER, K INTEGER, V INTEGER, W INTEGER)");
    {
      TDataCursor s(*dir);
      s.SetTableName("S");
      s.Open();
      BulkAppendRecords(s, 1, kRows, [&](std::int32_t id, std::uint8_t* b) {
        const std::int32_t k = KOf(id), w = WOf(id);
        s.PutField(1, b, &id, false, false);
        s.PutField(2, b, &k, false, false);
        s.PutField(3, b, &id, false, false);
        s.PutField(4, b, &w, false, false);
      });
      s.Close();
    }
    Run("CREATE TABLE C (Id INTEGER, K INTEGER, V INTEGER, W INTEGER, PRIMARY KEY (Id))");
    Run("CREATE INDEX CK ON C (K)");
    Run("INSERT INTO C SELECT Id, K, V, W FROM S");
    ASSERT_EQ(statement->RowsAffected, kRows);
    // Nothing of this process keeps the files open: each round starts from
    // the copies and every look opens them afresh.
    statement.reset();
    session.reset();
    dir = nullptr;
    std::filesystem::create_directory(dir_ + "/pristine");
    for (const char* ext : {".DAT", ".IDX"})
      std::filesystem::copy_file(dir_ + "/C" + ext, dir_ + "/pristine/C" + ext);
  }

  void Restore() {
    for (const char* ext : {".DAT", ".IDX"})
      std::filesystem::copy_file(dir_ + "/pristine/C" + ext, dir_ + "/C" + ext,
                                 std::filesystem::copy_options::overwrite_existing);
  }

  // Runs the statements in a child on a session of its own, killed at step
  // killAt of its write-backs (0: runs to the end); the steps it took, or
  // -1 when it was killed as asked, -2 on anything else.
  // With firstMoved: the probe's steps, see CountOrKill (firstEmptied too).
  int RunChild(const std::vector<std::string>& statements, int killAt, int* firstMoved = nullptr,
               int* firstEmptied = nullptr) {
    int told[3] = {-2, 0, 0};
    const int ended = RunTellingChild(3, told, [&](int* mine) {
      g_steps = 0;
      g_killAt = killAt;
      if (firstMoved) {
        g_probeFolder = dir_;
        g_headers = HeadersOf(dir_);
      }
      SetWriteBackStepHook(&CountOrKill);
      RunOnOwnSession(dir_, statements);
      SetWriteBackStepHook(nullptr);
      mine[0] = g_steps;
      mine[1] = g_firstMoved;
      mine[2] = g_firstEmptied;
    });
    if (firstMoved) *firstMoved = told[1];
    if (firstEmptied) *firstEmptied = told[2];
    if (ended == 0) return killAt > 0 ? -1 : -2;
    return ended == 1 && killAt == 0 ? told[0] : -2;
  }

  // The steps of a run of the statements to its end from the copies, and
  // the first step after which a header in place had moved.
  int WholeRun(const Scenario& scenario, int& firstInPlace) {
    Restore();
    firstInPlace = 0;
    return RunChild(scenario.statements, 0, &firstInPlace);
  }

  // One UPDATE of every record in a user's transaction.
  const Scenario kOneUpdateCommitted{
      "UserTransaction", {"START TRANSACTION", "UPDATE C SET V = V + 1000, K = K + 1000", "COMMIT"}, false, 0};

  // What a fresh open shows, checked against itself: every record in
  // record order, the walk of CK, and the counts of K ranges.  Returns the
  // number of records the statements changed (-1 when the check failed).
  std::int32_t CheckTable(const Scenario& scenario) {
    TDataSession s(false);
    TDataDirectory* d = s.OpenDataDirectory("Check", dir_, false);
    TDataCursor c(*d);
    c.SetTableName("C");
    c.SetSourceOpen(true);
    c.Open();
    EXPECT_FALSE(JournalHeld(dir_));
    // Record order.
    std::multiset<std::pair<std::int32_t, std::int32_t>> byRecord;  // (K, Id)
    std::map<std::int32_t, std::int32_t> kCounts;
    std::set<std::int32_t> ids;
    std::int32_t changed = 0;
    bool consistent = true;
    for (const auto& row : ReadRows(c)) {
      const std::int32_t id = std::stoi(row[0]), k = std::stoi(row[1]), v = std::stoi(row[2]),
                         w = std::stoi(row[3]);
      const std::int32_t delta = v - id;
      // K and V change together, only in the records the statements pick;
      // W only in the transaction's second step.
      const bool ok = (delta == 0 || (delta == 1000 && WOf(id) < scenario.changedBelow)) &&
                      k == KOf(id) + delta && (scenario.allOrNone ? w == (delta ? 77 : WOf(id)) : w == WOf(id));
      if (!ok && consistent) ADD_FAILURE() << "record of Id " << id << ": K " << k << ", V " << v << ", W " << w;
      consistent = consistent && ok;
      changed += delta != 0;
      ids.insert(id);
      byRecord.emplace(k, id);
      ++kCounts[k];
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(c.GetRecordCount(), kRows);
    if (scenario.allOrNone) {
      EXPECT_TRUE(changed == 0 || changed == Changes(scenario)) << changed << " records changed";
    }
    // The walk of the index: the same entries, in K order.
    c.SetIndexName("CK");
    std::multiset<std::pair<std::int32_t, std::int32_t>> byIndex;
    std::int32_t lastK = -1;
    bool ordered = true;
    for (const auto& row : ReadRows(c)) {
      const std::int32_t k = std::stoi(row[1]);
      ordered = ordered && k >= lastK;
      lastK = k;
      byIndex.emplace(k, std::stoi(row[0]));
    }
    EXPECT_TRUE(ordered);
    EXPECT_EQ(byIndex.size(), byRecord.size());
    EXPECT_TRUE(byIndex == byRecord);
    c.Close();
    // Ranges of K as a query answers them, against the records.
    for (const std::int32_t x : {97, 500, 1003, 1500, 2000}) {
      std::int32_t below = 0;
      for (const auto& [k, n] : kCounts)
        if (k < x) below += n;
      TQueryStatement st(d);
      st.Prepare("SELECT COUNT(*) FROM C WHERE K < " + std::to_string(x));
      TDataCursor* result = nullptr;
      st.Execute(result, 0, true, nullptr, 0, nullptr);
      EXPECT_EQ(result ? Show(ReadRows(*result)) : "", std::to_string(below)) << "K < " << x;
    }
    return consistent ? changed : -1;
  }
};

class KillAtEveryStepTest : public WriteBackKillTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(KillAtEveryStepTest, AKillAtAnyStepOfAWriteBackLeavesItWholeOrUndone) {
  const Scenario& scenario = GetParam();
  Restore();
  const int steps = RunChild(scenario.statements, 0);
  ASSERT_GT(steps, 8);
  EXPECT_EQ(CheckTable(scenario), Changes(scenario));
  // The first steps write the journal, the middle ones write in place,
  // the last ones are done with the files and remove the journal; equal
  // shares of the steps between.
  std::set<int> points = {1, 2, steps - 1, steps};
  for (int share = 1; share < scenario.shares; ++share) points.insert(steps * share / scenario.shares);
  for (const int at : points) {
    SCOPED_TRACE("killed at step " + std::to_string(at) + " of " + std::to_string(steps));
    Restore();
    ASSERT_EQ(RunChild(scenario.statements, at), -1);
    const std::int32_t changed = CheckTable(scenario);
    EXPECT_GE(changed, 0);
    // The last step removes the journal of the last write-back: all of it
    // is there.
    if (at == steps) {
      EXPECT_EQ(changed, Changes(scenario));
    }
    if (at <= 2 && scenario.allOrNone) {
      EXPECT_EQ(changed, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    WriteBacks, KillAtEveryStepTest,
    ::testing::Values(
        // Outside a transaction: the statement commits every few hundred
        // records, each commit one write-back.
        Scenario{"IntervalCommits", {"UPDATE C SET V = V + 1000, K = K + 1000"}, false, 8},
        // Records spread over the file, a few apart: each write-back writes
        // stretches of the file that hold unchanged records between the
        // changed ones.
        Scenario{"ScatteredIntervalCommits", {"UPDATE C SET V = V + 1000, K = K + 1000 WHERE W < 3"}, false, 8, 3},
        // A user's transaction: one write-back at its COMMIT.
        Scenario{"UserTransaction",
                 {"START TRANSACTION", "UPDATE C SET V = V + 1000, K = K + 1000", "UPDATE C SET W = 77", "COMMIT"},
                 true, 4},
        // The same over records spread over the file: one write-back of
        // stretches with unchanged records between the changed ones.
        Scenario{"ScatteredUserTransaction",
                 {"START TRANSACTION", "UPDATE C SET V = V + 1000, K = K + 1000 WHERE W < 3",
                  "UPDATE C SET W = 77 WHERE W < 3", "COMMIT"},
                 true, 4, 3},
        // The same asked to reach the disk: the journal and the files are
        // flushed at their steps.
        Scenario{"FlushedUserTransaction",
                 {"START TRANSACTION", "UPDATE C SET V = V + 1000, K = K + 1000", "UPDATE C SET W = 77",
                  "COMMIT FLUSH"},
                 true, 2}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// An INSERT ... SELECT that appends records spread over S (K from a hash
// of the Id) to an empty D, killed at fixed steps of its write-backs: a
// fresh open shows D's records as a prefix of the rows the statement
// appends, whole interval commits of them (all or none in a user's
// transaction), each a row of S as copied, and its primary index and K
// index walk the same rows.
TEST_F(WriteBackKillTest, AKillDuringAnInsertSelectLeavesWholeCommitsOfItsRows) {
  std::vector<std::int32_t> chosen;  // the Ids of S the statement appends, in its order
  for (std::int32_t id = 1; id <= kRows; ++id)
    if (KOf(id) < 300) chosen.push_back(id);
  const auto total = static_cast<std::int32_t>(chosen.size());
  // Indexed, or keeping no index of its own (its appends then take the
  // deleted-slot keys of a run of rows in one step).
  bool indexed = true;
  const auto makeTarget = [&] {
    for (const char* ext : {".DAT", ".IDX", ".JNL"}) std::filesystem::remove(dir_ + "/D" + ext);
    if (indexed) {
      RunOnOwnSession(dir_, {"CREATE TABLE D (Id INTEGER, K INTEGER, V INTEGER, W INTEGER, PRIMARY KEY (Id))",
                             "CREATE INDEX DK ON D (K)"});
    } else {
      RunOnOwnSession(dir_, {"CREATE TABLE D (Id INTEGER, K INTEGER, V INTEGER, W INTEGER)"});
    }
  };
  // The rows D shows (-1 when they are not such a prefix).
  const auto check = [&]() -> std::int32_t {
    TDataSession s(false);
    TDataDirectory* d = s.OpenDataDirectory("Check", dir_, false);
    TDataCursor c(*d);
    c.SetTableName("D");
    c.Open();
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/D.JNL") && std::filesystem::file_size(dir_ + "/D.JNL") > 0);
    const Rows records = ReadRows(c);
    const auto m = static_cast<std::int32_t>(records.size());
    bool ok = m <= total && c.GetRecordCount() == m;
    for (std::int32_t i = 0; ok && i < m; ++i) {
      const std::int32_t id = std::stoi(records[i][0]);
      ok = id == chosen[i] && records[i][1] == std::to_string(KOf(id)) && records[i][2] == std::to_string(id) &&
           records[i][3] == std::to_string(WOf(id));
    }
    for (const char* index : {"", "DK"}) {
      if (!indexed) break;
      c.SetIndexName(index);
      Rows walked = ReadRows(c);
      std::int32_t lastK = -1;
      for (const auto& row : walked) {
        ok = ok && (*index == '\0' || std::stoi(row[1]) >= lastK);
        lastK = std::stoi(row[1]);
      }
      std::sort(walked.begin(), walked.end());
      Rows sorted = records;
      std::sort(sorted.begin(), sorted.end());
      ok = ok && walked == sorted;
    }
    c.Close();
    EXPECT_TRUE(ok) << m << " records";
    return ok ? m : -1;
  };
  const struct {
    const char* name;
    std::vector<std::string> statements;
    std::int32_t interval;  // 0: one write-back for all
    bool indexed;
  } cases[] = {
      {"interval commits", {"INSERT INTO D SELECT Id, K, V, W FROM S WHERE K < 300 COMMIT INTERVAL 700"}, 700, true},
      {"user transaction", {"START TRANSACTION", "INSERT INTO D SELECT Id, K, V, W FROM S WHERE K < 300", "COMMIT"}, 0,
       true},
      {"interval commits, no index",
       {"INSERT INTO D SELECT Id, K, V, W FROM S WHERE K < 300 COMMIT INTERVAL 700"}, 700, false},
      {"user transaction, no index",
       {"START TRANSACTION", "INSERT INTO D SELECT Id, K, V, W FROM S WHERE K < 300", "COMMIT"}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    indexed = c.indexed;
    makeTarget();
    const int steps = RunChild(c.statements, 0);
    ASSERT_GT(steps, 4);
    EXPECT_EQ(check(), total);
    std::set<int> points = {1, 2, steps - 1, steps};
    for (int share = 1; share < 6; ++share) points.insert(steps * share / 6);
    for (const int at : points) {
      SCOPED_TRACE("killed at step " + std::to_string(at) + " of " + std::to_string(steps));
      makeTarget();
      ASSERT_EQ(RunChild(c.statements, at), -1);
      const std::int32_t shown = check();
      ASSERT_GE(shown, 0);
      if (c.interval > 0) {
        EXPECT_TRUE(shown % c.interval == 0 || shown == total) << shown;
      } else {
        EXPECT_TRUE(shown == 0 || shown == total) << shown;
      }
      if (at == steps) {
        EXPECT_EQ(shown, total);
      }
    }
  }
}

// A write-back keeps its journal file and empties it when done; the next
// one writes into the empty file.  Killed right after the emptying, or
// after the next unit's first piece went into the emptied file, the table
// shows the first unit whole and nothing of the next.
TEST_F(WriteBackKillTest, AKillAroundTheEmptyingOfAKeptJournalLeavesTheUnitsBefore) {
  const Scenario scenario{"IntervalCommits", {"UPDATE C SET V = V + 1000, K = K + 1000"}, false, 0};
  Restore();
  int firstMoved = 0, firstEmptied = 0;
  const int steps = RunChild(scenario.statements, 0, &firstMoved, &firstEmptied);
  ASSERT_GT(firstEmptied, firstMoved);
  ASSERT_LT(firstEmptied + 1, steps);
  std::int32_t afterFirst = -1;
  for (const int at : {firstEmptied, firstEmptied + 1}) {
    SCOPED_TRACE("killed at step " + std::to_string(at) + " of " + std::to_string(steps));
    Restore();
    ASSERT_EQ(RunChild(scenario.statements, at), -1);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/C.JNL"));
    const std::int32_t changed = CheckTable(scenario);
    EXPECT_GT(changed, 0);
    EXPECT_LT(changed, kRows);
    if (afterFirst == -1) afterFirst = changed;
    EXPECT_EQ(changed, afterFirst);
  }
}

// A process that opens C on a session of its own and, at each ask, reads
// every record and tells how many have V changed.  A parking reader opens
// C afresh for each ask, as a statement does: between two asks the table
// is parked (kept with its caches, its share locks given up) when its files
// had settled, which it tells too.
class ReaderChild {
 public:
  explicit ReaderChild(const std::string& folder, bool parking = false)
      : peer_([folder, parking](korvax::testing::Peer& p) {
          TDataSession s(false);
          TDataDirectory* d = s.OpenDataDirectory("Reader", folder, false);
          std::unique_ptr<TDataCursor> held;
          const auto open = [&] {
            auto c = std::make_unique<TDataCursor>(*d);
            c->SetTableName("C");
            c->Open();
            return c;
          };
          if (!parking) held = open();
          while (p.Wait() == 'r') {
            std::int32_t changed = 0;
            {
              std::unique_ptr<TDataCursor> own = parking ? open() : nullptr;
              for (const auto& row : ReadRows(parking ? *own : *held))
                changed += std::stoi(row[2]) != std::stoi(row[0]);
            }
            p.Tell(changed);
            p.Tell(static_cast<std::int32_t>(d->ParkedTables().size()));
          }
        }) {}
  // The records with V changed as the reader reads them now (-1 when it
  // did not tell); parked: whether C was parked after the read.
  std::int32_t Sees(bool* parked = nullptr) {
    peer_.Signal('r');
    const std::int32_t changed = peer_.Take();
    const std::int32_t kept = peer_.Take();
    if (parked) *parked = kept == 1;
    return changed;
  }
  // Ends the reader: whether it ended well.
  bool End() { return peer_.Join() == 0; }

 private:
  korvax::testing::Peer peer_;
};

// The engine code of a first open of C on a fresh session, and the ids of
// the records whose V changed.
std::pair<int, std::int32_t> OpenAndCount(const std::string& folder) {
  try {
    TDataSession s(false);
    TDataDirectory* d = s.OpenDataDirectory("Look", folder, false);
    TDataCursor c(*d);
    c.SetTableName("C");
    c.Open();
    std::int32_t changed = 0;
    for (const auto& row : ReadRows(c)) changed += std::stoi(row[2]) != std::stoi(row[0]);
    return {0, changed};
  } catch (const EKORVAXEngineError& e) {
    return {e.ErrorCode(), -1};
  }
}

// After a kill: a journal that is not whole (the kill came while it was
// written) leaves the files as they were, and a read-only table opens as
// it is; a whole one may have been written in place part way, so a table
// that cannot be written is refused with the damage error, and the next
// open that can write it completes it, also after a kill during that.
TEST_F(WriteBackKillTest, TheNextOpenCompletesOrRefusesWhatAKillLeft) {
  const Scenario scenario{"UserTransaction",
                          {"START TRANSACTION", "UPDATE C SET V = V + 1000, K = K + 1000", "COMMIT"}, false, 0};
  Restore();
  const int steps = RunChild(scenario.statements, 0);
  ASSERT_GT(steps, 8);
  const auto setReadOnly = [&](bool on) {
    for (const char* ext : {".DAT", ".IDX"})
      std::filesystem::permissions(dir_ + "/C" + ext, std::filesystem::perms::owner_write,
                                   on ? std::filesystem::perm_options::remove : std::filesystem::perm_options::add);
  };
  // Killed while the journal was written.
  Restore();
  ASSERT_EQ(RunChild(scenario.statements, 1), -1);
  ASSERT_TRUE(JournalHeld(dir_));
  setReadOnly(true);
  EXPECT_EQ(OpenAndCount(dir_), std::make_pair(0, 0));
  setReadOnly(false);
  EXPECT_EQ(CheckTable(scenario), 0);
  // Killed half-way through its writing in place.
  Restore();
  ASSERT_EQ(RunChild(scenario.statements, steps * 3 / 4), -1);
  ASSERT_TRUE(JournalHeld(dir_));
  setReadOnly(true);
  EXPECT_EQ(OpenAndCount(dir_).first, KORVAX_INDEXCORRUPT);
  setReadOnly(false);
  // The open that completes it is killed too.
  ASSERT_EQ(RunChild({"SELECT COUNT(*) FROM C"}, 2), -1);
  ASSERT_TRUE(JournalHeld(dir_));
  EXPECT_EQ(CheckTable(scenario), kRows);

  // A process that has the table open from before the kill completes the
  // journal at its next read.
  Restore();
  ReaderChild reader(dir_);
  EXPECT_EQ(reader.Sees(), 0);
  ASSERT_EQ(RunChild(scenario.statements, steps * 3 / 4), -1);
  ASSERT_TRUE(JournalHeld(dir_));
  EXPECT_EQ(reader.Sees(), kRows);
  EXPECT_FALSE(JournalHeld(dir_));
  EXPECT_TRUE(reader.End());
  EXPECT_EQ(CheckTable(scenario), kRows);
}

// A process that has the table open looks for a journal only when the
// headers moved: killed with the journal whole and nothing in place, the
// files are as before and it reads them so, until an open completes the
// journal; killed right after the first write in place (a header), it
// completes the journal itself.  A reader whose table is parked between its
// opens takes it back without a look while the files are those it parked,
// and so sees the same; after the first write in place the files changed,
// so its next open is a fresh one and completes the journal.
TEST_F(WriteBackKillTest, AReaderOpenFromBeforeSeesTheStateBeforeOrCompletesTheJournal) {
  const Scenario& scenario = kOneUpdateCommitted;
  int firstInPlace = 0;
  const int steps = WholeRun(scenario, firstInPlace);
  ASSERT_GT(steps, 8);
  // The journal is written and closed before the first write in place.
  ASSERT_GT(firstInPlace, 2);
  struct Case {
    int killAt;
    std::int32_t readerSees;
  };
  for (const bool parking : {false, true}) {
    for (const Case& c : {Case{firstInPlace - 1, 0}, Case{firstInPlace, kRows}, Case{firstInPlace + 1, kRows}}) {
      SCOPED_TRACE(std::string(parking ? "parking" : "holding") + " reader, killed at step " +
                   std::to_string(c.killAt) + " of " + std::to_string(steps));
      Restore();
      // Files changed within the last tenth of a second are not parked.
      if (parking) std::this_thread::sleep_for(std::chrono::milliseconds(150));
      ReaderChild reader(dir_, parking);
      bool parked = false;
      EXPECT_EQ(reader.Sees(&parked), 0);
      EXPECT_EQ(parked, parking);
      ASSERT_EQ(RunChild(scenario.statements, c.killAt), -1);
      ASSERT_TRUE(JournalHeld(dir_));
      EXPECT_EQ(reader.Sees(), c.readerSees);
      // A fresh open completes what is left; the reader then sees it too.
      EXPECT_EQ(CheckTable(scenario), kRows);
      EXPECT_EQ(reader.Sees(), kRows);
      EXPECT_TRUE(reader.End());
    }
  }
}

// A journal of the former version 1 (its checksum FNV-1a 64), as a kill of
// an earlier program left it: whole, before anything reached the files or
// half-way through the writes in place, the next open completes it; cut
// short, the files stay as they were.
TEST_F(WriteBackKillTest, AJournalOfTheFormerVersionLeftByAKillIsCompletedOrRefused) {
  using namespace journal_testing;
  const Scenario& scenario = kOneUpdateCommitted;
  int firstInPlace = 0;
  const int steps = WholeRun(scenario, firstInPlace);
  ASSERT_GT(steps, 8);
  ASSERT_GT(firstInPlace, 2);
  const std::string journal = dir_ + "/C.JNL";
  struct Case {
    const char* name;
    int killAt;
    bool cut;  // the old journal cut short at its middle sector
    std::int32_t changed;
  };
  for (const Case& c : {Case{"whole, nothing in place", firstInPlace - 1, false, kRows},
                        Case{"whole, half in place", steps * 3 / 4, false, kRows},
                        Case{"cut short, nothing in place", firstInPlace - 1, true, 0}}) {
    SCOPED_TRACE(c.name);
    Restore();
    ASSERT_EQ(RunChild(scenario.statements, c.killAt), -1);
    const std::vector<std::uint8_t> left = ReadJournalFile(journal);
    ASSERT_EQ(JournalVersion(left), 2u);
    std::vector<std::uint8_t> old = Version1Journal(JournalPieces(left));
    ASSERT_EQ(old.size(), left.size());
    if (c.cut) old.resize(old.size() / 1024 * 512);
    WriteJournalFile(journal, old);
    EXPECT_EQ(CheckTable(scenario), c.changed);
  }
}

}  // namespace
}  // namespace korvax::sql::testing
