/*
 * Keeps the state behind engine file handles: entries with an id and a position, the file's size,
 * and locked byte ranges. The base class does this bookkeeping alone and moves no bytes. Memory
 * files add a growing block and copy where AdvanceRead and AdvanceWrite tell them to. Disk files
 * pass the work to one OS handle, opened with the first entry and closed with the last, and leave
 * size, position and locks to it instead of the base fields. Methods call one another while
 * holding ObjectLock, so it must allow re-entry by the thread that owns it.
 */
#include "engine/library/file_objects.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "engine/library/block_buffer.h"
#include "engine/library/file_os.h"
#include "platform/last_error.h"

namespace korvax {

using Guard = platform::CriticalSectionGuard;

// ---- TAbstractFile: handle bookkeeping and the generic position rules ----

TAbstractFile::TAbstractFile() = default;
TAbstractFile::~TAbstractFile() = default;

int TAbstractFile::FindHandle(std::int32_t id) {
  Guard guard(ObjectLock);
  return HandleIndex(id);
}

// Takes no lock itself: the caller must hold ObjectLock for as long as it uses the index, because
// CloseHandle erases entries and shifts the later ones down.
int TAbstractFile::HandleIndex(std::int32_t id) const {
  if (OpenCount == 0) return -1;
  for (std::size_t i = 0; i < Handles.size(); ++i)
    if (Handles[i].HandleId == id) return static_cast<int>(i);
  return -1;
}

std::int64_t TAbstractFile::GetSize() {
  Guard guard(ObjectLock);
  return FileSize;
}

// Ids come from a counter that CloseHandle does not turn back, so the id of a closed handle does
// not match one opened after it. The caller holds ObjectLock.
std::int32_t TAbstractFile::AddHandle() {
  ++OpenCount;
  ++LastHandleId;
  Handles.push_back({LastHandleId, 0});
  return LastHandleId;
}

std::int32_t TAbstractFile::CreateNew() {
  Guard guard(ObjectLock);
  std::int32_t id = AddHandle();
  // Handles that were already open keep their positions. One left beyond the new end reads 0 bytes
  // until the file grows past it again.
  FileSize = 0;
  return id;
}

std::int32_t TAbstractFile::Open() {
  Guard guard(ObjectLock);
  return AddHandle();
}

void TAbstractFile::CloseHandle(std::int32_t id) {
  Guard guard(ObjectLock);
  int index = HandleIndex(id);
  if (index < 0) return;
  // The entry carries the parked flag, so the count must be corrected before the entry is erased.
  if (Handles[static_cast<std::size_t>(index)].Parked) --ParkedCount;
  Handles.erase(Handles.begin() + index);
  --OpenCount;
}

bool TAbstractFile::SetHandleParked(std::int32_t id, bool parked) {
  Guard guard(ObjectLock);
  const int index = HandleIndex(id);
  if (index < 0) return false;
  FileHandleEntry& entry = Handles[static_cast<std::size_t>(index)];
  // Asking for the state the handle already has is refused, so ParkedCount moves once per real
  // change and stays equal to the number of parked entries.
  if (entry.Parked == parked) return false;
  entry.Parked = parked;
  if (parked)
    ++ParkedCount;
  else
    --ParkedCount;
  return true;
}

std::int32_t TAbstractFile::Rename(const std::string& newName) {
  Guard guard(ObjectLock);
  FileName = newName;
  return 0;
}

std::int32_t TAbstractFile::Delete() { return 0; }

// Clips a read to the end of the file and moves the position past it before any byte is copied;
// start hands back where the copy begins. With size 100, position 90 and count 20 it returns 10,
// start is 90 and the position becomes 100. The caller must hold ObjectLock across this call and
// its copy.
std::int32_t TAbstractFile::AdvanceRead(std::int32_t id, std::int32_t count,
                                        std::int64_t& start) {
  int index = FindHandle(id);
  if (index < 0 || count <= 0) return 0;
  std::int64_t& position = Handles[static_cast<std::size_t>(index)].Position;
  if (position < 0 || position > FileSize) return 0;
  start = position;
  std::int32_t n = count;
  if (position + count > FileSize) {
    n = static_cast<std::int32_t>(FileSize - position);
    position = FileSize;
  } else {
    position += count;
  }
  return n;
}

// Moves position and size for a write and reports both old values, which the caller needs to place
// its bytes and to find a gap. With size 100, position 150 and count 10, start is 150, oldSize is
// 100, and size and position both become 160.
std::int32_t TAbstractFile::AdvanceWrite(std::int32_t id, std::int32_t count,
                                         std::int64_t& start, std::int64_t& oldSize) {
  int index = FindHandle(id);
  if (index < 0) return 0;
  std::int64_t& position = Handles[static_cast<std::size_t>(index)].Position;
  // Refused: a negative count, a position before the start, or an end beyond
  // what a memory block can hold.
  if (count < 0 || position < 0 || position > kMaxMemoryFileSize - count) return -1;
  start = position;
  oldSize = FileSize;
  // A zero count sets the size to the position, which cuts the file or extends it.
  if (count == 0) {
    FileSize = position;
    return 0;
  }
  if (position + count > FileSize) FileSize = position + count;
  position += count;
  return count;
}

// The buffer is left untouched here: the position advances and the count is returned, and a class
// that holds data does the copying in its override.
std::int32_t TAbstractFile::Read(std::int32_t id, void* buffer, std::int32_t count) {
  Guard guard(ObjectLock);
  std::int64_t start = 0;
  return AdvanceRead(id, count, start);
}

std::int32_t TAbstractFile::ReadAt(std::int32_t id, std::int64_t offset, void* buffer,
                                   std::int32_t count) {
  // Through the object's own Seek and Read, so that an object standing in
  // for another one serves this too.
  Guard guard(ObjectLock);
  if (offset < 0) return -1;
  // A move of 0 from the current position just asks for it. The lock is held until the position is
  // put back, so other users of the handle do not see it moved.
  const std::int64_t saved = Seek(id, 1, 0);
  if (saved < 0 || Seek(id, 0, offset) != offset) return -1;
  const std::int32_t n = Read(id, buffer, count);
  // Put back after a failed or short read as well, since the caller expects the position
  // unchanged.
  Seek(id, 0, saved);
  return n;
}

std::int32_t TAbstractFile::Write(std::int32_t id, const void* buffer, std::int32_t count) {
  Guard guard(ObjectLock);
  std::int64_t start = 0, oldSize = 0;
  return AdvanceWrite(id, count, start, oldSize);
}

std::int32_t TAbstractFile::WriteAt(std::int32_t id, std::int64_t offset, const void* buffer,
                                    std::int32_t count) {
  // Through the object's own Seek and Write, as ReadAt.
  Guard guard(ObjectLock);
  if (offset < 0 || count < 0) return -1;
  // Must return before Write is reached, because a Write of 0 bytes would cut the file at offset.
  if (count == 0) return 0;
  const std::int64_t saved = Seek(id, 1, 0);
  if (saved < 0 || Seek(id, 0, offset) != offset) return -1;
  const std::int32_t n = Write(id, buffer, count);
  Seek(id, 0, saved);
  return n;
}

bool TAbstractFile::Flush() { return true; }

std::int64_t TAbstractFile::Seek(std::int32_t id, int origin, std::int64_t distance) {
  Guard guard(ObjectLock);
  int index = HandleIndex(id);
  if (index < 0) return 0;
  std::int64_t& position = Handles[static_cast<std::size_t>(index)].Position;
  std::int64_t base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = position; break;
    case 2: base = FileSize; break;
    // An unknown origin moves nothing and returns the current position.
    default: return position;
  }
  // A position before the start is refused, as the OS refuses it for disk
  // files; the position stays.
  if ((distance > 0 && base > std::numeric_limits<std::int64_t>::max() - distance) ||
      base + distance < 0) {
    platform::SetLastOSError(platform::kErrorNegativeSeek);
    return -1;
  }
  // A position beyond the end is accepted and leaves the size alone; a later write there creates
  // the gap.
  position = base + distance;
  return position;
}

