// TDataTable: the one in-process object of an open table.
//
// A database directory keeps one per table name and in-memory flag and hands
// it to every cursor that opens the table, so all cursors of a process share
// its three file handlers (data ".DAT", index ".IDX", blob ".BLB"), their
// caches and its locks.  The table opens, creates, renames, deletes and
// empties the three files together, writes the caches back, holds the record
// locks and the table-wide read, write and transaction locks that let several
// processes share the files, and carries the table through a transaction.
// Everything else a cursor needs of the files it reaches through the handlers
// (DataFile(), IndexFile(), BlobFile()) or the forwarders below.
//
// Locks between processes are byte-range locks on the three files:
//   data file   record n        byte 4,294,967,294 - n
//               table byte      byte 4,294,967,295 (write and transaction lock)
//   index file  write range     65,536 bytes from 4,294,901,759
//               read slot s     byte 4,294,967,295 - s (1..65,535), inside it
//   blob file   the same write range and read slots as the index file
// A reader holds one random slot byte in the index (and blob) file; a writer
// locks the whole range, so it waits for every reader and refuses new ones.
// Record locks are retried with the session's lock wait time up to its lock
// retry count; table locks by the handlers (3 ms sleeps, 32,766 retries).
//
// Exclusive tables and tables whose files carry the read-only attribute take
// no record or table locks.  A table of a remote session holds only what the
// server sends and takes no byte-range locks.
//
// The engine in one process drives a table from one thread at a time; the
// table has no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/library/records_bitmap.h"
#include "engine/table/files/blob_file.h"
#include "engine/table/files/data_file.h"
#include "engine/table/files/data_file_owner.h"
#include "engine/table/files/field_defs.h"
#include "engine/table/files/index_file.h"
#include "engine/table/files/write_back_journal.h"
#include "engine/table/session/spare_table_files.h"

namespace korvax {

class TDataDirectory;
class TDataSession;

// File extensions of a table and of its backup copies.
inline constexpr std::string_view kDataFileExt = ".DAT";
inline constexpr std::string_view kIndexFileExt = ".IDX";
inline constexpr std::string_view kBlobFileExt = ".BLB";
inline constexpr std::string_view kDataBackupExt = ".DBK";
inline constexpr std::string_view kIndexBackupExt = ".IBK";
inline constexpr std::string_view kBlobBackupExt = ".BBK";
// The journal of a write-back in progress (TWriteBackJournal): beside the
// table only while a write-back runs, or after a kill until the next open.
inline constexpr std::string_view kJournalFileExt = ".JNL";

// Records the lock bitmaps cover when they are created.
inline constexpr std::int32_t kInitialLockBitmapRecords = 8192;

// The whole definition of a new table (TDataTable::CreateTable).
struct TTableDefinition {
  // Language, sort order, blob block size, description, password, encrypted
  // flag and user version numbers of the data header.
  TDataFileCreateInfo Header;
  // Field definitions 1..n, already laid out (LayoutRecord).
  std::vector<TFieldDefinition> Fields;
  // Descriptor 0 is the primary index (no fields: the table has none), 1..
  // the secondary indexes.  Empty means no primary index.
  std::vector<TIndexDescriptor> Indexes;
  // The text index, stored as given in slot 32 when set.
  bool HasTextIndex = false;
  TIndexDescriptor TextIndex = ZeroIndexDescriptor();
};

// Called when a caller breaks one of the table's calling rules (a programming
// error, never a condition of the files).  The default prints the message and
// aborts, in every build; tests may install their own.  Process-wide.
using TableAssertionHandler = void (*)(const char* message);
void SetTableAssertionHandler(TableAssertionHandler handler);

class TDataTable final : public TTableFileOwner, public TIndexFileOwner {
 public:
  // directory owns the table and must outlive it; null only in tools and
  // tests (no path, session defaults).  The handlers and bitmaps are made
  // here; the table is closed.
  explicit TDataTable(TDataDirectory* directory);
  // Closes the table with discard allowed (errors are swallowed).
  ~TDataTable() override;
  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  // ---- State --------------------------------------------------------------
  TDataDirectory* Directory() const noexcept { return directory_; }
  std::uint16_t UseCount() const noexcept { return useCount_; }
  std::uint16_t OpenCount() const noexcept { return openCount_; }
  bool IsOpen() const noexcept { return isOpen_; }
  bool Exclusive() const noexcept { return exclusive_; }
  bool ReadOnly() const noexcept { return readOnly_; }
  bool ReadOnlyByAttribute() const noexcept { return readOnlyByAttribute_; }
  bool InMemory() const noexcept { return inMemory_; }
  bool Temporary() const noexcept { return temporary_; }
  bool InTransaction() const noexcept { return inTransaction_; }
  bool TransactionLocked() const noexcept override { return transactionLocked_; }
  std::uint64_t TransactionLockHold() const noexcept override { return transactionLockHold_; }
  bool ReadLocked() const noexcept { return readLocked_; }
  bool ReadLockedForRead() const noexcept { return readLockedForRead_; }
  bool WriteLocked() const noexcept { return writeLocked_; }

