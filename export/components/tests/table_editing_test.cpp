// Editing through the table component (edit, insert, append, delete, post,
// cancel, copy on append) with the engine's record locks, also against a
// second process; key searches (Locate, Lookup) and key ranges.
#include <gtest/gtest.h>

#include <map>

#include "classlib/db_errors.h"
#include "components/korvax_table.h"
#include "dataset_support.h"

namespace korvax::components::testing {
namespace {

using classlib::Variant;

// Exposes the key-buffer operations the table uses for master and detail.
class RangeTable : public TKORVAXTable {
 public:
  using TKORVAXTable::TKORVAXTable;
  // Closes in this destructor, while the object is still a RangeTable; once the base destructor
  // runs, virtual calls no longer reach this class.
  ~RangeTable() override { Close(); }
  // Reads the master fields' current values into the key buffers and makes them the range. The
  // cursor goes to the first record only if the range really changed, so a repeated call with
  // equal keys returns false and leaves the position alone.
  bool Restrict(const std::vector<classlib::TField*>& master) {
    LoadKeysFromMasterFields(master);
    const bool changed = ApplyKeyRange();
    if (changed) First();
    return changed;
  }
  // Lifts the range and refetches the records around the cursor without a rewind. Returns false if
  // no range was set.
  bool Unrestrict() {
    const bool changed = ClearKeyRange();
    if (changed) Resync(0);
    return changed;
  }
  classlib::TField* IndexFieldAt(int i) { return IndexField(i); }
};

class TableEditingTest : public DataSetTest {
 protected:
  // Reads the rows the table currently shows, so a range or master link narrows the result. Keyed
  // by Id, it says nothing about index order, and it leaves the table at its end: callers must
  // reposition before using the current record.
  static std::map<std::int32_t, std::string> Contents(TKORVAXTable& t) {
    std::map<std::int32_t, std::string> m;
    for (t.First(); !t.Eof(); t.Next()) m[t.FieldByName("Id")->AsInteger()] = t.FieldByName("Name")->AsString();
    return m;
  }
  // Returns the engine code that f raises, or 0 if it raises nothing. Exceptions of other types
  // pass through and fail the test.
  static std::int32_t EngineCodeOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const EKORVAXEngineError& e) {
      return e.EngineCode();
    }
    return 0;
  }
};

TEST_F(TableEditingTest, EditInsertAppendDeleteAndCancel) {
  MakeDataTable();
  FillDataTable(Rows(3));
  auto t = OpenTable();
  // The expected contents, changed by hand after each posted step and compared with the table at
  // the end.
  std::map<std::int32_t, std::string> model = Contents(*t);

  t->First();
  t->Edit();
  EXPECT_EQ(t->State(), classlib::dsEdit);
  t->FieldByName("Name")->SetAsString("First");
  // The old value has to be read before Post, while the edit is still open.
  EXPECT_EQ(t->FieldByName("Name")->OldValue().ToString(), "Row 1");
  t->Post();
  model[1] = "First";
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "First");

  t->Append();
  t->FieldByName("Id")->SetAsInteger(10);
  t->FieldByName("Name")->SetAsString("Ten");
  t->Post();
  model[10] = "Ten";
  // After Post the cursor stands on the new record, not on the one it left.
  EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 10);

  t->Insert();
  t->FieldByName("Id")->SetAsInteger(7);
  t->FieldByName("Name")->SetAsString(kChinese);
  t->Post();
  model[7] = kChinese;

  t->First();
  t->Next();  // Id 2
  t->Delete();
  model.erase(2);
  // Deleting moves the cursor to the following record, so with Id 2 gone Id 3 is current, and the
  // next edit applies to it.
  EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 3);

  t->Edit();
  t->FieldByName("Name")->SetAsString("never");
  t->Cancel();
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "Row 3");

  EXPECT_EQ(Contents(*t), model);
  // Three rows, plus Ids 10 and 7, less Id 2. The cancelled edit doesn't count.
  EXPECT_EQ(t->RecordCount(), 4);
  // What another cursor reads from the files.
  auto c = OpenCursor();
  std::vector<std::uint8_t> record(c->RecordBufferSize());
  std::map<std::int32_t, std::string> stored;
  // The cursor returns 0 for each record read; any other code ends the loop.
  while (c->GetNextRecord(record.data()) == 0) {
    std::int32_t id = 0;
    // Room for 20 bytes and the terminating zero. It is cleared for each record, so no text is
    // carried over from the one before.
    char name[21] = {};
    bool blank = true;
    c->GetField(fId, record.data(), &id, blank);
    c->GetField(fName, record.data(), name, blank);
    stored[id] = blank ? std::string() : std::string(name);
  }
  EXPECT_EQ(stored, model);
}

