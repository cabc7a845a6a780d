// TFileHandler: one engine handle on a named file of the registry.
//
// The handle does not own the file: the registry keeps one shared object per
// name and kind, and each handler that opens the name gets its own handle id
// on it.  Every failure is raised through RaiseEngineError with the handler's
// FileName as the table context: 9217 a short or failed read, 9218 a short or
// failed write or flush, 11010 the file does not exist, or the code of a
// refused registry operation.
//
// Disk handles of one file share one position: bracket every seek and
// transfer with BeginAccess / EndAccess.  The table's data, index and blob
// files derive from this class; a derived class that overrides Close must call
// it from its own destructor (a base destructor cannot reach the override).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/library/file_objects.h"
#include "engine/library/file_registry.h"

namespace korvax {

class TFileHandler;

// Takes the writes of the handlers it is set on (TFileHandler::WriteCapture)
// instead of their files, so that a write-back reaches the files as one
// unit.  The position of the handler moves past each captured write as it
// would after the write.
class TWriteCapture {
 public:
  virtual ~TWriteCapture() = default;
  virtual void CaptureWrite(TFileHandler& file, std::int64_t offset, const void* data, std::int32_t count) = 0;
  // The parts [from, to) of the bytes at data, in order, each to go at
  // offset + from (see TFileHandler::WriteBufferPartsAt): by default each
  // part is captured as a write of its own.
  using Parts = std::vector<std::pair<std::int64_t, std::int64_t>>;
  virtual void CaptureParts(TFileHandler& file, std::int64_t offset, const std::uint8_t* data, const Parts& parts);
  // One past the last of the parts from first on (a part that is not empty)
  // that go in one write with the bytes between them: each at most
  // kJoinedGapBytes after the one before, at most maxLength bytes from the
  // start of the first to the end of the last.  A write of its own costs
  // far more than a page of bytes more in one.
  static constexpr std::int64_t kJoinedGapBytes = 4096;
  static std::size_t JoinedPartsEnd(const Parts& parts, std::size_t first, std::int64_t maxLength);
  // Everything captured so far must be in the files: something is about to
  // read or cut one of them.
  virtual void Settle() = 0;
};

class TFileHandler {
 public:
  TFileHandler() = default;
  // Closes the handle when it is open.
  virtual ~TFileHandler();
  TFileHandler(const TFileHandler&) = delete;
  TFileHandler& operator=(const TFileHandler&) = delete;

