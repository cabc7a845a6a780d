// TIndexFile: a table's index file (".IDX"): a 4,096-byte header followed
// by 4,096-byte B-tree pages (page n at offset n * 4,096, n >= 1).
//
// Index header (integers little-endian):
//   off   size      field
//     0      4      change counter, +1 at every header write
//     4      4      reserved (0)
//     8      1      version (5)
//     9      4      next page number (1 in an empty file)
//    13      1      secondary index count (0..30)
//    14  33*120     descriptors: 0 primary, 1..30 secondary,
//                   31 "Sys Deleted", 32 "Sys Text"
//  3974      4      live record count (i32)
//  3978      1      no primary index
//  3979      1      header changed (in memory: the header-changed flag)
//  3980    116      reserved (0)
//
// Index descriptor (120 bytes; also the index definition record):
//     0  31  name (short string of 30; empty for the primary index)
//    31   2  key size          33  1  descending      34  1  case-insensitive
//    35   1  unique            36  1  compression     37  1  field count
//    38  16  field descending flags
//    54  32  16 u16 field numbers (0 unused)
//    86   4  root page         90  4  free page head
//    94   2  reserved          96  4  parameter page
//   100   1  no key counts    101  1  temporary (never written to disk)
//   102  18  reserved
//
// The page caches of the index file (one per slot, sorted by page number,
// with a recently-used chain and a pool of spare pages) are implemented in
// page_cache.cpp; the page format and the B-tree routines in index_page.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/library/block_buffer.h"
#include "engine/library/file_handler.h"
#include "engine/errors/engine_error.h"
#include "engine/table/files/field_defs.h"
#include "engine/table/files/index_page.h"

namespace korvax {

#pragma pack(push, 1)
struct TIndexDescriptor {
  ShortString<30> Name;
  std::uint16_t KeySize;
  std::uint8_t Descending;
  std::uint8_t CaseInsensitive;
  std::uint8_t Unique;
  std::uint8_t Compression;
  std::uint8_t FieldCount;
  std::uint8_t FieldDescending[16];
  std::uint16_t FieldNumbers[16];
  std::uint32_t RootPage;
  std::uint32_t FreePageHead;
  std::uint8_t Reserved94;
  std::uint8_t Reserved95;
  std::uint32_t ParamsPage;
  std::uint8_t NoKeyCounts;
  std::uint8_t Temporary;
  std::uint8_t Reserved102[18];
};

struct TIndexHeader {
  std::uint32_t ChangeCount;
  std::uint32_t Reserved4;
  std::uint8_t Version;
  std::uint32_t NextPageNumber;
  std::uint8_t IndexCount;
  TIndexDescriptor Descriptors[kIndexSlotCount];
  std::int32_t RecordCount;
  std::uint8_t NoPrimaryIndex;
  std::uint8_t HeaderChanged;
  std::uint8_t Reserved3980[116];
};
#pragma pack(pop)

static_assert(sizeof(TIndexDescriptor) == 120);
static_assert(sizeof(TIndexHeader) == 4096);

inline constexpr std::uint8_t kIndexFileVersion = 5;
inline constexpr int kMaxSecondaryIndexes = 30;
inline constexpr int kMaxIndexFields = 16;
// Byte-range locks: the writer's range and the readers' slot bytes inside it.
inline constexpr std::int64_t kIndexWriteLockOffset = 0xFFFEFFFFLL;
inline constexpr std::int64_t kIndexWriteLockLength = 65536;
inline constexpr std::int64_t kIndexReadLockBase = 0xFFFFFFFFLL;
inline constexpr int kIndexLockRetries = 32766;

inline TIndexDescriptor ZeroIndexDescriptor() {
  TIndexDescriptor d;
  std::memset(&d, 0, sizeof d);
  return d;
}

// What the index file needs of the shared table that owns it: names for the
// error context, the table's field definitions (from its data file), the
// session's settings, the table's write state and its transaction lock.
class TIndexFileOwner {
 public:
  virtual ~TIndexFileOwner() = default;
  virtual std::string TableName() const = 0;
  virtual std::string DatabaseName() const = 0;
  virtual bool IsRemote() const = 0;
  virtual bool IsEncrypted() const = 0;
  virtual int FieldCount() const = 0;
  // The definition of field number no (1-based); null when there is none.
  virtual const TFieldDefinition* FieldDefinition(int no) const = 0;
  virtual bool Written() const = 0;
  virtual void SetWritten() = 0;
  virtual bool TransactionLocked() const = 0;
  // A number that changes whenever the transaction lock is taken: two reads
  // that see TransactionLocked with the same number lie within one hold of
  // it, during which no other process cuts or writes the table's files.
  virtual std::uint64_t TransactionLockHold() const = 0;
  virtual std::int32_t RecordCacheBytes() const = 0;
  virtual bool StrictChangeDetection() const = 0;
  virtual bool ForceBufferFlush() const = 0;
  virtual std::string PrivateDirectory() const = 0;
};

// A plain owner whose answers are its members (tools and tests).
class TPlainIndexFileOwner : public TIndexFileOwner {
 public:
  std::string TableName() const override { return tableName; }
  std::string DatabaseName() const override { return databaseName; }
  bool IsRemote() const override { return remote; }
  bool IsEncrypted() const override { return encrypted; }
  int FieldCount() const override { return static_cast<int>(fields.size()); }
  const TFieldDefinition* FieldDefinition(int no) const override {
    return no >= 1 && no <= FieldCount() ? &fields[no - 1] : nullptr;
  }
  bool Written() const override { return written; }
  void SetWritten() override { written = true; }
  bool TransactionLocked() const override { return transactionLocked; }
  std::uint64_t TransactionLockHold() const override { return transactionLockHold; }
  std::int32_t RecordCacheBytes() const override { return recordCacheBytes; }
  bool StrictChangeDetection() const override { return strictChangeDetection; }
  bool ForceBufferFlush() const override { return forceBufferFlush; }
  std::string PrivateDirectory() const override { return privateDirectory; }

