// TDataCursor: one open view on one table of one database directory.
//
// A cursor holds the table's name and open options, its field and index
// definitions, the current index and position and a copy of the current
// record.  Cursors of one process share one TDataTable per table name (see
// data_table.h), which owns the data, index and blob files; other processes
// reach the same files and are kept in step by byte-range locks and by the
// change counters in the three file headers.
//
// Order.  Index number 255 (or 0 while the table has no primary index) is
// natural order: records by physical number, deleted slots skipped through
// the records bitmap LiveRecords, which is built from the "Sys Deleted"
// index (keys: status byte, record id).  Any other index is index order:
// the cursor keeps a private copy of the leaf page it stands on and the
// entry's sequence number in the whole index (1 + the keys before it, from
// the key counts the node entries carry).
//
// Change detection.  Every read operation runs between BeginRead and
// EndRead.  With the session's strict change detection on, BeginRead takes
// the table's read-for-read lock for the whole operation, re-reading every
// header another process changed; without it, BeginRead compares the
// in-memory counters (changes of other cursors of this process) and a change
// of another process is found when a record or page must be read from disk:
// the handler calls SynchronizeTable, which re-synchronises (position back to
// the bookmark, bitmaps rebuilt) and answers true, and the walk starts again
// from the re-synchronised position.  A walk writes the cursor's position
// only when it completes, holds at most the page it stands on and releases it
// before it reads the next one, and is bounded: descents by the deepest tree
// (64 levels), leaf walks by the index file's page count, so that a cycle in
// a damaged index is a corruption error (8965) rather than a hang.
//
// Record buffers (GetNextRecord, GetField, ...) are the record image followed
// by the cursor's computed fields (none yet): RecordBufferSize bytes, owned by
// the caller and used only during a call.
//
// One thread drives a cursor.  On a remote session every operation is one
// request to the database server (data_cursor_remote.cpp); an operation that
// has no request of its own raises KORVAX_REMOTEINVREQUEST there.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "engine/library/key_encodings.h"
#include "engine/library/languages.h"
#include "engine/library/record_condition.h"
#include "engine/library/records_bitmap.h"
#include "engine/library/sql_services.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/session/data_table.h"
#include "engine/table/files/field_defs.h"
#include "engine/table/files/index_file.h"
#include "engine/table/session/table_cursor.h"
#include "engine/table/cursor/cursor_filter.h"
#include "engine/library/expression_parser.h"

namespace korvax {

class TDataCursor;
class TRestructure;
struct TNewTableDefinition;

// Asked when an encrypted table's password is not among the session's: the
// call-back adds one (TDataSession::AddPassword) and answers true to try
// again, or answers false to give up.
using CursorPasswordCallback = bool (*)(void* userData, TDataCursor& cursor);

inline constexpr std::uint8_t kNaturalOrder = 255;

// Key buffers hold the largest key of any index (the field segments and the
// record id of an index that is not unique).
inline constexpr int kKeyBufferSize = kMaxIndexKeySize;
// The current key a server reports for a remote cursor.
inline constexpr int kCurrentKeyCapacity = 523;

class TDataCursor final : public TTableCursor, public TDirectoryMember, public TEngineObject {
 public:
  // directory must outlive the cursor; the cursor registers with it.  On a
  // remote session the server makes a cursor of its own for it unless
  // noServerCursor is set (a clone, a cursor of a statement's result).
  explicit TDataCursor(TDataDirectory& directory, bool noServerCursor = false);
  // Closes (errors swallowed) and unregisters.
  ~TDataCursor() override;
  TDataCursor(const TDataCursor&) = delete;
  TDataCursor& operator=(const TDataCursor&) = delete;

  // ---- Options (only while closed, else 10031) -------------------------
  // The file part of name without a ".DAT" extension.
  void SetTableName(std::string_view name);
  void SetExclusive(bool on);
  void SetSharedExclusive(bool on);
  void SetReadOnly(bool on);
  void SetInMemory(bool on);
  void SetSourceOpen(bool on);
  void SetKeepOpen(bool on);
  // Allowed at any time.
  void SetOwnedByStatement(bool on) noexcept { options_.OwnedByStatement = on; }
  void SetPasswordCallback(CursorPasswordCallback callback, void* userData) noexcept {
    passwordCallback_ = callback;
    passwordUserData_ = userData;
  }

  const std::string& TableName() const noexcept { return tableName_; }
  bool IsOpen() const noexcept { return isOpen_; }
  bool Exclusive() const noexcept { return options_.Exclusive; }
  bool ReadOnly() const noexcept { return readOnly_; }
  bool ReadOnlyFiles() const noexcept { return readOnlyFiles_; }
  TDataDirectory& Directory() const noexcept { return directory_; }
  // The shared table while open, else null.
  TDataTable* Table() const noexcept { return table_; }
  bool IsRemote() const { return directory_.IsRemote(); }
  std::string GetDatabaseName() const;
  std::uint16_t GetProgressPercent() const;
  // Nothing for 0, else the engine error with the table and database names
  // (and field as field context).
  void CheckResult(EngineErrorCode code) const;
  void CheckResultWith(EngineErrorCode code, std::string_view field) const;

  // ---- Open and close ------------------------------------------------------
  // Nothing when open.  Opens the shared table, checks the file headers when
  // this is the table's only opener, asks for the password of an encrypted
  // table, loads the definitions and stands before the first record (in
  // natural order when SourceOpen, else in the primary index).  A table whose
  // index file was missing is opened with a rebuilt "Sys Deleted" index.  A
  // language the platform does not know gives byte order, and the last-error
  // record holds 15878 as a warning.  Any failure leaves the cursor closed.
  // skipServerRequest (remote): the server cursor is already open.
  void Open(bool skipServerRequest = false);
  // Nothing when closed.  discardAllowed goes to TDataDirectory::CloseTable.
  void Close(bool discardAllowed = false);
  // Brings the cursor up to date with the table, keeping its record.
  void Refresh();
  // A new open cursor on the same table, options, index and record.
  std::unique_ptr<TDataCursor> Clone();

  // ---- Change detection and brackets ------------------------------------------
  void SaveChangeCounters();
  // Whether the counters moved since last saved (saving them anew).
  bool TableChanged();
  void CheckForChanges();
  // TTableCursorLink: the table synchronisation the handlers ask for.
  bool SynchronizeTable() override;
  void BeginRead();
  void EndRead();
  // The table's write lock, repositioning when the table changed; a record
  // change takes it as TDataTable::WriteLockForRecordChange.
  void BeginWrite(bool recordChange = false);
  void EndWrite();

