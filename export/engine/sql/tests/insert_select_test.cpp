// INSERT ... SELECT through the table engine's appends of many records in
// one statement, against the rows written out by hand: source rows whose
// columns come from a hash of the row (so a WHERE picks records spread over
// the file) with Chinese texts in code page 936, a target with a primary
// and a secondary index and deleted slots to reuse, values read in place
// and computed, a live and a sorted source, the statement's own transaction
// with and without interval commits and a user's transaction.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/sql/cursor_filter_services.h"
#include "engine/sql/cursor_record_services.h"
#include "execution_support.h"
#include "platform/codepage.h"

namespace korvax::sql::testing {
namespace {

constexpr std::int32_t kSourceRows = 4000;

std::uint32_t Mix(std::uint32_t row) { return (row * 2654435761u) ^ (row >> 3); }
std::int32_t HashOf(std::int32_t row) { return static_cast<std::int32_t>((Mix(static_cast<std::uint32_t>(row)) >> 8) % 1000); }
std::int32_t GroupOf(std::int32_t row) { return static_cast<std::int32_t>((Mix(static_cast<std::uint32_t>(row)) >> 20) % 10); }

// Texts over GBK's double-byte range (trail bytes that are letters too) and
// plain ASCII, picked by the hash.
const char* const kWords[] = {"李娜", "中文字符", "癮君子", "刘洋", "Smith", "张伟王芳", "a癮b", "龘", "丂亐", "abc"};
std::string NameOf(std::int32_t row) {
  return platform::Utf8ToCodePage(kWords[Mix(static_cast<std::uint32_t>(row)) % std::size(kWords)], 936) +
         std::to_string(row % 97);
}

struct SourceRow {
  std::int32_t id, h, g;
  std::string name;
};

class InsertSelectTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    SetRecordServices(&TableCursorRecordServices());
    SetCursorFilterServices(&TableCursorFilterServices());
    Run("CREATE TABLE Src (Id INT, H INT, G INT, Name VARCHAR(20))");
    TDataCursor c(*dir);
    c.SetTableName("Src");
    c.Open();
    BulkAppendRecords(c, 1, kSourceRows, [&](std::int32_t row, std::uint8_t* buffer) {
      const std::int32_t h = HashOf(row), g = GroupOf(row);
      std::string name = NameOf(row);
      name.resize(21, '\0');
      c.PutField(1, buffer, &row, false, false);
      c.PutField(2, buffer, &h, false, false);
      c.PutField(3, buffer, &g, false, false);
      c.PutField(4, buffer, name.data(), false, false);
    });
    c.Close();
    for (std::int32_t row = 1; row <= kSourceRows; ++row)
      source.push_back({row, HashOf(row), GroupOf(row), NameOf(row)});
  }

  // The target as the statement must leave it: a few rows of its own (some
  // of them deleted, so that the appends reuse their slots first), then the
  // rows chosen, each made by make.
  void MakeTarget() {
    Run("CREATE TABLE Dst (Id INT, H INT, Name VARCHAR(20), PRIMARY KEY (Id))");
    Run("CREATE INDEX ByName ON Dst (Name)");
    for (std::int32_t id = -30; id < 0; ++id)
      Run("INSERT INTO Dst VALUES (" + std::to_string(id) + ", 0, 'own')");
    Run("DELETE FROM Dst WHERE Id < -10");
  }

  std::vector<SourceRow> source;
};

std::string Text(std::int32_t v) { return std::to_string(v); }