  // The index file was missing at the last open and was created empty.  The
  // open records this also as the last error context (code 11010, the table
  // and database names, the index file's name as extra text) without
  // raising, so that a caller that opened the table can see it.
  bool IndexCreated() const noexcept { return indexCreated_; }
  // True from such a recovery until MarkIndexesRebuilt: the index
  // definitions are gone, so any unique index the table had is lost and a
  // write that must keep keys unique cannot be checked.  A later open of
  // the recreated file sees it again (its primary index has no fields and
  // is not marked absent, which no create writes).
  bool UniqueIndexesLost() const noexcept { return uniqueIndexesLost_; }
  // Called by whoever has defined and rebuilt the table's indexes.
  void MarkIndexesRebuilt() noexcept { uniqueIndexesLost_ = false; }
  // Raises 8965 (index context "Primary") while UniqueIndexesLost: appends
  // (TakeFreeRecord) call it, and so must every record change that alters
  // keys.
  void RequireUniqueIndexes() const;

  // ---- Settings (while closed) --------------------------------------------
  void SetExclusive(bool on) noexcept { exclusive_ = on; }
  void SetInMemory(bool on) noexcept { inMemory_ = on; }
  void SetTemporary(bool on) noexcept { temporary_ = on; }
  void SetName(std::string_view name);
  void IncUseCount() noexcept { ++useCount_; }
  void DecUseCount() noexcept {
    if (useCount_ > 0) --useCount_;
  }
  void AddOpenCount() noexcept { ++openCount_; }
  void RemoveOpenCount() noexcept {
    if (openCount_ > 0) --openCount_;
  }
  // Sleep between record lock attempts (the session's lock wait time) and
  // between table lock attempts of the data and blob files; the platform's
  // Sleep when null.  The index file's sleep is IndexFile().LockSleep.
  void SetLockSleep(LockSleepFunction sleep);