TEST_F(TableEditingTest, CopyOnAppendStartsFromTheCurrentRecord) {
  MakeDataTable();
  FillDataTable(Rows(2));
  auto t = OpenTable();
  t->SetCopyOnAppend(true);
  // The append takes its values from the current record, so the cursor must first be on Id 2,
  // whose Name is "Row 2" and Small is -2.
  t->Last();
  t->Append();
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "Row 2");
  EXPECT_EQ(t->FieldByName("Small")->AsInteger(), -2);
  // The new record needs a key of its own, since Id 2 is already in the table.
  t->FieldByName("Id")->SetAsInteger(3);
  t->Post();
  t->SetCopyOnAppend(false);
  t->Append();
  EXPECT_TRUE(t->FieldByName("Name")->IsNull());
  t->Cancel();
  // Two original rows and the one posted copy; the cancelled append leaves nothing behind.
  EXPECT_EQ(t->RecordCount(), 3);
}

TEST_F(TableEditingTest, ReadOnlyTablesRefuseEditing) {
  MakeDataTable();
  FillDataTable(Rows(2));
  TKORVAXTable t(nullptr);
  t.SetDatabaseName("Db");
  t.SetTableName("Data");
  // Has to come before Open: on an open table the same setter raises SDataSetOpen, as the last
  // check shows.
  t.SetReadOnly(true);
  t.Open();
  EXPECT_FALSE(t.CanModify());
  EXPECT_EQ(RaisedMessage([&] { t.Edit(); }), classlib::SDataSetReadOnly);
  EXPECT_EQ(RaisedMessage([&] { t.SetReadOnly(false); }), classlib::SDataSetOpen);
}

TEST_F(TableEditingTest, RecordLocksWithinOneProcess) {
  MakeDataTable();
  FillDataTable(Rows(3));
  auto a = OpenTable();
  auto b = OpenTable();
  // Edit takes the record lock at once, not at Post. Both tables stand on the same first record,
  // so b's Edit and Delete are refused until a cancels.
  a->Edit();
  EXPECT_EQ(EngineCodeOf([&] { b->Edit(); }), KORVAX_RECLOCKFAILED);
  // A refused Edit must leave b browsing, or its later Edit would start from the wrong state.
  EXPECT_EQ(b->State(), classlib::dsBrowse);
  EXPECT_EQ(EngineCodeOf([&] { b->Delete(); }), KORVAX_RECLOCKFAILED);
  a->Cancel();  // releases the lock
  b->Edit();
  b->FieldByName("Name")->SetAsString("by b");
  b->Post();
  // a's record is stale now: its edit meets the change.
  a->Refresh();
  EXPECT_EQ(a->FieldByName("Name")->AsString(), "by b");
  a->Edit();
  a->Post();
}

