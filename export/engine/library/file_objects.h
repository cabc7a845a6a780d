// Shared file objects of the file registry.
//
// One object exists per registered name and kind; every engine handle that
// opens the name gets its own handle id (counted per object from 1) on it.
// TMemoryFile keeps the bytes in a heap block (in-memory tables) and gives each
// handle its own position.  TPhysicalFile holds one OS handle that all its
// engine handles share, with one shared position: callers bracket every seek
// and transfer with EnterLock / LeaveLock.
//
// Create, open, rename and delete return a handle id or 0 on success, or a
// negated engine code.  Objects are owned by the registry (file_registry.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sync.h"

namespace korvax {

struct FileHandleEntry {
  std::int32_t HandleId = 0;
  std::int64_t Position = 0;
  // Kept open by an owner that does not use it now (see TFileList::ParkHandle).
  bool Parked = false;
};

struct LockedRange {
  std::int64_t Offset = 0;
  std::int64_t Last = 0;  // Offset + Length - 1
  std::int64_t Length = 0;
};

class TAbstractFile {
 public:
  TAbstractFile();
  virtual ~TAbstractFile();
  TAbstractFile(const TAbstractFile&) = delete;
  TAbstractFile& operator=(const TAbstractFile&) = delete;

  // Index of the handle entry with that id, -1 when there is none.
  virtual int FindHandle(std::int32_t id);
  virtual std::int64_t GetSize();
  // A new handle on an emptied file: its id, or a negated engine code.
  virtual std::int32_t CreateNew();
  // A new handle: its id, or a negated engine code.
  virtual std::int32_t Open();
  // Frees the handle's entry; an unknown id changes nothing.
  virtual void CloseHandle(std::int32_t id);
  // Marks the handle parked or in use again: false for an unknown id or one
  // already in that state.
  bool SetHandleParked(std::int32_t id, bool parked);
  // Handles not parked.
  std::uint16_t ActiveCount() const noexcept { return static_cast<std::uint16_t>(OpenCount - ParkedCount); }
  // Whether the share mode may be given up while only parked handles are
  // open, so that the file counts as closed; false for memory files.
  virtual bool CanReleaseShare() const { return false; }
  // The share mode given up (ReleaseShare) and taken again, checked to be
  // the same unchanged file (RetakeShare); false when that fails.
  // watchIfRecent: see platform::ReleaseShareLock.
  virtual bool ReleaseShare(bool watchIfRecent = false) { return false; }
  virtual bool RetakeShare() { return false; }
  // The size the last status read of the OS file found (as the share's
  // retake reads it), without asking again: false when there is none that
  // nothing written or cut through the object has made old.  Other
  // processes' changes since are not seen: see TFileHandler::KnownFileSize.
  virtual bool KnownSize(std::int64_t& size) {
    (void)size;
    return false;
  }
  // Gives up the OS file of parked handles that the registry dropped; their
  // owners find it so at RetakeShare and close them.
  virtual void Detach() {}
  virtual std::int32_t Rename(const std::string& newName);
  virtual std::int32_t Delete();
  // Bytes read at the handle's position (0 at or past the end), -1 on failure.
  virtual std::int32_t Read(std::int32_t id, void* buffer, std::int32_t count);
  // Bytes read at offset (0 at or past the end), -1 on failure; the handle's
  // position stays where it was.
  virtual std::int32_t ReadAt(std::int32_t id, std::int64_t offset, void* buffer,
                              std::int32_t count);
  // Bytes written at the handle's position, -1 when refused.  A count of 0
  // cuts the file at the position (0 on success).
  virtual std::int32_t Write(std::int32_t id, const void* buffer, std::int32_t count);
  // Bytes written at offset, -1 when refused; the handle's position stays
  // where it was.  A count of 0 writes nothing.
  virtual std::int32_t WriteAt(std::int32_t id, std::int64_t offset, const void* buffer,
                               std::int32_t count);
  virtual bool Flush();
  // Positional writes within the file's present size copied into a mapping
  // of it until EndMappedWrites (see platform::BeginMappedWrites): false,
  // writes going as ever, where that cannot be.  The caller keeps every
  // other cut of the file out meanwhile.
  virtual bool BeginMappedWrites() { return false; }
  virtual bool EndMappedWrites() { return true; }
  // Positional reads within the file's present size copied out of a
  // mapping by ReadAtMapped (see platform::BeginMappedReads) while the
  // caller keeps every other cut of the file out: false, reads going as
  // ever, where that cannot be.
  virtual bool BeginMappedReads() { return false; }
  virtual std::int32_t ReadAtMapped(std::int32_t id, std::int64_t offset, void* buffer, std::int32_t count) {
    return ReadAt(id, offset, buffer, count);
  }
  // Origin 0 from the start, 1 from the position, 2 from the end.  The new
  // position; 0 for an unknown id; -1 (with the OS last error set) for a
  // position before the start or a move the OS refuses.
  virtual std::int64_t Seek(std::int32_t id, int origin, std::int64_t distance);
  // Exclusive byte-range locks: any overlap fails, unlock needs the exact
  // offset and length of an earlier lock.  A length below 1 fails.
  virtual bool LockRegion(std::int64_t offset, std::int64_t length);
  virtual bool UnlockRegion(std::int64_t offset, std::int64_t length);
  // Adjacent earlier locks that cover [offset, offset + length - 1] exactly,
  // unlocked together; false, with nothing unlocked, when they do not.
  virtual bool UnlockRegionRun(std::int64_t offset, std::int64_t length);
  // Each byte of [offset, offset + length - 1] locked as its own range, as
  // that many one-byte LockRegion calls would; false, with nothing locked,
  // when any of them would fail.
  virtual bool LockRegionBytes(std::int64_t offset, std::int64_t length);
  // The bytes at the offsets, each locked earlier as a one-byte range or as
  // a byte of LockRegionBytes, unlocked together; false, with nothing
  // unlocked, when one of them is not locked so.
  virtual bool UnlockBytes(const std::vector<std::int64_t>& offsets);

