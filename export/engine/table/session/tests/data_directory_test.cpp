// Database directory: tables shared by name and released with their last
// cursor, exclusive conflicts, directories shared within a session, table
// existence and temporary names, and transactions over several tables with
// their all-or-nothing commit.
#include <cstring>
#include <filesystem>

#include "engine/errors/engine_error.h"
#include "table_test_support.h"

namespace korvax::testing {
namespace {

using DataDirectoryTest = DirectoryTest;

TEST_F(DataDirectoryTest, CursorsShareOneTableAndTheLastCloseFreesIt) {
  MakeTable("Orders", {"one"});
  CursorDouble a(*dir, "Orders");
  CursorDouble b(*dir, "orders ");
  TCursorTableOptions exclusive;
  exclusive.Exclusive = true;
  CursorDouble c(*dir, "ORDERS", exclusive);
  ASSERT_EQ(a.Open(), 0);
  ASSERT_EQ(b.Open(), 0);
  EXPECT_EQ(a.table, b.table);
  EXPECT_EQ(dir->Tables().size(), 1u);
  EXPECT_EQ(a.table->UseCount(), 2);
  EXPECT_EQ(a.table->OpenCount(), 2);
  EXPECT_EQ(c.Open(), -KORVAX_OSEACCES);

  ASSERT_EQ(a.Close(), 0);
  EXPECT_EQ(b.table->UseCount(), 1);
  EXPECT_EQ(b.table->OpenCount(), 1);
  ASSERT_EQ(b.Close(), 0);
  EXPECT_TRUE(dir->Tables().empty());
  // The files are closed with it: an exclusive open now succeeds, and
  // then keeps ordinary cursors out while its clone may share.
  ASSERT_EQ(c.Open(), 0);
  TCursorTableOptions clone = exclusive;
  clone.SharedExclusive = true;
  CursorDouble d(*dir, "Orders", clone);
  EXPECT_EQ(d.Open(), 0);
  EXPECT_EQ(d.table, c.table);
  EXPECT_EQ(a.Open(), -KORVAX_OSEACCES);
  EXPECT_EQ(dir->CloseTable(nullptr, true, false, false), -KORVAX_OSENOENT);
}

TEST_F(DataDirectoryTest, OnlyUserCursorsCountAsOpens) {
  MakeTable("Orders");
  struct Case {
    bool sourceOpen;
    bool ownedByStatement;
    int openCount;
  };
  for (const Case c : {Case{false, false, 1}, Case{true, true, 1}, Case{true, false, 0},
                       Case{false, true, 0}}) {
    TCursorTableOptions o;
    o.SourceOpen = c.sourceOpen;
    o.OwnedByStatement = c.ownedByStatement;
    CursorDouble plain(*dir, "Orders");
    CursorDouble cursor(*dir, "Orders", o);
    ASSERT_EQ(plain.Open(), 0);
    ASSERT_EQ(cursor.Open(), 0);
    EXPECT_EQ(cursor.table->OpenCount(), 1 + c.openCount);
    ASSERT_EQ(cursor.Close(), 0);
    EXPECT_EQ(plain.table->OpenCount(), 1);
  }
}

TEST_F(DataDirectoryTest, InMemoryAndDiskTablesOfOneNameAreTwoTables) {
  MakeTable("Orders", {"disk"});
  TDataTable* mem = nullptr;
  ASSERT_EQ(dir->CreateTable("Orders", mem, false, true, SmallTableDefinition()), 0);
  EXPECT_TRUE(dir->TableExists("Orders", true));
  EXPECT_TRUE(dir->TableExists("Orders.dat", false));
  EXPECT_FALSE(dir->TableExists("Sales", false));
  CursorDouble disk(*dir, "Orders");
  ASSERT_EQ(disk.Open(), 0);
  EXPECT_NE(disk.table, mem);
  EXPECT_EQ(dir->Tables().size(), 2u);
  // A table in use cannot be created, renamed or deleted.
  TDataTable* again = nullptr;
  EXPECT_EQ(dir->CreateTable("orders", again, false, false, SmallTableDefinition()),
            -KORVAX_OSEACCES);
  EXPECT_EQ(dir->RenameTable("Orders", "Sales", false, false), -KORVAX_OSEACCES);
  EXPECT_EQ(dir->DeleteTable("Orders", false), -KORVAX_OSEACCES);
  ASSERT_EQ(disk.Close(), 0);
  EXPECT_EQ(dir->DeleteTable("Orders", false), 0);
  EXPECT_FALSE(std::filesystem::exists(PathOf("Orders.DAT")));
  EXPECT_FALSE(std::filesystem::exists(PathOf("Orders.IDX")));
  EXPECT_TRUE(dir->TableExists("Orders", true));
  ASSERT_EQ(dir->CloseTable(mem, false, false, false), 0);
}

TEST_F(DataDirectoryTest, DirectoriesAreSharedByPathAndFreedWithTheLastReference) {
  TDataDirectory* same = session->OpenDataDirectory("Another", dir_ + " ", false);
  EXPECT_EQ(same, dir);
  EXPECT_EQ(dir->RefCount(), 2);
  MakeTable("Orders");
  CursorDouble c(*dir, "Orders");
  ASSERT_EQ(c.Open(), 0);
  c.table = nullptr;  // the cursor is abandoned; its directory still owns the table
  session->CloseDataDirectory(dir, false);
  ASSERT_EQ(session->Directories().size(), 1u);
  session->CloseDataDirectory(dir, false);
  EXPECT_TRUE(session->Directories().empty());
  // The directory took its table and files with it.
  TDataSession other(false);
  TDataDirectory* d = other.OpenDataDirectory("Db", dir_, false);
  TCursorTableOptions exclusive;
  exclusive.Exclusive = true;
  TDataTable* t = nullptr;
  EXPECT_EQ(d->OpenTable("Orders", t, exclusive), 0);
}

TEST_F(DataDirectoryTest, TemporaryNamesAreTakenByCreatingTheirDataFile) {
  std::string first;
  std::string second;
  ASSERT_EQ(dir->MakeTempTableName(false, first, 123456), 0);
  EXPECT_EQ(first, "123450.DAT");
  EXPECT_TRUE(dir->TableExists(first, false));
  ASSERT_EQ(dir->MakeTempTableName(false, second, 123456), 0);
  EXPECT_EQ(second, "123451.DAT");
  // The reserved name is a table name to create.
  TDataTable* t = nullptr;
  ASSERT_EQ(dir->CreateTable(first, t, false, false, SmallTableDefinition()), 0);
  ASSERT_EQ(dir->CloseTable(t, false, false, false), 0);
  EXPECT_TRUE(std::filesystem::exists(PathOf("123450.IDX")));

  std::string memory;
  ASSERT_EQ(dir->MakeTempTableName(true, memory, 42), 0);
  EXPECT_EQ(memory, "420.DAT");
  ASSERT_EQ(dir->MakeTempTableName(true, memory, 42), 0);
  EXPECT_EQ(memory, "421.DAT");
}

TEST_F(DataDirectoryTest, TemporaryNameSearchEndsWithAnError) {
  // A folder whose names cannot grow: no candidate fits.
  TDataDirectory deep(session.get());
  deep.SetPath(std::string(252, 'x') + "\\");
  std::string name = "unchanged";
  EXPECT_EQ(deep.MakeTempTableName(false, name, 7), -KORVAX_TABLEEXISTS);
  EXPECT_EQ(name, "");
}

TEST(DataDirectoryServerMode, RegisteredCursorsAndStatementsGoWithTheDirectory) {
  struct Member : TDirectoryMember {
    Member(TDataDirectory* d, bool cursor, int* gone) : dir(d), isCursor(cursor), goneCount(gone) {
      isCursor ? dir->AddCursor(this) : dir->AddStatement(this);
    }
    ~Member() override {
      isCursor ? dir->RemoveCursor(this) : dir->RemoveStatement(this);
      ++*goneCount;
    }
    TDataDirectory* dir;
    bool isCursor;
    int* goneCount;
  };
  int gone = 0;
  {
    TDataSession server(true);
    TDataDirectory* d = server.OpenDataDirectory("Db", "", false);
    new Member(d, true, &gone);
    new Member(d, false, &gone);
    auto* own = new Member(d, true, &gone);
    EXPECT_EQ(d->CursorCount(), 2u);
    EXPECT_EQ(d->StatementCount(), 1u);
    delete own;  // a member that goes first leaves its list
    EXPECT_EQ(d->CursorCount(), 1u);
    server.CloseDataDirectory(d, false);
  }
  EXPECT_EQ(gone, 3);
  // Outside server mode nothing is registered.
  TDataSession local(false);
  TDataDirectory* d = local.OpenDataDirectory("Db", "", false);
  int never = 0;
  Member m(d, true, &never);
  EXPECT_EQ(d->CursorCount(), 0u);
}

class DirectoryTransactionTest : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    MakeTable("A", {"a1"});
    MakeTable("B", {"b1"});
    pa = std::make_unique<CursorDouble>(*dir, "A");
    pb = std::make_unique<CursorDouble>(*dir, "B");
    ASSERT_EQ(pa->Open(), 0);
    ASSERT_EQ(pb->Open(), 0);
  }
  void TearDown() override {
    pa.reset();
    pb.reset();
    DirectoryTest::TearDown();
  }
  // Changes to both tables inside a transaction, as a cursor writes them.
  void ChangeBoth() {
    dir->StartTransaction(false);
    for (CursorDouble* c : {pa.get(), pb.get()}) {
      c->table->WriteLockTable();
      AppendRecord(*c->table, c->tableName == "A" ? "a2" : "b2", 2);
      c->table->FlushChanges(false, true, true, true, false);
      c->table->WriteUnlockTable();
    }
  }