// Ranges are recorded for the object without a handle id, so overlapping requests conflict even
// when they come through the same handle. Both ends count as locked: with offset 10 and length 5
// held, the last byte is 14, so a lock at 14 is refused and one at 15 succeeds.
bool TAbstractFile::LockRegion(std::int64_t offset, std::int64_t length) {
  Guard guard(ObjectLock);
  if (length < 1 || offset > std::numeric_limits<std::int64_t>::max() - (length - 1)) return false;
  const std::int64_t last = offset + length - 1;
  for (const LockedRange& r : LockedRanges) {
    if ((offset >= r.Offset && offset <= r.Last) || (r.Offset >= offset && r.Offset <= last))
      return false;
  }
  LockedRanges.push_back({offset, last, length});
  return true;
}

// Releases a range only when offset and length match one earlier lock exactly. With 10 to 14 held,
// asking for offset 10 and length 3 returns false and keeps the lock.
bool TAbstractFile::UnlockRegion(std::int64_t offset, std::int64_t length) {
  Guard guard(ObjectLock);
  for (auto it = LockedRanges.begin(); it != LockedRanges.end(); ++it) {
    if (it->Offset == offset && it->Length == length) {
      LockedRanges.erase(it);
      return true;
    }
  }
  return false;
}

// With 10 to 14 and 15 to 19 held, offset 10 and length 10 adds up to 10 covered bytes and
// releases both. Length 8 ends at 17, inside the second range, and is refused. Nothing is erased
// until the whole run has been checked.
bool TAbstractFile::UnlockRegionRun(std::int64_t offset, std::int64_t length) {
  Guard guard(ObjectLock);
  if (length < 1 || offset > std::numeric_limits<std::int64_t>::max() - (length - 1)) return false;
  const std::int64_t last = offset + length - 1;
  const auto inside = [&](const LockedRange& r) { return r.Offset >= offset && r.Last <= last; };
  // Ranges never overlap, so those inside cover the run exactly when their
  // lengths add up to it and none reaches out of it.
  std::int64_t covered = 0;
  for (const LockedRange& r : LockedRanges) {
    if (inside(r))
      covered += r.Length;
    else if (r.Offset <= last && r.Last >= offset)
      return false;
  }
  if (covered != length) return false;
  std::erase_if(LockedRanges, inside);
  return true;
}

