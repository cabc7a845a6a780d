// The dataset framework on a small dataset of its own: open and close, the
// states and the order of events and virtual calls, the record window,
// bookmarks and field access by kind.
#include <gtest/gtest.h>

#include <cmath>

#include "classlib/dataset.h"
#include "classlib/db_errors.h"
#include "memory_dataset.h"

namespace classlib {
namespace {

using testing::MemoryDataSet;

// Id is the one required column, and that is what lets a later test see Post refuse a new record
// without it. Notes is a memo, so it goes through the blob path.
std::vector<MemoryDataSet::Column> PeopleColumns() {
  return {{"Id", ftInteger, 0, true}, {"Name", ftString, 20, false}, {"Notes", ftMemo, 0, false}};
}

// Ids run from 1 in row order, so a test can tell which record it stands on by reading Id: record
// 3 holds Id 3 and "P3". Each row gives two values for three columns, so Notes has none. With rows
// at 0 the loop adds nothing and the dataset is empty.
std::unique_ptr<MemoryDataSet> People(int rows) {
  auto ds = std::make_unique<MemoryDataSet>(nullptr, PeopleColumns());
  for (int i = 1; i <= rows; ++i)
    ds->AddRow({Variant::FromInt(i), Variant::FromString("P" + std::to_string(i))});
  return ds;
}

// Catches EDatabaseError alone. Another kind of exception passes through and fails the test, and a
// call that raises nothing returns a text that matches no expected message, so a missing error
// shows up in the comparison.
template <typename F>
std::string RaisedMessage(F f) {
  try {
    f();
  } catch (const EDatabaseError& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

// Hands over the log so far and starts a new one, so each comparison sees just the calls made
// since the last drain.
std::vector<std::string> Drain(MemoryDataSet& ds) {
  std::vector<std::string> out = std::move(ds.log);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly before the dataset
  // logs into it again.
  ds.log.clear();
  return out;
}

using Log = std::vector<std::string>;

TEST(DataSetTest, OpenAndCloseRunTheirEventsInOrder) {
  auto ds = People(3);
  EXPECT_EQ(ds->State(), dsInactive);
  ds->Open();
  // Landing on the first record counts as a scroll, hence AfterScroll at the end, though no
  // BeforeScroll comes first.
  EXPECT_EQ(Drain(*ds), (Log{"BeforeOpen", "InternalOpen", "AfterOpen", "AfterScroll"}));
  EXPECT_EQ(ds->State(), dsBrowse);
  EXPECT_TRUE(ds->Bof());
  EXPECT_FALSE(ds->Eof());
  ASSERT_EQ(ds->FieldCount(), 3);  // default fields from the definitions
  // The column is defined as "Name"; finding it as "name" shows that the lookup ignores case.
  EXPECT_EQ(ds->FieldByName("name")->AsString(), "P1");
  ds->Close();
  EXPECT_EQ(Drain(*ds), (Log{"BeforeClose", "InternalClose", "AfterClose"}));
  EXPECT_EQ(ds->State(), dsInactive);
  // Default fields live from Open to Close, so a field pointer taken while open must not be used
  // after this point.
  EXPECT_EQ(ds->FieldCount(), 0);
}

TEST(DataSetTest, AFailedOpenLeavesTheDatasetClosed) {
  auto ds = People(1);
  ds->failOpen = true;
  EXPECT_EQ(RaisedMessage([&] { ds->Open(); }), "open failed");
  EXPECT_EQ(ds->State(), dsInactive);
  // InternalClose runs even though InternalOpen failed, which gives the dataset a chance to undo a
  // half-finished open. No After event is sent.
  EXPECT_EQ(Drain(*ds), (Log{"BeforeOpen", "InternalOpen", "InternalClose"}));
  ds->failOpen = false;
  // A failed open must leave nothing behind that blocks a second try on the same object.
  ds->Open();
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 1);
}

TEST(DataSetTest, ScanVisitsEveryRecordAndEndsAtEof) {
  // With one buffer each step has to refill the window; with three, the five records still do not
  // fit, so the window has to shift part of the way through. The results must be the same.
  for (int buffers : {1, 3}) {
    auto ds = People(5);
    ds->SetBufferCount(buffers);
    ds->Open();
    std::vector<int> seen;
    // Eof is not yet true on arriving at record 5. It turns true when Next finds nothing further,
    // so the loop still collects the last record.
    while (!ds->Eof()) {
      seen.push_back(ds->FieldByName("Id")->AsInteger());
      ds->Next();
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5})) << buffers << " buffers";
    // Unlike stepping onto the last record, Last sets Eof at once while staying on record 5. The
    // loop back then mirrors the first one, with Prior and Bof.
    ds->Last();
    EXPECT_TRUE(ds->Eof());
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 5);
    std::vector<int> back;
    while (!ds->Bof()) {
      back.push_back(ds->FieldByName("Id")->AsInteger());
      ds->Prior();
    }
    EXPECT_EQ(back, (std::vector<int>{5, 4, 3, 2, 1})) << buffers << " buffers";
    // MoveBy returns the distance really moved. From record 1, a move of 3 reaches record 4; the
    // following request for 10 finds one record left, returns 1 and sets Eof.
    EXPECT_EQ(ds->MoveBy(3), 3);
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 4);
    EXPECT_EQ(ds->MoveBy(10), 1);
    EXPECT_TRUE(ds->Eof());
  }
}

