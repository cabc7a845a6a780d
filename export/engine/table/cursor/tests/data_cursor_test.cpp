// Cursor open and close, change detection, navigation, positions and record
// counts on tables written through the engine's own table files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cursor_test_support.h"
#include "engine/errors/engine_error.h"
#include "engine/library/exp_services.h"
#include "engine/table/cursor/data_cursor_services.h"

namespace korvax::testing {
namespace {

using Names = std::vector<std::string>;

// Ten records whose Qty order differs from their record order; three of
// them deleted afterwards.
const std::vector<std::pair<std::string, int>> kRows = {
    {"r1", 50}, {"r2", 20}, {"r3", 90}, {"r4", 10}, {"r5", 70},
    {"r6", 30}, {"r7", 60}, {"r8", 40}, {"r9", 80}, {"r10", 100}};
// These are one-based record numbers, so r2, r5 and r9 go and seven of the ten records stay
// visible.
const std::vector<std::int32_t> kDeleted = {2, 5, 9};

class CursorNavigationTest : public CursorTest {};

TEST_F(CursorNavigationTest, NaturalOrderSkipsDeletedRecordsBothWays) {
  MakeCursorTable("Nav", kRows, kDeleted);
  auto c = OpenCursor("Nav");
  const Names natural = {"r1", "r3", "r4", "r6", "r7", "r8", "r10"};
  EXPECT_EQ(c->GetRecordCount(), 7);
  EXPECT_TRUE(c->AtBeginning());
  EXPECT_EQ(ReadForward(*c), natural);
  EXPECT_TRUE(c->AtEnd());
  EXPECT_EQ(c->GetRecNo(), 7);
  Names backward(natural.rbegin(), natural.rend());
  // After the forward read the cursor stands past the last record although its rank is still 7, so
  // the backward read delivers r10 first instead of skipping it.
  EXPECT_EQ(ReadBackward(*c), backward);

  // Positions: the n-th visible record, its physical number and rank.
  struct Case {
    std::int32_t n;
    std::string name;
    std::int32_t recordNumber;
    bool atBeginning, atEnd;
  };
  // Positions out of range are clamped: 99 lands on the last record and 0 on the first, and only
  // these two set the end or beginning flag. Asking for 7 or 1 reaches the same records with both
  // flags false.
  for (const Case& k : {Case{3, "r4", 4, false, false}, Case{1, "r1", 1, false, false},
                        Case{7, "r10", 10, false, false}, Case{99, "r10", 10, false, true},
                        Case{0, "r1", 1, true, false}}) {
    SCOPED_TRACE(k.n);
    c->SetToRecNo(k.n);
    EXPECT_EQ(NameOf(c->CurrentRecord()), k.name);
    EXPECT_EQ(c->GetCurrentRecordNumber(), k.recordNumber);
    EXPECT_EQ(c->AtBeginning(), k.atBeginning);
    EXPECT_EQ(c->AtEnd(), k.atEnd);
    if (k.n >= 1 && k.n <= 7) {
      EXPECT_EQ(c->GetRecNo(), k.n);
    }
  }
  // A read goes on from the record after the current one. The fourth visible record is r6, because
  // r2 and r5 are gone, so r7 is the first one delivered.
  c->SetToRecNo(4);
  EXPECT_EQ(ReadForward(*c), (Names{"r7", "r8", "r10"}));
}

TEST_F(CursorNavigationTest, IndexOrderWithSequenceNumbers) {
  MakeCursorTable("Idx", kRows, kDeleted);
  auto c = OpenCursor("Idx", /*natural=*/false);
  EXPECT_FALSE(c->IsNaturalOrder());
  EXPECT_EQ(c->GetRecordCount(), 7);
  // The live quantities in ascending order are 10, 30, 40, 50, 60, 90 and 100. No two are equal,
  // so the expected order has no ties.
  const Names byQty = {"r4", "r6", "r8", "r1", "r7", "r3", "r10"};
  EXPECT_EQ(ReadForward(*c), byQty);
  EXPECT_EQ(ReadBackward(*c), Names(byQty.rbegin(), byQty.rend()));
  c->SetToRecNo(5);
  EXPECT_EQ(NameOf(c->CurrentRecord()), "r7");
  EXPECT_EQ(c->GetRecNo(), 5);
  // The rank depends on the order in use, the physical number does not: r7 is fifth by quantity
  // but is still record 7 in the file.
  EXPECT_EQ(c->GetCurrentRecordNumber(), 7);
  c->SetToRecNo(0);
  EXPECT_TRUE(c->AtBeginning());
  c->SetToRecNo(8);
  EXPECT_TRUE(c->AtEnd());
  // Switching order keeps the record.
  c->SetToRecNo(2);
  // The rank is worked out anew for each order while the record stays: r6 is second by quantity,
  // but fourth in record order after r1, r3 and r4. Going back to the index below gives rank 2
  // again.
  c->SetIndexNumber(kNaturalOrder);
  EXPECT_EQ(NameOf(c->CurrentRecord()), "r6");
  EXPECT_EQ(c->GetRecNo(), 4);
  c->SetIndexName("");
  EXPECT_EQ(NameOf(c->CurrentRecord()), "r6");
  EXPECT_EQ(c->GetRecNo(), 2);
  EXPECT_EQ(EngineCodeOf([&] { c->SetIndexName("NoSuch"); }), KORVAX_INVALIDINDEXNAME);
}

TEST_F(CursorNavigationTest, ManyRecordsAcrossLeavesInBothOrders) {
  // Enough keys for several leaves and a node level in both indexes.
  std::vector<std::pair<std::string, int>> rows;
  // 7919 and 1500 have no common factor, so the 1500 quantities are the values 0 to 1499, each
  // once and well mixed. The index scan below can therefore demand strictly rising quantities.
  for (int i = 1; i <= 1500; ++i) rows.emplace_back("n" + std::to_string(i), (i * 7919) % 1500);
  std::vector<std::int32_t> deleted;
  // Records 3, 14, 25 and so on up to 1499 are deleted, 137 in all, which leaves 1363 live ones.
  for (int i = 3; i <= 1500; i += 11) deleted.push_back(i);
  MakeCursorTable("Big", rows, deleted);
  for (bool natural : {true, false}) {
    SCOPED_TRACE(natural);
    auto c = OpenCursor("Big", natural);
    const std::int32_t live = 1500 - static_cast<std::int32_t>(deleted.size());
    EXPECT_EQ(c->GetRecordCount(), live);
    std::vector<std::uint8_t> b(c->RecordBufferSize());
    std::int32_t count = 0;
    // Starts below the smallest quantity, which is 0 for record 1500, a live record, so that the
    // first strict comparison holds.
    std::int32_t lastQty = -1;
    std::int32_t lastNumber = 0;
    while (c->GetNextRecord(b.data()) == 0) {
      ++count;
      EXPECT_EQ(c->GetRecNo(), count);
      const std::int32_t n = c->GetCurrentRecordNumber();
      // Deleted numbers all leave remainder 0 here, so this catches a deleted record that is
      // delivered even if the total count happens to be right.
      EXPECT_NE((n - 3) % 11, 0) << "deleted record " << n;
      if (natural) {
        EXPECT_GT(n, lastNumber);
        lastNumber = n;
      } else {
        EXPECT_GT(QtyOf(b.data()), lastQty);
        lastQty = QtyOf(b.data());
      }
    }
    EXPECT_EQ(count, live);
    c->SetToRecNo(live / 2);
    EXPECT_EQ(c->GetRecNo(), live / 2);
    std::int32_t back = 0;
    while (c->GetPriorRecord(b.data()) == 0) ++back;
    // The cursor stands on record 681 of 1363 and the backward read starts with the one before it,
    // which leaves 680 records to deliver.
    EXPECT_EQ(back, live / 2 - 1);
  }
}

TEST_F(CursorNavigationTest, EmptyTableAndTheEnds) {
  MakeCursorTable("Empty", {});
  for (bool natural : {true, false}) {
    auto c = OpenCursor("Empty", natural);
    // The buffer is filled with a non-zero pattern so that the check below proves the failed read
    // cleared it.
    std::vector<std::uint8_t> b(c->RecordBufferSize(), 0xAB);
    EXPECT_EQ(c->GetNextRecord(b.data()), KORVAX_EOF);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; }));
    EXPECT_EQ(c->GetPriorRecord(b.data()), KORVAX_BOF);
    EXPECT_EQ(c->GetRecNo(), 0);
    EXPECT_EQ(c->GetRecordCount(), 0);
    EXPECT_EQ(c->GetCurrentRecordNumber(), 0);
  }
  MakeCursorTable("Two", {{"a", 1}, {"b", 2}});
  for (bool natural : {true, false}) {
    auto c = OpenCursor("Two", natural);
    std::vector<std::uint8_t> b(c->RecordBufferSize());
    // Last places the cursor behind the last record, not on it, so the first backward read gives
    // b. The forward read that then fails moves it behind b again, and b is delivered a second
    // time.
    c->Last();
    ASSERT_EQ(c->GetPriorRecord(b.data()), 0);
    EXPECT_EQ(NameOf(b.data()), "b");
    ASSERT_EQ(c->GetNextRecord(b.data()), KORVAX_EOF);
    EXPECT_TRUE(c->AtEnd());
    ASSERT_EQ(c->GetPriorRecord(b.data()), 0);
    EXPECT_EQ(NameOf(b.data()), "b");
    c->First();
    ASSERT_EQ(c->GetNextRecord(b.data()), 0);
    EXPECT_EQ(NameOf(b.data()), "a");
    // The count goes both ways: it asks for five records and comes back as the number read. The
    // block read reports the end of the table even though it delivered two records, so a caller
    // must look at the count as well as the code.
    std::int32_t n = 5;
    std::vector<std::uint8_t> block(5 * c->RecordBufferSize());
    c->First();
    EXPECT_EQ(c->ReadRecordBlock(n, block.data()), KORVAX_EOF);
    EXPECT_EQ(n, 2);
  }
}

