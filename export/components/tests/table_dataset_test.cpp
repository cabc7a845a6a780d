// The table component as a dataset over real tables: field definitions and
// types, reading every row with the values a bare cursor gives, navigation,
// record numbers, bookmarks, index orders, block reads, field-write checks
// and table maintenance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "classlib/db_errors.h"
#include "components/korvax_cursor_calls.h"
#include "components/korvax_field_map.h"
#include "components/korvax_table.h"
#include "dataset_support.h"

namespace korvax::components::testing {
namespace {

using classlib::TField;
using classlib::TFieldType;

// Fixture for table components on the shared Data table. Where values matter, a test walks the
// component and a bare engine cursor side by side and takes the cursor's bytes as the reference.
class TableDataSetTest : public DataSetTest {
 protected:
  // Gives the ids in whatever order the table now has, which is how the index tests see an order.
  // It leaves the table at its end.
  static std::vector<std::int32_t> Ids(TKORVAXTable& t) {
    std::vector<std::int32_t> ids;
    t.First();
    while (!t.Eof()) {
      ids.push_back(t.FieldByName("Id")->AsInteger());
      t.Next();
    }
    return ids;
  }
};

// Uses no fixture: the mapping works on type numbers alone and needs neither session nor table.
TEST(FieldMapTest, EngineTypesMapBothWays) {
  using namespace classlib;
  struct Case {
    std::uint8_t type, sub;
    TFieldType field;
  };
  // The subtype decides within one type: 3/22 is a memo and 3/24 a formatted memo, while 3/0 and
  // 3/23 are plain blobs. Numbers without a counterpart, such as 200, give ftUnknown.
  const Case cases[] = {
      {0, 0, ftUnknown},   {1, 0, ftString},     {1, 31, ftFixedChar}, {2, 0, ftDate},
      {3, 0, ftBlob},      {3, 22, ftMemo},      {3, 23, ftBlob},      {3, 24, ftFmtMemo},
      {3, 26, ftGraphic},  {3, 28, ftTypedBinary}, {4, 0, ftBoolean},  {5, 0, ftSmallint},
      {6, 0, ftInteger},   {6, 29, ftAutoInc},   {7, 0, ftFloat},      {7, 21, ftCurrency},
      {8, 0, ftBCD},       {9, 0, ftBytes},      {10, 0, ftTime},      {11, 0, ftDateTime},
      {12, 0, ftWord},     {13, 0, ftInteger},   {14, 0, ftUnknown},   {15, 0, ftVarBytes},
      {16, 0, ftUnknown},  {17, 0, ftUnknown},   {18, 0, ftLargeint},  {19, 0, ftLargeint},
      {20, 0, ftADT},      {23, 0, ftDataSet},   {24, 0, ftUnknown},   {200, 0, ftUnknown},
  };
  // The casts to int make a failure print numbers; a std::uint8_t would be printed as a character.
  for (const Case& c : cases) EXPECT_EQ(EngineToFieldType(c.type, c.sub), c.field) << int(c.type) << "/" << int(c.sub);
  struct Back {
    TFieldType field;
    std::uint8_t type, sub;
  };
  // The way back is not an exact inverse, because several types share one partner: 18 and 19 both
  // read as ftLargeint, which goes back as 18, and ftGuid goes back as 1/0, which reads as
  // ftString.
  const Back back[] = {{ftCurrency, 7, 21}, {ftAutoInc, 6, 29}, {ftMemo, 3, 22}, {ftFixedChar, 1, 31},
                       {ftWideString, 1, 32}, {ftGuid, 1, 0}, {ftCursor, 17, 0}, {ftOraClob, 3, 0},
                       {ftVariant, 0, 0}, {ftFMTBcd, 0, 0}, {ftLargeint, 18, 0}, {ftWord, 12, 0}};
  for (const Back& b : back) {
    const TEngineType e = FieldToEngineType(b.field);
    EXPECT_EQ(e.Type, b.type) << int(b.field);
    EXPECT_EQ(e.SubType, b.sub) << int(b.field);
  }
}

TEST_F(TableDataSetTest, FieldDefinitionsFollowTheEngineDefinitions) {
  MakeDataTable();
  auto t = OpenTable();
  // The ten-byte field has no class-library type and shows no field.
  struct Want {
    const char* name;
    TFieldType type;
    std::int32_t size;
  };
  using namespace classlib;
  // The size is 0 for types of fixed width. Strings and byte fields give their length, and Amount
  // gives 2.
  const Want want[] = {{"Id", ftInteger, 0},   {"Name", ftString, 20},   {"Born", ftDate, 0},
                       {"Notes", ftMemo, 0},   {"Flag", ftBoolean, 0},   {"Small", ftSmallint, 0},
                       {"Ratio", ftFloat, 0},  {"Price", ftCurrency, 0}, {"Amount", ftBCD, 2},
                       {"Raw", ftBytes, 6},    {"At", ftTime, 0},        {"Stamp", ftDateTime, 0},
                       {"Count", ftWord, 0},   {"Big", ftInteger, 0},    {"Var", ftVarBytes, 5},
                       {"Huge", ftLargeint, 0}, {"Code", ftFixedChar, 4}};
  // Fatal on purpose, since the loop below indexes the definitions up to this count.
  ASSERT_EQ(t->FieldDefs().Count(), static_cast<int>(std::size(want)));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const TFieldDef& d = t->FieldDefs()[static_cast<int>(i)];
    EXPECT_EQ(d.Name, want[i].name);
    EXPECT_EQ(d.DataType, want[i].type) << d.Name;
    EXPECT_EQ(d.Size, want[i].size) << d.Name;
  }
  EXPECT_EQ(t->FieldDefs()[t->FieldDefs().IndexOf("Amount")].Precision, 32);
  // FieldNo is the engine's number and not the position in the shown list. The two can differ
  // because Ten has an engine field but no shown one.
  EXPECT_EQ(t->FieldByName("Var")->FieldNo(), fVar);
  EXPECT_EQ(t->FindField("Ten"), nullptr);
}

TEST_F(TableDataSetTest, ReadsEveryRowWithTheCursorsValues) {
  MakeDataTable();
  // Two of twelve rows are deleted, so both readers must skip the same records and arrive at 10.
  FillDataTable(Rows(12), {3, 7});
  auto t = OpenTable();
  auto c = OpenCursor();
  std::vector<std::uint8_t> record(c->RecordBufferSize());
  int rows = 0;
  t->First();
  while (!t->Eof()) {
    // The cursor begins before the first record and the table on it, so moving the cursor here and
    // the table at the end of the loop keeps them on the same row.
    ASSERT_EQ(c->GetNextRecord(record.data()), 0);
    ++rows;
    for (int i = 0; i < t->FieldCount(); ++i) {
      TField* f = t->Fields()[i];
      // Blob fields are left out of this byte comparison.
      if (f->IsBlob()) continue;
      // The spare byte and the zero filling make untouched bytes equal, so the complete vectors
      // can be compared.
      std::vector<std::uint8_t> mine(static_cast<std::size_t>(f->DataSize()) + 1, 0);
      std::vector<std::uint8_t> theirs(mine.size(), 0);
      bool blank = true;
      c->GetField(static_cast<std::uint16_t>(f->FieldNo()), record.data(), theirs.data(), blank);
      EXPECT_EQ(f->GetData(mine.data()), !blank) << f->FieldName() << " row " << rows;
      if (!blank) {
        EXPECT_EQ(mine, theirs) << f->FieldName() << " row " << rows;
      }
    }
    t->Next();
  }
  // The cursor must run out at the same moment; otherwise the table would have ended early and the
  // loop would not have noticed.
  EXPECT_EQ(c->GetNextRecord(record.data()), KORVAX_EOF);
  EXPECT_EQ(rows, 10);
  EXPECT_EQ(t->RecordCount(), 10);
}

// A dataset reads its fields where the table it shows now keeps them, also
// after it showed another table, and an auto-increment field (its value in
// the record id, never blank) as the cursor reads it, browsing and editing.
TEST_F(TableDataSetTest, ReopenedOnAnotherLayoutReadsItsFieldsAsTheCursor) {
  MakeDataTable();
  FillDataTable(Rows(3));
  TTableDefinition def;
  def.Fields = {Field(1, "Qty", korvax::ftInteger), Field(2, "Seq", korvax::ftInteger, 0, fstAutoInc),
                Field(3, "Label", korvax::ftString, 6)};
  // The definitions name the fields but not their places; the record has to be laid out before the
  // table is created from it.
  LayoutRecord(def.Fields.data(), static_cast<int>(def.Fields.size()), "Counted", "Db");
  def.Indexes.push_back(ZeroIndexDescriptor());
  TDataTable* created = nullptr;
  ASSERT_EQ(db->Handle()->CreateTable("Counted", created, false, false, def), 0);
  created->FlushChanges(false, true, true, true, false);
  // CreateTable gives back an open table. It is flushed and closed so that the cursors below open
  // the stored one.
  ASSERT_EQ(db->Handle()->CloseTable(created, false, false, false), 0);
  {
    auto c = OpenCursor("Counted");
    std::vector<std::uint8_t> b(c->RecordBufferSize());
    // The rows get quantities 10, 20, 30 and 40, except that row 2 is left without one to have a
    // blank in the new layout. Seq is not written at all, because its value comes from the record
    // id.
    for (std::int32_t i = 1; i <= 4; ++i) {
      c->InitRecord(b.data());
      const std::int32_t qty = i * 10;
      if (i != 2) c->PutField(1, b.data(), &qty, false, false);
      c->PutField(3, b.data(), ("L" + std::to_string(i)).c_str(), false, false);
      c->AppendRecord(b.data(), false);
    }
  }
  // Another table is shown first, so that field positions remembered from its layout would give
  // wrong values after the switch.
  auto t = OpenTable();
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "Row 1");
  t->Close();
  t->SetTableName("Counted");
  t->Open();
  auto c = OpenCursor("Counted");
  std::vector<std::uint8_t> record(c->RecordBufferSize());
  std::vector<std::int32_t> seqs;
  for (t->First(); !t->Eof(); t->Next()) {
    ASSERT_EQ(c->GetNextRecord(record.data()), 0);
    for (int i = 0; i < t->FieldCount(); ++i) {
      TField* f = t->Fields()[i];
      std::vector<std::uint8_t> mine(static_cast<std::size_t>(f->DataSize()) + 1, 0);
      std::vector<std::uint8_t> theirs(mine.size(), 0);
      bool blank = true;
      c->GetField(static_cast<std::uint16_t>(f->FieldNo()), record.data(), theirs.data(), blank);
      // For Seq this also checks that the table, like the cursor, finds a value although none was
      // ever put there.
      EXPECT_EQ(f->GetData(mine.data()), !blank) << f->FieldName() << " row " << seqs.size() + 1;
      if (!blank) {
        EXPECT_EQ(mine, theirs) << f->FieldName() << " row " << seqs.size() + 1;
      }
    }
    EXPECT_FALSE(t->FieldByName("Seq")->IsNull());
    seqs.push_back(t->FieldByName("Seq")->AsInteger());
  }
  ASSERT_EQ(seqs.size(), 4u);
  // Sorted alone would accept four equal numbers; the second condition rules that out.
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()) && seqs.front() < seqs.back());
  t->First();
  EXPECT_EQ(t->FieldByName("Label")->AsString(), "L1");
  t->Edit();
  // While editing, fields are read from the edit buffer: the cleared quantity is null at once, and
  // Seq still comes from the record id.
  t->FieldByName("Qty")->Clear();
  t->FieldByName("Label")->SetAsString("E1");
  EXPECT_TRUE(t->FieldByName("Qty")->IsNull());
  EXPECT_EQ(t->FieldByName("Label")->AsString(), "E1");
  EXPECT_EQ(t->FieldByName("Seq")->AsInteger(), seqs.front());
  // Cancel drops the buffer, so the stored 10 and L1 show again.
  t->Cancel();
  EXPECT_EQ(t->FieldByName("Qty")->AsInteger(), 10);
  EXPECT_EQ(t->FieldByName("Label")->AsString(), "L1");
  t->Next();
  // Row 2 is the one that was written without a quantity.
  EXPECT_TRUE(t->FieldByName("Qty")->IsNull());
}

