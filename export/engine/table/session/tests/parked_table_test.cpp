// A directory keeps the tables its cursors close parked, and takes them
// back at its next open of the name, but only where nothing could have
// changed them unseen: to everyone else a parked table is closed.  Another
// session of this process and another process can open it exclusively,
// delete, rename, recreate, replace or rewrite it, and the parked
// directory's next open then sees the new files or the error a fresh open
// gives; writers that share the table are seen as with a table held open.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "engine/errors/engine_error.h"
#include "engine/library/file_registry.h"
#include "platform/file.h"
#include "platform/last_error.h"
#include "table_test_support.h"

namespace korvax::testing {
namespace {

using Names = std::vector<std::string>;

struct OtherUserCase;

// Where a case moves the test's folder.
std::string MovedFolderOf(const std::string& folder) { return folder + ".moved"; }

class ParkedTableTest : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    MakeTable("Orders", {"one", "two"});
    AgeFiles();
  }
  void TearDown() override {
    DirectoryTest::TearDown();
    std::filesystem::remove_all(MovedFolderOf(dir_));
  }

  // A file changed within the last tenth of a second is not parked (a later
  // change could show the same change time): the tests wait that out.
  static void AgeFiles() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

  // Opens the table through d as a cursor does, reads every record under
  // the read lock and closes it: the names, or {"error <code>"}.
  static Names ReadThrough(TDataDirectory& d, const std::string& name = "Orders") {
    CursorDouble c(d, name);
    Names names;
    const int code = EngineCodeOf([&] {
      const std::int32_t r = c.Open();
      if (r < 0) names = {"error " + std::to_string(-r)};
      if (r < 0) return;
      c.Read([&] {
        c.table->ReadLockTableForRead();
        names = RecordNames(*c.table);
      });
      c.Close();
    });
    if (code != 0) names = {"error " + std::to_string(code)};
    return names;
  }

  // "Orders" made anew and parked in dir; the data file it would have with
  // record 1 named "ONE" (DataWithFirstNameChanged) given back.  Files not
  // settled (changed within the last tenth of a second) are parked under a
  // watch of their changes.
  std::vector<std::uint8_t> ParkFreshTable(bool settled = true) {
    for (const char* t : {"Orders", "Moved"}) EngineCodeOf([&] { dir->DeleteTable(t, false); });
    MakeTable("Orders", {"one", "two"});
    std::vector<std::uint8_t> changed = DataWithFirstNameChanged();
    if (settled) AgeFiles();
    Park();
    return changed;
  }

  // Parks "Orders" in dir and checks that it is parked.
  void Park() {
    ASSERT_EQ(ReadThrough(*dir), (Names{"one", "two"}));
    ASSERT_EQ(dir->ParkedTables().size(), 1u);
    ASSERT_TRUE(dir->Tables().empty());
  }

  // The data file with the name "one" of record 1 spelled "ONE": the same
  // size and header, another record.
  std::vector<std::uint8_t> DataWithFirstNameChanged() const {
    std::vector<std::uint8_t> bytes = ReadRaw("Orders.DAT");
    const std::string one("one\0", 4);
    auto at = std::search(bytes.begin(), bytes.end(), one.begin(), one.end());
    EXPECT_NE(at, bytes.end());
    if (at != bytes.end()) std::copy_n("ONE", 3, at);
    return bytes;
  }

  // Runs what c does in another process, changedData being the data file
  // DataWithFirstNameChanged gave, and checks what dir then sees.
  void ExpectWhatAnotherProcessDidIsSeen(const OtherUserCase& c, const std::vector<std::uint8_t>& changedData);

  std::size_t RegisteredFiles() {
    TFileList* list = FileList();
    list->EnterLock();
    const std::size_t n = list->Files.size();
    list->LeaveLock();
    return n;
  }
};

TEST_F(ParkedTableTest, AClosedTableIsParkedWithoutShareLocksAndTakenBackByTheNextOpen) {
  Park();
  const TDataTable* parked = dir->ParkedTables()[0].get();
  EXPECT_TRUE(parked->Parked());
  EXPECT_FALSE(parked->IsOpen());
  // Nothing holds the files: an exclusive open beside the registry works.
  for (const char* file : {"Orders.DAT", "Orders.IDX"}) {
    const platform::FileHandle h = platform::OpenFile(
        PathOf(file), platform::FileAccess::kReadWrite, platform::FileShare::kExclusive);
    EXPECT_GT(h, 0) << file;
    if (h > 0) platform::CloseFile(h);
  }
  CursorDouble c(*dir, "Orders");
  ASSERT_EQ(c.Open(), 0);
  EXPECT_EQ(c.table, parked);
  EXPECT_TRUE(dir->ParkedTables().empty());
  // In use, it holds its share locks again.
  const platform::FileHandle h = platform::OpenFile(
      PathOf("Orders.DAT"), platform::FileAccess::kReadWrite, platform::FileShare::kExclusive);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(platform::GetLastOSError(), 32);
  ASSERT_EQ(c.Close(), 0);
  EXPECT_EQ(dir->ParkedTables().size(), 1u);
}

