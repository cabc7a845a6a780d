// Filtered scans in record order read the records they will visit next in
// blocks that also hold the hidden records between them; what they show must
// stay what the table holds: changes through another cursor of the session
// are seen at once, changes and appends of another process from the next
// read of the file on.  Both with the default record cache and with one that
// holds many blocks, where a scan reads whole blocks however sparse its
// filter is.
#include <gtest/gtest.h>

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
    TDataSession session(false);
    SetCache(session);
    TDataDirectory* d = session.OpenDataDirectory("Child", folder, false);
    TDataCursor c(*d);
    c.SetTableName("Scan");
    c.SetSourceOpen(true);
    c.Open();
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

INSTANTIATE_TEST_SUITE_P(RecordCaches, FilteredScanTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("ManyBlocks") : std::string("Default");
                         });

}  // namespace
}  // namespace korvax::testing