  // ---- Files ------------------------------------------------------------------
  // The three names from the directory path and the table name, and the
  // open flags copied into the handlers.
  void SetFileNames();
  // UseCount + 1; opens the files when not open yet.  A missing index file
  // is created empty (see IndexCreated); any other failure closes the table
  // again (UseCount as before) and passes on.  A parked table takes its
  // files back when the registry finds them unchanged (TFileList::
  // UnparkHandle) and the session's file settings are those it was parked
  // with; otherwise it closes them and opens the files afresh.
  void Open();
  // UseCount - 1; at 0, outside a transaction, writes the caches back (or,
  // discardAllowed on a temporary exclusive table, drops them), releases
  // every lock and closes the files.  A failing write-back still releases
  // the locks and closes the files, then passes on.  With park set, a
  // shared table of disk files whose write-back succeeded keeps its files,
  // their field definitions, headers and caches, parked in the registry
  // (TFileList::ParkHandle) rather than closed, where all of them can be.
  void Close(bool discardAllowed, bool park = false);
  // A table its transaction alone kept open (no user holds it) is closed at
  // the transaction's end as by its last user's Close.
  void CloseUnused(bool park);
  // Closed with its files parked.
  bool Parked() const noexcept { return parked_; }
  // UseCount + 1 and creates the three files from the definition (the
  // headers reach the disk at the first write-back).  A failure closes and
  // deletes what was created and passes on.  Spare files of the table's own
  // names are emptied and used instead of created.
  void CreateTable(const TTableDefinition& definition, std::unique_ptr<TSpareTableFiles> spare = nullptr);
  // A temporary result table that the session may keep open for the next
  // result of its definition (TDataSession::KeepResultTable): open,
  // exclusive, of disk files kept in memory, small, without blob fields or
  // indexes of its own, unencrypted, outside a transaction, its fields and
  // header still those the definition gave it.
  bool KeepableAsResult(const TTableDefinition& definition) noexcept;
  // Its data header and fields those the definition makes.
  bool HoldsDefinition(const TTableDefinition& definition) const noexcept;
  // Drops the caches and locks of a table kept as a result; its files are
  // emptied by RemakeOpenTable or its close, and the header and definitions
  // it holds stay until RemakeOpenTable.
  void EmptyKeptResult();
  // Makes the table kept by EmptyKeptResult anew from the definition
  // (which may be another one than it had) on its own files, as
  // CreateTable makes one: the same header, fields and indexes, no
  // records.  A failure leaves the table to be closed.
  void RemakeOpenTable(const TTableDefinition& definition);
  // A temporary table whose files go to the session as spare files at its
  // last close (when it has no blob fields, no temporary indexes and is
  // outside a transaction) rather than being closed and deleted.  Renaming
  // or deleting the files ends it.
  void SetSpareFilesAtClose(bool on) noexcept { spareFilesAtClose_ = on; }
  // Deletes the data and index files, and the blob file and a journal
  // (TWriteBackJournal) when they exist.
  void DeleteFiles();
  // Renames each existing file to the new name (in the directory unless the
  // name has a folder or the table is in memory), or with backup to the
  // backup extensions (an existing backup is deleted first).  When one
  // rename fails, the files already renamed get their old names back and
  // the failure passes on.
  void RenameFiles(std::string_view newName, bool backup);
  void BackupIndex();
  void RestoreIndex(bool skipLoad, bool deleteBackup);
  void EmptyTable();
  // checkLanguage false skips the data header's language check (a cursor
  // that falls back to byte order for an unknown language).  The headers'
  // counts are compared with the files' sizes; under the first read lock
  // after an unpark that looked at the files afresh, where that lock's
  // refresh found no header moved, the sizes that look found are used
  // rather than asked for again (see retakenSizes_).
  void CheckFiles(bool checkLanguage = true);
  // True right after an unpark that took every file back unchanged
  // (Retaken), with nothing locked or written since, when the headers this
  // table holds are the ones its last CheckFiles passed (with the language
  // check when checkLanguage) and the table wrote nothing in the open before
  // the park.  The headers held are then the files' headers at the unpark:
  // each file's status was last read when they matched it (its open, a size
  // read under a read lock, or an earlier retake), and the retake found it
  // unchanged since.  A cursor's open then has nothing to read or check
  // that it does not hold; a change another process makes after the unpark
  // is the next read lock's to see, as one made after the open is.
  bool HeldHeadersCurrent(bool checkLanguage) const;
  // True, once, for the first open after RemakeOpenTable made the table
  // exactly as it was made before (the same definition) when the headers
  // of that make were checked: the check would find what it found then,
  // so the open counts them as checked (for checkLanguage, only when that
  // check looked at the language too).  Any other check or open ends it.
  bool TakeMadeAsChecked(bool checkLanguage) noexcept;
  void CheckVersions();
  // Remote tables: the state the server sends (open-table reply).
  void ReadHeadersFromReply(TReplySource& reply);
  void ReadCountersFromReply(TReplySource& reply);

