// The record walk of a cursor: records come from the record cache, from the
// read window or from the file, and each walk must show the same records,
// positions and record numbers whichever holds them: across read-window
// boundaries, around deleted records, under filters (compiled and general)
// and ranges, forward, backward and in blocks.  Run with the default record
// cache (the table is larger than the cache and is read through the read
// window) and with one that holds the whole table.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "cursor_test_support.h"

namespace korvax::testing {
namespace {

constexpr int kRecords = 2000;

// Deleted: the first and last records, pairs astride the read-window
// boundaries (a block holds RecordsPerRead records from where the read
// starts) and a run longer than a block.
std::vector<std::int32_t> DeletedNumbers(std::int32_t perRead) {
  std::set<std::int32_t> d{1, kRecords, 2, kRecords - 1};
  for (std::int32_t b = perRead; b < kRecords; b += perRead) {
    d.insert(b);
    d.insert(b + 1);
  }
  for (std::int32_t n = 900; n < 900 + perRead + 5 && n < kRecords; ++n) d.insert(n);
  return {d.begin(), d.end()};
}

struct Seen {
  std::int32_t qty;
  std::int32_t recNo;
  std::int32_t number;
  bool operator==(const Seen& o) const { return qty == o.qty && recNo == o.recNo && number == o.number; }
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{qty " << s.qty << ", recno " << s.recNo << ", record " << s.number << "}";
}

class CursorWalkTest : public CursorTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Names "a" to "j" by Qty % 10; Qty is the record number.
  void SetUp() override {
    CursorTest::SetUp();
    SetCache(*session);
    std::vector<std::pair<std::string, int>> rows;
    for (int i = 1; i <= kRecords; ++i) rows.emplace_back(std::string(1, static_cast<char>('a' + i % 10)), i);
    MakeTable("Walk", {}, false);
    {
      auto c = OpenCursor("Walk");
      perRead_ = c->Table()->DataFile().RecordsPerRead();
      TableWriter w(*c);
      for (const auto& [n, q] : rows) w.Append(SmallRecord(c->RecordBufferSize(), n, q));
      deleted_ = DeletedNumbers(perRead_);
      for (std::int32_t d : deleted_) w.Delete(d);
      c->Close();
    }
  }

  static void SetCache(TDataSession& s) {
    if (!GetParam()) return;
    s.SetRecordCacheBytes(4 << 20);
    s.SetRecordCacheCount(1 << 20);
  }

  bool Deleted(std::int32_t n) const { return std::binary_search(deleted_.begin(), deleted_.end(), n); }

  // The live records that pass, in record order, as the walk must show them.
  std::vector<Seen> Expected(const std::function<bool(std::int32_t)>& passes) const {
    std::vector<Seen> want;
    for (std::int32_t n = 1; n <= kRecords; ++n)
      if (!Deleted(n) && passes(n))
        want.push_back({n, static_cast<std::int32_t>(want.size()) + 1, n});
    return want;
  }

  static std::vector<Seen> Forward(TDataCursor& c) {
    std::vector<Seen> got;
    std::vector<std::uint8_t> b(c.RecordBufferSize());
    c.First();
    while (c.GetNextRecord(b.data()) == 0) {
      got.push_back({QtyOf(b.data()), c.GetRecNo(), c.GetCurrentRecordNumber()});
      // The cursor's own record is the one handed out.
      std::vector<std::uint8_t> current(c.RecordBufferSize());
      EXPECT_EQ(c.GetCurrentRecord(current.data(), false), 0);
      EXPECT_EQ(QtyOf(current.data()), got.back().qty);
    }
    return got;
  }

  static std::vector<Seen> Backward(TDataCursor& c) {
    std::vector<Seen> got;
    std::vector<std::uint8_t> b(c.RecordBufferSize());
    c.Last();
    while (c.GetPriorRecord(b.data()) == 0) got.push_back({QtyOf(b.data()), c.GetRecNo(), c.GetCurrentRecordNumber()});
    std::reverse(got.begin(), got.end());
    return got;
  }

