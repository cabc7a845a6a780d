// The current record after an open (the cursor before its first record, the
// record buffer holding that record): the record as stored when something
// first uses the buffer (the open leaves the read to that use), in every
// open mode and order, through every kind of first use, and after another
// cursor's or another process's change in between.
#include <gtest/gtest.h>

#include "cursor_test_support.h"

namespace korvax::testing {
namespace {

using Names = std::vector<std::string>;

// Natural order c, a, b, d; key (Qty) order a, b, c, d.
const std::vector<std::pair<std::string, int>> kRows = {{"c", 3}, {"a", 1}, {"b", 2}, {"d", 4}};

class CursorOpenRecordTest : public CursorTest {
 protected:
  std::unique_ptr<TDataCursor> Open(const std::string& name, bool natural, bool exclusive = false,
                                    bool readOnly = false) {
    auto c = std::make_unique<TDataCursor>(*dir);
    c->SetTableName(name);
    c->SetSourceOpen(natural);
    c->SetExclusive(exclusive);
    c->SetReadOnly(readOnly);
    c->Open();
    return c;
  }
  static std::string Current(TDataCursor& c) {
    std::vector<std::uint8_t> b(c.RecordBufferSize());
    if (c.GetCurrentRecord(b.data(), false) != 0) return "-";
    return NameOf(b.data());
  }
};

TEST_F(CursorOpenRecordTest, FirstRecordInEveryOpenMode) {
  struct Case {
    const char* what;
    bool natural, exclusive, readOnly;
    std::vector<std::int32_t> deleted;
    const char* first;  // "" for an empty table
  };
  const Case cases[] = {
      {"natural", true, false, false, {}, "c"},
      {"index", false, false, false, {}, "a"},
      {"natural exclusive", true, true, false, {}, "c"},
      {"index exclusive", false, true, false, {}, "a"},
      {"natural read-only", true, false, true, {}, "c"},
      {"index read-only", false, false, true, {}, "a"},
      {"natural, first records deleted", true, false, false, {1, 2}, "b"},
      {"index, first keys deleted", false, false, false, {2, 3}, "c"},
      {"natural, all deleted", true, false, false, {1, 2, 3, 4}, ""},
      {"index, all deleted", false, false, false, {1, 2, 3, 4}, ""},
  };
  int k = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    const std::string name = "Om" + std::to_string(k++);
    MakeCursorTable(name, kRows, cs.deleted);
    // Read straight from the buffer, then through the record read.
    auto c = Open(name, cs.natural, cs.exclusive, cs.readOnly);
    EXPECT_EQ(NameOf(c->CurrentRecord()), cs.first);
    std::vector<std::uint8_t> b(c->RecordBufferSize());
    EXPECT_EQ(c->GetCurrentRecord(b.data(), false), *cs.first ? KORVAX_BOF : KORVAX_NOCURRREC);
    ASSERT_EQ(c->GetNextRecord(b.data()), *cs.first ? 0 : KORVAX_EOF);
    EXPECT_EQ(NameOf(b.data()), cs.first);
    c.reset();
    // A refresh before the first use keeps the same record.
    c = Open(name, cs.natural, cs.exclusive, cs.readOnly);
    c->Refresh();
    EXPECT_EQ(NameOf(c->CurrentRecord()), cs.first);
    EXPECT_EQ(c->GetRecNo(), *cs.first ? 1 : 0);
  }
}

// Each first use of the record right after the open, on a fresh cursor.
TEST_F(CursorOpenRecordTest, EveryKindOfFirstUseSeesTheFirstRecord) {
  MakeCursorTable("Uses", kRows);
  for (bool natural : {true, false}) {
    SCOPED_TRACE(natural);
    const std::string first = natural ? "c" : "a";
    const std::string second = natural ? "a" : "b";
    // Switching the index: before the first record of the new order.
    auto c = Open("Uses", natural);
    c->SetIndexNumber(natural ? 0 : kNaturalOrder);
    EXPECT_EQ(NameOf(c->CurrentRecord()), natural ? "a" : "c");
    EXPECT_EQ(ReadForward(*c), natural ? (Names{"a", "b", "c", "d"}) : (Names{"c", "a", "b", "d"}));
    // A clone stands on the same record.
    c = Open("Uses", natural);
    auto copy = c->Clone();
    EXPECT_EQ(NameOf(copy->CurrentRecord()), first);
    EXPECT_EQ(ReadForward(*copy), ReadForward(*c));
    // Another cursor sent to it.
    c = Open("Uses", natural);
    auto other = Open("Uses", natural);
    other->Last();
    EXPECT_EQ(other->SetToCursor(*c), 0);
    EXPECT_EQ(Current(*other), first);
    // Moving on from it.
    c = Open("Uses", natural);
    std::vector<std::uint8_t> b(c->RecordBufferSize());
    ASSERT_EQ(c->GetNextRecord(b.data()), 0);
    EXPECT_EQ(NameOf(b.data()), first);
    ASSERT_EQ(c->GetNextRecord(b.data()), 0);
    EXPECT_EQ(NameOf(b.data()), second);
    // Its edit lock is the first record's.
    c = Open("Uses", natural);
    c->LockRecordForEdit(0);
    const std::int32_t firstNumber = natural ? 1 : 2;
    EXPECT_TRUE(c->Table()->IsCursorLocked(firstNumber));
    c->UnlockRecordForEdit(0);
    EXPECT_FALSE(c->Table()->IsCursorLocked(firstNumber));
  }
  // Deleting the current record right after the open deletes the first.
  MakeCursorTable("UsesDel", kRows);
  auto c = Open("UsesDel", true);
  c->DeleteRecord(nullptr, true);
  c.reset();
  EXPECT_EQ(ReadForward(*Open("UsesDel", true)), (Names{"a", "b", "d"}));
}

TEST_F(CursorOpenRecordTest, AnotherCursorsChangeBeforeTheFirstUseIsSeen) {
  for (bool natural : {true, false}) {
    SCOPED_TRACE(natural);
    const std::string name = natural ? "OcN" : "OcI";
    MakeCursorTable(name, kRows);
    const std::int32_t firstNumber = natural ? 1 : 2;
    auto reader = Open(name, natural);
    auto writer = Open(name, true);
    TableWriter w(*writer);
    // The first record changes, in place: the buffer holds the new image.
    w.Modify(firstNumber, SmallRecord(writer->RecordBufferSize(), "m", natural ? 3 : 1));
    EXPECT_EQ(NameOf(reader->CurrentRecord()), "m");
    EXPECT_EQ(ReadForward(*reader), natural ? (Names{"m", "a", "b", "d"}) : (Names{"m", "b", "c", "d"}));
    // The first record goes before the first use: the reader stands on the next.
    auto late = Open(name, natural);
    w.Delete(firstNumber);
    EXPECT_EQ(NameOf(late->CurrentRecord()), natural ? "a" : "b");
    EXPECT_EQ(ReadForward(*late), natural ? (Names{"a", "b", "d"}) : (Names{"b", "c", "d"}));
  }
}

// What a statement does with a source cursor before it filters it (a
// refresh, its filters dropped) reads no record and takes no lock round
// beyond the refresh's; the first use then reads the record.
TEST_F(CursorOpenRecordTest, RefreshAndDroppedFiltersLeaveTheRecordUnread) {
  MakeCursorTable("Unread", kRows);
  auto c = Open("Unread", true);
  TDataTable& t = *c->Table();
  std::int32_t size = 0;
  EXPECT_EQ(t.DataFile().ImageAtHand(1, size), nullptr);
  const std::uint64_t rounds = t.HeaderChecks();
  c->Refresh();
  EXPECT_EQ(t.HeaderChecks(), rounds + 1);
  c->DropFilter(nullptr);
  EXPECT_EQ(t.HeaderChecks(), rounds + 1);
  EXPECT_EQ(t.DataFile().ImageAtHand(1, size), nullptr);
  EXPECT_EQ(NameOf(c->CurrentRecord()), "c");
  EXPECT_NE(t.DataFile().ImageAtHand(1, size), nullptr);
}

// The child changes the first record (and deletes the second) while the
// parent's cursor has opened and not used its record yet.
void ChangeFirstInChild(Peer& peer, const std::string& folder) {
  TDataSession session(false);
  TDataDirectory* d = session.OpenDataDirectory("Child", folder, false);
  TDataCursor c(*d);
  c.SetTableName("Far");
  c.SetSourceOpen(true);
  c.Open();
  TableWriter w(c);
  if (peer.Wait() != 'g') _exit(5);
  w.Modify(1, SmallRecord(c.RecordBufferSize(), "m", 3));
  w.Delete(2);
  peer.Signal('d');
  peer.Wait();
}

TEST_F(CursorOpenRecordTest, AnotherProcessesChangeBeforeTheFirstUseIsSeen) {
  for (bool strict : {false, true}) {
    for (bool natural : {true, false}) {
      SCOPED_TRACE(std::string(strict ? "strict " : "") + (natural ? "natural" : "index"));
      MakeCursorTable("Far", kRows);
      const std::string folder = dir_;
      session->SetStrictChangeDetection(strict);
      Peer child([&](Peer& p) { ChangeFirstInChild(p, folder); });
      auto c = Open("Far", natural);
      child.Signal('g');
      ASSERT_EQ(child.Wait(), 'd');
      // Natural order: "m" (record 1), b, d; key order: b, m, d ("a" went).
      if (natural) {
        EXPECT_EQ(NameOf(c->CurrentRecord()), "m");
        EXPECT_EQ(ReadForward(*c), (Names{"m", "b", "d"}));
      } else {
        EXPECT_EQ(NameOf(c->CurrentRecord()), "b");
        EXPECT_EQ(ReadForward(*c), (Names{"b", "m", "d"}));
      }
      child.Signal('x');
      EXPECT_EQ(child.Join(), 0);
      c.reset();
      session->SetStrictChangeDetection(false);
      ASSERT_EQ(dir->DeleteTable("Far", false), 0);
    }
  }
}

}  // namespace
}  // namespace korvax::testing
