// The components' stored forms: published properties and the query's
// "Data" and "ParamData" through the class library's filer; the table's
// events, restructure definitions and DefChanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classlib/data_links.h"
#include "classlib/filer.h"
#include "components/korvax_database.h"
#include "components/korvax_query.h"
#include "components/korvax_table.h"
#include "dataset_support.h"

namespace korvax::components::testing {
namespace {

using classlib::EReadError;
using classlib::ReadComponentFromString;
using classlib::TComponent;
using classlib::TDataSet;
using classlib::TDataSource;
using classlib::TMethodTable;
using classlib::WriteComponentToString;

// A plain substring search over the raw bytes, so a short name also matches inside a longer one:
// "Data" is found in "ParamData" and "DatabaseName". Where that matters the caller adds the byte
// that follows the name in the stream, as in "Data\x0B".
bool Holds(const std::string& bytes, const std::string& name) { return bytes.find(name) != std::string::npos; }

// Adds nothing to the base fixture; it only gives these tests a suite name of their own.
class FormStreamTest : public DataSetTest {};

// The handlers a form offers, each recording that it ran.
struct FormMethods {
  // One entry per handler call, in the order the events were raised, so a test can compare the
  // whole sequence at once.
  std::vector<std::string> calls;
  TMethodTable table;
  // The handlers capture this, so a FormMethods must stay at its address and outlive each event
  // bound to it that may still be raised.
  FormMethods() {
    table.Add<void(TDataSet&, const std::string&, std::uint16_t)>(
        "Stepped", [this](TDataSet&, const std::string& step, std::uint16_t) { calls.push_back("Stepped " + step); });
    table.Add<void(TDataSet&, const std::string&)>(
        "Log", [this](TDataSet&, const std::string& m) { calls.push_back("Log " + m); });
    table.Add<void(TDataSet&, std::uint16_t)>(
        "Progress", [this](TDataSet&, std::uint16_t p) { calls.push_back("Progress " + std::to_string(p)); });
    table.Add<void(TDataSet&, TDataLossCause, const std::string&, bool&, bool&)>(
        "Lost", [this](TDataSet&, TDataLossCause, const std::string& info, bool& go, bool&) {
          // Sets the caller's flag through the reference, which lets a test see that the bound
          // event passes results back and not only arguments in.
          go = true;
          calls.push_back("Lost " + info);
        });
    table.Add<void(TDataSet&)>("Opening", [this](TDataSet&) { calls.push_back("Opening"); });
    table.Add<void(TDataSet&, bool&)>("Filter", [this](TDataSet&, bool&) { calls.push_back("Filter"); });
    table.Add<void(TKORVAXDataSet&, std::uint16_t, bool&)>(
        "QueryProgress", [this](TKORVAXDataSet&, std::uint16_t, bool&) { calls.push_back("QueryProgress"); });
  }
  // Binds handler under its name as the reader would.
  template <typename Sig>
  void Bind(classlib::TMethod<Sig>& event, const std::string& name) {
    // Sig is deduced from the event, so the name must be registered in table with exactly that
    // signature; the result of Find is dereferenced without a check.
    event = *table.Find<Sig>(name);
  }
};

// Writes a fully set up table to bytes, reads them into a second table of the same form, compares
// property by property, then writes the second one and compares the bytes. The events travel by
// handler name and are looked up again in the method table.
TEST_F(FormStreamTest, ATableComesBackEqualWithItsEventsAndDefinitions) {
  FormMethods methods;
  TComponent form(nullptr);
  // A separate component of the same form: the table that is read back must refer to this very
  // object, not to a copy of it.
  auto* source = new TDataSource(&form);
  source->SetName("MasterSource1");
  auto* t = new TKORVAXTable(&form);
  t->SetName("Table1");
  t->SetDatabaseName("Db");
  t->SetTableName("Data");
  t->SetExclusive(true);
  t->SetReadOnly(true);
  t->SetIndexName("ByName");
  t->SetMasterFields("Id");
  t->SetMasterSource(source);
  t->SetFilter("Id > 3");
  t->SetFilteredValue(true);
  t->SetFilterOptionsValue(classlib::foCaseInsensitive);
  t->SetAutoCalcFields(false);
  t->FieldDefs().Add("Id", classlib::ftInteger, 0, true);
  t->FieldDefs().Add("Name", classlib::ftString, 20);
  t->IndexDefs().Add("", "Id", classlib::ixPrimary | classlib::ixUnique);
  t->IndexDefs().Add("ByName", "Name", classlib::ixCaseInsensitive);
  // SetStoreDefs is not called anywhere here. The Add calls above switched it on, and with it off
  // the definition lists would stay out of the stream.
  ASSERT_TRUE(t->StoreDefs());  // the definitions changed
  // The pointers in one braced list must share a type, so the events are grouped by handler
  // signature: steps, log lines, then plain percentages.
  for (auto* e : {&t->OnVerifyProgress, &t->OnRepairProgress, &t->OnUpgradeProgress}) methods.Bind(*e, "Stepped");
  for (auto* e : {&t->OnVerifyLog, &t->OnRepairLog, &t->OnUpgradeLog}) methods.Bind(*e, "Log");
  for (auto* e : {&t->OnIndexProgress, &t->OnCopyProgress, &t->OnOptimizeProgress, &t->OnRestructureProgress,
                  &t->OnImportProgress, &t->OnExportProgress})
    methods.Bind(*e, "Progress");
  methods.Bind(t->OnDataLost, "Lost");
  methods.Bind(t->BeforeOpen, "Opening");
  // The filter event is set through a setter, so the handler is bound to a local method first and
  // then handed over.
  classlib::TMethod<void(TDataSet&, bool&)> filter;
  methods.Bind(filter, "Filter");
  t->SetOnFilterRecordValue(filter);
  const std::string bytes = WriteComponentToString(*t);
  for (const char* name : {"OnVerifyProgress", "OnVerifyLog", "OnRepairProgress", "OnRepairLog", "OnUpgradeProgress",
                           "OnUpgradeLog", "OnIndexProgress", "OnCopyProgress", "OnOptimizeProgress",
                           "OnRestructureProgress", "OnDataLost", "FieldDefs", "IndexDefs", "StoreDefs"})
    EXPECT_TRUE(Holds(bytes, name)) << name;
  // The engine version reads the same whatever is stored; not a default.
  EXPECT_TRUE(Holds(bytes, "EngineVersion"));

  auto* back = new TKORVAXTable(&form);
  // The method table is what turns the stored handler names back into callable handlers.
  ReadComponentFromString(bytes, *back, &methods.table);
  EXPECT_EQ(back->Name(), "Table1");
  EXPECT_EQ(back->DatabaseName(), "Db");
  EXPECT_EQ(back->TableName(), "Data");
  EXPECT_TRUE(back->Exclusive());
  EXPECT_TRUE(back->ReadOnly());
  EXPECT_EQ(back->IndexName(), "ByName");
  EXPECT_EQ(back->MasterFields(), "Id");
  EXPECT_EQ(back->MasterSource(), source);
  EXPECT_EQ(back->Filter(), "Id > 3");
  EXPECT_TRUE(back->Filtered());
  EXPECT_EQ(back->FilterOptions(), classlib::foCaseInsensitive);
  EXPECT_FALSE(back->AutoCalcFields());
  EXPECT_TRUE(back->StoreDefs());
  ASSERT_EQ(back->FieldDefs().Count(), 2);
  EXPECT_EQ(back->FieldDefs()[0].Name, "Id");
  EXPECT_TRUE(back->FieldDefs()[0].Required);
  EXPECT_EQ(back->FieldDefs()[1].DataType, classlib::ftString);
  EXPECT_EQ(back->FieldDefs()[1].Size, 20);
  ASSERT_EQ(back->IndexDefs().Count(), 2);
  EXPECT_EQ(back->IndexDefs()[0].Options, classlib::ixPrimary | classlib::ixUnique);
  EXPECT_EQ(back->IndexDefs()[1].Name, "ByName");
  EXPECT_EQ(back->IndexDefs()[1].Options, classlib::ixCaseInsensitive);
  // Catches what the single comparisons above leave out: a stored property lost or altered in
  // reading would change the second stream.
  EXPECT_EQ(WriteComponentToString(*back), bytes);

  // The events are bound to the form's handlers (nothing in the system
  // raises them; the test does).
  bool go = false, stop = false;
  // One event of each of five signatures is raised, and the order of these calls is the order
  // expected in methods.calls.
  back->OnVerifyProgress(*back, "check", 10);
  back->OnUpgradeLog(*back, "line");
  back->OnRestructureProgress(*back, 50);
  back->OnDataLost(*back, dlcFieldTruncated, "Name", go, stop);
  back->BeforeOpen(*back);
  EXPECT_EQ(methods.calls, (std::vector<std::string>{"Stepped check", "Log line", "Progress 50", "Lost Name",
                                                     "Opening"}));
  // The handler's write to its reference parameter reached the local variable; it was false before
  // the call.
  EXPECT_TRUE(go);
  // Checked by name only, since the filter handler was not raised above and so has no entry in
  // calls.
  EXPECT_EQ(back->OnFilterRecord().Name(), "Filter");
}

TEST_F(FormStreamTest, TableDefinitionsAreStoredOnlyWithStoreDefs) {
  MakeDataTable();
  auto t = OpenTable();
  // Reading the definitions from the table's files is no change of them.
  t->IndexDefs().Update();
  // Both lists must hold something here; otherwise their absence from the stream below would prove
  // nothing about StoreDefs.
  ASSERT_GT(t->FieldDefs().Count(), 0);
  ASSERT_GT(t->IndexDefs().Count(), 0);
  EXPECT_FALSE(t->StoreDefs());
  const std::string plain = WriteComponentToString(*t);
  EXPECT_FALSE(Holds(plain, "FieldDefs"));
  EXPECT_FALSE(Holds(plain, "IndexDefs"));
  t->Close();

  // DefChanged (a definition added, cleared or assigned) sets StoreDefs.
  struct Change {
    const char* what;
    std::function<void(TKORVAXTable&)> change;
  } changes[] = {
      {"field added", [](TKORVAXTable& x) { x.FieldDefs().Add("Extra", classlib::ftInteger); }},
      {"fields cleared", [](TKORVAXTable& x) { x.FieldDefs().Clear(); }},
      {"index added", [](TKORVAXTable& x) { x.IndexDefs().Add("ByExtra", "Extra", 0); }},
      {"indexes assigned", [](TKORVAXTable& x) { x.SetIndexDefs(classlib::TIndexDefs(nullptr)); }},
  };
  // Each change gets a fresh table, because StoreDefs switched on by one case would hide a failure
  // in the next.
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    TKORVAXTable x(nullptr);
    // A definition added between BeginUpdate and EndUpdate leaves StoreDefs off. That gives the
    // clearing case something to clear while the flag still starts as false.
    x.FieldDefs().BeginUpdate();
    x.FieldDefs().Add("Id", classlib::ftInteger);
    x.FieldDefs().EndUpdate();
    ASSERT_FALSE(x.StoreDefs());
    c.change(x);
    EXPECT_TRUE(x.StoreDefs());
  }