  // Quantities through ReadRecordBlock in blocks of size.
  static std::vector<std::int32_t> InBlocks(TDataCursor& c, std::int32_t size) {
    std::vector<std::int32_t> got;
    std::vector<std::uint8_t> b(static_cast<std::size_t>(c.RecordBufferSize()) * size);
    c.First();
    for (;;) {
      std::int32_t count = size;
      const EngineErrorCode code = c.ReadRecordBlock(count, b.data());
      // The block's read lock goes with the block.
      EXPECT_FALSE(c.Table()->ReadLockedForRead());
      for (std::int32_t i = 0; i < count; ++i)
        got.push_back(QtyOf(b.data() + static_cast<std::size_t>(i) * c.RecordBufferSize()));
      if (code != 0) {
        EXPECT_EQ(code, KORVAX_EOF);
        break;
      }
    }
    return got;
  }

  // Quantities and record numbers through ScanVisibleRecords, which must
  // leave the cursor where it stands; stopAfter > 0 stops the scan there.
  static std::vector<Seen> Scanned(TDataCursor& c, std::size_t stopAfter = 0) {
    std::vector<Seen> got;
    const std::int32_t before = c.GetCurrentRecordNumber();
    c.ScanVisibleRecords([&](const std::uint8_t* record, std::int32_t number) {
      got.push_back({QtyOf(record), static_cast<std::int32_t>(got.size()) + 1, number});
      return got.size() != stopAfter;
    });
    EXPECT_EQ(c.GetCurrentRecordNumber(), before);
    EXPECT_FALSE(c.Table()->ReadLockedForRead());
    return got;
  }