  std::string tableName;
  std::string databaseName;
  bool remote = false;
  bool encrypted = false;
  std::vector<TFieldDefinition> fields;
  bool written = false;
  bool transactionLocked = false;
  std::uint64_t transactionLockHold = 0;
  std::int32_t recordCacheBytes = 16384;
  bool strictChangeDetection = false;
  bool forceBufferFlush = false;
  std::string privateDirectory;
};

class TPageStack {
 public:
  explicit TPageStack(TIndexFile* file) : file_(file) {}
  ~TPageStack() { Clear(); }
  TPageStack(const TPageStack&) = delete;
  TPageStack& operator=(const TPageStack&) = delete;
  // A spare page, cleared and unpinned, or a new one (its entries' bytes
  // left as they were with keepEntries: see TPage::Clear).
  TPage* Pop(bool keepEntries = false);
  // Keeps the page as a spare (up to 4), else frees it; page becomes null.
  void Push(TPage*& page);
  void Clear();
  int SpareCount() const { return static_cast<int>(spares_.size()); }

 private:
  TIndexFile* file_;
  std::vector<TPage*> spares_;
};

class TIndexFile : public TFileHandler {
 public:
  explicit TIndexFile(TIndexFileOwner* owner);
  TIndexFile(const TIndexFile&) = delete;
  TIndexFile& operator=(const TIndexFile&) = delete;
  ~TIndexFile() override;

  void Open() override;
  void Close() override;
  void CreateFile() override;

  // Header.
  void ReadHeader();
  bool WriteHeader(bool force);
  void MarkHeaderChanged();
  // Leaves the header as a forced write would (its change counted), in
  // memory only: the next write puts exactly those bytes on the file, with no
  // further count, unless the header changes again before it.
  void KeepForcedHeaderWrite();
  bool HeaderChanged();
  std::uint32_t GetChangeCount() const { return header_.ChangeCount; }
  void CheckVersion() const;
  // sizeKnown as for TDataFile::CheckHeader.
  void CheckHeader(bool sizeKnown = false);
  void EmptyFile();
  const TIndexHeader& Header() const { return header_; }
  bool HeaderChangedFlag() const { return header_.HeaderChanged != 0; }

  std::int32_t GetRecordCount() const { return header_.RecordCount; }
  void SetRecordCount(std::int32_t n);
  void IncRecordCount();
  void DecRecordCount();
  std::uint8_t GetIndexCount() const { return header_.IndexCount; }
  void SetIndexCount(std::uint8_t n);
  bool GetNoPrimaryIndex() const { return header_.NoPrimaryIndex != 0; }
  void SetNoPrimaryIndex(bool flag);
  std::uint32_t GetRootPage(int slot) const;
  void SetRootPage(int slot, std::uint32_t page);
  std::uint32_t GetParamsPage(int slot) const;
  void SetParamsPage(int slot, std::uint32_t page);
  std::uint32_t GetFreePageHead(int slot) const;
  void SetFreePageHead(int slot, std::uint32_t page);
  std::int32_t GetNextPageNumber(int slot) const;
  void SetNextPageNumber(int slot, std::int32_t n);
  bool IsTemporarySlot(int slot) const {
    return slot >= 0 && slot < kIndexSlotCount && header_.Descriptors[slot].Temporary != 0;
  }