bool TAbstractFile::LockRegionBytes(std::int64_t offset, std::int64_t length) {
  Guard guard(ObjectLock);
  if (length < 1 || offset > std::numeric_limits<std::int64_t>::max() - (length - 1)) return false;
  const std::int64_t last = offset + length - 1;
  // The whole range is tested before the first entry is added, so a conflict on its last byte does
  // not leave earlier bytes locked.
  for (const LockedRange& r : LockedRanges)
    if (r.Offset <= last && r.Last >= offset) return false;
  // One entry per byte lets UnlockBytes release them singly and in any order: offset 100 and
  // length 3 gives entries at 100, 101 and 102. The list grows with the length.
  for (std::int64_t at = offset; at <= last; ++at) LockedRanges.push_back({at, at, 1});
  return true;
}

bool TAbstractFile::UnlockBytes(const std::vector<std::int64_t>& offsets) {
  Guard guard(ObjectLock);
  // The sorted copy serves both the duplicate test and the binary search, and leaves the caller's
  // order alone. A repeated offset is refused, while an empty list succeeds and unlocks nothing.
  std::vector<std::int64_t> wanted(offsets);
  std::sort(wanted.begin(), wanted.end());
  if (std::adjacent_find(wanted.begin(), wanted.end()) != wanted.end()) return false;
  const auto isWanted = [&](const LockedRange& r) {
    return r.Length == 1 && std::binary_search(wanted.begin(), wanted.end(), r.Offset);
  };
  // Ranges never overlap: each offset is held when as many one-byte
  // ranges lie at them as there are offsets.
  if (static_cast<std::size_t>(std::count_if(LockedRanges.begin(), LockedRanges.end(), isWanted)) !=
      wanted.size())
    return false;
  std::erase_if(LockedRanges, isWanted);
  return true;
}