class CursorOpenTest : public CursorTest {};

TEST_F(CursorOpenTest, OptionsOnlyWhileClosed) {
  MakeCursorTable("Opt", {{"a", 1}});
  auto c = OpenCursor("Opt");
  c->Open();  // already open: nothing
  EXPECT_TRUE(c->IsOpen());
  const std::vector<std::function<void()>> setters = {
      [&] { c->SetTableName("Other"); }, [&] { c->SetExclusive(true); },
      [&] { c->SetSharedExclusive(true); }, [&] { c->SetReadOnly(true); },
      [&] { c->SetInMemory(true); },      [&] { c->SetSourceOpen(false); },
      [&] { c->SetKeepOpen(true); }};
  // A refused setter must also leave its old value in place, which the next two checks show for
  // the table name and the exclusive flag.
  for (const auto& set : setters) EXPECT_EQ(EngineCodeOf(set), KORVAX_TABLEOPEN);
  EXPECT_EQ(c->TableName(), "Opt");
  EXPECT_FALSE(c->Exclusive());
  c->Close();
  // Closing a closed cursor, or one that was never opened, does nothing and raises no error.
  c->Close();
  TDataCursor never(*dir);
  never.Close();
  EXPECT_FALSE(never.IsOpen());
  // The extension is dropped from the name, so a table can be named by its data file.
  never.SetTableName("Opt.DAT");
  EXPECT_EQ(never.TableName(), "Opt");
}