  // Defs stored only while StoreDefs is on and there is one.
  TKORVAXTable x(nullptr);
  x.FieldDefs().Add("Id", classlib::ftInteger);
  EXPECT_TRUE(Holds(WriteComponentToString(x), "FieldDefs"));
  // StoreDefs is on by now through the added field, but the index list is empty and an empty list
  // is not written.
  EXPECT_FALSE(Holds(WriteComponentToString(x), "IndexDefs"));
  x.SetStoreDefs(false);
  EXPECT_FALSE(Holds(WriteComponentToString(x), "FieldDefs"));
}

TEST_F(FormStreamTest, AQueryComesBackEqualWithItsParametersAndData) {
  FormMethods methods;
  TComponent form(nullptr);
  auto* source = new TDataSource(&form);
  source->SetName("Params1");
  auto* q = new TKORVAXQuery(&form);
  q->SetName("Query1");
  q->SetDatabaseName("Db");
  // Setting the text creates the parameters, one for each of the four names in it, so it has to
  // come before the ParamByName calls.
  q->SetSQL("Select * From Data Where Id = :Id And Name = :Name And Born < :Born And Amount > :Amount");
  q->ParamByName("Id").SetAsInteger(7);
  q->ParamByName("Name").SetAsString(kChinese);
  q->ParamByName("Born").SetAsDate(40000);
  // Amount stays unbound.
  q->ParamByName("Amount").SetDataType(classlib::ftBCD);
  q->SetRequestLive(true);
  q->SetMaxRowCount(25);
  q->SetReadOnly(true);
  q->SetDataSource(source);
  // The length is given because of the zero in the middle: built from the bare literal, the string
  // would end after one byte instead of three.
  q->SetStoredData(std::string("\x01\x00\xFE", 3));
  methods.Bind(q->OnQueryProgress, "QueryProgress");
  methods.Bind(q->OnSaveProgress, "Progress");
  const std::string bytes = WriteComponentToString(*q);
  EXPECT_TRUE(Holds(bytes, "ParamData"));
  EXPECT_TRUE(Holds(bytes, "Data"));

  auto* back = new TKORVAXQuery(&form);
  ReadComponentFromString(bytes, *back, &methods.table);
  EXPECT_EQ(back->SQL(), q->SQL());
  EXPECT_EQ(back->StatementText(), q->StatementText());
  ASSERT_EQ(back->Params().Count(), 4);
  EXPECT_TRUE(back->Params().IsEqual(q->Params()));
  EXPECT_EQ(back->ParamByName("Name").AsString(), kChinese);
  EXPECT_FALSE(back->ParamByName("Amount").Bound());
  EXPECT_EQ(back->ParamByName("Amount").DataType(), classlib::ftBCD);
  EXPECT_TRUE(back->RequestLive());
  EXPECT_EQ(back->MaxRowCount(), 25);
  EXPECT_TRUE(back->ReadOnly());
  EXPECT_EQ(back->DataSource(), source);
  EXPECT_EQ(back->DatabaseName(), "Db");
  ASSERT_TRUE(back->StoredData().has_value());
  EXPECT_EQ(*back->StoredData(), *q->StoredData());
  EXPECT_EQ(back->OnQueryProgress.Name(), "QueryProgress");
  EXPECT_EQ(WriteComponentToString(*back), bytes);

  // A new SQL text discards the stored data; the read one opens as usual.
  MakeDataTable();
  // With the source detached, opening relies on the query's own parameter value.
  back->SetDataSource(nullptr);
  back->SetSQL("Select * From Data Where Id = :Id");
  EXPECT_FALSE(back->StoredData().has_value());
  // The new text still names :Id, and a parameter keeps its value across a change of text when its
  // name remains, so the 7 read from the stream survives.
  EXPECT_EQ(back->ParamByName("Id").Value().AsInt(), 7);
  back->Open();
  EXPECT_TRUE(back->Active());
}

TEST_F(FormStreamTest, ParamDataIsWrittenOnlyWhenItDiffersFromTheAncestor) {
  // Builds equal but separate queries, so a comparison with the ancestor has to go by content and
  // not by identity.
  auto make = [](const std::string& name) {
    auto q = std::make_unique<TKORVAXQuery>(nullptr);
    q->SetSQL("Select * From Data Where Id = :Id");
    q->ParamByName("Id").SetAsInteger(1);
    q->SetName(name);
    return q;
  };
  auto ancestor = make("Query1");
  auto q = make("Query1");
  EXPECT_TRUE(Holds(WriteComponentToString(*q), "ParamData"));
  // With an ancestor given, only differences are written; here SQL and parameters are equal on
  // both sides.
  const std::string same = WriteComponentToString(*q, ancestor.get());
  EXPECT_FALSE(Holds(same, "ParamData"));
  EXPECT_FALSE(Holds(same, "SQL"));  // equal to the ancestor's too
  // A changed value is enough: name and type of the parameter still match the ancestor's.
  q->ParamByName("Id").SetAsInteger(2);
  EXPECT_TRUE(Holds(WriteComponentToString(*q, ancestor.get()), "ParamData"));

  // Without an ancestor: only with at least one parameter; no "Data"
  // without stored data.
  TKORVAXQuery none(nullptr);
  none.SetSQL("Select * From Data");
  const std::string bare = WriteComponentToString(none);
  EXPECT_FALSE(Holds(bare, "ParamData"));
  // The extra byte keeps longer names that merely begin with "Data" from matching.
  EXPECT_FALSE(Holds(bare, "Data\x0B"));
  // An ancestor with parameters and a query without: written (empty).
  EXPECT_TRUE(Holds(WriteComponentToString(none, ancestor.get()), "ParamData"));
  TKORVAXQuery back(nullptr);
  // Gives back a parameter of its own, so that reading the empty list has to take the count from 1
  // to 0.
  back.SetSQL("Select * From Data Where Id = :Id");
  ReadComponentFromString(WriteComponentToString(none, ancestor.get()), back);
  EXPECT_EQ(back.Params().Count(), 0);
}

TEST_F(FormStreamTest, ADamagedQueryStreamIsRefused) {
  auto q = std::make_unique<TKORVAXQuery>(nullptr);
  q->SetSQL("Select * From Data Where Id = :Id");
  q->ParamByName("Id").SetAsInteger(1);
  q->SetStoredData("abc");
  const std::string good = WriteComponentToString(*q);
  std::string badType = good;
  // The replacement is as long as the original, nine characters, so the lengths in the stream stay
  // right and only the type name is wrong.
  badType.replace(badType.find("ftInteger"), 9, "ftIntegeX");
  std::string badData = good;
  // "Data" holding a string instead of binary data.
  badData[badData.find("Data\x0B") + 4] = '\x08';
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"table stream", WriteComponentToString(*std::make_unique<TKORVAXTable>(nullptr)),
       "Invalid form stream: it holds a TKORVAXTable, not a TKORVAXQuery"},
      {"cut in ParamData", good.substr(0, good.find("ftInteger") + 3), "Invalid form stream: a length of"},
      {"unknown data type", badType, "Invalid form stream: 'ftIntegeX' is not a field type"},
      {"Data not binary", badData, "Invalid form stream: property Data holds a string, not binary data"},
  };
  // The first case is an undamaged stream of another class. The second ends after "ftI", so the
  // stored length of the type name reaches past the end of the data.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TKORVAXQuery back(nullptr);
    const std::string message = RaisedMessage([&] { ReadComponentFromString(c.bytes, back); });
    // Tests that the message starts with the expected text; the cut case leaves out the figures
    // that follow. The full message is printed on failure.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    // A failed read must not leave the component in its loading state.
    EXPECT_FALSE(back.HasState(classlib::csLoading));
  }
  // Every prefix is refused the same way.
  for (std::size_t n = 0; n < good.size(); ++n) {
    TKORVAXQuery back(nullptr);
    EXPECT_THROW(ReadComponentFromString(good.substr(0, n), back), EReadError) << n;
  }
}

