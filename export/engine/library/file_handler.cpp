/*
 * Forwards file work to two layers: opening, closing, creating, renaming and copying go through
 * the shared file list, while reads, writes, seeks and locks go to the file object that the list
 * handed back, with HandleId passed where the position or access belongs to the handle. Negative
 * list results and failed transfers become engine errors, whereas locking and parking report
 * failure by returning false. While WriteCapture is set, writes go to it instead of the file
 * object, and operations that depend on the file's content or size call Settle on it first.
 */
#include "engine/library/file_handler.h"

#include "engine/library/file_os.h"
#include "engine/errors/engine_error.h"

namespace korvax {

// The qualified call names this class's Close outright, because any derived part is already gone
// when this destructor runs.
TFileHandler::~TFileHandler() {
  if (IsOpen) TFileHandler::Close();
}

void TFileHandler::Raise(std::int32_t code) const {
  RaiseEngineError(static_cast<EngineErrorCode>(code), {}, {}, {}, FileName);
}

// List results carry errors as negated engine codes: -11010 raises 11010. Zero and above pass, so
// one return value can serve as both status and handle id.
void TFileHandler::Check(std::int32_t result) const {
  if (result < 0) Raise(-result);
}

// Raises when there is no list. Close, Park and Unpark ask FileList() directly instead, so closing
// from the destructor does not throw merely because the list is gone.
TFileList& TFileHandler::Registry() {
  TFileList* list = FileList();
  if (!list) RaiseEngineError(KORVAX_NOTINITIALIZED);
  return *list;
}

void TFileHandler::Open() {
  if (IsOpen) return;
  TFileList& registry = Registry();
  // A missing file fails the open itself with 11010: no look beforehand.
  ReadOnlyByAttribute = false;
  TAbstractFile* object = nullptr;
  const std::int32_t result = registry.OpenFile(FileName, InMemory, ExclusiveOpen, TemporaryFile,
                                                object, ReadOnlyOpen, ReadOnlyByAttribute);
  // Checked before any field is set, so a failed open leaves the handler closed.
  Check(result);
  FileObject = object;
  HandleId = result;
  IsOpen = true;
}

void TFileHandler::Close() {
  if (HandleId > 0 && FileObject) {
    if (TFileList* list = FileList()) list->CloseFile(FileObject, InMemory, HandleId);
  }
  FileObject = nullptr;
  HandleId = 0;
  IsOpen = false;
  Retaken = false;
}

// Moves the open handle over and leaves the source closed, so its destructor does not close what
// this handler now owns. If this handler is already open, neither side changes.
void TFileHandler::TakeHandle(TFileHandler& from) noexcept {
  if (IsOpen) return;
  FileObject = from.FileObject;
  HandleId = from.HandleId;
  IsOpen = from.IsOpen;
  from.FileObject = nullptr;
  from.HandleId = 0;
  from.IsOpen = false;
}

bool TFileHandler::Park(bool watchIfRecent) {
  TFileList* list = FileList();
  return IsOpen && FileObject && !InMemory && list && list->ParkHandle(FileObject, HandleId, watchIfRecent);
}

bool TFileHandler::Unpark() {
  // Cleared first, so an early false does not leave the answer of a previous call behind.
  Retaken = false;
  TFileList* list = FileList();
  return IsOpen && FileObject && list && list->UnparkHandle(FileObject, HandleId, &Retaken);
}

bool TFileHandler::KnownFileSize(std::int64_t& size) {
  return FileObject && FileObject->KnownSize(size);
}

void TFileHandler::CreateFile() {
  if (IsOpen && FileObject) {
    // The file is this handle's already: emptied as a create would.
    BeginAccess();
    try {
      // Truncate cuts at the current position, so the position must be 0 to empty the file.
      Seek(0, 0);
      Truncate();
    } catch (...) {
      EndAccess();
      throw;
    }
    EndAccess();
    return;
  }
  TAbstractFile* object = nullptr;
  const std::int32_t result = Registry().CreateFile(FileName, InMemory, TemporaryFile, object);
  Check(result);
  FileObject = object;
  HandleId = result;
  IsOpen = true;
}

void TFileHandler::DeleteFile() { Check(Registry().DeleteFile(FileName, InMemory)); }

void TFileHandler::RenameFile(const std::string& newName) {
  Check(Registry().RenameFile(FileName, InMemory, newName));
  // Reached only when the rename succeeded; after an error the handler keeps the old name.
  FileName = newName;
}

void TFileHandler::SaveToFile(const std::string& name, bool compress,
                              const FileCopyProgress& progress, std::uint16_t step) {
  if (!IsOpen) return;
  if (WriteCapture) WriteCapture->Settle();
  Check(Registry().CopyToFile(FileObject, HandleId, InMemory, name, compress, progress, step));
}

void TFileHandler::LoadFromFile(const std::string& name, bool compress,
                                const FileCopyProgress& progress, std::uint16_t step) {
  if (!IsOpen) return;
  if (WriteCapture) WriteCapture->Settle();
  Check(Registry().CopyFromFile(FileObject, HandleId, InMemory, name, compress, progress, step));
}

std::int32_t TFileHandler::ReadBuffer(void* buffer, std::int32_t count, bool allowPartial) {
  if (!FileObject || count < 0) Raise(KORVAX_READERR);
  if (WriteCapture) WriteCapture->Settle();
  const std::int32_t n = FileObject->Read(HandleId, buffer, count);
  // With allowPartial the object's count is returned as it is, so the caller must check it.
  // Without it, getting 100 of 512 bytes raises.
  if (n == count || allowPartial) return n;
  Raise(KORVAX_READERR);
}

std::int32_t TFileHandler::ReadBufferAt(std::int64_t offset, void* buffer, std::int32_t count,
                                        bool allowPartial) {
  return ReadAt(offset, buffer, count, allowPartial, false);
}

std::int32_t TFileHandler::ReadAt(std::int64_t offset, void* buffer, std::int32_t count, bool allowPartial,
                                  bool mapped) {
  if (!FileObject || count < 0) Raise(KORVAX_READERR);
  if (WriteCapture) WriteCapture->Settle();
  const std::int32_t n = mapped ? FileObject->ReadAtMapped(HandleId, offset, buffer, count)
                                : FileObject->ReadAt(HandleId, offset, buffer, count);
  if (n == count || allowPartial) return n;
  Raise(KORVAX_READERR);
}

void TFileHandler::WriteBuffer(const void* buffer, std::int32_t count) {
  if (!FileObject || count < 0) Raise(KORVAX_WRITEERR);
  if (count == 0) {
    // The file objects read a 0-byte write as "cut here"; only a write with
    // no data at all means that.
    if (!buffer) Truncate();
    return;
  }
  if (WriteCapture) {
    // Origin 1 with distance 0 reads the current position. The capture does not move it, so the
    // second seek advances it as a real write would: 20 bytes at 100 leave it at 120.
    const std::int64_t at = Seek(1, 0);
    WriteCapture->CaptureWrite(*this, at, buffer, count);
    Seek(0, at + count);
    return;
  }
  if (FileObject->Write(HandleId, buffer, count) != count) Raise(KORVAX_WRITEERR);
}

// Unlike WriteBuffer, a zero count does nothing here, even with a null buffer.
void TFileHandler::WriteBufferAt(std::int64_t offset, const void* buffer, std::int32_t count) {
  if (!FileObject || count < 0 || offset < 0) Raise(KORVAX_WRITEERR);
  if (count == 0) return;
  if (WriteCapture) {
    WriteCapture->CaptureWrite(*this, offset, buffer, count);
    return;
  }
  if (FileObject->WriteAt(HandleId, offset, buffer, count) != count) Raise(KORVAX_WRITEERR);
}

// Parts are half-open byte ranges, relative to both buffer and offset. The buffer must also hold
// the file's current bytes in the gaps, since a joined write puts them back: [0,10) and [12,20),
// if joined, become one 20-byte write.
void TFileHandler::WriteBufferPartsAt(std::int64_t offset, const std::uint8_t* buffer,
                                      const TWriteCapture::Parts& parts) {
  if (WriteCapture && FileObject && offset >= 0) {
    WriteCapture->CaptureParts(*this, offset, buffer, parts);
    return;
  }
  // The bytes between are the file's: parts close together go in one write.
  for (std::size_t i = 0; i < parts.size();) {
    if (parts[i].second <= parts[i].first) {
      ++i;
      continue;
    }
    // The limit of 2^30 bytes on joining keeps the length of a joined run within the 32-bit count.
    const std::size_t end = TWriteCapture::JoinedPartsEnd(parts, i, std::int64_t{1} << 30);
    const std::int64_t from = parts[i].first;
    WriteBufferAt(offset + from, buffer + from, static_cast<std::int32_t>(parts[end - 1].second - from));
    i = end;
  }
}

// Returns the index after the last part that can share a write with parts[first]. The run stops at
// an empty, overlapping or out-of-order part, at a gap above kJoinedGapBytes, or when the span
// would exceed maxLength. The first part is taken unchecked, so the result is at least first + 1
// and a caller's loop advances.
std::size_t TWriteCapture::JoinedPartsEnd(const Parts& parts, std::size_t first, std::int64_t maxLength) {
  std::size_t next = first + 1;
  while (next < parts.size() && parts[next].second > parts[next].first && parts[next].first >= parts[next - 1].second &&
         parts[next].first - parts[next - 1].second <= kJoinedGapBytes &&
         parts[next].second - parts[first].first <= maxLength)
    ++next;
  return next;
}

// Passes each non-empty part on by itself, so the bytes in the gaps are not captured.
void TWriteCapture::CaptureParts(TFileHandler& file, std::int64_t offset, const std::uint8_t* data,
                                 const Parts& parts) {
  for (const auto& [from, to] : parts)
    if (to > from) CaptureWrite(file, offset + from, data + from, static_cast<std::int32_t>(to - from));
}

void TFileHandler::Truncate() {
  if (!FileObject) Raise(KORVAX_WRITEERR);
  if (WriteCapture) WriteCapture->Settle();
  // A null buffer with count 0 is the file object's request to cut at the current position.
  if (FileObject->Write(HandleId, nullptr, 0) != 0) Raise(KORVAX_WRITEERR);
}

void TFileHandler::FlushFile() {
  if (WriteCapture) return;
  if (FileObject && !FileObject->Flush()) Raise(KORVAX_WRITEERR);
}

bool TFileHandler::BeginMappedWrites() { return FileObject && !InMemory && FileObject->BeginMappedWrites(); }

void TFileHandler::EndMappedWrites() {
  if (FileObject && !FileObject->EndMappedWrites()) Raise(KORVAX_WRITEERR);
}

bool TFileHandler::BeginMappedReads() { return FileObject && !InMemory && FileObject->BeginMappedReads(); }

std::int32_t TFileHandler::ReadBufferAtMapped(std::int64_t offset, void* buffer, std::int32_t count,
                                              bool allowPartial) {
  return ReadAt(offset, buffer, count, allowPartial, true);
}

// Without a file object this returns 0 rather than raising, so 0 alone does not prove that a file
// is open.
std::int64_t TFileHandler::Seek(int origin, std::int64_t distance) {
  if (!FileObject) return 0;
  const std::int64_t position = FileObject->Seek(HandleId, origin, distance);
  if (position < 0) Raise(LastOSErrorToEngineCode());
  return position;
}

std::int64_t TFileHandler::GetFileSize() {
  if (!FileObject) return 0;
  // Captured writes may reach past the object's present end, so they are settled before the size
  // is taken.
  if (WriteCapture) WriteCapture->Settle();
  // The object's size leaves the position where it is, as a seek to the end
  // and back would.
  const std::int64_t size = FileObject->GetSize();
  if (size < 0) Raise(LastOSErrorToEngineCode());
  return size;
}

bool TFileHandler::SetRegionLock(bool lock, std::int64_t offset, std::int64_t length) {
  if (!FileObject) return false;
  return lock ? FileObject->LockRegion(offset, length) : FileObject->UnlockRegion(offset, length);
}

bool TFileHandler::UnlockRegionRun(std::int64_t offset, std::int64_t length) {
  return FileObject && FileObject->UnlockRegionRun(offset, length);
}

bool TFileHandler::UnlockBytes(const std::vector<std::int64_t>& offsets) {
  return FileObject && FileObject->UnlockBytes(offsets);
}

bool TFileHandler::LockRegionBytes(std::int64_t offset, std::int64_t length) {
  return FileObject && FileObject->LockRegionBytes(offset, length);
}

bool TFileHandler::FileExists() { return FileExistsInList(FileName, InMemory); }

// Must be paired with EndAccess on the same file object. Closing in between clears FileObject, and
// EndAccess would then release nothing.
void TFileHandler::BeginAccess() {
  if (FileObject) FileObject->EnterLock();
}

void TFileHandler::EndAccess() {
  if (FileObject) FileObject->LeaveLock();
}

}  // namespace korvax
