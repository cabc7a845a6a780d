/*
 * Lets a data set open, order, create and maintain one engine table. CreateHandle builds a cursor
 * through NewCursor and then sets its index, for which UpdateIndexDefs reads the index definitions
 * through that same cursor. Those definitions are a shared cache: a property change marks them
 * stale, and the next reader fills them again. A master link narrows the open table to a key range
 * that is recomputed when the master moves. Creating, emptying, renaming and deleting need a
 * closed table and go through a short-lived TTableOps, not the cursor.
 */
#include "components/classlib_field_types.h"
#include "components/korvax_common.h"
#include "components/korvax_table.h"

#include <algorithm>
#include <cstring>

#include "classlib/db_errors.h"
#include "classlib/stored_defs.h"
#include "components/korvax_cursor_calls.h"
#include "components/korvax_field_map.h"
#include "engine/library/path_routines.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/operations/table_ops.h"

namespace korvax::components {

using namespace classlib;

namespace {

// The cursor's address serves as the requester, so the session counts the attempts of each cursor
// apart. Without a session the answer is false and the engine does not try again.
bool CursorPassword(void* userData, TDataCursor& cursor) {
  auto* session = static_cast<TKORVAXSession*>(userData);
  return session != nullptr && session->RequestPassword(&cursor, cursor.TableName());
}

bool OpsPassword(void* userData, TTableOps& ops) {
  auto* session = static_cast<TKORVAXSession*>(userData);
  return session != nullptr && session->RequestPassword(&ops, ops.TableName());
}

// Turns a class-library index definition into the engine's form by looking up each field name in
// fields. Engine field numbers start at 1: with fields ID, Name, City, an index on "City;ID" gets
// the numbers 3 and 1. CreateTable numbers its fields the same way, so both must change together.
TIndexDescriptor DescriptorOf(const TIndexDef& def, const TFieldDefs& fields) {
  TIndexDescriptor d = ZeroIndexDescriptor();
  d.Name.Assign(def.Name.substr(0, 30));
  d.Descending = def.Has(ixDescending) ? 1 : 0;
  d.CaseInsensitive = def.Has(ixCaseInsensitive) ? 1 : 0;
  d.Unique = def.Has(ixUnique) ? 1 : 0;
  d.Compression = 0;
  const std::vector<std::string> names = SplitFieldNames(def.Fields);
  // Tested before the loop below writes one array entry for each name.
  if (names.size() > 16) DatabaseErrorFmt(SFieldIndexError, def.Name);
  d.FieldCount = static_cast<std::uint8_t>(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int at = fields.IndexOf(names[i]);
    if (at < 0) DatabaseErrorFmt(SFieldNotFound, names[i]);
    d.FieldNumbers[i] = static_cast<std::uint16_t>(at + 1);
    // The definition has one direction for the whole index, so each field takes it; mixed
    // directions cannot be expressed here.
    d.FieldDescending[i] = d.Descending;
  }
  return d;
}

}  // namespace

TKORVAXTable::TKORVAXTable(TComponent* owner)
    : TKORVAXDBDataSet(owner),
      indexDefs_(this),
      restructureFieldDefs_(std::make_unique<TRestructureFieldDefs>(this)),
      restructureIndexDefs_(std::make_unique<TRestructureIndexDefs>(this)) {
  // Both callbacks capture this, so the destructor has to take them off before the link goes.
  masterLink_.OnMasterChange = [this] { MasterChanged(); };
  masterLink_.OnMasterDisable = [this] { MasterDisabled(); };
}

// Closes while the object is still a TKORVAXTable, because virtual calls made from a base
// destructor would no longer reach overrides such as DestroyHandle. Exceptions stop here, since
// one leaving a destructor ends the program.
TKORVAXTable::~TKORVAXTable() {
  Destroying();
  try {
    Close();
  } catch (...) {
  }
  // Cleared before the source is detached, so that detaching cannot call back into a table being
  // destroyed.
  masterLink_.OnMasterChange = nullptr;
  masterLink_.OnMasterDisable = nullptr;
  masterLink_.SetDataSource(nullptr);
  restructureIndexDefs_.reset();
  restructureFieldDefs_.reset();
}

// ---- Master and detail ----------------------------------------------------------------------

void TKORVAXTable::SetMasterSource(TDataSource* source) {
  // Refuses a source that leads back to this table, before the present link is touched; otherwise
  // master changes could run in a circle.
  if (source != nullptr && IsLinkedTo(source, this)) DatabaseError(SCircularDataLink);
  masterLink_.SetDataSource(source);
}

// Sets the range from the master's current values but does not move to a record. The result of
// ApplyKeyRange is dropped because the caller positions the data set itself, as SetIndex does with
// Resync.
void TKORVAXTable::PrepareCursor() {
  if (!MasterRangeWanted()) return;
  LoadKeysFromMasterFields(masterLink_.Fields());
  ApplyKeyRange();
}

// The handler does nothing while the table is closed; the link's values are read afresh when a
// range is next prepared. A pending edit is settled first, since the record may lie outside the
// new range. Only when ApplyKeyRange reports true does the table go to its first record.
void TKORVAXTable::MasterChanged() {
  if (!Active() || HasState(csDestroying) || !MasterRangeWanted()) return;
  CheckBrowseMode();
  LoadKeysFromMasterFields(masterLink_.Fields());
  if (ApplyKeyRange()) First();
}

void TKORVAXTable::MasterDisabled() {
  if (!Active() || HasState(csDestroying)) return;
  CheckBrowseMode();
  // Puts the cursor on the current record before the range is lifted, so that Resync(0) refills
  // the buffers around that record.
  UpdateCursorPos();
  if (ClearKeyRange()) Resync(0);
}

// Copies the master values into the leading fields of the current index, pairing them by position:
// a master field CustNo fills the first field of an index on "CustNo;OrderNo". This precedes the
// inherited call, so whatever runs there already sees the link values.
void TKORVAXTable::DoOnNewRecord() {
  if (MasterRangeWanted()) {
    const std::vector<TField*>& master = masterLink_.Fields();
    for (std::size_t i = 0; i < master.size(); ++i) IndexField(static_cast<int>(i))->Assign(*master[i]);
  }
  TKORVAXDBDataSet::DoOnNewRecord();
}

// Both lists come back empty when there is no complete link. The detail fields are those of the
// index in use: the named one, else the one matching the field list, else the primary index. If no
// index is found, the master list is filled and the detail list stays empty.
void TKORVAXTable::GetDetailLinkFields(std::vector<TField*>& masterFields, std::vector<TField*>& detailFields) {
  masterFields.clear();
  detailFields.clear();
  TDataSource* source = masterLink_.DataSource();
  if (source == nullptr || source->DataSet() == nullptr || masterLink_.FieldNames().empty()) return;
  masterFields = source->DataSet()->GetFieldList(masterLink_.FieldNames());
  // Must come before def is taken, because def points into indexDefs_ and a refresh clears that
  // list.
  UpdateIndexDefs();
  const TIndexDef* def = nullptr;
  if (!IndexName().empty()) {
    def = &indexDefs_.Find(IndexName());
  } else if (!IndexFieldNames().empty()) {
    def = indexDefs_.GetIndexForFields(IndexFieldNames(), false);
  } else {
    for (int i = 0; i < indexDefs_.Count() && def == nullptr; ++i)
      if (indexDefs_[i].Has(ixPrimary)) def = &indexDefs_[i];
  }
  if (def != nullptr) detailFields = GetFieldList(def->Fields);
}

// ---- Properties ---------------------------------------------------------------------------

void TKORVAXTable::DatabaseNameStored() { inMemory_ = SameText(DatabaseName(), "Memory"); }

void TKORVAXTable::SetTableName(const std::string& name) {
  // While a form is being read the name is kept exactly as stored, with no path split, no check
  // and no event.
  if (HasState(csReading)) {
    tableName_ = name;
    return;
  }
  if (name == tableName_) return;
  CheckInactive();
  if (IsPathQualified(name) && !name.empty()) {
    // A path in the name moves to the database: "/data/orders" gives the database "/data/" and the
    // table "orders". An in-memory table keeps its database and merely loses the path.
    if (!inMemory_) SetDatabaseName(ExtractFilePath(name));
    tableName_ = name.substr(ExtractFilePath(name).size());
  } else {
    tableName_ = name;
  }
  DataEvent(dePropertyChange);
}

void TKORVAXTable::SetExclusive(bool value) {
  if (value == exclusive_) return;
  // The value reaches the engine only when NewCursor builds a cursor, so it cannot change on an
  // open table. Setting the value it already has is accepted at any time.
  CheckInactive();
  exclusive_ = value;
}

void TKORVAXTable::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  CheckInactive();
  readOnly_ = value;
}