TEST_F(FormStreamTest, SessionAndDatabaseComeBackEqual) {
  TComponent form(nullptr);
  auto* s = new TKORVAXSession(nullptr);
  s->SetSessionName("Remote1");
  s->SetLockRetryCount(3);
  s->SetLockProtocol(lpOptimistic);
  s->SetProgressSteps(50);
  s->SetSessionType(stRemote);
  s->SetRemoteType(rtInternet);
  s->SetRemoteAddress("");
  s->SetRemotePort(15000);
  s->SetRemoteUser("admin");
  s->SetRemotePassword("secret");
  s->SetKeepConnections(false);
  const std::string bytes = WriteComponentToString(*s);
  // A form stream keeps no password.
  EXPECT_FALSE(Holds(bytes, "secret"));
  // Not even the property name is written, so the session read back ends up without a password.
  EXPECT_FALSE(Holds(bytes, "RemotePassword"));
  auto* back = new TKORVAXSession(nullptr);
  ReadComponentFromString(bytes, *back);
  EXPECT_EQ(back->SessionName(), "Remote1");
  EXPECT_EQ(back->LockRetryCount(), 3);
  EXPECT_EQ(back->LockProtocol(), lpOptimistic);
  EXPECT_EQ(back->ProgressSteps(), 50);
  EXPECT_EQ(back->SessionType(), stRemote);
  EXPECT_EQ(back->RemoteType(), rtInternet);
  EXPECT_EQ(back->RemoteAddress(), "");
  EXPECT_EQ(back->RemotePort(), 15000);
  EXPECT_EQ(back->RemoteUser(), "admin");
  EXPECT_EQ(back->RemotePassword(), "");
  EXPECT_FALSE(back->KeepConnections());

  // A stored number that does not fit its property is refused by name.
  std::string tooMany = bytes;
  // Skips the 14 letters of the name and one byte for the kind of value, which leaves at on the
  // low byte of the number. The next byte is the high one, so setting it to 1 adds 256 and 3
  // becomes 259.
  const std::size_t at = tooMany.find("LockRetryCount") + 14 + 1;
  tooMany[at + 1] = '\x01';  // 3 + 256
  auto* third = new TKORVAXSession(nullptr);
  EXPECT_EQ(RaisedMessage([&] { ReadComponentFromString(tooMany, *third); }),
            "Error reading TKORVAXSession.LockRetryCount: LockRetryCount 259 is out of range");

  auto* d = new TKORVAXDatabase(&form);
  d->SetDatabaseName("Sets");
  d->SetDirectory(Folder("sets"));
  d->SetHandleShared(true);
  d->SetKeepConnection(false);
  auto* dback = new TKORVAXDatabase(&form);
  ReadComponentFromString(WriteComponentToString(*d), *dback);
  EXPECT_EQ(dback->Directory(), d->Directory());
  EXPECT_TRUE(dback->HandleShared());
  EXPECT_FALSE(dback->KeepConnection());
  // Reading the stored properties must not connect the database.
  EXPECT_FALSE(dback->Connected());
}