TEST_F(TableDataSetTest, ValuesReadAsTheClassLibrarysKinds) {
  MakeDataTable();
  FillDataTable(Rows(8));
  auto t = OpenTable();
  t->First();
  // From row 1, four steps lead to row 5.
  t->MoveBy(4);  // row 5
  EXPECT_EQ(t->FieldByName("Name")->AsString(), kChinese);
  EXPECT_EQ(t->FieldByName("Small")->AsInteger(), -5);
  EXPECT_DOUBLE_EQ(t->FieldByName("Ratio")->AsFloat(), 1.25);
  // The amount is an integer with four decimals: 5 * 12300 = 61500 stands for 6.15.
  EXPECT_EQ(t->FieldByName("Amount")->AsCurrencyScaled(), 5 * 12300);
  // 60005 is above 32767, the largest signed 16-bit value, so a word read as signed would come out
  // negative.
  EXPECT_EQ(t->FieldByName("Count")->AsInteger(), 60005);
  // This needs more than 32 bits and would lose its upper part if read through a plain integer.
  EXPECT_EQ(t->FieldByName("Huge")->AsLargeInt(), (std::int64_t{1} << 40) + 5);
  // The field is four characters wide, and the text comes back without padding.
  EXPECT_EQ(t->FieldByName("Code")->AsString(), "AB");
  EXPECT_TRUE(t->FieldByName("Flag")->AsBoolean());
  t->Next();  // row 6: no name
  EXPECT_TRUE(t->FieldByName("Name")->IsNull());
  EXPECT_FALSE(t->FieldByName("Small")->IsNull());
  t->MoveBy(2);  // row 8: all NULL but the id
  for (const char* n : {"Born", "Flag", "Small", "Ratio", "Price", "Amount", "Raw", "At", "Stamp", "Count", "Big",
                        "Var", "Huge", "Code"})
    EXPECT_TRUE(t->FieldByName(n)->IsNull()) << n;
}