TEST(DataSetTest, EmptyDatasetIsAtBothEnds) {
  auto ds = People(0);
  ds->Open();
  EXPECT_TRUE(ds->IsEmpty());
  EXPECT_TRUE(ds->Bof());
  EXPECT_TRUE(ds->Eof());
  // With no current record a field reads as null instead of raising, while Delete, which needs a
  // record, is refused.
  EXPECT_TRUE(ds->FieldByName("Name")->IsNull());
  EXPECT_EQ(RaisedMessage([&] { ds->Delete(); }), SDataSetEmpty);
}

TEST(DataSetTest, EditPostAndCancelChangeStatesInOrder) {
  auto ds = People(2);
  ds->Open();
  // Throws away the events of Open so that the next comparison starts at Edit.
  Drain(*ds);
  ds->Edit();
  EXPECT_EQ(ds->State(), dsEdit);
  EXPECT_EQ(Drain(*ds), (Log{"BeforeEdit", "InternalEdit", "AfterEdit"}));
  ds->FieldByName("Name")->SetAsString("Anna");
  EXPECT_TRUE(ds->Modified());
  ds->Post();
  EXPECT_EQ(ds->State(), dsBrowse);
  EXPECT_EQ(Drain(*ds), (Log{"BeforePost", "InternalPost", "AfterPost"}));
  EXPECT_EQ(ds->FieldByName("Name")->AsString(), "Anna");

  ds->Edit();
  ds->FieldByName("Name")->SetAsString("Bert");
  // The events of this Edit were checked above, so they are dropped to leave those of Cancel alone
  // in the log.
  Drain(*ds);
  ds->Cancel();
  EXPECT_EQ(Drain(*ds), (Log{"BeforeCancel", "InternalCancel", "AfterCancel"}));
  // Cancel goes back to the last posted value, "Anna", not to the "P1" the row started with.
  EXPECT_EQ(ds->FieldByName("Name")->AsString(), "Anna");

  // Moving away from an unmodified edit cancels it; a modified one posts.
  ds->Edit();
  ds->FieldByName("Name")->SetAsString("Carl");
  ds->Next();
  EXPECT_EQ(ds->State(), dsBrowse);
  // Next has left the edited record, so the test returns to it to read the value that the move
  // posted.
  ds->First();
  EXPECT_EQ(ds->FieldByName("Name")->AsString(), "Carl");
}

TEST(DataSetTest, InsertAndAppendStartNewRecordsAndPostThem) {
  auto ds = People(2);
  ds->Open();
  // The handler fills in a default through the ordinary field setter. The log below shows it
  // running after InternalInsert and before AfterInsert.
  ds->OnNewRecord = [](TDataSet& d) { d.FieldByName("Name")->SetAsString("new"); };
  Drain(*ds);
  ds->Append();
  EXPECT_EQ(ds->State(), dsInsert);
  EXPECT_EQ(Drain(*ds), (Log{"BeforeInsert", "BeforeScroll", "InternalInsert", "OnNewRecord",
                             "AfterInsert", "AfterScroll"}));
  EXPECT_EQ(ds->FieldByName("Name")->AsString(), "new");
  EXPECT_FALSE(ds->Modified());  // OnNewRecord values do not count as changes
  // Id is required.
  EXPECT_EQ(RaisedMessage([&] { ds->Post(); }), "Field 'Id' must have a value");
  // A refused Post keeps the new record and its insert state, so the missing value can be supplied
  // and Post called again.
  EXPECT_EQ(ds->State(), dsInsert);
  ds->FieldByName("Id")->SetAsInteger(3);
  ds->Post();
  EXPECT_EQ(ds->Rows().size(), 3u);
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 3);

  ds->First();
  // Starts a record while on Id 1, then abandons it. The 9 never reaches the stored rows, and the
  // cursor comes back to Id 1.
  ds->Insert();
  ds->FieldByName("Id")->SetAsInteger(9);
  ds->Cancel();
  EXPECT_EQ(ds->Rows().size(), 3u);
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 1);
}

