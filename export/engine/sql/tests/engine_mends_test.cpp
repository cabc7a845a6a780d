// Statements over the table engine's own record operations at the edges of
// what they take: long flat expressions, memos emptied by every path, values
// a restructure cannot convert, and the messages of definitions.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/sql/cursor_filter_services.h"
#include "engine/sql/cursor_record_services.h"
#include "execution_support.h"

namespace korvax::sql::testing {
namespace {

class EngineMendsTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    SetRecordServices(&TableCursorRecordServices());
    SetCursorFilterServices(&TableCursorFilterServices());
  }
  std::string Message(const std::string& sql) {
    std::string message;
    EXPECT_EQ(Fails(sql, &message), 11949) << sql.substr(0, 80);
    return message;
  }
};

std::string Chain(const std::string& first, const std::string& op, int terms,
                  const std::string& (*term)(int, std::string&)) {
  std::string s = first;
  std::string buffer;
  for (int i = 1; i < terms; ++i) s += op + term(i, buffer);
  return s;
}

const std::string& One(int, std::string& b) { return b = "1"; }
const std::string& Text(int, std::string& b) { return b = "S"; }
const std::string& IdIs(int i, std::string& b) { return b = "Id = " + std::to_string(i); }

// A flat chain of arithmetic or concatenation operators is as deep a tree as
// the same count of nested parentheses: within the nesting limit it runs,
// beyond it the statement is refused before any walk over the tree, in
// whichever clause it stands.  A run of ANDs or ORs is built balanced, so
// only groups of runs nested deeply are refused.
TEST_F(EngineMendsTest, LongFlatExpressionsRunOrAreRefusedWithoutACrash) {
  Run("CREATE TABLE D (Id INT, S CHAR(2))");
  for (int i = 0; i < 3; ++i) Run("INSERT INTO D VALUES (" + std::to_string(i) + ", 'x')");
  EXPECT_EQ(Show(Query("SELECT " + Chain("1", "+", 150, One) + " FROM D WHERE Id = 0")), "150");
  EXPECT_EQ(Show(Query("SELECT LENGTH(" + Chain("S", "||", 150, Text) + ") FROM D WHERE Id = 0")), "150");
  EXPECT_EQ(Show(Query("SELECT Id FROM D WHERE " + Chain("Id = 0", " OR ", 150, IdIs))), "0 | 1 | 2");
  EXPECT_EQ(Show(Query("SELECT Id FROM D WHERE " + Chain("Id >= 0", " AND ", 150, IdIs) + " OR Id = 2")),
            "2");
  // Short chains in groups that nest only a little make as deep a tree;
  // groups of OR runs are as deep as the log of each run.
  std::string sums = "Id";
  std::string groups = "Id = 0";
  std::string deepGroups = "Id = 0";
  for (int g = 0; g < 40; ++g) {
    sums = "(" + sums + Chain("", " + ", 10, One) + ")";
    groups = "(" + groups + Chain("", " OR ", 10, IdIs) + ")";
  }
  for (int g = 0; g < 80; ++g) deepGroups = "(" + deepGroups + Chain("", " OR ", 10, IdIs) + ")";
  EXPECT_EQ(Show(Query("SELECT Id FROM D WHERE " + groups)), "0 | 1 | 2");
  std::string joins = "SELECT a.Id FROM D a";
  for (int j = 0; j < 300; ++j) joins += " JOIN D b" + std::to_string(j) + " ON a.Id = b" + std::to_string(j) + ".Id";
  const struct {
    std::string sql;
    const char* clause;
  } refused[] = {
      {joins, "WHERE or JOIN clause"},
      {"SELECT Id FROM D WHERE " + sums + " = 0", "WHERE or JOIN clause"},
      {"SELECT Id FROM D WHERE " + deepGroups, "WHERE or JOIN clause"},
      {"SELECT " + Chain("1", "+", 100000, One) + " FROM D", "source column"},
      {"SELECT " + Chain("S", "||", 100000, Text) + " FROM D", "source column"},
      {"SELECT Id FROM D WHERE Id = " + Chain("1", "+", 100000, One), "WHERE or JOIN clause"},
      {"SELECT " + Chain("2", "*", 100000, One) + " FROM D", "source column"},
      {"UPDATE D SET Id = " + Chain("1", "-", 100000, One), "value expression"},
      {"INSERT INTO D (Id) VALUES (" + Chain("1", "+", 100000, One) + ")", "value expression"},
      {"SELECT Id FROM D WHERE Id IN (SELECT Id FROM D WHERE Id = " + Chain("1", "-", 100000, One) + ")",
       "WHERE or JOIN clause"},
  };
  // Deep trees the limit lets through: two tree levels for each
  // parenthesis.
  std::string deep = "Id = 0";
  std::string sum = "Id";
  for (int i = 0; i < 94; ++i) {
    deep = "NOT (" + deep + ") = TRUE";
    sum = "-(" + sum + " + 0)";
  }
  EXPECT_EQ(Show(Query("SELECT Id FROM D WHERE " + deep)), "0");
  EXPECT_EQ(Show(Query("SELECT " + sum + " FROM D WHERE Id = 2")), "2");
  for (const auto& c : refused) {
    SCOPED_TRACE(c.clause);
    const std::string message = Message(c.sql);
    EXPECT_NE(message.find("Expression nested too deeply in " + std::string(c.clause)), std::string::npos)
        << message;
  }
  EXPECT_EQ(Show(Query("SELECT COUNT(Id) FROM D")), "3");
}

