// TDataFile: the handler of a table's data file (".DAT").
//
// File layout (integers little-endian):
//
//   0                                127 bytes      data header (TDataHeader)
//   127                              count x 768    field definitions
//   127 + count x 768 + (n-1) x size record size    slot of record number n
//
// Data header:
//
//   off size field               meaning
//     0   4  ChangeCounter       + 1 at every header write; 0 after emptying
//     4   4  BlobBlockSize       block size of the blob file, 0 meaning 512
//     8   1  Version             5
//     9   4  DeletedHead         first deleted slot, 0 when none
//    13   4  NextRecordNumber    slots + 1
//    17   4  LastRecordId        last record id given out
//    21   2  RecordSize
//    23   2  FieldCount          at most 1,024
//    25   2  BlobFieldCount      at most 128; non-zero: there is a blob file
//    27   8  WriteDate           double: local date-time (days since
//                                1899-12-30) minus 693,594.0
//    35  51  Description         short string of 50
//    86   1  Encrypted           non-zero: the table is encrypted
//    87  16  Password            short string of 15, empty when not encrypted
//   103   2  LanguageId
//   105   2  SortId
//   107   2  UserMajorVersion
//   109   2  UserMinorVersion
//   111   1  HeaderChanged       the in-memory flag as it was at the write
//   112   4  LastBlobId          last blob id given out
//   116   8  EngineVersion       signed 31200, written at every header write
//   124   3  reserved            zero
//
// On an encrypted table the definitions block (one run) and every record
// image (one run per record) pass the table scrambler with the table seed
// pair; in the header only the characters of the description and of the
// password are scrambled, with the header seed pair.  This is obfuscation of
// the stored bytes, not encryption.
//
// Records are cached (TRecord, sorted by number, recently-used chain, pins,
// dirty flags, a pool of 64 spare objects); dirty records are written in runs
// of consecutive slots.  A read-ahead block of a table that fits the cache is
// cached whole from its second read on; the block of the last read-ahead
// that was not stays as the read
// window: its records are not put into the cache one by one, a read with
// read-ahead gets a copy of its image, any other read caches it from there;
// writes of its slots are copied into it, and it goes with the cache.  Lock bytes lie beyond any data: record n at
// 4,294,967,294 - n, the table at 4,294,967,295.
//
// Every value read from disk is checked before it is used; a damaged file
// gives an engine error (8961 header, 8962 records), never a crash.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/library/block_buffer.h"
#include "engine/library/file_handler.h"
#include "engine/table/files/data_file_cache.h"
#include "engine/table/files/data_file_owner.h"
#include "engine/errors/engine_error.h"
#include "engine/table/files/field_defs.h"
#include "engine/table/files/reply_source.h"

