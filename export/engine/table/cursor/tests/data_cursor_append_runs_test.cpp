// Runs of appends (AppendRecords between BeginAppends and EndAppends inside
// a transaction) beside the same appends one by one: on a table that keeps
// no index but its deleted-slot keys, the run puts those keys in ahead of
// its records, and the files must end byte for byte as the appends one by
// one leave them, over rows whose values come from a hash and whose names
// are Chinese text in code page 936; another process reads the table
// between the commits.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/library/key_encodings.h"
#include "engine/table/files/tests/index_test_support.h"
#include "records_test_support.h"

namespace korvax::testing {
namespace {

std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// 1 to 9 double-byte characters of GBK from the hash of the row.
std::string GbkName(std::int32_t row) {
  std::uint64_t h = Mix(static_cast<std::uint64_t>(row) + 17);
  const int length = 1 + static_cast<int>(h % 9);
  std::string s;
  for (int i = 0; i < length; ++i) {
    h = Mix(h + static_cast<std::uint64_t>(i));
    const auto lead = static_cast<char>(0x81 + h % 0x7E);
    auto trail = static_cast<unsigned char>(0x40 + (h >> 8) % 0xBF);
    if (trail == 0x7F) trail = 0x80;
    s += lead;
    s += static_cast<char>(trail);
  }
  return s;
}

struct Plain {
  std::int32_t id;
  std::string name;
  std::int32_t qty;
};

class CursorAppendRunsTest : public RecordsTest {
 protected:
  // Id, Name (code page 936), Qty; no index of its own.
  void MakePlainTable(const std::string& name) {
    TTableDefinition def;
    def.Header.LanguageId = 2052;
    def.Fields = {MakeField(1, "Id", ftInteger), MakeField(2, "Name", ftString, 20),
                  MakeField(3, "Qty", ftInteger)};
    def.Fields[2].Required = 1;
    LayoutRecord(def.Fields.data(), static_cast<int>(def.Fields.size()), name.c_str(), "Db");
    TDataTable* t = nullptr;
    ASSERT_EQ(dir->CreateTable(name, t, false, false, def), 0);
    t->FlushChanges(false, true, true, true, false);
    ASSERT_EQ(dir->CloseTable(t, false, false, false), 0);
  }

  static std::vector<std::uint8_t> PlainBuffer(TDataCursor& c, const Plain& r, bool blankQty = false) {
    std::vector<std::uint8_t> b(c.RecordBufferSize(), 0);
    c.PutField(1, b.data(), &r.id, false, false);
    char name[21] = {};
    r.name.copy(name, 20);
    c.PutField(2, b.data(), name, false, false);
    if (!blankQty) c.PutField(3, b.data(), &r.qty, false, false);
    return b;
  }

  static std::vector<Plain> ReadPlain(TDataCursor& c) {
    std::vector<Plain> rows;
    c.First();
    std::vector<std::uint8_t> b(c.RecordBufferSize());
    while (c.GetNextRecord(b.data()) == 0) {
      Plain r{};
      bool blank = false;
      c.GetField(1, b.data(), &r.id, blank);
      char text[32] = {};
      c.GetField(2, b.data(), text, blank);
      r.name = text;
      c.GetField(3, b.data(), &r.qty, blank);
      rows.push_back(r);
    }
    return rows;
  }

