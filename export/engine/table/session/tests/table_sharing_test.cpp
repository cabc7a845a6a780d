// Two processes share one table: record locks, table locks and transaction
// locks refuse each other, retries wait the session's lock wait time, and
// the locks of a process that exits are gone.
#include <chrono>

#include "engine/errors/engine_error.h"
#include "platform/system.h"
#include "table_test_support.h"

namespace korvax::testing {
namespace {

// What the child process does: open the table in a session of its own, take
// one lock, report, wait for the parent (or exit holding it).
enum class Hold { kRecord, kRead, kWrite, kTransaction };

void HoldInChild(Peer& peer, const std::string& folder, Hold hold, bool exitHolding) {
  TDataSession session(false);
  TDataDirectory* dir = session.OpenDataDirectory("Child", folder, false);
  TDataTable* t = nullptr;
  if (dir->OpenTable("Orders", t, {}) != 0) _exit(4);
  switch (hold) {
    case Hold::kRecord:
      t->BeginReadBracket();
      t->LockRecord(1);
      t->EndReadBracket();
      break;
    case Hold::kRead:
      t->ReadLockTable();
      break;
    case Hold::kWrite:
      t->WriteLockTable();
      break;
    case Hold::kTransaction:
      dir->StartTransaction(false);
      break;
  }
  peer.Signal('h');
  if (exitHolding) _exit(0);  // no clean-up: the system drops the locks
  peer.Wait();
  switch (hold) {
    case Hold::kRecord:
      t->UnlockRecord(1);
      break;
    case Hold::kRead:
      t->ReadUnlockTable();
      break;
    case Hold::kWrite:
      t->WriteUnlockTable();
      break;
    case Hold::kTransaction:
      dir->Rollback(false);
      break;
  }
  peer.Signal('r');
  peer.Wait();
}

class TableSharingTest : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    // Made and closed before any fork, so the child opens its own files.
    MakeTable("Orders", {"one", "two"}, true);
    session->SetLockRetryCount(2);
    session->SetLockWaitTime(25);
  }
  TDataTable& Open() {
    EXPECT_EQ(dir->OpenTable("Orders", table, {}), 0);
    table->SetLockSleep(RecordedSleeps::Sleep);
    table->IndexFile().LockSleep = RecordedSleeps::IndexSleep;
    return *table;
  }
  int LockRecordCode(TDataTable& t, std::int32_t n) {
    t.BeginReadBracket();
    const int code = EngineCodeOf([&] { t.LockRecord(n); });
    t.EndReadBracket();
    return code;
  }

  TDataTable* table = nullptr;
};

TEST_F(TableSharingTest, LocksOfTheOtherProcessAreRefusedUntilReleased) {
  struct Case {
    Hold hold;
    const char* what;
  };
  for (const Case c : {Case{Hold::kRecord, "record"}, Case{Hold::kRead, "read"},
                       Case{Hold::kWrite, "write"}, Case{Hold::kTransaction, "transaction"}}) {
    SCOPED_TRACE(c.what);
    Peer peer([&](Peer& p) { HoldInChild(p, dir_, c.hold, false); });
    ASSERT_EQ(peer.Wait(), 'h');
    TDataTable& t = Open();
    RecordedSleeps::Log().clear();
    switch (c.hold) {
      case Hold::kRecord:
        EXPECT_EQ(LockRecordCode(t, 1), KORVAX_RECLOCKFAILED);
        EXPECT_EQ(RecordedSleeps::Log(), (std::vector<std::uint32_t>{25, 25}));
        EXPECT_EQ(LockRecordCode(t, 2), 0);
        t.UnlockRecord(2);
        break;
      case Hold::kRead:
        EXPECT_EQ(EngineCodeOf([&] { t.WriteLockTable(); }), KORVAX_LOCKTIMEOUT);
        EXPECT_FALSE(t.ReadLockTableForRead());  // readers share
        t.ReadUnlockTableForRead();
        break;
      case Hold::kWrite:
        EXPECT_EQ(EngineCodeOf([&] { t.ReadLockTableForRead(); }), KORVAX_LOCKTIMEOUT);
        EXPECT_EQ(EngineCodeOf([&] { t.WriteLockTable(); }), KORVAX_LOCKTIMEOUT);
        // Without strict change detection a record lock first needs the
        // read lock, which the writer keeps out.
        EXPECT_EQ(LockRecordCode(t, 1), KORVAX_LOCKTIMEOUT);
        break;
      case Hold::kTransaction:
        EXPECT_EQ(EngineCodeOf([&] { t.WriteLockTable(); }), KORVAX_LOCKTIMEOUT);
        EXPECT_EQ(EngineCodeOf([&] { t.BeginTransactionLock(); }), KORVAX_LOCKTIMEOUT);
        EXPECT_FALSE(t.ReadLockTableForRead());  // readers are not kept out
        t.ReadUnlockTableForRead();
        break;
    }
    peer.Signal();
    ASSERT_EQ(peer.Wait(), 'r');
    // Released: each lock can be had now.
    EXPECT_EQ(LockRecordCode(t, 1), 0);
    t.UnlockRecord(1);
    EXPECT_FALSE(t.WriteLockTable());
    t.WriteUnlockTable();
    peer.Signal();
    EXPECT_EQ(peer.Join(), 0);
    ASSERT_EQ(dir->CloseTable(table, true, false, false), 0);
  }
}