TEST_F(TableDataSetTest, NavigationRecordNumbersAndEnds) {
  MakeDataTable();
  FillDataTable(Rows(6), {2});
  auto t = OpenTable();
  EXPECT_EQ(Ids(*t), (std::vector<std::int32_t>{1, 3, 4, 5, 6}));
  t->Last();
  // Last sets the end mark at once while the table still stands on the last record; a further Next
  // changes neither.
  EXPECT_TRUE(t->Eof());
  EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 6);
  t->Next();
  EXPECT_TRUE(t->Eof());
  EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 6);
  std::vector<std::int32_t> back;
  // Bof becomes true when Prior finds nothing before the first record, not on arriving there, so
  // id 1 is still collected.
  while (!t->Bof()) {
    back.push_back(t->FieldByName("Id")->AsInteger());
    t->Prior();
  }
  EXPECT_EQ(back, (std::vector<std::int32_t>{6, 5, 4, 3, 1}));
  t->First();
  EXPECT_EQ(t->RecNo(), 1);
  // Record numbers count the rows that are left: with ids 1, 3, 4, 5, 6 the fourth is id 5.
  t->SetRecNo(4);
  EXPECT_EQ(t->RecNo(), 4);
  EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 5);
}

TEST_F(TableDataSetTest, DisplayLabelsFromTheEngineDescriptions) {
  MakeDataTable();
  auto t = OpenTable();
  EXPECT_EQ(t->FieldByName("Name")->DisplayName(), "Name");
  // The setting works on the table that is already open. Id has no description and keeps its field
  // name.
  t->SetAutoDisplayLabels(true);
  EXPECT_EQ(t->FieldByName("Name")->DisplayName(), "Full name");
  EXPECT_EQ(t->FieldByName("Id")->DisplayName(), "Id");
  t->Close();
  // The fields are bound again on opening, so the labels have to be applied again too.
  t->Open();
  EXPECT_EQ(t->FieldByName("Name")->DisplayName(), "Full name");
}

