// Temporary result tables: the names they take in the private folder, where
// their contents live and what they leave behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/library/ascii_text.h"
#include "engine/table/session/spare_table_files.h"
#include "execution_support.h"
#include "platform/file.h"
#include "platform/system.h"

namespace korvax::sql::testing {
namespace {

class ResultTableTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    privateDir_ = dir_ + "/private";
    Run("CREATE TABLE T (Id INT, Name CHAR(12))");
    for (int i = 1; i <= 6; ++i)
      Run("INSERT INTO T VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i) + "')");
    statement.reset();
  }
  // The private folder last changed an hour ago, so that its listing is
  // kept once read; or just now, so that it is not.
  void Quiet(bool quiet = true) const {
    struct timespec times[2] = {{0, UTIME_OMIT}, {quiet ? time(nullptr) - 3600 : 0, quiet ? 0 : UTIME_NOW}};
    ASSERT_EQ(utimensat(AT_FDCWD, privateDir_.c_str(), times, 0), 0);
  }
  // What the private folder holds on disk, and as this process's temporary
  // files, sorted.
  std::vector<std::string> DiskNames() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(privateDir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> TemporaryNames() const { return platform::TemporaryFileNames(privateDir_); }
  // The descriptors of this process on files of the private folder.
  int OpenInPrivateFolder() const {
    const std::string folder = std::filesystem::canonical(privateDir_).string() + "/";
    int count = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      if (!ec && target.rfind(folder, 0) == 0) ++count;
    }
    return count;
  }
  // A held point lookup of another statement in directory d.
  static std::unique_ptr<TQueryStatement> Lookup(TDataDirectory* d, int id, TDataCursor*& result) {
    auto st = std::make_unique<TQueryStatement>(d);
    st->Prepare("SELECT Id, Name FROM T WHERE Id = " + std::to_string(id));
    result = nullptr;
    st->Execute(result, 0, true, nullptr, 0, nullptr);
    return st;
  }
  // The folder the session keeps spare files for.
  std::string PrivateFolder() const {
    TDataDirectory* d = session->OpenDataDirectory("", session->GetPrivateDir(), false);
    const std::string path = d->Path();
    session->CloseDataDirectory(d, false);
    return path;
  }
  std::string privateDir_;
};

// Held results of several statements in two sessions take names of their
// own, pass over files of their names left on disk (in any case) without
// touching them, and leave nothing once freed; with the folder's listing
// kept and with the folder just changed.
TEST_F(ResultTableTest, HeldResultsOfStatementsAndSessionsNeverShareAName) {
  const std::string prefix = std::to_string(platform::GetCurrentThreadId()).substr(0, 5);
  std::vector<std::string> leftovers;
  for (int n = 0; n < 12; ++n) {
    const std::string name = prefix + std::to_string(n) + (n % 3 == 0 ? ".dat" : ".DAT");
    std::FILE* f = std::fopen((privateDir_ + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("left", f);
    std::fclose(f);
    leftovers.push_back(name);
  }
  std::sort(leftovers.begin(), leftovers.end());
  auto other = std::make_unique<TDataSession>(false);
  other->SetPrivateDir(privateDir_);
  TDataDirectory* otherDir = other->OpenDataDirectory("Other", dir_, false);
  for (const bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "folder listing kept" : "folder just changed");
    Quiet(quiet);
    std::vector<std::unique_ptr<TQueryStatement>> held;
    std::vector<TDataCursor*> results;
    for (int i = 0; i < 8; ++i) {
      TDataCursor* r = nullptr;
      held.push_back(Lookup(i % 2 == 0 ? dir : otherDir, i % 6 + 1, r));
      ASSERT_NE(r, nullptr);
      results.push_back(r);
    }
    std::set<std::string> names;
    for (const auto& st : held) {
      const std::string name = UpperAsciiText(st->MasterQuery->ResultTableName);
      EXPECT_TRUE(names.insert(name).second) << name;
      for (const std::string& left : leftovers) EXPECT_NE(name + ".DAT", UpperAsciiText(left));
    }
    EXPECT_EQ(TemporaryNames().size(), 2 * held.size());  // a data and an index file each
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(Show(ReadRows(*results[i])), std::to_string(i % 6 + 1) + ",n" + std::to_string(i % 6 + 1));
    held.clear();
    EXPECT_EQ(DiskNames(), leftovers);
    // Only the sessions' kept result tables and spare files are left.
    EXPECT_EQ(TemporaryNames().size(), 2 * (session->SpareTableFilesCount() + other->SpareTableFilesCount() +
                                            session->KeptResultTableCount() + other->KeptResultTableCount()));
  }
  other.reset();
  statement.reset();
  session.reset();
  EXPECT_EQ(TemporaryNames(), std::vector<std::string>{});
  for (const std::string& left : leftovers) {
    std::FILE* f = std::fopen((privateDir_ + "/" + left).c_str(), "r");
    ASSERT_NE(f, nullptr);
    char text[8] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text, f), 4u);
    std::fclose(f);
    EXPECT_STREQ(text, "left");
  }
}