  // ---- Caches -----------------------------------------------------------------
  void FlushChanges(bool trim, bool forceData, bool forceIndex, bool forceBlob, bool flushToDisk);
  void MarkChanged(bool data, bool index, bool blob);
  // FlushChanges(false, false, true, false, false) for a table this process
  // holds exclusively: the changes stay in the caches and the next flush (or
  // the close) writes the bytes this one would have written.  Other tables
  // flush now.
  void FlushChangesOrKeep();
  void ClearCaches(bool trim, bool reread);
  // Drops what went stale because another process wrote: true when a
  // header had changed.
  bool RefreshIfChanged();
  // How often RefreshIfChanged has read the headers from disk since the
  // table object was made: once per table lock taken, never per record or
  // blob read under a lock already held.
  std::uint64_t HeaderChecks() const noexcept { return headerChecks_; }

  // ---- Live records kept for the cursors' opens ------------------------------------
  // The live records of the table as its deleted-slot keys name them, kept
  // between cursors so that an open of a table with deleted slots does not
  // walk all of their keys again: valid while the state below is the
  // table's (its change counters, physical and live record counts), that
  // is, until something changes the table that FollowLiveRecord was not
  // told of, another process's change is seen or the caches are dropped.
  struct TLiveRecordsState {
    std::uint32_t DataCount = 0;
    std::uint32_t IndexCount = 0;
    std::uint32_t BlobCount = 0;
    std::int64_t Physical = 0;
    std::int32_t Live = 0;
    bool operator==(const TLiveRecordsState&) const = default;
  };
  TLiveRecordsState LiveRecordsState() const;
  // Copies the kept live records into records: false, nothing copied, when
  // none are kept for the table's present state.
  bool CopyLiveRecords(TRecordsBitmap& records) const;
  // Keeps a copy of records, built from the deleted-slot keys just now.
  void KeepLiveRecords(const TRecordsBitmap& records);
  // Record n became live (or deleted) by a change that began at state
  // before: the kept records follow it when they were those of that state,
  // and are dropped otherwise.
  void FollowLiveRecord(const TLiveRecordsState& before, std::int32_t n, bool live) noexcept;
  // New slots first .. last became live records, one after another, by
  // appends that began at state before: as FollowLiveRecord for each of
  // them in turn.
  void FollowAppendedRecords(const TLiveRecordsState& before, std::int32_t first, std::int32_t last) noexcept;
  // A change that began at state before left every record live or deleted
  // as it was (a record rewritten): the kept records stay when they were
  // those of that state, and are dropped otherwise.
  void FollowRewrittenRecord(const TLiveRecordsState& before) noexcept;
  void DropLiveRecords() noexcept { liveRecordsKept_ = false; }

