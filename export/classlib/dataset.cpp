/*
 * Keeps a sliding window of record buffers over a cursor that descendants supply through the
 * Internal... methods and GetRecord. Navigation, editing and resynchronising read a record into
 * the spare buffer after the window and then rotate it into place, so buffers_ holds one more
 * entry than the window shows. activeRecord_ is the user's row and currentRecord_ the row the
 * cursor stands on, and UpdateCursorPos must bring them together before the cursor is used for the
 * active record. State changes and moves go out through DataEvent to the attached sources.
 */
#include "classlib/dataset.h"

#include <algorithm>
#include <cstring>

#include "classlib/data_links.h"
#include "classlib/db_errors.h"
#include "classlib/field_values.h"

namespace classlib {
namespace {

// The function-local static is built on first use, so a handler can be installed during the
// start-up of any other unit.
ApplicationExceptionHandler& AppHandler() {
  static ApplicationExceptionHandler handler;
  return handler;
}

bool InEditModes(TDataSetState s) { return s == dsEdit || s == dsInsert || s == dsSetKey; }

}  // namespace

void SetApplicationExceptionHandler(ApplicationExceptionHandler handler) {
  AppHandler() = std::move(handler);
}

void ApplicationHandleException(TComponent* sender) {
  // Works only inside a catch block. The exception is rethrown to sort it by type: EAbort and
  // types not derived from std::exception end here, and others go to the handler if one is set.
  std::exception_ptr current = std::current_exception();
  if (!current) return;
  try {
    std::rethrow_exception(current);
  } catch (const EAbort&) {
    // Silent by definition.
  } catch (const std::exception& e) {
    if (AppHandler()) AppHandler()(sender, e);
  } catch (...) {
  }
}

TDataSet::TDataSet(TComponent* owner) : TComponent(owner), fieldDefs_(this) {}

// Each SetDataSet(nullptr) calls back into RemoveDataSource, which shortens the list, so the loop
// ends.
TDataSet::~TDataSet() {
  // Descendants close in their own destructors; a window left over would
  // have been made by their AllocRecordBuffer, which is gone now.
  while (!dataSources_.empty()) dataSources_.back()->SetDataSet(nullptr);
  fields_.Clear();
}

void TDataSet::AddDataSource(TDataSource* source) { dataSources_.push_back(source); }

void TDataSet::RemoveDataSource(TDataSource* source) {
  dataSources_.erase(std::remove(dataSources_.begin(), dataSources_.end(), source), dataSources_.end());
}

// ---- Open and close -------------------------------------------------------------

void TDataSet::SetActive(bool value) {
  // During reading the value is only remembered, because the other properties may not be set yet;
  // Loaded applies it.
  if (HasState(csReading)) {
    streamedActive_ = value;
    return;
  }
  if (value == Active()) return;
  if (value)
    DoOpen();
  else
    DoClose();
}

void TDataSet::Loaded() {
  TComponent::Loaded();
  if (streamedActive_) {
    // Cleared before opening, so a failed open does not leave the request pending.
    streamedActive_ = false;
    SetActive(true);
  }
}

void TDataSet::DoOpen() {
  // Outside the try: an exception from the before-open event leaves nothing to close.
  DoBeforeOpen();
  try {
    state_ = dsOpening;
    defaultFields_ = fields_.Count() == 0;
    OpenCursor(false);
    // The extra buffer is the spare that GetNextRecord and GetPriorRecord read into before the
    // window accepts the record.
    SetBufListSize(bufferCount_ + 1);
    ClearBuffers();
    GetNextRecords();
    // Reading the first record cleared bof_ in ActivateBuffers, so it is set again here.
    bof_ = true;
    eof_ = recordCount_ == 0;
    state_ = dsInactive;
    SetState(dsBrowse);
  } catch (...) {
    // Assigned directly rather than through SetState, so sources hear nothing of an open that
    // never completed.
    state_ = dsInactive;
    CloseCursor();
    throw;
  }
  DoAfterOpen();
  if (!IsEmpty()) DoAfterScroll();
}

void TDataSet::DoClose() {
  if (state_ == dsEdit || state_ == dsInsert) Cancel();
  DoBeforeClose();
  // Sources learn of the closing while the buffers and the cursor still exist; CloseCursor then
  // takes them away.
  SetState(dsInactive);
  CloseCursor();
  DoAfterClose();
}

void TDataSet::OpenCursor(bool infoQuery) {
  if (infoQuery)
    InternalInitFieldDefs();
  else
    InternalOpen();
}

void TDataSet::CloseCursor() {
  blockReadSize_ = 0;
  FreeFieldBuffers();
  ClearBuffers();
  // Record buffers go back to the descendant before InternalClose, while its cursor is still open.
  SetBufListSize(0);
  InternalClose();
}

void TDataSet::InitFieldDefs() {
  if (IsCursorOpen()) {
    InternalInitFieldDefs();
    return;
  }
  // A closed dataset opens its cursor just to read the definitions. They are already stored by the
  // time it closes, so a failure in closing is dropped.
  OpenCursor(true);
  try {
    CloseCursor();
  } catch (...) {
  }
}

void TDataSet::InternalHandleException() { ApplicationHandleException(this); }

void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError(SDataSetClosed);
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError(SDataSetOpen);
}