  // ---- Navigation ---------------------------------------------------------------
  bool IsNaturalOrder() const {
    return IndexNumber == kNaturalOrder ||
           (IndexNumber == 0 && table_ && table_->IndexFile().GetNoPrimaryIndex());
  }
  void First();
  void Last();
  // 0 and the record copied into buffer (when given), or KORVAX_EOF
  // (KORVAX_BOF) with the buffer zero-filled.
  EngineErrorCode GetNextRecord(std::uint8_t* buffer);
  EngineErrorCode GetPriorRecord(std::uint8_t* buffer);
  // Up to count records into consecutive buffers; count becomes the number
  // read and the code of the step that stopped is returned.
  EngineErrorCode ReadRecordBlock(std::int32_t& count, std::uint8_t* buffer);
  // As GetNextRecord, stepping on over the records that test(userData,
  // image) refuses: stops on the first record it passes or on the limit-th
  // record stepped onto, whichever comes first (limit 1: the next record,
  // untested), and passed gets the records stepped over.  The images are
  // tested where the record cache or the read window holds them, read for
  // the rest; the test must not move or read through the cursor.
  EngineErrorCode GetNextRecordPassing(std::uint8_t* buffer, std::int32_t limit,
                                       bool (*test)(void* userData, const std::uint8_t* record),
                                       void* userData, std::int32_t& passed);
  // Record number's image as stored now, computed fields evaluated, into
  // buffer (RecordBufferSize bytes), the cursor unmoved (the file read on in
  // record order, as a walk reads it); false, buffer untouched, when the
  // record is deleted or beyond the table's slots.
  bool ReadStoredRecord(std::int32_t number, std::uint8_t* buffer);
  // Whether record number is live and test(userData, image) passes its
  // image as ReadStoredRecord would read it, the cursor unmoved: tested
  // where the record cache or the read window holds it, read for the rest.
  bool StoredRecordPasses(std::int32_t number, bool (*test)(void* userData, const std::uint8_t* record),
                          void* userData);
  // Natural order: every visible record from the first on, the cursor
  // unmoved.  visit(record, number) gets each record's image as stored now
  // (RecordBufferSize bytes, computed fields evaluated), valid during the
  // call only, and answers false to stop.  The images are taken where the
  // record cache or the read window holds them, the file read ahead for the
  // rest; a change by another process is followed as the cursor's own steps
  // follow it (the pass goes on at the next record it shows).
  template <class F>
  void ScanVisibleRecords(F&& visit) {
    ScanVisibleRecords(
        [](void* f, const std::uint8_t* record, std::int32_t number) {
          return (*static_cast<std::remove_reference_t<F>*>(f))(record, number);
        },
        &visit);
  }
  void ScanVisibleRecords(bool (*visit)(void* userData, const std::uint8_t* record, std::int32_t number),
                          void* userData);
  // 1-based within the range.
  void SetToRecNo(std::int32_t n);
  std::int32_t GetRecNo() const;
  std::int32_t GetCurrentRecordNumber() const {
    if (table_ && IsRemote()) return currentRecordNumber_;
    if (!table_ || GetRecordCount() == 0) return 0;
    if (IsNaturalOrder()) return currentRecordNumber_;
    if (!currentPage_ || currentPage_->PageNumber == 0 || currentEntry_ < 1 ||
        currentEntry_ > currentPage_->DecodedCount())
      return 0;
    return static_cast<std::int32_t>(currentPage_->GetEntryValue(currentEntry_));
  }
  std::int32_t GetRecordCount() const {
    if (!table_) return 0;
    if (IsRemote()) return remoteRecordCount_;
    if (useBitmap_) return filteredCount_;
    if (IsNaturalOrder()) return table_->GetRecordCount();
    return rangeFirst_ > 0 && rangeLast_ > 0 ? std::max(rangeLast_ - rangeFirst_ + 1, 0) : 0;
  }
  std::int32_t GetTotalRecordCount() const;
  void IncRecordCount();
  void DecRecordCount();
  // wholeBlockWanted: where the record cache holds many blocks, a natural-order
  // read takes the whole block (see GetReadAheadCount); otherwise it goes
  // as far as the farthest visible record within the maximum.
  std::int32_t GetReadAheadCount(std::int32_t maximum, std::uint8_t direction, bool wholeBlockWanted = true) const;
  std::int32_t ReadAheadCount() const override;
  std::int32_t VisibleReadAheadCount() const override;
  // Natural order: stand on record number r (snapped to a visible one).
  void GoToRecordNumber(std::int32_t r);

  bool AtBeginning() const noexcept { return atBeginning_; }
  bool AtEnd() const noexcept { return atEnd_; }
  std::int32_t Position() const noexcept { return position_; }
  // The current record (RecordBufferSize bytes): as last loaded, or, when
  // the open left it to its first use, read now.
  const std::uint8_t* CurrentRecord() { return CurrentImage().data(); }

  // ---- Indexes and keys ----------------------------------------------------------
  int CompareKeys(const std::uint8_t* a, const std::uint8_t* b, std::uint16_t length) override;
  std::uint16_t GetKeySize() const { return IsNaturalOrder() ? 4 : keySize_; }
  const std::string& IndexName() const noexcept { return indexName_; }
  std::uint8_t GetIndexCount() const;
  // 255 selects natural order; switches, keeping the current record.
  void SetIndexNumber(std::uint8_t n);
  // The empty name selects the primary index; 10022 for an unknown name.
  void SetIndexName(std::string_view name);
  // Sets the index without moving (inside the engine while records are
  // indexed).
  void SelectIndex(std::uint8_t n);
  void BuildKey(const std::uint8_t* record, std::uint8_t* key);
  void BuildDeletedKey(const std::uint8_t* record, std::uint8_t* key) const;
  // The deleted-slot key of a live record with that id (its kDeletedSlotKeySize bytes).
  static constexpr int kDeletedSlotKeySize = 5;
  static void LiveDeletedSlotKey(std::uint32_t id, std::uint8_t* key);
  // The key of the current entry; KeySize zero bytes when there is none.
  void GetCurrentKey(std::uint8_t* key) const;
  // The descent to a complete key; true on an exact match.  nearest stands
  // on the first entry after the key when there is none.
  bool SeekKey(const std::uint8_t* key, bool nearest, bool keepMarkers);
  // Index maintenance of the current index (under the write lock).
  void InsertKey(const std::uint8_t* key, std::int32_t recordNumber);
  void DeleteKey(const std::uint8_t* key);
  // count keys of the current index (ascending, IndexKeySize bytes each,
  // one after another) with their record numbers, as count InsertKey calls
  // in their order leave the index; done counts those in, also when it
  // raises.
  void InsertKeyRun(const std::uint8_t* keys, const std::uint32_t* values, std::int32_t count,
                    std::int32_t& done);
  bool KeyExists(const std::uint8_t* key);
  // Rebuilds "Sys Deleted" and the live record count from the data file.
  void RebuildDeletedIndex();
  // The same for a table whose slots were just written as live records
  // numbered 1 to n with record ids 1 to n (as the record sort writes its
  // output): their keys follow from that, no record is read.  Without
  // writeNow, a table held exclusively keeps the rebuilt index in its caches
  // for the next flush or the close (TDataTable::FlushChangesOrKeep).
  void RebuildDeletedIndexOfNumberedRecords(bool writeNow = true);
  void RebuildDeletedSlots(bool numberedRecords, bool writeNow = true);

  // ---- Bookmarks ---------------------------------------------------------------------
  // Natural order: the record number (4 bytes); else the current key.
  std::vector<std::uint8_t> GetBookmark() const;
  // GetBookmark's bytes into size bytes at out: the first size of them, out
  // zero-filled beyond the bookmark's end.
  void CopyBookmarkTo(std::uint8_t* out, std::size_t size) const;
  bool SetToBookmark(const std::vector<std::uint8_t>& bookmark, bool keepState, bool noCheck);
  // GetBookmark's bytes held without allocating, for the cursor's own
  // returns to where it stood around a change or a lock.
  struct THeldBookmark {
    std::array<std::uint8_t, kKeyBufferSize> Bytes;
    std::size_t Size = 0;
  };
  THeldBookmark HoldBookmark() const;
  bool SetToHeldBookmark(const THeldBookmark& bookmark, bool keepState, bool noCheck);

  // ---- Fields and record buffers --------------------------------------------------
  std::uint16_t FieldCount() const noexcept { return fieldCount_; }
  std::uint16_t RecordBufferSize() const noexcept { return recordBufferSize_; }
  std::uint16_t LocaleId() const noexcept { return localeId_; }
  std::uint16_t SortOrderId() const noexcept { return sortOrderId_; }
  void InitRecord(std::uint8_t* buffer) const;
  void ApplyFieldDefaults(std::uint8_t* buffer);
  // Reads one field: value bytes into destination (when given) and whether
  // the field is blank.  9985 for a field number outside 1..FieldCount.
  void GetField(std::uint16_t number, const std::uint8_t* buffer, void* destination, bool& blank) const;
  void GetFieldEx(std::uint16_t number, const std::uint8_t* buffer, void* destination,
                  bool& blank) const;
  void PutField(std::uint16_t number, std::uint8_t* buffer, const void* source, bool force,
                bool blobEmpty);
  void PutFieldEx(std::uint16_t number, std::uint8_t* buffer, const void* source, bool blobEmpty);
  void GetFieldValue(const TFieldDefinition& def, const std::uint8_t* buffer, void* destination,
                     bool& blank) const;
  // The slot of one field in this cursor's record buffers (see TFieldSlot),
  // false where GetField would raise: a number outside 1..FieldCount, a
  // value outside the buffer.  Valid until the field list changes.
  bool FindFieldSlot(std::uint16_t number, TFieldSlot& slot) const noexcept;
  void PutFieldValue(const TFieldDefinition& def, std::uint8_t* buffer, const void* source,
                     bool force, bool blobEmpty);
  void GetFieldDef(std::uint16_t number, TFieldDefinition& out) const;
  // The definition GetFieldDef copies (raising as it does), in place; valid
  // until the field list changes.
  const TFieldDefinition& FieldDefinition(std::uint16_t number) const { return FieldDefAt(number); }
  void GetFieldDefEx(std::uint16_t number, TFieldDefinition& out) const;
  // The table's stored definition of that field, as GetFieldDefEx copies it
  // (and raising as it does); valid while the cursor stays open.
  const TFieldDefinition& StoredFieldDefAt(std::uint16_t number) const;
  // The definition of that name (9985 when none); true when it names a
  // source field, whose stored definition then replaces it.
  bool FindFieldDef(std::string_view name, TFieldDefinition& out) const;
  // Raises the first failed rule: 9732 required, 9730 minimum, 9731 maximum.
  void CheckRecordValidity(const std::uint8_t* buffer) const;
  bool CheckFieldLimit(std::string_view limit, bool minimum, const std::uint8_t* value,
                       const TFieldDefinition& def) const;
  bool HasDefaults() const noexcept { return hasDefaults_; }
  bool HasValidityChecks() const noexcept { return hasValidityChecks_; }
  bool HasAutoIncField() const noexcept { return hasAutoIncField_; }

