// Results whose table an earlier result of the session left open: one
// statement after another of the same shape or of other shapes, each result
// shows what the same statement shows in a session that never kept a
// table (its fields, rows, record count, positions and bookmarks), over
// rows whose values follow a hash of the row and whose names are Chinese
// in code page 936; a result still held, changed by its reader or given an
// index of its own is never what the next statement takes.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/sql/cursor_filter_services.h"
#include "engine/sql/cursor_record_services.h"
#include "execution_support.h"
#include "platform/codepage.h"

namespace korvax::sql::testing {
namespace {

constexpr int kRows = 40;

std::string Gbk(const std::string& utf8) { return platform::Utf8ToCodePage(utf8, 936); }
std::uint32_t Hash(int row) { return static_cast<std::uint32_t>(row) * 2654435761u >> 7; }
// K: a permutation of 1 .. kRows (7 is prime to 41, and K = 0 never comes).
int KOf(int row) { return row * 7 % (kRows + 1); }
int VOf(int row) { return static_cast<int>(Hash(row) % 997); }
int GOf(int row) { return static_cast<int>(Hash(row) >> 11) % 5; }
// Names with characters from all over GBK, trail bytes below and above 0x7F.
std::string NameOf(int row) {
  static const char* const parts[] = {"中文", "字符", "丂亐", "齄鼢", "犇猋", "表格"};
  return std::string(parts[Hash(row) % 6]) + parts[(Hash(row) >> 5) % 6] + std::to_string(row % 9);
}
std::string LabelOf(int g) {
  static const char* const labels[] = {"甲", "乙乙", "丙", "丁丁丁", "戊"};
  return labels[g];
}

// What a reader sees of a result: the fields, the rows, the record count,
// the last record and the one before it, and each record's bookmark bytes
// with the record a jump to it finds.
struct Seen {
  std::string fields;
  std::string rows;
  std::int32_t count = 0;
  std::string fromTheEnd;
  std::string bookmarks;
  bool operator==(const Seen&) const = default;
};

std::string RecordText(TDataCursor& c, std::uint8_t* record) {
  std::string s;
  for (std::uint16_t n = 1; n <= c.FieldCount(); ++n) s += (n > 1 ? "," : "") + FieldText(c, n, record);
  return platform::CodePageToUtf8(s, 936);
}

Seen Look(TDataCursor& c) {
  Seen seen;
  for (std::uint16_t n = 1; n <= c.FieldCount(); ++n) {
    TFieldDefinition d;
    c.GetFieldDefEx(n, d);
    seen.fields += d.FieldName.Str() + ":" + std::to_string(d.DataType) + "/" + std::to_string(d.SubType) + "/" +
                   std::to_string(d.Size) + "/" + std::to_string(d.HiddenColumn) + " ";
  }
  std::string rows;
  for (const auto& r : ReadRows(c)) {
    std::string t;
    for (std::size_t i = 0; i < r.size(); ++i) t += (i ? "," : "") + r[i];
    rows += (rows.empty() ? "" : " | ") + platform::CodePageToUtf8(t, 936);
  }
  seen.rows = rows;
  seen.count = c.GetRecordCount();
  std::vector<std::uint8_t> record(c.RecordBufferSize());
  c.Last();
  for (int k = 0; k < 2 && c.GetPriorRecord(record.data()) == 0; ++k) seen.fromTheEnd += RecordText(c, record.data()) + ";";
  std::vector<std::vector<std::uint8_t>> marks;
  c.First();
  while (c.GetNextRecord(record.data()) == 0) marks.push_back(c.GetBookmark());
  for (auto it = marks.rbegin(); it != marks.rend(); ++it) {
    for (std::uint8_t b : *it) seen.bookmarks += std::to_string(b) + ".";
    if (!c.SetToBookmark(*it, false, false)) {
      seen.bookmarks += "lost;";
      continue;
    }
    c.GetNextRecord(record.data());
    seen.bookmarks += "->" + RecordText(c, record.data()) + ";";
  }
  return seen;
}

class KeptResultTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    SetRecordServices(&TableCursorRecordServices());
    SetCursorFilterServices(&TableCursorFilterServices());
    Run("CREATE TABLE T (Id INT, K INT, V INT, G INT, Name CHAR(12))");
    Run("CREATE TABLE D (G INT, Label CHAR(10))");
    Run("START TRANSACTION");
    for (int row = 1; row <= kRows; ++row)
      Run(Gbk("INSERT INTO T VALUES (" + std::to_string(row) + ", " + std::to_string(KOf(row)) + ", " +
              std::to_string(VOf(row)) + ", " + std::to_string(GOf(row)) + ", '" + NameOf(row) + "')"));
    for (int g = 0; g < 5; ++g) Run(Gbk("INSERT INTO D VALUES (" + std::to_string(g) + ", '" + LabelOf(g) + "')"));
    Run("COMMIT");
    Run("CREATE INDEX TK ON T (K)");
    statement.reset();
  }

