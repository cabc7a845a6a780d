// Filtered scans in record order read the records they will visit next in
// blocks that also hold the hidden records between them; what they show must
// stay what the table holds: changes through another cursor of the session
// are seen at once, changes and appends of another process from the next
// read of the file on.  Both with the default record cache and with one that
// holds many blocks, where a scan reads whole blocks however sparse its
// filter is.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "cursor_test_support.h"

namespace korvax::testing {
namespace {

class FilteredScanTest : public CursorTest, public ::testing::WithParamInterface<bool> {
 protected:
  // 3,000 records; every seventh is named "v", the rest "h".  Qty is the
  // record number.
  void SetUp() override {
    CursorTest::SetUp();
    SetCache(*session);
    std::vector<std::pair<std::string, int>> rows;
    for (int i = 1; i <= kRecords; ++i) rows.emplace_back(i % 7 == 0 ? "v" : "h", i);
    MakeCursorTable("Scan", rows);
  }
  static constexpr int kRecords = 3000;

  static void SetCache(TDataSession& s) {
    if (!GetParam()) return;
    s.SetRecordCacheBytes(4 << 20);
    s.SetRecordCacheCount(1 << 20);
  }

  // What a child process writes the table through: a session of its own
  // (with the test's record cache) and a cursor in record order.
  struct ChildCursor {
    ChildCursor(const std::string& folder, const std::string& table) : session(false) {
      SetCache(session);
      TDataDirectory* d = session.OpenDataDirectory("Child", folder, false);
      cursor = std::make_unique<TDataCursor>(*d);
      cursor->SetTableName(table);
      cursor->SetSourceOpen(true);
      cursor->Open();
    }
    TDataSession session;
    std::unique_ptr<TDataCursor> cursor;
  };

  static std::vector<std::int32_t> Quantities(TDataCursor& c, bool backward = false) {
    std::vector<std::int32_t> got;
    std::vector<std::uint8_t> b(c.RecordBufferSize());
    if (backward) {
      c.Last();
      while (c.GetPriorRecord(b.data()) == 0) got.push_back(QtyOf(b.data()));
    } else {
      c.First();
      while (c.GetNextRecord(b.data()) == 0) got.push_back(QtyOf(b.data()));
    }
    return got;
  }
};

TEST_P(FilteredScanTest, ChangesOfAnotherCursorInsideTheReadBlockAreSeen) {
  auto reader = OpenCursor("Scan");
  auto writer = OpenCursor("Scan");
  TFilter* f = reader->AddFilter(nullptr, "Name = 'v'", false, false, false, false, false, nullptr, true,
                                 nullptr);
  reader->ActivateFilter(f);
  std::vector<std::int32_t> want;
  for (int i = 7; i <= kRecords; i += 7) want.push_back(i);
  EXPECT_EQ(Quantities(*reader), want);
  std::vector<std::int32_t> reversed(want.rbegin(), want.rend());
  EXPECT_EQ(Quantities(*reader, true), reversed);

  // The reader stands on the second match; the records up to the next
  // matches are cached by now.  Another cursor changes a match ahead and a
  // hidden record between them.
  std::vector<std::uint8_t> b(reader->RecordBufferSize());
  reader->First();
  ASSERT_EQ(reader->GetNextRecord(b.data()), 0);
  ASSERT_EQ(reader->GetNextRecord(b.data()), 0);
  ASSERT_EQ(QtyOf(b.data()), 14);
  TableWriter w(*writer);
  w.Modify(35, SmallRecord(writer->RecordBufferSize(), "v", 350));
  w.Modify(36, SmallRecord(writer->RecordBufferSize(), "h", 360));
  std::vector<std::int32_t> rest;
  while (reader->GetNextRecord(b.data()) == 0 && rest.size() < 4) rest.push_back(QtyOf(b.data()));
  EXPECT_EQ(rest, (std::vector<std::int32_t>{21, 28, 350, 42}));

  // Unfiltered, every record in both directions, the changed ones included.
  reader->DeactivateFilter(f);
  const std::vector<std::int32_t> all = Quantities(*reader);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kRecords));
  for (int i = 1; i <= kRecords; ++i)
    EXPECT_EQ(all[i - 1], i == 35 ? 350 : i == 36 ? 360 : i) << i;
  EXPECT_EQ(Quantities(*reader, true), std::vector<std::int32_t>(all.rbegin(), all.rend()));