  // ---- Alternative field lists and computed fields (data_cursor_field_list.cpp) -----
  // Installs copies of count definitions (1..1023; checked without offsets)
  // as the cursor's field list, numbered by position; the stored fields
  // keep their offsets and each Computed one gets a slot behind the record.
  // A Computed definition's expression stays the caller's and must outlive
  // the list.  The table's stored definitions stay reachable through the
  // ...Ex calls.
  void SetFieldDefs(int count, const TFieldDefinition* defs);
  // Completes the definitions a statement's cursor loaded from its table:
  // each Computed field gets its slot behind the record, every field its
  // qualified name "table.field", its source field number and its source
  // path (the database name on a server-side session, else the directory's
  // path).
  void PrepareFieldDefs();
  bool HasComputedFields() const noexcept { return hasComputedFields_; }
  // The number of the table's own stored fields (the ...Ex calls address
  // them), whatever list the cursor carries.
  std::uint16_t StoredFieldCount() const noexcept;
  // Every Computed field of buffer evaluated again from its stored fields
  // (not again from inside an evaluation).
  void EvaluateComputedFields(std::uint8_t* buffer);
  // The column values of a computed field's expression: stored fields by
  // number, blobs read whole.
  static void GetComputedColumnValue(TEngineObject* owner, const void* record, TExpToken& node);

 private:
  void ClearComputedFields() noexcept;
  // SetFieldDefs; owned: trees the list takes (those of a server's list).
  void InstallFieldDefs(int count, const TFieldDefinition* defs, std::vector<ExpTree> owned);
  // By 0-based position in the field list; null for a stored field.
  std::vector<const TExpToken*> computedExpressions_;
  // The trees of a list read from a server (ReadTableInfo): the cursor's
  // own, freed with the list.
  std::vector<ExpTree> ownedComputedTrees_;
  bool hasComputedFields_ = false;
  bool evaluatingComputed_ = false;

 public:
  // ---- Blobs and the text index (data_cursor_blobs.cpp) -----------------------------
  // Each returns 0 or an engine error code; fieldList chooses the definition
  // through GetFieldDefEx (set) or GetFieldDef (clear).
  EngineErrorCode OpenBlob(std::uint16_t field, std::uint8_t* buffer, std::uint8_t mode,
                           bool fieldList, bool freeAfterPost, std::uint32_t& size, bool noRequest);
  EngineErrorCode FreeBlob(std::uint16_t field, std::uint8_t* buffer, bool fieldList, bool release);
  EngineErrorCode GetBlob(std::uint16_t field, std::uint8_t* buffer, std::uint32_t offset,
                          void* destination, std::uint32_t count, std::uint32_t& countRead,
                          bool fieldList);
  EngineErrorCode PutBlob(std::uint16_t field, std::uint8_t* buffer, std::uint32_t offset,
                          const void* source, std::uint32_t count, bool fieldList);
  EngineErrorCode TruncateBlob(std::uint16_t field, std::uint8_t* buffer, std::uint32_t newSize,
                               bool fieldList);
  EngineErrorCode GetBlobSize(std::uint16_t field, std::uint8_t* buffer, std::uint32_t& size,
                              bool fieldList);
  // The whole value of a blob field read as OpenBlob (read mode, field by
  // GetFieldDef), GetBlob of all its bytes and FreeBlob would read it, with
  // the same answer and the same record buffer afterwards, but without
  // opening it: true with code that answer (thrown engine errors are thrown)
  // and, when code is 0, data and size the value (data valid until the
  // cursor's next blob operation).  False, with nothing done, where only
  // OpenBlob serves the field: a remote cursor, a field holding a handle,
  // the open-blob limit reached.
  bool ReadBlobValue(std::uint16_t field, std::uint8_t* buffer, EngineErrorCode& code,
                     const std::uint8_t*& data, std::uint32_t& size);
  void FreeAllBlobs(bool all, bool noRequest);
  void FreeRecordBlobs(std::uint8_t* buffer);
  // Record posting steps of append, modify and delete.
  void AssignBlobIds(std::uint8_t* buffer, bool fieldList);
  bool SaveModifiedBlobs();
  void StoreBlobHandles(std::uint8_t* buffer, bool fieldList);
  void EmptyRecordBlobs(std::uint8_t* buffer);
  // A modify step: a stored blob field that the new buffer left null (a
  // field write of no value, which never opens the blob) while the stored
  // record holds a chain is opened on the buffer and truncated to 0, so the
  // post frees its chain and removes its words as any emptied blob's.
  void EmptyClearedBlobs(std::uint8_t* buffer, const std::uint8_t* stored);
  // Text-index maintenance of append, modify, delete and restructure.
  void AddTextIndexEntries(const std::uint8_t* buffer);
  void AddStoredTextIndexEntries(const std::uint8_t* buffer);
  void UpdateTextIndexEntries(const std::uint8_t* newBuffer, const std::uint8_t* oldBuffer);
  void RemoveTextIndexEntries(const std::uint8_t* buffer);
  bool IsTextIndexField(std::uint16_t field) const;
  // Whether value (a blob field's first 4 value bytes) is the handle of one
  // of this cursor's open blobs.
  bool IsOpenBlob(std::int32_t value) const;
  std::size_t OpenBlobCount() const noexcept { return openBlobs_.size(); }
  // Text-index parameters of the open table, read once per open.
  const TLanguageStringList& GetStopWords();
  const TCharSet& GetSpaceChars();
  const TCharSet& GetIncludeChars();
  // Clears words and enters the words of the text with their counts, in
  // the table's language (wildcard keeps '*').
  void SplitTextWords(const char* text, std::int32_t length, TLanguageStringList& words,
                      bool wildcard);
  // Keys of "Sys Text" for one field of one record (index 32 selected).
  void AddTextWords(std::uint16_t field, const char* text, std::int32_t length,
                    std::uint32_t recordId, std::int32_t recordNumber);
  void UpdateTextWords(std::uint16_t field, const char* newText, std::int32_t newLength,
                       const char* oldText, std::int32_t oldLength, std::uint32_t newRecordId,
                       std::uint32_t oldRecordId, std::int32_t recordNumber);
  void RemoveTextWords(std::uint16_t field, const char* text, std::int32_t length,
                       std::uint32_t recordId);
  // TEXTSEARCH and TEXTOCCURS over one field text (the field number is not
  // used).
  bool TextSearch(std::uint16_t field, const char* search, std::int32_t searchLength,
                  const char* text, std::int32_t textLength);
  std::int32_t TextOccurs(std::uint16_t field, const char* search, std::int32_t searchLength,
                          const char* text, std::int32_t textLength);

