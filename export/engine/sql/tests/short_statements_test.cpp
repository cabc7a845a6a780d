// Short data-changing statements one after another on a table with deleted
// slots scattered over it (no primary index, so they stay), with Chinese
// names in code page 936:
// - outside a transaction each statement is a write-back of its own, and
//   the table stays parked between them although just written: a process
//   killed at any step of any of them leaves the table as some number of
//   whole statements left it, in order;
// - inside a transaction nothing reaches other processes before COMMIT: a
//   reader in another process, holding the table open from before or
//   opening it afresh, sees the state before the transaction between its
//   statements and after a ROLLBACK, and the whole of it after COMMIT; the
//   writer itself sees its own changes inside and its rollback after.
#include <signal.h>

#include <filesystem>
#include <map>
#include <set>

#include "engine/sql/cursor_filter_services.h"
#include "engine/sql/cursor_record_services.h"
#include "engine/table/files/write_back_journal.h"
#include "engine/table/session/tests/table_test_support.h"
#include "execution_support.h"
#include "platform/codepage.h"

namespace korvax::sql::testing {
namespace {

constexpr std::int32_t kRows = 60;

std::string Gbk(const std::string& utf8) { return platform::Utf8ToCodePage(utf8, 936); }

// V and the name of a row, from a hash of its Id (not in Id order): the
// names use characters from all over GBK, two-byte ones with trail bytes
// below and above 0x7F.
std::int32_t VOf(std::int32_t id) { return static_cast<std::int32_t>((static_cast<std::uint32_t>(id) * 2654435761u >> 9) % 9973); }
std::string NameOf(std::int32_t id) {
  static const char* const parts[] = {"中文", "字符", "测试", "表格", "记录", "数据", "乱码", "丂亐", "齄鼢", "犇猋"};
  const std::uint32_t h = static_cast<std::uint32_t>(id) * 2246822519u;
  return std::string(parts[h % 10]) + parts[(h >> 8) % 10] + std::to_string(id % 7);
}

// The rows as a query shows them, by Id: "Id,V,Name" in UTF-8.
using State = std::set<std::string>;
std::string RowText(std::int32_t id) { return std::to_string(id) + "," + std::to_string(VOf(id)) + "," + NameOf(id); }

State StateOf(const Rows& rows) {
  State s;
  for (const auto& r : rows) {
    std::string t;
    for (std::size_t i = 0; i < r.size(); ++i) t += (i ? "," : "") + platform::CodePageToUtf8(r[i], 936);
    s.insert(t);
  }
  return s;
}

std::string InsertOf(std::int32_t id) {
  return Gbk("INSERT INTO Y VALUES (" + std::to_string(id) + ", " + std::to_string(VOf(id)) + ", '" + NameOf(id) + "')");
}

// The table's rows after the setup: Ids 1 to kRows but those whose hash
// put them among the deleted.
bool DeletedAtSetUp(std::int32_t id) { return VOf(id) % 3 == 0; }
State SetUpState() {
  State s;
  for (std::int32_t id = 1; id <= kRows; ++id)
    if (!DeletedAtSetUp(id)) s.insert(RowText(id));
  return s;
}

int g_steps = 0;
int g_killAt = 0;
void CountOrKill() {
  ++g_steps;
  if (g_killAt != 0 && g_steps == g_killAt) raise(SIGKILL);
}

// The rows of Y as a fresh session of this process sees them.
State FreshLook(const std::string& folder) {
  TDataSession s(false);
  TDataDirectory* d = s.OpenDataDirectory("Look", folder, false);
  TQueryStatement st(d);
  st.Prepare("SELECT Id, V, Name FROM Y");
  TDataCursor* result = nullptr;
  st.Execute(result, 0, true, nullptr, 0, nullptr);
  return result ? StateOf(ReadRows(*result)) : State{};
}

class ShortStatementsTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    SetRecordServices(&TableCursorRecordServices());
    SetCursorFilterServices(&TableCursorFilterServices());
    Run("CREATE TABLE Y (Id INTEGER, V INTEGER, Name VARCHAR(16))");
    Run("START TRANSACTION");
    for (std::int32_t id = 1; id <= kRows; ++id) Run(InsertOf(id));
    Run("COMMIT");
    std::string gone;
    for (std::int32_t id = 1; id <= kRows; ++id)
      if (DeletedAtSetUp(id)) gone += (gone.empty() ? "" : ", ") + std::to_string(id);
    Run("DELETE FROM Y WHERE Id IN (" + gone + ")");
    ASSERT_EQ(StateOf(Query("SELECT Id, V, Name FROM Y")), SetUpState());
  }
};