// What another user does to the parked table, and what the parked
// directory then sees of "Orders" and of "Moved".
struct OtherUserCase {
  const char* what;
  // Runs in another session of this process or in another process, with a
  // directory of its own on the folder.
  std::function<void(TDataDirectory& other, const std::string& folder,
                     const std::vector<std::uint8_t>& changedData)>
      act;
  Names orders;
  Names moved;
};

// Writes data through a new handle h and closes it; throws when that fails.
void WriteWholeAndClose(platform::FileHandle h, const std::vector<std::uint8_t>& data) {
  const auto size = static_cast<std::int32_t>(data.size());
  if (h <= 0 || platform::WriteFile(h, data.data(), size) != size) throw 2;
  platform::CloseFile(h);
}

std::vector<OtherUserCase> OtherUserCases() {
  const auto path = [](const std::string& folder, const char* file) { return folder + "/" + file; };
  return {
      {"opens it exclusively and appends",
       [](TDataDirectory& other, const std::string&, const std::vector<std::uint8_t>&) {
         TCursorTableOptions exclusive;
         exclusive.Exclusive = true;
         TDataTable* t = nullptr;
         if (other.OpenTable("Orders", t, exclusive) != 0) throw 1;
         AppendRecord(*t, "three", 3);
         other.CloseTable(t, false, false, false);
       },
       {"one", "two", "three"},
       {"error 11010"}},
      {"shares it and appends under the write lock",
       [](TDataDirectory& other, const std::string&, const std::vector<std::uint8_t>&) {
         TDataTable* t = nullptr;
         if (other.OpenTable("Orders", t, {}) != 0) throw 1;
         t->WriteLockTable();
         AppendRecord(*t, "three", 3);
         t->FlushChanges(false, true, true, true, false);
         t->WriteUnlockTable();
         other.CloseTable(t, false, false, false);
       },
       {"one", "two", "three"},
       {"error 11010"}},
      {"deletes it",
       [](TDataDirectory& other, const std::string&, const std::vector<std::uint8_t>&) {
         if (other.DeleteTable("Orders", false) != 0) throw 1;
       },
       {"error 11010"},
       {"error 11010"}},
      {"renames it",
       [](TDataDirectory& other, const std::string&, const std::vector<std::uint8_t>&) {
         if (other.RenameTable("Orders", "Moved", false, false) != 0) throw 1;
       },
       {"error 11010"},
       {"one", "two"}},
      {"deletes and creates it anew",
       [](TDataDirectory& other, const std::string&, const std::vector<std::uint8_t>&) {
         if (other.DeleteTable("Orders", false) != 0) throw 1;
         TDataTable* t = nullptr;
         if (other.CreateTable("Orders", t, false, false, SmallTableDefinition()) != 0) throw 1;
         AppendRecord(*t, "new", 1);
         t->FlushChanges(false, true, true, true, false);
         other.CloseTable(t, false, false, false);
       },
       {"new"},
       {"error 11010"}},
      {"replaces the data file by one with an equal header",
       [path](TDataDirectory&, const std::string& folder, const std::vector<std::uint8_t>& data) {
         const std::string file = path(folder, "Orders.DAT");
         if (!platform::DeleteFile(file)) throw 1;
         const platform::FileHandle h = platform::CreateNewFile(file);
         WriteWholeAndClose(h, data);
       },
       {"ONE", "two"},
       {"error 11010"}},
      {"moves the folder away and puts a copy with another record in its place",
       [](TDataDirectory&, const std::string& folder, const std::vector<std::uint8_t>& data) {
         // The parked files are where they were, unchanged, in the folder
         // moved away: only their name tells that they are no longer the
         // table's.
         const std::string away = MovedFolderOf(folder);
         std::filesystem::remove_all(away);
         std::filesystem::rename(folder, away);
         std::filesystem::copy(away, folder, std::filesystem::copy_options::recursive);
         const platform::FileHandle h = platform::OpenFile(folder + "/Orders.DAT", platform::FileAccess::kReadWrite,
                                                           platform::FileShare::kExclusive);
         WriteWholeAndClose(h, data);
       },
       {"ONE", "two"},
       {"error 11010"}},
      {"rewrites the data file in place, its header unchanged",
       [path](TDataDirectory&, const std::string& folder, const std::vector<std::uint8_t>& data) {
         const platform::FileHandle h =
             platform::OpenFile(path(folder, "Orders.DAT"), platform::FileAccess::kReadWrite,
                                platform::FileShare::kExclusive);
         WriteWholeAndClose(h, data);
       },
       {"ONE", "two"},
       {"error 11010"}},
  };
}