TEST(DataSetTest, DeleteRemovesTheCurrentRecord) {
  auto ds = People(3);
  ds->Open();
  ds->Next();
  Drain(*ds);
  ds->Delete();
  EXPECT_EQ(Drain(*ds), (Log{"BeforeDelete", "BeforeScroll", "InternalDelete", "AfterDelete",
                             "AfterScroll"}));
  EXPECT_EQ(ds->Rows().size(), 2u);
  // The cursor was on record 2. After the delete, the record that followed moves into its place,
  // so Id reads 3.
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 3);
}

TEST(DataSetTest, MisuseIsRefusedWithTheFrameworkMessages) {
  auto ds = People(1);
  EXPECT_EQ(RaisedMessage([&] { ds->Edit(); }), SDataSetClosed);
  ds->Open();
  EXPECT_EQ(RaisedMessage([&] { ds->CheckInactive(); }), SDataSetOpen);
  EXPECT_EQ(RaisedMessage([&] { ds->FieldByName("Missing"); }), "Field 'Missing' not found");
  // UpdateRecord needs an edit or insert in progress; the dataset is merely browsing here.
  EXPECT_EQ(RaisedMessage([&] { ds->UpdateRecord(); }), SNotEditing);
  ds->Close();
  ds->readOnly = true;
  ds->Open();
  EXPECT_EQ(RaisedMessage([&] { ds->Edit(); }), SDataSetReadOnly);
  // The refusal comes before any change of state, so the dataset goes on browsing.
  EXPECT_EQ(ds->State(), dsBrowse);
}

TEST(DataSetTest, ErrorEventsCanRetryOrAbort) {
  auto ds = People(1);
  ds->Open();
  int calls = 0;
  // Repairs the record and asks for another attempt. The first try fails with Id null and calls
  // this once; the retry finds 7 and succeeds, so the count stays at 1.
  ds->OnPostError = [&](TDataSet& d, EDatabaseError&, TDataAction& action) {
    ++calls;
    d.FieldByName("Id")->SetAsInteger(7);
    action = daRetry;
  };
  ds->Append();
  ds->Post();  // fails once (Id missing), then succeeds with 7
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 7);
  // With daAbort the caller gets EAbort in place of the original database error.
  ds->OnPostError = [](TDataSet&, EDatabaseError&, TDataAction& action) { action = daAbort; };
  ds->Append();
  EXPECT_THROW(ds->Post(), EAbort);
}

TEST(DataSetTest, BookmarksReturnToTheirRecord) {
  auto ds = People(6);
  // Three buffers for six records mean that Last pushes the marked record out of the window, so
  // going back to it cannot rely on a buffered copy.
  ds->SetBufferCount(3);
  ds->Open();
  // Two steps from record 1 lead to record 3, the position checked after GotoBookmark.
  ds->MoveBy(2);
  const TBookmark mark = ds->GetBookmark();
  ASSERT_EQ(mark.size(), 4u);
  ds->Last();
  const TBookmark last = ds->GetBookmark();
  // Comparison follows record order: the mark on record 3 sorts before the one on record 6, giving
  // a negative result. Two null bookmarks count as equal.
  EXPECT_LT(ds->CompareBookmarks(mark.data(), last.data()), 0);
  EXPECT_EQ(ds->CompareBookmarks(nullptr, nullptr), 0);
  ds->GotoBookmark(mark);
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 3);
  EXPECT_EQ(ds->RecNo(), 3);
  ds->Next();
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 4);
  EXPECT_TRUE(ds->BookmarkValid(mark.data()));
  ds->GotoBookmark(mark);
  ds->Delete();
  // A bookmark does not outlive its record, so code that keeps one across deletions has to ask
  // BookmarkValid first.
  EXPECT_FALSE(ds->BookmarkValid(mark.data()));
  // In insert state there is no bookmark of a stored record.
  ds->Append();
  EXPECT_TRUE(ds->GetBookmark().empty());
  ds->Cancel();
}