  // ---- Record locks -----------------------------------------------------------
  // True when the read-for-read lock that it took first saw a change.
  // 10258 for record 0 or a record held elsewhere after the retries.
  // Unless strict change detection is on, the read-for-read lock it takes
  // stays held until the caller's read bracket ends: calling it outside a
  // read bracket is an assertion failure.
  bool LockRecord(std::int32_t number);
  // 10242 for a record this table does not hold; inside the transaction
  // lock the unlock waits for the end of the transaction.
  void UnlockRecord(std::int32_t number);
  // Every held record, or only the deferred ones.  Releases all it can and
  // raises 10242 afterwards when one failed.
  void UnlockAllRecords(bool deferredOnly);
  // Under the transaction lock, records first .. last, none of them held
  // here or by a cursor yet, locked in one step, as many LockRecord calls
  // would lock them when none of the records is held elsewhere (which one
  // try finds: no retries, no read lock); false, with nothing locked, when
  // that does not hold.  For a change that knows it will change them all:
  // each record's lock is then the one LockRecord finds held.
  bool LockRecordRun(std::int32_t first, std::int32_t last);
  // Of records first .. last, those held here that no cursor holds and
  // whose unlock was not asked for (locked ahead by LockRecordRun for a
  // change that did not come) released at once: nothing of them changed.
  // Releases all it can and raises 10242 afterwards when one failed.
  void ReleaseUnchangedRecords(std::int32_t first, std::int32_t last);
  void MarkRecordLocked(std::int32_t number);
  // How many runs of neighbouring record numbers the held record locks
  // make: each run is one range in the kernel's lock list of the data file,
  // which every lock and unlock of another byte of the file walks whole.
  std::int32_t LockedRecordRuns() const noexcept { return lockedRuns_; }
  bool IsRecordLocked(std::int32_t number) const { return lockedRecords_->IsSet(number); }
  bool IsUnlockDeferred(std::int32_t number) const { return deferredUnlocks_->IsSet(number); }
  void SetCursorLocked(std::int32_t number);
  void ClearCursorLocked(std::int32_t number);
  bool IsCursorLocked(std::int32_t number) const { return cursorLockedRecords_->IsSet(number); }

  // ---- Read brackets ------------------------------------------------------------
  // A cursor's BeginRead and EndRead (every read operation) call these, so
  // that the table knows whether a read-for-read lock it takes has someone
  // to release it.  EndReadBracket releases the read-for-read lock.
  void BeginReadBracket() noexcept { ++readBrackets_; }
  void EndReadBracket() {
    if (readBrackets_ > 0) --readBrackets_;
    if (readLockedForRead_ || suspendedReadForRead_) ReadUnlockTableForRead();
  }
  int ReadBracketDepth() const noexcept { return readBrackets_; }

  // ---- Table locks ----------------------------------------------------------------
  // Each answers RefreshIfChanged after taking its lock; false when it took
  // nothing.  Failures: 10249; a failed release of a read lock 10242.
  bool ReadLockTable();
  void ReadUnlockTable();
  bool ReadLockTableForRead();
  void ReadUnlockTableForRead();
  // A read lock of this table is given up while the write lock is held
  // (the write range covers the read slots) and taken again afterwards.
  bool WriteLockTable();
  void WriteUnlockTable();
  // The write lock for one record change (append, modify, delete).  Under
  // the transaction lock such a change goes to the caches alone, which write
  // nothing back before the commit, and the commit takes the write lock for
  // its write-back: the write ranges are then not taken, since they would
  // only keep other processes' readers from files that do not change (their
  // writers the transaction lock keeps out).  Answers as WriteLockTable;
  // WriteUnlockTable ends either.
  bool WriteLockForRecordChange();
  void BeginTransactionLock();
  void EndTransactionLock();

  // ---- Transactions ---------------------------------------------------------------
  void StartTransaction();
  void Rollback();
  void CommitLock();
  void CommitWrite(bool trim, bool flushToDisk);
  void EndCommit(bool endTransaction);
  // Drops the changes of the transaction that are only in memory (caches
  // without writing, headers re-read): a commit that failed part way rolls
  // back the tables it has not written with it.
  void DiscardChanges();

  // ---- Handlers and forwarders --------------------------------------------------
  TDataFile& DataFile() noexcept { return *dataFile_; }
  TIndexFile& IndexFile() noexcept { return *indexFile_; }
  TBlobFile& BlobFile() noexcept { return *blobFile_; }
  const TDataFile& DataFile() const noexcept { return *dataFile_; }
  const TIndexFile& IndexFile() const noexcept { return *indexFile_; }
  const TBlobFile& BlobFile() const noexcept { return *blobFile_; }