  std::string FileBytes(const std::string& file) const {
    std::ifstream in(dir_ + "/" + file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static Plain RowOfNumber(std::int32_t k) {
    return Plain{k, GbkName(k), static_cast<std::int32_t>(Mix(static_cast<std::uint64_t>(k)) % 100000)};
  }

  // Tables A and B made and opened as a and b, each given the rows numbered
  // 1 .. before one by one; next is the number of the row after them.
  void MakeTwinTables(std::int32_t before, std::unique_ptr<TDataCursor>& a, std::unique_ptr<TDataCursor>& b,
                      std::int32_t& next) {
    ASSERT_NO_FATAL_FAILURE(MakePlainTable("A"));
    ASSERT_NO_FATAL_FAILURE(MakePlainTable("B"));
    a = Open("A");
    b = Open("B");
    next = 1;
    for (std::int32_t i = 0; i < before; ++i, ++next) {
      for (TDataCursor* c : {a.get(), b.get()}) {
        std::vector<std::uint8_t> buffer = PlainBuffer(*c, RowOfNumber(next));
        c->AppendRecord(buffer.data(), false);
      }
    }
  }

  // The next length rows (numbered from next on, which moves past them)
  // appended one by one into a and as one run into b, and kept in model.
  static void AppendBothWays(TDataCursor& a, TDataCursor& b, std::int32_t length, std::int32_t& next,
                             std::vector<Plain>& model) {
    std::vector<std::vector<std::uint8_t>> buffers;
    std::vector<std::uint8_t*> pointers;
    for (std::int32_t i = 0; i < length; ++i, ++next) {
      const Plain r = RowOfNumber(next);
      model.push_back(r);
      std::vector<std::uint8_t> one = PlainBuffer(a, r);
      a.AppendRecord(one.data(), false);
      buffers.push_back(PlainBuffer(b, r));
    }
    for (auto& buffer : buffers) pointers.push_back(buffer.data());
    std::int32_t appended = 0;
    b.AppendRecords(pointers.data(), length, false, appended);
    ASSERT_EQ(appended, length);
  }
};

bool operator==(const Plain& a, const Plain& b) { return a.id == b.id && a.name == b.name && a.qty == b.qty; }

// Two tables fed the same: rows before (some deleted at hashed places, so
// that the live and deleted keys share leaves), then appends inside a
// transaction, one by one into A and in runs of the case's lengths into B,
// with a commit after every few runs.
TEST_F(CursorAppendRunsTest, RunsLeaveTheFilesAsAppendsOneByOne) {
  struct Case {
    const char* name;
    std::int32_t before;       // rows appended and committed first
    std::int32_t deleteEvery;  // of those, the ones whose hash % this is 0 deleted (0: none)
    std::vector<std::int32_t> runs;
    std::int32_t commitEvery;  // runs between commits
  };
  const std::vector<Case> cases = {
      {"into an empty table", 0, 0, {2, 3, 256, 256, 17, 256, 1, 256, 256, 256, 100}, 4},
      {"beside deleted slots", 1500, 3, {256, 256, 256, 5, 256, 256, 256, 256, 256, 256, 2}, 3},
      {"most slots deleted", 3000, 1, {256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256}, 100},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::unique_ptr<TDataCursor> a, b;
    std::int32_t next = 1;
    ASSERT_NO_FATAL_FAILURE(MakeTwinTables(k.before, a, b, next));
    if (k.deleteEvery > 0) {
      for (TDataCursor* c : {a.get(), b.get()}) {
        std::vector<std::uint8_t> buffer(c->RecordBufferSize());
        c->First();
        std::int32_t n = 0;
        while (c->GetNextRecord(buffer.data()) == 0)
          if (Mix(static_cast<std::uint64_t>(++n)) % static_cast<std::uint64_t>(k.deleteEvery) == 0)
            c->DeleteRecord(buffer.data(), true);
      }
    }
    std::vector<Plain> model = ReadPlain(*a);
    ASSERT_EQ(model, ReadPlain(*b));
    dir->StartTransaction(false);
    a->BeginAppends(-1);
    b->BeginAppends(-1);
    std::int32_t runsDone = 0;
    for (std::int32_t length : k.runs) {
      ASSERT_NO_FATAL_FAILURE(AppendBothWays(*a, *b, length, next, model));
      if (++runsDone % k.commitEvery == 0) dir->Commit(false, false, false);
    }
    a->EndAppends();
    b->EndAppends();
    dir->Commit(true, false, false);
    EXPECT_EQ(ReadPlain(*b), ReadPlain(*a));
    a.reset();
    b.reset();
    EXPECT_TRUE(FileBytes("A.DAT") == FileBytes("B.DAT"));
    EXPECT_TRUE(FileBytes("A.IDX") == FileBytes("B.IDX"));
    auto again = Open("B");
    EXPECT_EQ(ReadPlain(*again), model);
    again.reset();
    ASSERT_EQ(dir->DeleteTable("A", false), 0);
    ASSERT_EQ(dir->DeleteTable("B", false), 0);
  }
}

// Inside one transaction, after every run of appends (runs that cross the
// runs of new slots locked ahead, which double from 64), the cursor that
// appended in runs holds the current record the one that appended one by
// one holds, and a cursor opened beside each then counts and reads the same
// rows; once the appends end, the cursors themselves do, and after the
// commit cursors opened again.
TEST_F(CursorAppendRunsTest, RunsLeaveTheCurrentRecordAndTheRowsAsAppendsOneByOne) {
  struct Case {
    const char* name;
    std::int32_t before;  // rows appended and committed first
    std::vector<std::int32_t> runs;
  };
  const std::vector<Case> cases = {
      {"into an empty table", 0, {1, 63, 64, 65, 200, 256, 256, 7}},
      {"after rows", 700, {256, 256, 256, 2, 255, 256}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::unique_ptr<TDataCursor> a, b;
    std::int32_t next = 1;
    ASSERT_NO_FATAL_FAILURE(MakeTwinTables(k.before, a, b, next));
    std::vector<Plain> model = ReadPlain(*a);
    ASSERT_EQ(model, ReadPlain(*b));
    dir->StartTransaction(false);
    a->BeginAppends(-1);
    b->BeginAppends(-1);
    for (std::int32_t length : k.runs) {
      SCOPED_TRACE(length);
      ASSERT_NO_FATAL_FAILURE(AppendBothWays(*a, *b, length, next, model));
      EXPECT_TRUE(std::equal(a->CurrentRecord(), a->CurrentRecord() + a->RecordBufferSize(), b->CurrentRecord()));
      auto besideA = Open("A");
      auto besideB = Open("B");
      EXPECT_EQ(besideB->GetRecordCount(), besideA->GetRecordCount());
      EXPECT_EQ(ReadPlain(*besideB), model);
      EXPECT_EQ(ReadPlain(*besideA), model);
    }
    a->EndAppends();
    b->EndAppends();
    EXPECT_EQ(b->GetRecordCount(), a->GetRecordCount());
    EXPECT_EQ(b->GetRecordCount(), static_cast<std::int32_t>(model.size()));
    EXPECT_EQ(b->GetCurrentRecordNumber(), a->GetCurrentRecordNumber());
    EXPECT_EQ(ReadPlain(*b), model);
    dir->Commit(true, false, false);
    EXPECT_EQ(ReadPlain(*b), model);
    a.reset();
    b.reset();
    auto again = Open("B");
    EXPECT_EQ(again->GetRecordCount(), static_cast<std::int32_t>(model.size()));
    EXPECT_EQ(ReadPlain(*again), model);
    again.reset();
    ASSERT_EQ(dir->DeleteTable("A", false), 0);
    ASSERT_EQ(dir->DeleteTable("B", false), 0);
  }
}

// A run whose record in the middle is refused (a required value blank):
// the records before it are in, the keys put in for the rest go again, and
// the appends after it and a reader of the files find every row once.
TEST_F(CursorAppendRunsTest, ARefusedRecordInARunLeavesNoKeyBehind) {
  MakePlainTable("A");
  MakePlainTable("B");
  auto a = Open("A");
  auto b = Open("B");
  dir->StartTransaction(false);
  a->BeginAppends(-1);
  b->BeginAppends(-1);
  std::int32_t next = 1;
  const auto feed = [&](std::int32_t length, std::int32_t refused) {
    std::vector<std::vector<std::uint8_t>> buffers;
    std::vector<std::uint8_t*> pointers;
    for (std::int32_t i = 0; i < length; ++i, ++next) {
      const Plain r = RowOfNumber(next);
      std::vector<std::uint8_t> one = PlainBuffer(*a, r, i == refused);
      if (i < refused || refused < 0) a->AppendRecord(one.data(), false);
      buffers.push_back(PlainBuffer(*b, r, i == refused));
    }
    for (auto& buffer : buffers) pointers.push_back(buffer.data());
    std::int32_t appended = 0;
    const int code = EngineCodeOf([&] { b->AppendRecords(pointers.data(), length, false, appended); });
    EXPECT_EQ(code, refused < 0 ? 0 : KORVAX_REQDERR);
    EXPECT_EQ(appended, refused < 0 ? length : refused);
  };
  feed(300, -1);
  feed(200, 150);
  feed(3, 0);
  feed(256, -1);
  a->EndAppends();
  b->EndAppends();
  dir->Commit(true, false, false);
  const std::vector<Plain> rows = ReadPlain(*a);
  EXPECT_EQ(rows.size(), 300u + 150u + 256u);
  EXPECT_EQ(ReadPlain(*b), rows);
  a.reset();
  b.reset();
  // The data file is the same; so are the deleted-slot keys as a fresh
  // cursor's view of the table reads them.
  EXPECT_TRUE(FileBytes("A.DAT") == FileBytes("B.DAT"));
  EXPECT_TRUE(FileBytes("A.IDX") == FileBytes("B.IDX"));
  auto again = Open("B");
  EXPECT_EQ(again->GetRecordCount(), static_cast<std::int32_t>(rows.size()));
  EXPECT_EQ(ReadPlain(*again), rows);
  std::vector<std::uint8_t> one = PlainBuffer(*again, RowOfNumber(next));
  again->AppendRecord(one.data(), false);
  EXPECT_EQ(again->GetRecordCount(), static_cast<std::int32_t>(rows.size() + 1));
}

// A record of a run whose slot another process holds locked fails after
// the keys went in ahead: those of it and of the records after it go again,
// and every key of "Sys Deleted" names a record, each once.
TEST_F(CursorAppendRunsTest, AFailedAppendTakesTheKeysAheadOut) {
  MakePlainTable("B");
  std::vector<Plain> model;
  std::int32_t next = 1;
  {
    auto c = Open("B");
    for (; next <= 300; ++next) {
      model.push_back(RowOfNumber(next));
      std::vector<std::uint8_t> one = PlainBuffer(*c, model.back());
      c->AppendRecord(one.data(), false);
    }
  }
  const std::string folder = dir_;
  constexpr std::int32_t kHeld = 405;
  Peer child([&](Peer& peer) {
    TDataSession s(false);
    TDataDirectory* d = s.OpenDataDirectory("Child", folder, false);
    auto c = std::make_unique<TDataCursor>(*d);
    c->SetTableName("B");
    c->Open();
    c->LockRecordForEdit(kHeld);
    peer.Signal('l');
    if (peer.Wait() != 'u') _exit(5);
    c->UnlockRecordForEdit(kHeld);
    peer.Signal('k');
    peer.Wait();
  });
  ASSERT_EQ(child.Wait(), 'l');
  session->SetLockRetryCount(1);
  session->SetLockWaitTime(1);
  auto b = Open("B");
  dir->StartTransaction(false);
  b->BeginAppends(-1);
  const auto run = [&](std::int32_t length, int expectedCode, std::int32_t expectedAppended) {
    std::vector<std::vector<std::uint8_t>> buffers;
    std::vector<std::uint8_t*> pointers;
    std::vector<Plain> rows;
    for (std::int32_t i = 0; i < length; ++i) {
      rows.push_back(RowOfNumber(next + i));
      buffers.push_back(PlainBuffer(*b, rows.back()));
    }
    for (auto& buffer : buffers) pointers.push_back(buffer.data());
    std::int32_t appended = 0;
    EXPECT_EQ(EngineCodeOf([&] { b->AppendRecords(pointers.data(), length, false, appended); }), expectedCode);
    EXPECT_EQ(appended, expectedAppended);
    for (std::int32_t i = 0; i < appended; ++i) model.push_back(rows[static_cast<std::size_t>(i)]);
    next += appended;
  };
  run(200, KORVAX_RECLOCKFAILED, kHeld - 301);
  child.Signal('u');
  ASSERT_EQ(child.Wait(), 'k');
  run(150, 0, 150);
  b->EndAppends();
  dir->Commit(true, false, false);
  child.Signal('x');
  EXPECT_EQ(child.Join(), 0);
  EXPECT_EQ(ReadPlain(*b), model);
  // Every record's deleted-slot key names its slot, and there are no others.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> idAndSlot;
  {
    b->First();
    std::vector<std::uint8_t> buffer(b->RecordBufferSize());
    std::uint32_t slot = 0;
    while (b->GetNextRecord(buffer.data()) == 0) idAndSlot.emplace_back(RecordIdOf(buffer.data()), ++slot);
  }
  TIndexFile& f = b->Table()->IndexFile();
  TByteOrderCursor keys;
  keys.IndexNumber = kSysDeletedSlot;
  index_tests::TreeDriver tree(f, keys);
  for (const auto& [id, slot] : idAndSlot) {
    std::uint8_t key[5] = {kRecordLive};
    EncodeIntegerKey(static_cast<std::int32_t>(id), key + 1);
    std::uint32_t value = 0;
    EXPECT_TRUE(tree.Exists(key, &value)) << "record id " << id;
    EXPECT_EQ(value, slot) << "record id " << id;
  }
  TPage* root = nullptr;
  bool retry = false;
  ASSERT_TRUE(f.ReadRootPage(keys, root, retry));
  EXPECT_EQ(root->GetTotalKeys(), idAndSlot.size());
  f.ReleasePage(root);
}

// Another process reads the table after each commit of a statement's runs:
// it finds the rows committed so far, each once, and reads the files while
// the writer goes on.
TEST_F(CursorAppendRunsTest, AnotherProcessReadsTheRunsAtEachCommit) {
  MakePlainTable("B");
  const std::string folder = dir_;
  constexpr std::int32_t kRuns = 6, kRun = 256;
  Peer child([&](Peer& peer) {
    TDataSession s(false);
    s.SetLockRetryCount(200);
    s.SetLockWaitTime(5);
    TDataDirectory* d = s.OpenDataDirectory("Child", folder, false);
    auto c = std::make_unique<TDataCursor>(*d);
    c->SetTableName("B");
    c->Open();
    for (std::int32_t round = 1; round <= kRuns; ++round) {
      if (peer.Wait() != 'c') _exit(5);
      c->Refresh();
      const std::vector<Plain> seen = ReadPlain(*c);
      bool same = static_cast<std::int32_t>(seen.size()) == round * kRun;
      for (std::size_t i = 0; same && i < seen.size(); ++i)
        same = seen[i] == RowOfNumber(static_cast<std::int32_t>(i + 1));
      peer.Signal(same ? 'k' : 'f');
    }
    peer.Wait();
  });
  auto b = Open("B");
  std::int32_t next = 1;
  dir->StartTransaction(false);
  b->BeginAppends(kRuns * kRun);
  for (std::int32_t round = 1; round <= kRuns; ++round) {
    std::vector<std::vector<std::uint8_t>> buffers;
    std::vector<std::uint8_t*> pointers;
    for (std::int32_t i = 0; i < kRun; ++i, ++next) buffers.push_back(PlainBuffer(*b, RowOfNumber(next)));
    for (auto& buffer : buffers) pointers.push_back(buffer.data());
    std::int32_t appended = 0;
    b->AppendRecords(pointers.data(), kRun, false, appended);
    ASSERT_EQ(appended, kRun);
    if (round == kRuns) b->EndAppends();
    dir->Commit(round == kRuns, false, false);
    child.Signal('c');
    EXPECT_EQ(child.Wait(), 'k') << "round " << round;
  }
  child.Signal('x');
  EXPECT_EQ(child.Join(), 0);
}

}  // namespace
}  // namespace korvax::testing