// A child runs the statements on a session of its own, killed at step
// killAt of its write-backs (0: to the end): the steps it took, -1 when it
// was killed as asked, -2 on anything else.
int RunChild(const std::string& folder, const std::vector<std::string>& statements, int killAt) {
  int steps = 0;
  const int ended = RunTellingChild(1, &steps, [&](int* told) {
    g_steps = 0;
    g_killAt = killAt;
    SetWriteBackStepHook(&CountOrKill);
    RunOnOwnSession(folder, statements);
    SetWriteBackStepHook(nullptr);
    told[0] = g_steps;
  });
  if (ended == 0) return killAt > 0 ? -1 : -2;
  return ended == 1 && killAt == 0 ? steps : -2;
}

TEST_F(ShortStatementsTest, AKillAtAnyStepOfStatementsOutsideATransactionLeavesWholeStatementsInOrder) {
  // Inserts, a delete of a row among them and of one from before, and an
  // update, each its own write-back; the states after each.
  std::vector<std::string> statements;
  std::vector<State> states{SetUpState()};
  State s = SetUpState();
  const auto add = [&](const std::string& sql, const State& after) {
    statements.push_back(sql);
    states.push_back(after);
  };
  for (std::int32_t id = 101; id <= 104; ++id) {
    s.insert(RowText(id));
    add(InsertOf(id), s);
  }
  s.erase(RowText(102));
  add("DELETE FROM Y WHERE Id = 102", s);
  std::int32_t kept = 1;
  while (DeletedAtSetUp(kept)) ++kept;
  s.erase(RowText(kept));
  add("DELETE FROM Y WHERE Id = " + std::to_string(kept), s);
  for (std::int32_t id = 105; id <= 106; ++id) {
    s.insert(RowText(id));
    add(InsertOf(id), s);
  }
  s.erase(RowText(103));
  s.insert("103," + std::to_string(VOf(103)) + "," + NameOf(104));
  add(Gbk("UPDATE Y SET Name = '" + NameOf(104) + "' WHERE Id = 103"), s);

  // The files as the setup left them, put back before every run.
  statement.reset();
  session.reset();
  dir = nullptr;
  std::filesystem::create_directory(dir_ + "/pristine");
  for (const char* ext : {".DAT", ".IDX"}) std::filesystem::copy_file(dir_ + "/Y" + ext, dir_ + "/pristine/Y" + ext);
  const auto restore = [&] {
    std::filesystem::remove(dir_ + "/Y.JNL");
    for (const char* ext : {".DAT", ".IDX"})
      std::filesystem::copy_file(dir_ + "/pristine/Y" + ext, dir_ + "/Y" + ext,
                                 std::filesystem::copy_options::overwrite_existing);
  };
  restore();
  const int steps = RunChild(dir_, statements, 0);
  ASSERT_GT(steps, static_cast<int>(statements.size()));
  EXPECT_EQ(FreshLook(dir_), states.back());
  std::size_t lastWhole = 0;
  for (int at = 1; at <= steps; ++at) {
    SCOPED_TRACE("killed at step " + std::to_string(at) + " of " + std::to_string(steps));
    restore();
    ASSERT_EQ(RunChild(dir_, statements, at), -1);
    const State seen = FreshLook(dir_);
    std::size_t whole = 0;
    while (whole < states.size() && states[whole] != seen) ++whole;
    ASSERT_LT(whole, states.size()) << "a state no number of whole statements leaves";
    // A later kill never leaves fewer statements done.
    EXPECT_GE(whole, lastWhole);
    lastWhole = whole;
    // What was left goes on: the statements not done yet still apply.
    const std::vector<std::string> rest(statements.begin() + static_cast<std::ptrdiff_t>(whole), statements.end());
    if (!rest.empty()) {
      ASSERT_GT(RunChild(dir_, rest, 0), 0);
    }
    EXPECT_EQ(FreshLook(dir_), states.back());
  }
  EXPECT_EQ(lastWhole, statements.size());
}