// A changed definition switches on StoreDefs, so that the form stream keeps the definitions.
void TKORVAXTable::DefChanged(const void*) { storeDefs_ = true; }

void TKORVAXTable::DataEvent(TDataEvent event, const void* info) {
  if (event == dePropertyChange) {
    // Marked stale before the event travels on, so that a receiver asking for definitions makes
    // them be read again.
    indexDefs_.SetUpdated(false);
    restructureFieldDefs_->SetUpdated(false);
    restructureIndexDefs_->SetUpdated(false);
  }
  TKORVAXDBDataSet::DataEvent(event, info);
}

// ---- Cursor ---------------------------------------------------------------------------------

std::unique_ptr<TDataCursor> TKORVAXTable::NewCursor(bool exclusive, bool readOnly) {
  // The cursor is set up but not opened; each caller opens it. Ownership goes to the caller.
  auto c = std::make_unique<TDataCursor>(DirectoryHandle());
  c->SetTableName(tableName_.substr(0, 255));
  c->SetExclusive(exclusive);
  c->SetReadOnly(readOnly);
  c->SetInMemory(inMemory_);
  // Without a database the user data is null, and CursorPassword then refuses.
  c->SetPasswordCallback(&CursorPassword, Database() != nullptr ? Database()->Session() : nullptr);
  return c;
}