namespace korvax {

class TDataFile;

#pragma pack(push, 1)
struct TDataHeader {
  std::uint32_t ChangeCounter;
  std::uint32_t BlobBlockSize;
  std::uint8_t Version;
  std::uint32_t DeletedHead;
  std::uint32_t NextRecordNumber;
  std::uint32_t LastRecordId;
  std::uint16_t RecordSize;
  std::uint16_t FieldCount;
  std::uint16_t BlobFieldCount;
  double WriteDate;
  ShortString<50> Description;
  std::uint8_t Encrypted;
  ShortString<15> Password;
  std::uint16_t LanguageId;
  std::uint16_t SortId;
  std::uint16_t UserMajorVersion;
  std::uint16_t UserMinorVersion;
  std::uint8_t HeaderChanged;
  std::uint32_t LastBlobId;
  std::int64_t EngineVersion;
  std::uint8_t Reserved[3];
};
#pragma pack(pop)

static_assert(sizeof(TDataHeader) == 127);

inline constexpr std::int32_t kDataHeaderSize = 127;
inline constexpr std::uint8_t kTableFileVersion = 5;
inline constexpr std::int64_t kEngineFileVersion = 31200;
// Subtracted from the local date-time when the write date is stored.
inline constexpr double kWriteDateDelta = 693594.0;
inline constexpr std::int32_t kDefaultBlobBlockSize = 512;
inline constexpr std::int32_t kMaxRecordNumber = 200000000;
inline constexpr std::int64_t kMaxTableFileBytes = 4000000000LL;
// Record and blob ids are given out up to this value and then refused.
inline constexpr std::uint32_t kMaxRecordId = 2147483647u;
inline constexpr std::int32_t kRecordReadBytes = 8192;
inline constexpr std::int32_t kRecordCacheGrowth = 64;
inline constexpr std::size_t kRecordPoolLimit = 64;
inline constexpr std::int64_t kTableLockOffset = 4294967295LL;
inline constexpr std::int64_t kRecordLockBase = 4294967294LL;
inline constexpr std::int64_t kAllRecordLocksOffset = 4094967293LL;
inline constexpr std::int64_t kAllRecordLocksLength = 200000001LL;

// Read directions of TDataFile::GetRecord.
inline constexpr std::uint8_t kReadForward = 1;
inline constexpr std::uint8_t kReadBackward = 2;

// One cached record image.
class TRecord {
 public:
  explicit TRecord(TDataFile* owner);
  // The image lives in storage (storageBytes, owned by the caller and
  // outliving the record) while the record size fits it, on the heap after.
  TRecord(TDataFile* owner, std::uint8_t* storage, std::int32_t storageBytes);
  TRecord(const TRecord&) = delete;
  TRecord& operator=(const TRecord&) = delete;

  // Zero-fills the image (record size bytes), stamps a new record id when
  // asked, sets RecordLink to the record's number and clears dirty.
  void InitBuffer(bool stampId);
  // Takes an image read from the file (unscrambled in place first when the
  // table is encrypted); a live record gets its number into RecordLink.
  void ReadFromBuffer(std::uint8_t* image);
  // The same for an image that is already plain (unscrambled).
  void LoadPlainImage(const std::uint8_t* image);
  // Copies the image into target (scrambled there when encrypted); clears
  // dirty.
  void WriteToBuffer(std::uint8_t* target);
  bool IsDeleted() const;
  void SetDeleted(std::uint8_t status);
  // RecordLink of a deleted slot, 0 for a live one.
  std::uint32_t GetNextFree() const;
  void SetNextFree(std::uint32_t next);
  std::uint32_t GetRecordId() const;
  void SetRecordId(std::uint32_t id);
  // A live record also gets the number into RecordLink; not dirty.
  void SetRecordNumber(std::int32_t number);
  // Copies everything after the 9-byte record header from image (record size
  // bytes) and marks the record dirty.
  void SetFieldData(const std::uint8_t* image);
  bool EqualsBuffer(const std::uint8_t* image) const;
  // Owner, dirty flag, number and the image up to the smaller size.
  void Assign(const TRecord& other);
  void AddRef() { ++UseCount; }
  void Release() {
    if (UseCount > 0) --UseCount;
  }
  void SetSize(std::uint16_t size);
  void SetWorkSize(std::uint16_t size);

  std::uint8_t* Data() { return data_; }
  const std::uint8_t* Data() const { return data_; }
  // The size of the storage the record was made with (0 when none).
  std::int32_t StorageBytes() const { return storageBytes_; }
  std::uint16_t Size() const { return size_; }
  std::uint8_t* WorkData() { return work_.Data(); }
  std::uint16_t WorkSize() const { return workSize_; }
  TDataFile* Owner() const { return owner_; }

  // Cache bookkeeping (see TItemCache).  Whoever takes a slot from the cache
  // fills the image (InitBuffer or a read), so reuse only clears the flag.
  void ResetForReuse() { Dirty = 0; }

  std::uint8_t Dirty = 0;
  std::uint16_t UseCount = 0;
  std::int32_t Number = 0;
  TRecord* Older = nullptr;
  TRecord* Newer = nullptr;
  std::size_t WatchSlot = 0;  // kept by the record cache
  std::int32_t RunIndex = 0;

