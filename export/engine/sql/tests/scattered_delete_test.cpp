// DELETE of records spread over the whole table (the WHERE on a column
// computed from a hash of the row), checked against a model of the table:
// after each step another process opens the table afresh and reads every
// record, the walk of each index and the counts of key ranges, and they
// must be the model's.  The steps: deletes that commit in intervals, deletes
// in a transaction rolled back, deletes by another process in between (the
// pages this process keeps of the index file are then stale), deletes in a
// transaction committed, appends into the freed slots.  Plain and scrambled
// tables, with small and large caches.  Then a process killed at fixed
// steps of the write-backs of a scattered DELETE: the next open shows the
// records and both indexes agreeing, with the records of the whole
// write-backs before the kill gone and every other one there.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "engine/sql/cursor_filter_services.h"
#include "engine/sql/cursor_record_services.h"
#include "engine/table/files/write_back_journal.h"
#include "engine/table/session/tests/table_test_support.h"
#include "execution_support.h"

namespace korvax::sql::testing {
namespace {

constexpr std::int32_t kRows = 6000;
constexpr const char* kPassword = "pw";

// The columns of a row from a hash of its Id, so that neither the K order
// nor the Grp of a record follows the record order.
std::int32_t KOf(std::int32_t id) { return static_cast<std::int32_t>(MixBits(static_cast<std::uint32_t>(id)) % 50000); }
std::int32_t GrpOf(std::int32_t id) { return static_cast<std::int32_t>(MixBits(static_cast<std::uint32_t>(id) + 7777) % 100); }

struct Row {
  std::int32_t k;
  std::int32_t grp;
};
using Model = std::map<std::int32_t, Row>;  // by Id

void DeleteFromModel(Model& m, std::int32_t low, std::int32_t high) {
  for (auto it = m.begin(); it != m.end();) it = it->second.grp >= low && it->second.grp < high ? m.erase(it) : ++it;
}

// The counts of rows of T with K below each bound, as SQL reads them (the
// key counts of TK's nodes answer them), and as a model has them.
std::string KRangeCounts(TDataDirectory* d, std::initializer_list<std::int32_t> bounds) {
  std::string out;
  for (const std::int32_t x : bounds) {
    TQueryStatement st(d);
    st.Prepare("SELECT COUNT(*) FROM T WHERE K < " + std::to_string(x));
    TDataCursor* result = nullptr;
    st.Execute(result, 0, true, nullptr, 0, nullptr);
    out += " | K<" + std::to_string(x) + " " + (result ? Show(ReadRows(*result)) : "none");
  }
  return out;
}

template <class ModelMap>
std::string KRangeCountsOf(const ModelMap& m, std::initializer_list<std::int32_t> bounds) {
  std::string out;
  for (const std::int32_t x : bounds) {
    std::int32_t below = 0;
    for (const auto& [id, row] : m) below += row.k < x;
    out += " | K<" + std::to_string(x) + " " + std::to_string(below);
  }
  return out;
}

// What a fresh session shows of T: the records in record order, the walk
// of TK and of the primary index, and the counts of K ranges, as one text.
std::string Look(const std::string& folder, bool encrypted) {
  TDataSession s(false);
  if (encrypted) s.AddPassword(kPassword);
  TDataDirectory* d = s.OpenDataDirectory("Look", folder, false);
  std::string out;
  {
    TDataCursor c(*d);
    c.SetTableName("T");
    c.Open();
    std::map<std::int32_t, std::string> records;
    for (const auto& row : ReadRows(c)) records[std::stoi(row[0])] = row[1] + "/" + row[2];
    for (const auto& [id, rest] : records) out += std::to_string(id) + ":" + rest + " ";
    out += "| count " + std::to_string(c.GetRecordCount());
    for (const char* index : {"TK", ""}) {
      c.SetIndexName(index);
      out += std::string(" | walk ") + index + ":";
      for (const auto& row : ReadRows(c)) out += " " + row[0] + "/" + row[1];
    }
    c.Close();
  }
  return out + KRangeCounts(d, {1000, 17000, 33333, 49999});
}

std::string LookOfModel(const Model& m) {
  std::string out;
  for (const auto& [id, row] : m) out += std::to_string(id) + ":" + std::to_string(row.k) + "/" + std::to_string(row.grp) + " ";
  out += "| count " + std::to_string(m.size());
  std::set<std::pair<std::int32_t, std::int32_t>> byK;
  for (const auto& [id, row] : m) byK.emplace(row.k, id);
  out += " | walk TK:";
  for (const auto& [k, id] : byK) out += " " + std::to_string(id) + "/" + std::to_string(k);
  out += " | walk :";
  for (const auto& [id, row] : m) out += " " + std::to_string(id) + "/" + std::to_string(row.k);
  return out + KRangeCountsOf(m, {1000, 17000, 33333, 49999});
}

// Runs fn in a child process; what it returns, or "failed".
template <class Fn>
std::string InChild(Fn&& fn) {
  int ends[2];
  if (pipe(ends) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == -1) return "no fork";
  if (pid == 0) {
    close(ends[0]);
    std::string text;
    int code = 0;
    try {
      text = fn();
    } catch (...) {
      text = "failed";
      code = 1;
    }
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(ends[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    _exit(code);
  }
  close(ends[1]);
  std::string text;
  char part[65536];
  for (ssize_t n; (n = read(ends[0], part, sizeof part)) > 0;) text.append(part, static_cast<std::size_t>(n));
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

struct Setting {
  const char* name;
  bool encrypted;
  std::int32_t cacheBytes;  // 0: the session's default
};

void PrintTo(const Setting& s, std::ostream* out) { *out << s.name; }

// A session with the table engine's services, the setting's password and
// caches.
class ScatteredSessionTest : public ExecutionTest, public ::testing::WithParamInterface<Setting> {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    SetRecordServices(&TableCursorRecordServices());
    SetCursorFilterServices(&TableCursorFilterServices());
    const Setting& setting = GetParam();
    if (setting.encrypted) session->AddPassword(kPassword);
    if (setting.cacheBytes > 0) session->SetRecordCacheBytes(setting.cacheBytes);
  }
};

class ScatteredDeleteTest : public ScatteredSessionTest {
 protected:
  void SetUp() override {
    ScatteredSessionTest::SetUp();
    const Setting& setting = GetParam();
    Run("CREATE TABLE S (Id INTEGER, K INTEGER, Grp INTEGER)");
    {
      TDataCursor s(*dir);
      s.SetTableName("S");
      s.Open();
      BulkAppendRecords(s, 1, kRows, [&](std::int32_t id, std::uint8_t* b) {
        const std::int32_t k = KOf(id), grp = GrpOf(id);
        s.PutField(1, b, &id, false, false);
        s.PutField(2, b, &k, false, false);
        s.PutField(3, b, &grp, false, false);
      });
      s.Close();
    }
    Run(std::string("CREATE TABLE T (Id INTEGER, K INTEGER, Grp INTEGER, PRIMARY KEY (Id)") +
        (setting.encrypted ? " ENCRYPTED WITH '" + std::string(kPassword) + "'" : "") + ")");
    Run("CREATE INDEX TK ON T (K)");
    Run("INSERT INTO T SELECT Id, K, Grp FROM S");
    for (std::int32_t id = 1; id <= kRows; ++id) model[id] = {KOf(id), GrpOf(id)};
  }

  void ExpectModel(const std::string& step) {
    SCOPED_TRACE(step);
    const bool encrypted = GetParam().encrypted;
    const std::string folder = dir_;
    const std::string seen = InChild([&] { return Look(folder, encrypted); });
    const std::string want = LookOfModel(model);
    EXPECT_EQ(seen.size(), want.size());
    EXPECT_TRUE(seen == want) << seen.substr(0, 300);
  }

  // Runs the statements in another process, in a session of its own: the
  // rows each affected, each after a space.
  std::string RunElsewhere(const std::vector<std::string>& statements) {
    const bool encrypted = GetParam().encrypted;
    const std::string folder = dir_;
    return InChild([&] {
      TDataSession s(false);
      if (encrypted) s.AddPassword(kPassword);
      TDataDirectory* d = s.OpenDataDirectory("Other", folder, false);
      std::string rows;
      for (const std::string& text : statements) {
        TQueryStatement st(d);
        st.Prepare(text);
        TDataCursor* result = nullptr;
        st.Execute(result, 0, true, nullptr, 0, nullptr);
        rows += " " + std::to_string(st.RowsAffected);
      }
      return rows;
    });
  }

  std::string DeleteGroups(std::int32_t low, std::int32_t high) {
    return "DELETE FROM T WHERE Grp >= " + std::to_string(low) + " AND Grp < " + std::to_string(high);
  }

  Model model;
};

TEST_P(ScatteredDeleteTest, EveryStepShowsTheModelToAnotherProcess) {
  ExpectModel("built");
  Run(DeleteGroups(0, 10));
  DeleteFromModel(model, 0, 10);
  ExpectModel("interval commits");

  Run("START TRANSACTION");
  Run(DeleteGroups(10, 20));
  Run(DeleteGroups(20, 25));
  Run("ROLLBACK");
  ExpectModel("rolled back");

  // Another process deletes in between: what this one keeps of the pages
  // is no longer what the file holds.
  EXPECT_EQ(RunElsewhere({DeleteGroups(30, 40)}),
            " " + std::to_string(std::count_if(model.begin(), model.end(), [](const auto& e) {
              return e.second.grp >= 30 && e.second.grp < 40;
            })));
  DeleteFromModel(model, 30, 40);
  ExpectModel("other process");

  Run("START TRANSACTION");
  Run(DeleteGroups(10, 20));
  Run("DELETE FROM T WHERE K >= 20000 AND K < 21000");
  Run("COMMIT");
  DeleteFromModel(model, 10, 20);
  for (auto it = model.begin(); it != model.end();) it = it->second.k >= 20000 && it->second.k < 21000 ? model.erase(it) : ++it;
  ExpectModel("committed transaction");

  Run(DeleteGroups(50, 60));
  DeleteFromModel(model, 50, 60);
  // Appends take the freed slots.
  for (std::int32_t id = kRows + 1; id <= kRows + 40; ++id) {
    Run("INSERT INTO T VALUES (" + std::to_string(id) + ", " + std::to_string(KOf(id)) + ", " +
        std::to_string(GrpOf(id)) + ")");
    model[id] = {KOf(id), GrpOf(id)};
  }
  ExpectModel("after appends");
  Run(DeleteGroups(0, 100));
  model.clear();
  ExpectModel("all gone");
}

// This process keeps T open from one transaction to the next (its index
// file's handle stays, and with it the mapping its page reads go through)
// while another process grows the index far past what this one had mapped
// and rewrites its pages all over between them: the DELETE and UPDATE of
// the next transaction read every page as the file holds it then.
TEST_P(ScatteredDeleteTest, AKeptTableReadsTheIndexAsAnotherProcessLeftIt) {
  constexpr std::int32_t kMore = 40000;
  Run("CREATE TABLE S2 (Id INTEGER, K INTEGER, Grp INTEGER)");
  {
    TDataCursor s2(*dir);
    s2.SetTableName("S2");
    s2.Open();
    BulkAppendRecords(s2, kRows + 1, kRows + kMore, [&](std::int32_t id, std::uint8_t* b) {
      const std::int32_t k = KOf(id), grp = GrpOf(id);
      s2.PutField(1, b, &id, false, false);
      s2.PutField(2, b, &k, false, false);
      s2.PutField(3, b, &grp, false, false);
    });
    s2.Close();
  }
  TDataCursor kept(*dir);
  kept.SetTableName("T");
  kept.Open();
  Run("START TRANSACTION");
  Run(DeleteGroups(0, 10));
  Run("COMMIT");
  DeleteFromModel(model, 0, 10);

  // The other process appends the rows of S2 (their keys go all over both
  // indexes) and deletes a tenth of the rows, old and new.
  for (std::int32_t id = kRows + 1; id <= kRows + kMore; ++id) model[id] = {KOf(id), GrpOf(id)};
  const std::size_t before = model.size();
  DeleteFromModel(model, 30, 40);
  EXPECT_EQ(RunElsewhere({"INSERT INTO T SELECT Id, K, Grp FROM S2", DeleteGroups(30, 40)}),
            " " + std::to_string(kMore) + " " + std::to_string(before - model.size()));
  ExpectModel("another process grew and rewrote the index");

  Run("START TRANSACTION");
  Run(DeleteGroups(50, 65));
  Run("UPDATE T SET K = K + 50000 WHERE Grp >= 80 AND Grp < 90");
  Run("COMMIT");
  DeleteFromModel(model, 50, 65);
  for (auto& [id, row] : model)
    if (row.grp >= 80 && row.grp < 90) row.k += 50000;
  kept.Close();
  ExpectModel("after the next transaction");
}

INSTANTIATE_TEST_SUITE_P(Tables, ScatteredDeleteTest,
                         ::testing::Values(Setting{"PlainDefaultCaches", false, 0},
                                           Setting{"PlainLargeCaches", false, 1 << 20},
                                           Setting{"ScrambledDefaultCaches", true, 0},
                                           Setting{"ScrambledLargeCaches", true, 1 << 20}),
                         [](const ::testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

// Keys taken out of and put into the pages of a key index and a text index
// at places spread over them, in transactions that commit one after
// another: the write-back of a page that changed since it was read or
// written last writes what changed.  After each commit (and after a
// rollback, whose pages the next commit writes) another process reads both
// indexes afresh, and they must hold the model's rows in the model's
// orders.  The texts are double-byte characters from all of GBK; an index
// of a table without a language keeps unsigned byte order.
struct TextRow {
  std::int32_t k;
  std::int32_t grp;
  std::string name;
};
using TextModel = std::map<std::int32_t, TextRow>;  // by Id

constexpr std::int32_t kTextRows = 3000;

std::int32_t TextKOf(std::int32_t id, int round) {
  return static_cast<std::int32_t>(MixBits(static_cast<std::uint32_t>(id) * 31u + static_cast<std::uint32_t>(round)) % 40000);
}
std::string TextNameOf(std::int32_t id) {
  std::string name;
  for (std::uint32_t i = 0; i < 5; ++i) name += GbkPairOf(MixBits(static_cast<std::uint32_t>(id) * 7u + i));
  return name;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The walks of TK and TN as another process reads them: Id/K and Id/Name
// (hex) in index order.
std::string WalkIndexes(const std::string& folder, bool encrypted) {
  TDataSession s(false);
  if (encrypted) s.AddPassword(kPassword);
  TDataDirectory* d = s.OpenDataDirectory("Walk", folder, false);
  TDataCursor c(*d);
  c.SetTableName("T");
  c.Open();
  std::string out = "count " + std::to_string(c.GetRecordCount());
  for (const char* index : {"TK", "TN"}) {
    c.SetIndexName(index);
    out += std::string(" | ") + index + ":";
    for (const auto& row : ReadRows(c)) out += " " + row[0] + "/" + (index[1] == 'K' ? row[1] : Hex(row[3]));
  }
  c.Close();
  return out + KRangeCounts(d, {5000, 20000, 39999, 60000});
}

std::string WalkOfModel(const TextModel& m) {
  std::string out = "count " + std::to_string(m.size());
  std::set<std::pair<std::int32_t, std::int32_t>> byK;
  std::set<std::pair<std::string, std::int32_t>> byName;
  for (const auto& [id, row] : m) {
    byK.emplace(row.k, id);
    byName.emplace(row.name, id);
  }
  out += " | TK:";
  for (const auto& [k, id] : byK) out += " " + std::to_string(id) + "/" + std::to_string(k);
  out += " | TN:";
  for (const auto& [name, id] : byName) out += " " + std::to_string(id) + "/" + Hex(name);
  return out + KRangeCountsOf(m, {5000, 20000, 39999, 60000});
}

class ScatteredKeyChangeTest : public ScatteredSessionTest {};

TEST_P(ScatteredKeyChangeTest, AnotherProcessReadsBothIndexesAsTheModelAfterEachCommit) {
  const Setting& setting = GetParam();
  // S holds every row T ever gets: the first kTextRows go in at once, the
  // others in the rounds below.
  Run("CREATE TABLE S (Id INTEGER, K INTEGER, Grp INTEGER, Name VARCHAR(12))");
  {
    TDataCursor s(*dir);
    s.SetTableName("S");
    s.Open();
    BulkAppendRecords(s, 1, 2 * kTextRows, [&](std::int32_t id, std::uint8_t* b) {
      const std::int32_t k = TextKOf(id, 0), grp = static_cast<std::int32_t>(MixBits(static_cast<std::uint32_t>(id) + 99) % 20);
      const std::string name = TextNameOf(id);
      s.PutField(1, b, &id, false, false);
      s.PutField(2, b, &k, false, false);
      s.PutField(3, b, &grp, false, false);
      s.PutField(4, b, name.c_str(), false, false);
    });
    s.Close();
  }
  Run(std::string("CREATE TABLE T (Id INTEGER, K INTEGER, Grp INTEGER, Name VARCHAR(12), PRIMARY KEY (Id)") +
      (setting.encrypted ? " ENCRYPTED WITH '" + std::string(kPassword) + "'" : "") + ")");
  Run("CREATE INDEX TK ON T (K)");
  Run("CREATE INDEX TN ON T (Name)");
  Run("INSERT INTO T SELECT Id, K, Grp, Name FROM S WHERE Id <= " + std::to_string(kTextRows));
  TextModel model;
  for (std::int32_t id = 1; id <= 2 * kTextRows; ++id) {
    const std::int32_t grp = static_cast<std::int32_t>(MixBits(static_cast<std::uint32_t>(id) + 99) % 20);
    if (id <= kTextRows) model[id] = {TextKOf(id, 0), grp, TextNameOf(id)};
  }
  const std::string folder = dir_;
  const auto expectModel = [&](const std::string& step) {
    SCOPED_TRACE(step);
    const std::string seen = InChild([&] { return WalkIndexes(folder, setting.encrypted); });
    const std::string want = WalkOfModel(model);
    EXPECT_EQ(seen.size(), want.size());
    EXPECT_TRUE(seen == want) << seen.substr(0, 300);
  };
  expectModel("built");
  // Each round in a transaction of its own: a scattered DELETE, a
  // scattered UPDATE of K (its keys leave one place of TK for another) and
  // appends of new rows (new keys of both indexes all over them).
  for (int round = 1; round <= 6; ++round) {
    const std::int32_t gone = round, moved = 10 + round;
    const std::int32_t firstNew = kTextRows + (round - 1) * 150 + 1, lastNew = firstNew + 149;
    Run("START TRANSACTION");
    Run("DELETE FROM T WHERE Grp = " + std::to_string(gone));
    Run("UPDATE T SET K = K + " + std::to_string(round * 7919) + " WHERE Grp = " + std::to_string(moved));
    Run("INSERT INTO T SELECT Id, K, Grp, Name FROM S WHERE Id >= " + std::to_string(firstNew) + " AND Id <= " +
        std::to_string(lastNew));
    const bool rolledBack = round == 3;
    Run(rolledBack ? "ROLLBACK" : "COMMIT");
    if (!rolledBack) {
      for (auto it = model.begin(); it != model.end();) it = it->second.grp == gone ? model.erase(it) : ++it;
      for (auto& [id, row] : model)
        if (row.grp == moved) row.k += round * 7919;
      for (std::int32_t id = firstNew; id <= lastNew; ++id)
        model[id] = {TextKOf(id, 0), static_cast<std::int32_t>(MixBits(static_cast<std::uint32_t>(id) + 99) % 20),
                     TextNameOf(id)};
    }
    expectModel(std::string(rolledBack ? "rolled back" : "committed") + " round " + std::to_string(round));
  }
  // Outside a transaction: the statement's own interval commits.
  Run("DELETE FROM T WHERE Grp >= 15");
  for (auto it = model.begin(); it != model.end();) it = it->second.grp >= 15 ? model.erase(it) : ++it;
  expectModel("interval commits");
}

INSTANTIATE_TEST_SUITE_P(Tables, ScatteredKeyChangeTest,
                         ::testing::Values(Setting{"PlainDefaultCaches", false, 0},
                                           Setting{"PlainLargeCaches", false, 1 << 20},
                                           Setting{"ScrambledLargeCaches", true, 1 << 20}),
                         [](const ::testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

// The step hook of a killed child: ends the process at the chosen step.
int g_steps = 0;
int g_killAt = 0;
void CountOrKill() {
  ++g_steps;
  if (g_killAt != 0 && g_steps == g_killAt) raise(SIGKILL);
}

class ScatteredDeleteKillTest : public ScatteredDeleteTest {};

TEST_P(ScatteredDeleteKillTest, AKillAtFixedStepsLeavesWholeWriteBacks) {
  // The table as built, kept to start each run from.
  dir = nullptr;
  statement.reset();
  session.reset();
  std::filesystem::create_directory(dir_ + "/pristine");
  for (const char* ext : {".DAT", ".IDX"})
    std::filesystem::copy_file(dir_ + "/T" + ext, dir_ + "/pristine/T" + ext);
  const auto restore = [&] {
    for (const char* ext : {".DAT", ".IDX"})
      std::filesystem::copy_file(dir_ + "/pristine/T" + ext, dir_ + "/T" + ext,
                                 std::filesystem::copy_options::overwrite_existing);
  };
  const bool encrypted = GetParam().encrypted;
  const std::int32_t cacheBytes = GetParam().cacheBytes;
  const std::string folder = dir_;
  const std::string statement = DeleteGroups(20, 45);
  // The steps a whole run takes, then runs killed at fixed shares of them.
  const auto run = [&](int killAt) {
    return InChild([&] {
      g_steps = 0;
      g_killAt = killAt;
      SetWriteBackStepHook(&CountOrKill);
      TDataSession s(false);
      if (encrypted) s.AddPassword(kPassword);
      if (cacheBytes > 0) s.SetRecordCacheBytes(cacheBytes);
      TDataDirectory* d = s.OpenDataDirectory("Own", folder, false);
      TQueryStatement st(d);
      st.Prepare(statement);
      TDataCursor* result = nullptr;
      st.Execute(result, 0, true, nullptr, 0, nullptr);
      SetWriteBackStepHook(nullptr);
      return std::to_string(g_steps);
    });
  };
  restore();
  const int steps = std::stoi("0" + run(0));
  ASSERT_GT(steps, 20);
  for (const int at : {1, 2, steps / 5, steps / 3, steps / 2, steps * 3 / 4, steps - 1, steps}) {
    SCOPED_TRACE("killed at step " + std::to_string(at) + " of " + std::to_string(steps));
    restore();
    EXPECT_EQ(run(at), "");
    // The next open completes or drops what the kill left; the records the
    // write-backs before it deleted are gone, the others all there, and the
    // indexes hold exactly the records.
    const std::string seen = InChild([&] { return Look(folder, encrypted); });
    Model left;
    std::set<std::int32_t> present;
    {
      const std::size_t end = seen.find('|');
      std::size_t at2 = 0;
      while (at2 < end) {
        const std::size_t colon = seen.find(':', at2), slash = seen.find('/', at2), space = seen.find(' ', at2);
        if (colon >= end) break;
        const std::int32_t id = std::stoi(seen.substr(at2, colon - at2));
        present.insert(id);
        left[id] = {std::stoi(seen.substr(colon + 1, slash - colon - 1)),
                    std::stoi(seen.substr(slash + 1, space - slash - 1))};
        at2 = space + 1;
      }
    }
    std::int32_t gone = 0;
    bool othersThere = true;
    for (const auto& [id, row] : model) {
      const bool target = row.grp >= 20 && row.grp < 45;
      if (!present.count(id)) {
        gone += 1;
        othersThere = othersThere && target;
      }
    }
    EXPECT_TRUE(othersThere);
    if (at == steps) {
      const auto targets = std::count_if(model.begin(), model.end(),
                                         [](const auto& e) { return e.second.grp >= 20 && e.second.grp < 45; });
      EXPECT_EQ(static_cast<std::int64_t>(gone), static_cast<std::int64_t>(targets));
    }
    EXPECT_EQ(seen, LookOfModel(left)) << gone << " gone";
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, ScatteredDeleteKillTest,
                         ::testing::Values(Setting{"PlainLargeCaches", false, 1 << 20},
                                           Setting{"ScrambledDefaultCaches", true, 0}),
                         [](const ::testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvax::sql::testing