  // Remote tables: the header and counters as the server sends them.
  void ReadHeaderFromReply(const std::uint8_t* image, std::size_t length);
  void ReadCountersFromReply(std::int32_t liveRecordCount);
  void ReadCountersFromCursorReply(std::int32_t liveRecordCount) {
    ReadCountersFromReply(liveRecordCount);
  }

  // Index definitions.
  void GetIndexDef(int slot, TIndexDescriptor& def) const;
  // The same descriptor in place (raises as GetIndexDef for a slot out of range).
  const TIndexDescriptor& IndexDef(int slot) const;
  void GetIndexFieldNumbers(int slot, std::uint16_t numbers[16]) const;
  void SetIndexDef(int slot, const TIndexDescriptor& def);
  void RenameIndexDef(int slot, const TIndexDescriptor& def);
  void AddPrimaryIndex(const TIndexDescriptor& def);
  void AddSecondaryIndex(const TIndexDescriptor& def);
  void DeleteIndexDef(int slot, bool closeGap);
  void ClearIndexDef(TIndexDescriptor& def);
  bool IndexNameExists(std::string_view name) const;
  void RemoveTemporaryIndexes();
  TFileHandler* TemporaryFile() const { return tempFile_.get(); }

  // Locks between processes.
  bool WriteLock();
  bool WriteUnlock();
  bool ReadLock(std::uint16_t& slot);
  bool ReadUnlock(std::uint16_t slot);
  // Sleep between lock attempts (3 ms); tests replace it.
  void (*LockSleep)(int milliseconds) = nullptr;

  // Page pool and caches.
  TPage* NewPage() { return pool_ ? pool_->Pop() : nullptr; }
  void DisposePage(TPage*& page) {
    if (pool_) pool_->Push(page);
  }
  bool GetPage(TIndexCursor& c, std::uint32_t n, TPage*& page, bool free);
  void ReleasePage(TPage* page) {
    if (page) page->Release();
  }
  bool ReadRootPage(TIndexCursor& c, TPage*& page, bool& retry);
  bool ReadParamsPage(TIndexCursor& c, TPage*& page, bool& retry);
  void TakeFreePage(TIndexCursor& c, TPage*& page);
  void FreePage(TIndexCursor& c, TPage* page);
  bool FlushPages(bool temporary);
  // Forgets what the pages hold on disk (a write-back that failed part way,
  // files that changed under the cache): their next writes are whole.
  void ForgetPageImages() noexcept { ++pageImageGeneration_; }
  void ClearCache(bool temporary);
  void TrimCache();
  // Cache inspection.
  int CachedPageCount(int slot) const;
  int CacheCapacity(int slot) const;
  TPage* CachedPage(int slot, std::uint32_t n) const;
  TPageStack* Pool() const { return pool_.get(); }
  // Room for the entries of two pages that a merge or redistribution deals
  // out again; kept for the next one.
  std::vector<std::uint8_t>& BalanceScratch() { return balanceScratch_; }

  // A change of pages (an insert or delete with its splits and merges).
  // While one is open every page is journaled before its first change, no
  // page is written, and RollbackPageChange puts every changed page, the
  // pages added at the end of the file and the header back as they were.
  // Changes nest; only the outermost one commits or rolls back.
  void BeginPageChange();
  void CommitPageChange();
  void RollbackPageChange();
  bool PageChangeActive() const { return changeDepth_ > 0; }
  // Runs change as one page change: committed when it returns, rolled back
  // when it throws.
  template <class Change>
  void InPageChange(Change&& change) {
    BeginPageChange();
    try {
      change();
    } catch (...) {
      RollbackPageChange();
      throw;
    }
    CommitPageChange();
  }
  // The journal of an open change: a copy of the whole page, or of the
  // length bytes of its entries from offset (none: its header fields only);
  // an entry about to be inserted at or removed from the 0-based index.
  void JournalPage(TPage* page);
  void JournalBytes(TPage* page, int offset, int length);
  void JournalInsert(TPage* page, int index);
  void JournalRemove(TPage* page, int index);