  // A filter far sparser than a block: the reader stands on its first match
  // and another cursor changes the next one, which lies in the block read.
  TFilter* sparse = reader->AddFilter(nullptr, "Qty = 1 OR Qty = 100 OR Qty = 2999", false, false, false,
                                      false, false, nullptr, true, nullptr);
  reader->ActivateFilter(sparse);
  reader->First();
  ASSERT_EQ(reader->GetNextRecord(b.data()), 0);
  ASSERT_EQ(QtyOf(b.data()), 1);
  w.Modify(100, SmallRecord(writer->RecordBufferSize(), "h", 2999));
  w.Modify(2999, SmallRecord(writer->RecordBufferSize(), "h", 29990));
  rest.clear();
  while (reader->GetNextRecord(b.data()) == 0) rest.push_back(QtyOf(b.data()));
  EXPECT_EQ(rest, (std::vector<std::int32_t>{2999}));
}

TEST_P(FilteredScanTest, ChangesAndAppendsOfAnotherProcessAreSeen) {
  const std::string folder = dir_;
  Peer child([&](Peer& p) {
    ChildCursor child(folder, "Scan");
    TDataCursor& c = *child.cursor;
    TableWriter w(c);
    if (p.Wait() != 'g') _exit(5);
    w.Modify(21, SmallRecord(c.RecordBufferSize(), "v", 210));
    w.Modify(2100, SmallRecord(c.RecordBufferSize(), "v", 21000));
    for (int i = 1; i <= 500; ++i) w.Append(SmallRecord(c.RecordBufferSize(), "v", kRecords + i));
    p.Signal('d');
    p.Wait();
  });
  auto reader = OpenCursor("Scan");
  TFilter* f = reader->AddFilter(nullptr, "Name = 'v'", false, false, false, false, false, nullptr, true,
                                 nullptr);
  reader->ActivateFilter(f);
  std::vector<std::uint8_t> b(reader->RecordBufferSize());
  reader->First();
  ASSERT_EQ(reader->GetNextRecord(b.data()), 0);
  ASSERT_EQ(QtyOf(b.data()), 7);
  child.Signal('g');
  ASSERT_EQ(child.Wait(), 'd');
  // Records beyond the block read before the change come from the table as
  // it is now (the block itself is served from the cache, as it is for an
  // unfiltered scan).
  std::vector<std::int32_t> rest;
  while (reader->GetNextRecord(b.data()) == 0) rest.push_back(QtyOf(b.data()));
  // A cache that holds many blocks still holds the whole table from its
  // making, and cached records are served until a refresh.
  if (!GetParam()) {
    EXPECT_NE(std::find(rest.begin(), rest.end(), 21000), rest.end());
    EXPECT_EQ(std::find(rest.begin(), rest.end(), 2100), rest.end());
  }

  // After a refresh the filter holds the grown table and every change.
  reader->Refresh();
  std::vector<std::int32_t> want;
  for (int i = 7; i <= kRecords; i += 7) want.push_back(i == 21 ? 210 : i == 2100 ? 21000 : i);
  for (int i = 1; i <= 500; ++i) want.push_back(kRecords + i);
  EXPECT_EQ(Quantities(*reader), want);
  EXPECT_EQ(Quantities(*reader, true), std::vector<std::int32_t>(want.rbegin(), want.rend()));
  child.Signal('e');
  EXPECT_EQ(child.Join(), 0);
}