TEST_F(TableDataSetTest, EmptyTableOpensEmpty) {
  MakeDataTable();
  auto t = OpenTable();
  EXPECT_TRUE(t->IsEmpty());
  EXPECT_TRUE(t->Eof());
  // An empty table is at both ends at the same time, so loops in either direction do nothing.
  EXPECT_TRUE(t->Bof());
  EXPECT_EQ(t->RecordCount(), 0);
  // Reading without a current record gives null and does not raise.
  EXPECT_TRUE(t->FieldByName("Id")->IsNull());
}

TEST_F(TableDataSetTest, BookmarksCompareAndReturn) {
  MakeDataTable();
  FillDataTable(Rows(6));
  auto t = OpenTable();
  // Bookmarks are taken in name order, so comparing them must follow the index and not the record
  // numbers.
  t->SetIndexName("ByName");
  t->First();
  const classlib::TBookmark first = t->GetBookmark();
  t->MoveBy(3);
  const classlib::TBookmark fourth = t->GetBookmark();
  // The id is remembered because the fourth row by name need not be id 4.
  const std::int32_t fourthId = t->FieldByName("Id")->AsInteger();
  EXPECT_EQ(t->CompareBookmarks(nullptr, nullptr), 0);
  // Null bookmarks have fixed results: two nulls are equal, a null second argument gives -1 and a
  // null first one gives 1.
  EXPECT_EQ(t->CompareBookmarks(first.data(), nullptr), -1);
  EXPECT_EQ(t->CompareBookmarks(nullptr, first.data()), 1);
  EXPECT_LT(t->CompareBookmarks(first.data(), fourth.data()), 0);
  EXPECT_GT(t->CompareBookmarks(fourth.data(), first.data()), 0);
  EXPECT_EQ(t->CompareBookmarks(fourth.data(), fourth.data()), 0);
  t->First();
  t->GotoBookmark(fourth);
  EXPECT_EQ(t->FieldByName("Id")->AsInteger(), fourthId);
  EXPECT_TRUE(t->BookmarkValid(first.data()));
}