  TIndexFileOwner* Owner() const { return owner_; }
  bool Encrypted() const { return owner_ && owner_->IsEncrypted(); }
  // Raises code with the table and database names (and index / field).
  [[noreturn]] void RaiseError(EngineErrorCode code, std::string_view index = {},
                               std::string_view field = {}) const;

 private:
  struct CacheSlot {
    std::vector<TPage*> pages;  // sorted by page number, owned
    // pages[i]->PageNumber: the searches by number read these, not the
    // pages (a page read once per probe is a cache miss per probe).
    std::vector<std::uint32_t> numbers;
    int capacity = 0;
    TPage* head = nullptr;      // most recently used
    TPage* tail = nullptr;
    // The victim search's memory: this page and every page from it to the
    // tail were dirty when a search last passed them, so the next search
    // begins beyond it (none: at the tail).  Only a write-back or a rolled
    // back change makes a dirty page clean, and both forget it.
    TPage* dirtyFromTail = nullptr;
  };
  static bool SlotEmpty(const CacheSlot& cs) noexcept {
    return cs.pages.empty() && cs.numbers.empty() && !cs.head && !cs.tail && !cs.dirtyFromTail;
  }
  enum class JournalKind : std::uint8_t { kPage, kBytes, kInserted, kRemoved };
  // A copy of a page (snapshot), or a part of one: kBytes the bytes of the
  // entries from offset at; kInserted and kRemoved the entry at index at
  // and the stride bytes that the shift overwrites (the slot after the last
  // entry, or the removed entry).  saved is the bytes' place in
  // journalBytes_, state the page's header fields before the change.
  struct JournalEntry {
    TPage* snapshot;
    std::uint8_t slot;
    std::uint32_t number;
    JournalKind kind;
    std::int32_t at;
    std::int32_t length;
    std::size_t saved;
    TPage::TState state;
  };
  // Records part of page, or copies it whole when it has many records.
  void JournalPart(TPage* page, JournalKind kind, int at, const std::uint8_t* bytes, int length);
  void UndoPart(TPage* page, const JournalEntry& j);

  void ResetHeaderImage();
  // The header page as stored (unscrambled), the cached header untouched.
  TIndexHeader ReadStoredHeader();
  // ReadStoredHeader in its steps: the raw page into the read buffer, the
  // change counter it holds, and the header it holds (unscrambled in place).
  void ReadStoredHeaderPage();
  std::uint32_t StoredChangeCountOfPage() const;
  TIndexHeader StoredHeaderFromPage();
  void CheckFieldList(int slot, const TIndexDescriptor& d, bool textIndex) const;
  // The fields of a new definition checked as CheckHeader checks them on the
  // next open (12292 for a missing or blob field, 9487 for more than 522 key
  // bytes); the definition as it is stored.
  TIndexDescriptor CheckNewIndexFields(const TIndexDescriptor& def, std::string_view name) const;
  void CheckPageNumber(std::uint32_t page) const;
  void CheckSlot(int slot) const;
  // One page number of a descriptor slot (checked), at its offset in the
  // descriptor; setting an equal value leaves the header unchanged.  The
  // members of the packed header lie at odd offsets, so they are copied,
  // never read or written through a pointer to the member.
  std::uint32_t DescriptorPage(int slot, std::size_t offset) const;
  void SetDescriptorPage(int slot, std::size_t offset, std::uint32_t value);
  void EnsureTempFile();
  int SlotLimit() const;
  TFileHandler& SlotFile(int slot);
  bool InGroup(int slot, bool temporary) const;