TEST_F(InsertSelectTest, TheTargetHoldsTheRowsChosenAsWrittenOutByHand) {
  struct Case {
    const char* sql;
    bool (*chosen)(const SourceRow&);
    std::vector<std::string> (*made)(const SourceRow&);  // Id, H, Name of the target row
  };
  const Case cases[] = {
      {"INSERT INTO Dst SELECT Id, H, Name FROM Src WHERE G < 3",
       [](const SourceRow& r) { return r.g < 3; },
       [](const SourceRow& r) { return std::vector<std::string>{Text(r.id), Text(r.h), r.name}; }},
      {"INSERT INTO Dst (Id, H, Name) SELECT Id + 100000, H * 2 + 1, Name FROM Src WHERE H >= 700",
       [](const SourceRow& r) { return r.h >= 700; },
       [](const SourceRow& r) { return std::vector<std::string>{Text(r.id + 100000), Text(r.h * 2 + 1), r.name}; }},
      {"INSERT INTO Dst (Name, Id) SELECT Name, Id FROM Src WHERE Name LIKE '李%'",
       [](const SourceRow& r) { return r.name.rfind(platform::Utf8ToCodePage("李", 936), 0) == 0; },
       [](const SourceRow& r) { return std::vector<std::string>{Text(r.id), "NULL", r.name}; }},
      // A sorted source: its rows come from a result table of their own.
      {"INSERT INTO Dst SELECT Id, G, Name FROM Src WHERE H < 150 ORDER BY G DESC, Id",
       [](const SourceRow& r) { return r.h < 150; },
       [](const SourceRow& r) { return std::vector<std::string>{Text(r.id), Text(r.g), r.name}; }},
  };
  // Appended in the statement's own transaction (committed once or every
  // 97 rows) or in a user's, committed after it.
  const char* const endings[] = {"", " COMMIT INTERVAL 97", "user"};
  for (const Case& c : cases) {
    for (const char* ending : endings) {
      const bool user = std::string(ending) == "user";
      const std::string sql = platform::Utf8ToCodePage(c.sql, 936) + (user ? "" : ending);
      SCOPED_TRACE(sql + (user ? " in a user's transaction" : ""));
      MakeTarget();
      Rows expected;
      for (std::int32_t id = -10; id < 0; ++id) expected.push_back({Text(id), "0", "own"});
      std::int32_t chosen = 0;
      for (const SourceRow& r : source)
        if (c.chosen(r)) {
          expected.push_back(c.made(r));
          ++chosen;
        }
      ASSERT_GT(chosen, 100);
      if (user) dir->StartTransaction(false);
      Run(sql);
      EXPECT_EQ(statement->MasterQuery->RowsAffected, chosen);
      if (user) dir->Commit(true, false, false);
      // Through the primary index.
      std::sort(expected.begin(), expected.end(),
                [](const auto& a, const auto& b) { return std::stoi(a[0]) < std::stoi(b[0]); });
      EXPECT_EQ(Query("SELECT Id, H, Name FROM Dst ORDER BY Id"), expected);
      // Through the name index: each name's rows, and no row twice.
      for (std::int32_t row = 1; row <= 12; ++row) {
        const std::string name = NameOf(row);
        const auto count = std::count_if(expected.begin(), expected.end(), [&](const auto& e) { return e[2] == name; });
        EXPECT_EQ(Show(Query("SELECT COUNT(*) FROM Dst WHERE Name = '" + name + "'")), Text(static_cast<std::int32_t>(count)));
      }
      EXPECT_EQ(Show(Query("SELECT COUNT(*) FROM Dst")), Text(static_cast<std::int32_t>(expected.size())));
      // A fresh session on the files reads the same rows.
      EXPECT_EQ(RunOnOwnSession(dir_, {"SELECT Id, H, Name FROM Dst ORDER BY Id"}), Show(expected));
      Run("DROP TABLE Dst");
    }
  }
}

// The source's filter and walk read the table once, past the record cache
// where it does not hold a record: rows the same transaction changed, still
// only in the cache, are read as changed, whether the cache holds the whole
// source (read twice before), some of it or none, and a source that does not
// fit the cache reads the same.
TEST_F(InsertSelectTest, ASourceChangedInTheTransactionIsReadAsChanged) {
  std::vector<SourceRow> changed;
  for (SourceRow r : source) {
    if (r.g == 2 && r.h < 500) continue;  // deleted
    if (r.g == 1) {
      r.h += 1000;
      r.name = platform::Utf8ToCodePage("改", 936) + r.name;
    }
    changed.push_back(r);
  }
  const std::int32_t defaultBytes = session->RecordCacheBytes();
  for (const std::int32_t cacheBytes : {8 << 20, defaultBytes}) {
    for (const int readsBefore : {0, 1, 2}) {
      SCOPED_TRACE("a cache of " + std::to_string(cacheBytes) + " bytes, " + std::to_string(readsBefore) +
                   " reads of the source before");
      session->SetRecordCacheBytes(cacheBytes);
      MakeTarget();
      dir->StartTransaction(false);
      Run(platform::Utf8ToCodePage("UPDATE Src SET H = H + 1000, Name = '改' || Name WHERE G = 1", 936));
      Run("DELETE FROM Src WHERE G = 2 AND H < 500");
      for (int k = 0; k < readsBefore; ++k) Query("SELECT COUNT(*), SUM(H) FROM Src WHERE Id > 0");
      Run("INSERT INTO Dst SELECT Id, H, Name FROM Src WHERE H >= 900 OR G = 2");
      Rows expected;
      for (std::int32_t id = -10; id < 0; ++id) expected.push_back({Text(id), "0", "own"});
      for (const SourceRow& r : changed)
        if (r.h >= 900 || r.g == 2) expected.push_back({Text(r.id), Text(r.h), r.name});
      EXPECT_EQ(Query("SELECT Id, H, Name FROM Dst ORDER BY Id"), expected);
      dir->Rollback(false);
      Run("DROP TABLE Dst");
      session->SetRecordCacheBytes(defaultBytes);
    }
  }
  // The rollback left the source as it was.
  EXPECT_EQ(Show(Query("SELECT COUNT(*) FROM Src WHERE H >= 1000")), "0");
}