  bool IsRemote() const override;
  std::string GetDatabaseName() const;
  bool HasBlobFields() const { return dataFile_->GetBlobFieldCount() > 0; }
  std::uint16_t GetFieldCount() const { return dataFile_->GetFieldCount(); }
  std::uint16_t GetRecordSize() const { return dataFile_->GetRecordSize(); }
  std::int64_t GetPhysicalRecordCount() const { return dataFile_->GetPhysicalRecordCount(); }
  std::uint32_t GetDataChangeCount() const { return dataFile_->GetChangeCount(); }
  std::uint32_t GetIndexChangeCount() const { return indexFile_->GetChangeCount(); }
  // 0 for a table without blob fields or with a closed blob file.
  std::uint32_t GetBlobChangeCount() const { return BlobFileInUse() ? blobFile_->GetChangeCount() : 0; }
  std::int32_t GetRecordCount() const { return indexFile_->GetRecordCount(); }
  void SetRecordCount(std::int32_t n) { indexFile_->SetRecordCount(n); }
  void IncRecordCount() { indexFile_->IncRecordCount(); }
  void DecRecordCount() { indexFile_->DecRecordCount(); }
  // Appending a record: RequireUniqueIndexes, then the data file's.
  bool TakeFreeRecord(TTableCursorLink* cursor, TRecord*& out);
  bool GetRecord(TTableCursorLink* cursor, std::int32_t number, TRecord*& out,
                 std::uint8_t direction = kReadForward, bool useCursorReadAhead = false,
                 bool readAhead = false) {
    return dataFile_->GetRecord(cursor, number, out, direction, useCursorReadAhead, readAhead);
  }
  void ReleaseRecord(TRecord*& record) { dataFile_->ReleaseRecord(record); }
  // True without doing anything on a table without blob fields or with a
  // closed blob file.
  bool FreeBlob(TTableCursorLink* cursor, std::int32_t& firstBlock, bool tolerant,
                std::int32_t recordNumber, std::uint32_t blobId);

  // ---- TTableFileOwner and TIndexFileOwner --------------------------------------
  TTableFileSettings FileSettings() const override;
  // The session of the table's directory; null without one.
  const TDataSession* Session() const;
  std::string TableName() const override { return tableName_; }
  std::string DatabaseName() const override { return GetDatabaseName(); }
  void SetWritten() override {
    written_ = true;
    ++writeCount_;
  }
  // Counts the handlers' writes (headers, records, pages, blocks) since the
  // table was made: a caller compares two readings to see whether a step
  // reached the files.
  std::uint32_t WriteCount() const noexcept { return writeCount_; }
  bool Written() const override { return written_; }
  bool HoldsTransactionLock() const override { return transactionLocked_; }
  bool HasPrimaryIndex() const override { return !indexFile_->GetNoPrimaryIndex(); }
  bool IsEncrypted() const override { return dataFile_->IsEncrypted(); }
  int FieldCount() const override { return dataFile_->GetFieldCount(); }
  const TFieldDefinition* FieldDefinition(int no) const override;
  std::int32_t RecordCacheBytes() const override;
  bool StrictChangeDetection() const override;
  bool ForceBufferFlush() const override;
  std::string PrivateDirectory() const override;