// A scan that edits, deletes and appends through its own cursor as it
// goes sees each change at once and goes on from where it stood; a record
// that another cursor holds for an edit reads as stored until that cursor
// posts it.  The same once the record cache holds a single record.
TEST_P(FilteredScanTest, AScanMixedWithEditsOfItsOwnCursorSeesThem) {
  auto reader = OpenCursor("Scan");
  auto holder = OpenCursor("Scan");
  auto peer = OpenCursor("Scan");
  std::vector<std::uint8_t> held(holder->RecordBufferSize());
  holder->SetToRecNo(1500);
  ASSERT_EQ(holder->GetCurrentRecord(held.data(), false), 0);
  ASSERT_EQ(holder->GetCurrentRecord(held.data(), true), 0);
  ASSERT_EQ(QtyOf(held.data()), 1500);
  std::vector<std::uint8_t> b(reader->RecordBufferSize());
  // The model: the quantity of each slot, 0 for a deleted one; new records
  // take the last deleted slot, else a new one at the end.
  std::vector<std::int32_t> slots(kRecords);
  for (int i = 0; i < kRecords; ++i) slots[static_cast<std::size_t>(i)] = i + 1;
  std::vector<std::size_t> freed;
  std::int32_t next = kRecords + 1;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    if (pass == 1) {
      session->SetRecordCacheCount(1);
      reader->Table()->DataFile().TrimCache();
    }
    const std::int32_t edited = 10 + pass * 1000, deleted = 20 + pass * 1000, appendAt = 100 + pass * 1000;
    std::vector<std::int32_t> seen, want;
    std::vector<std::uint8_t> editedMark;
    reader->First();
    while (reader->GetNextRecord(b.data()) == 0) {
      const std::int32_t qty = QtyOf(b.data());
      seen.push_back(qty);
      SCOPED_TRACE(qty);
      if (qty == edited || qty == edited + 1) {
        if (qty == edited) editedMark = reader->GetBookmark();
        ASSERT_EQ(reader->GetCurrentRecord(b.data(), true), 0);
        const std::int32_t changed = qty * 1000;
        std::memcpy(b.data() + 32, &changed, 4);
        reader->ModifyRecord(b.data(), true, false);
      } else if (qty == edited + 2) {
        // Another cursor reads the first edited record inside the block
        // the scan stands in.
        ASSERT_TRUE(peer->SetToBookmark(editedMark, false, false));
        std::vector<std::uint8_t> other(peer->RecordBufferSize());
        ASSERT_EQ(peer->GetCurrentRecord(other.data(), false), 0);
        EXPECT_EQ(QtyOf(other.data()), edited * 1000);
      } else if (qty == deleted) {
        reader->DeleteRecord(b.data(), false);
      } else if (qty == appendAt) {
        std::vector<std::uint8_t> fresh = SmallRecord(reader->RecordBufferSize(), "v", next++);
        fresh.resize(reader->RecordBufferSize());
        reader->AppendRecord(fresh.data(), false);
      }
    }
    // The same walk over the model: each slot as it stands when the scan
    // comes to it.
    std::int32_t appended = next - 1;
    for (std::size_t slot = 0; slot < slots.size(); ++slot) {
      const std::int32_t qty = slots[slot];
      if (qty == 0) continue;
      want.push_back(qty);
      if (qty == edited || qty == edited + 1) {
        slots[slot] = qty * 1000;
      } else if (qty == deleted) {
        slots[slot] = 0;
        freed.push_back(slot);
      } else if (qty == appendAt) {
        if (freed.empty()) {
          slots.push_back(appended);
        } else {
          slots[freed.back()] = appended;
          freed.pop_back();
        }
      }
    }
    EXPECT_EQ(seen, want);
    // A second scan shows the changes, forwards and backwards.
    std::vector<std::int32_t> after;
    for (std::int32_t q : slots)
      if (q != 0) after.push_back(q);
    EXPECT_EQ(Quantities(*reader), after);
    EXPECT_EQ(Quantities(*reader, true), std::vector<std::int32_t>(after.rbegin(), after.rend()));
  }
  // The held record changes for the reader when its holder posts it.
  const std::int32_t posted = 15000;
  std::memcpy(held.data() + 32, &posted, 4);
  holder->ModifyRecord(held.data(), true, false);
  const std::vector<std::int32_t> last = Quantities(*reader);
  EXPECT_EQ(std::count(last.begin(), last.end(), 1500), 0);
  EXPECT_EQ(std::count(last.begin(), last.end(), posted), 1);
}