  void EnterLock() { ObjectLock.Enter(); }
  void LeaveLock() { ObjectLock.Leave(); }

 protected:
  // FindHandle for a caller that holds ObjectLock.
  int HandleIndex(std::int32_t id) const;

 public:

  platform::CriticalSection ObjectLock;
  bool ExclusiveOpen = false;
  bool ReadOnlyOpen = false;
  bool ReadOnlyByAttribute = false;
  bool TemporaryFile = false;
  std::string FileName;
  std::int64_t FileSize = 0;
  std::vector<LockedRange> LockedRanges;
  std::uint16_t OpenCount = 0;
  std::uint16_t ParkedCount = 0;
  std::vector<FileHandleEntry> Handles;
  std::int32_t LastHandleId = 0;

 protected:
  // Adds a handle entry at position 0 and returns its id.
  std::int32_t AddHandle();
  // The generic transfer bookkeeping: moves the handle's position and the size
  // and gives the byte count and where the bytes start (read) or go (write).
  std::int32_t AdvanceRead(std::int32_t id, std::int32_t count, std::int64_t& start);
  std::int32_t AdvanceWrite(std::int32_t id, std::int32_t count, std::int64_t& start,
                            std::int64_t& oldSize);
};

// Largest size a memory file may reach (its block is sized by a signed 32-bit
// count in whole 4,096-byte blocks).
inline constexpr std::int64_t kMaxMemoryFileSize = 0x7FFFF000;

class TMemoryFile : public TAbstractFile {
 public:
  TMemoryFile() = default;
  ~TMemoryFile() override;

  std::int32_t CreateNew() override;
  std::int32_t Read(std::int32_t id, void* buffer, std::int32_t count) override;
  std::int32_t Write(std::int32_t id, const void* buffer, std::int32_t count) override;
  // Grows the block to cover size in 4,096-byte blocks; size 0 or less frees it.
  void ResizeData(std::int64_t size);

  std::uint8_t* DataBlock = nullptr;
  std::int32_t DataCapacity = 0;
};

class TPhysicalFile : public TAbstractFile {
 public:
  TPhysicalFile() = default;
  ~TPhysicalFile() override;

  std::int64_t GetSize() override;
  std::int32_t CreateNew() override;
  // The first handle opens the OS file (read-only when the file has the
  // read-only attribute or a read-write open is refused); later handles share
  // it without an OS call.
  std::int32_t Open() override;
  void CloseHandle(std::int32_t id) override;
  std::int32_t Rename(const std::string& newName) override;
  std::int32_t Delete() override;
  std::int32_t Read(std::int32_t id, void* buffer, std::int32_t count) override;
  // One positional OS read: the shared position is neither used nor moved.
  std::int32_t ReadAt(std::int32_t id, std::int64_t offset, void* buffer,
                      std::int32_t count) override;
  std::int32_t WriteAt(std::int32_t id, std::int64_t offset, const void* buffer,
                       std::int32_t count) override;
  std::int32_t Write(std::int32_t id, const void* buffer, std::int32_t count) override;
  bool Flush() override;
  bool BeginMappedWrites() override;
  bool EndMappedWrites() override;
  bool BeginMappedReads() override;
  std::int32_t ReadAtMapped(std::int32_t id, std::int64_t offset, void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int32_t id, int origin, std::int64_t distance) override;
  // Fails on overlap with a range locked through this handle, another handle
  // of this process or another process.
  bool LockRegion(std::int64_t offset, std::int64_t length) override;
  bool UnlockRegion(std::int64_t offset, std::int64_t length) override;
  bool UnlockRegionRun(std::int64_t offset, std::int64_t length) override;
  // One OS lock call for the whole range.
  bool LockRegionBytes(std::int64_t offset, std::int64_t length) override;
  // One OS unlock call for each stretch of the bytes with no other locked
  // byte between.
  bool UnlockBytes(const std::vector<std::int64_t>& offsets) override;
  bool CanReleaseShare() const override { return !ExclusiveOpen && !TemporaryFile; }
  bool ReleaseShare(bool watchIfRecent = false) override;
  bool RetakeShare() override;
  bool KnownSize(std::int64_t& size) override;
  void Detach() override;

  std::int32_t OsHandle = 0;
};

}  // namespace korvax