TDataCursor* TKORVAXTable::CreateHandle() {
  if (tableName_.empty()) DatabaseError(SMissingTableName);
  DesignTimeOpen();
  // Forces ResolveIndexName below to read the definitions through the cursor about to be opened,
  // not to reuse those of an earlier opening.
  indexDefs_.SetUpdated(false);
  std::unique_ptr<TDataCursor> c = NewCursor(exclusive_, readOnly_);
  c->Open();
  // The engine may have opened the table in another mode than asked, so the property takes over
  // the actual one.
  readOnly_ = c->ReadOnly();
  TDataCursor* raw = c.get();
  cursor_ = raw;  // index definitions are read through the new cursor
  try {
    const std::string name = ResolveIndexName();
    // With no index chosen the cursor keeps the order it opened with.
    if (!name.empty()) c->SetIndexName(name);
  } catch (...) {
    // The unique_ptr still owns the cursor and frees it as the exception leaves, so the plain
    // pointer must not outlive it.
    cursor_ = nullptr;
    throw;
  }
  return c.release();
}

void TKORVAXTable::DestroyHandle() {
  // The lookup cursor is a clone of the main cursor and goes first. The design-time table is
  // deleted last, after the inherited call has dealt with the main cursor.
  DestroyLookupCursor();
  TKORVAXDBDataSet::DestroyHandle();
  DesignTimeClose();
}

std::string TKORVAXTable::ResolveIndexName() {
  if (indexText_.empty()) return {};
  UpdateIndexDefs();
  if (!indexByFields_) return indexText_;
  // A field list becomes the name of an index: "City;Name" yields the name of the index on those
  // fields.
  return indexDefs_.FindIndexForFields(indexText_).Name;
}