// A restructure field definition that records when it is freed.
struct RecordedFieldDef : TRestructureFieldDef {
  // Keeps a reference to the log, which must therefore outlive the definition. Name belongs to the
  // base type, so it is assigned in the body and not in the initializer list.
  RecordedFieldDef(std::vector<std::string>& log, std::string name) : log_(log) { Name = std::move(name); }
  ~RecordedFieldDef() override { log_.push_back(Name); }
  std::vector<std::string>& log_;
};

TEST_F(FormStreamTest, RestructureDefinitionsBelongToTheTable) {
  // Declared outside the block because the definitions still write to it while the table is being
  // destroyed.
  std::vector<std::string> freed;
  {
    TKORVAXTable t(nullptr);
    // These references are held across the property change below, to show that the lists are
    // neither replaced nor moved.
    TRestructureFieldDefs& fields = t.RestructureFieldDefs();
    TRestructureIndexDefs& indexes = t.RestructureIndexDefs();
    EXPECT_EQ(fields.Table(), &t);
    EXPECT_EQ(indexes.Table(), &t);
    EXPECT_EQ(fields.Count(), 0);
    EXPECT_EQ(indexes.Count(), 0);
    for (const char* name : {"First", "Second", "Third"})
      fields.Add(std::make_unique<RecordedFieldDef>(freed, name));
    indexes.Add().Name = "ByFirst";
    // Find ignores case and returns the list's own element; the index counts from zero, so
    // "Second" is element 1.
    EXPECT_EQ(&fields.Find("sEcOnD"), &fields[1]);
    // The two lookups differ on a missing name: FindDef answers null, while Find raises an error.
    EXPECT_EQ(fields.FindDef("missing"), nullptr);
    EXPECT_EQ(RaisedMessage([&] { fields.Find("Fourth"); }), "Field 'Fourth' not found");

    // A property change of the table clears the updated flags.
    fields.SetUpdated(true);
    indexes.SetUpdated(true);
    // Clears both flags but leaves the definitions alone: none has been freed by the end of the
    // block.
    t.SetTableName("Other");
    EXPECT_FALSE(fields.Updated());
    EXPECT_FALSE(indexes.Updated());
    EXPECT_EQ(&t.RestructureFieldDefs(), &fields);  // the same lists for the table's lifetime
    EXPECT_TRUE(freed.empty());
  }
  // Destroying the table frees its definitions from the last to the first.
  EXPECT_EQ(freed, (std::vector<std::string>{"Third", "Second", "First"}));
}

}  // namespace
}  // namespace korvax::components::testing