  // ---- Records, bookmarks and record locks (data_cursor_records.cpp) -----------------
  // 0 and the current record copied into buffer (when given); KORVAX_BOF,
  // KORVAX_EOF or KORVAX_NOCURRREC with the buffer zero-filled.  lock begins
  // an edit: under the pessimistic protocol the record is locked (10258 when
  // in use) and, like under the optimistic one, 8708 is raised when buffer
  // no longer holds the record as stored.
  EngineErrorCode GetCurrentRecord(std::uint8_t* buffer, bool lock);
  // The current record into buffer with every blob copied into a new blob.
  EngineErrorCode CloneCurrentRecord(std::uint8_t* buffer);
  // Each raises on failure and leaves the table as it was: no index keeps a
  // key of a record that was not written.  buffer of an append receives the
  // new record id; reposition puts the cursor on the record (append,
  // modify) or on the nearest one (delete).
  void AppendRecord(std::uint8_t* buffer, bool reposition);
  // A statement that appends many records through this cursor (INSERT ...
  // SELECT, a result table's rows, a restructure's copy) brackets them with
  // BeginAppends and EndAppends; expected is how many it means to append
  // (a count that may come out higher; below 0 when it does not know).
  // Between them each AppendRecord is the same change with what a lone
  // append sets up for itself kept from one to the next.  Inside the
  // transaction lock the new slots at the table's end are record-locked in
  // runs ahead of the appends, at most the records still expected, each
  // run in one step as LockRecordRun takes it; every append then finds its
  // record's lock held, and holds it to the transaction's end as a lone
  // append does.  EndAppends releases what of a run no append took; it
  // must run before the transaction ends, also when the statement fails.
  void BeginAppends(std::int64_t expected);
  void EndAppends();
  // count AppendRecord calls with buffers in their order (reposition as
  // each); appended counts those done, also when one raises.  Between
  // BeginAppends and EndAppends inside a transaction, a table that keeps no
  // index but "Sys Deleted" takes the deleted-slot keys of a run of new
  // slots at its end in one step before the records go in (the keys no
  // record took go again when one fails); the index ends as the appends one
  // by one leave it.
  void AppendRecords(std::uint8_t* const* buffers, std::int32_t count, bool reposition,
                     std::int32_t& appended);
  // How many records one AppendRecords may take together to gain by it
  // now (1: none).
  std::int32_t AppendsGathered() const;
  void ModifyRecord(std::uint8_t* buffer, bool unlock, bool reposition);
  // Ends an edit without a change (releases its lock).
  void CancelRecord();
  // buffer, when given, must still equal the stored record (else 8708)
  // unless this cursor holds the record's edit lock.
  void DeleteRecord(const std::uint8_t* buffer, bool reposition);
  // Record locks for an edit; 0 names the current record.
  void LockRecordForEdit(std::int32_t number);
  void UnlockRecordForEdit(std::int32_t number, bool noRequest = false);
  std::int32_t LockedRecord() const noexcept { return lockedRecord_; }
  bool OptimisticConflict() const noexcept { return optimisticConflict_; }
  // The table's read lock around executing a statement on this cursor.
  void ReadLockForUpdate();
  void ReleaseTableReadLock();
  // -1, 0, 1 in the cursor's order.
  int CompareBookmarks(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);
  // Stands on other's current record (same table); 0 or KORVAX_RECNOTFOUND.
  EngineErrorCode SetToCursor(TDataCursor& other);
  void FlushBuffers(bool writeAll, bool trim, bool dataChanged, bool keysChanged, bool blobsChanged);
  // Header information (open or closed cursor).
  std::string GetDescription();
  bool IsEncrypted();
  std::string GetTablePassword();
  // The password call-back (SetPasswordCallback); false when none.
  bool RequestPassword();
  std::int64_t GetPhysicalRecordCount() const;
  std::uint16_t GetRecordSize() const;
  std::uint16_t GetBlobFieldCount() const;
  // The stored definition of that name (case-insensitive); false when none.
  bool FindStoredFieldDef(std::string_view name, TFieldDefinition& out) const;
  // 0 when there is no such field.
  std::uint16_t GetFieldNumberByName(std::string_view name) const;
  // position is 1-based, as FindStoredFieldDef gives it in out.Position + 1.
  void UpdateStoredFieldDef(int position, const TFieldDefinition& def);
  bool HasNoPrimaryIndex() const;
  void SetNoPrimaryIndex(bool flag);
  void SetIndexCount(std::uint8_t count);
  void ClearCaches(bool trim, bool reread);
  // Number 255 gives a zero descriptor.
  void GetIndexDef(std::uint8_t n, TIndexDescriptor& out) const;
  void GetIndexFieldNumbers(std::uint8_t n, std::uint16_t out[16]) const;

  // ---- Key searches, ranges and index definitions (data_cursor_keys.cpp) ------------
  // Keep the first length bytes of key and fill the rest with the lowest
  // (highest) value of the current index's order.
  void FillKeyLow(std::uint8_t* key, int length) const;
  void FillKeyHigh(std::uint8_t* key, int length) const;
  // Searches the current index for a key image (isKeyImage) or the key of a
  // record buffer; fieldCount leading fields (0: all), prefixChars leading
  // characters of the string field after them (0: none).  True when found;
  // the cursor stands on the record found or, with nearest, on the first
  // after the key (the last record when none follows).  result receives
  // the current record.  Natural order: false.
  bool FindKey(bool isKeyImage, const std::uint8_t* keyOrRecord, int fieldCount, bool nearest,
               int prefixChars, std::uint8_t* result);
  // Limits the cursor to the keys from low to high, both included; a null
  // bound leaves that side open.  Nothing in natural order.
  void SetRange(bool isKeyImage, const std::uint8_t* low, int lowFields, const std::uint8_t* high,
                int highFields);
  void ResetRange();
  bool RangeActive() const noexcept { return rangeActive_; }
  // Whether the current index must refuse key (unique, or a system index)
  // because it holds it already.
  bool IsDuplicateKey(const std::uint8_t* key);
  [[noreturn]] void RaiseKeyViolation() const;
  // 8965 when oldKey is missing.
  void ReplaceKey(const std::uint8_t* oldKey, const std::uint8_t* newKey, std::int32_t recordNumber);
  // Exclusive and writable cursors only (unless the descriptor is
  // temporary).  Adds a secondary index and builds it from the records; a
  // unique index over records that repeat a key is refused with 9729
  // naming it, and nothing of it is kept.
  void AddIndex(const TIndexDescriptor& descriptor, bool flag);
  // Exclusive and writable; the name ignores case and blanks (10022 when
  // unknown).  The cursor is then in the primary index, on its first record.
  void DeleteIndex(std::string_view name, bool closeGap = true);
  // The same by number without moving the cursor.
  void DeleteIndexByNumber(std::uint8_t n, bool closeGap = true);
  bool IndexNameExists(std::string_view name) const;
  // Write descriptor n into the index file's header (the cursor's copy is
  // reloaded when n is its index); the rename keeps the key layout.
  void SetIndexDef(std::uint8_t n, const TIndexDescriptor& descriptor);
  void RenameIndexDef(std::uint8_t n, const TIndexDescriptor& descriptor);

  // ---- Remote path (data_cursor_remote.cpp) -------------------------------------------
  // The server's handle of this cursor (remote sessions only).
  std::uint32_t RemoteHandle() const noexcept { return remoteHandle_; }
  // The server's engine version (major * 10000 + minor * 100).
  std::int64_t GetServerVersion() const;
  // Records a remote next or prior asks for in one request (1 at creation).
  void SetReadAheadCount(std::int32_t count) noexcept { readAheadCount_ = count < 1 ? 1 : count; }
  std::int32_t GetRequestReadAhead() const noexcept { return readAheadCount_; }
  // Nothing unless the open table has an auto-increment field and the flag
  // changes; a remote cursor tells the server.
  void SetSuppressAutoInc(bool on);
  bool SuppressAutoInc() const noexcept { return suppressAutoInc_; }
  // Reads the cursor state (position, current record number, record count,
  // the table's counters, current key, markers) from the session's reply.
  void ReadCursorState();
  // A statement's result, which the server has made and opened already,
  // read from the session's current reply (data_cursor_remote_result.cpp).
  // ReadCursorInfo: on a closed cursor made without a server cursor, the
  // handle (4), table name, exclusive (1), in-memory (1), keep-open (1),
  // owned-by-statement (1) and source-open (1); nothing is taken over
  // unless every value was read.  OpenFromReply: opens it without a
  // request; the values an open request's reply carries follow (table
  // state when due, cursor state, index number).  ReadTableInfo: on the
  // open cursor, the field list of the result: count (2), each definition
  // (768) and, from server version 30800, behind each Computed one its
  // expression's stream size (4) and stream; the cursor then carries that
  // list (SetFieldDefs) and owns its trees.  A value that is missing, of
  // the wrong size or damaged, or a list the cursor must refuse, is a
  // protocol error (15002) and the cursor keeps the list it had.
  void ReadCursorInfo();
  void OpenFromReply();
  void ReadTableInfo();
  // What a server call-back of kinds 2 to 10, 15 and 16 carries; a kind-8
  // slot may change First and Second, which go back to the server.
  struct TServerCallbackArgs {
    std::uint16_t Kind = 0;
    std::string Text;
    std::uint16_t Number = 0;
    std::uint8_t Byte = 0;
    std::uint8_t First = 0;
    std::uint8_t Second = 0;
  };
  using ServerCallback = void (*)(void* userData, TDataCursor& cursor, TServerCallbackArgs& args);
  // Installs (null removes) the slot of a kind: 2 to 10, 15 or 16 (else
  // 11299).  Cleared at close.
  void SetServerCallback(std::uint16_t kind, ServerCallback callback, void* userData);
  // A request of this cursor's server cursor, for the table operations: the
  // session connected, the code set and the handle written first (for
  // REQUEST_CREATECURSOR, nothing); then one value per call; the run packs,
  // sends, answers the server's call-backs and raises the reply's error, and
  // the values read back are then in the session's reply.
  void BeginRemoteRequest(std::uint16_t code);
  void WriteRemoteValue(const void* data, std::size_t count);
  void RunRemoteRequest();