// A value from a hash of n, so that the values do not follow the records.
int Scattered(int n, int range) {
  std::uint32_t h = static_cast<std::uint32_t>(n) * 2654435761u;
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  return static_cast<int>(h % static_cast<std::uint32_t>(range));
}

// Records with scattered values V (every 17th NULL) and W, and runs of
// terms over scattered values that hold every fourth record's own values.
class LongRunsTest : public EngineMendsTest {
 protected:
  static constexpr int kRecords = 120;
  static constexpr int kRange = 400000;
  void SetUp() override {
    EngineMendsTest::SetUp();
    Run("CREATE TABLE H (Id INT, V INT, PRIMARY KEY (Id))");
    Run("CREATE TABLE G (Id INT, W INT)");
    for (int i = 0; i < kRecords; ++i) {
      v.push_back(i % 17 == 5 ? -1 : Scattered(i, kRange));
      w.push_back(Scattered(i + 7777, kRange));
      Run("INSERT INTO H VALUES (" + std::to_string(i) + ", " + (v[i] < 0 ? "NULL" : std::to_string(v[i])) + ")");
      Run("INSERT INTO G VALUES (" + std::to_string(i) + ", " + std::to_string(w[i]) + ")");
    }
  }
  // A run of terms terms "column op value" joined by join; listed tells
  // which values it names.
  std::string Terms(int terms, const char* column, const char* op, const char* join) {
    std::vector<int> values;
    for (int t = 0; t < terms; ++t) values.push_back(Scattered(t + 1000003, kRange));
    for (int i = 0; i < kRecords; i += 4) {
      values[Scattered(i, terms)] = v[i] < 0 ? 0 : v[i];
      values[Scattered(i + 99, terms)] = w[i];
    }
    listed.assign(kRange, false);
    std::string s;
    for (int t : values) {
      listed[t] = true;
      s += (s.empty() ? "" : join) + std::string(column) + op + std::to_string(t);
    }
    return s;
  }
  // The ids of the records (below limit) for which holds answers true.
  template <typename F>
  std::string Ids(F&& holds, int limit = kRecords) {
    std::string ids;
    for (int i = 0; i < limit; ++i)
      if (holds(i)) ids += (ids.empty() ? "" : " | ") + std::to_string(i);
    return ids;
  }
  // A NULL value equals no term and differs from every one.
  bool AnyV(int i) const { return v[i] >= 0 && listed[v[i]]; }
  bool NoneV(int i) const { return v[i] < 0 || !listed[v[i]]; }
  std::vector<int> v, w;
  std::vector<bool> listed;
};

