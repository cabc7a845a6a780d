// TDataCursor on a remote session: records, record locks, the write-back,
// key searches, ranges, index definitions and blobs, each one numbered
// request (framing and cursor state: data_cursor_remote.cpp).
//
// Validity and read-only checks run here before a change goes out; locks,
// keys, blobs and the text index are the server's.  The cursor keeps only
// the bookkeeping of the locks its requests took (the shared table's locked
// records and LockedRecord), so that its other operations see them.
//
// Blobs.  A server older than kWholeBlobVersion does all blob work: every
// blob operation is a request, and the record buffer carries the server's
// handle.  From that version on a blob travels whole: the open reply brings
// its size and data, reads, writes and truncations work on the cursor's
// copy, and the modified blobs go inside the append or modify request as a
// count followed, per blob, by its server handle, its size and (unless it
// is emptied) its data.
//
// As everywhere on the remote path, a reply is read whole before the cursor
// takes anything of it, and a value longer than its place is 15002.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "engine/errors/engine_error.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_session.h"
#include "engine/table/session/remote_protocol.h"

namespace korvax {

namespace {

constexpr std::int64_t kWholeBlobVersion = 31100;
constexpr std::int64_t kCancelRequestVersion = 30900;


// A record value of the reply: at most size bytes, the rest zero.
std::vector<std::uint8_t> ReadRecordValue(TDataSession& session, std::size_t size) {
  std::vector<std::uint8_t> record(std::max<std::size_t>(size, 1), 0);
  session.ReadReplyData(record.data(), static_cast<std::int32_t>(size));
  record.resize(size);
  return record;
}

// The link of a remote cursor's whole blobs: their values travel in the
// session's request and reply; there are no blocks to reach.
class TRemoteBlobLink final : public TBlobCursorLink {
 public:
  TRemoteBlobLink(TDataSession& session, std::string table, std::string database)
      : session_(session), table_(std::move(table)), database_(std::move(database)) {}

  bool IsRemoteCursor() const override { return true; }
  std::string TableName() const override { return table_; }
  std::string DatabaseName() const override { return database_; }
  bool GetBlobBlock(std::int32_t, TBlock*&, std::int32_t, bool) override { Refuse(); }
  bool TakeFreeBlobBlock(TBlock*&) override { Refuse(); }
  void ReleaseBlobBlock(TBlock*&) override {}
  std::int64_t GetBlobBlockCount(std::uint32_t) override { Refuse(); }
  std::int64_t GetBlobFileBlockCount() override { Refuse(); }
  std::int32_t GetBlobBlockDataSize() override { Refuse(); }
  bool DeleteBlobBlocks(std::int32_t&, bool, std::int32_t, std::uint32_t) override { Refuse(); }
  bool FreeBlobBlocksFrom(TBlock*, bool, std::int32_t, std::uint32_t, std::int32_t) override {
    Refuse();
  }
  void WriteRequestData(const void* data, std::int32_t count) override {
    session_.WriteRequestData(data, count);
  }
  std::int32_t ReadReplyData(void* destination, std::int32_t capacity) override {
    return session_.ReadReplyData(destination, capacity);
  }