  // ---- Key range scans, key stepping and filters -----------------------------------
  // (key_range_scan.cpp, data_cursor_filters.cpp; TFilter in cursor_filter.h)
  // Scans of the current index; restart: another process changed the table
  // and the caller starts its whole operation again.  8965 for a damaged
  // index (bounded descents and leaf walks).
  bool BuildScanKeys(std::uint8_t code, std::uint8_t fieldType, std::uint8_t* high,
                     std::uint8_t* low, bool descending, std::uint16_t partialLength,
                     std::uint16_t keyLength);
  void ScanKeyRange(const std::uint8_t* low, const std::uint8_t* high, bool& restart,
                    TRecordsBitmap& bitmap);
  std::int32_t CountKeysInRange(const std::uint8_t* low, const std::uint8_t* high, bool& restart);
  void FillMinKey(std::uint8_t* key) const;
  void FillMaxKey(std::uint8_t* key) const;
  // Keep the first n bytes, the rest the lowest (highest) values of the fields.
  void FillScanKeyLow(std::uint8_t* key, std::uint16_t n) const;
  void FillScanKeyHigh(std::uint8_t* key, std::uint16_t n) const;
  // False when there is no successor (predecessor): the n bytes are then all
  // 0xFF (0x00), or the key filled high (low) from n on.
  bool IncrementKey(std::uint8_t* key, std::uint16_t n) const;
  bool DecrementKey(std::uint8_t* key, std::uint16_t n) const;
  std::uint8_t GetKeyByteType(int offset) const;
  bool IsLowestChar(std::uint8_t c) const;
  bool IsHighestChar(std::uint8_t c) const;
  std::uint8_t NextChar(std::uint8_t c) const;
  std::uint8_t PriorChar(std::uint8_t c) const;
  std::uint8_t CharMapIndex(std::uint8_t c) const;
  std::uint16_t IndexKeySize() const noexcept { return keySize_; }
  bool IndexDescending() const noexcept { return descending_; }

  // Filters.  text null: tree or call-back instead.  The cursor owns the
  // filters; the handle stays valid until the filter is dropped.
  TFilter* AddFilter(void* userData, const char* text, bool noPartialCompare, bool caseInsensitive,
                     bool costCheck, bool estimateCounts, bool narrowByPrevious,
                     FilterRecordCallback callback, bool ownsExpression, TExpToken* tree,
                     int ratedLevel = -1);
  void DropFilter(TFilter* filter);
  void ActivateFilter(TFilter* filter);
  void DeactivateFilter(TFilter* filter);
  void SetFilterExpression(TExpToken* tree, TFilter* filter);
  std::uint8_t OptimizeCondition(TExpToken& node, bool costCheck, bool estimateCounts);
  // Compiles a filter condition for evaluation on this cursor's record
  // images as they are laid out now; false when node has a shape the
  // compiled form does not take (the general evaluator answers it then).
  bool CompileFilterCondition(const TExpToken* node, TRecordCondition& condition);
  // The value call-back filter conditions are evaluated with (owner: the
  // cursor, record: one of its record images).
  static void GetFilterColumnValue(TEngineObject* owner, const void* record, TExpToken& node);
  bool FindIndexOnField(std::uint16_t field, bool caseInsensitive, bool any);
  // A map of one integer field's values to their records, built by one scan:
  // while it stands, an equality of that field with an integer constant is
  // rated and answered like an index's (a statement's equality join on a
  // field no index covers).  False when the field or the cursor takes none.
  // Once the table's record counts or stored change counter differ from the
  // scan's, the map answers nothing; a statement that writes the table
  // itself must not keep one.
  bool AddTransientKeyIndex(std::uint16_t field);
  void DropTransientKeyIndexes() noexcept;
  // Narrows candidates to the records whose field matches node (field =
  // integer constant) by a transient key index; false when none answers.
  // exact: the table is as the index's scan found it, so the records left
  // need no test.
  bool AnswerFromTransientKeys(TRecordsBitmap& candidates, const TExpToken& node, bool& exact);
  std::int32_t EstimateConditionCount(std::uint8_t code, const TExpToken& column,
                                      std::int32_t partialLength, const TExpToken* constant);
  std::size_t FilterCount() const noexcept { return filters_.size(); }
  TFilter* FilterAt(std::size_t i) const noexcept { return filters_[i].get(); }
  bool UseBitmap() const noexcept { return useBitmap_; }
  const TRecordsBitmap& VisibleRecords() const noexcept { return *visibleRecords_; }
  // Filter state, kept by the record operations and navigation.
  void UpdateUseBitmap();
  void ApplyFilter(TFilter& filter);
  void ApplyAllFilters();
  void BuildVisibleRecords();
  void AddRecordToFilters(std::int32_t n, const std::uint8_t* record);
  void RemoveRecordFromFilters(std::int32_t n);
  void DropAllFilters() noexcept;
  void ActivateAllFilters();
  void DeactivateAllFilters();
  void ResyncCurrentRecord();
  // RangeRecords from the key range low..high of the current index (the
  // two outside ranges inverted when most live records lie inside).
  void ScanRangeRecords(const std::uint8_t* low, const std::uint8_t* high, bool& restart);
  // Per-record evaluation of node (or callback) over the candidates; parent
  // code 10: only the set candidates, else every live record.
  void EvaluateFilterRecords(TRecordsBitmap& candidates, const TExpToken* node,
                             FilterRecordCallback callback, void* userData, bool& restart,
                             std::uint8_t parentCode);
  void EvaluateFilterRecord(const std::uint8_t* record, std::int32_t n, FilterRecordCallback callback,
                            void* userData, const TExpToken* node, TRecordsBitmap& bitmap);
  static bool ResolveFilterColumn(TEngineObject* owner, TExpToken& node);

  // ---- Restructure (restructure.cpp) ---------------------------------------------------
  // Changes the closed, exclusive, writable cursor's table to the whole new
  // definition, keeping its records; see restructure.h.  The cursor is
  // closed again whatever the outcome.
  void RestructureTable(TNewTableDefinition& definition, bool noBackup, bool serverFlag1 = false,
                        bool serverFlag2 = false);

  // ---- TTableCursor ------------------------------------------------------------------
  const TCursorTableOptions& TableOptions() const override { return options_; }

 private:
  friend class TRestructure;
  // A leaf position reached by a walk, committed only when the walk ends.
  struct LeafSpot {
    TPage* page = nullptr;  // pinned cache page, or null
    int entry = 0;
    std::int32_t sequence = 0;
  };
  enum class Walk { Done, Retry, Empty };

  [[noreturn]] void Raise(EngineErrorCode code, std::string_view field = {},
                          std::string_view index = {}) const;
  void RequireClosed() const;
  void RequireOpen() const;
  void OpenLocal();
  // The steps of an open after the header check, under the read lock that
  // check took (when it took one: checked).
  void OpenLocalChecked(bool checked);
  // Checks the files' headers under the table's read-for-read lock and
  // leaves that lock held: the open's later steps read what the check saw,
  // without another round of lock and header reads.  True when it took that
  // path (the caller then releases the lock); false when the table is open
  // elsewhere already (or written in a transaction) and nothing was checked.
  bool CheckHeaders();
  void RequirePassword();
  void LoadFieldDefs();
  void ReleaseState() noexcept;

  // Natural order.
  void BuildLiveRecords();
  void RefreshPositionState();
  void ComputeRangeBounds();
  void ClearPosition();
  void SnapToVisible();