// A process with a session of its own that opened Y before and keeps a
// cursor on it: at each ask it tells what the cursor reads after a refresh
// and what a fresh statement reads, as a number for each state it may be
// in.
class ReaderChild {
 public:
  ReaderChild(const std::string& folder, const std::vector<State>& known)
      : peer_([folder, known](korvax::testing::Peer& p) {
          TDataSession s(false);
          TDataDirectory* d = s.OpenDataDirectory("Reader", folder, false);
          TDataCursor c(*d);
          c.SetTableName("Y");
          c.Open();
          const auto which = [&](const State& seen) {
            for (std::size_t i = 0; i < known.size(); ++i)
              if (known[i] == seen) return static_cast<std::int32_t>(i);
            return std::int32_t{-1};
          };
          while (p.Wait() == 'r') {
            // Records this process holds read as they were read until the
            // cursor looks for changes.
            c.Refresh();
            p.Tell(which(StateOf(ReadRows(c))));
            TQueryStatement st(d);
            st.Prepare("SELECT Id, V, Name FROM Y");
            TDataCursor* result = nullptr;
            st.Execute(result, 0, true, nullptr, 0, nullptr);
            p.Tell(result ? which(StateOf(ReadRows(*result))) : -2);
          }
        }) {}
  // The states the open cursor and a fresh statement read now.
  std::pair<std::int32_t, std::int32_t> Sees() {
    peer_.Signal('r');
    const std::int32_t open = peer_.Take();
    return {open, peer_.Take()};
  }
  bool End() { return peer_.Join() == 0; }

 private:
  korvax::testing::Peer peer_;
};

TEST_F(ShortStatementsTest, AReaderSeesATransactionOnlyAfterItsCommitAndNeverAfterItsRollback) {
  // 0: before; 1: after the committed transaction; 2: inside the one
  // rolled back (its writer's view).
  std::vector<State> known{SetUpState()};
  State committed = SetUpState();
  for (std::int32_t id = 201; id <= 203; ++id) committed.insert(RowText(id));
  std::int32_t kept = 2;
  while (DeletedAtSetUp(kept)) ++kept;
  committed.erase(RowText(kept));
  known.push_back(committed);
  State rolledBack = committed;
  rolledBack.insert(RowText(301));
  rolledBack.erase(RowText(202));
  known.push_back(rolledBack);
  const auto mine = [&] { return StateOf(Query("SELECT Id, V, Name FROM Y")); };

  ReaderChild reader(dir_, known);
  EXPECT_EQ(reader.Sees(), std::make_pair(0, 0));
  Run("START TRANSACTION");
  for (std::int32_t id = 201; id <= 203; ++id) {
    Run(InsertOf(id));
    EXPECT_EQ(reader.Sees(), std::make_pair(0, 0)) << "after the insert of " << id;
  }
  Run("DELETE FROM Y WHERE Id = " + std::to_string(kept));
  EXPECT_EQ(reader.Sees(), std::make_pair(0, 0));
  EXPECT_EQ(mine(), committed);
  Run("COMMIT");
  EXPECT_EQ(reader.Sees(), std::make_pair(1, 1));
  EXPECT_EQ(FreshLook(dir_), committed);

  Run("START TRANSACTION");
  Run(InsertOf(301));
  Run("DELETE FROM Y WHERE Id = 202");
  EXPECT_EQ(reader.Sees(), std::make_pair(1, 1));
  EXPECT_EQ(mine(), rolledBack);
  Run("ROLLBACK");
  EXPECT_EQ(reader.Sees(), std::make_pair(1, 1));
  EXPECT_EQ(mine(), committed);
  // A statement after the rollback starts from the committed state.
  Run(InsertOf(302));
  committed.insert(RowText(302));
  EXPECT_EQ(mine(), committed);
  EXPECT_EQ(FreshLook(dir_), committed);
  EXPECT_TRUE(reader.End());
}