// Runs of 100,000 ORs and ANDs in a WHERE run and give for each record what
// the run says of it term by term; a sub-select's WHERE takes them too.
TEST_F(LongRunsTest, ARunOfAHundredThousandTermsInAWhereGivesEachRecordsOwnAnswer) {
  std::string sql = "SELECT Id FROM H WHERE " + Terms(100000, "V", " = ", " OR ") + " ORDER BY Id";
  const std::string any = Ids([&](int i) { return AnyV(i); });
  ASSERT_FALSE(any.empty());
  EXPECT_EQ(Show(Query(sql)), any);
  sql = "SELECT Id FROM H WHERE " + Terms(100000, "V", " <> ", " AND ") + " ORDER BY Id";
  const std::string none = Ids([&](int i) { return NoneV(i); });
  ASSERT_FALSE(none.empty());
  EXPECT_EQ(Show(Query(sql)), none);
  sql = "SELECT Id FROM H WHERE Id < 30 AND Id IN (SELECT Id FROM H WHERE " + Terms(10000, "V", " = ", " OR ") +
        ") ORDER BY Id";
  EXPECT_EQ(Show(Query(sql)), Ids([&](int i) { return AnyV(i); }, 30));
}

// The same runs in a JOIN's ON: the inner join keeps the matches the run
// allows; a LEFT JOIN's run decides matches, not which rows are kept.
TEST_F(LongRunsTest, ARunOfAHundredThousandTermsInAJoinsOnGivesEachRecordsOwnAnswer) {
  std::string sql = "SELECT H.Id FROM H JOIN G ON H.Id = G.Id AND (" + Terms(100000, "G.W", " = ", " OR ") +
                    ") ORDER BY H.Id";
  const std::string any = Ids([&](int i) { return listed[w[i]]; });
  ASSERT_FALSE(any.empty());
  EXPECT_EQ(Show(Query(sql)), any);
  sql = "SELECT H.Id FROM H JOIN G ON H.Id = G.Id AND " + Terms(100000, "G.W", " <> ", " AND ") + " ORDER BY H.Id";
  const std::string none = Ids([&](int i) { return !listed[w[i]]; });
  ASSERT_FALSE(none.empty());
  EXPECT_EQ(Show(Query(sql)), none);
  sql = "SELECT H.Id, G.Id FROM H LEFT JOIN G ON H.Id = G.Id AND " + Terms(10000, "G.W", " <> ", " AND ") +
        " WHERE H.Id < 30 ORDER BY H.Id";
  std::string kept;
  for (int i = 0; i < 30; ++i)
    kept += (i ? " | " : "") + std::to_string(i) + "," + (!listed[w[i]] ? std::to_string(i) : "NULL");
  EXPECT_NE(kept.find("NULL"), std::string::npos);
  EXPECT_EQ(Show(Query(sql)), kept);
}

// The filter seam of the table engine, recording the filters a statement
// installs and the ratings its conditions get.
class RecordingFilters : public TCursorFilterServices {
 public:
  TCursorFilterServices& inner = TableCursorFilterServices();
  std::vector<std::string> log;
  void* AddFilter(TDataCursor& c, ExpTree condition) override {
    log.push_back("filter");
    return inner.AddFilter(c, std::move(condition));
  }
  void* AddRatedFilter(TDataCursor& c, ExpTree condition, std::uint8_t level) override {
    log.push_back("filter rated " + std::to_string(level));
    return inner.AddRatedFilter(c, std::move(condition), level);
  }
  void ActivateFilter(TDataCursor& c, void* f) override { inner.ActivateFilter(c, f); }
  void SetFilterExpression(TDataCursor& c, void* f, ExpTree condition) override {
    inner.SetFilterExpression(c, f, std::move(condition));
  }
  void DropFilter(TDataCursor& c, void* f) override { inner.DropFilter(c, f); }
  std::uint8_t OptimizeCondition(TDataCursor& c, TExpToken& condition) override {
    const std::uint8_t level = inner.OptimizeCondition(c, condition);
    log.push_back("rated " + std::to_string(level) + " count " + std::to_string(condition.EstimatedCount));
    return level;
  }
  bool AddTransientKeyIndex(TDataCursor& c, std::uint16_t field) override {
    log.push_back("transient key index");
    return inner.AddTransientKeyIndex(c, field);
  }
  void DropTransientKeyIndexes(TDataCursor& c) noexcept override { inner.DropTransientKeyIndexes(c); }
  void SetFieldDefs(TDataCursor& c, const TFieldDefinition* defs, int count) override {
    inner.SetFieldDefs(c, defs, count);
  }
};