// One text and one flag hold the index choice, so a table is ordered either by index name or by
// field list, not both. On a closed table the choice is only stored and is resolved by
// CreateHandle.
void TKORVAXTable::SetIndex(const std::string& text, bool byFields) {
  if (Active()) CheckBrowseMode();
  if (text == indexText_ && byFields == indexByFields_) return;
  if (Active()) {
    // ResolveIndexName reads the members, so the new values must be in place before the switch;
    // the old ones are kept to restore them if the index is unknown or the switch fails.
    const std::string saveText = indexText_;
    const bool saveKind = indexByFields_;
    indexText_ = text;
    indexByFields_ = byFields;
    try {
      SwitchToIndex(ResolveIndexName());
    } catch (...) {
      indexText_ = saveText;
      indexByFields_ = saveKind;
      throw;
    }
    PrepareCursor();  // the master range on the new index
    Resync(0);
    return;
  }
  indexText_ = text;
  indexByFields_ = byFields;
}

void TKORVAXTable::InitFieldDefs() {
  if (cursor_ != nullptr) {
    InternalInitFieldDefs();
    return;
  }
  WithDBFlag(4, [&] {
    if (tableName_.empty()) DatabaseError(SMissingTableName);
    // Only the definitions are needed, so the temporary cursor opens without exclusive use
    // whatever the Exclusive property says.
    std::unique_ptr<TDataCursor> c = NewCursor(false, readOnly_);
    c->Open();
    ReadFieldDefs(*c);
    c->Close();
  });
}

// Reads the definitions through the open cursor, or through a temporary one when the table is
// closed, and does nothing while the cache is valid.
void TKORVAXTable::UpdateIndexDefs() {
  if (indexDefs_.Updated()) return;
  WithDBFlag(5, [&] {
    // The field definitions come first because the loop below translates field numbers into names
    // with them.
    FieldDefs().Update();
    std::unique_ptr<TDataCursor> temporary;
    TDataCursor* c = cursor_;
    if (c == nullptr) {
      if (tableName_.empty()) DatabaseError(SMissingTableName);
      temporary = NewCursor(false, readOnly_);
      temporary->Open();
      c = temporary.get();
    }
    // Reading the definitions is no change of them (DefChanged).
    indexDefs_.BeginUpdate();
    // Ends the update even when reading throws, so that BeginUpdate is always matched.
    struct EndUpdate {
      TIndexDefs& defs;
      ~EndUpdate() { defs.EndUpdate(); }
    } endUpdate{indexDefs_};
    indexDefs_.Clear();
    const bool noPrimary = cursor_calls::HasNoPrimaryIndex(*c);
    const int count = cursor_calls::GetIndexCount(*c);
    // Position 0 is the primary index and the secondary ones follow, hence the inclusive bound: a
    // count of 2 reads 0, 1 and 2, or just 1 and 2 when there is no primary index.
    for (int n = 0; n <= count; ++n) {
      if (n == 0 && noPrimary) continue;
      const TIndexDescriptor d = cursor_calls::GetIndexDef(*c, n);
      std::uint8_t options = 0;
      if (n == 0) options |= ixPrimary;
      if (d.Descending) options |= ixDescending;
      if (d.CaseInsensitive) options |= ixCaseInsensitive;
      if (d.Unique) options |= ixUnique;
      std::string fields;
      for (int i = 0; i < std::min<int>(d.FieldCount, 16); ++i) {
        const int number = d.FieldNumbers[i];
        for (int f = 0; f < FieldDefs().Count(); ++f) {
          // Matches by field number, not by place in the list, and keeps the index's order: the
          // numbers 3 and 1 give "City;ID".
          if (FieldDefs()[f].FieldNo != number) continue;
          if (!fields.empty()) fields += ";";
          fields += FieldDefs()[f].Name;
        }
      }
      indexDefs_.Add(d.Name.Str(), fields, options);
    }
    // Reached only when every definition was read; after a failure the list stays stale and the
    // next call reads it again.
    indexDefs_.SetUpdated(true);
  });
}