TEST_F(TableSharingTest, LocksOfAProcessThatExitsAreGone) {
  for (Hold hold : {Hold::kRecord, Hold::kWrite, Hold::kTransaction}) {
    Peer peer([&](Peer& p) { HoldInChild(p, dir_, hold, true); });
    ASSERT_EQ(peer.Wait(), 'h');
    EXPECT_EQ(peer.Join(), 0);
    TDataTable& t = Open();
    EXPECT_EQ(LockRecordCode(t, 1), 0);
    t.UnlockRecord(1);
    EXPECT_FALSE(t.WriteLockTable());
    t.WriteUnlockTable();
    ASSERT_EQ(dir->CloseTable(table, true, false, false), 0);
  }
}

TEST_F(TableSharingTest, ARecordLockWaitsForTheOtherProcessWithinTheRetries) {
  // Real sleeps this time: the child lets go while the parent is retrying.
  Peer peer([&](Peer& p) {
    TDataSession s(false);
    TDataDirectory* d = s.OpenDataDirectory("Child", dir_, false);
    TDataTable* t = nullptr;
    if (d->OpenTable("Orders", t, {}) != 0) _exit(4);
    t->BeginReadBracket();
    t->LockRecord(1);
    t->EndReadBracket();
    p.Signal('h');
    p.Wait();
    platform::Sleep(120);
    t->UnlockRecord(1);
    p.Wait();
  });
  ASSERT_EQ(peer.Wait(), 'h');
  // Retries enough for a loaded machine; the wait ends when the child lets go.
  session->SetLockRetryCount(250);
  session->SetLockWaitTime(20);
  ASSERT_EQ(dir->OpenTable("Orders", table, {}), 0);
  peer.Signal();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LockRecordCode(*table, 1), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(60));
  EXPECT_LT(waited, std::chrono::milliseconds(250 * 20 + 2000));
  table->UnlockRecord(1);
  peer.Signal();
  EXPECT_EQ(peer.Join(), 0);
}

TEST_F(TableSharingTest, AWriteOfTheOtherProcessIsSeenAtTheNextLock) {
  Peer peer([&](Peer& p) {
    TDataSession s(false);
    TDataDirectory* d = s.OpenDataDirectory("Child", dir_, false);
    TDataTable* c = nullptr;
    if (d->OpenTable("Orders", c, {}) != 0) _exit(4);
    p.Signal('o');
    p.Wait();
    c->WriteLockTable();
    AppendRecord(*c, "three", 3);
    c->FlushChanges(false, true, true, true, false);
    c->WriteUnlockTable();
    p.Signal('w');
    p.Wait();
  });
  ASSERT_EQ(peer.Wait(), 'o');
  TDataTable& t = Open();
  EXPECT_EQ(RecordNames(t).size(), 2u);
  peer.Signal();
  ASSERT_EQ(peer.Wait(), 'w');
  EXPECT_TRUE(t.ReadLockTableForRead());
  EXPECT_EQ(RecordNames(t), (std::vector<std::string>{"one", "two", "three"}));
  t.ReadUnlockTableForRead();
  peer.Signal();
  EXPECT_EQ(peer.Join(), 0);
}

}  // namespace
}  // namespace korvax::testing