// The single-row INSERTs of a transaction with statements of every other
// kind between them, on their table and on another, and with the
// transaction ended by the directory itself: the writer sees each change as
// it goes, the table's indexes, exclusive opens, drops and the end of the
// session work between them as between any statements, and others see the
// committed rows only.
TEST_F(ShortStatementsTest, StatementsOfEveryKindBetweenTheInsertsOfATransaction) {
  Run("CREATE TABLE Z (Id INTEGER, Name VARCHAR(16))");
  State s = SetUpState();
  const auto mine = [&] { return StateOf(Query("SELECT Id, V, Name FROM Y")); };
  const auto insert = [&](std::int32_t id) {
    Run(InsertOf(id));
    s.insert(RowText(id));
  };
  const auto renamed = [&](std::int32_t id, std::int32_t nameOf) {
    s.erase(RowText(id));
    s.insert(std::to_string(id) + "," + std::to_string(VOf(id)) + "," + NameOf(nameOf));
  };
  Run("START TRANSACTION");
  insert(401);
  insert(402);
  EXPECT_EQ(mine(), s);
  Run(Gbk("UPDATE Y SET Name = '" + NameOf(405) + "' WHERE Id = 401"));
  renamed(401, 405);
  insert(403);
  Run("DELETE FROM Y WHERE Id = 402");
  s.erase(RowText(402));
  insert(404);
  EXPECT_EQ(mine(), s);
  Run(Gbk("INSERT INTO Z VALUES (1, '" + NameOf(1) + "')"));
  insert(405);
  Run("CREATE INDEX ByV ON Y (V)");
  insert(406);
  Run(Gbk("INSERT INTO Y (Name, Id, V) VALUES ('" + NameOf(407) + "', 407, " + std::to_string(VOf(407)) + ")"));
  s.insert(RowText(407));
  Run("INSERT INTO Y SELECT Id + 1000, V, Name FROM Y WHERE Id = 403");
  s.insert("1403," + std::to_string(VOf(403)) + "," + NameOf(403));
  EXPECT_EQ(mine(), s);
  Run(InsertOf(408));
  s.insert(RowText(408));
  statement.reset();
  {
    TDataCursor c(*dir);
    c.SetTableName("Y");
    c.SetExclusive(true);
    c.Open();
    EXPECT_EQ(c.GetRecordCount(), static_cast<std::int32_t>(s.size()));
  }
  insert(409);
  EXPECT_EQ(FreshLook(dir_), SetUpState());
  Run("COMMIT");
  EXPECT_EQ(FreshLook(dir_), s);
  EXPECT_EQ(Show(Query("SELECT Id FROM Y WHERE V = " + std::to_string(VOf(406)) + " AND Id = 406")), "406");
  insert(410);
  EXPECT_EQ(FreshLook(dir_), s);

  // Ended by the directory, then an INSERT of its own.
  Run("START TRANSACTION");
  insert(411);
  dir->Commit(true, false, false);
  EXPECT_EQ(FreshLook(dir_), s);
  insert(412);
  EXPECT_EQ(FreshLook(dir_), s);
  Run("START TRANSACTION");
  Run(InsertOf(413));
  dir->Rollback(false);
  EXPECT_EQ(mine(), s);
  EXPECT_EQ(FreshLook(dir_), s);

  // Dropped inside the transaction that inserted into it.
  Run("START TRANSACTION");
  Run(Gbk("INSERT INTO Z VALUES (2, '" + NameOf(2) + "')"));
  Run(Gbk("INSERT INTO Z VALUES (3, '" + NameOf(3) + "')"));
  Run("DROP TABLE Z");
  Run("COMMIT");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/Z.DAT"));

  // A session that goes inside the transaction leaves the table as it was.
  Run("START TRANSACTION");
  Run(InsertOf(414));
  Run(InsertOf(415));
  statement.reset();
  session.reset();
  dir = nullptr;
  EXPECT_EQ(FreshLook(dir_), s);
}