// ---- TMemoryFile ----

TMemoryFile::~TMemoryFile() { FreeMemAndNil(DataBlock); }

void TMemoryFile::ResizeData(std::int64_t size) {
  // The limit is tested before the size is narrowed to 32 bits. Throwing the allocator's own
  // exception lets Write treat a size over the limit and a failed allocation alike.
  if (size > kMaxMemoryFileSize) throw std::bad_alloc();
  ResizeBlockBuffer(static_cast<std::int32_t>(size), 4096, DataBlock, DataCapacity);
}

std::int32_t TMemoryFile::CreateNew() {
  Guard guard(ObjectLock);
  ResizeData(0);
  return TAbstractFile::CreateNew();
}

std::int32_t TMemoryFile::Read(std::int32_t id, void* buffer, std::int32_t count) {
  Guard guard(ObjectLock);
  std::int64_t start = 0;
  std::int32_t n = AdvanceRead(id, count, start);
  // AdvanceRead has already moved the position, so the copy must use start. The test also keeps
  // memcpy from being called when nothing is read, as with an empty file that may have no block.
  if (n > 0) std::memcpy(buffer, DataBlock + start, static_cast<std::size_t>(n));
  return n;
}

std::int32_t TMemoryFile::Write(std::int32_t id, const void* buffer, std::int32_t count) {
  Guard guard(ObjectLock);
  int index = HandleIndex(id);
  if (index < 0) return 0;
  const std::int64_t position = Handles[static_cast<std::size_t>(index)].Position;
  // The same limits as in AdvanceWrite, tested here first because the block is resized before
  // AdvanceWrite runs.
  if (count < 0 || position < 0 || position > kMaxMemoryFileSize - count) return -1;
  // Grow first, so that a failed allocation leaves size and position alone.
  const std::int64_t end = position + count;
  try {
    if (count == 0 || end > FileSize) ResizeData(end);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  std::int64_t start = 0, oldSize = 0;
  // Gives the size before this write, which the gap fill below depends on. With size 100, position
  // 150 and count 10, bytes 100 to 149 are zeroed and the data goes to 150 to 159.
  std::int32_t n = AdvanceWrite(id, count, start, oldSize);
  if (n < 0) return n;
  // The block never shrinks, so bytes past an earlier cut may still be there;
  // a file that grows over a gap reads zeros in it, as a disk file does.
  if (start > oldSize && DataBlock)
    std::memset(DataBlock + oldSize, 0, static_cast<std::size_t>(start - oldSize));
  if (n > 0) std::memcpy(DataBlock + start, buffer, static_cast<std::size_t>(n));
  return n;
}

// ---- TPhysicalFile ----

TPhysicalFile::~TPhysicalFile() {
  if (OsHandle > 0) CloseOSFile(OsHandle);
}

// Asks the OS, because writes to a disk file do not update FileSize. Gives -1 when no OS handle is
// open.
std::int64_t TPhysicalFile::GetSize() {
  Guard guard(ObjectLock);
  if (OsHandle <= 0) return -1;
  return GetOSFileSize(OsHandle);
}

std::int32_t TPhysicalFile::CreateNew() {
  Guard guard(ObjectLock);
  const std::int32_t handle = CreateOSFile(FileName, TemporaryFile);
  // Errors go back as negated engine codes, which keeps them apart from handle ids. Returning here
  // adds no entry, so the open count stays right.
  if (handle <= 0) return -static_cast<std::int32_t>(LastOSErrorToEngineCode());
  OsHandle = handle;
  ReadOnlyOpen = false;
  ReadOnlyByAttribute = false;
  return TAbstractFile::CreateNew();
}

std::int32_t TPhysicalFile::Open() {
  Guard guard(ObjectLock);
  // Later opens share the OS handle of the first one along with its access mode; ExclusiveOpen has
  // no effect on them here.
  if (OpenCount == 0) {
    // Fresh flags for every first open: an earlier read-only open must not
    // stick to the object.
    ReadOnlyOpen = false;
    ReadOnlyByAttribute = false;
    // A read-write open is refused for a file with the read-only attribute,
    // so the attributes are read only when it fails: the file then opens
    // read-only, marked so when the attribute is the reason.
    std::int32_t handle = OpenOSFile(FileName, ExclusiveOpen ? kOpenExclusiveReadWrite : kOpenSharedReadWrite,
                                     TemporaryFile);
    if (handle <= 0) {
      const std::int32_t attributes = GetFileAttributesText(FileName);
      if (attributes == -1) return -static_cast<std::int32_t>(LastOSErrorToEngineCode());
      ReadOnlyByAttribute = (attributes & kReadOnlyAttribute) != 0;
      const std::uint8_t mode = ExclusiveOpen ? kOpenExclusiveReadOnly : kOpenSharedReadOnly;
      handle = OpenOSFile(FileName, mode, TemporaryFile);
      if (handle <= 0) return -static_cast<std::int32_t>(LastOSErrorToEngineCode());
      // Set only once the read-only open has succeeded. A file refused for writing for some reason
      // other than its attribute ends with ReadOnlyOpen true and ReadOnlyByAttribute false.
      ReadOnlyOpen = true;
    }
    OsHandle = handle;
  }
  return TAbstractFile::Open();
}

void TPhysicalFile::CloseHandle(std::int32_t id) {
  Guard guard(ObjectLock);
  TAbstractFile::CloseHandle(id);
  // The OS handle lives until the last entry goes. Zeroing it makes later calls fail their handle
  // test and keeps the destructor from closing it twice.
  if (OpenCount == 0) {
    if (OsHandle > 0) CloseOSFile(OsHandle);
    OsHandle = 0;
  }
}

bool TPhysicalFile::ReleaseShare(bool watchIfRecent) {
  Guard guard(ObjectLock);
  // The order matters: the share is given up only after CanReleaseShare agrees.
  return OsHandle > 0 && CanReleaseShare() && ReleaseOSFileShare(OsHandle, watchIfRecent);
}

bool TPhysicalFile::RetakeShare() {
  Guard guard(ObjectLock);
  return OsHandle > 0 && RetakeOSFileShare(OsHandle);
}

bool TPhysicalFile::KnownSize(std::int64_t& size) {
  Guard guard(ObjectLock);
  return OsHandle > 0 && GetKnownOSFileSize(OsHandle, size);
}

// Closes the OS handle but keeps the entries and the open count. Reads, writes and locks through
// the remaining ids then fail, and closing those ids later finds no OS handle to close again.
void TPhysicalFile::Detach() {
  Guard guard(ObjectLock);
  if (OsHandle > 0) CloseOSFile(OsHandle);
  OsHandle = 0;
}

std::int32_t TPhysicalFile::Rename(const std::string& newName) {
  Guard guard(ObjectLock);
  if (!RenameOSFile(FileName, newName)) return -static_cast<std::int32_t>(LastOSErrorToEngineCode());
  // Changed only after the OS rename succeeds, so after a refusal the object still names the
  // existing file.
  FileName = newName;
  return 0;
}

std::int32_t TPhysicalFile::Delete() {
  Guard guard(ObjectLock);
  if (!DeleteOSFile(FileName)) return -static_cast<std::int32_t>(LastOSErrorToEngineCode());
  return 0;
}

// The id is not looked up: the transfer starts at the OS handle's position, whichever entry asks.
std::int32_t TPhysicalFile::Read(std::int32_t id, void* buffer, std::int32_t count) {
  Guard guard(ObjectLock);
  if (OsHandle <= 0 || count < 0) return -1;
  return ReadOSFile(OsHandle, buffer, count);
}

std::int32_t TPhysicalFile::ReadAt(std::int32_t, std::int64_t offset, void* buffer,
                                   std::int32_t count) {
  Guard guard(ObjectLock);
  if (OsHandle <= 0 || count < 0) return -1;
  return ReadOSFileAt(OsHandle, offset, buffer, count);
}

std::int32_t TPhysicalFile::WriteAt(std::int32_t, std::int64_t offset, const void* buffer,
                                    std::int32_t count) {
  Guard guard(ObjectLock);
  if (OsHandle <= 0 || count < 0) return -1;
  // Zero bytes at an offset is no work, unlike in Write, where it cuts the file.
  if (count == 0) return 0;
  return WriteOSFileAt(OsHandle, offset, buffer, count);
}

std::int32_t TPhysicalFile::Write(std::int32_t id, const void* buffer, std::int32_t count) {
  Guard guard(ObjectLock);
  if (OsHandle <= 0 || count < 0) return -1;
  // The cut falls at the OS handle's current position, so the caller must seek there first.
  if (count == 0) return TruncateOSFile(OsHandle) ? 0 : -1;
  return WriteOSFile(OsHandle, buffer, count);
}

bool TPhysicalFile::Flush() {
  Guard guard(ObjectLock);
  return OsHandle > 0 && FlushOSFile(OsHandle);
}

bool TPhysicalFile::BeginMappedWrites() {
  Guard guard(ObjectLock);
  return OsHandle > 0 && BeginOSMappedWrites(OsHandle);
}

bool TPhysicalFile::EndMappedWrites() {
  Guard guard(ObjectLock);
  // Without an OS handle there is nothing left to write out, so this counts as success, whereas
  // BeginMappedWrites returns false in that case.
  return OsHandle <= 0 || EndOSMappedWrites(OsHandle);
}

bool TPhysicalFile::BeginMappedReads() {
  Guard guard(ObjectLock);
  return OsHandle > 0 && BeginOSMappedReads(OsHandle);
}

std::int32_t TPhysicalFile::ReadAtMapped(std::int32_t, std::int64_t offset, void* buffer, std::int32_t count) {
  Guard guard(ObjectLock);
  if (OsHandle <= 0 || count < 0) return -1;
  return ReadOSFileAtMapped(OsHandle, offset, buffer, count);
}

std::int64_t TPhysicalFile::Seek(std::int32_t id, int origin, std::int64_t distance) {
  Guard guard(ObjectLock);
  // Gives -1 without an OS handle, where the base class returns 0 for an id it does not know.
  if (OsHandle <= 0) return -1;
  return SeekOSFile(OsHandle, origin, distance);
}

// This and the other lock methods below go to the OS handle and leave LockedRanges unused, so the
// base class's range checks do not run for disk files.
bool TPhysicalFile::LockRegion(std::int64_t offset, std::int64_t length) {
  Guard guard(ObjectLock);
  return OsHandle > 0 && LockOSFileRegion(OsHandle, offset, length);
}

bool TPhysicalFile::UnlockRegion(std::int64_t offset, std::int64_t length) {
  Guard guard(ObjectLock);
  return OsHandle > 0 && UnlockOSFileRegion(OsHandle, offset, length);
}

bool TPhysicalFile::UnlockRegionRun(std::int64_t offset, std::int64_t length) {
  Guard guard(ObjectLock);
  return OsHandle > 0 && UnlockOSFileRegionRun(OsHandle, offset, length);
}

bool TPhysicalFile::UnlockBytes(const std::vector<std::int64_t>& offsets) {
  Guard guard(ObjectLock);
  return OsHandle > 0 && UnlockOSFileBytes(OsHandle, offsets);
}

bool TPhysicalFile::LockRegionBytes(std::int64_t offset, std::int64_t length) {
  Guard guard(ObjectLock);
  return OsHandle > 0 && LockOSFileRegionBytes(OsHandle, offset, length);
}

}  // namespace korvax
