// The process-wide file registry.
//
// One registry (TFileList) keeps one shared file object per name and kind
// (memory or disk); engine handles open the object and get handle ids on it.
// Names match without regard to case, to leading and trailing blanks and
// control characters, and to the choice of "\" or "/".  Every operation runs
// wholly under the registry's re-entrant ListLock; the lock order is ListLock
// before any file object's ObjectLock.
//
// Results are a handle id (1 or more) or 0 on success, or a negated engine
// code: -11010 no such memory file or object, -11013 the file has handles
// (or an exclusive conflict), or the negated code of an OS error.
//
// A handle may be parked by an owner that keeps it for a later use (a table
// a directory closed and may soon open again): while a disk file has parked
// handles only, its share mode is given up, so other processes see it
// closed, and every operation of the registry on its name sees it closed
// too: the object is dropped from the registry first (its OS file closed),
// and the parked handles' owners find that when they want them back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/library/file_objects.h"
#include "platform/sync.h"

namespace korvax {

// Copy progress: the percentage done.
using FileCopyProgress = std::function<void(std::int32_t percent)>;

// Bytes moved per copy step.
inline constexpr std::int32_t kFileCopyChunk = 65536;

class TFileList {
 public:
  TFileList() = default;
  // Frees every registered object (memory files lose their contents).
  ~TFileList();
  TFileList(const TFileList&) = delete;
  TFileList& operator=(const TFileList&) = delete;

  // Creates (or empties) the file exclusively: the new handle id; -11013 when
  // the name has handles.  An object whose create failed stays registered.
  std::int32_t CreateFile(const std::string& name, bool inMemory, bool temporary,
                          TAbstractFile*& object);
  // Opens the file: the new handle id; -11010 for a memory file never created;
  // -11013 when it is held exclusively or exclusive is asked while it has
  // handles.  readOnly / readOnlyByAttribute receive the object's flags
  // whenever its open was tried.
  std::int32_t OpenFile(const std::string& name, bool inMemory, bool exclusive, bool temporary,
                        TAbstractFile*& object, bool& readOnly, bool& readOnlyByAttribute);
  // Closes a handle of a registered object (found by identity): 0, or -11010.
  // The last close frees a disk object and a temporary memory object; a
  // non-temporary memory object stays with its contents.
  std::int32_t CloseFile(TAbstractFile* object, bool inMemory, std::int32_t id);
  // Gives the file a new name: -11013 when it has handles or another
  // registered file already has the new name.
  std::int32_t RenameFile(const std::string& name, bool inMemory, const std::string& newName);
  // Deletes the file (and its registration): -11013 when it has handles.
  std::int32_t DeleteFile(const std::string& name, bool inMemory);
  // Parks an open handle of a registered shared disk file (see above):
  // false, with the handle in use as before, when the file cannot give up
  // its share mode (exclusive, temporary, memory) or the platform refuses.
  // With changedRecently, a file changed too recently for its times to show
  // a later change is parked all the same and *changedRecently set (see
  // platform::ReleaseShareLock): its owner checks it at the unpark.
  bool ParkHandle(TAbstractFile* object, std::int32_t id, bool* changedRecently = nullptr);
  // Takes a parked handle back into use: true when the object is still
  // registered and, where the share mode had been given up, the platform
  // took it again on the same unchanged file.  False otherwise; the owner
  // then closes the handle (CloseFile) and opens the name afresh.
  // retaken tells whether the share mode was taken again now (the file
  // checked unchanged by a fresh look at its name) rather than held all
  // along by other handles in use.
  bool UnparkHandle(TAbstractFile* object, std::int32_t id, bool* retaken = nullptr);
  bool FileExists(const std::string& name, bool inMemory);
  // Whether a file object of that name is registered (the disk not asked).
  bool IsRegistered(const std::string& name, bool inMemory);

  // Copies the whole of object (read through handle id from position 0) into
  // a newly created target, 64 KB at a time.  The target handle is closed
  // afterwards; the target stays registered (a memory target keeps its
  // contents).  With compress each chunk is written as a 4-byte little-endian
  // length followed by its zlib stream; CopyFromFile with compress reads that
  // form back.  Result 0, the negative result of the create, -9217 when a read
  // fails or -9218 when a write fails.  Progress gets the percentage whenever
  // it has risen by at least step since the last report.  A compression
  // failure raises 15001.
  std::int32_t CopyToFile(TAbstractFile* object, std::int32_t id, bool targetInMemory,
                          const std::string& targetName, bool compress,
                          const FileCopyProgress& progress, std::uint16_t step);
  // The copy the other way: the source is opened exclusively, read from 0 and
  // written into object through id; its handle is closed afterwards.  With
  // compress the source must hold the framed form above; damaged frames raise
  // 15002.  Result 0, the negative result of the open, -9217 or -9218.
  std::int32_t CopyFromFile(TAbstractFile* object, std::int32_t id, bool sourceInMemory,
                            const std::string& sourceName, bool compress,
                            const FileCopyProgress& progress, std::uint16_t step);

  void EnterLock() { ListLock.Enter(); }
  void LeaveLock() { ListLock.Leave(); }

  platform::CriticalSection ListLock;
  std::vector<std::unique_ptr<TAbstractFile>> Files;

 private:
  // The registered object of that kind and name, null if none.  An object
  // with parked handles only counts as none: evict drops it from the
  // registry (Evict), else it is merely passed over.
  TAbstractFile* Find(const std::string& name, bool inMemory, bool evict = true);
  // Adds an object (its name set) to Files and to the keys.
  TAbstractFile* Register(std::unique_ptr<TAbstractFile> object);
  // Files the object under the key of its current name (after a rename).
  void Rekey(TAbstractFile* object);
  void Unkey(const TAbstractFile* object);
  // Makes the keys afresh when the process code page has changed.
  void SyncKeys();
  void Remove(TAbstractFile* object);
  bool Registered(const TAbstractFile* object) const;
  // Closes the OS file of an object with parked handles only and keeps the
  // object apart until its owners close those handles.
  void Evict(TAbstractFile* object);

  std::vector<std::unique_ptr<TAbstractFile>> evicted_;
  // Every object of Files by the folded key of its kind and name, made once
  // when it is registered or renamed (in the code page of keyCodePage_;
  // a change of the process code page makes them afresh).
  std::unordered_map<std::string, TAbstractFile*> byKey_;
  int keyCodePage_ = 0;
};

// Creates the one registry (at the engine library's start) / frees it and
// every object in it (at its stop).  Initialising twice keeps the first.
void InitializeFileRegistry();
void FinalizeFileRegistry();
// The registry between those calls, else null.
TFileList* FileList();
// FileExists on the registry; false when there is none.
bool FileExistsInList(const std::string& name, bool inMemory);

// The registry's name comparison (exposed for the tests of its rules).
bool RegistryNamesMatch(const std::string& a, const std::string& b);

}  // namespace korvax