  // Index walks.
  bool GetRootPage(TPage*& page, bool& retry);
  bool GetPage(std::uint32_t n, TPage*& page);
  void ReleasePage(TPage*& page) noexcept;
  std::int32_t PageCountLimit() const;
  [[noreturn]] void Corrupt() const;
  Walk DescendToEdge(bool last, LeafSpot& spot);
  Walk DescendToKey(const std::uint8_t* key, bool nearest, LeafSpot& spot, bool& exact);
  Walk DescendToSequence(std::int32_t wanted, LeafSpot& spot);
  Walk StepLeaf(LeafSpot& spot, bool forward, bool& moved);
  void Commit(LeafSpot& spot);
  void GoToEdge(bool last);
  void GoToFirst() { GoToEdge(false); }
  void GoToLast() { GoToEdge(true); }
  void MoveBy(std::int32_t n);
  bool MoveByOnce(std::int32_t n);
  void GoToSequenceNumber(std::int32_t n);
  void LoadCurrentRecord(std::uint8_t direction);
  // The current record's buffer for reading or changing in place: the
  // record the open left to its first use is loaded first, so no reader
  // sees a missing or an older image.  ReplaceCurrentImage is for writers
  // that fill the whole buffer: it drops such a pending load.
  std::vector<std::uint8_t>& CurrentImage() {
    if (pendingRecord_ != 0) LoadPendingRecord();
    return currentImage_;
  }
  std::vector<std::uint8_t>& ReplaceCurrentImage() noexcept {
    pendingRecord_ = 0;
    return currentImage_;
  }
  void LoadPendingRecord();
  // The next-record step of GetNextRecord and ReadRecordBlock, inside the
  // caller's read bracket.
  EngineErrorCode NextRecordStep(std::uint8_t* buffer);
  // The current record's buffer := image (size bytes), zero past them.
  void TakeCurrentImage(const std::uint8_t* image, std::size_t size);
  // Record number's image as stored: in place where the cache or the read
  // window holds it and inPlace allows, else read (ahead) and pinned into
  // pinned, which the caller releases.  Null when the read found the table
  // changed by another process and the cursor re-synchronised.
  const std::uint8_t* StoredImage(std::int32_t number, bool inPlace, std::int32_t& size, TRecord*& pinned);
  void LoadIndexDef();
  // An index definition as LoadIndexDef last made it from its descriptor and
  // field definitions, used again while both are what they were.
  struct LoadedIndexDef {
    TIndexDescriptor descriptor;
    bool noPrimaryIndex = false;
    std::vector<TFieldDefinition> fields;
  };
  bool ReuseLoadedIndexDef();
  void KeepLoadedIndexDef(const TIndexDescriptor& d);
  void ScanDeletedKeys(TRecordsBitmap& bitmap, bool& restart);
  void InsertKeyCore(const std::uint8_t* key, std::uint32_t value);
  void DeleteKeyCore(const std::uint8_t* key);
  void StepDown(TPage*& page, int pos);
  int CompareKeyBytes(const std::uint8_t* a, const std::uint8_t* b, int length, bool descending) const;

  // Key range scans and filters.
  friend class TFilter;
  struct ScanIndexScope;
  // From spot to the nearest entry of a visible record in that direction
  // (the sequence number follows); Empty when there is none.
  Walk SkipToVisible(LeafSpot& spot, bool forward);
  ExpTree ParseFilter(const char* text);
  bool IsKeyCharByte(int offset) const;
  void SelectScanIndex(std::uint8_t n);
  // A clone's filters: copies with the same options, active as ours are.
  void CopyFiltersTo(TDataCursor& copy) const;
  // After a change seen while a scan index is selected: the position moved
  // on the cursor's own index.
  void SynchronizeFromScan();
  // The words of a search that the text index is asked for (stop words left
  // out); prefixOfStopWord: a "word*" that some stop word begins with.
  std::vector<std::string> SearchWords(const std::string& text, bool& prefixOfStopWord);
  void BuildRangeRecords(bool& restart);
  bool RangeInForce() const { return rangeActive_ && !IsNaturalOrder(); }
  template <class F>
  void RunRebuild(F&& step);
  std::vector<std::unique_ptr<TFilter>> filters_;
  struct TransientKeyIndex {
    std::uint16_t Field = 0;
    std::int32_t Records = 0;  // the physical record count scanned
    std::uint32_t DataChangeCount = 0;
    std::int32_t LiveRecords = 0;
    std::unordered_map<std::int64_t, std::vector<std::int32_t>> Keys;
  };
  std::vector<TransientKeyIndex> transientKeys_;
  const TransientKeyIndex* TransientKeysFor(const TExpToken& node, std::int64_t& key) const;
  std::unique_ptr<TExpressionParser> parser_;
  TRecordsBitmap* rangeRecords_ = nullptr;
  bool applyingFilters_ = false;
  bool scanIndexActive_ = false;
  std::uint8_t scanHomeIndex_ = 0;

  // Fields.
  const TFieldDefinition& FieldDefAt(std::uint16_t number) const {
    if (number == 0 || number > fieldDefs_.size()) RaiseFieldNumber(number);
    return fieldDefs_[number - 1];
  }
  // 9985 for a field number outside the list.
  [[noreturn]] void RaiseFieldNumber(std::uint16_t number) const;
  // GetFieldValue's body, inlined where a read needs it (data_cursor_fields.cpp).
  void ReadFieldValue(const TFieldDefinition& def, const std::uint8_t* buffer, void* destination,
                      bool& blank) const;
  // The slot of a definition; false when its value lies outside the buffer.
  bool SlotOf(const TFieldDefinition& def, TFieldSlot& slot) const noexcept;

  // Blobs and the text index (data_cursor_blobs.cpp).
  const TFieldDefinition& BlobFieldDef(std::uint16_t field, bool fieldList) const;
  std::int32_t BlobFieldValue(const TFieldDefinition& def, const std::uint8_t* buffer) const;
  TBlobBuffer* FindOpenBlob(std::int32_t value) const;
  TBlobBuffer* BlobOfField(const TFieldDefinition& def, const std::uint8_t* buffer) const;
  std::int32_t NewBlobHandle() noexcept;
  void RemoveOpenBlob(TBlobBuffer* blob) noexcept;
  void LoadTextIndexParams();
  void ResetTextIndexParams() noexcept;
  std::unique_ptr<TLanguageStringList> NewWordList() const;
  bool IsStopWord(const std::string& word);
  void BuildTextKey(std::uint16_t field, const std::string& word, std::uint32_t recordId,
                    std::uint8_t* key) const;
  int CompareTextKeys(const std::uint8_t* a, const std::uint8_t* b) const;
  template <class F>
  void ForEachTextIndexField(F&& visit);

  // The blob buffers' way to the table's blob file, made at the first open.
  std::unique_ptr<TLocalBlobAccess> blobAccess_;
  std::vector<std::unique_ptr<TBlobBuffer>> openBlobs_;
  // The value ReadBlobValue read last; it goes with blobAccess_.
  std::unique_ptr<TBlobBuffer> valueBlob_;
  std::unique_ptr<TLanguageStringList> stopWords_;
  TCharSet spaceChars_{};
  TCharSet includeChars_{};
  bool textParamsLoaded_ = false;

  // ---- Records and keys (data_cursor_records.cpp, data_cursor_keys.cpp) ----
  // The one refusal of operations that have no remote path yet.
  void RequireLocalPath() const;
  void RequireWritable() const;
  bool Optimistic() const;
  // The image behind ReadStoredRecord, without its checks; readAhead reads
  // on in record order as a walk does.
  bool CopyStoredRecord(std::int32_t number, std::uint8_t* buffer, bool readAhead);
  // The data header of the closed table (the password call-back asked when
  // it is encrypted and the session lacks its password).
  TDataHeader ClosedTableHeader();
  // The record lock of one change, leaving LockedRecord as it was.
  void LockForChange(std::int32_t number);
  // Sets key to the record's key of index n (selected); the index stays
  // selected.
  void KeyOfIndex(std::uint8_t n, const std::uint8_t* record, std::uint8_t* key);
  // The indexes every record is kept in: 0 (with a primary index) and the
  // secondary ones.
  std::vector<std::uint8_t> MaintainedIndexes() const;
  // The same list in list (emptied first), keeping its capacity.
  void MaintainedIndexes(std::vector<std::uint8_t>& list) const;
  // True when index n's key must be the same for both record images: every
  // byte the key is built from (its fields' null flags and values, the
  // record status and id) is equal.  False says nothing (the keys are then
  // built and compared), as for a descriptor that does not fit the table's
  // fields, whose key building reports it.
  bool SameKeySource(std::uint8_t n, const std::uint8_t* a, const std::uint8_t* b) const;
  // positionStateCurrent: the record bitmaps already hold the change (an
  // append kept them up to date), so they are not built again.
  void Reposition(std::int32_t recordNumber, const THeldBookmark& bookmark,
                  bool onRecord, bool positionStateCurrent = false);
  // Whether the record bitmaps of a natural-order cursor without filters
  // hold the table as it is now, so that an append can add its record to
  // them instead of having them built again.
  bool BitmapsFollowAppend() const;
  // The same for a change of one record, with the cursor's filters too
  // (filtersAllowed) or without.
  bool BitmapsFollowChange(bool filtersAllowed) const;
  // Record n as changed into image (null: deleted) in the bitmaps that
  // BitmapsFollowChange found current: live, each active filter's records
  // (the record evaluated as a filter pass would), visible, and the count.
  void FollowChangedRecord(std::int32_t n, const std::uint8_t* image);
  // After a change of record n that the bitmaps followed: whether the
  // natural-order cursor stood on n (bookmark) and still does, n visible,
  // so that its position and image need no re-deriving.
  bool StaysOnChangedRecord(std::int32_t n, const THeldBookmark& bookmark) const;
  // After the delete of record n, which the bitmaps followed and on which
  // StaysOnChangedRecord found the cursor: stands on the next visible record
  // as the bookmark's return would (keepState: the next move delivers it);
  // false, nothing changed, when no visible record follows n.
  bool StepOffDeletedRecord(std::int32_t n, bool keepState);
  // The clean-up of a failed change: the record lock it took (0: none), the
  // remembered index, the position and the write lock.
  void AbandonChange(std::uint8_t savedIndex, const THeldBookmark& bookmark,
                     std::int32_t lockedNumber) noexcept;
  void ClearRange();
  int KeyPrefixLength(int fields, int prefixChars) const;
  void FillKey(std::uint8_t* key, int length, bool high) const;
  // Keys of the current index before key (or not after it, inclusive).
  std::int32_t CountKeysBelow(const std::uint8_t* key, bool inclusive);
  // The first entry not before key, or (upper) the last not after it.
  Walk DescendToBound(const std::uint8_t* key, bool upper, LeafSpot& spot);
  void FreeIndexPages(std::uint32_t page, int depth);
  void RemoveIndex(std::uint8_t n, bool closeGap);