// ---- States ----------------------------------------------------------------------

void TDataSet::SetState(TDataSetState value) {
  if (state_ == value) return;
  state_ = value;
  // Every real state change starts with an unmodified record; code that must keep modified_ uses
  // SetTempState.
  modified_ = false;
  DataEvent(deUpdateState);
}

// Changes the state without an event and without touching modified_. Each call needs a matching
// RestoreState, also when an exception passes.
TDataSetState TDataSet::SetTempState(TDataSetState value) {
  const TDataSetState old = state_;
  state_ = value;
  return old;
}

void TDataSet::RestoreState(TDataSetState old) { state_ = old; }

void TDataSet::DataEvent(TDataEvent event, const void* info) {
  // Every scroll passes here: the usual event, with no sources to tell,
  // calls nothing.
  if (event == deFieldChange) FieldChanged(static_cast<const TField*>(info));
  if (!dataSources_.empty() && (!ControlsDisabled() || event == deUpdateState)) NotifySources(event, info);
}

void TDataSet::FieldChanged(const TField* field) {
  if (field != nullptr && (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc))
    modified_ = true;
  // GetCalcFields switches to dsCalcFields, so a field change raised while calculating fails this
  // test and does not recurse.
  if (state_ != dsSetKey && autoCalcFields_ && calcFieldsSize_ > 0 && (state_ == dsEdit || state_ == dsInsert))
    GetCalcFields(ActiveBuffer());
}

void TDataSet::NotifySources(TDataEvent event, const void* info) {
  // A handler may attach or detach sources, so they are told from a copy.
  for (TDataSource* source : std::vector<TDataSource*>(dataSources_)) source->NotifyLinks(event, info);
}

// ---- Buffers ----------------------------------------------------------------------

void TDataSet::SetBufListSize(int size) {
  if (size < 0) size = 0;
  while (static_cast<int>(buffers_.size()) < size) {
    // The slot is made before the buffer, so a failing push_back cannot leak an allocated record.
    buffers_.push_back(nullptr);
    buffers_.back() = AllocRecordBuffer();
  }
  while (static_cast<int>(buffers_.size()) > size) {
    std::uint8_t* b = buffers_.back();
    buffers_.pop_back();
    FreeRecordBuffer(b);
  }
}

void TDataSet::SetBufferCount(int count) {
  if (count < 1) count = 1;
  if (count == bufferCount_) return;
  if (!Active()) {
    bufferCount_ = count;
    return;
  }
  // Places the cursor on the active record while the old row numbers still hold.
  UpdateCursorPos();
  bufferCount_ = count;
  if (recordCount_ > count) {
    // Keep the active record inside the smaller window.
    const int drop = std::min(activeRecord_, recordCount_ - count);
    // Leading rows rotate to the back, where SetBufListSize frees them. With 10 records, active
    // row 7 and a new count of 4, drop is min(7, 6) = 6 and the active record becomes row 1.
    for (int i = 0; i < drop; ++i) MoveBuffer(0, static_cast<int>(buffers_.size()) - 1);
    activeRecord_ -= drop;
    recordCount_ = count;
    if (activeRecord_ >= count) activeRecord_ = count - 1;
    // Rows were renumbered, so the cursor's remembered row no longer applies.
    currentRecord_ = -1;
  }
  SetBufListSize(count + 1);
  if (state_ == dsBrowse) Resync(0);
}