 private:
  TDataFile* owner_;
  std::uint8_t* storage_ = nullptr;
  std::int32_t storageBytes_ = 0;
  BlockBuffer heap_;  // the image once it outgrew the storage
  std::uint8_t* data_ = nullptr;
  std::int32_t capacity_ = 0;
  std::uint16_t size_ = 0;
  BlockBuffer work_;
  std::uint16_t workSize_ = 0;
};

// The record objects of one data file with their images, carved out of large
// blocks, so that filling the cache allocates nothing per record.  A deleted
// record's place serves the next record of the same image size; the blocks
// go with the slab (to TSpareMemory, for the next slab of the process), which
// must outlive every record it made.  Under AddressSanitizer every record
// gets a heap block of its own, so that a use after delete is still caught.
class TRecordSlab {
 public:
  static constexpr bool kPoolsBlocks = TSpareMemory::kEnabled;
  // A block holds this many bytes, or 16 places when they need more.
  static constexpr std::size_t kBlockBytes = 64 * 1024;

  TRecordSlab() = default;
  ~TRecordSlab();
  TRecordSlab(const TRecordSlab&) = delete;
  TRecordSlab& operator=(const TRecordSlab&) = delete;

  // A record of owner sized for recordSize bytes.
  TRecord* New(TDataFile* owner, std::uint16_t recordSize);
  // Destroys a record New made.
  void Delete(TRecord* record);
  // How many blocks of kBlockBytes TSpareMemory keeps now.
  static std::size_t PooledBlockCount();
  // How many blocks this slab holds.
  std::size_t BlockCount() const { return blocks_.size(); }

 private:
  struct Block {
    std::byte* Data;
    std::size_t Bytes;
  };
  std::vector<Block> blocks_;
  std::vector<std::byte*> free_;  // places of imageBytes_
  std::byte* next_ = nullptr;     // unused rest of the last block
  std::byte* end_ = nullptr;
  std::int32_t imageBytes_ = 0;
  std::size_t placeBytes_ = 0;
};

// What a new table's header is made of (TDataFile::InitHeader).
struct TDataFileCreateInfo {
  std::uint16_t LanguageId = 0;
  std::uint16_t SortId = 0;
  std::uint32_t BlobBlockSize = 0;
  std::string Description;
  std::string Password;
  bool Encrypted = false;
  std::uint16_t UserMajorVersion = 0;
  std::uint16_t UserMinorVersion = 0;
};

class TDataFile : public TFileHandler {
 public:
  // owner is not owned and must outlive the handler.
  explicit TDataFile(TTableFileOwner* owner);
  ~TDataFile() override;

  // ---- Lifecycle ------------------------------------------------------
  // Nothing when open.  Opens the handle, reads the header (9217 when short)
  // and the definitions; more than 1,024 fields is 8961.  Any failure closes
  // the file again.
  void Open() override;
  // Frees the definitions, drops the cache without writing, closes the handle.
  void Close() override;
  // Prepares the header of a new table from defs (already laid out):
  // 9498 for a 129th blob field, 9477 for a record above 65,535 bytes.  The
  // file itself is made by TFileHandler::CreateFile; header and definitions
  // reach it at the first write-back.
  void InitHeader(const TDataFileCreateInfo& info, const TFieldDefinition* defs, int fieldCount);
  // 12035 for a version other than 5, 15878 for a language that is not
  // installed, 8961 for definitions, record size, file length, record count
  // or deleted head that do not agree.
  // checkLanguage false leaves out the 15878 check.  With sizeKnown the
  // file length is the one the handle's last look at the file found
  // (TFileHandler::KnownFileSize) where there is one: for a caller that
  // knows the file is unchanged since.
  void CheckHeader(bool checkLanguage = true, bool sizeKnown = false);
  void CheckVersion();