  std::vector<std::uint8_t> rangeLow_ = std::vector<std::uint8_t>(kKeyBufferSize, 0);
  std::vector<std::uint8_t> rangeHigh_ = std::vector<std::uint8_t>(kKeyBufferSize, 0xFF);
  // Set while the range bounds are counted, so filters leave them alone.
  bool computingRange_ = false;
  std::int32_t lockedRecord_ = 0;
  // The appends between BeginAppends and EndAppends.  The cursor is put on
  // the last appended record (or back where it stood, as each append asked)
  // once, at their end.
  struct TAppendRun {
    bool On = false;
    std::int64_t Expected = 0;  // below 0: not known
    std::int64_t Done = 0;
    std::int32_t AheadFirst = 0, AheadLast = 0;  // the run locked ahead (0: none)
    std::int32_t NextRun = 0;                    // records the next run locks at most
    bool Refused = false;                        // a run was refused: record by record
    std::int32_t Last = 0;                       // the last record appended (0: none yet)
    bool Reposition = false;                     // as the last append asked
    bool BitmapsFollowed = true;                 // every append kept the bitmaps up to date
    THeldBookmark Bookmark;                      // where the cursor stood at BeginAppends
  };
  TAppendRun appends_;
  // An append's maintained indexes, keys and images (see AppendRecord).
  std::vector<std::uint8_t> appendIndexes_, appendKeys_;
  std::array<std::vector<std::uint8_t>, 2> appendImages_;
  // Before the append into slot n: the run of new slots from n locked in
  // one step when n is the table's next slot and no run holds it yet.
  void LockAppendsAhead(std::int32_t n);
  // What of the run locked ahead no append took, released.
  void ReleaseAppendsAhead();
  // The deleted-slot keys AppendRecords put in ahead of its records: slots
  // Next to Last, the one of Next with record id NextId (Next 0: none).
  struct TKeysAhead {
    std::int32_t Next = 0, Last = 0;
    std::uint32_t NextId = 0;
  };
  TKeysAhead keysAhead_;
  std::vector<std::uint8_t> aheadKeys_;
  std::vector<std::uint32_t> aheadValues_;
  // The keys of a run of count new slots from the table's next one, put in
  // when the appends may take them so (see AppendRecords).
  void PutKeysAhead(std::int32_t count);
  // The keys put in ahead that no append took, taken out again.
  void DropKeysAhead() noexcept;
  // Appends from buffers[appended] on, as AppendRecord would, while each
  // record goes into the next new slot of the run locked ahead with its key
  // put in ahead and nothing else to keep (no index, text index or blob):
  // what every append of the stretch would do to the bitmaps, the table's
  // live records and the cursor is done once for the stretch.  Stops at the
  // first record that needs AppendRecord; appended counts what went in.
  void AppendKeyedAhead(std::uint8_t* const* buffers, std::int32_t count, bool reposition, std::int32_t& appended);
  bool optimisticConflict_ = false;
  // The record as an optimistic edit began on it (GetCurrentRecord with
  // lock); a modify refuses to post over another writer's change to it.
  std::vector<std::uint8_t> editImage_;
  // Working images of one modify (the record as the edit saw it, as stored
  // and as written; a delete's stored image too) and a delete's keys, kept
  // so that a statement's modifies and deletes allocate nothing for them.
  std::vector<std::uint8_t> modifySeen_, modifyStored_, modifyImage_;
  std::vector<std::uint8_t> modifyIndexes_;  // a modify's or a delete's maintained indexes
  std::vector<std::uint8_t> deleteKeys_;
  // The image StoredRecordPasses reads a record into where none is at hand.
  std::vector<std::uint8_t> testedImage_;

  TDataDirectory& directory_;
  TDataTable* table_ = nullptr;
  std::string tableName_;
  TCursorTableOptions options_;
  bool isOpen_ = false;
  bool readOnly_ = false;
  bool requestedReadOnly_ = false;
  bool readOnlyFiles_ = false;
  std::uint32_t savedDataChangeCount_ = 0;
  std::uint32_t savedIndexChangeCount_ = 0;
  std::uint32_t savedBlobChangeCount_ = 0;
  bool syncing_ = false;
  int readBrackets_ = 0;
  bool writeLocked_ = false;
  CursorPasswordCallback passwordCallback_ = nullptr;
  void* passwordUserData_ = nullptr;

  // Position.
  std::int32_t position_ = 0;
  std::unique_ptr<TPage> currentPage_;
  std::int32_t currentEntry_ = 0;
  std::int32_t currentRecordNumber_ = 0;
  bool atBeginning_ = false;
  bool atEnd_ = false;
  // Set by a re-synchronisation that did not find the cursor's record: +1
  // when the cursor landed after it, -1 before it (see MoveBy).
  std::int8_t landedSide_ = 0;
  // Never read or written but through CurrentImage and ReplaceCurrentImage
  // (and LoadCurrentRecord, which fills it).
  std::vector<std::uint8_t> currentImage_;
  std::uint8_t loadDirection_ = kReadForward;
  // The record the cursor stood on when its load was left to the first use
  // of the buffer (0: the buffer is loaded).  The open leaves its first
  // record so (deferLoad_ is set for its First), since a statement that only
  // opens a cursor to search or filter it never reads that record; a load
  // asked for while the cursor is back on that record (a refresh, a filter
  // dropped that leaves the record visible) leaves it so too.
  std::int32_t pendingRecord_ = 0;
  bool deferLoad_ = false;

  // Current index.
  std::string indexName_;
  std::uint16_t keySize_ = 0;
  std::uint8_t indexFieldCount_ = 0;
  std::uint8_t compression_ = 0;
  bool descending_ = false;
  bool unique_ = false;
  bool caseInsensitive_ = false;
  std::vector<TFieldDefinition> indexFields_;
  std::array<bool, 16> fieldDescending_{};
  bool noKeyCounts_ = false;
  std::array<std::unique_ptr<LoadedIndexDef>, kIndexSlotCount> loadedIndexDefs_;

  // Range and visible records.  No key range is set yet: RangeFirst and
  // RangeLast span the table.
  std::int32_t rangeFirst_ = 0;
  std::int32_t rangeLast_ = 0;
  std::int32_t filteredCount_ = 0;
  bool rangeActive_ = false;
  bool useBitmap_ = false;
  // Set while a change switches indexes for its own work: the record
  // bitmaps stay as they are (the change keeps them up to date itself).
  bool keepBitmaps_ = false;
  TRecordsBitmap* visibleRecords_ = nullptr;
  TRecordsBitmap* liveRecords_ = nullptr;

  // Definitions.
  std::vector<TFieldDefinition> fieldDefs_;
  std::uint16_t localeId_ = 0;
  std::uint16_t sortOrderId_ = 0;
  std::array<std::uint8_t, 256> charMap_{};
  std::uint16_t fieldCount_ = 0;
  std::uint16_t recordBufferSize_ = 0;
  bool hasValidityChecks_ = false;
  bool hasDefaults_ = false;
  bool hasAutoIncField_ = false;
  std::int32_t readAheadCount_ = 1;