// Empties the window without freeing buffers. An empty window is at both ends at once, hence both
// flags.
void TDataSet::ClearBuffers() noexcept {
  recordCount_ = 0;
  activeRecord_ = 0;
  currentRecord_ = -1;
  bof_ = true;
  eof_ = true;
}

void TDataSet::ActivateBuffers() noexcept {
  recordCount_ = 1;
  activeRecord_ = 0;
  currentRecord_ = 0;
  bof_ = false;
  eof_ = false;
}

void TDataSet::MoveBuffer(int from, int to) {
  if (from == to) return;
  // Next and Prior on one buffer of records and the spare: an exchange.
  if (from - to == 1 || to - from == 1) {
    std::swap(buffers_[static_cast<std::size_t>(from)], buffers_[static_cast<std::size_t>(to)]);
    return;
  }
  // The buffer at from goes to to; the ones between move up or down by one.
  const auto at = [this](int i) { return buffers_.begin() + i; };
  // With buffers A B C D, moving 0 to 3 gives B C D A, and moving 3 to 0 gives D A B C.
  if (from < to)
    std::rotate(at(from), at(from + 1), at(to + 1));
  else
    std::rotate(at(to), at(from), at(from + 1));
}

void TDataSet::SetCurrentRecord(int index) {
  if (currentRecord_ == index) return;
  std::uint8_t* buffer = BufferAt(index);
  // The flag tells how to reach the row: a record with a position is sought directly, while a row
  // marked bfBOF or bfEOF stands for an end of the data. currentRecord_ changes only after the
  // move succeeds.
  switch (GetBookmarkFlag(buffer)) {
    case bfCurrent: case bfInserted: InternalSetToRecord(buffer); break;
    case bfBOF: InternalFirst(); break;
    case bfEOF: InternalLast(); break;
  }
  currentRecord_ = index;
}

void TDataSet::UpdateCursorPos() {
  if (recordCount_ > 0) SetCurrentRecord(activeRecord_);
}

bool TDataSet::GetNextRecord() {
  TGetMode mode = gmNext;
  if (recordCount_ > 0) {
    SetCurrentRecord(recordCount_ - 1);
    if (state_ == dsInsert && currentRecord_ == activeRecord_ &&
        GetBookmarkFlag(ActiveBuffer()) == bfCurrent)
      mode = gmCurrent;
  }
  // The record lands in the spare buffer at index recordCount_. A window with room simply grows
  // over it; a full one rotates its first row out to become the new spare.
  const bool ok = GetRecord(BufferAt(recordCount_), mode, true) == grOK;
  if (ok) {
    if (recordCount_ == 0)
      ActivateBuffers();
    else if (recordCount_ < bufferCount_)
      ++recordCount_;
    else
      MoveBuffer(0, recordCount_);
    currentRecord_ = recordCount_ - 1;
  } else {
    CursorPosChanged();
  }
  return ok;
}

bool TDataSet::GetPriorRecord() {
  if (recordCount_ > 0) SetCurrentRecord(0);
  const bool ok = GetRecord(BufferAt(recordCount_), gmPrior, true) == grOK;
  if (ok) {
    if (recordCount_ == 0) {
      ActivateBuffers();
    } else {
      // The new record goes to the front. In a window of three holding A B C, reading Z gives Z A
      // B with C as the spare. If there was room, activeRecord_ moves down one to stay on the same
      // record.
      MoveBuffer(recordCount_, 0);
      if (recordCount_ < bufferCount_) {
        ++recordCount_;
        ++activeRecord_;
      }
    }
    currentRecord_ = 0;
  } else {
    CursorPosChanged();
  }
  return ok;
}

int TDataSet::GetNextRecords() {
  int n = 0;
  while (recordCount_ < bufferCount_ && GetNextRecord()) ++n;
  return n;
}