// ---- Lookup cursor ---------------------------------------------------------------------

TDataCursor* TKORVAXTable::GetLookupCursor(const std::string& keyFields, bool caseInsensitive) {
  // A null answer is cached too: lookupMade_ tells "no fitting index" from "not tried yet", so
  // repeated lookups do not search again.
  if (lookupMade_ && keyFields == lookupFields_ && caseInsensitive == lookupCaseInsensitive_)
    return lookupCursor_.get();
  DestroyLookupCursor();
  // While a range is set no lookup cursor is given. This answer is not remembered, so the next
  // call tries again once the range is gone.
  if (KeyModified(kiCurRangeStart) || KeyModified(kiCurRangeEnd)) return nullptr;
  UpdateIndexDefs();
  const TIndexDef* def = indexDefs_.GetIndexForFields(keyFields, caseInsensitive);
  // The index must match the wanted case handling exactly, or the lookup would find too many or
  // too few records.
  if (def != nullptr && def->Has(ixCaseInsensitive) == caseInsensitive && cursor_ != nullptr) {
    // A clone can take another index while the table's own cursor keeps its order.
    lookupCursor_ = cursor_->Clone();
    lookupCursor_->SetIndexName(def->Name);
  }
  lookupFields_ = keyFields;
  lookupCaseInsensitive_ = caseInsensitive;
  lookupMade_ = true;
  return lookupCursor_.get();
}

void TKORVAXTable::DestroyLookupCursor() {
  lookupCursor_.reset();
  lookupFields_.clear();
  lookupCaseInsensitive_ = false;
  lookupMade_ = false;
}

// ---- Design time --------------------------------------------------------------------------

void TKORVAXTable::DesignTimeOpen() {
  if (!HasState(csDesigning) || !inMemory_) return;
  // Stands outside the try block, so this error reaches the user, while a failed creation is
  // swallowed and left to the opening that follows.
  if (FieldDefs().Count() == 0) throw Exception(SInMemoryNeedsFields);
  try {
    if (!Exists()) CreateTable();
  } catch (const std::exception&) {
  }
}

void TKORVAXTable::DesignTimeClose() {
  if (!HasState(csDesigning) || !inMemory_) return;
  try {
    if (Exists()) DeleteTable();
  } catch (const std::exception&) {
  }
}

// ---- Maintenance --------------------------------------------------------------------------

bool TKORVAXTable::Exists() {
  // An open table is known to exist, so the engine is asked only for a closed one. An empty name
  // or a database without a handle answers false.
  if (Active()) return true;
  if (tableName_.empty()) return false;
  bool exists = false;
  WithDBFlag(3, [&] {
    if (Database() == nullptr || Database()->Handle() == nullptr) return;
    exists = Database()->Handle()->TableExists(tableName_, inMemory_);
  });
  return exists;
}