TEST_F(CursorOpenTest, ExclusiveUseConflictsAndMissingTables) {
  MakeCursorTable("Ex", {{"a", 1}});
  // This cursor has to stay open during the exclusive attempt, since it is what causes the
  // conflict.
  auto shared = OpenCursor("Ex");
  TDataCursor exclusive(*dir);
  exclusive.SetTableName("Ex");
  exclusive.SetExclusive(true);
  EXPECT_EQ(EngineCodeOf([&] { exclusive.Open(); }), KORVAX_OSEACCES);
  EXPECT_FALSE(exclusive.IsOpen());
  TDataCursor missing(*dir);
  missing.SetTableName("NoSuchTable");
  EXPECT_EQ(EngineCodeOf([&] { missing.Open(); }), KORVAX_OSENOENT);
  EXPECT_FALSE(missing.IsOpen());
}

// Password call-back with prepared answers. Each call hands the next answer to the session and
// returns true to have the open tried again; once the answers are used up it returns false, which
// ends the asking.
struct PasswordScript {
  TDataSession* session = nullptr;
  std::vector<std::string> answers;  // each call adds the next one ("" adds none)
  int calls = 0;
  static bool Ask(void* data, TDataCursor&) {
    auto* s = static_cast<PasswordScript*>(data);
    // A call past the last answer is not counted, so the counter holds the answers used and not
    // the number of times the cursor asked.
    if (s->calls >= static_cast<int>(s->answers.size())) return false;
    const std::string a = s->answers[s->calls++];
    if (!a.empty()) s->session->AddPassword(a);
    return true;
  }
};