  // ---- Header and definitions -----------------------------------------
  void ReadHeader();
  // True (and the image replaced) when the stored change counter differs.
  bool HeaderChanged();
  bool WriteHeader(bool force);
  // The header as a forced WriteHeader would write it, into image, counted
  // as written (the caller writes image at offset 0).
  void WrittenHeaderImage(std::vector<std::uint8_t>& image);
  void MarkHeaderChanged();
  void GetHeader(void* buffer) const;
  const TDataHeader& Header() const { return header_; }
  bool HeaderChangedFlag() const { return header_.HeaderChanged != 0; }
  void ReadFieldDefs();
  bool WriteFieldDefs();
  // 1-based position; false when out of range.
  bool GetFieldDef(int position, TFieldDefinition& out) const;
  bool FindFieldDefByNumber(int number, TFieldDefinition& out) const;
  // The first definition of that field number in place, or null.
  const TFieldDefinition* FieldDefByNumber(int number) const;
  bool FindFieldDefByName(std::string_view name, TFieldDefinition& out) const;
  int IndexOfFieldName(std::string_view name) const;
  // Overwrites the descriptive parts of the stored definition (number, name,
  // sub-type, description, required, minimum, maximum, default).
  void UpdateFieldDef(int position, const TFieldDefinition& def);
  const TFieldDefinition* FieldDefs() const { return defs_.data(); }
  std::size_t FieldDefCount() const { return defs_.size(); }

  std::uint16_t GetFieldCount() const { return header_.FieldCount; }
  std::uint16_t GetBlobFieldCount() const { return header_.BlobFieldCount; }
  std::uint16_t GetRecordSize() const { return header_.RecordSize; }
  std::uint32_t GetLastRecordId() const { return header_.LastRecordId; }
  std::uint32_t GetLastBlobId() const { return header_.LastBlobId; }
  std::uint32_t GetBlobBlockSize() const;
  std::uint16_t GetLocaleId() const { return header_.LanguageId; }
  std::uint16_t GetSortOrderId() const { return header_.SortId; }
  std::uint16_t GetUserMajorVersion() const { return header_.UserMajorVersion; }
  std::uint16_t GetUserMinorVersion() const { return header_.UserMinorVersion; }
  bool IsEncrypted() const { return header_.Encrypted != 0; }
  std::uint32_t GetChangeCount() const { return header_.ChangeCounter; }
  std::int64_t GetPhysicalRecordCount() const;
  std::uint32_t GetDeletedHead() const { return header_.DeletedHead; }
  double GetWriteDate() const { return header_.WriteDate; }
  std::string GetDescription() const;
  std::string GetPassword() const;
  void SetHeaderInfo(std::string_view password, std::string_view description,
                     std::uint32_t lastRecordId, std::uint16_t userMajor, std::uint16_t userMinor);
  void SetLastRecordId(std::uint32_t id);
  // The next id; 9479 once 2,147,483,647 ids have been given out (ids never
  // start again from 1).
  std::uint32_t NewRecordId();
  std::uint32_t NewBlobId();