// A run written flat (built balanced) and the same run written left-deep in
// parentheses give the same rows, the same filters with the same ratings
// and index estimates, and split the same way between the tables.
TEST_F(EngineMendsTest, ABalancedRunIsPlacedAndRatedAsTheLeftDeepChain) {
  Run("CREATE TABLE K (Id INT, V INT, W INT, PRIMARY KEY (Id))");
  Run("CREATE INDEX KV ON K (V)");
  Run("CREATE TABLE L (Id INT, V INT)");
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    Run("INSERT INTO K VALUES (" + n + ", " + std::to_string(Scattered(i, 60)) + ", " +
        std::to_string(Scattered(i + 5, 60)) + ")");
    Run("INSERT INTO L VALUES (" + n + ", " + std::to_string(Scattered(i + 9, 60)) + ")");
  }
  const auto chain = [](int terms, const std::string& join, const std::function<std::string(int)>& term) {
    std::string flat = term(0), leftDeep = term(0);
    for (int i = 1; i < terms; ++i) {
      flat += join + term(i);
      leftDeep = "(" + leftDeep + join + term(i) + ")";
    }
    return std::make_pair(flat, leftDeep);
  };
  const auto kv = [](const char* column, const char* op) {
    return [column, op](int i) { return std::string(column) + op + std::to_string(Scattered(i + 31, 60)); };
  };
  const std::pair<std::string, std::string> cases[] = {
      // An OR of equalities on an indexed column, with the primary key.
      {"SELECT Id FROM K WHERE ", " ORDER BY Id"},
      {"SELECT K.Id, L.Id FROM K JOIN L ON K.Id = L.Id WHERE ", " ORDER BY K.Id"},
  };
  const std::pair<std::string, std::string> runs[] = {
      chain(50, " OR ", kv("K.V", " = ")),
      chain(50, " OR ", [](int i) { return i % 7 ? "K.V = " + std::to_string(i) : "K.Id = " + std::to_string(i); }),
      chain(50, " AND ", kv("K.V", " <> ")),
      chain(50, " AND ", [](int i) { return i % 5 ? "K.W <> " + std::to_string(i) : "K.V > " + std::to_string(i); }),
      chain(50, " AND ", [](int i) { return i == 0 ? std::string("K.V >= 3") : "K.Id <> " + std::to_string(i * 3); }),
  };
  const std::pair<std::string, std::string> twoTables[] = {
      // Prefixes of one table, then the other table's terms and the first
      // table's again.
      chain(50, " AND ", [](int i) {
        return std::string(i < 20 || i % 3 ? "K" : "L") + ".V <> " + std::to_string(Scattered(i, 60));
      }),
      chain(50, " AND ", [](int i) {
        return std::string(i % 10 == 9 ? "L" : "K") + ".V <> " + std::to_string(Scattered(i, 60));
      }),
  };
  RecordingFilters recording;
  SetCursorFilterServices(&recording);
  const auto shown = [&](const std::string& sql) {
    recording.log.clear();
    std::string rows = Show(Query(sql));
    std::string log;
    for (const std::string& l : recording.log) log += l + "; ";
    return std::make_pair(rows, log);
  };
  for (const auto& [head, tail] : cases)
    for (const auto& [flat, leftDeep] : runs) {
      SCOPED_TRACE(head + leftDeep.substr(0, 60));
      const auto a = shown(head + flat + tail);
      const auto b = shown(head + leftDeep + tail);
      EXPECT_EQ(a.first, b.first);
      EXPECT_EQ(a.second, b.second);
      EXPECT_NE(a.second.find("rated"), std::string::npos) << a.second;
    }
  for (const auto& [flat, leftDeep] : twoTables) {
    SCOPED_TRACE(leftDeep.substr(0, 60));
    const std::string head = "SELECT K.Id, L.Id FROM K, L WHERE K.Id = L.Id AND ";
    const auto a = shown(head + flat + " ORDER BY K.Id");
    const auto b = shown(head + leftDeep + " ORDER BY K.Id");
    EXPECT_EQ(a.first, b.first);
    EXPECT_EQ(a.second, b.second);
  }
  // The left-deep chain k1 AND k2 AND l3 AND k4 places (k1 AND k2) and k4
  // on K as two filters (the first only partly answered by the index of
  // V), and l3 on L, which no index answers, for each row of K.
  const auto placed = shown("SELECT K.Id FROM K, L WHERE K.Id = L.Id AND K.V <> 1 AND K.W <> 2 AND L.V <> 3 AND "
                            "K.V <> 4");
  const auto grouped = shown("SELECT K.Id FROM K, L WHERE K.Id = L.Id AND (K.V <> 1 AND K.W <> 2) AND L.V <> 3 "
                             "AND K.V <> 4");
  EXPECT_EQ(placed, grouped);
  EXPECT_EQ(placed.second,
            "rated 1 count -1; filter rated 1; rated 0 count -1; rated 2 count -1; filter rated 2; "
            "rated 0 count -1; rated 0 count -1; ");
  SetCursorFilterServices(&TableCursorFilterServices());
}