// The pass that evaluates a filter record by record keeps the images of the
// records it passes for the walk after it.  Between the two, a cursor of the
// session and another process change records that the filter passes and
// records it hides, append and delete: the walk shows the table as they left
// it, as a model of the slots says, both ways.  The names are GBK texts
// picked by a hash of the row, one with a trail byte 5C, some a prefix of
// another.
TEST_P(FilteredScanTest, AWalkAfterItsFilterPassSeesChangesMadeInBetween) {
  const std::vector<std::string> names = {"\xD6\xD0\xCE\xC4", "\x81\x5C\xD6\xD0", "\xD6\xD0",
                                          "\xCA\xFD\xBE\xDD", "\xB1\xED\xB8\xF1", "\x81\x5C"};
  const auto passes = [&](const std::string& n) { return n == names[0] || n == names[1]; };
  constexpr int kRows = 6000;
  struct Slot {
    std::string Name;
    std::int32_t Qty;
    bool Live;
  };
  std::vector<Slot> slots;
  std::vector<std::pair<std::string, int>> rows;
  for (int i = 1; i <= kRows; ++i) {
    const std::uint32_t h = static_cast<std::uint32_t>(i) * 2654435761u;
    slots.push_back({names[(h >> 13) % names.size()], i, true});
    rows.emplace_back(slots.back().Name, i);
  }
  MakeCursorTable("Gbk", rows);
  // Record number n is slots[n - 1]; the changes in between.
  std::vector<std::int32_t> shown, hidden;
  for (int n = 1; n <= kRows; ++n) (passes(slots[n - 1].Name) ? shown : hidden).push_back(n);
  ASSERT_GT(shown.size(), 1000u);
  const std::int32_t mineChanged = shown[10], kept = shown[400], renamedOut = shown[401], deleted = shown[900];
  const std::int32_t renamedIn = hidden[700];
  const std::string folder = dir_;
  Peer child([&](Peer& p) {
    ChildCursor child(folder, "Gbk");
    TDataCursor& c = *child.cursor;
    TableWriter w(c);
    if (p.Wait() != 'g') _exit(5);
    w.Modify(kept, SmallRecord(c.RecordBufferSize(), names[1], 70000));
    w.Modify(renamedOut, SmallRecord(c.RecordBufferSize(), names[2], 70001));
    w.Modify(renamedIn, SmallRecord(c.RecordBufferSize(), names[0], 70002));
    for (int i = 0; i < 40; ++i) w.Append(SmallRecord(c.RecordBufferSize(), names[i % 2 == 0 ? 1 : 3], 80000 + i));
    w.Delete(deleted);
    p.Signal('d');
    p.Wait();
  });
  auto reader = OpenCursor("Gbk");
  auto writer = OpenCursor("Gbk");
  const std::string condition = "Name = '" + names[0] + "' OR Name = '" + names[1] + "'";
  TFilter* f = reader->AddFilter(nullptr, condition.c_str(), false, false, false, false, false, nullptr, true,
                                 nullptr);
  reader->ActivateFilter(f);
  ASSERT_EQ(reader->GetRecordCount(), static_cast<std::int32_t>(shown.size()));
  using Rows = std::vector<std::pair<std::string, std::int32_t>>;
  std::vector<std::uint8_t> b(reader->RecordBufferSize());
  const auto walk = [&](bool backward) {
    Rows got;
    if (backward) {
      reader->Last();
      while (reader->GetPriorRecord(b.data()) == 0) got.emplace_back(NameOf(b.data()), QtyOf(b.data()));
      std::reverse(got.begin(), got.end());
    } else {
      reader->First();
      while (reader->GetNextRecord(b.data()) == 0) got.emplace_back(NameOf(b.data()), QtyOf(b.data()));
    }
    return got;
  };
  const auto model = [&] {
    Rows want;
    for (const Slot& s : slots)
      if (s.Live && passes(s.Name)) want.emplace_back(s.Name, s.Qty);
    return want;
  };
  // The walk changes records the pass kept through its own cursor, another
  // cursor of the session changes one (each change a walk sees at once),
  // and the record cache lets the records go again before the next walks.
  EXPECT_GT(reader->Table()->DataFile().KeptImageCount(), 0u);
  const std::int32_t cacheCount = session->RecordCacheCount();
  session->SetRecordCacheCount(1);
  reader->Table()->DataFile().TrimCache();
  {
    Rows got;
    reader->First();
    while (reader->GetNextRecord(b.data()) == 0) {
      got.emplace_back(NameOf(b.data()), QtyOf(b.data()));
      const std::int32_t qty = QtyOf(b.data());
      if (qty == mineChanged || qty == shown[20] || qty == shown[1500] || qty == shown[1501]) {
        ASSERT_EQ(reader->GetCurrentRecord(b.data(), true), 0);
        const std::int32_t changed = qty + 50000;
        std::memcpy(b.data() + 32, &changed, 4);
        reader->ModifyRecord(b.data(), true, false);
        slots[qty - 1].Qty = changed;
      } else if (qty == shown[30]) {
        TableWriter(*writer).Modify(shown[1000], SmallRecord(writer->RecordBufferSize(), names[0], 60000));
        slots[shown[1000] - 1] = {names[0], 60000, true};
      }
    }
    EXPECT_EQ(got.size(), shown.size());
  }
  EXPECT_EQ(walk(false), model());
  EXPECT_EQ(walk(true), model());
  session->SetRecordCacheCount(cacheCount);
  reader->Table()->DataFile().TrimCache();

  // Then another process, after a new pass.
  reader->DeactivateFilter(f);
  reader->ActivateFilter(f);
  child.Signal('g');
  ASSERT_EQ(child.Wait(), 'd');
  slots[kept - 1] = {names[1], 70000, true};
  slots[renamedOut - 1] = {names[2], 70001, true};
  slots[renamedIn - 1] = {names[0], 70002, true};
  for (int i = 0; i < 40; ++i) slots.push_back({names[i % 2 == 0 ? 1 : 3], 80000 + i, true});
  slots[deleted - 1].Live = false;
  // A record cache that holds many blocks serves them until a refresh.
  if (GetParam()) reader->Refresh();
  const Rows want = model();
  EXPECT_EQ(walk(false), want);
  EXPECT_EQ(walk(true), want);
  EXPECT_EQ(reader->GetRecordCount(), static_cast<std::int32_t>(want.size()));
  child.Signal('e');
  EXPECT_EQ(child.Join(), 0);
}

INSTANTIATE_TEST_SUITE_P(RecordCaches, FilteredScanTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("ManyBlocks") : std::string("Default");
                         });

}  // namespace
}  // namespace korvax::testing