TEST_F(TableEditingTest, ASecondProcessMeetsTheRecordLock) {
  MakeDataTable();
  FillDataTable(Rows(3));
  // Few retries and a short wait, set before the peer is created, so that its two refused attempts
  // come back soon.
  Default().SetLockRetryCount(2);
  Default().SetLockWaitTime(20);
  // The two sides take turns by single characters. The parent locks and sends 'e'; the child
  // reports two refusals; the parent posts and sends 'p'; the child checks the posted name, writes
  // its own and sends 'd'. Each Signal needs its matching Wait in the same order, or the sides
  // fall out of step.
  korvax::testing::Peer peer([this](korvax::testing::Peer& p) {
    auto t = OpenTable();
    // Exit codes 4 and 5 tell which handshake step failed; the parent expects 0 from Join.
    if (p.Wait() != 'e') _exit(4);
    t->Refresh();
    t->First();
    // Turns an outcome into one character for the parent: 'L' lock refused, 'E' another engine
    // error, '?' any other exception, 'n' no error. Nothing thrown by f leaves the lambda.
    auto code = [&](const std::function<void()>& f) -> char {
      try {
        f();
      } catch (const EKORVAXEngineError& e) {
        return e.EngineCode() == KORVAX_RECLOCKFAILED ? 'L' : 'E';
      } catch (...) {
        return '?';
      }
      return 'n';
    };
    p.Signal(code([&] { t->Edit(); }));
    p.Signal(code([&] { t->Delete(); }));
    if (p.Wait() != 'p') _exit(5);
    t->Refresh();
    t->First();
    p.Signal(t->FieldByName("Name")->AsString() == "Locked" ? 'Y' : 'N');
    t->Edit();
    t->FieldByName("Name")->SetAsString("Child");
    t->Post();
    p.Signal('d');
    t->Close();
  });
  auto t = OpenTable();
  t->First();
  t->Edit();
  t->FieldByName("Name")->SetAsString("Locked");
  peer.Signal('e');
  EXPECT_EQ(peer.Wait(), 'L');  // edit
  EXPECT_EQ(peer.Wait(), 'L');  // delete
  // Post stores the name and releases the lock, so it must precede 'p': the child's next Edit
  // needs the record free.
  t->Post();
  peer.Signal('p');
  EXPECT_EQ(peer.Wait(), 'Y');
  EXPECT_EQ(peer.Wait(), 'd');
  EXPECT_EQ(peer.Join(), 0);
  t->Refresh();
  t->First();
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "Child");
}

TEST_F(TableEditingTest, LocateAndLookupByIndexAgainstAModel) {
  MakeDataTable();
  // By name the order is Abe, Carl, Sm, Smith, Smyth, Zed. Partial "Sm" therefore stops at Id 6,
  // "Smi" at Id 4, and "Smz" falls between Smyth and Zed and finds nothing.
  const std::vector<DataRow> rows = {{4, "Smith", false}, {2, "Abe", false}, {9, "Smyth", false},
                                     {1, "Carl", false},  {6, "Sm", false},  {3, "Zed", false}};
  FillDataTable(rows);
  struct Case {
    const char* index;  // the table's order
    const char* fields;
    Variant value;
    std::uint8_t options;
    std::int32_t found;  // 0: none
  };
  using classlib::loPartialKey;
  const Case cases[] = {
      {"", "Id", Variant::FromInt(9), 0, 9},                 // own index
      {"", "Id", Variant::FromInt(5), 0, 0},
      {"", "Name", Variant::FromString("Carl"), 0, 1},        // a clone on ByName
      {"", "Name", Variant::FromString("Sm"), loPartialKey, 6},
      {"ByName", "Name", Variant::FromString("Smi"), loPartialKey, 4},
      {"ByName", "Name", Variant::FromString("Smz"), loPartialKey, 0},
      {"ByName", "Name", Variant::FromString("Zed"), 0, 3},
      {"ByName", "Id", Variant::FromInt(2), 0, 2},            // a clone on the primary index
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.index) + " " + c.fields + " " + c.value.ToString());
    auto t = OpenTable(c.index);
    t->First();
    // The second record is Id 2 in primary order and Id 1 by name. No case searches for the record
    // it starts on, so a hit must move the cursor and a miss must not.
    t->Next();
    const std::int32_t before = t->FieldByName("Id")->AsInteger();
    // Lookup searches whole values only.
    const Variant name = t->Lookup(c.fields, c.value, "Name");
    EXPECT_EQ(t->FieldByName("Id")->AsInteger(), before);  // Lookup keeps the record
    if (c.options != 0) {
    } else if (c.found == 0) {
      EXPECT_TRUE(name.IsClear());
    } else {
      for (const DataRow& r : rows)
        if (r.id == c.found) {
          EXPECT_EQ(name.ToString(), r.name);
        }
    }
    EXPECT_EQ(t->Locate(c.fields, c.value, c.options), c.found != 0);
    EXPECT_EQ(t->FieldByName("Id")->AsInteger(), c.found != 0 ? c.found : before);
    // The table's own order stays as it was, even if another index served the search.
    EXPECT_EQ(t->IndexName(), c.index);
  }
}