// The free chain and the block count of a blob file, read from its bytes: a
// 512-byte header (the free chain's head at 9, the next block number at 13),
// then blocks whose next link is at 4.
struct BlobFileBlocks {
  std::uint32_t blocks = 0;
  std::vector<std::uint32_t> free;
};

BlobFileBlocks ReadBlobFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&raw](std::size_t at) {
    std::uint32_t v = 0;
    if (at + 4 <= raw.size()) std::memcpy(&v, raw.data() + at, 4);
    return v;
  };
  BlobFileBlocks b;
  if (raw.size() < 512) return b;
  b.blocks = u32(13) - 1;
  if (b.blocks == 0) return b;
  const std::size_t blockSize = (raw.size() - 512) / b.blocks;
  for (std::uint32_t n = u32(9); n != 0 && b.free.size() <= b.blocks; n = u32(512 + (n - 1) * blockSize + 4))
    b.free.push_back(n);
  return b;
}

// Every way a memo becomes NULL or empty frees its chain and takes its words
// out of the text index: the next memo takes the freed blocks, and neither a
// search nor a later delete finds the old words.
TEST_F(EngineMendsTest, AMemoSetToNullOrEmptyFreesItsBlocksAndItsWords) {
  const std::string words = "red green ";
  std::string longText;
  for (int i = 0; i < 40; ++i) longText += words + std::to_string(i * 7919 % 1000) + " ";
  for (const char* empty : {"NULL", "''"}) {
    SCOPED_TRACE(empty);
    Run("CREATE TABLE X (Id AUTOINC, Body VARCHAR(100), Note MEMO, TEXT INDEX (Body, Note))");
    Run("INSERT INTO X (Body, Note) VALUES ('red green', '" + longText + "')");
    Run("INSERT INTO X (Body, Note) VALUES ('blue', 'blue')");
    statement.reset();
    const BlobFileBlocks before = ReadBlobFile(dir_ + "/X.BLB");
    ASSERT_GT(before.blocks, 2u);
    EXPECT_TRUE(before.free.empty());
    Run(std::string("UPDATE X SET Note = ") + empty + " WHERE Id = 1");
    EXPECT_EQ(statement->RowsAffected, 1);
    EXPECT_EQ(Show(Query("SELECT Id FROM X WHERE TEXTSEARCH('red' IN Note)")), "");
    EXPECT_EQ(Show(Query("SELECT Id FROM X WHERE TEXTSEARCH('red' IN Body)")), "1");
    EXPECT_EQ(Show(Query("SELECT Id, TEXTSEARCH('red' IN Note), Note FROM X")), "1,0,NULL | 2,0,blue");
    statement.reset();
    const BlobFileBlocks emptied = ReadBlobFile(dir_ + "/X.BLB");
    EXPECT_EQ(emptied.blocks, before.blocks);
    // All blocks but the one of 'blue' are free.
    EXPECT_EQ(emptied.free.size(), before.blocks - 1);
    // The next memo of the same length takes them back.
    Run("INSERT INTO X (Body, Note) VALUES ('x', '" + longText + "')");
    statement.reset();
    const BlobFileBlocks reused = ReadBlobFile(dir_ + "/X.BLB");
    EXPECT_EQ(reused.blocks, before.blocks);
    EXPECT_TRUE(reused.free.empty());
    EXPECT_EQ(Show(Query("SELECT Id FROM X WHERE TEXTSEARCH('green' IN Note)")), "3");
    Run("DELETE FROM X WHERE Id < 3");
    EXPECT_EQ(Show(Query("SELECT Id FROM X WHERE TEXTSEARCH('red' IN Body) OR TEXTSEARCH('blue' IN Note)")), "");
    Run("DROP TABLE X");
  }
}