void ParkedTableTest::ExpectWhatAnotherProcessDidIsSeen(const OtherUserCase& c,
                                                        const std::vector<std::uint8_t>& changedData) {
  Peer peer([&](Peer&) {
    TDataSession s(false);
    TDataDirectory* other = s.OpenDataDirectory("Child", dir_, false);
    c.act(*other, dir_, changedData);
  });
  ASSERT_EQ(peer.Join(), 0);
  EXPECT_EQ(ReadThrough(*dir), c.orders);
  EXPECT_EQ(ReadThrough(*dir, "Moved"), c.moved);
}

TEST_F(ParkedTableTest, WhatAnotherSessionDoesToAParkedTableIsWhatTheNextOpenSees) {
  for (const bool settled : {true, false})
    for (const OtherUserCase& c : OtherUserCases()) {
      SCOPED_TRACE(std::string(c.what) + (settled ? "" : ", parked right after its files were made"));
      const std::vector<std::uint8_t> changed = ParkFreshTable(settled);
      {
        TDataSession otherSession(false);
        TDataDirectory* other = otherSession.OpenDataDirectory("Other", dir_, false);
        EXPECT_EQ(EngineCodeOf([&] { c.act(*other, dir_, changed); }), 0);
      }
      EXPECT_EQ(ReadThrough(*dir), c.orders);
      EXPECT_EQ(ReadThrough(*dir, "Moved"), c.moved);
    }
}

TEST_F(ParkedTableTest, WhatAnotherProcessDoesToAParkedTableIsWhatTheNextOpenSees) {
  for (const bool settled : {true, false})
    for (const OtherUserCase& c : OtherUserCases()) {
      SCOPED_TRACE(std::string(c.what) + (settled ? "" : ", parked right after its files were made"));
      const std::vector<std::uint8_t> changed = ParkFreshTable(settled);
      ExpectWhatAnotherProcessDidIsSeen(c, changed);
    }
}

TEST_F(ParkedTableTest, AnExclusiveHolderElsewhereRefusesTheParkedDirectoryAsAFreshOpen) {
  Park();
  TCursorTableOptions exclusive;
  exclusive.Exclusive = true;
  {
    TDataSession otherSession(false);
    TDataDirectory* other = otherSession.OpenDataDirectory("Other", dir_, false);
    TDataTable* held = nullptr;
    ASSERT_EQ(other->OpenTable("Orders", held, exclusive), 0);
    EXPECT_EQ(ReadThrough(*dir), (Names{"error 11013"}));
    other->CloseTable(held, false, false, false);
  }
  EXPECT_EQ(ReadThrough(*dir), (Names{"one", "two"}));
  Peer peer([&](Peer& p) {
    TDataSession s(false);
    TDataDirectory* other = s.OpenDataDirectory("Child", dir_, false);
    TDataTable* held = nullptr;
    if (other->OpenTable("Orders", held, exclusive) != 0) _exit(4);
    p.Signal('h');
    p.Wait();
  });
  ASSERT_EQ(peer.Wait(), 'h');
  EXPECT_EQ(ReadThrough(*dir), (Names{"error 11013"}));
  peer.Signal();
  ASSERT_EQ(peer.Join(), 0);
  EXPECT_EQ(ReadThrough(*dir), (Names{"one", "two"}));
  // This directory's own exclusive open takes the name from its parked table.
  TDataTable* mine = nullptr;
  ASSERT_EQ(dir->OpenTable("Orders", mine, exclusive), 0);
  EXPECT_TRUE(dir->ParkedTables().empty());
  dir->CloseTable(mine, false, false, false);
}