// A statement executed again rebuilds its result: each run holds its own
// rows once, the first run's table (created empty) as every later one.
TEST_F(ResultTableTest, AStatementExecutedAgainHoldsEachRunsRowsOnce) {
  const struct {
    const char* sql;
    const char* rows;
  } cases[] = {
      {"SELECT Id, Name FROM T WHERE Id = 4", "4,n4"},
      {"SELECT Id FROM T WHERE Id > 3 ORDER BY Id DESC", "6 | 5 | 4"},
      {"SELECT COUNT(*), SUM(Id) FROM T", "6,21"},
      {"SELECT DISTINCT Name FROM T WHERE Id < 3", "n1 | n2"},
      {"SELECT Id INTO Kept FROM T WHERE Id < 3", "1 | 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    TQueryStatement st(dir);
    st.Prepare(c.sql);
    for (int run = 0; run < 3; ++run) {
      TDataCursor* result = nullptr;
      st.Execute(result, 0, true, nullptr, 0, nullptr);
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(Show(ReadRows(*result)), c.rows);
    }
  }
}

// Each column of a result names the table and field its values come from,
// also when the columns of two tables alternate, in a result made anew, in
// the kept table the next result takes, and for a live result's columns.
TEST_F(ResultTableTest, EachResultColumnNamesItsOwnTableAndField) {
  Run("CREATE TABLE Grade (Id INT, Label CHAR(12))");
  Run("INSERT INTO Grade VALUES (2, 'g2')");
  const std::string folder = dir->Path();
  const struct {
    const char* sql;
    bool live;
    std::vector<std::string> origins;
  } cases[] = {
      {"SELECT T.Name, Grade.Label, T.Id, Grade.Id AS GId FROM T INNER JOIN Grade ON T.Id = Grade.Id", false,
       {"T.Name", "Grade.Label", "T.Id", "Grade.Id"}},
      {"SELECT Grade.Label, T.Name, Grade.Id FROM Grade INNER JOIN T ON Grade.Id = T.Id", false,
       {"Grade.Label", "T.Name", "Grade.Id"}},
      {"SELECT Label, Id FROM Grade", false, {"Grade.Label", "Grade.Id"}},
      {"SELECT Name, Id + 1 AS Next FROM T", false, {"T.Name", ""}},
      {"SELECT Name, Id FROM T", true, {"T.Name", "T.Id"}},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.sql) + (round ? ", again" : ""));
      statement = std::make_unique<TQueryStatement>(dir);
      statement->RequestLive = c.live;
      statement->Prepare(c.sql);
      TDataCursor* result = nullptr;
      statement->Execute(result, 0, true, nullptr, 0, nullptr);
      ASSERT_NE(result, nullptr);
      ASSERT_EQ(statement->LiveResult, c.live);
      const TDataQuery& q = *statement->MasterQuery;
      for (std::size_t i = 0; i < c.origins.size(); ++i) {
        TFieldDefinition d;
        if (c.live) {
          ASSERT_LT(i, q.LiveFieldDefs.size());
          d = q.LiveFieldDefs[i];
        } else {
          result->GetFieldDefEx(static_cast<std::uint16_t>(i + 1), d);
        }
        EXPECT_EQ(d.QualifiedName.Str(), c.origins[i]) << "column " << i + 1;
        EXPECT_EQ(d.SourcePath.Str(), c.origins[i].empty() ? "" : folder) << "column " << i + 1;
      }
      statement.reset();
    }
  }
}