TEST(DataSetTest, CalculatedFieldsAreComputedPerRecord) {
  MemoryDataSet ds(nullptr, PeopleColumns());
  ds.AddRow({Variant::FromInt(2)});
  ds.AddRow({Variant::FromInt(5)});
  // The fields are built before Open, one from each definition plus the calculated one. Because
  // fields already exist, Open creates no default ones, which is why DefaultFields is false.
  ds.FieldDefs().Update();
  for (int i = 0; i < ds.FieldDefs().Count(); ++i) ds.Fields().Add(ds.FieldDefs()[i].CreateField(&ds));
  ds.Fields().Add(std::make_unique<TField>(&ds, "Twice", ftInteger, 0, fkCalculated));
  ds.OnCalcFields = [](TDataSet& d) {
    d.FieldByName("Twice")->SetAsInteger(d.FieldByName("Id")->AsInteger() * 2);
  };
  ds.Open();
  EXPECT_FALSE(ds.DefaultFields());
  EXPECT_EQ(ds.FieldByName("Twice")->AsInteger(), 4);
  ds.Next();
  EXPECT_EQ(ds.FieldByName("Twice")->AsInteger(), 10);
  ds.Edit();
  ds.FieldByName("Id")->SetAsInteger(6);
  // Changing Id while editing recomputes the calculated field before Post: 6 * 2 = 12.
  EXPECT_EQ(ds.FieldByName("Twice")->AsInteger(), 12);
  ds.Cancel();
}

TEST(DataSetTest, BlobFieldsReadAndWriteThroughStreams) {
  auto ds = std::make_unique<MemoryDataSet>(nullptr, PeopleColumns());
  ds->AddRow({Variant::FromInt(1)}, "first memo");
  ds->AddRow({Variant::FromInt(2)});
  ds->Open();
  // The same field object serves whichever record is current, so this pointer is fetched once and
  // follows the moves below.
  TField* notes = ds->FieldByName("Notes");
  ASSERT_NE(dynamic_cast<TBlobField*>(notes), nullptr);
  EXPECT_EQ(notes->AsString(), "first memo");
  EXPECT_FALSE(notes->IsNull());
  ds->Next();
  EXPECT_TRUE(notes->IsNull());
  EXPECT_TRUE(notes->AsVariant().IsNull());
  EXPECT_EQ(RaisedMessage([&] { notes->SetAsString("x"); }), "Table is not in edit or insert mode.");
  ds->Edit();
  notes->SetAsString("second");
  EXPECT_TRUE(notes->Modified());
  EXPECT_EQ(notes->AsString(), "second");
  ds->Post();
  EXPECT_FALSE(notes->Modified());
  // Index 1 is the second record, the one edited; Post is what brings the stream's content into
  // the stored row.
  EXPECT_EQ(ds->Rows()[1].blob, "second");
}

// Every field kind reads back what was written, through the native form.
TEST(DataSetTest, FieldAccessByKind) {
  struct Case {
    TFieldType type;
    std::int32_t size;
    Variant in;
    std::string text;
  };
  // Several inputs sit at an edge of their type: 65535 is the largest 16-bit unsigned value and 1
  // << 40 does not fit in 32 bits. The currency input is scaled by 10000, so -123456 means
  // -12.3456. A date drops the .75 of its day, while a date-time turns .5 into noon. The byte
  // string gives its length because it contains a nul.
  const std::vector<Case> cases = {
      {ftString, 10, Variant::FromString("abc"), "abc"},
      {ftFixedChar, 3, Variant::FromString("abcdef"), "abc"},  // cut to the size
      {ftSmallint, 0, Variant::FromInt(-300), "-300"},
      {ftInteger, 0, Variant::FromString("123456"), "123456"},
      {ftWord, 0, Variant::FromInt(65535), "65535"},
      {ftAutoInc, 0, Variant::FromInt(7), "7"},
      {ftLargeint, 0, Variant::FromInt(1LL << 40), "1099511627776"},
      {ftBoolean, 0, Variant::FromBool(true), "True"},
      {ftFloat, 0, Variant::FromDouble(2.5), "2.5"},
      {ftCurrency, 0, Variant::FromDouble(1.25), "1.25"},
      {ftBCD, 2, Variant::FromCurrency(-123456), "-12.35"},  // two places, rounded
      {ftDate, 0, Variant::FromDate(45000.75), "2023-03-15"},
      {ftDateTime, 0, Variant::FromDate(45000.5), "2023-03-15 12:00:00"},
      {ftBytes, 3, Variant::FromString(std::string("\x01\x00\x02", 3)), std::string("\x01\x00\x02", 3)},
  };
  for (const Case& c : cases) {
    // Each case gets a dataset with a single column of its kind, so a failure is tied to that type
    // number.
    MemoryDataSet ds(nullptr, {{"V", c.type, c.size, false}});
    ds.Open();
    ds.Append();
    TField* f = ds.FieldByName("V");
    EXPECT_TRUE(f->IsNull()) << int(c.type);
    f->SetAsVariant(c.in);
    ds.Post();
    EXPECT_FALSE(f->IsNull()) << int(c.type);
    EXPECT_EQ(f->AsString(), c.text) << int(c.type);
    ds.Edit();
    f->Clear();
    EXPECT_TRUE(f->IsNull()) << int(c.type);
    ds.Cancel();
  }
}

