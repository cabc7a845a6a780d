// A table a user's transaction used is parked at the transaction's COMMIT,
// as at the last close of a statement outside one, so that the next
// transaction's first statement takes back its headers and the live records
// it keeps.  Whatever happens to the table in between (another process
// deletes or inserts records, drops and re-creates it, a rollback here), the
// rows the next transaction sees are the ones a fresh open would give.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/sql/cursor_filter_services.h"
#include "engine/sql/cursor_record_services.h"
#include "execution_support.h"

namespace korvax::sql::testing {
namespace {

// K of row id: scattered over 0 .. 9999, not in the order of insertion.
int KeyOf(int id) {
  std::uint32_t h = static_cast<std::uint32_t>(id) * 2654435761u;
  h ^= h >> 15;
  return static_cast<int>(h % 10000);
}

class TransactionParkTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    SetRecordServices(&TableCursorRecordServices());
    SetCursorFilterServices(&TableCursorFilterServices());
  }
  TDataTable* Parked() const {
    for (const auto& t : dir->ParkedTables())
      if (t->TableName() == name) return t.get();
    return nullptr;
  }
  void Insert(int id) {
    Run("INSERT INTO " + name + " VALUES (" + std::to_string(id) + ", " + std::to_string(KeyOf(id)) + ")");
    rows[id] = KeyOf(id);
  }
  // The table holds rows 1 .. 80, those with K below 3000 deleted: deleted
  // slots scattered over the data file.
  void MakeTable() {
    rows.clear();
    Run("CREATE TABLE " + name + " (Id INT, K INT)");
    for (int id = 1; id <= 80; ++id) Insert(id);
    Run("DELETE FROM " + name + " WHERE K < 3000");
    std::erase_if(rows, [](const auto& r) { return r.second < 3000; });
    statement.reset();
  }
  std::string Expected() const {
    std::string s;
    for (const auto& [id, k] : rows) s += (s.empty() ? "" : " | ") + std::to_string(id) + "," + std::to_string(k);
    return s;
  }
  std::string Seen() { return Show(Query("SELECT Id, K FROM " + name + " ORDER BY Id")); }
  std::string name;
  std::map<int, int> rows;
};

TEST_F(TransactionParkTest, TheNextTransactionSeesWhatChangedTheTableAfterTheCommit) {
  using Rows = std::map<int, int>;
  const auto values = [](int id) { return "(" + std::to_string(id) + ", " + std::to_string(KeyOf(id)) + ")"; };
  const auto below = [](int bound) {
    return [bound](Rows& r) { std::erase_if(r, [bound](const auto& e) { return e.second < bound; }); };
  };
  struct Case {
    const char* what;
    // Statements ({} the table name) of another process after the commit,
    // or of this one when here.
    std::vector<std::string> change;
    bool here;
    std::function<void(Rows&)> follow;
  };
  const Case cases[] = {
      {"nothing", {}, false, [](Rows&) {}},
      {"another process deletes", {"DELETE FROM {} WHERE K < 6000"}, false, below(6000)},
      {"another process inserts",
       {"INSERT INTO {} VALUES " + values(901), "INSERT INTO {} VALUES " + values(902)},
       false,
       [&](Rows& r) { r[901] = KeyOf(901), r[902] = KeyOf(902); }},
      {"another process deletes and inserts",
       {"DELETE FROM {} WHERE K >= 8000", "INSERT INTO {} VALUES " + values(903)},
       false,
       [&](Rows& r) {
         std::erase_if(r, [](const auto& e) { return e.second >= 8000; });
         r[903] = KeyOf(903);
       }},
      {"another process re-creates the table",
       {"DROP TABLE {}", "CREATE TABLE {} (Id INT, K INT)", "INSERT INTO {} VALUES " + values(904),
        "INSERT INTO {} VALUES " + values(905)},
       false,
       [&](Rows& r) { r = {{904, KeyOf(904)}, {905, KeyOf(905)}}; }},
      {"a rolled back transaction here",
       {"START TRANSACTION", "DELETE FROM {} WHERE K < 7000", "INSERT INTO {} VALUES " + values(906), "ROLLBACK"},
       true,
       [](Rows&) {}},
      {"a committed transaction here",
       {"START TRANSACTION", "DELETE FROM {} WHERE K < 7000", "INSERT INTO {} VALUES " + values(907), "COMMIT"},
       true,
       [&](Rows& r) {
         below(7000)(r);
         r[907] = KeyOf(907);
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    name = "P" + std::to_string(++round);
    MakeTable();
    // The first transaction opens the table afresh, the second takes it
    // back parked; each leaves it parked.
    for (int id : {500, 501}) {
      Run("START TRANSACTION");
      EXPECT_EQ(Seen(), Expected());
      Insert(id);
      Run("COMMIT");
      statement.reset();
      ASSERT_NE(Parked(), nullptr);
    }
    std::vector<std::string> change = c.change;
    for (std::string& text : change)
      for (std::size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, name);
    if (c.here) {
      for (const std::string& text : change) Run(text);
      statement.reset();
    } else {
      ASSERT_EQ(RunInAnotherProcess(change), 0);
    }
    c.follow(rows);
    Run("START TRANSACTION");
    EXPECT_EQ(Seen(), Expected());
    Insert(502);
    EXPECT_EQ(Seen(), Expected());
    Run("COMMIT");
    statement.reset();
    EXPECT_EQ(Seen(), Expected());
    statement.reset();
  }
}

}  // namespace
}  // namespace korvax::sql::testing
