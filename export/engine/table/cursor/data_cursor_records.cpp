// TDataCursor: reading the current record, appending, modifying, cancelling
// and deleting records with the index, text-index and blob upkeep this
// takes, record locks under the pessimistic and the optimistic protocol,
// bookmark comparison, positioning on another cursor's record and the
// write-back after a change.
//
// A change runs under the table's write lock (BeginWrite ... EndWrite) and,
// inside it, the record's lock.  Every key a change has inserted, deleted or
// replaced is noted; when the change fails, the notes are undone in reverse
// order before the error leaves, so that no index names a record that was
// not written (or lost a key of one that stays).
#include <algorithm>
#include <array>
#include <cstring>
#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/library/scramble.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_session.h"

namespace korvax {

namespace {

// Sets the cursor's keep-bitmaps flag for one change, through the index
// switches of its key updates, and clears it when the change ends.
struct BitmapKeeper {
  bool& flag;
  BitmapKeeper(bool& f, bool keep) : flag(f) { flag = keep; }
  ~BitmapKeeper() { flag = false; }
  BitmapKeeper(const BitmapKeeper&) = delete;
  BitmapKeeper& operator=(const BitmapKeeper&) = delete;
};

constexpr std::uint8_t kPessimistic = 0;

// What a change has done so far, undone in reverse order when it fails.
class ChangeUndo {
 public:
  ChangeUndo() = default;
  ChangeUndo(const ChangeUndo&) = delete;
  ChangeUndo& operator=(const ChangeUndo&) = delete;
  ~ChangeUndo() {
    if (!committed_) Undo();
    DropSteps();
  }
  // A change notes several steps for every record it writes: the first
  // ones are built straight into places of their own, small captures (a few
  // pointers and numbers) inside the place, larger ones on the heap; no
  // function object is made and swapped in first.
  template <class Step>
  void Add(Step&& step) {
    using S = std::decay_t<Step>;
    if (count_ >= kInline) {
      more_.emplace_back(std::forward<Step>(step));
      ++count_;
      return;
    }
    Place& p = inline_[count_];
    if constexpr (sizeof(S) <= kPlaceBytes && alignof(S) <= alignof(std::max_align_t)) {
      new (p.bytes) S(std::forward<Step>(step));
      p.run = [](void* at) { (*static_cast<S*>(at))(); };
      if constexpr (std::is_trivially_destructible_v<S>)
        p.drop = nullptr;
      else
        p.drop = [](void* at) { static_cast<S*>(at)->~S(); };
    } else {
      S* held = new S(std::forward<Step>(step));
      new (p.bytes) S*(held);
      p.run = [](void* at) { (**static_cast<S**>(at))(); };
      p.drop = [](void* at) { delete *static_cast<S**>(at); };
    }
    ++count_;
  }
  void Commit() noexcept { committed_ = true; }
  void Undo() noexcept {
    for (std::size_t i = count_; i-- > 0;) {
      try {
        if (i < kInline)
          inline_[i].run(inline_[i].bytes);
        else
          more_[i - kInline]();
      } catch (...) {
        // The remaining steps still run: each undoes its own part.
      }
    }
    DropSteps();
  }