  // Nothing when already open; 11010 when the file does not exist; otherwise
  // opens through the registry with ExclusiveOpen and TemporaryFile and fills
  // FileObject, HandleId, ReadOnlyOpen and ReadOnlyByAttribute.
  virtual void Open();
  // Releases the handle (the registry's result is not checked).
  virtual void Close();
  // Parks the open handle for a later use (TFileList::ParkHandle): false,
  // the handle in use as before, when it is not open or cannot be parked.
  // watchIfRecent: see platform::ReleaseShareLock.
  bool Park(bool watchIfRecent = false);
  // Takes the parked handle back (TFileList::UnparkHandle): false when the
  // file must be opened afresh; the caller then closes the handle.  Sets
  // Retaken.
  bool Unpark();
  // The size the last status read of the file found, with no OS call: false
  // when there is none current for what was written or cut through the file
  // object since.  A change another process made since is not seen, so the
  // caller must know that there was none: after a Retaken unpark that is
  // when a change of the file would have shown (the headers it keeps
  // counters in, re-read under the table's read lock, did not move).
  bool KnownFileSize(std::int64_t& size);
  // Creates or empties the file, always exclusively.  An open handler
  // empties its file through its own handle (see TakeHandle).
  virtual void CreateFile();
  // Takes over the open handle of from, which is left closed without the
  // handle being closed: the handle goes on under this handler's FileName,
  // which must name the same file.  Nothing when this handler is open.
  void TakeHandle(TFileHandler& from) noexcept;
  virtual void DeleteFile();
  // On success FileName becomes newName.
  virtual void RenameFile(const std::string& newName);
  // Copies the open file into a new file of the same kind / back from one
  // (see TFileList::CopyToFile); nothing when not open.
  virtual void SaveToFile(const std::string& name, bool compress,
                          const FileCopyProgress& progress = {}, std::uint16_t step = 0);
  virtual void LoadFromFile(const std::string& name, bool compress,
                            const FileCopyProgress& progress = {}, std::uint16_t step = 0);
  // Reads count bytes at the position.  Returns the count read: anything less
  // than count raises 9217 unless allowPartial (a failed read then gives -1).
  virtual std::int32_t ReadBuffer(void* buffer, std::int32_t count, bool allowPartial = false);
  // The same at an offset, in one call that neither uses nor moves the
  // position, so it needs no BeginAccess / EndAccess bracket.
  std::int32_t ReadBufferAt(std::int64_t offset, void* buffer, std::int32_t count,
                            bool allowPartial = false);
  // Writes count bytes at the position; anything short raises 9218, and so
  // does a negative count.  A count of 0 with no buffer cuts the file at the
  // position (the same as Truncate); a count of 0 with a buffer, which a
  // computed length can produce, writes nothing and cuts nothing.
  virtual void WriteBuffer(const void* buffer, std::int32_t count);
  // Writes count bytes at offset in one call that neither uses nor moves
  // the position (a write capture takes them as a write there); anything
  // short raises 9218, and so does a negative count.  A count of 0 writes
  // nothing.
  void WriteBufferAt(std::int64_t offset, const void* buffer, std::int32_t count);
  // The parts [from, to) of buffer (in order, apart, within 2 GiB) written
  // at offset + from, as WriteBufferAt of each would.  The bytes of buffer
  // between two parts must be those the file holds there (with the writes
  // before): a write capture may then write a stretch of parts in one with
  // them.
  void WriteBufferPartsAt(std::int64_t offset, const std::uint8_t* buffer, const TWriteCapture::Parts& parts);
  // Cuts (or extends) the file at the current position.
  void Truncate();
  // Raises 9218 when the data cannot be made durable.
  virtual void FlushFile();
  // From BeginMappedWrites to EndMappedWrites, a WriteBufferAt (with no
  // write capture) within the file's size at the begin copies its bytes
  // into a mapping of the file instead of a system call each (see
  // platform::BeginMappedWrites): only while the caller holds what keeps
  // every other cut of the file out.  False, writes going as ever, where
  // that cannot be.  EndMappedWrites raises 9218 when its closing write
  // fails.
  bool BeginMappedWrites();
  void EndMappedWrites();
  // From BeginMappedReads on, a ReadBufferAtMapped within the file's size
  // at the begin copies its bytes out of a mapping of the file instead of a system
  // call each (see platform::BeginMappedReads); any other read goes as
  // ReadBufferAt.  Only while the caller holds what keeps every other cut
  // of the file out since the begin: under each new hold it begins anew.
  // False, reads going as ever, where that cannot be.
  bool BeginMappedReads();
  std::int32_t ReadBufferAtMapped(std::int64_t offset, void* buffer, std::int32_t count,
                                  bool allowPartial = false);

  // Moves the position (origin 0 start, 1 current, 2 end) and returns it; 0
  // without a file object.  A move the OS refuses raises its engine code.
  std::int64_t Seek(int origin, std::int64_t distance);
  // The size, keeping the position; 0 without a file object.
  std::int64_t GetFileSize();
  // Locks or unlocks an exact byte range; false without a file object.
  bool SetRegionLock(bool lock, std::int64_t offset, std::int64_t length);
  // Unlocks adjacent earlier locks that cover the range exactly, together;
  // false, with nothing unlocked, when they do not or without a file object.
  bool UnlockRegionRun(std::int64_t offset, std::int64_t length);
  // Each byte of the range locked as its own range, in one step: all or
  // none; false without a file object.
  bool LockRegionBytes(std::int64_t offset, std::int64_t length);
  // The one-byte locks at the offsets (each a one-byte range or a byte of
  // LockRegionBytes) unlocked together; false, with nothing unlocked, when
  // one of them is not held so or without a file object.
  bool UnlockBytes(const std::vector<std::int64_t>& offsets);
  bool FileExists();
  void BeginAccess();
  void EndAccess();

  bool InMemory = false;
  TAbstractFile* FileObject = nullptr;  // not owned
  // While set, WriteBuffer hands its bytes to the capture; a read, a cut, a
  // copy or a size of the file first settles what was captured, and a flush
  // is left to the capture, which makes its unit durable itself.  Not owned.
  TWriteCapture* WriteCapture = nullptr;
  std::string FileName;
  std::int32_t HandleId = 0;
  bool ExclusiveOpen = false;
  bool ReadOnlyOpen = false;
  bool ReadOnlyByAttribute = false;
  bool IsOpen = false;
  bool TemporaryFile = false;
  // The last Unpark took the share mode back and so looked at the file
  // afresh (false when other handles in use held it all along); left to the
  // owner to clear once that look is no longer current.
  bool Retaken = false;

 protected:
  [[noreturn]] void Raise(std::int32_t code) const;
  // Raises the absolute value of a negative registry result.
  void Check(std::int32_t result) const;
  static TFileList& Registry();

 private:
  std::int32_t ReadAt(std::int64_t offset, void* buffer, std::int32_t count, bool allowPartial, bool mapped);
};

}  // namespace korvax