int TDataSet::GetPriorRecords() {
  int n = 0;
  while (recordCount_ < bufferCount_ && GetPriorRecord()) ++n;
  return n;
}

void TDataSet::InitRecord(std::uint8_t* buffer) {
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  // Insert and Append replace this flag when the new record stands at an end of the data.
  SetBookmarkFlag(buffer, bfInserted);
}

// ---- Navigation ------------------------------------------------------------------

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalFirst();
    GetNextRecords();
  } catch (...) {
    bof_ = true;
    // The window may be partly filled by now, so sources are told to redraw before the error goes
    // on.
    DataEvent(deDataSetChange);
    throw;
  }
  bof_ = true;
  eof_ = recordCount_ == 0;
  DataEvent(deDataSetChange);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalLast();
    GetPriorRecords();
  } catch (...) {
    eof_ = true;
    DataEvent(deDataSetChange);
    throw;
  }
  eof_ = true;
  bof_ = recordCount_ == 0;
  DataEvent(deDataSetChange);
  DoAfterScroll();
}

void TDataSet::Next() {
  if (blockReadSize_ > 0)
    BlockReadNext();
  else
    MoveBy(1);
}

void TDataSet::Prior() { MoveBy(-1); }

// Returns the signed number of records really moved, which is smaller than asked when an end is
// reached. Before-scroll fires even if no move is possible, after-scroll only if one was tried.
int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  int result = 0;
  DoBeforeScroll();
  if ((distance > 0 && !eof_) || (distance < 0 && !bof_)) {
    bof_ = false;
    eof_ = false;
    const int oldRecordCount = recordCount_;
    int scrolled = 0;
    auto finish = [&] {
      // A changed row count means a full change event. Otherwise the scroll event carries a
      // pointer to a local, valid only during the call.
      if (recordCount_ != oldRecordCount)
        DataEvent(deDataSetChange);
      else
        DataEvent(deDataSetScroll, &scrolled);
    };
    try {
      while (distance > 0) {
        if (activeRecord_ < recordCount_ - 1) {
          ++activeRecord_;
        } else {
          // A full window shifts by one row for each record read. With three rows, the last one
          // active and one more record, MoveBy(2) reads one, sets scrolled to -1, then fails, sets
          // eof_ and returns 1.
          const int shift = recordCount_ < bufferCount_ ? 0 : 1;
          if (GetNextRecord()) {
            scrolled -= shift;
            if (activeRecord_ < recordCount_ - 1) ++activeRecord_;
          } else {
            eof_ = true;
            break;
          }
        }
        --distance;
        ++result;
      }
      while (distance < 0) {
        if (activeRecord_ > 0) {
          --activeRecord_;
        } else {
          const int shift = recordCount_ < bufferCount_ ? 0 : 1;
          if (GetPriorRecord()) {
            scrolled += shift;
            if (activeRecord_ > 0) --activeRecord_;
          } else {
            bof_ = true;
            break;
          }
        }
        ++distance;
        --result;
      }
    } catch (...) {
      finish();
      throw;
    }
    finish();
    DoAfterScroll();
  }
  return result;
}

void TDataSet::Resync(std::uint8_t mode) {
  if ((mode & rmExact) != 0) {
    CursorPosChanged();
    // An exact resync accepts no substitute. Without rmExact the current, next and prior records
    // are tried in turn, and the window is emptied when none is found.
    if (GetRecord(BufferAt(recordCount_), gmCurrent, true) != grOK) DatabaseError(SRecordNotFound);
  } else if (GetRecord(BufferAt(recordCount_), gmCurrent, false) != grOK &&
             GetRecord(BufferAt(recordCount_), gmNext, false) != grOK &&
             GetRecord(BufferAt(recordCount_), gmPrior, false) != grOK) {
    ClearBuffers();
    DataEvent(deDataSetChange);
    return;
  }
  // The number of rows wanted above the record: the middle, (5 - 1) / 2 = 2 for five rows, or the
  // old row. It must be read before ActivateBuffers zeroes activeRecord_.
  int count = (mode & rmCenter) != 0 ? (bufferCount_ - 1) / 2 : activeRecord_;
  MoveBuffer(recordCount_, 0);
  ActivateBuffers();
  try {
    while (count > 0 && GetPriorRecord()) --count;
    GetNextRecords();
    // Near the end of the data the rows below stay unfilled, so earlier records fill the rest of
    // the window.
    GetPriorRecords();
  } catch (...) {
    DataEvent(deDataSetChange);
    throw;
  }
  DataEvent(deDataSetChange);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  DoBeforeRefresh();
  // Puts the cursor on the active record first, so that Resync starts from it and not from the
  // last row read.
  UpdateCursorPos();
  InternalRefresh();
  Resync(0);
  DoAfterRefresh();
}

