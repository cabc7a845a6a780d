// TDataCursor: blobs opened through a cursor, the blob steps of posting a
// record, and the table's text index "Sys Text".
//
// Open blobs.  A cursor holds at most 128 open blobs, each a TBlobBuffer
// with the whole blob in memory.  While a blob is open, the first 4 value
// bytes of its field in the record buffer it was opened on hold its handle:
// a negative number that names the buffer in OpenBlobs (CursorValue1) and
// can never be a block number.  Handles are given out from a running count,
// so a stale handle of a freed blob names nothing rather than another blob.
// CursorValue2 keeps the open mode (low byte) and the free-after-post flag.
//
// Reads, writes and truncations work on the copy in memory; only a post
// (AssignBlobIds, SaveModifiedBlobs, StoreBlobHandles, FreeAllBlobs) writes
// blob data, under a new blob id.  Offsets and counts are checked in 64
// bits, and no blob grows beyond kMaxBlobBytes.
//
// Text index.  One key per field, word and record: 1, the field number
// (2 bytes), the word upper-cased (61 bytes, zero-padded) and the record id
// (4 bytes); the leaf entry carries the record number.  Words come from the
// text-index parameters (space characters end a word, include characters
// are kept); stop words are never indexed and never required by a search.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/library/byte_routines.h"
#include "engine/library/key_encodings.h"
#include "engine/library/locale_routines.h"
#include "engine/library/text_routines.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/files/table_defs.h"
#include "engine/table/session/text_index_params.h"