TEST(DataSetTest, TypedAccessorsConvertOrRefuse) {
  MemoryDataSet ds(nullptr, {{"I", ftInteger, 0, false},
                             {"F", ftFloat, 0, false},
                             {"S", ftString, 10, false},
                             {"T", ftTime, 0, false}});
  ds.AddRow({Variant::FromInt(42), Variant::FromDouble(0.5), Variant::FromString("12"),
             Variant::FromDate(0.25)});
  ds.Open();
  EXPECT_EQ(ds.FieldByName("I")->AsFloat(), 42.0);
  EXPECT_EQ(ds.FieldByName("I")->AsVariant(), Variant::FromInt(42));
  EXPECT_EQ(ds.FieldByName("S")->AsInteger(), 12);
  // A number reads as true when it is not zero; 0.5 is not cut down to 0 first.
  EXPECT_TRUE(ds.FieldByName("F")->AsBoolean());
  EXPECT_DOUBLE_EQ(ds.FieldByName("T")->AsDateTime(), 0.25);
  ds.Edit();
  // The whole text must be a number: the leading 12 is not accepted on its own.
  EXPECT_EQ(RaisedMessage([&] { ds.FieldByName("I")->SetAsString("12x"); }), "'12x' is not a valid value");
  ds.FieldByName("I")->SetAsString("");
  EXPECT_TRUE(ds.FieldByName("I")->IsNull());
  EXPECT_EQ(ds.FieldByName("I")->OldValue(), Variant::Null());  // no old-value buffer here
  ds.Cancel();
  EXPECT_EQ(ds.FieldByName("I")->AsInteger(), 42);
}

TEST(DataSetTest, BlockReadModeIsAStateOfItsOwn) {
  auto ds = People(3);
  EXPECT_EQ(RaisedMessage([&] { ds->SetBlockReadSizeValue(2); }), SDataSetClosed);
  ds->Open();
  // A size above zero enters block reading and zero returns to browsing; Next still advances one
  // record at a time in between.
  ds->SetBlockReadSizeValue(2);
  EXPECT_EQ(ds->State(), dsBlockRead);
  ds->Next();
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 2);
  ds->SetBlockReadSizeValue(0);
  EXPECT_EQ(ds->State(), dsBrowse);
}

TEST(DataSetTest, ApplicationHandlerSeesHandledExceptions) {
  std::string seen;
  TComponent* sender = nullptr;
  SetApplicationExceptionHandler([&](TComponent* s, const std::exception& e) {
    sender = s;
    seen = e.what();
  });
  auto ds = People(0);
  try {
    DatabaseError("boom");
  } catch (...) {
    // The exception is not passed in. The function picks up the one being handled, so it has to be
    // called from inside a catch block.
    ApplicationHandleException(ds.get());
  }
  EXPECT_EQ(seen, "boom");
  EXPECT_EQ(sender, ds.get());
  seen.clear();
  try {
    throw EAbort();
  } catch (...) {
    ApplicationHandleException(ds.get());
  }
  // EAbort is a silent exception: the handler is not called for it, so the cleared text stays as
  // it was.
  EXPECT_EQ(seen, "");
  // The handler is global and refers to locals of this test, so it must be removed before they go
  // out of scope.
  SetApplicationExceptionHandler(nullptr);
}

}  // namespace
}  // namespace classlib