TEST_F(CursorOpenTest, EncryptedTableAsksForItsPassword) {
  TTableDefinition def = SmallTableDefinition();
  def.Header.Encrypted = true;
  def.Header.Password = "secret";
  TDataTable* t = nullptr;
  ASSERT_EQ(dir->CreateTable("Enc", t, false, false, def), 0);
  t->FlushChanges(false, true, true, true, false);
  ASSERT_EQ(dir->CloseTable(t, false, false, false), 0);

  struct Case {
    const char* what;
    std::vector<std::string> answers;
    bool opens;
    int calls;
  };
  for (const Case& k : {Case{"no call-back", {}, false, 0},
                        Case{"true without a password", {""}, false, 1},
                        Case{"wrong, then right", {"wrong", "secret"}, true, 2},
                        Case{"right at once", {"secret"}, true, 1}}) {
    SCOPED_TRACE(k.what);
    // Passwords stay with the session. Without this, the right one from an earlier case would open
    // the table in the next case without a question.
    session->RemoveAllPasswords();
    PasswordScript script{session.get(), k.answers};
    TDataCursor c(*dir);
    c.SetTableName("Enc");
    if (!k.answers.empty()) c.SetPasswordCallback(&PasswordScript::Ask, &script);
    const int code = EngineCodeOf([&] { c.Open(); });
    EXPECT_EQ(code, k.opens ? 0 : KORVAX_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(c.IsOpen(), k.opens);
    EXPECT_EQ(script.calls, k.calls);
  }
}

TEST_F(CursorOpenTest, MissingIndexFileIsRecoveredInNaturalOrder) {
  MakeCursorTable("Rec", kRows, kDeleted, /*withBlob=*/true);
  // Only the index file is removed; the data and blob files stay, so the records can still be read
  // in record order.
  ASSERT_TRUE(std::filesystem::remove(PathOf("Rec.IDX")));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto c = OpenCursor("Rec", /*natural=*/false);
    // The lost index file does not make the open fail: it is left as the last error while the
    // cursor opens in natural order, although index order was asked for. The second round opens
    // the table once more and expects the same records.
    if (round == 0) {
      EXPECT_EQ(GetLastErrorCode(), KORVAX_OSENOENT);
    }
    EXPECT_TRUE(c->IsNaturalOrder());
    EXPECT_EQ(c->GetRecordCount(), 7);
    EXPECT_EQ(ReadForward(*c), (Names{"r1", "r3", "r4", "r6", "r7", "r8", "r10"}));
  }
}