  // Cache internals (page_cache.cpp).
  // The place of page n in cs.pages, or where it would go.
  static std::size_t CachePlace(const CacheSlot& cs, std::uint32_t n);
  static void InsertCached(CacheSlot& cs, std::size_t at, TPage* page);
  // Puts page into the place of the victim at from, the list ordered as if
  // it went in at at (a place counted with the victim still there).
  static void MoveCached(CacheSlot& cs, std::size_t from, std::size_t at, TPage* page);
  static void EraseCached(CacheSlot& cs, std::size_t at);
  TPage* Lookup(int slot, std::uint32_t n, std::size_t& insertAt);
  void ChainUnlink(CacheSlot& cs, TPage* p);
  void ChainPushHead(CacheSlot& cs, TPage* p);
  TPage* FindVictim(CacheSlot& cs);
  void ForgetDirtyRuns();
  // A page for page n of slot (a victim of the slot's list or a new one),
  // put into the list at insertAt (as Lookup found it) and at the head of
  // the chain; with decoded, an image is decoded into it next, and the
  // room of its entries is left for the decode to overwrite.
  TPage* ObtainCachePage(int slot, std::uint32_t n, std::size_t insertAt, bool decoded);
  void AttachToSlot(TPage* page, int slot);
  TPage* ReadPage(int slot, std::uint32_t n, std::size_t insertAt, bool free);
  // Whether ReadPage reads the index file's pages through its mapping (see
  // TFileHandler::BeginMappedReads): under a hold of the transaction lock,
  // from the kMappedReadMisses-th page it reads on.
  bool MapsPageReads(int slot, TFileHandler& file);
  void DropSlot(int slot);
  void DropCachedPage(int slot, TPage* page);
  // Whether page holds the image of its page on disk; KeepPageImage records
  // the image (4,096 bytes as the file holds them) as that.
  bool PageImageOnDisk(const TPage* page) const;
  void KeepPageImage(TPage* page, const std::uint8_t* image);

  TIndexFileOwner* owner_;
  // The header image; every change of it goes through EditHeader, which
  // keeps the image an open page change started with for its rollback.
  TIndexHeader headerImage_;
  const TIndexHeader& header_ = headerImage_;
  TIndexHeader& EditHeader() {
    if (changeDepth_ > 0 && !journalHeaderSaved_) {
      journalHeader_ = headerImage_;
      journalHeaderCounted_ = headerCounted_;
      journalHeaderSaved_ = true;
    }
    headerCounted_ = false;
    return headerImage_;
  }
  BlockBuffer readBuffer_;
  // ReadPage's image of the next page read (see there).
  std::unique_ptr<std::uint8_t[]> spareImage_;
  BlockBuffer writeBuffer_;
  std::unique_ptr<TPageStack> pool_;
  CacheSlot caches_[kIndexSlotCount];
  std::vector<TPage*> scratch_;
  std::vector<std::pair<std::int64_t, std::int64_t>> writeParts_;  // FlushPages
  std::vector<std::pair<std::int64_t, std::int64_t>> joinedParts_;  // FlushPages: the parts written as one
  // FlushPages: the pages of a run written by WriteChangedToBuffer (their
  // place in the run and their from and end).
  struct TChangedPage {
    std::size_t index;
    int from;
    int end;
  };
  std::vector<TChangedPage> changedPages_;
  std::vector<std::uint8_t> balanceScratch_;
  std::unique_ptr<TFileHandler> tempFile_;
  std::int32_t tempNextPage_ = 1;
  std::uint32_t pageImageGeneration_ = 1;
  // MapsPageReads: the hold of the transaction lock the pages read were
  // counted under, their count, and whether reads go through the mapping.
  std::uint64_t mappedReadHold_ = 0;
  std::uint32_t mappedReadMisses_ = 0;
  bool mappedReads_ = false;

  void RecycleSnapshot(TPage* snapshot);
  static constexpr std::size_t kJournalSpares = 16;

  int changeDepth_ = 0;
  std::vector<JournalEntry> journal_;
  std::vector<std::uint8_t> journalBytes_;
  std::vector<TPage*> journalSpares_;  // owned snapshot pages for reuse
  std::vector<TPage*> marked_;  // journaled and appended pages of the change
  TIndexHeader journalHeader_;
  bool journalHeaderSaved_ = false;  // journalHeader_ holds the change's starting header
  bool journalHeaderCounted_ = false;  // headerCounted_ with journalHeader_
  // The header's pending write was counted already (KeepForcedHeaderWrite)
  // and nothing changed it since.
  bool headerCounted_ = false;
  std::int32_t journalTempNextPage_ = 1;
};

// Writes the key image of one field value from segment[1] on (segment[0] is
// the null byte, which the caller sets).  The caller's value is never
// changed.  A BCD value's key is its money value (four decimal places,
// further digits rounded half away from zero) whatever the field's scale; a
// value outside the money range raises EConvertError.  value must hold the field's PhysicalSize bytes (a string its
// text and terminating zero within them); segment needs 1 +
// GetFieldKeyLength bytes.
void FieldValueToKey(const TFieldDefinition& def, const std::uint8_t* value, std::uint8_t* segment,
                     bool caseInsensitive, bool descending, std::uint16_t languageId,
                     std::uint16_t sortId);

}  // namespace korvax