TEST_F(TableDataSetTest, BookmarkOfADeletedRecordIsNotFound) {
  MakeDataTable();
  FillDataTable(Rows(5));
  // The deletion below goes through another cursor, so this table is not told that its bookmark
  // has lost its record.
  auto natural = OpenTable();
  natural->MoveBy(2);
  const classlib::TBookmark third = natural->GetBookmark();
  const std::int32_t thirdId = natural->FieldByName("Id")->AsInteger();
  {
    auto c = OpenCursor();
    std::vector<std::uint8_t> record(c->RecordBufferSize());
    while (c->GetNextRecord(record.data()) == 0) {
      std::int32_t id = 0;
      bool blank = true;
      c->GetField(fId, record.data(), &id, blank);
      // Stops with the cursor standing on the bookmarked row, whose record number the delete then
      // uses.
      if (id == thirdId) break;
    }
    korvax::testing::TableWriter(*c).Delete(c->GetCurrentRecordNumber());
  }
  natural->First();
  // GotoBookmark raises for a lost record while BookmarkValid just answers false, so a caller can
  // ask before it jumps.
  EXPECT_EQ(RaisedMessage([&] { natural->GotoBookmark(third); }), classlib::SRecordNotFound);
  EXPECT_FALSE(natural->BookmarkValid(third.data()));
}

