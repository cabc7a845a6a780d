// TDataCursor: creation, options, open and close, change detection and the
// read and write brackets.  Navigation and keys are in
// data_cursor_navigation.cpp, fields in data_cursor_fields.cpp.
#include "engine/table/cursor/data_cursor.h"

#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/errors/korvax_engine_error.h"
#include "engine/library/languages.h"
#include "engine/library/path_routines.h"
#include "engine/table/cursor/data_cursor_services.h"
#include "engine/table/session/data_session.h"
#include "platform/locale.h"

namespace korvax {

TDataCursor::TDataCursor(TDataDirectory& directory, bool noServerCursor) : directory_(directory) {
  if (directory_.IsRemote() && !noServerCursor) CreateServerCursor();
  InstallCursorServices();
  visibleRecords_ = NewRecordsBitmap();
  liveRecords_ = NewRecordsBitmap();
  directory_.AddCursor(this);
}

TDataCursor::~TDataCursor() {
  // A Close that went through has released the state already; one that
  // failed half way (or a cursor never opened) still leaves nothing behind.
  const bool wasOpen = isOpen_;
  bool closed = false;
  try {
    Close(true);
    closed = wasOpen;
  } catch (...) {
  }
  if (!closed) ReleaseState();
  if (IsRemote()) FreeServerCursor();
  FreeRecordsBitmap(visibleRecords_);
  FreeRecordsBitmap(liveRecords_);
  FreeRecordsBitmap(rangeRecords_);
  directory_.RemoveCursor(this);
}

void TDataCursor::Raise(EngineErrorCode code, std::string_view field, std::string_view index) const {
  RaiseEngineError(code, {}, {}, GetDatabaseName(), tableName_, field, index);
}

void TDataCursor::RequireClosed() const {
  if (isOpen_) Raise(KORVAX_TABLEOPEN);
}

void TDataCursor::RequireOpen() const {
  if (!isOpen_ || !table_) Raise(KORVAX_NOCURRREC);
}

// ---- Options ----------------------------------------------------------------

void TDataCursor::SetTableName(std::string_view name) {
  RequireClosed();
  if (name == tableName_) return;
  tableName_ = ExtractTableName(name, kDataFileExt);
}

void TDataCursor::SetExclusive(bool on) {
  RequireClosed();
  options_.Exclusive = on;
}

void TDataCursor::SetSharedExclusive(bool on) {
  RequireClosed();
  options_.SharedExclusive = on;
}

void TDataCursor::SetReadOnly(bool on) {
  RequireClosed();
  requestedReadOnly_ = on;
  readOnly_ = on;
}

void TDataCursor::SetInMemory(bool on) {
  RequireClosed();
  options_.InMemory = on;
}

void TDataCursor::SetSourceOpen(bool on) {
  if (on == options_.SourceOpen) return;
  RequireClosed();
  options_.SourceOpen = on;
}

void TDataCursor::SetKeepOpen(bool on) {
  if (on == options_.KeepOpen) return;
  RequireClosed();
  options_.KeepOpen = on;
}

std::string TDataCursor::GetDatabaseName() const { return directory_.GetDatabaseName(); }

std::uint16_t TDataCursor::GetProgressPercent() const {
  const TDataSession* s = directory_.Session();
  return s ? s->GetProgressPercent() : 100;
}

void TDataCursor::CheckResult(EngineErrorCode code) const {
  if (code != 0) Raise(code);
}

void TDataCursor::CheckResultWith(EngineErrorCode code, std::string_view field) const {
  if (code != 0) Raise(code, field);
}

// ---- Open and close -------------------------------------------------------------

void TDataCursor::Open(bool skipServerRequest) {
  OpenWith(skipServerRequest ? RemoteOpen::Skip : RemoteOpen::Request);
}

void TDataCursor::OpenWith(RemoteOpen mode) {
  if (isOpen_) return;
  TDataTable* table = nullptr;
  const std::int32_t r = directory_.OpenTable(tableName_, table, options_);
  if (r < 0) Raise(static_cast<EngineErrorCode>(-r));
  table_ = table;
  isOpen_ = true;
  try {
    if (IsRemote())
      OpenRemote(mode);
    else
      OpenLocal();
  } catch (...) {
    try {
      Close(true);
    } catch (...) {
    }
    ReleaseState();
    throw;
  }
}

bool TDataCursor::CheckHeaders() {
  TDataTable& t = *table_;
  // A kept result made anew as it was made and checked before.
  const bool madeAsChecked = t.TakeMadeAsChecked(localeId_ != 0);
  if (t.OpenCount() > 1 || (t.InTransaction() && t.Written())) return false;
  // Just taken back from the park unchanged: the headers held are the files'.
  if (t.HeldHeadersCurrent(localeId_ != 0) || madeAsChecked) return false;
  const bool locked = t.ReadLockTableForRead();
  (void)locked;
  try {
    // An unknown language is not fatal: the cursor orders its keys by bytes
    // (below), and the header is checked without it.
    t.CheckFiles(localeId_ != 0);
  } catch (...) {
    t.ReadUnlockTableForRead();
    throw;
  }
  return true;
}

void TDataCursor::RequirePassword() {
  TDataFile& data = table_->DataFile();
  if (!data.IsEncrypted()) return;
  TDataSession* session = directory_.Session();
  for (;;) {
    const std::string password = data.GetPassword();
    if (session && session->PasswordExists(password)) return;
    // Another round only when the call-back gave the session something new
    // to try: a call-back that answers true without adding a password would
    // otherwise ask for ever.
    const std::vector<std::string> before =
        session ? session->Passwords() : std::vector<std::string>{};
    const bool again = passwordCallback_ && passwordCallback_(passwordUserData_, *this);
    if (!again || !session || session->Passwords() == before) Raise(KORVAX_NOTSUFFTABLERIGHTS);
  }
}

void TDataCursor::OpenLocal() {
  TDataTable& t = *table_;
  readOnly_ = requestedReadOnly_ || t.ReadOnly();
  readOnlyFiles_ = t.ReadOnlyByAttribute();
  if (readOnlyFiles_) readOnly_ = true;

  TakeTableLanguage();
  const bool checked = CheckHeaders();
  try {
    OpenLocalChecked(checked);
  } catch (...) {
    if (checked) t.ReadUnlockTableForRead();
    throw;
  }
  if (checked) t.ReadUnlockTableForRead();
}

void TDataCursor::OpenLocalChecked(bool checked) {
  TDataTable& t = *table_;
  RequirePassword();
  LoadFieldDefs();
  SaveChangeCounters();

  ReplaceCurrentImage().assign(recordBufferSize_, 0);
  currentPage_ = std::make_unique<TPage>(&t.IndexFile());
  currentEntry_ = 1;
  position_ = 1;
  rangeFirst_ = 1;
  rangeLast_ = t.GetRecordCount();
  rangeActive_ = false;
  useBitmap_ = false;
  filteredCount_ = 0;
  atBeginning_ = atEnd_ = false;

  if (t.IndexCreated() && !t.IndexFile().GetNoPrimaryIndex() && !readOnlyFiles_) {
    // A change: under the write lock, with no read lock of the open's held.
    if (checked) t.ReadUnlockTableForRead();
    RebuildDeletedIndex();
  }

  IndexNumber = kNaturalOrder;  // nothing loaded yet
  SelectIndex(options_.SourceOpen ? kNaturalOrder : 0);
  if (IsNaturalOrder()) {
    useBitmap_ = true;
    RefreshPositionState();
  } else {
    ComputeRangeBounds();
  }
  // On the first record; its image is read when something first uses it.
  deferLoad_ = true;
  try {
    First();
  } catch (...) {
    deferLoad_ = false;
    throw;
  }
  deferLoad_ = false;
}

void TDataCursor::LoadFieldDefs() {
  const TDataFile& data = table_->DataFile();
  const int count = data.GetFieldCount();
  const std::uint16_t recordSize = data.GetRecordSize();
  fieldDefs_.assign(data.FieldDefs(), data.FieldDefs() + count);
  hasDefaults_ = hasValidityChecks_ = hasAutoIncField_ = false;
  for (int i = 0; i < count; ++i) {
    TFieldDefinition& d = fieldDefs_[i];
    d.Position = static_cast<std::uint16_t>(i);
    // Every value must lie inside the record, whatever the header check saw.
    if (IsStoredField(d) && d.Offset + 1 + d.PhysicalSize > recordSize) Raise(KORVAX_HEADERCORRUPT);
    if (IsAutoIncField(d)) hasAutoIncField_ = true;
    if (!d.DefaultValue.Empty()) hasDefaults_ = true;
    if (d.Required || !d.MinValue.Empty() || !d.MaxValue.Empty()) hasValidityChecks_ = true;
  }
  fieldCount_ = static_cast<std::uint16_t>(count);
  recordBufferSize_ = recordSize;
}

void TDataCursor::ReleaseState() noexcept {
  filters_.clear();
  transientKeys_.clear();
  currentPage_.reset();
  ReplaceCurrentImage().clear();
  indexFields_.clear();
  for (auto& kept : loadedIndexDefs_) kept.reset();
  fieldDefs_.clear();
  ClearComputedFields();
  // The blocks stay for the next open (of a table of about the same size).
  if (visibleRecords_) visibleRecords_->Reset();
  if (liveRecords_) liveRecords_->Reset();
  useBitmap_ = rangeActive_ = false;
  currentEntry_ = position_ = rangeFirst_ = rangeLast_ = filteredCount_ = 0;
  currentRecordNumber_ = 0;
  pendingRecord_ = 0;
  deferLoad_ = false;
  atBeginning_ = atEnd_ = false;
  localeId_ = sortOrderId_ = 0;
  fieldCount_ = recordBufferSize_ = 0;
  hasDefaults_ = hasValidityChecks_ = hasAutoIncField_ = false;
  passwordCallback_ = nullptr;
  passwordUserData_ = nullptr;
  readBrackets_ = 0;
  writeLocked_ = false;
  ResetTextIndexParams();
}

void TDataCursor::Close(bool discardAllowed) {
  if (!isOpen_) return;
  if (IsRemote()) CloseRemote();
  serverSlots_.fill(ServerSlot{});
  TDataTable* t = table_;
  // An edit left open gives its record back to the other cursors.
  if (t && lockedRecord_ != 0) {
    try {
      UnlockRecordForEdit(lockedRecord_);
    } catch (...) {
    }
    lockedRecord_ = 0;
  }
  // Appends left open: slots locked ahead that no append took go with the
  // cursor.
  if (t && appends_.AheadFirst > 0) {
    try {
      t->ReleaseUnchangedRecords(appends_.AheadFirst, appends_.AheadLast);
    } catch (...) {
    }
  }
  appends_ = TAppendRun{};
  optimisticConflict_ = false;
  editImage_.clear();
  // A bracket left open by a failure must not keep the table's read lock.
  if (t) {
    while (readBrackets_ > 0) {
      --readBrackets_;
      try {
        t->EndReadBracket();
      } catch (...) {
      }
    }
    if (writeLocked_) {
      writeLocked_ = false;
      try {
        t->WriteUnlockTable();
      } catch (...) {
      }
    }
  }
  FreeAllBlobs(true, true);
  ReleaseState();
  table_ = nullptr;
  isOpen_ = false;
  readOnly_ = requestedReadOnly_;
  readOnlyFiles_ = false;
  if (t) {
    const std::int32_t r =
        directory_.CloseTable(t, discardAllowed, options_.SourceOpen, options_.OwnedByStatement);
    if (r < 0) Raise(static_cast<EngineErrorCode>(-r));
  }
}

std::unique_ptr<TDataCursor> TDataCursor::Clone() {
  RequireOpen();
  if (IsRemote()) return RemoteClone();
  auto copy = std::make_unique<TDataCursor>(directory_);
  BeginRead();
  try {
    copy->tableName_ = tableName_;
    copy->options_ = options_;
    copy->options_.SharedExclusive = options_.Exclusive;
    copy->requestedReadOnly_ = readOnly_;
    copy->readOnly_ = readOnly_;
    copy->Open();
    copy->SetIndexNumber(IndexNumber);
    CopyFiltersTo(*copy);
    copy->SetToBookmark(GetBookmark(), false, false);
    copy->atBeginning_ = atBeginning_;
    copy->atEnd_ = atEnd_;
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
  return copy;
}

void TDataCursor::Refresh() {
  RequireOpen();
  if (IsRemote()) return RemoteRefresh();
  table_->BeginReadBracket();
  ++readBrackets_;
  try {
    if (!SynchronizeTable()) {
      const THeldBookmark bookmark = HoldBookmark();
      RefreshPositionState();
      SetToHeldBookmark(bookmark, true, true);
    }
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
}

// ---- Change detection -----------------------------------------------------------

void TDataCursor::SaveChangeCounters() {
  if (!table_) return;
  savedDataChangeCount_ = table_->GetDataChangeCount();
  savedIndexChangeCount_ = table_->GetIndexChangeCount();
  savedBlobChangeCount_ = table_->GetBlobChangeCount();
}

bool TDataCursor::TableChanged() {
  // A remote table changes on the server, which reports the cursor's state.
  if (!table_ || IsRemote()) return false;
  if ((options_.Exclusive && !options_.SharedExclusive) || readOnlyFiles_) return false;
  if (table_->GetDataChangeCount() == savedDataChangeCount_ &&
      table_->GetIndexChangeCount() == savedIndexChangeCount_ &&
      table_->GetBlobChangeCount() == savedBlobChangeCount_)
    return false;
  SaveChangeCounters();
  return true;
}

void TDataCursor::CheckForChanges() {
  if (!TableChanged()) return;
  const THeldBookmark bookmark = HoldBookmark();
  RefreshPositionState();
  SetToHeldBookmark(bookmark, true, true);
}

bool TDataCursor::SynchronizeTable() {
  if (!isOpen_ || !table_ || syncing_ || IsRemote()) return false;
  if (options_.Exclusive || readOnlyFiles_) return false;
  struct Guard {
    bool& flag;
    explicit Guard(bool& f) : flag(f) { flag = true; }
    ~Guard() { flag = false; }
  } guard(syncing_);
  // A filter scan stands on an index of its own: whether the table changed
  // needs no index, and ours is selected only to move the position after a
  // change.
  const bool onScan = scanIndexActive_;
  THeldBookmark bookmark;
  if (!onScan) bookmark = HoldBookmark();
  bool changed = table_->ReadLockTableForRead();
  if (changed)
    SaveChangeCounters();
  else
    changed = TableChanged();
  if (!changed) return false;
  if (onScan) {
    SynchronizeFromScan();
  } else {
    RefreshPositionState();
    SetToHeldBookmark(bookmark, true, true);
  }
  return true;
}

void TDataCursor::BeginRead() {
  RequireOpen();
  table_->BeginReadBracket();
  ++readBrackets_;
  try {
    const TDataSession* s = directory_.Session();
    if (s && s->StrictChangeDetection())
      SynchronizeTable();
    else
      CheckForChanges();
  } catch (...) {
    EndRead();
    throw;
  }
}

void TDataCursor::EndRead() {
  if (!table_ || readBrackets_ == 0) return;
  --readBrackets_;
  table_->EndReadBracket();
}

void TDataCursor::BeginWrite(bool recordChange) {
  RequireOpen();
  const THeldBookmark bookmark = HoldBookmark();
  bool changed = recordChange ? table_->WriteLockForRecordChange() : table_->WriteLockTable();
  writeLocked_ = true;
  try {
    if (changed)
      SaveChangeCounters();
    else
      changed = TableChanged();
    if (changed) {
      RefreshPositionState();
      SetToHeldBookmark(bookmark, true, true);
    }
  } catch (...) {
    EndWrite();
    throw;
  }
}

void TDataCursor::EndWrite() {
  if (!table_ || !writeLocked_) return;
  writeLocked_ = false;
  table_->WriteUnlockTable();
}

}  // namespace korvax