TEST_F(ParkedTableTest, ASessionThatHasTheTableOpenSharesItWithTheParkedOneAndItsWrites) {
  Park();
  TDataSession otherSession(false);
  TDataDirectory* other = otherSession.OpenDataDirectory("Other", dir_, false);
  TDataTable* t = nullptr;
  ASSERT_EQ(other->OpenTable("Orders", t, {}), 0);
  // Taken back while the other session holds the files.
  CursorDouble mine(*dir, "Orders");
  ASSERT_EQ(mine.Open(), 0);
  ASSERT_EQ(mine.Close(), 0);
  ASSERT_EQ(dir->ParkedTables().size(), 1u);
  t->WriteLockTable();
  AppendRecord(*t, "three", 3);
  t->FlushChanges(false, true, true, true, false);
  t->WriteUnlockTable();
  EXPECT_EQ(ReadThrough(*dir), (Names{"one", "two", "three"}));
  // The other session closes last: the files are closed to the rest again.
  other->CloseTable(t, false, false, false);
  ASSERT_EQ(dir->ParkedTables().size(), 1u);
  const platform::FileHandle h = platform::OpenFile(
      PathOf("Orders.DAT"), platform::FileAccess::kReadWrite, platform::FileShare::kExclusive);
  EXPECT_GT(h, 0);
  if (h > 0) platform::CloseFile(h);
}

// Grows the data file by one record's bytes behind its header, as no engine
// writer does: the header's record count no longer fits the file.
void AppendBytesBehindTheHeader(const std::string& path, std::int32_t bytes) {
  const platform::FileHandle h =
      platform::OpenFile(path, platform::FileAccess::kReadWrite, platform::FileShare::kShared);
  if (h <= 0 || platform::SeekFile(h, 2, 0) < 0) throw 2;
  WriteWholeAndClose(h, std::vector<std::uint8_t>(static_cast<std::size_t>(bytes), 0));
}