  // ---- Records ----------------------------------------------------------
  // The pinned cached record of that number.  append: the number is the next
  // record number and a new slot is wanted (only TakeFreeRecord asks so); a
  // read of any number at or past the end is 8962 and never appends.  False
  // (no record) when the cursor re-synchronised: start again.  cursor may be
  // null (no synchronisation).
  bool GetRecord(TTableCursorLink* cursor, std::int32_t number, TRecord*& out,
                 std::uint8_t direction = kReadForward, bool useCursorReadAhead = false,
                 bool readAhead = false, bool append = false);
  void ReleaseRecord(TRecord*& record);
  // The image of record number where no read is needed: the cached record
  // (which becomes the most recently used once the cache is full, as a
  // GetRecord hit would), else the read window's.  Null where GetRecord would have to read the file.
  // The image is for a copy taken at once; size gets its bytes.
  const std::uint8_t* ImageAtHand(std::int32_t number, std::int32_t& size) {
    if (number <= 0 || header_.RecordSize < kRecordHeaderSize) return nullptr;
    if (KeptStandForCache())
      if (const std::uint8_t* kept = KeptImage(number); kept != nullptr && keptCached_[keptNext_ - 1] != 0) {
        size = header_.RecordSize;
        return kept;
      }
    if (cache_.Count() != 0 && !UncachedInWindow(number)) {
      if (const TRecord* hit = cache_.FindForCopy(number)) {
        size = hit->Size();
        return hit->Data();
      }
    }
    size = header_.RecordSize;
    return HeldImage(number);
  }
  // A pass that reads every record of a filter once (through the read
  // window) keeps the images of the records it passes, so that the walk over
  // them that follows finds them here rather than reading the file a second
  // time; the walk synchronises where the read would have (see GetRecord).
  // BeginKeptImages drops what an earlier pass kept; KeepWindowImage
  // keeps the read window's image of record number, in rising record order
  // and up to kKeptImageBytes in all.  Kept images are held as coherently as
  // the read window's: a lookup takes the cached record first, a record
  // written takes its new image here too, and a cleared cache (a change by
  // another process seen, a rollback, a close) drops them.
  // A single pass over a table the cache holds keeps the cached images of
  // the records it passes too (those neither dirty nor pinned); during a
  // single pass those kept images stand for the cached records in
  // ImageAtHand, contiguous where the cached records lie apart, for as long
  // as no record was taken from this file (GetRecord) since the pass began:
  // a record changes only through what GetRecord handed out.
  void BeginKeptImages();
  void KeepWindowImage(std::int32_t number);
  std::size_t KeptImageCount() const noexcept { return keptNumbers_.size(); }
  // While set, reads ahead go through the read window as for a table larger
  // than the cache: a reader that takes each record once (and keeps what it
  // needs itself) leaves the cache as it was.
  void SetSinglePass(bool on) noexcept { singlePass_ = on; }
  bool SinglePass() const noexcept { return singlePass_; }
  // Room in the record cache's index for count more records (at most the
  // cache limit in all), so that appends filling it do not rebuild it.
  void ReserveRecords(std::int64_t count) {
    if (count > 0)
      cache_.Reserve(static_cast<std::size_t>(std::min<std::int64_t>(
          count + static_cast<std::int64_t>(cache_.Count()), std::int64_t{kMaxRecordNumber})));
  }
  std::int64_t GetFreeRecordNumber() const;
  bool TakeFreeRecord(TTableCursorLink* cursor, TRecord*& out);
  void FreeRecord(TRecord* record);
  TRecord* NewRecord();
  void DisposeRecord(TRecord*& record);
  bool FlushRecords();
  void ClearCache();
  void TrimCache();
  void EmptyFile();
  // Where slot number (1-based) starts in the file.
  std::int64_t RecordSlotOffset(std::int64_t number) const { return SlotOffset(number); }
  // From now on the table holds count slots: next record number count + 1,
  // no deleted-slot chain, header changed; with truncate the file is cut
  // right after them.  Used when the slots were rewritten as a whole.
  void SetRecordSlotCount(std::uint32_t count, bool truncate);

  // ---- Locks ----------------------------------------------------------------
  bool LockRecord(std::int32_t number);
  bool UnlockRecord(std::int32_t number);
  // Records first .. last, each locked here, unlocked together; false, with
  // nothing unlocked, when one of them is not held.
  bool UnlockRecordRun(std::int32_t first, std::int32_t last);
  // The records given, each locked here, unlocked together: records far
  // apart, too, in one step where no other held lock lies between; false,
  // with nothing unlocked, when one of them is not held.
  bool UnlockRecords(const std::vector<std::int32_t>& numbers);
  // Records first .. last locked in one step, each as LockRecord locks it;
  // false, with none of them locked, when one of them cannot be.
  bool LockRecordRun(std::int32_t first, std::int32_t last);
  bool UnlockAllRecords();
  bool LockTable();
  bool UnlockTable();
  void SetSleepFunction(LockSleepFunction fn) { sleep_ = fn; }

  // ---- Remote tables ----------------------------------------------------------
  // 127 header bytes, then one 768-byte definition per field, each one reply
  // value; 8961 when a value has the wrong size or the count is too high.
  void ReadHeaderFromReply(TReplySource& reply);
  void ReadCountersFromReply(TReplySource& reply);
  void ReadCountersFromCursorReply(TReplySource& reply);