  // The statement's result in a session of its own, which has kept nothing.
  Seen Fresh(const std::string& sql) {
    TDataSession other(false);
    other.SetPrivateDir(dir_ + "/private");
    TDataDirectory* d = other.OpenDataDirectory("Fresh", dir_, false);
    TQueryStatement st(d);
    st.Prepare(Gbk(sql));
    TDataCursor* result = nullptr;
    st.Execute(result, 0, false, nullptr, 0, nullptr);
    EXPECT_NE(result, nullptr);
    EXPECT_EQ(other.KeptResultTableCount(), 0u);
    return result ? Look(*result) : Seen{};
  }

  std::unique_ptr<TQueryStatement> Held(const std::string& sql, TDataCursor*& result) {
    auto st = std::make_unique<TQueryStatement>(dir);
    st->Prepare(Gbk(sql));
    result = nullptr;
    st->Execute(result, 0, false, nullptr, 0, nullptr);
    return st;
  }
};

std::string Lookup(int k) { return "SELECT Id, V, Name FROM T WHERE K = " + std::to_string(k); }

TEST_F(KeptResultTest, EachResultShowsWhatAFreshTableWould) {
  // Point lookups (one without a row), a few rows in order, a join to the
  // small table, groups, distinct names and a computed column: shapes one
  // after another, the same shape again and again, and back.
  const std::vector<std::string> shapes = {
      Lookup(KOf(3)),
      Lookup(KOf(17)),
      Lookup(0),
      Lookup(KOf(29)),
      "SELECT Id, K, Name FROM T WHERE K >= 10 AND K < 14 ORDER BY K DESC",
      Lookup(KOf(8)),
      "SELECT T.Id, D.Label, T.Name FROM T INNER JOIN D ON T.G = D.G WHERE T.K < 6 ORDER BY T.Id",
      "SELECT G, COUNT(*), SUM(V) FROM T GROUP BY G ORDER BY G",
      Lookup(KOf(40)),
      "SELECT DISTINCT Name FROM T WHERE K < 9",
      "SELECT Id, V * 2 + 1, Name FROM T WHERE K = " + std::to_string(KOf(12)),
      Lookup(KOf(12)),
      "SELECT G, COUNT(*), SUM(V) FROM T GROUP BY G ORDER BY G",
      Lookup(KOf(5)),
  };
  std::string firstName;
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& sql : shapes) {
      SCOPED_TRACE(sql);
      TDataCursor* result = nullptr;
      auto st = Held(sql, result);
      ASSERT_NE(result, nullptr);
      // From the second statement on, the result is in the table the one
      // before left.
      if (firstName.empty()) firstName = st->MasterQuery->ResultTableName;
      else EXPECT_EQ(st->MasterQuery->ResultTableName, firstName);
      EXPECT_EQ(Look(*result), Fresh(sql));
      st.reset();
      EXPECT_EQ(session->KeptResultTableCount(), 1u);
    }
  }
  // The oracle for the lookups, beside the comparison.
  for (int row : {3, 17, 29}) {
    TDataCursor* result = nullptr;
    auto st = Held(Lookup(KOf(row)), result);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Look(*result).rows, std::to_string(row) + "," + std::to_string(VOf(row)) + "," + NameOf(row));
  }
  TDataCursor* none = nullptr;
  auto st = Held(Lookup(0), none);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->GetRecordCount(), 0);
}

TEST_F(KeptResultTest, AResultHeldChangedOrIndexedIsNeverTakenByTheNextStatement) {
  const auto rowText = [](int row) {
    return std::to_string(row) + "," + std::to_string(VOf(row)) + "," + NameOf(row);
  };
  // Held: a statement of the same shape gets a table of its own, and the
  // held result reads the same after it, also once that one is freed and
  // kept, and after a child made by fork ran statements of its own.
  TDataCursor* held = nullptr;
  auto first = Held(Lookup(KOf(4)), held);
  const std::string heldName = first->MasterQuery->ResultTableName;
  for (int row : {9, 21, 33}) {
    TDataCursor* r = nullptr;
    auto st = Held(Lookup(KOf(row)), r);
    EXPECT_NE(st->MasterQuery->ResultTableName, heldName);
    EXPECT_EQ(Look(*r).rows, rowText(row));
    EXPECT_EQ(Look(*held).rows, rowText(4));
  }
  EXPECT_EQ(RunInAnotherProcess({Lookup(KOf(5)), Lookup(KOf(6)), "SELECT G, COUNT(*) FROM T GROUP BY G"}), 0);
  EXPECT_EQ(Look(*held), Fresh(Lookup(KOf(4))));
  first.reset();

  // Changed by its reader: a record appended to the result is gone from
  // the next one.
  {
    TDataCursor* r = nullptr;
    auto st = Held(Lookup(KOf(11)), r);
    std::vector<std::uint8_t> record(r->RecordBufferSize());
    r->InitRecord(record.data());
    const std::int32_t id = 999;
    r->PutField(1, record.data(), &id, false, false);
    TableCursorRecordServices().AppendRecord(*r, record.data());
    EXPECT_EQ(r->GetRecordCount(), 2);
  }
  for (int row : {11, 12}) {
    TDataCursor* r = nullptr;
    auto st = Held(Lookup(KOf(row)), r);
    EXPECT_EQ(Look(*r), Fresh(Lookup(KOf(row))));
    EXPECT_EQ(Look(*r).rows, rowText(row));
  }

  // Given an index of its own: the table goes, and the next result has
  // none.
  std::string indexedName;
  {
    TDataCursor* r = nullptr;
    auto st = Held(Lookup(KOf(13)), r);
    indexedName = st->MasterQuery->ResultTableName;
    TIndexDescriptor byV = ZeroIndexDescriptor();
    byV.Name.Assign("ByV");
    byV.FieldCount = 1;
    byV.FieldNumbers[0] = 2;
    r->AddIndex(byV, false);
    EXPECT_EQ(r->GetIndexCount(), 1);
  }
  TDataCursor* r = nullptr;
  auto st = Held(Lookup(KOf(14)), r);
  EXPECT_NE(st->MasterQuery->ResultTableName, indexedName);
  EXPECT_EQ(r->GetIndexCount(), 0);
  EXPECT_EQ(Look(*r), Fresh(Lookup(KOf(14))));
}