namespace korvax {

namespace {

constexpr std::size_t kMaxOpenBlobs = 128;
// The largest blob a cursor holds in memory: as much as the remote path
// carries in one reply.  Larger offsets, writes and truncations are 10029.
constexpr std::uint64_t kMaxBlobBytes = 256u * 1024 * 1024;
constexpr std::int32_t kFreeAfterPostBit = 0x100;
constexpr int kTextKeyWordOffset = 3;
constexpr int kTextKeyWordBytes = 61;
constexpr int kTextKeyIdOffset = 64;

bool FreeAfterPost(const TBlobBuffer& blob) { return (blob.CursorValue2 & kFreeAfterPostBit) != 0; }

void SetFreeAfterPost(TBlobBuffer& blob, bool on) {
  blob.CursorValue2 = (blob.CursorValue2 & 0xFF) | (on ? kFreeAfterPostBit : 0);
}

std::uint32_t RecordIdOf(const std::uint8_t* buffer) { return ReadRecordHeader(buffer).RecordId; }

std::int32_t RecordLinkOf(const std::uint8_t* buffer) {
  return static_cast<std::int32_t>(ReadRecordHeader(buffer).RecordLink);
}

bool IsMemoField(const TFieldDefinition& def) {
  return def.DataType == ftBlob && def.SubType == fstMemo;
}

}  // namespace

// ---- Open blobs -----------------------------------------------------------------------

const TFieldDefinition& TDataCursor::BlobFieldDef(std::uint16_t field, bool fieldList) const {
  return fieldList ? StoredFieldDefAt(field) : FieldDefAt(field);
}

std::int32_t TDataCursor::BlobFieldValue(const TFieldDefinition& def, const std::uint8_t* buffer) const {
  std::uint8_t value[8] = {};
  bool blank = false;
  GetFieldValue(def, buffer, value, blank);
  std::int32_t v = 0;
  std::memcpy(&v, value, 4);
  return v;
}

TBlobBuffer* TDataCursor::FindOpenBlob(std::int32_t value) const {
  if (value >= 0) return nullptr;
  for (const auto& blob : openBlobs_)
    if (blob->CursorValue1 == value) return blob.get();
  return nullptr;
}

bool TDataCursor::IsOpenBlob(std::int32_t value) const { return FindOpenBlob(value) != nullptr; }

// The open blob whose handle stands in the field of the buffer.
TBlobBuffer* TDataCursor::BlobOfField(const TFieldDefinition& def, const std::uint8_t* buffer) const {
  TBlobBuffer* blob = FindOpenBlob(BlobFieldValue(def, buffer));
  return blob && blob->FieldNumber == def.FieldNo ? blob : nullptr;
}

std::int32_t TDataCursor::NewBlobHandle() noexcept {
  // One count for the process, so that the handle of another cursor's blob
  // is seldom taken for one of this cursor's.  At most 128 handles are in
  // use here, so a free one is found within 129 steps.
  static std::atomic<std::uint32_t> last{0};
  for (;;) {
    const std::uint32_t n = last.fetch_add(1, std::memory_order_relaxed) % 0x7FFFFFFFu + 1;
    const auto handle = -static_cast<std::int32_t>(n);
    if (!FindOpenBlob(handle)) return handle;
  }
}

void TDataCursor::RemoveOpenBlob(TBlobBuffer* blob) noexcept {
  auto it = std::find_if(openBlobs_.begin(), openBlobs_.end(),
                         [blob](const auto& b) { return b.get() == blob; });
  if (it == openBlobs_.end()) return;
  std::unique_ptr<TBlobBuffer> gone = std::move(*it);
  openBlobs_.erase(it);
  // A local blob's buffer serves the next open of this cursor.
  if (blobAccess_) blobAccess_->KeepBuffer(std::move(gone));
}

EngineErrorCode TDataCursor::OpenBlob(std::uint16_t field, std::uint8_t* buffer, std::uint8_t mode,
                                      bool fieldList, bool freeAfterPost, std::uint32_t& size,
                                      bool noRequest) {
  size = 0;
  if (BlobRequestsRemote()) return RemoteOpenBlob(field, buffer, mode, fieldList, freeAfterPost);
  BeginRead();
  try {
    const TFieldDefinition* def = &BlobFieldDef(field, fieldList);
    if (def->DataType != ftBlob) {
      EndRead();
      return KORVAX_NOTABLOB;
    }
    const std::int32_t v = BlobFieldValue(*def, buffer);
    if (TBlobBuffer* open = FindOpenBlob(v)) {
      open->AddRef();
      SetFreeAfterPost(*open, freeAfterPost);
      size = open->Size();
      EndRead();
      return 0;
    }
    // A server's own handle (a record it sent) opens as a new blob.
    const bool staleHandle = v < 0 && !(IsRemote() && noRequest);
    const EngineErrorCode refused =
        staleHandle ? KORVAX_INVALIDBLOBOFFSET : (openBlobs_.size() >= kMaxOpenBlobs ? KORVAX_OPENBLOBLIMIT : 0);
    if (refused != 0) {
      EndRead();
      return refused;
    }
    // The blob file is reached with this cursor as the link that
    // re-synchronises when another process changed the table.
    std::unique_ptr<TBlobBuffer> blob;
    if (IsRemote()) {
      EngineErrorCode result = 0;
      blob = RemoteLoadBlob(field, buffer, mode, fieldList, freeAfterPost, noRequest, result);
      if (!blob) {
        EndRead();
        return result;
      }
    } else {
      if (!blobAccess_) blobAccess_ = std::make_unique<TLocalBlobAccess>(table_->BlobFile(), this);
      blob = blobAccess_->NewBuffer();
    }
    // A remote reply, and below the load (which may read the table's headers
    // anew), can bring the definitions again: def is looked up after each.
    def = &BlobFieldDef(field, fieldList);
    blob->FieldNumber = def->FieldNo;
    blob->FirstBlock = v;
    blob->CursorValue2 = mode;
    SetFreeAfterPost(*blob, freeAfterPost);
    std::memcpy(&blob->BlobId, buffer + FieldValueOffset(*def) + 4, 4);
    blob->RecordNumber = RecordLinkOf(buffer);
    if (v != 0 && !IsRemote()) blob->Load();
    def = &BlobFieldDef(field, fieldList);
    blob->OpenCount = 1;
    if (!IsRemote() && IsTextIndexField(def->FieldNo)) blob->KeepOpenedData();
    const std::int32_t handle = NewBlobHandle();
    blob->CursorValue1 = handle;
    const std::uint32_t loaded = blob->Size();
    // Written before the blob joins the list, so a failure leaves no trace.
    PutFieldValue(*def, buffer, &handle, true, loaded == 0);
    openBlobs_.push_back(std::move(blob));
    size = loaded;
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
  return 0;
}

bool TDataCursor::ReadBlobValue(std::uint16_t field, std::uint8_t* buffer, EngineErrorCode& code,
                                const std::uint8_t*& data, std::uint32_t& size) {
  code = 0;
  data = nullptr;
  size = 0;
  if (BlobRequestsRemote() || IsRemote()) return false;
  BeginRead();
  try {
    const TFieldDefinition* def = &FieldDefAt(field);
    if (def->DataType != ftBlob) {
      EndRead();
      code = KORVAX_NOTABLOB;
      return true;
    }
    const std::int32_t v = BlobFieldValue(*def, buffer);
    if (v < 0 || openBlobs_.size() >= kMaxOpenBlobs) {
      EndRead();
      return false;
    }
    if (!blobAccess_) blobAccess_ = std::make_unique<TLocalBlobAccess>(table_->BlobFile(), this);
    // Under AddressSanitizer each value gets a buffer of its own, so that
    // bytes used beyond their time are caught.
    if (valueBlob_ && TSpareMemory::kEnabled)
      valueBlob_->Reset(blobAccess_.get());
    else
      valueBlob_ = std::make_unique<TBlobBuffer>(blobAccess_.get());
    TBlobBuffer& blob = *valueBlob_;
    blob.FieldNumber = def->FieldNo;
    blob.FirstBlock = v;
    blob.CursorValue2 = 1;
    std::memcpy(&blob.BlobId, buffer + FieldValueOffset(*def) + 4, 4);
    blob.RecordNumber = RecordLinkOf(buffer);
    if (v != 0) blob.Load();
    // The load may read the table's headers anew, and the definitions with
    // them.
    def = &FieldDefAt(field);
    // The field as a free after the open leaves it: its first block, marked
    // as having a value when there is one.
    PutFieldValue(*def, buffer, &v, true, false);
    size = blob.Size();
    data = blob.GetData();
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
  return true;
}

EngineErrorCode TDataCursor::FreeBlob(std::uint16_t field, std::uint8_t* buffer, bool fieldList,
                                      bool release) {
  if (BlobRequestsRemote()) return RemoteFreeBlob(field, buffer, fieldList, release);
  const TFieldDefinition* def = &BlobFieldDef(field, fieldList);
  if (def->DataType != ftBlob) return KORVAX_NOTABLOB;
  TBlobBuffer* blob = FindOpenBlob(BlobFieldValue(*def, buffer));
  if (!blob) return KORVAX_INVALIDBLOBHANDLE;
  blob->Release();
  std::int32_t value = blob->CursorValue1;
  EngineErrorCode code = 0;
  if (blob->OpenCount == 0) {
    value = blob->FirstBlock;
    if (IsRemote()) {
      // The request's reply may bring the table's definitions anew.
      const TFieldDefinition copy = *def;
      try {
        code = RemoteReleaseBlob(*blob, copy, buffer, fieldList, release);
      } catch (...) {
        // The blob goes here whatever became of the request.
        RemoveOpenBlob(blob);
        PutFieldValue(copy, buffer, &value, true, false);
        throw;
      }
      RemoveOpenBlob(blob);
      PutFieldValue(copy, buffer, &value, true, false);
      return code;
    }
    RemoveOpenBlob(blob);
  }
  PutFieldValue(*def, buffer, &value, true, false);
  return code;
}

EngineErrorCode TDataCursor::GetBlob(std::uint16_t field, std::uint8_t* buffer, std::uint32_t offset,
                                     void* destination, std::uint32_t count, std::uint32_t& countRead,
                                     bool fieldList) {
  countRead = 0;
  if (BlobRequestsRemote())
    return RemoteGetBlob(field, buffer, offset, destination, count, countRead, fieldList);
  const TFieldDefinition& def = BlobFieldDef(field, fieldList);
  if (def.DataType != ftBlob) return KORVAX_NOTABLOB;
  TBlobBuffer* blob = FindOpenBlob(BlobFieldValue(def, buffer));
  if (!blob) return KORVAX_INVALIDBLOBHANDLE;
  const std::uint64_t size = blob->Size();
  EngineErrorCode code = 0;
  if (static_cast<std::uint64_t>(offset) + count <= size) {
    countRead = count;
  } else {
    countRead = offset < size ? static_cast<std::uint32_t>(size - offset) : 0;
    code = KORVAX_ENDOFBLOB;
  }
  if (countRead > 0) std::memcpy(destination, blob->GetData() + offset, countRead);
  return code;
}

EngineErrorCode TDataCursor::PutBlob(std::uint16_t field, std::uint8_t* buffer, std::uint32_t offset,
                                     const void* source, std::uint32_t count, bool fieldList) {
  if (BlobRequestsRemote()) return RemotePutBlob(field, buffer, offset, source, count, fieldList);
  const TFieldDefinition& def = BlobFieldDef(field, fieldList);
  if (def.DataType != ftBlob) return KORVAX_NOTABLOB;
  TBlobBuffer* blob = FindOpenBlob(BlobFieldValue(def, buffer));
  if (!blob) return KORVAX_INVALIDBLOBHANDLE;
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + count;
  if (end > kMaxBlobBytes) return KORVAX_INVALIDBLOBLEN;
  if (end > blob->Size()) blob->SetSize(static_cast<std::uint32_t>(end));
  if (count > 0) std::memcpy(blob->GetData() + offset, source, count);
  blob->Modified = 1;
  const std::int32_t handle = blob->CursorValue1;
  PutFieldValue(def, buffer, &handle, true, blob->Size() == 0);
  return 0;
}

EngineErrorCode TDataCursor::TruncateBlob(std::uint16_t field, std::uint8_t* buffer,
                                          std::uint32_t newSize, bool fieldList) {
  if (BlobRequestsRemote()) return RemoteTruncateBlob(field, buffer, newSize, fieldList);
  const TFieldDefinition& def = BlobFieldDef(field, fieldList);
  if (def.DataType != ftBlob) return KORVAX_NOTABLOB;
  TBlobBuffer* blob = FindOpenBlob(BlobFieldValue(def, buffer));
  if (!blob) return KORVAX_INVALIDBLOBHANDLE;
  if (newSize > kMaxBlobBytes) return KORVAX_INVALIDBLOBLEN;
  blob->SetSize(newSize);
  const std::int32_t handle = blob->CursorValue1;
  PutFieldValue(def, buffer, &handle, true, newSize == 0);
  return 0;
}

EngineErrorCode TDataCursor::GetBlobSize(std::uint16_t field, std::uint8_t* buffer, std::uint32_t& size,
                                         bool fieldList) {
  size = 0;
  if (BlobRequestsRemote()) return RemoteGetBlobSize(field, buffer, size, fieldList);
  const TFieldDefinition& def = BlobFieldDef(field, fieldList);
  if (def.DataType != ftBlob) return KORVAX_NOTABLOB;
  TBlobBuffer* blob = FindOpenBlob(BlobFieldValue(def, buffer));
  if (!blob) return KORVAX_INVALIDBLOBHANDLE;
  size = blob->Size();
  return 0;
}

void TDataCursor::FreeAllBlobs(bool all, bool noRequest) {
  if (IsRemote() && !noRequest) RemoteFreeAllBlobs(all);
  for (std::size_t i = openBlobs_.size(); i-- > 0;)
    if (all || FreeAfterPost(*openBlobs_[i])) openBlobs_.erase(openBlobs_.begin() + static_cast<std::ptrdiff_t>(i));
  if (openBlobs_.empty()) {
    valueBlob_.reset();
    blobAccess_.reset();
  }
}

void TDataCursor::FreeRecordBlobs(std::uint8_t* buffer) {
  for (const TFieldDefinition& def : fieldDefs_) {
    if (def.DataType != ftBlob) continue;
    std::uint8_t value[8] = {};
    bool blank = false;
    GetFieldValue(def, buffer, value, blank);
    std::int32_t v = 0;
    std::memcpy(&v, value, 4);
    if (blank || v >= 0) continue;
    CheckResult(FreeBlob(def.FieldNo, buffer, false, true));
  }
}

// ---- Posting a record's blobs ---------------------------------------------------------
//
// AssignBlobIds and StoreBlobHandles change only the fields of the buffer
// that hold the handle of an open blob: a blob open on another buffer (a
// record being read, another edit) neither lends its id nor its first block
// to the record being posted.

void TDataCursor::AssignBlobIds(std::uint8_t* buffer, bool fieldList) {
  RequireOpen();
  for (const auto& blob : openBlobs_) {
    if (!blob->Modified) continue;
    const TFieldDefinition& def = BlobFieldDef(blob->FieldNumber, fieldList);
    if (def.DataType != ftBlob || BlobFieldValue(def, buffer) != blob->CursorValue1) continue;
    blob->BlobId = table_->DataFile().NewBlobId();
    std::memcpy(buffer + FieldValueOffset(def) + 4, &blob->BlobId, 4);
  }
}

bool TDataCursor::SaveModifiedBlobs() {
  RequireOpen();
  // All modified blobs belong to the one record being posted: checked before
  // anything is written.
  std::int32_t record = 0;
  for (const auto& blob : openBlobs_) {
    if (!blob->Modified) continue;
    if (record != 0 && blob->RecordNumber != record) Raise(KORVAX_MEMOCORRUPT);
    record = blob->RecordNumber;
  }
  bool any = false;
  for (const auto& blob : openBlobs_) {
    if (!blob->Modified) continue;
    if (blob->Size() == 0) {
      blob->Delete();
      blob->Modified = 0;
    } else {
      blob->Save();
    }
    any = true;
  }
  return any;
}

void TDataCursor::StoreBlobHandles(std::uint8_t* buffer, bool fieldList) {
  for (const auto& blob : openBlobs_) {
    const TFieldDefinition& def = BlobFieldDef(blob->FieldNumber, fieldList);
    if (def.DataType != ftBlob || BlobFieldValue(def, buffer) != blob->CursorValue1) continue;
    const std::int32_t first = blob->FirstBlock;
    PutFieldValue(def, buffer, &first, true, false);
  }
}

void TDataCursor::EmptyRecordBlobs(std::uint8_t* buffer) {
  RequireOpen();
  const TDataFile& data = table_->DataFile();
  for (int i = 0; i < data.GetFieldCount(); ++i) {
    const TFieldDefinition def = data.FieldDefs()[i];
    if (def.DataType != ftBlob || !IsStoredField(def)) continue;
    std::uint32_t size = 0;
    CheckResult(OpenBlob(def.FieldNo, buffer, 2, true, true, size, false));
    CheckResult(TruncateBlob(def.FieldNo, buffer, 0, true));
  }
}

void TDataCursor::EmptyClearedBlobs(std::uint8_t* buffer, const std::uint8_t* stored) {
  const TDataFile& data = table_->DataFile();
  for (int i = 0; i < data.GetFieldCount(); ++i) {
    const TFieldDefinition def = data.FieldDefs()[i];
    if (def.DataType != ftBlob || !IsStoredField(def)) continue;
    std::uint8_t value[8] = {};
    bool blank = false;
    GetFieldValue(def, buffer, value, blank);
    std::int32_t now = 0;
    std::memcpy(&now, value, 4);
    if (!blank || now != 0) continue;
    const std::int32_t first = BlobFieldValue(def, stored);
    if (first <= 0) continue;
    PutFieldValue(def, buffer, &first, true, false);
    std::uint32_t size = 0;
    CheckResult(OpenBlob(def.FieldNo, buffer, 2, true, true, size, false));
    CheckResult(TruncateBlob(def.FieldNo, buffer, 0, true));
  }
}

// ---- Text-index parameters and words --------------------------------------------------

void TDataCursor::ResetTextIndexParams() noexcept {
  stopWords_.reset();
  spaceChars_.fill(0);
  includeChars_.fill(0);
  textParamsLoaded_ = false;
}

void TDataCursor::LoadTextIndexParams() {
  if (textParamsLoaded_) return;
  RequireOpen();
  auto list = NewWordList();
  BeginRead();
  try {
    ReadTextIndexParams(*table_, *list, spaceChars_, includeChars_);
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
  stopWords_ = std::move(list);
  textParamsLoaded_ = true;
}

const TLanguageStringList& TDataCursor::GetStopWords() {
  LoadTextIndexParams();
  return *stopWords_;
}

const TCharSet& TDataCursor::GetSpaceChars() {
  LoadTextIndexParams();
  return spaceChars_;
}

const TCharSet& TDataCursor::GetIncludeChars() {
  LoadTextIndexParams();
  return includeChars_;
}

std::unique_ptr<TLanguageStringList> TDataCursor::NewWordList() const {
  auto list = std::make_unique<TLanguageStringList>(localeId_, sortOrderId_);
  list->SetDuplicates(TDuplicates::dupIgnore);
  list->SetSorted(true);
  return list;
}

void TDataCursor::SplitTextWords(const char* text, std::int32_t length, TLanguageStringList& words,
                                 bool wildcard) {
  LoadTextIndexParams();
  ExtractTextIndexWords(text, std::max(length, 0), words, spaceChars_, includeChars_, wildcard);
}

bool TDataCursor::IsStopWord(const std::string& word) {
  int index = 0;
  return GetStopWords().Find(word, index);
}

bool TDataCursor::IsTextIndexField(std::uint16_t field) const {
  if (!table_ || field == 0) return false;
  const TIndexDescriptor& d = table_->IndexFile().Header().Descriptors[kSysTextSlot];
  const int n = std::min<int>(d.FieldCount, 16);
  for (int i = 0; i < n; ++i)
    if (d.FieldNumbers[i] == field) return true;
  return false;
}

void TDataCursor::BuildTextKey(std::uint16_t field, const std::string& word, std::uint32_t recordId,
                               std::uint8_t* key) const {
  std::memset(key, 0, kTextIndexKeySize);
  key[0] = 1;
  EncodeWordKey(field, key + 1);
  char upper[kTextKeyWordBytes + 1] = {};
  std::memcpy(upper, word.data(), std::min<std::size_t>(word.size(), kTextKeyWordBytes));
  // By characters: a double-byte character keeps its bytes (the keys of
  // indexes written before map every byte; a search looks for both forms).
  UpperCaseText(localeId_, sortOrderId_, upper);
  std::memcpy(key + kTextKeyWordOffset, upper, kTextKeyWordBytes);
  EncodeIntegerKey(static_cast<std::int32_t>(recordId), key + kTextKeyIdOffset);
}

int TDataCursor::CompareTextKeys(const std::uint8_t* a, const std::uint8_t* b) const {
  int c = CompareBytes(a, b, kTextKeyWordOffset, false);
  if (c != 0) return c;
  // A table without a language compares words as language 1033 does.
  c = CompareStringLocale(localeId_ == 0 ? 1033 : localeId_, sortOrderId_,
                          reinterpret_cast<const char*>(a + kTextKeyWordOffset),
                          reinterpret_cast<const char*>(b + kTextKeyWordOffset), kTextKeyWordBytes, false);
  if (c != 0) return c < 0 ? -1 : 1;
  return CompareBytes(a + kTextKeyIdOffset, b + kTextKeyIdOffset, kTextIndexKeySize - kTextKeyIdOffset,
                      false);
}

void TDataCursor::AddTextWords(std::uint16_t field, const char* text, std::int32_t length,
                               std::uint32_t recordId, std::int32_t recordNumber) {
  auto words = NewWordList();
  SplitTextWords(text, length, *words, false);
  std::uint8_t key[kTextIndexKeySize];
  for (int i = 0; i < words->Count(); ++i) {
    if (IsStopWord(words->Strings(i))) continue;
    BuildTextKey(field, words->Strings(i), recordId, key);
    if (!KeyExists(key)) InsertKey(key, recordNumber);
  }
}

void TDataCursor::RemoveTextWords(std::uint16_t field, const char* text, std::int32_t length,
                                  std::uint32_t recordId) {
  auto words = NewWordList();
  SplitTextWords(text, length, *words, false);
  std::uint8_t key[kTextIndexKeySize];
  for (int i = 0; i < words->Count(); ++i) {
    BuildTextKey(field, words->Strings(i), recordId, key);
    if (KeyExists(key)) DeleteKey(key);
  }
}

void TDataCursor::UpdateTextWords(std::uint16_t field, const char* newText, std::int32_t newLength,
                                  const char* oldText, std::int32_t oldLength,
                                  std::uint32_t newRecordId, std::uint32_t oldRecordId,
                                  std::int32_t recordNumber) {
  auto fresh = NewWordList();
  auto stale = NewWordList();
  SplitTextWords(newText, newLength, *fresh, false);
  SplitTextWords(oldText, oldLength, *stale, false);
  if (newRecordId == oldRecordId) {
    // Words in both texts keep their keys.
    for (int i = fresh->Count(); i-- > 0;) {
      int at = 0;
      if (stale->Find(fresh->Strings(i), at)) {
        stale->Delete(at);
        fresh->Delete(i);
      }
    }
  }
  std::uint8_t key[kTextIndexKeySize];
  for (int i = 0; i < stale->Count(); ++i) {
    BuildTextKey(field, stale->Strings(i), oldRecordId, key);
    if (KeyExists(key)) DeleteKey(key);
  }
  for (int i = 0; i < fresh->Count(); ++i) {
    if (IsStopWord(fresh->Strings(i))) continue;
    BuildTextKey(field, fresh->Strings(i), newRecordId, key);
    if (!KeyExists(key)) InsertKey(key, recordNumber);
  }
}

// ---- Text-index maintenance -------------------------------------------------------------

template <class F>
void TDataCursor::ForEachTextIndexField(F&& visit) {
  RequireOpen();
  // A table without text-indexed fields has nothing to keep.
  if (table_->IndexFile().Header().Descriptors[kSysTextSlot].FieldCount == 0) return;
  SelectIndex(kSysTextSlot);
  // A copy: visiting may open blobs, which reads definitions again.
  const std::vector<TFieldDefinition> fields = indexFields_;
  for (const TFieldDefinition& def : fields)
    if (def.DataType == ftString || IsMemoField(def)) visit(def);
}

namespace {

// The text of a string field in a record buffer; false when it is blank.
bool StringFieldText(TDataCursor& cursor, const TFieldDefinition& def, const std::uint8_t* buffer,
                     std::string& text) {
  std::vector<char> value(static_cast<std::size_t>(def.PhysicalSize) + 1, 0);
  bool blank = false;
  cursor.GetFieldEx(def.FieldNo, buffer, value.data(), blank);
  if (blank) return false;
  text.assign(value.data(), strnlen(value.data(), def.PhysicalSize));
  return true;
}

const char* DataOf(TBlobBuffer& blob) { return reinterpret_cast<const char*>(blob.GetData()); }
const char* OpenedDataOf(const TBlobBuffer& blob) {
  return reinterpret_cast<const char*>(blob.GetOpenedData());
}
std::int32_t SizeOf(std::uint32_t size) { return static_cast<std::int32_t>(size); }

}  // namespace

void TDataCursor::AddTextIndexEntries(const std::uint8_t* buffer) {
  const std::uint32_t id = RecordIdOf(buffer);
  const std::int32_t number = RecordLinkOf(buffer);
  ForEachTextIndexField([&](const TFieldDefinition& def) {
    if (def.DataType == ftString) {
      std::string text;
      if (StringFieldText(*this, def, buffer, text))
        AddTextWords(def.FieldNo, text.data(), SizeOf(static_cast<std::uint32_t>(text.size())), id, number);
      return;
    }
    TBlobBuffer* blob = BlobOfField(def, buffer);
    if (blob && blob->Modified) AddTextWords(def.FieldNo, DataOf(*blob), SizeOf(blob->Size()), id, number);
  });
}

void TDataCursor::AddStoredTextIndexEntries(const std::uint8_t* buffer) {
  const std::uint32_t id = RecordIdOf(buffer);
  const std::int32_t number = RecordLinkOf(buffer);
  // The memos are opened on a copy, so the caller's buffer keeps its block
  // numbers.
  std::vector<std::uint8_t> work(buffer, buffer + recordBufferSize_);
  ForEachTextIndexField([&](const TFieldDefinition& def) {
    if (def.DataType == ftString) {
      std::string text;
      if (StringFieldText(*this, def, work.data(), text))
        AddTextWords(def.FieldNo, text.data(), SizeOf(static_cast<std::uint32_t>(text.size())), id, number);
      return;
    }
    std::uint8_t value[8] = {};
    bool blank = false;
    GetFieldEx(def.FieldNo, work.data(), value, blank);
    if (blank) return;
    std::uint32_t size = 0;
    CheckResult(OpenBlob(def.FieldNo, work.data(), 2, true, true, size, false));
    try {
      TBlobBuffer* blob = BlobOfField(def, work.data());
      if (blob) AddTextWords(def.FieldNo, DataOf(*blob), SizeOf(blob->Size()), id, number);
    } catch (...) {
      FreeBlob(def.FieldNo, work.data(), true, true);
      throw;
    }
    CheckResult(FreeBlob(def.FieldNo, work.data(), true, true));
  });
}

void TDataCursor::UpdateTextIndexEntries(const std::uint8_t* newBuffer, const std::uint8_t* oldBuffer) {
  const std::uint32_t newId = RecordIdOf(newBuffer);
  const std::uint32_t oldId = RecordIdOf(oldBuffer);
  const std::int32_t number = RecordLinkOf(oldBuffer);
  ForEachTextIndexField([&](const TFieldDefinition& def) {
    if (def.DataType == ftString) {
      std::string now, before;
      const bool hasNew = StringFieldText(*this, def, newBuffer, now);
      const bool hasOld = StringFieldText(*this, def, oldBuffer, before);
      if (hasNew || hasOld)
        UpdateTextWords(def.FieldNo, now.data(), SizeOf(static_cast<std::uint32_t>(now.size())), before.data(),
                        SizeOf(static_cast<std::uint32_t>(before.size())), newId, oldId, number);
      return;
    }
    TBlobBuffer* blob = BlobOfField(def, newBuffer);
    if (blob && blob->Modified)
      UpdateTextWords(def.FieldNo, DataOf(*blob), SizeOf(blob->Size()), OpenedDataOf(*blob),
                      SizeOf(blob->OpenedSize()), newId, oldId, number);
  });
}

void TDataCursor::RemoveTextIndexEntries(const std::uint8_t* buffer) {
  const std::uint32_t id = RecordIdOf(buffer);
  ForEachTextIndexField([&](const TFieldDefinition& def) {
    if (def.DataType == ftString) {
      std::string text;
      if (StringFieldText(*this, def, buffer, text))
        RemoveTextWords(def.FieldNo, text.data(), SizeOf(static_cast<std::uint32_t>(text.size())), id);
      return;
    }
    TBlobBuffer* blob = BlobOfField(def, buffer);
    if (blob && blob->Modified) RemoveTextWords(def.FieldNo, OpenedDataOf(*blob), SizeOf(blob->OpenedSize()), id);
  });
}

// ---- TEXTSEARCH and TEXTOCCURS -----------------------------------------------------------

namespace {

bool IsPrefixWord(const std::string& word) { return !word.empty() && word.back() == '*'; }

// The occurrences of the words of list that begin with prefix (in the
// list's locale, ignoring case); with stopAtFirst, 1 as soon as one does.
std::int64_t PrefixOccurrences(const TLanguageStringList& list, const std::string& prefix,
                               bool stopAtFirst) {
  const int n = static_cast<int>(prefix.size());
  std::int64_t total = 0;
  for (int i = 0; i < list.Count(); ++i) {
    const std::string& word = list.Strings(i);
    if (n > 0 && CompareStringLocale(list.LanguageId, list.SortId, word.c_str(), prefix.c_str(), n, true) != 0)
      continue;
    total += list.Objects(i);
    if (stopAtFirst) return total;
  }
  return total;
}

}  // namespace

bool TDataCursor::TextSearch(std::uint16_t, const char* search, std::int32_t searchLength, const char* text,
                             std::int32_t textLength) {
  auto wanted = NewWordList();
  auto words = NewWordList();
  SplitTextWords(search, searchLength, *wanted, true);
  SplitTextWords(text, textLength, *words, false);
  for (int i = 0; i < wanted->Count(); ++i) {
    const std::string& w = wanted->Strings(i);
    if (IsPrefixWord(w)) {
      if (PrefixOccurrences(*words, w.substr(0, w.size() - 1), true) == 0) return false;
      continue;
    }
    int at = 0;
    if (!IsStopWord(w) && !words->Find(w, at)) return false;
  }
  return true;
}

std::int32_t TDataCursor::TextOccurs(std::uint16_t, const char* search, std::int32_t searchLength,
                                     const char* text, std::int32_t textLength) {
  auto wanted = NewWordList();
  auto words = NewWordList();
  SplitTextWords(search, searchLength, *wanted, true);
  SplitTextWords(text, textLength, *words, false);
  std::int64_t total = 0;
  for (int i = 0; i < wanted->Count(); ++i) {
    const std::string& w = wanted->Strings(i);
    if (IsPrefixWord(w)) {
      total += PrefixOccurrences(*words, w.substr(0, w.size() - 1), false);
      continue;
    }
    int at = 0;
    if (!IsStopWord(w) && words->Find(w, at)) total += words->Objects(at);
  }
  return static_cast<std::int32_t>(std::min<std::int64_t>(total, 0x7FFFFFFF));
}

}  // namespace korvax