 private:
  [[noreturn]] void Raise(EngineErrorCode code) const;
  // Gives the files renamed so far (file, old name) their old names back.
  static void PutBackNames(const std::vector<std::pair<TFileHandler*, std::string>>& done) noexcept;
  // Grows the bitmaps to the physical record count + 1 and to atLeast.
  void SizeBitmaps(std::int32_t atLeast = 0);
  // The bit of a held record lock, keeping lockedRuns_.
  void SetLockedBit(std::int32_t number);
  void ClearLockedBit(std::int32_t number);
  void ClearLockedBits();
  bool BlobFileInUse() const { return HasBlobFields() && blobFile_->IsOpen; }
  // Takes the index slot and, with blob fields, the blob slot.
  void TakeReadSlots(std::uint16_t& indexSlot, std::int32_t& blobSlot);
  // Releases them; false when a release failed.
  bool ReleaseReadSlots(std::uint16_t& indexSlot, std::int32_t& blobSlot);
  bool TakeReadLock(bool& flag, std::uint16_t& indexSlot, std::int32_t& blobSlot);
  void ReleaseReadLock(bool& flag, std::uint16_t& indexSlot, std::int32_t& blobSlot);
  void ClearLockSlots();
  // Takes back the read locks given up for a write lock.
  void ResumeReadLocks();
  void CloseFiles() noexcept;
  // Writes back through the journal: what write writes into the files
  // reaches them as one unit (nothing when write fails), made durable with
  // durable.  Tables of memory or temporary files, and a write-back inside
  // another, write directly.
  // (A template, so that the caller's closure is not copied to the heap.)
  template <class Write>
  void WriteBack(const Write& write, bool durable);
  const std::string& JournalName();
  TWriteBackJournal::Files JournalFiles() const;
  // At an open, a read lock or a transaction lock: a journal a killed
  // write-back left is written in place
  // under the table's write ranges; on a read-only table a complete one is
  // KORVAX_INDEXCORRUPT, since the files may hold a mix.  False when there
  // was none.
  bool RecoverWriteBack();
  // Whether a journal of the table's name is there and holds anything.
  bool JournalLeft();
  // Removes a journal of the table's name, when there is one.
  void RemoveJournal();
  // Removes the journal of the table's name when it is there and empty
  // (no other process may hold it open).
  void RemoveEmptyJournal() noexcept;
  void DeleteFilesQuietly() noexcept;
  // CreateTable's files after the names: the headers and definitions of
  // the data file, the index file's indexes and the blob file; created
  // receives which of them were made (for undoing a failure).
  void MakeTableFiles(const TTableDefinition& definition, bool& dataCreated, bool& indexCreated, bool& blobCreated);
  void OpenIndexFileOrCreate();
  void OpenBlobFile();
  void ReleaseAllLocksQuietly() noexcept;