// The table engine's appends one at a time, in the bracket of a statement's
// appends: what a statement does where its target takes no run of appends
// in one step.
class OneByOneRecords final : public ForwardedEngineRecords {
 public:
  void BeginAppends(TDataCursor& c, std::int64_t expected) override { engine.BeginAppends(c, expected); }
  void EndAppends(TDataCursor& c) override { engine.EndAppends(c); }
};

// A target without an index of its own takes the rows gathered and appended
// in runs: its files end byte for byte as the appends one at a time leave
// them (the deleted slots of an earlier round beside them), with and
// without interval commits and in a user's transaction; a row that fails in
// the middle of a user's transaction leaves the rows before it, as one by
// one.
TEST_F(InsertSelectTest, AnUnindexedTargetEndsAsTheAppendsOneByOneLeaveIt) {
  // T holds a number's text for every row but one.
  Run("CREATE TABLE Txt (Id INT, T VARCHAR(12))");
  for (std::int32_t row = 1; row <= 700; ++row)
    Run("INSERT INTO Txt VALUES (" + Text(row) + ", '" + (row == 601 ? std::string("x") : Text(HashOf(row))) + "')");
  struct Case {
    const char* sql;
    bool user;
    int code;
  };
  const Case cases[] = {
      {"INSERT INTO P SELECT Id, H, Name FROM Src WHERE G < 8", false, 0},
      {"INSERT INTO P SELECT Id, H * 3, Name FROM Src WHERE H >= 100 COMMIT INTERVAL 97", false, 0},
      {"INSERT INTO P (Name, Id) SELECT Name, Id FROM Src WHERE G <> 4 ORDER BY Name, Id", true, 0},
      {"INSERT INTO P (Id, H) SELECT Id, T FROM Txt", true, 1},
  };
  OneByOneRecords oneByOne;
  const auto bytes = [&](const std::string& file) {
    std::ifstream in(dir_ + "/" + file, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<std::string> files[2];
    Rows rows[2];
    std::int32_t affected[2] = {};
    for (int side = 0; side < 2; ++side) {
      SetRecordServices(side == 0 ? static_cast<TRecordServices*>(&oneByOne) : &TableCursorRecordServices());
      Run("CREATE TABLE P (Id INT, H INT, Name VARCHAR(20))");
      // A round before, deleted: its slots stay in the file.
      Run("INSERT INTO P SELECT Id, H, Name FROM Src WHERE G = 1");
      Run("DELETE FROM P");
      if (c.user) dir->StartTransaction(false);
      if (c.code == 0) {
        Run(c.sql);
      } else {
        EXPECT_NE(Fails(c.sql), 0);
      }
      affected[side] = statement->MasterQuery->RowsAffected;
      if (c.user) dir->Commit(true, false, false);
      rows[side] = Query("SELECT Id, H, Name FROM P");
      statement.reset();
      files[side] = {bytes("P.DAT"), bytes("P.IDX")};
      // The data file's header holds the time of its last write (8 bytes
      // from 27), which differs between the sides when the clock moves on
      // between them (as it does in slower builds).
      if (files[side][0].size() >= 35) files[side][0].replace(27, 8, 8, '\0');
      Run("DROP TABLE P");
    }
    SetRecordServices(&TableCursorRecordServices());
    EXPECT_EQ(affected[1], affected[0]);
    EXPECT_EQ(rows[1], rows[0]);
    EXPECT_GT(rows[0].size(), c.code == 0 ? 300u : 599u);
    EXPECT_TRUE(files[1][0] == files[0][0]) << "data file";
    EXPECT_TRUE(files[1][1] == files[0][1]) << "index file";
  }
}

}  // namespace
}  // namespace korvax::sql::testing