  // Remote path (data_cursor_remote.cpp).
  struct ServerSlot {
    ServerCallback callback = nullptr;
    void* userData = nullptr;
  };
  TDataSession& RemoteSession() const;
  [[noreturn]] void RaiseNotRemote() const;
  void CreateServerCursor();
  void FreeServerCursor() noexcept;
  void WriteRemoteFlag(bool on);
  void WriteRemoteU32(std::uint32_t v);
  // Current key (key size bytes), beginning and end markers.
  void WriteRemotePosition();
  void ExchangeRemoteRequest();
  void AnswerServerCallbacks();
  // A cursor state read from a reply is taken over only once every value
  // of the reply that it belongs to has been read.
  struct RemoteState {
    std::int32_t position = 0;
    std::int32_t recordNumber = 0;
    std::int32_t count = 0;
    std::array<std::uint8_t, kCurrentKeyCapacity> key{};
    bool beginning = false;
    bool end = false;
  };
  void ReadRemoteState(TReplySource& reply, RemoteState& state);
  void TakeRemoteState(const RemoteState& state) noexcept;
  void ReadCursorStateFrom(TReplySource& reply);
  bool TableStateDue() const;
  // How a remote open learns the table and cursor state: from the reply of
  // its own open request, from the reply being read (a statement's result),
  // or not at all (a clone, which shares its source's table).
  enum class RemoteOpen { Request, FromReply, Skip };
  void OpenWith(RemoteOpen mode);
  void OpenRemote(RemoteOpen mode);
  void CloseRemote() noexcept;
  void RemoteMove(std::uint16_t code, const std::int32_t* argument);
  void RemoteRefresh();
  EngineErrorCode RemoteNextOrPrior(std::uint16_t code, std::uint8_t* buffer);
  EngineErrorCode RemoteReadRecordBlock(std::int32_t& count, std::uint8_t* buffer);
  void RemoteSetIndexNumber(std::uint8_t n);
  void RemoteSetIndexName(std::string_view name);
  bool RemoteSetToBookmark(const std::vector<std::uint8_t>& bookmark, bool keepState, bool noCheck);
  bool SetToBookmarkBytes(const std::uint8_t* bookmark, std::size_t size, bool keepState, bool noCheck);
  std::unique_ptr<TDataCursor> RemoteClone();
  EngineErrorCode RemoteSetToCursor(const TDataCursor& other);
  void TakeTableLanguage();
  // The next request is not sent again when its reply is lost (it takes a
  // lock or changes the table whatever its code says).
  void RunRemoteRequestOnce();
  // Records, locks and write-back (data_cursor_remote_records.cpp).
  EngineErrorCode RemoteGetCurrentRecord(std::uint8_t* buffer, bool lock);
  EngineErrorCode RemoteCloneCurrentRecord(std::uint8_t* buffer);
  void RemoteAppendRecord(std::uint8_t* buffer, bool reposition);
  void RemoteModifyRecord(std::uint8_t* buffer, bool unlock, bool reposition);
  void RemoteDeleteRecord(const std::uint8_t* buffer, bool reposition);
  void RemoteCancelRecord();
  // The server holds the lock; the cursor keeps the table's bookkeeping.
  void RemoteLockRecordForEdit(std::int32_t number);
  void RemoteUnlockRecordForEdit(std::int32_t number, bool noRequest);
  void RemoteFlushBuffers(bool writeAll, bool trim, bool dataChanged, bool keysChanged,
                          bool blobsChanged);
  // The checks, request and blobs of an append or modify; the reply's
  // values are left to read.
  void PostRemoteRecord(std::uint16_t code, std::uint8_t* buffer, std::initializer_list<bool> flags);
  // A blob request after the handle: the field number and the buffer.
  void BeginRemoteBlobRequest(std::uint16_t code, std::uint16_t field, const std::uint8_t* buffer);
  // Result and (when there is one) the buffer of a blob request's reply.
  EngineErrorCode ReadRemoteBlobReply(std::uint8_t* buffer);
  // Record buffer as a request value (zeros for none).
  void WriteRemoteRecord(const std::uint8_t* buffer);
  // Searches, ranges and index definitions.
  bool RemoteFindKey(bool isKeyImage, const std::uint8_t* keyOrRecord, int fieldCount, bool nearest,
                     int prefixChars, std::uint8_t* result);
  void RemoteSetRange(bool isKeyImage, const std::uint8_t* low, int lowFields,
                      const std::uint8_t* high, int highFields);
  void RemoteResetRange();
  void RemoteAddIndex(const TIndexDescriptor& descriptor, bool flag);
  void RemoteDeleteIndex(std::string_view name, std::uint8_t number, bool closeGap);
  // Blobs: before kWholeBlobVersion every blob operation is a request;
  // from it on a blob travels whole (open, append, modify).
  bool BlobRequestsRemote() const;
  EngineErrorCode RemoteOpenBlob(std::uint16_t field, std::uint8_t* buffer, std::uint8_t mode,
                                 bool fieldList, bool freeAfterPost);
  EngineErrorCode RemoteFreeBlob(std::uint16_t field, std::uint8_t* buffer, bool fieldList,
                                 bool release);
  EngineErrorCode RemoteGetBlob(std::uint16_t field, std::uint8_t* buffer, std::uint32_t offset,
                                void* destination, std::uint32_t count, std::uint32_t& countRead,
                                bool fieldList);
  EngineErrorCode RemotePutBlob(std::uint16_t field, std::uint8_t* buffer, std::uint32_t offset,
                                const void* source, std::uint32_t count, bool fieldList);
  EngineErrorCode RemoteTruncateBlob(std::uint16_t field, std::uint8_t* buffer,
                                     std::uint32_t newSize, bool fieldList);
  EngineErrorCode RemoteGetBlobSize(std::uint16_t field, std::uint8_t* buffer, std::uint32_t& size,
                                    bool fieldList);
  void RemoteFreeAllBlobs(bool all);
  // From kWholeBlobVersion: a new open's blob with its data from the reply
  // (the open request sent first unless noRequest); null and result set
  // when the server refused.
  std::unique_ptr<TBlobBuffer> RemoteLoadBlob(std::uint16_t field, std::uint8_t* buffer,
                                              std::uint8_t mode, bool fieldList, bool freeAfterPost,
                                              bool noRequest, EngineErrorCode& result);
  // The server's blob freed when its last open here goes.
  EngineErrorCode RemoteReleaseBlob(const TBlobBuffer& blob, const TFieldDefinition& def,
                                    const std::uint8_t* buffer, bool fieldList, bool release);
  // The modified open blobs as values of an append or modify; the ones
  // written are returned, to be marked modified again if the post fails.
  std::vector<TBlobBuffer*> WriteRemoteBlobs();

  // Remote filters (data_cursor_remote_filters.cpp).
  // Registers a new filter with the server: its ServerHandle and, for an
  // expression filter, its Level come from the reply.
  void RemoteAddFilter(TFilter& filter);
  // Drop, activate or deactivate one filter or, null, all of them: 10050
  // for a filter not in the list; the list changes once the server has
  // answered, and the cursor takes over the state of the reply.
  void RemoteDropFilter(TFilter* filter);
  void RemoteActivateFilter(TFilter* filter);
  void RemoteDeactivateFilter(TFilter* filter);
  void RemoteSwitchFilter(std::uint16_t code, TFilter* filter);
  // A server call-back of kind 1: a record and its number, answered by the
  // first call-back filter (0 when there is none).
  std::uint8_t AnswerFilterCallback(TReplySource& reply);

  std::uint32_t remoteHandle_ = 0;
  bool hasServerCursor_ = false;
  bool suppressAutoInc_ = false;
  std::array<std::uint8_t, kCurrentKeyCapacity> currentKey_{};
  std::int32_t remoteRecordCount_ = 0;
  // Header of the last request that moved the cursor (bytes 4, 5: its code).
  std::array<std::uint8_t, 10> lastRequestHeader_{};
  // A whole reply kept for the next and prior calls that read it in turn.
  std::vector<std::uint8_t> keptReply_;
  std::int32_t replyPosition_ = 0;
  std::int32_t replyLength_ = 0;
  std::array<ServerSlot, 17> serverSlots_{};
  bool remoteSendOnce_ = false;
  std::unique_ptr<TBlobCursorLink> remoteBlobLink_;
};

// The header of the table of cursor, which is not open, as the table
// operations read it (table_ops.cpp), the cursor's password call-back
// answering their requests for a password.
TDataHeader ReadClosedTableHeader(TDataCursor& cursor, TDataDirectory& directory,
                                  const std::string& tableName, bool inMemory);

// Runs f between cursor.BeginRead and cursor.EndRead, also when f raises.
template <class F>
void InReadBracket(TDataCursor& cursor, F&& f) {
  cursor.BeginRead();
  try {
    f();
  } catch (...) {
    cursor.EndRead();
    throw;
  }
  cursor.EndRead();
}

}  // namespace korvax