// A table taken back from the park checks its headers against the sizes of
// its files under the read lock taken next, as a freshly opened one does.
// The sizes the unpark's look at the files found serve only where that lock
// found no header moved since; a change by another process after the
// unpark, a write of the table's own, or a share held all along by another
// session (no fresh look at the files) has them read again.
TEST_F(ParkedTableTest, TheHeaderCheckAfterAnUnparkAnswersAsAfterAFreshOpen) {
  struct Case {
    const char* what;
    std::function<void(std::int32_t recordSize)> whileParked;
    std::function<void(TDataTable&)> afterUnpark;
    bool retaken;  // the unpark took the files back with a fresh look at them
    Names names;
  };
  const std::string data = PathOf("Orders.DAT");
  const std::string folder = dir_;
  const std::vector<Case> cases = {
      {"nothing", {}, {}, true, {"one", "two"}},
      {"another process appends through the engine after the unpark", {},
       [&](TDataTable&) {
         Peer peer([&](Peer&) {
           TDataSession s(false);
           TDataDirectory* other = s.OpenDataDirectory("Child", folder, false);
           TDataTable* t = nullptr;
           if (other->OpenTable("Orders", t, {}) != 0) _exit(3);
           t->WriteLockTable();
           AppendRecord(*t, "three", 3);
           t->FlushChanges(false, true, true, true, false);
           t->WriteUnlockTable();
           other->CloseTable(t, false, false, false);
         });
         ASSERT_EQ(peer.Join(), 0);
       },
       true, {"one", "two", "three"}},
      {"the table appends under its own write lock after the unpark", {},
       [](TDataTable& t) {
         t.WriteLockTable();
         AppendRecord(t, "three", 3);
         t.FlushChanges(false, true, true, true, false);
         t.WriteUnlockTable();
       },
       true, {"one", "two", "three"}},
      {"the data file grows behind its header while parked",
       [&](std::int32_t recordSize) { AppendBytesBehindTheHeader(data, recordSize); }, {}, false,
       {"error 8961"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParkFreshTable();
    TDataTable* parked = dir->ParkedTables()[0].get();
    if (c.whileParked) c.whileParked(parked->DataFile().GetRecordSize());
    TDataTable* t = nullptr;
    ASSERT_EQ(dir->OpenTable("Orders", t, {}), 0);
    EXPECT_EQ(t, parked);  // the parked table, its files taken back or opened anew
    EXPECT_EQ(t->DataFile().Retaken && t->IndexFile().Retaken, c.retaken);
    if (c.afterUnpark) c.afterUnpark(*t);
    Names names;
    const int code = EngineCodeOf([&] {
      t->ReadLockTableForRead();
      t->CheckFiles();
      names = RecordNames(*t);
    });
    if (code != 0) names = {"error " + std::to_string(code)};
    EXPECT_EQ(names, c.names);
    t->ReadUnlockTableForRead();
    dir->CloseTable(t, true, false, false);
  }
}

// Where another session holds the files, the unpark takes the handles back
// without a look at the files: the status its handles read last may be
// older than a change made since, which the check must see.
TEST_F(ParkedTableTest, TheHeaderCheckAfterAnUnparkBesideAnotherSessionReadsTheSizes) {
  Park();
  TDataSession otherSession(false);
  TDataDirectory* other = otherSession.OpenDataDirectory("Other", dir_, false);
  TDataTable* held = nullptr;
  ASSERT_EQ(other->OpenTable("Orders", held, {}), 0);
  AppendBytesBehindTheHeader(PathOf("Orders.DAT"), held->DataFile().GetRecordSize());
  TDataTable* t = nullptr;
  ASSERT_EQ(dir->OpenTable("Orders", t, {}), 0);
  EXPECT_FALSE(t->DataFile().Retaken);
  EXPECT_EQ(EngineCodeOf([&] {
              t->ReadLockTableForRead();
              t->CheckFiles();
            }),
            8961);
  t->ReadUnlockTableForRead();
  dir->CloseTable(t, true, false, false);
  other->CloseTable(held, false, false, false);
}

TEST_F(ParkedTableTest, TablesOpenedInTurnStayBoundedAndGoWithTheirDirectory) {
  // Memory tables of earlier tests in this process stay registered until
  // they are deleted; they are not this directory's.
  const std::size_t before = RegisteredFiles();
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("T" + std::to_string(i));
  for (const std::string& n : names) MakeTable(n, {n});
  AgeFiles();
  for (int round = 0; round < 2; ++round)
    for (const std::string& n : names) EXPECT_EQ(ReadThrough(*dir, n), (Names{n}));
  ASSERT_EQ(dir->ParkedTables().size(), TDataDirectory::kMaxParkedTables);
  for (std::size_t i = 0; i < TDataDirectory::kMaxParkedTables; ++i)
    EXPECT_EQ(dir->ParkedTables()[i]->TableName(),
              names[names.size() - TDataDirectory::kMaxParkedTables + i]);
  // A data and an index file each.
  EXPECT_EQ(RegisteredFiles(), before + 2 * TDataDirectory::kMaxParkedTables);
  session->CloseDataDirectory(dir, true);
  dir = nullptr;
  EXPECT_EQ(RegisteredFiles(), before);
}

// A table written just before its close is parked all the same: its times
// may not show a change made right after, so it is parked under a watch of
// its files, and its next open sees what another process did meanwhile as a
// fresh open would.
TEST_F(ParkedTableTest, ATableWrittenJustBeforeItsCloseIsParkedAndItsNextOpenSeesWhatOthersDid) {
  for (const OtherUserCase& c : OtherUserCases()) {
    SCOPED_TRACE(c.what);
    for (const char* t : {"Orders", "Moved"}) EngineCodeOf([&] { dir->DeleteTable(t, false); });
    MakeTable("Orders", {"one", "two"});
    AgeFiles();
    {
      CursorDouble mine(*dir, "Orders");
      ASSERT_EQ(mine.Open(), 0);
      mine.table->WriteLockTable();
      mine.table->FlushChanges(false, true, true, true, false);
      mine.table->WriteUnlockTable();
      ASSERT_EQ(mine.Close(), 0);
    }
    ASSERT_EQ(dir->ParkedTables().size(), 1u);
    const std::vector<std::uint8_t> changed = DataWithFirstNameChanged();
    ExpectWhatAnotherProcessDidIsSeen(c, changed);
  }
}

// Read right after its files were written elsewhere, the table is parked
// under a watch of its files: left alone it is taken back by the next open;
// a change right after (a record rewritten in place, the header and the size
// as they were) is seen by the next open, as by a fresh one.
TEST_F(ParkedTableTest, ATableReadRightAfterItsFilesChangedIsParkedUnderAWatchOfThem) {
  ParkFreshTable(false);
  const TDataTable* parked = dir->ParkedTables()[0].get();
  EXPECT_EQ(ReadThrough(*dir), (Names{"one", "two"}));
  ASSERT_EQ(dir->ParkedTables().size(), 1u);
  EXPECT_EQ(dir->ParkedTables()[0].get(), parked);
  // Taken back, and parked again, the open count starting from none.
  CursorDouble c(*dir, "Orders");
  ASSERT_EQ(c.Open(), 0);
  EXPECT_EQ(c.table, parked);
  EXPECT_EQ(c.table->OpenCount(), 1);
  ASSERT_EQ(c.Close(), 0);

  const std::vector<std::uint8_t> changed = DataWithFirstNameChanged();
  const platform::FileHandle h = platform::OpenFile(PathOf("Orders.DAT"), platform::FileAccess::kReadWrite,
                                                    platform::FileShare::kExclusive);
  WriteWholeAndClose(h, changed);
  EXPECT_EQ(ReadThrough(*dir), (Names{"ONE", "two"}));
}

}  // namespace
}  // namespace korvax::testing