TEST_F(TableDataSetTest, IndexOrdersByNameAndByFields) {
  MakeDataTable();
  // Written in neither order: by id the names run Bea, Abe, Carl, and by name the ids run 2, 1, 3.
  FillDataTable({{3, "Carl", false}, {1, "Bea", false}, {2, "Abe", false}});
  auto t = OpenTable();
  EXPECT_EQ(Ids(*t), (std::vector<std::int32_t>{1, 2, 3}));  // primary
  t->SetIndexName("ByName");
  EXPECT_EQ(Ids(*t), (std::vector<std::int32_t>{2, 1, 3}));
  EXPECT_TRUE(t->FieldByName("Name")->FieldNo() > 0);
  // An index is chosen by its name or by its fields, and setting one clears the other.
  t->SetIndexFieldNames("Id");
  EXPECT_EQ(t->IndexName(), "");
  EXPECT_EQ(t->IndexFieldNames(), "Id");
  EXPECT_EQ(Ids(*t), (std::vector<std::int32_t>{1, 2, 3}));
  // On an open table the index is looked up at once, so fields without an index raise here.
  EXPECT_EQ(RaisedMessage([&] { t->SetIndexFieldNames("Born"); }), "No index for fields 'Born'");
  t->Close();
  // On a closed table the choice is just stored and takes effect at the next Open.
  t->SetIndexFieldNames("Name");
  t->Open();
  EXPECT_EQ(Ids(*t), (std::vector<std::int32_t>{2, 1, 3}));
}

TEST_F(TableDataSetTest, IndexDefinitionsOfTheTable) {
  MakeDataTable();
  TKORVAXTable t(nullptr);
  t.SetDatabaseName("Db");
  t.SetTableName("Data");
  // The table stays closed to the outside: the temporary cursor must be gone afterwards, as the
  // last two checks show.
  t.UpdateIndexDefs();  // through a temporary cursor
  ASSERT_EQ(t.IndexDefs().Count(), 2);
  // The primary index comes first in the list, so position 0 can be relied on for it here.
  EXPECT_EQ(t.IndexDefs()[0].Fields, "Id");
  EXPECT_TRUE(t.IndexDefs()[0].Has(classlib::ixPrimary));
  EXPECT_EQ(t.IndexDefs()[1].Name, "ByName");
  EXPECT_EQ(t.IndexDefs()[1].Fields, "Name");
  EXPECT_FALSE(t.IndexDefs()[1].Has(classlib::ixPrimary));
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(db->DataSetCount(), 0);
}