// A table "Names" (Id, Name of 20) of the language with a primary index
// and the secondary ones given, each by field and case-insensitive flag,
// holding the rows (id, name in GBK).
struct NamesIndex {
  const char* name;  // empty: the primary index
  // Counted from 1, so the field is def.Fields[field - 1].
  std::uint16_t field;
  bool caseInsensitive;
};

TEST_F(TableEditingTest, LocateFindsTheRowsOfItsConditionThroughEveryIndex) {
  // Creates the table with its indexes, closes it, then fills it through a cursor in the order
  // given. That order matters: where several rows meet a condition, the cases expect the one with
  // the lowest Id.
  const auto make = [&](const std::string& table, std::uint16_t language, const std::vector<NamesIndex>& indexes,
                        const std::vector<std::pair<std::int32_t, std::string>>& rows) {
    TTableDefinition def;
    def.Header.LanguageId = language;
    def.Fields = {Field(1, "Id", korvax::ftInteger), Field(2, "Name", korvax::ftString, 20)};
    LayoutRecord(def.Fields.data(), static_cast<int>(def.Fields.size()), table, "Db");
    for (const NamesIndex& n : indexes) {
      TIndexDescriptor d = ZeroIndexDescriptor();
      d.Name.Assign(n.name);
      d.FieldCount = 1;
      d.FieldNumbers[0] = n.field;
      d.CaseInsensitive = n.caseInsensitive;
      const bool primary = *n.name == 0;
      d.Unique = primary;
      // A secondary index needs 4 bytes more than a primary one on the same field: key length + 5
      // against key length + 1.
      d.KeySize = static_cast<std::uint16_t>(GetFieldKeyLength(def.Fields[n.field - 1]) + 1 + (primary ? 0 : 4));
      def.Indexes.push_back(d);
    }
    TDataTable* t = nullptr;
    ASSERT_EQ(db->Handle()->CreateTable(table, t, false, false, def), 0);
    t->FlushChanges(false, true, true, true, false);
    ASSERT_EQ(db->Handle()->CloseTable(t, false, false, false), 0);
    auto c = OpenCursor(table);
    korvax::testing::TableWriter w(*c);
    for (const auto& [id, name] : rows) {
      std::vector<std::uint8_t> b(c->RecordBufferSize(), 0);
      c->PutField(1, b.data(), &id, false, false);
      c->PutField(2, b.data(), name.c_str(), false, false);
      w.Append(b);
    }
    c->Close();
  };
  // 糑 F4 AF C9 BE BC 4B and 糼 ... BC 6B share a case-insensitive key (the
  // key maps the trail byte 6B to 4B); Ａ A3 C1 and ａ A3 E1 are one letter
  // ignoring case; ф A7 D6 is the small Ф A7 B6.
  const std::string g4b = "\xF4\xAF\xC9\xBE\xBC\x4B", g6b = "\xF4\xAF\xC9\xBE\xBC\x6B";
  // Ids 1 and 2 have equal keys in ByNameCi but different names, so a key match alone can't tell
  // them apart. Ids 4 and 5 differ only by case, and both meet a search that ignores it.
  make("Ci0", 0, {{"", 1, false}, {"ByNameCi", 2, true}},
       {{1, g4b}, {2, g6b}, {3, "\xA3\xC1"}, {4, "zhang"}, {5, "Zhang"}});
  // The lookup cursor on a case-insensitive primary index over Name.
  make("Pk0", 0, {{"", 2, true}, {"ById", 1, false}}, {{1, g4b}, {2, "\xA3\xC1"}});
  make("Zh", 2052, {{"", 1, false}, {"ByName", 2, false}},
       {{1, "Zhang"}, {2, "zhang"}, {3, "ZHANG"}, {4, "Zhao"}, {5, "\xA7\xB6"}, {6, "\xA7\xD6"}});
  using classlib::loCaseInsensitive;
  using classlib::loPartialKey;
  // Searching g6b in Ci0 must pass Id 1, which has the same key, and reach Id 2; in Pk0, where
  // only g4b is stored, it finds nothing. A partial value ending in BC stops halfway through a
  // two-byte character and fails, while the two whole characters before it match Id 1. In Zh,
  // partial "Zha", "zha" and "ZH" give Ids 1, 2 and 3, since case counts without
  // loCaseInsensitive.
  const struct {
    const char* table;
    const char* index;  // the table's order
    std::string value;
    std::uint8_t options;
    std::int32_t found;  // 0: none
  } cases[] = {
      {"Ci0", "ByNameCi", g6b, loCaseInsensitive, 2},
      {"Ci0", "", g6b, loCaseInsensitive, 2},  // a clone on ByNameCi
      {"Ci0", "ByNameCi", g4b, loCaseInsensitive, 1},
      {"Ci0", "", g4b, 0, 1},
      {"Ci0", "", g6b, 0, 2},
      {"Ci0", "ByNameCi", "\xA3\xE1", loCaseInsensitive, 3},
      {"Ci0", "ByNameCi", "\xA3\xE1", 0, 0},
      {"Ci0", "ByNameCi", "ZHANG", loCaseInsensitive, 4},
      {"Ci0", "ByNameCi", "\xF4\xAF\xC9\xBE\xBC", loCaseInsensitive | loPartialKey, 0},
      {"Ci0", "ByNameCi", "\xF4\xAF\xC9\xBE", loCaseInsensitive | loPartialKey, 1},
      {"Pk0", "ById", g6b, loCaseInsensitive, 0},
      {"Pk0", "ById", g4b, loCaseInsensitive, 1},
      {"Pk0", "ById", "\xA3\xE1", loCaseInsensitive, 2},
      {"Zh", "", "Zha", loPartialKey, 1},  // a clone on ByName
      {"Zh", "ByName", "Zha", loPartialKey, 1},
      {"Zh", "ByName", "Zhao", loPartialKey, 4},
      {"Zh", "ByName", "zha", loPartialKey, 2},
      {"Zh", "ByName", "ZH", loPartialKey, 3},
      {"Zh", "ByName", "Zx", loPartialKey, 0},
      {"Zh", "ByName", "\xA7\xD6", loPartialKey, 6},
      {"Zh", "ByName", "Zhao", 0, 4},
      {"Zh", "", "zhao", loCaseInsensitive, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.index + " " + c.value + " " + std::to_string(c.options));
    auto t = OpenTable(c.index, c.table);
    // Starting at the end shows that Locate also finds records before the cursor.
    t->Last();
    const std::int32_t before = t->FieldByName("Id")->AsInteger();
    EXPECT_EQ(t->Locate("Name", Variant::FromString(c.value), c.options), c.found != 0);
    EXPECT_EQ(t->FieldByName("Id")->AsInteger(), c.found != 0 ? c.found : before);
    EXPECT_EQ(t->IndexName(), c.index);
    // Lookup takes no options, so only cases without them can be compared. A clear result stands
    // for 0, not found.
    if (c.options == 0) {
      const Variant id = t->Lookup("Name", Variant::FromString(c.value), "Id");
      EXPECT_EQ(id.IsClear() ? 0 : id.AsInt(), c.found);
    }
  }
}