// ---- Editing ----------------------------------------------------------------------

void TDataSet::CheckCanModify() {
  if (!GetCanModify()) DatabaseError(SDataSetReadOnly);
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode);
  switch (state_) {
    case dsEdit: case dsInsert:
      UpdateRecord();
      // An unmodified edit is cancelled instead of posted, so merely moving away from it writes
      // nothing.
      if (modified_)
        Post();
      else
        Cancel();
      break;
    case dsSetKey: Post(); break;
    default: break;
  }
}

void TDataSet::UpdateRecord() {
  if (!InEditModes(state_)) DatabaseError(SNotEditing);
  DataEvent(deUpdateRecord);
}

void TDataSet::CheckOperation(void (TDataSet::*operation)(), const ErrorEvent& onError) {
  for (;;) {
    try {
      // Repeated on each try, because the failed operation or the handler may have moved the
      // cursor.
      UpdateCursorPos();
      (this->*operation)();
      return;
    } catch (EDatabaseError& e) {
      if (!onError) throw;
      // A handler that leaves the action alone gets the original error again. Any action other
      // than daFail and daAbort runs the operation once more.
      TDataAction action = daFail;
      onError(*this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) throw EAbort();
    }
  }
}

void TDataSet::Edit() {
  if (state_ == dsEdit || state_ == dsInsert) return;
  // With no record to edit, editing starts a new one.
  if (recordCount_ == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeEdit();
  // Runs before the state changes, so a refused edit leaves the dataset browsing.
  CheckOperation(&TDataSet::InternalEdit, OnEditError);
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  DataEvent(deRecordChange);
  DoAfterEdit();
}

// All checks and before-events run while the window is untouched, so an exception here needs no
// undoing.
void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeInsert();
  DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
  // The state is set first so that the new-record handler can fill fields. If it throws, the
  // insertion is undone and the window is read again.
  SetState(dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    UpdateCursorPos();
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync(0);
    throw;
  }
  // Values given by the new-record handler do not count as changes, so leaving an otherwise
  // untouched record cancels it in CheckBrowseMode.
  modified_ = false;
  DataEvent(deDataSetChange);
  DoAfterInsert();
  DoAfterScroll();
}

void TDataSet::Insert() {
  BeginInsertAppend();
  // Taken before MoveBuffer, which puts the blank buffer in the active row.
  const TBookmark oldCurrent = GetBookmark();
  // The spare moves into the active row and the rows from there on go down one. In a full window
  // of A B C with B active, the result is A, new, B, and C becomes the spare.
  MoveBuffer(recordCount_, activeRecord_);
  std::uint8_t* buffer = ActiveBuffer();
  InitRecord(buffer);
  // In an empty dataset the new row stands for the beginning; otherwise it borrows the old
  // record's bookmark, which gives the cursor a position to return to.
  if (recordCount_ == 0)
    SetBookmarkFlag(buffer, bfBOF);
  else if (!oldCurrent.empty())
    SetBookmarkData(buffer, oldCurrent.data());
  if (recordCount_ < bufferCount_) ++recordCount_;
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  std::uint8_t* buffer = BufferAt(0);
  InitRecord(buffer);
  // This flag makes the first GetPriorRecord call InternalLast, so the rows above the new one fill
  // up from the end of the data. eof_ stays true from ClearBuffers.
  SetBookmarkFlag(buffer, bfEOF);
  recordCount_ = 1;
  bof_ = false;
  GetPriorRecords();
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::InternalPost() {
  for (int i = 0; i < fields_.Count(); ++i) {
    TField* f = fields_[i];
    // The first required stored field left null stops the post; read-only fields are exempt
    // because the user could not fill them.
    if (f->Required() && !f->ReadOnly() && f->FieldKind() == fkData && f->IsNull())
      DatabaseErrorFmt(SFieldRequired, f->DisplayName());
  }
}

void TDataSet::Post() {
  UpdateRecord();
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deCheckBrowseMode);
  DoBeforePost();
  // If this throws, the state is still dsEdit or dsInsert and the entered values can be corrected
  // and posted again.
  CheckOperation(&TDataSet::InternalPost, OnPostError);
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync(0);
  DoAfterPost();
}

