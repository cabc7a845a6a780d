// Shared table: files together, the recovery of a missing index file, record
// locks and their retries, table locks between two holders of the files,
// transactions of one table, renames that fail half way and the read
// bracket rule of record locks.
#include <filesystem>

#include "engine/errors/engine_error.h"
#include "table_test_support.h"

namespace korvax::testing {
namespace {

class DataTableTest : public DirectoryTest {
 protected:
  // A second holder of the same files, as another user of this process
  // (its own session and shared table): byte-range locks refuse each
  // other between them as between processes.
  struct OtherUser {
    explicit OtherUser(const std::string& folder) : session(false) {
      dir = session.OpenDataDirectory("Other", folder, false);
    }
    TDataTable& Open(const std::string& name) {
      EXPECT_EQ(dir->OpenTable(name, table, {}), 0);
      table->SetLockSleep(RecordedSleeps::Sleep);
      table->IndexFile().LockSleep = RecordedSleeps::IndexSleep;
      return *table;
    }
    TDataSession session;
    TDataDirectory* dir = nullptr;
    TDataTable* table = nullptr;
  };

  TDataTable& OpenShared(const std::string& name) {
    EXPECT_EQ(dir->OpenTable(name, table, {}), 0);
    table->SetLockSleep(RecordedSleeps::Sleep);
    table->IndexFile().LockSleep = RecordedSleeps::IndexSleep;
    return *table;
  }