  // ---- State for tests and the shared table ----------------------------------
  std::int32_t RecordsPerRead() const { return recordsPerRead_; }
  std::int32_t CacheLimit() const { return cache_.Limit(); }
  std::size_t CachedRecordCount() const { return cache_.Count(); }
  std::size_t SpareRecordCount() const { return cache_.PoolCount(); }
  const TRecord* PeekCachedRecord(std::int32_t number) const { return cache_.Peek(number); }
  // The first record number and the number of records of the read window
  // (0 and 0 when there is none).
  std::int64_t WindowFirstRecord() const { return windowCount_ > 0 ? windowFirst_ : 0; }
  std::int64_t WindowRecordCount() const { return windowCount_; }
  TTableFileOwner* Owner() const { return owner_; }

  [[noreturn]] void RaiseTableError(EngineErrorCode code) const;

 private:
  // Moves the counter, version and date of the header to a write.
  void NextHeader();
  friend class TRecord;
  void RecomputeLayout();
  // The header as stored, the cached one untouched.
  TDataHeader ReadStoredHeader();
  std::int64_t SlotOffset(std::int64_t number) const;
  std::int64_t DefinitionsEnd() const;
  void ComputeCacheLimit();
  // A cache slot for number, pinned by nobody and not yet in the index.
  // With init the image is zeroed and stamped (InitBuffer); without, the
  // caller overwrites the whole image at once (a read from the file).
  // Without watch the slot is for a record that is not handed out (see
  // TItemCache::Fill).
  TRecord* TakeCacheSlot(std::int32_t number, bool init = true, bool watch = true);
  bool ForceFlushSetting() const;
  void WriteRecordRun(const std::vector<TRecord*>& run);
  // The plain image of record number in the read window, or null.
  std::uint8_t* WindowImage(std::int64_t number) {
    if (number < windowFirst_ || number >= windowFirst_ + windowCount_) return nullptr;
    return windowBuffer_.Data() + (number - windowFirst_) * header_.RecordSize;
  }
  void DropWindow() { windowFirst_ = windowCount_ = 0; }
  // The kept image of record number (see BeginKeptImages), or null.  A walk
  // asks in rising order: the entry after the last one found is tried first.
  std::uint8_t* KeptImage(std::int64_t number) {
    if (keptNumbers_.empty() || number < keptNumbers_.front() || number > keptNumbers_.back()) return nullptr;
    std::size_t at = keptNext_;
    if (at >= keptNumbers_.size() || keptNumbers_[at] != number) {
      const auto it = std::lower_bound(keptNumbers_.begin(), keptNumbers_.end(), number);
      if (it == keptNumbers_.end() || *it != number) return nullptr;
      at = static_cast<std::size_t>(it - keptNumbers_.begin());
    }
    keptNext_ = at + 1;
    return keptImages_.data() + at * static_cast<std::size_t>(header_.RecordSize);
  }
  // The image of record number the read window holds, or the kept images
  // inside the block that GetRecord last took from them (see there).
  std::uint8_t* HeldImage(std::int64_t number) {
    if (std::uint8_t* image = WindowImage(number)) return image;
    if (number < keptWindowFirst_ || number >= keptWindowEnd_) return nullptr;
    return KeptImage(number);
  }
  void DropKeptImages() noexcept;
  // Whether record number lies in the read window and had no cached record
  // when the window was read nor got one since (a lookup would miss).
  bool UncachedInWindow(std::int64_t number) const {
    return number >= windowFirst_ && number < windowFirst_ + windowCount_ &&
           windowCached_[static_cast<std::size_t>(number - windowFirst_)] == 0;
  }
  // After the cache's index took record number: a lookup of it in the read
  // window is no longer known to miss.
  void NoteCached(std::int64_t number) {
    if (number >= windowFirst_ && number < windowFirst_ + windowCount_)
      windowCached_[static_cast<std::size_t>(number - windowFirst_)] = 1;
  }
  // Whether the read-ahead block of record number is read for the first
  // time since the cache was last dropped; marks it read.
  bool FirstReadOfBlock(std::int64_t number);
  // Reads the block [first, first + run) into the read window; the cached
  // records of the block that are neither pinned nor dirty take its images.
  void ReadWindow(std::int64_t first, std::int64_t run);
  // Record number from the read window image: a spare copy outside the
  // cache when view is set and one is free, else a cache slot; pinned.
  TRecord* RecordFromWindow(std::int32_t number, const std::uint8_t* image, bool view);
  std::uint32_t NextId(std::uint32_t& last);
  void ReadCounters(TReplySource& reply);