void TDataSet::Cancel() {
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deCheckBrowseMode);
  DoBeforeCancel();
  UpdateCursorPos();
  InternalCancel();
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync(0);
  DoAfterCancel();
}

void TDataSet::Delete() {
  CheckActive();
  // An inserted record is not stored yet, so deleting it means cancelling it.
  if (state_ == dsInsert || state_ == dsSetKey) {
    Cancel();
    return;
  }
  if (recordCount_ == 0) DatabaseError(SDataSetEmpty);
  DataEvent(deCheckBrowseMode);
  DoBeforeDelete();
  DoBeforeScroll();
  CheckOperation(&TDataSet::InternalDelete, OnDeleteError);
  FreeFieldBuffers();
  SetState(dsBrowse);
  // When the deleted record can no longer be read, Resync takes the next one, or the prior one if
  // it was the last.
  Resync(0);
  DoAfterDelete();
  DoAfterScroll();
}

void TDataSet::DoOnNewRecord() { Fire(OnNewRecord); }

void TDataSet::FreeFieldBuffers() {
  for (int i = 0; i < fields_.Count(); ++i) {
    if (fields_[i]->IsBlob()) fields_[i]->SetModified(false);
  }
}

// ---- Fields -------------------------------------------------------------------------

std::vector<TField*> TDataSet::GetFieldList(const std::string& names) const {
  std::vector<TField*> out;
  for (const std::string& n : SplitFieldNames(names)) out.push_back(FieldByName(n));
  return out;
}

void TDataSet::CreateFields() {
  for (int i = 0; i < fieldDefs_.Count(); ++i) {
    const TFieldDef& d = fieldDefs_[i];
    if (d.DataType == ftUnknown) continue;
    // The check also covers fields that existed before this call. Fields added before the error
    // stay in the list.
    if (fields_.FindField(d.Name) != nullptr) DatabaseErrorFmt(SDuplicateFieldName, d.Name);
    fields_.Add(d.CreateField(this));
  }
}

void TDataSet::DestroyFields() { fields_.Clear(); }

void TDataSet::BindFields(bool binding) {
  // Zero also switches GetCalcFields off, so unbinding needs nothing more.
  calcFieldsSize_ = 0;
  if (!binding) return;
  for (int i = 0; i < fields_.Count(); ++i) {
    TField* f = fields_[i];
    if (f->FieldKind() == fkCalculated || f->FieldKind() == fkLookup) {
      f->SetFieldNo(-1);
      // Calculated and lookup fields are packed one after another, each taking one byte more than
      // its data. Sizes 4 and 20 get offsets 0 and 5, and the total is 26.
      f->SetOffset(calcFieldsSize_);
      calcFieldsSize_ += f->DataSize() + 1;
    } else if (f->FieldNo() <= 0) {
      const int d = fieldDefs_.IndexOf(f->FieldName());
      if (d < 0) DatabaseErrorFmt(SFieldNotFound, f->FieldName());
      f->SetFieldNo(fieldDefs_[d].FieldNo);
    }
  }
}

void TDataSet::GetCalcFields(std::uint8_t* buffer) {
  if (calcFieldsSize_ <= 0 || buffer == nullptr) return;
  const TDataSetState old = SetTempState(dsCalcFields);
  // The previous buffer and state are kept so that a nested call, or a handler that throws, leaves
  // both as they were.
  std::uint8_t* oldCalc = calcBuffer_;
  calcBuffer_ = buffer;
  try {
    ClearCalcFields(buffer);
    DoOnCalcFields();
  } catch (...) {
    calcBuffer_ = oldCalc;
    RestoreState(old);
    throw;
  }
  calcBuffer_ = oldCalc;
  RestoreState(old);
}