// Every file of a folder, by name, but a table's empty write-back journal,
// which every process takes for none (a table written while shared keeps
// one).
std::vector<std::string> FilesOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::filesystem::path& p = e.path();
    if (!e.is_regular_file() || (p.extension() == ".JNL" && e.file_size() == 0 &&
                                 std::filesystem::exists(std::filesystem::path(p).replace_extension(".DAT"))))
      continue;
    names.push_back(p.filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ALTER TABLE refuses a value the new column cannot take, as INSERT and
// UPDATE refuse it, naming the column and the record; the table keeps its
// definition and its rows, and no copy remains.  A text cut to a shorter
// column keeps whole characters; a memo that fits becomes the text.
TEST_F(EngineMendsTest, AlterTableRefusesValuesItCannotConvertAndKeepsTheTable) {
  Run("CREATE TABLE A (Id INT, N INT, S CHAR(10), F FLOAT, M MEMO, PRIMARY KEY (Id))");
  // Rows in an order of their own: Id from a hash of the row number.
  for (int i = 0; i < 12; ++i) {
    const int id = (i * 7 + 3) % 12 + 1;
    Run("INSERT INTO A VALUES (" + std::to_string(id) + ", " + std::to_string(id * 10) + ", '" +
        std::to_string(id) + "', " + std::to_string(id) + ".5, 'memo " + std::to_string(id) + "')");
  }
  // The bad values stand in the second record read (Id 11).
  Run("UPDATE A SET N = 70000, S = 'one', F = 1e10, M = 'a memo longer than ten' WHERE Id = 11");
  Run("UPDATE A SET S = NULL WHERE Id = 5");
  const Rows before = Query("SELECT Id, N, S, F, M FROM A ORDER BY Id");
  const std::vector<std::string> files = FilesOf(dir_);
  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      {"ALTER TABLE A REDEFINE N SMALLINT", "Type mismatch between column N and value 70000 of record 2 in ALTER TABLE statement"},
      {"ALTER TABLE A REDEFINE N VARCHAR(3)", "Type mismatch between column N and value 70000 of record 2 in ALTER TABLE statement"},
      {"ALTER TABLE A REDEFINE S INTEGER", "Type mismatch between column S and value 'one' of record 2 in ALTER TABLE statement"},
      {"ALTER TABLE A REDEFINE F INTEGER", "Type mismatch between column F and value 10000000000"},
      {"ALTER TABLE A REDEFINE M VARCHAR(10)", "Type mismatch between column M and the value of record 2 in ALTER TABLE statement"},
      {"ALTER TABLE A REDEFINE M INTEGER", "Type mismatch between column M and the value of record 1 in ALTER TABLE statement"},
      {"ALTER TABLE A REDEFINE S NOT NULL", "A value must be provided for the field 'S' in the table 'A'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string message;
    EXPECT_NE(Fails(c.sql, &message), 0);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(Query("SELECT Id, N, S, F, M FROM A ORDER BY Id"), before);
    EXPECT_EQ(FilesOf(dir_), files);
  }
  // Values that fit are converted; the long memo and the long text are cut
  // or refused as above, so take them out first.
  Run("UPDATE A SET N = 110, S = '11', F = 11.5, M = 'memo 11' WHERE Id = 11");
  Run("ALTER TABLE A REDEFINE N SMALLINT, REDEFINE S INTEGER, REDEFINE F INTEGER, REDEFINE M VARCHAR(10)");
  EXPECT_EQ(Show(Query("SELECT Id, N, S, F, M FROM A WHERE Id IN (5, 11) ORDER BY Id")),
            "5,50,NULL,5,memo 5 | 11,110,11,11,memo 11");
}

// A text cut to a shorter column keeps whole characters of the code page:
// the half of a double-byte character that would end the cut text goes.
TEST_F(EngineMendsTest, AlterTableCutsTextsToWholeCharacters) {
  // 中文测试 in code page 936, then ASCII.
  const std::string chinese = "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4";
  Run("CREATE TABLE C (Id INT, T CHAR(20))");
  Run("INSERT INTO C VALUES (1, '" + chinese + "')");
  Run("INSERT INTO C VALUES (2, 'a" + chinese + "')");
  Run("INSERT INTO C VALUES (3, 'abcdefgh')");
  // CHAR(3) holds 3 bytes: one character and a half, or an ASCII letter and
  // a character.
  Run("ALTER TABLE C REDEFINE T CHAR(3)");
  EXPECT_EQ(Show(Query("SELECT Id, T FROM C ORDER BY Id")),
            "1," + chinese.substr(0, 2) + " | 2,a" + chinese.substr(0, 2) + " | 3,abc");
}

// Messages name what the statement wrote: the table, not a copy or a file
// path; the clause that is empty; the name that is too long, where it is
// defined rather than cut.
TEST_F(EngineMendsTest, MessagesNameTheTableTheEmptyClauseAndTheLongName) {
  Run("CREATE TABLE T (Id INT, V INT)");
  Run("INSERT INTO T VALUES (1, 1)");
  const std::vector<std::string> files = FilesOf(dir_);
  Run("START TRANSACTION");
  Run("UPDATE T SET V = 2");
  std::string message;
  EXPECT_EQ(Fails("ALTER TABLE T ADD X INT", &message), 11013);
  EXPECT_NE(message.find("Access denied to table 'T'"), std::string::npos) << message;
  Run("ROLLBACK");
  EXPECT_EQ(Show(Query("SELECT Id, V FROM T")), "1,1");
  EXPECT_EQ(FilesOf(dir_), files);

  const struct {
    const char* sql;
    const char* message;
  } empty[] = {
      {"SELECT * FROM T WHERE", "WHERE or JOIN clause is empty"},
      {"SELECT * FROM T a JOIN T b ON", "WHERE or JOIN clause is empty"},
      {"SELECT Id FROM T GROUP BY Id HAVING", "HAVING clause is empty"},
      {"SELECT", "Source column expression is empty"},
      {"UPDATE T SET V =", "Value expression is empty"},
      {"INSERT INTO T VALUES (", "Value expression is empty"},
      {"INSERT INTO T (", "Table column name is empty"},
      {"CREATE INDEX I ON T (", "Index column name is empty"},
  };
  for (const auto& c : empty) EXPECT_EQ(Message(c.sql), std::string("KORVAX Engine Error # 11949 SQL error - ") + c.message);

  const std::string name30(30, 'n');
  const std::string name31 = name30 + "x";
  const std::string tooLong = "SQL error - Name '" + name31 + "' is longer than 30 characters";
  for (const std::string& sql : {"CREATE TABLE L (" + name31 + " INT)", "ALTER TABLE T ADD " + name31 + " INT",
                                 "ALTER TABLE T REDEFINE V " + name31 + " INT", "CREATE INDEX " + name31 + " ON T (V)"}) {
    SCOPED_TRACE(sql);
    EXPECT_NE(Message(sql).find(tooLong), std::string::npos);
  }
  EXPECT_EQ(FilesOf(dir_), files);
  // Thirty characters are kept whole and name the column and the index.
  Run("ALTER TABLE T ADD " + name30 + " INT");
  Run("UPDATE T SET " + name30 + " = 5");
  Run("CREATE INDEX " + name30 + " ON T (" + name30 + ")");
  EXPECT_EQ(Show(Query("SELECT " + name30 + " FROM T")), "5");
  Run("DROP INDEX T." + name30);
}

}  // namespace
}  // namespace korvax::sql::testing