 private:
  static constexpr std::size_t kInline = 8;
  static constexpr std::size_t kPlaceBytes = 32;
  struct Place {
    void (*run)(void*) = nullptr;
    void (*drop)(void*) = nullptr;
    alignas(std::max_align_t) unsigned char bytes[kPlaceBytes];
  };
  void DropSteps() noexcept {
    for (std::size_t i = std::min(count_, kInline); i-- > 0;)
      if (inline_[i].drop) inline_[i].drop(inline_[i].bytes);
    count_ = 0;
    more_.clear();
  }
  std::array<Place, kInline> inline_;
  std::vector<std::function<void()>> more_;
  std::size_t count_ = 0;
  bool committed_ = false;
};

std::int32_t RecordNumberOfImage(const std::uint8_t* image) {
  const TRecordHeader h = ReadRecordHeader(image);
  return h.RecordStatus == kRecordLive ? static_cast<std::int32_t>(h.RecordLink) : 0;
}

}  // namespace

// ---- Guards ---------------------------------------------------------------------------

void TDataCursor::RequireLocalPath() const {
  if (IsRemote()) Raise(KORVAX_REMOTEINVREQUEST);
}

void TDataCursor::RequireWritable() const {
  if (readOnly_) Raise(KORVAX_OSEACCES);
}

bool TDataCursor::Optimistic() const {
  const TDataSession* s = directory_.Session();
  return s && s->LockProtocol() != kPessimistic;
}

// ---- Forwarders -------------------------------------------------------------------------

std::int64_t TDataCursor::GetPhysicalRecordCount() const {
  return table_ ? table_->GetPhysicalRecordCount() : 0;
}

std::uint16_t TDataCursor::GetRecordSize() const { return table_ ? table_->GetRecordSize() : 0; }

std::uint16_t TDataCursor::GetBlobFieldCount() const {
  return table_ ? table_->DataFile().GetBlobFieldCount() : 0;
}

bool TDataCursor::FindStoredFieldDef(std::string_view name, TFieldDefinition& out) const {
  if (!table_) return false;
  const int position = table_->DataFile().IndexOfFieldName(name);
  if (position <= 0 || !table_->DataFile().GetFieldDef(position, out)) return false;
  out.Position = static_cast<std::uint16_t>(position - 1);
  return true;
}

std::uint16_t TDataCursor::GetFieldNumberByName(std::string_view name) const {
  TFieldDefinition def = ZeroFieldDefinition();
  return FindStoredFieldDef(name, def) ? def.FieldNo : 0;
}

void TDataCursor::UpdateStoredFieldDef(int position, const TFieldDefinition& def) {
  RequireLocalPath();
  RequireOpen();
  table_->DataFile().UpdateFieldDef(position, def);
}

bool TDataCursor::HasNoPrimaryIndex() const { return table_ && table_->IndexFile().GetNoPrimaryIndex(); }

void TDataCursor::SetNoPrimaryIndex(bool flag) {
  RequireOpen();
  table_->IndexFile().SetNoPrimaryIndex(flag);
}

void TDataCursor::SetIndexCount(std::uint8_t count) {
  RequireOpen();
  table_->IndexFile().SetIndexCount(count);
}

void TDataCursor::ClearCaches(bool trim, bool reread) {
  RequireLocalPath();
  RequireOpen();
  table_->ClearCaches(trim, reread);
}

bool TDataCursor::RequestPassword() {
  return passwordCallback_ && passwordCallback_(passwordUserData_, *this);
}

TDataHeader TDataCursor::ClosedTableHeader() {
  TDataHeader h = ReadClosedTableHeader(*this, directory_, tableName_, options_.InMemory);
  if (h.Encrypted) {
    // The description and the password are stored scrambled.
    UnscrambleBuffer(h.Description.Chars, static_cast<std::int32_t>(h.Description.View().size()),
                     kHeaderScrambleSeed1, kHeaderScrambleSeed2);
    UnscrambleBuffer(h.Password.Chars, static_cast<std::int32_t>(h.Password.View().size()),
                     kHeaderScrambleSeed1, kHeaderScrambleSeed2);
  } else {
    h.Password.Assign("");
  }
  return h;
}

std::string TDataCursor::GetDescription() {
  RequireLocalPath();
  if (table_) return table_->DataFile().GetDescription();
  return ClosedTableHeader().Description.Str();
}

bool TDataCursor::IsEncrypted() {
  RequireLocalPath();
  if (table_) return table_->DataFile().IsEncrypted();
  return ClosedTableHeader().Encrypted != 0;
}

std::string TDataCursor::GetTablePassword() {
  RequireLocalPath();
  if (table_) return table_->DataFile().IsEncrypted() ? table_->DataFile().GetPassword() : std::string();
  const TDataHeader h = ClosedTableHeader();
  return h.Encrypted != 0 ? h.Password.Str() : std::string();
}

// ---- Record locks -------------------------------------------------------------------------

void TDataCursor::LockRecordForEdit(std::int32_t number) {
  if (IsRemote()) return RemoteLockRecordForEdit(number);
  RequireOpen();
  if (options_.Exclusive || readOnlyFiles_) return;
  const THeldBookmark bookmark = HoldBookmark();
  if (number == 0) number = RecordNumberOfImage(CurrentImage().data());
  // The cursor's own edit lock is held already.
  if (number > 0 && number == lockedRecord_ && table_->IsCursorLocked(number)) return;
  if (number > 0 && table_->IsCursorLocked(number)) Raise(KORVAX_RECLOCKFAILED);
  // The read-for-read lock a record lock may take needs a bracket that ends.
  const bool ownBracket = readBrackets_ == 0 && !writeLocked_;
  if (ownBracket) {
    table_->BeginReadBracket();
    ++readBrackets_;
  }
  try {
    const bool changed = table_->LockRecord(number);
    table_->SetCursorLocked(number);
    lockedRecord_ = number;
    if (changed || TableChanged()) {
      RefreshPositionState();
      SetToHeldBookmark(bookmark, true, true);
    }
  } catch (...) {
    if (ownBracket) EndRead();
    throw;
  }
  if (ownBracket) EndRead();
}

void TDataCursor::LockForChange(std::int32_t number) {
  // A lock for the length of one change: an edit lock the cursor holds on
  // another record stays its edit lock.
  const std::int32_t edit = lockedRecord_;
  LockRecordForEdit(number);
  lockedRecord_ = edit;
}

void TDataCursor::UnlockRecordForEdit(std::int32_t number, bool noRequest) {
  if (IsRemote()) return RemoteUnlockRecordForEdit(number, noRequest);
  RequireOpen();
  if (options_.Exclusive || readOnlyFiles_) return;
  if (number == 0) number = RecordNumberOfImage(CurrentImage().data());
  if (number == 0) number = lockedRecord_;
  if (number > 0) table_->ClearCursorLocked(number);
  if (number == lockedRecord_) lockedRecord_ = 0;
  table_->UnlockRecord(number);
}

void TDataCursor::ReadLockForUpdate() {
  if (IsRemote()) return;  // the server's locks
  RequireOpen();
  if (options_.Exclusive || readOnlyFiles_) return;
  const THeldBookmark bookmark = HoldBookmark();
  const bool changed = table_->ReadLockTable();
  if (changed || TableChanged()) {
    RefreshPositionState();
    SetToHeldBookmark(bookmark, true, true);
  }
}

void TDataCursor::ReleaseTableReadLock() {
  if (IsRemote()) return;
  RequireOpen();
  if (options_.Exclusive || readOnlyFiles_) return;
  table_->ReadUnlockTable();
}

// ---- Reading ---------------------------------------------------------------------------------

EngineErrorCode TDataCursor::GetCurrentRecord(std::uint8_t* buffer, bool lock) {
  if (IsRemote()) return RemoteGetCurrentRecord(buffer, lock);
  RequireOpen();
  EngineErrorCode code = 0;
  BeginRead();
  try {
    if (atBeginning_ && atEnd_)
      code = KORVAX_NOCURRREC;
    else if (atBeginning_)
      code = KORVAX_BOF;
    else if (atEnd_)
      code = KORVAX_EOF;
    // Whether CurrentRecord holds the record as read just now.
    bool loaded = false;
    if (code == 0 && lock) {
      // The edit begins on the record as stored now.
      const bool exclusive = options_.Exclusive || readOnlyFiles_;
      if (!Optimistic()) {
        const std::int32_t n = exclusive ? 0 : RecordNumberOfImage(CurrentImage().data());
        // One edit lock at a time: a new edit gives up the one before.
        if (!exclusive && lockedRecord_ != 0 && lockedRecord_ != n) UnlockRecordForEdit(lockedRecord_);
        LockRecordForEdit(0);
        if (!exclusive) {
          LoadCurrentRecord(kReadForward);
          loaded = true;
          if (buffer && std::memcmp(CurrentImage().data(), buffer, recordBufferSize_) != 0) {
            UnlockRecordForEdit(n);
            Raise(KORVAX_KEYORRECDELETED);
          }
        }
      } else {
        LoadCurrentRecord(kReadForward);
        loaded = true;
        if (buffer && std::memcmp(CurrentImage().data(), buffer, recordBufferSize_) != 0)
          Raise(KORVAX_KEYORRECDELETED);
        editImage_ = CurrentImage();
        optimisticConflict_ = false;
      }
    }
    if (code != 0) {
      if (buffer) std::memset(buffer, 0, recordBufferSize_);
    } else {
      if (!loaded) LoadCurrentRecord(kReadForward);
      if (buffer) std::memcpy(buffer, CurrentImage().data(), recordBufferSize_);
    }
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
  return code;
}

EngineErrorCode TDataCursor::CloneCurrentRecord(std::uint8_t* buffer) {
  if (IsRemote()) return RemoteCloneCurrentRecord(buffer);
  RequireOpen();
  EngineErrorCode code = 0;
  BeginRead();
  try {
    if (atBeginning_ && atEnd_) {
      code = KORVAX_NOCURRREC;
    } else {
      LoadCurrentRecord(kReadForward);
      if (buffer) {
        std::memset(buffer, 0, recordBufferSize_);
        std::vector<std::uint8_t> source = CurrentImage();
        std::vector<std::uint8_t> value(recordBufferSize_, 0);
        for (const TFieldDefinition& def : fieldDefs_) {
          bool blank = true;
          std::fill(value.begin(), value.end(), 0);
          GetFieldValue(def, source.data(), value.data(), blank);
          if (blank) continue;
          if (def.DataType == ftBlob) {
            std::uint32_t size = 0;
            CheckResult(OpenBlob(def.FieldNo, source.data(), 1, false, true, size, false));
            EngineErrorCode r = 0;
            try {
              std::uint32_t ignored = 0;
              r = OpenBlob(def.FieldNo, buffer, 2, false, false, ignored, false);
              std::vector<std::uint8_t> data(size);
              std::uint32_t read = 0;
              if (r == 0 && size > 0) r = GetBlob(def.FieldNo, source.data(), 0, data.data(), size, read, false);
              if (r == 0 && size > 0) r = PutBlob(def.FieldNo, buffer, 0, data.data(), read, false);
            } catch (...) {
              FreeBlob(def.FieldNo, source.data(), false, true);
              throw;
            }
            FreeBlob(def.FieldNo, source.data(), false, true);
            CheckResult(r);
          } else {
            PutFieldValue(def, buffer, value.data(), true, false);
          }
        }
        if (suppressAutoInc_) {
          TRecordHeader h = ReadRecordHeader(buffer);
          h.RecordId = ReadRecordHeader(source.data()).RecordId;
          WriteRecordHeader(buffer, h);
        }
      }
    }
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
  return code;
}

// ---- Write-back --------------------------------------------------------------------------------

void TDataCursor::FlushBuffers(bool writeAll, bool trim, bool dataChanged, bool keysChanged,
                               bool blobsChanged) {
  if (IsRemote()) return RemoteFlushBuffers(writeAll, trim, dataChanged, keysChanged, blobsChanged);
  RequireOpen();
  if (!options_.Exclusive || writeAll)
    table_->FlushChanges(trim, dataChanged, keysChanged, blobsChanged, false);
  else
    table_->MarkChanged(dataChanged, keysChanged, blobsChanged);
  SaveChangeCounters();
}

void TDataCursor::Reposition(std::int32_t recordNumber, const THeldBookmark& bookmark,
                             bool onRecord, bool positionStateCurrent) {
  if (positionStateCurrent)
    ComputeRangeBounds();
  else
    RefreshPositionState();
  if (!onRecord || recordNumber <= 0) {
    // Where the cursor was, or the record after it when that one went; the
    // next move counts the record it lands on.
    SetToHeldBookmark(bookmark, true, true);
    return;
  }
  if (IsNaturalOrder()) {
    GoToRecordNumber(recordNumber);
    landedSide_ = 0;
  } else {
    std::vector<std::uint8_t> key(kKeyBufferSize, 0);
    TRecord* r = nullptr;
    if (table_->GetRecord(nullptr, recordNumber, r) && r) {
      std::vector<std::uint8_t> image(r->Data(), r->Data() + r->Size());
      table_->ReleaseRecord(r);
      image.resize(recordBufferSize_, 0);
      BuildKey(image.data(), key.data());
    }
    SeekKey(key.data(), true, false);
    if (atEnd_ && GetRecordCount() > 0) GoToLast();
    landedSide_ = 0;
  }
  LoadCurrentRecord(kReadForward);
}

bool TDataCursor::StaysOnChangedRecord(std::int32_t n, const THeldBookmark& bookmark) const {
  if (!IsNaturalOrder() || hasComputedFields_ || atBeginning_ || atEnd_ || position_ == 0) return false;
  std::int32_t held = 0;
  if (bookmark.Size >= 4) std::memcpy(&held, bookmark.Bytes.data(), 4);
  return held == n && currentRecordNumber_ == n && visibleRecords_->IsSet(n);
}

bool TDataCursor::StepOffDeletedRecord(std::int32_t n, bool keepState) {
  const std::int32_t next = visibleRecords_->NextSet(n);
  if (next == 0) return false;
  // The visible records before the next one are those that were before n:
  // the position stays; the cursor landed after its old record.
  currentRecordNumber_ = next;
  atBeginning_ = atEnd_ = false;
  landedSide_ = keepState ? 1 : 0;
  LoadCurrentRecord(kReadForward);
  return true;
}

bool TDataCursor::BitmapsFollowAppend() const { return BitmapsFollowChange(false); }

bool TDataCursor::BitmapsFollowChange(bool filtersAllowed) const {
  if (!useBitmap_ || !IsNaturalOrder() || rangeActive_) return false;
  const std::int64_t records = table_->GetPhysicalRecordCount();
  if (records >= kMaxRecordNumber || liveRecords_->RecordCount() != records ||
      visibleRecords_->RecordCount() != records)
    return false;
  bool filtered = false;
  for (const auto& f : filters_) {
    if (!f->Active) continue;
    if (!filtersAllowed || f->Records->RecordCount() < records) return false;
    filtered = true;
  }
  return filteredCount_ == (filtered ? visibleRecords_->CountSet() : table_->GetRecordCount());
}

void TDataCursor::FollowChangedRecord(std::int32_t n, const std::uint8_t* image) {
  const bool wasVisible = visibleRecords_->IsSet(n);
  bool visible = image != nullptr;
  bool filtered = false;
  if (image)
    liveRecords_->SetBit(n);
  else
    liveRecords_->ClearBit(n);
  for (auto& f : filters_) {
    if (!f->Active) continue;
    filtered = true;
    TRecordsBitmap& records = *f->Records;
    if (!image) {
      records.ClearBit(n);
      continue;
    }
    // As a pass over the table: the candidates narrowed by the filters
    // before it, then the filter's own test.
    records.SetBit(n);
    if (f->Level != 2 && f->NarrowByPrevious)
      for (auto& p : filters_) {
        if (p.get() == f.get()) break;
        if (p->Active && !p->Records->IsSet(n)) records.ClearBit(n);
      }
    if (records.IsSet(n))
      EvaluateFilterRecord(image, n, f->IsCallbackFilter ? f->RecordCallback : nullptr, f->UserData, f->Expression,
                           records);
    visible = visible && records.IsSet(n);
  }
  if (visible)
    visibleRecords_->SetBit(n);
  else
    visibleRecords_->ClearBit(n);
  if (filtered)
    filteredCount_ += (visible ? 1 : 0) - (wasVisible ? 1 : 0);
  else
    filteredCount_ = table_->GetRecordCount();
}

bool TDataCursor::ReadStoredRecord(std::int32_t number, std::uint8_t* buffer) {
  RequireOpen();
  if (IsRemote()) RaiseNotRemote();
  if (number <= 0 || number > table_->GetPhysicalRecordCount()) return false;
  return CopyStoredRecord(number, buffer, true);
}

bool TDataCursor::StoredRecordPasses(std::int32_t number, bool (*test)(void* userData, const std::uint8_t* record),
                                     void* userData) {
  RequireOpen();
  if (IsRemote()) RaiseNotRemote();
  if (number <= 0 || number > table_->GetPhysicalRecordCount()) return false;
  if (!hasComputedFields_) {
    std::int32_t size = 0;
    const std::uint8_t* image = table_->DataFile().ImageAtHand(number, size);
    if (image != nullptr && static_cast<std::size_t>(size) >= recordBufferSize_)
      return ReadRecordHeader(image).RecordStatus == kRecordLive && test(userData, image);
  }
  testedImage_.resize(recordBufferSize_);
  return CopyStoredRecord(number, testedImage_.data(), true) && test(userData, testedImage_.data());
}

bool TDataCursor::CopyStoredRecord(std::int32_t number, std::uint8_t* buffer, bool readAhead) {
  TRecord* r = nullptr;
  if (!table_->GetRecord(nullptr, number, r, kReadForward, false, readAhead) || !r) return false;
  const bool deleted = r->IsDeleted();
  if (!deleted) {
    const std::size_t bytes = std::min<std::size_t>(r->Size(), recordBufferSize_);
    std::memcpy(buffer, r->Data(), bytes);
    std::memset(buffer + bytes, 0, recordBufferSize_ - bytes);
  }
  table_->ReleaseRecord(r);
  if (deleted) return false;
  EvaluateComputedFields(buffer);
  return true;
}

void TDataCursor::AbandonChange(std::uint8_t savedIndex, const THeldBookmark& bookmark,
                                std::int32_t lockedNumber) noexcept {
  // What the failed change left of the deleted-slot keys is walked afresh.
  if (table_) table_->DropLiveRecords();
  // Each step runs whatever the one before it did.
  try {
    if (lockedNumber > 0) UnlockRecordForEdit(lockedNumber);
  } catch (...) {
  }
  try {
    SelectIndex(savedIndex);
    Reposition(0, bookmark, false);
  } catch (...) {
  }
  try {
    EndWrite();
  } catch (...) {
  }
}

// ---- Appending --------------------------------------------------------------------------------

namespace {

// The first run of new slots locked ahead, and the most one run takes: each
// run doubles the one before, so that the runs of a statement are few and
// none is much longer than the appends made so far.
constexpr std::int64_t kFirstAppendRun = 64;
constexpr std::int64_t kMostAppendRun = 8192;

}  // namespace

void TDataCursor::BeginAppends(std::int64_t expected) {
  EndAppends();
  // A remote cursor's appends are the server's.
  if (IsRemote()) return;
  RequireOpen();
  appends_.On = true;
  appends_.Expected = expected;
  appends_.NextRun = static_cast<std::int32_t>(kFirstAppendRun);
  appends_.Bookmark = HoldBookmark();
  if (expected > 0) table_->DataFile().ReserveRecords(expected);
}

void TDataCursor::EndAppends() {
  if (!appends_.On) return;
  if (isOpen_ && table_ != nullptr) ReleaseAppendsAhead();
  const std::int32_t appended = isOpen_ && table_ != nullptr ? appends_.Last : 0;
  const bool reposition = appends_.Reposition, positionStateCurrent = appends_.BitmapsFollowed;
  const THeldBookmark bookmark = appends_.Bookmark;
  appends_ = TAppendRun{};
  if (appended <= 0) return;
  // Where each append would have put the cursor, under the write bracket
  // it would have done so in.
  BeginWrite(true);
  try {
    Reposition(appended, bookmark, reposition, positionStateCurrent);
  } catch (...) {
    EndWrite();
    throw;
  }
  EndWrite();
}

void TDataCursor::ReleaseAppendsAhead() {
  const std::int32_t first = appends_.AheadFirst, last = appends_.AheadLast;
  appends_.AheadFirst = appends_.AheadLast = 0;
  if (first > 0) table_->ReleaseUnchangedRecords(first, last);
}

void TDataCursor::LockAppendsAhead(std::int32_t n) {
  TAppendRun& a = appends_;
  if (a.AheadFirst > 0 && n >= a.AheadFirst && n <= a.AheadLast) return;
  // A run the appends went past holds only appended records (their unlocks
  // wait for the transaction's end); one they left (a slot reused, a commit
  // in between) holds records no append took.
  ReleaseAppendsAhead();
  if (a.Refused || options_.Exclusive || readOnlyFiles_ || !table_->TransactionLocked() ||
      n != table_->GetPhysicalRecordCount() + 1)
    return;
  std::int64_t run = a.NextRun;
  if (a.Expected >= 0) run = std::min(run, a.Expected - a.Done);
  run = std::min<std::int64_t>(run, std::int64_t{kMaxRecordNumber} - n + 1);
  // A last record takes its own lock.
  if (run < 2) return;
  const auto last = static_cast<std::int32_t>(n + run - 1);
  // Held elsewhere (or here): the records' own locks wait for it as always.
  if (!table_->LockRecordRun(n, last)) {
    a.Refused = true;
    return;
  }
  a.AheadFirst = n;
  a.AheadLast = last;
  a.NextRun = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{a.NextRun} * 2, kMostAppendRun));
}

void TDataCursor::AppendRecords(std::uint8_t* const* buffers, std::int32_t count, bool reposition,
                                std::int32_t& appended) {
  appended = 0;
  if (count <= 0) return;
  // The keys go in ahead for the records before the first one its own
  // checks refuse: a refused record then finds the index as the appends one
  // by one would have left it.
  std::int32_t ahead = 0;
  if (count >= 2 && !IsRemote() && isOpen_) {
    try {
      for (; ahead < count; ++ahead) CheckRecordValidity(buffers[ahead]);
    } catch (...) {
    }
  }
  if (ahead >= 2) PutKeysAhead(ahead);
  try {
    while (appended < count) {
      if (keysAhead_.Next > 0) {
        const std::int32_t before = appended;
        AppendKeyedAhead(buffers, count, reposition, appended);
        if (appended != before) continue;
      }
      AppendRecord(buffers[appended], reposition);
      ++appended;
    }
  } catch (...) {
    DropKeysAhead();
    throw;
  }
  DropKeysAhead();
}

void TDataCursor::AppendKeyedAhead(std::uint8_t* const* buffers, std::int32_t count, bool reposition,
                                   std::int32_t& appended) {
  if (appended >= count || IsRemote() || !isOpen_ || table_ == nullptr || !appends_.On || suppressAutoInc_ ||
      options_.Exclusive || readOnlyFiles_ || appends_.Refused || !table_->InTransaction() ||
      !table_->TransactionLocked() || table_->HasBlobFields() ||
      table_->IndexFile().Header().Descriptors[kSysTextSlot].FieldCount != 0)
    return;
  MaintainedIndexes(appendIndexes_);
  if (!appendIndexes_.empty()) return;
  TDataFile& data = table_->DataFile();
  // Whether the append into slot n goes the way of the stretch: the slot
  // the next new one, locked ahead by this cursor's run, its key in ahead,
  // an id left and no change of the table to follow first (AppendRecord
  // would refresh the cursor then).
  const auto fits = [&](std::int32_t n) {
    const std::uint32_t lastId = data.GetLastRecordId();
    const std::int64_t end = static_cast<std::int64_t>(n) * data.GetRecordSize() + kDataHeaderSize +
                             static_cast<std::int64_t>(data.GetFieldCount()) * kFieldDefinitionSize;
    return n > 0 && n == data.GetFreeRecordNumber() && n == GetPhysicalRecordCount() + 1 &&
           n == keysAhead_.Next && n >= appends_.AheadFirst && n <= appends_.AheadLast && n <= kMaxRecordNumber &&
           end <= kMaxTableFileBytes && lastId < kMaxRecordId && keysAhead_.NextId == lastId + 1 &&
           n != lockedRecord_ && !table_->IsCursorLocked(n) && table_->IsRecordLocked(n) &&
           table_->GetDataChangeCount() == savedDataChangeCount_ &&
           table_->GetIndexChangeCount() == savedIndexChangeCount_ &&
           table_->GetBlobChangeCount() == savedBlobChangeCount_;
  };
  if (!fits(static_cast<std::int32_t>(data.GetFreeRecordNumber()))) return;
  RequireWritable();
  table_->RequireUniqueIndexes();
  const THeldBookmark bookmark = HoldBookmark();
  BeginWrite(true);
  const std::uint8_t savedIndex = IndexNumber;
  const std::int32_t first = static_cast<std::int32_t>(data.GetFreeRecordNumber());
  // BeginWrite may have met a change (and refreshed the cursor).
  if (!fits(first)) {
    EndWrite();
    return;
  }
  const TDataTable::TLiveRecordsState liveBefore = table_->LiveRecordsState();
  const bool followBitmaps = BitmapsFollowAppend();
  std::int32_t last = first - 1;
  // The last record appended, held until its image becomes the current one.
  TRecord* held = nullptr;
  // What the appends of records first .. last left to do after each of
  // them, done once for all.
  const auto finish = [&] {
    if (last < first) return;
    if (held != nullptr) {
      // The image the last append leaves current.
      std::uint8_t* image = CurrentImage().data();
      const std::size_t bytes = static_cast<std::size_t>(recordBufferSize_);
      const std::size_t size = std::min<std::size_t>(held->Size(), bytes);
      std::memcpy(image, held->Data(), size);
      std::memset(image + size, 0, bytes - size);
      table_->ReleaseRecord(held);
    }
    table_->FollowAppendedRecords(liveBefore, first, last);
    SelectIndex(savedIndex);
    if (followBitmaps) {
      const std::int32_t records = static_cast<std::int32_t>(
          std::clamp<std::int64_t>(table_->GetPhysicalRecordCount(), 0, kMaxRecordNumber));
      liveRecords_->SetRecordCount(records);
      liveRecords_->SetRecords(first, last);
      visibleRecords_->SetRecordCount(records);
      visibleRecords_->SetRecords(first, last);
      filteredCount_ = table_->GetRecordCount();
    }
    appends_.Done += last - first + 1;
    appends_.Last = last;
    appends_.Reposition = reposition;
    appends_.BitmapsFollowed = appends_.BitmapsFollowed && followBitmaps;
  };
  const auto stop = [&] {
    try {
      finish();
    } catch (...) {
      EndWrite();
      throw;
    }
  };
  for (std::int32_t n = first; appended < count && (n == first || fits(n)); ++n) {
    std::uint8_t* buffer = buffers[appended];
    try {
      CheckRecordValidity(buffer);
    } catch (...) {
      stop();
      EndWrite();
      throw;
    }
    // The record's header as an append writes it: live, with the next id.
    const std::uint32_t id = data.GetLastRecordId() + 1;
    buffer[kRecordStatusOffset] = kRecordLive;
    std::memcpy(buffer + kRecordIdOffset, &id, sizeof id);
    TRecord* r = nullptr;
    try {
      if (!table_->TakeFreeRecord(nullptr, r) || !r || r->Number != n) Raise(KORVAX_FILECORRUPT);
    } catch (...) {
      if (r) table_->ReleaseRecord(r);
      // The record that failed is abandoned as AppendRecord abandons it.
      try {
        finish();
      } catch (...) {
      }
      keepBitmaps_ = false;
      AbandonChange(savedIndex, bookmark, n);
      throw;
    }
    // The slot, cleared as it was taken, becomes the record; nothing of
    // this fails.
    ++keysAhead_.NextId;
    if (++keysAhead_.Next > keysAhead_.Last) keysAhead_ = TKeysAhead{};
    data.NewRecordId();
    r->SetFieldData(buffer);
    r->SetRecordId(id);
    IncRecordCount();
    if (held != nullptr) table_->ReleaseRecord(held);
    held = r;
    FlushBuffers(false, false, true, true, false);
    last = n;
    ++appended;
    // The record's lock waits for the transaction's end, as the unlock
    // after its append leaves it.
    table_->UnlockRecord(n);
  }
  stop();
  EndWrite();
}

std::int32_t TDataCursor::AppendsGathered() const {
  // A leaf of deleted-slot keys takes a few hundred.
  constexpr std::int32_t kGathered = 256;
  // A row's blobs stay open in the cursor until its append saves them:
  // rows with blobs go one by one.
  if (!appends_.On || IsRemote() || suppressAutoInc_ || readOnlyFiles_ || !isOpen_ || table_ == nullptr ||
      !table_->InTransaction() || table_->HasBlobFields())
    return 1;
  const TIndexFile& f = table_->IndexFile();
  if (!f.GetNoPrimaryIndex() || f.GetIndexCount() != 0 || f.Header().Descriptors[kSysTextSlot].FieldCount != 0)
    return 1;
  return kGathered;
}

void TDataCursor::PutKeysAhead(std::int32_t count) {
  keysAhead_ = TKeysAhead{};
  // Only inside a transaction, where nothing reaches the files (and no
  // other process looks) before the commit, and only where nothing but the
  // deleted-slot keys takes index pages: the pages go as the appends one by
  // one would have taken them.
  if (!appends_.On || suppressAutoInc_ || readOnlyFiles_ || !isOpen_ || table_ == nullptr ||
      !table_->InTransaction())
    return;
  const std::uint8_t savedIndex = IndexNumber;
  try {
    RequireWritable();
    BeginWrite(true);
  } catch (...) {
    return;
  }
  try {
    MaintainedIndexes(appendIndexes_);
    TDataFile& data = table_->DataFile();
    const std::int64_t n = data.GetFreeRecordNumber();
    const std::uint32_t lastId = data.GetLastRecordId();
    if (!appendIndexes_.empty() || table_->IndexFile().Header().Descriptors[kSysTextSlot].FieldCount != 0 ||
        n != GetPhysicalRecordCount() + 1 || n + count - 1 > kMaxRecordNumber ||
        lastId > kMaxRecordId - static_cast<std::uint32_t>(count)) {
      EndWrite();
      return;
    }
    constexpr int kKeyBytes = kDeletedSlotKeySize;
    aheadKeys_.assign(static_cast<std::size_t>(count) * kKeyBytes, 0);
    aheadValues_.resize(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
      LiveDeletedSlotKey(lastId + 1 + static_cast<std::uint32_t>(i),
                         aheadKeys_.data() + static_cast<std::ptrdiff_t>(i) * kKeyBytes);
      aheadValues_[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(n + i);
    }
    SelectIndex(kSysDeletedSlot);
    if (keySize_ != kKeyBytes) {
      SelectIndex(savedIndex);
      EndWrite();
      return;
    }
    std::int32_t done = 0;
    try {
      InsertKeyRun(aheadKeys_.data(), aheadValues_.data(), count, done);
    } catch (...) {
      // What went in goes again with the error.
      keysAhead_ = {static_cast<std::int32_t>(n), static_cast<std::int32_t>(n + done - 1), lastId + 1};
      if (done == 0) keysAhead_ = TKeysAhead{};
      throw;
    }
    keysAhead_ = {static_cast<std::int32_t>(n), static_cast<std::int32_t>(n + count - 1), lastId + 1};
    SelectIndex(savedIndex);
  } catch (...) {
    // The appends then go one by one, and report what fails as they would.
    try {
      SelectIndex(savedIndex);
    } catch (...) {
    }
    EndWrite();
    DropKeysAhead();
    return;
  }
  EndWrite();
}

void TDataCursor::DropKeysAhead() noexcept {
  if (keysAhead_.Next <= 0) return;
  const TKeysAhead ahead = keysAhead_;
  keysAhead_ = TKeysAhead{};
  if (!isOpen_ || table_ == nullptr) return;
  const std::uint8_t savedIndex = IndexNumber;
  try {
    BeginWrite(true);
  } catch (...) {
    return;
  }
  try {
    SelectIndex(kSysDeletedSlot);
    std::uint8_t key[kKeyBufferSize] = {};
    for (std::int32_t n = ahead.Last; n >= ahead.Next; --n) {
      LiveDeletedSlotKey(ahead.NextId + static_cast<std::uint32_t>(n - ahead.Next), key);
      DeleteKey(key);
    }
  } catch (...) {
    // The failure that stopped the appends is the one reported; the
    // transaction's rollback puts the index back.
  }
  try {
    SelectIndex(savedIndex);
  } catch (...) {
  }
  EndWrite();
}

void TDataCursor::AppendRecord(std::uint8_t* buffer, bool reposition) {
  if (IsRemote()) return RemoteAppendRecord(buffer, reposition);
  RequireOpen();
  RequireWritable();
  CheckRecordValidity(buffer);
  table_->RequireUniqueIndexes();
  const THeldBookmark bookmark = HoldBookmark();
  BeginWrite(true);
  const std::uint8_t savedIndex = IndexNumber;
  std::int32_t n = 0;
  bool locked = false;
  // Without filters, a natural-order cursor adds the new record to its
  // bitmaps; building them again for every append made appends quadratic.
  const bool followBitmaps = BitmapsFollowAppend();
  const BitmapKeeper keep(keepBitmaps_, followBitmaps);
  try {
    TDataFile& data = table_->DataFile();
    n = static_cast<std::int32_t>(data.GetFreeRecordNumber());
    if (appends_.On) LockAppendsAhead(n);
    LockForChange(n);
    locked = !(options_.Exclusive || readOnlyFiles_);

    const TDataTable::TLiveRecordsState liveBefore = table_->LiveRecordsState();
    ChangeUndo undo;
    const std::uint32_t lastId = data.GetLastRecordId();
    undo.Add([&data, lastId] { data.SetLastRecordId(lastId); });
    TRecordHeader header = ReadRecordHeader(buffer);
    header.RecordStatus = kRecordLive;
    if (!suppressAutoInc_) {
      if (lastId >= kMaxRecordId) data.RaiseTableError(KORVAX_TABLEFULL);
      header.RecordId = lastId + 1;
    }
    WriteRecordHeader(buffer, header);

    // The keys of the change lie in the cursor's own buffer, one per
    // maintained index, then the new and the old deleted-slot key; the undo
    // steps read them there, so an append allocates nothing for them.
    MaintainedIndexes(appendIndexes_);
    const std::size_t keyCount = appendIndexes_.size();
    appendKeys_.assign((keyCount + 2) * kKeyBufferSize, 0);
    const auto keyAt = [this](std::size_t k) { return appendKeys_.data() + k * kKeyBufferSize; };
    if (!(options_.OwnedByStatement && !options_.SourceOpen)) {
      std::uint8_t* key = keyAt(0);
      for (std::uint8_t i : appendIndexes_) {
        KeyOfIndex(i, buffer, key);
        if (unique_ && IsDuplicateKey(key)) RaiseKeyViolation();
      }
      if (suppressAutoInc_) {
        KeyOfIndex(kSysDeletedSlot, buffer, key);
        if (IsDuplicateKey(key)) RaiseKeyViolation();
      }
    }
    for (std::size_t k = 0; k < keyCount; ++k) {
      const std::uint8_t i = appendIndexes_[k];
      std::uint8_t* key = keyAt(k);
      KeyOfIndex(i, buffer, key);
      InsertKey(key, n);
      undo.Add([this, i, key] {
        SelectIndex(i);
        DeleteKey(key);
      });
    }

    // A slot whose key AppendRecords put in already needs no key change
    // here (the undo steps select the index for theirs).
    const bool newSlot = n == GetPhysicalRecordCount() + 1;
    const bool keyAhead = newSlot && keysAhead_.Next > 0 && n == keysAhead_.Next;
    if (!keyAhead) SelectIndex(kSysDeletedSlot);
    TRecord* r = nullptr;
    if (!table_->TakeFreeRecord(nullptr, r) || !r || r->Number != n) {
      // A damaged deleted-slot chain made the data file hand out another
      // slot than the keys name: that slot becomes a deleted one, and the
      // keys go again with the error.
      SelectIndex(kSysDeletedSlot);
      if (r) {
        std::uint8_t* deletedKey = keyAt(keyCount + 1);
        const std::int32_t other = r->Number;
        data.FreeRecord(r);
        BuildDeletedKey(r->Data(), deletedKey);
        table_->ReleaseRecord(r);
        if (other > 0) InsertKey(deletedKey, other);
      }
      Raise(KORVAX_FILECORRUPT);
    }
    struct Release {
      TDataTable& t;
      TRecord*& r;
      ~Release() {
        if (r) t.ReleaseRecord(r);
      }
    } release{*table_, r};
    std::uint8_t* newKey = keyAt(keyCount);
    BuildDeletedKey(buffer, newKey);
    if (newSlot) {
      // A failure from here leaves the slot a deleted one, as a deletion
      // would, so that nothing takes it for a record.
      undo.Add([this, n] {
        TRecord* slot = nullptr;
        if (!table_->GetRecord(nullptr, n, slot) || !slot) return;
        std::vector<std::uint8_t> deletedKey(kKeyBufferSize, 0);
        table_->DataFile().FreeRecord(slot);
        BuildDeletedKey(slot->Data(), deletedKey.data());
        table_->ReleaseRecord(slot);
        SelectIndex(kSysDeletedSlot);
        InsertKey(deletedKey.data(), n);
      });
      if (keyAhead) {
        std::uint8_t expected[kDeletedSlotKeySize];
        LiveDeletedSlotKey(keysAhead_.NextId, expected);
        if (std::memcmp(expected, newKey, kDeletedSlotKeySize) != 0) Raise(KORVAX_FILECORRUPT);
        ++keysAhead_.NextId;
        if (++keysAhead_.Next > keysAhead_.Last) keysAhead_ = TKeysAhead{};
      } else {
        InsertKey(newKey, n);
      }
      undo.Add([this, newKey] {
        SelectIndex(kSysDeletedSlot);
        DeleteKey(newKey);
      });
    } else {
      std::vector<std::uint8_t> oldImage(r->Data(), r->Data() + r->Size());
      undo.Add([this, &data, n, oldImage] {
        TRecord* slot = nullptr;
        if (!table_->GetRecord(nullptr, n, slot) || !slot) return;
        std::memcpy(slot->Data(), oldImage.data(), std::min<std::size_t>(oldImage.size(), slot->Size()));
        data.FreeRecord(slot);
        table_->ReleaseRecord(slot);
      });
      std::uint8_t* oldKey = keyAt(keyCount + 1);
      BuildDeletedKey(oldImage.data(), oldKey);
      ReplaceKey(oldKey, newKey, n);
      undo.Add([this, oldKey, newKey, n] {
        SelectIndex(kSysDeletedSlot);
        ReplaceKey(newKey, oldKey, n);
      });
    }
    // A slot added at the end was cleared as it was taken and nothing wrote
    // it since: only the id count moves on, as InitBuffer would move it.
    if (!newSlot)
      r->InitBuffer(!suppressAutoInc_);
    else if (!suppressAutoInc_)
      data.NewRecordId();
    if (suppressAutoInc_) data.SetLastRecordId(std::max(data.GetLastRecordId(), std::uint32_t{header.RecordId}));
    r->SetFieldData(buffer);
    r->SetRecordId(header.RecordId);
    IncRecordCount();
    undo.Add([this] { DecRecordCount(); });
    // The image as the text index takes it (kept for its undo), and the one
    // the blobs' handles then go into.
    std::vector<std::uint8_t>& indexed = appendImages_[0];
    std::vector<std::uint8_t>& image = appendImages_[1];
    indexed.assign(r->Data(), r->Data() + r->Size());
    indexed.resize(recordBufferSize_, 0);
    AddTextIndexEntries(indexed.data());
    undo.Add([this] { RemoveTextIndexEntries(appendImages_[0].data()); });
    image = indexed;
    bool blobsChanged = false;
    if (table_->HasBlobFields()) {
      AssignBlobIds(image.data(), false);
      blobsChanged = SaveModifiedBlobs();
      StoreBlobHandles(image.data(), false);
      FreeAllBlobs(false, false);
      r->SetFieldData(image.data());
    }
    std::copy(image.begin(), image.end(), CurrentImage().begin());
    table_->ReleaseRecord(r);
    FlushBuffers(false, false, true, true, blobsChanged);
    undo.Commit();
    table_->FollowLiveRecord(liveBefore, n, true);
  } catch (...) {
    keepBitmaps_ = false;
    AbandonChange(savedIndex, bookmark, locked ? n : 0);
    throw;
  }
  try {
    keepBitmaps_ = false;
    SelectIndex(savedIndex);
    if (followBitmaps) {
      const std::int32_t records = static_cast<std::int32_t>(
          std::clamp<std::int64_t>(table_->GetPhysicalRecordCount(), 0, kMaxRecordNumber));
      liveRecords_->SetRecordCount(records);
      liveRecords_->SetBit(n);
      visibleRecords_->SetRecordCount(records);
      visibleRecords_->SetBit(n);
      filteredCount_ = table_->GetRecordCount();
    }
    if (appends_.On) {
      ++appends_.Done;
      appends_.Last = n;
      appends_.Reposition = reposition;
      appends_.BitmapsFollowed = appends_.BitmapsFollowed && followBitmaps;
    } else {
      Reposition(n, bookmark, reposition, followBitmaps);
    }
    if (locked) UnlockRecordForEdit(n);
  } catch (...) {
    EndWrite();
    throw;
  }
  EndWrite();
}

// ---- Modifying ----------------------------------------------------------------------------------

void TDataCursor::ModifyRecord(std::uint8_t* buffer, bool unlock, bool reposition) {
  if (IsRemote()) return RemoteModifyRecord(buffer, unlock, reposition);
  RequireOpen();
  RequireWritable();
  CheckRecordValidity(buffer);
  const bool optimistic = Optimistic();
  const bool exclusive = options_.Exclusive || readOnlyFiles_;
  // The record as the edit saw it.
  const bool sameEdit = optimistic && !editImage_.empty() &&
                        RecordNumberOfImage(editImage_.data()) == RecordNumberOfImage(CurrentImage().data());
  std::vector<std::uint8_t>& seen = modifySeen_;
  seen = sameEdit ? editImage_ : CurrentImage();
  const std::int32_t n = RecordNumberOfImage(seen.data());
  if (n == 0) Raise(KORVAX_NOCURRREC);
  const THeldBookmark bookmark = HoldBookmark();
  BeginWrite(true);
  const std::uint8_t savedIndex = IndexNumber;
  bool lockedHere = false;
  // Whether a key update selected another index than the cursor's.
  bool switched = false;
  // A natural-order cursor follows the record in its bitmaps: building them
  // again for every change made a statement's changes quadratic.
  const bool followBitmaps = BitmapsFollowChange(true);
  const BitmapKeeper keep(keepBitmaps_, followBitmaps);
  try {
    // The record as stored now (the write lock keeps other writers out).
    std::vector<std::uint8_t>& stored = modifyStored_;
    stored.assign(recordBufferSize_, 0);
    if (!CopyStoredRecord(n, stored.data(), false)) Raise(KORVAX_KEYORRECDELETED);
    if (!exclusive) {
      const bool changed = std::memcmp(stored.data(), seen.data(), recordBufferSize_) != 0;
      if (optimistic) {
        if (optimisticConflict_ || changed) {
          optimisticConflict_ = true;
          Raise(KORVAX_KEYORRECDELETED);
        }
        LockForChange(n);
        lockedHere = true;
      } else if (lockedRecord_ != n || !table_->IsCursorLocked(n)) {
        // No edit lock: the record is locked for the write alone, and must
        // still be the one the caller read.
        LockForChange(n);
        lockedHere = true;
        if (changed) Raise(KORVAX_KEYORRECDELETED);
      }
    }

    TDataFile& data = table_->DataFile();
    // What the undo steps below restore from; it outlives them.
    struct {
      const std::uint8_t* buffer;
      const std::uint8_t* stored;
      std::int32_t n;
    } was{buffer, stored.data(), n};
    const TDataTable::TLiveRecordsState liveBefore = table_->LiveRecordsState();
    ChangeUndo undo;
    const std::uint32_t lastId = data.GetLastRecordId();
    undo.Add([&data, lastId] { data.SetLastRecordId(lastId); });
    TRecordHeader header = ReadRecordHeader(buffer);
    const TRecordHeader storedHeader = ReadRecordHeader(stored.data());
    if (suppressAutoInc_) {
      data.SetLastRecordId(std::max(lastId, std::uint32_t{header.RecordId}));
    } else {
      header.RecordId = storedHeader.RecordId;
    }
    header.RecordStatus = kRecordLive;
    header.RecordLink = storedHeader.RecordLink;
    WriteRecordHeader(buffer, header);

    std::vector<std::uint8_t>& indexes = modifyIndexes_;
    MaintainedIndexes(indexes);
    if (suppressAutoInc_) indexes.push_back(kSysDeletedSlot);
    // The old and the new key of each index whose key may have changed;
    // an index whose key is built from unchanged bytes keeps its entry.
    std::vector<std::uint8_t> changedIndexes;
    std::vector<std::vector<std::uint8_t>> oldKeys, newKeys;
    for (std::uint8_t i : indexes) {
      if (SameKeySource(i, stored.data(), buffer)) continue;
      std::vector<std::uint8_t> oldKey(kKeyBufferSize, 0), newKey(kKeyBufferSize, 0);
      switched = true;
      KeyOfIndex(i, stored.data(), oldKey.data());
      KeyOfIndex(i, buffer, newKey.data());
      if (CompareKeys(oldKey.data(), newKey.data(), keySize_) == 0) continue;
      changedIndexes.push_back(i);
      oldKeys.push_back(std::move(oldKey));
      newKeys.push_back(std::move(newKey));
    }
    const bool keysChanged = !changedIndexes.empty();
    if (keysChanged) table_->RequireUniqueIndexes();
    if (!(options_.OwnedByStatement && !options_.SourceOpen)) {
      for (std::size_t k = 0; k < changedIndexes.size(); ++k) {
        SelectIndex(changedIndexes[k]);
        if (IsDuplicateKey(newKeys[k].data())) RaiseKeyViolation();
      }
    }
    for (std::size_t k = 0; k < changedIndexes.size(); ++k) {
      const std::uint8_t i = changedIndexes[k];
      SelectIndex(i);
      ReplaceKey(oldKeys[k].data(), newKeys[k].data(), n);
      undo.Add([this, i, o = oldKeys[k], k2 = newKeys[k], n] {
        SelectIndex(i);
        ReplaceKey(k2.data(), o.data(), n);
      });
    }
    if (switched) SelectIndex(savedIndex);
    if (table_->HasBlobFields()) EmptyClearedBlobs(buffer, stored.data());
    UpdateTextIndexEntries(buffer, stored.data());
    undo.Add([this, &was] { UpdateTextIndexEntries(was.stored, was.buffer); });

    std::vector<std::uint8_t>& image = modifyImage_;
    image = stored;
    std::memcpy(image.data() + kRecordHeaderSize, buffer + kRecordHeaderSize,
                recordBufferSize_ - kRecordHeaderSize);
    {
      TRecordHeader h = ReadRecordHeader(image.data());
      h.RecordId = header.RecordId;
      WriteRecordHeader(image.data(), h);
    }
    bool blobsChanged = false;
    if (table_->HasBlobFields()) {
      AssignBlobIds(image.data(), false);
      blobsChanged = SaveModifiedBlobs();
      StoreBlobHandles(image.data(), false);
      FreeAllBlobs(false, false);
    }
    std::size_t storedSize = 0;
    {
      TRecord* r = nullptr;
      if (!table_->GetRecord(nullptr, n, r) || !r) Raise(KORVAX_FILECORRUPT);
      r->SetFieldData(image.data());
      r->SetRecordId(header.RecordId);
      storedSize = r->Size();
      table_->ReleaseRecord(r);
    }
    // The record as a read of it now shows it: its bytes, zero past them.
    std::vector<std::uint8_t>& current = ReplaceCurrentImage();
    current = image;
    if (storedSize < current.size())
      std::fill(current.begin() + static_cast<std::ptrdiff_t>(storedSize), current.end(), 0);
    undo.Add([this, &was] {
      TRecord* r = nullptr;
      if (!table_->GetRecord(nullptr, was.n, r) || !r) return;
      r->SetFieldData(was.stored);
      r->SetRecordId(ReadRecordHeader(was.stored).RecordId);
      table_->ReleaseRecord(r);
    });
    FlushBuffers(false, false, true, keysChanged, blobsChanged);
    undo.Commit();
    table_->FollowRewrittenRecord(liveBefore);
    editImage_.clear();
    if (!optimistic && !exclusive && !lockedHere && unlock) UnlockRecordForEdit(n);
  } catch (...) {
    keepBitmaps_ = false;
    AbandonChange(savedIndex, bookmark, lockedHere ? n : 0);
    throw;
  }
  try {
    if (lockedHere) UnlockRecordForEdit(n);
    keepBitmaps_ = false;
    SelectIndex(savedIndex);
    const bool wasVisible = followBitmaps && visibleRecords_->IsSet(n);
    if (followBitmaps) FollowChangedRecord(n, CurrentImage().data());
    if (wasVisible && StaysOnChangedRecord(n, bookmark)) {
      // The cursor stands on the record it changed, which keeps its place
      // among the visible records: position and image are current.
      ComputeRangeBounds();
      landedSide_ = 0;
      loadDirection_ = kReadForward;
    } else {
      Reposition(n, bookmark, reposition, followBitmaps);
    }
  } catch (...) {
    EndWrite();
    throw;
  }
  EndWrite();
}

void TDataCursor::CancelRecord() {
  if (IsRemote()) return RemoteCancelRecord();
  RequireOpen();
  editImage_.clear();
  if (Optimistic()) {
    optimisticConflict_ = false;
    return;
  }
  if (options_.Exclusive || readOnlyFiles_ || lockedRecord_ == 0) return;
  UnlockRecordForEdit(lockedRecord_);
}

// ---- Deleting ------------------------------------------------------------------------------------

void TDataCursor::DeleteRecord(const std::uint8_t* buffer, bool reposition) {
  if (IsRemote()) return RemoteDeleteRecord(buffer, reposition);
  RequireOpen();
  RequireWritable();
  const std::int32_t n = RecordNumberOfImage(CurrentImage().data());
  if (n == 0 || (atBeginning_ && atEnd_)) Raise(KORVAX_NOCURRREC);
  const THeldBookmark bookmark = HoldBookmark();
  BeginWrite(true);
  const std::uint8_t savedIndex = IndexNumber;
  const bool exclusive = options_.Exclusive || readOnlyFiles_;
  bool lockedHere = false;
  const bool followBitmaps = BitmapsFollowChange(true);
  const BitmapKeeper keep(keepBitmaps_, followBitmaps);
  try {
    // The stored image and the keys live in buffers of the cursor that
    // serve every delete; the undo steps read the keys from there.
    std::vector<std::uint8_t>& stored = modifyStored_;
    stored.assign(recordBufferSize_, 0);
    if (!CopyStoredRecord(n, stored.data(), false)) Raise(KORVAX_KEYORRECDELETED);
    if (!exclusive && table_->IsCursorLocked(n)) {
      if (lockedRecord_ != n) Raise(KORVAX_RECLOCKFAILED);
      // This cursor's own edit: its open blobs go with the record.
      if (table_->HasBlobFields()) FreeAllBlobs(true, false);
    } else {
      if (!exclusive && buffer && std::memcmp(stored.data(), buffer, recordBufferSize_) != 0)
        Raise(KORVAX_KEYORRECDELETED);
      LockForChange(n);
      lockedHere = !exclusive;
    }

    const std::vector<std::uint8_t> indexes = MaintainedIndexes();
    std::vector<std::uint8_t>& keys = deleteKeys_;
    keys.resize((indexes.size() + 2) * kKeyBufferSize);
    // The keys of indexes[0 .. removed) are out of their indexes.
    struct {
      TDataCursor* cursor;
      const std::vector<std::uint8_t>& indexes;
      std::uint8_t* keys;
      std::size_t removed;
      std::int32_t n;
    } was{this, indexes, keys.data(), 0, n};
    const TDataTable::TLiveRecordsState liveBefore = table_->LiveRecordsState();
    ChangeUndo undo;
    undo.Add([&was] {
      for (std::size_t k = was.removed; k-- > 0;) {
        try {
          was.cursor->SelectIndex(was.indexes[k]);
          was.cursor->InsertKey(was.keys + k * kKeyBufferSize, was.n);
        } catch (...) {
          // The other keys still go back.
        }
      }
    });
    for (std::size_t k = 0; k < indexes.size(); ++k) {
      // The key builders clear the key's own bytes; nothing reads past them.
      std::uint8_t* key = keys.data() + k * kKeyBufferSize;
      KeyOfIndex(indexes[k], stored.data(), key);
      DeleteKey(key);
      was.removed = k + 1;
    }
    std::uint8_t* liveKey = keys.data() + indexes.size() * kKeyBufferSize;
    std::uint8_t* deletedKey = liveKey + kKeyBufferSize;
    SelectIndex(kSysDeletedSlot);
    BuildDeletedKey(stored.data(), liveKey);
    stored[kRecordStatusOffset] = kRecordDeleted;
    BuildDeletedKey(stored.data(), deletedKey);
    stored[kRecordStatusOffset] = kRecordLive;
    ReplaceKey(liveKey, deletedKey, n);
    undo.Add([&was] {
      const std::uint8_t* live = was.keys + was.indexes.size() * kKeyBufferSize;
      was.cursor->SelectIndex(kSysDeletedSlot);
      was.cursor->ReplaceKey(live + kKeyBufferSize, live, was.n);
    });
    DecRecordCount();
    undo.Add([this] { IncRecordCount(); });
    SelectIndex(savedIndex);

    bool blobsChanged = false;
    if (table_->HasBlobFields()) {
      EmptyRecordBlobs(stored.data());
      RemoveTextIndexEntries(stored.data());
      AssignBlobIds(stored.data(), true);
      blobsChanged = SaveModifiedBlobs();
      StoreBlobHandles(stored.data(), true);
      FreeAllBlobs(false, false);
    } else {
      RemoveTextIndexEntries(stored.data());
    }
    {
      TRecord* r = nullptr;
      if (!table_->GetRecord(nullptr, n, r) || !r) Raise(KORVAX_FILECORRUPT);
      r->SetFieldData(stored.data());
      table_->DataFile().FreeRecord(r);
      table_->ReleaseRecord(r);
    }
    FlushBuffers(false, false, true, true, blobsChanged);
    undo.Commit();
    table_->FollowLiveRecord(liveBefore, n, false);
    editImage_.clear();
    UnlockRecordForEdit(n);
    lockedHere = false;
  } catch (...) {
    keepBitmaps_ = false;
    AbandonChange(savedIndex, bookmark, lockedHere ? n : 0);
    throw;
  }
  try {
    keepBitmaps_ = false;
    SelectIndex(savedIndex);
    // With reposition the cursor stands on the record after the deleted one;
    // without, the next move delivers that record.
    const bool stoodOnIt = followBitmaps && StaysOnChangedRecord(n, bookmark);
    if (followBitmaps) {
      FollowChangedRecord(n, nullptr);
      ComputeRangeBounds();
    } else {
      RefreshPositionState();
    }
    if (!stoodOnIt || !StepOffDeletedRecord(n, !reposition)) SetToHeldBookmark(bookmark, !reposition, true);
  } catch (...) {
    EndWrite();
    throw;
  }
  EndWrite();
}

// ---- Bookmarks and other cursors ----------------------------------------------------------------

int TDataCursor::CompareBookmarks(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  RequireOpen();
  if (IsNaturalOrder()) {
    std::int32_t x = 0, y = 0;
    if (a.size() >= 4) std::memcpy(&x, a.data(), 4);
    if (b.size() >= 4) std::memcpy(&y, b.data(), 4);
    return x > y ? 1 : (x < y ? -1 : 0);
  }
  std::vector<std::uint8_t> x(kKeyBufferSize, 0), y(kKeyBufferSize, 0);
  std::memcpy(x.data(), a.data(), std::min<std::size_t>(a.size(), keySize_));
  std::memcpy(y.data(), b.data(), std::min<std::size_t>(b.size(), keySize_));
  return CompareKeys(x.data(), y.data(), keySize_);
}

EngineErrorCode TDataCursor::SetToCursor(TDataCursor& other) {
  if (IsRemote()) return RemoteSetToCursor(other);
  RequireOpen();
  EngineErrorCode code = 0;
  BeginRead();
  try {
    if (IsNaturalOrder()) {
      const std::int32_t r = other.GetCurrentRecordNumber();
      if (r > 0) GoToRecordNumber(r);
      if (r <= 0 || GetCurrentRecordNumber() != r) code = KORVAX_RECNOTFOUND;
    } else {
      std::vector<std::uint8_t> image(recordBufferSize_, 0);
      std::memcpy(image.data(), other.CurrentRecord(),
                  std::min<std::size_t>(image.size(), other.RecordBufferSize()));
      std::vector<std::uint8_t> key(kKeyBufferSize, 0);
      BuildKey(image.data(), key.data());
      if (!SeekKey(key.data(), false, false)) code = KORVAX_RECNOTFOUND;
    }
    if (code == 0) {
      atBeginning_ = atEnd_ = false;
      landedSide_ = 0;
    }
    LoadCurrentRecord(kReadForward);
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
  return code;
}

}  // namespace korvax