  TTableFileOwner* owner_;
  TDataHeader header_{};
  bool defsChanged_ = false;
  std::vector<TFieldDefinition> defs_;
  BlockBuffer readBuffer_;
  BlockBuffer writeBuffer_;
  std::int64_t readWindowPosition_ = 0;
  std::int32_t readWindowLength_ = 0;
  std::int32_t recordsPerRead_ = 1;
  bool singlePass_ = false;
  TRecordSlab slab_;  // before the cache: it outlives the cache's records
  TItemCache<TRecord> cache_;
  // What the cache calls to flush and when a victim is not in its index:
  // made once, not at every slot taken.
  const std::function<void()> flushRecords_;
  const std::function<void()> raiseLost_;
  BlockBuffer windowBuffer_;
  std::int64_t windowFirst_ = 0;
  std::int64_t windowCount_ = 0;
  // One mark per record of the read window: set where the cache may hold
  // the record (it did when the window was read, or took it since).  A
  // record whose mark is clear is not cached, so the walk over a window
  // looks each record up once (when the window is read), not again at
  // every read of it.  Records leaving the cache keep their marks.
  std::vector<std::uint8_t> windowCached_;
  // One bit per read-ahead block (recordsPerRead_ records from record 1) of
  // a table that fits the cache: set once the block has been read.  The
  // first read of a block goes through the read window (the asked record
  // only); a block read again is cached whole.  Cleared with the cache.
  std::vector<std::uint64_t> blocksRead_;
  // The kept images (see BeginKeptImages): the record numbers in rising
  // order, their images one after the other, and the entry a walk in record
  // order asks for next.
  std::vector<std::int32_t> keptNumbers_;
  std::vector<std::uint8_t> keptImages_;
  std::size_t keptNext_ = 0;
  // Per kept image: 1 where it came from the cache (it stands for the
  // cached record; the window's are taken as GetRecord takes them).
  std::vector<std::uint8_t> keptCached_;
  // GetRecord calls so far, and their count when the kept images began;
  // whether a kept image came from the cache (see BeginKeptImages).
  std::uint64_t recordsTaken_ = 0;
  std::uint64_t keptSinceTaken_ = 0;
  bool keptFromCache_ = false;
  bool KeptStandForCache() const noexcept {
    return keptFromCache_ && singlePass_ && recordsTaken_ == keptSinceTaken_;
  }
  // The block GetRecord last took from the kept images, as the read window
  // would have held it: [keptWindowFirst_, keptWindowEnd_).
  std::int64_t keptWindowFirst_ = 0;
  std::int64_t keptWindowEnd_ = 0;
  // Copies handed out from the read window (never dirty, never cached).
  std::vector<std::unique_ptr<TRecord>> views_;
  LockSleepFunction sleep_ = nullptr;
};

// Single-pass reads (SetSinglePass) on a data file for the life of the
// object; the setting it found comes back with its end.
class TSinglePassReads {
 public:
  explicit TSinglePassReads(TDataFile& file) : file_(file), was_(file.SinglePass()) { file_.SetSinglePass(true); }
  ~TSinglePassReads() { file_.SetSinglePass(was_); }
  TSinglePassReads(const TSinglePassReads&) = delete;
  TSinglePassReads& operator=(const TSinglePassReads&) = delete;

 private:
  TDataFile& file_;
  bool was_;
};

// The local date and time as days since 1899-12-30 (time of day as the
// fraction).
double LocalDateTimeNow();

}  // namespace korvax