// A freed temporary result leaves its table, open and emptied, to the
// session: the next result takes it, and so its name, whatever its own
// columns, one held beside it gets a name of its own, and the files hold
// nothing while they wait; once the session lets the tables go, their files
// are its spare files, empty.
TEST_F(ResultTableTest, AFreedResultLendsItsEmptiedFilesToTheNextOne) {
  Run("CREATE TABLE W (Id INT, Wide CHAR(200), Amount FLOAT)");
  for (int i = 1; i <= 5; ++i)
    Run("INSERT INTO W VALUES (" + std::to_string(i) + ", 'w" + std::to_string(i) + "', " + std::to_string(i) +
        ".5)");
  statement.reset();
  TDataCursor* r = nullptr;
  auto first = Lookup(dir, 2, r);
  EXPECT_EQ(Show(ReadRows(*r)), "2,n2");
  const std::string lent = first->MasterQuery->ResultTableName;
  first.reset();
  ASSERT_EQ(session->KeptResultTableCount(), 1u);
  EXPECT_EQ(session->SpareTableFilesCount(), 0u);
  const struct {
    const char* sql;
    const char* rows;
  } cases[] = {
      {"SELECT Id, Wide, Amount FROM W WHERE Id > 3 ORDER BY Id DESC", "5,w5,5.500000 | 4,w4,4.500000"},
      {"SELECT Id, Name FROM T WHERE Id = 6", "6,n6"},
      {"SELECT COUNT(*), SUM(Amount) FROM W", "5,17.500000"},
      {"SELECT DISTINCT Name FROM T WHERE Id < 3", "n1 | n2"},
      {"SELECT T.Id, W.Wide FROM T, W WHERE T.Id = W.Id AND T.Id < 3", "1,w1 | 2,w2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto st = std::make_unique<TQueryStatement>(dir);
    st->Prepare(c.sql);
    TDataCursor* result = nullptr;
    st->Execute(result, 0, true, nullptr, 0, nullptr);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(st->MasterQuery->ResultTableName, lent);
    EXPECT_NE(session->SpareTableName(PrivateFolder()), lent);
    // A result held beside it reserves a name of its own.
    TDataCursor* beside = nullptr;
    auto other = Lookup(dir, 3, beside);
    EXPECT_NE(other->MasterQuery->ResultTableName, lent);
    EXPECT_EQ(Show(ReadRows(*result)), c.rows);
    EXPECT_EQ(Show(ReadRows(*beside)), "3,n3");
    // Freed last, so kept last: the next case takes the lent table again.
    other.reset();
    st.reset();
    EXPECT_EQ(session->KeptResultTableCount(), 2u);
  }
  EXPECT_EQ(TemporaryNames().size(), 4u);
  session->CloseKeptResultTables();
  EXPECT_EQ(session->KeptResultTableCount(), 0u);
  EXPECT_EQ(session->SpareTableFilesCount(), 2u);
  EXPECT_EQ(TemporaryNames().size(), 4u);
  std::unique_ptr<TSpareTableFiles> spare = session->TakeSpareTableFiles(PrivateFolder(), lent);
  ASSERT_NE(spare, nullptr);
  EXPECT_EQ(spare->Data.GetFileSize(), 0);
  EXPECT_EQ(spare->Index.GetFileSize(), 0);
  spare.reset();
  EXPECT_EQ(TemporaryNames().size(), 2u);
  statement.reset();
  session.reset();
  EXPECT_EQ(TemporaryNames(), std::vector<std::string>{});
}

// Another process with results held in the same private folder at the same
// time: each reads its own rows, and neither leaves a file there.
TEST_F(ResultTableTest, TwoProcessesHoldResultsInOnePrivateFolder) {
  Quiet();
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    close(toParent[0]);
    close(toChild[1]);
    std::string answer;
    try {
      TDataSession s(false);
      s.SetPrivateDir(privateDir_);
      TDataDirectory* d = s.OpenDataDirectory("Child", dir_, false);
      std::vector<std::unique_ptr<TQueryStatement>> held;
      std::vector<TDataCursor*> results;
      for (int i = 0; i < 4; ++i) {
        TDataCursor* r = nullptr;
        held.push_back(Lookup(d, 6 - i, r));
        results.push_back(r);
      }
      // Both sides hold their results now.
      char go = 0;
      if (write(toParent[1], "h", 1) != 1 || read(toChild[0], &go, 1) != 1) _exit(2);
      for (TDataCursor* r : results) answer += Show(ReadRows(*r)) + ";";
      held.clear();
    } catch (...) {
      answer = "failed";
    }
    const bool sent = write(toParent[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    _exit(sent ? 0 : 1);
  }
  close(toParent[1]);
  close(toChild[0]);
  std::vector<std::unique_ptr<TQueryStatement>> held;
  std::vector<TDataCursor*> results;
  for (int i = 0; i < 4; ++i) {
    TDataCursor* r = nullptr;
    held.push_back(Lookup(dir, i + 1, r));
    results.push_back(r);
  }
  char ready = 0;
  ASSERT_EQ(read(toParent[0], &ready, 1), 1);
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = read(toParent[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(answer, "6,n6;5,n5;4,n4;3,n3;");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Show(ReadRows(*results[i])), std::to_string(i + 1) + ",n" + std::to_string(i + 1));
  EXPECT_EQ(DiskNames(), std::vector<std::string>{});
  held.clear();
  close(toParent[0]);
  close(toChild[1]);
  EXPECT_EQ(DiskNames(), std::vector<std::string>{});
  EXPECT_EQ(TemporaryNames().size(), 2 * (session->SpareTableFilesCount() + session->KeptResultTableCount()));
  statement.reset();
  session.reset();
  EXPECT_EQ(TemporaryNames(), std::vector<std::string>{});
}

// A result too large for the process's memory moves into a file of the
// private folder, reads back whole, and is gone with its statement.
TEST_F(ResultTableTest, AResultTooLargeForMemoryGoesToThePrivateFolderAndIsRemoved) {
  // Rows of 16 texts of 249 characters: few rows for the bytes.
  const std::string letters = "ABCDEFGH";
  std::string columns, values, selected = "X.Id, Y.Id";
  for (const char l : letters) {
    columns += std::string(", ") + l + " CHAR(250)";
    values += ", '" + std::string(249, static_cast<char>(std::tolower(l))) + "'";
    selected += std::string(", X.") + l + ", Y." + l;
  }
  Run("CREATE TABLE W (Id INT" + columns + ")");
  constexpr int kRows = 131;
  for (int i = 1; i <= kRows; ++i) Run("INSERT INTO W VALUES (" + std::to_string(i) + values + ")");
  statement.reset();
  EXPECT_EQ(OpenInPrivateFolder(), 0);
  // 17,161 rows of about 4,000 bytes: more than the memory a temporary
  // file is given.
  TDataCursor* c = Run("SELECT " + selected + " FROM W X, W Y");
  ASSERT_NE(c, nullptr);
  EXPECT_GE(OpenInPrivateFolder(), 1);
  EXPECT_EQ(DiskNames(), std::vector<std::string>{});  // a file without a name
  const std::string h(249, 'h');
  std::vector<std::uint8_t> record(c->RecordBufferSize());
  std::int64_t rows = 0, sum = 0;
  bool textsRight = true;
  c->First();
  while (c->GetNextRecord(record.data()) == 0) {
    std::int32_t x = 0, y = 0;
    bool blank = true;
    c->GetField(1, record.data(), &x, blank);
    c->GetField(2, record.data(), &y, blank);
    char text[256] = {};
    c->GetField(18, record.data(), text, blank);
    textsRight = textsRight && h == text;
    ++rows;
    sum += std::int64_t{x} * 1000 + y;
  }
  EXPECT_EQ(rows, kRows * kRows);
  const std::int64_t ids = kRows * (kRows + 1) / 2;
  EXPECT_EQ(sum, kRows * ids * 1000 + kRows * ids);
  EXPECT_TRUE(textsRight);
  statement.reset();
  EXPECT_EQ(OpenInPrivateFolder(), 0);
  EXPECT_EQ(DiskNames(), std::vector<std::string>{});
  EXPECT_EQ(TemporaryNames(), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvax::sql::testing