TEST_F(TableEditingTest, KeyRangesFromMasterFields) {
  MakeDataTable();
  FillDataTable(Rows(6));
  auto master = OpenTable();
  master->First();
  master->MoveBy(3);  // Id 4
  auto detail = OpenTable<RangeTable>();
  ASSERT_EQ(detail->IndexFieldAt(0)->FieldName(), "Id");
  // The primary index has a single field, so position 1 is already out of range.
  EXPECT_EQ(RaisedMessage([&] { detail->IndexFieldAt(1); }), SIndexFieldOutOfRange);
  EXPECT_TRUE(detail->Restrict({master->FieldByName("Id")}));
  EXPECT_EQ(Contents(*detail), (std::map<std::int32_t, std::string>{{4, "Row 4"}}));
  // The same range again changes nothing.
  EXPECT_FALSE(detail->Restrict({master->FieldByName("Id")}));
  EXPECT_TRUE(detail->Unrestrict());
  EXPECT_FALSE(detail->Unrestrict());
  EXPECT_EQ(Contents(*detail).size(), 6u);
}

TEST_F(TableEditingTest, SettingKeysWritesOnlyIndexFields) {
  MakeDataTable();
  FillDataTable(Rows(2));
  auto t = OpenTable();
  // dsSetKey edits the current key buffer; only fields of the index go in.
  struct KeyEditor : TKORVAXTable {
    using TKORVAXTable::TKORVAXTable;
    // Switches the state directly, without a search or a range, to test only the check on field
    // writes.
    void Enter() { SetState(classlib::dsSetKey); }
  };
  auto k = OpenTable<KeyEditor>();
  k->Enter();
  k->FieldByName("Id")->SetAsInteger(2);
  EXPECT_EQ(RaisedMessage([&] { k->FieldByName("Name")->SetAsString("x"); }),
            classlib::FormatMessage(SNotIndexField, "Name"));
  k->Cancel();
  EXPECT_EQ(k->State(), classlib::dsBrowse);
  k->Close();
}