// Block reading fetches rows in groups, but Next still goes row by row, and a new group is read
// when the old one is used up.
TEST_F(TableDataSetTest, BlockReadsWholeBlocksThenEnds) {
  MakeDataTable();
  FillDataTable(Rows(25));
  auto t = OpenTable();
  t->SetBlockReadSizeValue(10);
  ASSERT_EQ(t->State(), classlib::dsBlockRead);
  std::vector<std::int32_t> ids;
  std::vector<std::int32_t> totals;
  while (!t->Eof()) {
    ids.push_back(t->FieldByName("Id")->AsInteger());
    totals.push_back(t->BlockTotal());
    t->Next();
  }
  ASSERT_EQ(ids.size(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(ids[static_cast<std::size_t>(i)], i + 1);
  // BlockTotal counts the rows fetched so far: 10 during the first block, 20 from the 11th row on,
  // and 25 once the short last block of 5 has been read.
  EXPECT_EQ(totals[0], 10);
  EXPECT_EQ(totals[10], 20);
  EXPECT_EQ(totals[24], 25);
  // Size 0 ends block reading and returns the table to browsing.
  t->SetBlockReadSizeValue(0);
  EXPECT_EQ(t->State(), classlib::dsBrowse);
}

TEST_F(TableDataSetTest, BlockReadSizeIsIgnoredWithSeveralBuffersOrAtTheEnd) {
  MakeDataTable();
  FillDataTable(Rows(4));
  auto t = OpenTable();
  t->SetBufferCount(3);
  // With three buffers the request is passed over without an error, so callers must look at the
  // state to know whether block reading began.
  t->SetBlockReadSizeValue(10);
  EXPECT_EQ(t->State(), classlib::dsBrowse);
  t->SetBufferCount(1);
  // One buffer would allow it, but after Last there is nothing more to read ahead.
  t->Last();
  t->SetBlockReadSizeValue(10);
  EXPECT_EQ(t->State(), classlib::dsBrowse);
}

TEST_F(TableDataSetTest, FieldWritesOutsideEditingAreRefused) {
  MakeDataTable();
  FillDataTable(Rows(2));
  auto t = OpenTable();
  // The table is browsing, so the write is refused before the record changes.
  EXPECT_EQ(RaisedMessage([&] { t->FieldByName("Name")->SetAsString("x"); }), SNotEditingTable);
}

TEST_F(TableDataSetTest, OpeningRefusesAMissingNameAndTellsTheEngineError) {
  MakeDataTable();
  TKORVAXTable t(nullptr);
  t.SetDatabaseName("Db");
  // The missing name is found by the component itself; an unknown table is found by the engine,
  // hence the different exceptions.
  EXPECT_EQ(RaisedMessage([&] { t.Open(); }), SMissingTableName);
  t.SetTableName("Nope");
  EXPECT_THROW(t.Open(), EKORVAXEngineError);
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(db->DataSetCount(), 0);
  // The failed open must give the database back, or the component would go on holding it.
  EXPECT_EQ(t.Database(), nullptr);
}

TEST_F(TableDataSetTest, DatasetRegistersWithItsDatabaseWhileOpen) {
  MakeDataTable();
  auto t = OpenTable();
  EXPECT_EQ(db->DataSetCount(), 1);
  EXPECT_EQ(t->Database(), db.get());
  // The name cannot change while the table is registered with the database it came from.
  EXPECT_EQ(RaisedMessage([&] { t->SetDatabaseName("Other"); }), classlib::SDataSetOpen);
  // The database reaches its datasets through that registration, and each one drops its pointer in
  // the process.
  db->Close();  // closes its datasets
  EXPECT_FALSE(t->Active());
  EXPECT_EQ(t->Database(), nullptr);
}

TEST_F(TableDataSetTest, MakesEmptiesRenamesAndDeletesTables) {
  using namespace classlib;
  TKORVAXTable t(nullptr);
  t.SetDatabaseName("Db");
  t.SetTableName("People");
  t.FieldDefs().Add("Id", ftInteger, 0, true);
  t.FieldDefs().Add("Name", ftString, 30);
  t.FieldDefs().Add("Paid", ftCurrency);
  t.FieldDefs().Add("Notes", ftMemo);
  // The primary index is added second on purpose: when the definitions are read back below, it
  // stands first.
  t.IndexDefs().Add("ByName", "Name", ixCaseInsensitive);
  t.IndexDefs().Add("", "Id", ixPrimary);
  EXPECT_FALSE(t.Exists());
  t.CreateTable();
  EXPECT_TRUE(t.Exists());
  // The definitions made by hand are thrown away, and the index list is marked out of date, so
  // that what follows is read from the table and not from memory.
  t.FieldDefs().Clear();
  t.IndexDefs().SetUpdated(false);
  t.Open();
  ASSERT_EQ(t.FieldDefs().Count(), 4);
  EXPECT_EQ(t.FieldDefs()[1].Size, 30);
  EXPECT_EQ(t.FieldDefs()[2].DataType, ftCurrency);
  EXPECT_EQ(t.FieldDefs()[3].DataType, ftMemo);
  EXPECT_TRUE(t.FieldDefs()[0].Required);
  t.UpdateIndexDefs();
  ASSERT_EQ(t.IndexDefs().Count(), 2);
  EXPECT_TRUE(t.IndexDefs()[0].Has(ixPrimary));
  EXPECT_EQ(t.IndexDefs()[0].Fields, "Id");
  EXPECT_EQ(t.IndexDefs()[1].Name, "ByName");
  EXPECT_TRUE(t.IndexDefs()[1].Has(ixCaseInsensitive));
  t.Close();
  FillDataTable({}, {}, "People");
  t.EmptyTable();
  // Renaming also changes the component's own TableName, so Exists and DeleteTable below act on
  // Folk.
  t.RenameTable("Folk");
  EXPECT_EQ(t.TableName(), "Folk");
  EXPECT_TRUE(t.Exists());
  t.DeleteTable();
  EXPECT_FALSE(t.Exists());
}

TEST_F(TableDataSetTest, CreationRefusesMoreThanTheDescriptorsHold) {
  using namespace classlib;
  struct Case {
    int fields, secondary;
    const char* message;
  };
  // Each case breaks one limit: 1025 fields in the first, and in the second a primary index with
  // 31 secondary ones, 32 in all.
  const Case cases[] = {{1025, 0, STooManyFieldDefs}, {2, 31, STooManyIndexDefs}};
  for (const Case& c : cases) {
    TKORVAXTable t(nullptr);
    t.SetDatabaseName("Db");
    t.SetTableName("Wide");
    for (int i = 0; i < c.fields; ++i) t.FieldDefs().Add("F" + std::to_string(i), ftSmallint);
    t.IndexDefs().Add("", "F0", ixPrimary);
    for (int i = 0; i < c.secondary; ++i) t.IndexDefs().Add("I" + std::to_string(i), "F1", 0);
    EXPECT_EQ(RaisedMessage([&] { t.CreateTable(); }), c.message);
    // The refusal must come before any file is made.
    EXPECT_FALSE(t.Exists());
  }
}

TEST_F(TableDataSetTest, DesignTimeInMemoryTableLivesWhileOpen) {
  using namespace classlib;
  TKORVAXTable t(nullptr);
  // Design mode has to be set before Open: it is what makes opening an in-memory table create it
  // from the field definitions.
  t.SetDesigning(true);
  t.SetDatabaseName("Memory");
  t.SetTableName("Scratch");
  // There is nothing stored to read a layout from, so without definitions the open has to be
  // refused.
  EXPECT_EQ(RaisedMessage([&] { t.Open(); }), SInMemoryNeedsFields);
  t.FieldDefs().Add("Id", ftInteger);
  t.FieldDefs().Add("Name", ftString, 10);
  t.Open();
  EXPECT_TRUE(t.Active());
  EXPECT_TRUE(t.InMemory());
  t.Append();
  t.FieldByName("Id")->SetAsInteger(1);
  t.FieldByName("Name")->SetAsString("one");
  t.Post();
  EXPECT_EQ(t.RecordCount(), 1);
  t.Close();
  EXPECT_FALSE(t.Exists());  // deleted again at the close
}

// The name is split after its last backslash: the folder with that backslash becomes the database
// name and the rest the table name.
TEST_F(TableDataSetTest, TableNameWithAFolderSetsTheDatabaseName) {
  TKORVAXTable t(nullptr);
  t.SetTableName("C:\\Legacy\\Data\\Data");
  EXPECT_EQ(t.DatabaseName(), "C:\\Legacy\\Data\\");
  EXPECT_EQ(t.TableName(), "Data");
  TKORVAXTable m(nullptr);
  m.SetDatabaseName("memory");
  EXPECT_TRUE(m.InMemory());
  // For an in-memory table the folder is dropped and the database name stays, since taking the
  // folder over would turn it into a table on disk. The name "memory" is recognised in any case.
  m.SetTableName("C:\\Legacy\\T");
  EXPECT_EQ(m.DatabaseName(), "memory");
  EXPECT_EQ(m.TableName(), "T");
  EXPECT_EQ(m.EngineVersion(), "3.12");
}

}  // namespace
}  // namespace korvax::components::testing