  std::unique_ptr<CursorDouble> pa;
  std::unique_ptr<CursorDouble> pb;
};

TEST_F(DirectoryTransactionTest, CommitWritesBothTablesAndRollbackDropsBoth) {
  ChangeBoth();
  EXPECT_EQ(NamesOnDisk("A"), std::vector<std::string>{"a1"});
  dir->Commit(true, true, false);
  EXPECT_FALSE(dir->InTransaction());
  EXPECT_FALSE(pa->table->InTransaction());
  EXPECT_EQ(NamesOnDisk("A"), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(NamesOnDisk("B"), (std::vector<std::string>{"b1", "b2"}));

  ChangeBoth();
  dir->Rollback(false);
  EXPECT_FALSE(pb->table->TransactionLocked());
  EXPECT_EQ(RecordNames(*pa->table), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(NamesOnDisk("B"), (std::vector<std::string>{"b1", "b2"}));
}

TEST_F(DirectoryTransactionTest, IntervalCommitWritesAndGoesOn) {
  ChangeBoth();
  dir->Commit(false, false, false);
  EXPECT_TRUE(dir->InTransaction());
  EXPECT_TRUE(pa->table->InTransaction());
  EXPECT_TRUE(pa->table->TransactionLocked());
  EXPECT_EQ(NamesOnDisk("B"), (std::vector<std::string>{"b1", "b2"}));
  dir->Rollback(false);
  EXPECT_FALSE(pa->table->InTransaction());
}

TEST_F(DirectoryTransactionTest, TablesOpenedInATransactionJoinItAndStayUntilItsEnd) {
  MakeTable("C", {"c1"});
  dir->StartTransaction(false);
  dir->StartTransaction(false);  // no nesting: nothing happens
  CursorDouble c(*dir, "C");
  ASSERT_EQ(c.Open(), 0);
  EXPECT_TRUE(c.table->InTransaction());
  c.table->WriteLockTable();
  AppendRecord(*c.table, "c2", 2);
  c.table->FlushChanges(false, true, true, true, false);
  c.table->WriteUnlockTable();
  ASSERT_EQ(c.Close(), 0);
  EXPECT_EQ(dir->Tables().size(), 3u);
  dir->Commit(true, false, false);
  EXPECT_EQ(dir->Tables().size(), 2u);
  EXPECT_EQ(NamesOnDisk("C"), (std::vector<std::string>{"c1", "c2"}));
}

// The directory writes its tables last to first: B, then A.
TEST_F(DirectoryTransactionTest, AWriteFailureInTheFirstTableWrittenCommitsNothing) {
  ChangeBoth();
  int code = 0;
  {
    FailWritesOf failing(pb->table->DataFile());
    code = EngineCodeOf([&] { dir->Commit(true, false, false); });
  }
  EXPECT_EQ(code, KORVAX_WRITEERR);
  EXPECT_EQ(GetLastErrorContextItem(3), "B");
  EXPECT_EQ(GetLastErrorContextItem(6), "not committed: B, A");
  EXPECT_FALSE(dir->InTransaction());
  EXPECT_FALSE(pa->table->TransactionLocked());
  EXPECT_FALSE(pa->table->WriteLocked());
  EXPECT_EQ(NamesOnDisk("A"), std::vector<std::string>{"a1"});
  EXPECT_EQ(NamesOnDisk("B"), std::vector<std::string>{"b1"});
  // The dropped changes stay dropped: the next write-back does not bring
  // them back, and the tables read as they are on disk.
  for (CursorDouble* c : {pa.get(), pb.get()}) {
    c->table->FlushChanges(false, false, false, false, false);
    EXPECT_EQ(RecordNames(*c->table).size(), 1u);
  }
  EXPECT_EQ(NamesOnDisk("A"), std::vector<std::string>{"a1"});
}

TEST_F(DirectoryTransactionTest, AWriteFailureInTheSecondTableReportsWhatCommitted) {
  ChangeBoth();
  int code = 0;
  {
    FailWritesOf failing(pa->table->IndexFile());
    code = EngineCodeOf([&] { dir->Commit(true, false, false); });
  }
  EXPECT_EQ(code, KORVAX_WRITEERR);
  EXPECT_EQ(GetLastErrorContextItem(3), "A");
  EXPECT_EQ(GetLastErrorContextItem(6), "committed: B; not committed: A (partly written)");
  EXPECT_EQ(NamesOnDisk("B"), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_FALSE(pa->table->WriteLocked());
  EXPECT_FALSE(pa->table->TransactionLocked());
}

// A whole journal of one piece: count bytes of fill written at offset of
// the data file.
std::string WholeJournal(std::int64_t offset, std::uint32_t count, char fill) {
  std::string j(32 + 16 + count, '\0');
  std::memcpy(j.data(), "KORVAXWB", 8);
  const std::uint32_t version = 1, pieces = 1;
  const std::uint64_t length = j.size();
  std::memcpy(j.data() + 8, &version, 4);
  std::memcpy(j.data() + 12, &pieces, 4);
  std::memcpy(j.data() + 16, &length, 8);
  std::memcpy(j.data() + 32 + 4, &count, 4);
  std::memcpy(j.data() + 32 + 8, &offset, 8);
  std::memset(j.data() + 48, fill, count);
  std::uint64_t h = 14695981039346656037ULL;
  for (std::size_t i = 32; i < j.size(); ++i) h = (h ^ static_cast<std::uint8_t>(j[i])) * 1099511628211ULL;
  std::memcpy(j.data() + 24, &h, 8);
  return j;
}

// A journal beside a table holds anything only while a write-back runs
// (the file stays, emptied, for the next one).  One the next open finds that does not check out (its write-back was killed
// before the journal was whole, so the files are as before) is dropped;
// a create or delete of the table's files takes a leftover whole one with
// them, so that it never reaches a new table of the name.
TEST_F(DirectoryTransactionTest, AJournalThatDoesNotCheckOutIsDroppedAndGoesWithTheFiles) {
  // 0 for an empty journal and for none.
  const auto JournalSize = [&](const std::string& table) {
    std::error_code error;
    const auto size = std::filesystem::file_size(dir_ + "/" + table + ".JNL", error);
    return error ? 0 : static_cast<std::int64_t>(size);
  };
  ChangeBoth();
  dir->Commit(true, false, false);
  EXPECT_EQ(JournalSize("A"), 0);
  pa.reset();
  pb.reset();
  const auto leave = [&](const std::string& table, const std::string& bytes) {
    std::FILE* f = std::fopen((dir_ + "/" + table + ".JNL").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  std::string cut = WholeJournal(0, 64, 'x');
  cut.pop_back();
  std::string changed = WholeJournal(0, 64, 'x');
  changed.back() = 'y';
  for (const std::string& bytes : {std::string("KORV"), std::string(100, 'x'), cut, changed}) {
    leave("A", bytes);
    EXPECT_EQ(NamesOnDisk("A"), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(JournalSize("A"), 0);
  }
  // A whole one over the data header would ruin the table.
  leave("N", WholeJournal(0, 64, 'x'));
  MakeTable("N", {"new"});
  EXPECT_EQ(JournalSize("N"), 0);
  EXPECT_EQ(NamesOnDisk("N"), (std::vector<std::string>{"new"}));
  leave("N", WholeJournal(0, 64, 'x'));
  ASSERT_EQ(dir->DeleteTable("N", false), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/N.DAT"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/N.JNL"));
}

TEST_F(DirectoryTransactionTest, ALockFailureAtCommitReleasesTheLocksItTook) {
  ChangeBoth();
  // Another holder reads A, so A's write lock cannot be had; B's was taken
  // first and must be given back.
  TDataSession otherSession(false);
  TDataDirectory* other = otherSession.OpenDataDirectory("Other", dir_, false);
  TDataTable* reader = nullptr;
  ASSERT_EQ(other->OpenTable("A", reader, {}), 0);
  reader->ReadLockTable();
  pa->table->IndexFile().LockSleep = RecordedSleeps::IndexSleep;
  EXPECT_EQ(EngineCodeOf([&] { dir->Commit(true, false, false); }), KORVAX_LOCKTIMEOUT);
  EXPECT_FALSE(pb->table->WriteLocked());
  EXPECT_TRUE(dir->InTransaction());
  EXPECT_TRUE(pb->table->TransactionLocked());
  reader->ReadUnlockTable();
  dir->Commit(true, false, false);
  EXPECT_EQ(NamesOnDisk("A"), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(NamesOnDisk("B"), (std::vector<std::string>{"b1", "b2"}));
}

TEST_F(DirectoryTransactionTest, DeletingATableHeldOnlyByATransactionDropsIt) {
  dir->StartTransaction(false);
  ASSERT_EQ(pb->Close(), 0);
  EXPECT_EQ(dir->Tables().size(), 2u);
  EXPECT_EQ(dir->DeleteTable("B", false), 0);
  EXPECT_EQ(dir->Tables().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(PathOf("B.DAT")));
  dir->Rollback(false);
}

}  // namespace
}  // namespace korvax::testing
