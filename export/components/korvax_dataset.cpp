/*
 * Implements the dataset's abstract operations on an engine cursor and, in the second class, holds
 * a database open for as long as that cursor needs it. Opening creates the cursor, reads field and
 * index definitions, fixes the buffer layout and then sets up the filters; closing undoes this and
 * gives the cursor up last. Each record buffer holds the engine record, the calculated fields, an
 * info area with record number and bookmark flag, and the bookmark. Fetches fill these parts
 * together, field access picks the buffer that fits the dataset's state, and posting hands the
 * record part back to the cursor. Block reading goes around these buffers with an array of bare
 * engine records.
 */
#include "components/classlib_field_types.h"
#include "components/korvax_common.h"
#include "components/korvax_dataset.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "classlib/db_errors.h"
#include "components/korvax_blob_stream.h"
#include "components/korvax_cursor_calls.h"
#include "components/korvax_field_map.h"
#include "engine/table/cursor/data_cursor.h"

namespace korvax::components {

using namespace classlib;
using cursor_calls::Guarded;

namespace {

constexpr std::uint8_t kBlobReadMode = 1;

}  // namespace

TKORVAXDataSet::TKORVAXDataSet(TComponent* owner) : TDataSet(owner) {}

TKORVAXDataSet::~TKORVAXDataSet() {
  // A descendant closes in its own destructor; this one only makes sure no
  // cursor stays behind when it did not.
  if (cursor_ != nullptr) {
    try {
      Close();
    } catch (...) {
    }
  }
}

void TKORVAXDataSet::SetAutoDisplayLabels(bool value) {
  if (value == autoDisplayLabels_) return;
  autoDisplayLabels_ = value;
  // Switching the option off leaves the labels that were already set.
  if (cursor_ != nullptr && value) ApplyEngineFieldInfo(true, false);
}

void TKORVAXDataSet::ApplyEngineFieldInfo(bool labels, bool origins) {
  for (int i = 0; i < FieldCount(); ++i) {
    TField* f = Fields()[i];
    if (f->FieldKind() != fkData && f->FieldKind() != fkInternalCalc && f->FieldKind() != fkAggregate) continue;
    // A field number outside 1..FieldCount has no definition in the cursor to ask for.
    if (f->FieldNo() < 1 || f->FieldNo() > cursor_->FieldCount()) continue;
    TFieldDefinition def;
    cursor_->GetFieldDef(static_cast<std::uint16_t>(f->FieldNo()), def);
    // Without a description the field keeps the label it has.
    if (labels && !def.Description.Empty()) f->SetDisplayLabel(def.Description.Str());
    if (origins) f->SetOrigin(def.QualifiedName.Str());
  }
}

// ---- Cursor -----------------------------------------------------------------------------

void TKORVAXDataSet::OpenCursor(bool infoQuery) {
  // InternalOpen uses cursor_ without a check, so the handle has to be in place before the
  // inherited open goes on.
  cursor_ = CreateHandle();
  if (cursor_ == nullptr) DatabaseError(SHandleError);
  TDataSet::OpenCursor(infoQuery);
}

void TKORVAXDataSet::CloseCursor() {
  try {
    TDataSet::CloseCursor();
  } catch (...) {
    // The slots describe the cursor's record and must not outlive it when the inherited close
    // stops halfway.
    fieldSlots_.clear();
    if (cursor_ != nullptr) DestroyHandle();
    cursor_ = nullptr;
    throw;
  }
  if (cursor_ != nullptr) DestroyHandle();
  // Needed although DestroyHandle clears the pointer too: for a cursor owned by a statement it
  // returns early and leaves cursor_ set.
  cursor_ = nullptr;
}

void TKORVAXDataSet::DestroyHandle() {
  if (cursor_ == nullptr) return;
  // The statement closes and deletes its own cursor; doing it here would free it twice.
  if (cursor_->TableOptions().OwnedByStatement) return;
  try {
    cursor_->Close();
  } catch (...) {
  }
  delete cursor_;
  cursor_ = nullptr;
}

void TKORVAXDataSet::ReadFieldDefs(TDataCursor& cursor) {
  FieldDefs().BeginUpdate();
  try {
    FieldDefs().Clear();
    for (std::uint16_t n = 1; n <= cursor.FieldCount(); ++n) {
      TFieldDefinition def;
      cursor.GetFieldDef(n, def);
      // Hidden columns and unknown types are left out, so a place in the list can differ from the
      // engine's field number. FieldNo below keeps the real number, which the field access relies
      // on.
      if (def.HiddenColumn != 0) continue;
      const TFieldType type = EngineToFieldType(def.DataType, def.SubType);
      if (type == ftUnknown) continue;
      std::string name = def.FieldName.Str();
      // Makes column names unique by a running suffix: three columns called Total become Total,
      // Total_1 and Total_2. The suffix goes on the original name each time, so it never piles up
      // as Total_1_2.
      for (int counter = 1; FieldDefs().IndexOf(name) >= 0; ++counter)
        name = def.FieldName.Str() + "_" + std::to_string(counter);
      TFieldDef& d = FieldDefs().AddFieldDef();
      d.Name = name;
      d.DataType = type;
      // Size depends on the type: the length for strings and byte fields, the number of decimals
      // for BCD, and 0 for the rest.
      switch (def.DataType) {
        case korvax::ftString: case korvax::ftBytes: case korvax::ftVarBytes: d.Size = def.Size; break;
        case korvax::ftBCD:
          d.Size = def.Scale;
          d.Precision = 32;
          break;
        default: d.Size = 0; break;
      }
      d.FieldNo = n;
      d.Required = def.Required != 0;
      d.InternalCalcField = false;
    }
  } catch (...) {
    FieldDefs().EndUpdate();
    throw;
  }
  FieldDefs().EndUpdate();
}

void TKORVAXDataSet::InternalInitFieldDefs() {
  if (cursor_ != nullptr) {
    ReadFieldDefs(*cursor_);
    return;
  }
  FieldDefs().BeginUpdate();
  FieldDefs().Clear();
  FieldDefs().EndUpdate();
}

void TKORVAXDataSet::ReadIndexLayout() {
  // Cleared first, so the early return below leaves a consistent "no index" state instead of the
  // values of an earlier index.
  indexCaseInsensitive_ = false;
  indexFieldCount_ = 0;
  keySize_ = 0;
  indexFieldNumbers_.fill(0);
  if (cursor_ == nullptr || cursor_->TableOptions().OwnedByStatement) return;
  const TIndexDescriptor d = cursor_calls::GetCurrentIndexDef(*cursor_);
  indexCaseInsensitive_ = d.CaseInsensitive != 0;
  // At most 16 field numbers are kept, which also bounds the copying loop below.
  indexFieldCount_ = std::min<std::int32_t>(d.FieldCount, 16);
  for (int i = 0; i < indexFieldCount_; ++i) indexFieldNumbers_[static_cast<std::size_t>(i)] = d.FieldNumbers[i];
  keySize_ = d.KeySize;
}

// Lays the parts of a buffer one behind the other. With a record of 100 bytes, 20 bytes of
// calculated fields and a bookmark of 8, the info area starts at 120, the bookmark at 120 +
// kInfoAreaSize, and the buffer takes 128 + kInfoAreaSize bytes. It has to run again whenever one
// of these sizes changes.
void TKORVAXDataSet::ComputeLayout() {
  recordSize_ = cursor_->RecordBufferSize();
  bookmarkSize_ = cursor_->GetKeySize();
  // A negative size would turn into a huge unsigned one, so it counts as 0.
  const std::size_t calc = static_cast<std::size_t>(std::max<std::int32_t>(CalcFieldsSize(), 0));
  infoOffset_ = recordSize_ + calc;
  bookmarkOffset_ = infoOffset_ + kInfoAreaSize;
  bufferSize_ = bookmarkOffset_ + bookmarkSize_;
  // A zero record size is refused too, because SetBlockReadSize divides by it.
  if (recordSize_ == 0 || bufferSize_ > kMaxDataSetBufferSize) DatabaseError(SRecordTooLarge);
  SetBookmarkSize(static_cast<std::int32_t>(bookmarkSize_));
}

void TKORVAXDataSet::InternalOpen() {
  recordSize_ = cursor_->RecordBufferSize();
  bookmarkSize_ = cursor_->GetKeySize();
  canModify_ = !cursor_->ReadOnly();
  // Marks the definitions as outdated, so that Update reads them from the new cursor instead of
  // keeping those of an earlier open.
  FieldDefs().SetUpdated(false);
  FieldDefs().Update();
  ReadIndexLayout();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  ApplyEngineFieldInfo(autoDisplayLabels_, true);
  // The space for calculated fields is known only once the fields are bound, and the old value
  // buffer below is sized by the result.
  ComputeLayout();
  FindFieldSlots();
  AllocKeyBuffers();
  oldValueBuffer_.assign(bufferSize_, 0);
  cursor_->First();
  PrepareCursor();
  if (!Filter().empty()) MakeTextFilter();
  if (OnFilterRecord()) MakeRecordFilter();
  if (Filtered()) ActivateFilters();
}

void TKORVAXDataSet::FindFieldSlots() {
  fieldSlots_.assign(cursor_->FieldCount(), {});
  // All or nothing: if one field has no slot, the whole table is emptied and field reads go
  // through the cursor's GetField instead. Field number n sits at index n - 1.
  for (std::uint16_t no = 1; no <= cursor_->FieldCount(); ++no)
    if (!cursor_->FindFieldSlot(no, fieldSlots_[no - 1u])) return fieldSlots_.clear();
}

void TKORVAXDataSet::InternalClose() {
  // Emptied first, so no field read takes the direct way into a record during the close.
  fieldSlots_.clear();
  textFilter_ = nullptr;
  recordFilter_ = nullptr;
  FreeKeyBuffers();
  oldValueBuffer_.clear();
  blockBuffer_.clear();
  BindFields(false);
  // Only fields made by the open itself are destroyed, and only after they have been unbound;
  // fields the program defined stay.
  if (DefaultFields()) DestroyFields();
  indexFieldCount_ = 0;
  keySize_ = 0;
  indexCaseInsensitive_ = false;
  canModify_ = false;
}

// ---- Record buffers ----------------------------------------------------------------------

std::uint8_t* TKORVAXDataSet::AllocRecordBuffer() {
  auto* b = new std::uint8_t[bufferSize_];
  // Zeroed memory makes the calculated fields read as null, since their first byte must be 1 to
  // hold a value.
  std::memset(b, 0, bufferSize_);
  return b;
}

void TKORVAXDataSet::FreeRecordBuffer(std::uint8_t*& buffer) {
  delete[] buffer;
  buffer = nullptr;
}

void TKORVAXDataSet::InternalInitRecord(std::uint8_t* buffer) { cursor_->ApplyFieldDefaults(buffer); }

void TKORVAXDataSet::InitRecord(std::uint8_t* buffer) {
  TDataSet::InitRecord(buffer);
  // A new record has no number yet, which RecNo reports as -1. The inserted flag makes
  // GetCurrentRecord refuse it, as there is nothing in the table to read.
  const std::int32_t recNo = -1;
  std::memcpy(InfoArea(buffer), &recNo, 4);
  InfoArea(buffer)[4] = bfInserted;
}

void TKORVAXDataSet::ClearCalcFields(std::uint8_t* buffer) {
  // The calculated part lies between the engine record and the info area. Zeroing it sets the flag
  // byte of each field to null and leaves record number and bookmark alone.
  std::memset(buffer + recordSize_, 0, infoOffset_ - recordSize_);
}

// Answers the record that field access works on in the present state, or null when there is none;
// callers treat null as "no value". Only the buffers of the normal states carry calculated fields,
// info area and bookmark.
std::uint8_t* TKORVAXDataSet::GetActiveRecBuf() {
  switch (State()) {
    case dsBrowse: return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit: case dsInsert: case dsNewValue: return ActiveBuffer();
    case dsSetKey: return KeyRecord(currentKey_);
    case dsCalcFields: return CalcBuffer();
    case dsFilter: return filterRecord_;
    case dsOldValue: return oldValueBuffer_.empty() ? nullptr : oldValueBuffer_.data();
    case dsBlockRead:
      if (blockBuffer_.empty() || blockPosition_ < 0 || blockPosition_ >= blockCount_) return nullptr;
      // Block records follow each other without the extra parts, so with records of 100 bytes
      // position 3 starts at byte 300.
      return blockBuffer_.data() + static_cast<std::size_t>(blockPosition_) * recordSize_;
    default: return nullptr;
  }
}

// ---- Fetching ----------------------------------------------------------------------------

TGetResult TKORVAXDataSet::GetRecord(std::uint8_t* buffer, TGetMode mode, bool doCheck) {
  if (cursor_ == nullptr) return grError;
  // Exceptions of the engine become codes here, so that the beginning and the end of the table can
  // be told apart from real errors below.
  const EngineErrorCode code = Guarded([&]() -> EngineErrorCode {
    switch (mode) {
      case gmCurrent: return cursor_calls::GetCurrentRecord(*cursor_, buffer, false);
      case gmNext: return cursor_->GetNextRecord(buffer);
      case gmPrior: return cursor_->GetPriorRecord(buffer);
    }
    return 0;
  });
  switch (code) {
    case 0: {
      InfoArea(buffer)[4] = bfCurrent;
      const std::int32_t recNo = cursor_->GetRecNo();
      std::memcpy(InfoArea(buffer), &recNo, 4);
      // The record number is already in place, so a calculation that asks for it gets the number
      // of this record.
      if (CalcFieldsSize() > 0) GetCalcFields(buffer);
      // The bookmark is taken from the cursor, not from the buffer, so the cursor must still stand
      // on the record just read.
      cursor_->CopyBookmarkTo(buffer + bookmarkOffset_, bookmarkSize_);
      return grOK;
    }
    case KORVAX_BOF: return grBOF;
    case KORVAX_EOF: return grEOF;
    default:
      // Without doCheck the caller learns of the failure only through grError.
      if (doCheck) cursor_->CheckResult(code);
      return grError;
  }
}

bool TKORVAXDataSet::GetCurrentRecord(std::uint8_t* buffer) {
  if (cursor_ == nullptr || IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
  // The cursor may stand on another buffered record after fetching ahead, so it is moved to the
  // active one before the read.
  UpdateCursorPos();
  return cursor_calls::GetCurrentRecord(*cursor_, buffer, false) == 0;
}

int TKORVAXDataSet::GetNextRecords() { return cursor_ == nullptr ? 0 : TDataSet::GetNextRecords(); }
int TKORVAXDataSet::GetPriorRecords() { return cursor_ == nullptr ? 0 : TDataSet::GetPriorRecords(); }

std::int32_t TKORVAXDataSet::GetRecordCount() {
  CheckActive();
  return cursor_ == nullptr ? 0 : cursor_->GetRecordCount();
}

std::int32_t TKORVAXDataSet::GetRecNo() {
  CheckActive();
  const std::uint8_t* b = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
  if (b == nullptr) return -1;
  std::int32_t n = 0;
  // The number is the one stored when the record was fetched, so the cursor is not asked and does
  // not move.
  std::memcpy(&n, InfoArea(b), 4);
  return n;
}

void TKORVAXDataSet::SetRecNoValue(std::int32_t value) {
  CheckBrowseMode();
  // Asking for the present record causes no scroll events and no new fetch.
  if (value == RecNo()) return;
  DoBeforeScroll();
  cursor_->SetToRecNo(value);
  Resync(rmCenter);
  DoAfterScroll();
}

bool TKORVAXDataSet::IsSequenced() {
  if (cursor_ == nullptr) return false;
  if ((Filtered() && (textFilter_ != nullptr || recordFilter_ != nullptr)) || cursor_->IsNaturalOrder())
    return false;
  if (cursor_->TableOptions().OwnedByStatement && cursor_->TableOptions().SourceOpen) return false;
  return true;
}

void TKORVAXDataSet::InternalFirst() { cursor_->First(); }
void TKORVAXDataSet::InternalLast() { cursor_->Last(); }
void TKORVAXDataSet::InternalRefresh() { cursor_->Refresh(); }

// ---- Field data -----------------------------------------------------------------------------

bool TKORVAXDataSet::ReadDataField(std::int32_t fieldNo, void* buffer) {
  const std::uint8_t* record = State() == dsBrowse ? (IsEmpty() ? nullptr : ActiveBuffer()) : GetActiveRecBuf();
  if (record == nullptr || cursor_ == nullptr) return false;
  const std::size_t index = static_cast<std::size_t>(fieldNo) - 1;
  // ReadFieldSlot answers true for a blank field, while this method answers true for a value. A
  // fieldNo of 0 wraps around to the largest index, fails this test and is turned away by the
  // range check below.
  if (index < fieldSlots_.size()) return !ReadFieldSlot(fieldSlots_[index], record, buffer);
  if (fieldNo < 1 || fieldNo > cursor_->FieldCount()) return false;
  bool blank = true;
  cursor_->GetField(static_cast<std::uint16_t>(fieldNo), record, buffer, blank);
  return !blank;
}

bool TKORVAXDataSet::ReadCalcField(TField* field, void* buffer) {
  // Records in the block array have no calculated part; BlockReadNext computes it in the temporary
  // buffer.
  const std::uint8_t* record = State() == dsBlockRead ? TempBuffer() : GetActiveRecBuf();
  if (record == nullptr) return false;
  switch (State()) {
    case dsBrowse: case dsEdit: case dsInsert: case dsCalcFields: case dsBlockRead: {
      // Each calculated field takes one flag byte, 1 for a value, followed by the value itself.
      const std::uint8_t* at = record + recordSize_ + field->Offset();
      const bool has = at[0] == 1;
      // A null buffer only asks whether there is a value.
      if (has && buffer != nullptr) std::memcpy(buffer, at + 1, static_cast<std::size_t>(field->DataSize()));
      return has;
    }
    default: return true;
  }
}

bool TKORVAXDataSet::GetFieldData(TField* field, void* buffer) {
  // A scan reads every field of every record in browse state: straight from
  // the field's slot in the active record, calling nothing.
  const std::size_t index = static_cast<std::size_t>(field->FieldNo()) - 1;
  if (index < fieldSlots_.size() && State() == dsBrowse && !IsEmpty())
    if (const std::uint8_t* record = ActiveBuffer()) return !ReadFieldSlot(fieldSlots_[index], record, buffer);
  // Numbers below 1 belong to fields that are no columns of the cursor; their values lie behind
  // the engine record.
  return field->FieldNo() > 0 ? ReadDataField(field->FieldNo(), buffer) : ReadCalcField(field, buffer);
}

bool TKORVAXDataSet::GetFieldData(std::int32_t fieldNo, void* buffer) { return ReadDataField(fieldNo, buffer); }

void TKORVAXDataSet::SetFieldData(TField* field, const void* buffer) {
  const TDataSetState s = State();
  if (s != dsEdit && s != dsInsert && s != dsSetKey && s != dsCalcFields && s != dsFilter &&
      s != dsNewValue && s != dsInternalCalc)
    DatabaseError(SNotEditingTable);
  if (s == dsSetKey) {
    bool inIndex = field->FieldNo() >= 0;
    // With a known index, only its fields can be part of a key. When none is known, as in natural
    // order, any field numbered 0 or more passes.
    if (inIndex && indexFieldCount_ > 0) {
      inIndex = false;
      for (int i = 0; i < indexFieldCount_; ++i)
        if (indexFieldNumbers_[static_cast<std::size_t>(i)] == field->FieldNo()) inIndex = true;
    }
    if (!inIndex) DatabaseErrorFmt(SNotIndexField, field->DisplayName());
  }
  std::uint8_t* record = GetActiveRecBuf();
  if (record == nullptr) return;
  if (field->FieldNo() < 1) {
    std::uint8_t* at = record + recordSize_ + field->Offset();
    // A null buffer stores the flag 0 only. The old value bytes stay, but are not read while the
    // flag is not 1.
    at[0] = buffer != nullptr ? 1 : 0;
    if (buffer != nullptr) std::memcpy(at + 1, buffer, static_cast<std::size_t>(field->DataSize()));
  } else {
    // While fields are being calculated, the table's own columns cannot be written.
    if (s == dsCalcFields) DatabaseError(SNotEditingTable);
    // Key and filter values are not stored in the table, so a read-only field accepts them.
    if (field->ReadOnly() && s != dsSetKey && s != dsFilter)
      DatabaseErrorFmt(SFieldCannotBeModified, field->DisplayName());
    // Comes before the write, so a value that validation refuses by raising leaves the record as
    // it was.
    field->Validate(buffer);
    if (field->FieldKind() != fkInternalCalc)
      cursor_->PutField(static_cast<std::uint16_t>(field->FieldNo()), record, buffer, false, false);
  }
  if (s != dsCalcFields && s != dsFilter && s != dsNewValue) DataEvent(deFieldChange, field);
}

void TKORVAXDataSet::SetStateFieldValue(TDataSetState state, TField* field, const Variant& value) {
  if (state == dsOldValue) DatabaseErrorFmt(SFieldCannotBeModified, field->DisplayName());
  TDataSet::SetStateFieldValue(state, field, value);
}

bool TKORVAXDataSet::GetIsIndexField(TField* field) {
  if (field->FieldNo() <= 0) return false;
  for (int i = 0; i < indexFieldCount_; ++i)
    if (indexFieldNumbers_[static_cast<std::size_t>(i)] == field->FieldNo()) return true;
  return false;
}

// ---- Blobs --------------------------------------------------------------------------------

std::int32_t TKORVAXDataSet::GetBlobFieldData(std::int32_t fieldNo, std::vector<std::uint8_t>& buffer) {
  return ReadBlobFieldTo(fieldNo, [&buffer](std::uint32_t size) {
    // Grows with a quarter to spare, 1000 bytes becoming 1250, so that a run of slightly larger
    // values does not allocate each time. It never shrinks, so the length of the value is the
    // method's result and not the size of the buffer.
    if (buffer.size() < size) buffer.resize(static_cast<std::size_t>(size) + size / 4);
    return buffer.data();
  });
}

// Asks room for memory at most once, and only for a value that is not empty; the pointer it
// returns must have space for the size given. The result is the number of bytes stored, with 0 for
// an empty value or no record.
std::int32_t TKORVAXDataSet::ReadBlobFieldTo(std::int32_t fieldNo,
                                             const std::function<std::uint8_t*(std::uint32_t)>& room) {
  std::uint8_t* record = GetActiveRecBuf();
  if (record == nullptr || cursor_ == nullptr) return 0;
  // The field's name goes into an error's message only.
  auto fieldName = [&] {
    TField* field = Fields().FieldByNumber(fieldNo);
    return field != nullptr ? field->FieldName() : std::string();
  };
  const auto number = static_cast<std::uint16_t>(fieldNo);
  std::uint32_t size = 0;
  EngineErrorCode code = 0;
  // The value is read without opening the blob where the engine can, else
  // opened, read and freed.
  bool opened = false;
  const std::uint8_t* value = nullptr;
  // Another user may have changed or deleted the record since it was fetched. The dataset is then
  // refreshed and the read repeated, up to kBlobReadRetries times after the first attempt.
  for (int attempt = 0;; ++attempt) {
    size = 0;
    opened = false;
    code = Guarded([&] {
      EngineErrorCode c = 0;
      // A true answer means that the engine handled the read itself: c tells how it went, value
      // points to the bytes, and no blob is left open to be freed.
      if (cursor_->ReadBlobValue(number, record, c, value, size)) return c;
      opened = true;
      return cursor_->OpenBlob(number, record, kBlobReadMode, false, false, size, false);
    });
    if (code != KORVAX_KEYORRECDELETED || attempt >= kBlobReadRetries) break;
    Refresh();
    // The refresh may have put another record or another buffer in place, so the old pointer must
    // not be used again.
    record = GetActiveRecBuf();
    if (record == nullptr) return 0;
  }
  // A failed open hands back no size: the bytes were never read.
  if (code != 0) cursor_->CheckResultWith(code, fieldName());
  if (!opened) {
    if (size == 0) return 0;
    std::uint8_t* to = room(size);
    std::memcpy(to, value, size);
    return static_cast<std::int32_t>(size);
  }
  // An empty blob was opened all the same and has to be freed.
  if (size == 0) {
    cursor_->FreeBlob(number, record, false, false);
    return 0;
  }
  std::uint8_t* to = room(size);
  std::uint32_t read = 0;
  // Guarded, so that a failing read still reaches FreeBlob; the error is raised only after the
  // blob has been freed.
  code = Guarded([&] { return cursor_->GetBlob(number, record, 0, to, size, read, false); });
  cursor_->FreeBlob(number, record, false, false);
  // Also in block-read mode: a read that failed is never an empty value.
  if (code != 0) cursor_->CheckResultWith(code, fieldName());
  return static_cast<std::int32_t>(read);
}

std::unique_ptr<TStream> TKORVAXDataSet::CreateBlobStream(TField* field, TBlobStreamMode mode) {
  // A null field fails this test too, and so ends in the exception instead of a stream without a
  // field.
  if (dynamic_cast<TBlobField*>(field) == nullptr) throw EInvalidCast();
  return std::make_unique<TKORVAXBlobStream>(static_cast<TBlobField*>(field), mode);
}

void TKORVAXDataSet::CloseBlob(TField* field) {
  std::uint8_t* record = ActiveBuffer();
  if (cursor_ == nullptr || record == nullptr || field->FieldNo() < 1) return;
  cursor_->FreeBlob(static_cast<std::uint16_t>(field->FieldNo()), record, false, false);
}

// ---- Editing --------------------------------------------------------------------------------

void TKORVAXDataSet::InternalEdit() {
  std::uint8_t* b = ActiveBuffer();
  // Reads the record again while locking it, so the edit starts from the present contents of the
  // table and not from those fetched earlier. A failed lock raises here, before the old values are
  // replaced.
  cursor_->CheckResult(cursor_calls::GetCurrentRecord(*cursor_, b, true));
  // Only the engine record is saved; old values do not include calculated fields.
  std::memcpy(oldValueBuffer_.data(), b, recordSize_);
}

void TKORVAXDataSet::InternalPost() {
  // Comes before the write, so whatever it raises leaves the table unchanged.
  TDataSet::InternalPost();
  if (State() == dsEdit)
    cursor_calls::ModifyRecord(*cursor_, ActiveBuffer());
  else
    cursor_calls::AppendRecord(*cursor_, ActiveBuffer());
}

void TKORVAXDataSet::InternalDelete() { cursor_calls::DeleteRecord(*cursor_, ActiveBuffer()); }

void TKORVAXDataSet::InternalAddRecord(std::uint8_t* buffer, bool) { cursor_calls::AppendRecord(*cursor_, buffer); }

void TKORVAXDataSet::InternalInsert() {
  // An insert can start in the middle of an edit, whose record lock must not remain.
  if (State() == dsEdit) cursor_calls::CancelRecord(*cursor_);
  // The engine is 3.12 (31200 and up): the new record's own blobs go.
  cursor_->FreeRecordBlobs(ActiveBuffer());
}

void TKORVAXDataSet::InternalCancel() {
  // The record lock of an edit goes with the edit.
  if (State() == dsEdit) cursor_calls::CancelRecord(*cursor_);
  if (std::uint8_t* b = ActiveBuffer()) cursor_->FreeRecordBlobs(b);
}

void TKORVAXDataSet::DoOnNewRecord() {
  std::uint8_t* b = ActiveBuffer();
  if (copyOnAppend_ && b != nullptr) {
    // The copy is made from the cursor's current record, so the cursor must first stand where the
    // dataset does.
    UpdateCursorPos();
    cursor_calls::CloneCurrentRecord(*cursor_, b);
    std::memcpy(oldValueBuffer_.data(), b, recordSize_);
  } else if (!oldValueBuffer_.empty()) {
    // Without copying, the old values of a new record are those of an empty one, not those left by
    // the last edit.
    cursor_->InitRecord(oldValueBuffer_.data());
  }
  // Comes last, so that a handler for new records sees the copied values and can replace them.
  TDataSet::DoOnNewRecord();
}

void TKORVAXDataSet::Post() {
  TDataSet::Post();
  // A key being entered is no record to write, so it ends here with true, and in Cancel with
  // false.
  if (State() == dsSetKey) FinishKeyEdit(true);
}

void TKORVAXDataSet::Cancel() {
  TDataSet::Cancel();
  if (State() == dsSetKey) FinishKeyEdit(false);
}

// ---- Bookmarks ------------------------------------------------------------------------------

TBookmarkFlag TKORVAXDataSet::GetBookmarkFlag(const std::uint8_t* buffer) {
  return static_cast<TBookmarkFlag>(InfoArea(buffer)[4]);
}

void TKORVAXDataSet::SetBookmarkFlag(std::uint8_t* buffer, TBookmarkFlag flag) { InfoArea(buffer)[4] = flag; }

void TKORVAXDataSet::GetBookmarkData(const std::uint8_t* buffer, std::uint8_t* data) {
  // The target must have room for bookmarkSize_ bytes, the size announced through SetBookmarkSize.
  std::memcpy(data, buffer + bookmarkOffset_, bookmarkSize_);
}

void TKORVAXDataSet::SetBookmarkData(std::uint8_t* buffer, const std::uint8_t* data) {
  std::memcpy(buffer + bookmarkOffset_, data, bookmarkSize_);
}

void TKORVAXDataSet::InternalGotoBookmark(const std::uint8_t* bookmark) {
  // A bookmark whose record is gone is no place to stand on.
  if (!cursor_->SetToBookmark(std::vector<std::uint8_t>(bookmark, bookmark + bookmarkSize_), false, false))
    DatabaseError(SRecordNotFound);
}

void TKORVAXDataSet::InternalSetToRecord(std::uint8_t* buffer) {
  // Unlike InternalGotoBookmark, a record that is gone raises nothing here.
  cursor_->SetToBookmark(std::vector<std::uint8_t>(buffer + bookmarkOffset_, buffer + bookmarkOffset_ + bookmarkSize_),
                         false, false);
}

int TKORVAXDataSet::CompareBookmarks(const std::uint8_t* b1, const std::uint8_t* b2) {
  // A missing bookmark sorts behind an existing one, and two missing ones are equal; the cursor
  // compares only real ones.
  if (b1 == nullptr && b2 == nullptr) return 0;
  if (b2 == nullptr) return -1;
  if (b1 == nullptr) return 1;
  return cursor_ == nullptr ? 0 : cursor_calls::CompareBookmarks(*cursor_, b1, b2);
}

bool TKORVAXDataSet::BookmarkValid(const std::uint8_t* bookmark) {
  if (cursor_ == nullptr || bookmark == nullptr) return false;
  // The test itself moves the cursor, so the dataset is told that its position no longer holds and
  // sets it again before it next relies on it.
  CursorPosChanged();
  return cursor_->SetToBookmark(std::vector<std::uint8_t>(bookmark, bookmark + bookmarkSize_), false, false);
}

// ---- Block reads ----------------------------------------------------------------------------

void TKORVAXDataSet::SetBlockReadSize(std::int32_t value) {
  if (value == BlockReadSize()) return;
  if (value < 1) {
    TDataSet::SetBlockReadSize(value);
    blockBuffer_.clear();
    blockBuffer_.shrink_to_fit();
    return;
  }
  CheckActive();
  // At the end, or with more than one record buffer in use, the request is passed over and normal
  // reading goes on.
  if (Eof() || BufferCount() > 1) return;
  blockBuffer_.clear();
  UpdateCursorPos();
  // Steps back one record, because the block read starts with the next one and would otherwise
  // leave out the active record.
  cursor_->GetPriorRecord(nullptr);
  // Capacity in 64 bits, at least one record, and no more than a 32-bit
  // buffer can address.
  const std::uint64_t wanted = value == std::numeric_limits<std::int32_t>::max()
                                   ? 65536u
                                   : static_cast<std::uint64_t>(value) * recordSize_;
  // With records of 100 bytes, a value of 10 gives 10 records, and the largest 32-bit value stands
  // for 65536 bytes, so 655 records. A record of 70000 bytes would give 0 there and is raised to
  // 1.
  std::uint64_t capacity = std::max<std::uint64_t>(wanted / recordSize_, 1);
  capacity = std::min<std::uint64_t>(capacity, std::numeric_limits<std::int32_t>::max() / recordSize_);
  capacity = std::max<std::uint64_t>(capacity, 1);
  blockBuffer_.assign(static_cast<std::size_t>(capacity) * recordSize_, 0);
  blockCapacity_ = static_cast<std::int32_t>(capacity);
  // Position and count both at the capacity look like a full block read to its end, which makes
  // the first BlockReadNext fetch.
  blockPosition_ = blockCapacity_;
  blockCount_ = blockCapacity_;
  blockTotal_ = 0;
  // The block state must be on before the first fetch, because GetActiveRecBuf answers from the
  // block array only in that state.
  TDataSet::SetBlockReadSize(value);
  BlockReadNext();
}

// Moves to the next record of the block, and reads a new block only when the present one is used
// up. With 700 records and a capacity of 300 the blocks hold 300, 300 and 100; the short one tells
// that nothing follows, so no further read is tried.
void TKORVAXDataSet::BlockReadNext() {
  if (blockPosition_ < blockCount_ - 1) {
    ++blockPosition_;
  } else if (blockCount_ < blockCapacity_) {
    Last();
    return;
  } else {
    std::int32_t count = blockCapacity_;
    EngineErrorCode code = Guarded([&] { return cursor_->ReadRecordBlock(count, blockBuffer_.data()); });
    // The end of the table is no error here, since the block may still hold the last records;
    // count tells how many.
    if (code != 0 && code != KORVAX_EOF) cursor_->CheckResult(code);
    if (count <= 0) {
      // With a count of 0, GetActiveRecBuf answers null instead of a record of the block before.
      blockCount_ = 0;
      Last();
      return;
    }
    blockCount_ = count;
    blockTotal_ += count;
    blockPosition_ = 0;
  }
  if (CalcFieldsSize() > 0 && TempBuffer() != nullptr) {
    std::uint8_t* temp = TempBuffer();
    // Calculated fields need space behind the record, which the block array lacks, so the record
    // is copied to the temporary buffer and calculated there.
    std::memcpy(temp, GetActiveRecBuf(), recordSize_);
    GetCalcFields(temp);
  }
  DataEvent(deDataSetScroll);
}

// ---- Database binding -------------------------------------------------------------------------

TKORVAXDBDataSet::TKORVAXDBDataSet(TComponent* owner) : TKORVAXDataSet(owner) {}

TKORVAXDBDataSet::~TKORVAXDBDataSet() {
  try {
    // Closed here and not left to the base destructor, where the call would no longer reach this
    // class's CloseCursor and the database would stay held.
    Close();
  } catch (...) {
  }
  dbFlags_ = 1;  // release whatever is held
  try {
    // With only bit 0 set, this one call brings the flags to 0 and lets the database go, whichever
    // flags were held before.
    SetDBFlag(0, false);
  } catch (...) {
  }
}

TDataDirectory& TKORVAXDBDataSet::DirectoryHandle() const {
  if (database_ == nullptr || database_->Handle() == nullptr) DatabaseError(SDatabaseClosed);
  return *database_->Handle();
}

void TKORVAXDBDataSet::OpenCursor(bool infoQuery) {
  // The database is opened first, because creating the cursor needs its directory. A failed open
  // gives it back.
  SetDBFlag(0, true);
  try {
    TKORVAXDataSet::OpenCursor(infoQuery);
  } catch (...) {
    SetDBFlag(0, false);
    throw;
  }
}

void TKORVAXDBDataSet::CloseCursor() {
  try {
    TKORVAXDataSet::CloseCursor();
  } catch (...) {
    SetDBFlag(0, false);
    throw;
  }
  // The database is released only after the cursor is gone, since the release may close the
  // directory the cursor reads from.
  SetDBFlag(0, false);
}

// Each flag is one reason to hold the database: the first one set opens it, the last one cleared
// releases it. With flags 0 and 1 set the bits make 3; clearing flag 0 leaves 2 and the database
// stays, clearing flag 1 leaves 0 and it goes.
void TKORVAXDBDataSet::SetDBFlag(int flag, bool value) {
  const auto bit = static_cast<std::uint16_t>(1u << flag);
  if (value == ((dbFlags_ & bit) != 0)) return;
  if (value) {
    if (dbFlags_ == 0) {
      TKORVAXSessionList* list = KORVAXSessions();
      if (list == nullptr) DatabaseError(SDatabaseClosed);
      if (!sessionName_.empty() && !databaseName_.empty()) {
        TKORVAXSession* named = list->FindSession(sessionName_);
        // The named session may not know the database because the component was linked to the
        // default session while its own did not exist. It is then looked for there, and
        // SetSessionLink moves it to the session its SessionName gives, before the open below
        // searches for it.
        if (named == nullptr || named->FindDatabaseFor(databaseName_, Owner()) == nullptr) {
          TKORVAXSession* def = list->FindSession("");
          if (def != nullptr)
            if (TKORVAXDatabase* d = def->FindDatabaseFor(databaseName_, Owner())) d->SetSessionLink(true);
        }
      }
      TKORVAXSession* session = list->GetSession(sessionName_);
      database_ = session->OpenDatabase(databaseName_, Owner());
      database_->RegisterDataSet(this);
    }
    // Set only after the open has succeeded, so a failure leaves the flag clear and a later call
    // tries again.
    dbFlags_ |= bit;
  } else {
    dbFlags_ &= static_cast<std::uint16_t>(~bit);
    if (dbFlags_ == 0 && database_ != nullptr) {
      TKORVAXDatabase* d = database_;
      // Pointer and registration go before the release, because that may close the database, which
      // disconnects the datasets still registered and would come back to this one.
      database_ = nullptr;
      d->UnregisterDataSet(this);
      if (d->Session() != nullptr) d->Session()->ReleaseDatabase(d);
    }
  }
}

void TKORVAXDBDataSet::SetDatabaseName(const std::string& name) {
  if (HasState(csReading)) {
    // While loading, the name is only stored; the checks and the change event belong to later
    // assignments.
    databaseName_ = name;
    DatabaseNameStored();
    return;
  }
  if (name == databaseName_) return;
  CheckInactive();
  DatabaseNameChanging();
  // A flag can hold the database even when the dataset is not active, and the name must not change
  // under it.
  if (database_ != nullptr) DatabaseError(SDatabaseOpen);
  databaseName_ = name;
  DatabaseNameStored();
  DataEvent(dePropertyChange);
}

void TKORVAXDBDataSet::SetSessionName(const std::string& name) {
  CheckInactive();
  sessionName_ = name;
  DataEvent(dePropertyChange);
}

// ---- Stored form --------------------------------------------------------------------------

void TKORVAXDataSet::GetPublishedProperties(TPropertyList& list) {
  TDataSet::GetPublishedProperties(list);
  list.Boolean("Active", [this] { return Active(); }, [this](bool v) { SetActive(v); }, false);
  list.Boolean("AutoCalcFields", [this] { return AutoCalcFields(); }, [this](bool v) { SetAutoCalcFields(v); },
               true);
  list.Boolean("AutoDisplayLabels", [this] { return AutoDisplayLabels(); },
               [this](bool v) { SetAutoDisplayLabels(v); }, false);
  list.Boolean("CopyOnAppend", [this] { return CopyOnAppend(); }, [this](bool v) { SetCopyOnAppend(v); }, false);
  list.String("Filter", [this] { return Filter(); }, [this](const std::string& v) { SetFilter(v); });
  list.Boolean("Filtered", [this] { return Filtered(); }, [this](bool v) { SetFilteredValue(v); }, false);
  list.Set("FilterOptions", {"foCaseInsensitive", "foNoPartialCompare"}, [this] { return FilterOptions(); },
           [this](std::uint32_t v) { SetFilterOptionsValue(static_cast<std::uint8_t>(v)); }, 0);
  list.Event("BeforeOpen", BeforeOpen);
  list.Event("AfterOpen", AfterOpen);
  list.Event("BeforeClose", BeforeClose);
  list.Event("AfterClose", AfterClose);
  list.Event("BeforeInsert", BeforeInsert);
  list.Event("AfterInsert", AfterInsert);
  list.Event("BeforeEdit", BeforeEdit);
  list.Event("AfterEdit", AfterEdit);
  list.Event("BeforePost", BeforePost);
  list.Event("AfterPost", AfterPost);
  list.Event("BeforeCancel", BeforeCancel);
  list.Event("AfterCancel", AfterCancel);
  list.Event("BeforeDelete", BeforeDelete);
  list.Event("AfterDelete", AfterDelete);
  list.Event("BeforeScroll", BeforeScroll);
  list.Event("AfterScroll", AfterScroll);
  list.Event("BeforeRefresh", BeforeRefresh);
  list.Event("AfterRefresh", AfterRefresh);
  list.Event("OnCalcFields", OnCalcFields);
  list.Event("OnDeleteError", OnDeleteError);
  list.Event("OnEditError", OnEditError);
  // Goes through the accessors and not straight to the event, so that loading a handler runs the
  // same setter as assigning one.
  list.Event<void(TDataSet&, bool&)>(
      "OnFilterRecord", [this]() -> const FilterRecordEvent& { return OnFilterRecord(); },
      [this](const FilterRecordEvent& m) { SetOnFilterRecordValue(m); });
  list.Event("OnNewRecord", OnNewRecord);
  list.Event("OnPostError", OnPostError);
}

void TKORVAXDBDataSet::GetPublishedProperties(TPropertyList& list) {
  // The inherited properties are listed first, so DatabaseName and SessionName come after Active.
  TKORVAXDataSet::GetPublishedProperties(list);
  list.String("DatabaseName", [this] { return DatabaseName(); }, [this](const std::string& v) { SetDatabaseName(v); });
  list.String("SessionName", [this] { return SessionName(); }, [this](const std::string& v) { SetSessionName(v); });
}

}  // namespace korvax::components
