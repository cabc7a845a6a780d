/*
 * Keeps one list of disk and in-memory file objects, finds them by a key made from name and kind,
 * and creates, opens, parks, closes, renames, deletes and copies files through them. The
 * operations take ListLock, and helpers such as Find, Rekey and Evict rely on it being held. The
 * copies call CreateFile or OpenFile while holding it, so the lock must let its owner enter again.
 * An object sits in Files while its name can reach it, and moves to evicted_ when only parked
 * handles are left and someone else needs the name. It is freed from there once its last handle
 * closes.
 */
#include "engine/library/file_registry.h"

#include <zlib.h>

#include <atomic>
#include <cctype>
#include <cstring>

#include "engine/library/block_buffer.h"
#include "engine/library/compression.h"
#include "engine/library/file_os.h"
#include "engine/errors/engine_error.h"
#include "platform/codepage.h"
#include "platform/path.h"

namespace korvax {
namespace {

using Guard = platform::CriticalSectionGuard;

// Owns the process's list; null before InitializeFileRegistry and after FinalizeFileRegistry.
std::atomic<TFileList*> g_fileList{nullptr};

// Cuts bytes of 0x20 and below from both ends and keeps those inside. The cast to unsigned keeps
// bytes from 0x80 up from comparing as negative and being cut. A name of blanks alone gives an
// empty string.
std::string TrimBlanksAndControls(const std::string& s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end && static_cast<unsigned char>(s[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(s[end - 1]) <= 0x20) --end;
  return s.substr(begin, end - begin);
}

// Registry key form: trimmed, in UTF-8 (so that double-byte trail bytes are
// never taken for letters or separators) with "/" as the only separator.
std::string KeyForm(const std::string& name) {
  std::string utf8 = platform::CodePageToUtf8(TrimBlanksAndControls(name), platform::ProcessCodePage());
  for (char& c : utf8)
    if (c == '\\') c = '/';
  return utf8;
}

// The kind is read from the object's dynamic type, so the pointer must be null or point to a live
// object.
bool IsMemoryFile(const TAbstractFile* object) {
  return dynamic_cast<const TMemoryFile*>(object) != nullptr;
}

// The key a name is registered under for one kind of file: its key form
// with Unicode case folding, after a letter for the kind.  Two names have
// one key exactly when they match (FileNamesEqualIgnoringCase of their key
// forms).
std::string RegistryKey(const std::string& name, bool inMemory) {
  // A name of ASCII bytes (the usual one) folds to its trimmed, lowered form
  // with "/" for "\" without a conversion.
  std::size_t begin = 0, end = name.size();
  while (begin < end && static_cast<unsigned char>(name[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(name[end - 1]) <= 0x20) --end;
  // The letter lets a disk file and a memory file of the same name be registered side by side. The
  // disk name " Data\A.DAT " becomes "Ddata/a.dat": ten trimmed characters after the letter.
  std::string key(1 + end - begin, inMemory ? 'M' : 'D');
  bool ascii = true;
  const std::int32_t* lower = platform::LowerByteTable();
  for (std::size_t i = begin; i < end; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // One byte outside ASCII drops the partly filled key, since its meaning and case depend on the
    // code page and the whole name has to be converted.
    if (c >= 0x80) {
      ascii = false;
      break;
    }
    key[1 + i - begin] = c == '\\' ? '/' : static_cast<char>(lower[c]);
  }
  // Even a pure ASCII name takes the long way when the code page does not keep ASCII bytes as they
  // are.
  if (ascii && platform::CodePageKeepsAscii(platform::ProcessCodePage())) return key;
  return (inMemory ? "M" : "D") + platform::FoldFileNameCase(KeyForm(name));
}

// Closes a handle on its object when the scope ends (copies close their
// target or source this way, leaving it registered).
class HandleCloser {
 public:
  // Declared after the copy's Guard, so it is destroyed first and the handle closes while ListLock
  // is still held, on early returns and exceptions alike.
  HandleCloser(TAbstractFile* object, std::int32_t id) : object_(object), id_(id) {}
  ~HandleCloser() { object_->CloseHandle(id_); }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  TAbstractFile* object_;
  std::int32_t id_;
};

// Adds up the bytes copied and calls the callback when the percentage has risen by at least step
// since the last call. With a total of 262,144, chunks of 65,536 and a step of 30, the percentages
// are 25, 50, 75 and 100, and the calls come at 50 and 100: 75 is below 50 + 30. A step of 0
// reports every chunk.
class ProgressReporter {
 public:
  ProgressReporter(const FileCopyProgress& progress, std::uint16_t step, std::int64_t total)
      : progress_(progress), step_(step), total_(total) {}
  void Add(std::int64_t n) {
    if (!progress_) return;
    done_ += n;
    std::int32_t percent = 100;  // an empty or unmeasurable source counts as done
    if (total_ > 0) {
      const double p = static_cast<double>(done_) / static_cast<double>(total_) * 100.0;
      // Capped because a source that grew after it was measured would pass 100.
      percent = p >= 100.0 ? 100 : static_cast<std::int32_t>(p);
    }
    const auto low = static_cast<std::uint16_t>(percent & 0xFFFF);
    if (static_cast<std::int32_t>(low) >= static_cast<std::int32_t>(last_) + step_) {
      progress_(percent);
      last_ = low;
    }
  }

 private:
  // A reference, so the caller's callback must outlive the reporter.
  const FileCopyProgress& progress_;
  std::uint16_t step_;
  std::int64_t total_;
  std::int64_t done_ = 0;
  std::uint16_t last_ = 0;
};

// Size of the source through handle id, leaving it at position 0; -1 when the
// object cannot seek.
std::int64_t SizeAndRewind(TAbstractFile* object, std::int32_t id) {
  // Seeking to the end yields the size. The second seek matters as much, since the copy loops read
  // from wherever the handle stands.
  const std::int64_t total = object->Seek(id, 2, 0);
  if (total < 0 || object->Seek(id, 0, 0) < 0) return -1;
  return total;
}

// Compressed copies: each chunk is a 4-byte little-endian length followed by
// that many bytes of one zlib stream inflating to at most 64 KB.
const std::int32_t kMaxFrameLength = static_cast<std::int32_t>(compressBound(kFileCopyChunk));

// A short write counts as a failure, just as -1 does. Never pass a count of 0: Write takes that as
// a request to cut the file at the position.
bool WriteAll(TAbstractFile* target, std::int32_t id, const void* data, std::int32_t count) {
  return target->Write(id, data, count) == count;
}

// Copies from the source's position to the target's until a read comes back short. I/O failures
// return negated codes and leave in the target what was already written.
std::int32_t CopyChunks(TAbstractFile* source, std::int32_t sourceId, TAbstractFile* target,
                        std::int32_t targetId, bool compress, ProgressReporter& reporter) {
  std::vector<std::uint8_t> buffer(kFileCopyChunk);
  for (;;) {
    const std::int32_t n = source->Read(sourceId, buffer.data(), kFileCopyChunk);
    if (n < 0) return -KORVAX_READERR;
    if (n > 0) {
      if (compress) {
        OwnedBlock packed;
        std::int32_t packedSize = 0;
        CompressBuffer(buffer.data(), n, packed.Get(), packedSize);
        // The length goes out low byte first whatever the machine's byte order: 1000 (0x3E8) is
        // written as E8 03 00 00.
        const std::uint8_t header[4] = {
            static_cast<std::uint8_t>(packedSize), static_cast<std::uint8_t>(packedSize >> 8),
            static_cast<std::uint8_t>(packedSize >> 16),
            static_cast<std::uint8_t>(packedSize >> 24)};
        if (!WriteAll(target, targetId, header, 4) ||
            !WriteAll(target, targetId, packed.Get(), packedSize))
          return -KORVAX_WRITEERR;
      } else if (!WriteAll(target, targetId, buffer.data(), n)) {
        return -KORVAX_WRITEERR;
      }
      reporter.Add(n);
    }
    // A read below the chunk size means the end. A source of exactly 131,072 bytes takes three
    // reads, 65,536 twice and then 0, and the last one writes nothing.
    if (n < kFileCopyChunk) return 0;
  }
}

// Reverses the compressed form of CopyChunks, one frame at a time. Failed reads and writes return
// negated codes, while malformed frames go to RaiseEngineError with the source's name.
std::int32_t InflateChunks(TAbstractFile* source, std::int32_t sourceId, TAbstractFile* target,
                           std::int32_t targetId, const std::string& sourceName,
                           ProgressReporter& reporter) {
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(kMaxFrameLength));
  for (;;) {
    std::uint8_t header[4];
    const std::int32_t got = source->Read(sourceId, header, 4);
    if (got < 0) return -KORVAX_READERR;
    // Ending exactly between two frames is the normal end; one to three header bytes mean a frame
    // was cut off.
    if (got == 0) return 0;
    if (got != 4) RaiseEngineError(KORVAX_UNCOMPRESS, {}, {}, {}, sourceName);
    const std::uint32_t length = static_cast<std::uint32_t>(header[0]) |
                                 (static_cast<std::uint32_t>(header[1]) << 8) |
                                 (static_cast<std::uint32_t>(header[2]) << 16) |
                                 (static_cast<std::uint32_t>(header[3]) << 24);
    // Tested before the read, because frame holds only kMaxFrameLength bytes. The unsigned type
    // makes a length with its top bit set too large rather than negative.
    if (length == 0 || length > static_cast<std::uint32_t>(kMaxFrameLength))
      RaiseEngineError(KORVAX_UNCOMPRESS, {}, {}, {}, sourceName);
    const auto len = static_cast<std::int32_t>(length);
    const std::int32_t n = source->Read(sourceId, frame.data(), len);
    if (n < 0) return -KORVAX_READERR;
    if (n != len) RaiseEngineError(KORVAX_UNCOMPRESS, {}, {}, {}, sourceName);
    OwnedBlock plain;
    std::int32_t plainSize = 0;
    DecompressBuffer(frame.data(), len, plain.Get(), plainSize, kFileCopyChunk);
    // An empty result is skipped, since a write of 0 bytes would cut the target.
    if (plainSize > 0 && !WriteAll(target, targetId, plain.Get(), plainSize))
      return -KORVAX_WRITEERR;
    // The total is the size of the compressed source, so its 4 header bytes count along with the
    // packed data.
    reporter.Add(4 + static_cast<std::int64_t>(len));
  }
}

}  // namespace

// Both sides are keyed as disk names, so the kind letter cancels out and only case, separators and
// outer blanks are ignored.
bool RegistryNamesMatch(const std::string& a, const std::string& b) {
  return RegistryKey(a, false) == RegistryKey(b, false);
}

// byKey_ holds plain pointers to objects that the lists own, so it is emptied first. Objects go
// even if handles are open; pointers to them must not be used afterwards.
TFileList::~TFileList() {
  Guard guard(ListLock);
  byKey_.clear();
  Files.clear();
  evicted_.clear();
}

// Find and Rekey call this before using byKey_, so that keys built under different code pages are
// never compared.
void TFileList::SyncKeys() {
  const int codePage = platform::ProcessCodePage();
  if (codePage == keyCodePage_) return;
  // The bytes of the names mean other characters now: the keys are made
  // afresh, the first registered object of a key keeping it.
  keyCodePage_ = codePage;
  byKey_.clear();
  for (const auto& f : Files) byKey_.emplace(RegistryKey(f->FileName, IsMemoryFile(f.get())), f.get());
}

// Returns an object that is closed or has a handle in use, and null for one with parked handles
// only. With evict set, that parked object also gives up the name, so the caller can register a
// new one. Pure queries pass false and leave it alone.
TAbstractFile* TFileList::Find(const std::string& name, bool inMemory, bool evict) {
  SyncKeys();
  const auto found = byKey_.find(RegistryKey(name, inMemory));
  if (found == byKey_.end()) return nullptr;
  TAbstractFile* f = found->second;
  if (f->OpenCount > 0 && f->ActiveCount() == 0) {
    // Parked handles only: the file is closed for everyone else.
    if (evict) Evict(f);
    return nullptr;
  }
  return f;
}

// FileName must be set beforehand, as the key is made from it. The returned pointer survives
// growth of Files, which moves the owning pointers and not the objects.
TAbstractFile* TFileList::Register(std::unique_ptr<TAbstractFile> object) {
  TAbstractFile* file = object.get();
  Files.push_back(std::move(object));
  Rekey(file);
  return file;
}

// The old entry is found by object, not by name, because after a rename the old name is no longer
// known. If another object already has the key, emplace leaves that one in place, so callers look
// the name up first.
void TFileList::Rekey(TAbstractFile* object) {
  SyncKeys();
  Unkey(object);
  byKey_.emplace(RegistryKey(object->FileName, IsMemoryFile(object)), object);
}

void TFileList::Unkey(const TAbstractFile* object) {
  std::erase_if(byKey_, [object](const auto& entry) { return entry.second == object; });
}

// Destroys the object, whichever list owns it; the pointer is dead afterwards. The return must
// follow the erase, which invalidates the iterator.
void TFileList::Remove(TAbstractFile* object) {
  Unkey(object);
  for (auto* list : {&Files, &evicted_}) {
    for (auto it = list->begin(); it != list->end(); ++it) {
      if (it->get() == object) {
        list->erase(it);
        return;
      }
    }
  }
}

// Compares addresses without following the pointer, so an owner may ask about an object that has
// since been freed. Evicted objects give false.
bool TFileList::Registered(const TAbstractFile* object) const {
  for (const auto& f : Files)
    if (f.get() == object) return true;
  return false;
}

// Frees the name but keeps the object alive, because owners of parked handles still point to it
// and must be able to call CloseFile on it.
void TFileList::Evict(TAbstractFile* object) {
  for (auto it = Files.begin(); it != Files.end(); ++it) {
    if (it->get() != object) continue;
    Unkey(object);
    object->Detach();
    evicted_.push_back(std::move(*it));
    Files.erase(it);
    return;
  }
}

// The handle is marked before the count is tested, so that parking the last one in use brings
// ActiveCount to 0. With two in use, the first call leaves 1 and keeps the share mode, and the
// second gives it up. If that fails the mark is undone, and the handle stays in use.
bool TFileList::ParkHandle(TAbstractFile* object, std::int32_t id, bool* changedRecently) {
  Guard guard(ListLock);
  if (changedRecently) *changedRecently = false;
  if (!Registered(object) || !object->CanReleaseShare()) return false;
  if (!object->SetHandleParked(id, true)) return false;
  if (object->ActiveCount() == 0 && !object->ReleaseShare(changedRecently)) {
    object->SetHandleParked(id, false);
    return false;
  }
  return true;
}

// False for an object no longer registered tells the owner that its handle is stale and has only
// to be closed. The share mode is retaken before the mark is cleared, while ActiveCount still
// shows that nobody holds it.
bool TFileList::UnparkHandle(TAbstractFile* object, std::int32_t id, bool* retaken) {
  Guard guard(ListLock);
  if (retaken) *retaken = false;
  if (!Registered(object)) return false;
  if (object->ActiveCount() == 0) {
    if (!object->RetakeShare()) {
      // Changed, replaced, gone or held exclusively: stale for every owner.
      Evict(object);
      return false;
    }
    if (retaken) *retaken = true;
  }
  // With other handles in use the share mode was held all along.
  return object->SetHandleParked(id, false);
}

std::int32_t TFileList::CreateFile(const std::string& name, bool inMemory, bool temporary,
                                   TAbstractFile*& object) {
  Guard guard(ListLock);
  TAbstractFile* file = Find(name, inMemory);
  if (file != nullptr) {
    // Find has already put aside files with parked handles only, so an open count here means a
    // handle in use.
    if (file->OpenCount > 0) return -KORVAX_OSEACCES;
  } else {
    std::unique_ptr<TAbstractFile> created;
    if (inMemory)
      created = std::make_unique<TMemoryFile>();
    else
      created = std::make_unique<TPhysicalFile>();
    created->FileName = name;
    file = Register(std::move(created));
  }
  file->ExclusiveOpen = true;
  file->TemporaryFile = temporary;
  // Set before CreateNew, so the caller must go by the result and not by a non-null object.
  object = file;
  return file->CreateNew();
}

std::int32_t TFileList::OpenFile(const std::string& name, bool inMemory, bool exclusive,
                                 bool temporary, TAbstractFile*& object, bool& readOnly,
                                 bool& readOnlyByAttribute) {
  Guard guard(ListLock);
  TAbstractFile* file = Find(name, inMemory);
  const bool registered = file != nullptr;
  if (registered) {
    if (file->OpenCount > 0) {
      // A second open succeeds only if both the first and this one are shared. The first opener's
      // modes stand until the file is closed, and the next opener then sets them anew.
      if (file->ExclusiveOpen || exclusive) return -KORVAX_OSEACCES;
    } else {
      file->ExclusiveOpen = exclusive;
      file->TemporaryFile = temporary;
    }
  } else {
    if (inMemory) return -KORVAX_OSENOENT;  // an open never creates a memory file
    auto created = std::make_unique<TPhysicalFile>();
    created->FileName = name;
    created->ExclusiveOpen = exclusive;
    created->TemporaryFile = temporary;
    file = Register(std::move(created));
  }
  object = file;
  const std::int32_t result = file->Open();
  readOnly = file->ReadOnlyOpen;
  readOnlyByAttribute = file->ReadOnlyByAttribute;
  // A disk file whose first open failed (missing, or held exclusively
  // elsewhere) is not registered: the name would count as existing.
  if (result < 0 && !registered) {
    // Cleared before Remove frees the object, so the caller is not left with a dangling pointer.
    object = nullptr;
    Remove(file);
  }
  return result;
}

std::int32_t TFileList::CloseFile(TAbstractFile* object, bool inMemory, std::int32_t id) {
  Guard guard(ListLock);
  bool registered = false, evicted = false;
  // The address is matched first, because IsMemoryFile follows the pointer and would fail on a
  // freed object.
  for (const auto& f : Files)
    if (f.get() == object && IsMemoryFile(object) == inMemory) registered = true;
  for (const auto& f : evicted_)
    if (f.get() == object) evicted = true;
  if (!(registered || evicted) || object->OpenCount == 0) return -KORVAX_OSENOENT;
  object->CloseHandle(id);
  if (object->OpenCount > 0) {
    // The last handle in use gone, parked ones left: the share mode goes
    // too, or, where it cannot, the parked handles with the object.
    if (registered && object->ActiveCount() == 0 && !object->ReleaseShare()) Evict(object);
    return 0;
  }
  // A memory file that is not temporary stays registered with its bytes after the last close, so
  // that it can be opened again. Disk objects are rebuilt on the next open.
  if (evicted || !inMemory || object->TemporaryFile) Remove(object);  // frees it (and its contents)
  return 0;
}

std::int32_t TFileList::RenameFile(const std::string& name, bool inMemory,
                                   const std::string& newName) {
  Guard guard(ListLock);
  TAbstractFile* file = Find(name, inMemory);
  // The new name must not belong to another registered file: two objects
  // under one name would let both be opened "exclusively".
  const TAbstractFile* taken = Find(newName, inMemory);
  // A new name that leads to the same object is allowed, so changing only the case of a name
  // passes.
  if (taken != nullptr && taken != file) return -KORVAX_OSEACCES;
  if (file != nullptr) {
    if (file->OpenCount > 0) return -KORVAX_OSEACCES;
    const std::int32_t result = file->Rename(newName);
    Rekey(file);  // under the new name when the rename took place
    return result;
  }
  if (inMemory) return -KORVAX_OSENOENT;
  // With no registered object, a local one carries out the rename and never enters the list.
  TPhysicalFile transient;
  transient.FileName = name;
  return transient.Rename(newName);
}

std::int32_t TFileList::DeleteFile(const std::string& name, bool inMemory) {
  Guard guard(ListLock);
  TAbstractFile* file = Find(name, inMemory);
  if (file != nullptr) {
    if (file->OpenCount > 0) return -KORVAX_OSEACCES;
    // The result is kept first because Remove frees the object, which leaves the registry whatever
    // Delete returned.
    const std::int32_t result = file->Delete();
    Remove(file);
    return result;
  }
  if (inMemory) return -KORVAX_OSENOENT;
  TPhysicalFile transient;
  transient.FileName = name;
  return transient.Delete();
}

bool TFileList::IsRegistered(const std::string& name, bool inMemory) {
  Guard guard(ListLock);
  return Find(name, inMemory, false) != nullptr;
}

bool TFileList::FileExists(const std::string& name, bool inMemory) {
  Guard guard(ListLock);
  // A disk file with parked handles only is not found here and is then judged by the disk.
  if (Find(name, inMemory, false) != nullptr) return true;
  return !inMemory && FileExistsOnDisk(name);
}

// Holds ListLock for the whole copy, so other threads' registry calls wait and the progress
// callback runs under the lock. The target must not be open. The caller's handle is rewound and
// does not get its old position back.
std::int32_t TFileList::CopyToFile(TAbstractFile* object, std::int32_t id, bool targetInMemory,
                                   const std::string& targetName, bool compress,
                                   const FileCopyProgress& progress, std::uint16_t step) {
  Guard guard(ListLock);
  TAbstractFile* target = nullptr;
  const std::int32_t targetId = CreateFile(targetName, targetInMemory, false, target);
  if (targetId < 0) return targetId;
  HandleCloser closeTarget(target, targetId);
  const std::int64_t total = SizeAndRewind(object, id);
  if (total < 0) return -KORVAX_READERR;
  ProgressReporter reporter(progress, step, total);
  return CopyChunks(object, id, target, targetId, compress, reporter);
}

// The source is opened exclusively, so one with a handle in use is refused. The data goes in at
// the current position of the caller's handle, which is neither rewound nor cut here. Setting
// compress means that the source holds compressed frames to be inflated.
std::int32_t TFileList::CopyFromFile(TAbstractFile* object, std::int32_t id, bool sourceInMemory,
                                     const std::string& sourceName, bool compress,
                                     const FileCopyProgress& progress, std::uint16_t step) {
  Guard guard(ListLock);
  TAbstractFile* source = nullptr;
  bool readOnly = false, readOnlyByAttribute = false;
  const std::int32_t sourceId =
      OpenFile(sourceName, sourceInMemory, true, false, source, readOnly, readOnlyByAttribute);
  if (sourceId < 0) return sourceId;
  HandleCloser closeSource(source, sourceId);
  const std::int64_t total = SizeAndRewind(source, sourceId);
  if (total < 0) return -KORVAX_READERR;
  ProgressReporter reporter(progress, step, total);
  if (compress) return InflateChunks(source, sourceId, object, id, sourceName, reporter);
  return CopyChunks(source, sourceId, object, id, false, reporter);
}

// Callers may race: one list is installed, and a later or losing caller deletes its own.
void InitializeFileRegistry() {
  TFileList* expected = nullptr;
  auto* fresh = new TFileList();
  if (!g_fileList.compare_exchange_strong(expected, fresh)) delete fresh;
}

// The exchange hands the pointer to one caller only, so a repeated call deletes null and does
// nothing. No thread may still be using the list.
void FinalizeFileRegistry() { delete g_fileList.exchange(nullptr); }

TFileList* FileList() { return g_fileList.load(); }

bool FileExistsInList(const std::string& name, bool inMemory) {
  TFileList* list = FileList();
  return list && list->FileExists(name, inMemory);
}

}  // namespace korvax