 private:
  [[noreturn]] static void Refuse() { RaiseEngineError(KORVAX_REMOTEINVREQUEST); }
  TDataSession& session_;
  std::string table_;
  std::string database_;
};

}  // namespace

void TDataCursor::WriteRemoteRecord(const std::uint8_t* buffer) {
  std::vector<std::uint8_t> record(recordBufferSize_, 0);
  if (buffer) std::memcpy(record.data(), buffer, recordBufferSize_);
  WriteRemoteValue(record.data(), record.size());
}

// ---- Reading records -------------------------------------------------------------------

EngineErrorCode TDataCursor::RemoteGetCurrentRecord(std::uint8_t* buffer, bool lock) {
  RequireOpen();
  BeginRemoteRequest(REQUEST_GETCURRECORD);
  WriteRemotePosition();
  WriteRemoteRecord(buffer);
  WriteRemoteFlag(lock);
  // A lost reply may hide a lock the server took: never sent twice then.
  if (lock)
    RunRemoteRequestOnce();
  else
    RunRemoteRequest();
  TDataSession& s = RemoteSession();
  TSessionReplySource reply(s);
  const auto result = ReadExactReplyValue<std::uint16_t>(s);
  RemoteState state;
  ReadRemoteState(reply, state);
  std::vector<std::uint8_t> record;
  if (result == 0 || s.ReplyHasMoreData()) record = ReadRecordValue(s, recordBufferSize_);
  TakeRemoteState(state);
  if (result == 0) ReplaceCurrentImage() = record;
  if (buffer) {
    if (result == 0)
      std::memcpy(buffer, CurrentImage().data(), recordBufferSize_);
    else
      std::memset(buffer, 0, recordBufferSize_);
  }
  if (result == 0 && lock && !Optimistic()) RemoteLockRecordForEdit(currentRecordNumber_);
  return result;
}

EngineErrorCode TDataCursor::RemoteCloneCurrentRecord(std::uint8_t* buffer) {
  RequireOpen();
  BeginRemoteRequest(REQUEST_CLONECURRECORD);
  WriteRemotePosition();
  RunRemoteRequest();
  TDataSession& s = RemoteSession();
  TSessionReplySource reply(s);
  const auto result = ReadExactReplyValue<std::uint16_t>(s);
  RemoteState state;
  ReadRemoteState(reply, state);
  std::vector<std::uint8_t> record;
  if (result == 0 || s.ReplyHasMoreData()) record = ReadRecordValue(s, recordBufferSize_);
  if (result == 0 && buffer) {
    std::vector<std::uint8_t> copy = record;
    if (GetServerVersion() >= kWholeBlobVersion) {
      // The blobs of the record follow in the same reply, in field order.
      const std::size_t before = openBlobs_.size();
      try {
        for (const TFieldDefinition& def : fieldDefs_) {
          if (def.DataType != ftBlob) continue;
          std::uint8_t value[8] = {};
          bool blank = true;
          GetFieldValue(def, copy.data(), value, blank);
          if (blank) continue;
          std::uint32_t size = 0;
          CheckResult(OpenBlob(def.FieldNo, copy.data(), 2, false, false, size, true));
        }
      } catch (...) {
        // None of a half-read reply stays open.
        while (openBlobs_.size() > before) openBlobs_.pop_back();
        throw;
      }
    }
    std::memcpy(buffer, copy.data(), recordBufferSize_);
  } else if (buffer) {
    std::memset(buffer, 0, recordBufferSize_);
  }
  TakeRemoteState(state);
  if (result == 0) ReplaceCurrentImage() = record;
  return result;
}

// ---- Changes --------------------------------------------------------------------------------

std::vector<TBlobBuffer*> TDataCursor::WriteRemoteBlobs() {
  std::vector<TBlobBuffer*> modified;
  for (const auto& blob : openBlobs_)
    if (blob->Modified) modified.push_back(blob.get());
  const auto count = static_cast<std::uint32_t>(modified.size());
  WriteRemoteU32(count);
  for (TBlobBuffer* blob : modified) {
    if (blob->Size() == 0)
      blob->Delete();
    else
      blob->Save();
  }
  return modified;
}

void TDataCursor::PostRemoteRecord(std::uint16_t code, std::uint8_t* buffer,
                                   std::initializer_list<bool> flags) {
  RequireOpen();
  RequireWritable();
  CheckRecordValidity(buffer);
  const bool wholeBlobs = GetServerVersion() >= kWholeBlobVersion;
  std::vector<TBlobBuffer*> sent;
  try {
    BeginRemoteRequest(code);
    WriteRemotePosition();
    WriteRemoteRecord(buffer);
    for (const bool flag : flags) WriteRemoteFlag(flag);
    if (wholeBlobs) sent = WriteRemoteBlobs();
    RunRemoteRequestOnce();
  } catch (...) {
    // A failed post leaves its blobs open and modified.
    for (TBlobBuffer* blob : sent) blob->Modified = 1;
    throw;
  }
  for (TBlobBuffer* blob : sent) blob->Modified = 0;
  if (wholeBlobs) FreeAllBlobs(false, true);
}

void TDataCursor::RemoteAppendRecord(std::uint8_t* buffer, bool reposition) {
  PostRemoteRecord(REQUEST_APPENDRECORD, buffer, {reposition});
  ReadCursorState();
}

void TDataCursor::RemoteModifyRecord(std::uint8_t* buffer, bool unlock, bool reposition) {
  PostRemoteRecord(REQUEST_MODIFYRECORD, buffer, {unlock, reposition});
  // The server released the edit lock with the change.
  const std::int32_t n = currentRecordNumber_;
  if (unlock && !Optimistic() && n > 0 && table_->IsCursorLocked(n)) RemoteUnlockRecordForEdit(n, true);
  ReadCursorState();
}

void TDataCursor::RemoteDeleteRecord(const std::uint8_t* buffer, bool reposition) {
  RequireOpen();
  RequireWritable();
  BeginRemoteRequest(REQUEST_DELETERECORD);
  WriteRemotePosition();
  WriteRemoteRecord(buffer);
  WriteRemoteFlag(reposition);
  RunRemoteRequestOnce();
  if (GetServerVersion() >= kWholeBlobVersion && GetBlobFieldCount() > 0) FreeAllBlobs(true, true);
  const std::int32_t n = currentRecordNumber_;
  if (n > 0 && n == lockedRecord_ && table_->IsCursorLocked(n)) RemoteUnlockRecordForEdit(n, true);
  ReadCursorState();
}

void TDataCursor::RemoteCancelRecord() {
  RequireOpen();
  if (GetServerVersion() >= kCancelRequestVersion) {
    BeginRemoteRequest(REQUEST_CANCELRECORD);
    RunRemoteRequestOnce();
    if (!Optimistic() && lockedRecord_ != 0) RemoteUnlockRecordForEdit(0, true);
    optimisticConflict_ = false;
    return;
  }
  if (Optimistic())
    optimisticConflict_ = false;
  else if (lockedRecord_ != 0)
    RemoteUnlockRecordForEdit(0, false);
}

// ---- Locks and write-back -------------------------------------------------------------------

void TDataCursor::RemoteLockRecordForEdit(std::int32_t number) {
  RequireOpen();
  if (options_.Exclusive || readOnlyFiles_) return;
  if (number == 0) number = currentRecordNumber_;
  table_->LockRecord(number);  // 10258 for no record
  table_->SetCursorLocked(number);
  lockedRecord_ = number;
}

void TDataCursor::RemoteUnlockRecordForEdit(std::int32_t number, bool noRequest) {
  RequireOpen();
  if (options_.Exclusive || readOnlyFiles_) return;
  if (number == 0) number = lockedRecord_ != 0 ? lockedRecord_ : currentRecordNumber_;
  if (!noRequest) {
    BeginRemoteRequest(REQUEST_WRITEUNLOCKRECORD);
    WriteRemotePosition();
    WriteRemoteU32(static_cast<std::uint32_t>(number));
    RunRemoteRequestOnce();
  }
  if (number > 0) table_->ClearCursorLocked(number);
  if (number == lockedRecord_) lockedRecord_ = 0;
  table_->UnlockRecord(number);
}

void TDataCursor::RemoteFlushBuffers(bool writeAll, bool trim, bool dataChanged, bool keysChanged,
                                     bool blobsChanged) {
  RequireOpen();
  BeginRemoteRequest(REQUEST_FLUSHBUFFERS);
  WriteRemoteFlag(writeAll);
  WriteRemoteFlag(trim);
  WriteRemoteFlag(dataChanged);
  WriteRemoteFlag(keysChanged);
  WriteRemoteFlag(blobsChanged);
  RunRemoteRequest();
  SaveChangeCounters();
}

// ---- Searches and ranges ----------------------------------------------------------------------

bool TDataCursor::RemoteFindKey(bool isKeyImage, const std::uint8_t* keyOrRecord, int fieldCount,
                                bool nearest, int prefixChars, std::uint8_t* result) {
  std::vector<std::uint8_t> key(kKeyBufferSize, 0);
  if (isKeyImage)
    std::memcpy(key.data(), keyOrRecord, keySize_);
  else
    BuildKey(keyOrRecord, key.data());
  BeginRemoteRequest(REQUEST_FIND);
  WriteRemotePosition();
  WriteRemoteValue(key.data(), keySize_);
  WriteRemoteU32(static_cast<std::uint32_t>(fieldCount));
  WriteRemoteFlag(nearest);
  const auto prefix = static_cast<std::uint8_t>(std::clamp(prefixChars, 0, 255));
  WriteRemoteValue(&prefix, 1);
  WriteRemoteFlag(result != nullptr);
  RunRemoteRequest();
  TDataSession& s = RemoteSession();
  TSessionReplySource reply(s);
  const bool found = ReadExactReplyValue<std::uint8_t>(s) != 0;
  RemoteState state;
  ReadRemoteState(reply, state);
  std::vector<std::uint8_t> record;
  if (result) record = ReadRecordValue(s, recordBufferSize_);
  TakeRemoteState(state);
  if (result) {
    ReplaceCurrentImage() = record;
    std::memcpy(result, record.data(), recordBufferSize_);
  }
  return found;
}

void TDataCursor::RemoteSetRange(bool isKeyImage, const std::uint8_t* low, int lowFields,
                                 const std::uint8_t* high, int highFields) {
  // A missing bound goes as zeros; the server fills the bounds.
  const auto image = [&](const std::uint8_t* given) {
    std::vector<std::uint8_t> key(kKeyBufferSize, 0);
    if (given && isKeyImage)
      std::memcpy(key.data(), given, keySize_);
    else if (given)
      BuildKey(given, key.data());
    return key;
  };
  const std::vector<std::uint8_t> lowKey = image(low), highKey = image(high);
  BeginRemoteRequest(REQUEST_SETRANGE);
  WriteRemotePosition();
  WriteRemoteValue(lowKey.data(), keySize_);
  WriteRemoteU32(static_cast<std::uint32_t>(lowFields));
  WriteRemoteValue(highKey.data(), keySize_);
  WriteRemoteU32(static_cast<std::uint32_t>(highFields));
  RunRemoteRequest();
  ReadCursorState();
  rangeActive_ = true;
}

void TDataCursor::RemoteResetRange() {
  RequireOpen();
  BeginRemoteRequest(REQUEST_RESETRANGE);
  WriteRemotePosition();
  RunRemoteRequest();
  ReadCursorState();
  rangeActive_ = false;
}

// ---- Index definitions ----------------------------------------------------------------------

void TDataCursor::RemoteAddIndex(const TIndexDescriptor& descriptor, bool flag) {
  // The table's copy of the index header first: it checks names and
  // limits, and the cursor's later switches find the new index there.
  TIndexFile& f = table_->IndexFile();
  f.AddSecondaryIndex(descriptor);
  const std::uint8_t n = f.GetIndexCount();
  try {
    BeginRemoteRequest(REQUEST_ADDSECONDARYINDEX);
    WriteRemotePosition();
    WriteRemoteValue(&descriptor, sizeof descriptor);
    WriteRemoteFlag(flag);
    RunRemoteRequestOnce();
  } catch (...) {
    // The server has no such index: neither has the copy.
    try {
      f.DeleteIndexDef(n, true);
    } catch (...) {
    }
    throw;
  }
  ReadCursorState();
}

void TDataCursor::RemoteDeleteIndex(std::string_view name, std::uint8_t number, bool closeGap) {
  BeginRemoteRequest(REQUEST_DELETEINDEX);
  WriteRemotePosition();
  WriteRemoteValue(name.data(), name.size());
  WriteRemoteFlag(closeGap);
  RunRemoteRequestOnce();
  TSessionReplySource reply(RemoteSession());
  const auto index = ReadExactReplyValue<std::uint8_t>(RemoteSession());
  RemoteState state;
  ReadRemoteState(reply, state);
  // The index is gone from the server: the copy of the header follows, so
  // that no later switch names it.
  table_->IndexFile().DeleteIndexDef(number, closeGap);
  SelectIndex(index);
  rangeActive_ = false;
  TakeRemoteState(state);
}

// ---- Blobs ------------------------------------------------------------------------------------

bool TDataCursor::BlobRequestsRemote() const {
  return IsRemote() && GetServerVersion() < kWholeBlobVersion;
}

EngineErrorCode TDataCursor::RemoteOpenBlob(std::uint16_t field, std::uint8_t* buffer, std::uint8_t mode,
                                            bool fieldList, bool freeAfterPost) {
  RequireOpen();
  BeginRemoteRequest(REQUEST_OPENBLOB);
  WriteRemotePosition();
  WriteRemoteValue(&field, 2);
  WriteRemoteRecord(buffer);
  WriteRemoteValue(&mode, 1);
  WriteRemoteFlag(fieldList);
  WriteRemoteFlag(freeAfterPost);
  RunRemoteRequestOnce();
  TDataSession& s = RemoteSession();
  TSessionReplySource reply(s);
  const auto result = ReadExactReplyValue<std::uint16_t>(s);
  if (result != 0 && !s.ReplyHasMoreData()) return result;
  const std::vector<std::uint8_t> record = ReadRecordValue(s, recordBufferSize_);
  RemoteState state;
  ReadRemoteState(reply, state);
  TakeRemoteState(state);
  if (result == 0) std::memcpy(buffer, record.data(), recordBufferSize_);
  return result;
}

void TDataCursor::BeginRemoteBlobRequest(std::uint16_t code, std::uint16_t field,
                                         const std::uint8_t* buffer) {
  BeginRemoteRequest(code);
  WriteRemoteValue(&field, 2);
  WriteRemoteRecord(buffer);
}

EngineErrorCode TDataCursor::ReadRemoteBlobReply(std::uint8_t* buffer) {
  TDataSession& s = RemoteSession();
  const auto result = ReadExactReplyValue<std::uint16_t>(s);
  if (result != 0 && !s.ReplyHasMoreData()) return result;
  const std::vector<std::uint8_t> record = ReadRecordValue(s, recordBufferSize_);
  if (result == 0) std::memcpy(buffer, record.data(), recordBufferSize_);
  return result;
}

EngineErrorCode TDataCursor::RemoteFreeBlob(std::uint16_t field, std::uint8_t* buffer, bool fieldList,
                                            bool release) {
  RequireOpen();
  BeginRemoteBlobRequest(REQUEST_FREEBLOB, field, buffer);
  WriteRemoteFlag(fieldList);
  WriteRemoteFlag(release);
  RunRemoteRequestOnce();
  return ReadRemoteBlobReply(buffer);
}

EngineErrorCode TDataCursor::RemoteGetBlob(std::uint16_t field, std::uint8_t* buffer, std::uint32_t offset,
                                           void* destination, std::uint32_t count,
                                           std::uint32_t& countRead, bool fieldList) {
  RequireOpen();
  countRead = 0;
  BeginRemoteBlobRequest(REQUEST_GETBLOB, field, buffer);
  WriteRemoteU32(offset);
  WriteRemoteU32(count);
  WriteRemoteFlag(fieldList);
  RunRemoteRequest();
  TDataSession& s = RemoteSession();
  const auto result = ReadExactReplyValue<std::uint16_t>(s);
  if (result != 0 && !s.ReplyHasMoreData()) return result;
  const auto read = ReadExactReplyValue<std::uint32_t>(s);
  if (read > count || read > static_cast<std::uint32_t>(INT32_MAX)) RaiseEngineError(KORVAX_UNCOMPRESS);
  // The data goes to the caller only once it is known to be whole.
  std::vector<std::uint8_t> data(std::max<std::uint32_t>(read, 1));
  const std::int32_t got = s.ReadReplyData(data.data(), static_cast<std::int32_t>(read));
  if (static_cast<std::uint32_t>(got) != read) RaiseEngineError(KORVAX_UNCOMPRESS);
  if (read > 0) std::memcpy(destination, data.data(), read);
  countRead = read;
  return result;
}

EngineErrorCode TDataCursor::RemotePutBlob(std::uint16_t field, std::uint8_t* buffer, std::uint32_t offset,
                                           const void* source, std::uint32_t count, bool fieldList) {
  RequireOpen();
  if (count > static_cast<std::uint32_t>(INT32_MAX)) return KORVAX_INVALIDBLOBLEN;
  BeginRemoteBlobRequest(REQUEST_PUTBLOB, field, buffer);
  WriteRemoteU32(offset);
  WriteRemoteU32(count);
  WriteRemoteValue(source, count);
  WriteRemoteFlag(fieldList);
  RunRemoteRequestOnce();
  return ReadRemoteBlobReply(buffer);
}

EngineErrorCode TDataCursor::RemoteTruncateBlob(std::uint16_t field, std::uint8_t* buffer,
                                                std::uint32_t newSize, bool fieldList) {
  RequireOpen();
  BeginRemoteBlobRequest(REQUEST_TRUNCATEBLOB, field, buffer);
  WriteRemoteU32(newSize);
  WriteRemoteFlag(fieldList);
  RunRemoteRequestOnce();
  return ReadRemoteBlobReply(buffer);
}

EngineErrorCode TDataCursor::RemoteGetBlobSize(std::uint16_t field, std::uint8_t* buffer,
                                               std::uint32_t& size, bool fieldList) {
  RequireOpen();
  size = 0;
  BeginRemoteBlobRequest(REQUEST_GETBLOBSIZE, field, buffer);
  WriteRemoteFlag(fieldList);
  RunRemoteRequest();
  TDataSession& s = RemoteSession();
  const auto result = ReadExactReplyValue<std::uint16_t>(s);
  if (result != 0 && !s.ReplyHasMoreData()) return result;
  size = ReadExactReplyValue<std::uint32_t>(s);
  return result;
}

void TDataCursor::RemoteFreeAllBlobs(bool all) {
  RequireOpen();
  BeginRemoteRequest(REQUEST_FREEALLBLOBS);
  WriteRemoteFlag(all);
  RunRemoteRequestOnce();
}

std::unique_ptr<TBlobBuffer> TDataCursor::RemoteLoadBlob(std::uint16_t field, std::uint8_t* buffer,
                                                         std::uint8_t mode, bool fieldList,
                                                         bool freeAfterPost, bool noRequest,
                                                         EngineErrorCode& result) {
  result = 0;
  TDataSession& s = RemoteSession();
  std::vector<std::uint8_t> record(buffer, buffer + recordBufferSize_);
  if (!noRequest) {
    BeginRemoteBlobRequest(REQUEST_OPENBLOB, field, buffer);
    WriteRemoteValue(&mode, 1);
    WriteRemoteFlag(fieldList);
    WriteRemoteFlag(freeAfterPost);
    RunRemoteRequestOnce();
    result = ReadExactReplyValue<std::uint16_t>(s);
    if (result != 0) return nullptr;
    record = ReadRecordValue(s, recordBufferSize_);
  }
  if (!remoteBlobLink_) remoteBlobLink_ = std::make_unique<TRemoteBlobLink>(s, tableName_, GetDatabaseName());
  auto blob = std::make_unique<TBlobBuffer>(remoteBlobLink_.get());
  const TFieldDefinition& def = BlobFieldDef(field, fieldList);
  blob->ServerHandle = -BlobFieldValue(def, record.data());
  blob->Load();
  // The buffer takes the server's answer only with the blob whole.
  std::memcpy(buffer, record.data(), recordBufferSize_);
  return blob;
}

EngineErrorCode TDataCursor::RemoteReleaseBlob(const TBlobBuffer& blob, const TFieldDefinition& def,
                                               const std::uint8_t* buffer, bool fieldList, bool release) {
  // The server knows the blob by its own handle.
  std::vector<std::uint8_t> record(buffer, buffer + recordBufferSize_);
  const std::int32_t serverValue = -blob.ServerHandle;
  std::memcpy(record.data() + FieldValueOffset(def), &serverValue, 4);
  BeginRemoteBlobRequest(REQUEST_FREEBLOB, def.FieldNo, record.data());
  WriteRemoteFlag(fieldList);
  WriteRemoteFlag(release);
  RunRemoteRequestOnce();
  return ReadExactReplyValue<std::uint16_t>(RemoteSession());
}

}  // namespace korvax