  std::int32_t perRead_ = 1;
  std::vector<std::int32_t> deleted_;
};

TEST_P(CursorWalkTest, EveryWalkShowsTheLiveRecordsThatPassInOrder) {
  ASSERT_GT(perRead_, 10);
  ASSERT_EQ(GetParam(), kRecords <= OpenCursor("Walk")->Table()->DataFile().CacheLimit());
  struct Case {
    const char* filter;  // null: none
    std::function<bool(std::int32_t)> passes;
  } cases[] = {
      {nullptr, [](std::int32_t) { return true; }},
      // Compiled: tested where the records lie.
      {"Qty < 1500 AND Name <> 'c'", [](std::int32_t n) { return n < 1500 && n % 10 != 2; }},
      {"Name = 'a' OR Qty > 1990", [](std::int32_t n) { return n % 10 == 0 || n > 1990; }},
      {"NOT (Name = 'a')", [](std::int32_t n) { return n % 10 != 0; }},
      {"NOT (Qty < 1000 AND Name = 'b')", [](std::int32_t n) { return !(n < 1000 && n % 10 == 1); }},
      {"NOT (Qty > 100) OR Name = 'e'", [](std::int32_t n) { return n <= 100 || n % 10 == 4; }},
      // The general evaluator.
      {"Qty + 1 < 700", [](std::int32_t n) { return n + 1 < 700; }},
      {"Qty = 5000", [](std::int32_t) { return false; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.filter ? k.filter : "no filter");
    auto c = OpenCursor("Walk");
    if (k.filter) {
      TFilter* f = c->AddFilter(nullptr, k.filter, false, false, false, false, false, nullptr, true, nullptr);
      c->ActivateFilter(f);
    }
    const std::vector<Seen> want = Expected(k.passes);
    EXPECT_EQ(c->GetRecordCount(), static_cast<std::int32_t>(want.size()));
    EXPECT_EQ(Forward(*c), want);
    EXPECT_EQ(Backward(*c), want);
    std::vector<std::int32_t> quantities;
    for (const Seen& s : want) quantities.push_back(s.qty);
    for (std::int32_t block : {1, 7, perRead_, perRead_ + 3, kRecords})
      EXPECT_EQ(InBlocks(*c, block), quantities) << "blocks of " << block;
    // A scan of the images shows the same records from wherever the cursor
    // stands, and stops where its visitor says so.
    c->First();
    EXPECT_EQ(Scanned(*c), want);
    if (want.size() > 2) {
      c->SetToRecNo(want[1].recNo);
      const std::vector<Seen> part(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(want.size() / 2));
      EXPECT_EQ(Scanned(*c, part.size()), part);
    }
    // Positioned anywhere, the next record is the one after.
    std::vector<std::uint8_t> b(c->RecordBufferSize());
    for (std::size_t at : {std::size_t{0}, want.size() / 3, want.size() - 1}) {
      if (want.empty()) break;
      c->SetToRecNo(want[at].recNo);
      EXPECT_EQ(c->GetCurrentRecordNumber(), want[at].number);
      if (at + 1 < want.size()) {
        ASSERT_EQ(c->GetNextRecord(b.data()), 0);
        EXPECT_EQ(QtyOf(b.data()), want[at + 1].qty);
      } else {
        EXPECT_EQ(c->GetNextRecord(b.data()), KORVAX_EOF);
      }
    }
    c->Close();
  }
}

TEST_P(CursorWalkTest, ARangeWalkShowsItsRecordsInKeyOrder) {
  auto c = OpenCursor("Walk", /*natural=*/false);
  const std::int32_t from = 850, to = 1400;
  const std::vector<std::uint8_t> low = SmallRecord(c->RecordBufferSize(), "", from);
  const std::vector<std::uint8_t> high = SmallRecord(c->RecordBufferSize(), "", to);
  c->SetRange(false, low.data(), 1, high.data(), 1);
  std::vector<std::int32_t> want;
  for (std::int32_t n = from; n <= to; ++n)
    if (!Deleted(n)) want.push_back(n);
  std::vector<std::int32_t> got;
  std::vector<std::uint8_t> b(c->RecordBufferSize());
  c->First();
  while (c->GetNextRecord(b.data()) == 0) {
    got.push_back(QtyOf(b.data()));
    EXPECT_EQ(c->GetCurrentRecordNumber(), got.back());
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(InBlocks(*c, perRead_ + 1), want);
}

// Another cursor of the session changes records ahead of the walk, inside
// the block the walk stands in and beyond it, written back or still only in
// the record cache: the walk shows them changed.
TEST_P(CursorWalkTest, ChangesOfAnotherCursorAheadOfTheWalkAreSeen) {
  auto reader = OpenCursor("Walk");
  auto writer = OpenCursor("Walk");
  std::vector<std::uint8_t> b(reader->RecordBufferSize());
  reader->First();
  std::int32_t at = 0;
  while (at < 20) {
    ASSERT_EQ(reader->GetNextRecord(b.data()), 0);
    at = QtyOf(b.data());
  }
  // A walk that tests the records where they lie stands on the same record.
  auto passer = OpenCursor("Walk");
  std::vector<std::uint8_t> pb(passer->RecordBufferSize());
  passer->First();
  std::int32_t passed = 0;
  ASSERT_EQ(passer->GetNextRecordPassing(
                pb.data(), INT32_MAX,
                [](void* at, const std::uint8_t* image) { return QtyOf(image) == *static_cast<std::int32_t*>(at); },
                &at, passed),
            0);
  ASSERT_EQ(QtyOf(pb.data()), at);
  TableWriter w(*writer);
  const std::int32_t inBlock = at + 5, beyond = at + perRead_ + 20;
  ASSERT_FALSE(Deleted(inBlock) || Deleted(beyond));
  w.Modify(inBlock, SmallRecord(writer->RecordBufferSize(), "x", -inBlock));
  w.Modify(beyond, SmallRecord(writer->RecordBufferSize(), "x", -beyond));
  // Changed in the cache and not written yet (the name only: no key moves).
  const std::int32_t unwritten = at + 7;
  ASSERT_FALSE(Deleted(unwritten));
  {
    TDataTable& t = *writer->Table();
    writer->BeginWrite();
    TRecord* r = nullptr;
    ASSERT_TRUE(t.GetRecord(nullptr, unwritten, r));
    r->SetFieldData(SmallRecord(writer->RecordBufferSize(), "dirty", unwritten).data());
    t.ReleaseRecord(r);
    writer->EndWrite();
  }
  // A scan of the images from here sees them as the walk does.
  std::vector<std::int32_t> scanned;
  std::vector<std::string> scannedNames;
  reader->ScanVisibleRecords([&](const std::uint8_t* record, std::int32_t number) {
    if (number <= at) return true;
    scanned.push_back(QtyOf(record));
    scannedNames.push_back(NameOf(record));
    return true;
  });
  std::vector<std::int32_t> got;
  std::vector<std::string> names;
  while (reader->GetNextRecord(b.data()) == 0) {
    got.push_back(QtyOf(b.data()));
    names.push_back(NameOf(b.data()));
  }
  std::vector<std::int32_t> want;
  std::vector<std::string> wantNames;
  for (std::int32_t n = at + 1; n <= kRecords; ++n)
    if (!Deleted(n)) {
      want.push_back(n == inBlock || n == beyond ? -n : n);
      wantNames.push_back(n == inBlock || n == beyond ? "x"
                          : n == unwritten        ? "dirty"
                                                  : std::string(1, static_cast<char>('a' + n % 10)));
    }
  EXPECT_EQ(got, want);
  EXPECT_EQ(names, wantNames);
  EXPECT_EQ(scanned, want);
  EXPECT_EQ(scannedNames, wantNames);
  // The passing walk goes on from inside the block it read before the
  // changes and hands out the changed records as they now are.
  std::vector<std::int32_t> changed;
  std::vector<std::string> changedNames;
  const auto changedTest = [](void*, const std::uint8_t* image) {
    const std::string name = NameOf(image);
    return name == "x" || name == "dirty";
  };
  while (passer->GetNextRecordPassing(pb.data(), INT32_MAX, changedTest, nullptr, passed) == 0) {
    changed.push_back(QtyOf(pb.data()));
    changedNames.push_back(NameOf(pb.data()));
    std::vector<std::uint8_t> current(passer->RecordBufferSize());
    EXPECT_EQ(passer->GetCurrentRecord(current.data(), false), 0);
    EXPECT_EQ(current, pb);
  }
  EXPECT_EQ(changed, (std::vector<std::int32_t>{-inBlock, unwritten, -beyond}));
  EXPECT_EQ(changedNames, (std::vector<std::string>{"x", "dirty", "x"}));
}

// Another process changes records while the walk stands inside a block it
// has read: the records of that block read as they were when it was read,
// and from the next read of the file on the walk shows the changes.
TEST_P(CursorWalkTest, ChangesOfAnotherProcessAreSeenFromTheNextRead) {
  const std::string folder = dir_;
  const std::int32_t stop = 30;  // the walk stands on this record
  // inBlock and alsoInBlock lie in the block read before the change (it
  // starts at the first live record); the walk reaches alsoInBlock inside
  // a ReadRecordBlock that goes on to read the file.
  const std::int32_t inBlock = stop + 3, alsoInBlock = stop + 40, beyond = stop + 3 * perRead_;
  ASSERT_LT(alsoInBlock, perRead_);
  ASSERT_FALSE(Deleted(stop) || Deleted(inBlock) || Deleted(alsoInBlock) || Deleted(beyond));
  Peer child([&](Peer& p) {
    TDataSession session(false);
    SetCache(session);
    TDataDirectory* d = session.OpenDataDirectory("Child", folder, false);
    TDataCursor c(*d);
    c.SetTableName("Walk");
    c.SetSourceOpen(true);
    c.Open();
    TableWriter w(c);
    if (p.Wait() != 'g') _exit(5);
    w.Modify(inBlock, SmallRecord(c.RecordBufferSize(), "x", -inBlock));
    w.Modify(alsoInBlock, SmallRecord(c.RecordBufferSize(), "x", -alsoInBlock));
    w.Modify(beyond, SmallRecord(c.RecordBufferSize(), "x", -beyond));
    w.Delete(beyond + 1);
    p.Signal('d');
    p.Wait();
  });
  auto reader = OpenCursor("Walk");
  std::vector<std::uint8_t> b(reader->RecordBufferSize());
  reader->First();
  std::int32_t at = 0;
  while (at < stop) {
    ASSERT_EQ(reader->GetNextRecord(b.data()), 0);
    at = QtyOf(b.data());
  }
  child.Signal('g');
  ASSERT_EQ(child.Wait(), 'd');
  // Record by record, then in blocks that start inside the block read
  // before the change and end in later ones.
  std::vector<std::int32_t> got;
  for (int i = 0; i < 5 && reader->GetNextRecord(b.data()) == 0; ++i) got.push_back(QtyOf(b.data()));
  std::vector<std::uint8_t> block(static_cast<std::size_t>(reader->RecordBufferSize()) * (perRead_ + 7));
  for (;;) {
    std::int32_t count = perRead_ + 7;
    const EngineErrorCode code = reader->ReadRecordBlock(count, block.data());
    for (std::int32_t i = 0; i < count; ++i)
      got.push_back(QtyOf(block.data() + static_cast<std::size_t>(i) * reader->RecordBufferSize()));
    if (code != 0) break;
  }
  child.Signal('x');
  EXPECT_EQ(child.Join(), 0);
  // The reader's table was opened afresh, so in either cache it holds only
  // the block read so far, which ends before beyond: that block is served
  // as read, and the next read of the file finds the changes.
  std::vector<std::int32_t> want;
  for (std::int32_t n = stop + 1; n <= kRecords; ++n)
    if (!Deleted(n) && n != beyond + 1) want.push_back(n == beyond ? -n : n);
  EXPECT_EQ(got, want);
  // After a refresh every change shows.
  reader->Refresh();
  std::vector<std::int32_t> all;
  reader->First();
  while (reader->GetNextRecord(b.data()) == 0) all.push_back(QtyOf(b.data()));
  std::vector<std::int32_t> now;
  for (std::int32_t n = 1; n <= kRecords; ++n)
    if (!Deleted(n) && n != beyond + 1) now.push_back(n == inBlock || n == alsoInBlock || n == beyond ? -n : n);
  EXPECT_EQ(all, now);
}

// The scan's one-step search agrees with FindNext from every position, on
// bitmaps whose sizes end inside and at the edge of a word, with bits set
// at word edges, in runs and nowhere.
TEST(NextSetRecordTest, FindsWhatFindNextFinds) {
  struct Case {
    std::int32_t records;
    std::vector<std::int32_t> set;  // {0}: every record, then 2 cleared
  } cases[] = {
      {1, {0}},
      {45, {0}},
      {64, {0}},
      {0, {}},
      {1, {}},
      {1, {1}},
      {31, {1, 31}},
      {32, {32}},
      {33, {32, 33}},
      {100, {}},
      {100, {1, 2, 31, 32, 33, 63, 64, 65, 96, 97, 100}},
      {200, {150}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.records << " records");
    TRecordsBitmap* b = NewRecordsBitmap();
    b->SetRecordCount(k.records);
    if (k.set == std::vector<std::int32_t>{0}) {
      b->SetAll();
      b->ClearBit(2);
    } else {
      b->ClearAll();
      for (std::int32_t r : k.set) b->SetBit(r);
    }
    // And every record of a run across two words.
    if (k.records >= 80)
      for (std::int32_t r = 40; r <= 80; ++r) b->SetBit(r);
    for (std::int32_t from = -1; from <= k.records + 1; ++from) {
      std::int32_t position = from, counter = 0;
      const std::int32_t want = b->FindNext(position, 1, counter) ? position : 0;
      EXPECT_EQ(b->NextSet(from), want) << "after " << from;
    }
    FreeRecordsBitmap(b);
  }
}

INSTANTIATE_TEST_SUITE_P(Caches, CursorWalkTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "WholeTableCached" : "ReadWindow");
                         });

}  // namespace
}  // namespace korvax::testing