  TDataDirectory* directory_;
  std::uint16_t useCount_ = 0;
  std::uint16_t openCount_ = 0;
  std::string tableName_;
  bool isOpen_ = false;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool readOnlyByAttribute_ = false;
  bool inMemory_ = false;
  bool temporary_ = false;
  std::unique_ptr<TDataFile> dataFile_;
  std::unique_ptr<TIndexFile> indexFile_;
  std::unique_ptr<TBlobFile> blobFile_;
  std::unique_ptr<TWriteBackJournal> journal_ = std::make_unique<TWriteBackJournal>();
  // The journal's name and the data file name it was made from.
  std::string journalName_;
  std::string journalNameOf_;
  // Whether a journal may be there that no look under a lock keeping
  // write-backs out has seen yet: since the open, a header re-read that
  // showed a move or failed, a re-read of the headers, a failed write-back.
  bool journalCheckDue_ = true;
  bool indexCreated_ = false;
  bool uniqueIndexesLost_ = false;
  std::unique_ptr<TRecordsBitmap> lockedRecords_;
  std::unique_ptr<TRecordsBitmap> cursorLockedRecords_;
  std::unique_ptr<TRecordsBitmap> deferredUnlocks_;
  std::int32_t lockedRuns_ = 0;  // runs of neighbours in lockedRecords_
  // No record below this is in lockedRecords_ (kNoneLocked when none is).
  static constexpr std::int32_t kNoneLocked = INT32_MAX;
  std::int32_t lockedLow_ = kNoneLocked;
  bool readLocked_ = false;
  std::uint16_t readIndexSlot_ = 0;
  std::int32_t readBlobSlot_ = 0;
  bool readLockedForRead_ = false;
  std::uint16_t readForReadIndexSlot_ = 0;
  std::int32_t readForReadBlobSlot_ = 0;
  // Read locks given up while the write lock is held, to be taken again.
  bool suspendedRead_ = false;
  bool suspendedReadForRead_ = false;
  bool writeLocked_ = false;
  // The records given (ascending, each held here), released: file locks
  // and bitmaps; 10242 afterwards when a file lock would not go.
  void UnlockRecords(const std::vector<std::int32_t>& numbers);
  bool transactionLocked_ = false;
  std::uint64_t transactionLockHold_ = 0;  // counts the takes of the transaction lock
  bool inTransaction_ = false;
  bool written_ = false;
  bool parked_ = false;
  bool spareFilesAtClose_ = false;
  // An unpark took the share modes back and looked at the files by name
  // (TFileHandler::Retaken): each was found unchanged since this table's
  // last look at it, so its header on disk is the one it had then.  The
  // refresh of the next read lock (TakeReadLock) confirms the sizes then
  // seen as current when no header moved since: every engine change of a
  // file's size moves its header, and none happens while a read lock is
  // held.  Confirmed only while that lock is held; a write lock, a
  // transaction lock or the lock's release ends it.
  bool retakenSizes_ = false;
  bool retakenSizesConfirmed_ = false;
  // The change counters of the headers the last CheckFiles passed, and
  // whether it checked the language (see HeldHeadersCurrent).
  bool headersChecked_ = false;
  bool checkedLanguage_ = false;
  // Remade by RemakeOpenTable exactly as it was made and checked before
  // (TakeMadeAsChecked).
  bool madeAsChecked_ = false;
  std::uint32_t checkedDataCount_ = 0;
  std::uint32_t checkedIndexCount_ = 0;
  std::uint32_t checkedBlobCount_ = 0;
  // Nothing was written in the open the table was parked from.
  bool parkedUnwritten_ = false;
  // The session's file settings when the table was parked.
  TTableFileSettings parkedSettings_;
  // Whether Close may park: see Close.
  bool MayPark() const;
  // The data and index files are open, and the index file is the table's
  // own with no temporary index in it.
  bool FilesOpenWithoutTemporaryIndexes() const;
  // Hands the open data and index files to the session as spare files:
  // false, nothing handed, when the table does not qualify.
  bool HandOverSpareFiles() noexcept;
  // Parks the open handlers' handles / takes them back (step Park or
  // Unpark): false when one of them would not (the caller then closes every
  // file, parked or not).
  bool StepOpenFiles(const std::function<bool(TFileHandler&)>& step) noexcept;
  std::uint32_t writeCount_ = 0;
  int readBrackets_ = 0;
  std::uint64_t headerChecks_ = 0;
  // See CopyLiveRecords.
  std::unique_ptr<TRecordsBitmap> liveRecords_;
  TLiveRecordsState liveRecordsState_;
  bool liveRecordsKept_ = false;
  LockSleepFunction sleep_ = nullptr;
};

// The table's read lock (ReadLockTable) held for a scope when the table
// holds none of its locks yet; released at the scope's end only when taken
// here.  While it is held no other process writes the files, so the reads
// of the scope find them as the lock's header check saw them.
class TTableReadHold {
 public:
  TTableReadHold() = default;
  // Takes the lock; raises as ReadLockTable does.
  explicit TTableReadHold(TDataTable& table);
  // Releases it, swallowing a failed release.
  ~TTableReadHold();
  TTableReadHold(TTableReadHold&& other) noexcept : table_(other.table_) { other.table_ = nullptr; }
  TTableReadHold& operator=(TTableReadHold&&) = delete;
  TTableReadHold(const TTableReadHold&) = delete;
  TTableReadHold& operator=(const TTableReadHold&) = delete;
  // Whether the lock was taken here.
  bool Holds() const noexcept { return table_ != nullptr; }

 private:
  TDataTable* table_ = nullptr;
};

}  // namespace korvax