// More results at once than the session keeps tables for: the table closed
// as the oldest kept one leaves its files to the session, and neither the
// tables kept nor those files show a row of the statements before, whatever
// the shape that takes them (fewer fields, shorter records, no rows).
TEST_F(KeptResultTest, TablesAndFilesLeftByManyResultsShowNoRowOfTheirOwn) {
  const std::vector<std::string> before = {
      "SELECT Id, K, V, G, Name FROM T WHERE K < 30 ORDER BY Id",
      "SELECT T.Id, D.Label, T.Name FROM T INNER JOIN D ON T.G = D.G ORDER BY T.Id",
      "SELECT Name, Id FROM T WHERE K >= 5 ORDER BY Name, Id",
  };
  const std::vector<std::string> after = {Lookup(0), "SELECT Id FROM T WHERE K = " + std::to_string(KOf(6)),
                                          "SELECT G FROM T WHERE K = 0", Lookup(KOf(19))};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      std::vector<std::unique_ptr<TQueryStatement>> held;
      for (const std::string& sql : before) {
        TDataCursor* r = nullptr;
        held.push_back(Held(sql, r));
        ASSERT_NE(r, nullptr);
        EXPECT_GT(r->GetRecordCount(), 20);
      }
    }
    EXPECT_EQ(session->KeptResultTableCount(), TDataSession::kMaxKeptResultTables);
    EXPECT_GE(session->SpareTableFilesCount(), 1u);
    std::vector<std::unique_ptr<TQueryStatement>> held;
    for (const std::string& sql : after) {
      SCOPED_TRACE(sql);
      TDataCursor* r = nullptr;
      held.push_back(Held(sql, r));
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(Look(*r), Fresh(sql));
    }
  }
}

// Results kept in the folder of the tables themselves (the private folder
// as the data folder): a transaction there has none of them among its
// tables, and what it changes, rolls back and commits is what the results
// before, inside and after it show.
TEST_F(KeptResultTest, ATransactionInTheResultsFolderHasNoKeptTableInIt) {
  session->SetPrivateDir(dir_);
  const auto v = [&](int row) {
    TDataCursor* r = nullptr;
    auto st = Held("SELECT V FROM T WHERE K = " + std::to_string(KOf(row)), r);
    return Look(*r).rows;
  };
  EXPECT_EQ(v(7), std::to_string(VOf(7)));
  EXPECT_EQ(session->KeptResultTableCount(), 1u);
  for (const char* end : {"ROLLBACK", "COMMIT"}) {
    SCOPED_TRACE(end);
    Run("START TRANSACTION");
    EXPECT_EQ(session->KeptResultTableCount(), 0u);
    Run("UPDATE T SET V = V + 1000 WHERE Id = 7");
    statement.reset();
    EXPECT_EQ(v(7), std::to_string(VOf(7) + 1000));
    EXPECT_EQ(session->KeptResultTableCount(), 0u);
    Run(end);
    statement.reset();
    const bool committed = std::string(end) == "COMMIT";
    EXPECT_EQ(v(7), std::to_string(VOf(7) + (committed ? 1000 : 0)));
    EXPECT_EQ(v(8), std::to_string(VOf(8)));
    EXPECT_EQ(session->KeptResultTableCount(), 1u);
  }
  EXPECT_EQ(Fresh("SELECT V FROM T WHERE K = " + std::to_string(KOf(7))).rows, std::to_string(VOf(7) + 1000));
}

}  // namespace
}  // namespace korvax::sql::testing