TEST_F(TableEditingTest, MasterAndDetail) {
  MakeDataTable();
  MakeDataTable("Lines");
  FillDataTable({{1, "A", false}, {2, "B", false}, {3, "C", false}});
  FillDataTable({{1, "A", false}, {2, "B", false}, {3, "A", false}, {4, "A", false}}, {}, "Lines");
  auto master = OpenTable();
  // Declared after the master and before the detail, so on leaving the test the detail goes first,
  // then the source, then the master.
  classlib::TDataSource source(nullptr);
  source.SetDataSet(master.get());
  TKORVAXTable detail(nullptr);
  detail.SetDatabaseName("Db");
  detail.SetTableName("Lines");
  // The master's Name is matched with the first field of this index, so the link depends on the
  // detail being ordered by Name.
  detail.SetIndexName("ByName");
  detail.SetMasterFields("Name");
  detail.SetMasterSource(&source);
  detail.Open();
  EXPECT_EQ(Contents(detail), (std::map<std::int32_t, std::string>{{1, "A"}, {3, "A"}, {4, "A"}}));
  // Moving the master is enough: the detail's range follows through the data source, with no call
  // on the detail.
  master->Next();  // B
  EXPECT_EQ(Contents(detail), (std::map<std::int32_t, std::string>{{2, "B"}}));
  master->Next();  // C
  EXPECT_TRUE(detail.IsEmpty());
  // A new detail record starts with the master's key.
  detail.Append();
  EXPECT_EQ(detail.FieldByName("Name")->AsString(), "C");
  // Only Id is set here; Name was filled in from the master, which keeps the posted record inside
  // the current range.
  detail.FieldByName("Id")->SetAsInteger(9);
  detail.Post();
  EXPECT_EQ(Contents(detail), (std::map<std::int32_t, std::string>{{9, "C"}}));
  std::vector<classlib::TField*> masterFields, detailFields;
  detail.GetDetailLinkFields(masterFields, detailFields);
  ASSERT_EQ(masterFields.size(), 1u);
  EXPECT_EQ(masterFields[0], master->FieldByName("Name"));
  ASSERT_EQ(detailFields.size(), 1u);
  EXPECT_EQ(detailFields[0], detail.FieldByName("Name"));
  // A master that follows its detail would follow itself.
  classlib::TDataSource detailSource(nullptr);
  detailSource.SetDataSet(&detail);
  // The chain would be master, detailSource, detail, source and back to master, so the setter
  // refuses it.
  EXPECT_EQ(RaisedMessage([&] { master->SetMasterSource(&detailSource); }), SCircularDataLink);
  // Without its master the detail shows every record.
  master->Close();
  // The four original lines and the posted Id 9.
  EXPECT_EQ(Contents(detail).size(), 5u);
}

}  // namespace
}  // namespace korvax::components::testing