  TDataTable* table = nullptr;
};

TEST_F(DataTableTest, FilesAreNamedFromTheDirectoryAndTheTableName) {
  struct Case {
    const char* name;
    const char* data;
    const char* index;
    const char* blob;
  };
  const Case cases[] = {
      {"Orders", "Orders.DAT", "Orders.IDX", "Orders.BLB"},
      {" orders.dat ", "orders.DAT", "orders.IDX", "orders.BLB"},
      {"Orders.old", "Orders.old.DAT", "Orders.old.IDX", "Orders.old.BLB"},
  };
  for (const Case& c : cases) {
    TDataTable t(dir);
    t.SetName(c.name);
    t.SetFileNames();
    EXPECT_EQ(t.DataFile().FileName, dir->Path() + c.data) << c.name;
    EXPECT_EQ(t.IndexFile().FileName, dir->Path() + c.index) << c.name;
    EXPECT_EQ(t.BlobFile().FileName, dir->Path() + c.blob) << c.name;
  }
}

TEST_F(DataTableTest, CreateWritesThreeFilesThatOpenAndCheckAgain) {
  MakeTable("Orders", {"one", "two"}, true);
  EXPECT_TRUE(std::filesystem::exists(PathOf("Orders.DAT")));
  EXPECT_TRUE(std::filesystem::exists(PathOf("Orders.IDX")));
  EXPECT_TRUE(std::filesystem::exists(PathOf("Orders.BLB")));
  TDataTable& t = OpenShared("Orders");
  t.CheckFiles();
  EXPECT_FALSE(t.IndexCreated());
  EXPECT_EQ(t.GetRecordCount(), 2);
  EXPECT_EQ(RecordNames(t), (std::vector<std::string>{"one", "two"}));
}

TEST_F(DataTableTest, FailedCreateLeavesNoFilesBehind) {
  TTableDefinition def = SmallTableDefinition(true);
  def.Indexes[0].FieldNumbers[0] = 3;  // a blob field cannot be a key
  TDataTable* t = nullptr;
  EXPECT_EQ(EngineCodeOf([&] { dir->CreateTable("Bad", t, false, false, def); }),
            KORVAX_SEARCHCOLREQD);
  EXPECT_FALSE(std::filesystem::exists(PathOf("Bad.DAT")));
  EXPECT_FALSE(std::filesystem::exists(PathOf("Bad.IDX")));
  EXPECT_TRUE(dir->Tables().empty());
}

TEST_F(DataTableTest, MissingIndexFileIsRecreatedVisiblyAndRefusesAppendsUntilRebuilt) {
  MakeTable("Orders", {"one"});
  std::filesystem::remove(PathOf("Orders.IDX"));
  ClearLastErrorContext();

  TDataTable& t = OpenShared("Orders");
  EXPECT_TRUE(std::filesystem::exists(PathOf("Orders.IDX")));
  EXPECT_TRUE(t.IndexCreated());
  EXPECT_TRUE(t.UniqueIndexesLost());
  EXPECT_EQ(GetLastErrorCode(), KORVAX_OSENOENT);
  EXPECT_EQ(GetLastErrorContextItem(3), "Orders");
  EXPECT_EQ(GetLastErrorContextItem(6), t.IndexFile().FileName);
  t.CheckFiles();  // the empty index is not checked against the data
  EXPECT_EQ(RecordNames(t), std::vector<std::string>{"one"});

  EXPECT_EQ(EngineCodeOf([&] { AppendRecord(t, "two", 2); }), KORVAX_INDEXCORRUPT);
  EXPECT_EQ(GetLastErrorContextItem(5), "Primary");
  t.MarkIndexesRebuilt();
  EXPECT_EQ(AppendRecord(t, "two", 2), 2);
  t.FlushChanges(false, false, false, false, false);

  // Opened again, the table still knows that its indexes are gone.
  ASSERT_EQ(dir->CloseTable(table, false, false, false), 0);
  TDataTable& again = OpenShared("Orders");
  EXPECT_FALSE(again.IndexCreated());
  EXPECT_TRUE(again.UniqueIndexesLost());
  EXPECT_EQ(EngineCodeOf([&] { AppendRecord(again, "three", 3); }), KORVAX_INDEXCORRUPT);
}

TEST_F(DataTableTest, AnIndexFileThatCannotBeOpenedIsNotReplaced) {
  MakeTable("Orders");
  std::filesystem::remove(PathOf("Orders.IDX"));
  std::filesystem::create_directory(PathOf("Orders.IDX"));  // neither missing nor a file
  TDataTable* t = nullptr;
  EXPECT_NE(EngineCodeOf([&] { dir->OpenTable("Orders", t, {}); }), 0);
  EXPECT_TRUE(std::filesystem::is_directory(PathOf("Orders.IDX")));
  EXPECT_TRUE(dir->Tables().empty());
}

TEST_F(DataTableTest, RecordLocksRetryWithTheSessionsWaitTimeAndCount) {
  MakeTable("Orders", {"one", "two"});
  OtherUser other(dir_);
  TDataTable& holder = other.Open("Orders");
  TDataTable& t = OpenShared("Orders");
  holder.BeginReadBracket();
  holder.LockRecord(1);
  holder.EndReadBracket();

  struct Case {
    std::uint8_t retries;
    std::uint16_t wait;
  };
  for (const Case c : {Case{0, 100}, Case{3, 40}}) {
    session->SetLockRetryCount(c.retries);
    session->SetLockWaitTime(c.wait);
    RecordedSleeps::Log().clear();
    t.BeginReadBracket();
    EXPECT_EQ(EngineCodeOf([&] { t.LockRecord(1); }), KORVAX_RECLOCKFAILED);
    t.EndReadBracket();
    EXPECT_EQ(RecordedSleeps::Log(), std::vector<std::uint32_t>(c.retries, c.wait));
    EXPECT_FALSE(t.IsRecordLocked(1));
  }
  // Another record is free; once the holder lets go, so is the first.
  t.BeginReadBracket();
  t.LockRecord(2);
  holder.UnlockRecord(1);
  t.LockRecord(1);
  t.EndReadBracket();
  EXPECT_TRUE(t.IsRecordLocked(1));
  EXPECT_TRUE(t.IsRecordLocked(2));
  holder.BeginReadBracket();
  EXPECT_EQ(EngineCodeOf([&] { holder.LockRecord(2); }), KORVAX_RECLOCKFAILED);
  holder.EndReadBracket();
}

TEST_F(DataTableTest, RecordLockErrors) {
  MakeTable("Orders", {"one"});
  TDataTable& t = OpenShared("Orders");
  t.BeginReadBracket();
  EXPECT_EQ(EngineCodeOf([&] { t.LockRecord(0); }), KORVAX_RECLOCKFAILED);
  EXPECT_EQ(EngineCodeOf([&] { t.UnlockRecord(1); }), KORVAX_UNLOCKFAILED);
  EXPECT_EQ(EngineCodeOf([&] { t.UnlockRecord(0); }), KORVAX_UNLOCKFAILED);
  t.LockRecord(1);
  t.UnlockRecord(1);
  EXPECT_EQ(EngineCodeOf([&] { t.UnlockRecord(1); }), KORVAX_UNLOCKFAILED);
  t.EndReadBracket();
}

TEST_F(DataTableTest, UnlocksInsideATransactionWaitForItsEnd) {
  MakeTable("Orders", {"one", "two"});
  OtherUser other(dir_);
  TDataTable& probe = other.Open("Orders");
  session->SetLockRetryCount(0);
  other.session.SetLockRetryCount(0);
  TDataTable& t = OpenShared("Orders");

  for (bool commit : {true, false}) {
    dir->StartTransaction(false);
    ASSERT_TRUE(t.TransactionLocked());
    t.LockRecord(1);
    t.UnlockRecord(1);
    EXPECT_TRUE(t.IsRecordLocked(1));
    EXPECT_TRUE(t.IsUnlockDeferred(1));
    probe.BeginReadBracket();
    EXPECT_EQ(EngineCodeOf([&] { probe.LockRecord(1); }), KORVAX_RECLOCKFAILED) << commit;
    probe.EndReadBracket();
    if (commit)
      dir->Commit(true, false, false);
    else
      dir->Rollback(false);
    EXPECT_FALSE(t.IsRecordLocked(1));
    EXPECT_FALSE(t.TransactionLocked());
    probe.BeginReadBracket();
    probe.LockRecord(1);
    probe.UnlockRecord(1);
    probe.EndReadBracket();
  }
}

TEST_F(DataTableTest, TheEndOfATransactionReleasesTheDeferredUnlocksOnly) {
  MakeTable("Orders", {"1", "2", "3", "4", "5", "6", "7", "8"});
  OtherUser other(dir_);
  TDataTable& probe = other.Open("Orders");
  session->SetLockRetryCount(0);
  other.session.SetLockRetryCount(0);
  TDataTable& t = OpenShared("Orders");
  const auto probeCanLock = [&](std::int32_t n) {
    probe.BeginReadBracket();
    const bool free = EngineCodeOf([&] { probe.LockRecord(n); }) == 0;
    if (free) probe.UnlockRecord(n);
    probe.EndReadBracket();
    return free;
  };
  probe.BeginReadBracket();
  probe.LockRecord(4);  // between two runs of the transaction's records
  probe.EndReadBracket();

  dir->StartTransaction(false);
  t.BeginReadBracket();
  for (std::int32_t n : {3, 1, 2, 5, 6, 8, 7}) t.LockRecord(n);
  for (std::int32_t n : {1, 2, 3, 5, 7, 8}) t.UnlockRecord(n);  // 6 stays held
  t.EndReadBracket();
  for (std::int32_t n = 1; n <= 8; ++n) EXPECT_FALSE(probeCanLock(n)) << n;
  dir->Commit(true, false, false);

  for (std::int32_t n : {1, 2, 3, 5, 7, 8}) {
    EXPECT_FALSE(t.IsRecordLocked(n)) << n;
    EXPECT_TRUE(probeCanLock(n)) << n;
  }
  EXPECT_TRUE(t.IsRecordLocked(6));
  EXPECT_FALSE(probeCanLock(6));
  EXPECT_FALSE(probeCanLock(4));
  probe.UnlockRecord(4);
  t.UnlockRecord(6);
  EXPECT_TRUE(probeCanLock(6));
  EXPECT_EQ(EngineCodeOf([&] { t.UnlockRecord(1); }), KORVAX_UNLOCKFAILED);
}

// Runs of records locked in one step beside single records locked, unlocked
// (deferred to the transaction's end) and released: after every step the
// records held and the count of runs of neighbours are those of a plain
// model, a run that meets a held record (here or in another process) takes
// nothing, and at the end of the transaction another process can lock every
// record again (runs past the table's slots and over the lock bitmaps'
// first size too).
TEST_F(DataTableTest, RunsLockedInOneStepAgreeWithAModelOfTheHeldRecords) {
  MakeTable("Orders", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"});
  OtherUser other(dir_);
  TDataTable& probe = other.Open("Orders");
  session->SetLockRetryCount(0);
  other.session.SetLockRetryCount(0);
  TDataTable& t = OpenShared("Orders");
  probe.BeginReadBracket();
  probe.LockRecord(30);
  probe.EndReadBracket();

  enum Kind { kLock, kUnlock, kRun, kRelease };
  struct Step {
    Kind kind;
    std::int32_t first, last;
    bool taken;  // for runs: whether the run is locked
  };
  const Step steps[] = {
      {kLock, 5, 5, true},        {kRun, 1, 4, true},        {kRun, 6, 9, true},
      {kRun, 3, 7, false},        {kUnlock, 5, 5, true},     {kRun, 11, 20, true},
      {kUnlock, 12, 12, true},    {kRelease, 11, 20, true},  {kRun, 13, 20, true},
      {kRun, 28, 32, false},      {kRun, 21, 29, true},      {kLock, 10, 10, true},
      {kRun, 31, 40, true},       {kRelease, 35, 60, true},  {kRun, 8180, 8200, true},
      {kRun, 8201, 8201, true},   {kUnlock, 8190, 8190, true}, {kRelease, 8185, 8195, true},
      {kRun, 8186, 8189, true},   {kRun, 16380, 16390, true},  {kRun, 41, 45, true},
      {kUnlock, 41, 45, true},    {kRelease, 41, 45, true},    {kRun, 46, 48, true},
      {kRelease, 41, 48, true},
  };
  constexpr std::int32_t kTop = 16400;
  std::vector<bool> held(kTop + 2), deferred(kTop + 2);
  const auto runsOf = [&] {
    int runs = 0;
    for (std::int32_t n = 1; n <= kTop; ++n) runs += held[n] && !held[n - 1];
    return runs;
  };
  dir->StartTransaction(false);
  t.BeginReadBracket();
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.kind) {
      case kLock:
        t.LockRecord(s.first);
        held[s.first] = true;
        deferred[s.first] = false;
        break;
      case kUnlock:
        for (std::int32_t n = s.first; n <= s.last; ++n) {
          t.UnlockRecord(n);
          deferred[n] = true;
        }
        break;
      case kRun:
        EXPECT_EQ(t.LockRecordRun(s.first, s.last), s.taken);
        if (s.taken) {
          for (std::int32_t n = s.first; n <= s.last; ++n) {
            held[n] = true;
            deferred[n] = false;
          }
        }
        break;
      case kRelease:
        t.ReleaseUnchangedRecords(s.first, s.last);
        for (std::int32_t n = s.first; n <= s.last; ++n)
          if (!deferred[n]) held[n] = false;
        break;
    }
    for (std::int32_t n = 1; n <= kTop; ++n) {
      ASSERT_EQ(t.IsRecordLocked(n), static_cast<bool>(held[n])) << "record " << n;
      if (held[n]) {
        ASSERT_EQ(t.IsUnlockDeferred(n), static_cast<bool>(deferred[n])) << "record " << n;
      }
    }
    EXPECT_EQ(t.LockedRecordRuns(), runsOf());
  }
  t.EndReadBracket();
  // The records held here are held for another process too.
  probe.BeginReadBracket();
  for (std::int32_t n : {1, 9, 13, 21, 29, 31, 34, 8180, 8186, 8190, 8201, 16390})
    EXPECT_EQ(EngineCodeOf([&] { probe.LockRecord(n); }), KORVAX_RECLOCKFAILED) << n;
  for (std::int32_t n : {12, 35, 8185, 8195}) {
    if (!held[n]) {
      probe.LockRecord(n);
      probe.UnlockRecord(n);
    }
  }
  probe.EndReadBracket();
  // The unlocks deferred go with the transaction; what is held and was
  // never unlocked stays.
  dir->Commit(true, false, false);
  for (std::int32_t n = 1; n <= kTop; ++n)
    ASSERT_EQ(t.IsRecordLocked(n), held[n] && !deferred[n]) << "record " << n;
  t.UnlockAllRecords(false);
  EXPECT_EQ(t.LockedRecordRuns(), 0);
  probe.BeginReadBracket();
  for (std::int32_t n : {1, 5, 9, 10, 12, 20, 29, 31, 40, 8180, 8190, 8201, 16390}) {
    EXPECT_EQ(EngineCodeOf([&] { probe.LockRecord(n); }), 0) << n;
    probe.UnlockRecord(n);
  }
  probe.UnlockRecord(30);
  probe.EndReadBracket();
}

TEST_F(DataTableTest, ReadAndWriteLocksOfTwoHoldersRefuseEachOther) {
  MakeTable("Orders", {"one"}, true);
  OtherUser other(dir_);
  TDataTable& b = other.Open("Orders");
  TDataTable& a = OpenShared("Orders");

  // A writer keeps readers and other writers out.
  EXPECT_FALSE(a.WriteLockTable());
  EXPECT_EQ(EngineCodeOf([&] { b.ReadLockTableForRead(); }), KORVAX_LOCKTIMEOUT);
  EXPECT_FALSE(b.ReadLockedForRead());
  EXPECT_EQ(EngineCodeOf([&] { b.WriteLockTable(); }), KORVAX_LOCKTIMEOUT);
  EXPECT_FALSE(a.ReadLockTableForRead());  // nothing while writing
  a.WriteUnlockTable();

  // Readers share, and keep a writer out.
  b.ReadLockTable();
  EXPECT_FALSE(a.ReadLockTableForRead());
  EXPECT_TRUE(a.ReadLockedForRead());
  EXPECT_EQ(EngineCodeOf([&] { a.WriteLockTable(); }), KORVAX_LOCKTIMEOUT);
  b.ReadUnlockTable();
  // A holder's own read lock does not stand in its way: it is given up for
  // the write and taken back after it.
  EXPECT_FALSE(a.WriteLockTable());
  EXPECT_FALSE(a.ReadLockedForRead());
  a.WriteUnlockTable();
  EXPECT_TRUE(a.ReadLockedForRead());
  a.ReadUnlockTableForRead();

  // The transaction lock keeps other writers out for the whole transaction.
  a.StartTransaction();
  EXPECT_EQ(EngineCodeOf([&] { b.WriteLockTable(); }), KORVAX_LOCKTIMEOUT);
  EXPECT_FALSE(a.WriteLockTable());
  a.WriteUnlockTable();
  a.Rollback();
  EXPECT_FALSE(b.WriteLockTable());
  b.WriteUnlockTable();
}

TEST_F(DataTableTest, ALockSeesAnotherHoldersWrite) {
  MakeTable("Orders", {"one"});
  OtherUser other(dir_);
  TDataTable& b = other.Open("Orders");
  TDataTable& a = OpenShared("Orders");
  EXPECT_FALSE(a.ReadLockTableForRead());
  a.ReadUnlockTableForRead();

  b.WriteLockTable();
  AppendRecord(b, "two", 2);
  b.FlushChanges(false, true, true, true, false);
  b.WriteUnlockTable();

  EXPECT_TRUE(a.ReadLockTableForRead());
  EXPECT_EQ(RecordNames(a), (std::vector<std::string>{"one", "two"}));
  a.ReadUnlockTableForRead();
}

TEST_F(DataTableTest, ACursorReadingFromDiskStartsAgainAfterAnotherHoldersWrite) {
  MakeTable("Orders", {"one"});
  OtherUser other(dir_);
  TDataTable& b = other.Open("Orders");
  CursorDouble cursor(*dir, "Orders");
  ASSERT_EQ(cursor.Open(), 0);
  std::string name;
  EXPECT_EQ(cursor.ReadRecord(1, name), 1);  // nothing changed: one start
  EXPECT_EQ(name, "one");
  EXPECT_FALSE(cursor.table->ReadLockedForRead());  // the bracket let go

  b.WriteLockTable();
  AppendRecord(b, "two", 2);
  b.FlushChanges(false, true, true, true, false);
  b.WriteUnlockTable();

  // The record is not cached: before reading it the handler asks the
  // cursor, which sees the change under its read lock and starts again.
  EXPECT_EQ(cursor.ReadRecord(2, name), 2);
  EXPECT_EQ(name, "two");
  // A cached record needs no question.
  const int calls = cursor.syncCalls;
  EXPECT_EQ(cursor.ReadRecord(2, name), 1);
  EXPECT_EQ(cursor.syncCalls, calls);
}

TEST_F(DataTableTest, ExclusiveTablesTakeNoLocks) {
  MakeTable("Orders", {"one"});
  TCursorTableOptions exclusive;
  exclusive.Exclusive = true;
  ASSERT_EQ(dir->OpenTable("Orders", table, exclusive), 0);
  EXPECT_FALSE(table->LockRecord(1));
  EXPECT_FALSE(table->IsRecordLocked(1));
  EXPECT_FALSE(table->ReadLockTableForRead());
  EXPECT_FALSE(table->ReadLockedForRead());
  EXPECT_FALSE(table->WriteLockTable());
  EXPECT_FALSE(table->WriteLocked());
  table->UnlockRecord(1);  // nothing to do, no error
}

using DataTableDeathTest = DataTableTest;

TEST_F(DataTableDeathTest, RecordLockOutsideAReadBracketIsAnAssertionFailure) {
  MakeTable("Orders", {"one"});
  TDataTable& t = OpenShared("Orders");
  // Inside a bracket the read lock it takes is released by the bracket.
  t.BeginReadBracket();
  t.LockRecord(1);
  EXPECT_TRUE(t.ReadLockedForRead());
  t.EndReadBracket();
  EXPECT_FALSE(t.ReadLockedForRead());
  t.UnlockRecord(1);
  // Under a write lock nothing is taken, so no bracket is needed.
  t.WriteLockTable();
  t.LockRecord(1);
  t.UnlockRecord(1);
  t.WriteUnlockTable();

  // With strict change detection the cursor's bracket holds the read lock
  // from its start, so the record lock takes none itself.
  session->SetStrictChangeDetection(true);
  t.LockRecord(1);
  EXPECT_FALSE(t.ReadLockedForRead());
  t.UnlockRecord(1);
  session->SetStrictChangeDetection(false);

  EXPECT_DEATH(t.LockRecord(1), "outside a read bracket");
}

TEST_F(DataTableTest, RenameThatFailsHalfWayPutsTheRenamedFilesBack) {
  MakeTable("Orders", {"one"}, true);
  WriteRaw("Sales.BLB", {1, 2, 3});  // the blob file cannot take this name
  EXPECT_NE(EngineCodeOf([&] { dir->RenameTable("Orders", "Sales", false, false); }), 0);
  for (const char* f : {"Orders.DAT", "Orders.IDX", "Orders.BLB", "Sales.BLB"})
    EXPECT_TRUE(std::filesystem::exists(PathOf(f))) << f;
  EXPECT_FALSE(std::filesystem::exists(PathOf("Sales.DAT")));
  EXPECT_FALSE(std::filesystem::exists(PathOf("Sales.IDX")));
  EXPECT_EQ(NamesOnDisk("Orders"), std::vector<std::string>{"one"});

  std::filesystem::remove(PathOf("Sales.BLB"));
  EXPECT_EQ(dir->RenameTable("Orders", "Sales", false, false), 0);
  EXPECT_EQ(NamesOnDisk("Sales"), std::vector<std::string>{"one"});
  // With backup the files take the backup extensions, replacing old copies.
  WriteRaw("Sales.DBK", {9});
  EXPECT_EQ(dir->RenameTable("Sales", "Sales", true, false), 0);
  for (const char* f : {"Sales.DBK", "Sales.IBK", "Sales.BBK"})
    EXPECT_TRUE(std::filesystem::exists(PathOf(f))) << f;
  EXPECT_GT(std::filesystem::file_size(PathOf("Sales.DBK")), 1u);
}

TEST_F(DataTableTest, EmptyBackupAndRestore) {
  MakeTable("Orders", {"one", "two"}, true);
  TCursorTableOptions exclusive;
  exclusive.Exclusive = true;
  ASSERT_EQ(dir->OpenTable("Orders", table, exclusive), 0);
  table->BackupIndex();
  EXPECT_TRUE(std::filesystem::exists(PathOf("Orders.IBK")));
  table->EmptyTable();
  EXPECT_EQ(table->GetPhysicalRecordCount(), 0);
  EXPECT_TRUE(RecordNames(*table).empty());
  table->RestoreIndex(false, true);
  EXPECT_FALSE(std::filesystem::exists(PathOf("Orders.IBK")));
  ASSERT_EQ(dir->CloseTable(table, false, false, false), 0);
  EXPECT_TRUE(NamesOnDisk("Orders").empty());
}

TEST_F(DataTableTest, CloseOfTheLastUse) {
  // A temporary exclusive table closed with discard allowed writes nothing.
  MakeTable("Orders", {"one"});
  {
    TDataTable temp(dir);
    temp.SetName("Orders");
    temp.SetExclusive(true);
    temp.SetTemporary(true);
    temp.Open();
    AppendRecord(temp, "two", 2);
    const std::uint32_t writes = temp.WriteCount();
    temp.Close(true);
    EXPECT_FALSE(temp.IsOpen());
    EXPECT_EQ(temp.WriteCount(), writes);
  }
  MakeTable("Orders", {"one"});
  {
    // Without discard the same table writes its caches back.
    TDataTable kept(dir);
    kept.SetName("Orders");
    kept.SetExclusive(true);
    kept.Open();
    AppendRecord(kept, "two", 2);
    kept.Close(false);
  }
  EXPECT_EQ(NamesOnDisk("Orders"), (std::vector<std::string>{"one", "two"}));

  // Closing the last use inside a transaction keeps the files open until
  // the transaction ends.
  dir->StartTransaction(false);
  ASSERT_EQ(dir->OpenTable("Orders", table, {}), 0);
  ASSERT_EQ(dir->CloseTable(table, true, false, false), 0);
  ASSERT_EQ(dir->Tables().size(), 1u);
  EXPECT_TRUE(dir->Tables()[0]->IsOpen());
  EXPECT_EQ(dir->Tables()[0]->UseCount(), 0);
  dir->Rollback(false);
  EXPECT_TRUE(dir->Tables().empty());
}

}  // namespace
}  // namespace korvax::testing