void TKORVAXTable::CreateTable() {
  CheckInactive();
  if (FieldDefs().Count() == 0) {
    for (int i = 0; i < FieldCount(); ++i) {
      TField* f = Fields()[i];
      // Calculated and lookup fields have no column in the table.
      if (f->FieldKind() != fkData) continue;
      FieldDefs().Add(f->FieldName(), f->DataType(), f->Size(), f->Required());
    }
  }
  // The engine's descriptor arrays have fixed sizes: refuse what does not fit.
  if (FieldDefs().Count() > kMaxTableFieldDefs) DatabaseError(STooManyFieldDefs);
  int primaryAt = -1;
  for (int i = 0; i < indexDefs_.Count(); ++i)
    if (indexDefs_[i].Has(ixPrimary)) {
      primaryAt = i;
      break;
    }
  // The primary index does not count against the limit: three definitions, one of them primary,
  // make two secondary ones.
  const int secondary = indexDefs_.Count() - (primaryAt >= 0 ? 1 : 0);
  if (secondary > kMaxTableSecondaryIndexes) DatabaseError(STooManyIndexDefs);
  // The primary index has to stand first, because the slots below are filled by list position.
  // With the primary at 2, the order 0, 1, 2 becomes 2, 0, 1.
  if (primaryAt > 0) {
    TIndexDefs ordered(this);
    ordered.Add(indexDefs_[primaryAt].Name, indexDefs_[primaryAt].Fields, indexDefs_[primaryAt].Options);
    for (int i = 0; i < indexDefs_.Count(); ++i)
      if (i != primaryAt) ordered.Add(indexDefs_[i].Name, indexDefs_[i].Fields, indexDefs_[i].Options);
    indexDefs_.Assign(ordered);
  }
  WithDBFlag(3, [&] {
    TNewTableDefinition def;
    def.LanguageId = 0;
    def.SortId = 0;
    for (int i = 0; i < FieldDefs().Count(); ++i) {
      const TFieldDef& fd = FieldDefs()[i];
      TFieldDefinition e = ZeroFieldDefinition();
      e.FieldName.Assign(fd.Name.substr(0, 30));
      const TEngineType t = FieldToEngineType(fd.DataType);
      e.DataType = t.Type;
      e.SubType = t.SubType;
      // Just these types have a length of their own; it is held to one byte, so 300 becomes 255.
      // Other types keep the size 0.
      if (fd.DataType == ftString || fd.DataType == ftBytes || fd.DataType == ftVarBytes ||
          fd.DataType == ftFixedChar)
        e.Size = static_cast<std::uint8_t>(std::clamp(fd.Size, 0, 255));
      // For a BCD field the class library's Size means the number of decimals, which the engine
      // keeps as the scale.
      if (fd.DataType == ftBCD) e.Scale = static_cast<std::uint8_t>(std::clamp(fd.Size, 0, 255));
      e.FieldNo = static_cast<std::uint16_t>(i + 1);
      e.Required = fd.Required ? 1 : 0;
      def.Fields.push_back(e);
    }
    def.Indexes = ZeroIndexDescriptorSet();
    TIndexDescriptor text = ZeroIndexDescriptor();
    text.Name.Assign("Sys Text");
    text.Compression = 3;
    def.Indexes[32] = text;
    // With a primary index, list position and slot agree. Without one, slot 0 stays zeroed and the
    // definitions move up by one: two definitions fill slots 1 and 2 with SecondaryCount 2.
    // UpdateIndexDefs reads the same layout back.
    const bool primaryFirst = indexDefs_.Count() > 0 && indexDefs_[0].Has(ixPrimary);
    if (primaryFirst) {
      for (int i = 0; i < indexDefs_.Count(); ++i)
        def.Indexes[static_cast<std::size_t>(i)] = DescriptorOf(indexDefs_[i], FieldDefs());
      def.SecondaryCount = indexDefs_.Count() - 1;
    } else {
      def.NoPrimaryIndex = true;
      for (int i = 0; i < indexDefs_.Count(); ++i)
        def.Indexes[static_cast<std::size_t>(i + 1)] = DescriptorOf(indexDefs_[i], FieldDefs());
      def.SecondaryCount = indexDefs_.Count();
    }
    def.BlobBlockSize = 512;
    def.UserMajorVersion = 0;
    def.UserMinorVersion = 1;
    TTableOps ops(DirectoryHandle(), tableName_);
    ops.InMemory = inMemory_;
    ops.Exclusive = true;
    ops.CreateTable(def);
  });
}

// Common frame of the maintenance calls: the table must be closed, and body gets an operations
// object set for exclusive use with the session answering password requests. The object is not
// opened, so a body that needs an open table opens and closes it itself, as EmptyTable does. It
// must not be kept after body returns.
template <typename F>
void TKORVAXTable::WithTableOps(F&& body) {
  CheckInactive();
  WithDBFlag(3, [&] {
    TTableOps ops(DirectoryHandle(), tableName_);
    ops.InMemory = inMemory_;
    ops.Exclusive = true;
    ops.SetPasswordCallback(&OpsPassword, Database()->Session());
    body(ops);
  });
}