TEST_F(CursorOpenTest, UnknownLanguageFallsBackToByteOrderWithAWarning) {
  TTableDefinition def = SmallTableDefinition();
  def.Header.LanguageId = 0x3FF0;
  TDataTable* t = nullptr;
  ASSERT_EQ(dir->CreateTable("Lang", t, false, false, def), 0);
  t->FlushChanges(false, true, true, true, false);
  ASSERT_EQ(dir->CloseTable(t, false, false, false), 0);
  // Clears what earlier calls left behind, so that the code checked next comes from this open.
  ClearLastErrorContext();
  auto c = OpenCursor("Lang", false);
  EXPECT_EQ(GetLastErrorCode(), KORVAX_CANNOTLOADLDDRV);
  EXPECT_EQ(c->LocaleId(), 0);
  TableWriter w(*c);
  // Appended out of order, so that reading them back as q1, q2, q3 shows the index still sorts
  // without the language.
  for (int q : {3, 1, 2}) w.Append(SmallRecord(c->RecordBufferSize(), "q" + std::to_string(q), q));
  c->First();
  EXPECT_EQ(ReadForward(*c), (Names{"q1", "q2", "q3"}));
}

// A data file that ends inside its field definitions is a damaged header,
// not a failed read: wherever the cut falls.
TEST_F(CursorOpenTest, DefinitionsCutShortAreCorruption) {
  MakeCursorTable("Cut", {{"a", 1}, {"b", 2}});
  const std::vector<std::uint8_t> whole = ReadRaw("Cut.DAT");
  const std::size_t definitionsEnd = kDataHeaderSize + 2 * kFieldDefinitionSize;
  ASSERT_GT(whole.size(), definitionsEnd);
  // The three cuts leave no field definition at all, exactly one of the two, and both but for the
  // last byte.
  for (const std::size_t cut : {std::size_t{kDataHeaderSize}, std::size_t{kDataHeaderSize} + kFieldDefinitionSize,
                                definitionsEnd - 1}) {
    SCOPED_TRACE(cut);
    WriteRaw("Cut.DAT", std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_EQ(EngineCodeOf([&] { OpenCursor("Cut", true); }), KORVAX_HEADERCORRUPT);
  }
  // With the saved bytes written back the table opens and shows both records, so the failed opens
  // left nothing behind that stops a later one.
  WriteRaw("Cut.DAT", whole);
  EXPECT_EQ(ReadForward(*OpenCursor("Cut", true)).size(), 2u);
}

TEST_F(CursorOpenTest, DamagedIndexChainsAreCorruptionNotHangs) {
  std::vector<std::pair<std::string, int>> rows;
  for (int i = 1; i <= 800; ++i) rows.emplace_back("x", i);
  MakeCursorTable("Cyc", rows);
  // Every leaf chain of the file made into a ring: the last leaf of each
  // chain leads back to the first.
  std::vector<std::uint8_t> raw = ReadRaw("Cyc.IDX");
  const std::size_t pages = raw.size() / kIndexPageSize;
  const auto next = [&](std::size_t p) { return GetU32(raw, p * kIndexPageSize + 7); };
  const auto prior = [&](std::size_t p) { return GetU32(raw, p * kIndexPageSize + 3); };
  const auto leaf = [&](std::size_t p) {
    const std::uint8_t type = raw[p * kIndexPageSize];
    return type == ptLeaf || type == ptRootLeaf;
  };
  int rings = 0;
  // Page 0 is left out because a link of 0 means there is no neighbour.
  for (std::size_t p = 1; p < pages; ++p) {
    // Picks the head of each chain with at least two leaves. A leaf that stands alone has no
    // successor and is left as it is.
    if (!leaf(p) || prior(p) != 0 || next(p) == 0) continue;
    std::size_t tail = p;
    while (next(tail) != 0) tail = next(tail);
    // Only the forward link of the tail changes. The head keeps its prior link of 0, so the ring
    // can be noticed only by a walk that checks more than the end of the chain.
    PutU32(raw, tail * kIndexPageSize + 7, static_cast<std::uint32_t>(p));
    ++rings;
  }
  // Without a damaged chain the rest of the test would prove nothing.
  ASSERT_GT(rings, 0);
  WriteRaw("Cyc.IDX", raw);
  auto c = OpenCursor("Cyc", false);
  std::vector<std::uint8_t> b(c->RecordBufferSize());
  const int code = EngineCodeOf([&] {
    // The bound is far above the 800 records, so a scan that goes round the ring unnoticed ends
    // with a failed check instead of running forever.
    for (int i = 0; i < 100000; ++i) c->GetNextRecord(b.data());
  });
  EXPECT_EQ(code, KORVAX_INDEXCORRUPT);
}

// A deleted record whose key in the deleted-slot index turned live by one
// damaged byte: the index and the data file's slots disagree on how many
// records there are, which is the file error, not a record back from the
// dead in every scan.
TEST_F(CursorOpenTest, ADeletedSlotKeyTurnedLiveIsCorruption) {
  std::vector<std::pair<std::string, int>> rows;
  for (int i = 1; i <= 541; ++i) rows.emplace_back("d" + std::to_string(i), i);
  MakeCursorTable("Dmg", rows, {300});
  {
    auto c = OpenCursor("Dmg");
    EXPECT_EQ(ReadForward(*c).size(), 540u);
  }
  // The deleted key of record 300: its status byte, then the record id.
  const std::uint8_t deletedKey[] = {kRecordDeleted, 0x80, 0x00, 0x01, 0x2C};
  std::vector<std::uint8_t> raw = ReadRaw("Dmg.IDX");
  const auto at = std::search(raw.begin(), raw.end(), std::begin(deletedKey), std::end(deletedKey));
  ASSERT_NE(at, raw.end());
  // The pattern must occur only once, or the byte changed below might belong to something other
  // than the key of record 300.
  ASSERT_EQ(std::search(at + 1, raw.end(), std::begin(deletedKey), std::end(deletedKey)), raw.end());
  *at = kRecordLive;
  WriteRaw("Dmg.IDX", raw);
  for (const bool natural : {true, false}) {
    SCOPED_TRACE(natural ? "natural order" : "index order");
    // The open is inside the call as well, so the error counts whether it is raised on opening or
    // while reading.
    const int code = EngineCodeOf([&] {
      auto c = OpenCursor("Dmg", natural);
      EXPECT_EQ(ReadForward(*c).size(), 540u);
    });
    // Index order takes its records from the quantity index, whose keys were not touched, so it
    // still reads 540 records without an error.
    EXPECT_EQ(code, natural ? KORVAX_HEADERCORRUPT : 0);
  }
}

class CursorChangeTest : public CursorTest {};

TEST_F(CursorChangeTest, CursorsOfOneProcessSeeEachOthersChanges) {
  for (bool natural : {true, false}) {
    SCOPED_TRACE(natural);
    // Each order gets a table of its own, because the changes made in the first round would spoil
    // the expected names of the second.
    const std::string name = natural ? "ChgN" : "ChgI";
    MakeCursorTable(name, {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
    auto reader = OpenCursor(name, natural);
    auto writer = OpenCursor(name);
    TableWriter w(*writer);
    std::vector<std::uint8_t> b(reader->RecordBufferSize());
    ASSERT_EQ(reader->GetNextRecord(b.data()), 0);
    EXPECT_EQ(NameOf(b.data()), "a");
    // The record after the reader's goes, one is added at the end.
    w.Append(SmallRecord(writer->RecordBufferSize(), "e", 5));
    w.Delete(2);
    EXPECT_EQ(ReadForward(*reader), (Names{"c", "d", "e"}));
    EXPECT_EQ(reader->GetRecordCount(), 4);
    // A deleted slot is used again by the next append: in front of the
    // reader in natural order, behind it in index order.  From after the
    // end, backwards, every record comes once.
    w.Append(SmallRecord(writer->RecordBufferSize(), "f", 6));
    EXPECT_EQ(ReadBackward(*reader),
              natural ? (Names{"e", "d", "c", "f", "a"}) : (Names{"f", "e", "d", "c", "a"}));
    // Before the first record, a record deleted in front of the reader's
    // is not delivered and the rest come once.
    w.Delete(1);
    EXPECT_EQ(ReadForward(*reader), natural ? (Names{"f", "c", "d", "e"}) : (Names{"c", "d", "e", "f"}));
  }
}

TEST_F(CursorChangeTest, RefreshOnAnUnchangedTableKeepsTheRecord) {
  MakeCursorTable("Ref", {{"a", 1}, {"b", 2}, {"c", 3}});
  for (bool natural : {true, false}) {
    auto c = OpenCursor("Ref", natural);
    c->SetToRecNo(2);
    c->Refresh();
    EXPECT_EQ(NameOf(c->CurrentRecord()), "b");
    EXPECT_EQ(c->GetRecNo(), 2);
    // The copy takes over the record and the order as well as the table, so its forward read goes
    // on after b and gives only c.
    auto copy = c->Clone();
    EXPECT_EQ(NameOf(copy->CurrentRecord()), "b");
    EXPECT_EQ(copy->IsNaturalOrder(), natural);
    EXPECT_EQ(ReadForward(*copy), (Names{"c"}));
  }
}

TEST_F(CursorChangeTest, ExclusiveCursorsCompareNoCounters) {
  MakeCursorTable("Exc", {{"a", 1}});
  TDataCursor c(*dir);
  c.SetTableName("Exc");
  c.SetExclusive(true);
  c.Open();
  // Marks the header as changed and writes it out, which is what a cursor sharing the table would
  // notice. An exclusive cursor has no other writer to look for and must report no change.
  c.Table()->DataFile().MarkHeaderChanged();
  c.Table()->FlushChanges(false, true, true, true, false);
  EXPECT_FALSE(c.TableChanged());
  EXPECT_FALSE(c.SynchronizeTable());
}

TEST(CursorServicesTest, InstalledForEveryCursor) {
  InstallCursorServices();
  TCursorServices* services = CursorServices();
  ASSERT_NE(services, nullptr);
  // A second installation must keep the first object, since pointers to it may already be held.
  InstallCursorServices();
  EXPECT_EQ(CursorServices(), services);
}

class CursorServicesOnTableTest : public CursorTest {};

TEST_F(CursorServicesOnTableTest, CountsAndLastAutoIncrementValue) {
  MakeCursorTable("Srv", {{"a", 1}, {"b", 2}, {"c", 3}}, {2});
  auto c = OpenCursor("Srv");
  TCursorServices* s = CursorServices();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->AsCursor(c.get()), c.get());
  EXPECT_EQ(s->GetRecordCount(*c), 2);
  // The last record id is 3 while the count is 2: deleting record 2 lowers the count but not the
  // highest number.
  EXPECT_EQ(s->GetLastRecordId(*c), 3);
  // Text and pattern are passed with their lengths, and case is ignored: "cat" is found in "the
  // Cat" and counted twice in "cat Cat dog".
  EXPECT_TRUE(s->TextSearch(*c, 1, "cat", 3, "the Cat", 7));
  EXPECT_FALSE(s->TextSearch(*c, 1, "dog", 3, "the Cat", 7));
  EXPECT_EQ(s->TextOccurs(*c, 1, "cat", 3, "cat Cat dog", 11), 2);
  c->Close();
  // A closed cursor gives an error and not a count of 0, so a caller can't take it for an empty
  // table.
  EXPECT_EQ(EngineCodeOf([&] { s->GetRecordCount(*c); }), KORVAX_NOCURRREC);
}

}  // namespace
}  // namespace korvax::testing