// Single-row UPDATE, DELETE and INSERT by key one after another, inside and
// outside a transaction, with another process deleting and inserting rows
// between them: each statement's own look at the table (the live records
// kept between its cursors, a filter over them, a count) shows what the
// statements before it left, never a state kept from before a change.
TEST_F(ShortStatementsTest, KeptLiveRecordsFollowEachChangeByKeyAndAnotherProcesssChanges) {
  // The rows by Id, as "Id,V,Name".
  std::map<std::int32_t, std::string> rows;
  for (std::int32_t id = 1; id <= kRows; ++id)
    if (!DeletedAtSetUp(id)) rows[id] = RowText(id);
  const auto want = [&](std::int32_t overV) {
    State w;
    for (const auto& [id, row] : rows)
      if (VOf(id) > overV) w.insert(row);
    return w;
  };
  const auto check = [&](int step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(StateOf(Query("SELECT Id, V, Name FROM Y")), want(-1));
    EXPECT_EQ(StateOf(Query("SELECT Id, V, Name FROM Y WHERE V > 5000")), want(5000));
    EXPECT_EQ(Show(Query("SELECT COUNT(*) FROM Y")), std::to_string(rows.size()));
  };
  // A live row picked by a hash of the step.
  const auto pick = [&](int step, std::uint32_t salt) {
    auto it = rows.begin();
    std::advance(it, static_cast<std::ptrdiff_t>((static_cast<std::uint32_t>(step) * 2654435761u ^ salt) % rows.size()));
    return it->first;
  };
  for (int step = 0; step < 12; ++step) {
    const bool inTransaction = step % 3 == 1;
    if (inTransaction) Run("START TRANSACTION");
    const std::int32_t a = pick(step, 17);
    Run(Gbk("UPDATE Y SET Name = '" + NameOf(a + 100) + "' WHERE Id = " + std::to_string(a)));
    rows[a] = std::to_string(a) + "," + std::to_string(VOf(a)) + "," + NameOf(a + 100);
    check(step * 10 + 1);
    const std::int32_t b = pick(step, 40503);
    Run("DELETE FROM Y WHERE Id = " + std::to_string(b));
    rows.erase(b);
    check(step * 10 + 2);
    Run(InsertOf(500 + step));
    rows[500 + step] = RowText(500 + step);
    check(step * 10 + 3);
    if (inTransaction) Run("COMMIT");
    // Another process deletes a row and inserts one between the statements.
    if (step % 2 == 0) {
      const std::int32_t gone = pick(step, 977);
      const std::vector<std::string> theirs = {"DELETE FROM Y WHERE Id = " + std::to_string(gone),
                                               InsertOf(700 + step)};
      int told = 0;
      ASSERT_EQ(RunTellingChild(1, &told, [&](int* t) {
                  RunOnOwnSession(dir_, theirs);
                  t[0] = 1;
                }),
                1);
      rows.erase(gone);
      rows[700 + step] = RowText(700 + step);
      check(step * 10 + 4);
    }
  }
}

}  // namespace
}  // namespace korvax::sql::testing