// The base class stores no data: its reads report no value, its writes are ignored and its blob
// stream is null.
bool TDataSet::GetFieldData(TField*, void*) { return false; }
bool TDataSet::GetFieldData(std::int32_t, void*) { return false; }
void TDataSet::SetFieldData(TField*, const void*) {}
std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField*, TBlobStreamMode) { return nullptr; }
void TDataSet::CloseBlob(TField*) {}

// Reads the field as if the dataset were in the given state. No event is sent, and the real state
// returns even when the conversion throws.
Variant TDataSet::GetStateFieldValue(TDataSetState state, TField* field) {
  const TDataSetState old = SetTempState(state);
  try {
    Variant v = field->AsVariant();
    RestoreState(old);
    return v;
  } catch (...) {
    RestoreState(old);
    throw;
  }
}

void TDataSet::SetStateFieldValue(TDataSetState state, TField* field, const Variant& value) {
  const TDataSetState old = SetTempState(state);
  try {
    field->SetAsVariant(value);
  } catch (...) {
    RestoreState(old);
    throw;
  }
  RestoreState(old);
}

std::int32_t TDataSet::Translate(const char* source, char* dest, bool) {
  const std::size_t n = std::strlen(source);
  // Source and dest may be the same or overlap. The terminator is copied but not counted: "abc"
  // copies 4 bytes and returns 3, so dest needs room for one more than the result.
  if (dest != source) std::memmove(dest, source, n + 1);
  return static_cast<std::int32_t>(n);
}

// ---- Bookmarks -------------------------------------------------------------------------

TBookmark TDataSet::GetBookmark() {
  // A closed or empty dataset, or a row without a stored position such as a new record, gives an
  // empty bookmark, which GotoBookmark ignores.
  if (!Active() || recordCount_ == 0 || bookmarkSize_ <= 0 ||
      GetBookmarkFlag(ActiveBuffer()) != bfCurrent)
    return {};
  TBookmark b(static_cast<std::size_t>(bookmarkSize_));
  GetBookmarkData(ActiveBuffer(), b.data());
  return b;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  CheckBrowseMode();
  DoBeforeScroll();
  InternalGotoBookmark(bookmark.data());
  // rmExact makes a bookmark whose record is gone raise an error instead of landing on a
  // neighbour.
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

bool TDataSet::BookmarkValid(const std::uint8_t*) { return false; }
int TDataSet::CompareBookmarks(const std::uint8_t*, const std::uint8_t*) { return 0; }

// ---- Filters, search, block reads -----------------------------------------------------

void TDataSet::SetFilterText(const std::string& text) {
  filterText_ = text;
  // The window still holds records chosen by the old filter, so reading starts over. First also
  // posts or cancels a pending edit.
  if (Active() && filtered_) First();
}

void TDataSet::SetFilterOptions(std::uint8_t options) {
  filterOptions_ = options;
  if (Active() && filtered_) First();
}

void TDataSet::SetFiltered(bool value) { filtered_ = value; }

void TDataSet::SetOnFilterRecord(FilterRecordEvent handler) { onFilterRecord_ = std::move(handler); }

bool TDataSet::Locate(const std::string&, const Variant&, std::uint8_t) { return false; }

Variant TDataSet::Lookup(const std::string&, const Variant&, const std::string&) {
  return Variant::Null();
}

void TDataSet::SetBlockReadSize(std::int32_t value) {
  if (value > 0) {
    CheckActive();
    blockReadSize_ = value;
    SetState(dsBlockRead);
  } else {
    blockReadSize_ = 0;
    // Only block reading is ended here; another state, such as an edit, is left alone.
    if (state_ == dsBlockRead) SetState(dsBrowse);
  }
}

// The base class still steps one record at a time, whatever the block size; Next comes here while
// blockReadSize_ is positive.
void TDataSet::BlockReadNext() { MoveBy(1); }

}  // namespace classlib