void TKORVAXTable::DeleteTable() {
  WithTableOps([](TTableOps& ops) { ops.DeleteTable(); });
}

void TKORVAXTable::EmptyTable() {
  WithTableOps([](TTableOps& ops) {
    ops.Open();
    ops.EmptyTable();
    ops.Close();
  });
}

void TKORVAXTable::RenameTable(const std::string& newName) {
  WithTableOps([&](TTableOps& ops) { ops.RenameTable(newName); });
  // Reached only when the engine's rename succeeded; on an exception the component keeps the old
  // name.
  tableName_ = newName;
}

// ---- Stored form --------------------------------------------------------------------------

void TKORVAXTable::GetPublishedProperties(TPropertyList& list) {
  TKORVAXDBDataSet::GetPublishedProperties(list);
  list.String("EngineVersion", [this] { return EngineVersion(); }, [this](const std::string& v) { SetEngineVersion(v); });
  list.Boolean("Exclusive", [this] { return Exclusive(); }, [this](bool v) { SetExclusive(v); }, false);
  list.Collection(
      "FieldDefs", [this](TWriter& w) { WriteFieldDefs(w, FieldDefs()); },
      [this](TReader& r) { classlib::ReadFieldDefs(r, FieldDefs()); },
      [this] { return storeDefs_ && FieldDefs().Count() > 0; });
  list.Collection(
      "IndexDefs", [this](TWriter& w) { WriteIndexDefs(w, indexDefs_); },
      [this](TReader& r) { classlib::ReadIndexDefs(r, indexDefs_); },
      [this] { return storeDefs_ && indexDefs_.Count() > 0; });
  list.String("IndexFieldNames", [this] { return IndexFieldNames(); },
              [this](const std::string& v) { SetIndexFieldNames(v); });
  list.String("IndexName", [this] { return IndexName(); }, [this](const std::string& v) { SetIndexName(v); });
  list.Event("OnVerifyProgress", OnVerifyProgress);
  list.Event("OnVerifyLog", OnVerifyLog);
  list.Event("OnRepairProgress", OnRepairProgress);
  list.Event("OnRepairLog", OnRepairLog);
  list.Event("OnUpgradeProgress", OnUpgradeProgress);
  list.Event("OnUpgradeLog", OnUpgradeLog);
  list.Event("OnIndexProgress", OnIndexProgress);
  list.Event("OnCopyProgress", OnCopyProgress);
  list.Event("OnOptimizeProgress", OnOptimizeProgress);
  list.Event("OnRestructureProgress", OnRestructureProgress);
  list.Event("OnDataLost", OnDataLost);
  list.Event("OnImportProgress", OnImportProgress);
  list.Event("OnExportProgress", OnExportProgress);
  list.String("MasterFields", [this] { return MasterFields(); }, [this](const std::string& v) { SetMasterFields(v); });
  list.Component(
      "MasterSource", [this]() -> TComponent* { return MasterSource(); },
      [this](TComponent* c) {
        auto* source = dynamic_cast<TDataSource*>(c);
        if (source == nullptr) throw Exception("'" + c->Name() + "' is not a data source");
        // Goes through the setter so that a link read from a form gets the same circularity check
        // as one made in code.
        SetMasterSource(source);
      });
  list.Boolean("ReadOnly", [this] { return ReadOnly(); }, [this](bool v) { SetReadOnly(v); }, false);
  list.String("TableName", [this] { return TableName(); }, [this](const std::string& v) { SetTableName(v); });
  list.Boolean("StoreDefs", [this] { return StoreDefs(); }, [this](bool v) { SetStoreDefs(v); }, false);
}

}  // namespace korvax::components
